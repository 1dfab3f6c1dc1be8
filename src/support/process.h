// Child processes started from an argument vector (never a shell), with captured output
// and a time limit that kills and reaps the child.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvello::support {

struct ProcessResult {
    bool started = false;    // false when the program could not be run at all
    bool timed_out = false;  // the limit passed; the child and its group were killed and reaped
    int exit_status = -1;    // the exit code, or -1 when the child died from a signal
    std::string out;         // standard output (standard input is empty, standard error discarded)
};

// Runs argv[0], looked up on PATH, in a process group of its own and waits at most `limit`.
// The call ends when the child exits, even if something it started still holds its output
// open; on time-out the whole group is killed. Never throws for the child's own failures;
// those show in the result.
ProcessResult run_process(std::vector<std::string> const& argv, std::chrono::milliseconds limit);

// The full path of `program` on PATH, or empty when it is not found there. A name with a
// "/" is taken as a path. Empty and relative PATH entries are skipped: they would mean the
// current directory (or one below it), which is no place to pick up programs from.
std::string find_program(std::string const& program);

}  // namespace korvello::support
