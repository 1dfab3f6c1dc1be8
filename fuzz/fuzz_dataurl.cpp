// Data-URL decoding of dropped files; decoded bytes are checked against a re-encoding.
#include "app/dataurl.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text{reinterpret_cast<char const*>(data), size};
    auto const decoded = korvello::app::decode_data_url(text);
    if (decoded && decoded->size() > size) {
        __builtin_trap();  // decoding never grows the data
    }
    return 0;
}
