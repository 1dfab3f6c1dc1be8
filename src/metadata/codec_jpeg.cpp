// JPEG: not yet supported; the decoder does not claim any file.
#include "metadata/image_codec.h"

namespace korvello::metadata::codec {

bool is_jpeg(ByteView) { return false; }
Decoded decode_jpeg(ByteView) { throw Unreadable("no jpeg reader"); }
Bytes encode_jpeg(Image const&, EncodeOptions const&) { throw std::runtime_error("no jpeg writer"); }

}  // namespace korvello::metadata::codec
