// The HTTP(S) access against the HTTPS testbed (each test in its own network
// namespace, the test CA given with --gnutls-dir-trust, the engine log
// captured at debug level): tokens and their origins, JSON error documents
// and statuses, seeks and broken reads, trust, the connection-wait limit,
// and bodies against curl's.
#include "playback_support.h"
#include "stdout_capture.h"

#include "connection.h"

#include <testbed_https.h>

#include <vlc_access.h>
#include <vlc_strings.h>
#include <vlc_stream.h>
#include <vlc_variables.h>
#include <vlc_url.h>

#include <vur/engine_ext.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using vurtest::EventRecorder;
using vurtest::Recorded;
using tolvan::testbed::HttpsServer;

namespace {

const char kToken[] = "tOkEn-5ecret-42";

std::string uri_encode(const std::string &s)
{
    char *e = vlc_uri_encode(s.c_str());
    std::string r = e ? e : "";
    free(e);
    return r;
}

std::string b64(const std::string &s)
{
    char *e = vlc_b64_encode_binary(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    std::string r = e ? e : "";
    free(e);
    return r;
}

void write_random(const std::string &path, size_t size)
{
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (size_t left = size; left > 0;) {
        size_t n = std::min(left, buf.size());
        rnd.read(buf.data(), (std::streamsize)n);
        out.write(buf.data(), (std::streamsize)n);
        left -= n;
    }
}

std::string tmpdir(const char *what)
{
    std::string tmpl = std::string("/tmp/") + what + "-" + std::to_string(getpid()) + "-XXXXXX";
    char *d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    return tmpl;
}

// A served folder with the clip and, on demand, random files.
class ServedRoot {
public:
    ServedRoot() : dir_(tmpdir("http-access-root"))
    {
        for (const char *name : {"clip.mp4", "net.mp4", "net.ts", "net.mkv"})
            tolvan::testbed::run_child({"/bin/cp", vurtest::media_path(name), dir_ + "/" + name});
        tolvan::testbed::run_child({"/bin/cp", "-r", vurtest::media_path("hls10"), dir_ + "/hls10"});
    }
    // A 10 s MP4 with its index first (the HLS segments, joined and remuxed).
    std::string long_mp4()
    {
        {
            std::ofstream ts(dir_ + "/long.ts", std::ios::binary);
            for (int i = 0; i < 10; i++) {
                std::ifstream seg(dir_ + "/hls10/seg" + std::to_string(i) + ".ts", std::ios::binary);
                ts << seg.rdbuf();
            }
        }
        EXPECT_EQ(tolvan::testbed::run_child({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                              "-y", "-i", dir_ + "/long.ts", "-c", "copy", "-movflags",
                                              "+faststart", dir_ + "/long.mp4"}),
                  0);
        return "/long.mp4";
    }
    ~ServedRoot() { tolvan::testbed::run_child({"/bin/rm", "-rf", dir_}); }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

class HttpAccess : public vurtest::PlayerTest {
protected:
    void SetUp() override
    {
        srv = std::make_unique<HttpsServer>(tolvan::testbed::HttpsServerOptions{.root = root.dir()});
        ASSERT_NE(srv->https_port(), 0);
        trust = "--gnutls-dir-trust=" + srv->trust_dir();
        // A small read-ahead, so that seeks reach the access.
        open_instance({trust.c_str(), "--prefetch-buffer-size=64", "--verbose=2"});
    }

    // Whatever a test did, no engine line holds a token: not a media
    // option, not the instance's variable, not a "token=" query value.
    void TearDown() override
    {
        if (log != nullptr)
            expect_no_secret_in_log({kToken, b64(kToken), "querytoken1"});
        vurtest::PlayerTest::TearDown();
    }

    // Plays a location with options until the player stops or plays.
    std::vector<Recorded> play_until_end(const std::string &mrl, std::vector<std::string> options = {})
    {
        libvlc_media_t *md = media_at(mrl);
        for (const auto &o : options)
            libvlc_media_add_option(md, o.c_str());
        EventRecorder rec(events(), kWatched);
        play(md);
        size_t i = rec.wait_for(libvlc_MediaPlayerStopped);
        (void)i;
        return rec.snapshot();
    }

    // Plays until the first picture, then runs `then` on the playing input.
    void play_then(const std::string &mrl, std::vector<std::string> options, const std::function<void()> &then)
    {
        libvlc_media_t *md = media_at(mrl);
        for (const auto &o : options)
            libvlc_media_add_option(md, o.c_str());
        EventRecorder rec(events(), kWatched);
        play(md);
        rec.wait_for(libvlc_MediaPlayerPlaying);
        then();
        libvlc_media_player_stop(mp);
    }

    static std::vector<Recorded> of_type(const std::vector<Recorded> &all, int type)
    {
        std::vector<Recorded> out;
        for (const auto &r : all)
            if (r.type == type)
                out.push_back(r);
        return out;
    }

    void expect_no_secret_in_log(const std::vector<std::string> &secrets)
    {
        for (const auto &line : log->lines())
            for (const auto &s : secrets)
                ASSERT_EQ(line.text.find(s), std::string::npos) << "secret in log: " << line.text;
    }

    // A stream of the access alone (no stream filter), on the instance.
    stream_t *access_of(const std::string &url) { return vlc_access_NewMRL(VLC_OBJECT(core()), url.c_str()); }

    const std::vector<int> kWatched = {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerStopped,
                                       libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerSourceError};
    ServedRoot root;
    std::unique_ptr<HttpsServer> srv;
    std::string trust;
};

/* ---------------------------------------------------------------- token */

TEST_F(HttpAccess, TokenAsMediaOptionGoesOnEveryRequestAndNeverToTheLog)
{
    const std::string url = "https://user:pass@127.0.0.1:" + std::to_string(srv->https_port()) + "/net.mp4";
    play_then(url, {std::string(":http-token=") + kToken}, [&] {
        libvlc_media_player_set_position(mp, 0.7f);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        libvlc_media_player_set_position(mp, 0.1f);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    auto reqs = srv->requests();
    size_t ranged = 0;
    ASSERT_FALSE(reqs.empty());
    for (const auto &r : reqs) {
        EXPECT_EQ(r.authorization.value_or("none"), std::string("Bearer ") + kToken) << r.path;
        ranged += r.range.has_value();
    }
    EXPECT_GE(ranged, 2u) << "the seeks made no Range requests";
    EXPECT_TRUE(log->any_contains("Authorization: Bearer ***"));
    expect_no_secret_in_log({kToken, b64(kToken), b64(std::string("Bearer ") + kToken), b64("user:pass")});
}

TEST_F(HttpAccess, TokenOnTheInstanceGoesToTheMediaOriginOnly)
{
    var_SetString(core(), "http-token", kToken);
    const std::string bearer = std::string("Bearer ") + kToken;
    struct Case {
        const char *what;
        std::string mrl;
        std::string first_path;   // request to the media origin, with the token
        std::string other_path;   // after the redirect, without it ("" none)
    } cases[] = {
        {"redirect to another origin (localhost)",
         srv->https_url("/_redirect/") + uri_encode(srv->https_url("/clip.mp4", "localhost")),
         "/_redirect/", "/clip.mp4"},
        {"redirect from https down to http",
         srv->https_url("/_redirect/") + uri_encode(srv->http_url("/clip.mp4")),
         "/_redirect/", "/clip.mp4"},
        {"plain http origin (a local port mapping)", srv->http_url("/clip.mp4?token=querytoken1"), "/clip.mp4", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        srv->reset();
        play_then(c.mrl, {}, [] {});
        auto reqs = srv->requests();
        ASSERT_FALSE(reqs.empty());
        for (const auto &r : reqs) {
            bool origin = c.other_path.empty() || r.path.rfind(c.first_path, 0) == 0;
            if (origin) {
                EXPECT_EQ(r.authorization.value_or("none"), bearer) << r.path;
            } else {
                EXPECT_FALSE(r.authorization.has_value()) << r.path;
            }
        }
        if (!c.other_path.empty()) {
            EXPECT_GE(reqs.size(), 2u);
        }
    }
    expect_no_secret_in_log({kToken, b64(kToken), "querytoken1"});
}

/* ---------------------------------------------------------------- JSON and statuses */

TEST_F(HttpAccess, JsonDocumentsAndStatusesBecomeSourceErrors)
{
    const std::string json403 = R"({"error_code": 403, "error_msg": "request refused"})";
    const std::string json200 = R"({"error_code": 4001, "error_msg": "token expired"})";
    struct Case {
        const char *path;
        bool reported;
        int64_t code;
        bool has_text;
        std::string text;
        size_t requests; // 0: not checked
    } cases[] = {
        {"/_json200/clip.mp4", true, 200, true, json200, 0},
        {"/_status/403/json/clip.mp4", true, 403, true, json403, 1},
        {"/_status/403/html/clip.mp4", true, 403, false, "", 1},
        {"/_status/404/json/clip.mp4", true, 404, true, R"({"error_code": 404, "error_msg": "request refused"})", 1},
        {"/_jsoncut/clip.mp4", false, 0, false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        srv->reset();
        auto events = play_until_end(srv->https_url(c.path));
        auto errors = of_type(events, libvlc_MediaPlayerSourceError);
        if (!c.reported) {
            for (const auto &e : errors) {
                EXPECT_NE(e.i, 200);
            }
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].i, c.code);
        EXPECT_EQ(errors[0].has_text, c.has_text);
        if (c.has_text) {
            EXPECT_EQ(errors[0].text, c.text);
        }
        if (c.requests) {
            EXPECT_EQ(srv->requests().size(), c.requests);
        }
    }
    EXPECT_FALSE(log->containing("HTTP 403 error").empty());
}

/* ---------------------------------------------------------------- refused credentials */

// A 401 or 407 that the credentials of the media do not lift ends like a 403:
// the status and the JSON text, then the error state. The credential loop
// takes the location's user info and never a desktop keystore (none can
// answer on a machine without a session bus: the open would hang).
TEST_F(HttpAccess, RefusedCredentialsEndInAnErrorWithoutADesktopKeystore)
{
    const std::string port = std::to_string(srv->http_port());
    struct Case {
        const char *what;
        std::string url;
        int64_t code;
        std::string basic; // Authorization every request carries ("" none)
    } cases[] = {
        {"401", srv->http_url("/_status/401/json/clip.mp4"), 401, ""},
        {"401 with user info", "http://nasuser:pw1@127.0.0.1:" + port + "/_status/401/json/clip.mp4", 401,
         "Basic " + b64("nasuser:pw1")},
        {"407", srv->https_url("/_status/407/json/clip.mp4"), 407, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        srv->reset();
        auto events = play_until_end(c.url);
        auto errors = of_type(events, libvlc_MediaPlayerSourceError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].i, c.code);
        ASSERT_TRUE(errors[0].has_text);
        EXPECT_EQ(errors[0].text, R"({"error_code": )" + std::to_string(c.code) +
                                      R"(, "error_msg": "request refused"})");
        EXPECT_EQ(of_type(events, libvlc_MediaPlayerEncounteredError).size(), 1u);
        auto reqs = srv->requests();
        ASSERT_FALSE(reqs.empty());
        for (const auto &r : reqs) {
            EXPECT_EQ(r.authorization.value_or(""), c.basic);
        }
    }
    for (const auto &line : log->containing("keystore module")) {
        if (line.find("looking for") != std::string::npos || line.find("using") != std::string::npos) {
            EXPECT_NE(line.find("\"memory\""), std::string::npos) << line;
        }
    }
    expect_no_secret_in_log({"pw1", b64("nasuser:pw1")});
}

/* ---------------------------------------------------------------- redirects */

// Redirects are followed from http(s) to http(s) only, and a redirected
// location is held to the checks of the host's own: a server cannot steer
// the player to a local file, nor cut a path with a NUL byte.
TEST_F(HttpAccess, RedirectsLeadToHttpOnly)
{
    const std::string local = root.dir() + "/clip.mp4";
    struct Case {
        const char *what;
        std::string route; // after /_redirect/
        bool plays;
    } cases[] = {
        {"to https", uri_encode(srv->https_url("/clip.mp4")), true},
        {"to a local file", uri_encode("file://" + local), false},
        {"to a local file with %00", uri_encode("file://" + local + "%00.txt"), false},
        {"to another scheme", uri_encode("ftp://127.0.0.1:1/clip.mp4"), false},
        {"to http with %00", uri_encode(srv->http_url("/clip.mp4%00.txt")), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        srv->reset();
        size_t before = log->lines().size();
        libvlc_media_t *md = media_at(srv->http_url("/_redirect/") + c.route);
        EventRecorder rec(events(), kWatched);
        play(md);
        rec.wait_for(c.plays ? libvlc_MediaPlayerPlaying : libvlc_MediaPlayerStopped);
        auto events = rec.snapshot();
        auto errors = of_type(events, libvlc_MediaPlayerSourceError);
        if (c.plays) {
            EXPECT_TRUE(errors.empty());
            libvlc_media_player_stop(mp);
            continue;
        }
        EXPECT_TRUE(of_type(events, libvlc_MediaPlayerPlaying).empty());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].i, 302);
        EXPECT_EQ(of_type(events, libvlc_MediaPlayerEncounteredError).size(), 1u);
        auto lines = log->lines();
        for (size_t i = before; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].text.find("using access module \"filesystem\""), std::string::npos);
        }
        // Only the redirect itself reached the server.
        EXPECT_EQ(srv->requests().size(), 1u);
    }
}

/* ---------------------------------------------------------------- user info */

TEST_F(HttpAccess, ThePasswordOfTheUserInfoNeverReachesTheLog)
{
    const std::string url = "https://nasuser:Pa55w0rd@127.0.0.1:" + std::to_string(srv->https_port()) + "/clip.mp4";
    play_then(url, {}, [] {});
    EXPECT_TRUE(log->any_contains("nasuser:***@127.0.0.1"));
    expect_no_secret_in_log({"Pa55w0rd", b64("nasuser:Pa55w0rd")});
}

/* ---------------------------------------------------------------- response timeout */

// One instance with one player (source errors belong to the instance, so
// parallel cases each need their own).
struct Session {
    explicit Session(const std::string &trust, const std::vector<int> &watched)
    {
        inst = vurtest::new_instance({trust.c_str()});
        mp = libvlc_media_player_new(inst);
        rec = std::make_unique<EventRecorder>(libvlc_media_player_event_manager(mp), watched);
    }
    ~Session()
    {
        libvlc_media_player_stop(mp);
        rec.reset();
        libvlc_media_player_release(mp);
        libvlc_release(inst);
    }
    void play(const std::string &mrl)
    {
        libvlc_media_t *md = libvlc_media_new_location(inst, mrl.c_str());
        libvlc_media_player_set_media(mp, md);
        libvlc_media_release(md);
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
    }
    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    std::unique_ptr<EventRecorder> rec;
};

// A server that never answers, or stops sending, ends in a source error -1
// that names what timed out, after a fixed time. The cases run side by side,
// so the test waits for the time-out about once (twice for the pause).
TEST_F(HttpAccess, SilentServersEndInASourceErrorAfterTheResponseTimeout)
{
    constexpr double kTimeout = 15.0;
    const std::vector<int> watched = {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerPaused,
                                      libvlc_MediaPlayerStopped, libvlc_MediaPlayerEncounteredError,
                                      libvlc_MediaPlayerSourceError};
    using clock = std::chrono::steady_clock;
    auto seconds_since = [](clock::time_point t) {
        return std::chrono::duration<double>(clock::now() - t).count();
    };
    const std::string long_mp4 = root.long_mp4();
    struct Case {
        const char *what;
        std::string url;
        const char *reason; // in the source error's text
        bool at_open;       // the open fails: error state too
    } cases[] = {
        {"no answer", srv->http_url("/_silent/clip.mp4"), "no response", true},
        {"only 100 Continue", srv->https_url("/_continue/clip.mp4"), "no response", true},
        {"the body stops", srv->https_url("/_stall/300000" + long_mp4), "no data", false},
    };
    std::vector<std::unique_ptr<Session>> sessions;
    for (size_t i = 0; i < std::size(cases) + 1; i++)
        sessions.push_back(std::make_unique<Session>(trust, watched));

    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); i++) {
        threads.emplace_back([&, i] {
            const Case &c = cases[i];
            Session &ses = *sessions[i];
            auto start = clock::now();
            ses.play(c.url);
            ses.rec->wait_for(libvlc_MediaPlayerSourceError);
            double took = seconds_since(start);
            SCOPED_TRACE(c.what);
            EXPECT_GE(took, kTimeout - 0.5);
            EXPECT_LT(took, kTimeout + 15.0);
            auto errors = of_type(ses.rec->snapshot(), libvlc_MediaPlayerSourceError);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].i, -1);
            EXPECT_NE(errors[0].text.find(c.reason), std::string::npos) << errors[0].text;
            if (c.at_open) {
                ses.rec->wait_for(libvlc_MediaPlayerEncounteredError);
            }
        });
    }
    // Paused: the waiting time does not count, and counts again on resume.
    threads.emplace_back([&] {
        SCOPED_TRACE("paused while the body stops");
        Session &ses = *sessions.back();
        auto start = clock::now();
        ses.play(srv->https_url("/_stall/300000" + long_mp4));
        ses.rec->wait_for(libvlc_MediaPlayerPlaying);
        libvlc_media_player_set_pause(ses.mp, 1);
        ses.rec->wait_for(libvlc_MediaPlayerPaused);
        // At most this much of the wait has counted (the stall begins after
        // the play); the pause is checked once a second.
        const double before_pause = seconds_since(start) + 1.5;
        std::this_thread::sleep_for(std::chrono::duration<double>(kTimeout + 3.0));
        EXPECT_EQ(ses.rec->count(libvlc_MediaPlayerSourceError), 0u);
        auto resumed = clock::now();
        libvlc_media_player_set_pause(ses.mp, 0);
        ses.rec->wait_for(libvlc_MediaPlayerSourceError);
        EXPECT_GE(seconds_since(resumed), kTimeout - before_pause);
        auto errors = of_type(ses.rec->snapshot(), libvlc_MediaPlayerSourceError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].i, -1);
    });

    // Meanwhile, a body that drips for longer than the time-out, but never
    // pauses for as long, is read whole.
    write_random(root.dir() + "/drip.bin", 40000);
    stream_t *s = access_of(srv->https_url("/_rate/2000/drip.bin"));
    ASSERT_NE(s, nullptr);
    auto start = clock::now();
    size_t total = 0;
    char buf[4096];
    ssize_t n;
    while ((n = vlc_stream_Read(s, buf, sizeof buf)) > 0)
        total += (size_t)n;
    EXPECT_GT(seconds_since(start), kTimeout);
    EXPECT_EQ(total, 40000u);
    EXPECT_FALSE(var_GetBool(core(), "source-error"));
    vlc_stream_Delete(s);

    for (auto &t : threads)
        t.join();
}

