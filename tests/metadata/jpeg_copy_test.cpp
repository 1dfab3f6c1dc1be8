// The JPEG copy made from the source's own planes, beside the pixel route it replaces.
#include "metadata/image.h"

#include "fixtures/images.h"
#include "fixtures/strip.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace korvello::metadata {
namespace {
using fixtures::strip_image;

using codec::Image;
using codec::Mode;
using fixtures::bytes;
using fixtures::JpegRecipe;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StrEq;
using testing::ThrowsMessage;

using Sampling = std::array<int, 2>;

// Peak signal-to-noise ratio of `copy` against `reference` over every RGB sample, in dB.
double psnr(Image const& copy, Image const& reference)
{
    // Differences are summed over the reference's size. The copy is read through at(), so a
    // shorter copy throws instead of reading past its end; the caller asserts equal dimensions
    // first.
    double sum = 0;
    for (std::size_t i = 0; i < reference.pixels.size(); ++i) {
        int const d = int{copy.pixels.at(i)} - int{reference.pixels[i]};
        sum += d * d;
    }
    double const mse = sum / static_cast<double>(reference.pixels.size());
    // Identical pictures give an MSE of 0, so 99 dB is returned rather than dividing by zero.
    // Otherwise an MSE of 1, for one, gives 10·log10(65025) ≈ 48.1 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The stored RGB picture as a viewer shows it for EXIF `orientation`.
Image upright(Image const& stored, int orientation)
{
    // Orientations 5 to 8 swap the axes, so width and height trade places. A value of 1, or any
    // value outside 2 to 8, falls through the switch and copies the picture unchanged.
    bool const turned = orientation >= 5;
    Image out;
    out.mode = Mode::RGB;
    out.width = turned ? stored.height : stored.width;
    out.height = turned ? stored.width : stored.height;
    out.pixels.resize(stored.pixels.size());
    std::uint32_t const w = stored.width, h = stored.height;
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            // Each output pixel is fetched from the stored pixel it shows. For orientation 6 on a
            // 64×48 picture the output is 48×64, and output (0, 0) takes stored (0, 47): sx = y =
            // 0 and sy = h − 1 − x = 47, the bottom-left corner. The picture therefore turns a
            // quarter clockwise.
            std::uint32_t sx = x, sy = y;
            switch (orientation) {
            // clang-format off
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x, sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = h - 1 - x; break;
            case 7: sx = w - 1 - y, sy = h - 1 - x; break;
            case 8: sx = w - 1 - y, sy = x; break;
                // clang-format on
            }
            // Three bytes per pixel, so stored must be RGB. out.pixels has the same size because a
            // turn keeps the pixel count.
            std::memcpy(&out.pixels[(std::size_t{y} * out.width + x) * 3],
                        &stored.pixels[(std::size_t{sy} * w + sx) * 3], 3);
        }
    }
    return out;
}

// The copy as the cleaner made it before the planes: RGB pixels turned, chroma 4:2:0.
Bytes pixel_route_copy(Bytes const& file)
{
    // Decodes, turns with the codec's apply_orientation and encodes at quality 95. The test passes
    // the same quality to copy_jpeg_planes, so the two copies differ only in how they were made.
    auto source = codec::decode(file);
    auto const clean = codec::apply_orientation(std::move(source.image), source.orientation);
    codec::EncodeOptions options;
    options.jpeg_quality = 95;
    // A picture the turn leaves in another mode, such as grey, goes through to_rgb, so encode_jpeg
    // always receives RGB.
    return codec::encode_jpeg(clean.mode == Mode::RGB ? clean : codec::to_rgb(clean), options);
}

// Returns the first value of the first quantisation table. 0xDB is the DQT marker, and payload
// byte 0 holds the table's precision and id, so byte 1 is the table's first entry for 8-bit
// tables. A file without a DQT segment gives 0.
int first_quantiser(Bytes const& jpeg)
{
    for (auto const& s : fixtures::jpeg_segments(jpeg)) {
        if (s.marker == 0xDB) {
            return s.payload.at(1);
        }
    }
    return 0;
}

