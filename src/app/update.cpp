#include "app/update.h"

#include "app/api.h"
#include "support/fd.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <random>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace korvello::app {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json install_failed(std::string error) { return {{"ok", false}, {"error", std::move(error)}}; }

// A manifest member as text: a string as it is, any other value in its JSON form; absent or
// null gives `fallback`.
std::string member_text(json::object_t const& manifest, std::string const& key,
                        std::string fallback)
{
    auto const it = manifest.find(key);
    if (it == manifest.end() || it->second.is_null()) {
        return fallback;
    }
    return it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal whole number with optional blanks around it and a sign; anything else reads 0.
// Too many digits saturate, so a huge part still sorts above every smaller one.
long long read_part(std::string_view part)
{
    while (!part.empty() && is_blank(part.front())) {
        part.remove_prefix(1);
    }
    while (!part.empty() && is_blank(part.back())) {
        part.remove_suffix(1);
    }
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) {
        return 0;
    }
    long long value = 0;
    for (char const c : part) {
        if (c < '0' || c > '9') {
            return 0;
        }
        int const digit = c - '0';
        value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

bool is_https(std::string const& url)
{
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char s, char u) {
               return s == (u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
           });
}

[[noreturn]] void throw_errno(char const* what, fs::path const& path)
{
    throw fs::filesystem_error(what, path, std::error_code{errno, std::generic_category()});
}

// ".Korvello Update.deb." followed by 8 hex digits names a download in progress.
std::string part_prefix() { return "." + std::string{INSTALLER_NAME} + "."; }
constexpr std::size_t PART_SUFFIX = 8;

bool is_part_name(std::string const& name)
{
    auto const prefix = part_prefix();
    return name.size() == prefix.size() + PART_SUFFIX && name.rfind(prefix, 0) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The download while it streams in: a fresh file beside the target, removed unless commit()
// renames it over the target.
class PartFile {
  public:
    explicit PartFile(fs::path const& folder)
    {
        std::random_device random;
        for (int attempt = 0; !fd_; ++attempt) {
            char suffix[9];
            std::snprintf(suffix, sizeof suffix, "%08x", random());
            path_ = folder / (part_prefix() + suffix);
            // 0666 before the umask, as for any file the user saves.
            fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd_ && (errno != EEXIST || attempt == 100)) {
                throw_errno("open", path_);
            }
        }
    }
    ~PartFile()
    {
        fd_.reset();
        if (!committed_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    PartFile(PartFile const&) = delete;
    PartFile& operator=(PartFile const&) = delete;

    void write(std::string_view data)
    {
        if (!support::write_all(fd_.get(), {reinterpret_cast<std::uint8_t const*>(data.data()),
                                            data.size()})) {
            throw_errno("write", path_);
        }
    }

    // On disk in full before it takes the target's name, so a crash never leaves a torn file.
    void commit(fs::path const& target)
    {
        if (::fsync(fd_.get()) != 0) {
            throw_errno("fsync", path_);
        }
        if (!fd_.close()) {
            throw_errno("close", path_);
        }
        fs::rename(path_, target);
        committed_ = true;
    }

  private:
    fs::path path_;
    support::Fd fd_;
    bool committed_ = false;
};

}  // namespace

std::string update_url()
{
    std::string const host = KORVELLO_UPDATE_HOST;
    return host.empty() ? std::string{} : "https://" + host + "/app/korvello/latest.json";
}

json check_update(HttpClient& http, std::string const& url, std::chrono::seconds limit)
{
    json const failed = {{"ok", false}, {"update", false}};
    if (url.empty()) {
        return failed;
    }
    std::string body;
    try {
        body = http.get(url, limit);
    } catch (HttpError const&) {
        return failed;
    }
    auto const doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        return failed;
    }
    auto const& manifest = doc.get_ref<json::object_t const&>();  // type_error for other JSON
    auto latest = member_text(manifest, "version", "0");
    if (_vtuple(std::string{VERSION}) < _vtuple(latest)) {
        return {{"ok", true},
                {"update", true},
                {"version", std::move(latest)},
                {"notes", member_text(manifest, "notes", "")},
                {"url", member_text(manifest, "url", "")}};
    }
    return {{"ok", true}, {"update", false}, {"version", std::string{VERSION}}};
}

json install_update(HttpClient& http, Desktop& desktop, std::string const& url,
                    std::chrono::seconds limit)
{
    if (!is_https(url)) {
        return install_failed("No download link was provided.");
    }
    auto const folder = desktop.downloads_dir();
    auto const target = folder / INSTALLER_NAME;
    try {
        std::optional<PartFile> part;
        http.download(
            url, limit,
            [&] {
                fs::create_directories(folder);
                part.emplace(folder);
            },
            [&](std::string_view piece) { part->write(piece); });
        assert(part);
        part->commit(target);
    } catch (HttpError const& e) {
        return install_failed(e.what());
    } catch (fs::filesystem_error const& e) {
        return install_failed("Could not save the download: " + e.code().message() + ".");
    }
    bool opened = true;
    try {
        desktop.open(target);
    } catch (std::runtime_error const&) {
        opened = false;
    }
    return {{"ok", true}, {"path", target.string()}, {"opened", opened}};
}

void remove_partial_downloads(fs::path const& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (is_part_name(it->path().filename().string()) && it->is_regular_file(kind)) {
            fs::remove(it->path(), kind);
        }
    }
}

std::vector<long long> _vtuple(std::string const& version)
{
    std::vector<long long> parts;
    std::string_view rest = version;
    for (;;) {
        auto const dot = rest.find('.');
        parts.push_back(read_part(rest.substr(0, dot)));
        if (dot == std::string_view::npos) {
            return parts;
        }
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace korvello::app
