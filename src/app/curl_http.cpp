#include "app/curl_http.h"

#include "app/api.h"
#include "support/fd.h"
#include "support/stop.h"

#include <cassert>
#include <curl/curl.h>
#include <exception>
#include <memory>

namespace korvello::app {
namespace {

using CurlPtr = std::unique_ptr<CURL, support::Deleter<&curl_easy_cleanup>>;

struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;

// How often a transfer that waits on the network looks at the stop request.
constexpr int STOP_POLL_MS = 100;

constexpr std::size_t MAX_GET_BODY = std::size_t{1} << 20;

struct Limits {
    long total_ms = 0;    // the whole exchange; 0 for none
    long connect_ms = 0;  // connecting, TLS handshake included; 0 for curl's default
    long idle_s = 0;      // longest wait for data once connected; 0 for none
};

// The state of one request, shared with the write callback.
struct Transfer {
    CURL* handle = nullptr;
    std::function<void()> const* on_response = nullptr;
    std::function<void(std::string_view)> const* sink = nullptr;
    bool responded = false;
    long bad_status = 0;  // the final status, when it is not a success
    std::exception_ptr error;
};

std::string status_sentence(long status)
{
    if (status >= 400) {
        return "The server answered with an error (HTTP " + std::to_string(status) + ").";
    }
    return "The server gave an unexpected answer (HTTP " + std::to_string(status) + ").";
}

std::string describe(CURLcode code)
{
    switch (code) {
    case CURLE_URL_MALFORMAT:
        return "The address is not valid.";
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "Only secure (https) addresses are allowed.";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Could not find the server.";
    case CURLE_COULDNT_CONNECT:
        return "Could not connect to the server.";
    case CURLE_OPERATION_TIMEDOUT:
        return "The server did not answer in time.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "The server's certificate could not be verified.";
    case CURLE_SSL_CONNECT_ERROR:
        return "Could not set up a secure connection to the server.";
    case CURLE_PARTIAL_FILE:
        return "The connection was lost before the download finished.";
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "The connection to the server was lost.";
    default:
        return std::string{"The request failed ("} + curl_easy_strerror(code) + ").";
    }
}

// No answer came, as opposed to an answer that was refused.
bool is_network(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

template <typename T> void set(CURL* handle, CURLoption option, T value)
{
    // A refused option would weaken the request (https only, verification): never go on.
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw HttpError("The secure connection could not be set up.");
    }
}

// Runs when the body starts (or, for an empty body, after the exchange): by then the final
// status is known. False ends the transfer.
bool respond(Transfer& t) noexcept
{
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        t.bad_status = status;
        return false;
    }
    t.responded = true;
    try {
        (*t.on_response)();
    } catch (...) {  // carried across libcurl's C frames, rethrown after the transfer
        t.error = std::current_exception();
        return false;
    }
    return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto& t = *static_cast<Transfer*>(user);
    if (!t.responded && !respond(t)) {
        return 0;
    }
    try {
        (*t.sink)(std::string_view{data, size * count});
    } catch (...) {  // carried across libcurl's C frames, rethrown after the transfer
        t.error = std::current_exception();
        return 0;
    }
    return size * count;
}

// curl_easy_perform, except that a stop request ends the wait within STOP_POLL_MS: a
// stalled server cannot keep a closing application alive.
CURLcode perform(CURL* h)
{
    MultiPtr const owner{curl_multi_init()};
    CURLM* const multi = owner.get();
    if (!multi || curl_multi_add_handle(multi, h) != CURLM_OK) {
        throw HttpError("The request could not be started.");
    }
    struct Detach {
        CURLM* multi;
        CURL* h;
        ~Detach() { curl_multi_remove_handle(multi, h); }
    } const detach{multi, h};
    for (;;) {
        if (support::stop_requested()) {
            throw HttpError("The request was cancelled.");
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            throw HttpError("The request failed.");
        }
        if (running == 0) {
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, STOP_POLL_MS, nullptr) != CURLM_OK) {
            throw HttpError("The request failed.");
        }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
            return msg->data.result;
        }
    }
    return CURLE_RECV_ERROR;
}

void transfer(std::string const& ca_bundle, std::string const& url, Limits const& limits,
              std::function<void()> const& on_response,
              std::function<void(std::string_view)> const& sink)
{
    // Once per process, before any handle, and not before the first request, so that the
    // TLS libraries' start is not the window's. Thread-safe as a function-local static.
    static CURLcode const init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init;  // a failed init shows as a failed curl_easy_init below
    CurlPtr const owner{curl_easy_init()};
    if (!owner) {
        throw HttpError("The request could not be started.");
    }
    CURL* const h = owner.get();
    static std::string const user_agent = "Korvello/" + std::string{VERSION};
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_USERAGENT, user_agent.c_str());
    // A redirect is an answer, never followed: the manifest and the package come from the
    // server their address names, and no other server learns that this copy asked.
    set(h, CURLOPT_PROTOCOLS_STR, "https");
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_bundle.empty()) {
        set(h, CURLOPT_CAINFO, ca_bundle.c_str());
        set(h, CURLOPT_CAPATH, static_cast<char const*>(nullptr));
    }
    // Calls run on worker threads: time-outs must not rely on signals.
    set(h, CURLOPT_NOSIGNAL, 1L);
    if (limits.total_ms > 0) {
        set(h, CURLOPT_TIMEOUT_MS, limits.total_ms);
    }
    if (limits.connect_ms > 0) {
        set(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms);
    }
    if (limits.idle_s > 0) {
        // Under one byte a second for the whole span means no data arrived.
        set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(h, CURLOPT_LOW_SPEED_TIME, limits.idle_s);
    }
    Transfer t;
    t.handle = h;
    t.on_response = &on_response;
    t.sink = &sink;
    // Without a write callback libcurl prints the body on standard output.
    set(h, CURLOPT_WRITEFUNCTION, &on_body);
    set(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));

    auto const code = perform(h);
    if (t.error) {
        std::rethrow_exception(t.error);
    }
    if (t.bad_status != 0) {
        throw HttpError(status_sentence(t.bad_status));
    }
    if (code != CURLE_OK) {
        throw HttpError(describe(code),
                        is_network(code) ? HttpError::Cause::network : HttpError::Cause::other);
    }
    if (!t.responded && !respond(t)) {
        if (t.error) {
            std::rethrow_exception(t.error);
        }
        throw HttpError(status_sentence(t.bad_status));
    }
}

long milliseconds(std::chrono::seconds limit)
{
    assert(limit.count() > 0);
    return static_cast<long>(std::chrono::milliseconds{limit}.count());
}

}  // namespace

CurlHttp::CurlHttp(std::filesystem::path ca_bundle) : ca_bundle_(ca_bundle.string()) {}

std::string CurlHttp::get(std::string const& url, std::chrono::seconds limit)
{
    std::string body;
    transfer(
        ca_bundle_, url, Limits{milliseconds(limit), 0, 0}, [] {},
        [&](std::string_view piece) {
            if (body.size() + piece.size() > MAX_GET_BODY) {
                throw HttpError("The server's answer was too large.");
            }
            body.append(piece);
        });
    return body;
}

void CurlHttp::download(std::string const& url, std::chrono::seconds idle,
                        std::chrono::seconds total, std::function<void()> const& on_response,
                        std::function<void(std::string_view)> const& sink)
{
    transfer(ca_bundle_, url,
             Limits{milliseconds(total), milliseconds(idle), static_cast<long>(idle.count())},
             on_response, sink);
}

}  // namespace korvello::app
