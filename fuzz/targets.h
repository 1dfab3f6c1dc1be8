// The fuzz targets' entry points, shared by the fuzzers and the test that replays the
// inputs they found (fuzz/regressions/<target>/). An entry returns false when an input
// breaks a promise of the code under test; crashes, hangs and leaks speak for themselves.
// The engine's own failures are expected answers, never findings.
#pragma once

#include "app/dataurl.h"
#include "metadata/metadata.h"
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
inline constexpr char SVG_NAME[] = "x.svg";
inline constexpr char ZIP_NAME[] = "x.zip";
inline constexpr char TAR_NAME[] = "x.tar";  // its compression is found from the content

struct Target {
    std::string_view name;
    Entry entry;
};

inline constexpr std::array TARGETS{
    Target{"fuzz_image", strip_as<IMAGE_NAME>},
    Target{"fuzz_pdf", strip_as<PDF_NAME>},
    Target{"fuzz_office", strip_as<OFFICE_NAME>},
    Target{"fuzz_video", strip_as<VIDEO_NAME>},
    Target{"fuzz_svg", strip_as<SVG_NAME>},
    Target{"fuzz_zip", strip_as<ZIP_NAME>},
    Target{"fuzz_tar", strip_as<TAR_NAME>},
    Target{"fuzz_dispatch", dispatch},
    Target{"fuzz_probe", probe},
    Target{"fuzz_dataurl", data_url},
};

}  // namespace korvello::fuzz
