// Findings: the values behind the labels, exactly as planted, members' with their place; and
// the check that keeps a copy only when its family finds nothing left in it.
#include "fixtures/audio.h"
#include "fixtures/images.h"
#include "fixtures/office.h"
#include "fixtures/pdfs.h"
#include "fixtures/strip.h"
#include "fixtures/videos.h"
#include "metadata/families.h"
#include "metadata/findings.h"
#include "metadata/metadata.h"
#include "support/fd.h"

#include <exiv2/exiv2.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <set>
#include <tuple>

namespace {

using namespace korvello;
using namespace korvello::fixtures;
using metadata::Group;
using testing::HasSubstr;
using testing::StartsWith;

// A phone photo: EXIF from the camera, its GPS position, XMP and IPTC, written by Exiv2.
Bytes phone_photo()
{
    // A 32 x 24 JPEG without metadata, opened from memory so Exiv2 can add each kind of block to
    // it.
    auto const base = jpeg_file(32, 24, photo_rgb(32, 24), {});
    auto image = Exiv2::ImageFactory::open(base.data(), static_cast<long>(base.size()));
    // Loads the image's current metadata into the maps the assignments below fill.
    image->readMetadata();
    auto& exif = image->exifData();
    exif["Exif.Image.Make"] = "Apple";
    exif["Exif.Image.Model"] = "iPhone 14 Pro";
    exif["Exif.Image.Software"] = "17.1";
    exif["Exif.Image.Artist"] = "Jane Doe";
    exif["Exif.Image.DateTime"] = "2024:05:11 15:00:00";
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:11 14:32:10";
    exif["Exif.Photo.BodySerialNumber"] = "C39XK2";
    exif["Exif.Photo.LensModel"] = "iPhone 14 Pro back camera";
    exif["Exif.Photo.ImageUniqueID"] = "0f3c2a9e5b";
    exif["Exif.Photo.ExposureTime"] = "1/120";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // Degrees, minutes and seconds as rationals: 51 + 30/60 + 4.86/3600 = 51.50135. For the
    // longitude, 0 + 8/60 + 30.84/3600 = 0.14190, which becomes -0.14190 with W. These are the
    // values the phone_photo case expects.
    exif["Exif.GPSInfo.GPSLatitude"] = "51/1 30/1 486/100";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "W";
    exif["Exif.GPSInfo.GPSLongitude"] = "0/1 8/1 3084/100";
    exif["Exif.GPSInfo.GPSAltitude"] = "35/1";
    image->xmpData()["Xmp.dc.creator"] = "Jane Doe";
    image->xmpData()["Xmp.xmpMM.DocumentID"] = "xmp.did:5f1e";
    // The city goes into XMP and IPTC with the same value. The expected set holds it once, because
    // named_facts merges equal facts.
    image->xmpData()["Xmp.photoshop.City"] = "London";
    image->iptcData()["Iptc.Application2.City"] = "London";
    image->iptcData()["Iptc.Application2.Byline"] = "Jane Doe";
    // Writes the blocks back into the in-memory io.
    image->writeMetadata();
    auto& io = image->io();
    // Rewound first, because the read starts at the io's current position.
    io.seek(0, Exiv2::BasicIo::beg);
    auto const buf = io.read(static_cast<long>(io.size()));
    return Bytes(buf.pData_, buf.pData_ + buf.size_);
}

Bytes text_png()
{
    // A 1 x 1 greyscale PNG with two text chunks; the creation time is expected back with UTC
    // added.
    return png_file({ihdr(1, 1, 8, 0), text_chunk("Author", "Jane Doe"),
                     text_chunk("Creation Time", "2024-05-11T14:32:10Z"), idat({0, 0x80}),
                     png_chunk("IEND", {})});
}

Bytes docx()
{
    auto entries = docx_entries();
    return zip_archive(entries);
}

Bytes info_pdf()
{
    // An Info dictionary of four entries. The date's +02'00' offset is expected back as +02:00.
    return make_pdf({.info = {{"/Author", "Jane Doe"},
                              {"/Producer", "PDF Maker 9.1"},
                              {"/CreationDate", "D:20240511143210+02'00'"},
                              {"/Title", "Quarterly plan"}}});
}

Bytes flat_text_document()
{
    // A flat OpenDocument file, the whole document in one XML text with its metadata in
    // office:meta. Six values are planted; five come back as named facts, and the case expects one
    // counted property besides.
    std::string const xml =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
        R"(xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" )"
        R"(xmlns:dc="http://purl.org/dc/elements/1.1/" )"
        R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" )"
        R"(office:mimetype="application/vnd.oasis.opendocument.text"><office:meta>)"
        R"(<meta:initial-creator>Jane Doe</meta:initial-creator><dc:creator>John Roe</dc:creator>)"
        R"(<meta:creation-date>2024-05-11T14:32:10</meta:creation-date>)"
        R"(<meta:generator>LibreOffice/7.4.7.2$Linux_X86_64</meta:generator>)"
        R"(<meta:user-defined meta:name="Client">Example Corp</meta:user-defined>)"
        R"(<meta:editing-cycles>3</meta:editing-cycles></office:meta>)"
        R"(<office:body><office:text><text:p>Hello</text:p></office:text></office:body>)"
        R"(</office:document>)";
    return {xml.begin(), xml.end()};
}

