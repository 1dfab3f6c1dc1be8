// What the image cleaner reports for each format, in order, and that the copy holds none of it.
#include "metadata/image.h"

#include "fixtures/heif.h"
#include "fixtures/image_formats.h"
#include "fixtures/images.h"
#include "fixtures/strip.h"
#include "image_checks.h"
#include "metadata/codec/formats.h"
#include "metadata/families.h"
#include "metadata/metadata.h"
#include "support/process.h"
#include "support/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace korvello::metadata {
namespace {
using fixtures::strip_image;
using fixtures::strip_metadata;

using namespace fixtures;
using codec::Image;
using codec::Mode;
using testing::ElementsAre;
using testing::IsEmpty;

// Strips the shared dirty JPEG fixture and checks the report entries in their fixed order, that
// the output is a bare JPEG, and that a second pass over the output finds nothing more to remove.
TEST(ImageReport, DirtyJpegReportsInOrderAndComesOutBare)
{
    auto const clean = strip_image(fixtures::dirty_jpeg());
    EXPECT_EQ(clean.report.type, "image");
    // The EXIF entry carries its tag count, and the GPS entry follows it as a separate item rather
    // than being folded into the count.
    EXPECT_THAT(clean.report.removed, ElementsAre("EXIF (12 tags)", "GPS location",
                                                  "ICC color profile", "XMP metadata", "comment"));
    expect_bare_jpeg(clean.data);
    // Cleaning the cleaned bytes again must report nothing; a leftover block would show up here as
    // a non-empty list.
    EXPECT_THAT(strip_image(clean.data).report.removed, IsEmpty());
}

// One APP13 case: label becomes the generated test name, resources is the block data after the
// signature, and removed is the exact report expected for it.
struct PhotoshopCase {
    std::string_view label;
    std::string resources;  // after "Photoshop 3.0\0"
    std::vector<std::string> removed;
};
class PhotoshopSegment : public testing::TestWithParam<PhotoshopCase> {};

// Only the IPTC resource counts. An empty IPTC block, a block running past the segment, a name cut
// short or plain garbage must report nothing, yet the output must still be a bare JPEG.
TEST_P(PhotoshopSegment, NamesTheIptcItHolds)
{
    // An 8x8 JPEG with no extra segments, so the APP13 added below is the only metadata it holds.
    auto const base = fixtures::jpeg_file(8, 8, fixtures::photo_rgb(8, 8), {});
    // 0xED is the APP13 marker. The explicit length of 14 keeps the signature's trailing NUL,
    // which the char-pointer constructor would drop.
    auto const segment = fixtures::jpeg_segment(
        0xED, bytes(std::string{"Photoshop 3.0\0", 14} + GetParam().resources));
    auto const clean = strip_image(fixtures::with_segments(base, {segment}));
    EXPECT_EQ(clean.report.removed, GetParam().removed);
    expect_bare_jpeg(clean.data);
}

// Built with an explicit length of 15 (five header bytes plus the ten-character name) so the
// embedded zero byte is kept rather than ending the string.
std::string const IPTC_BYLINE{"\x1C\x02\x50\x00\x0AJo Example", 15};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Resources, PhotoshopSegment, testing::Values(
    PhotoshopCase{"Iptc", photoshop_resource(0x0404, "", IPTC_BYLINE), {"IPTC metadata"}},
    PhotoshopCase{"IptcAfterANamedBlock",
                  photoshop_resource(0x03ED, "Resolution", std::string(16, '\1')) +
                      photoshop_resource(0x0404, "x", IPTC_BYLINE),
                  {"IPTC metadata"}},
    PhotoshopCase{"ResolutionOnlyIsNoIptc", photoshop_resource(0x03ED, "", std::string(16, '\1')), {}},
    PhotoshopCase{"EmptyIptcIsNone", photoshop_resource(0x0404, "", ""), {}},
    PhotoshopCase{"BlockRunningPastTheSegment",
                  photoshop_resource(0x03ED, "", std::string(16, '\1')).substr(0, 14) +
                      photoshop_resource(0x0404, "", IPTC_BYLINE),
                  {}},
    PhotoshopCase{"CutInsideItsName", std::string{"8BIM\x04\x04\x20" "abcdefgh", 15}, {}},
    PhotoshopCase{"NotAResourceBlock", "garbage", {}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(ImageReport, DirtyPngReportsInOrderAndComesOutBare)
{
    auto const clean = strip_image(fixtures::dirty_png());
    // Text chunks are reported by keyword as "text:<key>", after the EXIF, GPS, ICC and XMP
    // entries.
    EXPECT_THAT(clean.report.removed,
                ElementsAre("EXIF (12 tags)", "GPS location", "ICC color profile", "XMP metadata",
                            "text:Author", "text:Description", "text:Software", "text:Comment",
                            "text:Creation Time"));
    // Every ancillary chunk is dropped; only the header, the pixel data and the end chunk survive.
    EXPECT_THAT(chunk_types(clean.data), ElementsAre("IHDR", "IDAT", "IEND"));
    EXPECT_THAT(strip_image(clean.data).report.removed, IsEmpty());
}

TEST(ImageReport, PngTextKeysAndXmpAloneAreReported)
{
    auto const png =
        fixtures::png_pattern(0, 8, 3, 3, false,
                              {fixtures::text_chunk("Software", "x"),
                               fixtures::itxt_chunk("XML:com.adobe.xmp", "<x:xmpmeta/>", true)});
    // The tEXt chunk comes before the iTXt in the file, yet XMP is reported first, so the report
    // order is fixed and not file order.
    EXPECT_THAT(strip_image(png.file).report.removed, ElementsAre("XMP metadata", "text:Software"));
}

TEST(ImageReport, EmptyXmpTextIsNotReported)
{
    // An XMP keyword with empty text is treated as holding no XMP.
    auto const png =
        fixtures::png_pattern(0, 8, 3, 3, false, {fixtures::text_chunk("XML:com.adobe.xmp", "")});
    EXPECT_THAT(strip_image(png.file).report.removed, IsEmpty());
}

TEST(ImageReport, CompressedTextBombIsReportedWithoutInflatingIt)
{
    // 64 MiB of zeros deflate to about 64 KiB; the keyword must still be reported.
    Bytes compressed(1 << 19);
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    // One MiB of zeros fed 64 times gives 64 MiB of input.
    Bytes const zeros(1 << 20);
    z.next_out = compressed.data();
    // A single 512 KiB output buffer is given once; if the compressed stream did not fit, the
    // final call would not return Z_STREAM_END and the assertion would stop the test.
    z.avail_out = static_cast<uInt>(compressed.size());
    // Calls 0 to 62 use Z_NO_FLUSH and must return Z_OK; call 63 uses Z_FINISH to close the
    // stream.
    for (int i = 0; i < 64; ++i) {
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        ASSERT_EQ(deflate(&z, i == 63 ? Z_FINISH : Z_NO_FLUSH), i == 63 ? Z_STREAM_END : Z_OK);
    }
    // Trims the buffer to the bytes deflate actually wrote.
    compressed.resize(z.total_out);
    deflateEnd(&z);
    // A zTXt body: the 7-character keyword, its NUL separator and a zero compression-method byte
    // (9 bytes), followed by the compressed text.
    Bytes ztxt = bytes(std::string_view{"Comment\0\0", 9});
    ztxt.insert(ztxt.end(), compressed.begin(), compressed.end());
    // An iTXt body: the 17-character keyword and its NUL, compression flag 1, method 0, then NULs
    // ending the empty language tag and translated keyword (22 bytes), followed by the compressed
    // text.
    Bytes itxt = bytes(std::string_view{"XML:com.adobe.xmp\0\1\0\0\0", 22});
    itxt.insert(itxt.end(), compressed.begin(), compressed.end());
    auto const png = fixtures::png_pattern(
        2, 8, 4, 4, false, {fixtures::png_chunk("zTXt", ztxt), fixtures::png_chunk("iTXt", itxt)});
    auto const clean = strip_image(png.file);
    // Both keywords are reported even though neither text is inflated; this is what the test name
    // means by not inflating the bomb.
    EXPECT_THAT(clean.report.removed, ElementsAre("XMP metadata", "text:Comment"));
    EXPECT_THAT(chunk_types(clean.data), ElementsAre("IHDR", "IDAT", "IEND"));
}

struct ItemsCase {
    std::string_view label;
    codec::Items items;
    std::vector<std::string> expected;
};
class Report : public testing::TestWithParam<ItemsCase> {};

// Feeds a hand-built item set straight to _image_report, so the report rules are checked without
// any file format.
TEST_P(Report, FollowsTheItems)
{
    codec::Decoded img;
    // Only items is set; the rest of the decoded image stays default.
    img.items = GetParam().items;
    EXPECT_EQ(_image_report(img), GetParam().expected);
}

// Wraps a raw EXIF block as the only item. The cases pass an unreadable block and a little-endian
// TIFF header whose first directory has zero entries, and both must report nothing.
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
        ItemsCase{"Nothing", {}, {}},
        ItemsCase{"UnreadableExifCountsAsNone", exif_items(bytes("Exif\0\0garbage")), {}},
        ItemsCase{
            "EmptyDirectoryCountsAsNone", exif_items({'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}), {}},
        ItemsCase{"ExifWithoutGps",
                   exif_items(fixtures::exif_block({.entries = 5, .gps = false})),
                   {"EXIF (5 tags)"}},
        ItemsCase{"TiffDirectoryCount",
                   [] {
                       codec::Items i;
                       // A directory entry count with no EXIF block still yields an "EXIF (9
                       // tags)" entry, and the GPS flag adds its own entry.
                       i.ifd0_entries = 9;
                       i.ifd0_has_gps = true;
                       return i;
                   }(),
                   {"EXIF (9 tags)", "GPS location"}},
        ItemsCase{"EmptyCommentCounts",
                   [] {
                       codec::Items i;
                       // The flag alone reports a comment, even when the comment is empty.
                       i.has_comment = true;
                       return i;
                   }(),
                   {"comment"}},
        ItemsCase{"TextKeysInReportOrderCaseKept",
                   [] {
                       codec::Items i;
                       // Only "Author" and "Creation Time" are expected, with Author first even
                       // though it is listed later; lowercase "comment" and "Title" are not
                       // reported.
                       i.text_keys = {"Creation Time", "comment", "Author", "Title"};
                       return i;
                   }(),
                   {"text:Author", "text:Creation Time"}},
        ItemsCase{"IptcAfterXmp",
                   [] {
                       codec::Items i;
                       i.has_iptc = true;
                       // A one-byte XMP block counts as present, and the expected order is XMP,
                       // IPTC, then comment.
                       i.xmp = {1};
                       i.has_comment = true;
                       return i;
                   }(),
                   {"XMP metadata", "IPTC metadata", "comment"}},
        ItemsCase{"FramesLast",
                   [] {
                       codec::Items i;
                       // With two frames, the FLATTENED entry is expected after the ICC entry, at
                       // the end of the report.
                       i.frames = 2;
                       i.icc = {1};
                       return i;
                   }(),
                   {"ICC color profile", FLATTENED}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

struct ReportCase {
    std::string label;
    // A factory, so each case builds its source only when its test runs.
    std::function<Bytes()> make;
    std::vector<std::string> report;
};
class FormatReport : public testing::TestWithParam<ReportCase> {};

TEST_P(FormatReport, ReportsInOrderLeavesNothingAndCleansToNothing)
{
    auto const& c = GetParam();
    auto const source = c.make();
    // Each format goes through the same route: strip, check type and exact report, scan for
    // leftovers, then strip again.
    auto const result = fixtures::strip_image(source);
    EXPECT_EQ(result.report.type, "image");
    EXPECT_EQ(result.report.removed, c.report);
    EXPECT_THAT(leftovers(result.data), IsEmpty());
    auto const again = fixtures::strip_image(result.data).report;
    // The second pass must mark the input already clean, and its removed list, filtered through
    // found_in, must be empty.
    EXPECT_TRUE(again.already_clean);
    EXPECT_THAT(found_in(again.removed), IsEmpty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatReport,
    testing::Values(
        ReportCase{"TiffFirstDirectory",
                   [] { return dirty_tiff(1); },
                   {"EXIF (10 tags)", "GPS location", "ICC color profile", "XMP metadata"}},
        ReportCase{
            "TiffMultiPage",
            [] { return dirty_tiff(3); },
            {"EXIF (10 tags)", "GPS location", "ICC color profile", "XMP metadata", "3 pages kept"}},
        ReportCase{"TiffBare", [] { return tiff_file({pattern(Mode::L, 4, 4)}); }, {}},
        ReportCase{"WebpLossy",
                   [] { return dirty_webp({pattern(Mode::RGB, 8, 6)}, false); },
                   {"EXIF (5 tags)", "GPS location", "ICC color profile", "XMP metadata"}},
        ReportCase{"WebpLosslessAlpha",
                   [] { return dirty_webp({pattern(Mode::RGBA, 8, 6)}, true); },
                   {"EXIF (5 tags)", "GPS location", "ICC color profile", "XMP metadata"}},
        ReportCase{
            "WebpAnimated",
            [] {
                // The second frame is the reversed pattern, so the two frames differ; the report
                // must end with the kept-animation entry giving the frame count.
                return dirty_webp({pattern(Mode::RGBA, 8, 6), reversed(pattern(Mode::RGBA, 8, 6))}, true);
            },
            {"EXIF (5 tags)", "GPS location", "ICC color profile", "XMP metadata",
             "animation kept (2 frames)"}},
        ReportCase{"WebpBare",
                   [] { return webp_file({.frames = {pattern(Mode::RGB, 8, 6)}, .lossless = true}); },
                   {}},
        ReportCase{"JxlLosslessBoxes",
                   [] { return jxl_file({.image = pattern(Mode::RGB, 8, 6), .exif = exif_block(5, true), .xmp = xmp_packet()}); },
                   {"EXIF (5 tags)", "GPS location", "XMP metadata"}},
        ReportCase{"JxlLossyCompressedBoxes",
                   [] {
                       // A lossy image whose four-tag EXIF block has no GPS, with compressed
                       // boxes, so only EXIF and XMP are expected.
                       return jxl_file({.image = pattern(Mode::RGBA, 8, 6), .lossless = false, .exif = exif_block(4, false),
                                        .xmp = xmp_packet(), .compress_boxes = true});
                   },
                   {"EXIF (4 tags)", "XMP metadata"}},
        ReportCase{"JxlBare", [] { return jxl_file({.image = pattern(Mode::L, 8, 6)}); }, {}},
        ReportCase{"GifCommentAfterImage",
                   [] {
                       auto s = gif_of({pattern(Mode::P, 7, 5)});
                       // A comment placed after the image data must still be found, and it is
                       // reported after XMP.
                       s.comment_after = true;
                       s.xmp = true;
                       return gif_file(s);
                   },
                   {"XMP metadata", "comment"}},
        ReportCase{"GifAnimated",
                   [] {
                       auto s = gif_of({pattern(Mode::P, 7, 5), pattern(Mode::P, 7, 5, 8)});
                       // Here the comment comes before the frames; the animation entry still comes
                       // last.
                       s.comment_before = true;
                       return gif_file(s);
                   },
                   {"comment", "animation kept (2 frames)"}},
        ReportCase{"GifBare", [] { return gif_file(gif_of({pattern(Mode::P, 7, 5)})); }, {}},
        ReportCase{"BmpEmbeddedProfile",
                   [] {
                       // Only the embedded-profile flag is set among the metadata options, so the
                       // ICC entry is the whole report.
                       return bmp_file({pattern(Mode::RGB, 5, 3), 24, 0, {}, false, true});
                   },
                   {"ICC color profile"}},
        ReportCase{"BmpBare", [] { return bmp_file({pattern(Mode::RGB, 5, 3)}); }, {}}),
    [](auto const& test) { return test.param.label; });
// clang-format on

TEST(ImageReport, HeicReportsTheMetadataInOrderAndLeavesItBehind)
{
    auto const source = make_heif({.exif = true, .xmp = true, .icc = true, .thumbnail = true});
    // Confirms the source really has a thumbnail, so that the zero thumbnails checked after
    // cleaning shows one was dropped.
    ASSERT_EQ(read_heif(source).thumbnails, 1);
    auto const [out, report] = strip_metadata("IMG_0001.HEIC", source);

    EXPECT_EQ(report.type, "image");
    EXPECT_THAT(report.removed,
                ElementsAre("EXIF (3 tags)", "GPS location", "ICC color profile", "XMP metadata"));

    auto const clean = read_heif(out);
    EXPECT_EQ(clean.major_brand, "heic");
    // The cleaned HEIC must have no metadata items, no ICC data, no thumbnail and no depth image,
    // and must keep exactly one top-level image under the heic brand.
    EXPECT_EQ(clean.metadata_items, 0);
    EXPECT_EQ(clean.icc_size, 0u);
    EXPECT_EQ(clean.top_level_images, 1);
    EXPECT_EQ(clean.thumbnails, 0);
    EXPECT_EQ(clean.depth_images, 0);
    auto const original = read_heif(source);
    ASSERT_EQ(clean.width, original.width);
    ASSERT_EQ(clean.height, original.height);
    // Pixels are compared by a PSNR floor rather than exact equality, after the width and height
    // are confirmed to match.
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, original.rgba), MIN_PSNR);

    // A second pass must find nothing more to remove.
    EXPECT_THAT(strip_metadata("again.heic", out).report.removed, IsEmpty());
}

// The engine's own AVIF encode of the pixels `source` decodes to, at its chosen settings.
Bytes reencoded_avif(Bytes const& source)
{
    auto const decoded = codec::decode(source);
    codec::EncodeOptions options;
    // Carries over the hints from decoding the source, so the reference encode uses the settings
    // the engine picks for this input.
    options.hints = decoded.hints;
    return codec::encode_avif(decoded.image, options);
}

TEST(ImageReport, AvifComesOutAsAvifWithNothingButThePicture)
{
    auto const source = make_heif({.avif = true, .exif = true, .xmp = true});
    auto const [out, report] = strip_metadata("photo.avif", source);
    EXPECT_THAT(report.removed, ElementsAre("EXIF (3 tags)", "GPS location", "XMP metadata"));

    auto const clean = read_heif(out);
    EXPECT_EQ(clean.major_brand, "avif");
    EXPECT_EQ(clean.metadata_items, 0);
    EXPECT_EQ(clean.icc_size, 0u);
    auto const original = read_heif(source);
    ASSERT_EQ(clean.rgba.size(), original.rgba.size());
    // The reference is what the engine's own AVIF encoder produces from the same pixels.
    auto const reference = read_heif(reencoded_avif(source));
    // The cleaned output's PSNR must be within 1 dB of the reference's, so cleaning costs no more
    // quality than that encode does; a separate floor applies as well.
    EXPECT_NEAR(fixtures::psnr_rgb(clean.rgba, original.rgba),
                fixtures::psnr_rgb(reference.rgba, original.rgba), 1.0);
    EXPECT_GE(fixtures::psnr_rgb(clean.rgba, original.rgba), AVIF_MIN_PSNR);
    EXPECT_THAT(strip_metadata("again.avif", out).report.removed, IsEmpty());

    // A decoder outside the engine reads it too.
    if (support::find_program("heif-convert").empty()) {
        // The external decode check needs this program, so the test is skipped rather than failed
        // when it is absent.
        GTEST_SKIP() << "heif-convert is not installed";
    }
    // The scratch directory under the system temp directory holds the input and output files for
    // the outside decoder.
    support::ScratchDir const dir{std::filesystem::temp_directory_path()};
    auto const in = dir.path() / "clean.avif";
    std::FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The whole buffer must be written before the process runs, or the decoder would see a
    // truncated file.
    ASSERT_EQ(std::fwrite(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    auto const run =
        support::run_process({"heif-convert", in.string(), (dir.path() / "clean.png").string()},
                             std::chrono::seconds(60));
    // Success needs both a zero exit status and the PNG file actually being written.
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "clean.png"));
}

}  // namespace
}  // namespace korvello::metadata
