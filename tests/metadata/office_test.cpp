#include "metadata/families.h"

#include "fixtures/office.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;
using fixtures::strip_office;

// An interpreter found through a version manager needs the environment that found it.
support::ProcessOptions const WITH_OUR_ENV = [] {
    support::ProcessOptions options;
    options.inherit_environment = true;
    return options;
}();

using fixtures::ZipEntry;
using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;

constexpr char const* UNREADABLE = "Could not read this Office document.";
constexpr char const* NOT_OFFICE = "Not a recognized Office document.";
constexpr char const* UNSUPPORTED =
    "Unsupported file type. Supported: images (JPEG, PNG, TIFF, BMP, WebP, GIF), PDF, Office "
    "files (docx, xlsx, pptx), and video (MP4, MOV, MKV, WebM, AVI).";

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> names_of(std::vector<ZipEntry> const& entries)
{
    std::vector<std::string> names;
    for (auto const& e : entries) {
        names.push_back(e.name);
    }
    return names;
}

void expect_same_entry(ZipEntry const& got, ZipEntry const& want)
{
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_TRUE(got.content == want.content) << "content differs";
    EXPECT_EQ(got.stored, want.stored);
    EXPECT_EQ(got.mtime, want.mtime);
    EXPECT_EQ(got.comment, want.comment);
    EXPECT_EQ(got.local_extra, want.local_extra);
    EXPECT_EQ(got.central_extra, want.central_extra);
    EXPECT_EQ(got.opsys, want.opsys);
    EXPECT_EQ(got.attributes, want.attributes);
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

ZipEntry part(std::string name, std::string content, bool stored = false)
{
    ZipEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.stored = stored;
    return e;
}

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
    auto const source = fixtures::zip_archive(c.entries, "Archive by Jane Q. Example");
    auto const result = strip_office(source);
    EXPECT_EQ(result.report.type, "office");
    EXPECT_EQ(result.report.removed, c.removed);

    std::vector<ZipEntry> expected;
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
    auto const once = strip_office(fixtures::zip_archive(fixtures::pptx_entries()));
    auto const twice = strip_office(once.data);
    EXPECT_THAT(twice.report.removed, ElementsAre("(no document properties found)"));
    EXPECT_EQ(names_of(fixtures::read_zip(twice.data)), names_of(fixtures::read_zip(once.data)));
}

// How a call ended, for failures that must be neither of the two user-facing kinds.
std::string outcome(std::function<void()> const& call)
{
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

struct RefusalCase {
    std::string_view label;
    std::function<Bytes()> input;
    std::string expected;  // the outcome() text
};
class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsCleanly)
{
    auto const input = GetParam().input();
    EXPECT_EQ(outcome([&] { strip_office(input); }), GetParam().expected);
}

Bytes docx() { return fixtures::zip_archive(fixtures::docx_entries()); }

// Flips one byte inside the stored copy of `marker` in the archive.
Bytes flipped(Bytes archive, std::string const& text)
{
    auto const marker = bytes(text);
    auto const at = std::search(archive.begin(), archive.end(), marker.begin(), marker.end());
    if (at == archive.end()) {
        throw std::logic_error("marker not found");
    }
    at[static_cast<std::ptrdiff_t>(marker.size() / 2)] ^= 0x55;
    return archive;
}

