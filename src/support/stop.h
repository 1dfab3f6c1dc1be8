// The process-wide stop request: raised once when the application shuts down. Every long
// wait (a child process, a download) polls it and gives up early, so closing the window
// never waits for a tool or a server.
#pragma once

namespace korvello::support {

// Asks everything running to stop. Safe from any thread; never undone in a running
// application.
void request_stop() noexcept;

// True once request_stop has run.
bool stop_requested() noexcept;

// Lowers the request again; for tests only, which share one process.
void clear_stop_for_tests() noexcept;

}  // namespace korvello::support
