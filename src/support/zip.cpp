#include "support/zip.h"

#include "support/buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace korvello::support {

ZipPtr open_zip(std::vector<std::uint8_t> const& data)
{
    if (data.empty()) {
        return {};  // libzip would take it for a new, empty archive
    }
    ZipSourcePtr src{zip_source_buffer_create(data.data(), data.size(), 0, nullptr)};
    ZipPtr zip{src ? zip_open_from_source(src.get(), ZIP_RDONLY, nullptr) : nullptr};
    if (zip) {
        src.release();  // libzip takes the source only when the open succeeds
    }
    return zip;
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

// The archive's backing store: libzip writes the new archive here, seeking back over the
// local headers it completes once each entry's sizes are known.
struct MemoryZip::Sink {
    std::vector<std::uint8_t> committed;  // what a reader of the source sees
    std::vector<std::uint8_t> writing;    // the archive being written
    std::uint64_t read_pos = 0;
    std::uint64_t write_pos = 0;
    zip_error_t error{};

    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) noexcept
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            read_pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto const n = std::min<std::uint64_t>(len, committed.size() - read_pos);
            if (n > 0) {
                std::memcpy(data, committed.data() + read_pos, n);
            }
            read_pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
            if (!st) {
                return -1;
            }
            zip_stat_init(st);
            st->size = committed.size();
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;  // owned by MemoryZip
        case ZIP_SOURCE_SEEK:
            return seek(read_pos, committed.size(), data, len);
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(read_pos);
        case ZIP_SOURCE_BEGIN_WRITE:
            writing.clear();
            write_pos = 0;
            return 0;
        case ZIP_SOURCE_WRITE:
            return write(data, len);
        case ZIP_SOURCE_SEEK_WRITE:
            return seek(write_pos, writing.size(), data, len);
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(write_pos);
        case ZIP_SOURCE_COMMIT_WRITE:
            committed = std::move(writing);
            writing = {};
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            writing = {};
            return 0;
        case ZIP_SOURCE_REMOVE:
            committed = {};
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    zip_int64_t seek(std::uint64_t& pos, std::uint64_t size, void* data,
                     zip_uint64_t len) noexcept
    {
        auto const to = zip_source_seek_compute_offset(pos, size, data, len, &error);
        if (to < 0) {
            return -1;
        }
        pos = static_cast<std::uint64_t>(to);
        return 0;
    }

    zip_int64_t write(void const* data, zip_uint64_t len) noexcept
    {
        if (zip_error_code_zip(&error) == ZIP_ER_MEMORY ||  // sticky: no holes in the archive
            len > std::numeric_limits<std::size_t>::max() ||
            !write_at(writing, static_cast<std::size_t>(write_pos), data,
                      static_cast<std::size_t>(len))) {
            zip_error_set(&error, ZIP_ER_MEMORY, 0);
            return -1;
        }
        write_pos += len;
        return static_cast<zip_int64_t>(len);
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len,
                                zip_source_cmd_t cmd) noexcept
    {
        return static_cast<Sink*>(self)->command(data, len, cmd);
    }
};

MemoryZip::MemoryZip(std::size_t size_hint) : sink_(std::make_unique<Sink>())
{
    zip_error_init(&sink_->error);
    sink_->writing.reserve(size_hint);
    zip_error_t error;
    zip_error_init(&error);
    ZipSourcePtr src{zip_source_function_create(&Sink::callback, sink_.get(), &error)};
    if (src) {
        zip_.reset(zip_open_from_source(src.get(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    }
    if (!zip_) {
        std::string const reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("cannot create an archive in memory: " + reason);
    }
    src.release();  // libzip takes the source only when the open succeeds
    zip_error_fini(&error);
}

MemoryZip::~MemoryZip()
{
    zip_.reset();
    zip_error_fini(&sink_->error);
}

std::vector<std::uint8_t> MemoryZip::close()
{
    if (zip_close(zip_.get()) != 0) {
        auto* const error = zip_get_error(zip_.get());
        if (zip_error_code_zip(error) == ZIP_ER_MEMORY) {
            zip_.reset();
            throw std::bad_alloc();
        }
        std::string const reason = zip_error_strerror(error);
        zip_.reset();
        throw std::runtime_error("cannot write the archive: " + reason);
    }
    zip_.release();  // zip_close freed it
    return std::move(sink_->committed);
}

}  // namespace korvello::support