// Describes one source picture and what its copy must show. width, height and orientation shape
// both the fixture and the reference. planes is compared with whether copy_jpeg_planes gives a
// result. sampling is the first component's factors, and both chroma components are always
// expected at 1×1.
struct CopyCase {
    std::string_view label;
    JpegRecipe recipe{};
    std::uint32_t width = 64, height = 48;  // whole MCUs of every sampling
    int orientation = 1;
    bool planes = true;       // copied from the source's planes, not through RGB pixels
    Sampling sampling{2, 2};  // the copy's luma factors over chroma's
};
class JpegCopy : public testing::TestWithParam<CopyCase> {};

// The source always carries a three-entry EXIF block with GPS data and the case's orientation.
// That is why every case expects the labels EXIF (3 tags) and GPS location.
Bytes source_of(CopyCase const& c)
{
    auto const jpeg =
        fixtures::jpeg_file(c.width, c.height, fixtures::photo_rgb(c.width, c.height), c.recipe);
    auto const exif =
        fixtures::exif_block({.entries = 3, .gps = true, .orientation = c.orientation});
    return fixtures::with_segments(jpeg, {fixtures::exif_segment(exif)});
}

TEST_P(JpegCopy, IsUprightAndAtLeastAsCloseAsThePixelRoute)
{
    auto const& c = GetParam();
    auto const file = source_of(c);
    // Only whether the plane copy is possible is checked here. The bytes strip_image writes are
    // judged below by their pixels, whichever route it took.
    EXPECT_EQ(codec::copy_jpeg_planes(file, c.orientation, 95).has_value(), c.planes);

    auto const clean = strip_image(file);
    EXPECT_THAT(clean.report.removed, ElementsAre("EXIF (3 tags)", "GPS location"));
    // The reference is turned by upright(), defined in this file rather than in the codec. A
    // turning error shared by both codec routes therefore still shows as a low score.
    auto const reference = upright(fixtures::jpeg_rgb(file), c.orientation);
    auto const copy = fixtures::jpeg_rgb(clean.data);
    // Asserted rather than expected, because psnr() reads the copy at every reference index and a
    // smaller copy cannot supply them.
    ASSERT_EQ(copy.width, reference.width);
    ASSERT_EQ(copy.height, reference.height);
    double const copy_db = psnr(copy, reference);
    double const pixel_route_db = psnr(fixtures::jpeg_rgb(pixel_route_copy(file)), reference);
    EXPECT_GT(copy_db, 25.0) << "a wrong turn or colour space scores below 15";
    // The pixel route decodes, turns and re-encodes at the same quality, so the plane copy must
    // lose no more than it does.
    EXPECT_GE(copy_db, pixel_route_db);
    // Exactly three components are expected in every case, grey sources included.
    EXPECT_THAT(fixtures::jpeg_sampling(clean.data),
                ElementsAre(c.sampling, Sampling{1, 1}, Sampling{1, 1}));
    // At quality 95 libjpeg scales its base tables by 200 − 2·95 = 10%, and (16·10 + 50) / 100 = 2
    // in integer arithmetic.
    EXPECT_EQ(first_quantiser(clean.data), 2);  // 16 scaled for quality 95
}

