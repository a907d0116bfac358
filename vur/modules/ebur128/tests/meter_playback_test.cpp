// The loudness meter in real playback: generated WAV files through the
// engine layer with the headless audio output, events 287 and the reports
// on the output's "loudness-meter", checked against ffmpeg's ebur128 filter.
#include "loudness_oracle.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

using vurtest::EventRecorder;
using vurtest::media_path;
using vurtest::new_instance;

// Copies of the full reports published on one audio output.
class ReportTap {
public:
    explicit ReportTap(audio_output_t *aout) : aout_(aout)
    {
        vlc_object_hold(aout_);
        var_AddCallback(aout_, "loudness-meter", on_report, this);
    }
    ~ReportTap()
    {
        var_DelCallback(aout_, "loudness-meter", on_report, this);
        vlc_object_release(aout_);
    }
    std::vector<vur_loudness_report> reports()
    {
        std::lock_guard<std::mutex> g(m_);
        return reports_;
    }

private:
    static int on_report(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
    {
        auto *self = static_cast<ReportTap *>(data);
        if (nv.p_address != nullptr) {
            std::lock_guard<std::mutex> g(self->m_);
            self->reports_.push_back(*static_cast<const vur_loudness_report *>(nv.p_address));
        }
        return VLC_SUCCESS;
    }
    audio_output_t *aout_;
    std::mutex m_;
    std::vector<vur_loudness_report> reports_;
};

class MeterPlayback : public ::testing::Test {
protected:
    void open(const char *clip, std::vector<const char *> args = {})
    {
        inst = new_instance(args);
        ASSERT_NE(inst, nullptr);
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
        rec = std::make_unique<EventRecorder>(
            libvlc_media_player_event_manager(mp),
            std::vector<int>{libvlc_MediaPlayerLoudnessChanged, libvlc_MediaPlayerEndReached,
                             libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerPlaying},
            mp);
        set_media(clip);
    }
    void set_media(const char *clip)
    {
        libvlc_media_t *md = libvlc_media_new_path(inst, media_path(clip).c_str());
        ASSERT_NE(md, nullptr);
        libvlc_media_player_set_media(mp, md);
        libvlc_media_release(md);
    }
    // The player's audio output, held.
    audio_output_t *output()
    {
        audio_output_t *aout = input_resource_HoldAout(mp->input.p_resource);
        EXPECT_NE(aout, nullptr);
        return aout;
    }
    // The output's "audio-filter".
    std::string output_filters()
    {
        audio_output_t *aout = output();
        if (aout == nullptr)
            return "(no output)";
        char *list = var_GetString(aout, "audio-filter");
        std::string out = list != nullptr ? list : "(null)";
        free(list);
        vlc_object_release(aout);
        return out;
    }
    void play_to_end()
    {
        size_t from = rec->snapshot().size();
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        size_t end = rec->wait_for(libvlc_MediaPlayerEndReached, from);
        for (const auto &e : rec->snapshot())
            ASSERT_NE(e.type, libvlc_MediaPlayerEncounteredError);
        (void)end;
    }
    std::vector<vurtest::Recorded> loudness_events(size_t from = 0)
    {
        std::vector<vurtest::Recorded> out;
        auto ev = rec->snapshot();
        for (size_t i = from; i < ev.size(); i++)
            if (ev[i].type == libvlc_MediaPlayerLoudnessChanged)
                out.push_back(ev[i]);
        return out;
    }

