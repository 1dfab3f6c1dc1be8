// strip_metadata: the first matching test, in order, decides which cleaner runs.
#include "metadata/metadata.h"

#include "metadata/families.h"
#include "metadata/image_codec.h"
#include "support/zip.h"

#include <cctype>

namespace korvello::metadata {
namespace {

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

bool bytes_at(ByteView data, std::size_t offset, std::string_view what)
{
    return data.size() >= offset && starts_with(data.subspan(offset), what);
}

bool is_opc_package(Bytes const& data)
{
    auto const zip = support::open_zip(data);
    if (!zip) {
        return false;
    }
    auto const names = support::entry_names(*zip);
    return std::find(names.begin(), names.end(), "[Content_Types].xml") != names.end();
}

}  // namespace

std::string _ext(std::string_view filename)
{
    auto const dot = filename.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    std::string ext{filename.substr(dot + 1)};
    for (auto& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

Family detect_family(std::string_view ext, ByteView data)
{
    auto const head = data.first(std::min<std::size_t>(data.size(), 8));
    if (contains(IMAGE_EXTS, ext) || starts_with(head, "\xFF\xD8\xFF") ||
        starts_with(head, PNG_SIGNATURE)) {
        return Family::Image;
    }
    if (ext == "pdf" || starts_with(head, "%PDF-")) {
        return Family::Pdf;
    }
    if (contains(OFFICE_EXTS, ext)) {
        return Family::Office;
    }
    // Phone photos share the ISO base media container with movies; their brands tell them apart.
    if (contains(HEIF_EXTS, ext) || codec::is_heif(data)) {
        return Family::Image;
    }
    if (contains(VIDEO_EXTS, ext) || bytes_at(head, 4, "ftyp") ||
        starts_with(head, "\x1A\x45\xDF\xA3")) {
        return Family::Video;
    }
    if (starts_with(head, "PK")) {
        return Family::ZipSniff;
    }
    return Family::Unsupported;
}

StripResult strip_metadata(std::string_view filename, Bytes const& data)
{
    auto const ext = _ext(filename);
    switch (detect_family(ext, data)) {
    case Family::Image:
        return strip_image(data);
    case Family::Pdf:
        return strip_pdf(data);
    case Family::Office:
        return strip_office(data);
    case Family::Video:
        return strip_video(data, ext);
    case Family::ZipSniff:
        // A ZIP that is not an Office package by name is only a candidate: whatever goes
        // wrong here means "not a file we support", never an Office error.
        try {
            if (is_opc_package(data)) {
                return strip_office(data);
            }
        } catch (...) {
        }
        break;
    case Family::Unsupported:
        break;
    }
    throw UnsupportedFile("Unsupported file type. Supported: images (JPEG, PNG, TIFF, BMP, WebP, "
                          "GIF), PDF, Office files (docx, xlsx, pptx), and video (MP4, MOV, MKV, "
                          "WebM, AVI).");
}

}  // namespace korvello::metadata
