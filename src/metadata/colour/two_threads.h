// The one way colour conversion uses a second core.
#pragma once

#include <cstddef>
#include <thread>

namespace korvello::metadata::colour {

// Runs `part(first, n)` over the items 0 to `count`: a large count as two halves, the first
// on a helper thread, so that one photo converts on two cores. `part` must be safe to run
// on both halves at once.
template <class Part> void in_two_halves(std::size_t count, Part const& part)
{
    if (count < (std::size_t{1} << 20) || std::thread::hardware_concurrency() < 2) {
        part(0, count);
        return;
    }
    std::size_t const half = count / 2;
    std::thread helper{[&] { part(0, half); }};
    part(half, count - half);
    helper.join();
}

}  // namespace korvello::metadata::colour
