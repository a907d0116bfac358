// Engine events the engine cannot raise on demand, handed to the player's
// listeners as made-up records, and the first-render path through the
// notification centre and the event bus with real players.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <vur/vur.h>

#include "TolvanPlayer/CTolvanPlayer.h"
#include "TolvanPlayer/NotificationManager.h"
#include "TolvanPlayer/event_bus.h"
#include "platform/notifications.h"
#include "platform/system_log.h"
#include "player_internal.h"
#include "player_test_support.h"

using namespace playertest;

namespace {

// Zeroes the whole record, union included, so that fields a test does not set read as 0 or null.
libvlc_event_t make_event(int type) {
    libvlc_event_t e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    return e;
}

// Calls the listener directly on the current thread, so the reports can be checked as soon as it
// returns. The user data has to be a CTolvanPlayer pointer, as in a real registration.
void fire(CTolvanPlayer& player, const libvlc_event_t& e) { HandleMediaInstaceStateChanged(&e, &player); }

// The clock is a plain function pointer and cannot capture anything, so its time lives at file
// level.
std::atomic<int64_t> fake_now{0};
int64_t fake_clock() { return fake_now.load(); }

class MadeUpEventsTest : public PlayerFixture {
protected:
    // The clock setting is shared by the process, so the engine clock is put back for later tests
    // once this player is gone.
    void TearDown() override {
        player_.reset();
        SetTolvanPlayerClock(nullptr);
    }
};

TEST_F(MadeUpEventsTest, EngineEventsMapToNamedStates) {
    struct Case {
        int type;
        int state;
        const char* name;
    };
    const Case cases[] = {
        {libvlc_MediaPlayerOpening, 1, "opening"},
        {libvlc_MediaPlayerPaused, 6, "paused"},
        {libvlc_MediaPlayerEndReached, 3, "ended"},
        {libvlc_MediaPlayerEncounteredError, 4, "error"},
    };
    // The recorder is emptied for each case, so one report means exactly one from this event.
    // Apart from the type, the records are zero, and so must the reported arguments be.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.clear();
        fire(*player_, make_event(c.type));
        const auto r = recorder_.reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].state, c.state);
        EXPECT_EQ(r[0].name, c.name);
        EXPECT_EQ(r[0].event.type, c.type);
        EXPECT_EQ(r[0].event.arg1, 0);
        EXPECT_EQ(r[0].event.arg2, 0);
        EXPECT_EQ(r[0].event.argf1, 0.0f);
        EXPECT_FALSE(r[0].hasMsg);
        EXPECT_EQ(r[0].player, player_.get());
        EXPECT_EQ(player_->GetState(), c.state);
    }
}

TEST_F(MadeUpEventsTest, StoppedIsReportedOnlyAfterStop) {
    // Without a Stop() before it, the event is dropped altogether: no report, and the state stays
    // 0.
    fire(*player_, make_event(libvlc_MediaPlayerStopped));
    EXPECT_EQ(recorder_.count(PLAYER_STATE_STOPPED), 0);
    EXPECT_EQ(player_->GetState(), 0);

    player_->Stop();
    // Removes whatever Stop() itself reported, so that the count below belongs to the event alone.
    recorder_.clear();
    fire(*player_, make_event(libvlc_MediaPlayerStopped));
    EXPECT_EQ(recorder_.count(PLAYER_STATE_STOPPED), 1);

    // An open clears the request again.
    ASSERT_EQ(player_->OpenLocal("/no/such/file.mp4", false, false), 0);
    // The engine may also raise Stopped when the host asked for nothing, so the request from the
    // earlier Stop() must not carry over to the new media.
    recorder_.clear();
    fire(*player_, make_event(libvlc_MediaPlayerStopped));
    EXPECT_EQ(recorder_.count(PLAYER_STATE_STOPPED), 0);
}

