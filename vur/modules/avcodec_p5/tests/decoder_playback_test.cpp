// The profile 5 decoder "tolvan_p5dec" in real playback: generated x265 and
// AV1 clips, the memory output (vmem, format callback) and the "apple" output
// on its view stand-in, lavapipe for the conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "no_vulkan_child.h"
#include "platform/machine.h"
#include "platform/main_queue.h"
#include "platform/quartzcore.h"
#include "platform/views.h"
#include "test_support.h"
#include "testbed_support.h"

using namespace std::chrono_literals;
namespace mtl = platform::metal;

namespace {

// The memory output's side: format callback, buffers, and what arrived.
struct Memory {
    // Taken by setup(), display() and distinct_levels(), which run on different threads;
    // `displayed` is atomic so that tests can poll it without the lock.
    std::mutex m;
    int setups = 0;
    std::string chroma;
    unsigned width = 0, height = 0;
    std::vector<uint8_t> planes[3];
    unsigned pitch[3] = {}, lines[3] = {};
    std::atomic<int> displayed{0};
    std::vector<uint8_t> last_luma_row;  // the middle row of the last picture

    // `opaque` points to the "vmem-data" pointer, here the Memory object. The callback may rewrite
    // the chroma and must fill pitches and line counts for three planes.
    static unsigned setup(void** opaque, char* chroma, unsigned* w, unsigned* h, unsigned* pitches, unsigned* lines) {
        auto* s = static_cast<Memory*>(*opaque);
        std::lock_guard<std::mutex> g(s->m);
        ++s->setups;
        // The chroma code is four characters without a terminator, so its length is given.
        s->chroma.assign(chroma, 4);
        s->width = *w;
        s->height = *h;
        const bool wide = s->chroma == "I0AL";
        for (int i = 0; i < 3; ++i) {
            const unsigned pw = i == 0 ? *w : (*w + 1) / 2, ph = i == 0 ? *h : (*h + 1) / 2;
            // Rounds the row up to a multiple of 32 bytes: 240 becomes (240 + 31) & ~31 = 256,
            // while 480 stays 480. I0AL takes two bytes per sample.
            s->pitch[i] = pitches[i] = (pw * (wide ? 2 : 1) + 31) & ~31u;
            s->lines[i] = lines[i] = ph;
            // 64 bytes beyond the last row leave room for code that writes slightly past it.
            s->planes[i].assign(static_cast<size_t>(s->pitch[i]) * ph + 64, 0);
        }
        if (s->chroma != "I420" && s->chroma != "I0AL") {
            // Another decoder's chroma: take it as I420 (the engine converts).
            std::memcpy(chroma, "I420", 4);
            // The pitches above already assume one byte per sample for any chroma other than I0AL,
            // so they fit this choice.
            s->chroma = "I420";
        }
        // One picture buffer: every picture is written into the same planes, which is why
        // display() saves what the tests need.
        return 1;
    }
    static void* lock(void* opaque, void** planes_out) {
        auto* s = static_cast<Memory*>(opaque);
        // Hands out the same three planes each time; the null picture identifier suffices because
        // display() ignores it.
        for (int i = 0; i < 3; ++i) planes_out[i] = s->planes[i].data();
        return nullptr;
    }
    static void display(void* opaque, void*) {
        auto* s = static_cast<Memory*>(opaque);
        std::lock_guard<std::mutex> g(s->m);
        // Byte offset of the middle row: for height 272 and pitch 480 it is 136 * 480 = 65280. The
        // copy is kept because the next picture overwrites the planes.
        const size_t row = static_cast<size_t>(s->height / 2) * s->pitch[0];
        s->last_luma_row.assign(s->planes[0].begin() + static_cast<long>(row),
                                s->planes[0].begin() + static_cast<long>(row + s->pitch[0]));
        // Raised after the row is stored, so a test that sees the new count also finds the row.
        ++s->displayed;
    }
    // Distinct luma values along the middle row (samples of 1 or 2 bytes).
    size_t distinct_levels() {
        // Needs a picture to have been displayed, since the saved row is empty before that.
        std::lock_guard<std::mutex> g(m);
        std::vector<unsigned> v;
        const bool wide = chroma == "I0AL";
        // Takes every fourth sample and drops low bits, 10-bit values by 4 and 8-bit ones by 2.
        // Both then have 64 steps, which absorbs small coding noise, so one threshold serves both
        // formats.
        for (unsigned x = 0; x < width; x += 4)
            v.push_back(wide ? static_cast<unsigned>(last_luma_row[2 * x] | last_luma_row[2 * x + 1] << 8) >> 4
                             : last_luma_row[x] >> 2u);
        // unique merges neighbours only, so equal values have to be brought together first.
        std::sort(v.begin(), v.end());
        return static_cast<size_t>(std::unique(v.begin(), v.end()) - v.begin());
    }
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    return tolvan::testbed::wait_until(static_cast<int>(limit.count()), pred, 10);
}

class P5Memory : public ::testing::Test {
protected:
    // Also called by a test between its cases. Clearing the pointers makes the framework's own
    // call afterwards find nothing left to release.
    void TearDown() override {
        // The recorder is attached to the player's event manager, so it goes before the player,
        // and the player goes before its instance.
        ended_.reset();
        if (mp_) libvlc_media_player_release(mp_);
        if (inst_) libvlc_release(inst_);
        mp_ = nullptr, inst_ = nullptr;
        platform::set_metal_device_name("");
    }

