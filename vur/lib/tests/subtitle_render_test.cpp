// Subtitles in real playback on the memory output: a black 640x360 H.264
// clip with SRT slaves, drawn into the host's RV32 buffer; the box of lit
// pixels is measured in that buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

std::string sub_path(const char* name) { return std::string(VUR_SUBTITLE_MEDIA_DIR) + "/" + name; }

constexpr int kW = 640, kH = 360;

// The box of pixels whose red channel exceeds a level (inclusive bounds),
// and the largest red value inside.
struct Lit {
    int x0 = kW, y0 = kH, x1 = -1, y1 = -1;
    int max_red = 0;
    std::vector<int> rows;  // lit pixels per row
    bool any() const { return x1 >= 0; }
    int height() const { return y1 - y0 + 1; }
};

struct Host {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(static_cast<size_t>(kW) * kH * 4);
    std::mutex m;
    std::vector<uint8_t> shown;
    int frames = 0;
    static void* lock(void* opaque, void** planes) {
        planes[0] = static_cast<Host*>(opaque)->pixels.data();
        return nullptr;
    }
    static void display(void* opaque, void*) {
        auto* h = static_cast<Host*>(opaque);
        std::lock_guard<std::mutex> g(h->m);
        h->shown = h->pixels;
        ++h->frames;
    }
    int count() {
        std::lock_guard<std::mutex> g(m);
        return frames;
    }
    Lit lit(int level = 60) {
        std::lock_guard<std::mutex> g(m);
        Lit l;
        l.rows.assign(kH, 0);
        if (shown.empty()) return l;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const int r = shown[static_cast<size_t>(y * kW + x) * 4 + 2];
                if (r <= level) continue;
                l.x0 = std::min(l.x0, x), l.x1 = std::max(l.x1, x);
                l.y0 = std::min(l.y0, y), l.y1 = std::max(l.y1, y);
                l.max_red = std::max(l.max_red, r);
                ++l.rows[static_cast<size_t>(y)];
            }
        return l;
    }
};

class SubtitleRender : public ::testing::Test {
protected:
    void SetUp() override {
        inst_ = vurtest::new_instance({"-vv"});
        libvlc_log_set(inst_, vurtest::LogLines::cb, &log_);
        mp_ = libvlc_media_player_new(inst_);
        libvlc_video_set_callbacks(mp_, Host::lock, nullptr, Host::display, &host_);
        libvlc_video_set_format(mp_, "RV32", kW, kH, kW * 4);
    }
    void TearDown() override {
        libvlc_media_player_stop(mp_);
        libvlc_media_player_release(mp_);
        libvlc_release(inst_);
    }
    void set(const char* name, int64_t v) { var_SetInteger(inst_->p_libvlc_int, name, v); }
    void play(const char* subs) {
        libvlc_media_t* m = libvlc_media_new_path(inst_, sub_path("black640.mp4").c_str());
        const std::string opt = std::string(":sub-file=") + sub_path(subs);
        libvlc_media_add_option(m, opt.c_str());
        libvlc_media_player_set_media(mp_, m);
        libvlc_media_release(m);
        ASSERT_EQ(libvlc_media_player_play(mp_), 0);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!host_.lit().any() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(host_.lit().any()) << "no subtitle drawn";
    }
    // The lit box a few pictures after a change.
    Lit settle() {
        const int start = host_.count();
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (host_.count() < start + 4 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return host_.lit();
    }

    libvlc_instance_t* inst_ = nullptr;
    libvlc_media_player_t* mp_ = nullptr;
    vurtest::LogLines log_;
    Host host_;
};

TEST_F(SubtitleRender, PositionMovesTheCueAndItStaysCentred) {
    set("sub-text-position", 10);
    play("hhh.srt");
    const Lit at10 = settle();
    set("sub-text-position", 50);
    const Lit at50 = settle();
    set("sub-text-position", 0);
    const Lit at0 = settle();
    // Region bottoms 334, 234 and 360: the glyphs move with them.
    EXPECT_NEAR(at10.y1 - at50.y1, 100, 1);
    EXPECT_NEAR(at0.y1 - at10.y1, 26, 1);
    EXPECT_LE(at10.y1, 333);
    EXPECT_LE(at0.y1, 359);
    EXPECT_NEAR((at10.x0 + at10.x1) / 2.0, 320, 2);
    EXPECT_EQ(at10.height(), at50.height());
}

TEST_F(SubtitleRender, SizeScalesTextByTheFactorTwiceAndTheFallbacksAgree) {
    auto height_at = [&](int64_t scale) {
        libvlc_media_player_stop(mp_);
        set("sub-text-scale", scale);
        { std::lock_guard<std::mutex> g(host_.m); host_.shown.clear(); }
        play("hhh.srt");
        return settle().height();
    };
    const int h75 = height_at(75), h150 = height_at(150);
    // s 75: 75 % and p 100; s 150: 150 % and p 150 twice: 4.5 times.
    EXPECT_NEAR(static_cast<double>(h150) / h75, 4.5, 4.5 * 0.08) << h75 << " -> " << h150;
    const int h100 = height_at(100);
    for (int64_t s : {151, 0}) EXPECT_NEAR(height_at(s), h100, 1) << "s " << s;
}

TEST_F(SubtitleRender, ASizeChangeDuringACueScalesItFromTheNextPicture) {
    set("sub-text-scale", 75);
    play("hhh.srt");
    const int before = settle().height();
    set("sub-text-scale", 150);
    // The text already rendered stays; the compositor's p 150 applies.
    EXPECT_NEAR(settle().height(), before * 1.5, 2);
}

TEST_F(SubtitleRender, AssRegionsArePlacedLikeText) {
    // The script puts its line at the top (alignment 8); the displays
    // place every region by the user's height.
    set("sub-text-position", 10);
    play("cjk.ass");
    const Lit at10 = settle();
    EXPECT_LE(at10.y1, 333);
    EXPECT_GT(at10.y0, 200) << "not at the top";
    set("sub-text-position", 50);
    EXPECT_NEAR(at10.y1 - settle().y1, 100, 1);
    // "Helvetica Neue" has no CJK glyphs here; libass found them in the
    // bundle font beside the library, through the library's fontconfig file.
    EXPECT_GE(log_.count("NotoSansCJK-Regular.ttc"), 1u);
    EXPECT_GE(log_.count("lib/fonts/NotoSansCJK-Regular.ttc"), 1u);
}

TEST_F(SubtitleRender, AnAttachedFontServesAssLines) {
    libvlc_media_t* m = libvlc_media_new_path(inst_, sub_path("attached-font.mkv").c_str());
    libvlc_media_add_option(m, ":sub-track=0");
    libvlc_media_player_set_media(mp_, m);
    libvlc_media_release(m);
    ASSERT_EQ(libvlc_media_player_play(mp_), 0);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!host_.lit().any() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(host_.lit().any());
    EXPECT_EQ(log_.count("adding embedded font DejaVuSansMono.ttf"), 1u);
    const auto picks = log_.containing("fontselect: (DejaVu Sans Mono");
    ASSERT_FALSE(picks.empty());
    for (const auto& p : picks) EXPECT_EQ(p.find("/usr/share/fonts"), std::string::npos) << p;
}

TEST_F(SubtitleRender, GlyphsAreDrawnAt200Of255) {
    play("hhh.srt");
    EXPECT_NEAR(settle().max_red, 200, 2);
}

TEST_F(SubtitleRender, CuesShownTogetherStackWithEqualSpacing) {
    set("sub-text-position", 10);
    play("three.srt");
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::vector<std::pair<int, int>> bands;  // first and last lit row
    while (std::chrono::steady_clock::now() < end) {
        const Lit l = settle();
        bands.clear();
        for (int y = 0; y < kH; ++y) {
            if (l.rows[static_cast<size_t>(y)] == 0) continue;
            if (bands.empty() || bands.back().second + 1 < y) bands.push_back({y, y});
            bands.back().second = y;
        }
        if (bands.size() == 3) break;
    }
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_NEAR(bands[1].first - bands[0].first, bands[2].first - bands[1].first, 1);
    EXPECT_NEAR(bands[1].second - bands[0].second, bands[2].second - bands[1].second, 1);
    // The three regions overflow the placed top, so the stack ends on row
    // 360: at pos 0, where a region's bottom is on row 360, nothing moves.
    const Lit at10 = host_.lit();
    set("sub-text-position", 0);
    const Lit at0 = settle();
    EXPECT_EQ(at0.y0, at10.y0);
    EXPECT_EQ(at0.y1, at10.y1);
    EXPECT_LE(bands[2].second, kH - 1);
}

TEST_F(SubtitleRender, WhilePausedThePositionMovesTheCueWithoutATrace) {
    set("sub-text-position", 10);
    play("hhh.srt");
    libvlc_media_player_set_pause(mp_, 1);
    std::this_thread::sleep_for(300ms);
    const Lit before = settle();
    set("sub-text-position", 60);
    const Lit after = settle();
    EXPECT_NEAR(before.y1 - after.y1, 126, 1);
    // Nothing lit at the old place.
    for (int y = after.y1 + 1; y < kH; ++y) EXPECT_EQ(after.rows[static_cast<size_t>(y)], 0) << "row " << y;
}

// A subtitle file added while the clip plays, and selected with it, is drawn.
// With a caching longer than the clip (as the player's 5 s for local files
// on a short clip), the clip's demuxer has read all of it before the first
// picture: the subtitle file must still be read while the pictures buffered
// ahead play out. Twenty plays, each with a new media (an item keeps its
// slaves).
TEST_F(SubtitleRender, AFileAddedDuringPlaybackIsDrawnEveryTime) {
    const std::string srt = "file://" + sub_path("hhh.srt");
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        libvlc_media_player_stop(mp_);
        {
            std::lock_guard<std::mutex> g(host_.m);
            host_.shown.clear();
            host_.frames = 0;
        }
        libvlc_media_t* m = libvlc_media_new_path(inst_, sub_path("black640.mp4").c_str());
        libvlc_media_add_option(m, ":file-caching=10000");
        libvlc_media_player_set_media(mp_, m);
        libvlc_media_release(m);
        ASSERT_EQ(libvlc_media_player_play(mp_), 0);
        // Pictures on the way: the add lands mid-playback.
        auto end = std::chrono::steady_clock::now() + 10s;
        while (host_.count() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        ASSERT_GE(host_.count(), 3) << "the clip shows no pictures";
        ASSERT_FALSE(host_.lit().any());
        ASSERT_EQ(libvlc_media_player_add_slave(mp_, libvlc_media_slave_type_subtitle, srt.c_str(), true), 0);
        // The cue lasts the whole clip (8 s): it shows before the clip ends.
        while (!host_.lit().any() && libvlc_media_player_get_state(mp_) != libvlc_Ended &&
               libvlc_media_player_get_state(mp_) != libvlc_Error)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(host_.lit().any()) << "the subtitle was never drawn; selected track "
                                       << libvlc_video_get_spu(mp_);
    }
}

// libass takes its default font file for a character that no font has: the
// "default-ass-font" file when readable, else the bundle font.
TEST(AssDefaultFont, TheOptionWhenReadableElseTheBundleFont) {
    const struct {
        const char* option;
        const char* chosen;
    } cases[] = {
        {"--default-ass-font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
         "-> /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
        {"--default-ass-font=/nonexistent/font.ttf", "lib/fonts/NotoSansCJK-Regular.ttc"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(static_cast<size_t>(kW) * kH * 4);
        libvlc_instance_t* inst = vurtest::new_instance({"-vv", c.option});
        vurtest::LogLines log;
        libvlc_log_set(inst, vurtest::LogLines::cb, &log);
        libvlc_media_player_t* mp = libvlc_media_player_new(inst);
        libvlc_video_set_callbacks(
            mp, [](void* o, void** p) -> void* { p[0] = o; return nullptr; }, nullptr, nullptr, buf.data());
        libvlc_video_set_format(mp, "RV32", kW, kH, kW * 4);
        libvlc_media_t* m = libvlc_media_new_path(inst, sub_path("black640.mp4").c_str());
        libvlc_media_add_option(m, (":sub-file=" + sub_path("pua.ass")).c_str());
        libvlc_media_player_set_media(mp, m);
        libvlc_media_release(m);
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (log.count("Using default font") == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        libvlc_media_player_stop(mp);
        libvlc_media_player_release(mp);
        libvlc_release(inst);
        const auto used = log.containing("Using default font: (Helvetica Neue");
        ASSERT_FALSE(used.empty()) << c.option;
        EXPECT_NE(used.front().find(c.chosen), std::string::npos) << used.front();
    }
}

}  // namespace
