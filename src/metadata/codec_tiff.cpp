// TIFF: not yet supported; the decoder does not claim any file.
#include "metadata/image_codec.h"

namespace korvello::metadata::codec {

bool is_tiff(ByteView) { return false; }
Decoded decode_tiff(ByteView) { throw Unreadable("no tiff reader"); }
Bytes encode_tiff(Image const&, EncodeOptions const&) { throw std::runtime_error("no tiff writer"); }

}  // namespace korvello::metadata::codec
