// The pixels each format keeps through the image cleaner: modes, depths, palettes, alpha,
// first frames, and the writer each format's copy comes from. Outputs are read back by
// readers of the fixtures, not only by the codecs.
#include "metadata/image.h"

#include "fixtures/heif.h"
#include "fixtures/image_formats.h"
#include "fixtures/images.h"
#include "fixtures/strip.h"
#include "image_checks.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"
#include "metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace korvello::metadata {
namespace {
using fixtures::strip_image;
using fixtures::strip_metadata;

using namespace fixtures;
using codec::Image;
using codec::Mode;
using codec::Rgb;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(ImagePixels, JpegIsRewrittenAsRgbAtQuality95)
{
    // The dirty fixture is re-encoded. frame_facts reads the copy's component count and first
    // quantiser value from its frame.
    auto const clean = strip_image(fixtures::dirty_jpeg());
    auto const facts = frame_facts(clean.data);
    EXPECT_EQ(facts.components, 3);
    EXPECT_EQ(facts.first_quantiser, 2);  // 16 scaled for quality 95
    // The re-encoded sample near (8, 8) must stay close to 200, 40, 40 within expect_near's
    // default tolerance.
    expect_near(pixel_at(codec::decode(clean.data).image, 8, 8), {200, 40, 40});
}

TEST(ImagePixels, GreyJpegComesOutAsRgb)
{
    // 16 x 16 one-channel pixels, all 90.
    Bytes const grey(16 * 16, 90);
    auto const clean = strip_image(fixtures::jpeg_image(Mode::L, 16, 16, grey));
    EXPECT_EQ(frame_facts(clean.data).components, 3);
    auto const decoded = codec::decode(clean.data);
    EXPECT_EQ(decoded.image.mode, Mode::RGB);
    // Grey 90 must come back with red, green and blue all near 90.
    expect_near(pixel_at(decoded.image, 3, 3), {90, 90, 90});
}

struct CmykCase {
    std::string_view label;
    // Chooses between the two storages of inks named by the case labels. Both must give the same
    // colours.
    bool adobe;
};
class CmykJpeg : public testing::TestWithParam<CmykCase> {};

TEST_P(CmykJpeg, ComesOutInItsOwnColours)
{
    // Quadrants of cyan, magenta, yellow and half black, as inks (0 = none).
    Bytes cmyk;
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            // Quadrant index: 0 is top-left, 1 top-right, 2 bottom-left and 3 bottom-right. For
            // example, x = 12, y = 3 gives 1, which selects magenta ink.
            int const q = (y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0);
            std::array<std::uint8_t, 4> const inks[] = {
                {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 128}};
            cmyk.insert(cmyk.end(), inks[q].begin(), inks[q].end());
        }
    }
    auto const clean =
        strip_image(fixtures::jpeg_image(Mode::CMYK, 16, 16, cmyk, GetParam().adobe));
    EXPECT_EQ(frame_facts(clean.data).components, 3);
    // Inks sampled alike are colour at full resolution: the copy does not subsample it.
    EXPECT_EQ(fixtures::jpeg_sampling(clean.data)[0], (std::array<int, 2>{1, 1}));
    auto const out = codec::decode(clean.data).image;
    // Full cyan ink removes red, giving 0, 255, 255. Half black in the last quadrant leaves about
    // 255 - 128 = 127 in every channel.
    expect_near(pixel_at(out, 3, 3), {0, 255, 255}, 6);
    expect_near(pixel_at(out, 12, 3), {255, 0, 255}, 6);
    expect_near(pixel_at(out, 3, 12), {255, 255, 0}, 6);
    expect_near(pixel_at(out, 12, 12), {127, 127, 127}, 6);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Inks, CmykJpeg,
                         testing::Values(CmykCase{"AdobeInverted", true}, CmykCase{"Plain", false}),
                         [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(ImagePixels, JpegWriterRefusesWhatJpegCannotHold)
{
    Image wide;
    wide.mode = Mode::RGB;
    wide.width = 70000;  // beyond JPEG's 65,535
    wide.height = 1;
    wide.pixels.resize(70000 * 3);
    // Both calls must throw: one for a width past JPEG's limit, one for an image with alpha, which
    // JPEG has no channel for.
    EXPECT_THROW(codec::encode_jpeg(wide, {}), std::runtime_error);
    Image rgba;
    rgba.mode = Mode::RGBA;
    rgba.width = rgba.height = 1;
    rgba.pixels.resize(4);
    EXPECT_THROW(codec::encode_jpeg(rgba, {}), std::runtime_error);
}

TEST(ImagePixels, MultiPictureJpegBecomesOneImageAtDefaultQuality)
{
    // A multi-picture JPEG is flattened to one image. FLATTENED must be the last report entry, and
    // the copy is a bare JPEG.
    auto const clean = strip_image(fixtures::mpo_file());
    ASSERT_FALSE(clean.report.removed.empty());
    EXPECT_EQ(clean.report.removed.back(), FLATTENED);
    expect_bare_jpeg(clean.data);
    EXPECT_EQ(frame_facts(clean.data).first_quantiser, 8);  // 16 scaled for quality 75
    expect_near(pixel_at(codec::decode(clean.data).image, 8, 8), {220, 30, 30});
    // Cleaning the copy a second time removes nothing, so flattening leaves no multi-picture trace
    // behind.
    EXPECT_THAT(strip_image(clean.data).report.removed, IsEmpty());
}

TEST(ImagePixels, JpegWithOneMpfImageStaysJpeg)
{
    auto mpo = fixtures::mpo_file();
    // NumberOfImages sits after "MPF\0", the TIFF header, the count and one entry.
    auto const id = bytes(std::string_view{"MPF\0", 4});
    auto const mpf = std::search(mpo.begin(), mpo.end(), id.begin(), id.end());
    // The final + 8 skips the tag, type and count of the NumberOfImages entry to reach its value.
    // The byte at + 3 is the low byte of a big-endian value, which the assertion confirms by
    // finding 2 there.
    auto const count = static_cast<std::size_t>(mpf - mpo.begin()) + 4 + 8 + 2 + 12 + 8;
    ASSERT_EQ(mpo.at(count + 3), 2);
    mpo[count + 3] = 1;
    // With only one image announced, nothing is reported removed, and the copy keeps the
    // quality-95 quantiser of 2.
    auto const clean = strip_image(mpo);
    EXPECT_THAT(clean.report.removed, IsEmpty());
    EXPECT_EQ(frame_facts(clean.data).first_quantiser, 2);
}

TEST(ImagePixels, AnimatedPngKeepsItsFirstFrame)
{
    // A 4 x 3 pattern with an extra acTL chunk built from 3, so the file reads as animated.
    auto const png = fixtures::png_pattern(2, 8, 4, 3, false, {fixtures::actl_chunk(3)});
    auto const clean = strip_image(png.file);
    EXPECT_THAT(clean.report.removed, ElementsAre(FLATTENED));
    EXPECT_THAT(chunk_types(clean.data), ElementsAre("IHDR", "IDAT", "IEND"));
    // Only the default image's pixels remain, and they equal the pattern's own.
    EXPECT_EQ(codec::decode(clean.data).image.pixels, png.expected.pixels);
}

struct PngMode {
    std::string_view label;
    int color_type, depth;
    bool transparency;
};
class PngModes : public testing::TestWithParam<PngMode> {};

TEST_P(PngModes, PixelsComeThroughUnchanged)
{
    auto const& c = GetParam();
    // A 13 x 5 picture: at 1 bit per sample a row of 13 pixels needs 2 bytes with 3 bits of
    // padding, so row ends are exercised.
    auto const png = fixtures::png_pattern(c.color_type, c.depth, 13, 5, c.transparency);
    // The codec's reading of the source must match the fixture first. A mismatch later then points
    // at the cleaner, not the reader.
    auto const source = codec::decode(png.file).image;
    auto const& expected = png.expected;
    EXPECT_EQ(source.mode, expected.mode);
    EXPECT_EQ(source.pixels, expected.pixels);
    EXPECT_EQ(source.palette, expected.palette);

    auto const clean = strip_image(png.file);
    EXPECT_THAT(clean.report.removed, IsEmpty());
    auto const out = codec::decode(clean.data).image;
    EXPECT_EQ(out.mode, expected.mode);
    EXPECT_EQ(out.width, expected.width);
    EXPECT_EQ(out.height, expected.height);
    EXPECT_EQ(out.pixels, expected.pixels);
    // Only the palette entries in use must survive, with their transparency.
    for (auto const index : out.mode == Mode::P ? out.pixels : Bytes{}) {
        ASSERT_LT(index, out.palette.size());
        EXPECT_EQ(out.palette[index], expected.palette[index]);
        auto alpha = [&](Image const& i) {
            // An index past the end of the tRNS entries counts as opaque, 255. A copy with a
            // shorter alpha table that agrees in effect still passes.
            return index < i.palette_alpha.size() ? i.palette_alpha[index] : 255;
        };
        EXPECT_EQ(alpha(out), alpha(expected));
    }
    EXPECT_EQ(out.transparent_key, expected.transparent_key);

    auto const chunks = fixtures::png_chunks(clean.data);
    for (auto const& chunk : chunks) {
        // Only chunks that hold pixels may remain, so any other chunk type fails the case.
        EXPECT_THAT(chunk.type, testing::AnyOf("IHDR", "PLTE", "tRNS", "IDAT", "IEND"));
    }
    ASSERT_FALSE(chunks.empty());
    // IHDR data byte 9 is the colour type and byte 8 the bit depth. Depth is left unchecked for
    // palette images.
    EXPECT_EQ(chunks[0].data.at(9), c.color_type);
    if (c.color_type != 3) {
        EXPECT_EQ(chunks[0].data.at(8), c.depth);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Modes, PngModes,
    testing::Values(PngMode{"Grey1", 0, 1, false}, PngMode{"Grey2", 0, 2, false},
                    PngMode{"Grey4Keyed", 0, 4, true}, PngMode{"Grey8", 0, 8, false},
                    PngMode{"Grey8Keyed", 0, 8, true}, PngMode{"Grey16Keyed", 0, 16, true},
                    PngMode{"GreyAlpha8", 4, 8, false}, PngMode{"GreyAlpha16", 4, 16, false},
                    PngMode{"Rgb8", 2, 8, false}, PngMode{"Rgb8Keyed", 2, 8, true},
                    PngMode{"Rgb16Keyed", 2, 16, true}, PngMode{"Rgba8", 6, 8, false},
                    PngMode{"Rgba16", 6, 16, false}, PngMode{"Palette1", 3, 1, false},
                    PngMode{"Palette2", 3, 2, true}, PngMode{"Palette4", 3, 4, false},
                    PngMode{"Palette8Alpha", 3, 8, true}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(ImagePixels, InterlacedPngPixelsComeThroughUnchanged)
{
    Bytes pixels(11 * 9);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Values step by 13 and wrap modulo 256: i = 20 gives 260, stored as 4. Neighbouring
        // pixels therefore differ, and a misplaced interlace pass would show.
        pixels[i] = static_cast<std::uint8_t>(i * 13);
    }
    auto const clean = strip_image(fixtures::interlaced_grey_png(11, 9, pixels));
    auto const out = codec::decode(clean.data).image;
    EXPECT_EQ(out.mode, Mode::L);
    EXPECT_EQ(out.pixels, pixels);
}

// make builds the source, and expected is what both the source and its copy must decode to.
// same_layout, when set, compares how the two files store their pixels.
struct PixelCase {
    std::string label;
    std::function<Bytes()> make;
    Image expected;
    // May be empty, which skips the layout check.
    std::function<void(Bytes const& source, Bytes const& clean)> same_layout;
};
class LosslessPixels : public testing::TestWithParam<PixelCase> {};

// Compares mode, size and pixels. For palette images it also compares the listed palette entries
// and their alpha.
void expect_image(Image const& got, Image const& want)
{
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == want.pixels) << "pixels differ";
    if (want.mode == Mode::P) {
        // a reader may widen the palette to the file's table size; the used entries must match
        ASSERT_GE(got.palette.size(), want.palette.size());
        EXPECT_TRUE(std::equal(want.palette.begin(), want.palette.end(), got.palette.begin()));
        EXPECT_EQ(got.palette_alpha, want.palette_alpha);
    }
}

TEST_P(LosslessPixels, KeepTheModeAndEveryPixel)
{
    auto const& c = GetParam();
    auto const source = c.make();
    // Decoding the source first validates the fixture. The cleaned copy must then keep the same
    // format and decode to the same image.
    auto const decoded = metadata::codec::decode(source);
    expect_image(decoded.image, c.expected);
    auto const clean = fixtures::strip_image(source).data;
    auto const again = metadata::codec::decode(clean);
    EXPECT_EQ(again.format, decoded.format);
    expect_image(again.image, c.expected);
    if (c.same_layout) {
        c.same_layout(source, clean);
    }
}

PixelCase tiff_case(std::string label, TiffRecipe recipe, std::optional<Image> expected = {})
{
    // When no expected image is given, the recipe's own pixels are expected.
    Image const want = expected ? *expected : recipe.image;
    return {std::move(label), [recipe] { return tiff_file(recipe); }, want,
            [](Bytes const& s, Bytes const& c) {
                // The copy must keep the source's compression and predictor tags, not only its
                // pixels.
                EXPECT_EQ(tiff_value(c, 259), tiff_value(s, 259)) << "compression";
                EXPECT_EQ(tiff_value(c, 317), tiff_value(s, 317)) << "predictor";
            }};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Tiff, LosslessPixels,
    testing::Values(tiff_case("Bilevel", tiff_recipe(Mode::Bilevel, 32773)), tiff_case("BilevelFax4", tiff_recipe(Mode::Bilevel, 4)),
                    tiff_case("Grey", tiff_recipe(Mode::L)),
                    tiff_case("GreyLzwPredictor",
                              [] {
                                  // Compression 5, the LZW case by its label, here combined with
                                  // predictor 2.
                                  auto s = tiff_recipe(Mode::L, 5);
                                  s.predictor = 2;
                                  return s;
                              }()),
                    tiff_case("GreyMinIsWhite",
                              [] {
                                  auto s = tiff_recipe(Mode::L, 8);
                                  s.min_is_white = true;
                                  return s;
                              }()),
                    tiff_case(
                        "Grey4Bit",
                        [] {
                            auto s = tiff_recipe(Mode::L);
                            s.bits = 4;
                            return s;
                        }(),
                        through_bits(pattern(Mode::L, 19, 7), 4)),
                    tiff_case("GreyAlpha", tiff_recipe(Mode::LA, 8)), tiff_case("Palette", tiff_recipe(Mode::P, 5, 200)),
                    tiff_case("Palette4Bit",
                              [] {
                                  auto s = tiff_recipe(Mode::P, 32773);
                                  s.bits = 4;
                                  return s;
                              }()),
                    tiff_case("Rgb", tiff_recipe(Mode::RGB, 5)),
                    tiff_case("RgbTiled",
                              [] {
                                  auto s = tiff_recipe(Mode::RGB, 8);
                                  s.image = pattern(Mode::RGB, 19, 17);
                                  s.tiled = true;
                                  return s;
                              }()),
                    tiff_case("RgbPlanar",
                              [] {
                                  auto s = tiff_recipe(Mode::RGB, 5);
                                  s.separate = true;
                                  return s;
                              }()),
                    tiff_case("Rgba", tiff_recipe(Mode::RGBA, 32773)), tiff_case("Cmyk", tiff_recipe(Mode::CMYK, 5)),
                    tiff_case("Grey16", tiff_recipe(Mode::I16, 8)), tiff_case("GreyAlpha16", tiff_recipe(Mode::LA16)),
                    tiff_case("Rgb16Predictor",
                              [] {
                                  auto s = tiff_recipe(Mode::RGB16, 5);
                                  s.predictor = 2;
                                  return s;
                              }()),
                    tiff_case("Rgba16", tiff_recipe(Mode::RGBA16, 8))),
    [](auto const& test) { return test.param.label; });
// clang-format on

PixelCase webp_case(std::string label, Image image)
{
    // Lossless source. The copy must be a single VP8L chunk, with no extended header or metadata
    // chunk around it.
    return {std::move(label), [image] { return webp_file({.frames = {image}, .lossless = true}); },
            image,
            [](Bytes const&, Bytes const& c) { EXPECT_THAT(riff_chunks(c), ElementsAre("VP8L")); }};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Webp, LosslessPixels,
                         testing::Values(webp_case("LosslessRgb", pattern(Mode::RGB, 13, 9)),
                                         webp_case("LosslessRgbaKeepsColourUnderClearPixels",
                                                   pattern(Mode::RGBA, 13, 9))),
                         [](auto const& test) { return test.param.label; });
// clang-format on

// Checked by libjxl's own reading of the copy: no box but the container's own (16-bit
// pixels need the level box).
PixelCase jxl_case(std::string label, Image image)
{
    return {std::move(label),
            [image] { return jxl_file({.image = image, .exif = exif_block(3, true)}); }, image,
            [image](Bytes const&, Bytes const& c) {
                EXPECT_THAT(leftovers(c), testing::IsEmpty());  // only the container's own boxes
                expect_image(read_jxl(c).image, image);
            }};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Jxl, LosslessPixels,
                         testing::Values(jxl_case("Rgb", pattern(Mode::RGB, 13, 9)),
                                         jxl_case("RgbaKeepsColourUnderClearPixels", pattern(Mode::RGBA, 13, 9)),
                                         jxl_case("Grey", pattern(Mode::L, 13, 9)),
                                         jxl_case("GreyAlpha", pattern(Mode::LA, 13, 9)),
                                         jxl_case("Rgb16", pattern(Mode::RGB16, 13, 9)),
                                         jxl_case("Rgba16", pattern(Mode::RGBA16, 13, 9))),
                         [](auto const& test) { return test.param.label; });
// clang-format on

// `expected` is the first frame on the screen; an animation keeps its `images` frames.
PixelCase gif_case(std::string label, std::function<GifSpec()> recipe, Image expected,
                   int images = 1)
{
    // images is how many image blocks the copy must hold: 1 for stills, 2 for the animation.
    return {std::move(label), [recipe] { return gif_file(recipe()); }, std::move(expected),
            [images](Bytes const&, Bytes const& c) { EXPECT_EQ(gif_blocks(c).images, images); }};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Gif, LosslessPixels,
    testing::Values(gif_case(
                        "Still", [] { return gif_of({pattern(Mode::P, 7, 5)}); }, pattern(Mode::P, 7, 5)),
                    gif_case(
                        "FrameOnScreenKeepsTransparency", [] { return framed_gif(false, false); },
                        framed_gif_pixels(false)),
                    gif_case(
                        "LocalPaletteInterlaced", [] { return framed_gif(true, true); },
                        framed_gif_pixels(true)),
                    gif_case(
                        "FrameBeyondScreenWidensIt",
                        [] {
                            // The 3 x 2 screen is smaller than the 6 x 4 frame. The whole frame is
                            // expected, so the copy's screen must grow to hold it.
                            GifSpec s = gif_of({pattern(Mode::P, 6, 4)});
                            s.width = 3;
                            s.height = 2;
                            return s;
                        },
                        pattern(Mode::P, 6, 4)),
                    gif_case(
                        "AnimationShowsItsFirstFrameFirst",
                        [] {
                            // Two frames: only the first is compared as pixels, and the layout
                            // check requires both to remain.
                            return gif_of({pattern(Mode::P, 7, 5), pattern(Mode::P, 7, 5, 5)});
                        },
                        pattern(Mode::P, 7, 5), 2)),
    [](auto const& test) { return test.param.label; });
// clang-format on

PixelCase bmp_case(std::string label, BmpSpec recipe, std::optional<Image> expected = {})
{
    Image const want = expected ? *expected : recipe.image;
    // Compression 1 and 2 are BMP's 8-bit and 4-bit run-length codings. Their encoded bytes can
    // differ while decoding the same, so only header fields are compared for them.
    bool const rle = recipe.compression == 1 || recipe.compression == 2;
    return {std::move(label), [recipe] { return bmp_file(recipe); }, want,
            [rle](Bytes const& s, Bytes const& c) {
                auto const hs = bmp_header(s);
                auto const hc = bmp_header(c);
                EXPECT_EQ(hc.bits, hs.bits);
                EXPECT_EQ(hc.compression, hs.compression);
                // A negative height marks rows stored top-down, so equal heights mean the same row
                // order.
                EXPECT_EQ(hc.height, hs.height) << "row order";
                if (!rle) {  // the same layout stores the same bytes
                    // Every pixel byte of the copy, from its own pixel offset to the end, must
                    // equal the same-length span of the source from the source's offset.
                    EXPECT_TRUE(std::equal(c.begin() + hc.pixels_at, c.end(),
                                           s.begin() + hs.pixels_at,
                                           s.begin() + hs.pixels_at + (c.size() - hc.pixels_at)));
                }
            }};
}

// A 16-bit BMP of bit fields `masks`, and the samples those fields keep.
PixelCase bmp_fields_case(std::string label, Mode mode, std::array<std::uint32_t, 4> const& masks)
{
    // Compression 3 selects bit fields, whose masks come from masks.
    auto s = bmp_recipe(mode, 16, 3);
    s.masks = masks;
    return bmp_case(std::move(label), s, through_fields(pattern(mode, 11, 5), masks));
}

// Masks are listed as red, green, blue, alpha. RGB565 gives red the top 5 bits (0xF800), green 6
// and blue 5, with no alpha.
std::array<std::uint32_t, 4> const RGB565{0xF800, 0x7E0, 0x1F, 0};
std::array<std::uint32_t, 4> const RGB555{0x7C00, 0x3E0, 0x1F, 0};
// Four bits per channel, with alpha in the top nibble, 0xF000.
std::array<std::uint32_t, 4> const ARGB4444{0xF00, 0xF0, 0xF, 0xF000};
std::array<std::uint32_t, 4> const BGRA8888{0xFF0000, 0xFF00, 0xFF, 0xFF000000};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bmp, LosslessPixels,
                         testing::Values(bmp_case("Palette1", bmp_recipe(Mode::P, 1, 0, 2)),
                                         bmp_case("Palette4", bmp_recipe(Mode::P, 4)),
                                         bmp_case("Palette8", bmp_recipe(Mode::P, 8, 0, 200)),
                                         bmp_case("Rle8",
                                                  [] {
                                                      auto s = bmp_recipe(Mode::P, 8, 1, 200);
                                                      s.image = pattern(Mode::P, 40, 5, 3);
                                                      return s;
                                                  }()),
                                         bmp_case("Rle8Runs",
                                                  [] {
                                                      auto s = bmp_recipe(Mode::P, 8, 1, 200);
                                                      // 300 pixels is wider than the 255 a single run
                                                      // count can hold, so each row needs several runs.
                                                      s.image = pattern(Mode::P, 300, 3, 1);
                                                      return s;
                                                  }()),
                                         bmp_case("Rle4",
                                                  [] {
                                                      auto s = bmp_recipe(Mode::P, 4, 2);
                                                      s.image = pattern(Mode::P, 40, 5, 3);
                                                      return s;
                                                  }()),
                                         bmp_case("Rgb555", bmp_recipe(Mode::RGB, 16),
                                                  through_fields(pattern(Mode::RGB, 11, 5), RGB555)),
                                         bmp_fields_case("Rgb565Fields", Mode::RGB, RGB565),
                                         bmp_fields_case("Argb4444Fields", Mode::RGBA, ARGB4444),
                                         bmp_case("Rgb24", bmp_recipe(Mode::RGB, 24)),
                                         bmp_case("Rgb24TopDown",
                                                  [] {
                                                      auto s = bmp_recipe(Mode::RGB, 24);
                                                      s.top_down = true;
                                                      return s;
                                                  }()),
                                         bmp_case("Rgb32", bmp_recipe(Mode::RGB, 32)),
                                         bmp_case("Rgba32InFourthByte", bmp_recipe(Mode::RGBA, 32)),
                                         bmp_case("Rgba32Fields",
                                                  [] {
                                                      auto s = bmp_recipe(Mode::RGBA, 32, 3);
                                                      s.masks = BGRA8888;
                                                      return s;
                                                  }())),
                         [](auto const& test) { return test.param.label; });
// clang-format on

TEST(ImagePixels, JpegTiffStaysJpegWithItsColours)
{
    TiffRecipe s{pattern(Mode::RGB, 40, 24)};
    for (std::size_t i = 0; i < s.image.pixels.size(); ++i) {  // smooth, as photographs are
        // Index i / 3 splits into column and row of the 40-wide picture. Red rises 6 per column,
        // green 10 per row, and blue stays 128: for example, column 39 has red 234.
        std::size_t const x = i / 3 % 40;
        std::size_t const y = i / 3 / 40;
        s.image.pixels[i] = static_cast<std::uint8_t>(i % 3 == 0   ? x * 6
                                                      : i % 3 == 1 ? y * 10
                                                                   : 128);
    }
    // Compression 7, the JPEG-in-TIFF case by the test's name, which the copy must keep.
    s.compression = 7;
    auto const source = tiff_file(s);
    auto const clean = fixtures::strip_image(source).data;
    EXPECT_EQ(tiff_value(clean, 259), 7u);
    auto const img = metadata::codec::decode(clean).image;
    ASSERT_EQ(img.mode, Mode::RGB);
    ASSERT_EQ(img.pixels.size(), s.image.pixels.size());
    long error = 0;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        error += std::abs(int{img.pixels[i]} - int{s.image.pixels[i]});
    }
    // Mean absolute error per sample, using integer division, must stay below 6 for a lossy
    // recoding.
    EXPECT_LT(error / static_cast<long>(img.pixels.size()), 6);
}

