// PNG: not yet supported; the decoder does not claim any file.
#include "metadata/image_codec.h"

namespace korvello::metadata::codec {

bool is_png(ByteView) { return false; }
Decoded decode_png(ByteView) { throw Unreadable("no png reader"); }
Bytes encode_png(Image const&, EncodeOptions const&) { throw std::runtime_error("no png writer"); }

}  // namespace korvello::metadata::codec
