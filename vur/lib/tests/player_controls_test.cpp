// The player controls that the system adds (picture settings, subtitle text,
// switches, deinterlacing, text renderer, recording, slave removal) and the
// attached pictures of libvlc_MediaAttachmentsFound, on headless playback of
// generated clips.
#include "test_support.h"
#include "testbed_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vurtest::EventRecorder;
using vurtest::Latch;
using vurtest::LogLines;
using vurtest::media_path;

namespace {

using tolvan::testbed::slurp;

// Turns the null of "no error" into an empty string that can be compared. The message stays until
// it is cleared or replaced, so tests call libvlc_clearerr before the call they check.
std::string errmsg()
{
    const char *m = libvlc_errmsg();
    return m ? m : "";
}

// One instance and one media player, closed in the order the player class
// uses.
class PlayerControls : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst = vurtest::new_instance();
        ASSERT_NE(inst, nullptr);
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
        core = vur_test_instance_core(inst);
    }

    // The player goes before the instance it was made from. Either may be null when an ASSERT in
    // SetUp failed, as TearDown still runs then.
    void TearDown() override
    {
        if (mp != nullptr) {
            libvlc_media_player_stop(mp);
            libvlc_media_player_release(mp);
        }
        if (inst != nullptr) {
            libvlc_log_unset(inst);
            libvlc_release(inst);
        }
    }

    // The player takes its own reference to the media; the one returned belongs to the caller, who
    // must release it.
    libvlc_media_t *open(const char *clip)
    {
        libvlc_media_t *md = libvlc_media_new_path(inst, media_path(clip).c_str());
        EXPECT_NE(md, nullptr);
        libvlc_media_player_set_media(mp, md);
        return md;
    }

    // Plays the clip until its video output runs, then pauses it there so
    // that the output stays while the test works on it.
    void play_paused_with_vout(const char *clip)
    {
        libvlc_media_release(open(clip));
        // Attached before play, so that no early report is missed. It detaches at the end of this
        // function, which leaves the test free to attach its own.
        EventRecorder rec(libvlc_media_player_event_manager(mp),
                          {libvlc_MediaPlayerVout, libvlc_MediaPlayerPaused});
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        // A Vout report carries the number of outputs in i, and a report of 0 does not count. If
        // the report at index 4 says 0, the search goes on from index 5.
        for (size_t at = 0;; ++at) {
            at = rec.wait_for(libvlc_MediaPlayerVout, at);
            if (rec.snapshot()[at].i >= 1)
                break;
        }
        libvlc_media_player_set_pause(mp, 1);
        rec.wait_for(libvlc_MediaPlayerPaused);
    }

    // Reads an integer variable of the first video output (by inheritance
    // when the output has no such variable of its own).
    int64_t vout_int(const char *var)
    {
        // The outputs come with references, which vur_release_vouts gives back, so the value has
        // to be read before that call. Without an output the result is -999, which no test
        // expects, so the comparison fails as well.
        size_t n = 0;
        vout_thread_t **vouts = vur_player_get_vouts(mp, &n);
        EXPECT_GE(n, 1u);
        int64_t v = n > 0 ? var_InheritInteger(vouts[0], var) : -999;
        vur_release_vouts(vouts, n);
        return v;
    }

    // Unlike vout_int this reads the output's own variable, without inheritance. The string is a
    // heap copy: it stays valid after the outputs are released and has to be freed here.
    std::string vout_string(const char *var)
    {
        size_t n = 0;
        vout_thread_t **vouts = vur_player_get_vouts(mp, &n);
        EXPECT_GE(n, 1u);
        char *s = n > 0 ? var_GetString(vouts[0], var) : nullptr;
        vur_release_vouts(vouts, n);
        std::string out = s ? s : "(null)";
        free(s);
        return out;
    }

    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    libvlc_int_t *core = nullptr;
};

} // namespace

// ---------------------------------------------------------------- picture settings

