#include "app/update.h"

#include "app/api.h"
#include "support/fd.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sodium.h>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace korvello::app {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json install_failed(std::string error) { return {{"ok", false}, {"error", std::move(error)}}; }

// A check whose answer was refused, with the reason.
json check_refused(std::string error)
{
    return {{"ok", false}, {"update", false}, {"error", std::move(error)}};
}

constexpr char const* UNREADABLE = "The update information could not be read.";
constexpr char const* UNVERIFIED = "The update information could not be verified.";
constexpr char const* EXPIRED =
    "The update information has expired; check that this computer's clock is right.";
constexpr char const* ROLLED_BACK =
    "The update server offered an older version than it did before.";

// A manifest member that must be text: absent or null gives `fallback`; any other value
// makes the manifest unusable. Nothing from the manifest is ever re-serialised, so however
// deeply it nests, nothing walks it recursively.
std::optional<std::string> member_text(json::object_t const& manifest, std::string const& key,
                                       std::string fallback)
{
    auto const it = manifest.find(key);
    if (it == manifest.end() || it->second.is_null()) {
        return fallback;
    }
    if (!it->second.is_string()) {
        return std::nullopt;
    }
    return it->second.get<std::string>();
}

// A manifest member that must be a whole number of at least 0: absent, or any other value,
// makes the manifest unusable.
std::optional<std::uint64_t> member_count(json::object_t const& manifest, std::string const& key)
{
    auto const it = manifest.find(key);
    if (it == manifest.end() || !it->second.is_number_unsigned()) {
        return std::nullopt;
    }
    return it->second.get<std::uint64_t>();
}

bool is_sha256_hex(std::string const& text)
{
    return text.size() == 2 * crypto_hash_sha256_BYTES &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string const& text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char p, char t) { return lower(p) == lower(t); });
}

bool is_https(std::string const& url)
{
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && starts_with_nocase(url, scheme);
}

// The link names `host` exactly as its authority: "https://host/", not "https://host.evil/"
// nor "https://host@evil/".
bool is_on_host(std::string const& url, std::string const& host)
{
    return !host.empty() && starts_with_nocase(url, "https://" + host + "/");
}

// `text` in standard Base64 holding exactly `size` bytes, into `out`.
bool decode_exactly(std::string const& text, unsigned char* out, std::size_t size)
{
    std::size_t length = 0;
    return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == size;
}

bool sodium_ready()
{
    static int const ready = sodium_init();  // thread-safe once, before any other call
    return ready >= 0;
}

// `sig` is the release key's Ed25519 signature of `data`.
bool is_signed(std::string_view data, std::string const& sig, std::string const& key)
{
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    return sodium_ready() && decode_exactly(key, public_key, sizeof public_key) &&
           decode_exactly(sig, signature, sizeof signature) &&
           crypto_sign_verify_detached(signature,
                                       reinterpret_cast<unsigned char const*>(data.data()),
                                       data.size(), public_key) == 0;
}

bool has_signature_shape(std::string const& sig)
{
    unsigned char signature[crypto_sign_BYTES];
    return decode_exactly(sig, signature, sizeof signature);
}

[[noreturn]] void throw_errno(char const* what, fs::path const& path)
{
    throw fs::filesystem_error(what, path, std::error_code{errno, std::generic_category()});
}

// Empty when libsodium cannot start, which matches no digest.
std::string sha256_hex(std::string_view data)
{
    if (!sodium_ready()) {
        return {};
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(data.data()), data.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::int64_t now_unix()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool older(std::string const& version, std::string const& than)
{
    return _vtuple(version) < _vtuple(than);
}

// The highest version kept in `file`: {"highest_version": "1.2.0"}; empty when there is
// none or it cannot be read. Only this user can write there, so nothing in it is hostile.
std::string read_highest(fs::path const& file)
{
    std::ifstream in{file, std::ios::binary};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto const doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        return {};
    }
    auto const it = doc.find("highest_version");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Replaces `file` whole or not at all: a fresh file beside it, on disk before it takes the
// name, so a crash or a second instance never leaves half a record. False when it could not.
bool write_highest(fs::path const& file, std::string const& version)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    support::Fd fd{::mkostemp(temp.data(), O_CLOEXEC)};
    if (!fd) {
        return false;
    }
    auto const text = json{{"highest_version", version}}.dump() + "\n";
    bool const written =
        support::write_all(fd.get(),
                           {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()}) &&
        ::fsync(fd.get()) == 0 && fd.close();
    if (written) {
        fs::rename(temp, file, ec);
    }
    if (!written || ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

// Ends a download that has stopped being the signed package.
struct Unverified {};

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
            // 0666 before the umask, as for any file the user saves; readable, for the check.
            fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd_ && (errno != EEXIST || attempt == 100)) {
                throw_errno("open", path_);
            }
        }
    }
    ~PartFile()
    {
        if (map_) {
            ::munmap(map_, size_);
        }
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
        if (!support::write_all(
                fd_.get(), {reinterpret_cast<std::uint8_t const*>(data.data()), data.size()})) {
            throw_errno("write", path_);
        }
        size_ += data.size();
    }

    // What was written, read back from the file itself: the bytes checked are the bytes that
    // are opened. Mapped rather than read, so a large package costs no heap.
    std::string_view contents()
    {
        if (size_ == 0) {
            return {};
        }
        if (!map_) {
            void* const map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.get(), 0);
            if (map == MAP_FAILED) {
                throw_errno("mmap", path_);
            }
            map_ = map;
        }
        return {static_cast<char const*>(map_), size_};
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
    std::size_t size_ = 0;
    void* map_ = nullptr;
    bool committed_ = false;
};

}  // namespace

