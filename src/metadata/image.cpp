// Images: re-encoded from their pixels alone, so no embedded metadata can come along.
#include "metadata/families.h"

#include "metadata/codec/exif.h"
#include "metadata/colour.h"
#include "metadata/image.h"
#include "metadata/image_findings.h"
#include "metadata/members.h"

#include <algorithm>
#include <new>

namespace korvello::metadata {

namespace {
constexpr char const* FLATTENED = "(animated → flattened to first frame)";
}  // namespace

std::vector<std::string> _image_report(codec::Decoded const& img)
{
    std::vector<std::string> removed;
    // A page's own profile or XMP is named as the first page's would be.
    auto items = img.items;
    for (auto const& page : img.pages) {
        if (items.icc.empty()) {
            items.icc = page.items.icc;
        }
        if (items.xmp.empty()) {
            items.xmp = page.items.xmp;
        }
    }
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
    if (items.has_iptc) {
        removed.emplace_back("IPTC metadata");
    }
    if (items.has_comment) {
        removed.emplace_back("comment");
    }
    for (std::string_view key : REPORTED_TEXT_KEYS) {
        if (std::find(items.text_keys.begin(), items.text_keys.end(), key) !=
            items.text_keys.end()) {
            removed.push_back("text:" + std::string{key});
        }
    }
    if (items.thumbnails > 0) {
        removed.emplace_back("thumbnail");
    }
    // MPO and HEIF keep their primary picture: the others are previews and depth maps.
    if (items.frames > 1 && img.pages.empty() && !img.animation) {
        removed.emplace_back(FLATTENED);
    }
    return removed;
}

std::string _content_kept(codec::Decoded const& img)
{
    if (!img.pages.empty()) {
        return std::to_string(img.pages.size() + 1) + " pages kept";
    }
    if (img.animation) {
        return "animation kept (" + std::to_string(img.animation->frames.size()) + " frames)";
    }
    return {};
}

namespace {

constexpr char const* TOO_LARGE = "Image is too large to process safely.";

// Runs a decode, turning what the codec refuses into the cleaner's two sentences.
template <class Decode> auto readable(Decode const& decode)
{
    try {
        return decode();
    } catch (codec::TooLarge const&) {
        throw ProcessingError(TOO_LARGE);
    } catch (codec::Unreadable const&) {
        throw ProcessingError("Could not read this image file.");
    }
}

// Quality 95 for a JPEG, the writer's default for every other format (MPO included).
codec::EncodeOptions options_for(codec::Decoded const& source, std::string_view format)
{
    codec::EncodeOptions options;
    options.hints = source.hints;
    if (format == "JPEG") {
        options.jpeg_quality = 95;
    }
    return options;
}

// The profile stays behind, so the pixels take on the colours it gave them. A profile that
// cannot be read leaves them as they are, as a viewer would show them.
void to_srgb(codec::Image& image, codec::Items const& items)
{
    if (!items.icc.empty() && !items.icc_unusable) {
        colour::to_srgb(image, items.icc);
    }
}

// A picture as the viewer showed it, in sRGB: orientation was a display instruction, and it
// leaves with the rest of the EXIF data.
codec::Image upright_srgb(codec::Decoded& source)
{
    if (!source.items.icc.empty()) {
        to_srgb(source.image, source.items);
        source.hints.nclx_primaries = 1;  // the pixels are sRGB now, whatever else was said
        source.hints.nclx_transfer = 13;
    }
    return codec::apply_orientation(std::move(source.image), source.orientation);
}

struct CleanImage {
    Bytes data;
    CleanReport report;
};

CleanImage clean_image(ByteView data)
{
    // A JPEG is copied from its own YCbCr planes, skipping the pixels' trip through RGB, with
    // a matrix profile's colours converted right there; any file that route cannot copy
    // exactly, or whose profile needs LittleCMS itself, takes the one below, which also
    // judges damage.
    if (codec::is_jpeg(data)) {
        auto const header = readable([&] {
            codec::check_announced_sizes(data);  // a bomb is named as one, even cut short
            return codec::read_jpeg_header(data);
        });
        auto const& items = header.items;
        if (auto const conversion =
                colour::plane_conversion(items.icc_unusable ? ByteView{} : ByteView{items.icc})) {
            auto const quality = options_for(header, header.format).jpeg_quality;
            if (auto copy =
                    codec::copy_jpeg_planes(data, header.orientation, quality, *conversion)) {
                return {std::move(*copy), report_of("image", _image_report(header))};
            }
        }
    }

    auto report = [&](std::vector<std::string> labels, std::string const& content) {
        // What was kept is said after what was removed, and is not itself a finding.
        auto out = report_of("image", std::move(labels));
        if (!content.empty()) {
            out.removed.push_back(content);
        }
        return out;
    };

    // Pages are written one by one as they are decoded, each under the rules of a picture of
    // its own, so that a long scan costs the memory of one page. Where the writer cannot
    // hold one, the route below says what it kept.
    if (codec::copies_pages(data)) {
        try {
            codec::Decoded seen;
            auto out = readable([&] {
                return codec::copy_pages(
                    data, [](codec::Decoded& page) { page.image = upright_srgb(page); }, seen);
            });
            return {std::move(out), report(_image_report(seen), _content_kept(seen))};
        } catch (codec::CannotHold const&) {
            // decoded again below, where the writer's refusal has its answer
        }
    }

    auto source = readable([&] { return codec::decode(data); });
    auto const format = source.format.empty() ? std::string{"PNG"} : source.format;
    auto removed = _image_report(source);
    auto const kept = _content_kept(source);

    // Where the format's writer cannot hold every picture, the first alone goes on as a
    // still, and the report says the others are gone.
    auto first_alone = [&](codec::Image first) {
        removed.emplace_back(FLATTENED);
        return CleanImage{codec::encode(first, "PNG", codec::EncodeOptions{}), report(removed, {})};
    };
    if (source.animation) {
        auto& animation = *source.animation;
        for (auto& frame : animation.frames) {
            to_srgb(frame.image, source.items);
        }
        if (animation.still) {
            to_srgb(*animation.still, source.items);
        }
        try {
            return {codec::encode_animation(animation, format, options_for(source, format)),
                    report(removed, kept)};
        } catch (codec::CannotHold const&) {
            return first_alone(upright_srgb(source));
        }
    }
    if (!source.pages.empty()) {
        return first_alone(upright_srgb(source));
    }

    auto const clean = upright_srgb(source);
    auto const options = options_for(source, format);
    Bytes out;
    try {
        if (format == "JPEG") {
            out = clean.mode == codec::Mode::RGB
                      ? codec::encode(clean, "JPEG", options)
                      : codec::encode(codec::to_rgb(clean), "JPEG", options);
        } else {
            out = codec::encode(clean, format, options);
        }
    } catch (codec::CannotHold const&) {
        // No writer for the format, or it cannot hold these pixels: PNG holds every mode.
        out = codec::encode(clean, "PNG", codec::EncodeOptions{});
    }
    return {std::move(out), report(std::move(removed), kept)};
}

}  // namespace

CleanReport strip_image(Input const& in, int out)
{
    // Decoded pixels bound an image's memory anyway, so its file is read whole.
    auto file = read_input(in, MAX_IMAGE_FILE, "Image is too large to process safely.");
    Findings findings;
    auto const seen = find_image(file, findings);
    if (inspecting()) {
        // A JPEG's segments say what its cleaner would list, at the cost of reading them.
        auto labels = seen.report();
        if (codec::is_jpeg(file)) {
            best_effort([&] { labels = _image_report(codec::read_jpeg_header(file)); });
        }
        if (!labels.empty() && labels.front().starts_with("EXIF (")) {
            findings.relabel(EXIF_LABEL, labels.front());
        }
        auto report = report_of("image", std::move(labels));
        report.found = findings.take();
        return report;
    }
    CleanImage clean;
    try {
        clean = clean_image(file);
    } catch (std::bad_alloc const&) {
        // Within the pixel limit, but more than this machine's memory holds twice over.
        throw ProcessingError(TOO_LARGE);
    }
    file = Bytes{};
    write_output(out, clean.data);
    for (auto const& label : clean.report.removed) {
        if (label.starts_with("EXIF (")) {
            findings.relabel(EXIF_LABEL, label);
        }
    }
    clean.report.found = findings.take();
    return std::move(clean.report);
}

}  // namespace korvello::metadata
