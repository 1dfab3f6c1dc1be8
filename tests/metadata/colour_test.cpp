// Colour kept: a profiled image's clean copy shows, without its profile, what the original
// showed with it. Profiles are built from published primaries; the viewer is LittleCMS.
#include "fixtures/colour.h"
#include "fixtures/image_formats.h"
#include "fixtures/images.h"
#include "fixtures/strip.h"
#include "metadata/codec/formats.h"
#include "metadata/colour.h"
#include "metadata/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

namespace {

using namespace korvello;
using namespace korvello::fixtures;
using fixtures::strip_metadata;
using metadata::codec::Image;
using metadata::codec::Mode;
using testing::ElementsAre;

// Saturated hues along the width, brightness down the height, alpha across both.
Image saturated(Mode mode, std::uint32_t width = 48, std::uint32_t height = 32)
{
    Image img;
    img.mode = mode;
    img.width = width;
    img.height = height;
    auto const bpp = metadata::codec::bytes_per_pixel(mode);
    bool const wide = name(mode).ends_with(";16");
    img.pixels.resize(std::size_t{width} * height * bpp);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            double const hue = 6.0 * x / width;
            double const value = 0.3 + 0.7 * y / (height - 1);
            auto sector = [&](double offset) {
                double const h = std::fmod(hue + offset, 6.0);
                return value * std::clamp(std::abs(h - 3) - 1, 0.0, 1.0);
            };
            std::vector<double> s{sector(0), sector(4), sector(2)};  // R, G, B
            if (mode == Mode::CMYK || mode == Mode::CMYKA) {
                double const k = 0.2 * y / height;
                s = {1 - s[0], 1 - s[1], 1 - s[2], k};
            } else if (name(mode).starts_with("L") || mode == Mode::I16) {
                s = {0.1 + 0.8 * (x + y) / (width + height)};
            }
            if (name(mode).find('A') != std::string::npos && mode != Mode::CMYK) {  // CMYKA too
                s.push_back(static_cast<double>((x * 5 + y * 3) % 256) / 255);
            }
            auto* p = &img.pixels[(std::size_t{y} * width + x) * bpp];
            for (std::size_t c = 0; c < s.size(); ++c) {
                if (wide) {
                    auto const v = static_cast<std::uint16_t>(std::lround(s[c] * 65535));
                    std::memcpy(p + 2 * c, &v, 2);
                } else {
                    p[c] = static_cast<std::uint8_t>(std::lround(s[c] * 255));
                }
            }
        }
    }
    return img;
}

Bytes png_with_profile(Image const& img, Bytes const& icc)
{
    auto const plain = metadata::codec::encode_png(img, {});
    std::vector<Bytes> chunks;
    for (auto const& c : png_chunks(plain)) {
        chunks.push_back(png_chunk(c.type, c.data));
        if (c.type == "IHDR" && !icc.empty()) {
            chunks.push_back(iccp_chunk(icc));
        }
    }
    return png_file(chunks);
}

Bytes file_with_profile(std::string const& format, Image const& img, Bytes const& icc)
{
    if (format == "JPEG") {
        auto const jpeg = jpeg_image(img.mode, img.width, img.height, img.pixels);
        return icc.empty() ? jpeg : with_segments(jpeg, icc_segments(icc, 60000));
    }
    if (format == "PNG") {
        return png_with_profile(img, icc);
    }
    TiffRecipe recipe{img};
    recipe.icc = icc;
    return tiff_file(recipe);
}

std::string extension(std::string const& format)
{
    return format == "JPEG" ? "jpg" : format == "PNG" ? "png" : "tif";
}

