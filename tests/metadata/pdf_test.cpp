/*
 * Tests the PDF cleaner, strip_pdf, and the strip_metadata dispatcher by building PDFs from
 * fixtures, cleaning them and reopening the output with qpdf as an independent reader.
 * Parameterized suites cover where metadata hides (Info, catalog and page XMP, object streams,
 * encryption, incremental revisions, images, annotations, attachments) and how the report names
 * each finding. Other suites cover files that must fail with the one unreadable sentence, and
 * hostile or looping structures that must end either in a valid copy or in that sentence, with
 * nothing printed. Leak checks search both every object's decoded text and the raw output bytes
 * for marker strings. Tests that need the external qpdf or pdftotext programs skip when those
 * programs are absent.
 */
#include "metadata/families.h"

#include "fixtures/images.h"
#include "fixtures/pdfs.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <zlib.h>

#include <functional>
#include <map>
#include <memory>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;
using fixtures::strip_pdf;

using fixtures::make_pdf;
using fixtures::PdfParts;
using fixtures::raw_pdf;
using fixtures::raw_stream;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;
using testing::StrEq;
using testing::ThrowsMessage;
using testing::UnorderedElementsAre;

// The exact message a ProcessingError must carry for any input that cannot be opened; both the
// Unreadable and Hostile suites compare it verbatim, so any change in wording breaks them.
constexpr char const* UNREADABLE = "Could not read this PDF (it may be encrypted or corrupt).";
// The single entry the report's removed list holds when nothing was found, instead of an empty
// list.
constexpr char const* NOTHING_FOUND = "(no document metadata found)";
// Text that appears only in the metadata the cleaner must remove.
std::string const TITLE = "Quarterly secrets of Jane Roe";
// Placed only inside the XMP packet, so finding it anywhere in an output means some XMP survived.
std::string const XMP_TEXT = "xmp-only-marker-4f1c";

// After cleaning, these are expected in the report by name without the leading slash, as
// DIRTY_NAMES lists them.
std::vector<std::pair<std::string, std::string>> const DIRTY_INFO{
    {"/Title", TITLE}, {"/Author", "Jane Roe"}, {"/Producer", "Acme Writer 7.1"}};

// Input with both an Info dictionary and a catalog XMP packet; callers copy it and then set object
// streams, passwords or page counts.
PdfParts dirty() { return {.info = DIRTY_INFO, .xmp = fixtures::xmp_packet(XMP_TEXT)}; }

// The output opened by qpdf, as an independent reader sees it. Keeps its own copy of the
// bytes, which qpdf reads in place.
struct Reread {
    // The bytes are moved into the member before qpdf parses them, because processMemoryFile reads
    // that buffer in place rather than copying it.
    explicit Reread(Bytes bytes) : data(std::move(bytes))
    {
        // Suppressed so that qpdf's repair warnings never reach stderr, which the Hostile suite
        // captures and requires to be empty.
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("output.pdf", reinterpret_cast<char const*>(data.data()),
                              data.size());
    }
    // Declared before pdf, so it is constructed first and destroyed last, which keeps the buffer
    // that qpdf reads alive for as long as pdf exists.
    Bytes data;
    QPDF pdf;
};

// Every object of the file as text: dictionaries unparsed, streams also decoded, so what an
// object stream compresses is seen too.
std::string every_object_text(QPDF& pdf)
{
    // Starts with the trailer, so keys held directly in it (such as /Info or /ID) are searched
    // too, not only numbered objects.
    std::string text = pdf.getTrailer().unparse();
    for (auto& obj : pdf.getAllObjects()) {
        text += obj.unparse() + "\n";
        if (obj.isStream()) {
            // A stream's dictionary is added separately, because unparse on a stream object does
            // not expose its dictionary values for searching.
            text += obj.getDict().unparse() + "\n";
            std::shared_ptr<Buffer> data;
            try {
                // Generalized decoding undoes filters such as Flate, so a marker compressed inside
                // a content stream or an object stream appears as plain text.
                data = obj.getStreamData(qpdf_dl_generalized);
            } catch (std::exception const&) {
                // The fallback keeps the scan going: undecodable data is still searched as raw
                // bytes instead of aborting the whole check.
                data = obj.getRawStreamData();  // a filter the writer could not undo either
            }
            text.append(reinterpret_cast<char const*>(data->getBuffer()), data->getSize());
        }
    }
    return text;
}

// Makes the raw file searchable for substrings, which catches text outside any object that qpdf
// reaches.
std::string as_text(Bytes const& data) { return {data.begin(), data.end()}; }

// Builds one string per page, in page order: the page's /Contents data, read as a single stream,
// followed by each image's name and decoded data. Two files therefore compare equal only if every
// page keeps both its drawing and its pixels.
std::vector<std::string> page_contents(QPDF& pdf)
{
    std::vector<std::string> contents;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        auto const data = page.getObjectHandle().getKey("/Contents").getStreamData();
        contents.emplace_back(reinterpret_cast<char const*>(data->getBuffer()), data->getSize());
        // Images are appended in the order getImages yields them, which is the same for an input
        // and its copy when the image names match.
        for (auto& [name, image] : page.getImages()) {
            auto const pixels = image.getStreamData();
            contents.back() +=
                "\n" + name + ":" +
                std::string(reinterpret_cast<char const*>(pixels->getBuffer()), pixels->getSize());
        }
    }
    return contents;
}

// ---- What is removed, and that it is gone from every object and every byte.

struct LeakCase {
    // Also serves as the gtest case name, through the lambda passed to INSTANTIATE_TEST_SUITE_P.
    std::string_view label;
    // Called once per test run, so each run gets freshly built input bytes.
    std::function<Bytes()> input;
    std::vector<std::string> info;      // the Info names, in any order
    bool xmp;                           // "XMP metadata" follows them
    std::vector<std::string> deeper{};  // and then these, in this order
};
class RemovesMetadata : public testing::TestWithParam<LeakCase> {};