    // Builds instance and player but starts nothing. The members are overwritten, so an earlier
    // pair must have been released by TearDown().
    void open(bool p5) {
        inst_ = vurtest::new_instance({"--vout=vmem", "--no-audio"});
        ASSERT_NE(inst_, nullptr);
        libvlc_log_set(inst_, vurtest::LogLines::cb, &log_);
        mp_ = libvlc_media_player_new(inst_);
        libvlc_media_player_set_dolby_p5_mode(mp_, p5);
        auto* o = reinterpret_cast<vlc_object_t*>(mp_);
        // The memory output takes its callbacks from variables inherited from the player, so they
        // are set before playback opens the output.
        var_SetAddress(o, "vmem-setup", reinterpret_cast<void*>(&Memory::setup));
        var_SetAddress(o, "vmem-lock", reinterpret_cast<void*>(&Memory::lock));
        var_SetAddress(o, "vmem-display", reinterpret_cast<void*>(&Memory::display));
        var_SetAddress(o, "vmem-data", &mem_);
    }

    void play(const std::string& path) {
        libvlc_media_t* m = libvlc_media_new_path(inst_, path.c_str());
        libvlc_media_player_set_media(mp_, m);
        // The player holds its own reference from here on.
        libvlc_media_release(m);
        // Attached before playback starts, so that even an immediate end or error is counted.
        ended_ = std::make_unique<vurtest::EventRecorder>(
            libvlc_media_player_event_manager(mp_),
            std::vector<int>{libvlc_MediaPlayerEndReached, libvlc_MediaPlayerEncounteredError});
        ASSERT_EQ(libvlc_media_player_play(mp_), 0);
    }

    bool ended() {
        // An error ends the wait too, so a failing playback does not use up the whole time limit;
        // tests that care check afterwards which of the two came.
        return ended_->count(libvlc_MediaPlayerEndReached) + ended_->count(libvlc_MediaPlayerEncounteredError) > 0;
    }

    // Read from the instance's root object rather than the player, and therefore before TearDown()
    // releases the instance.
    int64_t transfer_type() { return var_GetInteger(inst_->p_libvlc_int, "display-transfer-func-type"); }

    libvlc_instance_t* inst_ = nullptr;
    libvlc_media_player_t* mp_ = nullptr;
    vurtest::LogLines log_;
    std::unique_ptr<vurtest::EventRecorder> ended_;
    Memory mem_;
};

TEST_F(P5Memory, ProfileFiveModeDecodesThroughTheConversion) {
    if (std::getenv("P5_PLAYBACK_NO_VULKAN") != nullptr) GTEST_SKIP();
    // The first two cases play the same clip and differ in the device name alone, which changes
    // size, chroma and transfer value together: 480x272 in I420 against 960x544 in I0AL.
    const struct {
        const char* clip;
        const char* device;
        unsigned w, h;
        const char* chroma;
        int64_t transfer;
    } cases[] = {
        {"p5-pq1080.mp4", "", 480, 272, "I420", 0},
        {"p5-pq1080.mp4", "Apple M1", 960, 544, "I0AL", 2},
        {"p5-pq720.mp4", "", 320, 192, "I420", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " on '" + c.device + "'");
        platform::set_metal_device_name(c.device);
        // `mem_` lives through all cases, so its counters start again for each one.
        mem_.setups = 0;
        mem_.displayed = 0;
        open(true);
        play(vurtest::media_path(c.clip));
        ASSERT_TRUE(wait_until([&] { return ended(); }, 30s));
        EXPECT_EQ(ended_->count(libvlc_MediaPlayerEncounteredError), 0u);
        EXPECT_FALSE(log_.find("\"tolvan_p5dec\"").empty()) << "the profile 5 decoder is chosen";
        EXPECT_EQ(mem_.setups, 1) << "the format is announced once";
        EXPECT_EQ(mem_.chroma, c.chroma);
        EXPECT_EQ(mem_.width, c.w);
        EXPECT_EQ(mem_.height, c.h);
        EXPECT_GE(mem_.displayed.load(), 10);
        EXPECT_GE(mem_.distinct_levels(), 4u) << "the bars stay distinct";
        EXPECT_EQ(transfer_type(), c.transfer);
        EXPECT_FALSE(var_GetBool(inst_->p_libvlc_int, "isvideotoolbox"));
        EXPECT_EQ(log_.count("vulkan init failed"), 0u);
        // Releases this case's player and instance, because open() in the next round replaces the
        // pointers.
        TearDown();
    }
}

TEST_F(P5Memory, OutsideTheModeTheStockDecoderDecodesAtFullSize) {
    if (std::getenv("P5_PLAYBACK_NO_VULKAN") != nullptr) GTEST_SKIP();
    open(false);
    play(vurtest::media_path("p5-pq1080.mp4"));
    ASSERT_TRUE(wait_until([&] { return ended(); }, 30s));
    // The log tells which decoder was used: the profile 5 one must not appear when the mode is
    // off.
    EXPECT_TRUE(log_.find("\"tolvan_p5dec\"").empty());
    EXPECT_FALSE(log_.find("\"avcodec\"").empty()) << "Debian's FFmpeg decoder";
    EXPECT_EQ(mem_.width, 1920u);
    EXPECT_GE(mem_.height, 1080u);  // the engine's buffer height, padded
    EXPECT_LE(mem_.height, 1088u);
    EXPECT_GE(mem_.displayed.load(), 1);
}

TEST_F(P5Memory, PicturesComeAgainAfterASeek) {
    if (std::getenv("P5_PLAYBACK_NO_VULKAN") != nullptr) GTEST_SKIP();
    open(true);
    play(vurtest::media_path("p5-pq1080.mp4"));
    // Waits for pictures first, so that the seek hits a running decoder and output.
    ASSERT_TRUE(wait_until([&] { return mem_.displayed.load() >= 5; }, 20s));
    libvlc_media_player_set_pause(mp_, 1);
    // Gives pictures already on their way time to arrive, so that `before` includes them and the
    // later count stands for new ones.
    std::this_thread::sleep_for(200ms);
    const int before = mem_.displayed.load();
    // The target is 100 ms, near the start, which leaves enough of the clip for five more
    // pictures.
    libvlc_media_player_set_time(mp_, 100);
    libvlc_media_player_set_pause(mp_, 0);
    ASSERT_TRUE(wait_until([&] { return mem_.displayed.load() >= before + 5; }, 20s))
        << "pictures after the seek";
    EXPECT_TRUE(wait_until([&] { return ended(); }, 30s));
    EXPECT_EQ(mem_.setups, 1) << "no new format after the seek";
    EXPECT_GE(mem_.distinct_levels(), 4u);
}

TEST_F(P5Memory, DamagedPacketsPlayToTheEnd) {
    if (std::getenv("P5_PLAYBACK_NO_VULKAN") != nullptr) GTEST_SKIP();
    // Overwrite bytes of the video packets after the first (key) picture at
    // seeded offsets: the second half of the media data.
    std::ifstream in(vurtest::media_path("p5-pq1080.mp4"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 4096u);
    const std::string tag = "mdat";
    // Finds the type field of the media data box; the four bytes before it hold the box size, most
    // significant byte first.
    const auto mdat = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(mdat, bytes.end());
    const size_t at = static_cast<size_t>(mdat - bytes.begin());  // the box size comes before its type
    ASSERT_GE(at, 4u);
    const size_t box = static_cast<size_t>(static_cast<uint8_t>(bytes[at - 4])) << 24 |
                       static_cast<size_t>(static_cast<uint8_t>(bytes[at - 3])) << 16 |
                       static_cast<size_t>(static_cast<uint8_t>(bytes[at - 2])) << 8 |
                       static_cast<size_t>(static_cast<uint8_t>(bytes[at - 1]));
    ASSERT_LE(at - 4 + box, bytes.size());
    // The size counts from the size field itself. With the type at 1000 and a size of 5000, the
    // box begins at 996 and ends at 5996.
    const size_t end = at - 4 + box;
    // A fixed seed gives the same damage in every run, so a failure can be repeated.
    std::mt19937 rng(27);
    // Offsets come from the second half only. In the example above that is 3498 to 5995, which
    // leaves the file's index and the first pictures intact.
    std::uniform_int_distribution<size_t> where(end - (end - at) / 2, end - 1);
    for (int i = 0; i < 40; ++i) bytes[where(rng)] = static_cast<char>(rng() & 0xff);
    // The process id keeps test programs running at the same time from sharing a file.
    const std::string path = "/tmp/p5-damaged-" + std::to_string(getpid()) + ".mp4";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is played.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    open(true);
    play(path);
    EXPECT_TRUE(wait_until([&] { return ended(); }, 30s)) << "no stuck decoder";
    // Damage must not turn into a playback error: the normal end is expected, exactly once.
    EXPECT_EQ(ended_->count(libvlc_MediaPlayerEndReached), 1u);
    EXPECT_GE(mem_.displayed.load(), 1) << "the undamaged pictures are shown";
    // Playback stops before its file is removed.
    libvlc_media_player_stop(mp_);
    unlink(path.c_str());
}

// Runs only in a child started by the test below, with no Vulkan driver.
TEST_F(P5Memory, DISABLED_NoVulkanChild) {
    // Keeps the test from running where Vulkan works, even if disabled tests are enabled.
    if (std::getenv("P5_PLAYBACK_NO_VULKAN") == nullptr) GTEST_SKIP();
    open(true);
    play(vurtest::media_path("p5-pq1080.mp4"));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return ended(); }, 30s));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(mem_.displayed.load(), 0) << "no picture";
    const size_t lines = log_.count("******** vulkan init failed");
    EXPECT_GE(lines, 1u);
    // Attempts are at least a second apart and the first comes at once, so 2.5 s of playback
    // allows up to three lines, at 0, 1 and 2 s.
    EXPECT_LE(static_cast<double>(lines), secs + 1.0) << "at most once per second";
}

