// BMP: not yet supported; the decoder does not claim any file.
#include "metadata/image_codec.h"

namespace korvello::metadata::codec {

bool is_bmp(ByteView) { return false; }
Decoded decode_bmp(ByteView) { throw Unreadable("no bmp reader"); }
Bytes encode_bmp(Image const&, EncodeOptions const&) { throw std::runtime_error("no bmp writer"); }

}  // namespace korvello::metadata::codec
