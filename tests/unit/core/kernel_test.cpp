/*
 * Covers small shared building blocks: Guarded serialises access to one value, ManualClock gives
 * test-controlled monotonic and wall time, WorkerPool runs posted tasks on its own threads, and
 * Result and Status carry a failure message.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "core/worker_pool.hpp"

namespace vt {
namespace {

// Four threads doing 10000 increments each reach 40000 only if every with call runs under the
// lock; lock() also gives a handle through which the value is written directly.
TEST(Guarded, ConcurrentUpdatesAreNotLost) {
    Guarded<int> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) counter.with([](int& v) { ++v; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.snapshot(), 40000);
    *counter.lock() = 7;
    EXPECT_EQ(counter.snapshot(), 7);
}

TEST(ManualClock, MovesOnlyWhenTold) {
    ManualClock clock;
    auto mono = clock.monotonic();
    auto wall = clock.wall();
    EXPECT_EQ(clock.monotonic(), mono);
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(clock.monotonic() - mono, std::chrono::milliseconds(1500));
    EXPECT_EQ(clock.wall() - wall, std::chrono::milliseconds(1500));
    // The wall clock jumping back leaves the monotonic clock alone.
    clock.set_wall(wall - std::chrono::hours(2));
    EXPECT_EQ(clock.monotonic() - mono, std::chrono::milliseconds(1500));
    EXPECT_EQ(clock.wall(), wall - std::chrono::hours(2));
}

// The pool is destroyed at the end of the block and the count is read after it, so destruction
// must wait for all 1000 queued tasks.
TEST(WorkerPool, RunsEveryPostedTaskBeforeStopping) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(2);
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.post([&] { ran.fetch_add(1); }));
    }
    EXPECT_EQ(ran.load(), 1000);
}

// If post ran a task inline, the task would see the caller's thread id and leave the flag false.
TEST(WorkerPool, TasksRunOffTheCallingThread) {
    std::atomic<bool> other_thread{false};
    {
        WorkerPool pool(1);
        auto caller = std::this_thread::get_id();
        pool.post([&] { other_thread = std::this_thread::get_id() != caller; });
    }
    EXPECT_TRUE(other_thread.load());
}

TEST(Result, CarriesTheMessage) {
    Result<int> r = fail("Chat heads are off.");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Chat heads are off.");
    Status s = ok();
    EXPECT_TRUE(s);
}

}  // namespace
}  // namespace vt
