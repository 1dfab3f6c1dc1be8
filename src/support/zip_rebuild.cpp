#include "support/zip_rebuild.h"

#include "support/stop.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <new>
#include <span>

namespace korvello::support {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int DEFLATE_LEVEL = 6;  // zlib's default level; libzip's own default is 9
constexpr std::size_t CHUNK = 64 << 10;
// 1980-01-01 00:00, the earliest time a ZIP entry can hold, in its MS-DOS form (the year
// counted from 1980 from bit 9, the month from bit 5, the day).
constexpr zip_uint16_t DOS_DATE = 1 << 5 | 1;
constexpr zip_uint16_t DOS_TIME = 0;

[[noreturn]] void fail(std::string const& what) { throw std::runtime_error(what); }

[[noreturn]] void damaged() { throw ZipRebuild::Damaged(); }

void check(int status, zip_t& zip)
{
    if (status != 0) {
        fail(zip_strerror(&zip));
    }
}

zip_stat_t stat_entry(zip_t& zip, zip_uint64_t index)
{
    zip_stat_t st;
    zip_stat_init(&st);
    check(zip_stat_index(&zip, index, ZIP_FL_ENC_RAW, &st), zip);
    return st;
}

// Compressed data of distinct entries cannot overlap in a sound archive, so it adds up to
// at most the archive's size. One deflate stream shared by many entries (a bomb that
// inflates without end) is refused before anything is read.
void check_entries_fit(std::vector<zip_stat_t> const& stats, std::uint64_t archive_size)
{
    std::uint64_t total = 0;
    for (auto const& st : stats) {
        if (st.comp_size > archive_size - total) {
            damaged();
        }
        total += st.comp_size;
    }
}

// Refuses what cannot be copied as the same kind of entry; the rebuild knows stored and
// deflated parts, the only two that Office packages use.
void check_copyable(zip_stat_t const& st)
{
    if (st.encryption_method != ZIP_EM_NONE) {
        fail("encrypted entry");
    }
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
        fail("unsupported compression method " + std::to_string(st.comp_method));
    }
}

// Reads an entry's content one chunk at a time. A part that inflates past the size the
// archive declares fails at once; libzip checks the CRC at the end.
Bytes read_entry(zip_t& zip, zip_stat_t const& st)
{
    ZipFilePtr file{zip_fopen_index(&zip, st.index, 0)};
    if (!file) {
        fail(zip_strerror(&zip));
    }
    Bytes content;
    content.reserve(st.size);
    Bytes buffer(CHUNK);
    while (true) {
        check_stop();
        auto const n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            damaged();
        }
        if (n == 0) {
            break;
        }
        if (static_cast<std::uint64_t>(n) > st.size - content.size()) {
            damaged();
        }
        content.insert(content.end(), buffer.data(), buffer.data() + n);
    }
    if (content.size() != st.size) {
        damaged();
    }
    return content;
}

// The entry's compressed data as it stands, to be written without inflating it: libzip
// copies data already compressed by the method the entry is given. The reader must stay
// open until the new archive is written.
ZipSourcePtr raw_source(zip_t& out, zip_t& in, zip_uint64_t index)
{
    ZipSourcePtr src{zip_source_zip(&out, &in, index, ZIP_FL_COMPRESSED, 0, 0)};
    if (!src) {
        fail(zip_strerror(&out));
    }
    return src;
}

ZipSourcePtr buffer_source(Bytes const& content)
{
    ZipSourcePtr src{zip_source_buffer_create(content.data(), content.size(), 0, nullptr)};
    if (!src) {
        throw std::bad_alloc();
    }
    return src;
}

// An entry's content made when libzip first asks about it, which it does when the entry's
// turn comes, and let go once the entry is written.
class DeferredSource {
  public:
    DeferredSource(ZipRebuild::Produce const& produce, std::size_t entry, zip_t& in,
                   zip_stat_t const& st, std::exception_ptr& failure)
        : produce_(produce), entry_(entry), in_(in), st_(st), failure_(failure)
    {
        zip_error_init(&error_);
    }
    ~DeferredSource() { zip_error_fini(&error_); }

    static zip_int64_t call(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd)
    {
        return static_cast<DeferredSource*>(self)->handle(data, length, cmd);
    }

