// The wrapping demuxer's FFmpeg mode in real playback: probing, JSON bodies,
// key-frame waits after seeks, and HLS read through FFmpeg (its own HTTP
// client) with failing segments, against the HTTPS testbed's plain port.
#include "playback_support.h"

#include <testbed_https.h>

#include "avio/avio.h"
#include "testbed_support.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <gtest/gtest.h>

#include <vlc_common.h>
#include <vlc_block.h>
#include <vlc_demux.h>
#include <vlc_es_out.h>
#include <vlc_stream.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using vurtest::EventRecorder;
using vurtest::Recorded;

namespace {

// Checks the FFmpeg side of the wrapping demuxer at two levels. FfmpegMode plays files and URLs
// through a real player and judges the run by the recorded player events and the log lines.
// FfmpegModeOverRecordingOut opens the demuxer directly over a RecordingOut, whose single event
// list shows the exact order of blocks, clock references and the seek. The avio tests play over
// HTTP and look at the options handed to FFmpeg, captured by a hook, and at the requests the
// server saw. The log keeps growing within a test, so repeated checks compare counts.
const std::vector<int> kWatched = {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerStopped,
                                   libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerSourceError,
                                   libvlc_MediaPlayerEndReached};

// mkdtemp replaces the X's in place, so the returned string is the real folder name. A failure is
// recorded but does not stop the caller.
std::string scratch_dir()
{
    std::string tmpl = "/tmp/ffmpeg-mode-" + std::to_string(getpid()) + "-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    return tmpl;
}

// The temporary stream is closed at the end of the statement, so the data is in the file when the
// function returns.
void write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), (std::streamsize)data.size());
}

using tolvan::testbed::slurp;

// Gives each test its own scratch folder, and helpers that play an MRL or serve files over HTTP.
class FfmpegMode : public vurtest::PlayerTest {
protected:
    void SetUp() override
    {
        vurtest::PlayerTest::SetUp();
        dir = scratch_dir();
    }
    // The folder is removed after the base teardown, so its files stay in place while that runs.
    void TearDown() override
    {
        vurtest::PlayerTest::TearDown();
        tolvan::testbed::run_child({"/bin/rm", "-rf", dir});
    }

    // The recorder exists before play, so early events are not missed. The player is not stopped
    // from here: the wait is for the Stopped event that follows the end or an error.
    std::vector<Recorded> play_to_stop(const std::string &mrl, std::vector<std::string> options = {})
    {
        libvlc_media_t *md = media_at(mrl);
        for (const auto &o : options)
            libvlc_media_add_option(md, o.c_str());
        EventRecorder rec(events(), kWatched);
        play(md);
        rec.wait_for(libvlc_MediaPlayerStopped);
        return rec.snapshot();
    }

    // Plays, seeks twice, and stops.
    void play_and_seek(const std::string &mrl, std::vector<std::string> options = {})
    {
        libvlc_media_t *md = media_at(mrl);
        for (const auto &o : options)
            libvlc_media_add_option(md, o.c_str());
        EventRecorder rec(events(), kWatched);
        play(md);
        rec.wait_for(libvlc_MediaPlayerPlaying);
        // The pauses let playback run before the first seek and give each seek time to take
        // effect, since set_time does not wait for it. The first target is 2.1 s, the second goes
        // back to 0.5 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        libvlc_media_player_set_time(mp, 2100);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        libvlc_media_player_set_time(mp, 500);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        libvlc_media_player_stop(mp);
    }

    // The testbed serving copies of files (or folders) under their names.
    std::unique_ptr<tolvan::testbed::HttpsServer> serve(const std::vector<std::string> &paths)
    {
        // The served folder lies below dir, so other scratch files are not served. The server
        // lives as long as the returned pointer, so callers hold it until playback is over.
        const std::string root = dir + "/root";
        tolvan::testbed::run_child({"/bin/mkdir", "-p", root});
        for (const auto &p : paths)
            tolvan::testbed::run_child({"/bin/cp", "-r", p, root + "/"});
        auto srv = std::make_unique<tolvan::testbed::HttpsServer>(tolvan::testbed::HttpsServerOptions{.root = root});
        EXPECT_NE(srv->http_port(), 0);
        return srv;
    }

