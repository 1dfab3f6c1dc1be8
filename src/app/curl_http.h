// HttpClient on libcurl, verifying certificates against the system trust store.
#pragma once

#include "app/http.h"

namespace korvello::app {

class CurlHttp : public HttpClient {
  public:
    std::string get(std::string const& url, std::chrono::seconds limit) override;
    void download(std::string const& url, std::chrono::seconds limit,
                  std::function<void()> const& on_response,
                  std::function<void(std::string_view)> const& sink) override;
};

}  // namespace korvello::app
