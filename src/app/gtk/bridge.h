// The page's side of the bridge on WebKit: the bridge script before the page's own, and the
// message handler that runs each call as the bridge's table says, on the main thread or a
// worker, and answers on the main thread, the only one touching WebKit.
#pragma once

#include "app/bridge.h"
#include "app/gtk/glib.h"

#include <webkit2/webkit2.h>

#include <memory>

namespace korvello::app::gtk {

class PageBridge {
  public:
    // Installs the script and the handler in `content`; calls go to `api`, which must outlive
    // this bridge.
    PageBridge(Api& api, WebKitUserContentManager* content);
    // Joins every running call.
    ~PageBridge() = default;
    PageBridge(PageBridge const&) = delete;
    PageBridge& operator=(PageBridge const&) = delete;

    // The view whose page may call; calls before it is set are refused.
    void attach(GtkWidget* view) { view_ = view; }

  private:
    void on_call(JSCValue* message, WebKitScriptMessageReply* reply);
    metadata::Progress progress_of(std::string const& row);
    Rows rows_of(std::string const& row);
    std::shared_ptr<WebKitWebView> shared_view();

    Api& api_;
    GtkWidget* view_ = nullptr;
    std::unique_ptr<Workers> workers_ = std::make_unique<Workers>();
};

}  // namespace korvello::app::gtk
