// Child processes started from an argument vector (never a shell), with captured output
// and a time limit that kills and reaps the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::support {

struct ProcessResult {
    bool started = false;    // false when the program could not be run at all
    bool timed_out = false;  // the limit passed; the child and its group were killed and reaped
    bool too_much_output = false;  // it printed more than allowed and was killed for it
    bool stopped = false;  // a stop was requested (support/stop.h); killed and reaped as well
    int exit_status = -1;  // the exit code, or -1 when the child died from a signal
    std::string out;       // standard output (standard input is empty, standard error discarded)
};

struct ProcessOptions {
    // Descriptors the child gets as 3, 4, ... in this order, named /dev/fd/3, /dev/fd/4, ...
    std::vector<int> fds;
    // More standard output than this kills the child, which then counts as failed.
    std::size_t max_output = std::size_t{16} << 20;
    // Our own environment instead of LC_ALL=C alone: for tools that are not the cleaner's.
    bool inherit_environment = false;
    // When set, standard output is handed here piece by piece as it arrives, on the calling
    // thread, and not kept in the result; max_output still counts all of it.
    std::function<void(std::string_view)> on_output;
};

// Runs argv[0], looked up on PATH once, in a process group of its own, and waits at most
// `limit`. The child dies with the thread that started it, gets an environment of LC_ALL=C
// alone (unless told otherwise) and a working folder that has no name (nothing it writes
// there survives it). The call ends when the child exits, even if something it started
// still holds its output open; on time-out, or when a stop is requested, the whole group is
// killed. Never throws for the child's own failures; those show in the result.
ProcessResult run_process(std::vector<std::string> const& argv, std::chrono::milliseconds limit,
                          ProcessOptions const& options = {});

// The full path of `program` on PATH, or empty when it is not found there. A name with a
// "/" is taken as a path. Empty and relative PATH entries are skipped: they would mean the
// current directory (or one below it), which is no place to pick up programs from.
std::string find_program(std::string const& program);

}  // namespace korvello::support