    static std::vector<Recorded> errors_of(const std::vector<Recorded> &all)
    {
        std::vector<Recorded> out;
        for (const auto &r : all)
            if (r.type == libvlc_MediaPlayerSourceError)
                out.push_back(r);
        return out;
    }

    std::string dir;
};

// The size at which FFmpeg itself first finds the format with a score above
// 25 on these bytes, with the demuxer's peek sizes; 0 when none does.
int expected_probe_size(const std::string &data)
{
    // The size doubles from 2048 to 1048576, ten rounds at most, and each round looks at up to
    // size + 213 bytes. A 3072-byte file gives 2261 bytes in the first round and all 3072 in the
    // second, which ends the search.
    for (int size = 2048; size <= 1048576; size *= 2) {
        int n = std::min<int>((int)data.size(), size + 213);
        std::vector<uint8_t> buf(data.begin(), data.begin() + n);
        // FFmpeg's probing may read past buf_size, so it requires this zeroed padding.
        buf.resize((size_t)n + AVPROBE_PADDING_SIZE, 0);
        AVProbeData pd = {};
        pd.filename = "";
        pd.buf = buf.data();
        pd.buf_size = n;
        // The score goes in as the threshold to beat and comes out as the score found. The last
        // round lets weaker matches through, but the test below still demands more than 25.
        int score = size < 1048576 ? 25 : 0;
        if (av_probe_input_format2(&pd, 1, &score) != nullptr && score > 25)
            return size;
        // The whole file has been seen, so a larger size would probe the same bytes again.
        if (n < size + 213)
            break;
    }
    return 0;
}

TEST_F(FfmpegMode, ProbesAsDeepAsFfmpegNeeds)
{
    // An MP3 behind 20 KB of junk: the 2 KiB probe sees none of it.
    std::string junk(20000, '\0');
    // The sequence for a fixed seed is set by the C++ standard, so each run probes the same bytes.
    // Lowercase letters cannot form an MP3 frame header, which starts with a 0xFF byte.
    std::mt19937 rng(7);
    for (char &c : junk)
        c = (char)('a' + rng() % 26);
    ASSERT_EQ(tolvan::testbed::run_child({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                          "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=10",
                                          "-c:a", "libmp3lame", "-b:a", "128k", dir + "/song.mp3"}),
              0);
    const std::string mp3 = junk + slurp(dir + "/song.mp3");
    write_file(dir + "/junk.mp3", mp3);
    // The round for 16384 still ends at byte 16597, inside the junk. The first one to reach the
    // song is the round for 32768, which sees 32981 bytes, 12981 of them audio.
    const int want = expected_probe_size(mp3);
    // A smaller value would mean that the first probe suffices, or that none succeeds, and the
    // deeper probing would go untested.
    ASSERT_GT(want, 2048);
    play_to_stop("file://" + dir + "/junk.mp3");
    EXPECT_FALSE(log->containing("Format mp3 probed with size=" + std::to_string(want) + " and score=").empty());

    // A 3 KiB file of a low-scoring kind is not found: the second step
    // returns nothing at the short peek.
    std::string low(3072, '\0');
    for (char &c : low)
        c = (char)(rng() & 0xff);
    write_file(dir + "/low.mp3", low);
    // Confirms that FFmpeg really finds nothing in these random bytes, on which the log check
    // below relies.
    ASSERT_EQ(expected_probe_size(low), 0);
    // The count is taken first, because earlier playback may already have logged the same words.
    size_t before = log->containing("couldn't guess format").size();
    auto events = play_to_stop("file://" + dir + "/low.mp3");
    EXPECT_GT(log->containing("couldn't guess format").size(), before);
}

// No demuxer is requested: the "ts" extension alone sends the file to avformat, which then meets
// JSON in place of a stream.
TEST_F(FfmpegMode, JsonDocumentAsMediaIsASourceError)
{
    const std::string doc = R"({"error_code": 4001, "error_msg": "token expired"})";
    write_file(dir + "/film.ts", doc);
    auto errors = errors_of(play_to_stop("file://" + dir + "/film.ts"));
    // Must stop the test on failure, since the next lines read the first element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].i, 200);
    EXPECT_EQ(errors[0].text, doc);
    EXPECT_TRUE(log->any_contains("file is json, info: "));
}