Bytes small_book()
{
    // The identifier is an ISBN rather than a UUID. The case expects it counted as an identifier,
    // while creator, publisher and modified date are listed.
    std::string const opf =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">)"
        R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)"
        R"(<dc:identifier id="uid">urn:isbn:9780000000002</dc:identifier>)"
        R"(<dc:title>A Title</dc:title><dc:language>en</dc:language>)"
        R"(<dc:creator>Jane Doe</dc:creator><dc:publisher>Example Press</dc:publisher>)"
        R"(<meta property="dcterms:modified">2024-05-11T14:32:10Z</meta></metadata>)"
        R"(<manifest><item id="c1" href="c1.xhtml" media-type="application/xhtml+xml" )"
        R"(properties="nav"/></manifest><spine><itemref idref="c1"/></spine></package>)";
    std::string const container =
        R"(<?xml version="1.0"?><container version="1.0" )"
        R"(xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
        R"(<rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>)"
        R"(</rootfiles></container>)";
    std::string const page =
        R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head>)"
        R"(<title>c</title></head><body><p>Text</p></body></html>)";
    // mimetype goes first and stored, as the EPUB container requires.
    return zip_archive({{.name = "mimetype", .content = "application/epub+zip", .stored = true},
                        {.name = "META-INF/container.xml", .content = container},
                        {.name = "content.opf", .content = opf},
                        {.name = "c1.xhtml", .content = page}});
}

// A 1 x 1 GIF with a comment extension and an XMP packet stored as XMP writers store it:
// raw, then the 258-byte trailer that leads any reader of sub-blocks to their end.
Bytes commented_gif()
{
    // Header, screen descriptor and colour table, given as 19 bytes by length because they include
    // zeros.
    std::string gif{"GIF89a\1\0\1\0\x80\0\0\0\0\0\xFF\xFF\xFF", 19};
    std::string const comment = "Shot by Jane Doe";
    // A comment extension: one length byte, the 16 characters, then a zero-length block to end it.
    // A single length byte limits the text to 255 characters.
    gif += std::string{"\x21\xFE"} + static_cast<char>(comment.size()) + comment + '\0';
    // An application extension whose 11-byte block names XMP. The packet follows it as raw text,
    // not split into sub-blocks.
    gif += std::string{"\x21\xFF\x0BXMP DataXMP"};
    gif += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" photoshop:City=\"London\"/>"
           "</rdf:RDF></x:xmpmeta>";
    // The trailer is a 1, then every value from 255 down to 0, then a 0: 1 + 256 + 1 = 258 bytes.
    gif += '\1';
    for (int b = 0xFF; b >= 0; --b) {
        gif += static_cast<char>(b);
    }
    gif += '\0';
    // Image descriptor, image data and the file trailer, 16 bytes given by length because they
    // include zeros.
    gif += std::string{"\x2C\0\0\0\0\1\0\1\0\0\x02\x02\x44\x01\0\x3B", 16};
    return Bytes(gif.begin(), gif.end());
}

using Fact = std::tuple<Group, std::string, std::string>;  // group, name, value