/* ---------------------------------------------------------------- seeks and reads */

TEST_F(HttpAccess, SeeksAndBrokenReads)
{
    write_random(root.dir() + "/big.bin", 1000000);
    auto code = [&] { return var_GetInteger(core(), "source-error-code"); };
    auto flag = [&] { return var_GetBool(core(), "source-error"); };
    auto clear = [&] {
        var_SetBool(core(), "source-error", false);
        var_SetInteger(core(), "source-error-code", 0);
    };
    char buf[65536];

    // A seek answered 403.
    clear();
    stream_t *s = access_of(srv->https_url("/_range-403/big.bin"));
    ASSERT_NE(s, nullptr);
    bool can_seek = false;
    vlc_stream_Control(s, STREAM_CAN_SEEK, &can_seek);
    EXPECT_TRUE(can_seek);
    EXPECT_NE(vlc_stream_Seek(s, 500000), VLC_SUCCESS);
    EXPECT_TRUE(flag());
    EXPECT_EQ(code(), 403);
    vlc_stream_Delete(s);

    // A seek at the end is answered 416: a plain end, no source error.
    clear();
    s = access_of(srv->https_url("/big.bin"));
    ASSERT_NE(s, nullptr);
    uint64_t size = 0;
    ASSERT_EQ(vlc_stream_GetSize(s, &size), VLC_SUCCESS);
    EXPECT_EQ(size, 1000000u);
    EXPECT_EQ(vlc_stream_Seek(s, size), VLC_SUCCESS);
    EXPECT_EQ(vlc_stream_Read(s, buf, sizeof buf), 0);
    EXPECT_FALSE(flag());
    vlc_stream_Delete(s);

    // A read that breaks on a server without Range support: -1.
    clear();
    s = access_of(srv->https_url("/_drop/300000/big.bin"));
    ASSERT_NE(s, nullptr);
    vlc_stream_Control(s, STREAM_CAN_SEEK, &can_seek);
    EXPECT_FALSE(can_seek);
    size_t total = 0;
    ssize_t n;
    while ((n = vlc_stream_Read(s, buf, sizeof buf)) > 0)
        total += (size_t)n;
    EXPECT_EQ(total, 300000u);
    EXPECT_TRUE(flag());
    EXPECT_EQ(code(), -1);
    vlc_stream_Delete(s);


    // A read that breaks on a server with Range support is resumed once.
    clear();
    s = access_of(srv->https_url("/_rate/2000000/big.bin"));
    ASSERT_NE(s, nullptr);
    std::string got;
    while ((n = vlc_stream_Read(s, buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    EXPECT_EQ(got.size(), 1000000u);
    EXPECT_FALSE(flag());
    vlc_stream_Delete(s);
}

TEST_F(HttpAccess, BodyEqualsCurlsBytes)
{
    write_random(root.dir() + "/body.bin", 20 * 1000 * 1000);
    for (const std::string &url : {srv->https_url("/body.bin"), srv->https_url("/_chunked/body.bin"),
                                   srv->http_url("/body.bin")}) {
        SCOPED_TRACE(url);
        stream_t *s = vlc_stream_NewURL(VLC_OBJECT(core()), url.c_str());
        ASSERT_NE(s, nullptr);
        std::string got;
        std::vector<char> buf(1 << 20);
        ssize_t n;
        while ((n = vlc_stream_Read(s, buf.data(), buf.size())) > 0)
            got.append(buf.data(), (size_t)n);
        vlc_stream_Delete(s);
        std::string want = srv->curl_body(url);
        ASSERT_EQ(want.size(), 20u * 1000 * 1000);
        EXPECT_TRUE(got == want) << "bytes differ: " << got.size() << " read";
    }
}

/* ---------------------------------------------------------------- prefetch */

TEST_F(HttpAccess, HttpSourcesGetTheSystemsPrefetchLocalFilesTheStockCache)
{
    play_then(srv->https_url("/clip.mp4"), {}, [] {});
    EXPECT_TRUE(log->any_contains("using stream_filter module \"tolvan_prefetch\""));
    size_t before = log->lines().size();
    play_then("file://" + vurtest::media_path("clip.mp4"), {}, [] {});
    bool prefetch = false, cache = false;
    auto lines = log->lines();
    for (size_t i = before; i < lines.size(); i++) {
        prefetch |= lines[i].text.find("using stream_filter module \"tolvan_prefetch\"") != std::string::npos;
        cache |= lines[i].text.find("using stream_filter module \"cache_") != std::string::npos;
    }
    EXPECT_FALSE(prefetch);
    EXPECT_TRUE(cache);
}

TEST_F(HttpAccess, BufferedSizeIsZeroRightAfterASeekOutsideTheWindow)
{
    write_random(root.dir() + "/big.bin", 4000000);
    stream_t *s = vlc_stream_NewURL(VLC_OBJECT(core()), srv->https_url("/big.bin").c_str());
    ASSERT_NE(s, nullptr);
    char buf[4096];
    ASSERT_EQ(vlc_stream_Read(s, buf, sizeof buf), (ssize_t)sizeof buf);
    uint64_t buffered = 0;
    for (int i = 0; i < 500 && buffered == 0; i++) {
        ASSERT_EQ(vlc_stream_Control(s, VUR_STREAM_GET_BUFFERED_SIZE, &buffered), VLC_SUCCESS);
        if (buffered == 0)
            usleep(10000);
    }
    EXPECT_GT(buffered, 0u);
    EXPECT_LE(buffered, 64u * 1024);
    ASSERT_EQ(vlc_stream_Seek(s, 3000000), VLC_SUCCESS);
    ASSERT_EQ(vlc_stream_Control(s, VUR_STREAM_GET_BUFFERED_SIZE, &buffered), VLC_SUCCESS);
    EXPECT_EQ(buffered, 0u);
    // And the bytes there are the file's.
    ASSERT_EQ(vlc_stream_Read(s, buf, sizeof buf), (ssize_t)sizeof buf);
    std::ifstream in(root.dir() + "/big.bin", std::ios::binary);
    in.seekg(3000000);
    std::string want(sizeof buf, '\0');
    in.read(want.data(), (std::streamsize)want.size());
    EXPECT_TRUE(std::string(buf, sizeof buf) == want);
    vlc_stream_Delete(s);
}

TEST_F(HttpAccess, ALookAtTheEndCostsNoRequest)
{
    // Demuxers seek to the end to look for data after the last box, and come
    // back: the buffered bytes stay, and the source is not asked for the
    // empty range behind its end.
    write_random(root.dir() + "/big.bin", 300000);
    srv->reset();
    stream_t *s = vlc_stream_NewURL(VLC_OBJECT(core()), srv->https_url("/big.bin").c_str());
    ASSERT_NE(s, nullptr);
    char buf[4096];
    ASSERT_EQ(vlc_stream_Read(s, buf, sizeof buf), (ssize_t)sizeof buf);
    uint64_t size = 0;
    ASSERT_EQ(vlc_stream_GetSize(s, &size), VLC_SUCCESS);
    ASSERT_EQ(vlc_stream_Seek(s, size), VLC_SUCCESS);
    EXPECT_EQ(vlc_stream_Read(s, buf, sizeof buf), 0);
    // Back to where the reader was (the read-ahead keeps what lies ahead).
    ASSERT_EQ(vlc_stream_Seek(s, sizeof buf), VLC_SUCCESS);
    ASSERT_EQ(vlc_stream_Read(s, buf, sizeof buf), (ssize_t)sizeof buf);
    std::ifstream in(root.dir() + "/big.bin", std::ios::binary);
    in.seekg(sizeof buf);
    std::string want(sizeof buf, '\0');
    in.read(want.data(), (std::streamsize)want.size());
    EXPECT_TRUE(std::string(buf, sizeof buf) == want);
    vlc_stream_Delete(s);
    EXPECT_EQ(srv->requests().size(), 1u);
}

TEST_F(HttpAccess, PrePositionRunsAheadOfThePosition)
{
    // The default read-ahead, and a source twice as fast as the media.
    TearDown();
    open_instance({trust.c_str(), "--verbose=2"});
    libvlc_media_t *md = media_at(srv->https_url("/_rate/600000/net.mp4"));
    EventRecorder rec(events(), {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerPositionChanged,
                                 libvlc_MediaPlayerPrePositionChanged, libvlc_MediaPlayerEndReached});
    play(md);
    rec.wait_for(libvlc_MediaPlayerEndReached);
    double position = 0, best_lead = 0;
    for (const auto &r : rec.snapshot()) {
        if (r.type == libvlc_MediaPlayerPositionChanged)
            position = r.f;
        else if (r.type == libvlc_MediaPlayerPrePositionChanged)
            best_lead = std::max(best_lead, r.f - position);
    }
    EXPECT_GT(best_lead, 0.2);
}

/* ---------------------------------------------------------------- adaptive streams */

// HLS without the ".m3u8" extension, served with the HLS content type,
// through the stock adaptive demuxer, which fetches through the access.
TEST_F(HttpAccess, AdaptiveDownloadsCarryTheTokenCountTheirBytesAndReportStatuses)
{
    uint64_t segment_bytes = 0;
    for (int i = 0; i < 10; i++) {
        struct stat st;
        ASSERT_EQ(stat((root.dir() + "/hls10/seg" + std::to_string(i) + ".ts").c_str(), &st), 0);
        segment_bytes += (uint64_t)st.st_size;
    }
    const std::string bearer = std::string("Bearer ") + kToken;
    const std::string option = std::string(":http-token=") + kToken;
    {
        SCOPED_TRACE("whole stream");
        libvlc_media_t *md = media_at(srv->https_url("/hls10/index"));
        libvlc_media_add_option(md, option.c_str());
        libvlc_media_retain(md);
        EventRecorder rec(events(), kWatched);
        EventRecorder end(events(), {libvlc_MediaPlayerEndReached});
        play(md);
        end.wait_for(libvlc_MediaPlayerEndReached);
        libvlc_media_stats_t stats{};
        ASSERT_TRUE(libvlc_media_get_stats(md, &stats));
        libvlc_media_release(md);
        EXPECT_GE((uint64_t)stats.i_read_bytes, segment_bytes);
        auto reqs = srv->requests();
        size_t segments = 0;
        for (const auto &r : reqs) {
            EXPECT_EQ(r.authorization.value_or("none"), bearer) << r.path;
            segments += r.path.find("/seg") != std::string::npos;
        }
        EXPECT_GE(segments, 10u);
        EXPECT_TRUE(log->any_contains("using demux module \"adaptive\""));
        EXPECT_EQ(rec.count(libvlc_MediaPlayerSourceError), 0u);
    }
    struct Case {
        const char *route;
        int64_t code;
        bool has_text;
        std::string text;
    } cases[] = {
        {"/_segfail/404/json/3/hls10/index", 404, true, R"({"error_code": 404, "error_msg": "request refused"})"},
        {"/_segfail/403/html/3/hls10/index", 403, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route);
        auto events = play_until_end(srv->https_url(c.route), {option});
        auto errors = of_type(events, libvlc_MediaPlayerSourceError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].i, c.code);
        EXPECT_EQ(errors[0].has_text, c.has_text);
        if (c.has_text) {
            EXPECT_EQ(errors[0].text, c.text);
        }
    }
    expect_no_secret_in_log({kToken, b64(kToken)});
}

/* ---------------------------------------------------------------- trust */

// openssl s_server serving the current folder (-WWW) on a free port.
class SServer {
public:
    SServer(const std::string &cert_base, const std::string &dir)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(fd, (sockaddr *)&sa, sizeof sa);
        getsockname(fd, (sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
        close(fd);
        std::string cmd = "cd " + dir + " && exec openssl s_server -quiet -accept 127.0.0.1:" +
                          std::to_string(port) + " -cert " + cert_base + ".pem -key " + cert_base +
                          ".key -WWW >/dev/null 2>&1";
        const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ);
        // Wait until it listens.
        for (int i = 0; i < 200; i++) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            sa.sin_port = htons((uint16_t)port);
            bool ok = connect(c, (sockaddr *)&sa, sizeof sa) == 0;
            close(c);
            if (ok)
                break;
            usleep(20000);
        }
    }
    ~SServer()
    {
        kill(pid, SIGTERM);
        int st;
        waitpid(pid, &st, 0);
    }
    pid_t pid = -1;
    int port = 0;
};

TEST_F(HttpAccess, UntrustedCertificatesAndWrongHostsAreRefused)
{
    HttpsServer untrusted({.root = root.dir(), .untrusted = true});
    struct Case {
        const char *what;
        std::string url;
        bool opens;
        const HttpsServer *server;
    } cases[] = {
        {"trusted", srv->https_url("/clip.mp4"), true, srv.get()},
        {"second CA", untrusted.https_url("/clip.mp4"), false, &untrusted},
        {"host missing from the certificate", srv->https_url("/clip.mp4", "127.0.0.2"), false, srv.get()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.server->reset();
        stream_t *s = access_of(c.url);
        EXPECT_EQ(s != nullptr, c.opens);
        if (s != nullptr)
            vlc_stream_Delete(s);
        EXPECT_EQ(c.server->requests().size(), c.opens ? 1u : 0u);
    }

    // The same against openssl s_server, an independent TLS server.
    SServer good(srv->cert_dir() + "/server", root.dir());
    SServer bad(srv->cert_dir() + "/other-server", root.dir());
    struct SCase {
        const char *what;
        std::string url;
        bool opens;
    } scases[] = {
        {"s_server trusted", "https://127.0.0.1:" + std::to_string(good.port) + "/clip.mp4", true},
        {"s_server second CA", "https://127.0.0.1:" + std::to_string(bad.port) + "/clip.mp4", false},
        {"s_server wrong host", "https://127.0.0.2:" + std::to_string(good.port) + "/clip.mp4", false},
    };
    for (const SCase &c : scases) {
        SCOPED_TRACE(c.what);
        stream_t *s = access_of(c.url);
        EXPECT_EQ(s != nullptr, c.opens);
        if (s != nullptr)
            vlc_stream_Delete(s);
    }
}

/* ---------------------------------------------------------------- connection waits */

// Drops the SYNs of one local port while it lives (nftables, in the
// test's own namespace).
class SynDrop {
public:
    explicit SynDrop(int port) : table_("tolvan_syn_" + std::to_string(getpid()))
    {
        std::string rules = "add table inet " + table_ + "\n" + "add chain inet " + table_ +
                            " input { type filter hook input priority 0; }\n" + "add rule inet " +
                            table_ + " input tcp dport " + std::to_string(port) + " tcp flags syn drop\n";
        FILE *p = popen("nft -f -", "w");
        fputs(rules.c_str(), p);
        ok = pclose(p) == 0;
    }
    ~SynDrop() { tolvan::testbed::run_child({"/usr/sbin/nft", "delete", "table", "inet", table_}); }
    bool ok = false;

private:
    std::string table_;
};

TEST_F(HttpAccess, ConnectionWaitsAreLimitedAfterAFirstConnection)
{
    SynDrop drop(9);
    ASSERT_TRUE(drop.ok);
    vur_http_clear_connect_flag();
    vur_http_set_connect_limit_ms(2000);
    vurtest::StdoutCapture out;
    stream_t *s = access_of(srv->https_url("/clip.mp4"));
    ASSERT_NE(s, nullptr);
    vlc_stream_Delete(s);

    auto start = std::chrono::steady_clock::now();
    s = access_of("http://127.0.0.1:9/clip.mp4");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(s, nullptr);
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(out.lines_with("vur_tls_WaitConnect"), std::vector<std::string>{"***** vur_tls_WaitConnect error."});
    EXPECT_FALSE(log->any_contains("vur_tls_WaitConnect"));
    vur_http_set_connect_limit_ms(15000);
}

TEST_F(HttpAccess, FirstConnectionWaitsUntilStopped)
{
    SynDrop drop(9);
    ASSERT_TRUE(drop.ok);
    vur_http_clear_connect_flag(); /* as in a fresh process */
    vur_http_set_connect_limit_ms(2000);
    vurtest::StdoutCapture out;
    libvlc_media_t *md = media_at("http://127.0.0.1:9/clip.mp4");
    EventRecorder rec(events(), kWatched);
    play(md);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(out.lines_with("vur_tls_WaitConnect").empty());
    EXPECT_EQ(rec.count(libvlc_MediaPlayerEncounteredError), 0u);
    auto start = std::chrono::steady_clock::now();
    libvlc_media_player_stop(mp);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1.0);
    vur_http_set_connect_limit_ms(15000);
}

} // namespace