TEST_F(MadeUpEventsTest, BufferingIsThrottledByTheClock) {
    SetTolvanPlayerClock(&fake_clock);
    struct Step {
        int64_t clock;
        float cache;
        bool reported;
    };
    // The 250000 µs run from the last event that was reported. The dropped one at 1'100'000 does
    // not move the window, but the 100 percent one at 1'200'000 does, so the next partial value
    // passes at 1'450'000.
    const Step steps[] = {
        {1'000'000, 40, true},   // the first after an open
        {1'100'000, 60, false},  // 0.1 s later, below 100
        {1'200'000, 100, true},  // 100 percent always goes on
        {1'449'999, 50, false},  // 249999 µs after the last report
        {1'450'000, 50, true},   // 250000 µs
    };
    ASSERT_EQ(player_->OpenLocal("/no/such/file.mp4", false, false), 0);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.clock);
        recorder_.clear();
        fake_now = s.clock;
        libvlc_event_t e = make_event(libvlc_MediaPlayerBuffering);
        e.u.media_player_buffering.new_cache = s.cache;
        fire(*player_, e);
        const auto r = recorder_.reports();
        ASSERT_EQ(r.size(), s.reported ? 1u : 0u);
        if (s.reported) {
            EXPECT_EQ(r[0].state, PLAYER_STATE_BUFFERING);
            EXPECT_EQ(r[0].name, "buffering");
            // The numeric value of libvlc_MediaPlayerBuffering: the host receives the engine's own
            // event number.
            EXPECT_EQ(r[0].event.type, 259);
            EXPECT_EQ(r[0].event.argf1, s.cache);
        }
    }
    // An open starts the throttle again.
    ASSERT_EQ(player_->OpenLocal("/no/such/file.mp4", false, false), 0);
    recorder_.clear();
    // Only 1 µs after the last report, so this event passes solely because the open reset the
    // throttle.
    fake_now = 1'450'001;
    libvlc_event_t e = make_event(libvlc_MediaPlayerBuffering);
    e.u.media_player_buffering.new_cache = 10;
    fire(*player_, e);
    EXPECT_EQ(recorder_.count(PLAYER_STATE_BUFFERING), 1);
}

TEST_F(MadeUpEventsTest, TrackAddedCarriesTypeAndId) {
    libvlc_event_t e = make_event(libvlc_MediaPlayerESAdded);
    e.u.media_player_es_changed.i_type = libvlc_track_video;
    e.u.media_player_es_changed.i_id = 0x1011;
    fire(*player_, e);
    const auto r = recorder_.reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, 7);
    EXPECT_EQ(r[0].name, "esadded");
    EXPECT_EQ(r[0].event.type, 276);
    // The numeric value of libvlc_track_video; the type goes to arg1 and the id, unchanged, to
    // arg2.
    EXPECT_EQ(r[0].event.arg1, 1);
    EXPECT_EQ(r[0].event.arg2, 0x1011);
    EXPECT_EQ(r[0].event.argf1, 0.0f);
    EXPECT_FALSE(r[0].hasMsg);
}

TEST_F(MadeUpEventsTest, SourceErrorsAreReportedAndKept) {
    EXPECT_EQ(player_->GetSourceErrorCode(), 0);
    EXPECT_EQ(player_->GetSourceErrorMsg(), nullptr);

    // A writable buffer, so that the test can overwrite the text after the listener has returned.
    char text[] = "Forbidden by the server";
    libvlc_event_t e = make_event(libvlc_MediaPlayerSourceError);
    e.u.media_player_source_error.i_code = 403;
    e.u.media_player_source_error.psz_msg = text;
    fire(*player_, e);
    auto r = recorder_.reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, 9);
    EXPECT_EQ(r[0].name, "error");
    EXPECT_EQ(r[0].event.arg1, 403);
    ASSERT_TRUE(r[0].hasMsg);
    EXPECT_EQ(r[0].msg, text);
    EXPECT_EQ(player_->GetSourceErrorCode(), 403);
    // The engine frees its text after the listener: the player keeps a copy.
    std::strcpy(text, "overwritten by engine");
    // Two reads must give two separate copies, each freed by the caller. Both hold the original
    // text, not the overwritten one.
    char* a = player_->GetSourceErrorMsg();
    char* b = player_->GetSourceErrorMsg();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, "Forbidden by the server");
    EXPECT_STREQ(b, "Forbidden by the server");
    std::free(a);
    std::free(b);

    recorder_.clear();
    e.u.media_player_source_error.i_code = 500;
    // An error without text clears the message of the previous one, so code 500 is not paired with
    // "Forbidden by the server".
    e.u.media_player_source_error.psz_msg = nullptr;
    fire(*player_, e);
    r = recorder_.reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, 9);
    EXPECT_EQ(r[0].event.arg1, 500);
    EXPECT_FALSE(r[0].hasMsg);
    EXPECT_EQ(player_->GetSourceErrorMsg(), nullptr);
    EXPECT_EQ(player_->GetSourceErrorCode(), 500);

    player_->SetSourceErrorMsg("set by hand");
    char* c = player_->GetSourceErrorMsg();
    EXPECT_STREQ(c, "set by hand");
    std::free(c);
    // Null removes the message, and the getter then returns null rather than an empty string.
    player_->SetSourceErrorMsg(nullptr);
    EXPECT_EQ(player_->GetSourceErrorMsg(), nullptr);
    // Sets the code alone; the message removed above is a separate value.
    player_->SetSourceErrorCode(7);
    EXPECT_EQ(player_->GetSourceErrorCode(), 7);
}

