#include "metadata/image.h"

#include "fixtures/images.h"
#include "fixtures/strip.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>

namespace korvello::metadata {
namespace {
using fixtures::strip_image;

using codec::Image;
using codec::Mode;
using codec::Rgb;
using fixtures::bytes;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StrEq;
using testing::ThrowsMessage;

constexpr char const* UNREADABLE = "Could not read this image file.";
constexpr char const* TOO_LARGE = "Image is too large to process safely.";
constexpr char const* FLATTENED = "(animated → flattened to first frame)";

// Metadata a JPEG may not carry after cleaning: every APPn but JFIF's APP0, and comments.
void expect_bare_jpeg(Bytes const& jpeg)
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

std::vector<std::string> chunk_types(Bytes const& png)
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
FrameFacts frame_facts(Bytes const& jpeg)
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

Rgb pixel_at(Image const& img, std::uint32_t x, std::uint32_t y)
{
    auto const* p = &img.pixels.at((std::size_t{y} * img.width + x) * 3);
    return {p[0], p[1], p[2]};
}

void expect_near(Rgb actual, Rgb expected, int tolerance = 4)
{
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

TEST(ImageCleaner, DirtyJpegReportsInOrderAndComesOutBare)
{
    auto const clean = strip_image(fixtures::dirty_jpeg());
    EXPECT_EQ(clean.report.type, "image");
    EXPECT_THAT(clean.report.removed, ElementsAre("EXIF (12 tags)", "GPS location",
                                                  "ICC color profile", "XMP metadata", "comment"));
    expect_bare_jpeg(clean.data);
    EXPECT_THAT(strip_image(clean.data).report.removed, IsEmpty());
}

TEST(ImageCleaner, JpegIsRewrittenAsRgbAtQuality95)
{
    auto const clean = strip_image(fixtures::dirty_jpeg());
    auto const facts = frame_facts(clean.data);
    EXPECT_EQ(facts.components, 3);
    EXPECT_EQ(facts.first_quantiser, 2);  // 16 scaled for quality 95
    expect_near(pixel_at(codec::decode(clean.data).image, 8, 8), {200, 40, 40});
}

TEST(ImageCleaner, GreyJpegComesOutAsRgb)
{
    Bytes const grey(16 * 16, 90);
    auto const clean = strip_image(fixtures::jpeg_image(Mode::L, 16, 16, grey));
    EXPECT_EQ(frame_facts(clean.data).components, 3);
    auto const decoded = codec::decode(clean.data);
    EXPECT_EQ(decoded.image.mode, Mode::RGB);
    expect_near(pixel_at(decoded.image, 3, 3), {90, 90, 90});
}

struct CmykCase {
    std::string_view label;
    bool adobe;
};
class CmykJpeg : public testing::TestWithParam<CmykCase> {};

TEST_P(CmykJpeg, ComesOutInItsOwnColours)
{
    // Quadrants of cyan, magenta, yellow and half black, as inks (0 = none).
    Bytes cmyk;
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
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

TEST(ImageCleaner, JpegWriterRefusesWhatJpegCannotHold)
{
    Image wide;
    wide.mode = Mode::RGB;
    wide.width = 70000;  // beyond JPEG's 65,535
    wide.height = 1;
    wide.pixels.resize(70000 * 3);
    EXPECT_THROW(codec::encode_jpeg(wide, {}), std::runtime_error);
    Image rgba;
    rgba.mode = Mode::RGBA;
    rgba.width = rgba.height = 1;
    rgba.pixels.resize(4);
    EXPECT_THROW(codec::encode_jpeg(rgba, {}), std::runtime_error);
}

TEST(ImageCleaner, MultiPictureJpegBecomesOneImageAtDefaultQuality)
{
    auto const clean = strip_image(fixtures::mpo_file());
    ASSERT_FALSE(clean.report.removed.empty());
    EXPECT_EQ(clean.report.removed.back(), FLATTENED);
    expect_bare_jpeg(clean.data);
    EXPECT_EQ(frame_facts(clean.data).first_quantiser, 8);  // 16 scaled for quality 75
    expect_near(pixel_at(codec::decode(clean.data).image, 8, 8), {220, 30, 30});
    EXPECT_THAT(strip_image(clean.data).report.removed, IsEmpty());
}

TEST(ImageCleaner, JpegWithOneMpfImageStaysJpeg)
{
    auto mpo = fixtures::mpo_file();
    // NumberOfImages sits after "MPF\0", the TIFF header, the count and one entry.
    auto const id = bytes(std::string_view{"MPF\0", 4});
    auto const mpf = std::search(mpo.begin(), mpo.end(), id.begin(), id.end());
    auto const count = static_cast<std::size_t>(mpf - mpo.begin()) + 4 + 8 + 2 + 12 + 8;
    ASSERT_EQ(mpo.at(count + 3), 2);
    mpo[count + 3] = 1;
    auto const clean = strip_image(mpo);
    EXPECT_THAT(clean.report.removed, IsEmpty());
    EXPECT_EQ(frame_facts(clean.data).first_quantiser, 2);
}

// A Photoshop resource block: "8BIM", its id, a Pascal name padded to even, the data's length
// and the data padded to even.
std::string resource(unsigned id, std::string const& name, std::string const& data)
{
    std::string out = "8BIM";
    out += static_cast<char>(id >> 8);
    out += static_cast<char>(id & 0xFF);
    out += static_cast<char>(name.size());
    out += name;
    if (name.size() % 2 == 0) {
        out += '\0';
    }
    for (int shift : {24, 16, 8, 0}) {
        out += static_cast<char>(data.size() >> shift & 0xFF);
    }
    out += data;
    if (data.size() % 2 == 1) {
        out += '\0';
    }
    return out;
}

struct PhotoshopCase {
    std::string_view label;
    std::string resources;  // after "Photoshop 3.0\0"
    std::vector<std::string> removed;
};
class PhotoshopSegment : public testing::TestWithParam<PhotoshopCase> {};

TEST_P(PhotoshopSegment, NamesTheIptcItHolds)
{
    auto const base = fixtures::jpeg_file(8, 8, fixtures::photo_rgb(8, 8), {});
    auto const segment = fixtures::jpeg_segment(
        0xED, bytes(std::string{"Photoshop 3.0\0", 14} + GetParam().resources));
    auto const clean = strip_image(fixtures::with_segments(base, {segment}));
    EXPECT_EQ(clean.report.removed, GetParam().removed);
    expect_bare_jpeg(clean.data);
}

std::string const IPTC_BYLINE{"\x1C\x02\x50\x00\x0AJo Example", 15};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Resources, PhotoshopSegment, testing::Values(
    PhotoshopCase{"Iptc", resource(0x0404, "", IPTC_BYLINE), {"IPTC metadata"}},
    PhotoshopCase{"IptcAfterANamedBlock",
                  resource(0x03ED, "Resolution", std::string(16, '\1')) +
                      resource(0x0404, "x", IPTC_BYLINE),
                  {"IPTC metadata"}},
    PhotoshopCase{"ResolutionOnlyIsNoIptc", resource(0x03ED, "", std::string(16, '\1')), {}},
    PhotoshopCase{"EmptyIptcIsNone", resource(0x0404, "", ""), {}},
    PhotoshopCase{"BlockRunningPastTheSegment",
                  resource(0x03ED, "", std::string(16, '\1')).substr(0, 14) +
                      resource(0x0404, "", IPTC_BYLINE),
                  {}},
    PhotoshopCase{"CutInsideItsName", std::string{"8BIM\x04\x04\x20" "abcdefgh", 15}, {}},
    PhotoshopCase{"NotAResourceBlock", "garbage", {}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(ImageCleaner, DirtyPngReportsInOrderAndComesOutBare)
{
    auto const clean = strip_image(fixtures::dirty_png());
    EXPECT_THAT(clean.report.removed,
                ElementsAre("EXIF (12 tags)", "GPS location", "ICC color profile", "XMP metadata",
                            "text:Author", "text:Description", "text:Software", "text:Comment",
                            "text:Creation Time"));
    EXPECT_THAT(chunk_types(clean.data), ElementsAre("IHDR", "IDAT", "IEND"));
    EXPECT_THAT(strip_image(clean.data).report.removed, IsEmpty());
}

TEST(ImageCleaner, PngTextKeysAndXmpAloneAreReported)
{
    auto const png =
        fixtures::png_pattern(0, 8, 3, 3, false,
                              {fixtures::text_chunk("Software", "x"),
                               fixtures::itxt_chunk("XML:com.adobe.xmp", "<x:xmpmeta/>", true)});
    EXPECT_THAT(strip_image(png.file).report.removed, ElementsAre("XMP metadata", "text:Software"));
}

TEST(ImageCleaner, EmptyXmpTextIsNotReported)
{
    auto const png =
        fixtures::png_pattern(0, 8, 3, 3, false, {fixtures::text_chunk("XML:com.adobe.xmp", "")});
    EXPECT_THAT(strip_image(png.file).report.removed, IsEmpty());
}

TEST(ImageCleaner, CompressedTextBombIsReportedWithoutInflatingIt)
{
    // 64 MiB of zeros deflate to about 64 KiB; the keyword must still be reported.
    Bytes compressed(1 << 19);
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    Bytes const zeros(1 << 20);
    z.next_out = compressed.data();
    z.avail_out = static_cast<uInt>(compressed.size());
    for (int i = 0; i < 64; ++i) {
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        ASSERT_EQ(deflate(&z, i == 63 ? Z_FINISH : Z_NO_FLUSH), i == 63 ? Z_STREAM_END : Z_OK);
    }
    compressed.resize(z.total_out);
    deflateEnd(&z);
    Bytes ztxt = bytes(std::string_view{"Comment\0\0", 9});
    ztxt.insert(ztxt.end(), compressed.begin(), compressed.end());
    Bytes itxt = bytes(std::string_view{"XML:com.adobe.xmp\0\1\0\0\0", 22});
    itxt.insert(itxt.end(), compressed.begin(), compressed.end());
    auto const png = fixtures::png_pattern(
        2, 8, 4, 4, false, {fixtures::png_chunk("zTXt", ztxt), fixtures::png_chunk("iTXt", itxt)});
    auto const clean = strip_image(png.file);
    EXPECT_THAT(clean.report.removed, ElementsAre("XMP metadata", "text:Comment"));
    EXPECT_THAT(chunk_types(clean.data), ElementsAre("IHDR", "IDAT", "IEND"));
}

TEST(ImageCleaner, AnimatedPngKeepsItsFirstFrame)
{
    auto const png = fixtures::png_pattern(2, 8, 4, 3, false, {fixtures::actl_chunk(3)});
    auto const clean = strip_image(png.file);
    EXPECT_THAT(clean.report.removed, ElementsAre(FLATTENED));
    EXPECT_THAT(chunk_types(clean.data), ElementsAre("IHDR", "IDAT", "IEND"));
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
    auto const png = fixtures::png_pattern(c.color_type, c.depth, 13, 5, c.transparency);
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
            return index < i.palette_alpha.size() ? i.palette_alpha[index] : 255;
        };
        EXPECT_EQ(alpha(out), alpha(expected));
    }
    EXPECT_EQ(out.transparent_key, expected.transparent_key);

    auto const chunks = fixtures::png_chunks(clean.data);
    for (auto const& chunk : chunks) {
        EXPECT_THAT(chunk.type, testing::AnyOf("IHDR", "PLTE", "tRNS", "IDAT", "IEND"));
    }
    ASSERT_FALSE(chunks.empty());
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

TEST(ImageCleaner, InterlacedPngPixelsComeThroughUnchanged)
{
    Bytes pixels(11 * 9);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 13);
    }
    auto const clean = strip_image(fixtures::interlaced_grey_png(11, 9, pixels));
    auto const out = codec::decode(clean.data).image;
    EXPECT_EQ(out.mode, Mode::L);
    EXPECT_EQ(out.pixels, pixels);
}

struct OrientationCase {
    int orientation;
    std::uint32_t width, height;
    Bytes pixels;  // as the viewer showed the stored 3 x 2 picture 1 2 3 / 4 5 6
};
class Orientation : public testing::TestWithParam<OrientationCase> {};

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
                             return "Orientation" + std::to_string(tc.param.orientation);
                         });
// clang-format on

TEST(ImageCleaner, JpegOrientationTurnsThePhoto)
{
    // Stored 32 x 16 with red on the left, blue on the right; 6 means "turn clockwise".
    auto const base = fixtures::jpeg_image(
        Mode::RGB, 32, 16,
        fixtures::quadrants(32, 16, {{{255, 0, 0}, {0, 0, 255}, {255, 0, 0}, {0, 0, 255}}}));
    auto const exif = fixtures::exif_block({.entries = 2, .gps = false, .orientation = 6});
    auto const clean = strip_image(fixtures::with_segments(base, {fixtures::exif_segment(exif)}));
    auto const out = codec::decode(clean.data).image;
    ASSERT_EQ(out.width, 16u);
    ASSERT_EQ(out.height, 32u);
    expect_near(pixel_at(out, 8, 4), {255, 0, 0}, 8);
    expect_near(pixel_at(out, 8, 28), {0, 0, 255}, 8);
}

// Both headers announce 12,000 x 11,000 pixels and carry only a few bytes of pixel data: a
// decoder that read on before checking would fail with the unreadable sentence instead.
Bytes huge_jpeg()
{
    auto jpeg = fixtures::jpeg_image(Mode::RGB, 16, 16, fixtures::solid_rgb(16, 16, {1, 2, 3}));
    Bytes const sof_marker{0xFF, 0xC0};
    auto const sof = std::search(jpeg.begin(), jpeg.end(), sof_marker.begin(), sof_marker.end());
    auto const at = static_cast<std::size_t>(sof - jpeg.begin()) + 5;
    jpeg.at(at) = 11000 >> 8, jpeg.at(at + 1) = 11000 & 0xFF;
    jpeg.at(at + 2) = 12000 >> 8, jpeg.at(at + 3) = 12000 & 0xFF;
    return jpeg;
}

Bytes huge_png()
{
    return fixtures::png_file({fixtures::ihdr(12000, 11000, 8, 2), fixtures::idat(Bytes(64)),
                               fixtures::png_chunk("IEND", {})});
}

TEST(ImageCleaner, OversizedHeadersAreRefusedBeforeDecoding)
{
    EXPECT_THAT([] { strip_image(huge_jpeg()); }, ThrowsMessage<ProcessingError>(StrEq(TOO_LARGE)));
    EXPECT_THAT([] { strip_image(huge_png()); }, ThrowsMessage<ProcessingError>(StrEq(TOO_LARGE)));
}

TEST(ImageCleaner, PixelGuardAllowsTwiceTheLimit)
{
    EXPECT_NO_THROW(codec::check_pixel_count(10000, 10000));
    EXPECT_NO_THROW(codec::check_pixel_count(128'000'000, 1));
    EXPECT_THROW(codec::check_pixel_count(128'000'001, 1), codec::TooLarge);
    EXPECT_THROW(codec::check_pixel_count(4'000'000'000, 4'000'000'000), codec::TooLarge);
    EXPECT_THROW(codec::check_pixel_count(0, 5), codec::Unreadable);
}

struct Damage {
    std::string_view label;
    Bytes (*make)();
};
class DamagedImage : public testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, IsUnreadable)
{
    EXPECT_THAT([&] { strip_image(GetParam().make()); },
                ThrowsMessage<ProcessingError>(StrEq(UNREADABLE)));
}

