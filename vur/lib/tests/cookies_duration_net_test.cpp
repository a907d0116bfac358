// Cookie jars of media (with the testbed HTTP server) and the duration of
// parsed media with the FFmpeg probe. Runs in its own network namespace.
#include "test_support.h"

#include <vlc_meta.h>

#include <slowclose/slowclose.h>
#include <testbed_http.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using vurtest::EventRecorder;
using vurtest::Latch;
using vurtest::LogLines;
using vurtest::media_path;

namespace {

class Net : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst = vurtest::new_instance();
        ASSERT_NE(inst, nullptr);
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
    }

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

    // Plays the media until it plays, then stops it (closing the input).
    void play_then_stop(libvlc_media_t *md)
    {
        libvlc_media_player_set_media(mp, md);
        EventRecorder rec(libvlc_media_player_event_manager(mp), {libvlc_MediaPlayerPlaying});
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        rec.wait_for(libvlc_MediaPlayerPlaying);
        libvlc_media_player_stop(mp);
    }

    // Parses the media and waits for the outcome.
    void parse(libvlc_media_t *md)
    {
        EventRecorder rec(libvlc_media_event_manager(md), {libvlc_MediaParsedChanged});
        ASSERT_EQ(libvlc_media_parse_with_options(md, libvlc_media_parse_network, 10000), 0);
        size_t at = rec.wait_for(libvlc_MediaParsedChanged);
        EXPECT_EQ(rec.snapshot()[at].i, libvlc_media_parsed_status_done);
    }

    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
};

std::vector<std::string> cookies_sent(const tolvan::testbed::HttpServer &srv)
{
    std::vector<std::string> out;
    for (const auto &r : srv.requests())
        out.push_back(r.cookie.value_or(""));
    return out;
}

} // namespace

// ---------------------------------------------------------------- cookies

TEST_F(Net, StoredCookiesAreSentAndAClearDropsThem)
{
    tolvan::testbed::HttpServer srv({.root = VUR_MEDIA_DIR});
    ASSERT_NE(srv.port(), 0);
    libvlc_media_t *md = libvlc_media_new_location(inst, srv.url("/clip.mp4").c_str());
    ASSERT_EQ(libvlc_media_cookie_jar_store(md, "sid=abc; Path=/", "127.0.0.1", "/"), 0);

    play_then_stop(md);
    auto sent = cookies_sent(srv);
    ASSERT_FALSE(sent.empty());
    for (const auto &c : sent)
        EXPECT_EQ(c, "sid=abc");

    libvlc_media_cookie_jar_clear(md);
    srv.reset();
    play_then_stop(md);
    sent = cookies_sent(srv);
    ASSERT_FALSE(sent.empty());
    for (const auto &c : sent)
        EXPECT_EQ(c, "");
    libvlc_media_release(md);
}

TEST_F(Net, CookiesFromTheServerStayWithTheMedia)
{
    tolvan::testbed::HttpServer srv({.root = VUR_MEDIA_DIR});
    ASSERT_NE(srv.port(), 0);
    libvlc_media_t *md = libvlc_media_new_location(
        inst, srv.url("/_set-cookie/clip.mp4?cookie=srv%3D1%3B%20Path%3D%2F").c_str());
    // The media needs a jar of its own to keep what the server sets.
    ASSERT_EQ(libvlc_media_cookie_jar_store(md, "own=1; Path=/", "127.0.0.1", "/"), 0);
    play_then_stop(md);
    srv.reset();
    play_then_stop(md);
    const auto sent = cookies_sent(srv);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.front().find("srv=1"), std::string::npos) << sent.front();
    EXPECT_NE(sent.front().find("own=1"), std::string::npos) << sent.front();
    libvlc_media_release(md);
}

