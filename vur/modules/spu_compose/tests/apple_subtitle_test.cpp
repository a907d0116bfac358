// The same cue drawn by "apple" into a stand-in view and by the memory
// output into the host's buffer lands at the same place: the frame
// callback's buffer and the host's buffer show the same lit box.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "apple_internal.h"
#include "platform/main_queue.h"
#include "platform/views.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kW = 640, kH = 360;

// Starts inside out, so the first lit pixel sets all four edges; x1 stays -1 when nothing is lit.
struct Box {
    int x0 = kW, y0 = kH, x1 = -1, y1 = -1;
};

// BGRA rows, tightly packed: red is byte 2 of each pixel.
Box lit_box(const std::vector<uint8_t>& bgra, int w, int h) {
    Box b;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (bgra[static_cast<size_t>(y * w + x) * 4 + 2] > 60)
                b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x), b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
    return b;
}

// Collects the latest frame from either output. The callbacks write bgra, w and h under m while
// the test thread reads them through box().
struct Sink {
    std::mutex m;
    std::vector<uint8_t> bgra;
    int w = 0, h = 0;
    static void frame_cb(CVPixelBufferRef pb, void* opaque) {
        auto* s = static_cast<Sink*>(opaque);
        std::lock_guard<std::mutex> g(s->m);
        // The base address may be read only while the pixel buffer is locked.
        CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pb));
        s->w = static_cast<int>(CVPixelBufferGetWidth(pb));
        s->h = static_cast<int>(CVPixelBufferGetHeight(pb));
        s->bgra.resize(static_cast<size_t>(s->w * s->h * 4));
        // Copies row by row because the buffer's rows can be padded beyond w * 4 bytes, while
        // lit_box expects them tightly packed.
        for (int y = 0; y < s->h; ++y)
            std::memcpy(&s->bgra[static_cast<size_t>(y * s->w * 4)],
                        base + static_cast<size_t>(y) * CVPixelBufferGetBytesPerRow(pb), static_cast<size_t>(s->w * 4));
        CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
    }
    // Hands out the same host buffer for each picture, so no picture identifier is needed and null
    // is returned.
    static void* lock(void* opaque, void** planes) {
        auto* s = static_cast<Sink*>(opaque);
        planes[0] = s->host.data();
        return nullptr;
    }
    static void display(void* opaque, void*) {
        auto* s = static_cast<Sink*>(opaque);
        std::lock_guard<std::mutex> g(s->m);
        // Takes a copy, because the output writes into host again for the next picture while the
        // test thread may be measuring.
        s->bgra = s->host;
        s->w = kW, s->h = kH;
    }
    // Before the first frame this gives an unlit box, which keeps the wait in measure() going.
    Box box() {
        std::lock_guard<std::mutex> g(m);
        return bgra.empty() ? Box{} : lit_box(bgra, w, h);
    }
    // Sized for kW * 4 bytes per row, which must match the pitch given to libvlc_video_set_format.
    std::vector<uint8_t> host = std::vector<uint8_t>(static_cast<size_t>(kW) * kH * 4);
};

// The subtitle file is attached as a media option, so both outputs take the same path to the cue.
// The caller owns the returned media.
libvlc_media_t* clip_with_cue(libvlc_instance_t* inst) {
    const std::string dir = VUR_SUBTITLE_MEDIA_DIR;
    libvlc_media_t* m = libvlc_media_new_path(inst, (dir + "/black640.mp4").c_str());
    libvlc_media_add_option(m, (":sub-file=" + dir + "/hhh.srt").c_str());
    return m;
}

// Plays until a cue is lit and then a few pictures more; the last box.
Box measure(libvlc_instance_t* inst, libvlc_media_player_t* mp, Sink& sink) {
    libvlc_media_t* m = clip_with_cue(inst);
    libvlc_media_player_set_media(mp, m);
    // The player keeps its own reference to the media.
    libvlc_media_release(m);
    // A failed start returns an unlit box, which the test's first assertions report.
    if (libvlc_media_player_play(mp) != 0) return {};
    auto& q = platform::main_queue();
    // Waiting pumps the main queue, so work posted there can run meanwhile. Ten seconds is the
    // limit; with no cue by then the box stays unlit.
    q.run_until([&] { return sink.box().x1 >= 0; }, 10s);
    // The condition never holds, so this simply runs the queue for the full 300 ms.
    q.run_until([] { return false; }, 300ms);
    const Box b = sink.box();
    libvlc_media_player_stop(mp);
    // Gives work queued during the stop a chance to run before the player is released.
    q.run_until([] { return false; }, 100ms);
    return b;
}

// The memory output is measured first and serves as the reference for the other display, so the
// test compares two drawings rather than relying on exact glyph positions.
TEST(AppleSubtitles, TheCueLandsWhereTheMemoryOutputDrawsIt) {
    platform::main_queue().set_main_thread_here();
    // Must be set before libvlc_new, which looks for the plugins.
    setenv("VLC_PLUGIN_PATH", VUR_TEST_PLUGIN_DIR, 1);
    // No hardware decoder probe: its refused display would only add errors.
    const char* args[] = {"--aout=adummy", "--no-video-title-show", "--avcodec-hw=none", "--quiet"};
    libvlc_instance_t* inst = libvlc_new(4, args);
    ASSERT_NE(inst, nullptr);

    // Its address is the callbacks' opaque pointer, so it has to outlive the player.
    Sink mem;
    libvlc_media_player_t* mp = libvlc_media_player_new(inst);
    libvlc_video_set_callbacks(mp, Sink::lock, nullptr, Sink::display, &mem);
    // RV32 at the same size as the view, so both boxes are in the same coordinates.
    libvlc_video_set_format(mp, "RV32", kW, kH, kW * 4);
    const Box want = measure(inst, mp, mem);
    libvlc_media_player_release(mp);

    Sink apple;
    mp = libvlc_media_player_new(inst);
    platform::ViewStub* view = platform::ViewStub::create({0, 0, kW, kH});
    libvlc_media_player_set_nsobject(mp, view);
    libvlc_video_display_set_callbacks(mp, reinterpret_cast<void*>(&Sink::frame_cb), &apple);
    const Box got = measure(inst, mp, apple);
    libvlc_media_player_release(mp);
    libvlc_release(inst);
    // Runs what the releases left on the queue before the test gives up its view.
    platform::main_queue().run_until([] { return false; }, 50ms);
    view->release();

    ASSERT_GE(want.x1, 0) << "the memory output drew no cue";
    ASSERT_GE(got.x1, 0) << "apple drew no cue";
    // The bottom edge is only bounded to rows 300 to 333, because the glyphs need not fill their
    // region.
    EXPECT_LE(want.y1, 333) << "the region ends on row 334";
    EXPECT_GE(want.y1, 300) << want.x0 << "," << want.y0 << " - " << want.x1 << "," << want.y1;
    // One pixel of slack on each edge allows for rounding differences between the two outputs.
    EXPECT_NEAR(got.x0, want.x0, 1);
    EXPECT_NEAR(got.x1, want.x1, 1);
    EXPECT_NEAR(got.y0, want.y0, 1);
    EXPECT_NEAR(got.y1, want.y1, 1);
}

}  // namespace
