// Read statistics and pre-position: the bitrate rule on an injected clock,
// then real inputs (local files, the testbed HTTP server): event 289, the
// extra read bytes, the state line in the log, and "start-paused".
#include "playback_support.h"
#include "statistics.h"

#include <vur/engine_ext.h>

#include <testbed_http.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using vurtest::EventRecorder;
using vurtest::media2_path;

namespace {

/* ---------------------------------------------------------------- sampler */

TEST(BitrateSampler, FallsToZeroAfterThreeSecondsWithoutReads)
{
    constexpr int64_t s = 1000000, ms = 1000;
    struct Tick {
        int64_t now;
        uint64_t total;
        double bitrate; /* bytes per µs after the tick */
        const char *why;
    };
    const Tick ticks[] = {
        {250 * ms, 1000, 0, "one sample: no rate yet"},
        {500 * ms, 2000, 0, "within a second of the newest sample"},
        {1250 * ms, 5000, 4000.0 / s, "a second later: two samples"},
        {1500 * ms, 6000, 4000.0 / s, "reads continue, no sample yet"},
        {1750 * ms, 6000, 4000.0 / s, "reading has stopped"},
        {2750 * ms, 6000, 4000.0 / s, "no growth, no sample"},
        {4250 * ms, 6000, 4000.0 / s, "exactly 3 s after the newest: not yet"},
        {4500 * ms, 6000, 1000.0 / (3250 * ms), "first tick past 3 s: bytes since the sample"},
        {5500 * ms, 6000, 1000.0 / (3250 * ms), "kept until the next stall"},
        {7750 * ms, 6000, 0, "3 s after that: 0"},
        {12000 * ms, 6000, 0, "stays 0 (another stall sample)"},
        {12250 * ms, 7000, 0, "reads resume within a second of that sample"},
        {13000 * ms, 9000, 3000.0 / (1000 * ms), "a second after it: the new rate"},
        {13250 * ms, 9500, 3000.0 / (1000 * ms), "within a second of the newest"},
    };
    vur_bitrate_sampler sampler;
    for (const Tick &t : ticks) {
        sampler.tick(t.now, t.total);
        EXPECT_DOUBLE_EQ(sampler.bitrate(), t.bitrate) << t.why << " (t=" << t.now << ")";
    }
    EXPECT_EQ(sampler.samples(), 2u);
    sampler.reset();
    EXPECT_EQ(sampler.samples(), 0u);
    EXPECT_EQ(sampler.bitrate(), 0.0);
}

TEST(StateLine, RatesUseTheRealInterval)
{
    struct Row {
        int64_t count, last, interval_us;
        double rate;
    };
    const Row rows[] = {
        {125, 0, 5000000, 25.0},
        {250, 50, 8000000, 25.0},   /* a late event: not (250 - 50) / 5 */
        {260, 250, 5250000, 10.0 / 5.25},
        {10, 10, 5000000, 0.0},
        {10, 0, 0, 0.0},            /* no interval */
    };
    for (const Row &r : rows)
        EXPECT_DOUBLE_EQ(vur_state_rate(r.count, r.last, r.interval_us), r.rate)
            << r.count << " - " << r.last << " over " << r.interval_us;
}

/* ---------------------------------------------------------------- inputs */

class Statistics : public vurtest::PlayerTest {
protected:
    void TearDown() override
    {
        rec.reset();
        vurtest::PlayerTest::TearDown();
    }

    void start(libvlc_media_t *md)
    {
        rec = std::make_unique<EventRecorder>(
            events(), std::vector<int>{libvlc_MediaPlayerPlaying, libvlc_MediaPlayerPrePositionChanged,
                                       libvlc_MediaPlayerEndReached, libvlc_MediaPlayerPaused,
                                       libvlc_MediaPlayerStopped, libvlc_MediaPlayerEncounteredError});
        play(md);
    }

    std::vector<double> pre_positions()
    {
        std::vector<double> out;
        for (const auto &e : rec->snapshot())
            if (e.type == libvlc_MediaPlayerPrePositionChanged)
                out.push_back(e.f);
        return out;
    }

