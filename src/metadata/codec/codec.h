// The image codec seam: formats, pixel modes and metadata items in our own vocabulary.
// Only the files of this folder know a codec library.
#pragma once

#include "metadata/metadata.h"
#include "support/buffer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvello::metadata::codec {

// Pixel modes. Every mode stores whole bytes per pixel, rows packed without padding.
enum class Mode : std::uint8_t {
    Bilevel,  // "1": 1 byte, 0 or 255
    L,
    LA,
    P,  // palette index
    RGB,
    RGBA,
    CMYK,
    I16,  // "I;16": grey, 16 bits
    // 16-bit samples, native order
    LA16,
    RGB16,
    RGBA16,
    CMYKA,  // CMYK and alpha, 1 byte each (TIFF)
};
std::size_t bytes_per_pixel(Mode mode);
// The mode's usual short name: "1", "L", "LA", "P", "RGB", ..., "I;16", "RGBA;16".
std::string_view name(Mode mode);

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(Rgb const&) const = default;
};

// Pixels and what belongs to the picture itself. Nothing here is metadata.
struct Image {
    Mode mode = Mode::RGB;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;         // height rows of width * bytes_per_pixel(mode)
    std::vector<Rgb> palette;                 // Mode::P only
    std::vector<std::uint8_t> palette_alpha;  // per palette entry; shorter means opaque
    // A colour key (PNG tRNS for L/RGB, in the image's sample depth): pixels equal to it
    // are transparent.
    std::optional<std::array<std::uint16_t, 3>> transparent_key;
};

// The metadata a decoder found in the source.
struct Items {
    std::optional<std::vector<std::uint8_t>> exif;  // a TIFF-structured EXIF block
    // TIFF keeps its EXIF in its own first directory: the decoder counts it directly.
    std::optional<std::size_t> ifd0_entries;
    bool ifd0_has_gps = false;
    std::vector<std::uint8_t> icc;
    // The profile's JPEG segments are repeated, missing or misnumbered: readers show the
    // pixels as if it were absent, so it is removed without converting them.
    bool icc_unusable = false;
    std::vector<std::uint8_t> xmp;
    bool has_comment = false;
    bool has_iptc = false;               // a JPEG's Photoshop segment with IPTC data in it
    std::vector<std::string> text_keys;  // PNG text keywords as written
    std::vector<std::pair<std::string, std::string>> text;  // and their text, XMP's aside
    std::uint32_t frames = 1;
    std::uint32_t thumbnails = 0;  // TIFF reduced-resolution directories, left behind
};

// How the source was encoded, where the writer should follow it.
struct EncodeHints {
    bool lossless = false;      // WebP
    int tiff_compression = 1;   // libtiff COMPRESSION_* of the source
    int tiff_predictor = 1;     // libtiff PREDICTOR_* of the source
    int tiff_alpha = 2;         // EXTRASAMPLE_* of the alpha channel: 1 premultiplied, 2 not
    bool bmp_top_down = false;  // BMP row order
    int bmp_bits = 0;           // BMP bits per pixel of the source
    int heif_bits = 8;          // HEIF/AVIF sample depth of the source
    // HEIF/AVIF colour as nclx code points: what the RGB samples mean, so not metadata.
    // sRGB's unless the source signalled others (1: BT.709 primaries, 13: sRGB transfer).
    int nclx_primaries = 1;
    int nclx_transfer = 13;
    int png_bit_depth = 0;    // PNG bits per sample of the source; grey keeps 1, 2 or 4
    int bmp_compression = 0;  // BI_RGB 0, BI_RLE8 1, BI_RLE4 2, BI_BITFIELDS 3
    std::array<std::uint32_t, 4> bmp_masks{};  // R, G, B, A bit fields of a 16/32-bit source
    // JPEG luma sampling factors over chroma's (horizontal, vertical) for the upright copy:
    // 2 x 2 is 4:2:0, 2 x 1 4:2:2, 1 x 1 4:4:4. Used when RGB is written as YCbCr.
    std::array<int, 2> jpeg_sampling{2, 2};
};

// How an animation frame leaves the canvas before the next one is drawn. GIF alone tells
// "unspecified" from "keep"; the other formats read and write both as their "none".
enum class Disposal : std::uint8_t { Unspecified, Keep, Background, Previous };

// One frame of an animation: its own rectangle of the canvas and how it is shown.
struct Frame {
    Image image;
    std::uint32_t left = 0, top = 0;
    // Shown for delay_num / delay_den seconds, in the source's own unit (GIF's hundredths,
    // WebP's milliseconds, APNG's fraction), so a copy in the same format keeps it exactly.
    std::uint32_t delay_num = 0, delay_den = 100;
    Disposal disposal = Disposal::Unspecified;
    bool blend = true;      // drawn over the canvas rather than replacing what it covers
    bool lossless = false;  // WebP: the frame's own coding
};

struct Animation {
    std::uint32_t width = 0, height = 0;  // the canvas
    std::optional<std::uint32_t> loops;   // 0 for ever; none: a GIF without a loop block
    std::uint32_t background = 0;         // WebP's canvas colour, as the file holds it
    // APNG: a picture shown only by readers that do not animate, when it is not the first
    // frame.
    std::optional<Image> still;
    std::vector<Frame> frames;
};

struct Decoded {
    std::string format;  // "JPEG", "PNG", "MPO", "TIFF", "WEBP", "GIF", "BMP", "HEIF", ...
    Image image;         // the first frame (of an animation: as it shows on the canvas)
    Items items;
    EncodeHints hints;
    int orientation = 1;  // EXIF orientation 1..8 (or the container's own rotation)
    // Every frame of an animated GIF, WebP or APNG, with the first among them.
    std::optional<Animation> animation;
    // A multi-page TIFF's pages after the first, each with its own items and hints.
    std::vector<Decoded> pages;
};

