// The one owner of file descriptors, its read and write loops, and the one deleter template
// for C handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvello::support {

// unique_ptr's deleter for a C library's free function: std::unique_ptr<T, Deleter<&t_free>>.
template <auto Free> struct Deleter {
    template <class T> void operator()(T* p) const noexcept { Free(p); }
};

// Owns one descriptor and closes it when it goes.
class Fd {
  public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        int const fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;
    // Closes now and says whether close() succeeded (errno tells why not): on some file
    // systems the last write error shows only here.
    bool close() noexcept;

  private:
    int fd_ = -1;
};

using ByteSpan = std::span<std::uint8_t const>;

// Writes all of `data` at the descriptor's offset, through short writes and interruptions.
// False with errno set when a write fails.
bool write_all(int fd, ByteSpan data) noexcept;

// What read_all found.
enum class ReadStatus { Done, Failed, TooLarge };

// Appends everything up to end of file to `out`; stops with TooLarge once `out` would pass
// `limit` bytes, and with Failed (errno set) when a read fails. A descriptor that would block
// counts as failed with EAGAIN. Throws std::bad_alloc when memory runs out.
ReadStatus read_all(int fd, std::vector<std::uint8_t>& out, std::size_t limit);

// Reads up to `size` bytes at `offset` without moving the descriptor's offset; fewer only at
// end of file. -1 with errno set on failure.
long long pread_full(int fd, void* buffer, std::size_t size, std::uint64_t offset) noexcept;

// An anonymous file in memory holding `data`, for content that must reach a reader of
// descriptors; empty with errno set when it cannot be made or filled.
Fd memory_file(char const* name, ByteSpan data) noexcept;

}  // namespace korvello::support