TEST_P(RemovesMetadata, ReportsItAndLeavesNoTraceInTheOutput)
{
    // The removed list is read from its end: the last deeper.size() names must equal deeper in
    // that order, then "XMP metadata" if xmp is set, and whatever remains must match info in any
    // order. For example, ReferencedElsewhere yields Title, Author, "XMP metadata", "page XMP":
    // deeper takes "page XMP", xmp takes "XMP metadata", and {Title, Author} is left.
    auto const& c = GetParam();
    auto const result = strip_pdf(c.input());

    EXPECT_EQ(result.report.type, "pdf");
    auto names = result.report.removed;
    // Guards the subtraction and resize below from running past the front of the list when the
    // report is too short.
    ASSERT_GE(names.size(), c.deeper.size());
    EXPECT_THAT(std::vector(names.end() - static_cast<long>(c.deeper.size()), names.end()),
                ElementsAreArray(c.deeper));
    names.resize(names.size() - c.deeper.size());
    if (c.xmp) {
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "XMP metadata");
        names.pop_back();
    }
    EXPECT_THAT(names, testing::UnorderedElementsAreArray(c.info));

    Reread out{result.data};
    // Both the trailer's /Info and the catalog's /Metadata must be gone entirely, not merely
    // emptied.
    EXPECT_FALSE(out.pdf.getTrailer().hasKey("/Info"));
    EXPECT_FALSE(out.pdf.getRoot().hasKey("/Metadata"));
    // Both views are searched: decoded objects reveal compressed text, and the raw bytes catch
    // leftovers that no reachable object shows, such as an earlier revision's objects.
    auto const objects = every_object_text(out.pdf);
    EXPECT_THAT(objects, Not(HasSubstr(TITLE)));
    EXPECT_THAT(objects, Not(HasSubstr(XMP_TEXT)));
    EXPECT_THAT(as_text(result.data), Not(HasSubstr(TITLE)));
    EXPECT_THAT(as_text(result.data), Not(HasSubstr(XMP_TEXT)));
    // Every layout in this suite has exactly one page, so this catches a cleaner that drops
    // content along with the metadata.
    EXPECT_EQ(QPDFPageDocumentHelper(out.pdf).getAllPages().size(), 1U);
}

// The report names for the three entries in DIRTY_INFO.
std::vector<std::string> const DIRTY_NAMES{"Title", "Author", "Producer"};

// A catalog that refers to the Info dictionary, a page sharing the catalog's XMP stream.
Bytes info_and_xmp_referenced_elsewhere()
{
    // Objects are numbered by position from 1, so /Extra 3 0 R reaches the Info dictionary from
    // the catalog, and both the catalog and page 5 point at XMP stream 4. The expected report
    // lists "page XMP" after "XMP metadata" even though both refer to one stream.
    return raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R /Extra 3 0 R >>",
                    "<< /Type /Pages /Kids [5 0 R] /Count 1 >>",
                    "<< /Title (" + TITLE + ") /Author (Jane Roe) >>",
                    raw_stream(fixtures::xmp_packet(XMP_TEXT), "/Type /Metadata /Subtype /XML"),
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Metadata 4 0 R >>"},
                   "/Info 3 0 R");
}

// The Title held in an object of its own.
Bytes indirect_info_values()
{
    // Object 6 is a bare string that serves as the Title's value, so the text lives outside the
    // Info dictionary and must still vanish from the output.
    return raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
                    "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                    "<< /Title 6 0 R /Author (Jane Roe) >>",
                    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                    raw_stream(fixtures::xmp_packet(XMP_TEXT), "/Type /Metadata /Subtype /XML"),
                    "(" + TITLE + ")"},
                   "/Info 3 0 R");
}

// Saved again by an editor: the newer revision replaces the Info dictionary and drops the
// catalog's XMP, while the first revision's bytes still hold both.
Bytes edited_incrementally()
{
    // The new revision replaces objects 1, 3 and 5, so the expected report holds only Creator and
    // no XMP. The leak check still requires that the first revision's Title and XMP bytes are
    // absent from the output.
    return fixtures::append_revision(
        info_and_xmp_referenced_elsewhere(),
        {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
         {3, "<< /Creator (Second editor) >>"},
         {5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}},
        "/Size 6 /Root 1 0 R /Info 3 0 R");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, RemovesMetadata, testing::Values(
    LeakCase{"InfoAndXmp", [] { return make_pdf(dirty()); }, DIRTY_NAMES, true},
    LeakCase{"InObjectStreams", [] {
        auto parts = dirty();
        // Packs the Info and XMP into compressed object streams, which only decoded text can
        // reveal.
        parts.object_streams = true;
        return make_pdf(parts);
    }, DIRTY_NAMES, true},
    LeakCase{"EncryptedWithOwnerPasswordOnly", [] {
        auto parts = dirty();
        // With only an owner password the file opens without any password, so it must be cleaned
        // rather than refused.
        parts.owner_password = "owner";
        return make_pdf(parts);
    }, DIRTY_NAMES, true},
    LeakCase{"RepairedXref", [] { return fixtures::with_shifted_offsets(make_pdf(dirty())); },
             DIRTY_NAMES, true},
    LeakCase{"ReferencedElsewhere", info_and_xmp_referenced_elsewhere, {"Title", "Author"}, true,
             {"page XMP"}},
    LeakCase{"IndirectValues", indirect_info_values, {"Title", "Author"}, true},
    LeakCase{"EditedIncrementally", edited_incrementally, {"Creator"}, false}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(StripPdf, ReportsInfoAloneWithoutXmpLabel)
{
    // With Info alone, the report holds just the entry name and has no trailing "XMP metadata".
    auto const result = strip_pdf(make_pdf({.info = {{"/Creator", "Scanner"}}}));
    EXPECT_THAT(result.report.removed, ElementsAre("Creator"));
}

TEST(StripPdf, ReportsInfoNamesAsValidText)
{
    // Key names use #xx escapes. Valid UTF-8 such as C3 A9 becomes é, a lone E9 becomes one
    // U+FFFD, and the three-byte sequence ED A0 80 becomes three, so every reported name is valid
    // text.
    auto const result = strip_pdf(
        raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                 "<< /R#C3#A9sum#C3#A9 (a) /Caf#E9 (b) /#ED#A0#80 (c) >>"},
                "/Info 3 0 R"));
    EXPECT_THAT(result.report.removed,
                UnorderedElementsAre("R\u00e9sum\u00e9", "Caf\ufffd", "\ufffd\ufffd\ufffd"));
}

