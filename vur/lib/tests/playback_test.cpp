// Headless playback through the layer: the event mapping, the events the
// system adds (raised from injected input events), teardown order and the
// last release inside a listener.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using vurtest::EventRecorder;
using vurtest::Latch;
using vurtest::media_path;
using vurtest::new_instance;

const std::vector<int> kPlayerEvents = {
    libvlc_MediaPlayerMediaChanged,   libvlc_MediaPlayerNothingSpecial,
    libvlc_MediaPlayerOpening,        libvlc_MediaPlayerBuffering,
    libvlc_MediaPlayerPlaying,        libvlc_MediaPlayerPaused,
    libvlc_MediaPlayerStopped,        libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
    libvlc_MediaPlayerPositionChanged, libvlc_MediaPlayerLengthChanged,
    libvlc_MediaPlayerVout,           libvlc_MediaPlayerESAdded,
    libvlc_MediaPlayerESDeleted,      libvlc_MediaPlayerESSelected,
    libvlc_MediaPlayerRecordChanged,  libvlc_MediaPlayerLoudnessChanged,
    libvlc_MediaPlayerSourceError,    libvlc_MediaPlayerPrePositionChanged,
    libvlc_MediaPlayerResumeError,    libvlc_MediaPlayerFormatUnsupported,
};

// A player with a media set and a recorder on all player events.
class Playback : public ::testing::Test {
protected:
    void open(const char *clip, std::vector<const char *> args = {})
    {
        inst = new_instance(args);
        ASSERT_NE(inst, nullptr);
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
        rec = std::make_unique<EventRecorder>(libvlc_media_player_event_manager(mp), kPlayerEvents, mp);
        libvlc_media_t *md = libvlc_media_new_path(inst, media_path(clip).c_str());
        ASSERT_NE(md, nullptr);
        libvlc_media_player_set_media(mp, md);
        libvlc_media_release(md);
    }

    void TearDown() override
    {
        if (mp != nullptr) {
            libvlc_media_player_stop(mp);
            rec.reset();
            libvlc_media_player_release(mp);
        }
        if (inst != nullptr)
            libvlc_release(inst);
    }

    input_thread_t *input() { return vur_test_player_hold_input(mp); }

    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    std::unique_ptr<EventRecorder> rec;
};

