// Bad input at the engine layer: locations the core must never be given,
// synchronous stops and re-opens at every point of an open, slaves that fail
// to be added, and sources that end without a single track. Also run under
// ASan: nothing the input thread can still reach may be freed before that
// thread has ended. Runs in a network namespace of its own (a closed port on
// its loopback).
#include "location_check.h"
#include "test_support.h"

#include <slowclose/slowclose.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

/* Under ASan: every engine module defines the same globals (its name among
 * them), so the test access and the built-in modules of the library "violate"
 * the one-definition rule by design. The environment's ASAN_OPTIONS still
 * win for every other option. */
extern "C" const char *__asan_default_options(void);
extern "C" const char *__asan_default_options(void)
{
    return "detect_odr_violation=0";
}

namespace {

using vurtest::EventRecorder;
using vurtest::media_path;
using vurtest::new_instance;
using vurtest::Recorded;

/* ---------------------------------------------------------------- the check */

TEST(LocationCheck, Table)
{
    struct Row {
        const char *location;
        const char *problem; // a part of the text; nullptr: accepted
    };
    const Row rows[] = {
        {"file:///tmp/clip.mp4", nullptr},
        {"http://127.0.0.1:8080/a.mp4?x=%00", nullptr}, // a query is no path
        {"file/mp4:///tmp/clip.mp4", nullptr},           // access/demux
        {"udp://@:1234", nullptr},
        {"file:///tmp/%2500.mp4", nullptr},              // decodes to "%00", not to a NUL
        {"file:///tmp/a%0.mp4", nullptr},
        {"", "empty"},
        {"12", "no scheme"},
        {"undefined", "no scheme"},
        {"/tmp/clip.mp4", "no scheme"},
        {"C:\\clip.mp4", "no scheme"},
        {"://clip.mp4", "scheme is not valid"},
        {"1http://x", "scheme is not valid"},
        {"ht tp://x", "scheme is not valid"},
        {"file:///tmp/clip.mp4%00.txt", "NUL"},
        {"file:///tmp/%00clip.mp4", "NUL"},
        {"file:///tmp/clip.mp4?%00", "NUL"},             // a file name may hold "?"
        {"smb://nas/share/a%00b.mkv", "NUL"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.location);
        const char *problem = vur_location_problem(r.location);
        if (r.problem == nullptr) {
            EXPECT_EQ(problem, nullptr) << problem;
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_NE(std::string(problem).find(r.problem), std::string::npos) << problem;
        }
    }
    EXPECT_NE(vur_location_problem(nullptr), nullptr);
}

/* ---------------------------------------------------------------- fixture */

const std::vector<int> kWatched = {
    libvlc_MediaPlayerOpening,        libvlc_MediaPlayerPlaying,     libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerStopped, libvlc_MediaPlayerSourceError,
    libvlc_MediaPlayerESAdded,
};

size_t count(const std::vector<Recorded> &evs, int type)
{
    size_t n = 0;
    for (const Recorded &e : evs)
        n += e.type == type;
    return n;
}

class StopRobustness : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst = new_instance();
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
        dir = "/tmp/vur-stop-robustness-" + std::to_string(getpid());
        ASSERT_EQ(system(("mkdir -p " + dir + "/folder").c_str()), 0);
        // Both named .mp4, and without a "00 00 01" start code anywhere: the
        // program-stream demuxer, which takes any file as a last resort,
        // would make a track of the first one it met. The clip's first
        // kilobyte (its file type and the start of its media data) ...
        std::ifstream in(media_path("clip.mp4"), std::ios::binary);
        std::string head(1024, '\0');
        in.read(&head[0], (std::streamsize)head.size());
        ASSERT_EQ(head.find(std::string("\0\0\1", 3)), std::string::npos);
        std::ofstream(dir + "/truncated.mp4", std::ios::binary) << head;
        // ... and 200 KB of random bytes other than 0.
        std::mt19937 gen(28);
        std::string noise(200 * 1024, '\0');
        for (char &c : noise)
            c = (char)(1 + gen() % 255);
        std::ofstream(dir + "/random.mp4", std::ios::binary) << noise;
    }

    void TearDown() override
    {
        libvlc_media_player_stop(mp);
        libvlc_media_player_release(mp);
        libvlc_release(inst);
        ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }

    void set_location(const std::string &mrl)
    {
        libvlc_media_t *md = libvlc_media_new_location(inst, mrl.c_str());
        ASSERT_NE(md, nullptr);
        libvlc_media_player_set_media(mp, md);
        libvlc_media_release(md);
    }

    std::string clip_url() { return "file://" + media_path("clip.mp4"); }

    // The player still works: the clip plays to its end.
    void expect_clip_plays()
    {
        EventRecorder rec(libvlc_media_player_event_manager(mp), kWatched);
        set_location(clip_url());
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        rec.wait_for(libvlc_MediaPlayerEndReached);
        EXPECT_EQ(rec.count(libvlc_MediaPlayerESAdded), 2u);
    }

    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    std::string dir;
};

