// GIF: not yet supported; the decoder does not claim any file.
#include "metadata/image_codec.h"

namespace korvello::metadata::codec {

bool is_gif(ByteView) { return false; }
Decoded decode_gif(ByteView) { throw Unreadable("no gif reader"); }
Bytes encode_gif(Image const&, EncodeOptions const&) { throw std::runtime_error("no gif writer"); }

}  // namespace korvello::metadata::codec
