// Dispatch with arbitrary names: the input is "name\n" followed by the content.
#include "metadata/metadata.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The video tools are not what this target explores; without them the video
    // cleaner answers at once.
    ::setenv("PATH", "/nonexistent", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const all{reinterpret_cast<char const*>(data), size};
    auto const newline = all.find('\n');
    auto const name = newline == std::string_view::npos ? std::string_view{} : all.substr(0, newline);
    auto const body = newline == std::string_view::npos ? all : all.substr(newline + 1);
    korvello::metadata::Bytes const input(body.begin(), body.end());
    try {
        korvello::metadata::strip_metadata(name, input);
    } catch (std::exception const&) {
    }
    return 0;
}
