#include "metadata/metadata.h"

#include "fixtures/strip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;

using testing::StrEq;
using testing::ThrowsMessage;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

constexpr std::string_view JPEG_HEAD{"\xFF\xD8\xFF\xE0", 4};
constexpr std::string_view PNG_HEAD{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view MP4_HEAD{"\0\0\0\x18"
                                    "ftypisom",
                                    12};
constexpr std::string_view MKV_HEAD{"\x1A\x45\xDF\xA3\x01", 5};

struct DetectCase {
    std::string_view label;
    std::string_view name;
    std::string_view content;
    Family expected;
};
class Detect : public testing::TestWithParam<DetectCase> {};

TEST_P(Detect, ChoosesTheFirstMatchingFamily)
{
    auto const& c = GetParam();
    EXPECT_EQ(detect_family(_ext(c.name), bytes(c.content)), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Order, Detect, testing::Values(
    DetectCase{"ImageByName", "a.webp", "", Family::Image},
    DetectCase{"ImageByJpegMagic", "a.bin", JPEG_HEAD, Family::Image},
    DetectCase{"ImageByPngMagic", "noext", PNG_HEAD, Family::Image},
    DetectCase{"UpperCaseExtension", "IMG_0001.JPG", "", Family::Image},
    DetectCase{"JpegContentBeatsVideoName", "x.mp4", JPEG_HEAD, Family::Image},
    DetectCase{"ImageNameBeatsPdfContent", "x.jpg", "%PDF-1.7", Family::Image},
    DetectCase{"PdfByName", "Report.PDF", "", Family::Pdf},
    DetectCase{"PdfContentBeatsOfficeName", "x.docx", "%PDF-1.4", Family::Pdf},
    DetectCase{"PdfByMagicWithoutName", "x", "%PDF-", Family::Pdf},
    DetectCase{"FourBytesOfPdfMagicAreNotEnough", "x", "%PDF", Family::Unsupported},
    DetectCase{"OfficeByNameOnly", "x.xlsm", "not a zip", Family::Office},
    DetectCase{"OfficeNameBeatsVideoContent", "x.pptx", MP4_HEAD, Family::Office},
    DetectCase{"VideoByName", "clip.webm", "", Family::Video},
    DetectCase{"VideoByFtyp", "noext", MP4_HEAD, Family::Video},
    DetectCase{"VideoByEbml", "x.bin", MKV_HEAD, Family::Video},
    DetectCase{"FtypTooShort", "x", std::string_view{"\0\0\0\x18" "fty", 7}, Family::Unsupported},
    DetectCase{"ZipIsOnlyACandidate", "archive.zip", "PK\x03\x04", Family::ZipSniff},
    DetectCase{"EmptyUnknown", "x.bin", "", Family::Unsupported},
    DetectCase{"NoNameNoContent", "", "", Family::Unsupported},
    DetectCase{"TrailingDotIsNoExtension", "photo.", "", Family::Unsupported}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Ext, TakesTheLowerCasedTextAfterTheLastDot)
{
    EXPECT_EQ(_ext("photo.JPG"), "jpg");
    EXPECT_EQ(_ext("report.final.PDF"), "pdf");
    EXPECT_EQ(_ext("README"), "");
    EXPECT_EQ(_ext("notes."), "");
    EXPECT_EQ(_ext(".bashrc"), "bashrc");
}

constexpr char const* UNSUPPORTED =
    "Unsupported file type. Supported: images (JPEG, PNG, TIFF, BMP, WebP, GIF), PDF, Office "
    "files (docx, xlsx, pptx), and video (MP4, MOV, MKV, WebM, AVI).";

TEST(StripMetadata, RefusesWhatNoFamilyClaims)
{
    for (auto const& [name, content] :
         std::vector<std::pair<std::string, std::string>>{{"x.bin", ""},
                                                          {"", ""},
                                                          {"notes.txt", "hello"},
                                                          {"archive.zip", "PK\x03\x04 broken"}}) {
        SCOPED_TRACE(name);
        EXPECT_THAT([&] { strip_metadata(name, bytes(content)); },
                    ThrowsMessage<UnsupportedFile>(StrEq(UNSUPPORTED)));
    }
}

TEST(StripMetadata, EmptyPngGoesToTheImageCleaner)
{
    EXPECT_THAT([] { strip_metadata("x.png", {}); },
                ThrowsMessage<ProcessingError>(StrEq("Could not read this image file.")));
}

TEST(StripMetadata, PdfNamedJpgFailsAsAnImage)
{
    EXPECT_THAT([] { strip_metadata("x.jpg", bytes("%PDF-1.4\n")); },
                ThrowsMessage<ProcessingError>(StrEq("Could not read this image file.")));
}

}  // namespace
}  // namespace korvello::metadata
