#include "app/walk.h"

#include "app/l10n.h"

#include "app/output.h"
#include "metadata/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace korvello::app {
namespace fs = std::filesystem;

namespace {

constexpr char const* FILE_BECAME_LINK =
    "This file was replaced by a link while its folder was being cleaned, so it was left alone.";
constexpr char const* FILE_REPLACED =
    "This file was replaced while its folder was being cleaned, so it was left alone.";
constexpr char const* FOLDER_REPLACED =
    "This folder was replaced while it was being cleaned, so it was left alone.";
constexpr char const* FOLDER_MOVED =
    "This folder was moved while it was being cleaned, so the rest of it was left alone.";
std::string const UNREADABLE_FOLDER = "Could not read this folder: ";

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

Walked failure(std::string name, std::string error)
{
    Walked w;
    w.name = std::move(name);
    w.error = std::move(error);
    return w;
}

bool same_file(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

SharedFd share(int fd) { return std::make_shared<support::Fd const>(fd); }

// The path of the entry `name` in the folder at `folder`.
std::string inside(std::string const& folder, std::string const& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + '/' + name;
}

// A folder entered through `parent` by `name`, never through a link.
int open_folder(int parent, char const* name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool is_clean_copy(std::string_view name)
{
    auto const dot = extension_start(name);
    auto stem = name.substr(0, dot);
    if (stem.ends_with(" (clean)")) {
        return true;
    }
    // " (clean N)" with N a number from 2 on
    if (!stem.ends_with(")")) {
        return false;
    }
    stem.remove_suffix(1);
    auto const digits = stem.find_last_not_of("0123456789");
    if (digits == std::string_view::npos || digits + 1 == stem.size() || stem[digits + 1] == '0') {
        return false;
    }
    return stem.substr(0, digits + 1).ends_with(" (clean ");
}

bool walk_cleans(std::string_view name, metadata::ByteView head)
{
    return metadata::cleaned_in_folders(name, head);
}

std::string describe(Skipped const& skipped)
{
    std::string line;
    auto const add = [&](std::size_t count, std::string const& what) {
        if (count != 0) {
            line += (line.empty() ? "" : tr("; ")) + fill(what, {std::to_string(count)});
        }
    };
    // The English says the same for one file as for many.
    add(skipped.copies, trn("%d skipped: look like earlier copies",
                            "%d skipped: look like earlier copies", skipped.copies));
    add(skipped.unsupported, trn("%d skipped: not a supported type",
                                 "%d skipped: not a supported type", skipped.unsupported));
    add(skipped.links, trn("%d skipped: links, which are not followed",
                           "%d skipped: links, which are not followed", skipped.links));
    return line;
}

// One entry of a folder, as the listing saw it.
struct Entry {
    std::string name;
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    int error = 0;         // why it could not be looked at
    bool listing = false;  // the error ended the folder's listing
};

// One folder on the way down, and its place in the copy tree.
struct FolderWalk::Level {
    std::string name;
    std::string path;  // text, not fs::path: a path of many components is costly to copy
    struct stat seen {};
    SharedFd fd;  // null while closed to keep the walk's descriptors bounded
    std::vector<Entry> entries;
    std::size_t next = 0;

    std::string copy_path;
    struct stat copy_seen {};
    SharedFd copy_fd;  // null until made, or while closed
};

namespace {

Entry listing_cut(int error)
{
    Entry entry;
    entry.error = error;
    entry.listing = true;
    return entry;
}

// The entries of the folder open at `fd`, hidden ones left out, in name order; a listing cut
// short ends with an entry that says why.
std::vector<Entry> list_folder(int fd)
{
    std::vector<Entry> entries;
    int const own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // closedir() closes it
    DIR* const dir = own < 0 ? nullptr : ::fdopendir(own);
    if (!dir) {
        if (own >= 0) {
            ::close(own);
        }
        entries.push_back(listing_cut(errno));
        return entries;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        auto const* const found = ::readdir(dir);
        if (!found) {
            error = errno;
            break;
        }
        // Hidden entries (.git, .thumbnails) and the stand-ins of copies being written.
        if (found->d_name[0] == '.') {
            continue;
        }
        Entry entry;
        entry.name = found->d_name;
        struct stat st {};
        if (::fstatat(fd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.mode = st.st_mode;
            entry.dev = st.st_dev;
            entry.ino = st.st_ino;
        } else if (errno == ENOENT) {
            continue;  // gone since the listing: nothing to clean
        } else {
            entry.error = errno;
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](Entry const& a, Entry const& b) { return a.name < b.name; });
    if (error != 0) {
        entries.push_back(listing_cut(error));
    }
    return entries;
}

}  // namespace

FolderWalk::FolderWalk(fs::path root, std::optional<fs::path> copy_into)
    : root_(std::move(root)), copy_into_(std::move(copy_into))
{
    auto level = std::make_unique<Level>();
    level->name = root_.filename().empty() ? root_.parent_path().filename().string()
                                           : root_.filename().string();
    level->path = root_.string();
    int const fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &level->seen) != 0) {
        level->entries.push_back(listing_cut(errno));
    } else {
        level->entries = list_folder(fd);
    }
    level->fd = share(fd);
    levels_.push_back(std::move(level));
}

FolderWalk::~FolderWalk() = default;

std::size_t FolderWalk::count(fs::path const& root)
{
    FolderWalk walk{root};
    walk.listing_only_ = true;
    std::size_t steps = 0;
    while (walk.next()) {
        ++steps;
    }
    return steps;
}

std::optional<Walked> FolderWalk::next()
{
    while (!broken_ && !levels_.empty()) {
        auto& level = *levels_.back();
        if (level.next == level.entries.size()) {
            Walked failed;
            if (!leave(failed)) {
                return failed;
            }
            continue;
        }
        auto const& entry = level.entries[level.next++];
        if (entry.listing) {
            return failure(level.name, UNREADABLE_FOLDER + reason(entry.error));
        }
        if (entry.error != 0) {
            return failure(entry.name, reason(entry.error));
        }
        struct stat seen {};
        seen.st_mode = entry.mode;
        seen.st_dev = entry.dev;
        seen.st_ino = entry.ino;
        if (S_ISDIR(entry.mode)) {
            Walked failed;
            if (!enter(entry.name, seen, failed)) {
                return failed;
            }
        } else if (S_ISLNK(entry.mode)) {
            ++skipped_.links;
        } else if (!S_ISREG(entry.mode)) {
            ++skipped_.unsupported;  // a FIFO, a device, a socket
        } else if (is_clean_copy(entry.name)) {
            ++skipped_.copies;
        } else {
            return take(entry.name, seen);
        }
    }
    return std::nullopt;
}

bool FolderWalk::enter(std::string const& name, struct stat const& seen, Walked& failed)
{
    auto const& parent = *levels_.back();
    support::Fd fd{open_folder(parent.fd->get(), name.c_str())};
    auto level = std::make_unique<Level>();
    if (!fd) {
        failed =
            failure(name, errno == ELOOP || errno == ENOTDIR ? std::string{FOLDER_REPLACED}
                                                             : UNREADABLE_FOLDER + reason(errno));
        return false;
    }
    if (::fstat(fd.get(), &level->seen) != 0 || !same_file(level->seen, seen)) {
        failed = failure(name, FOLDER_REPLACED);
        return false;
    }
    level->name = name;
    level->path = inside(parent.path, name);
    level->entries = list_folder(fd.get());
    level->fd = share(fd.release());
    levels_.push_back(std::move(level));
    // Only the folders nearest the current one stay open; the others are found again through
    // ".." on the way back up. The deepest folder of the copy tree stays open, as the next
    // copy folder is made in it.
    if (levels_.size() > OPEN_LEVELS) {
        auto& far = *levels_[levels_.size() - 1 - OPEN_LEVELS];
        far.fd.reset();
        if (copies_made_ != levels_.size() - OPEN_LEVELS) {
            far.copy_fd.reset();
        }
    }
    return true;
}

bool FolderWalk::leave(Walked& failed)
{
    auto const child = std::move(levels_.back());
    levels_.pop_back();
    copies_made_ = std::min(copies_made_, levels_.size());
    if (levels_.empty()) {
        return true;
    }
    auto& parent = *levels_.back();
    // The way back up, ".." from the folder we leave, must lead to the folder we came down
    // from: a folder moved meanwhile would take the walk elsewhere.
    // Says why not, or nothing once `fd` is open.
    auto const reopen = [&](SharedFd& fd, SharedFd const& from,
                            struct stat const& seen) -> std::optional<std::string> {
        if (fd) {
            return std::nullopt;
        }
        support::Fd up{open_folder(from->get(), "..")};
        struct stat st {};
        if (!up || ::fstat(up.get(), &st) != 0) {
            return UNREADABLE_FOLDER + reason(errno);
        }
        if (!same_file(st, seen)) {
            return std::string{FOLDER_MOVED};
        }
        fd = share(up.release());
        return std::nullopt;
    };
    auto why = reopen(parent.fd, child->fd, parent.seen);
    if (!why && copy_into_ && copies_made_ == levels_.size()) {
        why = reopen(parent.copy_fd, child->copy_fd, parent.copy_seen);
    }
    if (why) {
        // Without the way back, the rest of the walk cannot be trusted to stay in its folder.
        broken_ = true;
        failed = failure(parent.name, std::move(*why));
        return false;
    }
    return true;
}

bool FolderWalk::make_copy_folders(Walked& failed)
{
    while (copies_made_ < levels_.size()) {
        auto& level = *levels_[copies_made_];
        support::Fd fd;
        if (copies_made_ == 0) {
            // The user's own folder, links followed; the new folder in it by the copy rule.
            support::Fd into{::open(copy_into_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
            try {
                if (!into) {
                    throw fs::filesystem_error("open", *copy_into_,
                                               std::error_code(errno, std::generic_category()));
                }
                level.copy_path =
                    claim_clean_name(*copy_into_, level.name, [&](fs::path const& c) {
                        return ::mkdirat(into.get(), c.filename().c_str(), 0777) == 0 ? 0 : errno;
                    }).string();
            } catch (fs::filesystem_error const& e) {
                // Nothing of the folder can be saved.
                broken_ = true;
                failed = failure(level.name, SAVE_FAILED + e.code().message());
                return false;
            }
            copy_root_ = level.copy_path;
            fd.reset(open_folder(into.get(), copy_root_.filename().c_str()));
        } else {
            auto const& parent = *levels_[copies_made_ - 1];
            level.copy_path = inside(parent.copy_path, level.name);
            // A name taken already can only be a copy of ours; open_folder refuses a file.
            if (::mkdirat(parent.copy_fd->get(), level.name.c_str(), 0777) == 0 ||
                errno == EEXIST) {
                fd.reset(open_folder(parent.copy_fd->get(), level.name.c_str()));
            }
        }
        if (!fd || ::fstat(fd.get(), &level.copy_seen) != 0) {
            failed = failure({}, SAVE_FAILED + reason(errno));
            return false;
        }
        level.copy_fd = share(fd.release());
        ++copies_made_;
        // The folder made before this one is closed once it falls out of the open levels.
        if (copies_made_ >= 2 && copies_made_ - 2 + OPEN_LEVELS < levels_.size()) {
            levels_[copies_made_ - 2]->copy_fd.reset();
        }
    }
    return true;
}

std::optional<Walked> FolderWalk::take(std::string const& name, struct stat const& seen)
{
    auto const& level = *levels_.back();
    if (listing_only_) {
        Walked counted;
        counted.skipped = true;
        return counted;
    }
    // Opened once, from its folder, never through a link, and only if it is still the file
    // the listing saw: what gets cleaned is what the walk found.
    support::Fd fd{::openat(level.fd->get(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (!fd) {
        return failure(name, errno == ELOOP ? std::string{FILE_BECAME_LINK} : reason(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return failure(name, reason(errno));
    }
    if (!S_ISREG(st.st_mode) || !same_file(st, seen)) {
        return failure(name, FILE_REPLACED);
    }
    std::uint8_t head[8] = {};
    auto const got = support::pread_full(fd.get(), head, sizeof head, 0);
    if (!walk_cleans(name, {head, got > 0 ? static_cast<std::size_t>(got) : 0})) {
        ++skipped_.unsupported;
        Walked skipped;
        skipped.skipped = true;
        return skipped;
    }
    Walked found;
    if (copy_into_) {
        if (!make_copy_folders(found)) {
            if (found.name.empty()) {
                found.name = name;
            }
            return found;
        }
        auto const& copy = *levels_.back();
        found.out_dir = copy.copy_fd;
        found.out_folder = copy.copy_path;
    } else {
        found.out_dir = level.fd;
        found.out_folder = level.path;
    }
    found.name = name;
    found.file = std::move(fd);
    found.mode = st.st_mode;
    return found;
}

}  // namespace korvello::app
