// Start-up steps that need no display: where the resources are and the tool directory on PATH.
#pragma once

#include "app/l10n.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvello::app {

// The directory holding the application's resources for the program at `exe`: its own
// directory when it runs from the build tree, <prefix>/share/korvello when installed.
std::filesystem::path resource_dir(std::filesystem::path const& exe);

// The running program's own file, or empty when it cannot be read.
std::filesystem::path running_program();

// resource_dir of the program at `exe` joined with `name`; empty when `exe` is empty (the
// program's own location could not be read).
std::filesystem::path _res(std::string const& name,
                           std::filesystem::path const& exe = running_program());

// Lets freed blocks of up to a photo's planes stay with the allocator for the next file,
// instead of going back to the system and being faulted in again, page by page, for each
// one (a tenth of a JPEG copy's time). The peak stays that of the files in flight.
void keep_freed_memory_for_reuse();
// Gives the blocks kept for reuse back to the system, those of the calling thread's heap
// included: for when a batch has ended and the process may sit idle for hours.
void return_freed_memory();

// Puts `bin` first on PATH when it is an absolute path to an existing directory; PATH is
// left alone otherwise, so a relative (or empty) one never makes the current directory a
// place tools are found.
void put_first_on_path(std::filesystem::path const& bin);

// The page as the window shows it: `html` with every "__VERSION__" replaced by VERSION,
// every "__UPDATES__" by "on" or "off", for whether this build has an update server, and
// "__LANG__", "__DIR__" and "__L10N__" by `language`'s (its catalogue as JSON that cannot
// close the element holding it).
std::string fill_page(std::string_view html, bool updates, PageLanguage const& language = {});

}  // namespace korvello::app
