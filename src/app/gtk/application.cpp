// The application on GTK: one instance, one window holding the page, files handed to it
// kept for the page, and the order things stop in when it closes.
#include "app/window.h"

#include "app/api.h"
#include "app/curl_http.h"
#include "app/gtk/appearance.h"
#include "app/gtk/bridge.h"
#include "app/gtk/desktop.h"
#include "app/gtk/glib.h"
#include "app/gtk/shortcuts.h"
#include "app/gtk/web_view.h"
#include "app/l10n.h"
#include "app/startup.h"
#include "app/update.h"
#include "page/page.h"
#include "support/stop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;
using namespace gtk;

constexpr char const* APP_ID = KORVELLO_APP_ID;
constexpr int WIDTH = 860;
constexpr int HEIGHT = 720;
// Small enough for a 1280 × 720 screen at scale 2 (640 × 360), title bar and panel included.
constexpr int MIN_WIDTH = 400;
constexpr int MIN_HEIGHT = 280;

// The page in the user's language, its catalogue handed over inside it.
std::string page_text()
{
    return fill_page(page::HTML, !built_in_source().manifest_url.empty(),
                     page_language(nlohmann::json::parse(page::MESSAGES)));
}

class Shell {
  public:
    Shell(GtkApplication* app, bool automation) : app_(app), automation_(automation)
    {
        // A window may sit idle for hours after a batch: each worker gives back what it kept.
        support::WorkerPool::shared().when_idle(return_freed_memory);
    }

    // The one place where closing cancels: the stop request ends every child process,
    // download and engine loop within a moment, open dialogs are answered, and each running
    // call is joined (its scratch files go as it unwinds) before Api goes; a call stuck in
    // one long library call is ended with the process.
    ~Shell()
    {
        stop_work();
        desktop_.shut_down();
        bridge_.reset();
        support::end_process_within(std::chrono::milliseconds{0});  // done in time
    }
    Shell(Shell const&) = delete;
    Shell& operator=(Shell const&) = delete;

    // Stops the work in progress as the window starts to close, so the grace period counts
    // from the click; the process ends when it runs out, leaving a second for the kernel to
    // take it down within two.
    static void stop_work() noexcept
    {
        if (!support::stop_requested()) {
            support::request_stop();
            support::end_process_within(std::chrono::milliseconds{1000});
        }
    }

    void present()
    {
        if (!window_) {
            build();
        }
        gtk_window_present(GTK_WINDOW(window_));
    }

    // Files handed to the application: held for the page, which cleans them as if picked.
    void open(std::vector<fs::path> files)
    {
        api_.hold_opened(std::move(files));
        present();
        announce_opened();
    }

  private:
    void announce_opened()
    {
        if (loaded_ && api_.holds_opened()) {
            tell_page("korvelloopen");
        }
    }

    // Hands the page the window event `type` (one of ours, a fixed name).
    void tell_page(char const* type)
    {
        auto const script = std::string{"window.dispatchEvent(new Event('"} + type + "'))";
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // The default size, within the screen's work area.
    static std::pair<int, int> default_size()
    {
        int width = WIDTH;
        int height = HEIGHT;
        auto* display = gdk_display_get_default();
        if (auto* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
            monitor || (display && (monitor = gdk_display_get_monitor(display, 0)))) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            // Room for the title bar and the frame.
            width = std::clamp(area.width - 40, MIN_WIDTH, WIDTH);
            height = std::clamp(area.height - 60, MIN_HEIGHT, HEIGHT);
        }
        return {width, height};
    }

