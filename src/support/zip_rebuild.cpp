#include "support/zip_rebuild.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>

namespace korvello::support {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<std::uint8_t const>;

constexpr int DEFLATE_LEVEL = 6;  // zlib's default level; libzip's own default is 9
constexpr std::size_t CHUNK = 64 << 10;
constexpr unsigned MAX_WORKERS = 4;
// Below this much to re-encode, starting threads costs more than sharing the work saves.
constexpr zip_uint64_t THREADED_MIN = 256 << 10;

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

// Streams an entry's content to `sink` one chunk at a time. A part that inflates past the
// size the archive declares fails at once; libzip checks the CRC at the end.
template <class Sink> void read_entry(zip_t& zip, zip_stat_t const& st, Bytes& buffer, Sink&& sink)
{
    ZipFilePtr file{zip_fopen_index(&zip, st.index, 0)};
    if (!file) {
        fail(zip_strerror(&zip));
    }
    std::uint64_t total = 0;
    while (true) {
        auto const n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            damaged();
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > st.size) {
            damaged();
        }
        sink(ByteView{buffer.data(), static_cast<std::size_t>(n)});
    }
    if (total != st.size) {
        damaged();
    }
}

// Raw deflate (no zlib header), as ZIP stores it.
class Deflater {
  public:
    Deflater()
    {
        if (deflateInit2(&z_, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            fail("cannot start deflate");
        }
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(Deflater const&) = delete;
    Deflater& operator=(Deflater const&) = delete;

    void add(ByteView in, Bytes& out) { run(in, out, Z_NO_FLUSH); }
    void finish(Bytes& out) { run({}, out, Z_FINISH); }

  private:
    // Deflates through a small scratch buffer so that `out` grows only by what comes
    // out, within the room reserved for it.
    void run(ByteView in, Bytes& out, int flush)
    {
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        int status = Z_OK;
        do {
            z_.next_out = scratch_.data();
            z_.avail_out = static_cast<uInt>(scratch_.size());
            status = deflate(&z_, flush);
            if (status == Z_STREAM_ERROR) {
                fail("deflate failed");
            }
            out.insert(out.end(), scratch_.data(), z_.next_out);
        } while (z_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }

    std::array<Bytef, 64 << 10> scratch_;
    z_stream z_{};
};

// One entry's bytes as they go into the new archive.
struct Part {
    Bytes data;  // deflated anew, or stored as read
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    bool deflated = false;
};

Part recode(zip_t& zip, zip_uint64_t index, std::atomic<bool> const& stopping)
{
    auto const st = stat_entry(zip, index);
    Part part;
    part.size = st.size;
    part.deflated = st.comp_method == ZIP_CM_DEFLATE;
    // Deflated anew it comes out about as large as it went in; the archive holds it, so
    // that much fits in memory.
    part.data.reserve(st.comp_size + st.comp_size / 64 + 1024);
    std::optional<Deflater> deflater;
    if (part.deflated) {
        deflater.emplace();
    }
    Bytes buffer(CHUNK);
    read_entry(zip, st, buffer, [&](ByteView chunk) {
        if (stopping) {
            fail("stopped");
        }
        if (deflater) {
            deflater->add(chunk, part.data);
        } else {
            part.data.insert(part.data.end(), chunk.begin(), chunk.end());
        }
    });
    if (deflater) {
        deflater->finish(part.data);
    }
    part.crc = st.crc;  // the content read matches it: libzip checks at the end
    return part;
}

// Re-encodes the entries copied unchanged on worker threads, a few entries ahead of the
// writer: the cores share the deflating while memory holds only the parts in flight.
// Small packages are re-encoded on the writer's own thread, one part at a time.
class Recoder {
  public:
    Recoder(std::function<ZipPtr()> const& open, std::vector<zip_uint64_t> entries)
        : entries_(std::move(entries)), slots_(entries_.size())
    {
        // Opened here, before any worker starts: opening converts DOS times through the C
        // library's time zone state, which is best left to one thread.
        auto const reopen = [&] {
            archives_.push_back(open());
            if (!archives_.back()) {
                fail("cannot reopen the archive");
            }
        };
        reopen();
        zip_uint64_t total = 0;  // each term capped, so lying sizes cannot overflow it
        for (auto const index : entries_) {
            zip_stat_t st;
            if (zip_stat_index(archives_[0].get(), index, 0, &st) == 0 &&
                (st.valid & ZIP_STAT_SIZE)) {
                total += std::min(st.size, THREADED_MIN);
            }
        }
        if (total < THREADED_MIN) {
            return;
        }
        auto const cores = std::max(1u, std::thread::hardware_concurrency());
        auto const count = std::min<std::size_t>({MAX_WORKERS, cores, entries_.size()});
        window_ = count;
        horizon_ = window_;
        while (archives_.size() < count) {
            reopen();
        }
        try {
            for (std::size_t i = 0; i < count; ++i) {
                workers_.emplace_back([this, i] { work(*archives_[i]); });
            }
        } catch (std::system_error const&) {
            stop();
            fail("cannot start a worker");  // a system_error here would read as a write error
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Recoder() { stop(); }
    Recoder(Recoder const&) = delete;
    Recoder& operator=(Recoder const&) = delete;

    // Blocks until the task's part is ready; rethrows the failure it met.
    Part const& wait(std::size_t task)
    {
        if (workers_.empty() && !slots_[task].ready) {
            slots_[task] = run(*archives_[0], task);
        }
        std::unique_lock lock{mutex_};
        if (horizon_ <= task) {
            horizon_ = task + 1;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return slots_[task].ready; });
        if (slots_[task].error) {
            std::rethrow_exception(slots_[task].error);
        }
        return *slots_[task].part;
    }

    // The writer is done with the task's part: free it and let the workers move on.
    void release(std::size_t task)
    {
        std::lock_guard lock{mutex_};
        slots_[task].part.reset();
        horizon_ = std::max(horizon_, task + 1 + window_);
        changed_.notify_all();
    }

    void note_failure(std::exception_ptr error)
    {
        std::lock_guard lock{mutex_};
        if (!failure_) {
            failure_ = std::move(error);
        }
    }
    std::exception_ptr failure()
    {
        std::lock_guard lock{mutex_};
        return failure_;
    }

  private:
    struct Slot {
        std::optional<Part> part;
        std::exception_ptr error;
        bool ready = false;
    };

    void work(zip_t& zip)
    {
        std::unique_lock lock{mutex_};
        while (true) {
            changed_.wait(lock,
                          [&] { return stop_ || next_ >= slots_.size() || next_ < horizon_; });
            if (stop_ || next_ >= slots_.size()) {
                return;
            }
            auto const task = next_++;
            lock.unlock();
            auto done = run(zip, task);
            lock.lock();
            slots_[task] = std::move(done);
            changed_.notify_all();
        }
    }

    Slot run(zip_t& zip, std::size_t task)
    {
        Slot done;
        try {
            done.part = recode(zip, entries_[task], stopping_);
        } catch (...) {
            done.error = std::current_exception();
        }
        done.ready = true;
        return done;
    }

    void stop() noexcept
    {
        {
            std::lock_guard lock{mutex_};
            stop_ = true;
        }
        stopping_ = true;
        changed_.notify_all();
        for (auto& worker : workers_) {
            worker.join();
        }
        workers_.clear();
    }

    std::vector<zip_uint64_t> const entries_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t window_ = 1;   // parts ready or under way, ahead of the one being written
    std::size_t next_ = 0;     // the next task a worker takes
    std::size_t horizon_ = 0;  // tasks below this may start
    bool stop_ = false;
    std::atomic<bool> stopping_{false};
    std::exception_ptr failure_;
    std::vector<ZipPtr> archives_;      // one per worker: a zip_t is not thread-safe
    std::vector<std::thread> workers_;  // declared last: joined before the rest goes
};

// A libzip source over one recoded part, handed over as is: libzip copies a part that
// says it is deflated without touching it, and checks the CRC of a stored one.
class RecodedSource {
  public:
    static ZipSourcePtr create(Recoder& recoder, std::size_t task)
    {
        auto self = std::make_unique<RecodedSource>(recoder, task);
        ZipSourcePtr src{zip_source_function_create(&callback, self.get(), nullptr)};
        if (!src) {
            throw std::bad_alloc();
        }
        self.release();  // freed by its source's ZIP_SOURCE_FREE
        return src;
    }

    RecodedSource(Recoder& recoder, std::size_t task) : recoder_(recoder), task_(task)
    {
        zip_error_init(&error_);
    }
    ~RecodedSource() { zip_error_fini(&error_); }
    RecodedSource(RecodedSource const&) = delete;
    RecodedSource& operator=(RecodedSource const&) = delete;

  private:
    static zip_int64_t callback(void* self, void* data, zip_uint64_t len,
                                zip_source_cmd_t cmd) noexcept
    {
        auto* source = static_cast<RecodedSource*>(self);
        try {
            return source->command(data, len, cmd);
        } catch (...) {  // nothing may cross back into libzip; the writer rethrows it
            source->recoder_.note_failure(std::current_exception());
            zip_error_set(&source->error_, ZIP_ER_INTERNAL, 0);
            return -1;
        }
    }

    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
            if (!st) {
                return -1;
            }
            if (!stat_) {  // asked again once the part is released
                auto const& part = recoder_.wait(task_);
                zip_stat_t s;
                zip_stat_init(&s);
                s.size = part.size;
                s.comp_size = part.data.size();
                s.crc = part.crc;
                s.comp_method = part.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
                s.encryption_method = ZIP_EM_NONE;
                s.valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                          ZIP_STAT_ENCRYPTION_METHOD;
                stat_ = s;
            }
            *st = *stat_;
            return sizeof(*st);
        }
        case ZIP_SOURCE_OPEN:
            part_ = &recoder_.wait(task_);
            pos_ = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto const n = std::min<std::uint64_t>(len, part_->data.size() - pos_);
            if (n > 0) {
                std::memcpy(data, part_->data.data() + pos_, n);
            }
            pos_ += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            part_ = nullptr;
            recoder_.release(task_);
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, len);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_READABLE;
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    Recoder& recoder_;
    std::size_t const task_;
    Part const* part_ = nullptr;
    std::uint64_t pos_ = 0;
    std::optional<zip_stat_t> stat_;
    zip_error_t error_;
};

void copy_extra_fields(zip_t& in, zip_uint64_t from, zip_t& out, zip_uint64_t to, zip_flags_t where)
{
    auto const count = zip_file_extra_fields_count(&in, from, where);
    if (count < 0) {
        fail(zip_strerror(&in));
    }
    for (zip_uint16_t k = 0; k < static_cast<zip_uint16_t>(count); ++k) {
        zip_uint16_t id = 0;
        zip_uint16_t len = 1;  // left alone on failure; an empty field comes back as null
        auto const* field = zip_file_extra_field_get(&in, from, k, &id, &len, where);
        if (!field && len != 0) {
            fail(zip_strerror(&in));
        }
        check(zip_file_extra_field_set(&out, to, id, ZIP_EXTRA_FIELD_NEW, field, len, where), out);
    }
}

// Adds the entry under its own name and carries its header fields over.
void add_entry(zip_t& in, zip_stat_t const& st, std::string const& name, ZipSourcePtr src,
               bool recoded, zip_t& out)
{
    auto const added = zip_file_add(&out, name.c_str(), src.get(), ZIP_FL_ENC_GUESS);
    if (added < 0) {
        fail(zip_strerror(&out));
    }
    src.release();  // the archive owns it now
    auto const to = static_cast<zip_uint64_t>(added);
    if (st.comp_method == ZIP_CM_STORE) {
        check(zip_set_file_compression(&out, to, ZIP_CM_STORE, 0), out);
    } else if (!recoded) {  // a recoded part arrives deflated already
        check(zip_set_file_compression(&out, to, ZIP_CM_DEFLATE, DEFLATE_LEVEL), out);
    }
    check(zip_file_set_mtime(&out, to, st.mtime, 0), out);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    check(zip_file_get_external_attributes(&in, st.index, 0, &opsys, &attributes), in);
    check(zip_file_set_external_attributes(&out, to, 0, opsys, attributes), out);
    copy_extra_fields(in, st.index, out, to, ZIP_FL_LOCAL);
    copy_extra_fields(in, st.index, out, to, ZIP_FL_CENTRAL);
    zip_uint32_t comment_len = 0;
    char const* comment = zip_file_get_comment(&in, st.index, &comment_len, ZIP_FL_ENC_RAW);
    if (comment && comment_len > 0) {
        check(zip_file_set_comment(&out, to, comment, static_cast<zip_uint16_t>(comment_len), 0),
              out);
    }
}

ZipSourcePtr buffer_source(Bytes const& content)
{
    ZipSourcePtr src{zip_source_buffer_create(content.data(), content.size(), 0, nullptr)};
    if (!src) {
        throw std::bad_alloc();
    }
    return src;
}

}  // namespace

ZipRebuild::ZipRebuild(std::function<ZipPtr()> open, std::uint64_t archive_size)
    : open_(std::move(open)), zip_(open_())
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
    if (st.size > limit) {
        damaged();
    }
    Bytes content;
    content.reserve(st.size);
    Bytes buffer(CHUNK);
    read_entry(*zip_, st, buffer,
               [&](ByteView chunk) { content.insert(content.end(), chunk.begin(), chunk.end()); });
    return content;
}