TEST(P5NoVulkan, NoPictureAndTheFailureLoggedAtMostOncePerSecond) {
    if (std::getenv("P5_PLAYBACK_NO_VULKAN") != nullptr) GTEST_SKIP();
    const auto child = p5test::run_without_vulkan("P5_PLAYBACK_NO_VULKAN", "P5Memory.DISABLED_NoVulkanChild");
    EXPECT_EQ(child.status, 0) << child.output;
    // Shows that the child's test really ran, as a skipped one would also give status 0.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// Through the "apple" output on its view stand-in.
class P5Apple : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown() still runs, which is why it checks
        // its pointers.
        if (std::getenv("P5_PLAYBACK_NO_VULKAN") != nullptr) GTEST_SKIP();
        // Makes the test thread the main thread: work queued for it runs only while the test calls
        // run_until().
        platform::main_queue().set_main_thread_here();
        // Set before libvlc_new, which looks for plugins while it creates the instance.
        setenv("VLC_PLUGIN_PATH", VUR_TEST_PLUGIN_DIR, 1);
        const char* args[] = {"--aout=adummy", "--no-video-title-show"};
        inst_ = libvlc_new(2, args);
        ASSERT_NE(inst_, nullptr);
        libvlc_log_set(inst_, vurtest::LogLines::cb, &log_);
        mp_ = libvlc_media_player_new(inst_);
        view_ = platform::ViewStub::create({0, 0, 320, 240});
        libvlc_media_player_set_nsobject(mp_, view_);
    }
    void TearDown() override {
        if (mp_) libvlc_media_player_release(mp_);
        if (inst_) libvlc_release(inst_);
        // The condition never holds, so this serves the queue for the full 50 ms. Work left over
        // from closing the output runs while the view still exists.
        platform::main_queue().run_until([] { return false; }, 50ms);
        if (view_) view_->release();
        platform::set_metal_device_name("");
    }
    platform::MetalLayerPtr video_layer() {
        // The output adds its own subview, so the result is null until that has happened; callers
        // must expect this.
        for (platform::ViewStub* s : view_->subviews())
            if (auto l = s->layer()) return l;
        return nullptr;
    }
    // Plays `clip` until its layer presented `n` pictures and holds `kind`.
    platform::MetalLayerPtr play_until(const char* clip, platform::ColorSpaceKind kind, uint64_t n = 5) {
        libvlc_media_t* m = libvlc_media_new_path(inst_, vurtest::media_path(clip).c_str());
        libvlc_media_player_set_media(mp_, m);
        libvlc_media_release(m);
        EXPECT_EQ(libvlc_media_player_play(mp_), 0);
        platform::MetalLayerPtr layer;
        // A layer left from an earlier clip on this player already has a count, so `n` is measured
        // from there.
        const uint64_t base = (layer = video_layer()) ? layer->presentedCount() : 0;
        // Waits by running the main queue, not by sleeping, since the output needs this thread to
        // do its view work.
        platform::main_queue().run_until(
            [&] {
                layer = video_layer();
                if (!layer || layer->presentedCount() < base + n) return false;
                const auto cs = layer->colorspace();
                // A layer without a colour space counts as DeviceRGB, the same rule as in
                // kind_of().
                return (cs ? cs->kind() : platform::ColorSpaceKind::DeviceRGB) == kind;
            },
            15s);
        // Returned after a timeout as well, possibly null or in another state, so callers check
        // the layer again.
        return layer;
    }
    void stop() {
        libvlc_media_player_stop(mp_);
        platform::main_queue().run_until([] { return false; }, 100ms);
    }
    // The layer must not be null.
    static platform::ColorSpaceKind kind_of(const platform::MetalLayerPtr& l) {
        const auto cs = l->colorspace();
        return cs ? cs->kind() : platform::ColorSpaceKind::DeviceRGB;
    }

    libvlc_instance_t* inst_ = nullptr;
    libvlc_media_player_t* mp_ = nullptr;
    platform::ViewStub* view_ = nullptr;
    vurtest::LogLines log_;
};

