#include "support/zip.h"

#include "support/stop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

namespace korvello::support {

std::time_t earliest_zip_time()
{
    std::tm t{};
    t.tm_year = 80;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

namespace {

zip_int64_t seek_to(std::uint64_t& pos, std::uint64_t size, void* data, zip_uint64_t len,
                    zip_error_t* error)
{
    auto const to = zip_source_seek_compute_offset(pos, size, data, len, error);
    if (to < 0) {
        return -1;
    }
    pos = static_cast<std::uint64_t>(to);
    return 0;
}

// The answer to ZIP_SOURCE_STAT for a source that knows only its size.
zip_int64_t stat_of(std::uint64_t size, void* data, zip_uint64_t len, zip_error_t* error)
{
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, error);
    if (!st) {
        return -1;
    }
    zip_stat_init(st);
    st->size = size;
    st->valid |= ZIP_STAT_SIZE;
    return sizeof(*st);
}

// libzip's entry into a source object's command().
template <class Source>
zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) noexcept
{
    return static_cast<Source*>(self)->command(data, len, cmd);
}

// A read-only source over a regular file, read with pread at a position of its own.
struct FileSource {
    int fd;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    zip_error_t error{};

    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) noexcept
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto const want = std::min<std::uint64_t>(len, size - std::min(size, pos));
            auto const n = pread_full(fd, data, static_cast<std::size_t>(want), pos);
            if (n < 0) {
                zip_error_set(&error, ZIP_ER_READ, errno);
                return -1;
            }
            pos += static_cast<std::uint64_t>(n);
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT:
            return stat_of(size, data, len, &error);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&error);
            delete this;
            return 0;
        case ZIP_SOURCE_SEEK:
            return seek_to(pos, size, data, len, &error);
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(pos);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

// Reads `size` bytes at `offset` of the archive; shorter when the archive ends first.
using ReadAt = std::function<std::vector<std::uint8_t>(std::uint64_t offset, std::size_t size)>;

std::uint64_t le(std::vector<std::uint8_t> const& b, std::size_t at, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | b[at + static_cast<std::size_t>(i)];
    }
    return v;
}

// The most entries that any end-of-central-directory record in the archive's last 64 KiB
// declares, its 64-bit form included: libzip weighs every such record it finds there, so
// the largest count is the most it may read. Damage is left for libzip to find.
std::uint64_t declared_entries(std::uint64_t archive_size, ReadAt const& read_at)
{
    constexpr std::size_t END_RECORD = 22;
    constexpr std::size_t LOCATOR = 20;  // of the 64-bit record, just before the end record
    constexpr std::size_t RECORD64 = 56;
    constexpr std::uint64_t TAIL = 0xFFFF + END_RECORD;
    auto const start = archive_size - std::min(archive_size, TAIL);
    auto const tail = read_at(start, static_cast<std::size_t>(archive_size - start));
    std::uint64_t most = 0;
    for (std::size_t at = 0; at + END_RECORD <= tail.size(); ++at) {
        if (le(tail, at, 4) != 0x06054b50) {
            continue;
        }
        most = std::max(most, le(tail, at + 10, 2));
        if (at < LOCATOR || le(tail, at - LOCATOR, 4) != 0x07064b50) {
            continue;
        }
        auto const record = read_at(le(tail, at - LOCATOR + 8, 8), RECORD64);
        if (record.size() == RECORD64 && le(record, 0, 4) == 0x06064b50) {
            most = std::max(most, le(record, 32, 8));
        }
    }
    return most;
}

void check_entry_count(std::uint64_t archive_size, ReadAt const& read_at)
{
    if (declared_entries(archive_size, read_at) > MAX_ZIP_ENTRIES) {
        throw ZipTooLarge();
    }
}

ZipPtr open_source(ZipSourcePtr src)
{
    ZipPtr zip{src ? zip_open_from_source(src.get(), ZIP_RDONLY, nullptr) : nullptr};
    if (zip) {
        src.release();  // libzip takes the source only when the open succeeds
    }
    return zip;
}

}  // namespace

ZipPtr open_zip(std::span<std::uint8_t const> data)
{
    if (data.empty()) {
        return {};  // libzip would take it for a new, empty archive
    }
    check_entry_count(data.size(), [&](std::uint64_t offset, std::size_t size) {
        auto const from = std::min<std::uint64_t>(offset, data.size());
        auto const n = std::min<std::uint64_t>(size, data.size() - from);
        return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(from),
                                         data.begin() + static_cast<std::ptrdiff_t>(from + n));
    });
    return open_source(
        ZipSourcePtr{zip_source_buffer_create(data.data(), data.size(), 0, nullptr)});
}

ZipPtr open_zip(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return {};
    }
    check_entry_count(static_cast<std::uint64_t>(st.st_size),
                      [&](std::uint64_t offset, std::size_t size) {
                          std::vector<std::uint8_t> b(size);
                          auto const n = pread_full(fd, b.data(), size, offset);
                          b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                          return b;
                      });
    auto source = std::make_unique<FileSource>();
    source->fd = fd;
    source->size = static_cast<std::uint64_t>(st.st_size);
    zip_error_init(&source->error);
    ZipSourcePtr src{zip_source_function_create(&callback<FileSource>, source.get(), nullptr)};
    if (!src) {
        zip_error_fini(&source->error);
        return {};
    }
    source.release();  // freed by its source's ZIP_SOURCE_FREE
    return open_source(std::move(src));
}

std::vector<std::string> entry_names(zip_t& zip)
{
    auto const count = zip_get_num_entries(&zip, 0);
    std::vector<std::string> names;
    names.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        char const* name = zip_get_name(&zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        names.emplace_back(name ? name : "");
    }
    return names;
}

// The archive's backing store: libzip writes the new archive into the file, seeking back
// over the local headers it completes once each entry's sizes are known. Before the commit
// a reader sees an empty archive, which is what a new one starts from.
struct FileZip::Sink {
    int fd;
    std::uint64_t read_pos = 0;
    std::uint64_t write_pos = 0;
    std::uint64_t written = 0;  // the file's size as we wrote it
    int file_error = 0;         // errno of the first failed write
    bool stopped = false;       // a write refused because the work is to stop
    zip_error_t error{};

    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) noexcept
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            read_pos = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return 0;
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT:
            return stat_of(0, data, len, &error);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;  // owned by FileZip
        case ZIP_SOURCE_SEEK:
            return seek_to(read_pos, 0, data, len, &error);
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(read_pos);
        case ZIP_SOURCE_BEGIN_WRITE:
            write_pos = 0;
            written = 0;
            return truncate();
        case ZIP_SOURCE_WRITE:
            return write(data, len);
        case ZIP_SOURCE_SEEK_WRITE:
            return seek_to(write_pos, written, data, len, &error);
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(write_pos);
        case ZIP_SOURCE_COMMIT_WRITE:
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            written = 0;
            return truncate();
        case ZIP_SOURCE_REMOVE:
            return truncate();
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    zip_int64_t truncate()
    {
        if (::ftruncate(fd, 0) != 0) {
            return fail(ZIP_ER_WRITE);
        }
        return 0;
    }

    zip_int64_t fail(int zip_code)
    {
        if (file_error == 0) {
            file_error = errno;
        }
        zip_error_set(&error, zip_code, errno);
        return -1;
    }

    zip_int64_t write(void const* data, zip_uint64_t len)
    {
        // libzip copies and compresses entries in small writes: the place where writing a
        // large archive can notice it is to stop.
        if (should_stop()) {
            stopped = true;
            zip_error_set(&error, ZIP_ER_CANCELLED, 0);
            return -1;
        }
        std::uint64_t done = 0;
        while (done < len) {
            auto const n = ::pwrite(fd, static_cast<char const*>(data) + done, len - done,
                                    static_cast<off_t>(write_pos + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    errno = EIO;
                }
                return fail(ZIP_ER_WRITE);
            }
            done += static_cast<std::uint64_t>(n);
        }
        write_pos += len;
        written = std::max(written, write_pos);
        return static_cast<zip_int64_t>(len);
    }
};

FileZip::FileZip(int fd) : sink_(std::make_unique<Sink>())
{
    sink_->fd = fd;
    zip_error_init(&sink_->error);
    zip_error_t error;
    zip_error_init(&error);
    ZipSourcePtr src{zip_source_function_create(&callback<Sink>, sink_.get(), &error)};
    if (src) {
        zip_.reset(zip_open_from_source(src.get(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    }
    if (!zip_) {
        std::string const reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_error_fini(&sink_->error);
        throw std::runtime_error("cannot create an archive: " + reason);
    }
    src.release();  // libzip takes the source only when the open succeeds
    zip_error_fini(&error);
}

FileZip::~FileZip()
{
    zip_.reset();
    zip_error_fini(&sink_->error);
}

void FileZip::close()
{
    if (zip_close(zip_.get()) != 0) {
        auto* const error = zip_get_error(zip_.get());
        if (zip_error_code_zip(error) == ZIP_ER_MEMORY) {
            zip_.reset();
            throw std::bad_alloc();
        }
        auto const code = zip_error_code_zip(error);
        std::string const reason = zip_error_strerror(error);
        zip_.reset();
        if (sink_->stopped) {
            throw Stopped();
        }
        if (code == ZIP_ER_CRC) {
            throw ZipDamaged();
        }
        if (sink_->file_error != 0) {
            throw std::system_error(sink_->file_error, std::generic_category(), reason);
        }
        throw std::runtime_error("cannot write the archive: " + reason);
    }
    zip_.release();  // zip_close freed it
}

}  // namespace korvello::support
