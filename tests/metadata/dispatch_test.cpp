/*
 * Tests how a file is routed to a metadata family. detect_family takes the lower-cased extension
 * from _ext plus the leading bytes and returns one Family. strip_metadata then hands the input to
 * that family's cleaner, or throws UnsupportedFile with the shared refusal sentence. The Detect
 * cases fix which of name and content wins, FormatTable checks the extension table against
 * detection, and cleaned_in_folders decides which files a folder walk takes. Bounded runs real
 * cleaners under a spent deadline and under a stop request, and clears the request again before
 * the test ends.
 */
#include "metadata/metadata.h"

#include "fixtures/formats.h"
#include "fixtures/images.h"
#include "fixtures/office.h"
#include "fixtures/strip.h"
#include "metadata/registry.h"
#include "support/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <tuple>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;

using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

// Copies the characters into a Bytes vector. Callers whose content holds zero bytes must pass a
// view built with an explicit length, or the view ends at the first zero.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

constexpr std::string_view JPEG_HEAD{"\xFF\xD8\xFF\xE0", 4};
constexpr std::string_view PNG_HEAD{"\x89PNG\r\n\x1a\n", 8};
// The literal is split after \x18 so that the following 'f' is not read as one more hex digit.
// Without the length 12, the view would stop at the first zero and be empty.
constexpr std::string_view MP4_HEAD{"\0\0\0\x18"
                                    "ftypisom",
                                    12};
constexpr std::string_view MKV_HEAD{"\x1A\x45\xDF\xA3\x01", 5};

// 257 zero bytes put "ustar" at offset 257, the place where TarBySignature expects the tar
// signature.
std::string const TAR_HEAD = std::string(257, '\0') + "ustar";

// label becomes the test's name. Only the extension of name counts, since it goes through _ext.
// content is the start of the file.
struct DetectCase {
    std::string_view label;
    std::string_view name;
    std::string_view content;
    Family expected;
};
// Together the cases fix this order. Image content or an image name beats any other family, and
// PDF content beats an office name. An office or audio name beats video content. A ZIP head with
// no known name gives ZipSniff, a candidate to be looked into later. A magic shorter than required
// fails: four PDF bytes or seven ftyp bytes are Unsupported.
class Detect : public testing::TestWithParam<DetectCase> {};

TEST_P(Detect, ChoosesTheFirstMatchingFamily)
{
    auto const& c = GetParam();
    // An empty name and a name ending in a dot both give an empty extension, so those cases rest
    // on content alone.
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
    DetectCase{"OfficeTemplateByName", "Letter.DOTX", "PK\x03\x04", Family::Office},
    DetectCase{"VideoByName", "clip.webm", "", Family::Video},
    DetectCase{"VideoByFtyp", "noext", MP4_HEAD, Family::Video},
    DetectCase{"VideoByEbml", "x.bin", MKV_HEAD, Family::Video},
    DetectCase{"JpegXlByName", "photo.JXL", "", Family::Image},
    DetectCase{"AudioByName", "memo.opus", "", Family::Audio},
    DetectCase{"FlacByContent", "noext", "fLaC\0\0\0\x22", Family::Audio},
    DetectCase{"WavByContent", "x.bin", std::string_view{"RIFF\0\0\0\0WAVEfmt ", 16}, Family::Audio},
    DetectCase{"AiffByContent", "x", std::string_view{"FORM\0\0\0\0AIFC", 12}, Family::Audio},
    DetectCase{"WebpIsNoWav", "x", std::string_view{"RIFF\0\0\0\0WEBPVP8 ", 16}, Family::Unsupported},
    DetectCase{"Mp3ByItsTag", "x", "ID3\3\0", Family::Audio},
    DetectCase{"AudioNameBeatsVideoContent", "x.mp3", MP4_HEAD, Family::Audio},
    DetectCase{"FtypTooShort", "x", std::string_view{"\0\0\0\x18" "fty", 7}, Family::Unsupported},
    DetectCase{"ZipIsOnlyACandidate", "package.bin", "PK\x03\x04", Family::ZipSniff},
    DetectCase{"ZipArchiveByName", "archive.zip", "PK\x03\x04", Family::Archive},
    DetectCase{"TarBySignature", "backup", TAR_HEAD, Family::Archive},
    DetectCase{"CompressedTarByName", "trip.tar.xz", "\xFD" "7zXZ", Family::Archive},
    DetectCase{"DrawingByName", "plan.SVG", "<svg", Family::Svg},
    DetectCase{"CompressedDrawingByName", "plan.svgz", "\x1F\x8B", Family::Svg},
    DetectCase{"ArchiveNameLosesToImageContent", "photo.zip", "\xFF\xD8\xFF\xE0", Family::Image},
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
    // A leading dot still leaves text after the last dot, so a name like ".bashrc" has the whole
    // rest as its extension.
    EXPECT_EQ(_ext(".bashrc"), "bashrc");
}