// A bus subscriber of the player's message shape.
struct BusWatcher {
    BusWatcher() { QBASELIB::event_bus::get_default()->SubScribe(send_person_token, this, &BusWatcher::onMsg); }
    void onMsg(const std::string& a, const std::string& b, int n) {
        std::lock_guard<std::mutex> g(m);
        // Joins the three arguments into one text, so the first-render message would read
        // "firstRender/firstRender/8".
        seen.emplace_back(a + "/" + b + "/" + std::to_string(n));
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    std::mutex m;
    std::vector<std::string> seen;
};

TEST_F(MadeUpEventsTest, StalePlayingIsCorrectedToPaused) {
    BusWatcher watcher;
    // The player compares the event with what the engine is really doing. As nothing plays, it
    // reports "paused" to the host and publishes a "playing" message with 5 on the bus.
    fire(*player_, make_event(libvlc_MediaPlayerPlaying));  // the engine plays nothing
    const auto r = recorder_.reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, 6);
    EXPECT_EQ(r[0].name, "paused");
    // Still the number of the Playing event: the correction changes the state and its name, not
    // the event record's type.
    EXPECT_EQ(r[0].event.type, 260);
    EXPECT_EQ(player_->GetState(), 6);
    EXPECT_EQ(watcher.messages(), std::vector<std::string>{"playing/playing/5"});
    // The player's destructor unsubscribes the topic, the watcher with it.
}

// A subscriber of the topic with other argument types makes the stale-playing
// publication throw inside the engine's event dispatch.
struct MismatchedSubscriber {
    // Takes a single int where the topic carries two strings and an int, so delivering to it
    // throws.
    MismatchedSubscriber() {
        QBASELIB::event_bus::get_default()->SubScribe(send_person_token, this, &MismatchedSubscriber::onMsg);
    }
    void onMsg(int) {}
};

TEST_F(MadeUpEventsTest, FailingStalePlayingPublicationIsLoggedAndTheReportGoesOn) {
    MismatchedSubscriber mismatched;
    platform::SystemLogCapture capture;
    // The listener is called from the engine's C code, through which no exception may pass, so the
    // failure has to end inside it.
    fire(*player_, make_event(libvlc_MediaPlayerPlaying));
    EXPECT_EQ(capture.count("stale playing publication failed"), 1u);
    const auto r = recorder_.reports();
    // The failed publication does not cost the host its report.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, PLAYER_STATE_PAUSED);
    EXPECT_EQ(player_->GetState(), PLAYER_STATE_PAUSED);
}

TEST_F(MadeUpEventsTest, TimeEventsUpdateTheTimeUntilDestory) {
    EXPECT_EQ(player_->GetTime(), 0);
    libvlc_event_t e = make_event(libvlc_MediaPlayerTimeChanged);
    e.u.media_player_time_changed.new_time = 1234;
    HandleMediaTimeChanged(&e, player_.get());
    EXPECT_EQ(player_->GetTime(), 1234);
    EXPECT_EQ(recorder_.size(), 0u);  // time is not reported

    // Clears the media player pointer that the time listener checks.
    player_->Destory();
    e.u.media_player_time_changed.new_time = 5678;
    HandleMediaTimeChanged(&e, player_.get());
    EXPECT_EQ(player_->GetTime(), -1);
    // The stored time is still 1234, so the listener really ignored the late event; GetTime()
    // alone would give -1 either way.
    EXPECT_EQ(CTolvanPlayerAccess::priv(player_.get())->lastTimeMs.load(), 1234);
}

// Every call must get the user data registered with the callback it calls.
std::atomic<int> calls_a{0}, calls_b{0}, mismatches{0};
// Only the addresses matter: each callback recognises its own user data by them.
int tag_a, tag_b;
void callback_a(const char*, int, CTolvanPlayer*, void* ud, CTolvanPlayerEvent*) {
    ++calls_a;
    if (ud != &tag_a) ++mismatches;
}
void callback_b(const char*, int, CTolvanPlayer*, void* ud, CTolvanPlayerEvent*) {
    ++calls_b;
    if (ud != &tag_b) ++mismatches;
}