TEST(StripPdf, ReportsXmpAlone)
{
    // With XMP alone, the report holds that label and no Info names.
    auto const result = strip_pdf(make_pdf({.xmp = fixtures::xmp_packet(XMP_TEXT)}));
    EXPECT_THAT(result.report.removed, ElementsAre("XMP metadata"));
}

TEST(StripPdf, NothingToRemoveStillRewritesTheFile)
{
    auto const input = make_pdf({});
    auto const result = strip_pdf(input);
    EXPECT_THAT(result.report.removed, ElementsAre(NOTHING_FOUND));
    // Even with nothing to remove, the output must still differ from the input, so the file is
    // rewritten rather than passed through.
    EXPECT_NE(result.data, input);
    Reread out{result.data};
    EXPECT_EQ(QPDFPageDocumentHelper(out.pdf).getAllPages().size(), 1U);
}

TEST(StripPdf, EmptyInfoStaysAndIsNotReported)
{
    // An Info dictionary with no entries stays in the trailer and is not counted as found
    // metadata.
    auto const result = strip_pdf(make_pdf({.empty_info = true}));
    EXPECT_THAT(result.report.removed, ElementsAre(NOTHING_FOUND));
    Reread out{result.data};
    EXPECT_TRUE(out.pdf.getTrailer().getKey("/Info").isDictionary());
}

TEST(StripPdf, CleaningTheOutputAgainFindsNothing)
{
    auto const once = strip_pdf(make_pdf(dirty()));
    // Cleaning must be idempotent: a second pass over the output finds nothing more.
    EXPECT_THAT(strip_pdf(once.data).report.removed, ElementsAre(NOTHING_FOUND));
}

TEST(StripPdf, RemovesThePagesXmpBesideTheCatalogs)
{
    // The catalog's XMP is object 4 and the page's is object 5; the report lists the catalog's
    // first.
    auto const result = strip_pdf(raw_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Metadata 5 0 R >>",
         raw_stream(fixtures::xmp_packet(XMP_TEXT), "/Type /Metadata /Subtype /XML"),
         raw_stream(fixtures::xmp_packet("page-level-xmp"), "/Type /Metadata /Subtype /XML")}));
    EXPECT_THAT(result.report.removed, ElementsAre("XMP metadata", "page XMP"));
    Reread out{result.data};
    EXPECT_THAT(every_object_text(out.pdf), Not(HasSubstr("page-level-xmp")));
}

TEST(StripPdf, KeepsEveryPageAndImage)
{
    auto parts = dirty();
    // 60 pages with 3 images each exercises a larger document that still has to survive page by
    // page.
    parts.pages = 60;
    parts.images_per_page = 3;
    auto const input = make_pdf(parts);
    auto const result = strip_pdf(input);

    // The original QPDF reads its buffer in place, so it is given a local copy that lives until
    // the end of the test.
    Bytes copy = input;
    QPDF original;
    original.processMemoryFile("in.pdf", reinterpret_cast<char const*>(copy.data()), copy.size());
    Reread out{result.data};
    auto const expected = page_contents(original);
    // Confirms that the fixture really built 60 pages, so the comparison below is not a trivial
    // match of two empty lists.
    ASSERT_EQ(expected.size(), 60U);
    EXPECT_THAT(page_contents(out.pdf), ElementsAreArray(expected));
}

// ---- Files that cannot be opened.

struct UnreadableCase {
    std::string_view label;
    std::function<Bytes()> input;
};
class Unreadable : public testing::TestWithParam<UnreadableCase> {};