// The two log phrases tell two waiting rules apart: "for seeking" belongs to transport streams,
// "for buffering" to the other kind. The Matroska test below expects the reverse.
TEST_F(FfmpegMode, TransportStreamSeeksWaitForKeyFrames)
{
    play_and_seek("file://" + vurtest::media_path("net.ts"));
    EXPECT_TRUE(log->any_contains("using demux module \"avformat\""));
    EXPECT_FALSE(log->containing("for seeking").empty());
    EXPECT_TRUE(log->containing("for buffering").empty());
}

// "mkv" is not among the extensions sent to avformat, so the demuxer is requested by option. The
// limit of two lines comes from the two seeks in play_and_seek.
TEST_F(FfmpegMode, MatroskaForcedToFfmpegWaitsOncePerSeek)
{
    play_and_seek("file://" + vurtest::media_path("net.mkv"), {":demux=avformat"});
    EXPECT_TRUE(log->containing("for seeking").empty());
    // FFmpeg's Matroska seeks land on key frames, so there may be nothing to
    // drop; never more than one line per seek.
    EXPECT_LE(log->containing("for buffering").size(), 2u);
}

TEST_F(FfmpegMode, HlsThroughFfmpegReportsAnEarlyEnd)
{
    auto srv = serve({vurtest::media_path("hls10")});
    const std::string root = dir + "/root";
    uint64_t segment_bytes = 0;
    for (int i = 0; i < 10; i++) {
        // The sizes are summed from the served copies, as the yardstick for the byte count of the
        // undisturbed run.
        struct stat st;
        ASSERT_EQ(stat((root + "/hls10/seg" + std::to_string(i) + ".ts").c_str(), &st), 0);
        segment_bytes += (uint64_t)st.st_size;
    }
    // The first two paths differ only in the number before the playlist folder, and just the one
    // with 4 must be reported. The third plays the playlist without failures.
    struct Case {
        const char *path;
        bool reported;
    } cases[] = {
        {"/_segfail/500/json/4/hls10/index.m3u8", true},
        {"/_segfail/500/json/9/hls10/index.m3u8", false},
        {"/hls10/index.m3u8", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        libvlc_media_t *md = media_at(srv->http_url(c.path));
        // vur_choose_demux leaves "m3u8" with the requested demuxer, so avformat has to be
        // requested here.
        libvlc_media_add_option(md, ":demux=avformat");
        // The extra reference keeps md usable for the statistics after playback; it is given back
        // at the end of the round.
        libvlc_media_retain(md);
        EventRecorder rec(events(), kWatched);
        play(md);
        rec.wait_for(libvlc_MediaPlayerStopped);
        auto errors = errors_of(rec.snapshot());
        if (c.reported) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].i, -541478725);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // Compared as a string, because == on two char pointers would compare addresses.
        if (std::string(c.path) == "/hls10/index.m3u8") {
            libvlc_media_stats_t stats{};
            ASSERT_TRUE(libvlc_media_get_stats(md, &stats));
            // FFmpeg downloads the segments itself; what counts is the size of
            // the packets it delivers: the segments without their TS packet
            // overhead.
            EXPECT_GE((uint64_t)stats.i_read_bytes, segment_bytes * 9 / 10);
        }
        libvlc_media_release(md);
    }
}

TEST_F(FfmpegMode, SubtitleTitlesOfLocalFilesOnly)
{
    const std::string file = dir + "/titled.mkv";
    ASSERT_EQ(tolvan::testbed::run_child({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                          "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                                          "-i", vurtest::media_path("subs.srt"), "-map", "0:v", "-map", "1:s",
                                          "-c:v", "libx264", "-preset", "ultrafast", "-c:s", "srt",
                                          "-metadata:s:s:0", "title=Director commentary", file}),
              0);
    const std::string line = "look for AVDictionaryEntry key: title,value: Director commentary";
    // One second of playback is enough, since the title is looked up when the streams are set up.
    play_to_stop("file://" + file, {":demux=avformat", ":run-time=1"});
    EXPECT_EQ(log->containing(line).size(), 1u);

    auto srv = serve({file});
    play_to_stop(srv->http_url("/titled.mkv"), {":demux=avformat", ":run-time=1"});
    // Still one: the line from the local run remains in the log, and the run over HTTP must not
    // add another.
    EXPECT_EQ(log->containing(line).size(), 1u) << "a network source got a title";
}

/* ------------------------------------------------ over a recording es_out */

// The es_out below the wrapper: records what reaches it (blocks with their
// category, key flag and timestamp, and clock references) in order.
struct RecordingOut {
    // One entry of the common list. A kSeek entry does not come from the demuxer: demux_with_seek
    // inserts it as a marker.
    struct Event {
        enum Kind { kBlock, kPcr, kSeek } kind;
        int cat;
        bool key;
        mtime_t ts;
    };
    struct Es {
        int cat;
    };

    // p_sys points back at this object, so it must not be copied or moved; a copy's callbacks
    // would write into the original.
    RecordingOut()
    {
        out.pf_add = add;
        out.pf_send = send;
        out.pf_del = del;
        out.pf_control = control;
        out.pf_destroy = nullptr;
        out.p_sys = reinterpret_cast<es_out_sys_t *>(this);
    }
    ~RecordingOut()
    {
        for (Es *e : ess)
            delete e;
    }

    static RecordingOut *self(es_out_t *o) { return reinterpret_cast<RecordingOut *>(o->p_sys); }
    // The Es pointer doubles as the opaque stream id, which send turns back to find the category.
    static es_out_id_t *add(es_out_t *o, const es_format_t *fmt)
    {
        auto *e = new Es{fmt->i_cat};
        self(o)->ess.push_back(e);
        return reinterpret_cast<es_out_id_t *>(e);
    }
    // A chain counts as one event, described by its first block. The blocks belong to this
    // callback and are released after their fields are read. The timestamp is the DTS, or the PTS
    // when there is no valid DTS.
    static int send(es_out_t *o, es_out_id_t *id, block_t *b)
    {
        const auto *e = reinterpret_cast<Es *>(id);
        self(o)->events.push_back({Event::kBlock, e->cat, (b->i_flags & BLOCK_FLAG_TYPE_I) != 0,
                                   b->i_dts > VLC_TS_INVALID ? b->i_dts : b->i_pts});
        block_ChainRelease(b);
        return VLC_SUCCESS;
    }
    // Nothing is freed here: the destructor deletes the Es objects, so ids stay valid until then.
    static void del(es_out_t *, es_out_id_t *) {}
    // Arguments must be taken in the order and with the types the query defines, or the later ones
    // are misread.
    static int control(es_out_t *o, int query, va_list args)
    {
        switch (query) {
        case ES_OUT_SET_PCR:
            self(o)->events.push_back({Event::kPcr, 0, false, va_arg(args, int64_t)});
            return VLC_SUCCESS;
        case ES_OUT_SET_GROUP_PCR:
            // The group number comes first and has to be consumed to reach the clock value.
            va_arg(args, int);
            self(o)->events.push_back({Event::kPcr, 0, false, va_arg(args, int64_t)});
            return VLC_SUCCESS;
        case ES_OUT_GET_ES_STATE:
            // Each stream is reported as selected, so the demuxer has no reason to skip one.
            va_arg(args, es_out_id_t *);
            *va_arg(args, bool *) = true;
            return VLC_SUCCESS;
        default:
            return VLC_SUCCESS;
        }
    }

    es_out_t out;
    std::vector<Es *> ess;
    std::vector<Event> events;
};

using Event = RecordingOut::Event;

class FfmpegModeOverRecordingOut : public FfmpegMode {
protected:
    // Opens the file through the wrapper, asked for as "avformat", and
    // demuxes it to its end, seeking once to seek_to (µs) when the video
    // has reached seek_after (µs). The seek shows as a kSeek event.
    std::vector<Event> demux_with_seek(const std::string &path, mtime_t seek_after, mtime_t seek_to)
    {
        // Must outlive the demuxer, which holds a pointer to rec.out; demux_Delete therefore runs
        // before the return.
        RecordingOut rec;
        stream_t *s = vlc_stream_NewURL(VLC_OBJECT(core()), ("file://" + path).c_str());
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return {};
        demux_t *d = demux_New(VLC_OBJECT(core()), "avformat", path.c_str(), s, &rec.out);
        EXPECT_NE(d, nullptr);
        // Without a demuxer the stream is still owned here and has to be deleted; on success the
        // demuxer takes it over.
        if (d == nullptr) {
            vlc_stream_Delete(s);
            return {};
        }
        EXPECT_TRUE(log->any_contains("tolvandemux inner demuxer: avformat"));
        bool seeked = false;
        // The bound ends the test even if the demuxer never reports an end.
        for (int i = 0; i < 100000 && demux_Demux(d) == VLC_DEMUXER_SUCCESS; i++) {
            if (seeked)
                continue;
            const bool reached = std::any_of(rec.events.begin(), rec.events.end(), [&](const Event &e) {
                // Stream timestamps start at VLC_TS_0, so the offset in microseconds is added to
                // it.
                return e.kind == Event::kBlock && e.cat == VIDEO_ES && e.ts >= VLC_TS_0 + seek_after;
            });
            if (reached) {
                // The marker goes in before the seek is requested, so whatever the demuxer sends
                // during the seek counts as after it.
                rec.events.push_back({Event::kSeek, 0, false, seek_to});
                // The cast matters because the call is variadic and the receiver reads an int64_t.
                EXPECT_EQ(demux_Control(d, DEMUX_SET_TIME, (int64_t)seek_to, false), VLC_SUCCESS);
                seeked = true;
            }
        }
        // Fails if the video ended before reaching seek_after, when the part after the seek would
        // be empty.
        EXPECT_TRUE(seeked);
        demux_Delete(d); /* deletes s */
        return rec.events;
    }

    // The events of one run: from the start, or after the seek.
    static std::vector<Event> part(const std::vector<Event> &all, bool after_seek)
    {
        // The marker itself falls in neither part. Without one, the first part is the whole list
        // and the second is empty.
        auto seek = std::find_if(all.begin(), all.end(), [](const Event &e) { return e.kind == Event::kSeek; });
        if (after_seek)
            return seek == all.end() ? std::vector<Event>{} : std::vector<Event>(seek + 1, all.end());
        return std::vector<Event>(all.begin(), seek);
    }

    // Index of the n-th (1-based) key video block, or events.size().
    static size_t nth_key(const std::vector<Event> &ev, int n)
    {
        // n drops only at key video blocks, because && stops at the first false test. With keys at
        // 3 and 9 and n = 2, it falls to 1 at index 3 and to 0 at 9, so 9 is returned.
        for (size_t i = 0; i < ev.size(); i++)
            if (ev[i].kind == Event::kBlock && ev[i].cat == VIDEO_ES && ev[i].key && --n == 0)
                return i;
        return ev.size();
    }
};

TEST_F(FfmpegModeOverRecordingOut, TransportStreamHoldsVideoAndClockUntilTheSecondKeyBlock)
{
    // A seek back from 2.5 s to 1.1 s: FFmpeg lands in the middle of the
    // group of pictures that starts at 1 s.
    const auto all = demux_with_seek(vurtest::media_path("net.ts"), 2500000, 1100000);
    // The open and the seek must keep the same rule, so both parts go through the same checks.
    for (bool after_seek : {false, true}) {
        SCOPED_TRACE(after_seek ? "after the seek" : "after the open");
        const auto ev = part(all, after_seek);
        const size_t first = nth_key(ev, 1), second = nth_key(ev, 2);
        // Also covers a missing first key block, since second then equals the size too.
        ASSERT_LT(second, ev.size()) << "two key blocks expected";
        size_t audio_before_second = 0;
        for (size_t i = 0; i < second; i++) {
            // The first video block that passes is a key block, and nothing
            // but it passes before the second one.
            if (ev[i].kind == Event::kBlock && ev[i].cat == VIDEO_ES) {
                // Any video block ahead of the second key block must be the first key block
                // itself.
                EXPECT_EQ(i, first) << "a non-key video block passed at " << i;
            }
            EXPECT_NE(ev[i].kind, Event::kPcr) << "a clock reference before the second key block";
            if (ev[i].kind == Event::kBlock && ev[i].cat == AUDIO_ES)
                audio_before_second++;
        }
        // One key block every second: the audio of that second passes.
        EXPECT_GT(audio_before_second, 10u);
        // The clock runs again after the wait.
        EXPECT_TRUE(std::any_of(ev.begin() + (long)second, ev.end(),
                                [](const Event &e) { return e.kind == Event::kPcr; }));
    }
    EXPECT_FALSE(log->containing("for seeking").empty());
}

