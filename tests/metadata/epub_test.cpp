/*
 * Tests the EPUB cleaner through strip_metadata. The fixtures build marked EPUB 2 and 3 books,
 * which are cleaned, unpacked with read_zip and checked entry by entry. The checks look for
 * leftover marks, for content that must stay, and for one new identifier used the same way in the
 * package, the table of contents and the chapter. An optional test passes the copies to epubcheck
 * when Java and its jar are installed. with_entry rebuilds a book with one entry replaced or
 * removed, which drives the refusals for encrypted, incomplete and unreadable books.
 */
#include "metadata/families.h"

#include "fixtures/opendocument.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;
using testing::HasSubstr;
using testing::Not;

// The marker planted in the book's metadata; no entry of a copy may contain it.
std::string const M = fixtures::OFFICE_MARKER;

std::string str(Bytes const& b) { return {b.begin(), b.end()}; }

// Maps entry name to content. A repeated name keeps the content of its last entry.
std::map<std::string, std::string> unpack(Bytes const& book)
{
    std::map<std::string, std::string> parts;
    for (auto const& e : fixtures::read_zip(book)) {
        parts[e.name] = e.content;
    }
    return parts;
}

// The book's identifier as the OPF gives it.
std::string identifier_of(std::string const& opf)
{
    std::smatch m;
    // Captures the 36 hex-and-hyphen characters after urn:uuid: in a dc:identifier that has an id
    // attribute. Any other form gives an empty string.
    std::regex const id{"<dc:identifier id=\"[^\"]*\">urn:uuid:([0-9a-f-]{36})</dc:identifier>"};
    return std::regex_search(opf, m, id) ? m[1].str() : std::string{};
}

// The parameter is the EPUB version the fixture builds, 2 or 3.
class MarkedBook : public testing::TestWithParam<int> {};

TEST_P(MarkedBook, CopyHoldsNoMarkerAndAFreshIdentifierEverywhere)
{
    auto const source = fixtures::marked_epub(GetParam());
    auto const result = strip_metadata("book.epub", source);
    EXPECT_EQ(result.report.type, "epub");
    EXPECT_THAT(result.report.removed,
                testing::IsSupersetOf({"authors", "contributors", "publisher", "dates",
                                       "tool metadata", "book identifier", "page metadata",
                                       "OEBPS/media/cover.jpg: GPS location"}));

    auto const after = unpack(result.data);
    // Unlike the map, this list keeps the archive's order, which the check that mimetype comes
    // first and stored needs; the EPUB container rules require both.
    auto const entries = fixtures::read_zip(result.data);
    EXPECT_EQ(entries.front().name, "mimetype");
    EXPECT_TRUE(entries.front().stored);
    EXPECT_EQ(entries.front().content, "application/epub+zip");
    // The cover cleaned on its own through the JPEG path is the reference. Any picture inside the
    // book must come out byte for byte the same.
    auto const clean_photo = str(strip_metadata("cover.jpg", fixtures::marked_photo()).data);
    for (auto const& [name, content] : after) {
        SCOPED_TRACE(name);
        EXPECT_EQ(content.find(M), std::string::npos);
        EXPECT_EQ(content.find(fixtures::EPUB_UUID), std::string::npos);
        EXPECT_EQ(content.find("2023-11-14"), std::string::npos);
        if (name.ends_with(".jpg")) {
            EXPECT_TRUE(content == clean_photo) << "not the picture cleaned on its own";
        }
    }
    auto const& opf = after.at("OEBPS/content.opf");
    // The new identifier must reappear in the NCX's dtb:uid and in the chapter, so each place that
    // named the old one now names the new one.
    auto const uuid = identifier_of(opf);
    ASSERT_FALSE(uuid.empty()) << opf;
    EXPECT_THAT(after.at("OEBPS/toc.ncx"),
                HasSubstr("<meta name=\"dtb:uid\" content=\"urn:uuid:" + uuid + "\"/>"));
    EXPECT_THAT(after.at("OEBPS/text/ch001.xhtml"), HasSubstr(uuid));
    // What a reader needs stays in the copy: title, language, cover pointer, chapter text and its
    // stylesheet link.
    EXPECT_THAT(opf, HasSubstr(std::string("<dc:title")));
    EXPECT_THAT(opf, HasSubstr(fixtures::BOOK_TITLE));
    EXPECT_THAT(opf, HasSubstr("<dc:language>en"));
    EXPECT_THAT(opf, HasSubstr("<meta name=\"cover\" content=\"cover-image\"/>"));
    EXPECT_THAT(after.at("OEBPS/text/ch001.xhtml"), HasSubstr(fixtures::CHAPTER_TEXT));
    EXPECT_THAT(after.at("OEBPS/text/ch001.xhtml"), HasSubstr("stylesheet.css"));
    // EPUB 3 only: the modified date becomes 1980-01-01T00:00:00Z, and the title refinement stays
    // while the creator and ISBN refinements go. Rendition and subject entries are kept, and
    // iTunesMetadata.plist is dropped. EPUB 2 books must lose the calibre bookmarks file.
    if (GetParam() == 3) {
        EXPECT_THAT(opf, HasSubstr("<meta property=\"dcterms:modified\">1980-01-01T00:00:00Z"));
        EXPECT_THAT(opf, HasSubstr("<meta refines=\"#epub-title-1\" property=\"title-type\">"));
        EXPECT_THAT(opf, HasSubstr("rendition:layout"));
        EXPECT_THAT(opf, HasSubstr("A subject that stays"));
        EXPECT_THAT(opf, Not(HasSubstr("refines=\"#epub-creator-1\"")));
        EXPECT_THAT(opf, Not(HasSubstr("refines=\"#isbn\"")));
        EXPECT_EQ(after.count("iTunesMetadata.plist"), 0u);
    } else {
        EXPECT_EQ(after.count("META-INF/calibre_bookmarks.txt"), 0u);
    }

    // Each copy is a book of its own.
    auto const again = unpack(strip_metadata("book.epub", source).data);
    // The second run starts from the same source, so a repeated identifier would mean it was
    // derived from the input.
    EXPECT_NE(identifier_of(again.at("OEBPS/content.opf")), uuid);
}

