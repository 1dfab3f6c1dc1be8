// The update service: the manifest check and the signed installer download.
#pragma once

#include "app/desktop.h"
#include "app/http.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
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
    // The file that keeps the highest version an accepted manifest named, so that no server
    // can take this user back below it; empty keeps it for this run only.
    std::filesystem::path seen{};
};

// The source this build trusts: https://<KORVELLO_UPDATE_HOST>/app/korvello/latest.json,
// KORVELLO_UPDATE_KEY and updates.json in xdg_data_dir(); all empty when the build names no
// update host.
UpdateSource built_in_source();

// What the manifest's `manifest_sig` signs: the members the update depends on, one a line in
// this order, the free text last, so that no two manifests share a text.
//   korvello-manifest 1 / version V / url U / size N / sha256 HEX / expires T / notes TEXT
// `size` is the package's length in bytes, `sha256` its digest in lower-case hex, `expires`
// the Unix time after which the manifest is no longer believed. Empty when a member that
// comes before `notes` holds a line break (no signer makes one).
std::string signed_manifest_text(std::string const& version, std::string const& url,
                                 std::uint64_t size, std::string const& sha256,
                                 std::uint64_t expires, std::string const& notes);

struct DownloadLimits {
    std::chrono::seconds idle = DOWNLOAD_TIMEOUT;
    std::chrono::seconds total = DOWNLOAD_TOTAL_TIMEOUT;
    std::uint64_t size = MAX_DOWNLOAD;
};

// Checks for updates and downloads the one the last check offered. Calls may overlap.
class Updater {
  public:
    Updater(HttpClient& http, UpdateSource source) : http_(http), source_(std::move(source)) {}

    // An UpdateStatus. A check that got no answer (no network, a time-out) is {ok false,
    // update false}; one whose answer is refused adds `error`, the reason in a sentence: no
    // update server, an error status or a redirect, a manifest that cannot be read, whose
    // `manifest_sig` does not verify against the release key, that has expired or that names
    // a version older than one an accepted manifest named before. Throws
    // nlohmann::json::exception when the manifest is JSON but not an object. An accepted
    // manifest newer than VERSION is offered, and the highest version seen is kept. The
    // release it offers (or none) replaces the one offered before.
    nlohmann::json check_update(std::chrono::seconds limit = MANIFEST_TIMEOUT);

    // An InstallReply: {ok true, path, opened} or {ok false, error}. Fetches only the https
    // link the last check offered, only from the source's host and without redirects. The
    // body goes to a temporary file beside INSTALLER_NAME in desktop.downloads_dir() (created
    // if missing); only once it is complete, has the signed size and SHA-256 and its own
    // signature verifies against the release key does it replace an earlier file of that
    // name, and then desktop.open runs on it. A refused download leaves nothing. A package
    // nothing could open is still a finished download: ok, with `opened` false, so the page
    // can say where it lies.
    nlohmann::json install_update(Desktop& desktop, std::string const& url,
                                  DownloadLimits const& limits = {});

  private:
    struct Release {
        std::string url;
        std::string sig;  // the manifest's Base64 signature of the package, as given
        std::string sha256;
        std::uint64_t size = 0;
    };

    // The highest version an accepted manifest named, here or in an earlier run; raised to
    // `version` when that is higher.
    std::string highest_seen();
    void raise_highest_seen(std::string const& version);

    HttpClient& http_;
    UpdateSource const source_;
    std::mutex mutex_;
    std::optional<Release> offered_;
    std::string highest_;  // this run's, for a source without a file
};

// Removes the temporary files that downloads cut short by a killed run left in `folder`.
// Only the first instance may call it: another's download could be in progress.
void remove_partial_downloads(std::filesystem::path const& folder);

// A dotted version as numbers; parts that are not numbers count as 0. Compare with <.
std::vector<long long> _vtuple(std::string const& version);

}  // namespace korvello::app
