// BMP: a bounded reader and writer of our own (no small, kept BMP library exists among
// the packages we build on). Palette images of 1 to 8 bits, RLE4 and RLE8, 16 and 32 bits
// with bit fields, 24 bits; rows bottom-up or top-down. The writer follows the source's
// layout so the clean copy holds the same kind of file.
#include "metadata/codec/formats.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "metadata/codec/bytes.h"

namespace korvello::metadata::codec {
namespace {

// The values a BMP's compression field takes; the decoder accepts only these five, and the encoder
// writes BI_RGB, BI_RLE8, BI_RLE4 or BI_BITFIELDS.
constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;
// The colour-space type that marks a version 5 header whose ICC profile is stored in the file;
// decode_bmp copies the profile only when it finds this value.
constexpr std::uint32_t PROFILE_EMBEDDED = 0x4D424544;  // 'MBED'
// The file header ends here, so the info header, with its own size as its first field, always
// starts at byte 14.
constexpr std::size_t FILE_HEADER = 14;

// Little-endian reads that fail as unreadable past the end of the file.
struct Cursor {
    Reader r;
    // Returns `n` bytes at `at` as a little-endian integer, or throws Unreadable when any of them
    // lies past the end of the data; every header and palette read goes through this check.
    std::uint32_t le(std::size_t at, int n) const
    {
        if (!r.has(at, static_cast<std::uint64_t>(n))) {
            throw Unreadable("bmp runs past the file");
        }
        return static_cast<std::uint32_t>(r.le(at, n));
    }
    std::uint32_t u8(std::size_t at) const { return le(at, 1); }
    std::uint32_t u16(std::size_t at) const { return le(at, 2); }
    std::uint32_t u32(std::size_t at) const { return le(at, 4); }
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
};

// One colour channel held in a bit field.
struct Field {
    unsigned shift = 0, bits = 0;
    // The field's bits, right-aligned as a mask: 5 bits give 31; 0 bits give 0; 32 bits give all
    // ones, because shifting by 32 is not defined.
    std::uint32_t max() const { return bits ? (bits >= 32 ? ~0u : (1u << bits) - 1) : 0; }
    std::uint8_t get(std::uint32_t v) const
    {
        if (!bits) {
            // A channel with no mask reads as fully on.
            return 255;
        }
        std::uint32_t const x = (v >> shift) & max();
        // Fields of 8 bits or more keep their top 8 bits; narrower ones are scaled with rounding,
        // so a 5-bit 16 gives (16*255+15)/31 = 132 and 31 gives 255.
        return bits >= 8 ? static_cast<std::uint8_t>(x >> (bits - 8))
                         : static_cast<std::uint8_t>((x * 255 + max() / 2) / max());
    }
    std::uint32_t put(std::uint8_t v) const
    {
        // Scales an 8-bit value down to the field's width with rounding and moves it into place:
        // 255 in a 5-bit field gives (255*31+127)/255 = 31.
        return bits ? ((std::uint32_t{v} * max() + 127) / 255) << shift : 0;
    }
};

Field field_of(std::uint32_t mask)
{
    if (!mask) {
        return {};
    }
    // The shift is the count of zeros below the mask, and the width is the run of ones above them.
    // For 0x7C00 that is shift 10 and 5 bits.
    auto const shift = static_cast<unsigned>(std::countr_zero(mask));
    auto const bits = static_cast<unsigned>(std::countr_one(mask >> shift));
    // Any bit left above the run means the mask has gaps, which has no meaning as a channel. A
    // full 32-bit mask skips this test because shifting by 32 is undefined.
    if (bits < 32 && (mask >> shift) >> bits) {
        throw Unreadable("bmp bit field is not one run of bits");
    }
    return {shift, bits};
}

struct Header {
    std::uint32_t header_size = 0;
    std::int64_t width = 0, height = 0;
    unsigned bits = 0;
    std::uint32_t compression = BI_RGB;
    std::uint32_t colours = 0;
    std::array<std::uint32_t, 4> masks{};
    // The palette starts after the info header, and after the three or four masks when those
    // follow a 40-byte header.
    std::size_t palette_at = 0;
    // Palette entries are 4 bytes (B, G, R, unused), or 3 bytes in the 12-byte OS/2 core header.
    unsigned palette_entry = 4;
    std::size_t pixels_at = 0;
    bool top_down = false;
};

Header read_header(Cursor const& c)
{
    Header h;
    h.pixels_at = c.u32(10);
    h.header_size = c.u32(FILE_HEADER);
    std::size_t const info = FILE_HEADER + 4;
    // The 12-byte core header has unsigned 16-bit sides and no compression field, so it can hold
    // neither a top-down order nor bit fields.
    if (h.header_size == 12) {
        h.width = c.u16(info);
        h.height = c.u16(info + 2);
        h.bits = c.u16(info + 6);
        h.palette_entry = 3;
    } else if (h.header_size >= 40) {
        h.width = c.i32(info);
        h.height = c.i32(info + 4);
        h.bits = c.u16(info + 10);
        h.compression = c.u32(info + 12);
        // A colours count of 0 means the full 2^bits palette; read_palette handles that case.
        h.colours = c.u32(info + 28);
    } else {
        throw Unreadable("bmp header size");
    }
    if (h.header_size == 64 && h.compression > BI_RLE4) {
        throw Unreadable("os/2 bmp compression");  // its 3 and 4 mean Huffman and RLE24
    }
    h.palette_at = FILE_HEADER + h.header_size;
    // Masks are read only for the bit-field compressions; BI_RGB at 16 or 32 bits takes the fixed
    // masks that decode_bmp sets.
    if (h.compression == BI_BITFIELDS || h.compression == BI_ALPHABITFIELDS) {
        unsigned const n = h.compression == BI_ALPHABITFIELDS ? 4 : 3;
        // masks sit in the larger headers, or just after the 40-byte one
        std::size_t const at = h.header_size >= 52 ? info + 36 : h.palette_at;
        for (unsigned i = 0; i < n; ++i) {
            h.masks[i] = c.u32(at + 4 * i);
        }
        // Only headers of 56 bytes or more carry an alpha mask at their offset 52, and it
        // overrides the one an ALPHABITFIELDS file placed after a 40-byte header.
        if (h.header_size >= 56) {
            h.masks[3] = c.u32(info + 48);
        }
        if (h.header_size < 52) {
            h.palette_at += 4 * n;
        }
    }
    // A zero or negative width, or a zero height, is refused here, before any pixel count is
    // checked.
    if (h.width <= 0 || h.height == 0) {
        throw Unreadable("bmp size");
    }
    h.top_down = h.height < 0;
    // The height is widened to 64 bits first, so negating the smallest int32 cannot overflow.
    h.height = h.height < 0 ? -h.height : h.height;
    return h;
}

void read_palette(Cursor const& c, Header const& h, Image& img)
{
    // The palette holds `colours` entries, or 2^bits when that is 0, but never more than 2^bits:
    // an 8-bit file claiming 300 colours gets 256. A palette cut short throws through the Cursor.
    std::size_t count = h.colours ? h.colours : std::size_t{1} << h.bits;
    count = std::min<std::size_t>(count, std::size_t{1} << h.bits);
    img.palette.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const at = h.palette_at + i * h.palette_entry;
        img.palette[i] =
            Rgb{static_cast<std::uint8_t>(c.u8(at + 2)), static_cast<std::uint8_t>(c.u8(at + 1)),
                static_cast<std::uint8_t>(c.u8(at))};
    }
}

// Row y of the image as stored: the file's rows run bottom-up unless the height was negative.
std::size_t image_row(Header const& h, std::size_t stored)
{
    // Bottom-up files store the last image row first: with height 4, stored row 0 is image row 3.
    return h.top_down ? stored : static_cast<std::size_t>(h.height) - 1 - stored;
}

void read_rle(Cursor const& c, Header const& h, Image& img)
{
    // Decodes RLE8 or RLE4 into palette indices. Pixels the stream never reaches keep the zero
    // that decode_bmp filled in, so they show palette entry 0.
    bool const four = h.compression == BI_RLE4;
    std::size_t const w = img.width;
    std::size_t x = 0;
    std::size_t y = 0;  // stored row
    std::size_t i = h.pixels_at;
    auto put = [&](std::uint8_t index) {
        // Pixels past the width or height are counted but dropped, so neither a delta nor a long
        // run can write outside the buffer.
        if (x < w && y < img.height) {
            img.pixels[image_row(h, y) * w + x] = index;
        }
        ++x;
    };
    for (;;) {
        if (y >= img.height) {
            return;  // every row is there; an end marker may follow or not
        }
        // Each step reads a count and a value. Every step moves `i` forward, and the Cursor throws
        // at the end of the data, so a stream with no end marker still stops.
        std::uint32_t const n = c.u8(i);
        std::uint32_t const v = c.u8(i + 1);
        i += 2;
        if (n > 0) {
            for (std::uint32_t k = 0; k < n; ++k) {
                // An encoded RLE4 run alternates the high and low nibbles: 5 copies of 0x12 give
                // 1,2,1,2,1.
                put(four ? static_cast<std::uint8_t>(k % 2 ? v & 15 : v >> 4)
                         : static_cast<std::uint8_t>(v));
            }
        } else if (v == 0) {
            // Escape 0 ends the line, 1 ends the bitmap, and 2 moves right and down by the next
            // two bytes.
            x = 0;
            ++y;
        } else if (v == 1) {
            return;
        } else if (v == 2) {
            x += c.u8(i);
            y += c.u8(i + 1);
            i += 2;
        } else {
            // An absolute run of `v` literal indices takes v bytes, or v/2 rounded up in RLE4,
            // then one pad byte when that count is odd so the next step starts on a 16-bit
            // boundary.
            std::size_t const bytes = four ? (v + 1) / 2 : v;
            for (std::uint32_t k = 0; k < v; ++k) {
                std::uint32_t const b = c.u8(i + (four ? k / 2 : k));
                put(four ? static_cast<std::uint8_t>(k % 2 ? b & 15 : b >> 4)
                         : static_cast<std::uint8_t>(b));
            }
            i += bytes + bytes % 2;
        }
    }
}

// Stored rows are padded to whole 32-bit words.
std::size_t row_bytes(std::size_t width, unsigned bits) { return (width * bits + 31) / 32 * 4; }

// Reads uncompressed rows straight from the data without bounds checks; decode_bmp must first
// confirm that stride*height bytes lie after pixels_at. Sets `alpha_seen` once any alpha byte is
// not zero.
void read_rows(Cursor const& c, Header const& h, std::array<std::uint32_t, 4> const& masks,
               Image& img, bool& alpha_seen)
{
    std::size_t const w = img.width;
    std::size_t const stride = row_bytes(w, h.bits);
    std::size_t const bpp = bytes_per_pixel(img.mode);
    Field r, g, b, a;
    if (h.bits == 16 || h.bits == 32) {
        r = field_of(masks[0]), g = field_of(masks[1]), b = field_of(masks[2]);
        a = field_of(masks[3]);
    }
    for (std::size_t sy = 0; sy < img.height; ++sy) {
        auto const* row = c.r.data.data() + h.pixels_at + sy * stride;
        auto* out = &img.pixels[image_row(h, sy) * w * bpp];
        switch (h.bits) {
        case 1:
        case 2:
        case 4:
            for (std::size_t x = 0; x < w; ++x) {
                std::size_t const bit = x * h.bits;
                // Indices narrower than a byte are packed from the most significant bit down: at 4
                // bits, pixel 0 is the high nibble (shift 4) and pixel 1 the low one (shift 0).
                out[x] = static_cast<std::uint8_t>((row[bit / 8] >> (8 - h.bits - bit % 8)) &
                                                   ((1u << h.bits) - 1));
            }
            break;
        case 8:
            std::memcpy(out, row, w);
            break;
        case 24:
            for (std::size_t x = 0; x < w; ++x, out += 3, row += 3) {
                // The file stores each pixel as blue, green, red; the image wants red, green,
                // blue.
                out[0] = row[2], out[1] = row[1], out[2] = row[0];
            }
            break;
        default:  // 16 and 32 bits
            for (std::size_t x = 0; x < w; ++x, out += bpp) {
                // 16-bit pixels are two little-endian bytes, and 32-bit pixels add two more.
                std::uint32_t v = row[x * (h.bits / 8)] | row[x * (h.bits / 8) + 1] << 8;
                if (h.bits == 32) {
                    v |= std::uint32_t{row[x * 4 + 2]} << 16 | std::uint32_t{row[x * 4 + 3]} << 24;
                }
                out[0] = r.get(v), out[1] = g.get(v), out[2] = b.get(v);
                if (bpp == 4) {
                    out[3] =
                        h.compression == BI_RGB ? static_cast<std::uint8_t>(v >> 24) : a.get(v);
                    alpha_seen = alpha_seen || out[3] != 0;
                }
            }
        }
    }
}

// Keeps three bytes a pixel once the fourth turned out to carry nothing.
void drop_alpha(Image& img)
{
    // Packs 4-byte pixels into 3 from the front. Each pixel's new place lies at or before its old
    // one, so no pixel is overwritten before it is read.
    std::size_t const n = std::size_t{img.width} * img.height;
    for (std::size_t i = 0; i < n; ++i) {
        std::memmove(&img.pixels[i * 3], &img.pixels[i * 4], 3);
    }
    img.pixels.resize(n * 3);
    img.mode = Mode::RGB;
}

// Appends little-endian integers to the file being written.
struct Writer {
    Bytes out;
    void u8(std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
    void u16(std::uint32_t v) { u8(v), u8(v >> 8); }
    void u32(std::uint32_t v) { u16(v), u16(v >> 16); }
};

// Greedy run-length coding of one row: runs of a repeated index, literal stretches for the
// rest. RLE4 runs repeat one index in both nibbles.
void rle_row(std::uint8_t const* row, std::size_t w, bool four, Writer& wr)
{
    std::size_t x = 0;
    // The length of the run of equal indices starting at `at`, at most 255, because the count must
    // fit one byte.
    auto run_at = [&](std::size_t at) {
        std::size_t n = 1;
        while (at + n < w && n < 255 && row[at + n] == row[at]) {
            ++n;
        }
        return n;
    };
    while (x < w) {
        std::size_t const run = run_at(x);
        // An absolute run needs at least 3 pixels, since counts 0 to 2 are escape codes. So the
        // last one or two pixels of a row, and any run of 3 or more, go out as encoded runs.
        if (run >= 3 || w - x < 3) {
            wr.u8(static_cast<std::uint32_t>(run));
            // An RLE4 run byte holds its index in both nibbles, so the alternating decode repeats
            // the same index: index 5 is written as 0x55.
            wr.u8(four ? row[x] << 4 | row[x] : row[x]);
            x += run;
            continue;
        }
        std::size_t n = 0;
        // A literal stretch always takes its first 3 pixels, then grows until a run of 3 or more
        // begins or 255 is reached. For a a b b b it takes all 5 as literals.
        while (x + n < w && n < 255 && (n < 3 || run_at(x + n) < 3)) {
            ++n;
        }
        wr.u8(0);
        wr.u8(static_cast<std::uint32_t>(n));
        std::size_t const bytes = four ? (n + 1) / 2 : n;
        for (std::size_t k = 0; k < bytes; ++k) {
            if (four) {
                std::uint32_t const hi = row[x + 2 * k];
                // An odd RLE4 stretch pads its last byte with a zero nibble, which the decoder
                // never reads because it stops at the stated count.
                std::uint32_t const lo = 2 * k + 1 < n ? row[x + 2 * k + 1] : 0;
                wr.u8(hi << 4 | lo);
            } else {
                wr.u8(row[x + k]);
            }
        }
        // Absolute data is padded to an even byte count, matching the skip in read_rle.
        if (bytes % 2) {
            wr.u8(0);
        }
        x += n;
    }
}

// True when the masks can be written back as they are: red, green and blue present, each field a
// single run of at most 8 bits, no two overlapping, and at 16 bits all within the low two bytes. A
// mask with gaps counts as not fitting.
bool masks_fit(std::array<std::uint32_t, 4> const& masks, unsigned bits)
{
    try {
        std::uint32_t all = 0;
        for (auto const m : masks) {
            if (field_of(m).bits > 8 || (all & m)) {
                return false;
            }
            all |= m;
        }
        return masks[0] && masks[1] && masks[2] && (bits == 32 || all <= 0xFFFF);
    } catch (Unreadable const&) {
        return false;
    }
}

}  // namespace

// Needs the 14-byte file header plus the info header's size field, and the "BM" signature.
bool is_bmp(ByteView data) { return data.size() >= FILE_HEADER + 4 && starts_with(data, "BM"); }

Decoded decode_bmp(ByteView data)
{
    Cursor const c{Reader{data}};
    Header const h = read_header(c);
    // The pixel count is checked before any buffer the size of the image is allocated.
    check_pixel_count(static_cast<std::uint64_t>(h.width), static_cast<std::uint64_t>(h.height));

    Decoded out;
    out.format = "BMP";
    auto& img = out.image;
    img.width = static_cast<std::uint32_t>(h.width);
    img.height = static_cast<std::uint32_t>(h.height);
    // The profile's offset at info-header byte 112 counts from the start of the info header, hence
    // the added 14. The bounds test is written so that `at + size` cannot overflow, and a profile
    // out of range is left out without failing.
    if (h.header_size >= 124 && c.u32(FILE_HEADER + 56) == PROFILE_EMBEDDED) {
        std::size_t const at = FILE_HEADER + c.u32(FILE_HEADER + 112);
        std::size_t const size = c.u32(FILE_HEADER + 116);
        if (size > 0 && at <= data.size() && size <= data.size() - at) {
            out.items.icc.assign(data.begin() + at, data.begin() + at + size);
        }
    }
    // The source's depth, row order, compression and masks are recorded so encode_bmp can write
    // the clean copy in the same layout.
    auto& hints = out.hints;
    hints.bmp_bits = static_cast<int>(h.bits);
    hints.bmp_top_down = h.top_down;
    hints.bmp_compression = static_cast<int>(h.compression);

    // RLE is used only when the compression matches the depth; RLE8 on a 4-bit file falls through
    // and is refused just below.
    bool const rle =
        (h.compression == BI_RLE8 && h.bits == 8) || (h.compression == BI_RLE4 && h.bits == 4);
    bool alpha = false;
    switch (h.bits) {
    case 1:
    case 2:
    case 4:
    case 8:
        if (!rle && h.compression != BI_RGB) {
            throw Unreadable("bmp palette compression");
        }
        img.mode = Mode::P;
        read_palette(c, h, img);
        break;
    case 24:
        if (h.compression != BI_RGB) {
            throw Unreadable("bmp 24-bit compression");
        }
        img.mode = Mode::RGB;
        break;
    case 16:
    case 32:
        if (h.compression == BI_RGB) {
            hints.bmp_masks = h.bits == 16
                                  ? std::array<std::uint32_t, 4>{0x7C00, 0x3E0, 0x1F, 0}
                                  : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0};
        } else if (h.compression == BI_BITFIELDS || h.compression == BI_ALPHABITFIELDS) {
            hints.bmp_masks = h.masks;
            // ALPHABITFIELDS is recorded as BITFIELDS; the alpha mask travels in masks[3] and is
            // written through a version 4 header.
            hints.bmp_compression = static_cast<int>(BI_BITFIELDS);
        } else {
            throw Unreadable("bmp compression");
        }
        // A 32-bit file without fields may still carry alpha in its fourth byte.
        alpha = hints.bmp_masks[3] != 0 || (h.bits == 32 && h.compression == BI_RGB);
        img.mode = alpha ? Mode::RGBA : Mode::RGB;
        break;
    default:
        throw Unreadable("bmp bit depth");
    }
    // Uncompressed data must hold every padded row before any allocation, because read_rows reads
    // it through raw pointers; RLE data is bounds-checked byte by byte instead.
    if (!rle && (h.pixels_at > data.size() ||
                 row_bytes(img.width, h.bits) * img.height > data.size() - h.pixels_at)) {
        throw Unreadable("bmp pixel data is cut short");  // known before any allocation
    }
    // Zero-filled, so pixels that an RLE stream skips read as index 0.
    img.pixels.assign(std::size_t{img.width} * img.height * bytes_per_pixel(img.mode), 0);
    bool alpha_seen = false;
    if (rle) {
        read_rle(c, h, img);
    } else {
        read_rows(c, h, hints.bmp_masks, img, alpha_seen);
    }
    // an alpha channel of zeros everywhere is unused rather than an invisible picture
    if (alpha && !alpha_seen) {
        drop_alpha(img);
        hints.bmp_masks[3] = 0;
    }
    return out;
}

