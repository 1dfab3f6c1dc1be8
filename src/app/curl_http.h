// HttpClient on libcurl, verifying certificates against the system trust store.
#pragma once

#include "app/http.h"

#include <filesystem>

namespace korvello::app {

// Every call uses a fresh handle: no connection, cookie or session outlives it.
class CurlHttp : public HttpClient {
  public:
    // `ca_bundle` replaces the system trust store with the certificates in that PEM file;
    // only tests set it. Empty means the system store.
    explicit CurlHttp(std::filesystem::path ca_bundle = {});

    std::string get(std::string const& url, std::chrono::seconds limit) override;
    void download(std::string const& url, std::chrono::seconds idle, std::chrono::seconds total,
                  std::function<void()> const& on_response,
                  std::function<void(std::string_view)> const& sink) override;

  private:
    std::string ca_bundle_;
};

}  // namespace korvello::app