// The table's own promises: every extension reaches its family by name, whatever its
// case, and no extension names two formats.
TEST(FormatTable, EveryExtensionReachesItsFamilyByName)
{
    // insert returns false on a second sighting, which flags an extension claimed by two formats.
    std::set<std::string_view> seen;
    for (auto const& format : file_formats()) {
        for (auto const ext : split_words(format.exts)) {
            SCOPED_TRACE(ext);
            EXPECT_TRUE(seen.insert(ext).second) << "named by two formats";
            std::string upper{ext};
            for (auto& c : upper) {
                // toupper needs a value representable as unsigned char, and a negative char would
                // be undefined, hence the cast.
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            // Empty content leaves the name alone to decide, both in lower case and in upper case.
            EXPECT_EQ(detect_family(_ext("x." + std::string{ext}), {}), format.family);
            EXPECT_EQ(detect_family(_ext("X." + upper), {}), format.family);
        }
    }
}

// Read once; every refusal must carry exactly this sentence.
std::string const UNSUPPORTED = fixtures::unsupported_sentence();

TEST(StripMetadata, RefusalNamesTheFormatsItCleans)
{
    // Each of these formats is one the cleaners take, so the refusal must mention it, spelt as
    // shown here.
    for (auto const* cleaned :
         {"HEIC", "AVIF", "docm", "xlsm", "pptm", "dotx", "potx", "ppsm", "M4A", "M4V", "3GP"}) {
        EXPECT_THAT(UNSUPPORTED, HasSubstr(cleaned));
    }
}

// A folder walk takes archives, but not every file a ZIP or a compressor made.
TEST(CleanedInFolders, TakesArchivesByTheirNames)
{
    // A gzip, bzip2 or xz name counts only with a tar part such as ".tar.gz" or ".tgz". A ZIP head
    // alone does not make a .jar taken. SVG drawings and office packages are taken through their
    // own families.
    for (auto const& [name, head, taken] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"trip.zip", "PK\x03\x04", true},
             {"trip.tar.gz", "\x1F\x8B", true},
             {"trip.TGZ", "\x1F\x8B", true},
             {"trip.tar.bz2", "BZh", true},
             {"log.gz", "\x1F\x8B", false},
             {"dump.xz",
              "\xFD"
              "7zXZ",
              false},
             {"tool.jar", "PK\x03\x04", false},
             {"plan.svg", "<svg", true},
             {"letter.docx", "PK\x03\x04", true}}) {
        EXPECT_EQ(cleaned_in_folders(name, bytes(head)), taken) << name;
    }
}

TEST(StripMetadata, RefusesWhatNoFamilyClaims)
{
    // None of these reaches a family. The first three match neither by name nor by content, the
    // ZIP head fails when looked into, and the gzip name has no tar part. Each gets
    // UnsupportedFile rather than a family's own error.
    for (auto const& [name, content] :
         std::vector<std::pair<std::string, std::string>>{{"x.bin", ""},
                                                          {"", ""},
                                                          {"notes.txt", "hello"},
                                                          {"package.bin", "PK\x03\x04 broken"},
                                                          {"notes.txt.gz", "\x1F\x8B broken"}}) {
        SCOPED_TRACE(name);
        EXPECT_THAT([&] { strip_metadata(name, bytes(content)); },
                    ThrowsMessage<UnsupportedFile>(StrEq(UNSUPPORTED)));
    }
}

TEST(StripMetadata, EmptyPngGoesToTheImageCleaner)
{
    // The extension alone routes the empty input to the image cleaner, so that cleaner's reading
    // error is thrown rather than the refusal.
    EXPECT_THAT([] { strip_metadata("x.png", {}); },
                ThrowsMessage<ProcessingError>(StrEq("Could not read this image file.")));
}

TEST(StripMetadata, PdfNamedJpgFailsAsAnImage)
{
    // The image name wins over PDF content in detection, so the PDF bytes reach the image reader
    // and fail there.
    EXPECT_THAT([] { strip_metadata("x.jpg", bytes("%PDF-1.4\n")); },
                ThrowsMessage<ProcessingError>(StrEq("Could not read this image file.")));
}

// A file whose cleaning passes the places that look at the stop request and the deadline.
struct BoundCase {
    std::string_view label;
    std::string name;
    // Builds the input when the test runs, not when the cases are registered.
    std::function<Bytes()> make;
};
// The office package runs once under its own name and once as x.bin, where it reaches the office
// cleaner only by way of the ZIP candidate.
class Bounded : public testing::TestWithParam<BoundCase> {};

// Past its deadline a file gets one sentence of its own, whatever the family would have
// said of the failure the deadline caused.
TEST_P(Bounded, AFileOutOfTimeGetsItsOwnSentence)
{
    auto const& c = GetParam();
    auto const input = c.make();
    // Held for the whole call. A zero duration means the time is already up when the cleaner first
    // checks it.
    support::Deadline const spent{support::Clock::duration::zero()};
    EXPECT_THAT([&] { strip_metadata(c.name, input); },
                ThrowsMessage<ProcessingError>(
                    StrEq("This file took too long to clean, so no copy was made.")));
}

// Once the application stops, the work stops too, and nothing words it as the file's fault.
TEST_P(Bounded, AStopRequestEndsTheWork)
{
    auto const& c = GetParam();
    auto const input = c.make();
    // Raised before the call, so the cleaner meets it at its first check.
    support::request_stop();
    EXPECT_THROW(strip_metadata(c.name, input), support::Stopped);
    // EXPECT rather than ASSERT above, so this line runs even when no Stopped was thrown, and the
    // request cannot carry over into later tests.
    support::clear_stop_for_tests();
    EXPECT_NO_THROW(strip_metadata(c.name, input));  // the same file, given its time
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Families, Bounded, testing::Values(
    BoundCase{"Png", "x.png", [] { return fixtures::grey_png(64, 64, Bytes(64 * 64, 0x80)); }},
    BoundCase{"OfficeByName", "x.docx", [] { return fixtures::many_entries(100); }},
    BoundCase{"OfficeByContent", "x.bin", [] { return fixtures::many_entries(100); }}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata
