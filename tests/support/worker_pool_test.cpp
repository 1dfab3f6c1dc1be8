// The shared pool: results come back in input order whatever order the work finishes in,
// and a batch never has more than its window of items under way.
#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace korvello::support {
namespace {

TEST(WorkerPool, ABatchKeepsItsOrderWhenItsFilesFinishOutOfOrder)
{
    WorkerPool pool{2};
    // Item 0 finishes only after item 3 has: the first file of a batch is its largest.
    std::promise<void> third_done;
    auto const released = third_done.get_future().share();
    std::mutex mutex;
    std::vector<std::size_t> finished, delivered;
    pool.map_ordered(
        8,
        [&](std::size_t i) {
            if (i == 0) {
                released.wait();
            }
            std::lock_guard lock{mutex};
            finished.push_back(i);
            if (i == 3) {
                third_done.set_value();
            }
            return i * 10;
        },
        [&](std::size_t i, std::size_t result) {
            EXPECT_EQ(result, i * 10);
            delivered.push_back(i);
        });
    EXPECT_NE(finished.front(), 0u);
    EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(WorkerPool, HoldsNoMoreThanItsWindowUndelivered)
{
    WorkerPool pool{2};
    std::atomic<int> undelivered{0};
    int most = 0;
    pool.map_ordered(
        200,
        [&](std::size_t) {
            ++undelivered;
            return 0;
        },
        [&](std::size_t, int) {
            most = std::max(most, undelivered.load());
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // a slow consumer
            --undelivered;
        });
    EXPECT_LE(most, 4);
}

TEST(WorkerPool, OverlappingBatchesShareTheWorkersAndAFailingConsumerStopsItsOwn)
{
    WorkerPool pool{2};
    std::atomic<int> ran{0};
    std::vector<int> other;
    std::thread second{[&] {
        pool.map_ordered(
            50, [&](std::size_t i) { return static_cast<int>(i); },
            [&](std::size_t, int r) { other.push_back(r); });
    }};
    EXPECT_THROW(pool.map_ordered(
                     100,
                     [&](std::size_t) {
                         ++ran;
                         return 0;
                     },
                     [&](std::size_t i, int) {
                         if (i == 5) {
                             throw std::runtime_error("stop");
                         }
                     }),
                 std::runtime_error);
    second.join();
    EXPECT_LT(ran, 100);  // nothing started past the window after the throw
    EXPECT_EQ(other.size(), 50u);
    EXPECT_EQ(pool.run([] { return 42; }), 42);
}

}  // namespace
}  // namespace korvello::support