Bytes lying_bomb()
{
    auto archive = fixtures::zip_archive({part("[Content_Types].xml", PLAIN_TYPES),
                                          part("word/bomb.bin", std::string(16 << 20, 'z'))},
                                         "", 1);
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
    RefusalCase{"CorruptStoredPart",
                [] { return flipped(docx(), fixtures::noise(20'000, 7).substr(5000, 64)); },
                std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"CorruptDeflatedPart",
                [] {
                    auto const d = fixtures::zip_archive(fixtures::pptx_entries());
                    return flipped(d, fixtures::noise(100'000, 6).substr(50'000, 64));
                },
                std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"PartInflatingPastItsDeclaredSize", lying_bomb, std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"EditedPartShorterThanDeclared",
                [] {
                    auto d = docx();
                    fixtures::patch_declared_size(d, "_rels/.rels", 10);
                    return d;
                },
                std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"EditedPartTooLargeToHold",
                [] {
                    auto d = docx();
                    fixtures::patch_declared_size(d, "[Content_Types].xml", 1u << 31);
                    return d;
                },
                std::string("ProcessingError: ") + UNREADABLE},
    RefusalCase{"EncryptedPart",
                [] {
                    auto entries = fixtures::docx_entries();
                    entries[2].encrypted = true;
                    return fixtures::zip_archive(entries);
                },
                "unexpected"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Office, BombWithHonestSizesCompletesWithThePartIntact)
{
    constexpr std::size_t SIZE = 64 << 20;
    auto const source = fixtures::zip_archive(
        {part("[Content_Types].xml", PLAIN_TYPES), part("word/zeros.bin", std::string(SIZE, '\0'))},
        "", 1);
    ASSERT_LT(source.size(), SIZE / 100);
    auto const result = strip_office(source);
    EXPECT_LT(result.data.size(), SIZE / 100);
    auto const got = fixtures::read_zip(result.data);  // checks the CRC
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].content.size(), SIZE);
    EXPECT_EQ(got[1].content.find_first_not_of('\0'), std::string::npos);
}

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
    auto const how = outcome([&] {
        auto const result = strip_metadata(c.name, input);
        EXPECT_EQ(result.report.type, "office");
        for (auto const& label : result.report.removed) {
            labels += (labels.empty() ? "" : ", ") + label;
        }
    });
    EXPECT_EQ(how == "returned" ? labels : how, c.expected);
}

Bytes damaged_docx()
{
    auto d = docx();
    d.resize(d.size() - 30);
    return d;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, OfficeDispatch, testing::Values(
    DispatchCase{"PackageNamedZip", "archive.zip", docx, "core.xml, app.xml"},
    DispatchCase{"PackageWithoutExtension", "report", docx, "core.xml, app.xml"},
    DispatchCase{"UpperCaseOfficeExtension", "REPORT.DOCX", docx, "core.xml, app.xml"},
    DispatchCase{"ZipWithoutContentTypes", "archive.zip",
                 [] { return fixtures::zip_archive({part("a.txt", "a")}); },
                 std::string("UnsupportedFile: ") + UNSUPPORTED},
    DispatchCase{"DamagedZipWithUnknownName", "x.bin", damaged_docx,
                 std::string("UnsupportedFile: ") + UNSUPPORTED},
    DispatchCase{"SniffedPackageTheCleanerRefuses", "archive.zip",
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

// Checks the clean archive with Python's zipfile: every CRC, and every header field of
// every entry against the source archive's. Prints "ok" or what differs.
constexpr char const* COMPARE_PY = R"(
import sys, zipfile
src, out, edited = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2]), sys.argv[3:]
problems = []
bad = out.testzip()
if bad: problems.append('bad CRC: ' + bad)
if out.comment: problems.append('archive comment kept')
for o in out.infolist():
    s = src.getinfo(o.filename)
    for field in ('date_time', 'compress_type', 'external_attr', 'create_system', 'comment',
                  'extra'):
        mine, theirs = getattr(o, field), getattr(s, field)
        if mine != theirs:
            problems.append('%s: %s %r != %r' % (o.filename, field, mine, theirs))
    if o.filename not in edited and out.read(o) != src.read(s):
        problems.append(o.filename + ': content differs')
print('\n'.join(problems) or 'ok')
)";

class IndependentReaders : public testing::TestWithParam<std::function<std::vector<ZipEntry>()>> {};

TEST_P(IndependentReaders, AcceptTheOutput)
{
    auto const python = support::find_program("python3");
    auto const unzip = support::find_program("unzip");
    if (python.empty() && unzip.empty()) {
        GTEST_SKIP() << "neither python3 nor unzip is installed";
    }
    auto const dir = fixtures::temp_dir();
    auto const src = dir.path() / "source.zip";
    auto const out = dir.path() / "clean.zip";
    auto const source = fixtures::zip_archive(GetParam()(), "by Jane");
    fixtures::write_file(src, source);
    fixtures::write_file(out, strip_office(source).data);
    if (!python.empty()) {
        auto const r = support::run_process({python, "-c", COMPARE_PY, src.string(), out.string(),
                                             "[Content_Types].xml", "_rels/.rels"},
                                            std::chrono::seconds(60), WITH_OUR_ENV);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, "ok\n");
    }
    if (!unzip.empty()) {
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
                       ('word/document.xml', b'<w:p>hello</w:p>' * 500),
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
    ASSERT_EQ(support::run_process({python, "-c", WRITE_PY, zip64.string(), streamed.string()},
                                   std::chrono::seconds(60), WITH_OUR_ENV)
                  .exit_status,
              0);
    for (auto const& path : {zip64, streamed}) {
        SCOPED_TRACE(path.filename().string());
        auto const result = strip_office(fixtures::read_all(path));
        EXPECT_THAT(result.report.removed, ElementsAre("core.xml"));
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
        EXPECT_EQ(got[0].content, "<Types></Types>");
    }
}

}  // namespace
}  // namespace korvello::metadata