TEST_F(Playback, Mp4PlaysToItsEndWithTheMappedEvents)
{
    open("clip.mp4");
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    size_t end = rec->wait_for(libvlc_MediaPlayerEndReached);
    size_t dead = rec->wait_for(libvlc_MediaPlayerStopped, end);
    auto ev = rec->snapshot();

    auto first = [&](int type) {
        for (size_t i = 0; i < ev.size(); i++)
            if (ev[i].type == type)
                return i;
        return ev.size();
    };
    EXPECT_EQ(first(libvlc_MediaPlayerMediaChanged), 0u);
    EXPECT_LT(first(libvlc_MediaPlayerOpening), first(libvlc_MediaPlayerPlaying));
    EXPECT_LT(first(libvlc_MediaPlayerPlaying), end);
    ASSERT_LT(first(libvlc_MediaPlayerLengthChanged), ev.size());
    EXPECT_NEAR(ev[first(libvlc_MediaPlayerLengthChanged)].i, 3000, 100);
    ASSERT_LT(first(libvlc_MediaPlayerVout), ev.size());
    EXPECT_LT(first(libvlc_MediaPlayerTimeChanged), end);
    EXPECT_LT(first(libvlc_MediaPlayerPositionChanged), end);
    // Every time report follows its position report. Events of other threads
    // (the audio output's loudness reports) may come between the two.
    int last_report = -1;
    for (size_t i = 0; i < ev.size(); i++) {
        if (ev[i].type == libvlc_MediaPlayerTimeChanged) {
            EXPECT_EQ(last_report, libvlc_MediaPlayerPositionChanged) << "time report at " << i;
        }
        if (ev[i].type == libvlc_MediaPlayerTimeChanged || ev[i].type == libvlc_MediaPlayerPositionChanged)
            last_report = ev[i].type;
    }
    EXPECT_EQ(ev[end].state, libvlc_Ended);
    // The dead input is reported as stopped, in the ended state.
    EXPECT_EQ(ev[dead].state, libvlc_Ended);
    EXPECT_EQ(libvlc_media_player_get_state(mp), libvlc_Ended);
    EXPECT_FALSE(libvlc_media_player_is_playing(mp));
    EXPECT_GE(rec->count(libvlc_MediaPlayerESAdded), 2u);
    EXPECT_GE(rec->count(libvlc_MediaPlayerESSelected), 2u);

    // The media's statistics of the finished input.
    libvlc_media_t *md = libvlc_media_player_get_media(mp);
    libvlc_media_stats_t st{};
    EXPECT_TRUE(libvlc_media_get_stats(md, &st));
    EXPECT_GT(st.i_read_bytes, 0);
    EXPECT_GT(st.i_decoded_video, 0);
    EXPECT_GT(st.i_decoded_audio, 0);
    libvlc_media_release(md);

    // A stop after the end reports the stopped state once.
    size_t before = rec->count(libvlc_MediaPlayerStopped);
    libvlc_media_player_stop(mp);
    EXPECT_EQ(rec->count(libvlc_MediaPlayerStopped), before + 1);
    EXPECT_EQ(libvlc_media_player_get_state(mp), libvlc_Stopped);
    libvlc_media_player_stop(mp);
    EXPECT_EQ(rec->count(libvlc_MediaPlayerStopped), before + 1);
}

TEST_F(Playback, PlayWithoutMediaFails)
{
    inst = new_instance();
    ASSERT_NE(inst, nullptr);
    mp = libvlc_media_player_new(inst);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(libvlc_media_player_play(mp), -1);
    EXPECT_STREQ(libvlc_errmsg(), "No associated media descriptor");
    EXPECT_EQ(libvlc_media_player_get_time(mp), -1);
    EXPECT_STREQ(libvlc_errmsg(), "No active input");
    // The audio output exists before any input: volume can be set at once
    // (the dummy output does not report it back, as with the stock engine).
    EXPECT_EQ(libvlc_audio_set_volume(mp, 50), 0);
    EXPECT_NE(libvlc_audio_get_volume(mp), -1);
    EXPECT_EQ(libvlc_audio_set_volume(mp, -1), -1);
    EXPECT_STREQ(libvlc_errmsg(), "Volume out of range");
}

// Outputs inherit the fill mode and the display values from the options.
struct VoutCase {
    std::vector<const char *> args;
    int64_t fill, saturation, contrast, brightness;
};

TEST_F(Playback, VideoOutputInheritsDisplayOptions)
{
    const VoutCase cases[] = {
        {{}, 0, 100, 100, 100},
        {{"--fill-mode=2"}, 2, 100, 100, 100},
    };
    for (const VoutCase &c : cases) {
        SCOPED_TRACE(c.fill);
        open("clip.mp4", c.args);
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        // Wait for a report of a running output that is still there.
        size_t at = 0, n = 0;
        vout_thread_t **vouts = nullptr;
        for (;;) {
            at = rec->wait_for(libvlc_MediaPlayerVout, at);
            if (rec->snapshot()[at].i > 0) {
                vouts = vur_player_get_vouts(mp, &n);
                if (n > 0)
                    break;
            }
            at++;
        }
        const std::pair<const char *, int64_t> expect[] = {
            {"fill-mode", c.fill},
            {"display-saturation", c.saturation},
            {"display-contrast", c.contrast},
            {"display-brightness", c.brightness},
        };
        for (auto &[name, value] : expect) {
            var_Create(vouts[0], name, VLC_VAR_INTEGER | VLC_VAR_DOINHERIT);
            EXPECT_EQ(var_GetInteger(vouts[0], name), value) << name;
        }
        vur_release_vouts(vouts, n);
        TearDown();
        mp = nullptr;
        inst = nullptr;
    }
}

