/*
 * Collects files dropped on the web view from GTK's own drag signals: received keeps a drag's URI
 * list, dropped marks that drag complete, and take turns a completed drop's URIs into local paths.
 * Both signal paths compare the drag context, so one from a new drag discards the previous drag's
 * state, whichever signal comes first.
 */
#include "app/gtk/drops.h"

namespace korvello::app::gtk {
namespace fs = std::filesystem;

void Drops::attach(GtkWidget* view)
{
    // Runs before WebKit's own handler.
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* data, guint, guint, gpointer self) noexcept {
                         contained([&] { static_cast<Drops*>(self)->received(context, data); });
                     }),
                     this);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint,
                                    gpointer self) noexcept -> gboolean {
                         static_cast<Drops*>(self)->dropped(context);
                         // FALSE lets WebKit's own drop handling run as well.
                         return FALSE;
                     }),
                     this);
}

// The data and the drop itself come in either order; both belong to the same drag context.
void Drops::received(GdkDragContext* context, GtkSelectionData* data)
{
    GChars target{gdk_atom_name(gtk_selection_data_get_target(data))};
    // Only URI lists are kept; other targets of the same drag are ignored.
    if (!target || std::string_view{target.get()} != "text/uri-list") {
        return;
    }
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(data)) {
        for (gchar** u = list; *u; ++u) {
            uris.emplace_back(*u);
        }
        g_strfreev(list);
    }
    if (context != context_.get()) {
        context_ = share(context);
        // Only a new context resets dropped_, so data arriving after its own drop still counts.
        dropped_ = false;
    }
    uris_ = std::move(uris);
}

void Drops::dropped(GdkDragContext* context) noexcept
{
    if (context != context_.get()) {
        context_ = share(context);
        uris_.clear();
    }
    dropped_ = true;
}

std::vector<fs::path> Drops::take()
{
    std::vector<fs::path> files;
    if (dropped_) {
        for (auto const& uri : uris_) {
            // URIs that are not local files get no filename and are skipped.
            if (GChars file{g_filename_from_uri(uri.c_str(), nullptr, nullptr)}) {
                files.emplace_back(file.get());
            }
        }
    }
    // Reset on every call, so each drop is taken at most once.
    context_.reset();
    uris_.clear();
    dropped_ = false;
    return files;
}

}  // namespace korvello::app::gtk
