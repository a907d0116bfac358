// The memory output: frames in the host's memory and the published angle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "stdout_capture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Plays the host's side of the memory output. setup() sizes the one buffer, lock() hands out its
// address for each picture, and display() counts what was shown. The counter is atomic because the
// output's thread raises it while the test polls it.
struct Host {
    std::vector<uint8_t> pixels;
    std::atomic<int> displayed{0};
    unsigned width = 0, height = 0;
    std::string chroma;
    static void* lock(void* opaque, void** planes) {
        // RV32 is a packed format, so plane 0 is enough. The null returned below is the picture id
        // that comes back to display(), which ignores it.
        planes[0] = static_cast<Host*>(opaque)->pixels.data();
        return nullptr;
    }
    static void display(void* opaque, void*) { ++static_cast<Host*>(opaque)->displayed; }
    static unsigned setup(void** opaque, char* chroma, unsigned* w, unsigned* h, unsigned* pitches, unsigned* lines) {
        auto* host = static_cast<Host*>(*opaque);
        // Records the offered chroma before the memcpy below overwrites it in place. That copy
        // writes four characters and leaves the caller's terminator alone.
        host->chroma = chroma;
        host->width = *w;
        host->height = *h;
        std::memcpy(chroma, "RV32", 4);
        // RV32 takes 4 bytes per pixel: a width of 240 gives a pitch of 960 bytes.
        pitches[0] = *w * 4;
        lines[0] = *h;
        host->pixels.assign(static_cast<size_t>(*w) * *h * 4, 0);
        // The number of pictures the host can hold. 0 would make the open fail.
        return 1;
    }
};

class Vmem : public ::testing::Test {
protected:
    void SetUp() override {
        inst_ = vurtest::new_instance({});
        ASSERT_NE(inst_, nullptr);
        libvlc_log_set(inst_, vurtest::LogLines::cb, &log_);
        mp_ = libvlc_media_player_new(inst_);
    }
    void TearDown() override {
        libvlc_media_player_stop(mp_);
        libvlc_media_player_release(mp_);
        libvlc_release(inst_);
    }
    int64_t angle() { return var_GetInteger(inst_->p_libvlc_int, "video_angle"); }
    void play(const char* clip) {
        libvlc_media_t* m = libvlc_media_new_path(inst_, vurtest::media_path(clip).c_str());
        libvlc_media_player_set_media(mp_, m);
        // The player keeps its own reference to the media.
        libvlc_media_release(m);
        ASSERT_EQ(libvlc_media_player_play(mp_), 0);
    }

    libvlc_instance_t* inst_ = nullptr;
    libvlc_media_player_t* mp_ = nullptr;
    vurtest::LogLines log_;
};

TEST_F(Vmem, RotatedStreamPublishesItsAngleWhileOpen) {
    vurtest::StdoutCapture out;
    Host host;
    libvlc_video_set_callbacks(mp_, Host::lock, nullptr, Host::display, &host);
    libvlc_video_set_format_callbacks(mp_, Host::setup, nullptr);
    play("bars-rot270.mp4");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (host.displayed < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_GE(host.displayed.load(), 3);
    EXPECT_TRUE(log_.has("using vout display module \"tolvan_vmem\""));
    // The published angle is the turn that brings the picture upright, not the turn stored in the
    // stream, hence 90 for this clip.
    EXPECT_EQ(angle(), 90);
    EXPECT_TRUE(log_.has("video format angle:90."));
    // The rotated format: 320 wide lines become 320 rows (the decoder's
    // padded 258 lines become the width).
    EXPECT_EQ(host.height, 320u) << "the rotated format";
    EXPECT_GE(host.width, 240u);
    EXPECT_LT(host.width, 320u);
    // Stopping closes the output, which resets the angle to -1. It also ends the callbacks before
    // host, a local of this test, goes out of scope.
    libvlc_media_player_stop(mp_);
    EXPECT_EQ(angle(), -1);
    // Also on standard output, once per opening of the output (the core may
    // open it more than once while the format settles).
    const auto printed = out.lines_with("video format angle");
    EXPECT_EQ(printed.size(), log_.count("video format angle:"));
    // Builds the expected list with as many lines as were printed, so the check holds for any
    // number of openings.
    EXPECT_EQ(printed, std::vector<std::string>(printed.size(), "video format angle:90."));
}

TEST_F(Vmem, WithoutALockCallbackTheAngleIsUntouched) {
    vurtest::StdoutCapture out;
    libvlc_video_set_callbacks(mp_, nullptr, nullptr, nullptr, nullptr);
    libvlc_video_set_format(mp_, "RV32", 320, 240, 320 * 4);
    // 33 is neither a quarter turn nor the -1 of a close, so any write by the output would show.
    var_SetInteger(inst_->p_libvlc_int, "video_angle", 33);
    play("bars-rot270.mp4");
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Waits for the error message, since no frame will ever be displayed to wait for.
    while (log_.count("missing lock callback") == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(log_.count("missing lock callback"), 1u);
    EXPECT_EQ(angle(), 33);
    EXPECT_TRUE(out.lines_with("video format angle").empty());
}

}  // namespace
