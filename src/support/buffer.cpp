/*
 * Grows byte vectors for large one-pass fills and writes into them without throwing. reserve_large
 * reserves, and for buffers of 8 MiB or more it advises the kernel about the whole 2 MiB pages
 * inside the allocation; resize_large builds on it. write_at turns allocation failures into false,
 * and a thread-local counter set by InjectedWriteFailure makes a chosen call fail.
 */
#include "support/buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace korvello::support {
namespace {

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

thread_local long writes_before_failure = -1;  // negative: no failure injected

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
    // Only whole 2 MiB pages inside the allocation are advised: begin rounds the start up and end
    // rounds the far end down. For example, a buffer at 0x1000 with 10 MiB of capacity gives a
    // begin of 2 MiB and an end of 10 MiB, so 8 MiB is advised.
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

bool write_at(std::vector<std::uint8_t>& buffer, std::size_t at, void const* data,
              std::size_t size) noexcept
{
    // Rejects any range whose end would wrap past max_size, before allocating and before the
    // injection counter is touched.
    if (size > buffer.max_size() || at > buffer.max_size() - size) {
        return false;
    }
    auto const* bytes = static_cast<std::uint8_t const*>(data);
    try {
        // The decrement happens after the test, so the call that finds 0 fails and leaves the
        // counter at -1. Each arming therefore fails exactly one call.
        if (writes_before_failure >= 0 && writes_before_failure-- == 0) {
            throw std::bad_alloc();
        }
        if (at == buffer.size() && bytes) {
            buffer.insert(buffer.end(), bytes, bytes + size);  // the usual case: appending
            return true;
        }
        // A write past the end zero-fills any gap between the old size and `at`.
        if (at + size > buffer.size()) {
            buffer.resize(at + size);
        }
    } catch (std::bad_alloc const&) {
        return false;
    } catch (std::length_error const&) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    if (bytes) {
        std::memcpy(buffer.data() + at, bytes, size);
    } else {
        std::memset(buffer.data() + at, 0, size);
    }
    return true;
}

InjectedWriteFailure::InjectedWriteFailure(long successes) noexcept
{
    writes_before_failure = successes;
}

InjectedWriteFailure::~InjectedWriteFailure() { writes_before_failure = -1; }

}  // namespace korvello::support
