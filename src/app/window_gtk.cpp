// The window shell on GTK 3 and WebKitGTK: the page in a web view, the bridge to Api, the
// desktop seam. The only file that includes GTK or WebKit headers; everything here runs on
// the main thread unless it says otherwise.
#include "app/window.h"

#include "app/api.h"
#include "app/bridge.h"
#include "app/curl_http.h"
#include "app/startup.h"
#include "app/update.h"
#include "page/page.h"
#include "support/fd.h"
#include "support/stop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;

constexpr char const* APP_ID = KORVELLO_APP_ID;
constexpr char const* PAGE_URI = "app://localhost/";
constexpr char const* HANDLER = "korvello";
constexpr int WIDTH = 860;
constexpr int HEIGHT = 720;
constexpr int MIN_WIDTH = 660;
constexpr int MIN_HEIGHT = 560;
// The most arguments any operation takes, and the longest text argument (in UTF-16 units,
// as the script counts): a data URL of about 192 MB of file.
constexpr int MAX_ARGUMENTS = 2;
constexpr std::size_t MAX_ARGUMENT = std::size_t{256} << 20;

// Every network scheme is blocked, whatever asks for it: the page needs no network, and
// nothing it shows may reach one.
constexpr char const* CONTENT_RULES = R"JSON([
  {"trigger": {"url-filter": "^https?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^wss?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^ftps?:"}, "action": {"type": "block"}}
])JSON";

template <class T> using GPtr = std::unique_ptr<T, support::Deleter<&g_object_unref>>;
using GChars = std::unique_ptr<char, support::Deleter<&g_free>>;
using GErrorPtr = std::unique_ptr<GError, support::Deleter<&g_error_free>>;

template <class T> GPtr<T> adopt(T* p) { return GPtr<T>{p}; }
template <class T> GPtr<T> share(T* p)
{
    return GPtr<T>{p ? static_cast<T*>(g_object_ref(p)) : nullptr};
}

// GLib calls back through C frames, which no exception may cross. A callback's body runs
// here: what it throws (memory running out, in practice) ends it, and `recover`, which must
// not throw, answers the event instead.
template <class Body, class Recover> void contained(Body&& body, Recover&& recover) noexcept
{
    try {
        body();
    } catch (...) {
        recover();
    }
}
template <class Body> void contained(Body&& body) noexcept
{
    contained(std::forward<Body>(body), [] {});
}

// Runs `fn` on the main loop. Callable from any thread.
void post_to_main(std::function<void()> fn)
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) noexcept -> gboolean {
            contained([p] { (*static_cast<std::function<void()>*>(p))(); });
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer p) noexcept { delete static_cast<std::function<void()>*>(p); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

bool is_page(char const* uri)
{
    return uri && (std::string_view{uri} == PAGE_URI ||
                   std::string_view{uri}.rfind(std::string{PAGE_URI} + "#", 0) == 0);
}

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

// The bridge script, injected before the page's own: window.korvello.api with the five
// operations, window.korvello.opened for the files handed to the application (the host fires
// korvelloopen when some wait), the ready event once the document has loaded, and the
// hand-over of files dropped from outside. WebKitGTK hands page scripts an empty file list
// for those, so the host keeps the drop and cleans each file from disk when the page asks by
// its token; the page gets one stand-in per file through a drop event on the element they
// were dropped on.
constexpr char const* BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.korvello;
  const call = (op, args) => handler.postMessage({ op, args }).then((reply) => JSON.parse(reply));
  const str = (v) => (v == null ? '' : String(v));
  const api = Object.freeze({
    pick_clean: () => call('pick_clean', []),
    clean_dropped: (name, dataurl) => call('clean_dropped', [str(name), str(dataurl)]),
    clean_drop: (token) => call('clean_drop', [str(token)]),
    reveal: (path) => call('reveal', [str(path)]),
    check_update: () => call('check_update', []),
    install_update: (url) => call('install_update', [str(url)]),
  });
  const opened = () => call('clean_opened', []);
  Object.defineProperty(window, 'korvello', { value: Object.freeze({ api, opened }) });

  // The host keeps the files themselves; the page gets stand-ins that carry a token, and
  // cleans each from disk by it.
  window.addEventListener('drop', async (e) => {
    if (!e.isTrusted || (e.dataTransfer && e.dataTransfer.files.length)) return;
    const target = e.target;
    let items;
    try {
      items = JSON.parse(await handler.postMessage({ op: 'take_drop', args: [] }));
    } catch (err) {
      return;
    }
    if (!items.length) return;
    const files = items.map((item) => Object.freeze({ name: item.name, token: item.token }));
    const handOver = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(handOver, 'dataTransfer', { value: { files, types: ['Files'] } });
    target.dispatchEvent(handOver);
  }, true);

  window.addEventListener('load', () => window.dispatchEvent(new Event('korvelloready')), { once: true });
})();)JS";