Bytes cut(Bytes data, std::size_t size)
{
    data.resize(size);
    return data;
}
std::size_t scan_start(Bytes const& jpeg)
{
    std::size_t pos = 2;
    for (auto const& s : fixtures::jpeg_segments(jpeg)) {
        pos += 4 + s.payload.size();
    }
    return pos;
}
std::size_t idat_middle(Bytes const& png)
{
    std::size_t pos = 8;
    for (auto const& c : fixtures::png_chunks(png)) {
        if (c.type == "IDAT") {
            return pos + 8 + c.data.size() / 2;
        }
        pos += 12 + c.data.size();
    }
    return 0;
}
Bytes noisy_jpeg()
{
    Bytes pixels(64 * 64 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 7919 % 251);
    }
    return fixtures::jpeg_image(Mode::RGB, 64, 64, pixels);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedImage,
    testing::Values(Damage{"Empty", [] { return Bytes{}; }},
                    Damage{"JpegMagicOnly", [] { return cut(fixtures::dirty_jpeg(), 3); }},
                    Damage{"JpegInsideExif", [] { return cut(fixtures::dirty_jpeg(), 40); }},
                    Damage{"JpegBeforeScan",
                           [] {
                               auto j = fixtures::dirty_jpeg();
                               return cut(j, scan_start(j) - 20);
                           }},
                    Damage{"JpegScanHeaderOnly",
                           [] {
                               auto j = noisy_jpeg();
                               return cut(j, scan_start(j));
                           }},
                    Damage{"JpegMidScan",
                           [] {
                               auto j = noisy_jpeg();
                               return cut(j, (scan_start(j) + j.size()) / 2);
                           }},
                    Damage{"JpegNoFrame", [] { return bytes("\xFF\xD8\xFF\xD9"); }},
                    Damage{"PdfNamedJpeg", [] { return bytes("%PDF-1.7\n"); }},
                    Damage{"PngSignatureOnly", [] { return cut(fixtures::dirty_png(), 8); }},
                    Damage{"PngInsideHeader", [] { return cut(fixtures::dirty_png(), 20); }},
                    Damage{"PngMidPixels",
                           [] {
                               auto p = fixtures::dirty_png();
                               return cut(p, idat_middle(p));
                           }},
                    Damage{"PngHeaderCrc",
                           [] {
                               auto p = fixtures::dirty_png();
                               p[29] ^= 1;
                               return p;
                           }},
                    Damage{"PngZeroWidth",
                           [] {
                               return fixtures::png_file({fixtures::ihdr(0, 4, 8, 0),
                                                          fixtures::idat(Bytes(4)),
                                                          fixtures::png_chunk("IEND", {})});
                           }},
                    Damage{"PngPaletteMissing",
                           [] {
                               return fixtures::png_file({fixtures::ihdr(2, 2, 8, 3),
                                                          fixtures::idat(Bytes(6)),
                                                          fixtures::png_chunk("IEND", {})});
                           }},
                    Damage{"PngPixelsMissing",
                           [] {
                               return fixtures::png_file({fixtures::ihdr(64, 64, 8, 2),
                                                          fixtures::idat(Bytes(10)),
                                                          fixtures::png_chunk("IEND", {})});
                           }}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(ImageCleaner, ProgressiveJpegIsReadUpToAReasonableScanCount)
{
    auto const clean = strip_image(fixtures::progressive_grey_jpeg(16, 16, 100));
    EXPECT_EQ(frame_facts(clean.data).components, 3);
    EXPECT_THAT([] { strip_image(fixtures::progressive_grey_jpeg(16, 16, 520)); },
                ThrowsMessage<ProcessingError>(StrEq(UNREADABLE)));
}

TEST(ImageCleaner, FilesMissingOnlyTheirEndAreCleaned)
{
    auto const jpeg = noisy_jpeg();
    EXPECT_NO_THROW(strip_image(cut(jpeg, jpeg.size() - 2)));
    auto const png = fixtures::dirty_png();
    EXPECT_NO_THROW(strip_image(cut(png, png.size() - 12)));
}

struct ReportCase {
    std::string_view label;
    codec::Items items;
    std::vector<std::string> expected;
};
class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, FollowsTheItems)
{
    codec::Decoded img;
    img.items = GetParam().items;
    EXPECT_EQ(_image_report(img), GetParam().expected);
}

