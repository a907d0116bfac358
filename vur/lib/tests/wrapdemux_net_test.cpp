// The wrapping demuxer over HTTP (testbed server, own network namespace):
// the demuxer choice ignores a URL's query, and an HLS stream is wrapped
// once: the adaptive demuxer's segment demuxers stay stock.
#include "test_support.h"

#include "track_registry/track_registry.h"

#include <testbed_http.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* Plays url at rate 4 to EndReached and returns the inner demux modules of
 * its input, in the order they were opened. */
std::vector<std::string> inner_modules_of(libvlc_instance_t *inst, const std::string &url)
{
    libvlc_media_t *md = libvlc_media_new_location(inst, url.c_str());
    libvlc_media_player_t *mp = libvlc_media_player_new_from_media(md);
    libvlc_media_release(md);
    std::vector<std::string> inner;
    {
        vurtest::EventRecorder rec(libvlc_media_player_event_manager(mp), {libvlc_MediaPlayerEndReached});
        libvlc_media_player_set_rate(mp, 4.f);
        EXPECT_EQ(libvlc_media_player_play(mp), 0);
        rec.wait_for(libvlc_MediaPlayerEndReached);
        input_thread_t *in = vur_test_player_hold_input(mp);
        if (in != nullptr) {
            vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(in));
            if (reg != nullptr) {
                inner = reg->inner_modules();
                reg->release();
            }
            vlc_object_release(in);
        }
        libvlc_media_player_stop(mp);
    }
    libvlc_media_player_release(mp);
    return inner;
}

TEST(WrapdemuxNet, QueryIsNoPartOfTheExtensionAndHlsIsWrappedOnce)
{
    tolvan::testbed::HttpServer srv({.root = VUR_MEDIA_DIR});
    libvlc_instance_t *inst = vurtest::new_instance({"--no-sub-autodetect-file"});
    ASSERT_NE(inst, nullptr);
    struct Row {
        const char *path;
        std::vector<std::string> inner;
    };
    const Row rows[] = {
        {"/clip.ts?x=1", {"avformat"}},
        {"/movie.mkv?sig=a.ts", {"mkv"}},
        /* The segments' "ts" demuxers run under the adaptive demuxer, which
         * runs under the wrapper: they are not wrapped again. */
        {"/hls/index.m3u8", {"adaptive"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(inner_modules_of(inst, srv.base() + r.path), r.inner);
    }
    libvlc_release(inst);
}

} // namespace