Bytes encode_bmp(Image const& image, EncodeOptions const& options)
{
    auto const& hints = options.hints;
    // Larger sides could not be stored in the signed 32-bit width and height fields, nor negated
    // for top-down order.
    if (image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF) {
        throw CannotHold("bmp size");
    }
    std::uint32_t compression = BI_RGB;
    unsigned bits = 0;
    std::array<std::uint32_t, 4> masks{};
    std::size_t colours = 0;
    if (image.mode == Mode::P) {
        // A BMP palette has no alpha, so any entry that is not fully opaque, or more than 256
        // entries, cannot be held and leaves the picture to another format.
        if (image.palette.size() > 256 ||
            std::any_of(image.palette_alpha.begin(), image.palette_alpha.end(),
                        [](std::uint8_t a) { return a != 255; })) {
            throw CannotHold("bmp palette cannot hold transparency");
        }
        // Colours in use: the palette's size, or the highest index plus one when pixels point past
        // it, with at least 1. Entries past the palette are written black.
        std::size_t used = std::max<std::size_t>(image.palette.size(), 1);
        for (auto const index : image.pixels) {
            used = std::max<std::size_t>(used, std::size_t{index} + 1);
        }
        bits = 8;
        // The narrowest of 1 and 4 bits that is no narrower than the source and holds every index,
        // else 8. A 2-bit source with 3 colours becomes 4 bits; an 8-bit source stays 8 even with
        // 2 colours.
        for (unsigned b : {1u, 4u}) {
            if (static_cast<int>(b) >= hints.bmp_bits && used <= (std::size_t{1} << b)) {
                bits = b;
                break;
            }
        }
        colours = used;
        // RLE is kept only when the chosen depth matches the source's compression.
        if (bits == 8 && hints.bmp_compression == static_cast<int>(BI_RLE8)) {
            compression = BI_RLE8;
        } else if (bits == 4 && hints.bmp_compression == static_cast<int>(BI_RLE4)) {
            compression = BI_RLE4;
        }
    } else if (image.mode == Mode::RGB || image.mode == Mode::RGBA) {
        bool const alpha = image.mode == Mode::RGBA;
        bits = hints.bmp_bits == 16 || hints.bmp_bits == 32 ? static_cast<unsigned>(hints.bmp_bits)
                                                            : (alpha ? 32 : 24);
        masks = hints.bmp_masks;
        if (!alpha) {
            masks[3] = 0;
        }
        // A 32-bit BI_RGB source is written the same way, with alpha as the plain fourth byte.
        if (bits == 32 && hints.bmp_compression == static_cast<int>(BI_RGB)) {
            masks = {0xFF0000, 0xFF00, 0xFF, alpha ? 0xFF000000 : 0};  // fourth byte as is
        } else if (bits != 24 && (!masks_fit(masks, bits) || (alpha && !masks[3]))) {
            bits = alpha ? 32 : 24;
            masks = {0xFF0000, 0xFF00, 0xFF, alpha ? 0xFF000000 : 0};
        }
        // The layouts BI_RGB implies (24 bits, 16 bits at 5-5-5, 32 bits with a plain fourth byte)
        // need no masks; any other masked layout is written as BI_BITFIELDS.
        bool const plain =
            (bits == 24) ||
            (bits == 16 && masks == std::array<std::uint32_t, 4>{0x7C00, 0x3E0, 0x1F, 0}) ||
            (bits == 32 && hints.bmp_compression == static_cast<int>(BI_RGB));
        compression = plain ? BI_RGB : BI_BITFIELDS;
    } else {
        throw CannotHold("bmp holds palette and RGB images only");
    }

    bool const rle = compression == BI_RLE8 || compression == BI_RLE4;
    // Top-down order is dropped for RLE, since an RLE file cannot have a negative height.
    bool const top_down = hints.bmp_top_down && !rle;  // RLE rows only run bottom-up
    // a header of version 4 carries the alpha field; plain fields follow a version 1 header
    std::uint32_t const header = compression == BI_BITFIELDS && masks[3] ? 108 : 40;
    std::size_t const mask_bytes = compression == BI_BITFIELDS && header == 40 ? 12 : 0;
    // Pixel data follows the headers, the masks and 4 bytes for each colour: an 8-bit, 256-colour
    // file puts it at 14+40+1024 = 1078; 16-bit bit fields with no alpha put it at 14+40+12 = 66;
    // a version 4 header puts it at 122.
    std::size_t const pixels_at = FILE_HEADER + header + mask_bytes + colours * 4;

    std::size_t const w = image.width;
    std::size_t const bpp = bytes_per_pixel(image.mode);
    std::size_t const stride = (w * bits + 31) / 32 * 4;

    Writer f;
    f.out.reserve(pixels_at + (rle ? 0 : stride * image.height));
    f.u8('B'), f.u8('M');
    // The total size and the pixel data size are written as zero here and patched at the end, once
    // the RLE output length is known.
    f.u32(0);  // the file size, once known
    f.u32(0);
    f.u32(static_cast<std::uint32_t>(pixels_at));
    f.u32(header);
    f.u32(image.width);
    // A negative height marks rows stored top-down, as read_header reads it.
    f.u32(top_down ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(image.height))
                   : image.height);
    f.u16(1);
    f.u16(bits);
    f.u32(compression);
    f.u32(0);            // the pixel data size, once known
    f.u32(0), f.u32(0);  // no resolution
    f.u32(static_cast<std::uint32_t>(colours));
    f.u32(0);
    if (header == 108) {
        for (auto const m : masks) {
            f.u32(m);
        }
        // The version 4 header names its colour space sRGB; 16 bytes of masks, 4 of type and 48 of
        // endpoints and gamma, on top of the 40, make up its 108 bytes.
        f.u32(0x73524742);                   // 'sRGB'
        f.out.resize(f.out.size() + 48, 0);  // endpoints and gamma, unused with sRGB
    } else if (mask_bytes) {
        f.u32(masks[0]), f.u32(masks[1]), f.u32(masks[2]);
    }
    for (std::size_t i = 0; i < colours; ++i) {
        Rgb const c = i < image.palette.size() ? image.palette[i] : Rgb{0, 0, 0};
        f.u8(c.b), f.u8(c.g), f.u8(c.r), f.u8(0);
    }
    // The header, masks and palette must end exactly where the pixel offset written above says the
    // pixels start.
    assert(f.out.size() == pixels_at);

    Field const r = bits >= 16 ? field_of(masks[0]) : Field{};
    Field const g = bits >= 16 ? field_of(masks[1]) : Field{};
    Field const b = bits >= 16 ? field_of(masks[2]) : Field{};
    Field const a = bits >= 16 ? field_of(masks[3]) : Field{};
    if (!rle) {
        // Zero-filled, so row padding stays zero and sub-byte indices can be ORed into place.
        f.out.resize(pixels_at + stride * image.height, 0);
    }
    for (std::size_t sy = 0; sy < image.height; ++sy) {
        // Rows are written in stored order: for a bottom-up file, stored row 0 is the image's last
        // row.
        std::size_t const y = top_down ? sy : image.height - 1 - sy;
        auto const* row = &image.pixels[y * w * bpp];
        if (rle) {
            rle_row(row, w, compression == BI_RLE4, f);
            // Each row ends with the end-of-line escape, written as bytes 00 00; the last ends
            // with end-of-bitmap, bytes 00 01, which read_rle stops at.
            f.u16(sy + 1 < image.height ? 0x0000 : 0x0100);  // end of line, end of bitmap
            continue;
        }
        auto* o = &f.out[pixels_at + sy * stride];
        if (bits < 8) {
            for (std::size_t x = 0; x < w; ++x) {
                std::size_t const bit = x * bits;
                // Indices are packed from the most significant bit down, the reverse of read_rows.
                o[bit / 8] |= static_cast<std::uint8_t>(row[x] << (8 - bits - bit % 8));
            }
        } else if (bits == 8) {
            std::memcpy(o, row, w);
        } else if (bits == 24) {
            for (std::size_t x = 0; x < w; ++x, row += 3, o += 3) {
                o[0] = row[2], o[1] = row[1], o[2] = row[0];
            }
        } else {
            for (std::size_t x = 0; x < w; ++x, row += bpp) {
                std::uint32_t const v =
                    r.put(row[0]) | g.put(row[1]) | b.put(row[2]) | (bpp == 4 ? a.put(row[3]) : 0);
                for (unsigned k = 0; k < bits / 8; ++k) {
                    *o++ = static_cast<std::uint8_t>(v >> 8 * k);
                }
            }
        }
    }
    auto const patch = [&](std::size_t at, std::size_t v) {
        for (unsigned k = 0; k < 4; ++k) {
            f.out[at + k] = static_cast<std::uint8_t>(v >> 8 * k);
        }
    };
    // The file size goes at byte 2 and the pixel data size at byte 34 (the info header's byte 20);
    // for RLE the latter is the compressed length.
    patch(2, f.out.size());
    patch(34, f.out.size() - pixels_at);
    return std::move(f.out);
}

