/*
 * Exercises the process-wide notification center by registering handlers under an observer's
 * address, posting names and checking what ran, on which thread and in which order. Delivery is
 * synchronous: a post calls the matching handlers on the posting thread, so the tests read their
 * results right after it returns. Removal goes by observer address and drops that observer's
 * registrations under whatever name. The handlers write to locals of the test body, so the fixture
 * unregisters both observers after each test.
 */
#include "platform/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::Notification;
using platform::NotificationCenter;

namespace {

// Runs `fn` on its own thread; false when it has not finished within a
// generous guard. A hung thread is left behind so the test fails, not hangs.
bool finishes(std::function<void()> fn) {
    // Shared ownership, because on a timeout this function returns while the detached thread may
    // still need the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return fut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

class NotificationsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The center outlives the fixture, so a registration left here would keep a handler that
        // refers to dead locals.
        for (const void* o : {&a, &b}) center.remove_observer(o);
    }
    NotificationCenter& center = NotificationCenter::default_center();
    int a = 0, b = 0;  // their addresses identify two observers
};

TEST_F(NotificationsTest, EachRegistrationDeliversOnThePostingThread) {
    std::vector<std::thread::id> threads;
    std::vector<const void*> objects;
    auto handler = [&](const Notification& n) {
        threads.push_back(std::this_thread::get_id());
        objects.push_back(n.object);
    };
    center.add_observer("test.twice", &a, handler);
    center.add_observer("test.twice", &a, handler);
    center.add_observer("test.other", &a, handler);
    EXPECT_EQ(center.observer_count(&a), 3u);

    std::thread::id poster;
    int sender = 0;
    // The join orders the handler's unlocked vector writes before the reads below.
    std::thread([&] {
        poster = std::this_thread::get_id();
        center.post("test.twice", &sender);
    }).join();
    // Two, because the same observer registered twice under one name is not merged, and
    // "test.other" was not posted. It is an ASSERT since the next lines index both entries.
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], poster);
    EXPECT_EQ(threads[1], poster);
    EXPECT_EQ(objects[0], &sender);

    center.remove_observer(&a);
    EXPECT_EQ(center.observer_count(&a), 0u);
    center.post("test.twice");
    center.post("test.other");
    EXPECT_EQ(threads.size(), 2u);
}

TEST_F(NotificationsTest, DeliversInRegistrationOrderWithUserInfo) {
    std::string calls;
    int pointer_target = 0;
    center.add_observer("test.order", &a, [&](const Notification&) { calls += 'a'; });
    center.add_observer("test.order", &b, [&](const Notification& n) {
        calls += 'b';
        auto it = n.user_info.find("objectPointer");
        EXPECT_TRUE(it != n.user_info.end() && it->second == &pointer_target);
    });
    center.add_observer("test.order", &a, [&](const Notification&) { calls += 'A'; });
    // The calls come out as a, b, A: observer a's two registrations keep their own places around
    // b's and are not grouped.
    center.post("test.order", nullptr, {{"objectPointer", &pointer_target}});
    EXPECT_EQ(calls, "abA");

    center.remove_observer(&b);  // the others stay
    center.post("test.order");
    EXPECT_EQ(calls, "abAaA");
}

TEST_F(NotificationsTest, ObserverMayRemoveItselfOrPostDuringDelivery) {
    int self_calls = 0, nested = 0, second_registration = 0;
    center.add_observer("test.nested", &b, [&](const Notification&) { ++nested; });
    center.add_observer("test.self", &a, [&](const Notification&) {
        ++self_calls;
        center.post("test.nested");
        center.remove_observer(&a);  // must not wait for this delivery
    });
    // Registered after the self-removing handler, so its turn comes when its observer has already
    // been removed.
    center.add_observer("test.self", &a, [&](const Notification&) { ++second_registration; });
    // Run under the guard because a center that held its lock while calling handlers could
    // deadlock on the nested post or the removal.
    ASSERT_TRUE(finishes([&] { center.post("test.self"); }));
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(second_registration, 0) << "a registration removed during the post is skipped";
    center.post("test.self");
    EXPECT_EQ(self_calls, 1);
}

TEST_F(NotificationsTest, ConcurrentPostsAndRegistrationChanges) {
    std::atomic<int> delivered{0};
    center.add_observer("test.busy", &a, [&](const Notification&) { delivered.fetch_add(1); });
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop.load()) {
            // Adding and removing b under the same name changes the list while posts walk it; a's
            // deliveries must be neither lost nor doubled.
            center.add_observer("test.busy", &b, [&](const Notification&) {});
            center.remove_observer(&b);
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) center.post("test.busy");
        });
    // The posters are joined before the stop flag is set, so the changer keeps running for as long
    // as they post. 4 threads of 500 posts give the 2000 expected below.
    for (auto& p : posters) p.join();
    stop.store(true);
    changer.join();
    EXPECT_EQ(delivered.load(), 2000);
}

}  // namespace