TEST_F(PlayerControls, PictureSettingsBeforeAnyVideoOutputChangeNothing)
{
    // Every value differs from its default, so a remembered one would show below: 2.0 would read
    // as 200 instead of 100, and the fill mode as 2 instead of 0.
    libvlc_video_set_display_saturation(mp, 2.0f);
    libvlc_video_set_display_contrast(mp, 2.0f);
    libvlc_video_set_display_brightness(mp, 2.0f);
    libvlc_video_set_display_fill_mode(mp, 2);
    EXPECT_FALSE(libvlc_video_get_display_fill_mode(mp));

    play_paused_with_vout("clip.mp4");
    // Nothing was remembered: the new output starts from the option defaults.
    EXPECT_EQ(vout_int("display-saturation"), 100);
    EXPECT_EQ(vout_int("display-contrast"), 100);
    EXPECT_EQ(vout_int("display-brightness"), 100);
    EXPECT_EQ(vout_int("fill-mode"), 0);
    EXPECT_FALSE(libvlc_video_get_display_fill_mode(mp));
}

TEST_F(PlayerControls, PictureSettingsOnARunningOutput)
{
    play_paused_with_vout("clip.mp4");

    // The three setters follow the same rules, so each runs through the whole table of steps.
    struct Setter {
        void (*set)(libvlc_media_player_t *, float);
        const char *var;
    };
    const Setter setters[] = {
        {libvlc_video_set_display_saturation, "display-saturation"},
        {libvlc_video_set_display_contrast, "display-contrast"},
        {libvlc_video_set_display_brightness, "display-brightness"},
    };
    struct Step {
        float value;
        int64_t expect; // the output's value after the call
    };
    // The steps build on each other: the two refused values expect 29 because 0.29 was set just
    // before them, so the rows cannot be reordered freely. 3.0 and 0.0 are accepted while 3.01 and
    // -0.1 are not, which pins both ends of the range.
    const Step steps[] = {
        {3.0f, 300},
        {0.5f, 50},
        {0.57f, 57}, // rounded, not truncated to 56
        {0.29f, 29}, // not 28
        {3.01f, 29}, // out of range: unchanged
        {-0.1f, 29},
        {0.0f, 0},
        {1.0f, 100},
    };
    for (const Setter &s : setters) {
        for (const Step &st : steps) {
            SCOPED_TRACE(std::string(s.var) + " " + std::to_string(st.value));
            s.set(mp, st.value);
            EXPECT_EQ(vout_int(s.var), st.expect);
        }
    }

    // The getter answers only whether a fill mode is on: 0 reads as false and 2 as true.
    EXPECT_FALSE(libvlc_video_get_display_fill_mode(mp));
    libvlc_video_set_display_fill_mode(mp, 2);
    EXPECT_EQ(vout_int("fill-mode"), 2);
    EXPECT_TRUE(libvlc_video_get_display_fill_mode(mp));
    libvlc_video_set_display_fill_mode(mp, 0);
    EXPECT_FALSE(libvlc_video_get_display_fill_mode(mp));
}

TEST_F(PlayerControls, DebugLinesOfThePictureSettingsAndDolbyVision)
{
    // Nothing plays in this test, so the lines have to be written even when there is no output to
    // change.
    LogLines log;
    libvlc_log_set(inst, LogLines::cb, &log);
    libvlc_video_set_display_saturation(mp, 0.57f);
    libvlc_video_set_display_contrast(mp, 3.01f); // written before the range test
    libvlc_video_set_display_brightness(mp, 1.0f);
    libvlc_media_player_set_dolby_p5_mode(mp, true);
    // Unsetting waits for callbacks still running, so the captured lines can be read afterwards
    // without a race.
    libvlc_log_unset(inst);

    EXPECT_TRUE(log.has("libvlc_video_set_display_saturation value:0.570000"));
    EXPECT_TRUE(log.has("libvlc_video_set_display_contrast value:3.010000"));
    EXPECT_TRUE(log.has("libvlc_video_set_display_brightness value:1.000000"));
    EXPECT_TRUE(log.has("libvlc_media_player_set_dolby_p5_mode:1"));
    // The mode is kept on the instance and not on the player, hence the read through core.
    EXPECT_TRUE(var_GetBool(core, "dovi-type-p5"));
    libvlc_media_player_set_dolby_p5_mode(mp, false);
    EXPECT_FALSE(var_GetBool(core, "dovi-type-p5"));
}

// ---------------------------------------------------------------- subtitle text, angle