TEST(ImagePixels, LossyWebpStaysLossyAndKeepsAlpha)
{
    Image image = pattern(Mode::RGBA, 16, 16);
    for (std::size_t i = 0; i < 16 * 8; ++i) {
        image.pixels[i * 4 + 3] = 0;  // top half clear, bottom half opaque
    }
    for (std::size_t i = 16 * 8; i < 256; ++i) {
        image.pixels[i * 4 + 3] = 255;
    }
    auto const clean = fixtures::strip_image(webp_file({.frames = {image}})).data;
    auto const chunks = riff_chunks(clean);
    // The copy stays lossy, with VP8 for colour and a separate ALPH chunk for transparency.
    EXPECT_THAT(chunks, testing::Contains("VP8 "));
    EXPECT_THAT(chunks, testing::Contains("ALPH"));
    auto const img = metadata::codec::decode(clean).image;
    ASSERT_EQ(img.mode, Mode::RGBA);
    EXPECT_EQ(img.pixels[3], 0);
    // The first pixel's alpha is at byte 3, and the last pixel's (index 255) at 255 * 4 + 3.
    EXPECT_EQ(img.pixels[255 * 4 + 3], 255);
}

TEST(ImagePixels, AnimatedWebpKeepsBothFramesLossless)
{
    Image const first = pattern(Mode::RGBA, 8, 6);
    // A second frame that differs from the first, so the order of frames shows.
    Image const other = reversed(first);
    auto const clean =
        fixtures::strip_image(webp_file({.frames = {first, other}, .lossless = true})).data;
    EXPECT_THAT(riff_chunks(clean), ElementsAre("VP8X", "ANIM", "ANMF", "ANMF"));
    auto const decoded = metadata::codec::decode(clean);
    ASSERT_TRUE(decoded.animation);
    auto const& frames = decoded.animation->frames;
    ASSERT_EQ(frames.size(), 2u);
    // The frames as the source's own decoder gives them: a clear pixel's colour is its own.
    auto const source =
        metadata::codec::decode(webp_file({.frames = {first, other}, .lossless = true}));
    for (std::size_t f = 0; f < 2; ++f) {
        EXPECT_EQ(frames[f].image.pixels, source.animation->frames[f].image.pixels) << f;
        // Each frame must also be marked lossless, not only match in pixels.
        EXPECT_TRUE(frames[f].lossless);
    }
}

