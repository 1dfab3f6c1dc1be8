// Video and audio containers: every video, audio and subtitle stream and every font a
// Matroska file attaches for its subtitles copied by ffmpeg into a fresh container without
// re-encoding; tags, chapters, cover art and all other streams and attachments left behind.
#include "metadata/video.h"

#include "metadata/families.h"
#include "metadata/members.h"
#include "metadata/registry.h"
#include "support/fd.h"
#include "support/process.h"
#include "support/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace korvello::metadata {
namespace {

constexpr char const* UNSUPPORTED_VIDEO =
    "Could not process this video (unsupported or corrupt format).";
constexpr char const* UNSUPPORTED_AUDIO =
    "Could not process this audio file (unsupported or corrupt format).";

// The demuxers of the containers we clean, by their FFmpeg names. The content picks the
// demuxer, not the name; without this a playlist or concat script saved as .avi would be
// followed to other files or the network, and their content would reach the copy.
std::string const& demuxers()
{
    static std::string const list = video_demuxers();
    return list;
}

// Tags that every file of its container carries, or that ffmpeg writes into every copy: an
// MP4's brands, a Matroska track's length, the writing application Matroska requires (the
// bare "Lavf" of a bit-exact run), a copied track's default handler, vendor and language.
// They describe the container, not the user, and a cleaned copy must not list them.
bool is_container_tag(std::string const& name, nlohmann::json const& value)
{
    auto const key = support::ascii_lower(name);
    if (key == "major_brand" || key == "minor_version" || key == "compatible_brands" ||
        key == "duration") {
        return true;
    }
    if (!value.is_string()) {
        return false;
    }
    auto const& text = value.get_ref<std::string const&>();
    return (key == "encoder" && text == "Lavf") ||
           (key == "handler_name" &&
            (text == "VideoHandler" || text == "SoundHandler" || text == "SubtitleHandler")) ||
           (key == "vendor_id" && (text == "[0][0][0][0]" || text == "FFMP")) ||
           (key == "language" && text == "und");
}

std::string text_of(nlohmann::json const& owner, char const* key)
{
    if (!owner.is_object()) {
        return {};
    }
    auto const found = owner.find(key);
    return found != owner.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

std::string tag_of(nlohmann::json const& stream, char const* key)
{
    auto const tags = stream.is_object() ? stream.find("tags") : stream.end();
    if (!stream.is_object() || tags == stream.end() || !tags->is_object()) {
        return {};
    }
    // Matroska's tags keep the case they were written in
    for (auto const& item : tags->items()) {
        if (support::ascii_lower(item.key()) == key && item.value().is_string()) {
            return item.value().get<std::string>();
        }
    }
    return {};
}

// Calls `visit(name, value)` for each of `owner`'s tags that is metadata. `keep` names the
// tags the copy writes again (a subtitle's language, a font's name and type): they are not
// found metadata.
template <class Visit>
void for_each_tag(nlohmann::json const& owner, std::set<std::string> const& keep, Visit&& visit)
{
    if (!owner.is_object()) {
        return;
    }
    auto const tags = owner.find("tags");
    if (tags == owner.end() || !tags->is_object()) {
        return;
    }
    for (auto const& item : tags->items()) {
        if (!is_container_tag(item.key(), item.value()) &&
            !keep.count(support::ascii_lower(item.key()))) {
            visit(item.key(), item.value());
        }
    }
}

void add_tag_names(nlohmann::json const& owner, std::set<std::string>& names,
                   std::set<std::string> const& keep = {})
{
    for_each_tag(owner, keep, [&](std::string const& name, auto const&) { names.insert(name); });
}

// ISO 6709 as phones write it: "+51.5013-000.1419+035.000/".
std::optional<std::string> iso6709(std::string const& text, std::string* altitude)
{
    std::vector<double> parts;
    std::size_t at = 0;
    while (at < text.size() && (text[at] == '+' || text[at] == '-') && parts.size() < 3) {
        char* end = nullptr;
        double const v = std::strtod(text.c_str() + at, &end);
        if (end == text.c_str() + at || !std::isfinite(v)) {
            return std::nullopt;
        }
        parts.push_back(v);
        at = static_cast<std::size_t>(end - text.c_str());
    }
    if (parts.size() < 2) {
        return std::nullopt;
    }
    if (parts.size() == 3 && altitude) {
        char alt[32];
        std::snprintf(alt, sizeof alt, "%.0f m", parts[2]);
        *altitude = alt;
    }
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.5f, %.5f", parts[0], parts[1]);
    return shown;
}

// A tag's value in the findings, filed under the label the report gives it.
void find_tag(std::string const& name, nlohmann::json const& value, Findings& findings,
              std::size_t& others)
{
    auto const key = support::ascii_lower(name);
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    auto const suffix = key.substr(key.rfind('.') + 1);  // npos + 1 is 0
    auto const label = name.substr(name.rfind('.') + 1);
    if (key.find("location") != std::string::npos || key.find("gps") != std::string::npos) {
        std::string altitude;
        if (auto const position = iso6709(text, &altitude)) {
            findings.add("GPS location", Group::Location, "Latitude, longitude", *position);
            findings.add("GPS location", Group::Location, "Altitude", altitude);
        } else {
            findings.add("GPS location", Group::Location, "Location", text);
        }
    } else if (key == "creation_time") {
        findings.add("creation time", Group::Times, "Created", shown_time(text));
    } else if (suffix == "creationdate" || key == "date") {
        findings.add(label, Group::Times, "Created", shown_time(text));
    } else if (suffix == "make" || suffix == "model") {
        findings.add(label, Group::Device, suffix == "make" ? "Make" : "Model", text);
    } else if (suffix == "software" || key == "encoder" || suffix == "encoder") {
        findings.add(label, Group::Device, "Software", text);
    } else if (suffix == "artist" || suffix == "author" || key == "album_artist" ||
               key == "composer" || suffix == "copyright") {
        findings.add(label, Group::People, label, text);
    } else if (suffix == "title" || suffix == "comment" || suffix == "description" ||
               suffix == "displayname" || suffix == "keywords") {
        findings.add(label, Group::Other, label, text);
    } else {
        ++others;
    }
}

void find_tags(nlohmann::json const& owner, Findings& findings, std::size_t& others,
               std::set<std::string> const& keep = {})
{
    for_each_tag(owner, keep, [&](std::string const& name, nlohmann::json const& value) {
        find_tag(name, value, findings, others);
    });
}

// A language as players choose tracks by it ("eng", "pt-BR"); anything else is dropped.
std::string language_of(nlohmann::json const& stream)
{
    auto const language = tag_of(stream, "language");
    bool const plain = !language.empty() && language.size() <= 12 &&
                       std::all_of(language.begin(), language.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '-'; });
    return plain && language != "und" ? language : std::string{};
}

// A font attached for styled subtitles, by its type or, failing that, its name.
bool is_font(nlohmann::json const& stream)
{
    static std::set<std::string> const types{"application/x-truetype-font",
                                             "application/x-font-ttf",
                                             "application/x-font-otf",
                                             "application/vnd.ms-opentype",
                                             "application/font-sfnt",
                                             "application/font-woff",
                                             "font/ttf",
                                             "font/otf",
                                             "font/sfnt",
                                             "font/collection",
                                             "font/woff",
                                             "font/woff2"};
    auto const codec = text_of(stream, "codec_name");
    auto const name = support::ascii_lower(tag_of(stream, "filename"));
    auto const ends = [&](std::string_view tail) { return name.ends_with(tail); };
    return codec == "ttf" || codec == "otf" ||
           types.count(support::ascii_lower(tag_of(stream, "mimetype"))) || ends(".ttf") ||
           ends(".otf") || ends(".ttc");
}

// A font's file name as a bare name: no folder, nothing unprintable.
std::string font_filename(std::string const& name)
{
    auto base = name.substr(name.find_last_of("/\\") + 1);  // npos + 1 is 0
    base.erase(std::remove_if(base.begin(), base.end(),
                              [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
               base.end());
    return base.empty() || base == "." || base == ".." ? std::string{"font.ttf"} : base;
}

// Cover art: an MP4's 'covr' item or a Matroska image attachment, which FFmpeg shows as a
// video stream of one picture. It is metadata, and the copy leaves it behind.
bool is_attached_picture(nlohmann::json const& stream)
{
    auto const disposition = stream.find("disposition");
    if (disposition == stream.end() || !disposition->is_object()) {
        return false;
    }
    auto const flag = disposition->find("attached_pic");
    return flag != disposition->end() && flag->is_number_integer() && *flag == 1;
}

bool is_media_stream(nlohmann::json const& stream)
{
    if (!stream.is_object() || is_attached_picture(stream)) {
        return false;
    }
    auto const type = text_of(stream, "codec_type");
    return type == "video" || type == "audio";
}

int index_of(nlohmann::json const& stream)
{
    auto const index = stream.find("index");
    return index != stream.end() && index->is_number_integer() ? index->get<int>() : -1;
}

// The container's duration in seconds, which ffprobe prints as text ("12.345000"); 0 when
// it is missing, not a number or not a sensible length.
double seconds(nlohmann::json const& format)
{
    if (!format.is_object()) {
        return 0;
    }
    auto const duration = format.find("duration");
    if (duration == format.end() || !duration->is_string()) {
        return 0;
    }
    auto const& text = duration->get_ref<std::string const&>();
    char* end = nullptr;
    double const value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && std::isfinite(value) && value > 0 ? value : 0;
}

// What the tools are told to read and write: the descriptors they get as 3 and 4, through
// the file protocol alone, so that no file name can be taken for an option or a protocol.
constexpr char const* TOOL_INPUT = "file:/dev/fd/3";
constexpr char const* TOOL_OUTPUT = "file:/dev/fd/4";

// True when the file system holding `fd` has no room left: ffmpeg's failure is then the
// full disk's, which it reports only in words.
bool no_room_left(int fd)
{
    struct statvfs fs {};
    // A memory file's internal mount reports no blocks at all: it never fills this way.
    return ::fstatvfs(fd, &fs) == 0 && fs.f_blocks > 0 &&
           fs.f_bavail * fs.f_frsize < (std::uint64_t{1} << 20);
}

bool is_text_subtitle(std::string_view codec)
{
    return codec == "subrip" || codec == "srt" || codec == "ass" || codec == "ssa" ||
           codec == "webvtt" || codec == "mov_text" || codec == "text";
}

// How the copy's container takes a subtitle stream of `codec` (ffprobe's name): "copy" as it
// is, the name of the text format it holds instead, or empty when it holds no such stream.
// Matroska holds every kind; a text track written as another text format keeps its words.
std::string subtitle_codec(std::string_view muxer, std::string_view codec)
{
    if (muxer == "matroska") {
        return "copy";
    }
    std::string_view text;
    if (muxer == "webm") {
        text = "webvtt";
    } else if (muxer == "mp4" || muxer == "mov" || muxer == "ipod" || muxer == "3gp") {
        text = "mov_text";
        if (codec == "dvd_subtitle" && muxer == "mp4") {
            return "copy";
        }
    }
    if (text.empty() || !is_text_subtitle(codec)) {
        return {};
    }
    return codec == text ? std::string{"copy"} : std::string{text};
}

// The -map and per-stream -metadata arguments for the chosen streams. Empty when the probe
// found none, or could not be read: the copy then maps by kind.
std::vector<std::string> stream_maps(std::vector<CopiedStream> const& streams)
{
    std::vector<std::string> args;
    int out = 0;
    for (auto const& stream : streams) {
        args.insert(args.end(), {"-map", "0:" + std::to_string(stream.index)});
        auto const at = std::to_string(out++);
        if (stream.written_as != "copy") {
            args.insert(args.end(), {"-c:" + at, stream.written_as});
        }
        auto const meta = "-metadata:s:" + at;
        if (!stream.language.empty()) {
            args.insert(args.end(), {meta, "language=" + stream.language});
        }
        if (stream.kind == KeptStream::Kind::Font) {
            args.insert(args.end(),
                        {meta, "filename=" + stream.filename, meta, "mimetype=" + stream.mimetype});
        }
    }
    return args;
}

// ffprobe's JSON for a real file is a few kilobytes; much more is a hostile file.
constexpr std::size_t MAX_PROBE_OUTPUT = std::size_t{4} << 20;

}  // namespace

// Media, subtitles the container holds, and, in Matroska, fonts with their name and type.
std::vector<CopiedStream> _choose_streams(ProbeReport const& probe, std::string_view muxer,
                                          std::vector<std::string>& labels)
{
    std::vector<CopiedStream> chosen;
    bool dropped = false;
    for (auto const& stream : probe.kept) {
        using Kind = KeptStream::Kind;
        auto codec = stream.kind == Kind::Subtitle ? subtitle_codec(muxer, stream.codec) : "copy";
        if (codec.empty() || (stream.kind == Kind::Font && muxer != "matroska")) {
            dropped = dropped || stream.kind == Kind::Subtitle;
            continue;
        }
        chosen.push_back({stream.kind, stream.index, stream.codec, std::move(codec),
                          stream.language, stream.filename, stream.mimetype});
    }
    if (dropped) {
        labels.emplace_back("subtitles this container cannot hold");
    }
    return chosen;
}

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

void remove_stale_scratch() noexcept
{
    // No run of ours lasts longer than its two tools may: a directory older than that
    // belongs to a run that was killed.
    auto const oldest = std::filesystem::file_time_type::clock::now() - PROBE_TIMEOUT -
                        VIDEO_TIMEOUT - std::chrono::seconds{10};
    auto const is_ours = [](std::string const& name) {
        auto const tail = name.rfind('-');
        return name.rfind("kv-", 0) == 0 && name.size() - tail - 1 == 6 &&
               (tail == 2 || name.rfind("kv-cwd-", 0) == 0);
    };
    std::error_code ec;
    auto const tmp = std::filesystem::temp_directory_path(ec);
    std::filesystem::path shm;
    best_effort([&] { shm = _shm_dir(); });
    for (auto const& parent : {shm, tmp}) {
        if (parent.empty()) {
            continue;
        }
        std::filesystem::directory_iterator it{parent, ec}, end;
        for (; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            auto const& path = it->path();
            if (!is_ours(path.filename().string()) || ::lstat(path.c_str(), &st) != 0 ||
                !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
                it->last_write_time(ec) > oldest || ec) {
                ec.clear();
                continue;
            }
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        ec.clear();
    }
}

std::optional<int> FfmpegProgress::feed(std::string_view output)
{
    std::optional<int> reported;
    while (!output.empty()) {
        auto const end = output.find('\n');
        line_.append(output.substr(0, end));
        if (end == std::string_view::npos) {
            break;  // the rest of the line comes with the next piece
        }
        output.remove_prefix(end + 1);
        std::string_view line{line_};
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        auto const eq = line.find('=');
        auto const key = line.substr(0, eq);
        auto const value = eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
        // "N/A" before the first packet; a negative time is a stream starting early.
        auto const number = [](std::string_view v) -> std::optional<double> {
            std::string const text{v};
            char* stop = nullptr;
            double const n = std::strtod(text.c_str(), &stop);
            return stop != text.c_str() && *stop == '\0' && std::isfinite(n)
                       ? std::optional<double>{std::max(n, 0.0)}
                       : std::nullopt;
        };
        if (key == "out_time_us") {
            out_time_us_ = number(value);
        } else if (key == "total_size") {
            written_ = number(value);
        } else if (key == "progress" && (duration_us_ > 0 || bytes_ > 0)) {
            // The time where the container says how long it is, else the bytes.
            auto const share =
                duration_us_ > 0
                    ? (out_time_us_ ? *out_time_us_ / duration_us_ : std::optional<double>{})
                    : (written_ ? *written_ / bytes_ : std::optional<double>{});
            if (value == "end") {
                done_ = 100;
            } else if (share) {
                // Never back, never 100 before the end: the last packets may still be muxed.
                auto const percent = static_cast<int>(std::min(*share * 100, 99.0));
                done_ = std::max(done_.value_or(0), percent);
            }
            if (done_) {
                reported = done_;
            }
        }
        line_.clear();
    }
    return reported;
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
    bool cover_art = false;
    Findings findings;
    std::size_t others = 0;
    bool attachment = false;
    if (auto const format = doc.find("format"); format != doc.end()) {
        add_tag_names(*format, tags);
        find_tags(*format, findings, others);
        report.duration = seconds(*format);
    }
    if (auto const streams = doc.find("streams"); streams != doc.end() && streams->is_array()) {
        for (auto const& stream : *streams) {
            auto const type = text_of(stream, "codec_type");
            auto const index = index_of(stream);
            std::set<std::string> keep;
            KeptStream kept;
            kept.index = index;
            kept.codec = text_of(stream, "codec_name");
            if (index >= 0 && is_media_stream(stream)) {
                report.kept.push_back(std::move(kept));
            } else if (index >= 0 && type == "subtitle") {
                kept.kind = KeptStream::Kind::Subtitle;
                kept.language = language_of(stream);
                if (!kept.language.empty()) {
                    keep.insert("language");
                }
                report.kept.push_back(std::move(kept));
            } else if (index >= 0 && type == "attachment" && is_font(stream)) {
                kept.kind = KeptStream::Kind::Font;
                kept.filename = font_filename(tag_of(stream, "filename"));
                kept.mimetype = tag_of(stream, "mimetype");
                if (kept.mimetype.empty()) {
                    kept.mimetype = "application/x-truetype-font";
                }
                report.kept.push_back(std::move(kept));
                keep = {"filename", "mimetype"};
            } else if (type == "attachment") {
                attachment = true;
            }
            add_tag_names(stream, tags, keep);
            find_tags(stream, findings, others, keep);
            report.has_media = report.has_media || is_media_stream(stream);
            cover_art = cover_art || (stream.is_object() && is_attached_picture(stream));
        }
    }

    std::map<std::string, std::string> low;
    for (auto const& name : tags) {
        low.emplace(support::ascii_lower(name), name);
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
                            "com.apple.quicktime.model", "encoder", "title", "artist", "comment"}) {
        if (auto const found = low.find(key); found != low.end()) {
            auto const& name = found->second;
            labels.push_back(name.substr(name.rfind('.') + 1));  // npos + 1 is 0
        }
    }
    if (labels.empty() && !tags.empty()) {
        labels.push_back(std::to_string(tags.size()) + " metadata tags");
    }
    // Chapter titles name places and people as tags do; the copy has no chapters at all.
    if (auto const chapters = doc.find("chapters");
        chapters != doc.end() && chapters->is_array() && !chapters->empty()) {
        labels.emplace_back("chapters");
    }
    if (cover_art) {
        labels.emplace_back("cover art");
    }
    if (attachment) {
        labels.emplace_back("attachment");
    }
    findings.others(labels.empty() ? "metadata tags" : labels.back(), others);
    report.found = findings.take();
    return report;
}

ProbeReport _probe(int fd, std::chrono::milliseconds limit)
{
    auto const ffprobe = support::find_program("ffprobe");
    if (ffprobe.empty()) {
        return {};
    }
    support::ProcessOptions options;
    options.fds = {fd};
    options.max_output = MAX_PROBE_OUTPUT;
    auto const run = support::run_process(
        {
            ffprobe,
            // clang-format off
            "-v", "quiet",
            "-format_whitelist", demuxers(), // only our containers' demuxers
            "-protocol_whitelist", "file",   // nothing but the local file
            "-print_format", "json",
            // clang-format on
            "-show_format",
            "-show_streams",
            "-show_chapters",
            TOOL_INPUT,
        },
        limit, options);
    if (!run.started || run.timed_out || run.too_much_output) {
        return {};
    }
    return _read_probe(run.out);  // exit status unchecked: the JSON speaks for itself
}

CleanReport strip_video(Input const& in, std::string_view ext, int out, VideoLimits const& limits,
                        Progress const& progress)
{
    StreamCopy copy;
    copy.type = "video";
    return _copy_streams(in, ext, out, copy, limits, progress);
}

namespace {

// The labels a copy of streams removes: what its family found itself, then the probe's.
std::vector<std::string> removed_labels(StreamCopy const& copy, ProbeReport const& probe)
{
    auto removed = copy.found;
    for (auto const& label : probe.labels) {
        if (std::find(removed.begin(), removed.end(), label) == removed.end()) {
            removed.push_back(label);
        }
    }
    return removed;
}

// The report's labels and findings for the user data of a video's bitstream.
void add_user_data(SeiUserData const& data, std::vector<std::string>& labels,
                   std::vector<Finding>& found)
{
    if (data.encoder_settings) {
        labels.emplace_back("encoder settings");
        for (auto const& text : data.settings) {
            found.push_back({"encoder settings", Group::Device, "Software", shown_value(text)});
        }
    }
    if (data.other) {
        labels.emplace_back("user data in the video stream");
    }
}

}  // namespace

CleanReport _copy_streams(Input const& in, std::string_view ext, int out, StreamCopy const& copy,
                          VideoLimits const& limits, Progress const& progress)
{
    auto const* const unsupported = copy.type == "audio" ? UNSUPPORTED_AUDIO : UNSUPPORTED_VIDEO;
    if (inspecting()) {
        auto probe = copy.probe ? _probe(in.fd, limits.probe) : ProbeReport{};
        if (probe.parsed && !probe.has_media) {
            throw ProcessingError(unsupported);
        }
        bool const whole = copy.start == 0 && copy.end == 0;
        if (whole && std::any_of(probe.kept.begin(), probe.kept.end(),
                                 [](auto const& s) { return _has_sei(s.codec); })) {
            add_user_data(_scan_user_data(in.fd, demuxers(), limits.probe), probe.labels,
                          probe.found);
        }
        auto report = report_of(copy.type, removed_labels(copy, probe), "(no metadata found)");
        report.found = std::move(probe.found);
        return report;
    }
    auto const ffmpeg = support::find_program("ffmpeg");
    if (ffmpeg.empty()) {
        throw ProcessingError("Video processing is unavailable on this server.");
    }
    // The extension picks the output container.
    auto const& format = media_format(ext);
    std::string const muxer{format.muxer};

    int const input = in.fd;

    auto probe = copy.probe ? _probe(input, limits.probe) : ProbeReport{};
    if (probe.parsed && !probe.has_media) {
        throw ProcessingError(unsupported);
    }

    support::ProcessOptions options;
    options.fds = {input, out};
    options.max_output = std::size_t{1} << 20;  // a few hundred bytes a half second at most
    auto const size = input_size(in);
    auto const end = copy.end > 0 ? std::min(copy.end, size) : size;
    FfmpegProgress reader{probe.duration, static_cast<double>(end - std::min(copy.start, end))};
    auto const started = std::chrono::steady_clock::now();
    int told = -1;
    if (progress) {
        options.on_output = [&](std::string_view piece) {
            auto const percent = reader.feed(piece);
            if (percent && *percent > told &&
                std::chrono::steady_clock::now() - started >= PROGRESS_AFTER) {
                told = *percent;
                progress(told);
            }
        };
    }
    auto labels = probe.labels;
    auto const chosen = _choose_streams(probe, muxer, labels);
    // A part of the file is read through the subfile protocol, which reads nothing else.
    bool const part = copy.start > 0 || end < size;
    auto const* const too_slow = copy.type == "audio"
                                     ? "Audio took too long to process and was aborted."
                                     : "Video took too long to process and was aborted.";
    // H.264 and HEVC carry user data inside their packets: the copy edits them in this
    // process, on the one pass it makes. A subtitle the container needs in another format
    // is first converted by the command line into a scratch copy, which this process then
    // copies again, editing the packets.
    bool const edits_packets =
        !part &&
        std::any_of(chosen.begin(), chosen.end(), [](auto const& s) { return _has_sei(s.codec); });
    bool const converts = std::any_of(chosen.begin(), chosen.end(),
                                      [](auto const& s) { return s.written_as != "copy"; });
    auto const edit_packets = [&](int from, std::vector<CopiedStream> const& streams) {
        auto const done = _remux(from, out, demuxers(), muxer, format.muxer_options, streams,
                                 limits.copy, progress);
        using Status = RemuxResult::Status;
        if (done.status == Status::TimedOut) {
            throw ProcessingError(too_slow);
        }
        if (done.status == Status::NoRoom) {
            throw OutputError(ENOSPC);
        }
        if (done.status != Status::Done) {
            throw ProcessingError(unsupported);
        }
        add_user_data(done.user_data, labels, probe.found);
        probe.labels = std::move(labels);
        auto report = report_of(copy.type, removed_labels(copy, probe), "(no metadata found)");
        report.found = probe.found;
        return report;
    };
    if (edits_packets && !converts) {
        return edit_packets(input, chosen);
    }
    support::Fd scratch;
    if (edits_packets) {
        scratch = _memory_file();
        options.fds = {input, scratch.get()};
    }
    auto maps = stream_maps(chosen);
    if (maps.empty()) {
        maps = {"-sn", "-map", "0:V?", "-map", "0:a?"};  // every video but cover art, all audio
    }
    std::string const source = part ? "subfile,,start," + std::to_string(copy.start) + ",end," +
                                          std::to_string(end) + ",,:" + TOOL_INPUT
                                    : TOOL_INPUT;
    std::vector<std::string> args{
        ffmpeg,
        // clang-format off
        "-nostdin",                      // never reads the terminal
        "-loglevel", "error",
        "-nostats",                      // the progress below is all it prints
        "-progress", "pipe:1",           // how far the copy is, on standard output
        "-y",                            // the output is ours alone, and exists already
        "-abort_on", "empty_output",     // no packets copied is a failure, not a result
        "-format_whitelist", demuxers(), // only our containers' demuxers
        "-protocol_whitelist", part ? "subfile,file" : "file", // nothing but the local file
        "-dn",                           // with no video or audio, never fall back to data
        "-i", source,
        "-map_metadata", "-1",           // no global, stream or chapter tags
        "-map_chapters", "-1",           // no chapters
        "-bitexact",                     // no encoder identification
        "-c", "copy",                    // packets unchanged
        "-f", muxer,                     // the container
        // clang-format on
    };
    args.insert(args.end() - 2, maps.begin(), maps.end());  // the streams, before the muxer
    for (auto const option : split_words(format.muxer_options)) {
        args.emplace_back(option);  // what the container's muxer would add unasked
    }
    args.emplace_back(TOOL_OUTPUT);
    auto const run = support::run_process(args, limits.copy, options);
    if (run.timed_out) {
        throw ProcessingError(too_slow);
    }
    if (!run.started) {
        throw ProcessingError("Video processing is unavailable on this server.");
    }
    int const written = scratch ? scratch.get() : out;
    if (run.exit_status != 0 && no_room_left(written)) {
        throw OutputError(ENOSPC);  // the copy's folder filled up: a failure to save
    }
    struct stat st {};
    if (run.exit_status != 0 || ::fstat(written, &st) != 0 || st.st_size <= 0) {
        throw ProcessingError(unsupported);
    }
    if (scratch) {
        // The scratch copy holds the chosen streams in their order, each as it is written.
        std::vector<CopiedStream> again = chosen;
        for (std::size_t i = 0; i < again.size(); ++i) {
            again[i].index = static_cast<int>(i);
            again[i].written_as = "copy";
        }
        return edit_packets(scratch.get(), again);
    }
    probe.labels = std::move(labels);  // with what the choice of streams left behind
    auto report = report_of(copy.type, removed_labels(copy, probe), "(no metadata found)");
    report.found = probe.found;
    return report;
}

CleanReport strip_video(Input const& in, std::string_view ext, int out, Progress const& progress)
{
    return strip_video(in, ext, out, VideoLimits{}, progress);
}

}  // namespace korvello::metadata