JpegRecipe sampled(int h, int v) { return {.sampling = {h, v}}; }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sources, JpegCopy,
    testing::Values(
        CopyCase{.label = "S420"},
        CopyCase{.label = "S422", .recipe = sampled(2, 1), .sampling = {2, 1}},
        CopyCase{.label = "S444", .recipe = sampled(1, 1), .sampling = {1, 1}},
        CopyCase{.label = "S440", .recipe = sampled(1, 2), .sampling = {1, 2}},
        CopyCase{.label = "S411", .recipe = sampled(4, 1), .sampling = {4, 1}},
        CopyCase{.label = "Grey", .recipe = {.space = "grey"}},
        CopyCase{.label = "GreyOddSize", .recipe = {.space = "grey"}, .width = 61, .height = 45},
        CopyCase{.label = "GreyTurned", .recipe = {.space = "grey"}, .orientation = 6},
        // Stored as RGB: no planes to copy, and no chroma to subsample.
        CopyCase{.label = "Rgb", .recipe = {.space = "RGB"}, .planes = false, .sampling = {1, 1}},
        CopyCase{.label = "Orientation2", .orientation = 2},
        CopyCase{.label = "Orientation3", .orientation = 3},
        CopyCase{.label = "Orientation4", .orientation = 4},
        CopyCase{.label = "Orientation5", .orientation = 5},
        CopyCase{.label = "Orientation6", .orientation = 6},
        CopyCase{.label = "Orientation7", .orientation = 7},
        CopyCase{.label = "Orientation8", .orientation = 8},
        // A quarter turn makes 4:2:2 into 4:4:0.
        CopyCase{.label = "S422Turned",
                 .recipe = sampled(2, 1),
                 .orientation = 6,
                 .sampling = {1, 2}},
        CopyCase{.label = "S440Transposed",
                 .recipe = sampled(1, 2),
                 .orientation = 5,
                 .sampling = {2, 1}},
        // 4:1:1 turned has no planes TurboJPEG names, nor a name for the pixel route.
        CopyCase{.label = "S411Turned", .recipe = sampled(4, 1), .orientation = 8,
                 .planes = false},
        CopyCase{.label = "S444Flipped", .recipe = sampled(1, 1), .orientation = 2,
                 .sampling = {1, 1}},
        // Partial MCUs: only a turn that leaves them at the right and bottom edges moves the
        // DCT blocks exactly; the decoded planes turn exactly while every chroma sample
        // covers whole luma samples.
        CopyCase{.label = "HalfMcuHeightTurned", .width = 64, .height = 40, .orientation = 6},
        CopyCase{.label = "EvenSizeUpsideDown", .width = 62, .height = 46, .orientation = 3},
        CopyCase{.label = "S422EvenSizeTurnedLeft",
                 .recipe = sampled(2, 1),
                 .width = 62,
                 .height = 46,
                 .orientation = 8,
                 .sampling = {1, 2}},
        CopyCase{.label = "GreyEvenSizeMirrored",
                 .recipe = {.space = "grey"},
                 .width = 62,
                 .height = 46,
                 .orientation = 4},
        CopyCase{.label = "GreyOddSizeTurned",
                 .recipe = {.space = "grey"},
                 .width = 61,
                 .height = 45,
                 .orientation = 6,
                 .planes = false},
        CopyCase{.label = "OddSize", .width = 61, .height = 45},
        CopyCase{.label = "OddSizeTransposed", .width = 61, .height = 45, .orientation = 5},
        CopyCase{.label = "OddSizeTurned", .width = 61, .height = 45, .orientation = 6,
                 .planes = false},
        CopyCase{.label = "OddSizeUpsideDown", .width = 61, .height = 45, .orientation = 3,
                 .planes = false},
        CopyCase{.label = "OddHeightMirrored", .width = 64, .height = 45, .orientation = 2},
        CopyCase{.label = "OddWidthTurnedLeft", .width = 61, .height = 48, .orientation = 8,
                 .planes = false},
        CopyCase{.label = "OddHeightTurnedLeft", .width = 64, .height = 45, .orientation = 8},
        CopyCase{.label = "Progressive", .recipe = {.progressive = true}},
        CopyCase{.label = "ProgressiveTurned", .recipe = {.progressive = true}, .orientation = 6},
        CopyCase{.label = "Arithmetic", .recipe = {.arithmetic = true}},
        CopyCase{.label = "ArithmeticUpsideDown", .recipe = {.arithmetic = true},
                 .orientation = 3},
        CopyCase{.label = "RestartsTurned",
                 .recipe = {.sampling = {2, 1}, .restart_rows = 1},
                 .orientation = 8,
                 .sampling = {1, 2}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

Bytes dirty_planar_jpeg()
{
    // Builds a 48×32 source carrying EXIF with orientation 6, an XMP packet and a COM segment
    // (0xFE is the JPEG comment marker).
    auto const jpeg = fixtures::jpeg_file(48, 32, fixtures::photo_rgb(48, 32), {});
    return fixtures::with_segments(
        jpeg, {fixtures::exif_segment(fixtures::exif_block({.orientation = 6})),
               fixtures::xmp_segment("<x:xmpmeta/>"), fixtures::jpeg_segment(0xFE, bytes("note"))});
}

TEST(JpegCopyReport, IsThePixelRoutesAndTheCopyIsBare)
{
    auto const file = dirty_planar_jpeg();
    // The plane route must be open for this file, so the report checked next is the one
    // strip_image gives when it copies planes.
    ASSERT_TRUE(codec::copy_jpeg_planes(file, 6, 95));
    auto const clean = strip_image(file);
    EXPECT_THAT(clean.report.removed,
                ElementsAre("EXIF (12 tags)", "GPS location", "XMP metadata", "comment"));
    // _image_report of the decoded file is the pixel route's report, so both routes must name the
    // same things in the same order.
    EXPECT_EQ(clean.report.removed, _image_report(codec::decode(file)));
    for (auto const& s : fixtures::jpeg_segments(clean.data)) {
        // A string_view built with an explicit length keeps the trailing NUL, which building one
        // from the literal alone would drop.
        bool const jfif = s.marker == 0xE0 && starts_with(s.payload, std::string_view{"JFIF\0", 5});
        // 0xE0 to 0xEF are APP0 to APP15. Only an APP0 holding JFIF may stay, and the failure
        // message prints the n of the APPn found.
        EXPECT_FALSE(s.marker >= 0xE0 && s.marker <= 0xEF && !jfif) << "APP" << s.marker - 0xE0;
        EXPECT_NE(s.marker, 0xFE) << "comment";
    }
    // The copy must end where its JPEG data ends, with no bytes after the end-of-image marker.
    EXPECT_EQ(fixtures::jpeg_end(clean.data), clean.data.size());
    EXPECT_THAT(strip_image(clean.data).report.removed, IsEmpty());
}

TEST(JpegCopyReport, ProfiledJpegKeepsItsReport)
{
    // A JPEG whose only addition is an ICC profile must still report the profile, whichever route
    // strip_image takes.
    auto const profiled =
        fixtures::with_segments(fixtures::jpeg_file(32, 32, fixtures::photo_rgb(32, 32), {}),
                                fixtures::icc_segments(Bytes(300, 7), 200));
    EXPECT_THAT(strip_image(profiled).report.removed, ElementsAre("ICC color profile"));
}

// Damage is judged as the pixel route always judged it: cut inside the coded data is
// unreadable, a missing end or a scrambled restart interval is still a picture.
struct DamageCase {
    // damage turns a valid 96×64 JPEG into a damaged one. readable says whether strip_image must
    // succeed or throw the read error.
    std::string_view label;
    JpegRecipe recipe;
    Bytes (*damage)(Bytes);
    bool readable;
};
class DamagedPlanarJpeg : public testing::TestWithParam<DamageCase> {};

// Returns the offset just past the last segment jpeg_segments lists. It counts the 2-byte SOI,
// then 2 marker bytes, 2 length bytes and the payload for each segment. A first APP0 with 14
// payload bytes, for one, ends at 2 + 4 + 14 = 20.
std::size_t scan_start(Bytes const& jpeg)
{
    std::size_t pos = 2;
    for (auto const& s : fixtures::jpeg_segments(jpeg)) {
        pos += 4 + s.payload.size();
    }
    return pos;
}

TEST_P(DamagedPlanarJpeg, IsJudgedByThePixelRoute)
{
    auto const& c = GetParam();
    auto const file = c.damage(fixtures::jpeg_file(96, 64, fixtures::photo_rgb(96, 64), c.recipe));
    if (!c.readable) {
        // An unreadable file must throw ProcessingError with exactly the pixel route's message.
        EXPECT_THAT([&] { strip_image(file); },
                    ThrowsMessage<ProcessingError>(StrEq("Could not read this image file.")));
        return;
    }
    auto const copy = fixtures::jpeg_rgb(strip_image(file).data);
    EXPECT_EQ(copy.width, 96u);
    EXPECT_EQ(copy.height, 64u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedPlanarJpeg,
    testing::Values(DamageCase{"CutMidScan", {},
                               [](Bytes j) {
                                   // Cuts the file halfway between scan_start and its end, inside
                                   // the coded data, which also drops the end marker.
                                   j.resize((scan_start(j) + j.size()) / 2);
                                   return j;
                               },
                               false},
                    DamageCase{"EndMarkerMissing", {},
                               [](Bytes j) {
                                   // Removes the last two bytes, the end-of-image marker, and
                                   // nothing else.
                                   j.resize(j.size() - 2);
                                   return j;
                               },
                               true},
                    DamageCase{"ProgressiveCutBetweenScans", {.progressive = true},
                               [](Bytes j) {
                                   // In entropy-coded data a 0xFF byte is followed by a stuffed
                                   // 0x00, so FF DA occurs only as a start-of-scan marker. Erasing
                                   // from the last one keeps every earlier scan whole.
                                   Bytes const sos{0xFF, 0xDA};
                                   auto const last = std::find_end(j.begin(), j.end(), sos.begin(),
                                                                   sos.end());
                                   j.erase(last, j.end());
                                   return j;
                               },
                               true},
                    DamageCase{"ScrambledRestartInterval", {.restart_rows = 1},
                               [](Bytes j) {
                                   // Overwrites 16 coded bytes starting 40 past scan_start, and
                                   // at() throws if the file is shorter. i * 37 % 255 is at most
                                   // 254, so no written byte is 0xFF and no false marker appears.
                                   // restart_rows = 1 gives the decoder a restart marker to resume
                                   // at.
                                   auto const at = scan_start(j) + 40;
                                   for (std::size_t i = at; i < at + 16; ++i) {
                                       j.at(i) = static_cast<std::uint8_t>(i * 37 % 255);
                                   }
                                   return j;
                               },
                               true}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(JpegCopy, YcckComesOutInItsOwnColours)
{
    Bytes inks;  // cyan left, half black right, as inks (0 = none)
    for (std::uint32_t i = 0; i < 32 * 32; ++i) {
        bool const left = i % 32 < 16;
        // Each pixel gets four ink samples. The first is 255 on the left half, the fourth is 128
        // on the right, and the middle two are always 0.
        for (int v : {left ? 255 : 0, 0, 0, left ? 0 : 128}) {
            inks.push_back(static_cast<std::uint8_t>(v));
        }
    }
    // The inks are stored as YCCK, which copy_jpeg_planes is expected to decline, so strip_image
    // must take the pixel route.
    auto const file = fixtures::jpeg_file(32, 32, inks, {.space = "YCCK"});
    EXPECT_FALSE(codec::copy_jpeg_planes(file, 1, 95));
    auto const out = fixtures::jpeg_rgb(strip_image(file).data);
    auto near = [&](std::uint32_t x, std::uint32_t y, std::array<int, 3> rgb) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Each channel may be off by 8. That absorbs lossy coding while still telling cyan
            // from grey.
            EXPECT_NEAR(out.pixels.at((y * 32 + x) * 3 + c), rgb[c], 8) << x << "," << y;
        }
    };
    // Point (6, 16) lies in the cyan half: no red, full green and full blue.
    near(6, 16, {0, 255, 255});
    // Point (26, 16) lies in the right half, where black ink of 128 leaves 255 − 128 = 127 in
    // every channel.
    near(26, 16, {127, 127, 127});
}

}  // namespace
}  // namespace korvello::metadata