UpdateSource built_in_source()
{
    std::string const host = KORVELLO_UPDATE_HOST;
    if (host.empty()) {
        return {};
    }
    auto const data = xdg_data_dir();
    return {"https://" + host + "/app/korvello/latest.json", host, KORVELLO_UPDATE_KEY,
            data.empty() ? fs::path{} : data / "updates.json"};
}

std::string signed_manifest_text(std::string const& version, std::string const& url,
                                 std::uint64_t size, std::string const& sha256,
                                 std::uint64_t expires, std::string const& notes)
{
    for (auto const* line : {&version, &url, &sha256}) {
        if (line->find_first_of("\r\n") != std::string::npos) {
            return {};
        }
    }
    return "korvello-manifest 1\nversion " + version + "\nurl " + url + "\nsize " +
           std::to_string(size) + "\nsha256 " + sha256 + "\nexpires " + std::to_string(expires) +
           "\nnotes " + notes;
}

std::string Updater::highest_seen()
{
    std::lock_guard lock{mutex_};
    if (!source_.seen.empty()) {
        auto kept = read_highest(source_.seen);
        if (older(highest_, kept)) {
            highest_ = std::move(kept);
        }
    }
    return highest_;
}

void Updater::raise_highest_seen(std::string const& version)
{
    std::lock_guard lock{mutex_};
    if (!older(highest_, version)) {
        return;
    }
    highest_ = version;
    if (!source_.seen.empty()) {
        // A record that cannot be written still guards this run; the next one asks again.
        (void)write_highest(source_.seen, version);
    }
}

json Updater::check_update(std::chrono::seconds limit)
{
    {
        std::lock_guard lock{mutex_};
        offered_.reset();  // whatever this check finds replaces what the last one offered
    }
    if (source_.manifest_url.empty()) {
        return check_refused("This copy of Korvello has no update server.");
    }
    std::string body;
    try {
        body = http_.get(source_.manifest_url, limit);
    } catch (HttpError const& e) {
        if (e.cause() == HttpError::Cause::network) {
            return {{"ok", false}, {"update", false}};
        }
        return check_refused(e.what());
    }
    auto const doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        return check_refused(UNREADABLE);
    }
    auto const& manifest = doc.get_ref<json::object_t const&>();  // type_error for other JSON
    auto latest = member_text(manifest, "version", "0");
    auto notes = member_text(manifest, "notes", "");
    auto url = member_text(manifest, "url", "");
    auto sig = member_text(manifest, "sig", "");
    auto const manifest_sig = member_text(manifest, "manifest_sig", "");
    auto sha256 = member_text(manifest, "sha256", "");
    auto const size = member_count(manifest, "size");
    auto const expires = member_count(manifest, "expires");
    if (!latest || !notes || !url || !sig || !manifest_sig || !sha256) {
        return check_refused(UNREADABLE);
    }
    // Unsigned, or signed by anyone else, the answer says nothing: not even "no update".
    auto const text = size && expires && is_sha256_hex(*sha256)
                          ? signed_manifest_text(*latest, *url, *size, *sha256, *expires, *notes)
                          : std::string{};
    if (text.empty() || !is_signed(text, *manifest_sig, source_.key)) {
        return check_refused(UNVERIFIED);
    }
    // A manifest signed once would otherwise be good for ever: a server could replay it to
    // keep this copy on its version after newer ones are out.
    if (*expires <= static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix(), 0))) {
        return check_refused(EXPIRED);
    }
    if (older(*latest, highest_seen())) {
        return check_refused(ROLLED_BACK);
    }
    raise_highest_seen(*latest);
    if (!older(std::string{VERSION}, *latest)) {
        return {{"ok", true}, {"update", false}, {"version", std::string{VERSION}}};
    }
    {
        std::lock_guard lock{mutex_};
        offered_ = Release{*url, std::move(*sig), std::move(*sha256), *size};
    }
    return {{"ok", true},
            {"update", true},
            {"version", std::move(*latest)},
            {"notes", std::move(*notes)},
            {"url", std::move(*url)}};
}

json Updater::install_update(Desktop& desktop, std::string const& url, DownloadLimits const& limits)
{
    if (!is_https(url)) {
        return install_failed("No download link was provided.");
    }
    std::optional<Release> release;
    {
        std::lock_guard lock{mutex_};
        release = offered_;
    }
    if (!release || release->url != url) {
        return install_failed("This download link was not offered by the update check.");
    }
    if (!is_on_host(url, source_.host)) {
        return install_failed("The download link does not point to the update server.");
    }
    std::string const unverified = "The download could not be verified.";
    if (!has_signature_shape(release->sig)) {
        return install_failed(unverified);  // nothing to check it against: not worth fetching
    }
    auto const folder = desktop.downloads_dir();
    auto const target = folder / INSTALLER_NAME;
    try {
        std::optional<PartFile> part;
        std::uint64_t received = 0;
        http_.download(
            url, limits.idle, limits.total,
            [&] {
                fs::create_directories(folder);
                part.emplace(folder);
            },
            [&](std::string_view piece) {
                received += piece.size();
                if (received > limits.size) {
                    throw HttpError("The download is too large to be an update.");
                }
                if (received > release->size) {
                    throw Unverified{};  // already more than the signed package
                }
                part->write(piece);
            });
        assert(part);
        auto const contents = part->contents();
        if (received != release->size || sha256_hex(contents) != release->sha256 ||
            !is_signed(contents, release->sig, source_.key)) {
            return install_failed(unverified);  // the part file goes with `part`
        }
        part->commit(target);
    } catch (Unverified const&) {
        return install_failed(unverified);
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
