/*
 * Checks the Office package cleaner through strip_office, and through strip_metadata where the
 * choice of cleaner by file name or content matters. Parameterised suites build ZIP archives from
 * fixture entries, clean them and compare the output with the source entry by entry. Property
 * parts under docProps/ and their references must go, while other entries keep their content and
 * method and lose times, comments, extra fields and owner attributes. outcome() turns each call
 * into text, so refusals are matched by kind and message. Other tests hand copies to python3's
 * zipfile, unzip, zipinfo, python-docx, openpyxl and LibreOffice when installed, and search marked
 * packages for leftovers and dangling references.
 */
#include "metadata/families.h"

#include "fixtures/formats.h"
#include "fixtures/office.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "support/process.h"
#include "support/zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;
using fixtures::strip_office;

// An interpreter found through a version manager needs the environment that found it.
support::ProcessOptions const WITH_OUR_ENV = [] {
    // Only the python3 and soffice runs get these options. The unzip and zipinfo runs below use
    // the defaults.
    support::ProcessOptions options;
    options.inherit_environment = true;
    return options;
}();

using fixtures::ZipEntry;
using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;

// These sentences are compared whole, through outcome() text or StrEq, so a change to any
// user-facing message must be mirrored here.
constexpr char const* UNREADABLE = "Could not read this Office document.";
constexpr char const* NOT_OFFICE = "Not a recognized Office document.";
std::string const UNSUPPORTED = fixtures::unsupported_sentence();
constexpr char const* TOO_LARGE = "This Office document is too large to clean safely.";

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Keeps archive order, so comparing two lists checks order as well as membership.
std::vector<std::string> names_of(std::vector<ZipEntry> const& entries)
{
    std::vector<std::string> names;
    for (auto const& e : entries) {
        names.push_back(e.name);
    }
    return names;
}

// The same part, of the same kind, with nothing left of when or by whom it was written.
void expect_same_entry(ZipEntry const& got, ZipEntry const& want)
{
    // Failures are tagged with the entry's name, since one test compares every entry through here.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch reports only that the content differs
    // instead of printing both parts.
    EXPECT_TRUE(got.content == want.content) << "content differs";
    // The compression method must survive: a stored entry stays stored and a deflated one stays
    // deflated.
    EXPECT_EQ(got.stored, want.stored);
    // Every entry's time is reset to the earliest a ZIP header can hold, whatever the source
    // recorded.
    EXPECT_EQ(got.mtime, support::earliest_zip_time());
    EXPECT_EQ(got.comment, "");
    EXPECT_EQ(got.local_extra, "");
    EXPECT_EQ(got.central_extra, "");
    EXPECT_EQ(got.opsys, ZIP_OPSYS_UNIX);
    // Unix mode bits sit in the top 16 bits of the external attributes. A name ending in '/' is a
    // directory and gets 040755; any other entry gets 0100644. The Unix opsys checked above makes
    // readers take these as Unix modes.
    EXPECT_EQ(got.attributes, (got.name.ends_with('/') ? 040755u : 0100644u) << 16);
}

// With the docProps/ Override and Relationship elements of the docx fixture gone.
constexpr char const* DOCX_CONTENT_TYPES_CLEAN =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "</Types>";
constexpr char const* DOCX_RELS_CLEAN =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/officeDocument\" Target=\"word/document.xml\"/>"
    "</Relationships>";

// Builds a fixture entry from a name and content; every other ZipEntry field keeps its default.
ZipEntry part(std::string name, std::string content, bool stored = false)
{
    ZipEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.stored = stored;
    return e;
}

// removed must equal the report exactly, order included. dropped lists source entries the output
// must lack. edited gives the expected new content of the named parts.
struct PackageCase {
    std::string_view label;
    std::vector<ZipEntry> entries;
    std::vector<std::string> removed;           // the report, in order
    std::vector<std::string> dropped;           // entries the output lacks
    std::map<std::string, std::string> edited;  // new content of the edited parts
};
class Package : public testing::TestWithParam<PackageCase> {};

TEST_P(Package, DropsThePropertiesAndCopiesEverythingElse)
{
    auto const& c = GetParam();
    // The archive gets a comment, so the last check shows the cleaner does not carry it over.
    auto const source = fixtures::zip_archive(c.entries, "Archive by Jane Q. Example");
    auto const result = strip_office(source);
    EXPECT_EQ(result.report.type, "office");
    EXPECT_EQ(result.report.removed, c.removed);

    std::vector<ZipEntry> expected;
    // The expected output is the source as read back, so fields such as stored come from the
    // source. e is a copy, so editing its content changes nothing else.
    for (auto e : fixtures::read_zip(source)) {
        if (std::find(c.dropped.begin(), c.dropped.end(), e.name) != c.dropped.end()) {
            continue;
        }
        if (auto const it = c.edited.find(e.name); it != c.edited.end()) {
            e.content = it->second;
        }
        expected.push_back(e);
    }
    auto const got = fixtures::read_zip(result.data);
    // Asserted so the loop below can index both lists at the same positions.
    ASSERT_EQ(names_of(got), names_of(expected));
    for (std::size_t i = 0; i < got.size(); ++i) {
        expect_same_entry(got[i], expected[i]);
    }
    EXPECT_EQ(fixtures::archive_comment(result.data), "");
}

