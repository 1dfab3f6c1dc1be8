// The update service: the manifest check and the installer download.
#pragma once

#include "app/desktop.h"
#include "app/http.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvello::app {

inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{8};    // the whole manifest exchange
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{180};  // connecting, and each read
inline constexpr std::string_view INSTALLER_NAME{"Korvello Update.deb"};

// https://<host>/app/korvello/latest.json, or empty when the build names no update host.
std::string update_url();

// An UpdateStatus. An empty `url` fails without a request. Throws nlohmann::json::exception
// when the manifest is JSON but not an object.
nlohmann::json check_update(HttpClient& http, std::string const& url,
                            std::chrono::seconds limit = MANIFEST_TIMEOUT);

// An InstallReply: {ok true, path, opened} or {ok false, error}. Only https links are
// fetched. The body goes to a temporary file beside INSTALLER_NAME in desktop.downloads_dir()
// (created if missing), which replaces an earlier file of that name only once complete; then
// desktop.open runs on it. A package nothing could open is still a finished download: ok,
// with `opened` false, so the page can say where it lies.
nlohmann::json install_update(HttpClient& http, Desktop& desktop, std::string const& url,
                              std::chrono::seconds limit = DOWNLOAD_TIMEOUT);

// Removes the temporary files that downloads cut short by a killed run left in `folder`.
// Only the first instance may call it: another's download could be in progress.
void remove_partial_downloads(std::filesystem::path const& folder);

// A dotted version as numbers; parts that are not numbers count as 0. Compare with <.
std::vector<long long> _vtuple(std::string const& version);

}  // namespace korvello::app