// Keeps named findings only; counts have an empty name and are checked separately. The set ignores
// order and merges equal group, name and value triples.
std::set<Fact> named_facts(std::vector<metadata::Finding> const& found)
{
    std::set<Fact> facts;
    for (auto const& f : found) {
        if (!f.name.empty()) {
            facts.emplace(f.group, f.name, f.value);
        }
    }
    return facts;
}

struct FindCase {
    std::string_view label;
    std::string name;
    // Called only after the ffmpeg check, so a skipped case never builds its input.
    std::function<Bytes()> build;
    std::set<Fact> facts;             // every named finding, and no other
    std::vector<std::string> counts;  // counted findings that must be there
    // Set for inputs made with ffmpeg; such cases are skipped where it is missing.
    bool needs_ffmpeg = false;
};
class Findings : public testing::TestWithParam<FindCase> {};

TEST_P(Findings, ListThePlantedValuesAndNothingMore)
{
    auto const& c = GetParam();
    if (c.needs_ffmpeg && !have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto const data = c.build();
    auto const cleaned = fixtures::strip_metadata(c.name, data);
    // Equality rather than inclusion: an extra named finding fails the test just as a missing one
    // does.
    EXPECT_EQ(named_facts(cleaned.report.found), c.facts);
    for (auto const& count : c.counts) {
        // A count matches when some unnamed finding's value equals it exactly; the label is not
        // compared.
        EXPECT_TRUE(std::any_of(cleaned.report.found.begin(), cleaned.report.found.end(),
                                [&](auto const& f) { return f.name.empty() && f.value == count; }))
            << count;
    }
    // Inspecting reads the same facts and writes nothing.
    auto const in = memory_file(data);
    // in owns the in-memory file and must stay alive while inspect_metadata reads it through
    // get().
    auto const inspected = metadata::inspect_metadata(c.name, metadata::Input{in.get()});
    EXPECT_EQ(named_facts(inspected.found), c.facts);
}

// Facts that differ only in value stay separate in the set, such as the two Artist entries of the
// mp3 and wav cases. A final true marks the inputs made with ffmpeg.
INSTANTIATE_TEST_SUITE_P(
    Families, Findings,
    testing::Values(FindCase{"phone_photo",
                             "photo.jpg",
                             phone_photo,
                             {{Group::Location, "Latitude, longitude", "51.50135, -0.14190"},
                              {Group::Location, "Altitude", "35 m"},
                              {Group::Location, "City", "London"},
                              {Group::Device, "Make", "Apple"},
                              {Group::Device, "Model", "iPhone 14 Pro"},
                              {Group::Device, "Software", "17.1"},
                              {Group::Device, "Serial number", "C39XK2"},
                              {Group::Device, "Lens", "iPhone 14 Pro back camera"},
                              {Group::People, "Artist", "Jane Doe"},
                              {Group::People, "Creator", "Jane Doe"},
                              {Group::People, "By-line", "Jane Doe"},
                              {Group::Times, "Taken", "2024-05-11 14:32:10"},
                              {Group::Times, "Modified", "2024-05-11 15:00:00"}},
                             {"1 identifier that links copies", "and 1 other tag"}},
                    FindCase{"png_text",
                             "text.png",
                             text_png,
                             {{Group::People, "Author", "Jane Doe"},
                              {Group::Times, "Created", "2024-05-11 14:32:10 UTC"}},
                             {}},
                    FindCase{"gif_text",
                             "anim.gif",
                             commented_gif,
                             {{Group::Other, "Comment", "Shot by Jane Doe"},
                              {Group::Location, "City", "London"}},
                             {}},
                    FindCase{"docx_properties",
                             "report.docx",
                             docx,
                             {{Group::People, "Author", "Jane Q. Example"},
                              {Group::People, "Last edited by", "John Roe"},
                              {Group::People, "Company", "Example Corp"},
                              {Group::Device, "Software", "Microsoft Office Word"},
                              {Group::Other, "Revision", "7"}},
                             {}},
                    FindCase{"pdf_info",
                             "plan.pdf",
                             info_pdf,
                             {{Group::People, "Author", "Jane Doe"},
                              {Group::Device, "Software", "PDF Maker 9.1"},
                              {Group::Times, "Created", "2024-05-11 14:32:10 +02:00"},
                              {Group::Other, "Title", "Quarterly plan"}},
                             {}},
                    FindCase{"flat_opendocument",
                             "letter.fodt",
                             flat_text_document,
                             {{Group::People, "Author", "Jane Doe"},
                              {Group::People, "Last edited by", "John Roe"},
                              {Group::Device, "Software", "LibreOffice/7.4.7.2$Linux_X86_64"},
                              {Group::Times, "Created", "2024-05-11 14:32:10"},
                              {Group::Other, "Client", "Example Corp"}},
                             {"and 1 other property"}},
                    FindCase{"epub_package",
                             "book.epub",
                             small_book,
                             {{Group::People, "Author", "Jane Doe"},
                              {Group::People, "Company", "Example Press"},
                              {Group::Times, "Modified", "2024-05-11 14:32:10 UTC"}},
                             {"1 identifier that links copies"}},
                    FindCase{"phone_video",
                             "clip.mov",
                             phone_mov,
                             {{Group::Location, "Latitude, longitude", "52.37120, 4.89120"},
                              {Group::Location, "Altitude", "12 m"},
                              {Group::Times, "Created", "2024-05-11 14:32:10 UTC"},
                              {Group::Device, "Make", "Apple"},
                              {Group::Device, "Model", "iPhone 14 Pro"},
                              {Group::Device, "Software", "17.1"}},
                             {},
                             true},
                    // TagLib reads the tags at the start and the end; the comment and the
                    // picture are counted.
                    FindCase{"mp3_tags",
                             "song.mp3",
                             tagged_mp3,
                             {{Group::People, "Artist", "KVMARK artist"},
                              {Group::Other, "Title", "KVMARK title"},
                              {Group::People, "Artist", "KVMARK v1 artist"},
                              {Group::Other, "Title", "KVMARK v1 title"},
                              {Group::Times, "Created", "2024"}},
                             {"and 1 other value"},
                             true},
                    FindCase{"wav_broadcast",
                             "take.wav",
                             tagged_wav,
                             {{Group::Other, "Description", "KVMARK description"},
                              {Group::Device, "Created with", "KVMARK"},
                              {Group::Times, "Created", "2024-05-01 10:11:12"},
                              {Group::People, "Artist", "KVMARK IART"},
                              {Group::People, "Artist", "KVMARK artist"},
                              {Group::Other, "Title", "KVMARK title"}},
                             {"1 identifier that links copies"},
                             true},
                    FindCase{"aiff_text",
                             "take.aiff",
                             tagged_aiff,
                             {{Group::Other, "Title", "KVMARK name"},
                              {Group::People, "Author", "KVMARK author"},
                              {Group::People, "Copyright", "KVMARK copyright"},
                              {Group::People, "Artist", "KVMARK artist"},
                              {Group::Other, "Title", "KVMARK title"}},
                             {},
                             true}),
    [](auto const& p) { return std::string(p.param.label); });

// True when some finding's label starts with label_start and its value contains value. Findings
// from inside a file carry their place as a label prefix ending in ": ".
bool has_finding(std::vector<metadata::Finding> const& found, std::string_view label_start,
                 std::string_view value)
{
    return std::any_of(found.begin(), found.end(), [&](auto const& f) {
        return f.label.starts_with(label_start) && f.value.find(value) != std::string::npos;
    });
}

// A fact planted deep is found with its place.
TEST(Findings, MembersAndAttachmentsAreFoundWithTheirPlace)
{
    auto const docx = fixtures::strip_metadata("marked.docx", marked_docx());
    // The picture inside the package, the workbook embedded in it and the comments each report the
    // marker under their own place.
    EXPECT_TRUE(has_finding(docx.report.found,
                            "word/media/image1.jpeg: ", std::string("Shot by ") + OFFICE_MARKER));
    EXPECT_TRUE(has_finding(docx.report.found,
                            "word/embeddings/Microsoft_Excel_Worksheet.xlsx: ", OFFICE_MARKER));
    EXPECT_TRUE(has_finding(docx.report.found, "comments (", OFFICE_MARKER));

    // The attachment's label carries only its file name, while the stored full path is reported
    // under attachment paths.
    auto const pdf = fixtures::strip_metadata(
        "deep.pdf",
        make_deep_pdf({.marker = "ZQXPDF",
                       .attachments = {{"/home/jane/Private/photo.jpg", phone_photo()}}}));
    EXPECT_TRUE(has_finding(pdf.report.found, "attachment photo.jpg: ", "iPhone 14 Pro"));
    EXPECT_TRUE(has_finding(pdf.report.found, "attachment paths", "/home/jane/Private/photo.jpg"));
    EXPECT_TRUE(has_finding(pdf.report.found, "annotations (", "ZQXPDF"));
}

TEST(ShownValue, IsCutAndNeutralised)
{
    // Runs of whitespace, newlines and tabs included, become one space, and the ends are trimmed.
    EXPECT_EQ(metadata::shown_value("  Jane\nDoe\t "), "Jane Doe");
    // The escape character becomes the three-byte UTF-8 replacement character, and the printable
    // rest is kept.
    EXPECT_EQ(metadata::shown_value("a\x1b[31mb"), "a\xEF\xBF\xBD[31mb");
    // The right-to-left override is replaced the same way, so the text is shown in its stored
    // order.
    EXPECT_EQ(metadata::shown_value("evil\u202Egpj.exe"), "evil\xEF\xBF\xBDgpj.exe");
    // An invalid byte is replaced too.
    EXPECT_EQ(metadata::shown_value("bad \xff byte"), "bad \xEF\xBF\xBD byte");
    auto const cut = metadata::shown_value(std::string(500, 'x'));
    // A 500-character value keeps MAX_VALUE_CHARS characters and gains an ellipsis.
    EXPECT_EQ(cut, std::string(metadata::MAX_VALUE_CHARS, 'x') + "…");
    // The size is counted in bytes: MAX_VALUE_CHARS one-byte characters plus the three bytes of
    // the ellipsis, so no part of the two-byte character at the end remains.
    EXPECT_EQ(metadata::shown_value(std::string(300, 'e') + "\xC3\xA9").size(),
              metadata::MAX_VALUE_CHARS + std::string("…").size());
}

TEST(ShownTime, ReadsEachMakersForm)
{
    // A PDF date loses its prefix and apostrophes, and a date without a time stays a date.
    EXPECT_EQ(metadata::shown_time("D:20240511143210+02'00'"), "2024-05-11 14:32:10 +02:00");
    EXPECT_EQ(metadata::shown_time("D:20240511"), "2024-05-11");
    // EXIF colons in the date become dashes.
    EXPECT_EQ(metadata::shown_time("2024:05:11 14:32:10"), "2024-05-11 14:32:10");
    // The fraction of a second is dropped, and Z is shown as UTC, while a numeric offset is kept
    // as written.
    EXPECT_EQ(metadata::shown_time("2024-05-11T14:32:10.123Z"), "2024-05-11 14:32:10 UTC");
    EXPECT_EQ(metadata::shown_time("2024-05-11T14:32:10-05:00"), "2024-05-11 14:32:10 -05:00");
    // Text that is no known time comes back unchanged.
    EXPECT_EQ(metadata::shown_time("yesterday"), "yesterday");
}

TEST(FindingsCollector, CountsWhatItDoesNotList)
{
    metadata::Findings f;
    for (int i = 0; i < 7; ++i) {
        f.add("comments", Group::People, "Comment author", "Person " + std::to_string(i));
    }
    f.add("comments", Group::People, "Comment author", "Person 0");  // listed once
    f.identifier("document ids", 2);
    f.others("EXIF", 31);
    auto const found = f.take();
    // Seven distinct values share one name. MAX_PER_NAME of them are listed and the rest counted,
    // so "and 2 more values" below holds only when MAX_PER_NAME is 5. The repeated Person 0 adds
    // neither a listing nor a count.
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](auto& x) { return !x.name.empty(); }),
              metadata::Findings::MAX_PER_NAME);
    std::set<std::string> counts;
    for (auto const& x : found) {
        if (x.name.empty()) {
            counts.insert(x.label + ": " + x.value);
        }
    }
    // A count reads as its label, a colon and its value. The wording follows the number, as with
    // "2 identifiers" here against "1 identifier" in the cases above.
    EXPECT_EQ(counts, (std::set<std::string>{"comments: and 2 more values",
                                             "document ids: 2 identifiers that link copies",
                                             "EXIF: and 31 other tags"}));
}