// Real files have a few pages; thousands of small ones are kept too, within the limit.
TEST(ImagePixels, TiffOfThousandsOfPagesKeepsThemAll)
{
    TiffRecipe s{pattern(Mode::L, 3, 3)};
    // 3,000 pages of 3 x 3 grey. The report must say so, and every page must keep its own
    // directory.
    s.pages = 3000;
    auto const result = fixtures::strip_image(tiff_file(s));
    EXPECT_THAT(result.report.removed, ElementsAre("3000 pages kept"));
    EXPECT_EQ(tiff_directories(result.data).size(), 3000u);
}

TEST(ImagePixels, GifTransparencySurvives)
{
    auto const clean = fixtures::strip_image(gif_file(framed_gif(false, false))).data;
    EXPECT_THAT(gif_blocks(clean).extensions, ElementsAre("control"));
    // Global table size from the screen flags' low 3 bits is 3 << (n + 1): n = 1 gives 12 bytes
    // for 4 colours.
    std::size_t const table = 3u << ((clean.at(10) & 7) + 1);
    // The control extension follows the 6-byte signature, the 7-byte screen descriptor and the
    // table. Its 0xF9 label sits right after the 0x21 introducer.
    std::size_t const gce = 13 + table;
    ASSERT_EQ(clean.at(gce + 1), 0xF9);
    // Bit 0 of the extension's packed byte is the transparency flag. The transparent index follows
    // 3 bytes later, after the 2-byte delay.
    EXPECT_EQ(clean.at(gce + 3) & 1, 1) << "transparency flag";
    EXPECT_EQ(clean.at(gce + 6), 3) << "transparent index";
}

