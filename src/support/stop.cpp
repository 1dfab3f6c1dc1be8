#include "support/stop.h"

#include <atomic>

namespace korvello::support {
namespace {
std::atomic<bool> stopping{false};
}

void request_stop() noexcept { stopping.store(true, std::memory_order_release); }

bool stop_requested() noexcept { return stopping.load(std::memory_order_acquire); }

void clear_stop_for_tests() noexcept { stopping.store(false, std::memory_order_release); }

}  // namespace korvello::support
