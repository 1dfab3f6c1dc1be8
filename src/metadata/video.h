// The video cleaner's helpers: where scratch files go, what the probe reports, and the
// seams its tests need (time limits and the scratch parent).
#pragma once

#include "metadata/metadata.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::metadata {

// The first of /dev/shm and /run/shm that is a directory we may write to, else the system's
// temporary directory, so the scratch copy of a user's file stays off disk where it can.
std::filesystem::path _shm_dir();

// What ffprobe's JSON says about a file: the report labels and whether any video or audio
// stream is there. `parsed` is false for empty output or output that is not a JSON object:
// then `has_media` says nothing.
struct ProbeReport {
    bool parsed = false;
    bool has_media = false;
    std::vector<std::string> labels;
};
ProbeReport _read_probe(std::string_view json);

// Labels for the metadata ffprobe finds in the file at `path`; empty when ffprobe is missing,
// fails, takes longer than `limit` or prints no JSON.
ProbeReport _probe(std::filesystem::path const& path, std::chrono::milliseconds limit);
std::vector<std::string> _probe_tags(std::filesystem::path const& path);

struct VideoLimits {
    std::chrono::milliseconds probe = PROBE_TIMEOUT;
    std::chrono::milliseconds copy = VIDEO_TIMEOUT;
    std::filesystem::path scratch_parent;  // empty: _shm_dir()
};
// strip_video with other limits and scratch parent.
StripResult strip_video(Bytes const& data, std::string_view ext, VideoLimits const& limits);

}  // namespace korvello::metadata