TEST_P(Unreadable, FailsWithTheOpenSentenceAndPrintsNothing)
{
    auto const input = GetParam().input();
    // Both streams are captured so the test can require that a failure prints nothing, only
    // throws.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Goes through the dispatcher under the name "x.pdf", so the failure message comes from the
    // PDF path.
    EXPECT_THAT([&] { strip_metadata("x.pdf", input); },
                ThrowsMessage<ProcessingError>(StrEq(UNREADABLE)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Keeps the first length bytes of a dirty PDF; the case below uses 300.
Bytes truncated(std::size_t length)
{
    auto pdf = make_pdf(dirty());
    pdf.resize(length);
    return pdf;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Inputs, Unreadable, testing::Values(
    UnreadableCase{"UserPassword", [] {
        auto parts = dirty();
        // A user password is needed to open the file, and none is supplied, so it cannot be read.
        parts.user_password = "secret";
        parts.owner_password = "owner";
        return make_pdf(parts);
    }},
    UnreadableCase{"NotAPdf", [] { return bytes("Dear diary, today I named this x.pdf.\n"); }},
    UnreadableCase{"Empty", [] { return Bytes{}; }},
    UnreadableCase{"OnlyTheMagic", [] { return bytes("%PDF-"); }},
    UnreadableCase{"HeaderAndGarbage", [] { return bytes("%PDF-1.7\n\x01\x02 garbage obj <<\n"); }},
    UnreadableCase{"TruncatedBeforeTheTrailer", [] { return truncated(300); }},
    UnreadableCase{"RootIsNotADictionary", [] { return raw_pdf({"42"}); }}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// ---- Damaged and hostile files: repaired or refused, never a crash, a hang or a word.

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each object from 3 on holds an array referring to the next object, and the chain ends in null.
// For length 2: object 3 is [4 0 R], object 4 is [5 0 R], object 5 is null.
Bytes indirect_chain(int length)
{
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R /Chain 3 0 R >>",
                                     "<< /Type /Pages /Kids [] /Count 0 >>"};
    for (int i = 0; i < length; ++i) {
        objects.push_back("[" + std::to_string(i + 4) + " 0 R]");
    }
    objects.emplace_back("null");
    return raw_pdf(objects);
}

struct HostileCase {
    std::string_view label;
    std::function<Bytes()> input;
};
class Hostile : public testing::TestWithParam<HostileCase> {};

// The test accepts either outcome: a copy with no Info dictionary and no Title, or exactly the
// unreadable sentence. Any other exception, a crash or any printed output fails it.
TEST_P(Hostile, EndsInACleanCopyOrTheOpenSentenceQuietly)
{
    auto const input = GetParam().input();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        auto const result = strip_pdf(input);
        Reread out{result.data};
        // Passes when /Info is missing or is anything other than a dictionary.
        EXPECT_FALSE(out.pdf.getTrailer().getKey("/Info").isDictionary());
        EXPECT_THAT(every_object_text(out.pdf), Not(HasSubstr(TITLE)));
    } catch (ProcessingError const& e) {
        EXPECT_STREQ(e.what(), UNREADABLE);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, testing::Values(
    HostileCase{"InfoReferringToItself", [] {
        // Info refers to itself both directly and through an array, so any walk over it must stop
        // at objects it has already seen.
        return raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [] /Count 0 >>",
                        "<< /Title (" + TITLE + ") /Self 3 0 R /Loop [3 0 R] >>"},
                       "/Info 3 0 R");
    }},
    HostileCase{"ObjectsThatAreOnlyReferencesToEachOther", [] {
        // Objects 3 and 4 are each only a reference to the other, and both /Info and /Metadata
        // lead into that cycle.
        return raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
                        "<< /Type /Pages /Kids [] /Count 0 >>", "4 0 R", "3 0 R"},
                       "/Info 3 0 R");
    }},
    HostileCase{"NestedTenThousandDeep", [] {
        // Two 10,000-deep nests of arrays, one inside Info and one in object 4 reached from the
        // catalog, probe recursion depth.
        return raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Deep 4 0 R >>",
                        "<< /Type /Pages /Kids [] /Count 0 >>",
                        "<< /Title (" + TITLE + ") /Deep " + nested_arrays(10'000) + " >>",
                        nested_arrays(10'000)},
                       "/Info 3 0 R");
    }},
    HostileCase{"CatalogNestedTenThousandDeep", [] {
        // The deep nest sits in the catalog itself, with no Info present.
        return raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Deep " + nested_arrays(10'000) + " >>",
                        "<< /Type /Pages /Kids [] /Count 0 >>"});
    }},
    HostileCase{"ReferenceChainTenThousandLong", [] { return indirect_chain(10'000); }},
    HostileCase{"InfoIsADanglingReference", [] {
        // Neither object 7 nor object 9 exists.
        return raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Metadata 9 0 R >>",
                        "<< /Type /Pages /Kids [] /Count 0 >>"},
                       "/Info 7 0 R");
    }},
    HostileCase{"InfoIsNotADictionary", [] {
        // /Info is the direct integer 42 rather than a reference to a dictionary.
        return raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [] /Count 0 >>"},
                       "/Info 42");
    }},
    HostileCase{"StreamWithBrokenLengthAndFilter", [] {
        // The declared length runs past the data, and the data is not zlib despite the filter.
        return raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
                        "<< /Length 9999 /Filter /FlateDecode >>\nstream\nnot zlib\nendstream"});
    }},
    HostileCase{"StreamTheWriterCannotDecode", [] {  // qpdf warns while writing
        // The content is not valid hex for its filter.
        return raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
                        raw_stream("zz not hex", "/Filter /ASCIIHexDecode")});
    }},
    HostileCase{"RepairedXref", [] {
        return fixtures::with_shifted_offsets(make_pdf(dirty()));
    }}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// ---- Page trees that lead back into themselves: written as trees.

std::string const PAGE = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";

struct LoopCase {
    std::string_view label;
    std::vector<std::string> objects;  // object 1 is the catalog, 2 the root of the page tree
    std::size_t pages;                 // the pages the tree holds without its loops
};
class PageTreeLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(PageTreeLoop, IsWrittenWithoutTheLoopAndPassesQpdfCheck)
{
    auto const& c = GetParam();
    auto const input = raw_pdf(c.objects);
    auto const result = strip_pdf(input);

    Reread out{result.data};
    EXPECT_EQ(QPDFPageDocumentHelper(out.pdf).getAllPages().size(), c.pages);
    // The root's /Count must be rewritten to match the pages actually kept.
    EXPECT_EQ(out.pdf.getRoot().getKey("/Pages").getKey("/Count").getIntValue(),
              static_cast<long long>(c.pages));
    // The skip comes after the in-process checks, so those still run on machines without qpdf.
    if (support::find_program("qpdf").empty()) {
        GTEST_SKIP() << "qpdf is not installed";
    }
    auto const dir = fixtures::temp_dir();
    fixtures::write_file(dir.path() / "input.pdf", input);
    fixtures::write_file(dir.path() / "clean.pdf", result.data);
    auto check = [&](char const* file) {
        return support::run_process({"qpdf", "--check", (dir.path() / file).string()},
                                    std::chrono::seconds{30})
            .exit_status;
    };
    // qpdf --check exits 2 when it finds errors, which confirms the fixture is really broken
    // before the clean copy is judged by an exit of 0.
    ASSERT_EQ(check("input.pdf"), 2) << "the fixture loops as qpdf sees it";
    EXPECT_EQ(check("clean.pdf"), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Trees, PageTreeLoop, testing::Values(
    LoopCase{"RootIsItsOwnKid", {"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>", PAGE}, 1},
    LoopCase{"RootIsItsOnlyKid", {"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"}, 0},
    LoopCase{"GrandchildLeadsBackToTheRoot", {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", PAGE,
        "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 2 0 R 4 0 R] /Count 9 >>",
        "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 612 792] >>"}, 2},
    LoopCase{"BranchesShareANode", {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [4 0 R 4 0 R] /Count 2 >>", PAGE,
        "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R] /Count 1 >>"}, 1},
    LoopCase{"ChildSharesTheRootsKids", {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids 4 0 R /Count 2 >>", PAGE,
        "[3 0 R 5 0 R]",
        "<< /Type /Pages /Parent 2 0 R /Kids 4 0 R /Count 1 >>"}, 1}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(StripPdf, InfoThatIsTheCatalogLeavesTheDocumentWhole)
{
    // Here /Info points at the catalog itself.
    auto const result = strip_pdf(
        raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R >>"},
                "/Info 1 0 R"));
    // The catalog's keys are reported as Info entries, yet the page survives, so cleaning must not
    // gut the catalog it shares.
    EXPECT_THAT(result.report.removed, UnorderedElementsAre("Type", "Pages"));
    Reread out{result.data};
    EXPECT_EQ(QPDFPageDocumentHelper(out.pdf).getAllPages().size(), 1U);
}

// ---- Dispatch.

TEST(StripMetadata, SendsPdfsHereByNameAndByContent)
{
    auto const pdf = make_pdf(dirty());
    // Upper-case, missing and wrong extensions must all reach the PDF cleaner, which shows that
    // content decides the route.
    for (auto const* name : {"report.pdf", "Report.PDF", "noext", "misnamed.docx"}) {
        SCOPED_TRACE(name);
        auto const result = strip_metadata(name, pdf);
        EXPECT_EQ(result.report.type, "pdf");
        EXPECT_EQ(result.report.removed.back(), "XMP metadata");
    }
}

}  // namespace
}  // namespace korvello::metadata