    std::unique_ptr<EventRecorder> rec;
};

TEST_F(Statistics, LocalFilePrePositionGrowsToAtMostOne)
{
    start(libvlc_media_new_path(inst, media2_path("short.mp4").c_str()));
    rec->wait_for(libvlc_MediaPlayerEndReached);
    const auto values = pre_positions();
    ASSERT_GE(values.size(), 2u);
    for (size_t k = 0; k < values.size(); k++) {
        EXPECT_GE(values[k], 0.0);
        EXPECT_LE(values[k], 1.0);
        if (k > 0) {
            EXPECT_GE(values[k], values[k - 1]) << "event " << k;
        }
    }
    EXPECT_GT(values.back(), values.front());
    EXPECT_GT(values.back(), 0.0);
}

TEST_F(Statistics, ExtraReadBytesCountInTheMediaStats)
{
    libvlc_media_t *md = libvlc_media_new_path(inst, media2_path("long.mp4").c_str());
    libvlc_media_retain(md);
    start(md);
    rec->wait_for(libvlc_MediaPlayerPlaying);

    // A module that downloads on its own reports its bytes on the input.
    constexpr uint64_t kExtra = 50u * 1000 * 1000;
    input_thread_t *input = vur_test_player_hold_input(mp);
    ASSERT_NE(input, nullptr);
    const size_t before = rec->snapshot().size();
    vur_input_add_read_bytes(VLC_OBJECT(input), kExtra);
    vlc_object_release(input);
    // The next statistics event sees the read bytes change.
    rec->wait_for(libvlc_MediaPlayerPrePositionChanged, before);

    libvlc_media_stats_t st{};
    ASSERT_TRUE(libvlc_media_get_stats(md, &st));
    EXPECT_GT((uint64_t)st.i_read_bytes, kExtra) << "the access stream's count plus the extra bytes";
    EXPECT_LT((uint64_t)st.i_read_bytes, kExtra + 1000 * 1000) << "a 180 KB file";
    libvlc_media_player_stop(mp);
    libvlc_media_release(md);
}

TEST_F(Statistics, StateLineEveryFiveSeconds)
{
    start(libvlc_media_new_path(inst, media2_path("long.mp4").c_str()));
    rec->wait_for(libvlc_MediaPlayerEndReached);
    std::vector<std::string> states;
    for (const auto &l : log->lines())
        if (l.func == "MainLoopStatePrint")
            states.push_back(l.text);
    // The first statistics event and one at least 5 s later, in 8 s.
    ASSERT_EQ(states.size(), 2u);
    for (const auto &text : states) {
        long long read_bytes = -1, decoded = -1, displayed = -1, lost = -1, played = -1, lost_audio = -1;
        long long dread = -1, corrupted = -1, disc = -1, daudio = -1;
        double bitrate = -1, dbitrate = -1, fps = -1, dfps = -1;
        int n = sscanf(text.c_str(),
                       "State \n\t read_bytes:%lld,input_bitrate:%lf Kbps\n\t demux_read_bytes:%lld,"
                       "demux_bitrate:%lf Kbps,demux_corrupted:%lld,demux_discontinuity:%lld\n\t "
                       "decoded_video:%lld,decode_video_fps:%lf,decoded_audio:%lld\n\t "
                       "displayed_pictures:%lld,displayed_pictures_fps:%lf,lost_pictures:%lld\n\t "
                       "played_audio:%lld,lost_audio:%lld\n",
                       &read_bytes, &bitrate, &dread, &dbitrate, &corrupted, &disc, &decoded, &fps, &daudio,
                       &displayed, &dfps, &lost, &played, &lost_audio);
        EXPECT_EQ(n, 14) << text;
        EXPECT_GE(fps, 0.0) << text;
    }
    // The second line's rates cover the frames since the first line over
    // the real interval (at least 5 s): the 8 s clip holds 200 pictures, so
    // no interval of 5 s or more can show more than 40 per second.
    auto rate = [&](const char *key) {
        const char *at = strstr(states[1].c_str(), key);
        EXPECT_NE(at, nullptr) << key;
        return at != nullptr ? atof(at + strlen(key)) : -1.0;
    };
    EXPECT_GT(rate("decode_video_fps:"), 0.0);
    const double displayed = rate("displayed_pictures_fps:");
    EXPECT_GT(displayed, 0.0);
    EXPECT_LE(displayed, 40.0);
}

TEST_F(Statistics, StartPausedGivenToTheInstanceStillPlays)
{
    TearDown();
    open_instance({"--start-paused", "--play-and-pause"});
    start(libvlc_media_new_path(inst, media2_path("short.mp4").c_str()));
    // Paused at the start (or at the end) would be the instance's options
    // winning; either ends the wait.
    for (;;) {
        if (rec->count(libvlc_MediaPlayerPaused) > 0 || rec->count(libvlc_MediaPlayerStopped) > 0)
            break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(rec->count(libvlc_MediaPlayerPaused), 0u);
    EXPECT_EQ(rec->count(libvlc_MediaPlayerEndReached), 1u);
}

class StatisticsNet : public Statistics {
protected:
    void SetUp() override
    {
        Statistics::SetUp();
        server = std::make_unique<tolvan::testbed::HttpServer>(
            tolvan::testbed::HttpServerOptions{.root = VUR_PLAYBACK_MEDIA_DIR});
        ASSERT_NE(server->port(), 0);
    }
    void TearDown() override
    {
        Statistics::TearDown();
        server.reset();
    }
    std::unique_ptr<tolvan::testbed::HttpServer> server;
};

TEST_F(StatisticsNet, BitrateFallsToZeroWhenTheSourceStalls)
{
    // 250 kB of a 320 kB, 14 s clip at 100 kB/s, then the server holds the
    // connection: the input plays on from what it fetched, reading nothing.
    constexpr int kStall = 250000;
    libvlc_media_t *md = media_at(server->url("/_rate/100000/_stall/250000/stall.mp4"));
    libvlc_media_retain(md);
    start(md);
    rec->wait_for(libvlc_MediaPlayerPlaying);

    libvlc_media_stats_t st{};
    bool saw_rate = false;
    for (;;) { // bounded by the test's timeout, not by a clock
        ASSERT_TRUE(libvlc_media_get_stats(md, &st));
        saw_rate = saw_rate || st.f_input_bitrate > 0;
        if (saw_rate && st.f_input_bitrate == 0)
            break;
        ASSERT_EQ(libvlc_media_player_get_state(mp), libvlc_Playing) << "the input stopped first";
        usleep(100 * 1000);
    }
    // Everything up to the stall was read before the rate fell (a second
    // request for the clip's index can add bytes of its own).
    EXPECT_GE(st.i_read_bytes, kStall) << "the rate fell before reading had stopped";
    EXPECT_EQ(libvlc_media_player_get_state(mp), libvlc_Playing);
    libvlc_media_player_stop(mp);
    libvlc_media_release(md);
}

TEST_F(StatisticsNet, ChunkedWithoutLengthReportsZero)
{
    start(media_at(server->url("/_chunked/stream.ts")));
    rec->wait_for(libvlc_MediaPlayerStopped);
    const auto values = pre_positions();
    ASSERT_FALSE(values.empty());
    for (double v : values)
        EXPECT_EQ(v, 0.0);
}

} // namespace