std::string const PLAIN_TYPES = "<Types><Default Extension=\"xml\" ContentType=\"x\"/></Types>";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Package, testing::Values(
    PackageCase{"DocxWithCoreAndApp", fixtures::docx_entries(), {"core.xml", "app.xml"},
                {"docProps/core.xml", "docProps/app.xml"},
                {{"[Content_Types].xml", DOCX_CONTENT_TYPES_CLEAN},
                 {"_rels/.rels", DOCX_RELS_CLEAN}}},
    PackageCase{"XlsxWithoutPropertiesIsRepackedAsItWas", fixtures::xlsx_entries(),
                {"(no document properties found)"}, {}, {}},
    PackageCase{"PptxWithCustomPropertiesAndThumbnail", fixtures::pptx_entries(),
                {"thumbnail.jpeg", "core.xml", "app.xml", "custom.xml"},
                {"docProps/thumbnail.jpeg", "docProps/core.xml", "docProps/app.xml",
                 "docProps/custom.xml"},
                {{"[Content_Types].xml",
                  "<Types><Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
                  "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"p\"/></Types>"},
                 {"_rels/.rels", "<Relationships><Relationship Id=\"rId1\" "
                                 "Target=\"ppt/presentation.xml\"/></Relationships>"}}},
    PackageCase{"DocmKeepsItsMacros", fixtures::docm_entries(), {"core.xml"},
                {"docProps/core.xml"},
                {{"[Content_Types].xml", DOCX_CONTENT_TYPES_CLEAN},
                 {"_rels/.rels", DOCX_RELS_CLEAN}}},
    PackageCase{"OnlyTheTopLevelPrefixCounts",
                {part("[Content_Types].xml", PLAIN_TYPES), part("word/docProps/x.xml", "<x/>"),
                 part("docprops/core.xml", "<lower/>"), part("docPropsX/a.xml", "<a/>")},
                {"(no document properties found)"}, {}, {}},
    PackageCase{"AbsoluteTargetIsRemoved",
                {part("[Content_Types].xml", PLAIN_TYPES),
                 part("_rels/.rels", "<Relationships><Relationship Id=\"rId2\" "
                                     "Target=\"/docProps/core.xml\"/><Relationship Id=\"rId1\" "
                                     "Target=\"/word/document.xml\"/></Relationships>"),
                 part("docProps/core.xml", fixtures::CORE_XML)},
                {"core.xml"}, {"docProps/core.xml"},
                {{"_rels/.rels", "<Relationships><Relationship Id=\"rId1\" "
                                 "Target=\"/word/document.xml\"/></Relationships>"}}},
    PackageCase{"BackslashNamesAreTheSameParts",
                {part("[Content_Types].xml", PLAIN_TYPES), part("docProps\\core.xml", "<c/>"),
                 part("word\\document.xml", "<w/>"), part("docProps\\app.xml", "<a/>")},
                {"core.xml", "app.xml"}, {"docProps\\core.xml", "docProps\\app.xml"}, {}},
    PackageCase{"DirectoryEntryGoesWithoutALabel",
                {part("[Content_Types].xml", PLAIN_TYPES), part("docProps/", "", true),
                 part("docProps/core.xml", "<c/>")},
                {"core.xml"}, {"docProps/", "docProps/core.xml"}, {}},
    PackageCase{"LoneDirectoryEntryIsNoProperty",
                {part("[Content_Types].xml", PLAIN_TYPES), part("docProps/", "", true)},
                {"(no document properties found)"}, {"docProps/"}, {}},
    PackageCase{"EveryWholeTagNamingDocPropsGoes",
                {part("[Content_Types].xml",
                      "<Types>\n<Override\n PartName=\"/docProps/core.xml\"\n/>\n"
                      "<!-- docProps/ --><x <y docProps/z>text docProps/ stays"
                      "<Override PartName=\"/docProps/app.xml\"></Override>"
                      "<Default Extension=\"docProps\"/></Types><docProps/",
                      true),
                 part("_rels/.rels", "<Relationships>docProps/</Relationships>")},
                {"(no document properties found)"}, {},
                {{"[Content_Types].xml", "<Types>\n\n"
                                         "text docProps/ stays</Override>"
                                         "<Default Extension=\"docProps\"/></Types><docProps/"}}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Office, CleaningTheOutputAgainFindsNothing)
{
    // A second pass over the cleaned pptx must report nothing and keep the same entries in the
    // same order.
    auto const once = strip_office(fixtures::zip_archive(fixtures::pptx_entries()));
    auto const twice = strip_office(once.data);
    EXPECT_THAT(twice.report.removed, ElementsAre("(no document properties found)"));
    EXPECT_EQ(names_of(fixtures::read_zip(twice.data)), names_of(fixtures::read_zip(once.data)));
}

// How a call ended, for failures that must be neither of the two user-facing kinds.
std::string outcome(std::function<void()> const& call)
{
    // UnsupportedFile is caught before ProcessingError, so it keeps its own label even if it
    // derives from ProcessingError. Any other std::exception becomes a bare "unexpected", while
    // exceptions not derived from std::exception are not caught and fail the test.
    try {
        call();
        return "returned";
    } catch (UnsupportedFile const& e) {
        return std::string("UnsupportedFile: ") + e.what();
    } catch (ProcessingError const& e) {
        return std::string("ProcessingError: ") + e.what();
    } catch (std::exception const&) {
        return "unexpected";
    }
}

// input is a function, so each case builds its bytes only when its test runs.
struct RefusalCase {
    std::string_view label;
    std::function<Bytes()> input;
    std::string expected;  // the outcome() text
};
class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsCleanly)
{
    // The input is built before outcome() runs, so a failure while building it is not counted as
    // the cleaner's outcome.
    auto const input = GetParam().input();
    EXPECT_EQ(outcome([&] { strip_office(input); }), GetParam().expected);
}

// Returns a whole docx package from the fixture entries, shared by several refusal and dispatch
// cases.
Bytes docx() { return fixtures::zip_archive(fixtures::docx_entries()); }

// Flips one byte inside the stored copy of `marker` in the archive.
Bytes flipped(Bytes archive, std::string const& text)
{
    // The text is searched for in the raw archive bytes, so it is found only where the archive
    // holds it byte for byte. A miss throws logic_error, failing the case instead of passing an
    // undamaged input.
    auto const marker = bytes(text);
    auto const at = std::search(archive.begin(), archive.end(), marker.begin(), marker.end());
    if (at == archive.end()) {
        throw std::logic_error("marker not found");
    }
    // XOR with 0x55 always changes the byte. In a 64-byte marker, for one, byte 32 is the one
    // changed.
    at[static_cast<std::ptrdiff_t>(marker.size() / 2)] ^= 0x55;
    return archive;
}