// A decoder throws these; the image cleaner turns them into its sentences.
struct TooLarge : std::runtime_error {
    TooLarge() : std::runtime_error("image too large") {}
};
struct Unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A writer throws this, and only this, when its format cannot hold the pixels it is given
// (their mode, size or transparency) or has no writer here: the cleaner writes PNG instead.
// Running out of memory is std::bad_alloc; any other throw is a fault to be seen.
struct CannotHold : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws TooLarge when width x height is more than MAX_IMAGE_PIXELS, Unreadable
// when either side is zero. Every decoder calls it from the header, before any pixel.
void check_pixel_count(std::uint64_t width, std::uint64_t height);
// Adds a further frame or page to `total`, the pixels of a file so far, throwing TooLarge
// when they pass the limit together.
void add_pixels(std::uint64_t& total, std::uint64_t width, std::uint64_t height);
// The same for sides a header announces, where a side of zero says nothing about size: the
// decoder refuses such a file in its own words.
void check_announced_pixels(std::uint64_t width, std::uint64_t height);

struct EncodeOptions {
    int jpeg_quality = 75;  // the writer's default
    EncodeHints hints;
};

// The cleaner's work on one page before it is written: makes `page.image` the pixels the
// copy holds, written with `page.hints`.
using PageStep = std::function<void(Decoded& page)>;

// One image format: how it is recognised, checked, read and written. Its row in the format
// table (metadata/registry.cpp) says when it is an image and lists it in content-test order.
// A format read through another's (AVIF through HEIC's) has only names and a writer.
struct Format {
    std::string_view names;  // as Decoded::format gives them and encode takes them
    bool (*sniff)(ByteView data);
    // Throws TooLarge when a header of `data` announces more pixels than check_pixel_count
    // allows. Reads headers only, so a file cut short after them is refused too.
    void (*check_sizes)(ByteView data);
    Decoded (*decode)(ByteView data);  // the first frame in full
    Bytes (*encode)(Image const& image, EncodeOptions const& options);
    // Formats that hold more than one picture: a copy of every page (see copy_pages), or
    // an animation.
    Bytes (*copy_pages)(ByteView data, PageStep const& step, Decoded& seen) = nullptr;
    Bytes (*encode_animation)(Animation const& animation, EncodeOptions const& options) = nullptr;
};

// The format whose content test matches `data`, or null.
Format const* sniff(ByteView data);

// The announced-size check of the format `data` holds; nothing for an unknown format.
void check_announced_sizes(ByteView data);

// Recognises the format from the content and decodes the first frame in full, after
// check_announced_sizes.
Decoded decode(ByteView data);

// Encodes `image` with no metadata. Throws CannotHold when the format has no writer or
// cannot hold the image.
Bytes encode(Image const& image, std::string_view format, EncodeOptions const& options);

// Whether `data` is in a format of pages that copy_pages writes.
bool copies_pages(ByteView data);
// A copy of `data` in its own format made one page at a time, so that a single page's pixels
// are in memory: each page is decoded in order, given to `step`, written and freed. `seen`
// ends as decode would have left it, with every page's pixels gone. Throws what decode
// throws (the pixel limit counts the pages together, from the headers first), and CannotHold
// when a page cannot be held, having written nothing anywhere.
Bytes copy_pages(ByteView data, PageStep const& step, Decoded& seen);
// The same for an animation. Throws CannotHold when the format holds one picture only, or
// cannot hold these.
Bytes encode_animation(Animation const& animation, std::string_view format,
                       EncodeOptions const& options);

// A JPEG's decoded planes as a colour change sees them: luma, then Cb and Cr (null for grey),
// each row `strides[i]` samples long. The luma plane is `width` x `height` samples, whole
// blocks of `block` (horizontal, vertical) luma samples, each block sharing one chroma sample.
struct JpegPlanes {
    std::array<std::uint8_t*, 3> data;
    std::array<int, 3> strides;
    int width, height;
    std::array<int, 2> block;
    bool grey;
};
using PlaneColour = std::function<void(JpegPlanes const&)>;

// The JPEG route that skips the pixels (see the image cleaner).
bool is_jpeg(ByteView data);
// The JPEG decode without the pixels: format, items, orientation and hints, after the same
// checks of the header (TooLarge, Unreadable).
Decoded read_jpeg_header(ByteView data);
// The clean copy of a YCbCr or grey JPEG made from its own planes, with no colour conversion
// and no chroma resampling: turned upright for `orientation` by a lossless move of its DCT
// blocks (or of its decoded planes where partial MCUs forbid that), then re-encoded at
// `quality` with the source's chroma subsampling (grey as 4:2:0 colour). Empty when the
// file needs the pixel route: another colour space, a subsampling without planes, a turn
// that cannot be exact, or damage, which that route judges.
// `colour`, when given, changes the decoded planes' colours before anything else happens.
std::optional<Bytes> copy_jpeg_planes(ByteView data, int orientation, int quality,
                                      PlaneColour const& colour = {});

using support::resize_large;  // whole images are large buffers filled once

// Pixel conversions shared by the writers.
Image to_rgb(Image const& image);  // any mode to 8-bit RGB
// Turns and mirrors the pixels so that EXIF orientation `orientation` becomes 1.
Image apply_orientation(Image image, int orientation);

}  // namespace korvello::metadata::codec