std::string page_text() { return fill_page(page::HTML, !built_in_source().manifest_url.empty()); }

// 128 random bits as hex: a drop URL nobody can guess.
std::string new_token()
{
    std::random_device source;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        g_snprintf(part, sizeof part, "%08x", source());
        token += part;
    }
    return token;
}

// The desktop seam on GTK and GIO. pick_files may be called from a worker thread.
class GtkDesktop : public Desktop {
  public:
    void set_window(GtkWindow* window) { window_ = window; }

    // Wakes every worker waiting for a dialog; no new dialog opens afterwards.
    void shut_down()
    {
        std::lock_guard lock{mutex_};
        stopping_ = true;
        changed_.notify_all();
    }

    std::vector<fs::path> pick_files() override
    {
        if (on_main_thread()) {
            return run_dialog();
        }
        auto request = std::make_shared<PickRequest>();
        post_to_main([this, request] { open_dialog(request); });
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [&] { return request->done || stopping_; });
        return request->done ? request->files : std::vector<fs::path>{};
    }

    fs::path downloads_dir() override { return xdg_download_dir(); }

    void reveal(fs::path const& file) override
    {
        auto const uri = file_uri(file);
        if (!uri.empty() && show_items(uri)) {
            return;
        }
        open_folder(file.parent_path());
    }

    void open(fs::path const& file) override
    {
        auto const uri = file_uri(file);
        GError* error = nullptr;
        if (uri.empty() || !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            GErrorPtr owned{error};
            throw std::runtime_error(owned ? owned->message : "Could not open the file.");
        }
    }

  private:
    struct PickRequest {
        bool done = false;
        std::vector<fs::path> files;
    };

    static std::string file_uri(fs::path const& path)
    {
        GChars uri{g_filename_to_uri(path.c_str(), nullptr, nullptr)};
        return uri ? uri.get() : "";
    }

    // Without a file-manager service: the folder, in whatever the desktop opens folders with.
    // Never anything but a folder, and never with a file's own handler.
    static void open_folder(fs::path const& folder)
    {
        std::error_code ec;
        auto const uri = file_uri(folder);
        if (uri.empty() || !fs::is_directory(folder, ec)) {
            return;
        }
        GPtr<GAppInfo> handler{g_app_info_get_default_for_type("inode/directory", FALSE)};
        if (!handler) {
            return;
        }
        GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
        g_app_info_launch_uris(handler.get(), &uris, nullptr, nullptr);
    }

    // org.freedesktop.FileManager1.ShowItems; false when no file manager answers.
    static bool show_items(std::string const& uri)
    {
        GPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
        if (!bus) {
            return false;
        }
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri.c_str());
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

    GtkWidget* new_dialog()
    {
        auto* dialog = gtk_file_chooser_dialog_new(
            "Choose Files", window_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
            "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        return dialog;
    }

    static std::vector<fs::path> chosen(GtkWidget* dialog, int response)
    {
        std::vector<fs::path> files;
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

    std::vector<fs::path> run_dialog()
    {
        auto* dialog = new_dialog();
        auto files = chosen(dialog, gtk_dialog_run(GTK_DIALOG(dialog)));
        gtk_widget_destroy(dialog);
        return files;
    }

    // Shows the dialog without a nested loop; its answer completes `request`.
    void open_dialog(std::shared_ptr<PickRequest> const& request)
    {
        if (!window_) {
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
                contained([&] { c->self->finish(*c->request, chosen(GTK_WIDGET(d), response)); },
                          [&] { c->self->cancel(*c->request); });
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            new Context{this, request},
            [](gpointer data, GClosure*) noexcept { delete static_cast<Context*>(data); },
            GConnectFlags{});
        gtk_widget_show(dialog);
    }

    // Answers with no files, as if cancelled: the choice could not be read.
    void cancel(PickRequest& request) noexcept
    {
        std::lock_guard lock{mutex_};
        request.done = true;
        changed_.notify_all();
    }

    void finish(PickRequest& request, std::vector<fs::path> files)
    {
        std::lock_guard lock{mutex_};
        if (!request.done) {
            request.done = true;
            request.files = std::move(files);
        }
        changed_.notify_all();
    }

    GtkWindow* window_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
};

// One page call waiting for its reply, which must be sent on the main thread.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(share(context))
    {
    }
    ~PendingReply() { webkit_script_message_reply_unref(reply_); }
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    void send(BridgeReply const& r)
    {
        if (!r.ok) {
            webkit_script_message_reply_return_error_message(reply_, r.body.c_str());
            return;
        }
        GPtr<JSCValue> value{jsc_value_new_string(context_.get(), r.body.c_str())};
        webkit_script_message_reply_return_value(reply_, value.get());
    }

  private:
    WebKitScriptMessageReply* reply_;
    GPtr<JSCContext> context_;
};

