#include "app/gtk/bridge.h"

#include "app/gtk/web_view.h"
#include "app/startup.h"
#include "page/page.h"

#include <algorithm>
#include <optional>
#include <string>

namespace korvello::app::gtk {
namespace {

constexpr char const* HANDLER = "korvello";
// The longest text argument (in UTF-16 units, as the script counts): a data URL of about
// 192 MB of file.
constexpr std::size_t MAX_ARGUMENT = std::size_t{256} << 20;

// The most arguments any operation takes.
int most_arguments()
{
    std::size_t most = 0;
    for (auto const& op : operations()) {
        most = std::max(most, op.args.size());
    }
    return static_cast<int>(most);
}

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

// The call's argument list: texts only, no more of them than an operation takes, each
// copied straight out of the script value. A text longer than MAX_ARGUMENT is refused
// before any copy: a data URL is a third larger than its file, and each copy of it is made
// here on the main thread.
std::optional<nlohmann::json> arguments(JSCValue* list)
{
    if (!jsc_value_is_array(list)) {
        return std::nullopt;
    }
    GPtr<JSCValue> length_value{jsc_value_object_get_property(list, "length")};
    auto const length = jsc_value_to_int32(length_value.get());
    if (length < 0 || length > most_arguments()) {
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
            size_of.reset(jsc_context_evaluate(jsc_value_get_context(list), "(s) => s.length", -1));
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

}  // namespace

PageBridge::PageBridge(Api& api, WebKitUserContentManager* content) : api_(api)
{
    std::string const script{page::BRIDGE_SCRIPT};
    webkit_user_content_manager_add_script(
        content,
        adopt(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr))
            .get());
    g_signal_connect(content,
                     (std::string{"script-message-with-reply-received::"} + HANDLER).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) noexcept {
                         contained([&] { static_cast<PageBridge*>(self)->on_call(value, reply); },
                                   [&] {
                                       webkit_script_message_reply_return_error_message(
                                           reply, "Could not process this call.");
                                   });
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER,
                                                                           nullptr);
}

// Reads {op, args} on the main thread and runs the operation where the table says; the
// reply is sent here. It either replies or hands the reply to a worker, and throws only
// before either.
void PageBridge::on_call(JSCValue* message, WebKitScriptMessageReply* reply)
{
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // Only our page may call; navigation keeps the view on it, and this keeps it so. The
    // document shown, not the view's URI: a drop makes that name the dropped file while the
    // navigation policy turns it away.
    auto* const shown = view_ ? webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(view_)) : nullptr;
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
    GChars op_name{jsc_value_to_string(op_value.get())};
    auto args = arguments(args_value.get());
    if (!op_name || !args) {
        pending->send({false, "The call's arguments are not texts of a size it takes."});
        return;
    }
    std::string name = op_name.get();
    auto const* op = find_operation(name);
    if (!op) {
        pending->send({false, "unknown operation"});
        return;
    }
    auto const row = op->progress ? progress_row(*op, *args) : std::string{};
    auto progress = op->progress ? progress_of(row) : metadata::Progress{};
    auto rows = op->progress ? rows_of(row) : Rows{};
    if (op->thread == Thread::Main) {
        pending->send(dispatch(api_, name, *args, progress, rows));
        return;
    }
    workers_->run([this, pending, name = std::move(name), args = std::move(*args),
                   progress = std::move(progress), rows = std::move(rows)]() mutable {
        auto answer = dispatch(api_, name, args, progress, rows);
        if (rows) {
            return_freed_memory();  // a batch has ended
        }
        // The worker hands over its references: the reply and the view the progress and
        // the rows hold are released on the main thread.
        post_to_main([pending = std::move(pending), answer = std::move(answer),
                      progress = std::move(progress),
                      rows = std::move(rows)] { pending->send(answer); });
    });
}

namespace {

// `detail` for the page as the window event `type`, sent from any thread; the view is
// released on the main thread.
void tell_page(std::shared_ptr<WebKitWebView> const& view, char const* type,
               std::string const& detail)
{
    auto script = std::string{"window.dispatchEvent(new CustomEvent('"} + type +
                  "', {detail: " + detail + "}))";
    post_to_main([view, script = std::move(script)] {
        webkit_web_view_evaluate_javascript(view.get(), script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

}  // namespace

std::shared_ptr<WebKitWebView> PageBridge::shared_view()
{
    return {WEBKIT_WEB_VIEW(g_object_ref(view_)), [](WebKitWebView* v) { g_object_unref(v); }};
}

// What a worker tells the page about the busy row `row`: the page hears it on the main
// thread as a korvelloprogress event. The function holds the view; its last copy is to be
// released on the main thread.
metadata::Progress PageBridge::progress_of(std::string const& row)
{
    auto const id = nlohmann::json(row).dump(-1, ' ', true);
    return [view = shared_view(), id](int percent) {
        tell_page(view, "korvelloprogress",
                  "{row: " + id + ", percent: " + std::to_string(percent) + "}");
    };
}

// Each step of the batch behind the busy row `row`, as a korvellorow event; held and
// released as progress_of's function is.
Rows PageBridge::rows_of(std::string const& row)
{
    return [view = shared_view(), row](CleanResult const* result, std::size_t done,
                                       std::size_t total) {
        auto detail = row_event(result, done, total);
        detail["row"] = row;
        tell_page(view, "korvellorow",
                  detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    };
}

}  // namespace korvello::app::gtk