TEST(ImagePixels, PictureGifCannotHoldIsNotWrittenAsGif)
{
    auto const decoded = metadata::codec::decode(too_wide_gif());
    // 65,538 is more than the 65,535 that GIF's 16-bit width field can store.
    ASSERT_EQ(decoded.image.width, 65538u);
    EXPECT_ANY_THROW(metadata::codec::encode(decoded.image, "GIF", {}));
}

TEST(ImagePixels, PictureGifCannotHoldComesOutAsPng)
{
    Bytes const signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // is_png on a bare signature tells whether this build handles PNG. Without it there is no
    // format to fall back to.
    if (!metadata::codec::is_png(signature)) {
        GTEST_SKIP() << "this build has no PNG codec";
    }
    auto const clean = fixtures::strip_image(too_wide_gif()).data;
    ASSERT_GE(clean.size(), 8u);
    // The copy must begin with the PNG signature, so the cleaner wrote PNG instead of the GIF it
    // could not write.
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), clean.begin()));
}

struct LayoutCase {
    std::string_view label;
    bool avif;  // else HEIC
    bool alpha;
    int bits;
    // Cases that leave width and height out get 64 x 48.
    std::uint32_t width = 64;
    std::uint32_t height = 48;
};
class HeifLayout : public testing::TestWithParam<LayoutCase> {};