// Files dropped on the web view from outside, kept until the page takes them.
class Drops {
  public:
    void received(GdkDragContext* context, std::vector<std::string> uris)
    {
        if (context != context_.get()) {
            context_ = share(context);
            dropped_ = false;
        }
        uris_ = std::move(uris);
    }
    void dropped(GdkDragContext* context) noexcept
    {
        if (context != context_.get()) {
            context_ = share(context);
            uris_.clear();
        }
        dropped_ = true;
    }

    // The dropped local files as [{token, name}], each token good for one clean; empty when
    // nothing was dropped since the last call.
    nlohmann::json take()
    {
        auto items = nlohmann::json::array();
        if (dropped_) {
            for (auto const& uri : uris_) {
                GChars file{g_filename_from_uri(uri.c_str(), nullptr, nullptr)};
                if (!file) {
                    continue;
                }
                auto const token = new_token();
                served_[token] = file.get();
                GChars name{g_filename_display_basename(file.get())};
                items.push_back({{"token", token}, {"name", name.get()}});
            }
        }
        context_.reset();
        uris_.clear();
        dropped_ = false;
        return items;
    }

    // The file behind a token, forgotten as it is handed out.
    std::optional<fs::path> take_file(std::string const& token)
    {
        auto const it = served_.find(token);
        if (it == served_.end()) {
            return std::nullopt;
        }
        auto path = it->second;
        served_.erase(it);
        return path;
    }

  private:
    GPtr<GdkDragContext> context_;
    std::vector<std::string> uris_;
    bool dropped_ = false;
    std::map<std::string, fs::path> served_;
};

class Shell {
  public:
    Shell(GtkApplication* app, bool automation)
        : app_(app), automation_(automation), html_(page_text())
    {
    }

    // The one place where closing cancels: the stop request ends every child process and
    // download within a moment, open dialogs are answered, and each running call is joined
    // (its scratch files go as it unwinds) before Api goes.
    ~Shell()
    {
        support::request_stop();
        desktop_.shut_down();
        workers_.reset();
    }
    Shell(Shell const&) = delete;
    Shell& operator=(Shell const&) = delete;

    void present()
    {
        if (!window_) {
            build();
        }
        gtk_window_present(GTK_WINDOW(window_));
    }

    // Files handed to the application: cleaned as if picked, once the page asks for them.
    void open(std::vector<fs::path> files)
    {
        opened_.insert(opened_.end(), std::make_move_iterator(files.begin()),
                       std::make_move_iterator(files.end()));
        present();
        announce_opened();
    }

