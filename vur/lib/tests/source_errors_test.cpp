// Source errors and input states: the end rule as a table, and the reports
// of real inputs whose source ("errsrc", the testbed HTTP server) fails.
#include "playback_support.h"
#include "source_errors.h"
#include "stdout_capture.h"

#include <testbed_http.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using vurtest::EventRecorder;
using vurtest::media2_path;
using vurtest::media_path;

namespace {

/* ---------------------------------------------------------------- end rule */

TEST(SourceErrorEndRule, Table)
{
    struct Row {
        const char *what;
        bool flag;
        bool code_readable;
        int64_t code;
        int64_t length, time; /* µs */
        vur_end_verdict verdict;
        int64_t distance;     /* checked when both are known */
    };
    const Row rows[] = {
        {"nothing pending", false, true, 404, 600000000, 1000000, vur_end_verdict::none, 0},
        {"416 is never reported", true, true, 416, 600000000, 1000000, vur_end_verdict::code_416, 0},
        {"416 near the end", true, true, 416, 600000000, 599000000, vur_end_verdict::code_416, 0},
        {"unreadable code is not 416", true, false, 416, 600000000, 1000000, vur_end_verdict::report, 0},
        {"30 s before the end", true, true, 404, 600000000, 570000000, vur_end_verdict::report, 30000000},
        {"2 s before the end", true, true, -1, 600000000, 598000000, vur_end_verdict::near_end, 2000000},
        {"3.249999 s before", true, true, 500, 10000000, 6750001, vur_end_verdict::near_end, 3249999},
        {"exactly 3.25 s before", true, true, 500, 10000000, 6750000, vur_end_verdict::report, 3250000},
        {"time past the length", true, true, 500, 10000000, 11000000, vur_end_verdict::near_end, 1000000},
        {"no length (live)", true, true, 200, 0, 5000000, vur_end_verdict::report, -1},
        {"no time", true, true, 200, 10000000, 0, vur_end_verdict::report, -1},
        {"code 0 is reported", true, true, 0, 10000000, 1000000, vur_end_verdict::report, 9000000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int64_t distance = -1;
        EXPECT_EQ(vur_source_error_end_rule(r.flag, r.code_readable, r.code, r.length, r.time, &distance),
                  r.verdict);
        if (r.distance != 0) {
            EXPECT_EQ(distance, r.distance);
        }
    }
}

/* ---------------------------------------------------------------- inputs */

int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

class SourceErrors : public vurtest::PlayerTest {
protected:
    // Plays path through errsrc with options until the input is dead.
    std::vector<vurtest::Recorded> play_errsrc(const std::string &path, std::vector<std::string> options)
    {
        libvlc_media_t *md = media_at("errsrc://" + path);
        for (const std::string &o : options)
            libvlc_media_add_option(md, o.c_str());
        EventRecorder rec(events(), kWatched);
        play(md);
        rec.wait_for(libvlc_MediaPlayerStopped);
        return rec.snapshot();
    }

    bool flag() { return var_GetBool(core(), "source-error"); }

    static std::vector<int> types_of(const std::vector<vurtest::Recorded> &evs)
    {
        std::vector<int> out;
        for (const auto &e : evs)
            out.push_back(e.type);
        return out;
    }

    static size_t count(const std::vector<vurtest::Recorded> &evs, int type)
    {
        size_t n = 0;
        for (const auto &e : evs)
            n += e.type == type;
        return n;
    }

    const std::vector<int> kWatched = {
        libvlc_MediaPlayerPlaying,          libvlc_MediaPlayerEndReached,
        libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerStopped,
        libvlc_MediaPlayerSourceError,      libvlc_MediaPlayerFormatUnsupported,
    };
};

TEST_F(SourceErrors, FailedOpenReportsOnceBeforeTheDeadEvent)
{
    const auto evs = play_errsrc(media2_path("short.mp4"),
                                 {":errsrc-flag", ":errsrc-code=404", ":errsrc-msg=Not Found", ":errsrc-fail-open"});
    ASSERT_EQ(count(evs, libvlc_MediaPlayerSourceError), 1u);
    const auto it = std::find_if(evs.begin(), evs.end(),
                                 [](const auto &e) { return e.type == libvlc_MediaPlayerSourceError; });
    EXPECT_EQ(it->i, 404);
    EXPECT_TRUE(it->has_text);
    EXPECT_EQ(it->text, "Not Found");
    EXPECT_EQ(count(evs, libvlc_MediaPlayerEncounteredError), 1u);
    EXPECT_EQ(evs.back().type, libvlc_MediaPlayerStopped) << "the report comes before the dead event";
    EXPECT_FALSE(flag()) << "a reported error is cleared";
    EXPECT_TRUE(log->any_contains("notify SourceError"));
}

TEST_F(SourceErrors, FailedOpenWithoutErrorOr416ReportsNothing)
{
    struct Row {
        const char *what;
        std::vector<std::string> options;
        bool flag_after;
    };
    const Row rows[] = {
        {"no error written", {":errsrc-fail-open"}, false},
        {"code 416", {":errsrc-flag", ":errsrc-code=416", ":errsrc-fail-open"}, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const auto evs = play_errsrc(media2_path("short.mp4"), r.options);
        EXPECT_EQ(count(evs, libvlc_MediaPlayerSourceError), 0u);
        EXPECT_EQ(count(evs, libvlc_MediaPlayerEncounteredError), 1u);
        EXPECT_EQ(flag(), r.flag_after);
    }
}

TEST_F(SourceErrors, FormatSupportFalseTurnsTheErrorInto1547)
{
    var_SetBool(core(), "datasource_format_support", false);
    const auto evs = play_errsrc(media2_path("short.mp4"), {":errsrc-fail-open"});
    EXPECT_EQ(count(evs, libvlc_MediaPlayerFormatUnsupported), 1u);
    EXPECT_EQ(count(evs, libvlc_MediaPlayerEncounteredError), 0u);
    EXPECT_EQ(libvlc_media_player_get_state(mp), libvlc_Ended) << "the dead event follows";

    var_SetBool(core(), "datasource_format_support", true);
    const auto again = play_errsrc(media2_path("short.mp4"), {":errsrc-fail-open"});
    EXPECT_EQ(count(again, libvlc_MediaPlayerFormatUnsupported), 0u);
    EXPECT_EQ(count(again, libvlc_MediaPlayerEncounteredError), 1u);
}

TEST_F(SourceErrors, PendingErrorAtTheRealEndIsKept)
{
    // The source wrote its error at open, and the input still played to the
    // end of the media: nothing is reported and the error stays pending.
    const auto evs = play_errsrc(media2_path("short.mp4"), {":errsrc-flag", ":errsrc-code=503"});
    EXPECT_EQ(count(evs, libvlc_MediaPlayerEndReached), 1u);
    EXPECT_EQ(count(evs, libvlc_MediaPlayerSourceError), 0u);
    EXPECT_TRUE(flag());
    EXPECT_TRUE(log->any_contains("End notify SourceError, i_abs: ")) << "the debug line with the distance";
}

TEST_F(SourceErrors, SourceThatStopsPartWay)
{
    const std::string path = media2_path("long.mp4"); // 8 s
    const std::string end_at = ":errsrc-end-at=" + std::to_string(file_size(path) * 4 / 10);
    struct Row {
        const char *what;
        std::vector<std::string> options;
        bool reported;
        bool flag_after;
    };
    const Row rows[] = {
        {"an error at 40 % is reported",
         {":errsrc-flag", ":errsrc-at-eof", ":errsrc-code=500", ":errsrc-msg=cut", end_at}, true, false},
        {"416 never is", {":errsrc-flag", ":errsrc-at-eof", ":errsrc-code=416", end_at}, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const auto evs = play_errsrc(path, r.options);
        EXPECT_EQ(count(evs, libvlc_MediaPlayerEndReached), 1u);
        EXPECT_EQ(count(evs, libvlc_MediaPlayerSourceError), r.reported ? 1u : 0u);
        if (r.reported) {
            const auto it = std::find_if(evs.begin(), evs.end(),
                                         [](const auto &e) { return e.type == libvlc_MediaPlayerSourceError; });
            EXPECT_EQ(it->i, 500);
            EXPECT_EQ(it->text, "cut");
            // Reported while the input ends, before the engine's end event.
            const std::vector<int> types = types_of(evs);
            EXPECT_LT(it - evs.begin(),
                      std::find(types.begin(), types.end(), libvlc_MediaPlayerEndReached) - types.begin());
        }
        EXPECT_EQ(flag(), r.flag_after);
    }
    EXPECT_TRUE(log->any_contains("End notify SourceError"));
}

TEST_F(SourceErrors, NoLengthIsAlwaysReported)
{
    // A raw H.264 stream has no length: the end cannot be "near the end".
    const auto evs = play_errsrc(media_path("video.264"), {":errsrc-flag", ":errsrc-code=502"});
    EXPECT_EQ(count(evs, libvlc_MediaPlayerEndReached), 1u);
    ASSERT_EQ(count(evs, libvlc_MediaPlayerSourceError), 1u);
    EXPECT_FALSE(flag());
}

TEST_F(SourceErrors, UserStopRaisesNothingAndTheErrorWaits)
{
    libvlc_media_t *md = media_at("errsrc://" + media2_path("long.mp4"));
    libvlc_media_add_option(md, ":errsrc-flag");
    libvlc_media_add_option(md, ":errsrc-code=500");
    EventRecorder rec(events(), kWatched);
    play(md);
    rec.wait_for(libvlc_MediaPlayerPlaying);
    libvlc_media_player_stop(mp);
    EXPECT_EQ(rec.count(libvlc_MediaPlayerSourceError), 0u);
    EXPECT_TRUE(flag()) << "pending until the next reset";

    // The next input resets it.
    libvlc_media_t *next = libvlc_media_new_path(inst, media2_path("short.mp4").c_str());
    play(next);
    rec.wait_for(libvlc_MediaPlayerPlaying, rec.snapshot().size());
    EXPECT_FALSE(flag());
    EXPECT_EQ(var_GetInteger(core(), "source-error-code"), 0);
}

TEST_F(SourceErrors, FailingSeekIsReturnedToTheDemuxer)
{
    // Every seek of the source fails. The demuxer's proxy stream passes the
    // failure on (the demuxer falls back on reading) instead of reporting
    // success at an offset it never reached, and says so on standard output.
    vurtest::StdoutCapture out;
    EventRecorder rec(events(), kWatched);
    libvlc_media_t *md = media_at("errsrc://" + media2_path("long.mp4"));
    libvlc_media_add_option(md, ":errsrc-fail-seek");
    play(md);
    rec.wait_for(libvlc_MediaPlayerPlaying);
    libvlc_media_player_set_time(mp, 7000);
    rec.wait_for(libvlc_MediaPlayerStopped);
    EXPECT_TRUE(log->any_contains("hard seek failed")); // the access stream's own line
    EXPECT_FALSE(log->any_contains("pf_seek"));
    const auto lines = out.lines_with("pf_seek");
    ASSERT_FALSE(lines.empty());
    for (const std::string &l : lines)
        EXPECT_EQ(l, "**** pf_seek 失败.");
}

TEST_F(SourceErrors, ParseDuringPlaybackWipesAPendingError)
{
    // The variables are the instance's: a parse request resets them, so an
    // error that would have been reported at the end is lost.
    const std::string path = media2_path("long.mp4");
    libvlc_media_t *md = media_at("errsrc://" + path);
    for (const std::string &o : {std::string(":errsrc-flag"), std::string(":errsrc-code=500"),
                                 ":errsrc-end-at=" + std::to_string(file_size(path) * 4 / 10)})
        libvlc_media_add_option(md, o.c_str());
    EventRecorder rec(events(), kWatched);
    play(md);
    rec.wait_for(libvlc_MediaPlayerPlaying);
    ASSERT_TRUE(flag());

    libvlc_media_t *other = libvlc_media_new_path(inst, media2_path("short.mp4").c_str());
    {
        EventRecorder parsed(libvlc_media_event_manager(other), {libvlc_MediaParsedChanged});
        EXPECT_EQ(libvlc_media_parse_with_options(other, libvlc_media_parse_local, -1), 0);
        EXPECT_FALSE(flag()) << "reset before the request";
        parsed.wait_for(libvlc_MediaParsedChanged);
    }
    libvlc_media_release(other);

    rec.wait_for(libvlc_MediaPlayerStopped);
    EXPECT_EQ(rec.count(libvlc_MediaPlayerEndReached), 1u);
    // The 500 is lost. What the end reports is the wrapping demuxer's own
    // finding: the source ended at 40 % of its length.
    for (const vurtest::Recorded &e : rec.snapshot()) {
        if (e.type != libvlc_MediaPlayerSourceError)
            continue;
        EXPECT_EQ(e.i, -1);
        EXPECT_NE(e.text.find("the source ends at"), std::string::npos) << e.text;
    }
}

} // namespace

namespace {

class SourceErrorsNet : public SourceErrors {
protected:
    void SetUp() override
    {
        SourceErrors::SetUp();
        server = std::make_unique<tolvan::testbed::HttpServer>(
            tolvan::testbed::HttpServerOptions{.root = VUR_PLAYBACK_MEDIA_DIR});
        ASSERT_NE(server->port(), 0);
    }
    void TearDown() override
    {
        SourceErrors::TearDown();
        server.reset();
    }
    std::unique_ptr<tolvan::testbed::HttpServer> server;
};

TEST_F(SourceErrorsNet, RangeRefusedByTheServer)
{
    // The server advertises ranges and refuses every one. Between the HTTP
    // access and the demuxer sits the prefetch filter, which takes seeks
    // itself and meets the refusal later on its own thread: the input sees
    // the end of its stream and ends without a hang. The access writes the
    // refused status; whether the input reports it depends on how close to
    // the end of the 8 s media it had come (the 3.25 s rule), so at most
    // one report, with that status.
    // A read-ahead smaller than the media, so that the seek leaves it.
    vurtest::PlayerTest::TearDown();
    open_instance({"--prefetch-buffer-size=16"});
    EventRecorder rec(events(), kWatched);
    play(media_at(server->url("/_range-403/long.mp4")));
    rec.wait_for(libvlc_MediaPlayerPlaying);
    libvlc_media_player_set_time(mp, 7000);
    rec.wait_for(libvlc_MediaPlayerStopped);
    EXPECT_LE(rec.count(libvlc_MediaPlayerSourceError), 1u);
    for (const auto &r : rec.snapshot()) {
        if (r.type == libvlc_MediaPlayerSourceError) {
            EXPECT_EQ(r.i, 403);
        }
    }
    bool refused = false;
    for (const auto &r : server->requests())
        refused = refused || (r.range.has_value() && *r.range != "bytes=0-");
    EXPECT_TRUE(refused) << "a ranged request reached the server";
}

} // namespace