Bytes lying_bomb()
{
    auto archive = fixtures::zip_archive({part("[Content_Types].xml", PLAIN_TYPES),
                                          part("word/bomb.bin", std::string(16 << 20, 'z'))},
                                         "", 1);
    // Declares 1000 bytes for a part that inflates to 16 << 20, that is 16 MiB, so the part
    // inflates far past its header's size.
    fixtures::patch_declared_size(archive, "word/bomb.bin", 1000);
    return archive;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Refusal, testing::Values(
    RefusalCase{"NotAZip", [] { return bytes("not a zip at all"); },
                std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"Empty", [] { return Bytes{}; }, std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"TruncatedToHalf",
                [] { auto d = docx(); d.resize(d.size() / 2); return d; },
                std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"ZipWithoutContentTypes",
                [] { return fixtures::zip_archive({part("word/document.xml", "<w/>")}); },
                std::string("UnsupportedFile: ") + NOT_OFFICE},
    RefusalCase{"ContentTypesOutsideTheTopLevel",
                [] { return fixtures::zip_archive({part("x/[Content_Types].xml", "<Types/>")}); },
                std::string("UnsupportedFile: ") + NOT_OFFICE},
    RefusalCase{"EntriesSharingOneDeflateStream",
                [] { return fixtures::overlapping_bomb(1000, 1 << 20); },
                std::string("ProcessingError: ") + UNREADABLE},
    // Stored data is read as it is copied, and libzip checks its checksum on the way.
    RefusalCase{"CorruptStoredPart",
                [] { return flipped(docx(), fixtures::noise(20'000, 7).substr(5000, 64)); },
                std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"EditedPartShorterThanDeclared",
                [] {
                    auto d = docx();
                    // _rels/.rels is a part the cleaner edits, so it must inflate it. Its content
                    // is longer than the 10 bytes now declared, and the read must fail as
                    // unreadable.
                    fixtures::patch_declared_size(d, "_rels/.rels", 10);
                    return d;
                },
                std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"EditedPartTooLargeToHold",
                [] {
                    auto d = docx();
                    // 1u << 31 is 2,147,483,648 bytes, a declared size the cleaner must refuse as
                    // too large rather than try to hold.
                    fixtures::patch_declared_size(d, "[Content_Types].xml", 1u << 31);
                    return d;
                },
                std::string("ProcessingError: ") + TOO_LARGE},
    RefusalCase{"EncryptedPart",
                [] {
                    auto entries = fixtures::docx_entries();
                    // An encrypted third entry must end in an exception of neither user-facing
                    // kind, which outcome() reports as "unexpected".
                    entries[2].encrypted = true;
                    return fixtures::zip_archive(entries);
                },
                "unexpected"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// Each entry's data as the archive stores it, compressed, by name.
std::map<std::string, std::string> stored_data(Bytes const& archive)
{
    // Reads each entry's raw bytes through libzip with ZIP_FL_COMPRESSED, so deflated data is
    // compared without being inflated.
    auto const zip = support::open_zip(archive);
    std::map<std::string, std::string> data;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip.get(), 0); ++i) {
        auto const index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_index(zip.get(), index, 0, &st);
        // The buffer starts at the entry's compressed size and shrinks to what zip_fread returns;
        // a negative return counts as zero bytes.
        std::string bytes(st.comp_size, '\0');
        support::ZipFilePtr file{zip_fopen_index(zip.get(), index, ZIP_FL_COMPRESSED)};
        if (file) {
            bytes.resize(static_cast<std::size_t>(
                std::max<zip_int64_t>(0, zip_fread(file.get(), bytes.data(), bytes.size()))));
        }
        // Keyed by name, so each output entry can be looked up in the source whatever its
        // position.
        data[st.name] = bytes;
    }
    return data;
}

struct KeptCase {
    std::string_view label;
    std::function<Bytes()> input;
};
class KeptAsItStands : public testing::TestWithParam<KeptCase> {};

// A kept deflated part is never inflated, so damage inside one is not the cleaner's to find:
// the copy carries it exactly as the original did, and loses nothing.
TEST_P(KeptAsItStands, CopiesTheCompressedDataOfKeptPartsUnread)
{
    auto const source = GetParam().input();
    auto const result = strip_office(source);
    auto const before = stored_data(source);
    auto const after = stored_data(result.data);
    for (auto const& [name, bytes] : after) {
        // The two parts the cleaner may rewrite are skipped, and every other entry's compressed
        // bytes must match. before.at throws if the output holds a name the source lacks.
        if (name != "[Content_Types].xml" && name != "_rels/.rels") {
            EXPECT_TRUE(bytes == before.at(name)) << name;
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Damaged, KeptAsItStands, testing::Values(
    KeptCase{"CorruptDeflatedPart",
             [] {
                 auto const d = fixtures::zip_archive(fixtures::pptx_entries());
                 return flipped(d, fixtures::noise(100'000, 6).substr(50'000, 64));
             }},
    KeptCase{"PartInflatingPastItsDeclaredSize", lying_bomb}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Office, BombWithHonestSizesCompletesWithThePartIntact)
{
    // SIZE is 64 MiB. One percent of it is 671,088 bytes, the bound both the source and the output
    // must stay under.
    constexpr std::size_t SIZE = 64 << 20;
    auto const source = fixtures::zip_archive(
        {part("[Content_Types].xml", PLAIN_TYPES), part("word/zeros.bin", std::string(SIZE, '\0'))},
        "", 1);
    ASSERT_LT(source.size(), SIZE / 100);
    auto const result = strip_office(source);
    // The output must stay just as small, so the cleaner cannot have written the part out
    // uncompressed.
    EXPECT_LT(result.data.size(), SIZE / 100);
    auto const got = fixtures::read_zip(result.data);  // checks the CRC
    ASSERT_EQ(got.size(), 2u);
    // got[1] is the zeros part because the output keeps the source's entry order. Its full size
    // and all-zero content show it was copied whole.
    EXPECT_EQ(got[1].content.size(), SIZE);
    EXPECT_EQ(got[1].content.find_first_not_of('\0'), std::string::npos);
}

// name is the file name handed to strip_metadata, which picks the Office cleaner by that name or
// by content.
struct DispatchCase {
    std::string_view label;
    std::string name;
    std::function<Bytes()> input;
    std::string expected;  // the outcome() text, or the labels when it cleans
};
class OfficeDispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(OfficeDispatch, ReachesTheOfficeCleanerByNameOrByContent)
{
    auto const& c = GetParam();
    auto const input = c.input();
    std::string labels;
    // The call runs inside outcome(), so a refusal becomes outcome text, while a success leaves
    // labels holding the report joined with ", ".
    auto const how = outcome([&] {
        auto const result = strip_metadata(c.name, input);
        EXPECT_EQ(result.report.type, "office");
        for (auto const& label : result.report.removed) {
            labels += (labels.empty() ? "" : ", ") + label;
        }
    });
    // A returned call is judged by its labels and any other outcome by its outcome() text, so one
    // expected string covers both.
    EXPECT_EQ(how == "returned" ? labels : how, c.expected);
}

Bytes damaged_docx()
{
    auto d = docx();
    // The last 30 bytes go, more than the 22 bytes an end-of-central-directory record without a
    // comment takes.
    d.resize(d.size() - 30);
    return d;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, OfficeDispatch, testing::Values(
    DispatchCase{"PackageNamedZip", "archive.zip", docx, "core.xml, app.xml"},
    DispatchCase{"PackageWithoutExtension", "report", docx, "core.xml, app.xml"},
    DispatchCase{"UpperCaseOfficeExtension", "REPORT.DOCX", docx, "core.xml, app.xml"},
    DispatchCase{"ZipWithoutContentTypes", "archive.bin",
                 [] { return fixtures::zip_archive({part("a.txt", "a")}); },
                 std::string("UnsupportedFile: ") + UNSUPPORTED},
    DispatchCase{"DamagedZipWithUnknownName", "x.bin", damaged_docx,
                 std::string("UnsupportedFile: ") + UNSUPPORTED},
    DispatchCase{"SniffedPackageTheCleanerRefuses", "archive.bin",
                 [] {
                     auto entries = fixtures::docx_entries();
                     entries[2].encrypted = true;
                     return fixtures::zip_archive(entries);
                 },
                 std::string("UnsupportedFile: ") + UNSUPPORTED},
    DispatchCase{"DamagedDocxFailsAsOfficeDocument", "x.docx", damaged_docx,
                 std::string("ProcessingError: ") + UNREADABLE},
    DispatchCase{"ZipNamedPptxWithoutContentTypes", "x.pptx",
                 [] { return fixtures::zip_archive({part("a.txt", "a")}); },
                 std::string("UnsupportedFile: ") + NOT_OFFICE}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// Checks the clean archive with Python's zipfile: every CRC, the content and method of every
// entry against the source archive's, and in both the local header and the central
// directory no time but 1980-01-01 00:00, no extra field, no comment, Unix attributes of an
// ordinary file. Prints "ok" or what differs.
constexpr char const* COMPARE_PY = R"(
import struct, sys, zipfile
src, out, edited = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2]), sys.argv[3:]
raw = open(sys.argv[2], 'rb').read()
problems = []
bad = out.testzip()
if bad: problems.append('bad CRC: ' + bad)
if out.comment: problems.append('archive comment kept')
for o in out.infolist():
    s = src.getinfo(o.filename)
    mode = 0o40755 if o.filename.endswith('/') else 0o100644
    want = {'date_time': (1980, 1, 1, 0, 0, 0), 'compress_type': s.compress_type,
            'external_attr': mode << 16, 'create_system': 3, 'comment': b'', 'extra': b''}
    for field, value in want.items():
        if getattr(o, field) != value:
            problems.append('%s: %s %r' % (o.filename, field, getattr(o, field)))
    time, date = struct.unpack_from('<HH', raw, o.header_offset + 10)
    extra_len, = struct.unpack_from('<H', raw, o.header_offset + 28)
    if (time, date) != (0, 0x21): problems.append(o.filename + ': local header time')
    if extra_len: problems.append(o.filename + ': local extra field')
    if o.filename not in edited and out.read(o) != src.read(s):
        problems.append(o.filename + ': content differs')
print('\n'.join(problems) or 'ok')
)";

// Each parameter makes one fixture package's entries; the test wraps them in an archive itself.
class IndependentReaders : public testing::TestWithParam<std::function<std::vector<ZipEntry>()>> {};

TEST_P(IndependentReaders, AcceptTheOutput)
{
    auto const python = support::find_program("python3");
    auto const unzip = support::find_program("unzip");
    // Skipped only when both readers are missing; whichever one is present checks the output.
    if (python.empty() && unzip.empty()) {
        GTEST_SKIP() << "neither python3 nor unzip is installed";
    }
    auto const dir = fixtures::temp_dir();
    auto const src = dir.path() / "source.zip";
    auto const out = dir.path() / "clean.zip";
    // The source gets an archive comment, which COMPARE_PY then requires to be absent from the
    // copy.
    auto const source = fixtures::zip_archive(GetParam()(), "by Jane");
    fixtures::write_file(src, source);
    fixtures::write_file(out, strip_office(source).data);
    if (!python.empty()) {
        // The two part names after the paths are the parts the cleaner edits, which COMPARE_PY
        // leaves out of its content comparison.
        auto const r = support::run_process({python, "-c", COMPARE_PY, src.string(), out.string(),
                                             "[Content_Types].xml", "_rels/.rels"},
                                            std::chrono::seconds(60), WITH_OUR_ENV);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, "ok\n");
    }
    if (!unzip.empty()) {
        // unzip -tqq tests every entry's data quietly and reports failure through its exit status.
        EXPECT_EQ(support::run_process({unzip, "-tqq", out.string()}, std::chrono::seconds(60))
                      .exit_status,
                  0);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Packages, IndependentReaders,
                         testing::Values(fixtures::docx_entries, fixtures::xlsx_entries,
                                         fixtures::pptx_entries, fixtures::docm_entries));
// clang-format on

// Python writes ZIP64 records on request, and data descriptors when it cannot seek.
constexpr char const* WRITE_PY = R"(
import io, sys, zipfile
class Stream(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
def fill(z, force):
    for name, data in (('[Content_Types].xml',
                        b'<Types><Override PartName="/docProps/core.xml"/></Types>'),
                       ('docProps/core.xml', b'<creator>Jane</creator>'),
                       ('word/document.xml', b'<w:body>' + b'<w:p>hello</w:p>' * 500 + b'</w:body>'),
                       ('word/media/a.bin', bytes(range(256)) * 40)):
        info = zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8))
        info.compress_type = zipfile.ZIP_STORED if name.endswith('.bin') else zipfile.ZIP_DEFLATED
        with z.open(info, 'w', force_zip64=force) as w:
            w.write(data)
with open(sys.argv[1], 'wb') as f:
    with zipfile.ZipFile(f, 'w', zipfile.ZIP_DEFLATED) as z: fill(z, True)
with open(sys.argv[2], 'wb') as f:
    with zipfile.ZipFile(Stream(f), 'w', zipfile.ZIP_DEFLATED) as z: fill(z, False)
)";

TEST(Office, CleansZip64AndDataDescriptorArchivesFromPython)
{
    auto const python = support::find_program("python3");
    if (python.empty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    auto const dir = fixtures::temp_dir();
    auto const zip64 = dir.path() / "zip64.docx";
    auto const streamed = dir.path() / "streamed.docx";
    // One run of WRITE_PY writes both inputs: a ZIP64 archive, and an archive written through an
    // unseekable stream.
    ASSERT_EQ(support::run_process({python, "-c", WRITE_PY, zip64.string(), streamed.string()},
                                   std::chrono::seconds(60), WITH_OUR_ENV)
                  .exit_status,
              0);
    for (auto const& path : {zip64, streamed}) {
        SCOPED_TRACE(path.filename().string());
        // Each archive is cleaned on its own and must give the same report, entries and content
        // types.
        auto const result = strip_office(fixtures::read_all(path));
        EXPECT_THAT(result.report.removed, ElementsAre("core.xml", "word/media/a.bin: kept as is"));
        auto const out = dir.path() / "clean.zip";
        fixtures::write_file(out, result.data);
        auto const r = support::run_process(
            {python, "-c", COMPARE_PY, path.string(), out.string(), "[Content_Types].xml"},
            std::chrono::seconds(60), WITH_OUR_ENV);
        EXPECT_EQ(r.out, "ok\n");
        auto const got = fixtures::read_zip(result.data);
        ASSERT_EQ(names_of(got),
                  (std::vector<std::string>{"[Content_Types].xml", "word/document.xml",
                                            "word/media/a.bin"}));
        // Removing the docProps override leaves the Types element empty.
        EXPECT_EQ(got[0].content, "<Types></Types>");
    }
}

// A package as Info-ZIP and most Unix tools write it: each entry with its times (0x5455)
// and its owner's uid and gid (0x7875) in both headers, an entry comment and an archive
// comment.
constexpr char const* WRITE_UNIX_PY = R"(
import struct, sys, zipfile
ut = struct.pack('<HHBI', 0x5455, 5, 1, 1700000000)
ux = struct.pack('<HHBBIBI', 0x7875, 11, 1, 4, 1000, 4, 1000)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in (('[Content_Types].xml', b'<Types/>'), ('word/', b''),
                       ('word/document.xml', b'<w:p>hello</w:p>'), ('docProps/core.xml', b'<x/>')):
        info = zipfile.ZipInfo(name, (2023, 11, 14, 22, 13, 20))
        info.extra = ut + ux
        info.comment = b'written by jane on laptop-7'
        info.external_attr = (0o40700 if name.endswith('/') else 0o100600) << 16
        z.writestr(info, data)
    z.comment = b'made on laptop-7'
)";

// zipinfo reads every header field it knows by name; the copy must give none of them a
// value that says when, where or by whom.
TEST(Office, UnixTimesOwnersAndCommentsAreDropped)
{
    auto const python = support::find_program("python3");
    auto const zipinfo = support::find_program("zipinfo");
    // Both tools are needed: python3 writes the input and zipinfo inspects the copy.
    if (python.empty() || zipinfo.empty()) {
        GTEST_SKIP() << "python3 or zipinfo is not installed";
    }
    auto const dir = fixtures::temp_dir();
    auto const source = dir.path() / "unix.docx";
    ASSERT_EQ(support::run_process({python, "-c", WRITE_UNIX_PY, source.string()},
                                   std::chrono::seconds(60), WITH_OUR_ENV)
                  .exit_status,
              0);
    auto const out = dir.path() / "clean.docx";
    fixtures::write_file(out, strip_office(fixtures::read_all(source)).data);
    // zipinfo -v prints every field of every entry on lines of their own.
    auto const r = support::run_process({zipinfo, "-v", out.string()}, std::chrono::seconds(60));
    ASSERT_EQ(r.exit_status, 0);
    std::istringstream lines{r.out};
    int entries = 0;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        // There is one such line per entry, so counting them checks how many entries the copy
        // holds.
        if (line.find("file last modified on") != std::string::npos) {
            ++entries;
            EXPECT_THAT(line, testing::EndsWith("1980 Jan 1 00:00:00"));
        }
        // No line may report an extra field or show the name the source's comments carried.
        EXPECT_EQ(line.find("extra field contains"), std::string::npos);
        EXPECT_EQ(line.find("laptop-7"), std::string::npos);
        // Wherever zipinfo gives an extra-field or comment length, it must be zero, whether worded
        // in bytes or in characters.
        if (line.find("length of extra field") != std::string::npos ||
            line.find("length of file comment") != std::string::npos) {
            EXPECT_THAT(line, testing::AnyOf(testing::EndsWith(" 0 bytes"),
                                             testing::EndsWith(" 0 characters")));
        }
        // The source gave 0700 and 0600 modes. The copy must show only the ordinary directory or
        // file mode.
        if (line.find("Unix file attributes") != std::string::npos) {
            EXPECT_THAT(line, testing::AnyOf(testing::HasSubstr("(100644 octal)"),
                                             testing::HasSubstr("(040755 octal)")));
        }
    }
    EXPECT_EQ(entries, 3);  // docProps/core.xml is gone
}

}  // namespace
}  // namespace korvello::metadata

namespace korvello::metadata {
namespace {

// Every part of a package and of each package inside it, by path ("a.xlsx!xl/x.xml").
void unpack(Bytes const& package, std::string const& prefix,
            std::map<std::string, std::string>& parts)
{
    // Each entry is stored under prefix + its name. docx, xlsx and pptx members are unpacked in
    // turn under their name + "!", so xl/x.xml inside word/embeddings/b.xlsx is keyed
    // word/embeddings/b.xlsx!xl/x.xml.
    for (auto const& e : fixtures::read_zip(package)) {
        parts[prefix + e.name] = e.content;
        if (auto const ext = _ext(e.name); ext == "docx" || ext == "xlsx" || ext == "pptx") {
            unpack(bytes(e.content), prefix + e.name + "!", parts);
        }
    }
}

// Counts occurrences across all parts, overlapping ones included, because each search resumes one
// past the last hit: "aa" in "aaa" counts 2.
std::size_t count(std::map<std::string, std::string> const& parts, std::string const& needle)
{
    std::size_t n = 0;
    for (auto const& [name, content] : parts) {
        for (auto at = content.find(needle); at != std::string::npos;
             at = content.find(needle, at + 1)) {
            ++n;
        }
    }
    return n;
}

// Keeps everything up to and including the last '/', so word/document.xml gives word/. A name
// without '/' gives "" because npos + 1 wraps to 0.
std::string folder(std::string const& part) { return part.substr(0, part.rfind('/') + 1); }

// A copy that opens: every relationship target, content type override and r:id names
// something that is there.
void expect_whole_package(std::map<std::string, std::string> const& parts)
{
    // Id must precede Target within the element. Group 3 holds the attributes after Target, where
    // an External target mode is looked for.
    std::regex const rel{R"re(<Relationship [^>]*Id="([^"]*)"[^>]*Target="([^"]*)"([^>]*)/>)re"};
    std::regex const override_{R"re(PartName="/([^"]*)")re"};
    std::regex const rid{R"re(r:(?:id|embed|link)="([^"]*)")re"};
    // Relationship ids are keyed by the part whose .rels declares them, for the r:id check in the
    // second loop.
    std::map<std::string, std::set<std::string>> ids;  // by source part
    for (auto const& [name, content] : parts) {
        auto const at = name.rfind("_rels/");
        // Only .rels parts inside a _rels/ folder carry relationships; every other part waits for
        // the second loop.
        if (!name.ends_with(".rels") || at == std::string::npos) {
            continue;
        }
        // Drops the 6 characters of "_rels/" and the 5 of ".rels". word/_rels/document.xml.rels
        // gives word/document.xml, and _rels/.rels gives "", the package root.
        auto const source = name.substr(0, at) + name.substr(at + 6, name.size() - at - 11);
        for (std::sregex_iterator m{content.begin(), content.end(), rel}, end; m != end; ++m) {
            ids[source].insert((*m)[1]);
            // External targets point outside the package, so only their ids are recorded.
            if ((*m)[3].str().find("External") != std::string::npos) {
                continue;
            }
            auto target = (*m)[2].str();
            std::string path = folder(source);
            // Each ../ climbs one folder. A target ../media/a.png from word/sub/x.xml resolves
            // against word/ to word/media/a.png.
            while (target.starts_with("../")) {
                target.erase(0, 3);
                path = folder(path.substr(0, path.size() - 1));
            }
            // The nested package's prefix runs through the last '!', or is "" at the top. A target
            // is accepted relative to its source's folder or to this root.
            auto const package = name.substr(0, name.rfind('!') + 1);
            EXPECT_TRUE(parts.count(path + target) || parts.count(package + target))
                << name << " points at " << (*m)[2] << ", which is gone";
        }
    }
    for (auto const& [name, content] : parts) {
        if (name.ends_with("[Content_Types].xml")) {
            // 19 is the length of "[Content_Types].xml", so package is the nested prefix or "".
            // Each override's part name, without its leading '/', must exist under it.
            auto const package = name.substr(0, name.size() - 19);
            for (std::sregex_iterator m{content.begin(), content.end(), override_}, end; m != end;
                 ++m) {
                EXPECT_TRUE(parts.count(package + (*m)[1].str())) << "an override for " << (*m)[1];
            }
        } else if (name.ends_with(".xml")) {
            // Every r:id, r:embed or r:link in an XML part must name an Id from that part's own
            // .rels. ids[name] is empty for a part without one, so any such use there fails.
            for (std::sregex_iterator m{content.begin(), content.end(), rid}, end; m != end; ++m) {
                EXPECT_TRUE(ids[name].count((*m)[1]))
                    << name << " uses " << (*m)[1] << ", which is gone";
            }
        }
    }
}

// labels need only appear among the report's labels, which may hold more.
struct MarkedCase {
    std::string_view label;
    std::string name;
    std::function<Bytes()> make;
    std::vector<std::string> labels;  // among the report's
};
class MarkedPackage : public testing::TestWithParam<MarkedCase> {};

TEST_P(MarkedPackage, CopyHoldsNoMarkerAndTheSameContent)
{
    auto const& c = GetParam();
    auto const source = c.make();
    auto const result = strip_metadata(c.name, source);
    EXPECT_THAT(result.report.removed, testing::IsSupersetOf(c.labels));

    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    unpack(source, "", before);
    unpack(result.data, "", after);
    // The marker must be in the source, or the checks below that it is gone would pass vacuously.
    ASSERT_GT(count(before, fixtures::OFFICE_MARKER), 0u);
    for (auto const& [name, content] : after) {
        SCOPED_TRACE(name);
        EXPECT_EQ(content.find(fixtures::OFFICE_MARKER), std::string::npos);
        EXPECT_EQ(content.find("2023-11-14T"), std::string::npos);  // comment and change dates
        EXPECT_EQ(content.find("w:rsid"), std::string::npos);
        if (_ext(name) == "jpeg") {  // each picture as the image cleaner makes it on its own
            EXPECT_TRUE(bytes(content) ==
                        strip_metadata("photo.jpeg", fixtures::marked_photo()).data);
        }
    }
    // Visible texts and the embedded object's bytes must appear as often after as before, so
    // cleaning neither lost nor duplicated them.
    for (std::string const& text : std::vector<std::string>{
             fixtures::BODY_TEXT, fixtures::COMMENT_TEXT, fixtures::INSERTED_TEXT,
             fixtures::DELETED_TEXT, fixtures::BOUND_TEXT, fixtures::CELL_TEXT,
             fixtures::SLIDE_TEXT, std::string("\xD0\xCF\x11\xE0 an OLE object")}) {
        EXPECT_EQ(count(after, text), count(before, text)) << text;
    }
    // Last, every reference left in the copy must still resolve.
    expect_whole_package(after);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Office, MarkedPackage, testing::Values(
    MarkedCase{"Docx", "letter.docx", fixtures::marked_docx, {
        "core.xml", "comments (2 authors)", "tracked changes (3 authors)", "people list",
        "printer settings", "template path", "custom XML", "local file paths in links",
        "editing session ids", "document ids", "thumbnail.jpeg",
        "word/media/image1.jpeg: EXIF (12 tags)", "word/media/image1.jpeg: GPS location",
        "word/embeddings/Microsoft_Excel_Worksheet.xlsx: comments (2 authors)",
        "word/embeddings/Microsoft_Excel_Worksheet.xlsx: saved-in folder",
        "word/embeddings/Microsoft_Excel_Worksheet.xlsx: xl/media/image1.jpeg: GPS location",
        "word/embeddings/oleObject1.bin: kept as is"}},
    MarkedCase{"Xlsx", "sheet.xlsx", fixtures::marked_xlsx, {
        "core.xml", "thumbnail.jpeg", "comments (2 authors)", "printer settings",
        "saved-in folder", "local file paths in links", "document ids", "application version",
        "xl/media/image1.jpeg: EXIF (12 tags)", "xl/media/image1.jpeg: GPS location"}},
    MarkedCase{"Pptx", "deck.pptx", fixtures::marked_pptx, {
        "core.xml", "thumbnail.jpeg", "comments (2 authors)", "printer settings",
        "editing session ids", "revision log", "ppt/media/image1.jpeg: GPS location",
        "ppt/embeddings/Microsoft_Word_Document.docx: tracked changes (3 authors)",
        "ppt/embeddings/Microsoft_Word_Document.docx: word/embeddings/"
        "Microsoft_Excel_Worksheet.xlsx: saved-in folder"}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Office, AuthorsAreNumberedInOrderOfFirstAppearanceAcrossThePackage)
{
    std::map<std::string, std::string> parts;
    // The cleaned marked docx is unpacked so its parts can be searched by name.
    unpack(strip_office(fixtures::marked_docx()).data, "", parts);
    // The reviewer inserts first, the commenter deletes, then comments.
    EXPECT_THAT(parts["word/document.xml"],
                testing::HasSubstr("w:ins w:id=\"1\" w:author=\"Author 1\""));
    EXPECT_THAT(parts["word/document.xml"],
                testing::HasSubstr("w:del w:id=\"2\" w:author=\"Author 2\""));
    EXPECT_THAT(parts["word/comments.xml"],
                testing::HasSubstr("w:comment w:id=\"0\" w:author=\"Author 2\""));
    // A fourth author appears in comments.xml, so numbering runs across parts rather than
    // restarting in each.
    EXPECT_THAT(parts["word/comments.xml"], testing::HasSubstr("w:author=\"Author 4\""));
    EXPECT_THAT(parts["word/_rels/document.xml.rels"], testing::HasSubstr("Target=\"notes.txt\""));
    // Of the fixture's two custom XML items, the first must be gone and the second kept.
    EXPECT_EQ(parts.count("customXml/item1.xml"), 0u);
    EXPECT_EQ(parts.count("customXml/item2.xml"), 1u);
}

}  // namespace
}  // namespace korvello::metadata

namespace korvello::metadata {
namespace {

// What strict readers see: python-docx's paragraphs, openpyxl's cells and comments.
constexpr char const* READ_PY = R"(
import sys
path = sys.argv[1]
if path.endswith('.docx'):
    import docx
    print([p.text for p in docx.Document(path).paragraphs])
else:
    import openpyxl
    for ws in openpyxl.load_workbook(path).worksheets:
        print([(c.coordinate, c.value, c.comment.text if c.comment else None)
               for row in ws.iter_rows() for c in row])
)";

// Carriage returns are dropped before comparing LibreOffice's output, so only the text itself has
// to match.
std::string without_cr(std::string s)
{
    std::erase(s, '\r');
    return s;
}

// LibreOffice and Debian's python-docx and openpyxl read the same text from the copy as
// from the original. A few files only: LibreOffice takes seconds each.
TEST(Office, CopiesReadTheSameInLibreOfficeAndStrictReaders)
{
    auto const soffice = support::find_program("soffice");
    // The modules are looked for where Debian's packages install them, because the readers below
    // run /usr/bin/python3 itself.
    bool const python_modules = std::filesystem::exists("/usr/lib/python3/dist-packages/docx") &&
                                std::filesystem::exists("/usr/lib/python3/dist-packages/openpyxl");
    if (soffice.empty() || !python_modules) {
        GTEST_SKIP() << "LibreOffice, python3-docx or python3-openpyxl is not installed";
    }
    auto const dir = fixtures::temp_dir();
    // One soffice command converts every file appended to it. A profile directory inside the
    // temporary folder keeps it apart from any user's.
    std::vector<std::string> convert_docx{soffice,
                                          "--headless",
                                          "-env:UserInstallation=file://" +
                                              (dir.path() / "lo").string(),
                                          "--convert-to",
                                          "txt:Text",
                                          "--outdir",
                                          (dir.path() / "out").string()};
    auto convert_xlsx = convert_docx;
    // Element 4 is the output filter: txt:Text for documents, replaced by csv for sheets.
    convert_xlsx[4] = "csv";
    std::vector<std::string> docs;
    for (auto const& [name, make] : std::vector<std::pair<std::string, std::function<Bytes()>>>{
             {"letter.docx", fixtures::marked_docx}, {"sheet.xlsx", fixtures::marked_xlsx}}) {
        auto const source = make();
        fixtures::write_file(dir.path() / name, source);
        fixtures::write_file(dir.path() / ("clean-" + name), strip_metadata(name, source).data);
        auto& convert = name.ends_with(".docx") ? convert_docx : convert_xlsx;
        for (auto const& file : {name, "clean-" + name}) {
            // The original and the copy join one soffice run per kind, which happens after the
            // strict readers.
            convert.push_back((dir.path() / file).string());
            auto const read = support::run_process(
                {"/usr/bin/python3", "-c", READ_PY, (dir.path() / file).string()},
                std::chrono::seconds(60), WITH_OUR_ENV);
            EXPECT_EQ(read.exit_status, 0) << file << " does not open in a strict reader";
            // docs holds, in order, the letter, its copy, the sheet and its copy, which the
            // comparisons below rely on.
            docs.push_back(read.out);
        }
    }
    EXPECT_EQ(docs[1], docs[0]);
    EXPECT_EQ(docs[3], docs[2]);
    EXPECT_THAT(docs[1], testing::HasSubstr(fixtures::BODY_TEXT));
    EXPECT_THAT(docs[3], testing::HasSubstr(fixtures::COMMENT_TEXT));
    // Each run gets 240 seconds, since one run converts two files and LibreOffice takes seconds
    // per file.
    for (auto const* convert : {&convert_docx, &convert_xlsx}) {
        ASSERT_EQ(
            support::run_process(*convert, std::chrono::seconds(240), WITH_OUR_ENV).exit_status, 0);
    }
    for (std::string const stem : {"letter.txt", "sheet.csv"}) {
        SCOPED_TRACE(stem);
        // soffice names each output after its input's stem with the new extension, in the out
        // folder.
        auto const original = fixtures::read_all(dir.path() / "out" / stem);
        auto const copy = fixtures::read_all(dir.path() / "out" / ("clean-" + stem));
        // An empty conversion would let the comparison below pass vacuously.
        ASSERT_FALSE(original.empty());
        // The last line's ending follows docProps/core.xml, which the copy lacks.
        EXPECT_EQ(without_cr({copy.begin(), copy.end()}),
                  without_cr({original.begin(), original.end()}));
    }
}

}  // namespace
}  // namespace korvello::metadata

namespace korvello::metadata {
namespace {

Bytes docx_with_member(std::string const& name, Bytes const& content)
{
    // The member is stored, not deflated, beside minimal content types and nothing else.
    return fixtures::zip_archive({part("[Content_Types].xml", PLAIN_TYPES),
                                  part(name, std::string(content.begin(), content.end()), true)});
}

TEST(Office, MemberOfAKnownTypeThatCannotBeCleanedFailsTheDocument)
{
    auto damaged = fixtures::marked_photo();
    // Half a JPEG is still of a known type but cannot be cleaned, so the whole document must fail.
    damaged.resize(damaged.size() / 2);
    EXPECT_THAT([&] { strip_office(docx_with_member("word/media/image1.jpeg", damaged)); },
                ThrowsMessage<ProcessingError>(testing::StartsWith(
                    "Could not clean word/media/image1.jpeg inside this file")));
    auto const inner = docx_with_member("word/media/image1.jpeg", damaged);
    // One level deeper, the error names the outer member first and then the inner one, after
    // "inside this file: ".
    EXPECT_THAT([&] { strip_office(docx_with_member("xl/embeddings/inner.docx", inner)); },
                ThrowsMessage<ProcessingError>(testing::StartsWith(
                    "Could not clean xl/embeddings/inner.docx inside this file: "
                    "Could not clean word/media/image1.jpeg")));
}

TEST(Office, MemberOfAnUnknownTypeIsKeptAndNamed)
{
    auto const result =
        strip_office(docx_with_member("word/embeddings/oleObject1.bin", bytes("OLE")));
    EXPECT_THAT(result.report.removed, ElementsAre("(no document properties found)",
                                                   "word/embeddings/oleObject1.bin: kept as is"));
    // The unknown member is the second entry and keeps its bytes exactly.
    EXPECT_EQ(fixtures::read_zip(result.data).at(1).content, "OLE");
}

}  // namespace
}  // namespace korvello::metadata
