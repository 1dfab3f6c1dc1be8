// AVIF writer through libavif and its libaom encoder. libheif reads AVIF, but its own AV1
// writer route aborts on this platform; libavif drives the same encoder soundly.
#include "metadata/codec/formats.h"

#include "support/fd.h"

#include <avif/avif.h>

#include <memory>
#include <stdexcept>

namespace korvello::metadata::codec {
namespace {

using support::Deleter;
using AvifImagePtr = std::unique_ptr<avifImage, Deleter<&avifImageDestroy>>;
using AvifEncoderPtr = std::unique_ptr<avifEncoder, Deleter<&avifEncoderDestroy>>;
using AvifDataPtr = std::unique_ptr<avifRWData, Deleter<&avifRWDataFree>>;

// On libavif's 0 (lossless) to 63 scale: the quantizer libavif's own quality 90 maps to,
// where a photo's re-encode stays visually the same.
constexpr int AVIF_QUANTIZER = 6;
// libaom's speed 8 is its fastest still-picture preset before quality drops sharply.
constexpr int AVIF_SPEED = 8;

void check(avifResult result)
{
    if (result == AVIF_RESULT_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    if (result != AVIF_RESULT_OK) {
        // The encoder refused this picture; a format that holds it takes over.
        throw CannotHold(std::string{"avif write: "} + avifResultToString(result));
    }
}

}  // namespace

Bytes encode_avif(Image const& image, EncodeOptions const& options)
{
    bool const alpha = image.mode == Mode::RGBA || image.mode == Mode::RGBA16;
    bool const wide = image.mode == Mode::RGB16 || image.mode == Mode::RGBA16;
    if (!alpha && !wide && image.mode != Mode::RGB) {
        throw CannotHold("avif writer takes RGB pixels only");
    }
    auto const bpp = bytes_per_pixel(image.mode);
    std::size_t const row = std::size_t{image.width} * bpp;
    if (image.width == 0 || image.height == 0 || image.pixels.size() < row * image.height ||
        row > 0xFFFFFFFFu) {
        throw std::invalid_argument("pixel buffer does not match the image size");
    }
    auto const& hints = options.hints;
    std::uint32_t const depth = wide ? (hints.heif_bits > 10 ? 12 : 10) : 8;
    AvifImagePtr const img{
        avifImageCreate(image.width, image.height, depth, AVIF_PIXEL_FORMAT_YUV420)};
    if (!img) {
        throw std::bad_alloc();
    }
    // What the samples mean travels with them; the matrix is only how they are coded.
    img->colorPrimaries = static_cast<avifColorPrimaries>(hints.nclx_primaries);
    img->transferCharacteristics = static_cast<avifTransferCharacteristics>(hints.nclx_transfer);
    img->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    img->yuvRange = AVIF_RANGE_FULL;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, img.get());
    rgb.depth = wide ? 16 : 8;
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.pixels = const_cast<std::uint8_t*>(image.pixels.data());  // only read
    rgb.rowBytes = static_cast<std::uint32_t>(row);
    check(avifImageRGBToYUV(img.get(), &rgb));

    AvifEncoderPtr const encoder{avifEncoderCreate()};
    if (!encoder) {
        throw std::bad_alloc();
    }
    encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
    encoder->maxThreads = 2;
    encoder->speed = AVIF_SPEED;
    encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER;
    // Alpha is kept exactly: a soft edge that shifts shows as a halo.
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;

    avifRWData raw = AVIF_DATA_EMPTY;
    auto const result = avifEncoderWrite(encoder.get(), img.get(), &raw);
    AvifDataPtr const written{&raw};
    check(result);
    return Bytes(raw.data, raw.data + raw.size);
}

// Read through the HEIC row, which takes every HEIF brand.
Format const AVIF_CODEC{"AVIF", nullptr, nullptr, nullptr, encode_avif};

}  // namespace korvello::metadata::codec
