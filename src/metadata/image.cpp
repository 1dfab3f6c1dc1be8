// Images: re-encoded from their pixels alone, so no embedded metadata can come along.
#include "metadata/families.h"

#include "metadata/exif.h"
#include "metadata/image.h"

#include <new>

namespace korvello::metadata {

std::vector<std::string> _image_report(codec::Decoded const& img)
{
    std::vector<std::string> removed;
    auto const& items = img.items;
    std::optional<ExifSummary> exif;
    if (items.ifd0_entries) {
        exif = ExifSummary{*items.ifd0_entries, items.ifd0_has_gps, 1};
    } else if (items.exif) {
        exif = read_exif(*items.exif);
    }
    if (exif && exif->ifd0_entries > 0) {
        removed.push_back("EXIF (" + std::to_string(exif->ifd0_entries) + " tags)");
        if (exif->has_gps) {
            removed.emplace_back("GPS location");
        }
    }
    if (!items.icc.empty()) {
        removed.emplace_back("ICC color profile");
    }
    if (!items.xmp.empty()) {
        removed.emplace_back("XMP metadata");
    }
    if (items.has_comment) {
        removed.emplace_back("comment");
    }
    for (std::string_view key : {"Author", "Description", "Software", "Comment", "Creation Time"}) {
        if (std::find(items.text_keys.begin(), items.text_keys.end(), key) != items.text_keys.end()) {
            removed.push_back("text:" + std::string{key});
        }
    }
    if (items.frames > 1) {
        removed.emplace_back("(animated → flattened to first frame)");
    }
    return removed;
}

namespace {

constexpr char const* TOO_LARGE = "Image is too large to process safely.";

StripResult clean_image(Bytes const& data)
{
    codec::Decoded source;
    try {
        source = codec::decode(data);
    } catch (codec::TooLarge const&) {
        throw ProcessingError(TOO_LARGE);
    } catch (codec::Unreadable const&) {
        throw ProcessingError("Could not read this image file.");
    }
    auto const format = source.format.empty() ? std::string{"PNG"} : source.format;
    auto removed = _image_report(source);

    // The picture as the viewer showed it: orientation was a display instruction, and it
    // leaves with the rest of the EXIF data.
    auto const clean = codec::apply_orientation(std::move(source.image), source.orientation);

    codec::EncodeOptions options;
    options.hints = source.hints;
    Bytes out;
    try {
        if (format == "JPEG" || format == "JPG") {
            options.jpeg_quality = 95;
            out = clean.mode == "RGB" ? codec::encode(clean, "JPEG", options)
                                      : codec::encode(codec::to_rgb(clean), "JPEG", options);
        } else {
            out = codec::encode(clean, format, options);
        }
    } catch (codec::CannotHold const&) {
        // No writer for the format, or it cannot hold these pixels: PNG holds every mode.
        out = codec::encode_png(clean, codec::EncodeOptions{});
    }
    return {std::move(out), CleanReport{"image", std::move(removed)}};
}

}  // namespace

StripResult strip_image(Bytes const& data)
{
    try {
        return clean_image(data);
    } catch (std::bad_alloc const&) {
        // Within the pixel limit, but more than this machine's memory holds twice over.
        throw ProcessingError(TOO_LARGE);
    }
}

}  // namespace korvello::metadata
