/*
 * Picks an image format from the file_formats() table and dispatches to it, checks pixel counts
 * against one limit, and holds the pixel conversions the writers share. sniff returns the first
 * format, in table order, whose content test matches. decode and copy_pages run that format's
 * check_sizes before its decoder, so a header that announces too many pixels is refused before any
 * pixel buffer exists. encode and encode_animation look up a writer by name instead and throw
 * CannotHold when none is found. to_rgb and apply_orientation build new pixel buffers from an
 * Image and keep no state.
 */
#include "metadata/codec/codec.h"

#include "metadata/registry.h"

#include <algorithm>
#include <cstring>

namespace korvello::metadata::codec {

// The counts follow the Mode comments: CMYKA is five 1-byte samples, and the 16-bit modes take two
// bytes per sample. A value outside the enum falls out of the switch and throws.
std::size_t bytes_per_pixel(Mode mode)
{
    switch (mode) {
    case Mode::Bilevel:
    case Mode::L:
    case Mode::P:
        return 1;
    case Mode::LA:
    case Mode::I16:
        return 2;
    case Mode::RGB:
        return 3;
    case Mode::RGBA:
    case Mode::CMYK:
    case Mode::LA16:
        return 4;
    case Mode::RGB16:
        return 6;
    case Mode::RGBA16:
        return 8;
    case Mode::CMYKA:
        return 5;
    }
    throw std::invalid_argument("unknown pixel mode");
}

std::string_view name(Mode mode)
{
    switch (mode) {
    // clang-format off
    case Mode::Bilevel: return "1";
    case Mode::L: return "L";
    case Mode::LA: return "LA";
    case Mode::P: return "P";
    case Mode::RGB: return "RGB";
    case Mode::RGBA: return "RGBA";
    case Mode::CMYK: return "CMYK";
    case Mode::I16: return "I;16";
    case Mode::LA16: return "LA;16";
    case Mode::RGB16: return "RGB;16";
    case Mode::RGBA16: return "RGBA;16";
    case Mode::CMYKA: return "CMYKA";
        // clang-format on
    }
    // Reached only by a value outside the enum.
    return "?";
}

#ifdef KORVELLO_FUZZ_MAX_PIXELS
// A fuzzing build may define its own limit; every other build uses MAX_IMAGE_PIXELS.
constexpr std::uint64_t PIXEL_LIMIT = KORVELLO_FUZZ_MAX_PIXELS;
#else
constexpr std::uint64_t PIXEL_LIMIT = MAX_IMAGE_PIXELS;
#endif

void check_pixel_count(std::uint64_t width, std::uint64_t height)
{
    // Zero is tested before the product so that an empty side is reported as Unreadable and never
    // passes as a tiny image.
    if (width == 0 || height == 0) {
        throw Unreadable("empty image");
    }
    // width and height come from 32-bit fields, so the product cannot overflow
    if (width * height > PIXEL_LIMIT) {
        throw TooLarge();
    }
}

void add_pixels(std::uint64_t& total, std::uint64_t width, std::uint64_t height)
{
    // Each frame also costs its records and colour table: a file of countless tiny frames
    // is as much a bomb as one large one.
    constexpr std::uint64_t FRAME_COST = 1024;
    // The frame is checked on its own first. Then, for example, two 100 x 100 frames raise total
    // from 0 to 11024 and then to 22048, and the limit is tested on that sum.
    check_pixel_count(width, height);
    total += width * height + FRAME_COST;
    if (total > PIXEL_LIMIT) {
        throw TooLarge();
    }
}

void check_announced_pixels(std::uint64_t width, std::uint64_t height)
{
    // A zero side in a header is skipped here, so the decoder reports it in its own words.
    if (width != 0 && height != 0) {
        check_pixel_count(width, height);
    }
}

Format const* sniff(ByteView data)
{
    // Rows without a codec or content test are skipped. When tests overlap, the first match in
    // table order wins.
    for (auto const& file : file_formats()) {
        if (file.codec && file.codec->sniff && file.codec->sniff(data)) {
            return file.codec;
        }
    }
    return nullptr;
}

void check_announced_sizes(ByteView data)
{
    if (auto const* format = sniff(data)) {
        format->check_sizes(data);
    }
}

Decoded decode(ByteView data)
{
    auto const* format = sniff(data);
    if (!format) {
        throw Unreadable("unknown image format");
    }
    // The header check comes before the decoder, so no pixels are allocated for an oversized file.
    format->check_sizes(data);
    return format->decode(data);
}

namespace {

Format const* writer_of(std::string_view name)
{
    for (auto const& file : file_formats()) {
        // A row is chosen when the requested name is one of its codec's names; the first such row
        // wins.
        if (file.codec && has_word(file.codec->names, name)) {
            return file.codec;
        }
    }
    return nullptr;
}

}  // namespace

bool copies_pages(ByteView data)
{
    auto const* format = sniff(data);
    return format && format->copy_pages;
}

Bytes copy_pages(ByteView data, PageStep const& step, Decoded& seen)
{
    auto const* format = sniff(data);
    if (!format || !format->copy_pages) {
        throw CannotHold("no writer of pages for this format");
    }
    // The sizes are checked before any page is decoded or written.
    format->check_sizes(data);
    return format->copy_pages(data, step, seen);
}

Bytes encode(Image const& image, std::string_view name, EncodeOptions const& options)
{
    auto const* format = writer_of(name);
    if (!format) {
        throw CannotHold("no writer for this format");
    }
    return format->encode(image, options);
}

Bytes encode_animation(Animation const& animation, std::string_view name,
                       EncodeOptions const& options)
{
    auto const* format = writer_of(name);
    if (!format || !format->encode_animation) {
        throw CannotHold("no writer of animations for this format");
    }
    return format->encode_animation(animation, options);
}

namespace {

std::uint8_t high_byte(std::uint8_t const* sample)
{
    std::uint16_t v;
    // The sample is read in native order, as the Mode comments say. memcpy avoids an unaligned
    // 16-bit load. The top byte is kept, so 0xABCD gives 0xAB.
    std::memcpy(&v, sample, 2);
    return static_cast<std::uint8_t>(v >> 8);
}

std::uint8_t mul255(unsigned a, unsigned b)
{
    // This is a*b/255 rounded to nearest: 255*255 gives 255, and 128*255 gives 128.
    return static_cast<std::uint8_t>((a * b + 127) / 255);
}

}  // namespace

Image to_rgb(Image const& image)
{
    Image out;
    out.mode = Mode::RGB;
    out.width = image.width;
    out.height = image.height;
    std::size_t const n = std::size_t{image.width} * image.height;
    resize_large(out.pixels, n * 3);
    auto const& mode = image.mode;
    auto const bpp = bytes_per_pixel(mode);
    // One loop per mode: the test stays out of the per-pixel work.
    auto convert = [&](auto pixel) {
        auto const* in = image.pixels.data();
        auto* o = out.pixels.data();
        for (std::size_t i = 0; i < n; ++i, in += bpp, o += 3) {
            pixel(in, o);
        }
    };
    if (mode == Mode::RGB || mode == Mode::RGBA) {
        // For RGBA the stride is 4, so alpha is skipped and dropped.
        convert([](auto in, auto o) { o[0] = in[0], o[1] = in[1], o[2] = in[2]; });
    } else if (mode == Mode::Bilevel || mode == Mode::L || mode == Mode::LA) {
        convert([](auto in, auto o) { o[0] = o[1] = o[2] = in[0]; });
    } else if (mode == Mode::P) {
        std::array<Rgb, 256> colours{};  // indices the palette lacks are black
        // At most 256 entries are copied, so a longer palette cannot overrun the table that a byte
        // index reads.
        std::copy_n(image.palette.begin(), std::min<std::size_t>(image.palette.size(), 256),
                    colours.begin());
        convert([&](auto in, auto o) {
            Rgb const c = colours[in[0]];
            o[0] = c.r, o[1] = c.g, o[2] = c.b;
        });
    } else if (mode == Mode::CMYK || mode == Mode::CMYKA) {
        convert([](auto in, auto o) {
            // Each channel is (255-C)(255-K)/255: no ink gives 255 and full K gives 0. For CMYKA
            // the stride of 5 skips the alpha byte.
            unsigned const k = 255u - in[3];
            o[0] = mul255(255u - in[0], k);
            o[1] = mul255(255u - in[1], k);
            o[2] = mul255(255u - in[2], k);
        });
    } else if (mode == Mode::I16 || mode == Mode::LA16) {
        // LA16 takes only its grey sample; alpha is dropped.
        convert([](auto in, auto o) { o[0] = o[1] = o[2] = high_byte(in); });
    } else {  // RGB;16, RGBA;16
        convert([](auto in, auto o) {
            o[0] = high_byte(in), o[1] = high_byte(in + 2), o[2] = high_byte(in + 4);
        });
    }
    return out;
}

namespace {

// Writes `image` turned by `orientation` into `out` (ow x oh), for pixels of BPP bytes. The
// source pixel shown at (x, y) is base + x * step_x + y * step_y; tiles keep the turned
// cases, which read down the source's columns, within the cache.
template <std::size_t BPP>
void orient(Image const& image, int orientation, std::uint8_t* out, std::size_t ow, std::size_t oh)
{
    auto const w = static_cast<std::ptrdiff_t>(image.width);
    auto const h = static_cast<std::ptrdiff_t>(image.height);
    // The defaults are the identity. Orientation 1 never gets here, because apply_orientation
    // returns early for it.
    std::ptrdiff_t base = 0, step_x = 1, step_y = w;
    switch (orientation) {
    // clang-format off
    case 2: base = w - 1, step_x = -1, step_y = w; break;
    case 3: base = (h - 1) * w + w - 1, step_x = -1, step_y = -w; break;
    case 4: base = (h - 1) * w, step_x = 1, step_y = -w; break;
    case 5: base = 0, step_x = w, step_y = 1; break;
    // Example: w=3, h=2 gives base 3, step_x -3, step_y 1. Output (0,0) reads source row 1, column
    // 0, and output (1,0) reads row 0, column 0. So the top output row is the left source column
    // read upward: a quarter turn clockwise.
    case 6: base = (h - 1) * w, step_x = -w, step_y = 1; break;
    case 7: base = (h - 1) * w + w - 1, step_x = -w, step_y = -1; break;
    case 8: base = w - 1, step_x = w, step_y = -1; break;
        // clang-format on
    }
    constexpr std::size_t TILE = 64;
    auto const* in = image.pixels.data();
    for (std::size_t ty = 0; ty < oh; ty += TILE) {
        for (std::size_t tx = 0; tx < ow; tx += TILE) {
            std::size_t const y_end = std::min(oh, ty + TILE);
            std::size_t const x_end = std::min(ow, tx + TILE);
            for (std::size_t y = ty; y < y_end; ++y) {
                // src starts at the tile's first column of output row y and moves by step_x across
                // it.
                std::ptrdiff_t src = base + static_cast<std::ptrdiff_t>(tx) * step_x +
                                     static_cast<std::ptrdiff_t>(y) * step_y;
                auto* o = out + (y * ow + tx) * BPP;
                for (std::size_t x = tx; x < x_end; ++x, src += step_x, o += BPP) {
                    std::memcpy(o, in + static_cast<std::size_t>(src) * BPP, BPP);
                }
            }
        }
    }
}

}  // namespace

Image apply_orientation(Image image, int orientation)
{
    // Orientation 1 and out-of-range values leave the image as it is.
    if (orientation < 2 || orientation > 8) {
        return image;
    }
    // Orientations 5 to 8 read down the source's columns, so width and height swap.
    bool const transposed = orientation >= 5;
    std::size_t const ow = transposed ? image.height : image.width;
    std::size_t const oh = transposed ? image.width : image.height;
    std::vector<std::uint8_t> out;
    // Only the positions change, so the output has the same byte count as the input.
    resize_large(out, image.pixels.size());
    switch (bytes_per_pixel(image.mode)) {
    // clang-format off
    case 1: orient<1>(image, orientation, out.data(), ow, oh); break;
    case 2: orient<2>(image, orientation, out.data(), ow, oh); break;
    case 3: orient<3>(image, orientation, out.data(), ow, oh); break;
    case 4: orient<4>(image, orientation, out.data(), ow, oh); break;
    case 5: orient<5>(image, orientation, out.data(), ow, oh); break;
    case 6: orient<6>(image, orientation, out.data(), ow, oh); break;
    // Only RGBA16 reaches this case, since bytes_per_pixel returns 8 for it alone.
    default: orient<8>(image, orientation, out.data(), ow, oh); break;
        // clang-format on
    }
    image.pixels = std::move(out);
    image.width = static_cast<std::uint32_t>(ow);
    image.height = static_cast<std::uint32_t>(oh);
    return image;
}

}  // namespace korvello::metadata::codec
