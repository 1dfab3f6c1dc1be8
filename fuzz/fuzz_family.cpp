// One fuzz target per family: the file name is fixed at build time (KORVELLO_FUZZ_NAME),
// the bytes come from the fuzzer. Only crashes, hangs and leaks are findings; the
// engine's own failures are expected answers.
#include "metadata/metadata.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    korvello::metadata::Bytes const input(data, data + size);
    try {
        korvello::metadata::strip_metadata(KORVELLO_FUZZ_NAME, input);
    } catch (std::exception const&) {
    }
    return 0;
}
