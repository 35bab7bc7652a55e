// The method worker pool: a submitter never waits, slow jobs never hold up a quick one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/bus/worker_pool.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace std::chrono_literals;

TEST(WorkerPool, QuickJobRunsWhileManySlowJobsBlock) {
    bus::WorkerPool pool;
    std::latch release(1);
    std::atomic<int> started {0}, finished {0};
    constexpr int kSlow = 50;
    for (int i = 0; i < kSlow; ++i)
        pool.Submit([&] {
            ++started;
            release.wait();
            ++finished;
        });
    // Every slow job is running at once: none waits for another to end.
    EXPECT_TRUE(test::WaitFor([&] { return started.load() == kSlow; }, 10s));

    std::promise<void> quick;
    pool.Submit([&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finished.load(), 0);

    release.count_down();
    EXPECT_TRUE(test::WaitFor([&] { return finished.load() == kSlow; }, 10s));
}

TEST(WorkerPool, ReusesIdleThreadsAndLetsThemEnd) {
    bus::WorkerPool pool(1s);
    for (int i = 0; i < 20; ++i) {
        std::promise<void> done;
        pool.Submit([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        // Once the thread is back waiting, the next call must reuse it.
        ASSERT_TRUE(test::WaitFor([&] { return pool.Idle() == 1; }, 10s));
    }
    EXPECT_EQ(pool.Threads(), 1u);
    EXPECT_TRUE(test::WaitFor([&] { return pool.Threads() == 0; }, 10s));

    // After the idle threads ended, new work still runs.
    std::promise<void> again;
    pool.Submit([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, ThrowingJobEndsOnlyItself) {
    bus::WorkerPool pool;
    pool.Submit([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    pool.Submit([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

// A caller's flood takes at most its lane's share of the threads and the pool at most its
// limit; what does not fit queues, and another lane still gets a thread at once.
TEST(WorkerPool, LanesShareBoundedThreads) {
    bus::WorkerPool pool(bus::PoolLimits {.max_threads = 6, .per_lane = 2, .warm = 1});
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> running;
    int total = 0, most_total = 0, most_in_a_lane = 0;
    bool released = false;
    auto slow = [&](const std::string& lane) {
        return [&, lane] {
            std::unique_lock lk(mu);
            most_in_a_lane = std::max(most_in_a_lane, ++running[lane]);
            most_total = std::max(most_total, ++total);
            cv.notify_all();
            cv.wait(lk, [&] { return released; });
            --running[lane];
            --total;
        };
    };
    for (int i = 0; i < 20; ++i) pool.Submit("flood", slow("flood"));
    for (int i = 0; i < 20; ++i) pool.Submit("other", slow("other"));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return total == 4; }));
    }
    EXPECT_EQ(pool.Queued(), 36u);
    EXPECT_LE(pool.Threads(), 6u);

    std::promise<void> quick;
    pool.Submit("third", [&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(10s), std::future_status::ready) << "a new caller waits for nobody";

    {
        std::lock_guard lk(mu);
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(test::WaitFor(
        [&] {
            std::lock_guard lk(mu);
            return pool.Queued() == 0 && total == 0;
        },
        10s));
    std::lock_guard lk(mu);
    EXPECT_EQ(most_in_a_lane, 2);
    EXPECT_EQ(most_total, 4);
    EXPECT_LE(pool.Threads(), 6u);
}

// Callers that each wait for their reply before the next call, as bus clients do: the pool
// keeps about one thread per caller instead of growing to its limit, and once they stop
// the extra threads end.
TEST(WorkerPool, SteadyCallersDoNotGrowThePoolToItsLimit) {
    bus::WorkerPool pool(bus::PoolLimits {.max_threads = 64, .per_lane = 8, .warm = 1, .idle_limit = 500ms});
    constexpr int kCallers = 4;
    constexpr int kCalls = 1500;
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&pool, c] {
            const std::string lane = "caller" + std::to_string(c);
            for (int i = 0; i < kCalls; ++i) {
                std::promise<void> replied;
                pool.Submit(lane, [&] {
                    replied.set_value();
                    bus::WorkerPool::JobFinishing();
                });
                replied.get_future().wait();
            }
        });
    }
    std::size_t most = 0;
    std::atomic<bool> done {false};
    std::thread watch([&] {
        while (!done) {
            most = std::max(most, pool.Threads());
            std::this_thread::sleep_for(1ms);
        }
    });
    for (auto& t : callers) t.join();
    done = true;
    watch.join();
    most = std::max(most, pool.Threads());
    // Wake-ups that lag on a loaded machine may add a few; the fault grew it to the limit.
    EXPECT_LE(most, 8u * kCallers) << "threads grew with the number of calls, not of callers";
    EXPECT_TRUE(test::WaitFor([&] { return pool.Threads() <= 1; }, 10s)) << pool.Threads() << " threads left";
}