/* ---------------------------------------------------------------- refused opens */

TEST_F(StopRobustness, LocationsTheCoreMustNotSeeFailAtOnceWithASourceError)
{
    const std::vector<std::string> rows = {"", "12", media_path("clip.mp4"), "://clip.mp4",
                                           clip_url() + "%00.txt"};
    for (const std::string &mrl : rows) {
        SCOPED_TRACE(mrl);
        EventRecorder rec(libvlc_media_player_event_manager(mp), kWatched);
        set_location(mrl);
        EXPECT_EQ(libvlc_media_player_play(mp), -1);
        EXPECT_NE(libvlc_errmsg(), nullptr);
        // Reported before play returned: the error state, then the source error.
        const auto evs = rec.snapshot();
        ASSERT_EQ(evs.size(), 2u);
        EXPECT_EQ(evs[0].type, libvlc_MediaPlayerEncounteredError);
        EXPECT_EQ(evs[1].type, libvlc_MediaPlayerSourceError);
        EXPECT_EQ(evs[1].i, -1);
        EXPECT_TRUE(evs[1].has_text);
        EXPECT_EQ(evs[1].text, vur_location_problem(mrl.c_str()));
        EXPECT_EQ(libvlc_media_player_get_state(mp), libvlc_Error);
        EXPECT_EQ(vur_test_player_closing_count(mp), 0u);
        libvlc_media_player_stop(mp);
    }
    expect_clip_plays();
}

TEST_F(StopRobustness, RefusedDeferredPlayReportsFromTheWorker)
{
    // The slow-closing access holds the old input's close on the worker
    // until the gate opens, so the play in between is deferred for certain.
    struct Gate {
        vurtest::Latch opened, gate;
        static void report(void *opaque, int step, const char *)
        {
            auto *self = static_cast<Gate *>(opaque);
            if (step == SLOWCLOSE_OPEN)
                self->opened.count_down();
            else if (step == SLOWCLOSE_CLOSE_BEGIN)
                self->gate.wait();
        }
    } gate;
    slowclose_hooks hooks = {&Gate::report, &gate};
    var_Create(mp, SLOWCLOSE_HOOKS_VAR, VLC_VAR_ADDRESS);
    var_SetAddress(mp, SLOWCLOSE_HOOKS_VAR, &hooks);

    set_location("slowclose://" + media_path("clip.mp4"));
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    gate.opened.wait();
    EventRecorder rec(libvlc_media_player_event_manager(mp), kWatched);
    libvlc_media_t *md = libvlc_media_new_location(inst, "not-a-url");
    libvlc_media_player_set_media_async(mp, md);
    libvlc_media_release(md);
    EXPECT_EQ(libvlc_media_player_play(mp), 0) << "deferred: the old input is still closing";
    EXPECT_EQ(rec.count(libvlc_MediaPlayerSourceError), 0u);
    gate.gate.count_down();
    rec.wait_for(libvlc_MediaPlayerSourceError);
    EXPECT_EQ(rec.count(libvlc_MediaPlayerEncounteredError), 1u);
    EXPECT_EQ(rec.count(libvlc_MediaPlayerOpening), 0u);
    var_SetAddress(mp, SLOWCLOSE_HOOKS_VAR, nullptr);
    expect_clip_plays();
}

/* ---------------------------------------------------------------- stops at every point */

TEST_F(StopRobustness, SynchronousStopAndReopenAtEveryPointOfAnOpen)
{
    // A stop or a re-open (synchronous set_media) after each delay, for opens
    // that succeed, fail at the access, fail without a track, or are refused.
    const std::vector<std::string> sources = {
        clip_url(),
        "file://" + dir + "/missing.mp4",
        "http://127.0.0.1:1/clip.mp4",
        "file://" + dir + "/truncated.mp4",
        "file://" + dir + "/random.mp4",
        "",
        media_path("clip.mp4"),
    };
    const int delays_ms[] = {0, 2, 20, 150};
    for (const std::string &mrl : sources) {
        for (int delay : delays_ms) {
            for (bool reopen : {false, true}) {
                SCOPED_TRACE(mrl + " after " + std::to_string(delay) + " ms, " + (reopen ? "re-open" : "stop"));
                set_location(mrl);
                libvlc_media_player_play(mp);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                if (reopen)
                    set_location(clip_url());
                else
                    libvlc_media_player_stop(mp);
                EXPECT_EQ(vur_test_player_closing_count(mp), 0u);
            }
        }
    }
    expect_clip_plays();
}