TEST_F(MadeUpEventsTest, CallbackReplacedWhileEngineThreadsReport) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> engine;
    for (int t = 0; t < 8; ++t) {
        engine.emplace_back([&, t] {
            // Odd threads raise EndReached and even ones Opening, so differing states are reported
            // at the same time.
            const int type = t % 2 ? libvlc_MediaPlayerEndReached : libvlc_MediaPlayerOpening;
            while (!stop.load()) fire(*player_, make_event(type));
        });
    }
    // Runs at least 20000 rounds and then on until both callbacks have been called, since a slow
    // scheduler could otherwise leave one of them untried.
    for (int i = 0; i < 20000 || calls_a.load() == 0 || calls_b.load() == 0; ++i) {
        player_->AddEventCallback(&callback_a, &tag_a);
        player_->AddEventCallback(&callback_b, &tag_b);
        // Adds a moment without a callback to each round, which the reporting threads must cope
        // with too.
        player_->RemoveEventCallback();
        if (i > 2'000'000) break;  // failure guard
    }
    stop = true;
    for (auto& th : engine) th.join();
    EXPECT_GT(calls_a.load(), 0);
    EXPECT_GT(calls_b.load(), 0);
    // A callback and its user data must change together; one mismatch means that a thread saw the
    // new one with the old other.
    EXPECT_EQ(mismatches.load(), 0);
}

// ------------------------------------------------------------- first render

class FirstRenderTest : public ::testing::Test {
protected:
    static void post_from_thread() {
        std::thread poster([] { platform::NotificationCenter::default_center().post(kFirstRenderNotification); });
        // Read before join(), because a joined std::thread has an empty id.
        poster_id = poster.get_id();
        poster.join();
    }
    static inline std::thread::id poster_id;
};

TEST_F(FirstRenderTest, OnePlayerReportsStateEightOnThePostingThread) {
    // This fixture brings no player of its own. The single player made here gives a single
    // registration, and so one report per post.
    auto player = make_player();
    Recorder rec;
    rec.attach(*player);
    std::thread poster([] { platform::NotificationCenter::default_center().post(kFirstRenderNotification); });
    const std::thread::id id = poster.get_id();
    poster.join();
    const auto r = rec.reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, 8);
    EXPECT_EQ(r[0].name, "firstRender");
    EXPECT_EQ(r[0].event.type, 1547);
    EXPECT_EQ(r[0].event.arg1, 0);
    EXPECT_EQ(r[0].event.arg2, 0);
    EXPECT_EQ(r[0].event.argf1, 0.0f);
    EXPECT_FALSE(r[0].hasMsg);
    EXPECT_EQ(r[0].thread, id);
    EXPECT_EQ(player->GetState(), 8);
}

TEST_F(FirstRenderTest, TwoPlayersReportTwiceUntilOneIsDestroyed) {
    auto p1 = make_player();
    auto p2 = make_player();
    Recorder r1, r2;
    r1.attach(*p1);
    r2.attach(*p2);
    // Two players make two registrations, and both players hear each publication: two reports for
    // each player.
    post_from_thread();
    EXPECT_EQ(r1.count(8), 2);
    EXPECT_EQ(r2.count(8), 2);

    // The players' own stale-playing message reaches them and is ignored.
    QBASELIB::event_bus::get_default()->Publish(send_person_token, "playing", "playing", 5);
    EXPECT_EQ(r1.size(), 2u);
    EXPECT_EQ(r2.size(), 2u);

    p1.reset();
    post_from_thread();
    // The count stays at 2, since destroying the first player removed the topic's subscribers and
    // the bridge's registrations, including the second player's.
    EXPECT_EQ(r2.count(8), 2);
}

// A host callback that uses the bus from inside the state-8 delivery is
// refused instead of waiting for itself.
std::atomic<int> nested_calls{0};
void publishing_callback(const char*, int state, CTolvanPlayer*, void*, CTolvanPlayerEvent*) {
    // Other states are left out, so the counter covers first-render deliveries only.
    if (state != PLAYER_STATE_FIRST_RENDER) return;
    ++nested_calls;
    QBASELIB::event_bus::get_default()->Publish(send_person_token, "playing", "playing", 5);
}

TEST_F(FirstRenderTest, CallbackPublishingInsideTheDeliveryIsRefused) {
    auto player = make_player();
    player->AddEventCallback(&publishing_callback, nullptr);
    platform::SystemLogCapture capture;
    post_from_thread();
    // One player means one delivery, hence one nested attempt and one refusal below.
    EXPECT_EQ(nested_calls.load(), 1);
    EXPECT_EQ(capture.count("from inside a delivery on the same thread refused"), 1u);
    EXPECT_EQ(player->GetState(), PLAYER_STATE_FIRST_RENDER);
}

}  // namespace
