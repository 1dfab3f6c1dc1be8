// One libFuzzer main per target; KORVELLO_FUZZ_TARGET names its entry in targets.h.
#include "targets.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

korvello::fuzz::Entry find_entry()
{
    for (auto const& target : korvello::fuzz::TARGETS) {
        if (target.name == KORVELLO_FUZZ_TARGET) {
            return target.entry;
        }
    }
    std::abort();
}

korvello::fuzz::Entry const entry = find_entry();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The video tools are fuzz_video's to explore; without them the other targets' inputs that
    // sniff as media (a seven-byte "ID3..." named .svg, an archive's member) are answered at once
    // instead of costing two processes each.
    std::string_view const target{KORVELLO_FUZZ_TARGET};
    if (target != "fuzz_video") {
        ::setenv("PATH", "/nonexistent", 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (!entry({reinterpret_cast<char const*>(data), size})) {
        __builtin_trap();
    }
    return 0;
}
