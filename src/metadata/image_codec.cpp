/*
 * Maps pixel modes to byte widths, sniffs a buffer to pick its decoder, picks an encoder by format
 * name, and converts or reorients decoded pixels. to_rgb and apply_orientation walk tightly packed
 * rows whose stride is width times the mode's bytes_per_pixel, reading width times height pixels,
 * so the buffer must hold at least that many bytes in that mode.
 */
#include "metadata/image_codec.h"

#include <algorithm>
#include <cstring>

namespace korvello::metadata::codec {

// Each 16-bit sample counts two bytes, so LA;16 is 4 and RGBA;16 is 8, and mode 1 takes a whole
// byte per pixel; an unlisted mode throws before to_rgb or apply_orientation reads any pixel.
std::size_t bytes_per_pixel(std::string_view mode)
{
    if (mode == "1" || mode == "L" || mode == "P") {
        return 1;
    }
    if (mode == "LA" || mode == "I;16") {
        return 2;
    }
    if (mode == "RGB") {
        return 3;
    }
    if (mode == "RGBA" || mode == "CMYK" || mode == "LA;16") {
        return 4;
    }
    if (mode == "RGB;16") {
        return 6;
    }
    if (mode == "RGBA;16") {
        return 8;
    }
    throw std::invalid_argument("unknown pixel mode");
}

// Zero in either side is Unreadable rather than TooLarge; anything above twice MAX_IMAGE_PIXELS
// throws TooLarge.
void check_pixel_count(std::uint64_t width, std::uint64_t height)
{
    if (width == 0 || height == 0) {
        throw Unreadable("empty image");
    }
    // width and height come from 32-bit fields, so the product cannot overflow
    if (width * height > 2 * MAX_IMAGE_PIXELS) {
        throw TooLarge();
    }
}

// The first test that matches wins, so a buffer is offered to one decoder only; if none matches,
// it throws Unreadable.
Decoded decode(ByteView data)
{
    if (is_jpeg(data)) {
        return decode_jpeg(data);
    }
    if (is_png(data)) {
        return decode_png(data);
    }
    if (is_gif(data)) {
        return decode_gif(data);
    }
    if (is_webp(data)) {
        return decode_webp(data);
    }
    if (is_tiff(data)) {
        return decode_tiff(data);
    }
    if (is_bmp(data)) {
        return decode_bmp(data);
    }
    if (is_heif(data)) {
        return decode_heif(data);
    }
    throw Unreadable("unknown image format");
}

// JPG and MPO share the JPEG writer, and HEIC and AVIF share one writer that is told which to
// produce; names match exactly, so lower-case jpeg throws.
Bytes encode(Image const& image, std::string_view format, EncodeOptions const& options)
{
    if (format == "JPEG" || format == "JPG" || format == "MPO") {
        return encode_jpeg(image, options);
    }
    if (format == "PNG") {
        return encode_png(image, options);
    }
    if (format == "GIF") {
        return encode_gif(image, options);
    }
    if (format == "WEBP") {
        return encode_webp(image, options);
    }
    if (format == "TIFF") {
        return encode_tiff(image, options);
    }
    if (format == "BMP") {
        return encode_bmp(image, options);
    }
    if (format == "HEIC" || format == "AVIF") {
        return encode_heif(image, format, options);
    }
    throw std::runtime_error("no writer for this format");
}

namespace {

// memcpy reads the 16-bit sample in the machine's byte order without needing alignment, and only
// the top eight bits are kept, so 0xABCD gives 0xAB.
std::uint8_t high_byte(std::uint8_t const* sample)
{
    std::uint16_t v;
    std::memcpy(&v, sample, 2);
    return static_cast<std::uint8_t>(v >> 8);
}

// Rescales the product of two 0–255 values back to 0–255, rounding to nearest: 200 and 128 give
// (25600 + 127) / 255 = 100.
std::uint8_t mul255(unsigned a, unsigned b)
{
    return static_cast<std::uint8_t>((a * b + 127) / 255);
}

}  // namespace

Image to_rgb(Image const& image)
{
    Image out;
    out.mode = "RGB";
    out.width = image.width;
    out.height = image.height;
    std::size_t const n = std::size_t{image.width} * image.height;
    out.pixels.resize(n * 3);
    auto const* in = image.pixels.data();
    auto* o = out.pixels.data();
    auto const& mode = image.mode;
    auto const bpp = bytes_per_pixel(mode);
    for (std::size_t i = 0; i < n; ++i, in += bpp, o += 3) {
        if (mode == "RGB" || mode == "RGBA") {
            o[0] = in[0], o[1] = in[1], o[2] = in[2];
        } else if (mode == "1" || mode == "L" || mode == "LA") {
            o[0] = o[1] = o[2] = in[0];
        } else if (mode == "P") {
            // An index past the palette's end becomes black instead of reading outside it.
            Rgb const c = in[0] < image.palette.size() ? image.palette[in[0]] : Rgb{0, 0, 0};
            o[0] = c.r, o[1] = c.g, o[2] = c.b;
        } else if (mode == "CMYK") {
            // Each channel is (255 − ink) scaled by (255 − black), so k = 255 gives black whatever
            // the inks, and c = m = y = k = 0 gives white; any alpha in the other modes is
            // dropped, not blended.
            unsigned const k = 255u - in[3];
            o[0] = mul255(255u - in[0], k);
            o[1] = mul255(255u - in[1], k);
            o[2] = mul255(255u - in[2], k);
        } else if (mode == "I;16" || mode == "LA;16") {
            o[0] = o[1] = o[2] = high_byte(in);
        } else {  // RGB;16, RGBA;16
            o[0] = high_byte(in), o[1] = high_byte(in + 2), o[2] = high_byte(in + 4);
        }
    }
    return out;
}

// Orientation 1 and any value outside 2–8 return the image untouched.
Image apply_orientation(Image image, int orientation)
{
    if (orientation < 2 || orientation > 8) {
        return image;
    }
    std::size_t const w = image.width;
    std::size_t const h = image.height;
    std::size_t const bpp = bytes_per_pixel(image.mode);
    // Orientations 5 to 8 swap width and height, so a 4×3 image becomes 3×4.
    bool const transposed = orientation >= 5;
    std::size_t const ow = transposed ? h : w;
    std::size_t const oh = transposed ? w : h;
    std::vector<std::uint8_t> out(image.pixels.size());
    for (std::size_t y = 0; y < oh; ++y) {
        for (std::size_t x = 0; x < ow; ++x) {
            // (sx, sy): the source pixel shown at (x, y) once the orientation is applied
            std::size_t sx = 0;
            std::size_t sy = 0;
            // Case 6 on a 4×3 source: output (0, 0) reads sx = 0, sy = 2, the bottom-left source
            // pixel, so the picture turns a quarter clockwise.
            switch (orientation) {
            case 2: sx = w - 1 - x, sy = y; break;
            case 3: sx = w - 1 - x, sy = h - 1 - y; break;
            case 4: sx = x, sy = h - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = h - 1 - x; break;
            case 7: sx = w - 1 - y, sy = h - 1 - x; break;
            case 8: sx = w - 1 - y, sy = x; break;
            }
            std::memcpy(&out[(y * ow + x) * bpp], &image.pixels[(sy * w + sx) * bpp], bpp);
        }
    }
    image.pixels = std::move(out);
    image.width = static_cast<std::uint32_t>(ow);
    image.height = static_cast<std::uint32_t>(oh);
    return image;
}

}  // namespace korvello::metadata::codec
