// The video cleaner's helpers: what the probe reports, where scratch of older runs lies, and
// the seam its tests need (time limits).
#pragma once

#include "metadata/metadata.h"
#include "metadata/sei.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::metadata {

// The first of /dev/shm and /run/shm that is a directory we may write to, else the system's
// temporary directory: where earlier versions kept their scratch copies of a user's video.
std::filesystem::path _shm_dir();

// Removes the private scratch directories ("kv-" and six characters, ours, older than any
// run lasts) that a killed run left in _shm_dir() or the temporary directory. Never throws.
void remove_stale_scratch() noexcept;

// What ffprobe's JSON says about a file: the report labels and whether any video or audio
// stream is there. `parsed` is false for empty output or output that is not a JSON object:
// then `has_media` says nothing.
// A stream the copy keeps, in the file's order.
struct KeptStream {
    enum class Kind { Media, Subtitle, Font } kind = Kind::Media;
    int index = 0;                   // ffprobe's, which ffmpeg's -map takes
    std::string codec;               // ffprobe's codec name
    std::string language;            // a subtitle's, when it names one
    std::string filename, mimetype;  // a font's, both always there
};

struct ProbeReport {
    bool parsed = false;
    bool has_media = false;
    std::vector<std::string> labels;
    std::vector<Finding> found;  // the tags' values
    double duration = 0;         // seconds; 0 when the container does not say
    // Every video (but cover art), audio and subtitle stream and every font attachment.
    std::vector<KeptStream> kept;
};
ProbeReport _read_probe(std::string_view json);

// A stream as the copy writes it: one choice that both the ffmpeg command line and the
// in-process copy follow.
struct CopiedStream {
    KeptStream::Kind kind = KeptStream::Kind::Media;
    int index = 0;                    // the source's stream
    std::string codec;                // ffprobe's name of the source's codec
    std::string written_as = "copy";  // "copy", or the text subtitle format it becomes
    std::string language;             // the only tags it gets
    std::string filename, mimetype;   // a font's
};
// The streams of `probe` that a `muxer` copy holds, in order; adds "subtitles this
// container cannot hold" to `labels` when it leaves subtitles behind.
std::vector<CopiedStream> _choose_streams(ProbeReport const& probe, std::string_view muxer,
                                          std::vector<std::string>& labels);

// The in-process stream copy (libavformat), for H.264 and HEVC whose user-data SEI messages
// it takes out on the way: reads the whole of `in` through no protocol and only `demuxers`,
// writes `muxer`'s container to `out` without tags or chapters, bit-exact, with
// `muxer_options` ("-name value" pairs). Stops at `limit` and at a stop request.
struct RemuxResult {
    enum class Status { Done, Unsupported, TimedOut, NoRoom } status = Status::Done;
    SeiUserData user_data;
};
RemuxResult _remux(int in, int out, std::string const& demuxers, std::string const& muxer,
                   std::string_view muxer_options, std::vector<CopiedStream> const& streams,
                   std::chrono::milliseconds limit, Progress const& progress = {});
// The user data of the first packets of every H.264 and HEVC stream of `in` and of their
// extradata, where encoders and cameras put it, for a look that writes nothing.
SeiUserData _scan_user_data(int in, std::string const& demuxers, std::chrono::milliseconds limit);
// True for the codecs (ffprobe's names) whose SEI the in-process copy edits.
bool _has_sei(std::string_view codec);

// What ffprobe finds in the file open at `fd`; empty when ffprobe is missing, fails, takes
// longer than `limit`, prints too much or prints no JSON.
ProbeReport _probe(int fd, std::chrono::milliseconds limit);

// Reads ffmpeg's -progress output, which comes in blocks of key=value lines, each ended by
// "progress=continue" or, last, "progress=end". feed() takes the output in pieces as they
// arrive, cut anywhere, and gives the percentage of `duration` (seconds) copied when a piece
// completes a block: the last block's out_time_us, or 100 at the end. Nothing while the
// duration is unknown or the time is not known yet.
// Without a duration, `bytes` (the size the copy will have, when a copy of unchanged frames
// is about as large as they are) gives the share of total_size written instead.
class FfmpegProgress {
  public:
    explicit FfmpegProgress(double duration, double bytes = 0)
        : duration_us_(duration * 1e6), bytes_(bytes)
    {
    }
    std::optional<int> feed(std::string_view output);

  private:
    double duration_us_;
    double bytes_;
    std::string line_;
    std::optional<double> out_time_us_;
    std::optional<double> written_;
    std::optional<int> done_;
};

struct VideoLimits {
    std::chrono::milliseconds probe = PROBE_TIMEOUT;
    std::chrono::milliseconds copy = VIDEO_TIMEOUT;
};
// strip_video with other limits.
// The copy reports its progress once it has run for PROGRESS_AFTER, and then each time the
// whole percentage grows.
inline constexpr std::chrono::milliseconds PROGRESS_AFTER{1000};
CleanReport strip_video(Input const& in, std::string_view ext, int out, VideoLimits const& limits,
                        Progress const& progress = {});

// The stream copy behind the video and audio cleaners: what a caller adds to the file.
struct StreamCopy {
    std::string type;                // the report's kind: "video" or "audio"
    std::vector<std::string> found;  // labels of what the caller found, before the probe's
    // The part of the file that holds the streams, [start, end); end 0 means its end.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Whether ffprobe is asked what the file holds: not when the caller has read its tags
    // itself, as a second tool's start costs more than copying an hour of MP3.
    bool probe = true;
};
CleanReport _copy_streams(Input const& in, std::string_view ext, int out, StreamCopy const& copy,
                          VideoLimits const& limits, Progress const& progress = {});

}  // namespace korvello::metadata
