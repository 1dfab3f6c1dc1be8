// The HTTPS client the update service needs. curl_http.cpp implements it; tests fake it.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvello::app {

// Any failed request: no connection, time-out, refused certificate, an HTTP error status.
// what() describes it in plain words.
class HttpError : public std::runtime_error {
  public:
    enum class Cause {
        network,  // no answer came: no name, no connection, a time-out, a connection cut short
        other,    // the answer was refused (an error status, a redirect, a certificate, an
                  // oversized body) or the request could not be made
    };
    explicit HttpError(std::string const& what, Cause cause = Cause::other)
        : std::runtime_error(what), cause_(cause)
    {
    }
    Cause cause() const noexcept { return cause_; }

  private:
    Cause cause_;
};

struct HttpClient {
    virtual ~HttpClient() = default;
    // GET `url` (https only, redirects not followed: a redirect is an answer with status
    // 3xx, which fails); the whole exchange within `limit`. Meant for small documents: a
    // body over 1 MiB fails.
    virtual std::string get(std::string const& url, std::chrono::seconds limit) = 0;
    // GET `url`, handing the body to `sink` as it streams in. Redirects are not followed: a
    // download comes from the server it names. `idle` bounds connecting and each wait for
    // data, `total` the whole transfer. `on_response` runs exactly once when the response has
    // arrived with a success status (even an empty one), before the first call to `sink`; it
    // never runs for a failed request. Exceptions from either callback end the transfer and
    // propagate.
    virtual void download(std::string const& url, std::chrono::seconds idle,
                          std::chrono::seconds total, std::function<void()> const& on_response,
                          std::function<void(std::string_view)> const& sink) = 0;
};

}  // namespace korvello::app
