#include "support/zip_rebuild.h"

#include "support/stop.h"

#include <sys/stat.h>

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
    steps_.push_back({entry, std::nullopt, false, mode});
}

void ZipRebuild::replace(std::size_t entry, Bytes content, bool stored, unsigned mode)
{
    check_copyable(stats_.at(entry));
    steps_.push_back({entry, std::move(content), stored, mode});
}

void ZipRebuild::write(int fd)
{
    FileZip out{fd};
    for (auto const& step : steps_) {
        check_stop();
        auto const& st = stats_[step.entry];
        add_entry(names_[step.entry], step.content && step.stored ? ZIP_CM_STORE : st.comp_method,
                  step.mode,
                  step.content ? buffer_source(*step.content)
                               : raw_source(out.zip(), *zip_, st.index),
                  out.zip());
    }
    out.close();
}

}  // namespace korvello::support