// ---- The check

// Replaces the copy with `data`: a cleaner that left everything behind.
void replace_copy(int out, Bytes const& data)
{
    // Truncating first matters when data is shorter than the clean copy, which would otherwise
    // keep its old tail. ASSERT here only returns from this helper.
    ASSERT_EQ(::ftruncate(out, 0), 0);
    // pwrite at offset 0 does not depend on the descriptor's position, wherever the cleaner left
    // it.
    ASSERT_EQ(::pwrite(out, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
}

// Installs the hook for its lifetime and clears it on destruction, so later tests run without it
// even when the body throws.
class CopyHook {
  public:
    explicit CopyHook(metadata::CopyHook hook) { metadata::_set_copy_hook(std::move(hook)); }
    ~CopyHook() { metadata::_set_copy_hook({}); }
    // Not copyable, since a copy's destructor would clear the hook while the original still
    // expects it.
    CopyHook(CopyHook const&) = delete;
    CopyHook& operator=(CopyHook const&) = delete;
};

struct LeftCase {
    std::string_view label;
    std::string name;
    std::function<Bytes()> build;
    // Puts one structure of the original back into the copy.
    std::function<void(int out, Bytes const& original)> leave;
    std::string held;  // what the sentence must name
    bool needs_ffmpeg = false;
};
class LeftBehind : public testing::TestWithParam<LeftCase> {};

TEST_P(LeftBehind, CopyIsRefusedNamingWhatWasLeft)
{
    // The cleaner hands the hook the copy's descriptor, leave puts part of the original back into
    // it, and the check that follows must then refuse the copy.
    auto const& c = GetParam();
    if (c.needs_ffmpeg && !have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto const original = c.build();
    {
        CopyHook const hook{[&](std::string_view, int out) { c.leave(out, original); }};
        try {
            fixtures::strip_metadata(c.name, original);
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "the copy was kept";
        } catch (metadata::ProcessingError const& e) {
            EXPECT_THAT(e.what(), StartsWith("The copy still held "));
            EXPECT_THAT(e.what(), HasSubstr(c.held));
            EXPECT_THAT(e.what(), testing::EndsWith("; it was not saved."));
        }
    }
    EXPECT_NO_THROW(fixtures::strip_metadata(c.name, original));  // without the hook it passes
}

// A clean JPEG with the original's EXIF segment spliced back in after SOI.
void exif_back(int out, Bytes const& original)
{
    // _read_back returns the bytes the cleaner wrote to the descriptor.
    auto copy = metadata::_read_back(out);
    for (auto const& segment : jpeg_segments(original)) {
        if (segment.marker == 0xE1) {
            // jpeg_segment rebuilds the marker and length around the payload. Inserting at 2 puts
            // the segment right after the two-byte start-of-image marker, and only the first APP1
            // segment is used.
            auto const whole = jpeg_segment(0xE1, segment.payload);
            copy.insert(copy.begin() + 2, whole.begin(), whole.end());
            break;
        }
    }
    replace_copy(out, copy);
}

// The original's docProps/core.xml put back into the clean package.
void core_back(int out, Bytes const& original)
{
    // The original's core.xml is appended to the entries of the clean package, and the rebuilt
    // archive replaces the copy.
    auto entries = read_zip(metadata::_read_back(out));
    for (auto const& entry : read_zip(original)) {
        if (entry.name == "docProps/core.xml") {
            entries.push_back(entry);
        }
    }
    replace_copy(out, zip_archive(entries));
}

// The jpeg and docx cases put one block back, while the pdf, video and wav cases write the
// untouched original as the copy. held is the text the refusal must name.
INSTANTIATE_TEST_SUITE_P(
    Families, LeftBehind,
    testing::Values(LeftCase{"jpeg_exif", "photo.jpg", phone_photo, exif_back, "GPS location"},
                    LeftCase{"docx_core", "report.docx", docx, core_back, "core.xml"},
                    LeftCase{"pdf_whole", "plan.pdf", info_pdf,
                             [](int out, Bytes const& original) { replace_copy(out, original); },
                             "Author"},
                    LeftCase{"video_whole", "clip.mov", phone_mov,
                             [](int out, Bytes const& original) { replace_copy(out, original); },
                             "GPS location", true},
                    LeftCase{"wav_whole", "take.wav", tagged_wav,
                             [](int out, Bytes const& original) { replace_copy(out, original); },
                             "broadcast info", true}),
    [](auto const& p) { return std::string(p.param.label); });

}  // namespace
