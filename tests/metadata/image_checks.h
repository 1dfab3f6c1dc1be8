// Checks shared by the image tests: what a clean JPEG or PNG may still hold, and the JPEG
// facts and pixels the tests compare. They read the files with the fixtures' own readers.
#pragma once

#include "fixtures/images.h"
#include "metadata/codec/bytes.h"
#include "metadata/codec/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvello::metadata {

inline constexpr char const* FLATTENED = "(animated → flattened to first frame)";
inline constexpr char const* UNREADABLE = "Could not read this image file.";

// The labels of a report that name something found, leaving out what it says was kept
// ("3 pages kept", "animation kept (2 frames)").
inline std::vector<std::string> found_in(std::vector<std::string> labels)
{
    std::erase_if(labels, [](std::string const& label) {
        return label.ends_with(" pages kept") || label.starts_with("animation kept (");
    });
    return labels;
}

// A clean copy of a phone's HEVC picture stays above 50 dB of its source; below 45 it would
// start to look different.
inline constexpr double MIN_PSNR = 45.0;
// The AVIF writer codes chroma at half resolution (4:2:0, the profile every reader has), so
// the fixtures' hard colour edges lose more than a photo does.
inline constexpr double AVIF_MIN_PSNR = 35.0;

// Metadata a JPEG may not carry after cleaning: every APPn but JFIF's APP0, and comments.
inline void expect_bare_jpeg(Bytes const& jpeg)
{
    auto const segments = fixtures::jpeg_segments(jpeg);
    ASSERT_FALSE(segments.empty());
    for (auto const& s : segments) {
        bool const jfif = s.marker == 0xE0 && starts_with(s.payload, std::string_view{"JFIF\0", 5});
        EXPECT_FALSE(s.marker >= 0xE0 && s.marker <= 0xEF && !jfif) << "APP" << s.marker - 0xE0;
        EXPECT_NE(s.marker, 0xFE) << "comment";
    }
    EXPECT_EQ(fixtures::jpeg_end(jpeg), jpeg.size()) << "one image, nothing after it";
}

inline std::vector<std::string> chunk_types(Bytes const& png)
{
    std::vector<std::string> out;
    for (auto const& c : fixtures::png_chunks(png)) {
        out.push_back(c.type);
    }
    return out;
}

// Components of the frame header, and the first luminance quantiser (quality shows there).
struct FrameFacts {
    int components = 0;
    int first_quantiser = 0;
};
inline FrameFacts frame_facts(Bytes const& jpeg)
{
    FrameFacts f;
    for (auto const& s : fixtures::jpeg_segments(jpeg)) {
        if (s.marker == 0xC0 || s.marker == 0xC1 || s.marker == 0xC2) {
            f.components = s.payload.at(5);
        } else if (s.marker == 0xDB && f.first_quantiser == 0) {
            f.first_quantiser = s.payload.at(1);
        }
    }
    return f;
}

inline codec::Rgb pixel_at(codec::Image const& img, std::uint32_t x, std::uint32_t y)
{
    auto const* p = &img.pixels.at((std::size_t{y} * img.width + x) * 3);
    return {p[0], p[1], p[2]};
}

inline void expect_near(codec::Rgb actual, codec::Rgb expected, int tolerance = 4)
{
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

}  // namespace korvello::metadata