TEST_F(PlayerControls, SubtitleTextAndAngleNeedAnInput)
{
    // A pair of accessors with the instance variable behind them, which holds the value in
    // hundredths.
    struct Text {
        void (*set)(libvlc_media_player_t *, float);
        float (*get)(libvlc_media_player_t *);
        const char *var;
        int64_t initial; // assigned by the player's creation
    };
    const Text texts[] = {
        {libvlc_video_set_spu_text_scale, libvlc_video_get_spu_text_scale, "sub-text-scale", 75},
        {libvlc_video_set_spu_text_position, libvlc_video_get_spu_text_position, "sub-text-position", 10},
    };
    for (const Text &t : texts) {
        SCOPED_TRACE(t.var);
        // Cleared before the setter and again before the getter; otherwise the getter's check
        // could pass on the message that the setter left.
        libvlc_clearerr();
        t.set(mp, 1.25f);
        EXPECT_EQ(errmsg(), "No active input");
        // A refused set must not touch the variable, so it still has the value from the player's
        // creation.
        EXPECT_EQ(var_GetInteger(core, t.var), t.initial);
        libvlc_clearerr();
        EXPECT_EQ(t.get(mp), 0.f);
        EXPECT_EQ(errmsg(), "No active input");
    }
    libvlc_clearerr();
    EXPECT_EQ(libvlc_video_get_video_rotate_angle(mp), -1);
    EXPECT_EQ(errmsg(), "No active input");

    play_paused_with_vout("clip.mp4");
    for (const Text &t : texts) {
        SCOPED_TRACE(t.var);
        // 1.25 is stored as 125 and divided back on reading. The value lands on the instance, so
        // core shows it at once.
        t.set(mp, 1.25f);
        EXPECT_EQ(var_GetInteger(core, t.var), 125);
        EXPECT_FLOAT_EQ(t.get(mp), 1.25f);
        // The product has to be taken in float, where 0.005f * 100 comes to exactly 0.5 and rounds
        // up to 1. In double it stays just below 0.5 and would give 0.
        t.set(mp, 0.005f); // halves round away from zero
        EXPECT_EQ(var_GetInteger(core, t.var), 1);
    }
    // No display of the stock outputs sets the angle.
    EXPECT_EQ(libvlc_video_get_video_rotate_angle(mp), -1);
}

TEST_F(PlayerControls, SwitchesOnTheInstanceAndThePlayer)
{
    // On by default, so switching it off is what shows that the setter works.
    EXPECT_TRUE(libvlc_video_get_hdr_mode_status(mp));
    libvlc_video_set_hdr_mode_status(mp, false);
    EXPECT_FALSE(libvlc_video_get_hdr_mode_status(mp));
    EXPECT_FALSE(var_GetBool(core, "video-hdr-mode"));

    libvlc_video_enable_video_display_cb(mp, true);
    EXPECT_TRUE(var_GetBool(core, "video-render-display-cb"));

    // Only the addresses of these variables matter: three distinct pointers to find again later.
    int cb_target = 0, opaque = 0, observer = 0;
    libvlc_video_display_set_callbacks(mp, &cb_target, &opaque);
    // The display callback and its data are stored on the player, while the observer below goes to
    // the instance. The second player further down depends on that difference.
    EXPECT_EQ(var_GetAddress(mp, "apple-display-callback"), &cb_target);
    EXPECT_EQ(var_GetAddress(mp, "apple-display-data"), &opaque);
    libvlc_media_player_set_observer(mp, &observer);
    EXPECT_EQ(var_GetAddress(core, "observer-instance"), &observer);

    // A second player of the instance resets the instance's settings.
    libvlc_media_player_t *second = libvlc_media_player_new(inst);
    ASSERT_NE(second, nullptr);
    // Read through the first player: it was set to false above, and creating another player turned
    // it back on for both.
    EXPECT_TRUE(libvlc_video_get_hdr_mode_status(mp));
    EXPECT_EQ(var_GetAddress(core, "observer-instance"), nullptr);
    EXPECT_EQ(var_GetAddress(mp, "apple-display-data"), &opaque); // the player's own
    libvlc_media_player_release(second);
}

// ---------------------------------------------------------------- deinterlace