    void build()
    {
        context_ = page_context(page_text());
        content_ = adopt(webkit_user_content_manager_new());
        bridge_ = std::make_unique<PageBridge>(api_, content_.get());

        window_ = gtk_application_window_new(app_);
        gtk_window_set_title(GTK_WINDOW(window_), "Korvello");
        auto const [width, height] = default_size();
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        GdkGeometry limits{};
        limits.min_width = MIN_WIDTH;
        limits.min_height = MIN_HEIGHT;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
        desktop_.set_window(GTK_WINDOW(window_));
        add_shortcuts(app_, GTK_WINDOW(window_), [this](char const* type) {
            if (loaded_) {
                tell_page(type);
            }
        });

        view_ = new_page_view(context_.get(), content_.get(), automation_);
        bridge_->attach(view_);
        desktop_.drops().attach(view_);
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
        g_signal_connect(window_, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) noexcept -> gboolean {
                             stop_work();
                             return FALSE;
                         }),
                         nullptr);
        // window.close() from a script, or WebDriver closing its window
        g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
        gtk_container_add(GTK_CONTAINER(window_), view_);

        if (automation_) {
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(context_.get(), "automation-started",
                             G_CALLBACK(on_automation_started), this);
        }
        gtk_widget_show_all(window_);
        load_offline(view_, content_.get());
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
    GtkDesktop desktop_;
    CurlHttp http_;
    Api api_{desktop_, http_};
    GPtr<WebKitWebContext> context_;
    GPtr<WebKitUserContentManager> content_;
    std::unique_ptr<PageBridge> bridge_;  // after api_: its calls are joined before Api goes
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
};

// Libraries report to the log; the application prints nothing.
GLogWriterOutput quiet(GLogLevelFlags, GLogField const*, gsize, gpointer) noexcept
{
    return G_LOG_WRITER_HANDLED;
}

std::string usage() { return tr("usage: korvello [--] [FILE|FOLDER...]") + '\n'; }

int usage_error(std::string_view why)
{
    std::cerr << "korvello: " << why << '\n'
              << usage() << tr("Try 'korvello --help' for more information.") << '\n';
    return 2;
}

}  // namespace

int run_window(int argc, char** argv)
{
    // Before GTK starts: it takes its direction, right to left for Arabic, Persian and
    // Hebrew, from the locale's catalogue of its own. GTK would set every category of the
    // locale itself, numbers included.
    start_translations(locale_dir(running_program()));
    gtk_disable_setlocale();
    bool automation = false;
    bool options_done = false;
    // GApplication reads options of its own: what it is handed is absolute paths alone.
    std::vector<std::string> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            std::error_code ec;
            auto const path = fs::absolute(arg, ec);
            args.push_back(ec ? std::string{arg} : path.string());
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            // TRANSLATORS: keep the options as they are and the lines within 80 columns.
            std::cout
                << usage()
                << tr("Opens Korvello's window, where picked or dropped files are cleaned: a copy\n"
                      "of each is saved without its hidden metadata, and its row lists what was\n"
                      "removed. Each FILE is cleaned as if picked, its copy beside it; a FOLDER "
                      "as\n"
                      "if dropped, its copies in a new \"(clean)\" folder in Downloads. When the\n"
                      "window is already open, the files go to it.\n"
                      "\n"
                      "  --help     print this help and exit\n"
                      "  --version  print the version and exit\n"
                      "\n"
                      "To clean files without a window, see korvello-clean --help.\n");
            return 0;
        } else if (arg == "--version") {
            std::cout << "korvello " << VERSION << '\n';
            return 0;
#ifdef KORVELLO_WEBDRIVER
        } else if (arg == "--automation") {
            automation = true;
#endif
        } else {
            return usage_error(fill(tr("unknown option %s"), {std::string{arg}}));
        }
    }
    std::vector<char*> argp;
    for (auto& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);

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
        std::cerr << "korvello: cannot open the display\n";
        return 1;
    }
    // Nothing picked here is added to the desktop's recent files.
    g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE,
                 "gtk-recent-files-max-age", 0, nullptr);
    gdk_set_program_class(APP_ID);  // after init, which derives its own from the name
    follow_colour_scheme();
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
        g_application_run(G_APPLICATION(app.get()), static_cast<int>(argp.size()) - 1, argp.data());
    state.shell.reset();
    return status;
}

}  // namespace korvello::app
