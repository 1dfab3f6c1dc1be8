/*
 * Thin loops over POSIX descriptor calls that retry on EINTR and carry on after short transfers,
 * plus the owning Fd handle. read_all sizes its buffer from fstat when the descriptor is a regular
 * file, and otherwise starts at 64 KiB and doubles. Its growth is capped at one byte past the
 * limit. memory_file combines memfd_create with write_all and returns the result as an Fd.
 */
#include "support/fd.h"

#include "support/buffer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvello::support {

void Fd::reset(int fd) noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// release() runs first, so the object holds -1 whether or not close() succeeds.
bool Fd::close() noexcept
{
    // Linux frees the descriptor even when close() fails, so it is never retried.
    int const rc = ::close(release());
    return rc == 0;
}

bool write_all(int fd, ByteSpan data) noexcept
{
    while (!data.empty()) {
        auto const n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // A zero-byte write would loop forever, so it is reported as EIO instead.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

ReadStatus read_all(int fd, std::vector<std::uint8_t>& out, std::size_t limit)
{
    // Straight into a buffer of the file's size, then one byte more to see its end; the
    // size is only a hint, since the file may change while it is read.
    struct stat st {};
    std::size_t want = std::size_t{1} << 16;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // min keeps the subtraction from wrapping when `out` already holds more than `limit`.
        if (static_cast<std::uint64_t>(st.st_size) > limit - std::min(limit, out.size())) {
            return ReadStatus::TooLarge;
        }
        want = static_cast<std::size_t>(st.st_size) + 1;
    }
    std::size_t used = out.size();
    resize_large(out, used + want);
    for (;;) {
        if (used == out.size()) {
            if (used >= limit) {
                out.resize(used);
                return ReadStatus::TooLarge;
            }
            // Growth stops at limit + 1, because filling that extra byte proves the input is too
            // large. For example, with a limit of 4096 and a full 1001-byte buffer, the next sizes
            // are 2002, then 4004, then 4097.
            out.resize(std::min(limit + 1, used * 2));
        }
        auto const n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            out.resize(used);
            return ReadStatus::Failed;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return used > limit ? ReadStatus::TooLarge : ReadStatus::Done;
}

long long pread_full(int fd, void* buffer, std::size_t size, std::uint64_t offset) noexcept
{
    std::size_t done = 0;
    while (done < size) {
        auto const n = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                               static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

Fd memory_file(char const* name, ByteSpan data) noexcept
{
    Fd fd{::memfd_create(name, MFD_CLOEXEC)};
    if (fd && !write_all(fd.get(), data)) {
        // errno is saved here because closing the descriptor may overwrite it.
        int const error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

}  // namespace korvello::support
