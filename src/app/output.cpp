#include "app/output.h"

#include "support/buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace korvello::app {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(char const* what, fs::path const& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

fs::path _outpath(fs::path const& folder, std::string_view name)
{
    auto const dot = name.rfind('.');
    std::string const stem{name.substr(0, dot)};
    std::string const suffix =
        dot == std::string_view::npos || dot + 1 == name.size() ? "" : std::string{name.substr(dot)};
    for (unsigned n = 1;; ++n) {
        auto const candidate =
            folder / (stem + (n == 1 ? " (clean)" : " (clean " + std::to_string(n) + ")") + suffix);
        // O_EXCL makes the claim atomic: an overlapping request that took the name
        // meanwhile sends us on to the next number. O_NOFOLLOW keeps a planted link out.
        int const fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) {
            throw_errno("claim", candidate);
        }
    }
}

void write_claimed(fs::path const& path, metadata::Bytes const& data)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        auto const saved = errno;
        std::error_code ec;
        fs::remove(path, ec);
        errno = saved;
        throw_errno("open", path);
    }
    std::size_t done = 0;
    int failure = 0;
    while (done < data.size()) {
        auto const n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        // A half-written copy must not pass for a good one.
        std::error_code ec;
        fs::remove(path, ec);
        errno = failure;
        throw_errno("write", path);
    }
}

metadata::Bytes read_file(fs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_errno("open", path);
    }
    // Read straight into a buffer of the file's size; the size is only a hint, since the
    // file may change while it is read.
    struct stat st {};
    metadata::Bytes data;
    support::resize_large(data, ::fstat(fd, &st) == 0 && st.st_size > 0
                                    ? static_cast<std::size_t>(st.st_size) + 1
                                    : std::size_t{1} << 16);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            data.resize(data.size() * 2);
        }
        auto const n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            auto const saved = errno;
            ::close(fd);
            errno = saved;
            throw_errno("read", path);
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return data;
}

}  // namespace korvello::app
