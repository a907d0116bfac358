/*
 * Tests the event bus on its own and then the bridge that turns a first-render notification into a
 * bus message. The first group uses local buses and checks argument conversion, unsubscription,
 * exceptions, nested calls and concurrent publication. The second group works on the process-wide
 * default bus and notification centre, so its fixture empties both before and after a test. There
 * a post runs through the registration made by InitCenter into a publication of ("firstRender",
 * "firstRender", 8) and on to the topic's subscribers, all on the posting thread. Registrations
 * add up, so one post reaches a subscriber once per InitCenter call.
 */
#include "TolvanPlayer/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TolvanPlayer/NotificationManager.h"
#include "platform/notifications.h"
#include "platform/system_log.h"

using namespace std::chrono_literals;
using QBASELIB::event_bus;

namespace {

constexpr auto kGuard = 60s;  // failure guard only: a hang fails the test

struct Message {
    std::string a, b;
    int n;
    std::thread::id thread;
    // Leaves the thread out, so that an expected message with an empty thread id equals one
    // received on any thread. Tests that care about the thread compare it separately.
    bool operator==(const Message& o) const { return a == o.a && b == o.b && n == o.n; }
};

// A subscriber of (std::string, std::string, int), the shape of the player's.
class Recorder {
public:
    void onRecvMsg(std::string a, std::string b, int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back({std::move(a), std::move(b), n, std::this_thread::get_id()});
        // The hook runs with mutex_ held, so it must not call messages() or size() on the same
        // recorder. The lock also keeps the reference to the last message valid while the hook
        // uses it.
        if (hook) hook(messages_.back());
    }
    // Gives the bus a second signature for the same three values, with the strings taken by const
    // reference.
    void byReference(const std::string& a, const std::string& b, int n) { onRecvMsg(a, b, n); }
    // Returns a copy made under the lock, so callers can compare it while deliveries go on.
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::size_t size() const { return messages().size(); }
    std::function<void(const Message&)> hook;  // runs inside the delivery

private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

// Subscribes with two integers where the publications carry two strings and an integer. A count
// that stays 0 shows that the mismatch is found before the method is entered.
struct WrongShape {
    void onRecvMsg(int, int) { ++calls; }
    int calls = 0;
};

struct Thrower {
    void onRecvMsg(std::string, std::string, int) { throw std::runtime_error("subscriber failure 23"); }
};

// Runs `fn` on its own thread; false when it has not finished by the guard.
// A thread that hangs is left behind so that the test fails instead of hanging.
bool finishes(std::function<void()> fn) {
    // The promise is shared with the thread because that thread may outlive this call when the
    // guard runs out. An exception leaving fn would end the process, so callers pass functions
    // that are expected not to throw.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return fut.wait_for(kGuard) == std::future_status::ready;
}

// The thread id is left empty, which does not matter to the comparison.
const Message kFirstRender{"firstRender", "firstRender", 8, {}};

TEST(EventBusTest, StringLikeArgumentsReachAStdStringSubscriber) {
    event_bus bus;
    Recorder by_value, by_ref;
    bus.SubScribe("t", &by_value, &Recorder::onRecvMsg);
    bus.SubScribe("t", &by_ref, &Recorder::byReference);

    const char* ptr = "firstRender";
    // A writable array, so that a char* source is covered besides the literal and the const
    // pointer.
    char array[] = "firstRender";
    const std::string str = "firstRender";
    const std::string_view view = str;
    const std::vector<std::function<void()>> publications = {
        [&] { bus.Publish("t", "firstRender", "firstRender", 8); },
        [&] { bus.Publish("t", ptr, ptr, 8); },
        [&] { bus.Publish("t", array, array, 8); },
        [&] { bus.Publish("t", view, view, 8); },
        [&] { bus.Publish("t", str, std::string("firstRender"), 8); },
        [&] { bus.Publish(send_person_token, "other", "topic", 8); },  // nobody subscribed
    };
    for (std::size_t i = 0; i < publications.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_THROW(publications[i]());
    }
    // Five, not six: the last publication goes to another topic, which must be harmless and reach
    // neither recorder.
    const std::vector<Message> expected(5, kFirstRender);
    EXPECT_EQ(by_value.messages(), expected);
    EXPECT_EQ(by_ref.messages(), expected);

    // A null text arrives as an empty string. Constructing a std::string straight from a null
    // pointer would be undefined behaviour.
    const char* null_text = nullptr;
    bus.Publish("t", null_text, "x", 1);
    EXPECT_EQ(by_value.messages().back(), (Message{"", "x", 1, {}}));
}

TEST(EventBusTest, EverySubscriptionIsCalledAndUnSubScribeRemovesTheTopic) {
    event_bus bus;
    Recorder first, second, elsewhere;
    std::vector<int> order;
    first.hook = [&](const Message&) { order.push_back(1); };
    second.hook = [&](const Message&) { order.push_back(2); };
    bus.SubScribe("topic", &first, &Recorder::onRecvMsg);
    bus.SubScribe("topic", &second, &Recorder::onRecvMsg);
    bus.SubScribe("topic", &first, &Recorder::onRecvMsg);  // a second entry
    bus.SubScribe("other", &elsewhere, &Recorder::onRecvMsg);

    bus.Publish("topic", "playing", "playing", 5);
    // Two deliveries because the same object and method were subscribed twice; the bus does not
    // merge duplicates.
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(elsewhere.size(), 0u);
    // Only the total of 2 + 1 calls is checked, not which subscriber came first.
    EXPECT_EQ(order.size(), 3u);

    bus.UnSubScribe("topic");  // every subscriber of the topic, whoever it is
    bus.Publish("topic", "playing", "playing", 5);
    bus.Publish("other", "playing", "playing", 5);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(elsewhere.size(), 1u);
}

TEST(EventBusTest, FailedPublicationPropagatesAndLeavesTheBusUnlocked) {
    WrongShape wrong;
    Thrower thrower;
    Recorder recorder;
    struct Case {
        const char* name;
        std::function<void(event_bus&)> subscribe;
        std::function<void(event_bus&)> publish;
        bool bad_cast;  // else the subscriber's own exception
    };
    // The second row differs only in 8L: boost::any_cast wants the exact type, so a long does not
    // match a subscriber's int and no integer conversion takes place.
    const Case cases[] = {
        {"subscriber of other types",
         [&](event_bus& b) { b.SubScribe("t", &wrong, &WrongShape::onRecvMsg); },
         [](event_bus& b) { b.Publish("t", "firstRender", "firstRender", 8); }, true},
        {"publication of another integer type",
         [&](event_bus& b) { b.SubScribe("t", &recorder, &Recorder::onRecvMsg); },
         [](event_bus& b) { b.Publish("t", "firstRender", "firstRender", 8L); }, true},
        {"subscriber that throws",
         [&](event_bus& b) { b.SubScribe("t", &thrower, &Thrower::onRecvMsg); },
         [](event_bus& b) { b.Publish("t", "firstRender", "firstRender", 8); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus for each case keeps the failing subscriber of one row away from the next,
        // while the subscribers themselves are shared.
        event_bus bus;
        c.subscribe(bus);
        if (c.bad_cast) {
            EXPECT_THROW(c.publish(bus), boost::bad_any_cast);
        } else {
            EXPECT_THROW(c.publish(bus), std::runtime_error);
        }
        // Another thread can deliver and change subscriptions: nothing stayed locked.
        Recorder after;
        // Has to run on another thread: a lock left behind by the exception would block that
        // thread, and the guard would turn the hang into a failure.
        ASSERT_TRUE(finishes([&] {
            bus.SubScribe("next", &after, &Recorder::onRecvMsg);
            bus.Publish("next", "playing", "playing", 5);
            bus.UnSubScribe("t");
        }));
        EXPECT_EQ(after.size(), 1u);
        // The helper thread has removed the topic "t", so the publication that threw a moment ago
        // now finds no subscriber.
        bus.Publish("t", "firstRender", "firstRender", 8);  // nothing left to fail
    }
    EXPECT_EQ(wrong.calls, 0);
}

TEST(EventBusTest, NestedUseFromInsideADeliveryIsRefused) {
    platform::SystemLogCapture log;
    event_bus bus;
    Recorder outer, inner;
    outer.hook = [&](const Message& m) {
        // Nested messages carry 5, so this test keeps the hook from nesting further if one of them
        // were delivered.
        if (m.n != 8) return;
        bus.Publish("t", "playing", "playing", 5);
        bus.Publish("elsewhere", "playing", "playing", 5);
        bus.SubScribe("t", &inner, &Recorder::onRecvMsg);
        bus.UnSubScribe("t");
    };
    bus.SubScribe("t", &outer, &Recorder::onRecvMsg);
    // Run under the guard because a nested publication that was delivered would enter the recorder
    // again while its mutex is held, and hang.
    ASSERT_TRUE(finishes([&] { bus.Publish("t", "firstRender", "firstRender", 8); }));
    EXPECT_EQ(outer.messages(), std::vector<Message>{kFirstRender});
    // Two publications, one subscription and one unsubscription. The refusal covers the whole bus,
    // since "elsewhere" is refused as well although the running delivery is on "t".
    EXPECT_EQ(log.count("from inside a delivery on the same thread refused"), 4u);
    EXPECT_EQ(log.count("event_bus: Publish on topic \"t\""), 1u);
    EXPECT_EQ(log.count("event_bus: SubScribe on topic \"t\""), 1u);
    EXPECT_EQ(log.count("event_bus: UnSubScribe on topic \"t\""), 1u);

    // The refused calls changed nothing, and the bus works afterwards.
    outer.hook = nullptr;
    // The outer recorder still being called shows that the nested UnSubScribe had no effect, and
    // the empty inner recorder shows the same for the nested SubScribe.
    bus.Publish("t", "firstRender", "firstRender", 8);
    EXPECT_EQ(outer.size(), 2u);
    EXPECT_EQ(inner.size(), 0u);
}

TEST(EventBusTest, PublicationFromAnotherThreadDuringADeliveryWaitsInsteadOfBeingRefused) {
    platform::SystemLogCapture log;
    event_bus bus;
    Recorder r;
    // The two promises arrange the overlap: the first tells that a delivery is running, the second
    // that the other thread is about to publish.
    std::promise<void> inside, other_started;
    std::shared_future<void> started = other_started.get_future().share();
    r.hook = [&](const Message& m) {
        // Limits the handshake to the first message; a second set_value on the same promise would
        // throw.
        if (m.n != 8) return;
        inside.set_value();
        started.wait();
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // let it reach the lock
    };
    bus.SubScribe("t", &r, &Recorder::onRecvMsg);
    std::thread first([&] { bus.Publish("t", "firstRender", "firstRender", 8); });
    // The second thread starts only once the first is known to be inside its delivery.
    inside.get_future().wait();
    std::thread second([&] {
        other_started.set_value();
        bus.Publish("t", "playing", "playing", 5);
    });
    first.join();
    second.join();
    ASSERT_EQ(r.size(), 2u);
    // The 5 comes second because its publication had to wait until the delivery of the 8 was over.
    EXPECT_EQ(r.messages()[1].n, 5);
    EXPECT_FALSE(log.contains("refused"));
}

// An object whose topic has been unsubscribed is not called afterwards, while
// other threads keep publishing.
TEST(EventBusTest, NoCallAfterUnSubScribeReturnsUnderConcurrentPublication) {
    event_bus bus;
    struct Tracked {
        std::atomic<bool> gone{false};
        std::atomic<int> late_calls{0};
        std::atomic<int> calls{0};
        void onRecvMsg(std::string, std::string, int) {
            // A call that starts after gone is set counts as late. The ordinary count follows, and
            // the main thread uses it to see that the subscription is live.
            if (gone.load()) late_calls.fetch_add(1);
            calls.fetch_add(1);
        }
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> publishers;
    // These four threads publish without a pause, also while nobody is subscribed, so each
    // unsubscription meets deliveries in progress.
    for (int t = 0; t < 4; ++t)
        publishers.emplace_back([&] {
            while (!stop.load()) bus.Publish("t", "playing", "playing", 5);
        });
    for (int round = 0; round < 200; ++round) {
        Tracked tracked;
        bus.SubScribe("t", &tracked, &Tracked::onRecvMsg);
        while (tracked.calls.load() == 0) std::this_thread::yield();
        bus.UnSubScribe("t");
        // Set only after UnSubScribe has returned, because calls that finish before that point are
        // allowed.
        tracked.gone.store(true);
        // Time for a call already under way to land. A millisecond asleep
        // leaves the publishers the processor even on a busy machine, where
        // a hundred yields could each wait out the other threads' turns.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(tracked.late_calls.load(), 0) << "round " << round;
    }
    stop.store(true);
    for (auto& p : publishers) p.join();
}

// --- the first-render bridge, on the process's bus and notification centre ---

// Stands in for a player: subscribes like one, keeps only the integer 8 as
// state 8, and undoes its registrations the way a player's destruction does.
class PlayerStandIn {
public:
    // Subscribes before adding the registration, so a post that comes through this registration
    // finds the subscriber in place. The destructor goes the other way round.
    PlayerStandIn() {
        QBASELIB::event_bus::get_default()->SubScribe(send_person_token, this, &PlayerStandIn::onRecvMsg);
        InitCenter();
    }
    ~PlayerStandIn() {
        DeinitCenter();
        QBASELIB::event_bus::get_default()->UnSubScribe(send_person_token);
    }
    void onRecvMsg(std::string, std::string, int n) {
        if (n != 8) return;
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back({8, std::this_thread::get_id()});
        // Called with mutex_ held and inside the bus delivery, so the function must not call
        // reports() on this object.
        if (on_state) on_state();
    }
    struct Report {
        int state;
        std::thread::id thread;
    };
    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    std::function<void()> on_state;  // the "callback", inside the delivery

private:
    mutable std::mutex mutex_;
    std::vector<Report> states_;
};

class FirstRenderBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { Cleanup(); }
    void TearDown() override { Cleanup(); }
    // Registrations and subscriptions outlive a test, and one left over would change the number of
    // reports per post.
    static void Cleanup() {
        DeinitCenter();
        QBASELIB::event_bus::get_default()->UnSubScribe(send_person_token);
    }
    // Posts as an output would, from its own thread; returns the poster's id.
    static std::thread::id post_from_a_thread() {
        // Written by the thread and read after join(), which orders the two accesses.
        std::thread::id poster;
        // Only lends its address as the sender of the notification; the join keeps it alive for
        // the whole post.
        int view = 0;
        std::thread([&] {
            poster = std::this_thread::get_id();
            platform::NotificationCenter::default_center().post(kFirstRenderNotification, &view,
                                                                {{"objectPointer", nullptr}});
        }).join();
        return poster;
    }
};

TEST_F(FirstRenderBridgeTest, OnePostGivesOneFirstRenderPublicationOnThePostingThread) {
    Recorder r;
    QBASELIB::event_bus::get_default()->SubScribe(send_person_token, &r, &Recorder::onRecvMsg);
    InitCenter();
    const std::thread::id poster = post_from_a_thread();
    const auto msgs = r.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], kFirstRender);
    // Needed besides the comparison above, which ignores the thread: the message has to be
    // delivered on the poster's thread without a hand-over.
    EXPECT_EQ(msgs[0].thread, poster);

    platform::NotificationCenter::default_center().post("SomeOtherNotification");
    EXPECT_EQ(r.size(), 1u);
}

TEST_F(FirstRenderBridgeTest, TwoPlayersEachReportTwicePerPostUntilOneIsDestroyed) {
    auto p1 = std::make_unique<PlayerStandIn>();
    PlayerStandIn* p2 = new PlayerStandIn;
    const std::thread::id poster = post_from_a_thread();
    ASSERT_EQ(p1->reports().size(), 2u);
    ASSERT_EQ(p2->reports().size(), 2u);
    for (const auto& rep : p2->reports()) EXPECT_EQ(rep.thread, poster);

    // The players' own "playing" correction reaches them and is ignored.
    QBASELIB::event_bus::get_default()->Publish(send_person_token, "playing", "playing", 5);
    EXPECT_EQ(p1->reports().size(), 2u);

    p1.reset();  // removes every subscriber of the topic and every registration
    post_from_a_thread();
    EXPECT_EQ(p2->reports().size(), 2u);
    delete p2;
}

TEST_F(FirstRenderBridgeTest, FailingPublicationIsLoggedAndStopsAtTheBridge) {
    platform::SystemLogCapture log;
    WrongShape wrong;
    Recorder before;
    auto* bus = QBASELIB::event_bus::get_default();
    // Subscribed ahead of the mismatched one, to show that a subscriber served before the failure
    // keeps its message.
    bus->SubScribe(send_person_token, &before, &Recorder::onRecvMsg);
    bus->SubScribe(send_person_token, &wrong, &WrongShape::onRecvMsg);
    InitCenter();
    // The post runs on its own thread, where an exception that got past the bridge would end the
    // whole process.
    ASSERT_NO_THROW(post_from_a_thread());
    EXPECT_EQ(log.count("NotificationManager: first-render publication failed"), 1u);
    EXPECT_EQ(before.size(), 1u);
    EXPECT_EQ(wrong.calls, 0);

    // A player callback that publishes from inside the state-8 delivery.
    bus->UnSubScribe(send_person_token);
    PlayerStandIn player;
    player.on_state = [] { QBASELIB::event_bus::get_default()->Publish(send_person_token, "playing", "playing", 5); };
    // A nested publication that waited for its own delivery would never return, hence the guard.
    ASSERT_TRUE(finishes([] { post_from_a_thread(); }));
    EXPECT_EQ(player.reports().size(), 2u);  // InitCenter above and the stand-in's
    // One refusal per delivery. Two registrations are active, so the callback runs twice and is
    // refused twice.
    EXPECT_EQ(log.count("event_bus: Publish on topic \"send_person_token\""), 2u);
}

TEST_F(FirstRenderBridgeTest, InitThenDeleteHasNoEffect) {
    platform::SystemLogCapture log;
    Recorder r;
    QBASELIB::event_bus::get_default()->SubScribe(send_person_token, &r, &Recorder::onRecvMsg);
    InitCenter();
    auto& center = platform::NotificationCenter::default_center();
    // Compared with this count instead of a fixed number, so observers registered elsewhere do not
    // matter.
    const std::size_t registrations = center.observer_count();
    Init();
    Delete();
    EXPECT_EQ(center.observer_count(), registrations);
    post_from_a_thread();
    // The registration made by InitCenter still works after Init and Delete, and works once.
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FirstRenderBridgeTest, DeinitCenterRemovesEveryRegistration) {
    Recorder r;
    QBASELIB::event_bus::get_default()->SubScribe(send_person_token, &r, &Recorder::onRecvMsg);
    InitCenter();
    InitCenter();
    InitCenter();
    post_from_a_thread();
    // Three InitCenter calls make three registrations, so a single post is delivered three times;
    // a single DeinitCenter then takes them all away.
    EXPECT_EQ(r.size(), 3u);
    DeinitCenter();
    // Counts the shared manager's observers only, so others at the centre do not disturb the
    // check.
    EXPECT_EQ(platform::NotificationCenter::default_center().observer_count(NotificationManager::sharedManager()), 0u);
    post_from_a_thread();
    EXPECT_EQ(r.size(), 3u);
}

}  // namespace
