// The window's keyboard shortcuts, as GNOME applications have them, and the window that
// lists them (F1 or Ctrl+?).
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace korvello::app::gtk {

// Adds the shortcuts to `window` of `app`: Ctrl+O chooses files, Ctrl+L and Delete clear
// the list (both through `tell_page`, which hands the page the named event), Ctrl+W and
// Ctrl+Q close the window, F1 and Ctrl+? show the shortcuts. `tell_page` must outlive the
// window.
void add_shortcuts(GtkApplication* app, GtkWindow* window,
                   std::function<void(char const* event)> const& tell_page);

}  // namespace korvello::app::gtk
