/*
 * Keeps one constant table of the file formats the cleaner accepts, giving for each its family,
 * rank, shown name, space-separated extensions and MIME types, an optional content test, and
 * either an image codec or FFmpeg demuxer, muxer and muxer options. Every lookup walks that table
 * in row order, so the first row whose extension word matches wins, and media lookups fall back to
 * the mp4 row. The same table feeds a comma list of demuxers and the cached sentence naming the
 * supported formats. cleaned_in_folders combines detect_family's verdict with the extension rules
 * for compressed tars.
 */
#include "metadata/registry.h"

#include "metadata/codec/bytes.h"
#include "metadata/codec/formats.h"

#include <algorithm>
#include <array>

namespace korvello::metadata {
namespace {

// Each content test sees only the head bytes it is given and matches a fixed signature, either at
// the start or at a fixed offset.
bool is_pdf(ByteView head) { return starts_with(head, "%PDF-"); }
// An ISO base media file: MP4, MOV, M4A, 3GP and the rest of the family.
bool is_iso_media(ByteView head) { return bytes_at(head, 4, "ftyp"); }
// An EBML header: Matroska or WebM.
bool is_ebml(ByteView head) { return starts_with(head, "\x1A\x45\xDF\xA3"); }
// The header object's GUID: an ASF file, WMA or WMV.
bool is_asf(ByteView head)
{
    return starts_with(head, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C");
}
// An ID3v2 tag, which MP3 files begin with.
bool is_id3(ByteView head) { return starts_with(head, "ID3"); }
// The FLAC stream marker opens the file.
bool is_flac(ByteView head) { return starts_with(head, "fLaC"); }
// The first Ogg page's capture pattern; Ogg, Opus and Speex share it, and only the Ogg row carries
// this test.
bool is_ogg(ByteView head) { return starts_with(head, "OggS"); }
bool is_wave(ByteView head)
{
    // RF64 is the 64-bit form of RIFF, so a WAV over 4 GB still passes as long as its form type at
    // offset 8 is WAVE.
    return (starts_with(head, "RIFF") || starts_with(head, "RF64")) && bytes_at(head, 8, "WAVE");
}
bool is_aiff(ByteView head)
{
    // AIFC is the compressed variant, so the same form accepts either type at offset 8.
    return starts_with(head, "FORM") && (bytes_at(head, 8, "AIFF") || bytes_at(head, 8, "AIFC"));
}
// OpenDocument and EPUB packages name their format in a first entry, "mimetype", stored,
// so that it shows at a fixed offset.
bool is_opendocument(ByteView head)
{
    // Offset 30 is where a ZIP local file header ends and the first entry's name begins, with a
    // stored entry's contents right after it. The test matches only the prefix that every
    // OpenDocument MIME type shares, so it catches ods, odp and the rest even though only the odt
    // row carries it.
    return bytes_at(head, 30, "mimetypeapplication/vnd.oasis.opendocument.");
}
// Unlike the OpenDocument test, this one needs EPUB's whole MIME type.
bool is_epub(ByteView head) { return bytes_at(head, 30, "mimetypeapplication/epub+zip"); }
// A POSIX or GNU tar header: its magic sits after the name, modes, sizes and link name.
bool is_tar(ByteView head) { return bytes_at(head, 257, "ustar"); }

using codec::is_heif;
using codec::is_jpeg;
using codec::is_png;
// Short aliases keep the table's columns aligned.
constexpr auto IMAGE = Family::Image;
constexpr auto OFFICE = Family::Office;
constexpr auto ODF = Family::OpenDocument;
constexpr auto VIDEO = Family::Video;
constexpr auto AUDIO = Family::Audio;
constexpr auto ARCHIVE = Family::Archive;

// The images in the order their content tests run when a file is decoded.
// clang-format off
constexpr std::array FORMATS{
    //         family  rank          shown   extensions  MIME types    content  codec
    FileFormat{IMAGE, Rank::Image, "JPEG", "jpg jpeg", "image/jpeg", is_jpeg, &codec::JPEG_CODEC},
    FileFormat{IMAGE, Rank::Image, "PNG",  "png",      "image/png",  is_png,  &codec::PNG_CODEC},
    FileFormat{IMAGE, Rank::Image, "GIF",  "gif",      "image/gif",  nullptr, &codec::GIF_CODEC},
    FileFormat{IMAGE, Rank::Image, "WebP", "webp",     "image/webp", nullptr, &codec::WEBP_CODEC},
    FileFormat{IMAGE, Rank::Image, "TIFF", "tif tiff", "image/tiff", nullptr, &codec::TIFF_CODEC},
    FileFormat{IMAGE, Rank::Image, "BMP",  "bmp",      "image/bmp",  nullptr, &codec::BMP_CODEC},
    FileFormat{IMAGE, Rank::Image, "JPEG XL", "jxl",   "image/jxl",  nullptr, &codec::JXL_CODEC},
    FileFormat{IMAGE, Rank::Heif,  "HEIC", "heic heif", "image/heif", is_heif, &codec::HEIC_CODEC},
    FileFormat{IMAGE, Rank::Heif,  "AVIF", "avif",     "image/avif", nullptr, &codec::AVIF_CODEC},

    FileFormat{Family::Pdf, Rank::Pdf, "PDF", "pdf", "application/pdf", is_pdf},

    FileFormat{OFFICE, Rank::Office, "docx", "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    FileFormat{OFFICE, Rank::Office, "docm", "docm", "application/vnd.ms-word.document.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "dotx", "dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    FileFormat{OFFICE, Rank::Office, "dotm", "dotm", "application/vnd.ms-word.template.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "xlsx", "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    FileFormat{OFFICE, Rank::Office, "xlsm", "xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "xlsb", "xlsb", "application/vnd.ms-excel.sheet.binary.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "xltx", "xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    FileFormat{OFFICE, Rank::Office, "xltm", "xltm", "application/vnd.ms-excel.template.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "xlam", "xlam", "application/vnd.ms-excel.addin.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "pptx", "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    FileFormat{OFFICE, Rank::Office, "pptm", "pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "potx", "potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    FileFormat{OFFICE, Rank::Office, "potm", "potm", "application/vnd.ms-powerpoint.template.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "ppsx", "ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    FileFormat{OFFICE, Rank::Office, "ppsm", "ppsm", "application/vnd.ms-powerpoint.slideshow.macroEnabled.12"},
    FileFormat{OFFICE, Rank::Office, "ppam", "ppam", "application/vnd.ms-powerpoint.addin.macroEnabled.12"},

    //         family rank          shown   ext     MIME types                                   content
    FileFormat{ODF, Rank::Office, "odt",  "odt",  "application/vnd.oasis.opendocument.text", is_opendocument},
    FileFormat{ODF, Rank::Office, "ods",  "ods",  "application/vnd.oasis.opendocument.spreadsheet"},
    FileFormat{ODF, Rank::Office, "odp",  "odp",  "application/vnd.oasis.opendocument.presentation"},
    FileFormat{ODF, Rank::Office, "odg",  "odg",  "application/vnd.oasis.opendocument.graphics"},
    FileFormat{ODF, Rank::Office, "odf",  "odf",  "application/vnd.oasis.opendocument.formula"},
    FileFormat{ODF, Rank::Office, "ott",  "ott",  "application/vnd.oasis.opendocument.text-template"},
    FileFormat{ODF, Rank::Office, "ots",  "ots",  "application/vnd.oasis.opendocument.spreadsheet-template"},
    FileFormat{ODF, Rank::Office, "otp",  "otp",  "application/vnd.oasis.opendocument.presentation-template"},
    FileFormat{ODF, Rank::Office, "otg",  "otg",  "application/vnd.oasis.opendocument.graphics-template"},
    FileFormat{ODF, Rank::Office, "fodt", "fodt", "application/vnd.oasis.opendocument.text-flat-xml"},
    FileFormat{ODF, Rank::Office, "fods", "fods", "application/vnd.oasis.opendocument.spreadsheet-flat-xml"},
    FileFormat{ODF, Rank::Office, "fodp", "fodp", "application/vnd.oasis.opendocument.presentation-flat-xml"},
    FileFormat{ODF, Rank::Office, "fodg", "fodg", "application/vnd.oasis.opendocument.graphics-flat-xml"},

    FileFormat{Family::Epub, Rank::Office, "EPUB", "epub", "application/epub+zip", is_epub},

    // The content picks FFmpeg's demuxer, whatever the name says; the muxer is the copy's.
    //         family rank         shown   ext     MIME types          content       codec    demuxer     muxer
    FileFormat{VIDEO, Rank::Video, "MP4",  "mp4",  "video/mp4",        is_iso_media, nullptr, "mp4",      "mp4"},
    FileFormat{VIDEO, Rank::Video, "MOV",  "mov",  "video/quicktime",  nullptr,      nullptr, "mov",      "mov"},
    FileFormat{VIDEO, Rank::Video, "M4V",  "m4v",  "video/mp4",        nullptr,      nullptr, "mov",      "ipod"},
    FileFormat{VIDEO, Rank::Video, "M4A",  "m4a",  "audio/mp4",        nullptr,      nullptr, "m4a",      "ipod"},
    FileFormat{VIDEO, Rank::Video, "3GP",  "3gp",  "video/3gpp",       nullptr,      nullptr, "3gp",      "3gp"},
    FileFormat{VIDEO, Rank::Video, "MKV",  "mkv",  "video/x-matroska", is_ebml,      nullptr, "matroska", "matroska"},
    FileFormat{VIDEO, Rank::Video, "WebM", "webm", "video/webm",       nullptr,      nullptr, "webm",     "webm"},
    FileFormat{VIDEO, Rank::Video, "AVI",  "avi",  "video/x-msvideo",  nullptr,      nullptr, "avi",      "avi"},
    FileFormat{VIDEO, Rank::Video, "WMV",  "wmv asf", "video/x-ms-wmv video/x-ms-asf application/vnd.ms-asf", is_asf, nullptr, "asf", "asf"},

    // The muxer options keep out what the muxer would write of its own: MP3's ID3v2 tag,
    // FLAC's padding, and they let a WAV grow past 4 GB as its source did.
    //         family rank         shown   ext            MIME types                              content  codec    demuxer muxer   muxer options
    FileFormat{AUDIO, Rank::Video, "MP3",  "mp3",         "audio/mpeg",                           is_id3,  nullptr, "mp3",  "mp3",  "-id3v2_version 0"},
    FileFormat{AUDIO, Rank::Video, "FLAC", "flac",        "audio/flac audio/x-flac",              is_flac, nullptr, "flac", "flac", "-metadata_header_padding 0"},
    FileFormat{AUDIO, Rank::Video, "Ogg",  "ogg oga",     "audio/ogg audio/x-vorbis+ogg",         is_ogg,  nullptr, "ogg",  "ogg"},
    FileFormat{AUDIO, Rank::Video, "Opus", "opus",        "audio/x-opus+ogg",                     nullptr, nullptr, "ogg",  "opus"},
    FileFormat{AUDIO, Rank::Video, "Speex", "spx",        "audio/x-speex+ogg",                    nullptr, nullptr, "ogg",  "spx"},
    FileFormat{AUDIO, Rank::Video, "WAV",  "wav",         "audio/x-wav audio/vnd.wave",           is_wave, nullptr, "wav",  "wav",  "-rf64 auto"},
    FileFormat{AUDIO, Rank::Video, "AIFF", "aif aiff aifc", "audio/x-aiff audio/x-aifc",          is_aiff, nullptr, "aiff", "aiff"},
    FileFormat{AUDIO, Rank::Video, "WMA",  "wma",         "audio/x-ms-wma",                       nullptr, nullptr, "asf",  "asf"},

    FileFormat{Family::Svg, Rank::Drawing, "SVG",  "svg",  "image/svg+xml"},
    FileFormat{Family::Svg, Rank::Drawing, "SVGZ", "svgz", "image/svg+xml-compressed"},

    // A compressor's own extension ("gz") names a tar only after ".tar" (see
    // cleaned_in_folders); the cleaner refuses a compressed file that holds no tar.
    //         family   rank           shown      extensions      MIME types
    FileFormat{ARCHIVE, Rank::Archive, "ZIP",     "zip",          "application/zip"},
    FileFormat{ARCHIVE, Rank::Archive, "tar",     "tar",          "application/x-tar", is_tar},
    FileFormat{ARCHIVE, Rank::Archive, "tar.gz",  "tgz gz",       "application/x-compressed-tar"},
    FileFormat{ARCHIVE, Rank::Archive, "tar.xz",  "txz xz",       "application/x-xz-compressed-tar"},
    FileFormat{ARCHIVE, Rank::Archive, "tar.bz2", "tbz2 tbz bz2", "application/x-bzip-compressed-tar application/x-bzip2-compressed-tar"},
};
// clang-format on

constexpr std::array FAMILIES{Family::Image,        Family::Pdf,  Family::Office,
                              Family::OpenDocument, Family::Epub, Family::Video,
                              Family::Audio,        Family::Svg,  Family::Archive};

}  // namespace

// The span views the static array, so it stays valid for the whole run and keeps the table's row
// order.
std::span<FileFormat const> file_formats() { return FORMATS; }

// Families in the order supported_formats lists them; ZipSniff and Unsupported are left out.
std::span<Family const> families() { return FAMILIES; }

// Labels used in the supported-formats sentence.
std::string_view family_label(Family family)
{
    switch (family) {
    case Family::Image:
        return "images";
    case Family::Pdf:
        return "PDF";
    case Family::Office:
        return "Office files";
    case Family::OpenDocument:
        return "OpenDocument files";
    case Family::Epub:
        return "EPUB";
    case Family::Video:
        return "video";
    case Family::Audio:
        return "audio";
    case Family::Svg:
        return "drawings";
    case Family::Archive:
        return "archives";
    // Neither is a listed family, so both fall through to an empty label.
    case Family::ZipSniff:
    case Family::Unsupported:
        break;
    }
    return {};
}

// Splits on spaces and skips runs of them, so no empty word is ever produced. Trace for "  tgz  gz
// ": skip 2 and take "tgz"; skip 2 and take "gz"; the single trailing space finds no word, so the
// loop stops. The views point into the argument, so it must outlive the result.
std::vector<std::string_view> split_words(std::string_view words)
{
    std::vector<std::string_view> out;
    while (!words.empty()) {
        auto const start = words.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        words.remove_prefix(start);
        // find gives npos when no space is left, and min clamps it so the last word is taken
        // whole.
        auto const end = std::min(words.find(' '), words.size());
        out.push_back(words.substr(0, end));
        words.remove_prefix(end);
    }
    return out;
}

// Matches whole words only. has_word("tgz gz", "gz") is true through the second word, but
// has_word("tgz", "gz") is false.
bool has_word(std::string_view words, std::string_view word)
{
    for (auto const w : split_words(words)) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

// Returns the first row listing ext among its extensions, compared exactly and case-sensitively.
// For example "gz" finds the tar.gz row and "heif" finds the HEIC row. An unknown extension gives
// nullptr.
FileFormat const* format_for_ext(std::string_view ext)
{
    // split_words never yields an empty word, so an empty ext would match nothing anyway; this
    // only returns early.
    if (ext.empty()) {
        return nullptr;
    }
    for (auto const& format : FORMATS) {
        if (has_word(format.exts, ext)) {
            return &format;
        }
    }
    return nullptr;
}

// Collects each distinct demuxer in table order and skips rows without one. Here that yields
// "mp4,mov,m4a,3gp,matroska,webm,avi,asf,mp3,flac,ogg,wav,aiff", because the later mov, asf and
// ogg entries repeat.
std::string video_demuxers()
{
    std::string names;
    for (auto const& format : FORMATS) {
        // Names are joined with spaces while building, so has_word can spot repeats.
        if (!format.demuxer.empty() && !has_word(names, format.demuxer)) {
            names += names.empty() ? "" : " ";
            names += format.demuxer;
        }
    }
    // Only after the duplicate check are the separators turned into commas.
    std::replace(names.begin(), names.end(), ' ', ',');
    return names;
}

// Any extension that is unknown or not video or audio falls back to the mp4 row, so "pdf" or ""
// yields MP4. The dereference is sound only while a Video row lists "mp4".
FileFormat const& media_format(std::string_view ext)
{
    auto const* format = format_for_ext(ext);
    if (!format || (format->family != Family::Video && format->family != Family::Audio)) {
        format = format_for_ext("mp4");
    }
    return *format;
}

// For example "m4a" gives "ipod", and "txt" falls back to "mp4".
std::string_view video_muxer(std::string_view ext) { return media_format(ext).muxer; }

// Joins family labels with ", " and puts ", and " before the last one. Format names follow in
// parentheses only when a family has more than one row, so PDF and EPUB stand alone. The result
// begins "images (JPEG, PNG, GIF, WebP, TIFF, BMP, JPEG XL, HEIC, AVIF), PDF, Office files (docx,
// …".
std::string supported_formats()
{
    std::string text;
    for (std::size_t f = 0; f < FAMILIES.size(); ++f) {
        // f == 0 gets no separator, the last family gets ", and ", and every other family gets ",
        // ".
        text += f == 0 ? "" : f + 1 == FAMILIES.size() ? ", and " : ", ";
        text += family_label(FAMILIES[f]);
        std::string shown;
        std::size_t count = 0;
        for (auto const& format : FORMATS) {
            if (format.family == FAMILIES[f]) {
                // The post-increment leaves the first name without a leading comma and still
                // counts it.
                shown += (count++ ? ", " : "") + std::string{format.shown};
            }
        }
        // A lone format would only repeat its family label.
        if (count > 1) {
            text += " (" + shown + ")";
        }
    }
    return text;
}

// The function-local static is built once, on first use, with initialization the language makes
// thread-safe, and the returned reference stays valid.
std::string const& unsupported_type()
{
    static std::string const sentence =
        "Unsupported file type. Supported: " + supported_formats() + ".";
    return sentence;
}

// An archive passes unless its extension belongs to a compressed-tar row whose shown name is
// exactly "tar." plus that extension. In that case the name must carry ".tar" just before it. So
// "a.tar.gz" passes, "a.gz" fails, and "a.tgz" passes because "tar.tgz" differs from "tar.gz". An
// archive found only by content, with no row for its extension, also passes.
bool cleaned_in_folders(std::string_view name, ByteView head)
{
    auto const ext = _ext(name);
    auto const family = detect_family(ext, head);
    if (family == Family::Archive) {
        auto const* format = format_for_ext(ext);
        return !format || format->shown != "tar." + ext ||
               _ext(name.substr(0, name.size() - ext.size() - 1)) == "tar";
    }
    // Any other recognised family passes, while ZipSniff and Unsupported do not.
    return family != Family::Unsupported && family != Family::ZipSniff;
}

}  // namespace korvello::metadata