TEST_F(Playback, InputReadsClockJitter)
{
    const std::pair<std::vector<const char *>, int64_t> cases[] = {
        {{}, 1000},
        {{"--clock-jitter=3000"}, 3000},
    };
    for (auto &[args, jitter] : cases) {
        open("clip.mp4", args);
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        input_thread_t *in = input();
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(var_InheritInteger(in, "clock-jitter"), jitter);
        vlc_object_release(in);
        TearDown();
        mp = nullptr;
        inst = nullptr;
    }
}

TEST_F(Playback, AddedEventsFromInjectedInputEvents)
{
    open("clip.mp4");
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    rec->wait_for(libvlc_MediaPlayerPlaying);
    libvlc_media_player_set_pause(mp, 1);
    rec->wait_for(libvlc_MediaPlayerPaused);
    input_thread_t *in = input();
    ASSERT_NE(in, nullptr);
    vlc_object_t *core = VLC_OBJECT(vur_test_instance_core(inst));

    struct Row {
        const char *what;
        std::function<void()> prepare;
        int input_event;
        int expect_type;
        int64_t code;
        bool has_text;
        const char *text;
        double f;
    };
    const Row rows[] = {
        {"source error with code and message",
         [&] { var_SetInteger(core, "source-error-code", 404); var_SetString(core, "source-error-msg", "gone"); },
         27, libvlc_MediaPlayerSourceError, 404, true, "gone", 0},
        {"source error without message",
         [&] { var_SetString(core, "source-error-msg", ""); }, 27, libvlc_MediaPlayerSourceError, 404, false, "", 0},
        {"source error without code",
         [&] { var_SetInteger(core, "source-error-code", 0); }, 27, libvlc_MediaPlayerSourceError, 0, false, "", 0},
        {"resume error", [] {}, 28, libvlc_MediaPlayerResumeError, 0, false, "", 0},
        {"pre-position",
         [&] { var_Create(in, "pre-position", VLC_VAR_FLOAT); var_SetFloat(in, "pre-position", 0.4f); },
         29, libvlc_MediaPlayerPrePositionChanged, 0, false, "", 0.4},
        {"unused input event", [] {}, 25, -1, 0, false, "", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        r.prepare();
        size_t before = rec->snapshot().size();
        var_SetInteger(in, "intf-event", r.input_event);
        auto ev = rec->snapshot();
        // Delivered on this thread: the event is there when the set returns.
        // Only the kinds these rows make, delivered here, count: the input's
        // own thread posts events meanwhile, a pre-position with every
        // statistics tick that read more of a paused input.
        std::vector<vurtest::Recorded> fresh;
        const std::thread::id self = std::this_thread::get_id();
        for (size_t i = before; i < ev.size(); i++)
            if (ev[i].thread == self &&
                (ev[i].type == libvlc_MediaPlayerSourceError || ev[i].type == libvlc_MediaPlayerResumeError ||
                 ev[i].type == libvlc_MediaPlayerPrePositionChanged ||
                 ev[i].type == libvlc_MediaPlayerFormatUnsupported))
                fresh.push_back(ev[i]);
        if (r.expect_type < 0) {
            EXPECT_TRUE(fresh.empty());
            continue;
        }
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(fresh[0].type, r.expect_type);
        EXPECT_EQ(fresh[0].i, r.code);
        EXPECT_EQ(fresh[0].has_text, r.has_text);
        EXPECT_EQ(fresh[0].text, r.text);
        EXPECT_NEAR(fresh[0].f, r.f, 1e-6);
    }

    // Loudness reports published on the audio output.
    audio_output_t *aout = input_resource_HoldAout(mp->input.p_resource);
    ASSERT_NE(aout, nullptr);
    vur_loudness_report report{123456, -23.5, -22.0, -21.0, 3.0, -1.0};
    var_SetAddress(aout, "loudness-meter", &report);
    vlc_object_release(aout);
    auto loud = rec->snapshot()[rec->wait_for(libvlc_MediaPlayerLoudnessChanged)];
    EXPECT_EQ(loud.i, 123456);
    EXPECT_DOUBLE_EQ(loud.f, -23.5);

    // An unchanged track selection raises no second selection event.
    size_t selected = rec->count(libvlc_MediaPlayerESSelected);
    var_SetInteger(in, "intf-event", INPUT_EVENT_ES);
    EXPECT_EQ(rec->count(libvlc_MediaPlayerESSelected), selected);

    // Input state 6: the format is not supported.
    var_SetInteger(in, "state", 6);
    var_SetInteger(in, "intf-event", INPUT_EVENT_STATE);
    auto unsupported = rec->snapshot()[rec->wait_for(libvlc_MediaPlayerFormatUnsupported)];
    EXPECT_EQ(unsupported.state, libvlc_Error);
    vlc_object_release(in);
}

TEST_F(Playback, SeekWhilePausedReportsPositionThenTime)
{
    open("clip.mp4");
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    rec->wait_for(libvlc_MediaPlayerPlaying);
    libvlc_media_player_pause(mp);
    size_t paused = rec->wait_for(libvlc_MediaPlayerPaused);
    EXPECT_FALSE(libvlc_media_player_is_playing(mp));
    libvlc_media_player_set_time(mp, 2000);
    size_t pos = paused;
    // Reports from before the seek may still arrive; wait for the seek's.
    for (;;) {
        pos = rec->wait_for(libvlc_MediaPlayerPositionChanged, pos + 1);
        size_t t = rec->wait_for(libvlc_MediaPlayerTimeChanged, pos);
        auto ev = rec->snapshot();
        ASSERT_EQ(t, pos + 1);
        if (std::llabs(ev[t].i - 2000) <= 500) {
            EXPECT_EQ(ev[t].state, libvlc_Paused);
            EXPECT_NEAR(ev[pos].f, 2.0 / 3.0, 0.2);
            break;
        }
    }
    EXPECT_NEAR(libvlc_media_player_get_time(mp), 2000, 500);
}

// The player's destructor releases the instance before the player.
TEST_F(Playback, InstanceReleasedBeforePlayer)
{
    open("clip.mp4");
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    rec->wait_for(libvlc_MediaPlayerPlaying);
    libvlc_release(inst);
    inst = nullptr;
    libvlc_media_player_stop(mp);
    EXPECT_EQ(libvlc_media_player_get_state(mp), libvlc_Stopped);
    rec.reset();
    libvlc_media_player_release(mp);
    mp = nullptr;
}

// Releasing the last reference from a listener on the input thread must not
// wait for that thread: the destruction finishes elsewhere.
Latch *g_destroyed = nullptr;
void on_destroyed(void *) { g_destroyed->count_down(); }

void release_in_listener(const libvlc_event_t *, void *data)
{
    libvlc_media_player_release(static_cast<libvlc_media_player_t *>(data));
}

TEST_F(Playback, LastReleaseInsideEndReachedListener)
{
    open("clip.mp4");
    rec.reset();
    Latch destroyed;
    g_destroyed = &destroyed;
    vur_test_set_player_destroy_hook(on_destroyed, nullptr);
    libvlc_event_attach(libvlc_media_player_event_manager(mp), libvlc_MediaPlayerEndReached,
                        release_in_listener, mp);
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    mp = nullptr; // owned by the listener now
    destroyed.wait();
    vur_test_set_player_destroy_hook(nullptr, nullptr);
    g_destroyed = nullptr;
}

} // namespace
