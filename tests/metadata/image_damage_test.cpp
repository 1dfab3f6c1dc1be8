// Damaged images of every format fail with the unreadable sentence; files missing only their
// end are cleaned.
#include "metadata/image.h"

#include "fixtures/heif.h"
#include "fixtures/image_formats.h"
#include "fixtures/images.h"
#include "image_checks.h"
#include "metadata/families.h"
#include "metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace korvello::metadata {
namespace {

using namespace fixtures;
using codec::Image;
using codec::Mode;
using testing::StrEq;
using testing::ThrowsMessage;

// One damaged input: label names the generated test, and make builds its bytes on each call, so a
// case that edits its bytes starts from a fresh file every time.
struct Damage {
    std::string label;
    std::function<Bytes()> make;
};
class DamagedImage : public testing::TestWithParam<Damage> {};

// Each Damage case, from both instantiations below, must make strip_image throw ProcessingError
// with a message exactly equal to UNREADABLE. Returning normally, or throwing any other type or
// message, fails the case.
TEST_P(DamagedImage, IsUnreadable)
{
    EXPECT_THAT([&] { strip_image(GetParam().make()); },
                ThrowsMessage<ProcessingError>(StrEq(UNREADABLE)));
}

// Returns the first size bytes of data. data is taken by value, so the caller's buffer stays whole
// and can be cut again.
Bytes cut(Bytes data, std::size_t size)
{
    data.resize(size);
    return data;
}
// Offset just past the last segment jpeg_segments reports, which the cases below treat as the
// start of the compressed scan. It starts at 2 for the start-of-image marker and adds 4 per
// segment for marker and length, plus the payload: payloads of 14 and 100 give 2 + 18 + 104 = 124.
std::size_t scan_start(Bytes const& jpeg)
{
    std::size_t pos = 2;
    for (auto const& s : fixtures::jpeg_segments(jpeg)) {
        pos += 4 + s.payload.size();
    }
    return pos;
}
// Offset halfway into the first IDAT's data. It counts 8 for the signature, 12 per earlier chunk
// for length, type and CRC plus that chunk's data, then 8 for the IDAT's own length and type.
// After a 13-byte IHDR, an IDAT of 100 bytes gives 8 + 25 + 8 + 50 = 91. It returns 0 when there
// is no IDAT, which cut turns into an empty file.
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
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Inputs, DamagedImage,
    testing::Values(Damage{"Empty", [] { return Bytes{}; }},
                    Damage{"JpegMagicOnly", [] { return cut(fixtures::dirty_jpeg(), 3); }},
                    Damage{"JpegInsideExif", [] { return cut(fixtures::dirty_jpeg(), 40); }},
                    Damage{"JpegBeforeScan",
                           [] {
                               auto j = fixtures::dirty_jpeg();
                               // Lands 20 bytes short of the scan, so the cut falls among the
                               // header segments.
                               return cut(j, scan_start(j) - 20);
                           }},
                    Damage{"JpegScanHeaderOnly",
                           [] {
                               auto j = noisy_jpeg();
                               // Keeps every segment up to the scan but not one byte of compressed
                               // data.
                               return cut(j, scan_start(j));
                           }},
                    Damage{"JpegMidScan",
                           [] {
                               auto j = noisy_jpeg();
                               // Halfway between the scan start and the file's end, so only part
                               // of the compressed data survives.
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
                               // Byte 29 is the first byte of IHDR's CRC: 8 signature bytes, then
                               // 4 length, 4 type and 13 data bytes. Flipping one bit makes the
                               // stored CRC disagree with the chunk.
                               p[29] ^= 1;
                               return p;
                           }},
                    Damage{"PngZeroWidth",
                           [] {
                               // Zero width, as the label says, inside otherwise ordinary IHDR,
                               // IDAT and IEND chunks.
                               return fixtures::png_file({fixtures::ihdr(0, 4, 8, 0),
                                                          fixtures::idat(Bytes(4)),
                                                          fixtures::png_chunk("IEND", {})});
                           }},
                    Damage{"PngPaletteMissing",
                           [] {
                               // A palette image, per its label, whose chunks include no PLTE for
                               // its indices to refer to.
                               return fixtures::png_file({fixtures::ihdr(2, 2, 8, 3),
                                                          fixtures::idat(Bytes(6)),
                                                          fixtures::png_chunk("IEND", {})});
                           }},
                    Damage{"PngPixelsMissing",
                           [] {
                               // 64 x 64 pixels of three 8-bit samples need 64 rows of 1 filter
                               // byte plus 192 sample bytes, 12,352 bytes once inflated. The IDAT
                               // carries only 10 bytes.
                               return fixtures::png_file({fixtures::ihdr(64, 64, 8, 2),
                                                          fixtures::idat(Bytes(10)),
                                                          fixtures::png_chunk("IEND", {})});
                           }}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

std::function<Bytes()> truncated(std::function<Bytes()> make, double keep)
{
    // Wraps a maker so the file is built and then cut to the fraction keep of its length, rounded
    // down by the cast: a 1,001-byte file at 0.5 keeps 500 bytes. The maker runs on every call, so
    // each test gets its own bytes.
    return [make, keep] {
        auto b = make();
        b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * keep));
        return b;
    };
}

