// What the host needs from the desktop. window_gtk.cpp implements it; tests fake it.
#pragma once

#include <filesystem>
#include <vector>

namespace korvello::app {

struct Desktop {
    virtual ~Desktop() = default;
    // The native multi-file open dialog; empty when cancelled.
    virtual std::vector<std::filesystem::path> pick_files() = 0;
    // Where dropped files' clean copies and downloads go.
    virtual std::filesystem::path downloads_dir() = 0;
    // Shows the file selected in the file manager. Failures are ignored.
    virtual void reveal(std::filesystem::path const& file) = 0;
    // Opens the file with its default application. Throws std::runtime_error on failure.
    virtual void open(std::filesystem::path const& file) = 0;
};

// The user's XDG download directory (XDG_DOWNLOAD_DIR in user-dirs.dirs, else ~/Downloads).
std::filesystem::path xdg_download_dir();

// Where the application keeps its own data: $XDG_DATA_HOME/korvello when that is an absolute
// path, else ~/.local/share/korvello; empty when there is no home either.
std::filesystem::path xdg_data_dir();

}  // namespace korvello::app
