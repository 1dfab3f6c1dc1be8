// Each codec file's entry points, which its row of the format table (metadata/registry.cpp)
// names. Outside this folder only tests name a format's own functions; everything else goes
// through the table.
#pragma once

#include "metadata/codec/codec.h"

namespace korvello::metadata::codec {

extern Format const JPEG_CODEC;
Decoded decode_jpeg(ByteView data);
Bytes encode_jpeg(Image const& image, EncodeOptions const& options);

extern Format const PNG_CODEC;
bool is_png(ByteView data);
// The text chunks' keywords and text, read from the chunk list alone.
std::vector<std::pair<std::string, std::string>> png_text(ByteView data);
Decoded decode_png(ByteView data);
Bytes encode_png(Image const& image, EncodeOptions const& options);
Bytes encode_apng(Animation const& animation, EncodeOptions const& options);

extern Format const GIF_CODEC;
bool is_gif(ByteView data);
Decoded decode_gif(ByteView data);
Bytes encode_gif(Image const& image, EncodeOptions const& options);
// A GIF's comment extensions and XMP packets, read from its blocks alone.
struct GifText {
    std::vector<std::string> comments;
    std::vector<std::string> xmp;
};
GifText gif_text(ByteView data);
Bytes encode_gif_animation(Animation const& animation, EncodeOptions const& options);

extern Format const WEBP_CODEC;
bool is_webp(ByteView data);
Decoded decode_webp(ByteView data);
Bytes encode_webp(Image const& image, EncodeOptions const& options);
Bytes encode_webp_animation(Animation const& animation, EncodeOptions const& options);

extern Format const TIFF_CODEC;
bool is_tiff(ByteView data);
Decoded decode_tiff(ByteView data);
Bytes encode_tiff(Image const& image, EncodeOptions const& options);
Bytes copy_tiff_pages(ByteView data, PageStep const& step, Decoded& seen);

extern Format const BMP_CODEC;
bool is_bmp(ByteView data);
Decoded decode_bmp(ByteView data);
Bytes encode_bmp(Image const& image, EncodeOptions const& options);

extern Format const JXL_CODEC;
bool is_jxl(ByteView data);
Decoded decode_jxl(ByteView data);
Bytes encode_jxl(Image const& image, EncodeOptions const& options);

// HEIC and AVIF share one container and one reader.
extern Format const HEIC_CODEC;
extern Format const AVIF_CODEC;
bool is_heif(ByteView data);
Decoded decode_heif(ByteView data);
Bytes encode_heic(Image const& image, EncodeOptions const& options);
Bytes encode_avif(Image const& image, EncodeOptions const& options);

}  // namespace korvello::metadata::codec