TEST_F(Net, CookieStoreResults)
{
    libvlc_media_t *md = libvlc_media_new_location(inst, "http://127.0.0.1/clip.mp4");
    struct Case {
        const char *cookie, *host, *path;
        int result;
    };
    const Case cases[] = {
        {"a=1", "127.0.0.1", "/", 0},
        {"b=2; Path=/media", "127.0.0.1", "/media/clip.mp4", 0},
        {"c=3; Domain=example.com", "127.0.0.1", "/", -1}, // not valid for the host
        {"d=4; Domain=other.example", "www.example.com", "/", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(libvlc_media_cookie_jar_store(md, c.cookie, c.host, c.path), c.result) << c.cookie;
    libvlc_media_release(md);
}

TEST_F(Net, ReleasingTheMediaDestroysItsJar)
{
    const long base = vur_cookie_jar_live_count();
    libvlc_media_t *md = libvlc_media_new_location(inst, "http://127.0.0.1/clip.mp4");
    EXPECT_EQ(vur_cookie_jar_live_count(), base); // no jar before the first store
    ASSERT_EQ(libvlc_media_cookie_jar_store(md, "a=1", "127.0.0.1", "/"), 0);
    EXPECT_EQ(vur_cookie_jar_live_count(), base + 1);
    libvlc_media_cookie_jar_clear(md); // a fresh jar replaces the old one
    EXPECT_EQ(vur_cookie_jar_live_count(), base + 1);
    libvlc_media_release(md);
    EXPECT_EQ(vur_cookie_jar_live_count(), base);
}

namespace {

// Hooks of the slow-closing access: its close waits for `release`.
struct SlowClose {
    Latch opened, close_begun, release, close_ended;
    slowclose_hooks hooks{&SlowClose::report, this};

    static void report(void *opaque, int step, const char *)
    {
        auto *self = static_cast<SlowClose *>(opaque);
        switch (step) {
        case SLOWCLOSE_OPEN: self->opened.count_down(); break;
        case SLOWCLOSE_CLOSE_BEGIN:
            self->close_begun.count_down();
            self->release.wait();
            break;
        case SLOWCLOSE_CLOSE_END: self->close_ended.count_down(); break;
        }
    }
};

} // namespace

TEST_F(Net, AClosingInputKeepsTheJarOfAReleasedMedia)
{
    SlowClose slow;
    var_Create(mp, SLOWCLOSE_HOOKS_VAR, VLC_VAR_ADDRESS);
    var_SetAddress(mp, SLOWCLOSE_HOOKS_VAR, &slow.hooks);
    const long base = vur_cookie_jar_live_count();

    const std::string location = "slowclose://" + media_path("clip.mp4");
    libvlc_media_t *md = libvlc_media_new_location(inst, location.c_str());
    ASSERT_EQ(libvlc_media_cookie_jar_store(md, "a=1", "127.0.0.1", "/"), 0);
    libvlc_media_player_set_media(mp, md);
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    slow.opened.wait();

    // The player lets go of the media; its input closes on the worker.
    libvlc_media_player_set_media_async(mp, nullptr);
    slow.close_begun.wait();
    libvlc_media_release(md); // the last reference of the media
    EXPECT_EQ(vur_cookie_jar_live_count(), base + 1) << "the closing input still holds the jar";

    // A play asked now starts on the worker once the close has ended and
    // the input's jar has been dropped.
    libvlc_media_t *next = libvlc_media_new_path(inst, media_path("clip.mp4").c_str());
    libvlc_media_player_set_media(mp, next);
    libvlc_media_release(next);
    EventRecorder rec(libvlc_media_player_event_manager(mp), {libvlc_MediaPlayerOpening});
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    EXPECT_EQ(vur_cookie_jar_live_count(), base + 1);
    slow.release.count_down();
    slow.close_ended.wait();
    rec.wait_for(libvlc_MediaPlayerOpening);
    EXPECT_EQ(vur_cookie_jar_live_count(), base);
}

// ---------------------------------------------------------------- duration

TEST_F(Net, DurationOfAMediaNeverParsedIsUnknownWithoutProbing)
{
    LogLines log;
    libvlc_log_set(inst, LogLines::cb, &log);
    libvlc_media_t *md = libvlc_media_new_path(inst, media_path("audio.aac").c_str());
    EXPECT_EQ(libvlc_media_get_duration(md), -1);
    libvlc_media_release(md);
    libvlc_log_unset(inst);
    EXPECT_EQ(log.containing("input_item_IsPreparsed").size(), 1u);
    EXPECT_TRUE(log.containing("ffmpeg").empty());
    EXPECT_TRUE(log.containing("avformat").empty());
}

TEST_F(Net, DurationOfParsedMedia)
{
    struct Case {
        const char *clip;
        int64_t min_ms, max_ms;
        const char *line; // start of the debug line that gives the result
    };
    const Case cases[] = {
        {"clip.mp4", 2950, 3050, "mrl = file://"},          // the engine's own duration
        {"audio.aac", 2950, 3070, "ffmpeg mrl = file://"},  // engine: 0, probed
        {"video.264", -1, -1, "ffmpeg mrl = file://"},      // FFmpeg has none either
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clip);
        LogLines log;
        libvlc_log_set(inst, LogLines::cb, &log);
        libvlc_media_t *md = libvlc_media_new_path(inst, media_path(c.clip).c_str());
        parse(md);
        const int64_t ms = libvlc_media_get_duration(md);
        libvlc_media_release(md);
        libvlc_log_unset(inst);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
        const auto lines = log.containing("vurDuration = ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(", vurDuration = " + std::to_string(ms)), std::string::npos) << lines[0];
    }
}

TEST_F(Net, ProbedLocationsAreLoggedWithTheTokenMasked)
{
    tolvan::testbed::HttpServer srv({.root = VUR_MEDIA_DIR});
    ASSERT_NE(srv.port(), 0);
    LogLines log;
    libvlc_log_set(inst, LogLines::cb, &log);
    const std::string location = srv.url("/audio.aac?access_token=s3cr3t&x=1");
    libvlc_media_t *md = libvlc_media_new_location(inst, location.c_str());
    parse(md);
    const int64_t ms = libvlc_media_get_duration(md);
    libvlc_media_release(md);
    libvlc_log_unset(inst);
    EXPECT_GE(ms, 2950);
    EXPECT_LE(ms, 3070);
    const std::string masked = srv.url("/audio.aac?access_token=***&x=1");
    EXPECT_EQ(log.containing("ffmpeg mrl = "),
              std::vector<std::string>{"ffmpeg mrl = " + masked + ", vurDuration = " + std::to_string(ms)});
    // The layer's own lines never carry the token (stock modules log what
    // they fetch, which the layer does not control).
    for (const auto &line : log.containing("s3cr3t")) {
        EXPECT_EQ(line.find("mrl = "), std::string::npos) << line;
        EXPECT_EQ(line.find("avformat"), std::string::npos) << line;
    }
    // The server saw the real location.
    bool seen = false;
    for (const auto &r : srv.requests())
        seen = seen || r.path == "/audio.aac?access_token=s3cr3t&x=1";
    EXPECT_TRUE(seen);
}

TEST_F(Net, ProbingAServerThatNeverAnswersGivesUp)
{
    tolvan::testbed::HttpServer silent({.silent = true});
    ASSERT_NE(silent.port(), 0);
    LogLines log;
    libvlc_log_set(inst, LogLines::cb, &log);
    // A media that counts as parsed without reaching the server: the probe
    // is then the only thing that talks to it.
    libvlc_media_t *md = libvlc_media_new_location(inst, silent.url("/audio.aac?token=t0k").c_str());
    input_item_t *item = md->p_input_item;
    input_item_SetTitle(item, "never answered"); // gives the item its meta record
    vlc_mutex_lock(&item->lock);
    vlc_meta_SetStatus(item->p_meta, vlc_meta_GetStatus(item->p_meta) | ITEM_PREPARSED);
    vlc_mutex_unlock(&item->lock);
    ASSERT_TRUE(input_item_IsPreparsed(item));
    EXPECT_EQ(libvlc_media_get_duration(md), -1);
    libvlc_media_release(md);
    libvlc_log_unset(inst);
    const auto lines = log.containing("avformat_open_input failed:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("avformat_open_input failed:" + silent.url("/audio.aac?token=***") + ",ret=", 0), 0u)
        << lines[0];
}