namespace korvello::metadata {
namespace {

// Returns an empty pair when /ID is missing or does not have exactly two items.
std::pair<std::string, std::string> id_of(QPDF& pdf)
{
    auto id = pdf.getTrailer().getKey("/ID");
    if (!id.isArray() || id.getArrayNItems() != 2) {
        return {};
    }
    return {id.getArrayItem(0).getStringValue(), id.getArrayItem(1).getStringValue()};
}

// The copy's two identifier strings must be 16 bytes each, differ from both original strings, and
// appear nowhere in the copy's raw bytes.
TEST(StripPdf, CopyHasAFreshIdentifierSharingNothingWithTheOriginal)
{
    auto const source = make_pdf(dirty());
    Reread original{source};
    auto const [first, second] = id_of(original.pdf);
    // Confirms the fixture wrote an /ID, so the comparisons below are meaningful.
    ASSERT_FALSE(first.empty());

    auto const out = strip_pdf(source).data;
    Reread copy{out};
    auto const [new_first, new_second] = id_of(copy.pdf);
    ASSERT_EQ(new_first.size(), 16u);
    ASSERT_EQ(new_second.size(), 16u);
    for (auto const& old : {first, second}) {
        EXPECT_NE(new_first, old);
        EXPECT_NE(new_second, old);
        std::string_view const text{reinterpret_cast<char const*>(out.data()), out.size()};
        EXPECT_EQ(text.find(old), std::string_view::npos)
            << "the original's identifier is in the copy";
    }
}

// The PDF standard security handler derives its key from the first /ID string, so an encrypted
// copy must keep it in order to open with the same password.
TEST(StripPdf, EncryptedCopyKeepsItsIdentifierAndStillOpensWithItsPassword)
{
    auto parts = dirty();
    parts.owner_password = "owner";
    auto const source = make_pdf(parts);
    Reread original{source};
    auto const out = strip_pdf(source).data;

    QPDF copy;
    copy.setSuppressWarnings(true);
    // Opened with the owner password, so ownerPasswordMatched shows the encryption survived
    // cleaning intact.
    copy.processMemoryFile("copy.pdf", reinterpret_cast<char const*>(out.data()), out.size(),
                           "owner");
    EXPECT_TRUE(copy.isEncrypted());
    EXPECT_TRUE(copy.ownerPasswordMatched());
    EXPECT_EQ(id_of(copy).first, id_of(original.pdf).first);
    EXPECT_GT(copy.getAllPages().size(), 0u);
}

}  // namespace
}  // namespace korvello::metadata

// ---- Deeper: metadata beyond Info and the catalog, with the text and pictures kept.

