#include "app/output.h"
#include "support/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace korvello::app {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(char const* what, fs::path const& path, int error = errno)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Owner read and write while we and the tools write the copy, whatever it ends with.
constexpr mode_t WRITING = S_IRUSR | S_IWUSR;

// The longest file name most file systems take, in bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;

// The process's umask, read without setting it: umask() would change it for a moment
// under every other thread's feet.
mode_t current_umask()
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    return 022;
}

// `text` cut to at most `size` bytes, never inside a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t size)
{
    if (text.size() <= size) {
        return text;
    }
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
        --size;
    }
    text.resize(size);
    return text;
}

}  // namespace

std::size_t extension_start(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < 4) {
        return dot;
    }
    auto const last = support::ascii_lower(name.substr(dot));
    bool const compressed = last == ".gz" || last == ".xz" || last == ".bz2";
    return compressed && support::ascii_lower(name.substr(dot - 4, 4)) == ".tar" ? dot - 4 : dot;
}

fs::path claim_clean_name(fs::path const& folder, std::string_view name,
                          std::function<int(fs::path const&)> const& claim)
{
    auto const dot = extension_start(name);
    std::string const stem{name.substr(0, dot)};
    std::string const suffix = dot == std::string_view::npos || dot + 1 == name.size()
                                   ? ""
                                   : std::string{name.substr(dot)};
    for (unsigned n = 1;; ++n) {
        auto const tag = n == 1 ? std::string{" (clean)"} : " (clean " + std::to_string(n) + ")";
        // A name too long for its tag is shortened, the stem first, rather than refused.
        auto const room = NAME_MAX_BYTES - tag.size();
        auto const kept_suffix = cut_utf8(suffix, room);
        auto const candidate =
            folder / (cut_utf8(stem, room - kept_suffix.size()) + tag + kept_suffix);
        int const error = claim(candidate);
        if (error == 0) {
            return candidate;
        }
        if (error != EEXIST) {
            throw_errno("claim", candidate, error);
        }
    }
}

fs::path _outpath(fs::path const& folder, std::string_view name)
{
    // O_EXCL makes the claim atomic: an overlapping request that took the name meanwhile
    // sends us on to the next number. O_NOFOLLOW keeps a planted link out.
    return claim_clean_name(folder, name, [](fs::path const& candidate) {
        int const fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            return errno;
        }
        ::close(fd);
        return 0;
    });
}

OutputFile::OutputFile(fs::path const& folder, mode_t mode)
    : own_folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      folder_fd_(own_folder_.get()), folder_(folder),
      mode_(mode & (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
{
    if (!own_folder_) {
        throw_errno("open", folder);
    }
    create();
}

OutputFile::OutputFile(int folder_fd, fs::path folder, mode_t mode)
    : folder_fd_(folder_fd), folder_(std::move(folder)),
      mode_(mode & (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
{
    create();
}

void OutputFile::create()
{
    // Created with the copy's own bits plus owner read and write (the umask applies);
    // commit() drops the owner bits the original lacked.
    fd_.reset(::openat(folder_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode_ | WRITING));
    if (fd_) {
        return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        throw_errno("create", folder_);
    }
    // No unnamed files here: a hidden name of our own, created exclusively (0600).
    std::random_device random;
    for (int tries = 0; !fd_; ++tries) {
        char name[32];
        std::snprintf(name, sizeof name, ".korvello-%08x", random());
        fd_.reset(::openat(folder_fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           S_IRUSR | S_IWUSR));
        if (fd_) {
            temp_ = name;
        } else if (errno != EEXIST || tries == 100) {
            throw_errno("create", folder_);
        }
    }
    // Give the stand-in the bits an unnamed file would have.
    ::fchmod(fd_.get(), (mode_ | WRITING) & ~current_umask());
}

OutputFile::~OutputFile()
{
    if (!temp_.empty()) {
        ::unlinkat(folder_fd_, temp_.c_str(), 0);
    }
}

fs::path OutputFile::commit(std::string_view name)
{
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        throw_errno("stat", folder_);
    }
    if (mode_t const extra = WRITING & ~mode_;
        (st.st_mode & extra) != 0 && ::fchmod(fd_.get(), st.st_mode & 07777 & ~extra) != 0) {
        throw_errno("chmod", folder_);
    }
    auto const self = "/proc/self/fd/" + std::to_string(fd_.get());
    auto const out = claim_clean_name(folder_, name, [&](fs::path const& candidate) {
        // link() never replaces an existing name: the claim is atomic.
        auto const entry = candidate.filename();
        int const rc =
            temp_.empty()
                ? ::linkat(AT_FDCWD, self.c_str(), folder_fd_, entry.c_str(), AT_SYMLINK_FOLLOW)
                : ::linkat(folder_fd_, temp_.c_str(), folder_fd_, entry.c_str(), 0);
        return rc == 0 ? 0 : errno;
    });
    if (!fd_.close()) {
        // The last write error of some file systems shows only now: the copy is not good.
        auto const error = errno;
        ::unlinkat(folder_fd_, out.filename().c_str(), 0);
        throw_errno("close", out, error);
    }
    return out;
}

}  // namespace korvello::app
