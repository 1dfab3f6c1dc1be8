// One set of worker threads, sized to the machine, shared by everything that cleans files:
// a batch runs on every core, and overlapping batches share the cores instead of each
// taking all of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace korvello::support {

class WorkerPool {
  public:
    // `workers` threads; 0 means one per core.
    explicit WorkerPool(unsigned workers = 0)
    {
        if (workers == 0) {
            workers = std::max(1u, std::thread::hardware_concurrency());
        }
        threads_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }
    // Runs what is queued, then joins the workers.
    ~WorkerPool()
    {
        {
            std::lock_guard lock{mutex_};
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
    }
    WorkerPool(WorkerPool const&) = delete;
    WorkerPool& operator=(WorkerPool const&) = delete;

    // The pool of the process, one worker per core.
    static WorkerPool& shared()
    {
        static WorkerPool pool;
        return pool;
    }

    std::size_t size() const noexcept { return threads_.size(); }

    // Runs `hook` on each worker that has had no job for a second since its last one: for
    // what a thread can only do for itself (giving back its allocator's memory).
    void when_idle(std::function<void()> hook)
    {
        std::lock_guard lock{mutex_};
        idle_ = std::move(hook);
    }

    // Runs `work(i)` for i in [0, count) on the workers and hands each result to
    // `deliver(i, result)` on the calling thread, in the order of i, as soon as it and every
    // earlier one are done. At most twice as many items as there are workers are started
    // and not yet delivered, so a batch of any length holds a bounded amount at once.
    // `work` must not throw; if `deliver` throws, the items already started finish first.
    template <typename Work, typename Deliver>
    void map_ordered(std::size_t count, Work work, Deliver deliver)
    {
        std::size_t taken = 0;
        map_stream(
            [&]() -> std::optional<std::size_t> {
                return taken < count ? std::optional{taken++} : std::nullopt;
            },
            [&](std::size_t& i) { return work(i); }, deliver);
    }

    // The same for items that `next()` makes on the calling thread, one at a time, until it
    // returns nothing: `work(item)` runs on a worker, which then destroys the item. `next`
    // may throw; the items already started finish first.
    template <typename Next, typename Work, typename Deliver>
    void map_stream(Next next, Work work, Deliver deliver)
    {
        using Item = typename decltype(next())::value_type;
        using Result = decltype(work(std::declval<Item&>()));
        std::size_t const window = 2 * size();
        std::mutex mutex;
        std::condition_variable done;
        std::map<std::size_t, Result> finished;
        std::size_t started = 0;
        std::size_t running = 0;
        bool exhausted = false;
        auto const start = [&](std::size_t i, Item item) {
            ++running;
            // Shared only to fit in a std::function; the worker holds the one reference.
            submit([&, i, held = std::make_shared<Item>(std::move(item))]() mutable {
                Result r = work(*held);
                held.reset();
                std::lock_guard lock{mutex};
                finished.emplace(i, std::move(r));
                --running;
                done.notify_all();
            });
        };
        std::unique_lock lock{mutex};
        // Whatever happens to the caller, no started item may outlive this frame.
        struct Drain {
            std::unique_lock<std::mutex>& lock;
            std::condition_variable& done;
            std::size_t& running;
            ~Drain()
            {
                if (!lock.owns_lock()) {
                    lock.lock();
                }
                done.wait(lock, [&] { return running == 0; });
            }
        } drain{lock, done, running};
        for (std::size_t next_out = 0;; ++next_out) {
            while (!exhausted && started < next_out + window) {
                lock.unlock();
                auto item = next();
                lock.lock();
                if (!item) {
                    exhausted = true;
                } else {
                    start(started++, std::move(*item));
                }
            }
            if (next_out == started) {
                return;
            }
            done.wait(lock, [&] { return finished.count(next_out) != 0; });
            auto node = finished.extract(next_out);
            lock.unlock();
            deliver(next_out, std::move(node.mapped()));
            lock.lock();
        }
    }

    // Runs `work()` on a worker and returns its result to the caller, which waits for it.
    template <typename Work> auto run(Work work) -> decltype(work())
    {
        using Result = decltype(work());
        std::optional<Result> result;
        map_ordered(
            1, [&](std::size_t) { return work(); },
            [&](std::size_t, Result r) { result.emplace(std::move(r)); });
        return std::move(*result);
    }

    // Runs `work(i)` for every i in [0, count) on the workers and on the calling thread
    // together, and returns once all are done. The caller takes items too, so a task that
    // itself runs a batch here (a document inside a document) never waits on workers that
    // are all waiting on it. `work` must not throw.
    template <typename Work> void for_each_helping(std::size_t count, Work work)
    {
        struct Batch {
            std::atomic<std::size_t> next{0};
            std::size_t count = 0;
            std::mutex mutex;
            std::condition_variable done;
            std::size_t finished = 0;
            Work* work = nullptr;  // touched only while an item is unfinished
        };
        auto batch = std::make_shared<Batch>();
        batch->count = count;
        batch->work = &work;
        // A helper that starts after the batch is over finds no item and leaves.
        auto const take = [](Batch& b) {
            for (std::size_t i; (i = b.next.fetch_add(1)) < b.count;) {
                (*b.work)(i);
                std::lock_guard lock{b.mutex};
                if (++b.finished == b.count) {
                    b.done.notify_all();
                }
            }
        };
        for (std::size_t h = 1; h < std::min(count, size() + 1); ++h) {
            submit([batch, take] { take(*batch); });
        }
        take(*batch);
        std::unique_lock lock{batch->mutex};
        batch->done.wait(lock, [&] { return batch->finished == batch->count; });
    }

  private:
    void submit(std::function<void()> job)
    {
        {
            std::lock_guard lock{mutex_};
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    void work()
    {
        bool worked = false;  // since the idle hook last ran
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock{mutex_};
                auto const ready = [&] { return stopping_ || !jobs_.empty(); };
                if (worked && idle_ && !ready() &&
                    !ready_.wait_for(lock, std::chrono::seconds{1}, ready)) {
                    auto hook = idle_;
                    lock.unlock();
                    hook();
                    worked = false;
                    continue;
                }
                ready_.wait(lock, ready);
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
            worked = true;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::function<void()> idle_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace korvello::support