  private:
    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        case ZIP_SOURCE_STAT: {
            if (!make()) {
                return -1;
            }
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
            if (!st) {
                return -1;
            }
            zip_stat_init(st);
            st->size = content_.size();
            st->valid |= ZIP_STAT_SIZE;
            return 0;
        }
        case ZIP_SOURCE_OPEN:
            at_ = 0;
            return make() ? 0 : -1;
        case ZIP_SOURCE_READ: {
            auto const n = std::min<zip_uint64_t>(length, content_.size() - at_);
            std::copy_n(content_.data() + at_, n, static_cast<std::uint8_t*>(data));
            at_ += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            Bytes{}.swap(content_);  // written: its memory goes back at once
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    bool make()
    {
        if (made_) {
            return true;
        }
        try {
            auto content = produce_(entry_);
            content_ = content ? std::move(*content) : read_entry(in_, st_);
            made_ = true;
            return true;
        } catch (...) {
            if (!failure_) {
                failure_ = std::current_exception();
            }
            zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
            return false;
        }
    }

    ZipRebuild::Produce const& produce_;
    std::size_t const entry_;
    zip_t& in_;
    zip_stat_t const st_;
    std::exception_ptr& failure_;
    zip_error_t error_;
    Bytes content_;
    zip_uint64_t at_ = 0;
    bool made_ = false;
};

ZipSourcePtr deferred_source(ZipRebuild::Produce const& produce, std::size_t entry, zip_t& in,
                             zip_stat_t const& st, std::exception_ptr& failure)
{
    auto* self = new DeferredSource(produce, entry, in, st, failure);
    zip_error_t error;
    zip_error_init(&error);
    ZipSourcePtr src{zip_source_function_create(&DeferredSource::call, self, &error)};
    zip_error_fini(&error);
    if (!src) {
        delete self;
        throw std::bad_alloc();
    }
    return src;  // frees `self` when it is freed
}

// Adds the entry under its own name and the source entry's method, and nothing else of
// its header: times, owners and the system it came from are metadata. A new entry has no
// extra fields and no comment; its time becomes the fixed one and its attributes those of
// an ordinary file (or folder) on Unix unless `mode` gives others.
void add_entry(std::string const& name, zip_uint16_t method, unsigned mode, ZipSourcePtr src,
               zip_t& out)
{
    auto const added = zip_file_add(&out, name.c_str(), src.get(), ZIP_FL_ENC_GUESS);
    if (added < 0) {
        fail(zip_strerror(&out));
    }
    src.release();  // the archive owns it now
    auto const to = static_cast<zip_uint64_t>(added);
    check(zip_set_file_compression(&out, to, method, method == ZIP_CM_DEFLATE ? DEFLATE_LEVEL : 0),
          out);
    check(zip_file_set_dostime(&out, to, DOS_TIME, DOS_DATE, 0), out);
    if (mode == 0) {
        mode = name.ends_with('/') ? S_IFDIR | 0755 : S_IFREG | 0644;
    }
    check(zip_file_set_external_attributes(&out, to, 0, ZIP_OPSYS_UNIX,
                                           static_cast<zip_uint32_t>(mode) << 16),
          out);
}

}  // namespace

ZipRebuild::ZipRebuild(std::function<ZipPtr()> open, std::uint64_t archive_size,
                       std::uint64_t read_total)
    : zip_(open()), read_left_(read_total)
{
    if (!zip_) {
        fail("cannot open the archive");
    }
    names_ = entry_names(*zip_);
    stats_.reserve(names_.size());
    for (zip_uint64_t i = 0; i < names_.size(); ++i) {
        stats_.push_back(stat_entry(*zip_, i));
    }
    check_entries_fit(stats_, archive_size);
}

ZipRebuild::~ZipRebuild() = default;

Bytes ZipRebuild::read(std::size_t entry, std::uint64_t limit)
{
    auto const& st = stats_.at(entry);
    if (st.size > limit || st.size > read_left_) {
        throw ZipTooLarge();
    }
    read_left_ -= st.size;
    return read_entry(*zip_, st);
}

void ZipRebuild::keep(std::size_t entry, unsigned mode)
{
    check_copyable(stats_.at(entry));
    steps_.push_back({entry, std::nullopt, false, false, mode});
}

void ZipRebuild::replace(std::size_t entry, Bytes content, bool stored, unsigned mode)
{
    check_copyable(stats_.at(entry));
    steps_.push_back({entry, std::move(content), false, stored, mode});
}

void ZipRebuild::defer(std::size_t entry, bool stored, unsigned mode)
{
    check_copyable(stats_.at(entry));
    steps_.push_back({entry, std::nullopt, true, stored, mode});
}

void ZipRebuild::write(int fd, Produce const& produce)
{
    std::exception_ptr failure;
    FileZip out{fd};
    for (auto const& step : steps_) {
        check_stop();
        auto const& st = stats_[step.entry];
        bool const edited = step.content || step.deferred;
        add_entry(names_[step.entry], edited && step.stored ? ZIP_CM_STORE : st.comp_method,
                  step.mode,
                  step.deferred  ? deferred_source(produce, step.entry, *zip_, st, failure)
                  : step.content ? buffer_source(*step.content)
                                 : raw_source(out.zip(), *zip_, st.index),
                  out.zip());
    }
    try {
        out.close();
    } catch (...) {
        if (failure) {
            std::rethrow_exception(failure);  // what the entry's maker threw, not libzip's word
        }
        throw;
    }
}

}  // namespace korvello::support
