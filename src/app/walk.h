// A folder walk that cannot be led out of its folder: every folder is entered and every file
// opened through its parent's descriptor, without following links, so a folder that changes
// under the walk (another user swapping a file for a link to ours) gets its file refused, not
// cleaned. The walk holds a bounded number of descriptors whatever the depth.
#pragma once

#include "metadata/metadata.h"
#include "support/fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::app {

// Whether `name` is a copy the cleaner made: "photo (clean).jpg", "photo (clean 2).jpg".
bool is_clean_copy(std::string_view name);

// Whether a folder walk cleans the regular file `name` whose content begins with `head`.
bool walk_cleans(std::string_view name, metadata::ByteView head);

// What a walk left alone without a row, by reason.
struct Skipped {
    std::size_t copies = 0;       // names that look like our copies
    std::size_t unsupported = 0;  // not a type we clean (special files included)
    std::size_t links = 0;        // links, which a walk never follows
    bool any() const noexcept { return copies + unsupported + links != 0; }
};

// The summary line: "3 skipped: look like earlier copies; 12 skipped: not a supported type".
std::string describe(Skipped const& skipped);

using SharedFd = std::shared_ptr<support::Fd const>;

// One step of a walk: a file opened for cleaning, a file or folder that failed, or a file
// skipped (counted, no row).
struct Walked {
    std::string name;   // the file's or folder's own name
    std::string error;  // set for a failure
    bool skipped = false;
    support::Fd file;  // open for reading, a regular file
    mode_t mode = 0;
    SharedFd out_dir;                  // where its copy goes
    std::filesystem::path out_folder;  // that folder's path
};

// Walks the files under a folder in name order, depth first, leaving out hidden entries.
// Not thread-safe; what it hands out may be used on any thread.
class FolderWalk {
  public:
    // Walks `root` (a link to it is followed: the user named it). With `copy_into` set, the
    // copies go into a new folder there named after `root` by the "(clean)" rule, made when
    // the first file needs it, in the layout of `root`; otherwise each beside its original.
    explicit FolderWalk(std::filesystem::path root,
                        std::optional<std::filesystem::path> copy_into = {});
    ~FolderWalk();
    FolderWalk(FolderWalk const&) = delete;
    FolderWalk& operator=(FolderWalk const&) = delete;

    // The next step, nothing once the walk is done.
    std::optional<Walked> next();

    // How many steps a walk of `root` would take, from its listings alone: what a progress
    // bar counts. Opens no file.
    static std::size_t count(std::filesystem::path const& root);

    Skipped const& skipped() const noexcept { return skipped_; }
    // The folder the copies went into; empty until one was made.
    std::filesystem::path const& copy_root() const noexcept { return copy_root_; }

    // The most folder descriptors a walk holds open at once, for each of its two trees.
    static constexpr std::size_t OPEN_LEVELS = 16;

  private:
    struct Level;
    bool enter(std::string const& name, struct stat const& seen, Walked& failed);
    bool leave(Walked& failed);
    bool make_copy_folders(Walked& failed);
    std::optional<Walked> take(std::string const& name, struct stat const& seen);
    int folder_fd(std::size_t depth, bool copy);

    std::filesystem::path root_;
    std::optional<std::filesystem::path> copy_into_;
    std::filesystem::path copy_root_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::size_t copies_made_ = 0;  // how many levels of the copy tree exist
    Skipped skipped_;
    bool broken_ = false;  // the walk cannot go on
    bool listing_only_ = false;
};

}  // namespace korvello::app
