/*
 * Cleans the members of a ZIP container in parallel on the shared worker pool: each task opens its
 * own reader of the input, checks the member's declared size, inflates it into a memory file and
 * passes it to clean_member. InFlight caps the bytes being read and cleaned at once, through a
 * Share held for each member. clean_zip_members gathers every result in member order, while
 * stream_zip_members hands results in order to a consumer thread and keeps workers a bounded
 * distance ahead of it.
 */
#include "metadata/zip_members.h"

#include "metadata/families.h"
#include "support/stop.h"
#include "support/worker_pool.h"
#include "support/zip_rebuild.h"

#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvello::metadata {
namespace {

zip_stat_t stat_member(zip_t& zip, zip_uint64_t index, std::string const& name,
                       char const* container)
{
    zip_stat_t st;
    zip_stat_init(&st);
    // A member whose size libzip cannot report is treated as damage, not refused as too large.
    if (zip_stat_index(&zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        throw support::ZipRebuild::Damaged();
    }
    // Only the declared size is tested here; read_member then holds the inflated data to exactly
    // that size.
    if (st.size > MAX_MEMBER) {
        throw ProcessingError("Could not clean " + name +
                              " inside this file: it is too large to clean inside " + container +
                              ".");
    }
    return st;
}

// The member inflated into a memory file of its own, checked against its declared size
// (and, by libzip, its checksum).
support::Fd read_member(zip_t& zip, zip_stat_t const& st)
{
    support::ZipFilePtr file{zip_fopen_index(&zip, st.index, 0)};
    if (!file) {
        throw support::ZipRebuild::Damaged();
    }
    auto fd = member_file();
    // Inflates in 256 KiB chunks, checking for a stop before each read.
    Bytes chunk(std::size_t{256} << 10);
    std::uint64_t total = 0;
    while (true) {
        support::check_stop();
        auto const n = zip_fread(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            throw support::ZipRebuild::Damaged();  // a bad checksum among them
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        // Data running past its declared size is damage, and stopping here keeps a member that
        // understates its size from growing past MAX_MEMBER in memory.
        if (total > st.size) {
            throw support::ZipRebuild::Damaged();
        }
        if (!support::write_all(fd.get(), {chunk.data(), static_cast<std::size_t>(n)})) {
            throw OutputError(errno);
        }
    }
    // Short data is damage too, so a returned file holds exactly st.size bytes.
    if (total != st.size) {
        throw support::ZipRebuild::Damaged();
    }
    return fd;
}

}  // namespace

InFlight::Share::Share(InFlight& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes)
{
    std::unique_lock lock{budget_.mutex_};
    // An empty budget always admits, so a member above the cap still runs, alone; with 400 MiB in
    // use, a 200 MiB member waits until at least 88 MiB are freed.
    budget_.freed_.wait(lock, [&] {
        return budget_.used_ == 0 || budget_.used_ + bytes_ <= MAX_MEMBERS_IN_FLIGHT;
    });
    budget_.used_ += bytes_;
}

InFlight::Share::~Share()
{
    {
        std::lock_guard lock{budget_.mutex_};
        budget_.used_ -= bytes_;
    }
    // Notified after unlocking; every waiter checks its own size, so all are woken rather than
    // one.
    budget_.freed_.notify_all();
}

// Cleans one member through its own reader of the container.
class MemberCleaner {
  public:
    MemberCleaner(Input const& input, char const* container)
        : input_(input), container_(container), context_(MemberContext::current()),
          deadline_(support::Deadline::current())
    {
    }

    MemberResult operator()(std::pair<std::size_t, std::string> const& member)
    {
        MemberResult result;
        try {
            MemberScope const scope{context_};
            // The pool thread runs under the deadline captured from the container's caller.
            support::Deadline const on_behalf{deadline_};  // the container's, not the pool's
            // Each call opens its own reader, so concurrent tasks never share a zip_t.
            auto const zip = open_zip(input_);
            if (!zip) {
                throw support::ZipRebuild::Damaged();
            }
            auto const& [index, name] = member;
            auto const st = stat_member(*zip, index, name, container_);
            // Taken before inflating and released at the end of the try block, so it covers both
            // the read and the clean.
            InFlight::Share const share{in_flight_, st.size};
            result.clean = clean_member(name, read_member(*zip, st), st.size);
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    }

    auto deadline() const noexcept { return deadline_; }

  private:
    Input const& input_;
    char const* const container_;
    MemberContext const context_;
    std::optional<support::Clock::time_point> const deadline_;
    // One budget per cleaner, so the cap spans the members of one container.
    InFlight in_flight_;
};

std::vector<MemberResult>
clean_zip_members(Input const& input,
                  std::vector<std::pair<std::size_t, std::string>> const& members,
                  char const* container)
{
    std::vector<MemberResult> results(members.size());
    MemberCleaner clean{input, container};
    support::WorkerPool::shared().for_each_helping(
        members.size(), [&](std::size_t i) { results[i] = clean(members[i]); });
    return results;
}

void stream_zip_members(
    Input const& input, std::vector<std::pair<std::size_t, std::string>> const& members,
    char const* container,
    std::function<void(std::function<MemberResult()> const& next)> const& consume)
{
    MemberCleaner clean{input, container};
    // Members are taken from the pool in their order, so the one `consume` waits for is
    // always started, and never waits for room itself.
    std::size_t const ahead = 2 * support::WorkerPool::shared().size();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<MemberResult>> ready(members.size());
    std::size_t taken = 0;
    bool over = false;  // `consume` has returned or thrown
    std::exception_ptr failure;
    std::thread consumer{[&] {
        try {
            support::Deadline const on_behalf{clean.deadline()};
            consume([&] {
                std::unique_lock lock{mutex};
                // Calling next more often than there are members throws instead of waiting
                // forever.
                if (taken == ready.size()) {
                    throw std::logic_error("no member left to take");
                }
                changed.wait(lock, [&] { return ready[taken].has_value(); });
                auto result = std::move(*ready[taken]);
                // The slot is emptied and waiters woken, so workers held back by `ahead` can
                // start.
                ready[taken++].reset();
                changed.notify_all();
                return result;
            });
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock{mutex};
        // Set under the lock so waiting workers see it; every member not yet started then returns
        // without cleaning.
        over = true;
        changed.notify_all();
    }};
    support::WorkerPool::shared().for_each_helping(members.size(), [&](std::size_t i) {
        {
            std::unique_lock lock{mutex};
            changed.wait(lock, [&] { return over || i < taken + ahead; });
            if (over) {
                return;  // nobody will take it
            }
        }
        auto result = clean(members[i]);
        std::lock_guard lock{mutex};
        ready[i] = std::move(result);
        changed.notify_all();
    });
    // Joined only after every member task has returned; member errors never reach here, since they
    // travel to consume inside their results.
    consumer.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool store_clean_member(std::string_view name)
{
    auto const ext = _ext(name);
    // Any other extension, including none, is stored.
    return ext != "bmp" && ext != "tif" && ext != "tiff" && ext != "svg" && ext != "tar";
}

}  // namespace korvello::metadata
