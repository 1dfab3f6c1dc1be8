// The process-wide stop request and each thread's deadline. A stop is raised once, when the
// application shuts down or the command line is interrupted; a deadline bounds the work of
// one file. Every long wait (a child process, a download) and every long loop of the engine
// polls them and gives up early, so neither closing the window nor Ctrl-C waits for a tool,
// a server or a hostile file.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>

namespace korvello::support {

// Asks everything running to stop. Safe from any thread and from a signal handler; never
// undone in a running application.
void request_stop() noexcept;

// True once request_stop has run.
bool stop_requested() noexcept;

// Lowers the request again; for tests only, which share one process.
void clear_stop_for_tests() noexcept;

// Makes sure the process ends within `grace` from now, for work that cannot look at the
// stop request (one long library call): a timer whose SIGALRM ends the process unless
// a handler of its own says otherwise. The kernel then closes the unnamed copies, which
// vanish, and the tools die with their parent. A grace of zero disarms the timer again.
// Safe from a signal handler.
void end_process_within(std::chrono::milliseconds grace) noexcept;

using Clock = std::chrono::steady_clock;

// Bounds the work done on the constructing thread while it lives. Scopes nest, and an inner
// one never extends an outer one: the earlier deadline holds.
class Deadline {
  public:
    explicit Deadline(Clock::duration budget) : Deadline(Clock::now() + budget) {}
    // For a thread that works on behalf of another: pass the other's current().
    explicit Deadline(std::optional<Clock::time_point> at) noexcept;
    ~Deadline();
    Deadline(Deadline const&) = delete;
    Deadline& operator=(Deadline const&) = delete;

    // This thread's deadline; none outside every scope.
    static std::optional<Clock::time_point> current() noexcept;

  private:
    std::optional<Clock::time_point> outer_;
};

// True once this thread's deadline has passed.
bool out_of_time() noexcept;

// True once a stop was requested or this thread's deadline has passed: for loops that may
// not throw (a helper thread, a C callback), which leave early and let their owner throw.
bool should_stop() noexcept;

// What check_stop throws. The engine turns it into the file's own sentence at its boundary;
// nothing else catches it.
class Stopped : public std::runtime_error {
  public:
    Stopped() : std::runtime_error("stopped") {}
};

// Throws Stopped once should_stop() holds. Cheap enough for every row of a picture.
void check_stop();

}  // namespace korvello::support
