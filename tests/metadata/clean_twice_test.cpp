// A clean copy is clean to the cleaner: cleaning it again finds nothing, in every family.
// Whatever our own encoders and muxers write must not be what the report lists.
#include "fixtures/animations.h"
#include "fixtures/archives.h"
#include "fixtures/audio.h"
#include "fixtures/colour.h"
#include "fixtures/drawings.h"
#include "fixtures/heif.h"
#include "fixtures/image_formats.h"
#include "fixtures/images.h"
#include "fixtures/office.h"
#include "fixtures/opendocument.h"
#include "fixtures/pdfs.h"
#include "fixtures/strip.h"
#include "fixtures/videos.h"
#include "metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace korvello;
using namespace korvello::fixtures;
using fixtures::strip_metadata;
using testing::ElementsAre;
using testing::IsEmpty;

// One parameter row: a label that also names the test, the file name handed to strip_metadata with
// the bytes, a builder for the dirty fixture, the family's placeholder line and whether the row
// needs ffmpeg.
struct TwiceCase {
    std::string_view label;
    std::string name;
    std::function<Bytes()> build;
    std::string nothing;  // the family's placeholder; empty for images, whose list is empty
    // Set on every media row; the test skips such a row when have_ffmpeg() is false rather than
    // letting it fail.
    bool needs_ffmpeg = false;
};
// Holds no state: INSTANTIATE_TEST_SUITE_P runs SecondCleaningFindsNothing once for each TwiceCase
// row, which the test reads through GetParam.
class CleanTwice : public testing::TestWithParam<TwiceCase> {};

