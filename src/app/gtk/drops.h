// Files dropped on the web view from outside, kept until the page takes them. WebKitGTK
// hands page scripts an empty file list for such a drop, so the host reads it from GTK's
// own drag signals. Main thread only.
#pragma once

#include "app/gtk/glib.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvello::app::gtk {

class Drops {
  public:
    // Listens to `view`'s drags; its own handlers still get the data for the page's events.
    void attach(GtkWidget* view);

    // The local files of the drop that completed since the last call; empty when none did.
    std::vector<std::filesystem::path> take();

  private:
    void received(GdkDragContext* context, GtkSelectionData* data);
    void dropped(GdkDragContext* context) noexcept;

    GPtr<GdkDragContext> context_;
    std::vector<std::string> uris_;
    bool dropped_ = false;
};

}  // namespace korvello::app::gtk
