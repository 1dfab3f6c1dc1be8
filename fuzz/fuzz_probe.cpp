// The video cleaner's reading of ffprobe's JSON output, which a hostile file shapes.
#include "metadata/video.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    korvello::metadata::_read_probe({reinterpret_cast<char const*>(data), size});
    return 0;
}
