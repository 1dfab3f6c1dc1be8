#include "app/gtk/web_view.h"

#include <cstring>
#include <filesystem>

namespace korvello::app::gtk {
namespace fs = std::filesystem;

namespace {

// Every network scheme is blocked, whatever asks for it: the page needs no network, and
// nothing it shows may reach one.
constexpr char const* CONTENT_RULES = R"JSON([
  {"trigger": {"url-filter": "^https?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^wss?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^ftps?:"}, "action": {"type": "block"}}
])JSON";

// The page needs script, and nothing else WebKit may offer it: no inspector, no file access,
// no windows of its own, no GPU, audio, media or capture.
GPtr<WebKitSettings> pinned_settings()
{
    auto settings = adopt(webkit_settings_new());
    auto* const s = settings.get();
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_top_navigation_to_data_urls(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    // Painted by the CPU: the page is a form and a list, and a GPU context (or the software
    // one standing in for it) takes longer to set up than the page takes to paint.
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(s, FALSE);
    webkit_settings_set_enable_webaudio(s, FALSE);
    webkit_settings_set_enable_media(s, FALSE);
    webkit_settings_set_enable_mediasource(s, FALSE);
    webkit_settings_set_enable_media_stream(s, FALSE);
    webkit_settings_set_enable_webrtc(s, FALSE);
    webkit_settings_set_enable_mock_capture_devices(s, FALSE);
    webkit_settings_set_enable_encrypted_media(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
    return settings;
}

void not_found(WebKitURISchemeRequest* request) noexcept
{
    GErrorPtr error{g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found")};
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, std::string const& html)
{
    std::string const uri = webkit_uri_scheme_request_get_uri(request);
    std::string const path = webkit_uri_scheme_request_get_path(request);
    if (uri.rfind(PAGE_URI, 0) == 0 && path == "/") {
        auto bytes = g_bytes_new(html.data(), html.size());
        GPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
        g_bytes_unref(bytes);
        webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(html.size()),
                                         "text/html");
        return;
    }
    not_found(request);
}

// The page never leaves itself: a file dropped outside the drop zone, a link or a script
// cannot navigate the window elsewhere or open another.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) noexcept
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (is_page(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// What the filter's compilation needs until it answers.
struct PendingLoad {
    GPtr<WebKitUserContentFilterStore> store;
    GPtr<WebKitUserContentManager> content;
    GPtr<GtkWidget> view;
};

}  // namespace

bool is_page(char const* uri)
{
    return uri && (std::string_view{uri} == PAGE_URI ||
                   std::string_view{uri}.rfind(std::string{PAGE_URI} + "#", 0) == 0);
}

GPtr<WebKitWebContext> page_context(std::string html)
{
    auto const data = fs::path{g_get_user_data_dir()} / "korvello";
    auto const cache = fs::path{g_get_user_cache_dir()} / "korvello";
    auto manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    auto context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_register_uri_scheme(
        context.get(), "app",
        +[](WebKitURISchemeRequest* request, gpointer page) noexcept {
            contained([&] { serve(request, *static_cast<std::string*>(page)); },
                      [&] { not_found(request); });
        },
        new std::string(std::move(html)),
        [](gpointer page) noexcept { delete static_cast<std::string*>(page); });
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context.get()), "app");
    return context;
}

GtkWidget* new_page_view(WebKitWebContext* context, WebKitUserContentManager* content,
                         bool automation)
{
    auto* view = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        pinned_settings().get(), "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request,
                                    gpointer) noexcept -> gboolean {
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
    // Reload, Back and Inspect have no place in an application window.
    g_signal_connect(
        view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) noexcept -> gboolean { return TRUE; }),
        nullptr);
    return view;
}

// WebKit compiles the rules asynchronously; the page loads only once they are in place.
// Should they fail to compile, it loads still: its policy keeps it offline regardless.
void load_offline(GtkWidget* view, WebKitUserContentManager* content)
{
    auto const dir = fs::path{g_get_user_cache_dir()} / "korvello" / "filters";
    auto* pending = new PendingLoad{adopt(webkit_user_content_filter_store_new(dir.c_str())),
                                    share(content), share(view)};
    GBytes* const rules = g_bytes_new_static(CONTENT_RULES, std::strlen(CONTENT_RULES));
    webkit_user_content_filter_store_save(
        pending->store.get(), "korvello", rules, nullptr,
        +[](GObject* store, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<PendingLoad> load{static_cast<PendingLoad*>(data)};
            GError* error = nullptr;
            if (auto* filter = webkit_user_content_filter_store_save_finish(
                    WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error)) {
                webkit_user_content_manager_add_filter(load->content.get(), filter);
                webkit_user_content_filter_unref(filter);
            }
            GErrorPtr owned{error};
            webkit_web_view_load_uri(WEBKIT_WEB_VIEW(load->view.get()), PAGE_URI);
        },
        pending);
    g_bytes_unref(rules);
}

}  // namespace korvello::app::gtk