namespace korvello::metadata {
namespace {

using testing::Contains;
using testing::IsSupersetOf;
using testing::StartsWith;

// The marker planted in every metadata location of the deep fixture.
std::string const MARK = "zq-marker-5e91";

// Returns a stream's data decoded to the given level.
std::string stream_text(QPDFObjectHandle stream, qpdf_stream_decode_level_e level)
{
    auto const data = stream.getStreamData(level);
    return {reinterpret_cast<char const*>(data->getBuffer()), data->getSize()};
}

// Returns the stream's bytes as stored in the file, with no filter undone.
std::string raw_text(QPDFObjectHandle stream)
{
    auto const data = stream.getRawStreamData();
    return {reinterpret_cast<char const*>(data->getBuffer()), data->getSize()};
}

// The whole file as an independent reader unpacks it: every object, every stream decoded as
// far as qpdf goes, and each attached PDF unpacked the same way.
std::string unpack(Bytes const& file)
{
    // Combines the raw bytes with the decoded objects and then recurses into embedded files that
    // start with %PDF-, so a marker inside an attached PDF counts as a leak.
    Reread pdf{file};
    auto text = as_text(file) + every_object_text(pdf.pdf);
    for (auto& obj : pdf.pdf.getAllObjects()) {
        if (obj.isStream() && obj.getDict().getKey("/Type").isNameAndEquals("/EmbeddedFile")) {
            auto const content = stream_text(obj, qpdf_dl_generalized);
            if (content.starts_with("%PDF-")) {
                text += unpack({content.begin(), content.end()});
            }
        }
    }
    return text;
}

// .at(0) throws when the document has no pages.
QPDFObjectHandle first_page(QPDF& pdf) { return pdf.getAllPages().at(0); }

QPDFObjectHandle xobject(QPDF& pdf, char const* name)
{
    return first_page(pdf).getKey("/Resources").getKey("/XObject").getKey(name);
}

// An image stream's JPEG, out from under any Flate around it.
Bytes jpeg_of(QPDFObjectHandle image)
{
    // A /Filter array is taken to mean Flate around the JPEG; a single filter returns the raw
    // bytes unchanged.
    auto const raw = raw_text(image);
    if (!image.getDict().getKey("/Filter").isArray()) {
        return {raw.begin(), raw.end()};
    }
    // The buffer is four times the input plus 1024 bytes; for example, 1,000 raw bytes get 5,024.
    // len goes in as that capacity and comes back as the inflated size.
    Bytes out(raw.size() * 4 + 1024);
    uLongf len = out.size();
    uncompress(out.data(), &len, reinterpret_cast<Bytef const*>(raw.data()), raw.size());
    out.resize(len);
    return out;
}

// The attachments of the catalog's name tree and of the page's annotations, by name.
std::map<std::string, Bytes> attachments(QPDF& pdf)
{
    std::map<std::string, Bytes> files;
    std::vector<QPDFObjectHandle> specs;
    auto tree = pdf.getRoot().getKey("/Names").getKey("/EmbeddedFiles").getKey("/Names");
    // The name tree's /Names array alternates name and file specification, so the odd indexes are
    // the specifications. For example, [(a) 3 0 R (b) 6 0 R] yields items 1 and 3.
    for (int i = 1; tree.isArray() && i < tree.getArrayNItems(); i += 2) {
        specs.push_back(tree.getArrayItem(i));
    }
    // Annotations that carry an /FS dictionary add their file specifications alongside the name
    // tree's.
    for (auto& annot : first_page(pdf).getKey("/Annots").getArrayAsVector()) {
        if (annot.getKey("/FS").isDictionary()) {
            specs.push_back(annot.getKey("/FS"));
        }
    }
    for (auto& spec : specs) {
        auto const text = stream_text(spec.getKey("/EF").getKey("/F"), qpdf_dl_generalized);
        // Results are keyed by /UF, so two specifications with the same name keep only the last
        // one.
        files[spec.getKey("/UF").getUTF8Value()] = Bytes(text.begin(), text.end());
    }
    return files;
}

std::string run_tool(std::vector<std::string> const& args)
{
    // Expects exit status 0 and names the tool and its last argument on failure; returns the
    // tool's captured output.
    auto const result = support::run_process(args, std::chrono::seconds{60});
    EXPECT_EQ(result.exit_status, 0) << args.front() << " " << args.back();
    return result.out;
}

// Where `text` holds the marker, a little of what surrounds each place; empty when nowhere.
std::vector<std::string> marked_places(std::string const& text)
{
    std::vector<std::string> places;
    // Searching again from at + 1 also finds overlapping hits. Each place keeps up to 60 bytes
    // before the marker and 20 after it; for a hit at 100, the substring runs from 40 with length
    // 60 + MARK.size() + 20.
    for (auto at = text.find(MARK); at != std::string::npos; at = text.find(MARK, at + 1)) {
        auto const from = at < 60 ? 0 : at - 60;
        places.push_back(text.substr(from, at - from + MARK.size() + 20));
    }
    return places;
}

struct DeepCase {
    std::string_view label;
    // Whether the photo's image stream is wrapped in Flate, which jpeg_of must undo before
    // comparing pixels.
    bool flate_photo;
};
class DeepLeaks : public testing::TestWithParam<DeepCase> {};

TEST_P(DeepLeaks, AreRemovedAndReportedWhileTextPicturesAndAttachmentsStay)
{
    // The attached PDF carries the marker as its Author, so cleaning it becomes visible through
    // unpack's recursion.
    auto const attached_pdf = make_pdf({.info = {{"/Author", MARK}}});
    auto const photo = fixtures::marked_jpeg(MARK);
    Bytes const notes{'p', 'l', 'a', 'i', 'n'};
    auto const input = fixtures::make_deep_pdf(
        {.marker = MARK,
         .attachments = {{"C:\\Users\\" + MARK + "\\photo.jpg", photo},
                         {"notes.bin", notes},
                         {"/home/" + MARK + "/report.pdf", attached_pdf, true}},
         .flate_photo = GetParam().flate_photo});
    // Requires at least 20 marked places before cleaning, so an empty result afterwards proves
    // real removal rather than a thin fixture.
    ASSERT_THAT(marked_places(unpack(input)), testing::SizeIs(testing::Ge(20)));

    auto const result = strip_pdf(input);
    // IsSupersetOf allows the report to hold further entries beyond these.
    EXPECT_THAT(
        result.report.removed,
        IsSupersetOf({"Author", "XMP metadata", "page XMP", "image XMP", "form XMP", "font XMP",
                      "annotation XMP", "application data (PieceInfo)", "last-modified dates",
                      "annotations (1 author)", "JPEG metadata in images (1)",
                      "JPEG 2000 metadata in images (1)", "attachment dates", "attachment paths",
                      "attachment report.pdf: Author", "attachment notes.bin: kept as is"}));
    // Only the prefix is fixed, because the rest of this entry comes from the image cleaner.
    EXPECT_THAT(result.report.removed, Contains(StartsWith("attachment photo.jpg: ")));
    // Not one marker may remain anywhere, including inside decoded streams and attached files.
    EXPECT_THAT(marked_places(unpack(result.data)), testing::IsEmpty());

    Reread in{input};
    Reread out{result.data};
    // The pictures: JPEG pixels bit for bit, the JPEG 2000 codestream byte for byte.
    EXPECT_EQ(fixtures::jpeg_rgb(jpeg_of(xobject(out.pdf, "/Im0"))).pixels,
              fixtures::jpeg_rgb(jpeg_of(xobject(in.pdf, "/Im0"))).pixels);
    // Compares from the jp2c box onward, so metadata boxes ahead of it may go while the codestream
    // stays byte for byte.
    auto const codestream = [](QPDF& pdf) {
        auto const jp2 = raw_text(xobject(pdf, "/Im1"));
        return jp2.substr(jp2.find("jp2c"));
    };
    EXPECT_EQ(codestream(out.pdf), codestream(in.pdf));
    // The annotations: the note's text and its pop-up stay, and so do the form field's name
    // and value.
    auto annots = first_page(out.pdf).getKey("/Annots");
    // Indexes 0 to 2 are the note, its pop-up and the form field; the count catches any annotation
    // being dropped.
    ASSERT_EQ(annots.getArrayNItems(), 4);
    EXPECT_EQ(annots.getArrayItem(0).getKey("/Contents").getUTF8Value(), "The note stays");
    // The pop-up link must still point at the same object, not at a copy of it.
    EXPECT_TRUE(annots.getArrayItem(0).getKey("/Popup").isSameObjectAs(annots.getArrayItem(1)));
    EXPECT_EQ(annots.getArrayItem(2).getKey("/T").getUTF8Value(), "Field1");
    EXPECT_EQ(annots.getArrayItem(2).getKey("/V").getUTF8Value(), "Typed value");
    // The attachments, under their file names: kept as they were, or clean copies of them.
    auto const files = attachments(out.pdf);
    // All three attachments survive under their file names, with paths no longer part of the
    // names.
    ASSERT_THAT(files, testing::SizeIs(3));
    EXPECT_EQ(files.at("notes.bin"), notes);
    // A width of 32 shows the copy is still a decodable image.
    EXPECT_EQ(fixtures::jpeg_rgb(files.at("photo.jpg")).width, 32U);  // the image cleaner's copy
    Reread report{files.at("report.pdf")};
    EXPECT_EQ(report.pdf.getAllPages().size(), 1U);

    if (support::find_program("pdftotext").empty() || support::find_program("qpdf").empty()) {
        GTEST_SKIP() << "pdftotext or qpdf is not installed";
    }
    auto const dir = fixtures::temp_dir();
    fixtures::write_file(dir.path() / "in.pdf", input);
    fixtures::write_file(dir.path() / "out.pdf", result.data);
    // The cleaned file must pass qpdf --check; run_tool records a failure on any nonzero exit.
    run_tool({"qpdf", "--check", (dir.path() / "out.pdf").string()});
    auto const text = [&](char const* name) {
        return run_tool({"pdftotext", (dir.path() / name).string(), "-"});
    };
    // Confirms the page text is extractable from the input, so the equality below compares real
    // text.
    EXPECT_THAT(text("in.pdf"), HasSubstr("The text of the page stays"));
    EXPECT_EQ(text("out.pdf"), text("in.pdf"));
}

// Runs the deep test once with the photo placed as it is and once under Flate.
INSTANTIATE_TEST_SUITE_P(Photos, DeepLeaks,
                         testing::Values(DeepCase{"PlacedAsItIs", false},
                                         DeepCase{"UnderFlate", true}),
                         [](auto const& tc) { return std::string(tc.param.label); });

}  // namespace
}  // namespace korvello::metadata

