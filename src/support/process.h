// Child processes started from an argument vector (never a shell), with captured output
// and a time limit that kills and reaps the child.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvello::support {

struct ProcessResult {
    bool started = false;    // false when the program could not be run at all
    bool timed_out = false;  // the limit passed; the child was killed and reaped
    int exit_status = -1;    // the exit code, or -1 when the child died from a signal
    std::string out;         // standard output (standard error is discarded)
};

// Runs argv[0], looked up on PATH, and waits at most `limit`. Never throws for the
// child's own failures; those show in the result.
ProcessResult run_process(std::vector<std::string> const& argv, std::chrono::milliseconds limit);

// The full path of `program` on PATH, or empty when it is not found there.
std::string find_program(std::string const& program);

}  // namespace korvello::support