// A HEIC made by libheif; an AVIF as the engine's own writer makes it, from pixels whose
// samples change at every step.
Bytes layout_source(LayoutCase const& c)
{
    // HEIC sources come from make_heif, while AVIF sources come from the codec's own encode_avif.
    if (!c.avif) {
        return make_heif({.width = c.width, .height = c.height, .alpha = c.alpha, .bits = c.bits});
    }
    codec::Image img;
    // A depth above 8 bits selects the 16-bit modes, with or without alpha.
    img.mode =
        c.bits > 8 ? (c.alpha ? Mode::RGBA16 : Mode::RGB16) : (c.alpha ? Mode::RGBA : Mode::RGB);
    img.width = c.width;
    img.height = c.height;
    auto const bpp = codec::bytes_per_pixel(img.mode);
    for (std::size_t i = 0; i < std::size_t{img.width} * img.height * bpp; ++i) {
        // The byte count is width x height x bytes per pixel. For example, i = 100 gives 700 + 1 =
        // 701, stored as 189. The i / 97 term shifts the sequence so it does not simply repeat
        // every 256 bytes.
        img.pixels.push_back(static_cast<std::uint8_t>((i * 7 + i / 97) & 0xFF));
    }
    codec::EncodeOptions options;
    // heif_bits tells the writer the depth to encode, so 10- and 12-bit cases are stored at that
    // depth.
    options.hints.heif_bits = c.bits;
    return codec::encode_avif(img, options);
}

