/*
 * Keeps one process-wide atomic stop flag and a thread-local deadline that Deadline scopes tighten
 * and then restore. should_stop and check_stop combine both.
 */
#include "support/stop.h"

#include <sys/time.h>

#include <atomic>

namespace korvello::support {
namespace {
// Lock-free, so that a signal handler may raise it.
std::atomic<bool> stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free);

thread_local std::optional<Clock::time_point> deadline;
}  // namespace

void request_stop() noexcept { stopping.store(true, std::memory_order_release); }

bool stop_requested() noexcept { return stopping.load(std::memory_order_acquire); }

void clear_stop_for_tests() noexcept { stopping.store(false, std::memory_order_release); }

void end_process_within(std::chrono::milliseconds grace) noexcept
{
    itimerval timer{};
    // For example, 2500 ms gives 2 s and 500000 µs. A grace of zero leaves it_value all zero,
    // which disarms the timer.
    timer.it_value.tv_sec = static_cast<time_t>(grace.count() / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(grace.count() % 1000 * 1000);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

Deadline::Deadline(std::optional<Clock::time_point> at) noexcept : outer_(deadline)
{
    // Only a sooner deadline replaces the current one: under an outer 5 s scope, an inner 10 s
    // scope leaves the 5 s deadline in force.
    if (at && (!deadline || *at < *deadline)) {
        deadline = at;
    }
}

// Restores the saved value, so scopes must end in the reverse order of their creation.
Deadline::~Deadline() { deadline = outer_; }

std::optional<Clock::time_point> Deadline::current() noexcept { return deadline; }

bool out_of_time() noexcept { return deadline && Clock::now() >= *deadline; }

bool should_stop() noexcept { return stop_requested() || out_of_time(); }

void check_stop()
{
    if (should_stop()) {
        throw Stopped();
    }
}

}  // namespace korvello::support
