// The entry points of each codec file, which the format table lists. Outside this folder
// only tests name a format's own functions; everything else goes through the table.
#pragma once

#include "metadata/codec/codec.h"

namespace korvello::metadata::codec {

Decoded decode_jpeg(ByteView data);
Bytes encode_jpeg(Image const& image, EncodeOptions const& options);
void check_jpeg_sizes(ByteView data);

bool is_png(ByteView data);
Decoded decode_png(ByteView data);
Bytes encode_png(Image const& image, EncodeOptions const& options);
void check_png_sizes(ByteView data);

bool is_gif(ByteView data);
Decoded decode_gif(ByteView data);
Bytes encode_gif(Image const& image, EncodeOptions const& options);
void check_gif_sizes(ByteView data);

bool is_webp(ByteView data);
Decoded decode_webp(ByteView data);
Bytes encode_webp(Image const& image, EncodeOptions const& options);
void check_webp_sizes(ByteView data);

bool is_tiff(ByteView data);
Decoded decode_tiff(ByteView data);
Bytes encode_tiff(Image const& image, EncodeOptions const& options);
void check_tiff_sizes(ByteView data);

bool is_bmp(ByteView data);
Decoded decode_bmp(ByteView data);
Bytes encode_bmp(Image const& image, EncodeOptions const& options);
void check_bmp_sizes(ByteView data);

// HEIC and AVIF share one container and one reader.
bool is_heif(ByteView data);
Decoded decode_heif(ByteView data);
Bytes encode_heic(Image const& image, EncodeOptions const& options);
Bytes encode_avif(Image const& image, EncodeOptions const& options);
void check_heif_sizes(ByteView data);

}  // namespace korvello::metadata::codec