  private:
    void announce_opened()
    {
        if (!loaded_ || opened_.empty()) {
            return;
        }
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_),
                                            "window.dispatchEvent(new Event('korvelloopen'))", -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void build()
    {
        auto const data = fs::path{g_get_user_data_dir()} / "korvello";
        auto const cache = fs::path{g_get_user_cache_dir()} / "korvello";
        auto manager = adopt(webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
        webkit_web_context_register_uri_scheme(
            context_.get(), "app",
            +[](WebKitURISchemeRequest* request, gpointer self) noexcept {
                contained([&] { static_cast<Shell*>(self)->serve(request); },
                          [&] { not_found(request); });
            },
            this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(context_.get()), "app");

        content_ = adopt(webkit_user_content_manager_new());
        auto* const content = content_.get();
        webkit_user_content_manager_add_script(
            content, adopt(webkit_user_script_new(
                               BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr))
                         .get());
        g_signal_connect(content,
                         (std::string{"script-message-with-reply-received::"} + HANDLER).c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) noexcept {
                             contained([&] { static_cast<Shell*>(self)->on_call(value, reply); },
                                       [&] {
                                           webkit_script_message_reply_return_error_message(
                                               reply, "Could not process this call.");
                                       });
                             return TRUE;
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER,
                                                                               nullptr);

        window_ = gtk_application_window_new(app_);
        gtk_window_set_title(GTK_WINDOW(window_), "Korvello");
        gtk_window_set_default_size(GTK_WINDOW(window_), WIDTH, HEIGHT);
        GdkGeometry limits{};
        limits.min_width = MIN_WIDTH;
        limits.min_height = MIN_HEIGHT;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
        desktop_.set_window(GTK_WINDOW(window_));

        view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                        "user-content-manager", content, "settings",
                                        pinned_settings().get(), "is-controlled-by-automation",
                                        automation_, nullptr));
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(
            view_, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
                auto* shell = static_cast<Shell*>(self);
                if (event == WEBKIT_LOAD_FINISHED) {
                    shell->loaded_ = true;
                    shell->announce_opened();
                }
            }),
            this);
        g_signal_connect(view_, "permission-request",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer) noexcept -> gboolean {
                             webkit_permission_request_deny(request);
                             return TRUE;
                         }),
                         nullptr);
        // Reload, Back and Inspect have no place in an application window.
        g_signal_connect(
            view_, "context-menu",
            G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                           gpointer) noexcept -> gboolean { return TRUE; }),
            nullptr);
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
        // window.close() from a script, or WebDriver closing its window
        g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
        gtk_container_add(GTK_CONTAINER(window_), view_);

        if (automation_) {
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(context_.get(), "automation-started",
                             G_CALLBACK(on_automation_started), this);
        }
        gtk_widget_show_all(window_);
        install_filter();
    }

    // WebKit compiles the rules asynchronously; the page loads only once they are in place.
    // Should they fail to compile, it loads still: its policy keeps it offline regardless.
    void install_filter()
    {
        auto const dir = fs::path{g_get_user_cache_dir()} / "korvello" / "filters";
        filters_ = adopt(webkit_user_content_filter_store_new(dir.c_str()));
        GBytes* const rules = g_bytes_new_static(CONTENT_RULES, std::strlen(CONTENT_RULES));
        webkit_user_content_filter_store_save(
            filters_.get(), "korvello", rules, nullptr,
            +[](GObject* store, GAsyncResult* result, gpointer self) noexcept {
                static_cast<Shell*>(self)->filter_ready(WEBKIT_USER_CONTENT_FILTER_STORE(store),
                                                        result);
            },
            this);
        g_bytes_unref(rules);
    }

    void filter_ready(WebKitUserContentFilterStore* store, GAsyncResult* result) noexcept
    {
        GError* error = nullptr;
        if (auto* filter = webkit_user_content_filter_store_save_finish(store, result, &error)) {
            webkit_user_content_manager_add_filter(content_.get(), filter);
            webkit_user_content_filter_unref(filter);
        }
        GErrorPtr owned{error};
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), PAGE_URI);
    }

    // Reads {op, args} on the main thread, runs the operation on a worker, replies here. It
    // either replies or hands the reply to a worker, and throws only before either.
    void on_call(JSCValue* message, WebKitScriptMessageReply* reply)
    {
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
        // Only our page may call; navigation keeps the view on it, and this keeps it so. The
        // document shown, not the view's URI: a drop makes that name the dropped file while
        // the navigation policy turns it away.
        auto* const shown = webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(view_));
        if (!shown || !is_page(webkit_web_resource_get_uri(shown))) {
            pending->send({false, "The call did not come from the application's page."});
            return;
        }
        if (!jsc_value_is_object(message)) {
            pending->send({false, "The call is not an object."});
            return;
        }
        GPtr<JSCValue> op_value{jsc_value_object_get_property(message, "op")};
        GPtr<JSCValue> args_value{jsc_value_object_get_property(message, "args")};
        GChars op{jsc_value_to_string(op_value.get())};
        auto args = arguments(args_value.get());
        if (!op || !args) {
            pending->send({false, "The call's arguments are not texts of a size it takes."});
            return;
        }
        std::string name = op.get();
        if (name == "take_drop") {
            pending->send({true, drops_.take().dump()});
            return;
        }
        if (name == "clean_drop") {
            auto const file = args->size() == 1 && (*args)[0].is_string()
                                  ? drops_.take_file((*args)[0].get<std::string>())
                                  : std::nullopt;
            if (!file) {
                pending->send({false, "No such dropped file."});
                return;
            }
            auto progress = progress_of((*args)[0].get<std::string>());
            workers_->run([this, pending, path = *file, progress = std::move(progress)]() mutable {
                auto answer = run_call([&] { return api_.clean_dropped_file(path, progress); });
                post_to_main([pending = std::move(pending), answer = std::move(answer),
                              progress = std::move(progress)] { pending->send(answer); });
            });
            return;
        }
        if (name == "clean_opened") {
            workers_->run([this, pending, files = std::exchange(opened_, {}),
                           progress = progress_of("opened")]() mutable {
                auto answer = run_call([&] { return api_.clean_files(files, progress); });
                post_to_main([pending = std::move(pending), answer = std::move(answer),
                              progress = std::move(progress)] { pending->send(answer); });
            });
            return;
        }
        if (name == "pick_clean" && args->empty()) {
            workers_->run([this, pending, progress = progress_of("pick")]() mutable {
                auto answer = run_call([&] { return api_.pick_clean(progress); });
                post_to_main([pending = std::move(pending), answer = std::move(answer),
                              progress = std::move(progress)] { pending->send(answer); });
            });
            return;
        }
        workers_->run([this, pending, name = std::move(name), args = std::move(*args)]() mutable {
            auto answer = dispatch(api_, name, args);
            // The worker hands over its reference: the reply is released on the main thread.
            post_to_main([pending = std::move(pending), answer = std::move(answer)] {
                pending->send(answer);
            });
        });
    }

    // What a worker tells the page about the busy row `row` (a drop's token, "pick" or
    // "opened"): the page hears it on the main thread as a korvelloprogress event. The
    // function holds the view; its last copy is to be released on the main thread.
    metadata::Progress progress_of(std::string const& row)
    {
        std::shared_ptr<WebKitWebView> view{WEBKIT_WEB_VIEW(g_object_ref(view_)),
                                            [](WebKitWebView* v) { g_object_unref(v); }};
        auto const id = nlohmann::json(row).dump(-1, ' ', true);
        return [view = std::move(view), id](int percent) {
            auto const detail = "{row: " + id + ", percent: " + std::to_string(percent) + "}";
            auto script =
                "window.dispatchEvent(new CustomEvent('korvelloprogress', {detail: " + detail +
                "}))";
            post_to_main([view, script = std::move(script)] {
                webkit_web_view_evaluate_javascript(view.get(), script.c_str(), -1, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            });
        };
    }

    // The call's argument list: texts only, no more of them than an operation takes, each
    // copied straight out of the script value. A text longer than MAX_ARGUMENT is refused
    // before any copy: a data URL is a third larger than its file, and each copy of it is
    // made here on the main thread.
    static std::optional<nlohmann::json> arguments(JSCValue* list)
    {
        if (!jsc_value_is_array(list)) {
            return std::nullopt;
        }
        GPtr<JSCValue> length_value{jsc_value_object_get_property(list, "length")};
        auto const length = jsc_value_to_int32(length_value.get());
        if (length < 0 || length > MAX_ARGUMENTS) {
            return std::nullopt;
        }
        auto args = nlohmann::json::array();
        GPtr<JSCValue> size_of;  // a string's length, without copying it out
        for (int i = 0; i < length; ++i) {
            GPtr<JSCValue> item{jsc_value_object_get_property_at_index(list, i)};
            if (!jsc_value_is_string(item.get())) {
                return std::nullopt;
            }
            if (!size_of) {
                size_of.reset(
                    jsc_context_evaluate(jsc_value_get_context(list), "(s) => s.length", -1));
            }
            GPtr<JSCValue> size{
                jsc_value_function_call(size_of.get(), JSC_TYPE_VALUE, item.get(), G_TYPE_NONE)};
            if (!size || jsc_value_to_double(size.get()) > static_cast<double>(MAX_ARGUMENT)) {
                return std::nullopt;
            }
            GChars text{jsc_value_to_string(item.get())};
            args.push_back(std::string{text.get()});
        }
        return args;
    }

    static void not_found(WebKitURISchemeRequest* request) noexcept
    {
        GErrorPtr error{g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found")};
        webkit_uri_scheme_request_finish_error(request, error.get());
    }

    void serve(WebKitURISchemeRequest* request)
    {
        std::string const uri = webkit_uri_scheme_request_get_uri(request);
        std::string const path = webkit_uri_scheme_request_get_path(request);
        if (uri.rfind(PAGE_URI, 0) == 0 && path == "/") {
            auto bytes = g_bytes_new(html_.data(), html_.size());
            GPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
            g_bytes_unref(bytes);
            webkit_uri_scheme_request_finish(request, stream.get(),
                                             static_cast<gint64>(html_.size()), "text/html");
            return;
        }
        not_found(request);
    }

    // The page never leaves itself: a file dropped outside the drop zone, a link or a
    // script cannot navigate the window elsewhere or open another.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

    // Runs before WebKit's own handler, which still gets the data for the page's drag events.
    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint,
                             GtkSelectionData* data, guint, guint, gpointer self) noexcept
    {
        contained([&] { static_cast<Shell*>(self)->drag_data(context, data); });
    }

    void drag_data(GdkDragContext* context, GtkSelectionData* data)
    {
        GChars target{gdk_atom_name(gtk_selection_data_get_target(data))};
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
        drops_.received(context, std::move(uris));
    }

    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                                 gpointer self) noexcept
    {
        static_cast<Shell*>(self)->drops_.dropped(context);
        return FALSE;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) noexcept
    {
        auto* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Korvello");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) noexcept {
                             return static_cast<Shell*>(shell)->view_;
                         }),
                         self);
    }

    GtkApplication* app_;
    bool automation_;
    bool loaded_ = false;
    std::vector<fs::path> opened_;  // handed to the application, not yet asked for
    std::string html_;
    GtkDesktop desktop_;
    CurlHttp http_;
    Api api_{desktop_, http_};
    std::unique_ptr<Workers> workers_ = std::make_unique<Workers>();
    Drops drops_;
    GPtr<WebKitWebContext> context_;
    GPtr<WebKitUserContentManager> content_;
    GPtr<WebKitUserContentFilterStore> filters_;
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
};

