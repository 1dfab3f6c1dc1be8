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

namespace korvello::metadata {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<std::uint8_t const>;

// What a cleaner found and removed. `removed` empty, or starting with "(no", means the
// file was already clean.
struct CleanReport {
    std::string type;  // "image", "pdf", "office" or "video"
    std::vector<std::string> removed;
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

inline constexpr std::array<std::string_view, 8> IMAGE_EXTS{"bmp", "gif", "jpg",  "jpeg",
                                                            "png", "tif", "tiff", "webp"};
// Phone photos: ISO base media files that hold still images, not movies.
inline constexpr std::array<std::string_view, 3> HEIF_EXTS{"heic", "heif", "avif"};
inline constexpr std::array<std::string_view, 6> OFFICE_EXTS{"docx", "docm", "xlsx",
                                                             "xlsm", "pptx", "pptm"};
inline constexpr std::array<std::string_view, 8> VIDEO_EXTS{"3gp", "avi", "m4a", "m4v",
                                                            "mkv", "mov", "mp4", "webm"};

// Told how far a long clean has come, in percent, from the thread that cleans. Only the
// video cleaner calls it, and only once a copy has taken a while.
using Progress = std::function<void(int percent)>;

// The sentence for content that no cleaner takes.
inline constexpr char const* UNSUPPORTED_TYPE =
    "Unsupported file type. Supported: images (JPEG, PNG, TIFF, BMP, WebP, GIF), PDF, Office "
    "files (docx, xlsx, pptx), and video (MP4, MOV, MKV, WebM, AVI).";

// Images are refused as decompression bombs above twice this many pixels.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 64'000'000;
// No image format we decode needs more than this for the largest picture allowed.
inline constexpr std::uint64_t MAX_IMAGE_FILE = std::uint64_t{2} << 30;
inline constexpr std::chrono::seconds VIDEO_TIMEOUT{140};
inline constexpr std::chrono::seconds PROBE_TIMEOUT{30};

// Lower-case text after the last "."; empty when there is none.
std::string _ext(std::string_view filename);

// Which cleaner a file goes to, from its extension and first bytes alone.
enum class Family { Image, Pdf, Office, Video, ZipSniff, Unsupported };
Family detect_family(std::string_view ext, ByteView data);

// Cleans one file into `out`: a descriptor of an empty file open for reading and writing,
// which gets the whole copy and nothing else. Throws UnsupportedFile, ProcessingError,
// OutputError, or anything else for an unexpected failure; `out` then holds no usable copy.
// Keeps no state; calls may overlap.
CleanReport strip_metadata(std::string_view filename, Input const& in, int out);
// The same, telling `progress` how far it has come.
CleanReport strip_metadata(std::string_view filename, Input const& in, int out,
                           Progress const& progress);

}  // namespace korvello::metadata
