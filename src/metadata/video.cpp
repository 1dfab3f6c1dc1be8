// Video and audio containers: every video and audio stream copied by ffmpeg into a fresh
// container without re-encoding; tags, chapters and all other streams left behind.
#include "metadata/video.h"

#include "metadata/families.h"
#include "support/buffer.h"
#include "support/process.h"
#include "support/scratch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace korvello::metadata {
namespace {

constexpr char const* UNSUPPORTED_VIDEO =
    "Could not process this video (unsupported or corrupt format).";

// The demuxers of the containers we clean, by their FFmpeg names. The content picks the
// demuxer, not the name; without this a playlist or concat script saved as .avi would be
// followed to other files or the network, and their content would reach the copy.
constexpr char const* DEMUXERS = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi";

class UniqueFd {
  public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    int get() const noexcept { return fd_; }
    // Closes now, reporting what close() reports.
    int close() noexcept
    {
        int const rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

[[noreturn]] void throw_errno(char const* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string lower(std::string_view s)
{
    std::string out{s};
    for (auto& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Tags that every file of its container carries, or that ffmpeg writes into every copy: an
// MP4's brands, a Matroska track's length, the writing application Matroska requires (the
// bare "Lavf" of a bit-exact run), a copied track's default handler, vendor and language.
// They describe the container, not the user, and a cleaned copy must not list them.
bool is_container_tag(std::string const& name, nlohmann::json const& value)
{
    auto const key = lower(name);
    if (key == "major_brand" || key == "minor_version" || key == "compatible_brands" ||
        key == "duration") {
        return true;
    }
    if (!value.is_string()) {
        return false;
    }
    auto const& text = value.get_ref<std::string const&>();
    return (key == "encoder" && text == "Lavf") ||
           (key == "handler_name" && (text == "VideoHandler" || text == "SoundHandler")) ||
           (key == "vendor_id" && (text == "[0][0][0][0]" || text == "FFMP")) ||
           (key == "language" && text == "und");
}

void add_tag_names(nlohmann::json const& owner, std::set<std::string>& names)
{
    if (!owner.is_object()) {
        return;
    }
    auto const tags = owner.find("tags");
    if (tags == owner.end() || !tags->is_object()) {
        return;
    }
    for (auto const& item : tags->items()) {
        if (!is_container_tag(item.key(), item.value())) {
            names.insert(item.key());
        }
    }
}

bool is_media_stream(nlohmann::json const& stream)
{
    if (!stream.is_object()) {
        return false;
    }
    auto const type = stream.find("codec_type");
    return type != stream.end() && type->is_string() &&
           (*type == "video" || *type == "audio");
}

// Creates a new file named <dir>/tmpXXXXXXXX.<ext>, exclusively and readable by us alone,
// holding `data`.
std::filesystem::path write_input(std::filesystem::path const& dir, std::string_view ext,
                                  Bytes const& data)
{
    std::string name = (dir / "tmpXXXXXXXX").string() + "." + std::string{ext};
    UniqueFd fd{::mkstemps(name.data(), static_cast<int>(ext.size() + 1))};  // O_EXCL, 0600
    if (fd.get() < 0) {
        throw_errno("Could not create a scratch file");
    }
    std::size_t done = 0;
    while (done < data.size()) {
        auto const n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw_errno("Could not write a scratch file");
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd.close() != 0) {
        throw_errno("Could not write a scratch file");
    }
    return name;
}

// The whole file, or nothing when it does not exist or is empty.
std::optional<Bytes> read_output(std::filesystem::path const& path)
{
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_errno("Could not read the cleaned video");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno("Could not read the cleaned video");
    }
    if (st.st_size <= 0) {
        return std::nullopt;
    }
    Bytes out;
    support::resize_large(out, static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        auto const n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno("Could not read the cleaned video");
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace

std::filesystem::path _shm_dir()
{
    for (char const* dir : {"/dev/shm", "/run/shm"}) {
        struct stat st {};
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK | X_OK) == 0) {
            return dir;
        }
    }
    return std::filesystem::temp_directory_path();
}

ProbeReport _read_probe(std::string_view json)
{
    ProbeReport report;
    if (json.empty()) {
        return report;  // nothing learnt, and no labels: empty output is an empty object
    }
    auto const doc = nlohmann::json::parse(json, nullptr, false);
    if (!doc.is_object()) {
        return report;
    }
    report.parsed = true;

    std::set<std::string> tags;
    if (auto const format = doc.find("format"); format != doc.end()) {
        add_tag_names(*format, tags);
    }
    if (auto const streams = doc.find("streams"); streams != doc.end() && streams->is_array()) {
        for (auto const& stream : *streams) {
            add_tag_names(stream, tags);
            report.has_media = report.has_media || is_media_stream(stream);
        }
    }

    std::map<std::string, std::string> low;
    for (auto const& name : tags) {
        low.emplace(lower(name), name);
    }
    auto& labels = report.labels;
    if (std::any_of(low.begin(), low.end(), [](auto const& entry) {
            return entry.first.find("location") != std::string::npos ||
                   entry.first.find("gps") != std::string::npos;
        })) {
        labels.emplace_back("GPS location");
    }
    if (low.count("creation_time")) {
        labels.emplace_back("creation time");
    }
    for (char const* key : {"make", "model", "com.apple.quicktime.make",
                            "com.apple.quicktime.model", "encoder", "title", "artist",
                            "comment"}) {
        if (auto const found = low.find(key); found != low.end()) {
            auto const& name = found->second;
            labels.push_back(name.substr(name.rfind('.') + 1));  // npos + 1 is 0
        }
    }
    if (labels.empty() && !tags.empty()) {
        labels.push_back(std::to_string(tags.size()) + " metadata tags");
    }
    return report;
}

ProbeReport _probe(std::filesystem::path const& path, std::chrono::milliseconds limit)
{
    if (support::find_program("ffprobe").empty()) {
        return {};
    }
    auto const run = support::run_process(
        {
            "ffprobe",
            "-v", "quiet",
            "-format_whitelist", DEMUXERS,   // only our containers' demuxers
            "-protocol_whitelist", "file",   // nothing but the local file
            "-print_format", "json",
            "-show_format",
            "-show_streams",
            path.string(),
        },
        limit);
    if (!run.started || run.timed_out) {
        return {};
    }
    return _read_probe(run.out);  // exit status unchecked: the JSON speaks for itself
}

std::vector<std::string> _probe_tags(std::filesystem::path const& path)
{
    return _probe(path, PROBE_TIMEOUT).labels;
}

StripResult strip_video(Bytes const& data, std::string_view ext, VideoLimits const& limits)
{
    if (support::find_program("ffmpeg").empty()) {
        throw ProcessingError("Video processing is unavailable on this server.");
    }
    // The extension names the scratch files, so it also picks the output container.
    std::string const kind{contains(VIDEO_EXTS, ext) ? ext : "mp4"};

    support::ScratchDir const dir{limits.scratch_parent.empty() ? _shm_dir()
                                                                : limits.scratch_parent};
    auto const input = write_input(dir.path(), kind, data);
    auto const output = std::filesystem::path{input.string() + ".clean." + kind};

    auto const probe = _probe(input, limits.probe);
    if (probe.parsed && !probe.has_media) {
        throw ProcessingError(UNSUPPORTED_VIDEO);
    }

    auto const run = support::run_process(
        {
            "ffmpeg",
            "-nostdin",                      // never reads the terminal
            "-loglevel", "error",
            "-y",                            // the output name is ours alone
            "-abort_on", "empty_output",     // no packets copied is a failure, not a result
            "-format_whitelist", DEMUXERS,   // only our containers' demuxers
            "-protocol_whitelist", "file",   // nothing but the local file
            "-sn", "-dn",                    // with no video or audio, never fall back to these
            "-i", input.string(),
            "-map", "0:v?",                  // every video stream, if any
            "-map", "0:a?",                  // every audio stream, if any
            "-map_metadata", "-1",           // no global, stream or chapter tags
            "-map_chapters", "-1",           // no chapters
            "-bitexact",                     // no encoder identification
            "-c", "copy",                    // packets unchanged
            output.string(),                 // its extension picks the container
        },
        limits.copy);
    if (run.timed_out) {
        throw ProcessingError("Video took too long to process and was aborted.");
    }
    if (!run.started) {
        throw ProcessingError("Video processing is unavailable on this server.");
    }
    if (run.exit_status != 0) {
        throw ProcessingError(UNSUPPORTED_VIDEO);
    }
    auto clean = read_output(output);
    if (!clean) {
        throw ProcessingError(UNSUPPORTED_VIDEO);
    }
    auto removed = probe.labels.empty() ? std::vector<std::string>{"(no metadata found)"}
                                        : probe.labels;
    return {std::move(*clean), CleanReport{"video", std::move(removed)}};
}

StripResult strip_video(Bytes const& data, std::string_view ext)
{
    return strip_video(data, ext, VideoLimits{});
}

}  // namespace korvello::metadata