TEST_F(PlayerControls, DeinterlaceWithAState)
{
    play_paused_with_vout("clip.mp4");
    // A known start, off with "blend", so that the first step has to change both the state and the
    // mode.
    var_SetString(mp, "deinterlace-mode", "blend");
    var_SetInteger(mp, "deinterlace", 0);

    // A call and what the player and its running output should both hold afterwards.
    struct Step {
        int state;
        const char *mode;
        int64_t expect_state;
        const char *expect_mode;
    };
    // Each row starts from the result of the one before. "yadif" in the second row is left from
    // the first, and the "sharpen" row keeps both the 1 and the "linear" of its predecessor. A
    // null mode sets the state only.
    const Step steps[] = {
        {5, "yadif", -1, "yadif"},  // any other state is automatic
        {0, "bob", 0, "yadif"},     // off: the mode is left alone
        {1, "linear", 1, "linear"},
        {1, "sharpen", 1, "linear"}, // unknown mode: no change at all
        {-1, nullptr, -1, "linear"},
    };
    for (const Step &s : steps) {
        // The mode may be null, which must not be added to a std::string.
        SCOPED_TRACE(std::to_string(s.state) + " " + (s.mode ? s.mode : "NULL"));
        libvlc_video_set_deinterlace(mp, s.state, s.mode);
        EXPECT_EQ(var_GetInteger(mp, "deinterlace"), s.expect_state);
        char *m = var_GetString(mp, "deinterlace-mode");
        EXPECT_STREQ(m, s.expect_mode);
        free(m);
        // The call has to reach the running output as well as the player, so both are compared
        // after every step.
        EXPECT_EQ(vout_int("deinterlace"), s.expect_state);
        EXPECT_EQ(vout_string("deinterlace-mode"), s.expect_mode);
    }
}

// ---------------------------------------------------------------- text renderer

TEST_F(PlayerControls, TextRendererOptions)
{
    // A call that must be refused and the message it leaves.
    struct Error {
        std::function<void()> call;
        const char *message;
    };
    // Option 0 takes a string, 1 and 2 an integer and 3 a bool; 4, 7 and 9 are unknown. A known
    // option of the wrong type and an unknown option give different messages. The getters also
    // check their fallback result: 0, false or null. The bool getter reports a wrong type with the
    // text of the integer getter.
    const Error errors[] = {
        {[&] { libvlc_video_set_textrenderer_int(mp, 4, 1); }, "Unknown freetype option"},
        {[&] { libvlc_video_set_textrenderer_bool(mp, 7, true); }, "Unknown freetype option"},
        {[&] { libvlc_video_set_textrenderer_string(mp, 4, "x"); }, "Unknown freetype option"},
        {[&] { libvlc_video_set_textrenderer_int(mp, 3, 1); }, "Invalid argument to freetype"},
        {[&] { libvlc_video_set_textrenderer_int(mp, 0, 1); }, "Invalid argument to freetype"},
        {[&] { libvlc_video_set_textrenderer_bool(mp, 1, true); }, "Invalid argument to freetype"},
        {[&] { libvlc_video_set_textrenderer_string(mp, 2, "x"); }, "Invalid argument to freetype"},
        {[&] { EXPECT_EQ(libvlc_video_get_textrenderer_int(mp, 3), 0); }, "Invalid argument to freetype in get int"},
        {[&] { EXPECT_EQ(libvlc_video_get_textrenderer_int(mp, 0), 0); }, "Invalid argument to freetype in get int"},
        {[&] { EXPECT_FALSE(libvlc_video_get_textrenderer_bool(mp, 0)); }, "Invalid argument to freetype in get int"},
        {[&] { EXPECT_EQ(libvlc_video_get_textrenderer_string(mp, 1), nullptr); }, "Invalid argument to freetype in get string"},
        {[&] { EXPECT_EQ(libvlc_video_get_textrenderer_int(mp, 4), 0); }, "Unknown freetype option"},
        {[&] { EXPECT_EQ(libvlc_video_get_textrenderer_string(mp, 9), nullptr); }, "Unknown freetype option"},
    };
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
        SCOPED_TRACE(i);
        // Several rows in a row expect the same text, so without this a call that reports nothing
        // would pass on the message of the row before.
        libvlc_clearerr();
        errors[i].call();
        EXPECT_EQ(errmsg(), errors[i].message);
    }
    // Refused calls stored nothing.
    EXPECT_EQ(var_Type(mp, "freetype-bold") == 0 || !var_GetBool(mp, "freetype-bold"), true);

    // The options are set with an output running, so that the checks further down can look for
    // them there too.
    play_paused_with_vout("clip.mp4");
    libvlc_video_set_textrenderer_int(mp, 1, 12);
    libvlc_video_set_textrenderer_int(mp, 2, 0xff0000);
    libvlc_video_set_textrenderer_bool(mp, 3, true);
    libvlc_video_set_textrenderer_string(mp, 0, "DejaVu Sans");
    EXPECT_EQ(libvlc_video_get_textrenderer_int(mp, 1), 12);
    EXPECT_EQ(libvlc_video_get_textrenderer_int(mp, 2), 0xff0000);
    EXPECT_TRUE(libvlc_video_get_textrenderer_bool(mp, 3));
    EXPECT_TRUE(libvlc_video_get_textrenderer_bool(mp, 1)); // integer options: not 0
    // The getter returns a heap copy that the caller frees.
    char *font = libvlc_video_get_textrenderer_string(mp, 0);
    EXPECT_STREQ(font, "DejaVu Sans");
    free(font);
    // The running output got them too.
    EXPECT_EQ(vout_int("freetype-rel-fontsize"), 12);
    // vout_string does not inherit, so this value must have been set on the output itself.
    EXPECT_EQ(vout_string("freetype-font"), "DejaVu Sans");

    // The bool getter follows the integer: 12 read as true above, and 0 reads as false.
    libvlc_video_set_textrenderer_int(mp, 1, 0);
    EXPECT_FALSE(libvlc_video_get_textrenderer_bool(mp, 1));
}