TEST_F(StopRobustness, StopFromAnotherThreadWhileTheMainThreadReopens)
{
    const std::vector<std::string> sources = {clip_url(), "http://127.0.0.1:1/clip.mp4",
                                              "file://" + dir + "/truncated.mp4", ""};
    for (const std::string &mrl : sources) {
        for (int delay : {0, 5, 50}) {
            SCOPED_TRACE(mrl + " after " + std::to_string(delay) + " ms");
            set_location(mrl);
            libvlc_media_player_play(mp);
            std::thread stopper([this, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                libvlc_media_player_stop(mp);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            set_location(mrl);
            libvlc_media_player_play(mp);
            stopper.join();
            libvlc_media_player_stop(mp);
        }
    }
    expect_clip_plays();
}

TEST_F(StopRobustness, ReleaseDuringAnOpen)
{
    for (const std::string &mrl : {clip_url(), std::string("http://127.0.0.1:1/clip.mp4"), std::string("")}) {
        SCOPED_TRACE(mrl);
        libvlc_media_player_t *other = libvlc_media_player_new(inst);
        ASSERT_NE(other, nullptr);
        libvlc_media_t *md = libvlc_media_new_location(inst, mrl.c_str());
        libvlc_media_player_set_media(other, md);
        libvlc_media_release(md);
        libvlc_media_player_play(other);
        libvlc_media_player_release(other);
    }
    expect_clip_plays();
}

/* ---------------------------------------------------------------- slaves */

TEST_F(StopRobustness, FailedSlaveAddsThenStopAndReopen)
{
    struct Row {
        std::string location;
        int type;
        int expected;
    };
    std::vector<Row> rows;
    for (const char *bad : {"", "undefined", "12", "file:///tmp/%00a.srt"})
        for (int type : {0, 1})
            rows.push_back({bad, type, -1});
    rows.push_back({std::string(1 << 20, 'x'), 0, -1});
    for (int type : {INT32_MIN, -1, 2, 3, INT32_MAX})
        rows.push_back({"file://" + media_path("subs.srt"), type, -1});
    // Well-formed locations that fail later, on the input thread.
    for (const std::string &later : {std::string("file:///usr"), std::string("http://127.0.0.1:1/none.srt")})
        for (int type : {0, 1})
            rows.push_back({later, type, 0});

    for (bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "re-open" : "stop");
        EventRecorder rec(libvlc_media_player_event_manager(mp), kWatched);
        set_location(clip_url());
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        rec.wait_for(libvlc_MediaPlayerPlaying);
        for (size_t i = 0; i < rows.size(); i++) {
            const Row &r = rows[i];
            EXPECT_EQ(libvlc_media_player_add_slave(mp, (libvlc_media_slave_type_t)r.type, r.location.c_str(),
                                                    i % 2 == 0),
                      r.expected)
                << "row " << i << " type " << r.type << " " << r.location.substr(0, 40);
        }
        if (reopen)
            set_location(clip_url());
        else
            libvlc_media_player_stop(mp);
    }
    // Without an input the slaves go to the media's item: the same refusals.
    set_location(clip_url());
    for (const Row &r : rows)
        EXPECT_EQ(libvlc_media_player_add_slave(mp, (libvlc_media_slave_type_t)r.type, r.location.c_str(), true),
                  r.expected);
    libvlc_media_player_stop(mp);
    expect_clip_plays();
}

/* ---------------------------------------------------------------- ends without a track */

TEST_F(StopRobustness, AnInputThatEndsWithoutATrackFails)
{
    struct Row {
        std::string file;
        const char *msg; // the source error's text
    };
    const Row rows[] = {
        {dir + "/truncated.mp4", "no playable stream"},
        {dir + "/random.mp4", "no playable stream"},
        // A folder is a playlist: its entries become subitems, nothing plays.
        {dir + "/folder", "the location is a folder, not a media file"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.file);
        EventRecorder rec(libvlc_media_player_event_manager(mp), kWatched);
        set_location("file://" + r.file);
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        rec.wait_for(libvlc_MediaPlayerStopped); // the input is dead
        const auto evs = rec.snapshot();
        EXPECT_EQ(count(evs, libvlc_MediaPlayerEncounteredError), 1u);
        EXPECT_EQ(count(evs, libvlc_MediaPlayerEndReached), 0u) << "no normal end";
        ASSERT_EQ(count(evs, libvlc_MediaPlayerSourceError), 1u);
        for (const Recorded &e : evs) {
            if (e.type == libvlc_MediaPlayerSourceError) {
                EXPECT_EQ(e.i, -1);
                EXPECT_EQ(e.text, r.msg);
            }
        }
        libvlc_media_player_stop(mp);
    }
    expect_clip_plays();
}

} // namespace