// The picture sizes the headers announce, read before any decoder runs, so that a bomb is
// named as one even when the rest of the file is missing or damaged.
namespace {

// The sides of the info header, whichever of its forms the file uses.
void bmp_sizes(Reader const& r)
{
    // Too short to hold the header size: this check leaves the file to the decoder.
    if (!r.has(14, 4)) {
        return;
    }
    // A 12-byte OS/2 core header keeps 16-bit sides at bytes 18 and 20.
    if (r.le(14, 4) == 12 && r.has(18, 4)) {  // OS/2 core header: 16-bit sides
        check_announced_pixels(r.le(18, 2), r.le(20, 2));
    } else if (r.has(18, 8)) {
        auto const width = static_cast<std::int32_t>(r.le(18, 4));
        auto const height = static_cast<std::int32_t>(r.le(22, 4));
        // a negative height means rows stored top-down
        check_announced_pixels(
            static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(width))),
            static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height))));
    }
}

void check_bmp_sizes(ByteView data) { bmp_sizes(Reader{data}); }

}  // namespace

// Pairs the "BM" sniff, the announced-size check, the decoder and the encoder under the name
// "BMP".
Format const BMP_CODEC{"BMP", is_bmp, check_bmp_sizes, decode_bmp, encode_bmp};

}  // namespace korvello::metadata::codec
