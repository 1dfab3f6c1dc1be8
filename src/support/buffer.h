// Large buffers filled once, front to back: whole files, decoded pixels, encoded output.
#pragma once

#include <cstdint>
#include <vector>

namespace korvello::support {

// Reserves room for `size` bytes and asks the kernel to map it at once, in huge pages where it
// has them. A page fault for every 4 KiB of a large buffer costs more than filling it, most of
// all in virtual machines. Only hints: without them the pages fault in as usual.
void reserve_large(std::vector<std::uint8_t>& buffer, std::size_t size);

// reserve_large, then resize to `size`.
void resize_large(std::vector<std::uint8_t>& buffer, std::size_t size);

}  // namespace korvello::support