// ---------------------------------------------------------------- subtitles

namespace {

// The ids in list order, with the "Disable" entry included as -1. A null list gives an empty
// vector.
std::vector<int> spu_ids(libvlc_media_player_t *mp)
{
    std::vector<int> ids;
    libvlc_track_description_t *list = libvlc_video_get_spu_description(mp);
    for (auto *d = list; d != nullptr; d = d->p_next)
        ids.push_back(d->i_id);
    libvlc_track_description_list_release(list);
    return ids;
}

} // namespace

TEST_F(PlayerControls, RemoveSlaveSwitchesSubtitlesOff)
{
    // Without an input the call still returns 0, so the error message is the only sign that
    // nothing was done.
    libvlc_clearerr();
    EXPECT_EQ(libvlc_media_player_remove_slave(mp, 0, 3), 0);
    EXPECT_EQ(errmsg(), "No active input");

    libvlc_media_release(open("tracks.mkv"));
    EventRecorder rec(libvlc_media_player_event_manager(mp),
                      {libvlc_MediaPlayerESAdded, libvlc_MediaPlayerESDeleted, libvlc_MediaPlayerPlaying});
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    // Tracks of every kind raise ESAdded, with the track's id in i and its type in i2. This passes
    // over the others and returns the index of the first text track at or after from, so a caller
    // goes on from that index plus one to find the next track.
    auto wait_spu_added = [&](size_t from) {
        for (size_t at = from;; ++at) {
            at = rec.wait_for(libvlc_MediaPlayerESAdded, at);
            if (rec.snapshot()[at].i2 == libvlc_track_text)
                return at;
        }
    };
    size_t at = wait_spu_added(0);
    const int embedded = (int)rec.snapshot()[at].i;
    rec.wait_for(libvlc_MediaPlayerPlaying);
    // Paused so that the clip cannot reach its end, and lose its tracks, while the test changes
    // them.
    libvlc_media_player_set_pause(mp, 1);

    // A second subtitle track from a file.
    const std::string srt = "file://" + media_path("subs.srt");
    // The last argument asks for the track not to be selected; the test makes its own choices
    // below.
    ASSERT_EQ(libvlc_media_player_add_slave(mp, libvlc_media_slave_type_subtitle, srt.c_str(), false), 0);
    at = wait_spu_added(at + 1);
    const int file = (int)rec.snapshot()[at].i;
    // The later steps rely on both ids, so the test stops here if the list differs. The count of 3
    // below includes the "Disable" entry.
    ASSERT_EQ(spu_ids(mp), (std::vector<int>{-1, embedded, file}));
    EXPECT_EQ(libvlc_video_get_spu_count(mp), 3);

    EXPECT_EQ(libvlc_video_set_spu(mp, -1), 0);
    EXPECT_EQ(libvlc_video_get_spu(mp), -1);

    // The selected track goes while another remains: subtitles go off, not
    // just the choice.
    ASSERT_EQ(libvlc_video_set_spu(mp, embedded), 0);
    ASSERT_EQ(libvlc_video_get_spu(mp), embedded);
    // Taken just before the removal and compared without waiting afterwards, so the event has to
    // be delivered by the time remove_slave returns.
    const size_t deleted_before = rec.count(libvlc_MediaPlayerESDeleted);
    EXPECT_EQ(libvlc_media_player_remove_slave(mp, 0, embedded), 0);
    EXPECT_EQ(spu_ids(mp), (std::vector<int>{-1, file}));
    EXPECT_EQ(libvlc_video_get_spu(mp), -1);
    EXPECT_EQ(rec.count(libvlc_MediaPlayerESDeleted), deleted_before + 1);

    // An unknown id removes nothing and leaves the selection.
    ASSERT_EQ(libvlc_video_set_spu(mp, file), 0);
    // Returns 0 for an unknown id too: the result does not tell whether a track was removed.
    EXPECT_EQ(libvlc_media_player_remove_slave(mp, 0, 4242), 0);
    EXPECT_EQ(spu_ids(mp), (std::vector<int>{-1, file}));
    EXPECT_EQ(libvlc_video_get_spu(mp), file);

    // The last one: only "Disable" is left, which is no list at all.
    EXPECT_EQ(libvlc_media_player_remove_slave(mp, 0, file), 0);
    EXPECT_EQ(libvlc_video_get_spu(mp), -1);
    EXPECT_EQ(libvlc_video_get_spu_description(mp), nullptr);
    EXPECT_EQ(libvlc_video_get_spu_count(mp), 0);
}

