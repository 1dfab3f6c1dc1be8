// The web view the page lives in: pinned settings, a scheme that serves the page and nothing
// else, a filter that blocks every network scheme, and a policy that keeps the view on the
// page. Main thread only.
#pragma once

#include "app/gtk/glib.h"

#include <webkit2/webkit2.h>

#include <string>

namespace korvello::app::gtk {

inline constexpr char const* PAGE_URI = "app://localhost/";

// Whether `uri` is the page (with or without a fragment).
bool is_page(char const* uri);

// A context that serves `html` at PAGE_URI and nothing else, keeping its data in the
// application's own folders.
GPtr<WebKitWebContext> page_context(std::string html);

// A view of `context` with the page's settings: it never navigates elsewhere, asks for no
// permission and offers no context menu. Floating, as GTK widgets are made.
GtkWidget* new_page_view(WebKitWebContext* context, WebKitUserContentManager* content,
                         bool automation);

// Loads the page into `view` once the rules that block the network are in place in `content`.
void load_offline(GtkWidget* view, WebKitUserContentManager* content);

}  // namespace korvello::app::gtk
