// The FFmpeg duration probe: results, refused protocols, the deadline and
// its debug lines. Runs in its own network namespace with the testbed server.
#include "../duration_probe.h"

#include <testbed_http.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The engine tests' generated media: a 3 s ADTS stream (FFmpeg estimates
// about 3009 ms), a raw H.264 stream (no duration at all) and a 3 s MP4.
const fs::path g_dir = VUR_MEDIA_DIR;

class DurationProbe : public ::testing::Test {
protected:
    int64_t probe(const std::string &location)
    {
        lines.clear();
        return vur::probe_duration_ms(location.c_str(),
                                      [this](const std::string &l) { lines.push_back(l); });
    }

    static std::string file(const char *name) { return (g_dir / name).string(); }

    std::vector<std::string> lines;
};

std::string base64(const std::string &in)
{
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

} // namespace

TEST_F(DurationProbe, LocalFiles)
{
    struct Case {
        std::string location;
        int64_t min_ms, max_ms; // -1, -1 for "unknown"
        const char *line_prefix;
    };
    const std::string aac = file("audio.aac");
    const std::vector<Case> cases = {
        {aac, 2950, 3070, "ffmpeg mrl = "},
        {"file://" + aac, 2950, 3070, "ffmpeg mrl = file://"},
        {file("clip.mp4"), 2950, 3050, "ffmpeg mrl = "},
        // FFmpeg has no duration for a raw stream (AV_NOPTS_VALUE).
        {file("video.264"), -1, -1, "ffmpeg mrl = "},
        {file("missing.aac"), -1, -1, "avformat_open_input failed:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        const int64_t ms = probe(c.location);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.line_prefix, 0), 0u) << lines[0];
        if (c.min_ms == -1 && lines[0].rfind("ffmpeg", 0) == 0) {
            EXPECT_EQ(lines[0], "ffmpeg mrl = " + c.location + ", vurDuration = -1");
        }
    }
}

TEST_F(DurationProbe, ExactLineForAKnownDuration)
{
    const std::string mp4 = file("clip.mp4");
    const int64_t ms = probe(mp4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ffmpeg mrl = " + mp4 + ", vurDuration = " + std::to_string(ms));
}

TEST_F(DurationProbe, ProtocolsOutsideTheListAreRefused)
{
    // data: and concat: wrap media that FFmpeg reads fine from a file (see
    // LocalFiles), so only the protocol list can make them fail.
    std::ifstream in(file("audio.aac"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(bytes.empty());
    tolvan::testbed::HttpServer silent({.silent = true});
    ASSERT_NE(silent.port(), 0);

    const std::vector<std::string> locations = {
        "data:audio/aac;base64," + base64(bytes),
        "concat:" + file("audio.aac") + "|" + file("audio.aac"),
        "ftp://127.0.0.1:" + std::to_string(silent.port()) + "/clip.aac",
        "pipe:0",
        "subfile,,start,0,end,0,,:" + file("audio.aac"),
    };
    for (const auto &location : locations) {
        SCOPED_TRACE(location.substr(0, 60));
        EXPECT_EQ(probe(location), -1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("avformat_open_input failed:" + location + ",ret=", 0), 0u);
    }
}

TEST_F(DurationProbe, HttpThroughTheTestbedServer)
{
    tolvan::testbed::HttpServer server({.root = g_dir.string()});
    ASSERT_NE(server.port(), 0);
    const int64_t ms = probe(server.url("/audio.aac?token=abc"));
    EXPECT_GE(ms, 2950);
    EXPECT_LE(ms, 3070);
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].path, "/audio.aac?token=abc");
}

TEST_F(DurationProbe, AServerThatNeverAnswersEndsAtTheDeadline)
{
    // The production deadline; a hang is caught by the test's CTest timeout.
    tolvan::testbed::HttpServer silent({.silent = true});
    ASSERT_NE(silent.port(), 0);
    const std::string location = silent.url("/clip.aac");
    EXPECT_EQ(probe(location), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("avformat_open_input failed:" + location + ",ret=", 0), 0u) << lines[0];
}
