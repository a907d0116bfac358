#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/system_log.h"

using namespace std::chrono_literals;
using platform::MainQueue;

namespace {

class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        q.set_main_thread_here();
        q.clear_waker();
        q.drain();
    }
    void TearDown() override {
        q.clear_waker();
        while (q.drain() > 0) {
        }
    }
    MainQueue& q = platform::main_queue();
};

TEST_F(MainQueueTest, KeepsEachThreadsOrderAndNeverRunsInline) {
    std::vector<std::pair<int, int>> ran;  // touched only by blocks, on this thread
    bool inline_ran = false;
    q.async([&] {
        inline_ran = true;
        ran.emplace_back(-1, 0);
    });
    EXPECT_FALSE(inline_ran) << "async on the main thread must wait for a drain";

    constexpr int kThreads = 8, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) q.async([&ran, t, i] { ran.emplace_back(t, i); });
        });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(ran.empty());

    EXPECT_EQ(q.drain(), static_cast<std::size_t>(kThreads * kPerThread + 1));
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
    EXPECT_EQ(ran.front(), std::make_pair(-1, 0));
    std::map<int, int> next;
    for (std::size_t k = 1; k < ran.size(); ++k) {
        auto [t, i] = ran[k];
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(MainQueueTest, BlockQueuedDuringDrainWaitsForNextDrain) {
    int inner_runs = 0;
    q.async([&] { q.async([&] { ++inner_runs; }); });
    EXPECT_EQ(q.drain(), 1u);
    EXPECT_EQ(inner_runs, 0);
    EXPECT_EQ(q.pending(), 1u);
    EXPECT_EQ(q.drain(), 1u);
    EXPECT_EQ(inner_runs, 1);
}

TEST_F(MainQueueTest, ThrowingBlockIsLoggedAndOthersRun) {
    platform::SystemLogCapture log;
    bool after = false;
    q.async([] { throw std::runtime_error("block failure 41"); });
    q.async([&] { after = true; });
    EXPECT_EQ(q.drain(), 2u);
    EXPECT_TRUE(after);
    EXPECT_EQ(log.count("block failure 41"), 1u);
}

TEST_F(MainQueueTest, DrainAndRunUntilOffTheMainThreadAreRefused) {
    platform::SystemLogCapture log;
    bool ran = false;
    q.async([&] { ran = true; });
    std::size_t drained = 99;
    bool main_there = true, pumped = true;
    std::thread([&] {
        main_there = q.is_main_thread();
        drained = q.drain();
        pumped = q.run_until([] { return true; }, 10ms);
    }).join();
    EXPECT_FALSE(main_there);
    EXPECT_EQ(drained, 0u);
    EXPECT_FALSE(pumped);
    EXPECT_FALSE(ran);
    EXPECT_EQ(log.count("off the main thread"), 2u);
    EXPECT_TRUE(q.is_main_thread());
    EXPECT_EQ(q.drain(), 1u);
    EXPECT_TRUE(ran);
}

struct WakerProbe {
    MainQueue* q;
    std::atomic<int> calls{0};
    std::atomic<int> calls_with_block_pending{0};
    static void wake(void* ctx) {
        auto* p = static_cast<WakerProbe*>(ctx);
        if (p->q->pending() > 0) p->calls_with_block_pending.fetch_add(1);
        p->calls.fetch_add(1);
    }
};

TEST_F(MainQueueTest, WakerIsCalledAfterEachAppend) {
    WakerProbe probe{&q};
    q.set_waker(&WakerProbe::wake, &probe);
    q.async([] {});
    std::thread([&] {
        q.async([] {});
        q.async([] {});
    }).join();
    EXPECT_EQ(probe.calls.load(), 3);
    // The block is already in the queue when the waker runs.
    EXPECT_EQ(probe.calls_with_block_pending.load(), 3);

    q.clear_waker();
    q.async([] {});
    EXPECT_EQ(probe.calls.load(), 3);
}

// A waker context that is freed right after clear_waker(), as the script host
// closes its event-loop handle: a waker call after that would see `closed`
// (and touch freed memory under the sanitizers).
struct ClosingWaker {
    std::atomic<bool> closed{false};
    std::atomic<int> calls{0};
    std::atomic<int> calls_after_close{0};
    static void wake(void* ctx) {
        auto* w = static_cast<ClosingWaker*>(ctx);
        if (w->closed.load()) w->calls_after_close.fetch_add(1);
        for (int i = 0; i < 50; ++i) std::this_thread::yield();  // widen the window
        if (w->closed.load()) w->calls_after_close.fetch_add(1);
        w->calls.fetch_add(1);
    }
};

TEST_F(MainQueueTest, NoWakerCallRunsAfterClearWakerReturns) {
    for (int round = 0; round < 20; ++round) {
        auto* waker = new ClosingWaker;
        q.set_waker(&ClosingWaker::wake, waker);
        std::atomic<bool> stop{false};
        std::atomic<int> appended{0};
        std::vector<std::thread> appenders;
        for (int t = 0; t < 3; ++t)
            appenders.emplace_back([&] {
                while (!stop.load()) {
                    q.async([] {});
                    appended.fetch_add(1);
                }
            });
        while (waker->calls.load() < 20) std::this_thread::yield();

        q.clear_waker();
        waker->closed.store(true);
        const int calls_at_close = waker->calls.load();
        const int appended_at_close = appended.load();
        while (appended.load() < appended_at_close + 200) std::this_thread::yield();
        stop.store(true);
        for (auto& th : appenders) th.join();

        EXPECT_EQ(waker->calls_after_close.load(), 0) << "round " << round;
        EXPECT_EQ(waker->calls.load(), calls_at_close) << "round " << round;
        delete waker;
        q.drain();
    }
}

TEST_F(MainQueueTest, RunUntilReturnsWhenPredicateHolds) {
    bool done = false;  // set by a block, so only on this thread
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) q.async([] {});
        q.async([&] { done = true; });
    });
    EXPECT_TRUE(q.run_until([&] { return done; }, 30s));
    producer.join();
    EXPECT_TRUE(done);

    // A predicate changed by another thread without any block queued.
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag.store(true); });
    EXPECT_TRUE(q.run_until([&] { return flag.load(); }, 30s));
    setter.join();
}