TEST_F(FfmpegModeOverRecordingOut, MatroskaIsNotHeldByTheTransportStreamRule)
{
    const auto all = demux_with_seek(vurtest::media_path("net.mkv"), 1500000, 2100000);
    const auto ev = part(all, true);
    const size_t first = nth_key(ev, 1), second = nth_key(ev, 2);
    // Both searches below use iterators up to second, so it has to be a real index.
    ASSERT_LT(second, ev.size());
    // No video block before the first key block after the seek; after it,
    // non-key video and the clock go on without waiting for a second one.
    for (size_t i = 0; i < first; i++) {
        EXPECT_FALSE(ev[i].kind == Event::kBlock && ev[i].cat == VIDEO_ES) << i;
    }
    // A non-key block between the two keys proves that video was not held until the second one.
    EXPECT_TRUE(std::any_of(ev.begin() + (long)first, ev.begin() + (long)second, [](const Event &e) {
        return e.kind == Event::kBlock && e.cat == VIDEO_ES && !e.key;
    }));
    EXPECT_TRUE(std::any_of(ev.begin() + (long)first, ev.begin() + (long)second,
                            [](const Event &e) { return e.kind == Event::kPcr; }));
    EXPECT_TRUE(log->containing("for seeking").empty());
    // One seek was made, so one line at most.
    EXPECT_LE(log->containing("for buffering").size(), 1u);
}

TEST_F(FfmpegModeOverRecordingOut, SparseSubtitlesDoNotHoldTheClockBack)
{
    // 4 s of video and audio with one subtitle at 0.5 s.
    write_file(dir + "/one.srt", "1\n00:00:00,500 --> 00:00:01,000\nonly line\n\n");
    const std::string file = dir + "/sparse.mkv";
    ASSERT_EQ(tolvan::testbed::run_child({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                          "-i", vurtest::media_path("net.mkv"), "-i", dir + "/one.srt", "-map",
                                          "0", "-map", "1", "-c", "copy", "-c:s", "srt", file}),
              0);
    // The seek goes back from 3 s to 1 s, past the subtitle at 0.5 s, so no further subtitle
    // follows to move the clock on.
    const auto all = demux_with_seek(file, 3000000, 1000000);
    mtime_t last_pcr = VLC_TS_INVALID, last_sub = VLC_TS_INVALID, last_video = VLC_TS_INVALID;
    mtime_t first_pcr_after_seek = VLC_TS_INVALID;
    bool monotonic = true;
    bool after_seek = false;
    for (const Event &e : all) {
        if (e.kind == Event::kSeek)
            after_seek = true;
        if (e.kind == Event::kPcr) {
            // Before the seek the clock must not go back. After it a jump back is expected, so
            // only the first value is kept for the range check.
            if (!after_seek)
                monotonic = monotonic && e.ts >= last_pcr;
            else if (first_pcr_after_seek == VLC_TS_INVALID)
                first_pcr_after_seek = e.ts;
            last_pcr = std::max(last_pcr, e.ts);
        }
        if (e.kind == Event::kBlock && e.cat == SPU_ES)
            last_sub = std::max(last_sub, e.ts);
        if (e.kind == Event::kBlock && e.cat == VIDEO_ES)
            last_video = std::max(last_video, e.ts);
    }
    // Without a subtitle in the output the clock checks would prove nothing.
    ASSERT_NE(last_sub, VLC_TS_INVALID) << "the subtitle was not demuxed";
    EXPECT_TRUE(monotonic);
    EXPECT_LT(last_sub, VLC_TS_0 + 1500000);
    // The highest clock value must be within 0.5 s of the last video, though the last subtitle
    // lies seconds earlier.
    EXPECT_GT(last_pcr, last_video - 500000) << "the clock stayed behind";
    // A seek back starts the clock anew from the new position.
    EXPECT_GE(first_pcr_after_seek, VLC_TS_0);
    EXPECT_LT(first_pcr_after_seek, VLC_TS_0 + 2000000);
}