codec::Items exif_items(Bytes block)
{
    codec::Items i;
    i.exif = std::move(block);
    return i;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, Report,
    testing::Values(
        ReportCase{"Nothing", {}, {}},
        ReportCase{"UnreadableExifCountsAsNone", exif_items(bytes("Exif\0\0garbage")), {}},
        ReportCase{
            "EmptyDirectoryCountsAsNone", exif_items({'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}), {}},
        ReportCase{"ExifWithoutGps",
                   exif_items(fixtures::exif_block({.entries = 5, .gps = false})),
                   {"EXIF (5 tags)"}},
        ReportCase{"TiffDirectoryCount",
                   [] {
                       codec::Items i;
                       i.ifd0_entries = 9;
                       i.ifd0_has_gps = true;
                       return i;
                   }(),
                   {"EXIF (9 tags)", "GPS location"}},
        ReportCase{"EmptyCommentCounts",
                   [] {
                       codec::Items i;
                       i.has_comment = true;
                       return i;
                   }(),
                   {"comment"}},
        ReportCase{"TextKeysInReportOrderCaseKept",
                   [] {
                       codec::Items i;
                       i.text_keys = {"Creation Time", "comment", "Author", "Title"};
                       return i;
                   }(),
                   {"text:Author", "text:Creation Time"}},
        ReportCase{"IptcAfterXmp",
                   [] {
                       codec::Items i;
                       i.has_iptc = true;
                       i.xmp = {1};
                       i.has_comment = true;
                       return i;
                   }(),
                   {"XMP metadata", "IPTC metadata", "comment"}},
        ReportCase{"FramesLast",
                   [] {
                       codec::Items i;
                       i.frames = 2;
                       i.icc = {1};
                       return i;
                   }(),
                   {"ICC color profile", FLATTENED}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata
