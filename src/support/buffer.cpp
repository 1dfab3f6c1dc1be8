#include "support/buffer.h"

#include <sys/mman.h>

namespace korvello::support {
namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

}  // namespace

void reserve_large(std::vector<std::uint8_t>& buffer, std::size_t size)
{
    if (size <= buffer.capacity()) {
        return;
    }
    buffer.reserve(size);
    if (size < 4 * HUGE_PAGE) {
        return;  // small buffers come from the heap's pages already mapped
    }
    auto const start = reinterpret_cast<std::uintptr_t>(buffer.data());
    auto const begin = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    auto const end = (start + buffer.capacity()) & ~(HUGE_PAGE - 1);
    if (end > begin) {
        auto* const first = reinterpret_cast<void*>(begin);
        ::madvise(first, end - begin, MADV_HUGEPAGE);
        ::madvise(first, end - begin, MADV_POPULATE_WRITE);
    }
}

void resize_large(std::vector<std::uint8_t>& buffer, std::size_t size)
{
    reserve_large(buffer, size);
    buffer.resize(size);
}

}  // namespace korvello::support