/* ---------------------------------------------------------------- avio access */

std::mutex g_dict_lock;
// Filled by the hook and read by the test, possibly on different threads, so access goes through
// g_dict_lock.
std::map<std::string, std::string> g_dict;

void capture_dict(const AVDictionary *d)
{
    std::lock_guard<std::mutex> g(g_dict_lock);
    // Only the most recent open is kept.
    g_dict.clear();
    const AVDictionaryEntry *e = nullptr;
    // Passing the previous entry back in makes av_dict_get move on to the next match, until it
    // returns null.
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        g_dict[e->key] = e->value;
}

TEST_F(FfmpegMode, AvioAccessPlaysHttpWithTimeoutAndReconnection)
{
    auto srv = serve({vurtest::media_path("clip.mp4")});
    // Set before play, because the hook has to be in place when the access opens the URL, and
    // removed after the end so that later tests do not write into g_dict.
    vur_avio_set_open_hook(capture_dict);
    libvlc_media_t *md = media_at("avio://" + srv->http_url("/clip.mp4"));
    libvlc_media_add_option(md, ":avio-options={timeout=1,user_agent=tolvan-test}");
    EventRecorder rec(events(), kWatched);
    play(md);
    rec.wait_for(libvlc_MediaPlayerEndReached);
    vur_avio_set_open_hook(nullptr);
    EXPECT_TRUE(log->any_contains("using access module \"tolvan_avio\""));
    EXPECT_EQ(rec.count(libvlc_MediaPlayerEncounteredError), 0u);
    std::lock_guard<std::mutex> g(g_dict_lock);
    // The option asks for timeout=1, yet 15000000 is expected, while user_agent has to arrive
    // unchanged. A missing key reads as an empty string and fails the comparison.
    EXPECT_EQ(g_dict["timeout"], "15000000");
    EXPECT_EQ(g_dict["reconnect"], "1");
    EXPECT_EQ(g_dict["reconnect_delay_max"], "8");
    EXPECT_EQ(g_dict["user_agent"], "tolvan-test");
}

TEST_F(FfmpegMode, AvioPauseOverHttpKeepsTheConnection)
{
    // Served at 400 kB/s: the 1.2 MB body is still coming when the pause
    // starts.
    auto srv = serve({vurtest::media_path("net.ts")});
    libvlc_media_t *md = media_at("avio://" + srv->http_url("/_rate/400000/net.ts"));
    EventRecorder rec(events(), kWatched);
    play(md);
    rec.wait_for(libvlc_MediaPlayerPlaying);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    libvlc_media_player_set_pause(mp, 1);
    // At 400 kB/s the whole body needs about 3 s, so the pause lasts as long as the full transfer.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    libvlc_media_player_set_pause(mp, 0);
    rec.wait_for(libvlc_MediaPlayerEndReached);
    EXPECT_EQ(rec.count(libvlc_MediaPlayerEncounteredError), 0u);
    EXPECT_TRUE(errors_of(rec.snapshot()).empty());
    // One request, no reconnection with a Range after the pause.
    auto reqs = srv->requests();
    // A reconnection after the pause would show up as a second request.
    ASSERT_EQ(reqs.size(), 1u);
    // Passes without a Range header or with one that starts at byte 0. The message reads the range
    // only on failure, when it is known to be set.
    EXPECT_FALSE(reqs[0].range.has_value() && *reqs[0].range != "bytes=0-") << *reqs[0].range;
}

} // namespace