// ---- JPEG streams: the metadata segments spliced out, every other byte kept.

namespace korvello::metadata {
namespace {

Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A 32 by 32 JPEG built with default options, used as the clean reference.
Bytes base_jpeg() { return fixtures::jpeg_file(32, 32, fixtures::photo_rgb(32, 32), {}); }

// Inserts extra before the second occurrence of the byte pair FF DA and throws if fewer than two
// are found.
Bytes inserted_before_second_scan(Bytes jpeg, Bytes const& extra)
{
    std::size_t found = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA && ++found == 2) {
            jpeg.insert(jpeg.begin() + static_cast<long>(i), extra.begin(), extra.end());
            return jpeg;
        }
    }
    throw std::runtime_error("fewer than two scans");
}

// Drops the last from_end bytes; from_end must not exceed the size.
Bytes cut(Bytes jpeg, std::size_t from_end)
{
    jpeg.resize(jpeg.size() - from_end);
    return jpeg;
}

Bytes jfif(std::string_view thumbnail)
{
    // Built from a string_view with an explicit length of 12, so the embedded zero bytes are kept.
    auto payload = text_bytes(std::string_view{"JFIF\0\x01\x01\0\0\x01\0\x01", 12});
    // Both bytes are 0 for an empty thumbnail and 2 then 1 otherwise, followed by the thumbnail's
    // bytes; "secret" gives a 20-byte payload.
    payload.push_back(thumbnail.empty() ? 0 : 2);
    payload.push_back(thumbnail.empty() ? 0 : 1);
    payload.insert(payload.end(), thumbnail.begin(), thumbnail.end());
    return fixtures::jpeg_segment(0xE0, payload);
}

// Segments inserted by the cases below and expected to be gone from the cleaned stream.
Bytes const SECRET_APP1 = fixtures::jpeg_segment(0xE1, text_bytes("Exif\0\0secret GPS"));
Bytes const SECRET_COM = fixtures::jpeg_segment(0xFE, text_bytes("secret comment"));

struct SpliceCase {
    std::string_view label;
    std::function<Bytes()> input;
    std::function<Bytes()> expected;  // the stream of the copy
    // When false, the report must be the nothing-found entry instead of one image count.
    bool reported = true;
};
class JpegStream : public testing::TestWithParam<SpliceCase> {};

