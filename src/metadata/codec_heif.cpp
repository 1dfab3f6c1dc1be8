// HEIF: not yet supported; the decoder does not claim any file.
#include "metadata/image_codec.h"

namespace korvello::metadata::codec {

bool is_heif(ByteView) { return false; }
Decoded decode_heif(ByteView) { throw Unreadable("no heif reader"); }
Bytes encode_heif(Image const&, std::string_view, EncodeOptions const&)
{
    throw std::runtime_error("no heif writer");
}

}  // namespace korvello::metadata::codec
