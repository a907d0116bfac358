// The "apple" output in real playback: generated clips, a stand-in view, the
// engine log captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "apple_internal.h"
#include "platform/machine.h"
#include "platform/main_queue.h"
#include "platform/notifications.h"
#include "platform/quartzcore.h"
#include "platform/views.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace mtl = platform::metal;

namespace {

// One frame handed to the frame callback, copied.
struct Frame {
    int w = 0, h = 0;
    std::vector<uint8_t> bgra;  // tightly packed
};

struct CallbackSink {
    std::mutex m;
    int calls = 0;
    int keep_at = 10;  // copies the frame of this call; 0: of every call; -1: none
    Frame frame;
    std::set<uint64_t> distinct;  // hashes of the frames, with keep_at -1
    static void cb(CVPixelBufferRef pb, void* opaque) {
        auto* s = static_cast<CallbackSink*>(opaque);
        std::lock_guard<std::mutex> g(s->m);
        if (s->keep_at == -1) {
            ++s->calls;
            CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
            const auto* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pb));
            uint64_t h = 1469598103934665603ull;  // FNV-1a
            for (size_t i = 0, n = CVPixelBufferGetDataSize(pb); i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
            CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
            s->distinct.insert(h);
            return;
        }
        if (++s->calls != s->keep_at && s->keep_at != 0) return;
        CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pb));
        s->frame.w = static_cast<int>(CVPixelBufferGetWidth(pb));
        s->frame.h = static_cast<int>(CVPixelBufferGetHeight(pb));
        s->frame.bgra.resize(static_cast<size_t>(s->frame.w * s->frame.h * 4));
        for (int y = 0; y < s->frame.h; ++y)
            std::memcpy(&s->frame.bgra[static_cast<size_t>(y * s->frame.w * 4)],
                        base + static_cast<size_t>(y) * CVPixelBufferGetBytesPerRow(pb),
                        static_cast<size_t>(s->frame.w * 4));
        CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
    }
};

// Counts first-render notifications.
struct FirstRenders {
    std::atomic<int> count{0};
    FirstRenders() {
        platform::NotificationCenter::default_center().add_observer(
            vur_apple::kFirstRenderNotification, this, [this](const platform::Notification&) { ++count; });
    }
    ~FirstRenders() { platform::NotificationCenter::default_center().remove_observer(this); }
};

class ApplePlayback : public ::testing::Test {
protected:
    void SetUp() override {
        platform::main_queue().set_main_thread_here();
        setenv("VLC_PLUGIN_PATH", VUR_TEST_PLUGIN_DIR, 1);
    }
    void TearDown() override {
        ended_.reset();
        if (mp_) libvlc_media_player_release(mp_);
        if (inst_) libvlc_release(inst_);
        pump_until([] { return false; }, 50ms);
        if (view_) view_->release();
        platform::set_metal_device_name("");
    }

    void open(std::vector<const char*> args = {"--aout=adummy", "--no-video-title-show"}) {
        inst_ = libvlc_new(static_cast<int>(args.size()), args.data());
        ASSERT_NE(inst_, nullptr);
        libvlc_log_set(inst_, vurtest::LogLines::cb, &log_);
        mp_ = libvlc_media_player_new(inst_);
        view_ = platform::ViewStub::create({0, 0, 320, 240});
        libvlc_media_player_set_nsobject(mp_, view_);
    }

    // Pumps the main queue as a host's main loop would.
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        return platform::main_queue().run_until(pred, limit);
    }

    void play(const char* clip) {
        libvlc_media_t* m = libvlc_media_new_path(inst_, vurtest::media_path(clip).c_str());
        libvlc_media_player_set_media(mp_, m);
        libvlc_media_release(m);
        ended_ = std::make_unique<vurtest::EventRecorder>(libvlc_media_player_event_manager(mp_),
                                                          std::vector<int>{libvlc_MediaPlayerEndReached});
        ASSERT_EQ(libvlc_media_player_play(mp_), 0);
    }

    void play_to_end(const char* clip) {
        play(clip);
        ASSERT_TRUE(pump_until([&] { return ended_->count(libvlc_MediaPlayerEndReached) > 0; }, 20s));
    }

    // Plays until the video layer has presented `n` pictures.
    platform::MetalLayerPtr play_until_presented(const char* clip, uint64_t n = 5) {
        play(clip);
        platform::MetalLayerPtr layer;
        pump_until(
            [&] {
                layer = video_layer();
                return layer && layer->presentedCount() >= n;
            },
            10s);
        return layer;
    }

    void stop() {
        libvlc_media_player_stop(mp_);
        pump_until([] { return false; }, 100ms);
    }

    platform::MetalLayerPtr video_layer() {
        for (platform::ViewStub* s : view_->subviews())
            if (auto l = s->layer()) return l;
        return nullptr;
    }

    int64_t angle() { return var_GetInteger(inst_->p_libvlc_int, "video_angle"); }

    libvlc_instance_t* inst_ = nullptr;
    libvlc_media_player_t* mp_ = nullptr;
    platform::ViewStub* view_ = nullptr;
    vurtest::LogLines log_;
    std::unique_ptr<vurtest::EventRecorder> ended_;
    // Outlives the players (TearDown releases them first).
    CallbackSink sink;
};

// The first picture of a clip as ffmpeg decodes it (autorotated), converted
// to BGRA by swscale with the BT.709 limited-range matrix.
// `vf`, when given, is an ffmpeg filter graph that keeps the size.
Frame reference(const char* clip, const char* vf = nullptr) {
    Frame f;
    const std::string cmd = "ffmpeg -v error -nostdin -i '" + vurtest::media_path(clip) + "'" +
                            (vf != nullptr ? std::string(" -vf '") + vf + "'" : std::string()) +
                            " -frames:v 1 -f rawvideo -pix_fmt yuv420p -";
    const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                              "-of csv=p=0 '" + vurtest::media_path(clip) + "'";
    FILE* p = popen(probe.c_str(), "r");
    int w = 0, h = 0;
    if (p == nullptr || fscanf(p, "%d,%d", &w, &h) != 2) return f;
    pclose(p);
    // A quarter turn exchanges the sizes ffmpeg writes.
    std::string c(clip);
    if (c.find("rot90") != std::string::npos || c.find("rot270") != std::string::npos) std::swap(w, h);
    std::vector<uint8_t> yuv(static_cast<size_t>(w * h * 3 / 2));
    p = popen(cmd.c_str(), "r");
    if (p == nullptr || fread(yuv.data(), 1, yuv.size(), p) != yuv.size()) return f;
    pclose(p);
    SwsContext* s = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    const int* coef = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(s, coef, 0, coef, 1, 0, 1 << 16, 1 << 16);
    f.w = w, f.h = h;
    f.bgra.resize(static_cast<size_t>(w * h * 4));
    const uint8_t* src[3] = {yuv.data(), yuv.data() + w * h, yuv.data() + w * h + w * h / 4};
    const int stride[3] = {w, w / 2, w / 2};
    uint8_t* dst[1] = {f.bgra.data()};
    const int dstride[1] = {w * 4};
    sws_scale(s, src, stride, 0, h, dst, dstride);
    sws_freeContext(s);
    return f;
}

// Differences on the reference's flat pixels (5 x 5 neighbourhood uniform).
struct FlatDiff {
    int min = 255, max = -255, count = 0;
    double mean = 0;
};
FlatDiff flat_diff(const Frame& got, const Frame& ref) {
    FlatDiff d;
    if (got.w != ref.w || got.h != ref.h) return d;
    double sum = 0;
    for (int y = 2; y < ref.h - 2; ++y)
        for (int x = 2; x < ref.w - 2; ++x) {
            const uint8_t* c = &ref.bgra[static_cast<size_t>((y * ref.w + x) * 4)];
            bool flat = true;
            for (int dy = -2; dy <= 2 && flat; ++dy)
                for (int dx = -2; dx <= 2 && flat; ++dx)
                    flat = std::memcmp(c, &ref.bgra[static_cast<size_t>(((y + dy) * ref.w + x + dx) * 4)], 3) == 0;
            if (!flat) continue;
            for (int ch = 0; ch < 3; ++ch) {
                const int diff = got.bgra[static_cast<size_t>((y * ref.w + x) * 4 + ch)] - c[ch];
                d.min = std::min(d.min, diff);
                d.max = std::max(d.max, diff);
                sum += diff;
                ++d.count;
            }
        }
    d.mean = d.count ? sum / d.count : 0;
    return d;
}

TEST_F(ApplePlayback, PlaysToItsEndIntoTheView) {
    FirstRenders firsts;
    // Late pictures are kept, so that a busy machine does not take any away:
    // every picture of the clip must reach the layer.
    open({"--aout=adummy", "--no-video-title-show", "--no-drop-late-frames", "--no-skip-frames",
          "--no-avcodec-hurry-up"});
    // The frame callback runs once for every picture the output draws.
    sink.keep_at = -1;
    libvlc_video_display_set_callbacks(mp_, reinterpret_cast<void*>(&CallbackSink::cb), &sink);
    play_to_end("clip.mp4");
    pump_until([&] { return video_layer() && video_layer()->presentedCount() >= 75; }, 2s);
    libvlc_media_stats_t st{};
    libvlc_media_t* m = libvlc_media_player_get_media(mp_);
    ASSERT_TRUE(libvlc_media_get_stats(m, &st));
    libvlc_media_release(m);
    pump_until([&] { return firsts.count > 0; }, 1s);
    EXPECT_TRUE(log_.has("using vout display module \"apple\"")) << log_.find("vout display module");
    EXPECT_EQ(firsts.count, 1);
    for (const char* bad : {"video output creation failed", "failed to create video output",
                            "Failed to create video converter"})
        EXPECT_EQ(log_.count(bad), 0u) << bad;
    // The clip has 75 pictures, each with its own frame counter: every one
    // is drawn (on a very busy machine the core may still pass one by), none
    // is lost. The core draws a picture again when the next one is late, and
    // the layer presents once more when a layout change arrives.
    ASSERT_TRUE(video_layer());
    {
        std::lock_guard<std::mutex> g(sink.m);
        EXPECT_NEAR(static_cast<double>(sink.distinct.size()), 75, 1);
        EXPECT_GE(sink.calls, static_cast<int>(sink.distinct.size()));
    }
    EXPECT_GE(video_layer()->presentedCount(), 74u);
    EXPECT_EQ(st.i_lost_pictures, 0);
    // The engine core's own counters, as Debian's engine reports them for
    // this clip: "decoded" counts each coded block and each picture, and
    // "displayed" is collected from the output only while the decoder still
    // works, so it stops short by the pictures decoded ahead.
    EXPECT_GT(st.i_decoded_video, 75);
    EXPECT_GT(st.i_displayed_pictures, 0);
    std::lock_guard<std::mutex> g(sink.m);
    std::printf("clip: 75 pictures, %zu distinct drawn by the output (%d draws), %llu presented; core counters: "
                "decoded %d, displayed %d, lost %d\n",
                sink.distinct.size(), sink.calls, static_cast<unsigned long long>(video_layer()->presentedCount()), st.i_decoded_video,
                st.i_displayed_pictures, st.i_lost_pictures);
}

TEST_F(ApplePlayback, BarsThroughTheFrameCallbackMatchSwscale) {
    open();
    libvlc_video_display_set_callbacks(mp_, reinterpret_cast<void*>(&CallbackSink::cb), &sink);
    play_to_end("bars.mp4");
    const Frame ref = reference("bars.mp4");
    std::lock_guard<std::mutex> g(sink.m);
    ASSERT_EQ(sink.frame.w, 320);
    ASSERT_EQ(sink.frame.h, 240);
    const FlatDiff d = flat_diff(sink.frame, ref);
    EXPECT_GT(d.count, 10000);
    RecordProperty("flat_min", d.min);
    RecordProperty("flat_max", d.max);
    std::printf("bars: flat differences %d .. %d, mean %.2f over %d values\n", d.min, d.max, d.mean, d.count);
    // The Part's arithmetic on these bars: brightness 1.00 takes 2.55 levels,
    // the rounded matrix and the chroma centre up to 2.5 more on the blue of
    // the saturated blue patch (-5 there, 9 pixels); elsewhere -4 .. +1.
    EXPECT_GE(d.min, -5);
    EXPECT_LE(d.max, 1);
    // Brightness 100 % (the engine's default) is 0.01 below neutral.
    EXPECT_GT(d.mean, -2.5);
    EXPECT_LT(d.mean, -0.3);
}

TEST_F(ApplePlayback, RotationAnglesAndTurnedPictures) {
    const struct {
        const char* clip;
        int angle, w, h;
    } cases[] = {
        {"bars-rot270.mp4", 90, 240, 320},
        {"bars-rot90.mp4", -90, 240, 320},
        {"bars-rot180.mp4", 180, 320, 240},
        {"bars.mp4", 0, 320, 240},
    };
    open();
    libvlc_video_display_set_callbacks(mp_, reinterpret_cast<void*>(&CallbackSink::cb), &sink);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        {
            std::lock_guard<std::mutex> g(sink.m);
            sink.calls = 0;
            sink.frame = {};
        }
        ASSERT_TRUE(play_until_presented(c.clip, 12));
        EXPECT_EQ(angle(), c.angle);
        stop();
        EXPECT_EQ(angle(), -1) << "withdrawn when the display closed";
        std::lock_guard<std::mutex> g(sink.m);
        ASSERT_EQ(sink.frame.w, c.w);
        ASSERT_EQ(sink.frame.h, c.h);
        const FlatDiff d = flat_diff(sink.frame, reference(c.clip));
        EXPECT_GT(d.count, 10000);
        EXPECT_GE(d.min, -5);
        EXPECT_LE(d.max, 2);
    }
}

TEST_F(ApplePlayback, CallbackBufferSizes) {
    const struct {
        const char* clip;
        int w, h;
    } cases[] = {{"hd1080.mp4", 960, 540}, {"hd720.mp4", 1280, 720}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        open();
        {
            std::lock_guard<std::mutex> g(sink.m);
            sink.calls = 0;
            sink.keep_at = 2;
            sink.frame = {};
        }
        libvlc_video_display_set_callbacks(mp_, reinterpret_cast<void*>(&CallbackSink::cb), &sink);
        ASSERT_TRUE(play_until_presented(c.clip, 3));
        // On a busy machine the engine drops late pictures: wait for the
        // second callback itself.
        pump_until(
            [&] {
                std::lock_guard<std::mutex> g(sink.m);
                return sink.calls >= 2;
            },
            20s);
        stop();
        std::lock_guard<std::mutex> g(sink.m);
        EXPECT_GE(sink.calls, 2);
        EXPECT_EQ(sink.frame.w, c.w);
        EXPECT_EQ(sink.frame.h, c.h);
        TearDown();
        inst_ = nullptr, mp_ = nullptr, view_ = nullptr;
    }
}

TEST_F(ApplePlayback, DisplaySettingsThroughTheApi) {
    open();
    sink.keep_at = 1000000;
    libvlc_video_display_set_callbacks(mp_, reinterpret_cast<void*>(&CallbackSink::cb), &sink);
    ASSERT_TRUE(play_until_presented("bars.mp4", 3));
    // A new output applies the current values right after it opens.
    EXPECT_TRUE(log_.has("set display saturation:100"));
    EXPECT_TRUE(log_.has("set display contrast:100"));
    EXPECT_TRUE(log_.has("set display brightness:100"));
    EXPECT_EQ(log_.count("set display fill"), 0u);

    libvlc_video_set_display_saturation(mp_, 1.5f);
    size_t n = 0;
    vout_thread_t** vouts = vur_player_get_vouts(mp_, &n);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(var_GetInteger(vouts[0], "display-saturation"), 150);
    vur_release_vouts(vouts, n);
    ASSERT_TRUE(pump_until([&] { return log_.has("apple set display saturation:1.500000"); }, 5s));
    EXPECT_TRUE(log_.has("set display saturation:150"));

    // Twice before the next picture: one application, with the second value.
    libvlc_video_set_display_saturation(mp_, 0.2f);
    libvlc_video_set_display_saturation(mp_, 0.0f);
    ASSERT_TRUE(pump_until([&] { return log_.has("apple set display saturation:0.000000"); }, 5s));
    EXPECT_EQ(log_.count("apple set display saturation:0.200000"), 0u);
    {
        std::lock_guard<std::mutex> g(sink.m);
        sink.keep_at = sink.calls + 2;
    }
    ASSERT_TRUE(pump_until(
        [&] {
            std::lock_guard<std::mutex> g(sink.m);
            return sink.calls >= sink.keep_at;
        },
        5s));
    std::lock_guard<std::mutex> g(sink.m);
    int coloured = 0;
    for (size_t i = 0; i + 3 < sink.frame.bgra.size(); i += 4) {
        const uint8_t* p = &sink.frame.bgra[i];
        coloured += std::abs(p[0] - p[1]) > 1 || std::abs(p[1] - p[2]) > 1;
    }
    EXPECT_EQ(coloured, 0) << "saturation 0 gives R = G = B";
}

// Rows where two frames of the same size differ by more than a coding step.
std::vector<int> differing_rows(const Frame& a, const Frame& b) {
    std::vector<int> rows;
    if (a.w != b.w || a.h != b.h) return rows;
    for (int y = 0; y < a.h; ++y) {
        const uint8_t* pa = &a.bgra[static_cast<size_t>(y * a.w * 4)];
        const uint8_t* pb = &b.bgra[static_cast<size_t>(y * b.w * 4)];
        for (int i = 0; i < a.w * 4; ++i)
            if (std::abs(pa[i] - pb[i]) > 24) {
                rows.push_back(y);
                break;
            }
    }
    return rows;
}

TEST_F(ApplePlayback, PausedSubtitleMovesWithTheTextPositionAndLeavesNothingBehind) {
    open();
    sink.keep_at = 0;  // the latest frame
    libvlc_video_display_set_callbacks(mp_, reinterpret_cast<void*>(&CallbackSink::cb), &sink);
    libvlc_media_t* m = libvlc_media_new_path(inst_, vurtest::media_path("bars.mp4").c_str());
    libvlc_media_add_option(m, (":sub-file=" + vurtest::media_path("subs.srt")).c_str());
    libvlc_media_player_set_media(mp_, m);
    libvlc_media_release(m);
    ASSERT_EQ(libvlc_media_player_play(mp_), 0);
    // "first line" is on screen from 0.2 s to 1.5 s.
    ASSERT_TRUE(pump_until([&] { return libvlc_media_player_get_time(mp_) >= 600; }, 10s));
    libvlc_media_player_set_pause(mp_, 1);
    ASSERT_TRUE(pump_until([&] { return libvlc_media_player_get_state(mp_) == libvlc_Paused; }, 5s));

    // The frame the output draws next, once things have settled.
    auto next_frame = [&] {
        pump_until([] { return false; }, 300ms);
        int from;
        {
            std::lock_guard<std::mutex> g(sink.m);
            from = sink.calls;
        }
        EXPECT_TRUE(pump_until(
            [&] {
                std::lock_guard<std::mutex> g(sink.m);
                return sink.calls > from;
            },
            5s))
            << "the paused picture is drawn again";
        std::lock_guard<std::mutex> g(sink.m);
        return sink.frame;
    };
    const Frame at_bottom = next_frame();

    // The user's subtitle height: from the default 10 % to half the picture.
    libvlc_video_set_spu_text_position(mp_, 0.5f);
    const Frame raised = next_frame();

    libvlc_video_set_spu(mp_, -1);
    const Frame clean = next_frame();
    ASSERT_EQ(libvlc_media_player_get_state(mp_), libvlc_Paused);

    const std::vector<int> old_rows = differing_rows(at_bottom, clean);
    const std::vector<int> new_rows = differing_rows(raised, clean);
    ASSERT_FALSE(old_rows.empty()) << "a subtitle on the paused picture";
    ASSERT_FALSE(new_rows.empty()) << "the subtitle at its new place";
    std::printf("subtitle rows %d..%d, raised %d..%d\n", old_rows.front(), old_rows.back(), new_rows.front(), new_rows.back());
    // Moved up, the same height, and nothing left at the old place.
    EXPECT_GT(old_rows.front() - new_rows.front(), 40);
    EXPECT_NEAR(old_rows.back() - old_rows.front(), new_rows.back() - new_rows.front(), 2);
    for (int y : new_rows) EXPECT_LT(y, old_rows.front()) << "row " << y << " still differs from the clean picture";
    stop();
}

TEST_F(ApplePlayback, HostsTransformFilterInPlayback) {
    // With the hardware decoder flag set, the host's "transform" is served by
    // the pass-through (a relabelled orientation); the output core turns the
    // pixels back with the stock filter and scales them into the display.
    open();
    var_SetBool(inst_->p_libvlc_int, "isvideotoolbox", true);
    var_SetString(mp_, "video-filter", "transform{type=90}");
    sink.keep_at = 10;
    libvlc_video_display_set_callbacks(mp_, reinterpret_cast<void*>(&CallbackSink::cb), &sink);
    play_to_end("bars.mp4");
    // The log of each output, by its source chroma. The decoder's hardware
    // probes (opaque chromas) fail their compensation as they do with the
    // stock filter alone; the software output builds it.
    std::map<std::string, std::vector<std::string>> by_chroma;
    {
        std::lock_guard<std::mutex> g(log_.m);
        std::string chroma;
        for (const std::string& l : log_.lines) {
            const size_t at = l.find(", 4cc ");
            if (l.rfind("original format", 0) == 0 && at != std::string::npos) chroma = l.substr(at + 6, 4);
            if (!chroma.empty()) by_chroma[chroma].push_back(l);
        }
    }
    ASSERT_EQ(by_chroma.count("I420"), 1u);
    const auto& sw = by_chroma["I420"];
    auto index_of = [&](const std::string& line) {
        return std::find(sw.begin(), sw.end(), line) - sw.begin();
    };
    const auto passthrough = index_of("using video filter module \"tolvan_transform\"");
    const auto stock = index_of("using video filter module \"transform\"");
    EXPECT_LT(passthrough, static_cast<long>(sw.size())) << "the host's filter";
    EXPECT_LT(stock, static_cast<long>(sw.size())) << "the core's compensation";
    EXPECT_LT(passthrough, stock);
    EXPECT_EQ(std::count_if(sw.begin(), sw.end(),
                            [](const std::string& l) {
                                return l.find("Failed to compensate for the format changes") != std::string::npos;
                            }),
              0);
    EXPECT_TRUE(log_.has("using vout display module \"apple\""));

    // The same picture as the stock filter's "90" alone: the bars turned
    // clockwise, in the display's 320 x 240.
    const Frame ref = reference("bars.mp4", "transpose=clock,scale=320:240:flags=bilinear");
    std::lock_guard<std::mutex> g(sink.m);
    ASSERT_EQ(sink.frame.w, 320);
    ASSERT_EQ(sink.frame.h, 240);
    const FlatDiff d = flat_diff(sink.frame, ref);
    std::printf("transform 90: flat differences %d .. %d, mean %.2f over %d values\n", d.min, d.max, d.mean,
                d.count);
    EXPECT_GT(d.count, 10000);
    EXPECT_GE(d.min, -6);
    EXPECT_LE(d.max, 2);
    EXPECT_GT(d.mean, -2.5);
    EXPECT_LT(d.mean, -0.3);
}

TEST_F(ApplePlayback, HdrLayerStatesFromThePicturesTags) {
    const struct {
        const char* clip;
        const char* device;
        bool hdr_mode;
        bool edr;
        mtl::PixelFormat format;
        platform::ColorSpaceKind cs;
        platform::EDRMetadata::Kind metadata;
    } cases[] = {
        {"hdr-pq.mp4", "Apple M1", true, true, mtl::PixelFormat::RGBA16Float, platform::ColorSpaceKind::BT2020_PQ,
         platform::EDRMetadata::Kind::HDR10},
        {"hdr-hlg.mp4", "Apple M1", true, true, mtl::PixelFormat::RGBA16Float, platform::ColorSpaceKind::BT2020_HLG,
         platform::EDRMetadata::Kind::HLG},
        {"hdr-pq.mp4", "", true, true, mtl::PixelFormat::RGBA16Float, platform::ColorSpaceKind::BT2020_PQ,
         platform::EDRMetadata::Kind::None},
        {"hdr-pq.mp4", "Apple M1", false, false, mtl::PixelFormat::BGRA8Unorm, platform::ColorSpaceKind::DeviceRGB,
         platform::EDRMetadata::Kind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " on '" + c.device + "'" + (c.hdr_mode ? "" : " with HDR mode off"));
        platform::set_metal_device_name(c.device);
        open();
        libvlc_video_set_hdr_mode_status(mp_, c.hdr_mode);
        auto layer = play_until_presented(c.clip, 5);
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->wantsExtendedDynamicRangeContent(), c.edr);
        EXPECT_EQ(layer->pixelFormat(), c.format);
        const auto cs = layer->colorspace();
        EXPECT_EQ(cs ? cs->kind() : platform::ColorSpaceKind::DeviceRGB, c.cs);
        EXPECT_EQ(layer->edrMetadata().kind, c.metadata);
        if (c.metadata == platform::EDRMetadata::Kind::HDR10) {
            EXPECT_EQ(layer->edrMetadata(), platform::EDRMetadata::HDR10(0.005f, 1600, 10000));
        }
        stop();
        TearDown();
        inst_ = nullptr, mp_ = nullptr, view_ = nullptr;
    }
}

TEST_F(ApplePlayback, DrawablesAndContainers) {
    // A host view with two subviews: the video view goes below both.
    open();
    platform::ViewStub* a = platform::ViewStub::create({0, 0, 10, 10});
    platform::ViewStub* b = platform::ViewStub::create({0, 0, 10, 10});
    view_->add_subview(a);
    view_->add_subview(b);
    ASSERT_TRUE(play_until_presented("clip.mp4", 2));
    auto subs = view_->subviews();
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_TRUE(subs[0]->layer());
    EXPECT_EQ(subs[1], a);
    EXPECT_EQ(subs[2], b);
    EXPECT_EQ(subs[0]->frame(), (platform::Rect{0, 0, 320, 240})) << "the container's bounds";
    EXPECT_TRUE(log_.has("success addsubview while initializing apple display with clientView"));
    stop();
    EXPECT_EQ(view_->subviews().size(), 2u) << "removed at close";
    a->release();
    b->release();

    // An embedding drawable: addVoutSubview and removeVoutSubview on the main thread.
    std::thread::id add_thread, remove_thread;
    int adds = 0, removes = 0;
    auto* e = platform::EmbeddingDrawable::create(
        [&](platform::ViewStub*) {
            ++adds;
            add_thread = std::this_thread::get_id();
        },
        [&](platform::ViewStub*) {
            ++removes;
            remove_thread = std::this_thread::get_id();
        });
    libvlc_media_player_set_nsobject(mp_, e);
    play("clip.mp4");
    ASSERT_TRUE(pump_until([&] { return adds == 1; }, 10s));
    stop();
    ASSERT_TRUE(pump_until([&] { return removes == 1; }, 5s));
    EXPECT_EQ(add_thread, std::this_thread::get_id());
    EXPECT_EQ(remove_thread, std::this_thread::get_id());
    e->release();
}

TEST_F(ApplePlayback, OpenFailures) {
    const struct {
        const char* what;
        uintptr_t drawable;  // 1: the fixture's view
        bool pump;
        const char* line;
    } cases[] = {
        {"no drawable, no window", 0, true, "No drawable-nsobject nor vout_window_t found, passing over."},
        {"a pointer that is neither", 0x1234, true,
         "Invalid drawable-nsobject object. drawable-nsobject must either be an NSView or comply to the "
         "@protocol VUROpenGLVideoViewEmbedding."},
        {"a main thread that does not pump", 1, false, "Initialization of open metal view failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        {
            std::lock_guard<std::mutex> g(log_.m);
            log_.lines.clear();
        }
        const std::size_t views = platform::live_view_count();
        libvlc_media_player_set_nsobject(mp_, c.drawable == 1 ? static_cast<void*>(view_)
                                                               : reinterpret_cast<void*>(c.drawable));
        play("clip.mp4");
        const auto start = std::chrono::steady_clock::now();
        if (c.pump) {
            ASSERT_TRUE(pump_until([&] { return log_.count(c.line) > 0; }, 10s));
        } else {
            while (log_.count(c.line) == 0 && std::chrono::steady_clock::now() - start < 10s)
                std::this_thread::sleep_for(10ms);
            ASSERT_GE(log_.count(c.line), 1u);
            EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms) << "after the bound";
            libvlc_media_player_stop(mp_);
            // The late creation releases its view.
            pump_until([] { return false; }, 500ms);
            EXPECT_EQ(platform::live_view_count(), views);
        }
        libvlc_media_player_stop(mp_);
        pump_until([] { return false; }, 100ms);
        EXPECT_EQ(angle(), -1);
        TearDown();
        inst_ = nullptr, mp_ = nullptr, view_ = nullptr;
    }
}

TEST_F(ApplePlayback, StopFromTheMainThreadWhileOpenWaits) {
    open();
    play("clip.mp4");
    // Let the output thread reach its wait, then stop without pumping.
    std::this_thread::sleep_for(600ms);
    const auto start = std::chrono::steady_clock::now();
    libvlc_media_player_stop(mp_);
    // The open gives up after its bounded wait for the view; without that
    // bound the stop waited for every picture's retry (about a minute). The
    // limit is generous so that a loaded machine does not matter.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15000ms);
}

}  // namespace