// PSNR of re-encoding `shown` (the original as a viewer shows it) as a JPEG at quality 95.
double jpeg95_psnr(std::vector<double> const& shown, std::uint32_t width, std::uint32_t height)
{
    Image rgb;
    rgb.mode = Mode::RGB;
    rgb.width = width;
    rgb.height = height;
    for (auto const v : shown) {
        rgb.pixels.push_back(static_cast<std::uint8_t>(std::lround(v * 255)));
    }
    metadata::codec::EncodeOptions options;
    options.jpeg_quality = 95;
    auto const again = metadata::codec::decode(metadata::codec::encode_jpeg(rgb, options));
    return psnr(shown_in_srgb(again.image, {}), shown);
}

struct ColourCase {
    std::string_view label;
    std::string format;  // "JPEG", "PNG" or "TIFF"
    Mode mode;
    std::function<Bytes()> profile;
    Mode out_mode;  // the clean copy's pixel mode
};
class ColourKept : public testing::TestWithParam<ColourCase> {};

TEST_P(ColourKept, CopyShowsWhatTheOriginalShowed)
{
    auto const& c = GetParam();
    auto const icc = c.profile();
    auto const source = file_with_profile(c.format, saturated(c.mode), icc);
    auto const original = metadata::codec::decode(source);
    ASSERT_EQ(original.items.icc, icc);
    auto const shown = shown_in_srgb(original.image, original.items.icc);

    auto const [out, report] = strip_metadata("photo." + extension(c.format), source);
    EXPECT_THAT(report.removed,
                testing::Contains("ICC color profile"));  // a TIFF counts its tag too
    auto const clean = metadata::codec::decode(out);
    EXPECT_EQ(clean.format, c.format);
    EXPECT_TRUE(clean.items.icc.empty());
    EXPECT_EQ(clean.image.mode, c.out_mode);
    auto const quality = psnr(shown_in_srgb(clean.image, {}), shown);
    if (c.format == "JPEG") {
        EXPECT_GE(quality, jpeg95_psnr(shown, original.image.width, original.image.height) - 1);
    } else {
        EXPECT_GE(quality, 50.0);
    }
    // Without conversion the copy would show the profile-less colours: far from these.
    // (CMYK without a profile has no such view: it takes the naive ink formula.)
    if (c.mode != Mode::CMYK && c.mode != Mode::CMYKA) {
        EXPECT_LT(psnr(shown_in_srgb(original.image, {}), shown), 40.0);
    }

    if (name(c.mode).find('A') != std::string::npos && c.mode != Mode::CMYK) {
        auto const in_bpp = metadata::codec::bytes_per_pixel(c.mode);
        auto const out_bpp = metadata::codec::bytes_per_pixel(c.out_mode);
        std::size_t const alpha = name(c.mode).ends_with(";16") ? 2 : 1;  // the last sample
        std::size_t const n = std::size_t{original.image.width} * original.image.height;
        ASSERT_EQ(clean.image.pixels.size(), n * out_bpp);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(0, std::memcmp(&clean.image.pixels[(i + 1) * out_bpp - alpha],
                                     &original.image.pixels[(i + 1) * in_bpp - alpha], alpha))
                << "alpha of pixel " << i;
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Profiles, ColourKept, testing::Values(
    ColourCase{"AdobeRgbJpeg", "JPEG", Mode::RGB, [] { return adobe_rgb_icc(); }, Mode::RGB},
    ColourCase{"AdobeRgbV2Jpeg", "JPEG", Mode::RGB,
               [] { return adobe_rgb_icc({2.1, "Adobe RGB (1998)"}); }, Mode::RGB},
    ColourCase{"DisplayP3Jpeg", "JPEG", Mode::RGB, [] { return display_p3_icc(); }, Mode::RGB},
    ColourCase{"ProPhotoJpeg", "JPEG", Mode::RGB, [] { return prophoto_icc(); }, Mode::RGB},
    ColourCase{"CmykJpeg", "JPEG", Mode::CMYK, cmyk_icc, Mode::RGB},
    ColourCase{"GreyGammaJpeg", "JPEG", Mode::L, [] { return grey_icc(1.0); }, Mode::RGB},
    ColourCase{"AdobeRgbPng", "PNG", Mode::RGB, [] { return adobe_rgb_icc(); }, Mode::RGB},
    ColourCase{"DisplayP3PngWithAlpha", "PNG", Mode::RGBA, [] { return display_p3_icc(); }, Mode::RGBA},
    ColourCase{"ProPhotoPngSixteenBit", "PNG", Mode::RGB16, [] { return prophoto_icc(); }, Mode::RGB16},
    ColourCase{"GreyGammaPng", "PNG", Mode::L, [] { return grey_icc(1.0); }, Mode::L},
    ColourCase{"DisplayP3Tiff", "TIFF", Mode::RGB, [] { return display_p3_icc(); }, Mode::RGB},
    ColourCase{"ProPhotoTiffSixteenBitAlpha", "TIFF", Mode::RGBA16, [] { return prophoto_icc(); },
               Mode::RGBA16},
    ColourCase{"CmykTiff", "TIFF", Mode::CMYK, cmyk_icc, Mode::RGB},
    ColourCase{"CmykTiffWithAlpha", "TIFF", Mode::CMYKA, cmyk_icc, Mode::RGBA}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// A camera JPEG is converted on its own planes: each subsampling, and sizes that end inside
// a block or a vector's eight samples, show what the original showed.
struct PlaneCase {
    std::string_view label;
    std::array<int, 2> sampling;
    std::uint32_t width, height;
    std::function<Bytes()> profile;
};
class ColourOnPlanes : public testing::TestWithParam<PlaneCase> {};

TEST_P(ColourOnPlanes, CopyShowsWhatTheOriginalShowed)
{
    auto const& c = GetParam();
    auto const icc = c.profile();
    auto const jpeg = jpeg_file(c.width, c.height, photo_rgb(c.width, c.height),
                                {.sampling = c.sampling, .quality = 95});
    auto const source = with_segments(jpeg, icc_segments(icc, 60000));
    auto const original = metadata::codec::decode(source);
    auto const shown = shown_in_srgb(original.image, icc);

    // Each kernel this machine has, down to the code machines without vector units run. The
    // two vector kernels compute the same curves, so their copies agree far more closely than
    // any copy does with the original: a sample in the wrong lane shows there first.
    using metadata::colour::Kernels;
    std::vector<double> eight_wide;
    for (auto const widest : {Kernels::Portable, Kernels::Avx2, Kernels::Avx512}) {
        SCOPED_TRACE("kernels up to " + std::to_string(static_cast<int>(widest)));
        metadata::colour::KernelLimit const limit{widest};
        auto const [out, report] = strip_metadata("photo.jpg", source);
        EXPECT_THAT(report.removed, ElementsAre("ICC color profile"));
        auto const clean = metadata::codec::decode(out);
        EXPECT_TRUE(clean.items.icc.empty());
        EXPECT_EQ(jpeg_sampling(out)[0], c.sampling);  // the plane route kept the subsampling
        auto const copy = shown_in_srgb(clean.image, {});
        EXPECT_GE(psnr(copy, shown), jpeg95_psnr(shown, c.width, c.height) - 1);
        if (widest == Kernels::Avx2) {
            eight_wide = copy;
        } else if (widest == Kernels::Avx512) {
            EXPECT_GE(psnr(copy, eight_wide), 48.0);
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Samplings, ColourOnPlanes, testing::Values(
    PlaneCase{"DisplayP3S420", {2, 2}, 64, 48, [] { return display_p3_icc(); }},
    PlaneCase{"AdobeRgbS420OddSize", {2, 2}, 61, 37, [] { return adobe_rgb_icc(); }},
    PlaneCase{"ProPhotoS422", {2, 1}, 70, 40, [] { return prophoto_icc(); }},
    PlaneCase{"DisplayP3S444", {1, 1}, 45, 30, [] { return display_p3_icc(); }},
    PlaneCase{"AdobeRgbV2S440", {1, 2}, 48, 34,
              [] { return adobe_rgb_icc({2.1, "Adobe RGB (1998)"}); }},
    PlaneCase{"DisplayP3S411", {4, 1}, 68, 24, [] { return display_p3_icc(); }}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

struct SrgbCase {
    std::string_view label;
    std::function<Bytes()> profile;
    bool srgb;
};
class SrgbRecognised : public testing::TestWithParam<SrgbCase> {};

TEST_P(SrgbRecognised, ByColorantsAndCurvesNotByName)
{
    auto const& c = GetParam();
    auto const icc = c.profile();
    EXPECT_EQ(metadata::colour::is_srgb(icc), c.srgb);
}

Bytes half_of(Bytes b)
{
    b.resize(b.size() / 2);
    return b;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Profiles, SrgbRecognised, testing::Values(
    SrgbCase{"FromPrimaries", [] { return srgb_icc(); }, true},
    SrgbCase{"VersionTwoWithTables", srgb_table_icc, true},
    SrgbCase{"UnderAnotherName", [] { return srgb_icc({4.3, "Camera RGB"}); }, true},
    SrgbCase{"GreyWithTheSrgbCurve", grey_srgb_icc, true},
    SrgbCase{"DisplayP3SharesOnlyTheCurve", [] { return display_p3_icc(); }, false},
    SrgbCase{"AdobeRgbNamedSrgb", [] { return adobe_rgb_icc({2.1, "sRGB IEC61966-2.1"}); }, false},
    SrgbCase{"GreyGamma22", [] { return grey_icc(2.2); }, false},
    SrgbCase{"Cmyk", cmyk_icc, false},
    SrgbCase{"CutShort", [] { return half_of(srgb_icc()); }, false},
    SrgbCase{"Empty", [] { return Bytes{}; }, false}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

std::uint32_t be32(Bytes const& b, std::size_t at)
{
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Display P3 with its colorants' XYZ numbers divided by `divisor`: 1e9 leaves zeros, which
// map every colour to black; 2 maps white to a mid grey. Either opens, and either is damage.
Bytes scaled_colorants(std::int64_t divisor)
{
    auto icc = display_p3_icc();
    for (std::string_view tag : {"rXYZ", "gXYZ", "bXYZ"}) {
        for (std::size_t i = 132; i + 12 <= icc.size(); i += 12) {  // the tag table
            if (std::memcmp(&icc[i], tag.data(), 4) != 0) {
                continue;
            }
            std::uint32_t const at = be32(icc, i + 4);
            for (std::uint32_t n = at + 8; n < at + 20; n += 4) {  // three s15Fixed16 numbers
                auto const v = static_cast<std::int32_t>(be32(icc, n));
                auto const scaled = static_cast<std::uint32_t>(v / divisor);
                for (int k = 0; k < 4; ++k) {
                    icc[n + k] = static_cast<std::uint8_t>(scaled >> (24 - 8 * k));
                }
            }
        }
    }
    return icc;
}
Bytes zero_colorants() { return scaled_colorants(1'000'000'000); }

// Where the data of the profile's last tag starts. LittleCMS writes the colorants and curves
// before it (the chromaticities), so a profile cut there still opens with all it converts by.
std::uint32_t last_tag_at(Bytes const& icc)
{
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < be32(icc, 128); ++i) {
        last = std::max(last, be32(icc, 132 + 12 * i + 4));
    }
    return last;
}

Bytes cut_before_last_tag(Bytes icc)
{
    icc.resize(last_tag_at(icc));
    return icc;
}

struct UntouchedCase {
    std::string_view label;
    Mode mode;
    std::function<Bytes()> profile;
};
class PixelsUntouched : public testing::TestWithParam<UntouchedCase> {};

// sRGB needs no conversion; a profile that cannot be trusted is dropped as before, silently.
TEST_P(PixelsUntouched, ProfileDroppedAndNothingElseSaid)
{
    auto const& c = GetParam();
    auto const img = saturated(c.mode);
    auto const source = png_with_profile(img, c.profile());
    auto const [out, report] = strip_metadata("picture.png", source);
    EXPECT_THAT(report.removed, ElementsAre("ICC color profile"));
    auto const clean = metadata::codec::decode(out);
    EXPECT_TRUE(clean.items.icc.empty());
    EXPECT_EQ(clean.image.mode, img.mode);
    EXPECT_TRUE(clean.image.pixels == img.pixels);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Profiles, PixelsUntouched, testing::Values(
    UntouchedCase{"Srgb", Mode::RGB, [] { return srgb_icc(); }},
    UntouchedCase{"SrgbTables", Mode::RGBA, srgb_table_icc},
    UntouchedCase{"SrgbSixteenBit", Mode::RGB16, [] { return srgb_icc({2.1, "x"}); }},
    UntouchedCase{"GreySrgb", Mode::L, grey_srgb_icc},
    UntouchedCase{"CutShort", Mode::RGB, [] { return half_of(display_p3_icc()); }},
    UntouchedCase{"HeaderOnly", Mode::RGB, icc_profile},
    UntouchedCase{"ZeroColorants", Mode::RGB, zero_colorants},
    UntouchedCase{"RgbProfileOnGrey", Mode::L, [] { return adobe_rgb_icc(); }},
    UntouchedCase{"GreyProfileOnRgb", Mode::RGB, [] { return grey_icc(1.8); }},
    UntouchedCase{"WhiteMadeGrey", Mode::RGB, [] { return scaled_colorants(2); }},
    UntouchedCase{"CutBeforeItsLastTag", Mode::RGB,
                  [] { return cut_before_last_tag(display_p3_icc()); }}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// On a JPEG's own planes too: each of these copies is, byte for byte, the copy of the same
// photo without a profile.
TEST(ColourOnPlanes, SrgbOrUntrustedProfileChangesNothing)
{
    auto const jpeg = jpeg_file(64, 48, photo_rgb(64, 48), {.sampling = {2, 2}, .quality = 95});
    auto const plain = strip_metadata("photo.jpg", jpeg);
    ASSERT_TRUE(plain.report.removed.empty());
    std::vector<std::pair<std::string_view, Bytes>> const profiles{
        {"sRGB", srgb_icc()},
        {"sRGB as tables", srgb_table_icc()},
        {"cut short", half_of(display_p3_icc())},
        {"header only", icc_profile()},
        {"zero colorants", zero_colorants()},
        {"white made grey", scaled_colorants(2)},
        {"grey profile", grey_icc(1.8)},
        {"cut before its last tag", cut_before_last_tag(display_p3_icc())},
        {"curves far past white", runaway_curve_icc()},
    };
    for (auto const& [label, icc] : profiles) {
        SCOPED_TRACE(label);
        auto const clean =
            strip_metadata("photo.jpg", with_segments(jpeg, icc_segments(icc, 60000)));
        EXPECT_THAT(clean.report.removed, ElementsAre("ICC color profile"));
        EXPECT_TRUE(clean.data == plain.data);
    }
}

// `segment` (an ICC APP2 segment) carrying the sequence number and count given instead.
Bytes numbered(Bytes segment, std::uint8_t sequence, std::uint8_t count)
{
    segment[16] = sequence;  // after the marker, the length and "ICC_PROFILE\0"
    segment[17] = count;
    return segment;
}

// A profile over several segments counts only when each of them arrived once, numbered 1 to
// their count, in whatever order; readers show any other as if it had no profile. Here the
// last of three holds only the last tag, so the first two still open in LittleCMS.
TEST(ColourOnPlanes, ProfileWithSegmentsAmissChangesNothing)
{
    auto const jpeg = jpeg_file(64, 48, photo_rgb(64, 48), {.sampling = {2, 2}, .quality = 95});
    auto const plain = strip_metadata("photo.jpg", jpeg);
    auto const icc = display_p3_icc();
    auto const s = icc_segments(icc, last_tag_at(icc) / 2);
    ASSERT_EQ(s.size(), 3u);
    struct Case {
        std::string_view label;
        std::vector<Bytes> segments;
        bool converted;
    };
    for (auto const& c : {
             Case{"all, out of order", {s[2], s[0], s[1]}, true},
             Case{"last lost", {s[0], s[1]}, false},
             Case{"middle lost", {s[0], s[2]}, false},
             Case{"last lost, the count saying two",
                  {numbered(s[0], 1, 2), numbered(s[1], 2, 2)},
                  false},
             Case{"one repeated", {s[0], s[1], s[1], s[2]}, false},
             Case{"numbered from 0", {numbered(s[0], 0, 3), numbered(s[1], 1, 3), s[2]}, false},
             Case{"counts disagreeing", {s[0], s[1], numbered(s[2], 3, 4)}, false},
         }) {
        SCOPED_TRACE(c.label);
        auto const clean = strip_metadata("photo.jpg", with_segments(jpeg, c.segments));
        EXPECT_THAT(clean.report.removed, ElementsAre("ICC color profile"));
        EXPECT_EQ(clean.data != plain.data, c.converted);
    }
}

// Colours that sRGB shows alike may meet a colour key's there (saturated greens of Adobe RGB
// all become sRGB's pure green): the pixels that were opaque stay so, whatever mode the copy
// needs for that; a key no colour meets stays a key.
TEST(Colour, ColourKeyHidesOnlyThePixelsItHid)
{
    struct Case {
        std::string_view label;
        std::array<std::uint16_t, 3> key;
        Mode out_mode;
    };
    for (auto const& c : {Case{"met in sRGB", {0, 255, 0}, Mode::RGBA},
                          Case{"apart in sRGB", {200, 30, 30}, Mode::RGB}}) {
        SCOPED_TRACE(c.label);
        Image img;
        img.mode = Mode::RGB;
        img.width = 5;
        img.height = 1;
        img.pixels = {0, 255, 0, 40, 255, 0, 0, 255, 40, 200, 30, 30, 90, 90, 90};
        img.transparent_key = c.key;
        auto const hidden = [](Image const& i) {
            std::vector<bool> out;
            for (std::size_t p = 0; p < i.width; ++p) {
                auto const* px = &i.pixels[p * metadata::codec::bytes_per_pixel(i.mode)];
                out.push_back(i.mode == Mode::RGBA
                                  ? px[3] == 0
                                  : i.transparent_key && px[0] == (*i.transparent_key)[0] &&
                                        px[1] == (*i.transparent_key)[1] &&
                                        px[2] == (*i.transparent_key)[2]);
            }
            return out;
        };
        auto const [out, report] =
            strip_metadata("key.png", png_with_profile(img, adobe_rgb_icc()));
        auto const clean = metadata::codec::decode(out).image;
        EXPECT_EQ(clean.mode, c.out_mode);
        EXPECT_EQ(hidden(clean), hidden(img));
    }
}

TEST(Colour, ConversionNeededOnlyForATrustedForeignProfileOfTheMode)
{
    EXPECT_TRUE(metadata::colour::needs_conversion(display_p3_icc(), Mode::RGB));
    EXPECT_TRUE(metadata::colour::needs_conversion(cmyk_icc(), Mode::CMYK));
    EXPECT_FALSE(metadata::colour::needs_conversion(srgb_icc(), Mode::RGB));
    EXPECT_FALSE(metadata::colour::needs_conversion(display_p3_icc(), Mode::L));
    EXPECT_FALSE(metadata::colour::needs_conversion(zero_colorants(), Mode::RGB));
    EXPECT_FALSE(metadata::colour::needs_conversion({}, Mode::RGB));
}

}  // namespace