void ZipRebuild::keep(std::size_t entry)
{
    check_copyable(stats_.at(entry));
    steps_.push_back({entry, std::nullopt});
}

void ZipRebuild::replace(std::size_t entry, Bytes content, bool stored)
{
    check_copyable(stats_.at(entry));
    steps_.push_back({entry, std::move(content), stored});
}

void ZipRebuild::write(int fd)
{
    std::vector<zip_uint64_t> kept;
    for (auto const& step : steps_) {
        if (!step.content) {
            kept.push_back(step.entry);
        }
    }
    Recoder recoder{open_, std::move(kept)};
    FileZip out{fd};
    std::size_t task = 0;
    for (auto const& step : steps_) {
        auto const& st = stats_[step.entry];
        auto const& name = names_[step.entry];
        if (step.content) {
            auto header = st;
            if (step.stored) {
                header.comp_method = ZIP_CM_STORE;
            }
            add_entry(*zip_, header, name, buffer_source(*step.content), false, out.zip());
        } else {
            add_entry(*zip_, st, name, RecodedSource::create(recoder, task++), true, out.zip());
        }
    }
    try {
        out.close();
    } catch (std::system_error const&) {
        throw;
    } catch (std::runtime_error const&) {
        if (auto const failure = recoder.failure()) {
            std::rethrow_exception(failure);  // the entry's own reason, not libzip's summary
        }
        throw;
    }
}

}  // namespace korvello::support