// Cleans the fixture once, proves that pass found something, then cleans the cleaned bytes. The
// second report must say the copy was already clean and may hold only the placeholder or notes
// about what was kept.
TEST_P(CleanTwice, SecondCleaningFindsNothing)
{
    auto const& c = GetParam();
    // The check comes before c.build() is called, so a row that needs ffmpeg never builds its
    // fixture without it.
    if (c.needs_ffmpeg && !have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // The first pass must remove something; ASSERT stops the case here, since a second pass over a
    // fixture without metadata would prove nothing.
    auto const once = strip_metadata(c.name, c.build());
    ASSERT_FALSE(once.report.removed.empty());
    // For image rows c.nothing is empty, so this only requires a non-empty first label. For the
    // other families, a first label equal to the placeholder means the builder produced nothing to
    // remove.
    ASSERT_NE(once.report.removed.front(), c.nothing) << "the fixture carries no metadata";
    EXPECT_FALSE(once.report.already_clean);
    // once.data, the cleaned bytes, goes back in under the same file name as the first pass.
    auto const twice = strip_metadata(c.name, once.data);
    EXPECT_TRUE(twice.report.already_clean);
    // An empty placeholder marks the image rows (IMAGE is ""), whose second report carries no
    // placeholder line.
    if (c.nothing.empty()) {
        // An image's report may say only what it kept: its pages or frames.
        for (auto const& label : twice.report.removed) {
            // A label passes only in these two shapes. For example, "3 pages kept" passes, and so
            // does one beginning "animation kept (". Any removed item fails and is printed.
            EXPECT_TRUE(label.ends_with(" pages kept") || label.starts_with("animation kept ("))
                << label;
        }
    } else {
        // ASSERT, so that front() below is never read from an empty vector.
        ASSERT_THAT(twice.report.removed, testing::Not(IsEmpty()));
        EXPECT_EQ(twice.report.removed.front(), c.nothing);
        // Index 0 was the placeholder checked above. Every later label must be a note about a
        // member left unchanged, in either of the two shapes the matcher accepts.
        for (std::size_t i = 1; i < twice.report.removed.size(); ++i) {  // members it cannot clean
            EXPECT_THAT(twice.report.removed[i],
                        testing::AnyOf(testing::EndsWith(": kept as is"),
                                       testing::HasSubstr("kept as is: ")));
        }
    }
}

// Named so the Docx row can pass it directly as its builder; the fixture's entries are zipped
// unchanged.
Bytes docx() { return zip_archive(docx_entries()); }

// Builds ffmpeg arguments: a one-second 64x48 lavfi test pattern at 5 frames a second, tagged with
// a title and an artist, followed by the caller's codec options. For example, clip({"-c:v",
// "mpeg4"}) gives the eight fixed strings, then "-c:v" and "mpeg4", ten in all.
std::vector<std::string> clip(std::vector<std::string> codec)
{
    // The two -metadata tags give the first cleaning something to find and remove in every
    // container built from this clip.
    std::vector<std::string> args{"-f",        "lavfi",
                                  "-i",        "testsrc=size=64x48:rate=5:duration=1",
                                  "-metadata", "title=Our street",
                                  "-metadata", "artist=Jo"};
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

// Each placeholder is compared with the first line of a report. IMAGE is empty because an image
// report has no such line. AUDIO is VIDEO's text, and DRAWING and ARCHIVE spell the same text, so
// four families share one placeholder.
std::string const IMAGE = "";
std::string const PDF = "(no document metadata found)";
std::string const OFFICE = "(no document properties found)";
std::string const VIDEO = "(no metadata found)";
std::string const AUDIO = VIDEO;
std::string const EPUB = "(no book metadata found)";
std::string const DRAWING = "(no metadata found)";
std::string const ARCHIVE = "(no metadata found)";

// marked_svg's result is copied element by element into a Bytes, the type every row builder
// returns.
Bytes drawing()
{
    auto const svg = marked_svg("Jo");
    return {svg.begin(), svg.end()};
}

// A folder of photos and notes as people zip or tar it, with their times and owners.
std::vector<ZipEntry> zipped_folder()
{
    // Members carry metadata of their own: a marked photo and a marked DOCX. The archive's own
    // entry fields carry the marker too.
    auto const photo = marked_jpeg("Jo");
    auto const doc = marked_docx();
    // A folder entry with attributes, a stored photo with an entry comment, a text note whose
    // local extra field holds the marker, and a nested DOCX.
    return {{.name = "trip/", .attributes = 040755u << 16},
            {.name = "trip/IMG_0001.jpg",
             .content = {photo.begin(), photo.end()},
             .stored = true,
             .comment = "Jo"},
            {.name = "trip/notes.txt", .content = "bring water", .local_extra = "Jo"},
            {.name = "trip/letter.docx", .content = {doc.begin(), doc.end()}}};
}

// The same trip folder as a tar. The photo has an xattr, one entry links to the photo, and the zip
// above is nested as a member. filter selects the outer compression; the rows pass "none", "gzip",
// "xz" and "bzip2".
Bytes tarred_folder(std::string const& filter)
{
    // The photo is built here as well as inside zipped_folder, so the tar member and the nested
    // zip's member each carry a marker.
    auto const photo = marked_jpeg("Jo");
    auto const inner = zip_archive(zipped_folder());
    return tar_archive(
        {{.name = "trip/", .mode = 040755},
         {.name = "trip/IMG_0001.jpg", .content = {photo.begin(), photo.end()}, .xattr = "Jo"},
         {.name = "trip/notes.txt", .content = "bring water"},
         {.name = "trip/latest.jpg", .mode = 0120777, .link = "IMG_0001.jpg"},
         {.name = "trip/inner.zip", .content = {inner.begin(), inner.end()}}},
        filter);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Families, CleanTwice, testing::Values(
    TwiceCase{"Jpeg", "photo.jpg", dirty_jpeg, IMAGE},
    TwiceCase{"Mpo", "pair.jpg", mpo_file, IMAGE},
    TwiceCase{"Png", "shot.png", dirty_png, IMAGE},
    TwiceCase{"Tiff", "scan.tif",
              [] { return tiff_file({.image = pattern(Mode::RGB, 8, 8), .metadata = true}); }, IMAGE},
    TwiceCase{"Webp", "pic.webp",
              [] {
                  // A single-frame WebP that carries EXIF, an ICC profile and XMP together, so the
                  // first report has several entries to list.
                  return webp_file({.frames = {pattern(Mode::RGB, 8, 8)},
                                    .exif = exif_block(12, true),
                                    .icc = display_p3_icc(),
                                    .xmp = xmp_packet()});
              },
              IMAGE},
    TwiceCase{"Gif", "anim.gif",
              [] {
                  // A palette-mode frame whose palette becomes the file's palette. The same frame
                  // is used twice, giving a two-frame GIF with a comment placed before the image
                  // data and an XMP block.
                  auto frame = pattern(Mode::P, 8, 8);
                  return gif_file({.width = 8, .height = 8, .palette = frame.palette,
                                   .frames = {{frame}, {frame}}, .comment_before = true,
                                   .xmp = true});
              },
              IMAGE},
    TwiceCase{"TiffPages", "scan.tif", [] { return paged_tiff(3); }, IMAGE},
    TwiceCase{"GifAnimation", "anim.gif", [] { return animation_file(three_frames("GIF")); }, IMAGE},
    TwiceCase{"WebpAnimation", "anim.webp", [] { return animation_file(three_frames("WEBP")); },
              IMAGE},
    TwiceCase{"Apng", "anim.png", [] { return animation_file(three_frames("PNG")); }, IMAGE},
    TwiceCase{"Bmp", "old.bmp",
              [] { return bmp_file({.image = pattern(Mode::RGB, 8, 8), .icc = true}); }, IMAGE},
    TwiceCase{"Heic", "IMG_0001.heic",
              [] { return make_heif({.exif = true, .xmp = true, .icc = true}); }, IMAGE},
    TwiceCase{"Avif", "photo.avif", [] { return make_heif({.avif = true, .exif = true}); },
              IMAGE},
    TwiceCase{"Pdf", "report.pdf",
              [] {
                  // Both the Info dictionary's author and the XMP packet give the first pass
                  // something to remove.
                  return make_pdf({.info = {{"/Author", "Jo Example"}},
                                   .xmp = fixtures::xmp_packet("Report")});
              },
              PDF},
    // Pages, images, fonts, annotations and attachments carrying metadata; the attachments
    // are ones the engine cleans (a kept one is named in every report).
    TwiceCase{"PdfDeep", "report.pdf",
              [] {
                  // The first attachment is named by a full Windows path under a user folder. Both
                  // attachments, a marked JPEG and a PDF with an author, carry their own metadata.
                  return make_deep_pdf({.marker = "Jo Example",
                                        .attachments = {{"C:\\Users\\jo\\photo.jpg", marked_jpeg("Jo")},
                                                        {"inner.pdf", make_pdf({.info = {{"/Author", "Jo"}}}), true}}});
              },
              PDF},
    TwiceCase{"PdfJpegUnderFlate", "scan.pdf",
              [] { return make_deep_pdf({.marker = "Jo Example", .flate_photo = true}); }, PDF},
    TwiceCase{"Docx", "letter.docx", docx, OFFICE},
    TwiceCase{"Odt", "letter.odt", [] { return marked_odf(OdfKind::Text); }, OFFICE},
    TwiceCase{"Ods", "sheet.ods", [] { return marked_odf(OdfKind::Spreadsheet); }, OFFICE},
    TwiceCase{"Odp", "deck.odp", [] { return marked_odf(OdfKind::Presentation); }, OFFICE},
    TwiceCase{"Fodt", "letter.fodt", [] { return marked_flat_odf(OdfKind::Text); }, OFFICE},
    TwiceCase{"Fodg", "drawing.fodg", [] { return marked_flat_odf(OdfKind::Graphics); }, OFFICE},
    TwiceCase{"Epub2", "book.epub", [] { return marked_epub(2); }, EPUB},
    TwiceCase{"Epub3", "book.epub", [] { return marked_epub(3); }, EPUB},
    TwiceCase{"Xlsx", "sheet.xlsx",
              [] {
                  // The workbook gets document properties by borrowing only the docProps/ entries
                  // of the DOCX fixture. No other DOCX part is added, so the archive stays a
                  // spreadsheet with properties to remove.
                  auto entries = xlsx_entries();
                  auto const props = docx_entries();
                  for (auto const& e : props) {
                      // Filtering by the "docProps/" prefix leaves out the DOCX's document body
                      // and its own content parts.
                      if (e.name.starts_with("docProps/")) {
                          entries.push_back(e);
                      }
                  }
                  // The merged entries are zipped in order: the workbook's entries first, then the
                  // borrowed property parts.
                  return zip_archive(entries);
              },
              OFFICE},
    TwiceCase{"Pptx", "deck.pptx", [] { return zip_archive(pptx_entries()); }, OFFICE},
    TwiceCase{"Docm", "macro.docm", [] { return zip_archive(docm_entries()); }, OFFICE},
    TwiceCase{"MarkedDocx", "letter.docx", marked_docx, OFFICE},
    TwiceCase{"MarkedXlsx", "sheet.xlsx", marked_xlsx, OFFICE},
    TwiceCase{"MarkedPptx", "deck.pptx", marked_pptx, OFFICE},
    TwiceCase{"Mp4", "clip.mp4", tagged_mp4, VIDEO, true},
    TwiceCase{"Mov", "IMG_0002.mov", phone_mov, VIDEO, true},
    TwiceCase{"Mkv", "trip.mkv", rich_mkv, VIDEO, true},
    TwiceCase{"H264UserData", "dashcam.mp4", [] { return h264_user_data("mp4"); }, VIDEO, true},
    TwiceCase{"HevcUserData", "dashcam.mkv", [] { return hevc_user_data("mkv"); }, VIDEO, true},
    TwiceCase{"HevcHdr", "phone.mp4", [] { return hevc_hdr("mp4"); }, VIDEO, true},
    TwiceCase{"TextSubtitlesMkv", "film.mkv", [] { return subtitled_media("mkv"); }, VIDEO, true},
    TwiceCase{"TextSubtitlesMp4", "film.mp4", [] { return subtitled_media("mp4"); }, VIDEO, true},
    TwiceCase{"BitmapSubtitlesMkv", "film.mkv", [] { return bitmap_subtitled_media("mkv"); }, VIDEO, true},
    TwiceCase{"BitmapSubtitlesMp4", "film.mp4", [] { return bitmap_subtitled_media("mp4"); }, VIDEO, true},
    TwiceCase{"ConvertedSubtitlesWithUserData", "film.mp4", h264_user_data_with_subrip, VIDEO, true},
    TwiceCase{"Webm", "clip.webm", [] { return make_media(clip({"-c:v", "libvpx-vp9"}), "webm"); },
              VIDEO, true},
    TwiceCase{"M4a", "memo.m4a",
              [] {
                  // Half a second of sine audio is mapped with a single MJPEG frame from a second
                  // lavfi input, marked attached_pic, and tagged with an artist. The result is
                  // written as m4a, giving the first pass both a tag and a cover picture.
                  return make_media({"-f", "lavfi", "-i", "sine=duration=0.5", "-f", "lavfi", "-i",
                                     "color=size=32x32:duration=0.1", "-map", "0", "-map", "1",
                                     "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v",
                                     "attached_pic", "-metadata", "artist=Jo"},
                                    "m4a");
              },
              VIDEO, true},
    TwiceCase{"3gp", "clip.3gp",
              [] {
                  // FFmpeg reads back none of 3GPP's text tags, only its location
                  return make_media(clip({"-c:v", "mpeg4", "-metadata", "location=+52.37+004.89/"}),
                                    "3gp");
              },
              VIDEO, true},
    TwiceCase{"Avi", "clip.avi", [] { return make_media(clip({"-c:v", "mpeg4"}), "avi"); },
              VIDEO, true},
    TwiceCase{"Wmv", "clip.wmv", [] { return tagged_media("wmv"); }, VIDEO, true},
    TwiceCase{"Jxl", "photo.jxl",
              [] { return jxl_file({.image = pattern(Mode::RGBA, 8, 8), .exif = exif_block(12, true), .xmp = xmp_packet()}); },
              IMAGE},
    TwiceCase{"Mp3", "song.mp3", tagged_mp3, AUDIO, true},
    TwiceCase{"Flac", "song.flac", tagged_flac, AUDIO, true},
    TwiceCase{"Ogg", "memo.ogg", [] { return tagged_media("ogg"); }, AUDIO, true},
    TwiceCase{"Opus", "memo.opus", [] { return tagged_media("opus"); }, AUDIO, true},
    TwiceCase{"Speex", "memo.spx", [] { return tagged_media("spx"); }, AUDIO, true},
    TwiceCase{"Wav", "meeting.wav", tagged_wav, AUDIO, true},
    TwiceCase{"Aiff", "take.aiff", tagged_aiff, AUDIO, true},
    TwiceCase{"Wma", "memo.wma", [] { return tagged_media("wma"); }, AUDIO, true},
    TwiceCase{"Svg", "plan.svg", drawing, DRAWING},
    TwiceCase{"Svgz", "plan.svgz", [] { return gzip_named(marked_svg("Jo"), "plan.svg"); }, DRAWING},
    TwiceCase{"Zip", "trip.zip", [] { return zip_archive(zipped_folder(), "Jo's trip"); }, ARCHIVE},
    TwiceCase{"Tar", "trip.tar", [] { return tarred_folder("none"); }, ARCHIVE},
    TwiceCase{"TarGz", "trip.tar.gz", [] { return tarred_folder("gzip"); }, ARCHIVE},
    TwiceCase{"TarXz", "trip.tar.xz", [] { return tarred_folder("xz"); }, ARCHIVE},
    TwiceCase{"TarBz2", "trip.tar.bz2", [] { return tarred_folder("bzip2"); }, ARCHIVE}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