TEST_P(HeifLayout, KeepsFormatSizeAlphaAndBitDepth)
{
    auto const& c = GetParam();
    auto const source = layout_source(c);
    auto const original = read_heif(source);
    // These checks confirm the source itself has the expected depth and alpha, so a failure
    // further down belongs to the copy.
    ASSERT_EQ(original.bits, c.bits);
    ASSERT_EQ(original.alpha, c.alpha);
    auto const clean = read_heif(strip_metadata(c.avif ? "deep.avif" : "deep.heic", source).data);
    EXPECT_EQ(clean.major_brand, c.avif ? "avif" : "heic");
    EXPECT_EQ(clean.width, c.width);
    EXPECT_EQ(clean.height, c.height);
    EXPECT_EQ(clean.alpha, c.alpha);
    EXPECT_EQ(clean.bits, c.bits);
    ASSERT_EQ(clean.rgba.size(), original.rgba.size());
    // AVIF is held to its own PSNR floor.
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, original.rgba), c.avif ? AVIF_MIN_PSNR : MIN_PSNR);
    int worst_alpha = 0;
    // Every fourth value starting at index 3 is alpha. The largest difference between copy and
    // source must stay within 8.
    for (std::size_t i = 3; i < clean.rgba.size(); i += 4) {
        worst_alpha = std::max(worst_alpha, std::abs(clean.rgba[i] - original.rgba[i]));
    }
    EXPECT_LE(worst_alpha, 8);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, HeifLayout, testing::Values(
    LayoutCase{"HeicAlpha", false, true, 8},
    LayoutCase{"HeicTenBit", false, false, 10},
    LayoutCase{"HeicTenBitAlpha", false, true, 10},
    LayoutCase{"HeicTwelveBit", false, false, 12},
    LayoutCase{"HeicOddSize", false, false, 8, 7, 5},
    LayoutCase{"HeicOnePixel", false, true, 8, 1, 1},
    LayoutCase{"HeicOneRow", false, false, 10, 63, 1},
    LayoutCase{"AvifAlpha", true, true, 8, 40, 24},
    LayoutCase{"AvifTenBit", true, false, 10, 40, 24},
    LayoutCase{"AvifTwelveBitAlpha", true, true, 12, 40, 24}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

struct PremultipliedCase {
    std::string_view label;
    bool avif;
    int bits;
};
class HeifPremultiplied : public testing::TestWithParam<PremultipliedCase> {};

// A copy's alpha is straight, so premultiplied colours are divided back out: kept as stored,
// every half-transparent pixel would come out darker.
TEST_P(HeifPremultiplied, ColoursComeOutAsShown)
{
    auto const& c = GetParam();
    auto const source =
        make_heif({.alpha = true, .premultiplied = true, .bits = c.bits, .avif = c.avif});
    auto const clean = read_heif(strip_metadata(c.avif ? "p.avif" : "p.heic", source).data);
    ASSERT_TRUE(clean.alpha);
    // The picture as it should be shown, with straight alpha, against which the copy is compared.
    auto const shown = fixtures::heif_pattern(64, 48, true);
    ASSERT_EQ(clean.rgba.size(), shown.size());
    // The alpha ramp reaches 55 of 255: dividing by it magnifies the coding error.
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, shown), 30.0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Codecs, HeifPremultiplied, testing::Values(
    PremultipliedCase{"Heic", false, 8},
    PremultipliedCase{"HeicTenBit", false, 10},
    PremultipliedCase{"Avif", true, 8}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(ImagePixels, HeicSecondTopLevelImageIsFlattenedAway)
{
    // Two top-level images go in. The copy holds one, and the report names the flattening.
    auto const [out, report] = strip_metadata("burst.heic", make_heif({.top_level_images = 2}));
    EXPECT_THAT(report.removed, ElementsAre("(animated → flattened to first frame)"));
    EXPECT_EQ(read_heif(out).top_level_images, 1);
}

// The nclx box says what the samples mean, so it is no metadata: a Display P3 picture stays
// one in its copy, which readers would otherwise show as sRGB.
TEST(ImagePixels, HeifKeepsTheColourItsNclxBoxSignals)
{
    for (bool const avif : {false, true}) {
        SCOPED_TRACE(avif ? "AVIF" : "HEIC");
        auto const source = make_heif({.avif = avif, .nclx_primaries = 12, .nclx_transfer = 13});
        // The source must itself signal primaries 12, so the checks on the copy below mean
        // something.
        ASSERT_EQ(read_heif(source).nclx_primaries, 12);
        auto const [out, report] = strip_metadata(avif ? "photo.avif" : "photo.heic", source);
        // Nothing is reported removed, because the nclx box is not counted as metadata.
        EXPECT_THAT(report.removed, IsEmpty());
        auto const clean = read_heif(out);
        EXPECT_EQ(clean.nclx_primaries, 12);
        EXPECT_EQ(clean.nclx_transfer, 13);
    }
}

}  // namespace
}  // namespace korvello::metadata
