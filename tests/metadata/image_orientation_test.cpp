// Orientation, EXIF's or the container's, applied to the pixels of each format's copy.
#include "metadata/image.h"

#include "fixtures/heif.h"
#include "fixtures/image_formats.h"
#include "fixtures/images.h"
#include "image_checks.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"
#include "metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace korvello::metadata {
namespace {

using namespace fixtures;
using codec::Image;
using codec::Mode;
using testing::ElementsAre;

// The picture a viewer would show for one EXIF orientation value, with width and height after any
// quarter turn.
struct OrientationCase {
    int orientation;
    std::uint32_t width, height;
    Bytes pixels;  // as the viewer showed the stored 3 x 2 picture 1 2 3 / 4 5 6
};
class Orientation : public testing::TestWithParam<OrientationCase> {};

// A 3 x 2 grey PNG carries its orientation in an eXIf chunk. The copy must report the EXIF
// removed, hold none, and carry the turn in its size and pixel order instead.
TEST_P(Orientation, IsAppliedToThePixels)
{
    auto const& c = GetParam();
    auto const exif =
        fixtures::exif_block({.entries = 3, .gps = false, .orientation = c.orientation});
    auto const png =
        fixtures::grey_png(3, 2, {1, 2, 3, 4, 5, 6}, {fixtures::png_chunk("eXIf", exif)});
    auto const clean = strip_image(png);
    EXPECT_THAT(clean.report.removed, ElementsAre("EXIF (3 tags)"));
    auto const out = codec::decode(clean.data);
    EXPECT_EQ(out.image.width, c.width);
    EXPECT_EQ(out.image.height, c.height);
    // For orientation 6 the shown 2 x 3 picture begins 4 1: shown row 0 is stored column 0, read
    // from the bottom up.
    EXPECT_EQ(out.image.pixels, c.pixels);
    EXPECT_FALSE(out.items.exif);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Values, Orientation,
                         testing::Values(OrientationCase{1, 3, 2, {1, 2, 3, 4, 5, 6}},
                                         OrientationCase{2, 3, 2, {3, 2, 1, 6, 5, 4}},
                                         OrientationCase{3, 3, 2, {6, 5, 4, 3, 2, 1}},
                                         OrientationCase{4, 3, 2, {4, 5, 6, 1, 2, 3}},
                                         OrientationCase{5, 2, 3, {1, 4, 2, 5, 3, 6}},
                                         OrientationCase{6, 2, 3, {4, 1, 5, 2, 6, 3}},
                                         OrientationCase{7, 2, 3, {6, 3, 5, 2, 4, 1}},
                                         OrientationCase{8, 2, 3, {3, 6, 2, 5, 1, 4}}),
                         [](auto const& tc) {
                             // Names the cases Orientation1 to Orientation8 after their value.
                             return "Orientation" + std::to_string(tc.param.orientation);
                         });
// clang-format on

TEST(ImageOrientation, JpegOrientationTurnsThePhoto)
{
    // Stored 32 x 16 with red on the left, blue on the right; 6 means "turn clockwise".
    auto const base = fixtures::jpeg_image(
        Mode::RGB, 32, 16,
        fixtures::quadrants(32, 16, {{{255, 0, 0}, {0, 0, 255}, {255, 0, 0}, {0, 0, 255}}}));
    auto const exif = fixtures::exif_block({.entries = 2, .gps = false, .orientation = 6});
    auto const clean = strip_image(fixtures::with_segments(base, {fixtures::exif_segment(exif)}));
    auto const out = codec::decode(clean.data).image;
    // Turned clockwise, the stored 32 x 16 becomes 16 x 32, and the stored left side ends up on
    // top. Red must sit near (8, 4) and blue near (8, 28), within 8 per channel.
    ASSERT_EQ(out.width, 16u);
    ASSERT_EQ(out.height, 32u);
    expect_near(pixel_at(out, 8, 4), {255, 0, 0}, 8);
    expect_near(pixel_at(out, 8, 28), {0, 0, 255}, 8);
}

TEST(ImageOrientation, TiffOrientationTurnsThePixels)
{
    TiffRecipe s{pattern(Mode::RGB, 3, 2)};
    s.orientation = 6;  // the stored picture is shown turned a quarter clockwise
    auto const clean = metadata::strip_image(tiff_file(s)).data;
    // Tag 274, TIFF's orientation, must read 0 in the copy, because the turn now lives in the
    // pixels.
    EXPECT_EQ(tiff_value(clean, 274), 0u);
    auto const img = metadata::codec::decode(clean).image;
    ASSERT_EQ(img.width, 2u);
    ASSERT_EQ(img.height, 3u);
    auto const& src = s.image.pixels;
    for (std::size_t y = 0; y < 3; ++y) {
        for (std::size_t x = 0; x < 2; ++x) {
            // shown (x, y) is stored (y, 1 - x)
            std::size_t const from = ((1 - x) * 3 + y) * 3;
            EXPECT_TRUE(std::equal(&img.pixels[(y * 2 + x) * 3], &img.pixels[(y * 2 + x) * 3] + 3,
                                   &src[from]))
                << x << "," << y;
        }
    }
}

TEST(ImageOrientation, WebpExifOrientationTurnsThePixels)
{
    Image const image = pattern(Mode::RGB, 4, 3);
    // exif_block is called with the same fields as the named form above: 2 entries, no GPS,
    // orientation 3.
    auto const source =
        webp_file({.frames = {image}, .lossless = true, .exif = exif_block(2, false, 3)});
    auto const img = metadata::codec::decode(metadata::strip_image(source).data).image;
    ASSERT_EQ(img.width, 4u);
    std::vector<std::uint8_t> turned;
    // 4 x 3 is 12 pixels. The post-decrement test visits 11 down to 0 and stops before i can wrap.
    for (std::size_t i = 12; i-- > 0;) {  // a half turn reverses the pixel order
        turned.insert(turned.end(), &image.pixels[i * 3], &image.pixels[i * 3] + 3);
    }
    EXPECT_TRUE(img.pixels == turned);
}

struct HeifOrientationCase {
    std::string_view label;
    int orientation;
};
class HeifOrientation : public testing::TestWithParam<HeifOrientationCase> {};

TEST_P(HeifOrientation, ComesOutUprightWithoutTransforms)
{
    // The source carries its orientation as HEIF transforms, and read_heif applies them to give
    // what a viewer shows.
    auto const source =
        make_heif({.width = 64, .height = 32, .orientation = GetParam().orientation});
    auto const shown = read_heif(source);
    auto const out = strip_metadata("turned.heic", source).data;

    auto const clean = read_heif(out);
    auto const stored = read_heif(out, /*ignore_transformations=*/true);
    ASSERT_EQ(clean.width, shown.width);
    ASSERT_EQ(clean.height, shown.height);
    // Reading the copy with transforms ignored must still match the shown picture in size and,
    // below, within MIN_PSNR. That proves the turn is in the samples.
    EXPECT_EQ(stored.width, clean.width);  // no irot or imir left to apply
    EXPECT_GE(fixtures::psnr_rgb(stored.rgba, shown.rgba), MIN_PSNR);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Transforms, HeifOrientation, testing::Values(
    HeifOrientationCase{"Rotate90", 6},
    HeifOrientationCase{"Rotate180", 3},
    HeifOrientationCase{"Rotate270", 8},
    HeifOrientationCase{"Mirror", 2},
    HeifOrientationCase{"Transpose", 5}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata
