// The wrapping demuxer in real playback: its names against the installed
// engine, the demuxer each location gets, the M2TS flag, refused and broken
// files, track ids of every format, and preparsing left alone.
#include "test_support.h"

#include "track_registry/track_registry.h"
#include "wrapdemux/shortcuts.h"

#include <vur/engine_ext.h>

#include <vlc_modules.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using vurtest::EventRecorder;
using vurtest::LogLines;

/* Waits for whichever of the two end events comes first. */
class EndWaiter {
public:
    explicit EndWaiter(libvlc_media_player_t *mp) : em_(libvlc_media_player_event_manager(mp))
    {
        libvlc_event_attach(em_, libvlc_MediaPlayerEndReached, cb, this);
        libvlc_event_attach(em_, libvlc_MediaPlayerEncounteredError, cb, this);
    }
    ~EndWaiter()
    {
        libvlc_event_detach(em_, libvlc_MediaPlayerEncounteredError, cb, this);
        libvlc_event_detach(em_, libvlc_MediaPlayerEndReached, cb, this);
    }
    int wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return type_ != 0; });
        return type_;
    }

private:
    static void cb(const libvlc_event_t *ev, void *data)
    {
        auto *self = static_cast<EndWaiter *>(data);
        std::lock_guard<std::mutex> g(self->m_);
        if (self->type_ == 0)
            self->type_ = ev->type;
        self->cv_.notify_all();
    }
    libvlc_event_manager_t *em_;
    std::mutex m_;
    std::condition_variable cv_;
    int type_ = 0;
};

/* How a playback ended. The ESs are gone by then (the input deletes them
 * right after its end event), so they are taken from the ES events. */
struct Outcome {
    int end_event = 0;                 /* EndReached or EncounteredError */
    std::vector<std::string> inner;    /* inner demux modules, in order */
    std::vector<vurtest::Recorded> added; /* ESAdded: i2 track type, i track id */
    bool m2ts = false;                 /* "data-source-type-m2ts" at the end */
};

class Wrapdemux : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst = vurtest::new_instance();
        ASSERT_NE(inst, nullptr);
        libvlc_log_set(inst, LogLines::cb, &log);
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
    }
    void TearDown() override
    {
        libvlc_media_player_stop(mp);
        libvlc_media_player_release(mp);
        libvlc_log_unset(inst);
        libvlc_release(inst);
    }

    /* Plays a generated file (with media options) to its end, at rate 4. */
    Outcome play(const char *name, std::vector<const char *> options = {})
    {
        Outcome out;
        libvlc_media_t *md = libvlc_media_new_path(inst, vurtest::media_path(name).c_str());
        for (const char *o : options)
            libvlc_media_add_option(md, o);
        libvlc_media_player_set_media(mp, md);
        libvlc_media_release(md);
        EndWaiter end(mp);
        EventRecorder added(libvlc_media_player_event_manager(mp), {libvlc_MediaPlayerESAdded});
        libvlc_media_player_set_rate(mp, 4.f);
        EXPECT_EQ(libvlc_media_player_play(mp), 0);
        out.end_event = end.wait();
        out.added = added.snapshot();
        /* The input stays until the stop: read its registry now. */
        input_thread_t *in = vur_test_player_hold_input(mp);
        if (in != nullptr) {
            vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(in));
            if (reg != nullptr) {
                out.inner = reg->inner_modules();
                reg->release();
            }
            vlc_object_release(in);
        }
        out.m2ts = var_GetBool(vur_test_instance_core(inst), "data-source-type-m2ts");
        libvlc_media_player_stop(mp);
        return out;
    }

    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    LogLines log;
};

/* ---------------------------------------------------------------- registration */

int g_candidates;
int count_candidate(void *, va_list)
{
    g_candidates++;
    return VLC_EGENERIC; /* never opens anything */
}

