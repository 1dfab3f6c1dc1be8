// The window shell: the page in a web view, with the bridge to Api.
#pragma once

namespace korvello::app {

// Runs the application window until it is closed; returns the process exit status.
int run_window(int argc, char** argv);

}  // namespace korvello::app
