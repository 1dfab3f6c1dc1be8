// The update service: the manifest check and the signed installer download.
#pragma once

#include "app/desktop.h"
#include "app/http.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvello::app {

inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{8};           // the whole manifest exchange
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{180};         // connecting, and each read
inline constexpr std::chrono::seconds DOWNLOAD_TOTAL_TIMEOUT{3600};  // the whole download
inline constexpr std::uint64_t MAX_DOWNLOAD = std::uint64_t{512} << 20;
inline constexpr std::string_view INSTALLER_NAME{"Korvello Update.deb"};

// Where updates come from and who signs them.
struct UpdateSource {
    std::string manifest_url;  // empty when the build names no update server
    std::string host;          // host[:port]: the only server a package is fetched from
    std::string key;           // the release key, an Ed25519 public key in Base64
};

// The source this build trusts: https://<KORVELLO_UPDATE_HOST>/app/korvello/latest.json and
// KORVELLO_UPDATE_KEY; all empty when the build names no update host.
UpdateSource built_in_source();

struct DownloadLimits {
    std::chrono::seconds idle = DOWNLOAD_TIMEOUT;
    std::chrono::seconds total = DOWNLOAD_TOTAL_TIMEOUT;
    std::uint64_t size = MAX_DOWNLOAD;
};

// Checks for updates and downloads the one the last check offered. Calls may overlap.
class Updater {
  public:
    Updater(HttpClient& http, UpdateSource source) : http_(http), source_(std::move(source)) {}

    // An UpdateStatus. Fails without a request when the source names no manifest. Throws
    // nlohmann::json::exception when the manifest is JSON but not an object. Its `version`,
    // `notes`, `url` and `sig` must be text when present; a manifest with any other value
    // there fails. The release it offers (or none) replaces the one offered before.
    nlohmann::json check_update(std::chrono::seconds limit = MANIFEST_TIMEOUT);

    // An InstallReply: {ok true, path, opened} or {ok false, error}. Fetches only the https
    // link the last check offered, only from the source's host and without redirects. The
    // body goes to a temporary file beside INSTALLER_NAME in desktop.downloads_dir() (created
    // if missing); only once it is complete and its signature verifies against the release
    // key does it replace an earlier file of that name, and then desktop.open runs on it. A
    // refused download leaves nothing. A package nothing could open is still a finished
    // download: ok, with `opened` false, so the page can say where it lies.
    nlohmann::json install_update(Desktop& desktop, std::string const& url,
                                  DownloadLimits const& limits = {});

  private:
    struct Release {
        std::string url;
        std::string sig;  // the manifest's Base64 signature of the package, as given
    };

    HttpClient& http_;
    UpdateSource const source_;
    std::mutex mutex_;
    std::optional<Release> offered_;
};

// Removes the temporary files that downloads cut short by a killed run left in `folder`.
// Only the first instance may call it: another's download could be in progress.
void remove_partial_downloads(std::filesystem::path const& folder);

// A dotted version as numbers; parts that are not numbers count as 0. Compare with <.
std::vector<long long> _vtuple(std::string const& version);

}  // namespace korvello::app