// ---------------------------------------------------------------- recording

TEST_F(PlayerControls, RecordingRaisesRecordChanged)
{
    // Unlike remove_slave, recording without an input reports failure in its result as well as in
    // the message.
    libvlc_clearerr();
    EXPECT_EQ(libvlc_media_player_record(mp, true, "/tmp"), -1);
    EXPECT_EQ(errmsg(), "No active input");

    // mkdtemp writes the final name over the X characters, so this must be a writable array. The
    // directory is new and empty, which gives the is_empty check below its meaning.
    char tmpl[] = "/tmp/vur-record-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;

    libvlc_media_release(open("clip.mp4"));
    EventRecorder rec(libvlc_media_player_event_manager(mp),
                      {libvlc_MediaPlayerRecordChanged, libvlc_MediaPlayerPlaying,
                       libvlc_MediaPlayerTimeChanged});
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    rec.wait_for(libvlc_MediaPlayerPlaying);
    ASSERT_EQ(libvlc_media_player_record(mp, true, dir.c_str()), 0);
    // The index of the start event. The waits that follow count from it, so that they look only at
    // what came after recording began.
    size_t on = rec.wait_for(libvlc_MediaPlayerRecordChanged);
    // Let some stream reach the recorder before it stops.
    rec.wait_for(libvlc_MediaPlayerTimeChanged, rec.wait_for(libvlc_MediaPlayerTimeChanged, on + 1) + 1);
    ASSERT_EQ(libvlc_media_player_record(mp, false, nullptr), 0);
    // Starts one past the first event; from on itself the search would return the start event
    // again.
    size_t off = rec.wait_for(libvlc_MediaPlayerRecordChanged, on + 1);

    const auto ev = rec.snapshot();
    // i2 is 1 when recording starts and 0 when it stops. Only the stop event names a file, which
    // has to lie in the directory that was asked for.
    EXPECT_EQ(ev[on].i2, 1);
    EXPECT_FALSE(ev[on].has_text);
    EXPECT_EQ(ev[off].i2, 0);
    ASSERT_TRUE(ev[off].has_text);
    EXPECT_EQ(fs::path(ev[off].text).parent_path(), dir);
    EXPECT_TRUE(fs::exists(ev[off].text));
    EXPECT_FALSE(fs::is_empty(dir));
    // The input ends before the directory it recorded into is removed.
    libvlc_media_player_stop(mp);
    fs::remove_all(dir);
}

// ---------------------------------------------------------------- attached pictures

namespace {

// Listener of libvlc_MediaAttachmentsFound: records every list, keeps the first picture.
struct PictureListener {
    // Guards lists and kept, which the callback writes on an engine thread.
    std::mutex m;
    std::vector<std::vector<int>> lists; // picture types per event
    // Holds a reference of its own, taken in on_event; the test releases it after its checks.
    libvlc_picture_t *kept = nullptr;
    Latch got{1};

