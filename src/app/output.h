// Output naming and saving: a clean copy never overwrites anything, and appears under its
// name only once complete.
#pragma once

#include "support/fd.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace korvello::app {

// The start of the sentence for a copy that could not be made; the system's reason follows.
inline constexpr char const* SAVE_FAILED = "Could not save the cleaned file: ";

// Where the extension of `name` starts, the one a "(clean)" tag goes before: its last dot, or
// the ".tar" of a compressed tar ("photos.tar.gz"); npos when it has none.
std::size_t extension_start(std::string_view name);

// Claims "stem (clean).ext", then "stem (clean 2).ext", ... in `folder` by creating the
// first free name exclusively, and returns it. Throws std::filesystem::filesystem_error.
std::filesystem::path _outpath(std::filesystem::path const& folder, std::string_view name);

// The naming rule of _outpath with another way to claim: `claim(candidate)` returns 0 once
// it took the name, EEXIST when the name is taken (the next one is tried), or another errno,
// which ends the search with that error.
std::filesystem::path
claim_clean_name(std::filesystem::path const& folder, std::string_view name,
                 std::function<int(std::filesystem::path const&)> const& claim);

// A clean copy on its way into `folder`: an unnamed file there (O_TMPFILE) that gets its
// "(clean)" name only once complete. Where the file system has no unnamed files, a hidden
// temporary name stands in until then. Discarded unless committed, so a failed or killed
// run leaves nothing.
class OutputFile {
  public:
    // The copy gets at most the permission bits `mode`, less the umask. Throws
    // std::filesystem::filesystem_error.
    OutputFile(std::filesystem::path const& folder, mode_t mode);
    // The same in the folder open at `folder_fd`, which must outlive this; `folder` is its
    // path, only for the names this returns and throws with.
    OutputFile(int folder_fd, std::filesystem::path folder, mode_t mode);
    ~OutputFile();
    OutputFile(OutputFile const&) = delete;
    OutputFile& operator=(OutputFile const&) = delete;

    // Open for reading and writing, empty at first.
    int fd() const noexcept { return fd_.get(); }

    // Names the complete copy after `name` by the rule of _outpath, claimed at that moment
    // without replacing anything, and returns its path. Throws
    // std::filesystem::filesystem_error; the copy is then discarded.
    std::filesystem::path commit(std::string_view name);

  private:
    void create();

    support::Fd own_folder_;  // when opened by path
    int folder_fd_;
    std::filesystem::path folder_;
    std::string temp_;  // the stand-in's name in the folder, where there are no unnamed files
    support::Fd fd_;
    mode_t mode_;
};

}  // namespace korvello::app
