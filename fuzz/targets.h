// The fuzz targets' entry points, shared by the fuzzers and the test that replays the
// inputs they found (fuzz/regressions/<target>/). An entry returns false when an input
// breaks a promise of the code under test; crashes, hangs and leaks speak for themselves.
// The engine's own failures are expected answers, never findings.
#pragma once

#include "app/dataurl.h"
#include "metadata/audio.h"
#include "metadata/metadata.h"
#include "metadata/sei.h"
#include "metadata/video.h"
#include "support/fd.h"

#include <array>
#include <exception>
#include <string_view>

namespace korvello::fuzz {

using Entry = bool (*)(std::string_view input);

// The input reaches the engine as the host hands it any file: as a descriptor.
inline bool strip_named(std::string_view name, std::string_view input)
{
    auto const in = support::memory_file(
        "fuzz-input", {reinterpret_cast<std::uint8_t const*>(input.data()), input.size()});
    auto const out = support::memory_file("fuzz-copy", {});
    try {
        metadata::strip_metadata(name, metadata::Input{in.get()}, out.get());
    } catch (std::exception const&) {
    }
    return true;
}

// The family is chosen by the file name, the bytes come from the fuzzer.
template <char const* Name> bool strip_as(std::string_view input)
{
    return strip_named(Name, input);
}

// Arbitrary names: the input is "name\n" followed by the content.
inline bool dispatch(std::string_view input)
{
    auto const newline = input.find('\n');
    if (newline == std::string_view::npos) {
        return strip_named({}, input);
    }
    return strip_named(input.substr(0, newline), input.substr(newline + 1));
}

// The video cleaner's reading of ffprobe's JSON output, which a hostile file shapes.
inline bool probe(std::string_view input)
{
    metadata::_read_probe(input);
    return true;
}

// The audio cleaner's reading of the tags around the frames: the span it gives ffmpeg lies
// within the file.
inline bool audio_scan(std::string_view input)
{
    auto const in = support::memory_file(
        "fuzz-input", {reinterpret_cast<std::uint8_t const*>(input.data()), input.size()});
    auto const scan = metadata::_scan_audio(in.get());
    return scan.start <= scan.end && scan.end <= input.size();
}

// The user-data edit of H.264 and HEVC packets and codec records, which a hostile file
// shapes: the first byte picks the codec and the framing. What comes out is clean: a second
// pass changes nothing.
inline bool sei(std::string_view input)
{
    if (input.empty()) {
        return true;
    }
    auto const mode = static_cast<unsigned char>(input[0]);
    auto const codec = mode & 1 ? metadata::NalCodec::Hevc : metadata::NalCodec::H264;
    std::span<std::uint8_t const> const data{
        reinterpret_cast<std::uint8_t const*>(input.data()) + 1, input.size() - 1};
    std::vector<std::uint8_t> once, twice;
    metadata::SeiUserData found, again;
    if (mode & 2) {
        if (!metadata::strip_user_data_extradata(codec, data, once, found)) {
            return true;
        }
        return !metadata::strip_user_data_extradata(codec, once, twice, again);
    }
    int const length_size = (mode >> 2) % 5;  // 0: Annex B
    if (!metadata::strip_user_data(codec, length_size, data, once, found)) {
        return true;
    }
    return !metadata::strip_user_data(codec, length_size, once, twice, again);
}

// Data-URL decoding of dropped files: decoding never grows the data.
inline bool data_url(std::string_view input)
{
    auto const decoded = app::decode_data_url(input);
    return !decoded || decoded->size() <= input.size();
}

inline constexpr char IMAGE_NAME[] = "x.png";
inline constexpr char PDF_NAME[] = "x.pdf";
inline constexpr char OFFICE_NAME[] = "x.docx";
inline constexpr char VIDEO_NAME[] = "x.mp4";
inline constexpr char ODF_NAME[] = "x.odt";
inline constexpr char FLAT_ODF_NAME[] = "x.fodt";
inline constexpr char EPUB_NAME[] = "x.epub";
inline constexpr char SVG_NAME[] = "x.svg";
inline constexpr char ZIP_NAME[] = "x.zip";
inline constexpr char TAR_NAME[] = "x.tar";  // its compression is found from the content

struct Target {
    std::string_view name;
    Entry entry;
};

inline constexpr std::array TARGETS{
    // Every input reaches Exiv2 (the findings read it whatever its format), and every copy
    // made reaches it again through the check.
    Target{"fuzz_image", strip_as<IMAGE_NAME>},
    Target{"fuzz_pdf", strip_as<PDF_NAME>},
    Target{"fuzz_office", strip_as<OFFICE_NAME>},
    Target{"fuzz_video", strip_as<VIDEO_NAME>},
    Target{"fuzz_opendocument", strip_as<ODF_NAME>},
    Target{"fuzz_flat_opendocument", strip_as<FLAT_ODF_NAME>},
    Target{"fuzz_epub", strip_as<EPUB_NAME>},
    Target{"fuzz_svg", strip_as<SVG_NAME>},
    Target{"fuzz_zip", strip_as<ZIP_NAME>},
    Target{"fuzz_tar", strip_as<TAR_NAME>},
    Target{"fuzz_dispatch", dispatch},
    Target{"fuzz_probe", probe},
    Target{"fuzz_audio", audio_scan},
    Target{"fuzz_dataurl", data_url},
    Target{"fuzz_sei", sei},
};

}  // namespace korvello::fuzz
