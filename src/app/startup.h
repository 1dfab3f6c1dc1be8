// Start-up steps that need no display: where the resources are and the tool directory on PATH.
#pragma once

#include <filesystem>
#include <string>

namespace korvello::app {

// The directory holding the application's resources for the program at `exe`: its own
// directory when it runs from the build tree, <prefix>/share/korvello when installed.
std::filesystem::path resource_dir(std::filesystem::path const& exe);

// resource_dir of the running program joined with `name`.
std::filesystem::path _res(std::string const& name);

// Puts `bin` first on PATH when it is an existing directory; PATH is left alone otherwise.
void put_first_on_path(std::filesystem::path const& bin);

}  // namespace korvello::app