    void TearDown() override
    {
        if (mp != nullptr) {
            libvlc_media_player_stop(mp);
            rec.reset();
            libvlc_media_player_release(mp);
            mp = nullptr;
        }
        if (inst != nullptr)
            libvlc_release(inst);
        inst = nullptr;
    }

    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    std::unique_ptr<EventRecorder> rec;
};

TEST_F(MeterPlayback, ToneGivesEventsEvery400msOfAudio)
{
    open("tone-stereo.wav");
    const auto oracle = loudness_test::ffmpeg_ebur128(media_path("tone-stereo.wav"));
    ASSERT_TRUE(oracle.ok);
    play_to_end();

    auto ev = loudness_events();
    ASSERT_GE(ev.size(), 8u);
    for (size_t k = 0; k < ev.size(); k++) {
        EXPECT_NEAR(ev[k].f, oracle.integrated, 0.3) << "report " << k;
        if (k > 0) {
            // At least 400 ms of audio apart, and at most one block more.
            EXPECT_GE(ev[k].i - ev[k - 1].i, 400000) << "report " << k;
            EXPECT_LT(ev[k].i - ev[k - 1].i, 500000) << "report " << k;
        }
    }
    // Nothing set the full meter: the stock output option stays false.
    audio_output_t *aout = output();
    ASSERT_NE(aout, nullptr);
    EXPECT_FALSE(var_GetBool(aout, "ebur128-fullmeter"));
    char *meter = var_GetString(aout, "audio-meter");
    EXPECT_STREQ(meter, "ebur128");
    free(meter);
    vlc_object_release(aout);
}

// With the full meter set on the output, the stereo, 5.1 and 7.1 tones give
// ffmpeg's integrated loudness and true peak. Decoded AAC too: 5.1 reaches
// the meter in the engine's 5.1 order (the surround channels weighted, the
// LFE left out), and mono reaches it as two equal channels, which is
// ffmpeg's dual-mono measure (a mono channel counted twice). The engine
// decodes AAC with libfaad, ffmpeg with its own decoder: the two rebuild
// the coding overshoot at the tone's start and end differently (about 1 dB
// of true peak), so the AAC peaks are held to a wider bound; the loudness
// is the same.
TEST_F(MeterPlayback, FullMeterMatchesFfmpegForEachLayout)
{
    const struct {
        const char *clip;
        const char *ffmpeg_options;
        double peak_tolerance_db;
    } cases[] = {
        {"tone-stereo.wav", "", 0.3},
        {"tone-5.1.wav", "", 0.3},
        {"tone-7.1.wav", "", 0.3},
        {"tone-5.1.m4a", "", 1.5},
        {"tone-mono.m4a", "dualmono=1", 1.5},
    };
    for (const auto &c : cases) {
        const char *clip = c.clip;
        SCOPED_TRACE(clip);
        const auto oracle = loudness_test::ffmpeg_ebur128(media_path(clip), c.ffmpeg_options);
        ASSERT_TRUE(oracle.ok);
        TearDown();
        open(clip);
        // The output exists from the player's creation on.
        audio_output_t *aout = output();
        ASSERT_NE(aout, nullptr);
        var_SetBool(aout, "ebur128-fullmeter", true);
        auto tap = std::make_unique<ReportTap>(aout);
        vlc_object_release(aout);
        play_to_end();
        auto reports = tap->reports();
        tap.reset();
        ASSERT_GE(reports.size(), 8u);
        const auto &last = reports.back();
        EXPECT_NEAR(last.f_integrated, oracle.integrated, 0.3);
        EXPECT_NEAR(last.f_momentary, oracle.integrated, 0.3);
        EXPECT_NE(last.f_short_term, 0.0);
        EXPECT_NEAR(loudness_test::db(last.f_true_peak), loudness_test::db(oracle.true_peak), c.peak_tolerance_db);
    }
}

// The user's filters run before the meter: a gain of one half measures
// 6 dB lower.
TEST_F(MeterPlayback, MeterMeasuresAfterTheUserFilters)
{
    open("tone-stereo.wav", {"--gain-value=0.5"});
    var_SetString(mp, "audio-filter", "gain");
    EXPECT_EQ(output_filters(), "gain:ebur128");
    play_to_end();
    auto ev = loudness_events();
    ASSERT_GE(ev.size(), 8u);
    EXPECT_NEAR(ev.back().f, -20.0 + loudness_test::db(0.5), 0.3);
}

// A seek flushes the meter: it reports the audio measured since the last
// report, and the reports after it measure only the audio after the seek.
TEST_F(MeterPlayback, SeekReportsThePendingAudioAndStartsAgain)
{
    open("tone-steps.wav"); // 3 s at -20 LUFS, 3 s at -32 LUFS
    audio_output_t *aout = output();
    ASSERT_NE(aout, nullptr);
    var_SetBool(aout, "ebur128-fullmeter", true);
    ReportTap tap(aout);
    vlc_object_release(aout);

    // The index of the first report at or after `from` that is loud or
    // quiet, or `npos` after 15 s.
    auto wait_report = [&](bool loud, size_t from) {
        for (int waited = 0; waited < 1500; waited++) {
            auto r = tap.reports();
            for (size_t k = from; k < r.size(); k++)
                if ((r[k].f_momentary > -26.0) == loud)
                    return k;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string::npos;
    };

    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    // The flush reports only when audio is pending, that is unless the seek
    // lands right after a report: seek half a period after one, and try
    // again (from the loud start) in the rare case it landed badly.
    bool flushed = false;
    size_t quiet = 0;
    for (int attempt = 0; attempt < 3 && !flushed; attempt++) {
        size_t from = tap.reports().size();
        if (attempt > 0)
            libvlc_media_player_set_time(mp, 0);
        ASSERT_NE(wait_report(true, from), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t before = tap.reports().size();
        libvlc_media_player_set_time(mp, 4000);
        quiet = wait_report(false, before);
        ASSERT_NE(quiet, std::string::npos);
        auto r = tap.reports();
        // Before the first quiet report: loud ones only, among them the
        // flush, dated less than a period after the report before it.
        for (size_t k = before; k < quiet; k++) {
            EXPECT_NEAR(r[k].f_momentary, -20.0, 0.3) << "report " << k;
            const int64_t gap = r[k].i_date - r[k - 1].i_date;
            flushed = flushed || (gap > 0 && gap < 400000);
        }
    }
    EXPECT_TRUE(flushed);

    rec->wait_for(libvlc_MediaPlayerEndReached);
    auto reports = tap.reports();
    ASSERT_GE(reports.size(), quiet + 3);
    EXPECT_NEAR(reports[0].f_integrated, -20.0, 0.3);
    // A new state after the seek: only the quiet part, with an integrated
    // value that starts again. The first window after the seek may hold a
    // little silence that the output padded in on a loaded machine (it then
    // reads quieter), but never loud audio; the windows after it are whole.
    EXPECT_LT(reports[quiet].f_momentary, -26.0);
    for (size_t k = quiet + 1; k < reports.size(); k++)
        EXPECT_NEAR(reports[k].f_momentary, -32.0, 0.3) << "report " << k;
    EXPECT_NEAR(reports.back().f_integrated, -32.0, 0.3);
}

// "audio-meter" on the player switches the meter off and on again.
TEST_F(MeterPlayback, AudioMeterNoneStopsTheReports)
{
    open("tone-steps.wav");
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    rec->wait_for(libvlc_MediaPlayerLoudnessChanged);

    var_SetString(mp, "audio-meter", "none");
    EXPECT_EQ(output_filters(), "");
    // A report under way may still arrive; then none while the audio plays on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t off = loudness_events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(loudness_events().size(), off);

    var_SetString(mp, "audio-meter", "EBUR128"); // module names in any case
    EXPECT_EQ(output_filters(), "EBUR128");
    size_t from = rec->snapshot().size();
    rec->wait_for(libvlc_MediaPlayerLoudnessChanged, from);
    EXPECT_GT(loudness_events().size(), off);

    // "None" in any case is off too.
    var_SetString(mp, "audio-meter", "NONE");
    EXPECT_EQ(output_filters(), "");
    var_SetString(mp, "audio-meter", "");
    EXPECT_EQ(output_filters(), "");
}

// Reports after a stop and a new play (a new audio output), and no
// dangling report address once the player is gone.
TEST_F(MeterPlayback, NoReportAddressOutlivesTheMeter)
{
    open("tone-stereo.wav");
    play_to_end();
    const size_t first = loudness_events().size();
    ASSERT_GE(first, 8u);
    libvlc_media_player_stop(mp);
    play_to_end();
    EXPECT_GE(loudness_events().size(), first + 8);

    libvlc_media_player_stop(mp);
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    rec->wait_for(libvlc_MediaPlayerLoudnessChanged, rec->snapshot().size());
    audio_output_t *aout = output();
    ASSERT_NE(aout, nullptr);
    EXPECT_NE(var_GetAddress(aout, "loudness-meter"), nullptr);

    rec.reset();
    libvlc_media_player_release(mp);
    mp = nullptr;
    EXPECT_EQ(var_GetAddress(aout, "loudness-meter"), nullptr);
    vlc_object_release(aout);
}

} // namespace