TEST_P(JpegStream, LosesItsMetadataSegmentsAndKeepsEveryOtherByte)
{
    auto const& c = GetParam();
    auto const jpeg = c.input();
    // The JPEG is the image stream's raw data under DCTDecode, so the cleaner edits the stream
    // bytes directly.
    auto const result = strip_pdf(
        raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                 "/Resources << /XObject << /Im0 5 0 R >> >> >>",
                 raw_stream("q 32 0 0 32 0 0 cm /Im0 Do Q"),
                 raw_stream(as_text(jpeg),
                            "/Type /XObject /Subtype /Image /Width 32 /Height 32 "
                            "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode")}));
    Reread out{result.data};
    auto const stream = raw_text(xobject(out.pdf, "/Im0"));
    // An exact comparison: every byte that is not metadata must survive in place.
    EXPECT_EQ(stream, as_text(c.expected()));
    // /Length must be rewritten to match the shortened stream.
    EXPECT_EQ(xobject(out.pdf, "/Im0").getDict().getKey("/Length").getIntValue(),
              static_cast<long long>(stream.size()));
    EXPECT_THAT(stream, Not(HasSubstr("secret")));
    if (c.reported) {
        EXPECT_THAT(result.report.removed, ElementsAre("JPEG metadata in images (1)"));
    } else {
        EXPECT_THAT(result.report.removed, ElementsAre(NOTHING_FOUND));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, JpegStream, testing::Values(
    SpliceCase{"ExifIccXmpAndComment", [] {
        return fixtures::with_segments(base_jpeg(), {SECRET_APP1,
            fixtures::jpeg_segment(0xE2, text_bytes("ICC_PROFILE\0secret printer")),
            fixtures::xmp_segment(fixtures::xmp_packet("secret")), SECRET_COM});
    }, base_jpeg},
    SpliceCase{"FillBytesBeforeAMarker", [] {
        // The two fill bytes are dropped along with the segment they precede, as the bare base
        // image is expected.
        return fixtures::with_segments(base_jpeg(), {{0xFF, 0xFF}, SECRET_APP1});
    }, base_jpeg},
    SpliceCase{"CommentBetweenProgressiveScans", [] {
        // A comment placed between two scans of a progressive image must be removed without
        // disturbing either scan.
        return inserted_before_second_scan(fixtures::progressive_grey_jpeg(32, 32, 4), SECRET_COM);
    }, [] { return fixtures::progressive_grey_jpeg(32, 32, 4); }},
    SpliceCase{"RestartMarkersInTheScan", [] {
        // Restart markers inside the scan data must not be mistaken for segment boundaries.
        return fixtures::with_segments(
            fixtures::jpeg_file(32, 32, fixtures::photo_rgb(32, 32), {.restart_rows = 1}), {SECRET_APP1});
    }, [] { return fixtures::jpeg_file(32, 32, fixtures::photo_rgb(32, 32), {.restart_rows = 1}); }},
    SpliceCase{"AdobeColourSegmentStays", [] {
        // This segment stays, since the expected copy still has it; only the other segment goes.
        return fixtures::with_segments(base_jpeg(), {fixtures::jpeg_segment(0xEE, text_bytes(std::string_view{"Adobe\0\x64\0\0\0\0\x01", 12})), SECRET_APP1});
    }, [] { return fixtures::with_segments(base_jpeg(), {fixtures::jpeg_segment(0xEE, text_bytes(std::string_view{"Adobe\0\x64\0\0\0\0\x01", 12}))}); }},
    SpliceCase{"JfifLosesItsThumbnail", [] { return fixtures::with_segments(base_jpeg(), {jfif("secret")}); },
               [] { return fixtures::with_segments(base_jpeg(), {jfif("")}); }},
    SpliceCase{"CutShortInTheScan", [] { return cut(fixtures::with_segments(base_jpeg(), {SECRET_APP1}), 40); },
               [] { return cut(base_jpeg(), 40); }},
    SpliceCase{"SegmentLengthPastTheEnd", [] {
        // The resize keeps two leading bytes, the comment and a four-byte header whose length runs
        // past the end. The expected copy drops the comment and keeps the rest as it is.
        auto jpeg = fixtures::with_segments(base_jpeg(), {SECRET_COM, {0xFF, 0xE1, 0xFF, 0xF0}});
        jpeg.resize(SECRET_COM.size() + 6);
        return jpeg;
    }, [] { return Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0}; }},
    SpliceCase{"CleanAlready", base_jpeg, base_jpeg, false},
    SpliceCase{"NotAJpeg", [] { return text_bytes("not a JPEG at all"); },
               [] { return text_bytes("not a JPEG at all"); }, false}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata

// ---- Attachments however they are stored: cleaned, kept and named, or refused by name.

namespace korvello::metadata {
namespace {

// The catalog's EmbeddedFiles name tree maps (a) to file specification 3, whose /EF /F is stream
// 4. spec_names supplies the name keys, or none at all.
Bytes with_attachment(std::string const& spec_names, std::string const& file_stream)
{
    return raw_pdf({"<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names "
                    "[(a) 3 0 R] >> >> >>",
                    "<< /Type /Pages /Kids [] /Count 0 >>",
                    "<< /Type /Filespec " + spec_names + " /EF << /F 4 0 R >> >>", file_stream});
}

struct AttachmentCase {
    std::string_view label;
    std::function<Bytes()> input;
    // For failing cases this holds the full exception message; otherwise it is a prefix of one
    // report entry.
    std::string expected;  // a label the report starts one with, or the failure sentence
    bool fails = false;
};
class Attachment : public testing::TestWithParam<AttachmentCase> {};

TEST_P(Attachment, IsCleanedKeptOrRefusedByItsName)
{
    auto const& c = GetParam();
    // A failing attachment fails the whole file with a message that names the attachment.
    if (c.fails) {
        EXPECT_THAT([&] { strip_pdf(c.input()); },
                    ThrowsMessage<ProcessingError>(StrEq(c.expected)));
        return;
    }
    EXPECT_THAT(strip_pdf(c.input()).report.removed, Contains(StartsWith(c.expected)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Stored, Attachment, testing::Values(
    AttachmentCase{"WithoutFilter", [] {
        // A JPEG stored with no filter is cleaned by the image cleaner under its /F name.
        return with_attachment("/F (photo.jpg)", raw_stream(as_text(fixtures::marked_jpeg("x"))));
    }, "attachment photo.jpg: "},
    AttachmentCase{"NamedOnlyByAnOldStyleKey", [] {
        // /DOS is the only name key present, and the report uses its value.
        return with_attachment("/DOS (PHOTO.JPG)", raw_stream(as_text(fixtures::marked_jpeg("x"))));
    }, "attachment PHOTO.JPG: "},
    AttachmentCase{"Unnamed", [] { return with_attachment("", raw_stream("plain text")); },
                   "attachment (unnamed): kept as is"},
    AttachmentCase{"DamagedOfAnUnknownType", [] {
        // An undecodable stream whose name suggests no known type is kept as it is rather than
        // refused.
        return with_attachment("/F (notes.bin)", raw_stream("not zlib", "/Filter /FlateDecode"));
    }, "attachment notes.bin: kept as is"},
    AttachmentCase{"DamagedOfAKnownType", [] {
        // The name says JPEG, but the data cannot be decoded, so the file is refused.
        return with_attachment("/F (photo.jpg)", raw_stream("not zlib", "/Filter /FlateDecode"));
    }, "Could not clean attachment photo.jpg inside this file: it could not be read.", true},
    AttachmentCase{"KnownTypeThatDoesNotClean", [] {
        // Data that decodes fine but is not a JPEG fails in the image cleaner, whose message is
        // quoted.
        return with_attachment("/F (photo.jpg)", raw_stream("not a JPEG"));
    }, "Could not clean attachment photo.jpg inside this file: Could not read this image file.", true}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata
