/*
 * Gives the app its GTK and GIO desktop: the file chooser, revealing a file in a file manager, and
 * opening a file in its default application. On the main thread, pick_files runs the chooser in a
 * nested loop. From any other thread it posts open_dialog to the main loop and waits on changed_
 * until finish or cancel marks the request done, or shut_down sets stopping_. Every dialog starts
 * in the last folder picked from, which remember records on the main thread. reveal tries the file
 * manager's ShowItems call over the session bus first, then falls back to opening the parent
 * folder.
 */
#include "app/gtk/desktop.h"

#include "app/l10n.h"
#include "metadata/registry.h"
#include "support/text.h"

#include <stdexcept>

namespace korvello::app::gtk {
namespace fs = std::filesystem;

namespace {

std::string file_uri(fs::path const& path)
{
    // g_filename_to_uri returns null for a path it cannot convert, such as a relative one, and
    // that becomes the empty string callers test for.
    GChars uri{g_filename_to_uri(path.c_str(), nullptr, nullptr)};
    return uri ? uri.get() : "";
}

// Without a file-manager service: the folder, in whatever the desktop opens folders with.
// Never anything but a folder, and never with a file's own handler.
void open_folder(fs::path const& folder)
{
    std::error_code ec;
    auto const uri = file_uri(folder);
    if (uri.empty() || !fs::is_directory(folder, ec)) {
        return;
    }
    // The handler for the directory type is asked for, not the URI's default, so a file's own
    // application is never launched here.
    GPtr<GAppInfo> handler{g_app_info_get_default_for_type("inode/directory", FALSE)};
    if (!handler) {
        return;
    }
    // A one-item list on the stack: the string stays owned by `uri`, so there is nothing to free
    // after the launch, whose failure is ignored.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    g_app_info_launch_uris(handler.get(), &uris, nullptr, nullptr);
}

// org.freedesktop.FileManager1.ShowItems; false when no file manager answers.
bool show_items(std::string const& uri)
{
    GPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
    if (!bus) {
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    // Synchronous, so the caller blocks for up to the 5000 ms timeout; the arguments are the
    // one-URI array and an empty startup id.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) {
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// "Files Korvello cleans", from the format table: by type and, for names the desktop's
// type list lacks, by extension.
GtkFileFilter* cleanable_filter()
{
    auto* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, tr("Files Korvello cleans").c_str());
    for (auto const& format : metadata::file_formats()) {
        for (auto const type : metadata::split_words(format.mime_types)) {
            gtk_file_filter_add_mime_type(filter, std::string{type}.c_str());
        }
        for (auto const ext : metadata::split_words(format.exts)) {
            gtk_file_filter_add_pattern(filter, ("*." + std::string{ext}).c_str());
            // Each extension goes in twice, e.g. `*.jpg` and `*.JPG`, so both spellings of a name
            // are offered.
            gtk_file_filter_add_pattern(filter, ("*." + support::ascii_upper(ext)).c_str());
        }
    }
    return filter;
}

GtkFileFilter* all_files_filter()
{
    auto* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, tr("All files").c_str());
    gtk_file_filter_add_pattern(filter, "*");
    return filter;
}

// Where a first pick starts: the pictures, else the documents, else home.
fs::path first_folder()
{
    std::error_code ec;
    for (auto const dir : {G_USER_DIRECTORY_PICTURES, G_USER_DIRECTORY_DOCUMENTS}) {
        // The error_code form keeps is_directory from throwing; an unset or missing special folder
        // falls through to the next.
        if (char const* path = g_get_user_special_dir(dir); path && fs::is_directory(path, ec)) {
            return path;
        }
    }
    return g_get_home_dir();
}

std::vector<fs::path> chosen(GtkWidget* dialog, int response)
{
    std::vector<fs::path> files;
    // Cancel, close or any other response gives an empty list.
    if (response != GTK_RESPONSE_ACCEPT) {
        return files;
    }
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
        files.emplace_back(static_cast<char const*>(n->data));
    }
    g_slist_free_full(names, g_free);
    return files;
}

}  // namespace

void GtkDesktop::shut_down()
{
    std::lock_guard lock{mutex_};
    stopping_ = true;
    changed_.notify_all();
}

std::vector<fs::path> GtkDesktop::pick_files()
{
    // Waiting on the condition here would block the loop that must show the dialog, so the dialog
    // runs modally in place instead.
    if (on_main_thread()) {
        return run_dialog();
    }
    // Shared: the posted closure and the dialog's Context each hold the request, so it survives
    // even if this waiter returns first on shutdown.
    auto request = std::make_shared<PickRequest>();
    post_to_main([this, request] { open_dialog(request); });
    std::unique_lock lock{mutex_};
    changed_.wait(lock, [&] { return request->done || stopping_; });
    // An answer that arrived is returned even during shutdown; shutting down before one gives no
    // files.
    return request->done ? request->files : std::vector<fs::path>{};
}

fs::path GtkDesktop::downloads_dir() { return xdg_download_dir(); }

void GtkDesktop::reveal(fs::path const& file)
{
    auto const uri = file_uri(file);
    if (!uri.empty() && show_items(uri)) {
        return;
    }
    open_folder(file.parent_path());
}

void GtkDesktop::open(fs::path const& file)
{
    auto const uri = file_uri(file);
    GError* error = nullptr;
    // With an empty URI `error` stays null, so the translated default message is thrown; otherwise
    // GLib's message is, and GErrorPtr frees it.
    if (uri.empty() || !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        GErrorPtr owned{error};
        throw std::runtime_error(owned ? owned->message : tr("Could not open the file."));
    }
}

GtkWidget* GtkDesktop::new_dialog()
{
    // The buttons in GTK's own words, as the rest of the dialog is.
    auto* dialog = gtk_file_chooser_dialog_new(
        tr("Choose Files").c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Open"),
        GTK_RESPONSE_ACCEPT, nullptr);
    auto* const chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    // Local only, so every chosen item has a filename for gtk_file_chooser_get_filenames.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_add_filter(chooser, cleanable_filter());
    gtk_file_chooser_add_filter(chooser, all_files_filter());
    std::error_code ec;
    auto const start =
        !last_folder_.empty() && fs::is_directory(last_folder_, ec) ? last_folder_ : first_folder();
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

std::vector<fs::path> GtkDesktop::run_dialog()
{
    auto* dialog = new_dialog();
    // gtk_dialog_run nests a main loop until a response; the dialog is destroyed before the folder
    // is remembered.
    auto files = chosen(dialog, gtk_dialog_run(GTK_DIALOG(dialog)));
    gtk_widget_destroy(dialog);
    remember(files);
    return files;
}

// Shows the dialog without a nested loop; its answer completes `request`.
void GtkDesktop::open_dialog(std::shared_ptr<PickRequest> const& request)
{
    if (!window_) {
        // Without a window there is nothing to parent a dialog on, so the waiter is answered at
        // once with no files.
        finish(*request, {});
        return;
    }
    struct Context {
        GtkDesktop* self;
        std::shared_ptr<PickRequest> request;
    };
    auto* dialog = new_dialog();
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) noexcept {
            auto const* c = static_cast<Context*>(data);
            // If reading the choice throws, cancel still marks the request done so the waiting
            // thread wakes; the dialog is destroyed either way.
            contained(
                [&] {
                    auto files = chosen(GTK_WIDGET(d), response);
                    c->self->remember(files);
                    c->self->finish(*c->request, std::move(files));
                },
                [&] { c->self->cancel(*c->request); });
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new Context{this, request},
        [](gpointer data, GClosure*) noexcept { delete static_cast<Context*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
}

void GtkDesktop::remember(std::vector<fs::path> const& files)
{
    if (!files.empty()) {
        // The first file's parent; one dialog's picks share a folder.
        last_folder_ = files.front().parent_path();
    }
}

// Answers with no files, as if cancelled: the choice could not be read.
void GtkDesktop::cancel(PickRequest& request) noexcept
{
    std::lock_guard lock{mutex_};
    request.done = true;
    changed_.notify_all();
}

void GtkDesktop::finish(PickRequest& request, std::vector<fs::path> files)
{
    std::lock_guard lock{mutex_};
    // The first answer wins: a later finish keeps the files already stored but still notifies.
    if (!request.done) {
        request.done = true;
        request.files = std::move(files);
    }
    changed_.notify_all();
}

}  // namespace korvello::app::gtk