TEST_F(P5Apple, ProfileFiveLayerStateOnAnAppleGpu) {
    // Device and mode are chosen before playback, as the decoder and the output are set up when it
    // starts.
    platform::set_metal_device_name("Apple M1");
    libvlc_media_player_set_dolby_p5_mode(mp_, true);
    auto layer = play_until("p5-pq1080.mp4", platform::ColorSpaceKind::BT2020_HLG);
    ASSERT_TRUE(layer);
    EXPECT_GE(layer->presentedCount(), 5u) << "the pictures are drawn";
    EXPECT_EQ(layer->pixelFormat(), mtl::PixelFormat::RGBA16Float);
    EXPECT_EQ(kind_of(layer), platform::ColorSpaceKind::BT2020_HLG);
    EXPECT_FALSE(log_.find("\"tolvan_p5dec\"").empty());
    stop();
}

TEST_F(P5Apple, AV1TransferFromThePicturesTags) {
    platform::set_metal_device_name("Apple M1");
    libvlc_video_set_hdr_mode_status(mp_, true);
    const struct {
        const char* clip;
        platform::ColorSpaceKind kind;
        bool edr;
    } cases[] = {
        {"av1-pq.mp4", platform::ColorSpaceKind::BT2020_PQ, true},
        {"av1-hlg.mp4", platform::ColorSpaceKind::BT2020_HLG, true},
        {"av1-sdr.mp4", platform::ColorSpaceKind::DeviceRGB, false},
        // Last: AV1 SDR after an HEVC PQ media on the same player.
        {"hdr-pq.mp4", platform::ColorSpaceKind::BT2020_PQ, true},
        {"av1-sdr.mp4", platform::ColorSpaceKind::DeviceRGB, false},
    };
    // All clips run on one player in this order, so colour space or extended range left over from
    // the clip before would show up as a mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        auto layer = play_until(c.clip, c.kind);
        ASSERT_TRUE(layer);
        EXPECT_EQ(kind_of(layer), c.kind);
        EXPECT_EQ(layer->wantsExtendedDynamicRangeContent(), c.edr);
        // Ends this clip and serves the queue before the next one counts its pictures.
        stop();
    }
    EXPECT_FALSE(log_.find("dav1d").empty()) << "the engine's dav1d decoder decodes AV1";
}

}  // namespace