Bytes plain_tiff() { return tiff_file(tiff_recipe(Mode::RGB, 5)); }
Bytes plain_webp() { return webp_file({.frames = {pattern(Mode::RGB, 32, 32)}}); }
Bytes plain_gif() { return gif_file(gif_of({pattern(Mode::P, 40, 30)})); }
Bytes plain_bmp() { return bmp_file(bmp_recipe(Mode::RGB, 24)); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Truncated, DamagedImage,
                         testing::Values(Damage{"TiffHeaderOnly", truncated(plain_tiff, 0.02)},
                                         Damage{"TiffHalf", truncated(plain_tiff, 0.5)},
                                         Damage{"WebpHeaderOnly", truncated(plain_webp, 0.1)},
                                         Damage{"WebpHalf", truncated(plain_webp, 0.5)},
                                         Damage{"GifScreenOnly",
                                                 [] {
                                                     auto b = plain_gif();
                                                     // Keeps the 13 bytes of signature and screen
                                                     // descriptor plus 48 more, 16 colour entries' worth.
                                                     // It then appends the 0x3B trailer, so the file ends
                                                     // as GIF requires but, per the label, holds nothing
                                                     // past the screen.
                                                     b.resize(13 + 48);
                                                     b.push_back(0x3B);
                                                     return b;
                                                 }},
                                         Damage{"GifHalf", truncated(plain_gif, 0.5)},
                                         Damage{"TiffTileFarBeyondImage",
                                                 [] {
                                                     // A hand-built header whose tile entries, per the
                                                     // case label, describe tiles far beyond the image's
                                                     // own size. It must fail as unreadable.
                                                     return handmade_tiff({{256, 3, 2},
                                                                           {257, 3, 2},
                                                                           {258, 3, 8},
                                                                           {259, 3, 1},
                                                                           {262, 3, 1},
                                                                           {277, 3, 1},
                                                                           {322, 3, 8192},
                                                                           {323, 3, 8192},
                                                                           {324, 4, 200},
                                                                           {325, 4, 64}});
                                                 }},
                                         Damage{"BmpHeaderOnly", truncated(plain_bmp, 0.1)},
                                         Damage{"BmpHalf", truncated(plain_bmp, 0.5)},
                                         Damage{"BmpRleWithoutEnd",
                                                 [] {
                                                     auto b = bmp_file(bmp_recipe(Mode::P, 8, 1));
                                                     // Dropping the final 20 bytes leaves the run-length
                                                     // data without its end, as the label says.
                                                     b.resize(b.size() - 20);
                                                     return b;
                                                 }},
                                         Damage{"WebpWrongFourcc",
                                                 [] {
                                                     auto b = plain_webp();
                                                     // Bytes 8 to 11 hold the WEBP form type after "RIFF"
                                                     // and the 4-byte size. Replacing the last of them
                                                     // means the container no longer reads as WebP.
                                                     b[11] = 'Q';
                                                     return b;
                                                 }}),
                         [](auto const& test) { return test.param.label; });
// clang-format on

TEST(ImageDamage, ProgressiveJpegIsReadUpToAReasonableScanCount)
{
    // A 100-scan progressive file is within the limit, and its copy has 3 components even though
    // the source is grey. The same picture with 520 scans must be refused as unreadable.
    auto const clean = strip_image(fixtures::progressive_grey_jpeg(16, 16, 100));
    EXPECT_EQ(frame_facts(clean.data).components, 3);
    EXPECT_THAT([] { strip_image(fixtures::progressive_grey_jpeg(16, 16, 520)); },
                ThrowsMessage<ProcessingError>(StrEq(UNREADABLE)));
}

TEST(ImageDamage, FilesMissingOnlyTheirEndAreCleaned)
{
    auto const jpeg = noisy_jpeg();
    // The last 2 bytes of a JPEG are its end marker, and the last 12 of a PNG are its empty IEND
    // chunk (length, type, CRC). Losing only these must not stop cleaning.
    EXPECT_NO_THROW(strip_image(cut(jpeg, jpeg.size() - 2)));
    auto const png = fixtures::dirty_png();
    EXPECT_NO_THROW(strip_image(cut(png, png.size() - 12)));
}

TEST(ImageDamage, DamagedHeifFilesFailAsImages)
{
    // HEIF input goes through strip_metadata with a file name, and the failure message is compared
    // as a literal rather than through UNREADABLE.
    auto const good = make_heif({.exif = true});
    // An ordinary MP4 file type box followed by 64 zero bytes, which is given a .heic name below.
    auto const mp4 = bytes(ftyp("isom", {"isom", "mp41"}) + std::string(64, '\0'));
    for (auto const& [label, data] : std::vector<std::pair<std::string, Bytes>>{
             {"ftyp only", Bytes(good.begin(), good.begin() + 24)},
             {"half", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
             {"last bytes missing", Bytes(good.begin(), good.end() - 10)},
             {"movie named heic", mp4},
             {"empty", {}}}) {
        // All five inputs run inside one test, so the trace names the one that failed.
        SCOPED_TRACE(label);
        EXPECT_THAT([&] { strip_metadata("broken.heic", data); },
                    ThrowsMessage<ProcessingError>(StrEq("Could not read this image file.")));
    }
}

}  // namespace
}  // namespace korvello::metadata