    static void on_event(const libvlc_event_t *ev, void *data)
    {
        auto *self = static_cast<PictureListener *>(data);
        // The list belongs to the event and does not outlast it, so the types are copied out and
        // the one picture to be kept is retained.
        libvlc_picture_list_t *list = ev->u.media_attachments_found.list;
        std::vector<int> types;
        for (size_t i = 0; i < libvlc_picture_list_count(list); ++i)
            types.push_back(libvlc_picture_type(libvlc_picture_list_at(list, i)));
        {
            std::lock_guard<std::mutex> g(self->m);
            // Only the first picture of the first list that has one is kept. Later events still
            // add their types to lists but take no further reference, so one release is enough.
            if (self->kept == nullptr && libvlc_picture_list_count(list) > 0) {
                self->kept = libvlc_picture_list_at(list, 0);
                libvlc_picture_retain(self->kept);
            }
            self->lists.push_back(types);
        }
        self->got.count_down();
    }
};

} // namespace

TEST_F(PlayerControls, AttachedPicturesRaiseMediaEvent7)
{
    struct Case {
        const char *clip;
        // One inner list for each event. An empty outer list therefore means that no event came at
        // all, which is not the same as an event with no pictures in it.
        std::vector<std::vector<int>> lists;
        const char *source; // the attached file, or nullptr
    };
    const Case cases[] = {
        {"cover.mkv", {{libvlc_picture_Png}}, "cover.png"},   // the font is no picture
        {"cover-jpeg.mkv", {{libvlc_picture_Jpg}}, "cover.jpg"},
        {"font.mkv", {}, nullptr},
        {"clip.mp4", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clip);
        // New for every clip, so that neither lists nor a kept picture carry over from the row
        // before.
        PictureListener listener;
        libvlc_media_t *md = open(c.clip);
        // Attached before play, as the attachments are announced soon after Playing. The reference
        // to md is held until the detach below, because the event manager belongs to the media.
        libvlc_event_attach(libvlc_media_event_manager(md), libvlc_MediaAttachmentsFound,
                            PictureListener::on_event, &listener);
        {
            EventRecorder rec(libvlc_media_player_event_manager(mp),
                              {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerPositionChanged});
            ASSERT_EQ(libvlc_media_player_play(mp), 0);
            // The input thread reads the attachments right after raising
            // Playing; a later position report shows it has done so.
            size_t playing = rec.wait_for(libvlc_MediaPlayerPlaying);
            rec.wait_for(libvlc_MediaPlayerPositionChanged, playing + 1);
            // The inner wait finds the report that was just waited for again, and the outer one
            // starts behind it, so this returns at the second position report after Playing.
            rec.wait_for(libvlc_MediaPlayerPositionChanged,
                         rec.wait_for(libvlc_MediaPlayerPositionChanged, playing + 1) + 1);
        }
        libvlc_media_player_stop(mp); // the input has ended and the lists are gone
        libvlc_event_detach(libvlc_media_event_manager(md), libvlc_MediaAttachmentsFound,
                            PictureListener::on_event, &listener);
        libvlc_media_release(md);

        // Read without the mutex: the stop has ended the input and the listener is detached, so
        // nothing writes to it any more.
        EXPECT_EQ(listener.lists, c.lists);
        if (c.source == nullptr) {
            EXPECT_EQ(listener.kept, nullptr);
            // No picture was kept, so there are no bytes to compare and no reference to release.
            continue;
        }
        ASSERT_NE(listener.kept, nullptr);
        const std::string expected = slurp(media_path(c.source));
        size_t size = 0;
        // The input and its list are gone by now, so the bytes are there only because the listener
        // retained the picture.
        const unsigned char *buf = libvlc_picture_get_buffer(listener.kept, &size);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), size), expected);
        // The process id and the source name keep the file apart from those of other runs and
        // other rows.
        const fs::path out = fs::temp_directory_path() / ("vur-ext-" + std::to_string(getpid()) + "-" + c.source);
        EXPECT_EQ(libvlc_picture_save(listener.kept, out.c_str()), 0);
        EXPECT_EQ(slurp(out), expected);
        fs::remove(out);
        // Gives back the reference taken in on_event.
        libvlc_picture_release(listener.kept);
    }
}
