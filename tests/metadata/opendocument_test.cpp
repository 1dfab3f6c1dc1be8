/*
 * Tests strip_metadata on OpenDocument input, both zip packages and single-file flat XML
 * documents, by comparing each file before and after cleaning. The helper unpack turns either form
 * into a map from part name to text, and count tallies a string across every part. With that map,
 * the parameterized MarkedDocument cases check that the marker, dates, rsids and printer setup are
 * gone while listed texts keep their counts. The OdfRefusal cases require an exact exception type
 * and message for bad input. Standalone tests cover author numbering, detection by content, and a
 * LibreOffice round trip that is skipped when soffice is absent.
 */
#include "metadata/families.h"

#include "fixtures/opendocument.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace korvello::metadata {
namespace {
using fixtures::OdfKind;
using fixtures::strip_metadata;
using fixtures::ZipEntry;
using testing::HasSubstr;
using testing::Not;

// These sentences are compared with StrEq, so any change in the library's wording fails the
// refusal cases.
constexpr char const* UNREADABLE = "Could not read this OpenDocument file.";
constexpr char const* NOT_ODF = "Not a recognized OpenDocument file.";
constexpr char const* PROTECTED =
    "This OpenDocument file is password-protected, so it cannot be cleaned.";
std::string const M = fixtures::OFFICE_MARKER;

std::string str(Bytes const& b) { return {b.begin(), b.end()}; }
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Matches may overlap because the search restarts one past the previous hit: "aa" in "aaa" counts
// 2. An empty needle counts text.size() + 1.
std::size_t count(std::string const& text, std::string const& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Every entry of a package by name; a flat document as its one "document", with each inline
// picture decoded beside it ("document!image1").
std::map<std::string, std::string> unpack(Bytes const& file)
{
    std::map<std::string, std::string> parts;
    // A leading "PK" is taken as a zip package, and anything else as flat XML.
    if (file.size() > 1 && file[0] == 'P' && file[1] == 'K') {
        for (auto const& e : fixtures::read_zip(file)) {
            parts[e.name] = e.content;
        }
        return parts;
    }
    auto const text = str(file);
    parts["document"] = text;
    // The capture stops at the first '<', so it holds only the base64 body of each inline picture.
    std::regex const binary{"<office:binary-data>([^<]*)</office:binary-data>"};
    int n = 0;
    for (std::sregex_iterator m{text.begin(), text.end(), binary}, end; m != end; ++m) {
        auto const b64 = (*m)[1].str();
        // The base64 length is an upper bound for the decoded size, and length receives the real
        // size. Newlines are passed as ignored characters so that wrapped base64 still decodes.
        Bytes out(b64.size());
        std::size_t length = 0;
        // A failed decode is recorded with EXPECT and does not stop the loop.
        EXPECT_EQ(sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), "\n", &length,
                                    nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        // Pictures are numbered from 1 in document order, so the first becomes "document!image1".
        parts["document!image" + std::to_string(++n)] =
            std::string(out.begin(), out.begin() + length);
    }
    return parts;
}

// Sums the overlapping counts of every part, so a string moved from one entry to another still
// counts the same.
std::size_t count(std::map<std::string, std::string> const& parts, std::string const& needle)
{
    std::size_t n = 0;
    for (auto const& [name, content] : parts) {
        n += count(content, needle);
    }
    return n;
}

// label names the generated test, name is the file name given to strip_metadata, make builds the
// source, texts must keep their occurrence counts, and labels must all appear in the report's
// removed list.
struct MarkedCase {
    std::string_view label;
    std::string name;
    std::function<Bytes()> make;
    std::vector<std::string> texts;   // kept, as often as in the original
    std::vector<std::string> labels;  // among the report's
};
class MarkedDocument : public testing::TestWithParam<MarkedCase> {};

// The Odp and Odg cases use this list as it is. The Odt case adds to it and takes an entry out.
std::vector<std::string> const PACKAGE_LABELS{"meta.xml",
                                              "thumbnail.png",
                                              "comments (1 author)",
                                              "printer settings",
                                              "mail merge data source",
                                              "editing session ids",
                                              "local file paths in links",
                                              "digital signatures",
                                              "user interface settings",
                                              "Pictures/photo.jpg: GPS location"};

TEST_P(MarkedDocument, CopyHoldsNoMarkerAndTheSameContent)
{
    auto const& c = GetParam();
    auto const source = c.make();
    auto const result = strip_metadata(c.name, source);
    EXPECT_EQ(result.report.type, "opendocument");
    EXPECT_FALSE(result.report.already_clean);
    // IsSupersetOf lets the report name more removals than the case lists.
    EXPECT_THAT(result.report.removed, testing::IsSupersetOf(c.labels));

    auto const before = unpack(source);
    auto const after = unpack(result.data);
    // If the source held no marker, the absence checks below would pass without showing anything.
    ASSERT_GT(count(before, M), 0u);
    // The photo cleaned on its own is the reference: a picture embedded in a document must come
    // out byte for byte the same.
    auto const clean_photo = str(strip_metadata("photo.jpg", fixtures::marked_photo()).data);
    for (auto const& [name, content] : after) {
        SCOPED_TRACE(name);
        EXPECT_EQ(content.find(M), std::string::npos);
        EXPECT_EQ(content.find("2023-11-14T"), std::string::npos);  // comment, change, meta dates
        EXPECT_EQ(content.find("rsid"), std::string::npos);
        EXPECT_EQ(content.find("PrinterSetup"), std::string::npos);
        // For flat documents only the first inline picture is compared with the reference photo.
        if (name.ends_with("photo.jpg") || name.ends_with("!image1")) {
            EXPECT_TRUE(content == clean_photo) << "not the picture cleaned on its own";
        }
    }
    for (auto const& text : c.texts) {
        // Equal counts show that a text was neither dropped nor duplicated by the cleaning.
        EXPECT_EQ(count(after, text), count(before, text)) << text;
    }
    // This string is held to the same count before and after, like the case texts.
    EXPECT_EQ(count(after, "AddParaTableSpacing"), count(before, "AddParaTableSpacing"));
    // Only flat input unpacks to a "document" part, so this block runs for packages only.
    if (!after.count("document")) {
        // The package: mimetype first and stored, and a manifest that lists what is there.
        auto const entries = fixtures::read_zip(result.data);
        ASSERT_FALSE(entries.empty());
        // The mimetype entry must come first and be stored uncompressed, with the same content as
        // before, whatever order the source had.
        EXPECT_EQ(entries.front().name, "mimetype");
        EXPECT_TRUE(entries.front().stored);
        EXPECT_EQ(entries.front().content, before.at("mimetype"));
        // Captures each manifest:full-path value from the manifest.
        std::regex const listed{R"re(manifest:full-path="([^"]*)")re"};
        auto const& manifest = after.at("META-INF/manifest.xml");
        for (std::sregex_iterator m{manifest.begin(), manifest.end(), listed}, end; m != end; ++m) {
            auto const path = (*m)[1].str();
            // A listed path is accepted if it is the root "/", an entry that exists, or a prefix
            // of one, which covers directory paths such as "Object 1/".
            EXPECT_TRUE(path == "/" || after.count(path) ||
                        std::any_of(after.begin(), after.end(),
                                    [&](auto const& p) { return p.first.starts_with(path); }))
                << "the manifest lists " << path << ", which is gone";
        }
        // "Configurations2/" is checked only as an entry with exactly that name.
        for (auto const& gone : {"meta.xml", "Object 1/meta.xml", "Thumbnails/thumbnail.png",
                                 "Configurations2/", "META-INF/documentsignatures.xml"}) {
            EXPECT_EQ(after.count(gone), 0u) << gone;
        }
        // Links to the picture and the embedded object inside the package must keep their counts.
        for (auto const* link :
             {"xlink:href=\"Pictures/photo.jpg\"", "xlink:href=\"./Object 1\""}) {
            EXPECT_EQ(count(after.at("content.xml"), link), count(before.at("content.xml"), link));
        }
        EXPECT_THAT(after.at("content.xml"), HasSubstr("xlink:href=\"https://example.org/\""));
    }
}

std::vector<std::string> const TEXT_TEXTS{fixtures::BODY_TEXT, fixtures::COMMENT_TEXT,
                                          fixtures::INSERTED_TEXT, fixtures::DELETED_TEXT};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Documents, MarkedDocument, testing::Values(
    MarkedCase{"Odt", "letter.odt", [] { return fixtures::marked_odf(OdfKind::Text); }, TEXT_TEXTS,
               [] { auto l = PACKAGE_LABELS;
                    // The Odt case also requires the embedded object's meta.xml and tracked
                    // changes.
                    l.insert(l.end(), {"Object 1/meta.xml", "tracked changes (2 authors)"});
                    // Erasing find's result assumes the label is present, which it is in
                    // PACKAGE_LABELS.
                    l.erase(std::find(l.begin(), l.end(), "comments (1 author)"));
                    return l; }()},
    MarkedCase{"Ott", "letter.ott", [] { return fixtures::marked_odf(OdfKind::Text); }, TEXT_TEXTS,
               {"meta.xml", "tracked changes (2 authors)"}},
    MarkedCase{"OdtMimetypeLast", "letter.odt",
               [] { return fixtures::marked_odf(OdfKind::Text, true); }, TEXT_TEXTS, {"meta.xml"}},
    MarkedCase{"Ods", "sheet.ods", [] { return fixtures::marked_odf(OdfKind::Spreadsheet); },
               {fixtures::CELL_TEXT, fixtures::COMMENT_TEXT, fixtures::DELETED_TEXT},
               {"meta.xml", "comments (1 author)", "tracked changes (1 author)",
                "printer settings", "Pictures/photo.jpg: GPS location"}},
    MarkedCase{"Odp", "deck.odp", [] { return fixtures::marked_odf(OdfKind::Presentation); },
               {fixtures::SLIDE_TEXT, fixtures::COMMENT_TEXT}, PACKAGE_LABELS},
    MarkedCase{"Odg", "drawing.odg", [] { return fixtures::marked_odf(OdfKind::Graphics); },
               {fixtures::SLIDE_TEXT, fixtures::COMMENT_TEXT}, PACKAGE_LABELS},
    MarkedCase{"Fodt", "letter.fodt", [] { return fixtures::marked_flat_odf(OdfKind::Text); },
               TEXT_TEXTS,
               {"document properties", "tracked changes (2 authors)", "printer settings",
                "mail merge data source", "editing session ids", "local file paths in links",
                "image1.jpg: GPS location"}},
    MarkedCase{"Fods", "sheet.fods", [] { return fixtures::marked_flat_odf(OdfKind::Spreadsheet); },
               {fixtures::CELL_TEXT, fixtures::COMMENT_TEXT}, {"document properties"}},
    MarkedCase{"Fodp", "deck.fodp", [] { return fixtures::marked_flat_odf(OdfKind::Presentation); },
               {fixtures::SLIDE_TEXT, fixtures::COMMENT_TEXT},
               {"document properties", "comments (1 author)", "image1.jpg: EXIF (12 tags)"}},
    MarkedCase{"Fodg", "drawing.fodg", [] { return fixtures::marked_flat_odf(OdfKind::Graphics); },
               {fixtures::SLIDE_TEXT}, {"document properties"}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(OpenDocument, AuthorsAreNumberedAcrossTheDocumentAndChangesKeepARequiredDate)
{
    // Authors are numbered across the whole document in order of first appearance. Here the
    // insertion comes first, so its author is Author 1. The deleting author is Author 2 and keeps
    // that number in the annotation.
    auto const parts = unpack(strip_metadata("x.odt", fixtures::marked_odf(OdfKind::Text)).data);
    auto const& content = parts.at("content.xml");
    // The reviewer's insertion comes first; Jane deletes, then comments.
    EXPECT_THAT(content, HasSubstr("<text:insertion><office:change-info><dc:creator>Author 1"
                                   "</dc:creator><dc:date>1980-01-01T00:00:00</dc:date>"));
    // A change must keep a dc:date, and the expected insertion date is 1980-01-01T00:00:00.
    EXPECT_THAT(content, HasSubstr("<text:deletion><office:change-info><dc:creator>Author 2"));
    EXPECT_THAT(content, HasSubstr("<office:annotation><dc:creator>Author 2</dc:creator>"
                                   "<text:p>"));
    // Links outside the package keep the file's name beside the document.
    EXPECT_THAT(content, HasSubstr("xlink:href=\"../notes.txt\""));
    // Links that point outside the package become "../" plus the file name, in content.xml and in
    // styles.xml alike.
    EXPECT_THAT(content, HasSubstr("xlink:href=\"../plan.odt\""));
    EXPECT_THAT(parts.at("styles.xml"), HasSubstr("xlink:href=\"../header.pdf\""));
    // View settings stay in settings.xml, while the printer name is removed.
    EXPECT_THAT(parts.at("settings.xml"), HasSubstr("ViewAreaTop"));
    EXPECT_THAT(parts.at("settings.xml"), Not(HasSubstr("PrinterName")));
}

TEST(OpenDocument, ByContentWhateverTheName)
{
    // Neither the extension nor its absence changes how the input is detected: the package is
    // still reported as opendocument.
    for (auto const* name : {"letter.zip", "letter", "letter.bin"}) {
        SCOPED_TRACE(name);
        auto const result = strip_metadata(name, fixtures::marked_odf(OdfKind::Text));
        EXPECT_EQ(result.report.type, "opendocument");
        EXPECT_EQ(count(str(result.data), M), 0u);
    }
}

// Replaces the content of every entry with that name and rebuilds the archive. If no entry
// matches, the rebuilt archive has the same content.
Bytes with_entry(Bytes const& package, std::string const& name, std::string const& content)
{
    auto entries = fixtures::read_zip(package);
    for (auto& e : entries) {
        if (e.name == name) {
            e.content = content;
        }
    }
    return fixtures::zip_archive(entries);
}

// unsupported selects UnsupportedFile as the expected exception, and ProcessingError otherwise.
struct RefusalCase {
    std::string_view label;
    std::string name;
    std::function<Bytes()> make;
    std::string sentence;
    bool unsupported = false;
};
class OdfRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(OdfRefusal, FailsWithItsSentence)
{
    auto const& c = GetParam();
    auto const data = c.make();
    if (c.unsupported) {
        EXPECT_THAT([&] { strip_metadata(c.name, data); },
                    testing::ThrowsMessage<UnsupportedFile>(testing::StrEq(c.sentence)));
    } else {
        EXPECT_THAT([&] { strip_metadata(c.name, data); },
                    testing::ThrowsMessage<ProcessingError>(testing::StrEq(c.sentence)));
    }
}

// Builds a new marked text package on each call.
Bytes odt() { return fixtures::marked_odf(OdfKind::Text); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(OpenDocument, OdfRefusal, testing::Values(
    RefusalCase{"PasswordProtected", "x.odt", [] {
        auto const manifest = fixtures::read_zip(odt());
        std::string text;
        for (auto const& e : manifest) {
            if (e.name == "META-INF/manifest.xml") {
                text = e.content;
            }
        }
        // 32 is the length of the matched string `manifest:media-type="text/xml"/>`. It is
        // replaced by an open entry that holds an encryption-data child and then closes the entry.
        auto const at = text.find("manifest:media-type=\"text/xml\"/>");
        text.replace(at, 32, "manifest:media-type=\"text/xml\"><manifest:encryption-data "
                             "manifest:checksum-type=\"SHA1/1K\"/></manifest:file-entry>");
        // The edited manifest goes into a second fresh package, since with_entry reads its own
        // copy.
        return with_entry(odt(), "META-INF/manifest.xml", text); }, PROTECTED},
    RefusalCase{"ContentIsNoXml", "x.odt",
                [] { return with_entry(odt(), "content.xml", "<office:document-content"); },
                UNREADABLE},
    RefusalCase{"ContentDeclaresADocumentType", "x.odt",
                [] { return with_entry(odt(), "content.xml",
                                       "<!DOCTYPE x [<!ENTITY e \"ZQX\">]><x>&e;</x>"); },
                UNREADABLE},
    RefusalCase{"NoZipAtAll", "x.odt", [] { return bytes("PK\x03\x04 broken"); }, UNREADABLE},
    RefusalCase{"ZipWithoutManifest", "x.ods",
                [] {
                    // This archive has neither a manifest nor a mimetype entry, so it is refused
                    // as not an OpenDocument file.
                    ZipEntry content;
                    content.name = "content.xml";
                    content.content = "<x/>";
                    return fixtures::zip_archive({content});
                },
                NOT_ODF, true},
    RefusalCase{"FlatIsNoXml", "x.fodt", [] { return bytes("<office:document"); }, UNREADABLE},
    RefusalCase{"FlatOfAnotherKind", "x.fodt", [] { return bytes("<?xml version=\"1.0\"?><svg/>"); },
                NOT_ODF, true},
    RefusalCase{"FlatEntityBomb", "x.fodt", fixtures::flat_odf_entity_bomb, UNREADABLE}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// An independent reader: LibreOffice opens the copy with the same text, and keeps its
// comments and changes when it saves it again. Two conversions only: they take seconds.
TEST(OpenDocument, CopyReadsTheSameInLibreOffice)
{
    // find_program returns an empty string when soffice is not found, and the test is then
    // skipped.
    auto const soffice = support::find_program("soffice");
    if (soffice.empty()) {
        GTEST_SKIP() << "LibreOffice is not installed";
    }
    support::ProcessOptions options;
    options.inherit_environment = true;
    auto const dir = fixtures::temp_dir();
    auto const source = odt();
    fixtures::write_file(dir.path() / "letter.odt", source);
    fixtures::write_file(dir.path() / "clean.odt", strip_metadata("letter.odt", source).data);
    auto const convert = [&](char const* to, std::vector<std::string> const& files) {
        // A user installation inside the temp directory keeps the profile of each run private to
        // this test.
        std::vector<std::string> args{soffice,
                                      "--headless",
                                      "-env:UserInstallation=file://" +
                                          (dir.path() / "lo").string(),
                                      "--convert-to",
                                      to,
                                      "--outdir",
                                      (dir.path() / "out").string()};
        for (auto const& f : files) {
            args.push_back((dir.path() / f).string());
        }
        // Each conversion may take up to 240 seconds and must exit with status 0.
        ASSERT_EQ(support::run_process(args, std::chrono::seconds(240), options).exit_status, 0);
    };
    // One call converts both files to plain text. The second saves the copy as flat ODT so its XML
    // can be searched.
    convert("txt:Text", {"letter.odt", "clean.odt"});
    convert("fodt", {"clean.odt"});
    auto const original = str(fixtures::read_all(dir.path() / "out" / "letter.txt"));
    auto const copy = str(fixtures::read_all(dir.path() / "out" / "clean.txt"));
    EXPECT_THAT(original, HasSubstr(fixtures::BODY_TEXT));
    // The copy must read exactly the same as the source file as plain text.
    EXPECT_EQ(copy, original);
    auto const saved = str(fixtures::read_all(dir.path() / "out" / "clean.fodt"));
    EXPECT_THAT(saved, HasSubstr(fixtures::COMMENT_TEXT));
    EXPECT_THAT(saved, HasSubstr(fixtures::DELETED_TEXT));
    // After LibreOffice saves the copy again, the numbered author, both change kinds and no marker
    // must remain.
    EXPECT_THAT(saved, HasSubstr("<dc:creator>Author 1</dc:creator>"));
    EXPECT_THAT(saved, HasSubstr("<text:insertion>"));
    EXPECT_THAT(saved, HasSubstr("<text:deletion>"));
    EXPECT_EQ(count(saved, M), 0u);
}

}  // namespace
}  // namespace korvello::metadata