// Libraries report to the log; the application prints nothing.
GLogWriterOutput quiet(GLogLevelFlags, GLogField const*, gsize, gpointer) noexcept
{
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

int run_window(int argc, char** argv)
{
    bool automation = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
#ifdef KORVELLO_WEBDRIVER
        if (i > 0 && std::string_view{argv[i]} == "--automation") {
            automation = true;
            continue;
        }
#endif
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);

    g_log_set_writer_func(quiet, nullptr, nullptr);
    // WebKit's DMA-BUF renderer paints nothing where there is no usable GPU (virtual
    // machines, some drivers, a virtual X server); this page needs no GPU. A value the user
    // set stays.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // Nor does the window itself draw with GL; without this GDK loads and starts the GL
    // driver (a software one, where there is no GPU) only to choose its visuals.
    setenv("GDK_GL", "disable", 0);
    // The window's class is the application ID, as the desktop entry says.
    g_set_prgname(APP_ID);
    if (!gtk_init_check(nullptr, nullptr)) {
        return 1;
    }
    gdk_set_program_class(APP_ID);  // after init, which derives its own from the name
    gtk_window_set_default_icon_name(APP_ID);
    // One instance: starting the program again hands its files to the running one and
    // brings its window forward.
    auto app = adopt(gtk_application_new(APP_ID, G_APPLICATION_HANDLES_OPEN));
    struct State {
        bool automation;
        std::unique_ptr<Shell> shell;
    } state{automation, nullptr};
    // Without a shell (it could not be made) the application quits as it starts.
    g_signal_connect(app.get(), "startup", G_CALLBACK(+[](GApplication* a, gpointer data) noexcept {
                         auto& st = *static_cast<State*>(data);
                         contained(
                             [&] {
                                 st.shell =
                                     std::make_unique<Shell>(GTK_APPLICATION(a), st.automation);
                                 // Only the first instance gets here, so no download is running.
                                 remove_partial_downloads(xdg_download_dir());
                             },
                             [&] { g_application_quit(a); });
                     }),
                     &state);
    g_signal_connect(app.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer data) noexcept {
                         if (auto& shell = static_cast<State*>(data)->shell) {
                             contained([&] { shell->present(); });
                         }
                     }),
                     &state);
    g_signal_connect(
        app.get(), "open",
        G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) noexcept {
            auto& shell = static_cast<State*>(data)->shell;
            if (!shell) {
                return;
            }
            contained([&] {
                std::vector<fs::path> paths;
                for (gint i = 0; i < count; ++i) {
                    if (GChars path{g_file_get_path(files[i])}) {
                        paths.emplace_back(path.get());
                    }
                }
                shell->open(std::move(paths));
            });
        }),
        &state);
    int const status =
        g_application_run(G_APPLICATION(app.get()), static_cast<int>(args.size()) - 1, args.data());
    state.shell.reset();
    return status;
}

}  // namespace korvello::app