TEST_F(Wrapdemux, NamesMatchTheDemuxersOfTheInstalledEngine)
{
    const std::set<std::string> table(std::begin(vur_wrapdemux_shortcuts), std::end(vur_wrapdemux_shortcuts));
    const std::set<std::string> unwrapped(std::begin(vur_wrapdemux_unwrapped), std::end(vur_wrapdemux_unwrapped));
    EXPECT_TRUE(std::is_sorted(std::begin(vur_wrapdemux_shortcuts), std::end(vur_wrapdemux_shortcuts),
                               [](const char *a, const char *b) { return strcmp(a, b) < 0; }));

    /* Every stock demux module is wrapped under its name, or listed as
     * left alone. */
    size_t n = 0;
    module_t **mods = module_list_get(&n);
    for (size_t i = 0; i < n; i++) {
        if (strcmp(module_get_capability(mods[i]), "demux") != 0)
            continue;
        const std::string name = module_get_object(mods[i]);
        if (name == VUR_WRAPDEMUX_NAME)
            continue;
        EXPECT_TRUE(table.count(name) || unwrapped.count(name)) << "stock demuxer not wrapped: " << name;
    }
    module_list_free(mods);

    /* Every name of the table (module names and shortcuts alike) selects
     * the wrapper and at least one stock demuxer. */
    vlc_object_t *core = VLC_OBJECT(vur_test_instance_core(inst));
    for (const std::string &name : table) {
        g_candidates = 0;
        module_t *m = vlc_module_load(core, "demux", name.c_str(), true, count_candidate);
        EXPECT_EQ(m, nullptr);
        EXPECT_GE(g_candidates, 2) << "no stock demuxer answers to " << name;
    }
    g_candidates = 0;
    (void)vlc_module_load(core, "demux", VUR_WRAPDEMUX_NAME, true, count_candidate);
    EXPECT_EQ(g_candidates, 1);
}

/* ---------------------------------------------------------------- demuxer choice */

TEST_F(Wrapdemux, EachLocationGetsItsDemuxer)
{
    /* No subtitle file is detected beside the films: a slave would reset
     * the M2TS flag (that is the next test). */
    struct Row {
        const char *file;
        const char *option;
        const char *inner;
        bool m2ts;
    };
    const Row rows[] = {
        {"film.TS", nullptr, "avformat", false},
        {"film.M2TS", nullptr, "avformat", true},
        {"clip.vob", nullptr, "avformat", false},
        {"clip.mpg", nullptr, "avformat", false},
        {"song.mp3", nullptr, "avformat", false},
        {"song.ogg", nullptr, "avformat", false},
        {"movie.avi", nullptr, "avformat", false},
        {"movie.mkv", nullptr, "mkv", false},
        {"movie.mp4", nullptr, "mp4", false},
        {"movie.webm", nullptr, "mkv", false},
        {"song.aac", nullptr, "es", false},
        /* Not forced: the stock Ogg demuxer, also under the player's cache. */
        {"movie.ogv", nullptr, "ogg", false},
        {"movie.ogv", ":file-caching=5000", "ogg", false},
        /* A requested TS demuxer keeps TS files and gives up M2TS. */
        {"film.M2TS", ":demux=ts", "avformat", true},
        {"clip.ts", ":demux=ts", "ts", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + (r.option ? r.option : ""));
        std::vector<const char *> opts = {":no-sub-autodetect-file"};
        if (r.option)
            opts.push_back(r.option);
        Outcome o = play(r.file, opts);
        EXPECT_EQ(o.end_event, libvlc_MediaPlayerEndReached);
        EXPECT_EQ(o.inner, std::vector<std::string>{r.inner});
        EXPECT_EQ(o.m2ts, r.m2ts);
    }
}

TEST_F(Wrapdemux, ASubtitleSlaveClearsTheM2tsFlag)
{
    const std::string slave = ":input-slave=file://" + vurtest::media_path("sub1.srt");
    Outcome o = play("film.M2TS", {":no-sub-autodetect-file", slave.c_str()});
    EXPECT_EQ(o.end_event, libvlc_MediaPlayerEndReached);
    EXPECT_EQ(o.inner, (std::vector<std::string>{"avformat", "subtitle"}));
    EXPECT_FALSE(o.m2ts);
    /* The slave's ES is a subtitle file's. */
    int spu = 0;
    for (const auto &e : o.added)
        if (e.i2 == libvlc_track_text) {
            spu++;
            EXPECT_EQ(e.i, 0x1500);
        }
    EXPECT_EQ(spu, 1);
}

TEST_F(Wrapdemux, RawPcmAndBrokenFilesFailWithoutFallback)
{
    Outcome pcm = play("audio.pcm");
    EXPECT_EQ(pcm.end_event, libvlc_MediaPlayerEncounteredError);
    EXPECT_TRUE(pcm.inner.empty());
    EXPECT_EQ(log.count("refusing raw PCM location"), 1u);
    EXPECT_NE(log.find("refusing raw PCM location").find("audio.pcm"), std::string::npos);
    /* Nothing was probed after the refusal. */
    EXPECT_EQ(log.count("using demux module"), 0u);

    Outcome avi = play("truncated.avi");
    EXPECT_EQ(avi.end_event, libvlc_MediaPlayerEncounteredError);
    EXPECT_TRUE(avi.inner.empty());
    /* The FFmpeg demuxer was the only one asked. */
    EXPECT_EQ(log.count("using demux module"), 0u);
    EXPECT_EQ(log.count("looking for demux module matching \"avformat\""), 1u);
}

/* ---------------------------------------------------------------- formats */

TEST_F(Wrapdemux, EveryFormatEndsWithTrackIdsAssigned)
{
    struct Row {
        const char *file;
        const char *slave;     /* a subtitle file added to it */
        int video, audio, spu; /* ESs expected per kind */
    };
    const Row rows[] = {
        {"film.TS", nullptr, 1, 1, 0},    {"film.M2TS", nullptr, 1, 1, 0}, {"clip.ts", nullptr, 1, 1, 0},
        {"clip.vob", nullptr, 1, 1, 0},   {"clip.mpg", nullptr, 1, 1, 0},  {"song.mp3", nullptr, 0, 1, 0},
        {"song.ogg", nullptr, 0, 1, 0},   {"song.aac", nullptr, 0, 1, 0},  {"movie.avi", nullptr, 1, 1, 0},
        {"movie.webm", nullptr, 1, 1, 0}, {"movie.mkv", nullptr, 1, 1, 0}, {"movie.mp4", nullptr, 1, 1, 0},
        {"movie.mp4", "sub1.srt", 1, 1, 1}, {"movie.mp4", "film.ass", 1, 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " " + (r.slave ? r.slave : ""));
        std::vector<const char *> opts = {":no-sub-autodetect-file"};
        std::string slave;
        if (r.slave != nullptr) {
            slave = ":input-slave=file://" + vurtest::media_path(r.slave);
            opts.push_back(slave.c_str());
        }
        Outcome o = play(r.file, opts);
        EXPECT_EQ(o.end_event, libvlc_MediaPlayerEndReached);
        ASSERT_EQ(o.inner.size(), r.slave ? 2u : 1u);
        if (r.slave != nullptr) {
            EXPECT_EQ(o.inner[1], "subtitle");
        }
        int video = 0, audio = 0, spu = 0;
        for (const auto &e : o.added) {
            switch (e.i2) {
            case libvlc_track_video:
                EXPECT_EQ(e.i, 0x1011 + video++);
                break;
            case libvlc_track_audio:
                EXPECT_EQ(e.i, 0x1100 + audio++);
                break;
            case libvlc_track_text:
                EXPECT_EQ(e.i, 0x1500 + spu++); /* from a subtitle file */
                break;
            default:
                ADD_FAILURE() << "track type " << e.i2;
            }
        }
        EXPECT_EQ(video, r.video);
        EXPECT_EQ(audio, r.audio);
        EXPECT_EQ(spu, r.spu);
    }
}

TEST_F(Wrapdemux, PlaylistsAndFoldersAreNotWrapped)
{
    for (const char *name : {"list.m3u", "folder"}) {
        SCOPED_TRACE(name);
        Outcome o = play(name);
        /* Their entries become the media's subitems; the player plays
         * nothing of them, which is a failure, not an end. */
        EXPECT_EQ(o.end_event, libvlc_MediaPlayerEncounteredError);
        EXPECT_TRUE(o.inner.empty());
    }
}

TEST_F(Wrapdemux, AParseNeverOpensTheWrapper)
{
    libvlc_media_t *md = libvlc_media_new_path(inst, vurtest::media_path("movie.mkv").c_str());
    {
        EventRecorder rec(libvlc_media_event_manager(md), {libvlc_MediaParsedChanged});
        ASSERT_EQ(libvlc_media_parse_with_options(md, libvlc_media_parse_local, 10000), 0);
        rec.wait_for(libvlc_MediaParsedChanged);
    }
    EXPECT_EQ(libvlc_media_get_parsed_status(md), libvlc_media_parsed_status_done);
    libvlc_media_release(md);
    EXPECT_EQ(log.count("psz_ext0"), 0u);
    EXPECT_EQ(log.count("tolvandemux inner demuxer"), 0u);
    /* The same file played opens it. */
    Outcome o = play("movie.mkv");
    EXPECT_EQ(log.count("tolvandemux inner demuxer: mkv"), 1u);
}

} // namespace
