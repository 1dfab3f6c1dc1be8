// WEBP: not yet supported; the decoder does not claim any file.
#include "metadata/image_codec.h"

namespace korvello::metadata::codec {

bool is_webp(ByteView) { return false; }
Decoded decode_webp(ByteView) { throw Unreadable("no webp reader"); }
Bytes encode_webp(Image const&, EncodeOptions const&) { throw std::runtime_error("no webp writer"); }

}  // namespace korvello::metadata::codec
