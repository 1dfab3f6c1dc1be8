// Large buffers filled once, front to back: whole files, decoded pixels, encoded output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvello::support {

// Reserves room for `size` bytes and asks the kernel to map it at once, in huge pages where it
// has them. A page fault for every 4 KiB of a large buffer costs more than filling it, most of
// all in virtual machines. Only hints: without them the pages fault in as usual.
void reserve_large(std::vector<std::uint8_t>& buffer, std::size_t size);

// reserve_large, then resize to `size`.
void resize_large(std::vector<std::uint8_t>& buffer, std::size_t size);

// Copies `size` bytes of `data` to offset `at` of `buffer`, growing it as needed (null `data`
// writes zeros). The one way an output callback called by a C library adds to a buffer:
// nothing may be thrown through C frames, so a failed allocation returns false, with
// `buffer` as it was, and the callback reports the failure the way its library expects.
[[nodiscard]] bool write_at(std::vector<std::uint8_t>& buffer, std::size_t at, void const* data,
                            std::size_t size) noexcept;

// Test seam: while one lives, the write_at call on this thread that follows the first
// `successes` fails as if memory had run out.
class InjectedWriteFailure {
  public:
    explicit InjectedWriteFailure(long successes) noexcept;
    ~InjectedWriteFailure();
    InjectedWriteFailure(InjectedWriteFailure const&) = delete;
    InjectedWriteFailure& operator=(InjectedWriteFailure const&) = delete;
};

}  // namespace korvello::support
