/*
 * Checks a queue that runs its blocks one at a time, in order, on a worker thread. The tests use
 * async to queue work and sync as a barrier: when sync returns, the earlier blocks have finished
 * and their plain variables can be read. Several tests hold the worker on a gate future first, so
 * that later blocks are certain to pile up behind it. The rest covers refusal of sync from the
 * worker, blocks that throw, and destruction from outside and from a block.
 */
#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/system_log.h"

using namespace std::chrono_literals;
using platform::SerialQueue;

namespace {

TEST(SerialQueueTest, FifoFromSeveralThreadsOnOneWorker) {
    SerialQueue q("org.tolvan.test.fifo");
    EXPECT_EQ(q.label(), "org.tolvan.test.fifo");
    std::vector<std::pair<int, int>> ran;  // written by blocks only
    std::vector<std::thread::id> where;
    constexpr int kThreads = 4, kPerThread = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                q.async([&, t, i] {
                    ran.emplace_back(t, i);
                    // An id is added only when it differs from the last one, so a single entry at
                    // the end means the worker never changed.
                    if (where.empty() || where.back() != std::this_thread::get_id())
                        where.push_back(std::this_thread::get_id());
                });
        });
    for (auto& th : threads) th.join();
    // The joins ensure that all 4000 blocks are queued; this empty sync then waits until they have
    // run.
    ASSERT_TRUE(q.sync([] {}));

    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::map<int, int> next;
    // The four threads may interleave freely, but each one's own numbers must rise without gaps:
    // after (2, 0) the next entry for thread 2 must be (2, 1).
    for (auto [t, i] : ran) {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    ASSERT_EQ(where.size(), 1u);
    EXPECT_NE(where[0], std::this_thread::get_id());
}

TEST(SerialQueueTest, SyncReturnsAfterEveryEarlierBlock) {
    SerialQueue q("org.tolvan.test.sync");
    std::promise<void> gate;
    // A shared future can be copied, so the block owns its own handle to the gate.
    std::shared_future<void> opened = gate.get_future().share();
    int counter = 0;  // plain int: sync must order these writes before our read
    q.async([opened] { opened.wait(); });
    for (int i = 0; i < 200; ++i) q.async([&] { ++counter; });

    // Opened from another thread because this one is about to block in sync, behind the gated
    // block.
    std::thread opener([&] { gate.set_value(); });
    bool in_sync_ran = false;
    EXPECT_TRUE(q.sync([&] {
        in_sync_ran = true;
        EXPECT_EQ(counter, 200);
        EXPECT_TRUE(q.is_current());
    }));
    EXPECT_TRUE(in_sync_ran);
    EXPECT_EQ(counter, 200);
    EXPECT_FALSE(q.is_current());
    opener.join();
}

TEST(SerialQueueTest, SyncFromItsOwnThreadIsRefusedAndLogged) {
    platform::SystemLogCapture log;
    // On the heap: should the refusal fail, the queue's worker would wait for
    // itself, and the queue is then left behind instead of joined.
    auto* q = new SerialQueue("org.tolvan.test.self");
    // -1 means the block never ran, which differs from a refusal (0) and an accepted sync (1).
    std::atomic<int> result{-1};
    bool inner_ran = false;
    std::promise<void> finished;
    q->async([&] { result = q->sync([&] { inner_ran = true; }) ? 1 : 0; });
    // Blocks run in order, so this one signals only after the block with the inner sync has
    // returned.
    q->async([&] { finished.set_value(); });
    ASSERT_EQ(finished.get_future().wait_for(60s), std::future_status::ready) << "sync waited for itself";
    delete q;
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(inner_ran);
    EXPECT_EQ(log.count("serial queue org.tolvan.test.self: sync() from the queue's own thread refused"), 1u);
}

TEST(SerialQueueTest, ThrowingBlockIsLoggedAndTheQueueGoesOn) {
    platform::SystemLogCapture log;
    SerialQueue q("org.tolvan.test.throw");
    bool later = false;
    q.async([] { throw std::runtime_error("serial failure 17"); });
    q.async([&] { later = true; });
    // Sync still returns true when its block throws: the block did run, and the exception goes to
    // the log instead of the caller.
    EXPECT_TRUE(q.sync([] { throw std::logic_error("sync failure 18"); }));
    EXPECT_TRUE(later);
    EXPECT_EQ(log.count("serial failure 17"), 1u);
    EXPECT_EQ(log.count("sync failure 18"), 1u);
}

TEST(SerialQueueTest, DestructionRunsTheBlocksStillQueued) {
    std::atomic<int> counter{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Declared outside the scope so that the thread can be joined after the queue's destructor,
    // which may be waiting for the gate it opens.
    std::thread opener;
    {
        SerialQueue q("org.tolvan.test.drain");
        q.async([opened] { opened.wait(); });
        for (int i = 0; i < 100; ++i) q.async([&] { counter.fetch_add(1); });
        opener = std::thread([&] { gate.set_value(); });
    }
    EXPECT_EQ(counter.load(), 100);
    opener.join();
}

TEST(SerialQueueTest, QueueDestroyedByItsOwnBlockFinishesItsWork) {
    auto q = std::make_unique<SerialQueue>("org.tolvan.test.selfdestroy");
    std::promise<void> gate, finished;
    auto done = finished.get_future();
    q->async([&] {
        // Without this wait the reset could run before the second block is queued, and the test
        // would then call async through a null pointer.
        gate.get_future().wait();  // both blocks are queued before the reset
        q.reset();
    });
    q->async([&] { finished.set_value(); });
    gate.set_value();
    // The future also orders the worker's reset of the pointer before the read below.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(q, nullptr);
}

}  // namespace
