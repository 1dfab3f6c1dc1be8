// The strip engine's public face: one entry point, its report and its two failure kinds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "metadata/findings.h"

namespace korvello::metadata {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<std::uint8_t const>;

// What a cleaner found and removed.
struct CleanReport {
    std::string type;  // "image", "pdf", "office", "opendocument", "epub", "svg", "archive",
                       // "video" or "audio"
    // A label for each piece removed; when none was found, empty for an image and the
    // family's one "(no ...)" placeholder otherwise, as the page reads it.
    std::vector<std::string> removed;
    bool already_clean = false;  // nothing was found to remove
    // The facts behind the labels, with their values (see findings.h).
    std::vector<Finding> found;
};

// The file a cleaner reads: an open regular file (content the host holds in memory comes as
// a memory file). It is read with pread, so its offset does not matter.
struct Input {
    int fd = -1;
};

// what() is the complete sentence shown to the user, verbatim.
class UnsupportedFile : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class ProcessingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// The clean copy could not be written to its output (a full disk, an I/O error): a failure
// to save, which the host words as such, not a fault of the file.
class OutputError : public std::system_error {
  public:
    explicit OutputError(int error) : std::system_error(error, std::generic_category()) {}
};

// Told how far a long clean has come, in percent, from the thread that cleans. Only the
// video cleaner calls it, and only once a copy has taken a while.
using Progress = std::function<void(int percent)>;

// Images are refused as decompression bombs above this many pixels.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 128'000'000;
// No image format we decode needs more than this for the largest picture allowed.
inline constexpr std::uint64_t MAX_IMAGE_FILE = std::uint64_t{2} << 30;
inline constexpr std::chrono::seconds VIDEO_TIMEOUT{140};
// The most time the engine gives one file of the other families; a bomb that slips past
// every other bound ends here.
inline constexpr std::chrono::seconds FILE_TIMEOUT{120};
inline constexpr std::chrono::seconds PROBE_TIMEOUT{30};

// Lower-case text after the last "."; empty when there is none.
std::string _ext(std::string_view filename);

// Which cleaner a file goes to, from its extension and first bytes alone.
enum class Family {
    Image,
    Pdf,
    Office,
    OpenDocument,
    Epub,
    Svg,
    Archive,
    Video,
    Audio,
    ZipSniff,
    Unsupported
};
Family detect_family(std::string_view ext, ByteView data);

// The sentence for a copy that still held what its original did: "The copy still held GPS
// location; it was not saved."
std::string copy_still_held(std::vector<std::string> const& labels);

// Cleans one file into `out`: a descriptor of an empty file open for reading and writing,
// which gets the whole copy and nothing else. Throws UnsupportedFile, ProcessingError (one
// sentence of its own for a file that outran FILE_TIMEOUT or the caller's shorter
// support::Deadline), OutputError, support::Stopped once a stop is requested, or anything
// else for an unexpected failure; `out` then holds no usable copy. Before it returns, the
// copy is read back as inspect_metadata reads a file: one that still holds anything the
// family finds is no copy, and fails with copy_still_held's sentence. Keeps no state; calls
// may overlap.
CleanReport strip_metadata(std::string_view filename, Input const& in, int out);
// The same, telling `progress` how far it has come.
CleanReport strip_metadata(std::string_view filename, Input const& in, int out,
                           Progress const& progress);

// What strip_metadata would find in the file (its labels and findings), reading it with the
// same readers and writing nothing. Throws as strip_metadata does for a file it cannot read.
CleanReport inspect_metadata(std::string_view filename, Input const& in);

// A test seam: called with each copy strip_metadata made for a file the user named, before
// it is read back. Empty by default; set it only while no file is being cleaned.
using CopyHook = std::function<void(std::string_view filename, int out)>;
void _set_copy_hook(CopyHook hook);

}  // namespace korvello::metadata