TEST_F(MainQueueTest, RunUntilReturnsFalseAtItsDeadline) {
    int blocks = 0;
    q.async([&] { ++blocks; });
    EXPECT_FALSE(q.run_until([] { return false; }, 30ms));
    EXPECT_EQ(blocks, 1) << "blocks queued before the deadline still run";
}

// Delayed blocks: none is appended before its delay has passed, they come
// out in due order (call order for the same delay), the waker hears of each,
// and a delay of zero appends at once.
TEST_F(MainQueueTest, DelayedBlocksWaitForTheirDueTimeInDueOrder) {
    WakerProbe probe{&q};
    q.set_waker(&WakerProbe::wake, &probe);
    using clock = std::chrono::steady_clock;
    std::vector<std::pair<char, clock::duration>> ran;  // what ran, how long after the calls began
    const auto start = clock::now();
    auto note = [&](char c) { return [&, c] { ran.emplace_back(c, clock::now() - start); }; };
    q.async_after(1500ms, note('c'));
    q.async_after(1000ms, note('a'));
    std::thread([&] { q.async_after(1000ms, note('b')); }).join();
    q.async_after(0ns, note('z'));
    // The delays are long enough that none is due yet on a loaded machine.
    EXPECT_EQ(q.delayed(), 3u);
    EXPECT_EQ(q.pending(), 1u) << "a zero delay appends at once";
    EXPECT_EQ(probe.calls.load(), 1);

    EXPECT_TRUE(q.run_until([&] { return ran.size() == 4; }, 30s));
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0].first, 'z');
    EXPECT_EQ(ran[1].first, 'a');
    EXPECT_EQ(ran[2].first, 'b');
    EXPECT_EQ(ran[3].first, 'c');
    EXPECT_GE(ran[1].second, 1000ms);
    EXPECT_GE(ran[2].second, 1000ms);
    EXPECT_GE(ran[3].second, 1500ms);
    EXPECT_EQ(q.delayed(), 0u);
    // The timer thread wakes the main thread after appending, so the last
    // block may already have run here while its waker call is still to come.
    const auto wait_end = clock::now() + 10s;
    while (probe.calls.load() < 4 && clock::now() < wait_end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(probe.calls.load(), 4) << "each due block wakes the main thread";
}

}  // namespace