INSTANTIATE_TEST_SUITE_P(Epub, MarkedBook, testing::Values(2, 3),
                         [](auto const& tc) { return "Epub" + std::to_string(tc.param); });

// The format's own checker, where Debian has it, finds nothing wrong with the copies.
TEST(Epub, CopiesPassEpubcheck)
{
    // Skips unless both the java program and the jar at the fixed path exist.
    auto const java = support::find_program("java");
    std::string const jar = "/usr/share/java/epubcheck.jar";
    if (java.empty() || !std::filesystem::exists(jar)) {
        GTEST_SKIP() << "epubcheck is not installed";
    }
    support::ProcessOptions options;
    // The child runs with this process's environment.
    options.inherit_environment = true;
    auto const dir = fixtures::temp_dir();
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        auto const path = dir.path() / ("book" + std::to_string(version) + ".epub");
        fixtures::write_file(path,
                             strip_metadata("book.epub", fixtures::marked_epub(version)).data);
        // Its findings go to standard error, which run_process discards; Java needs a
        // working directory.
        auto const check = support::run_process({"/bin/sh", "-c",
                                                 "cd \"$3\" && exec \"$0\" -jar \"$1\" \"$2\" 2>&1",
                                                 java, jar, path.string(), dir.path().string()},
                                                std::chrono::seconds(120), options);
        // A non-zero status means epubcheck found errors, and its merged output is printed with
        // the failure.
        EXPECT_EQ(check.exit_status, 0) << check.out;
    }
}

// Drops every entry called name. Then, only if content is not empty, it appends a new entry with
// that content at the end, so empty content removes the entry outright. mimetype keeps its first
// place because it is never the entry replaced.
Bytes with_entry(Bytes const& book, std::string const& name, std::string const& content)
{
    auto entries = fixtures::read_zip(book);
    std::erase_if(entries, [&](auto const& e) { return e.name == name; });
    if (!content.empty()) {
        fixtures::ZipEntry e;
        e.name = name;
        e.content = content;
        entries.push_back(e);
    }
    return fixtures::zip_archive(entries);
}

TEST(Epub, RefusesWhatItCannotCleanWithItsSentence)
{
    auto const book = fixtures::marked_epub(3);
    // An encryption.xml holding an EncryptedData element makes the cleaner refuse with its own
    // encrypted sentence.
    auto const encrypted = with_entry(
        book, "META-INF/encryption.xml",
        "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
        "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\"><enc:EncryptedData><enc:EncryptionMethod "
        "Algorithm=\"http://www.idpf.org/2008/embedding\"/></enc:EncryptedData></encryption>");
    EXPECT_THAT([&] { strip_metadata("book.epub", encrypted); },
                testing::ThrowsMessage<ProcessingError>(
                    testing::StrEq("This EPUB is encrypted, so it cannot be cleaned.")));
    // A book missing its container or its package document is not taken as an EPUB at all, so it
    // gets UnsupportedFile.
    for (auto const* gone : {"META-INF/container.xml", "OEBPS/content.opf"}) {
        SCOPED_TRACE(gone);
        auto const broken = with_entry(book, gone, "");
        EXPECT_THAT(
            [&] { strip_metadata("book.epub", broken); },
            testing::ThrowsMessage<UnsupportedFile>(testing::StrEq("Not a recognized EPUB.")));
    }
    // A package document that is present but cut off belongs to a book that cannot be read, so it
    // gets ProcessingError rather than the refusal.
    auto const bad_opf = with_entry(book, "OEBPS/content.opf", "<package");
    EXPECT_THAT(
        [&] { strip_metadata("book.epub", bad_opf); },
        testing::ThrowsMessage<ProcessingError>(testing::StrEq("Could not read this EPUB.")));
}

}  // namespace
}  // namespace korvello::metadata
