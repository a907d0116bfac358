// The compositor on synthetic RGBA regions blended into RV32 and I420
// pictures with the engine's blend filter: opacity, cut-off, placement,
// clean pictures and per-display cut widths.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include <vlc_common.h>
#include <vlc_picture.h>
#include <vlc_subpicture.h>

#include "spu_compose.h"
#include "test_support.h"

namespace {

vlc_object_t* libvlc_obj(libvlc_instance_t* inst) { return VLC_OBJECT(inst->p_libvlc_int); }

// Returns a black picture that the caller releases. The offsets are zero and the visible size is
// the full size, so picture coordinates equal buffer coordinates.
picture_t* black_picture(vlc_fourcc_t chroma, unsigned w, unsigned h) {
    video_format_t fmt;
    video_format_Init(&fmt, chroma);
    fmt.i_width = fmt.i_visible_width = w;
    fmt.i_height = fmt.i_visible_height = h;
    fmt.i_sar_num = fmt.i_sar_den = 1;
    // The masks put red in byte 2 of a pixel in memory on a little-endian machine, which is where
    // rv32_red looks.
    if (chroma == VLC_CODEC_RGB32) fmt.i_rmask = 0xff0000, fmt.i_gmask = 0x00ff00, fmt.i_bmask = 0x0000ff;
    picture_t* pic = picture_NewFromFormat(&fmt);
    for (int i = 0; i < pic->i_planes; ++i) {
        // Black in I420 is luma 16 with both chroma planes at the neutral 128; in RGB it is zero.
        const uint8_t fill = chroma == VLC_CODEC_I420 ? (i == 0 ? 16 : 128) : 0;
        // Fills whole rows with their padding, as checksum() reads the padding too.
        memset(pic->p[i].p_pixels, fill, static_cast<size_t>(pic->p[i].i_pitch) * pic->p[i].i_lines);
    }
    return pic;
}

// A subpicture made for a w0 x h0 picture holding one RGBA region per
// (width, height, alpha); `paint` gives each region pixel's RGBA.
using Paint = std::function<void(int x, int y, uint8_t* rgba)>;
struct RegionSpec {
    int w, h, alpha;
    Paint paint;
};
// Builds the region list in the order given, which is the order the compositor stacks in. The
// caller deletes the subpicture, and its regions go with it.
subpicture_t* subpicture(int w0, int h0, const std::vector<RegionSpec>& regions) {
    subpicture_t* sub = subpicture_New(nullptr);
    sub->i_original_picture_width = w0;
    sub->i_original_picture_height = h0;
    // Points at the link to fill next, so the first region needs no special case.
    subpicture_region_t** tail = &sub->p_region;
    for (const RegionSpec& r : regions) {
        video_format_t fmt;
        video_format_Init(&fmt, VLC_CODEC_RGBA);
        fmt.i_width = fmt.i_visible_width = static_cast<unsigned>(r.w);
        fmt.i_height = fmt.i_visible_height = static_cast<unsigned>(r.h);
        fmt.i_sar_num = fmt.i_sar_den = 1;
        subpicture_region_t* reg = subpicture_region_New(&fmt);
        reg->i_alpha = r.alpha;
        // Pixels are written through the plane's pitch, which can be larger than 4 * w.
        plane_t& p = reg->p_picture->p[0];
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) r.paint(x, y, p.p_pixels + y * p.i_pitch + 4 * x);
        *tail = reg;
        tail = &reg->p_next;
    }
    return sub;
}

// Opaque white: on a black picture the blended value then shows the applied opacity directly.
Paint white() {
    return [](int, int, uint8_t* px) { px[0] = px[1] = px[2] = px[3] = 255; };
}

uint8_t rv32_red(const picture_t* pic, int x, int y) { return pic->p[0].p_pixels[y * pic->p[0].i_pitch + 4 * x + 2]; }

// Starts inside out: with nothing above the level, x1 and y1 stay -1.
struct Box {
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;  // inclusive
};
// The box of pixels whose first plane value exceeds `level` (RV32: red).
Box lit_box(const picture_t* pic, int level) {
    Box b;
    const bool rgb = pic->format.i_chroma == VLC_CODEC_RGB32;
    for (int y = 0; y < static_cast<int>(pic->format.i_visible_height); ++y)
        for (int x = 0; x < static_cast<int>(pic->format.i_visible_width); ++x) {
            // For I420 the value is luma, where black is already 16, so a level for such a picture
            // must lie above that.
            const uint8_t v = rgb ? rv32_red(pic, x, y) : pic->p[0].p_pixels[y * pic->p[0].i_pitch + x];
            if (v > level) b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
        }
    return b;
}

// Mixes the bytes in order, so moved pixels change the sum as well as altered ones. The row
// padding is included, so sums are comparable only when the padding is equal too.
uint64_t checksum(const picture_t* pic) {
    uint64_t sum = 1469598103934665603ull;
    for (int i = 0; i < pic->i_planes; ++i)
        for (int n = 0; n < pic->p[i].i_pitch * pic->p[i].i_lines; ++n) sum = (sum ^ pic->p[i].p_pixels[n]) * 1099511628211ull;
    return sum;
}

// Gives each test a fresh instance with neutral settings: text factor 100 and regions at the
// bottom edge. The compositors take the instance itself as owner, so they read the variables that
// set() writes.
class Compose : public ::testing::Test {
protected:
    void SetUp() override {
        inst_ = vurtest::new_instance({});
        mp_ = libvlc_media_player_new(inst_);  // creates the instance's subtitle settings
        set("sub-text-scale", 75);  // p = 100
        set("sub-text-position", 0);
    }
    // The player belongs to the instance and is released first.
    void TearDown() override {
        libvlc_media_player_release(mp_);
        libvlc_release(inst_);
    }
    void set(const char* name, int64_t v) { var_SetInteger(libvlc_obj(inst_), name, v); }
    int64_t get(const char* name) { return var_GetInteger(libvlc_obj(inst_), name); }

    libvlc_instance_t* inst_ = nullptr;
    libvlc_media_player_t* mp_ = nullptr;
};

// Draws white on black, so the red value read back is the opacity itself: 255 * 200 / 255 = 200,
// 128 * 200 / 255 = 100 truncated, and 0 stays 0.
TEST_F(Compose, OpacityIs200Of255OfTheRegionAlpha) {
    const struct {
        int alpha, want;
    } cases[] = {{255, 200}, {128, 100}, {0, 0}};
    for (const auto& c : cases) {
        vur_spu::Compositor comp(libvlc_obj(inst_));
        picture_t* pic = black_picture(VLC_CODEC_RGB32, 64, 48);
        subpicture_t* sub = subpicture(64, 48, {{16, 8, c.alpha, white()}});
        comp.blend(pic, sub);
        // pos 0 on 48 lines: 70 % and 30 % of 48 truncate to 33 + 14, so
        // the region covers rows 39 to 46.
        EXPECT_NEAR(rv32_red(pic, 32, 43), c.want, 1) << "alpha " << c.alpha;
        // Row 38 lies directly above the region's first row 39, so a shift upward by one row would
        // show here.
        EXPECT_EQ(rv32_red(pic, 32, 38), 0) << "above the region";
        subpicture_Delete(sub);
        picture_Release(pic);
    }
}

// Checks the whole path from settings to pixels on a 640 x 360 picture, through the box of lit
// pixels.
TEST_F(Compose, PlacesScalesAndStacksOnI420AndRv32) {
    // Boxes are inclusive. A 100-column region is centred at (640 - 100) / 2 = 270 and ends at
    // 369. At pos 50 the top is 252 * 0.5 + 108 - 30 = 204. In the mapped case 30 lines become 45
    // and then 52, so the top is 360 - 52 = 308, and 232 columns start at 204.
    const struct {
        const char* what;
        vlc_fourcc_t chroma;
        int scale, pos, w0, h0;
        // One region is made per entry, so the length is also the expected return value of
        // blend().
        std::vector<int> heights;
        Box want;
    } cases[] = {
        // 640x360, pos 10: a 30-line region ends on row 334 (A 252, B 108).
        {"rv32 pos 10", VLC_CODEC_RGB32, 75, 10, 640, 360, {30}, {270, 304, 369, 333}},
        {"rv32 pos 50", VLC_CODEC_RGB32, 75, 50, 640, 360, {30}, {270, 204, 369, 233}},
        {"i420 pos 0", VLC_CODEC_I420, 75, 0, 640, 360, {30}, {270, 330, 369, 359}},
        // Made for 320x240: the stock scale 2 x 1.5, then p 116: 100 -> 232.
        {"i420 mapped, p 116", VLC_CODEC_I420, 100, 0, 320, 240, {30}, {204, 308, 435, 359}},
        // Three 40-line regions stack upward from the bottom edge.
        {"three stacked", VLC_CODEC_RGB32, 75, 0, 640, 360, {40, 40, 40}, {270, 240, 369, 359}},
    };
    for (const auto& c : cases) {
        set("sub-text-scale", c.scale);
        set("sub-text-position", c.pos);
        // A new compositor per case, so no filter or scaled picture carries over.
        vur_spu::Compositor comp(libvlc_obj(inst_));
        picture_t* pic = black_picture(c.chroma, 640, 360);
        std::vector<RegionSpec> regions;
        for (int h : c.heights) regions.push_back({100, h, 255, white()});
        subpicture_t* sub = subpicture(c.w0, c.h0, regions);
        EXPECT_EQ(comp.blend(pic, sub), static_cast<int>(c.heights.size())) << c.what;
        // Level 100 lies above I420's black luma and below the blended white, so it separates the
        // two in both chromas.
        const Box b = lit_box(pic, 100);
        // One pixel of slack covers the soft edges that scaling can leave.
        EXPECT_NEAR(b.x0, c.want.x0, 1) << c.what;
        EXPECT_NEAR(b.y0, c.want.y0, 1) << c.what;
        EXPECT_NEAR(b.x1, c.want.x1, 1) << c.what;
        EXPECT_NEAR(b.y1, c.want.y1, 1) << c.what;
        subpicture_Delete(sub);
        picture_Release(pic);
    }
}

// Proves that the cut takes columns off the left of the region itself rather than moving or
// squeezing it.
TEST_F(Compose, ARegionWiderThanThePictureShowsItsCentreColumns) {
    // 80 columns on 64: strip 8. Only region column 8 is opaque, so it must
    // land on picture column 0 and nothing else be drawn.
    vur_spu::Compositor comp(libvlc_obj(inst_));
    picture_t* pic = black_picture(VLC_CODEC_RGB32, 64, 48);
    // The other columns are white but fully transparent, so a wrong offset leaves column 0 black
    // instead of giving a near match.
    subpicture_t* sub = subpicture(64, 48, {{80, 8, 255, [](int x, int, uint8_t* px) {
                                                px[0] = px[1] = px[2] = 255;
                                                px[3] = x == 8 ? 255 : 0;
                                            }}});
    comp.blend(pic, sub);
    const Box b = lit_box(pic, 100);
    EXPECT_EQ(b.x0, 0);
    EXPECT_EQ(b.x1, 0);
    // 33 + 14 - 8 = 39 is the top of an 8-line region at pos 0 on 48 lines.
    EXPECT_EQ(b.y0, 39);
    EXPECT_EQ(b.y1, 46);
    // (80 - 64) / 2 = 8, the published copy of the width that was cut.
    EXPECT_EQ(get("sub-text-copy-strip"), 8);
    subpicture_Delete(sub);
    picture_Release(pic);
}

// Covers blended_copy: the source must stay byte for byte the same, and repeating the call must
// give the same result.
TEST_F(Compose, ThePictureGivenStaysClean) {
    vur_spu::Compositor comp(libvlc_obj(inst_));
    picture_t* pic = black_picture(VLC_CODEC_I420, 320, 240);
    const uint64_t before = checksum(pic);
    subpicture_t* sub = subpicture(320, 240, {{60, 20, 255, white()}});
    picture_t* a = comp.blended_copy(pic, sub);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(checksum(pic), before) << "the given picture is untouched";
    const uint64_t first = checksum(a);
    EXPECT_NE(first, before);
    // Returns the copy to its pool, so the next call may get the same buffer and must overwrite
    // the old cue.
    picture_Release(a);
    picture_t* b = comp.blended_copy(pic, sub);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(checksum(b), first) << "a second composite gives the same bytes";
    picture_Release(b);
    // A subpicture with an empty region list, which is a different case from a null one.
    subpicture_t* none = subpicture(320, 240, {});
    EXPECT_EQ(comp.blended_copy(pic, none), nullptr) << "no regions, no copy";
    subpicture_Delete(none);
    subpicture_Delete(sub);
    picture_Release(pic);
}

// Calls blend_in_place four times on one picture, changing only the cue between calls, so each
// result depends on the restore that precedes the blend.
TEST_F(Compose, BlendingInPlaceTwiceLeavesNoGhost) {
    // The host's buffer shown again while paused: same picture, same date.
    vur_spu::Compositor comp(libvlc_obj(inst_));
    picture_t* pic = black_picture(VLC_CODEC_RGB32, 320, 240);
    // The date is part of how the compositor recognises the picture and must stay the same
    // throughout the test.
    pic->date = 1234;
    const uint64_t clean = checksum(pic);
    subpicture_t* sub = subpicture(320, 240, {{60, 20, 255, white()}});
    comp.blend_in_place(pic, sub);
    const uint64_t once = checksum(pic);
    // Without the restore, white at 200 / 255 laid over itself would come out brighter than after
    // one pass.
    comp.blend_in_place(pic, sub);
    EXPECT_EQ(checksum(pic), once) << "blending again does not darken or double";

    set("sub-text-position", 50);
    comp.blend_in_place(pic, sub);
    const Box moved = lit_box(pic, 100);
    // At pos 50 the region's top is 84 + 72 - 20 = 136, so it ends on row 155, against 239 at pos
    // 0.
    EXPECT_LT(moved.y1, 200) << "the cue moved up";
    // Level 0 catches even the faintest remnant, while level 100 finds the new cue.
    EXPECT_EQ(lit_box(pic, 0).y1, moved.y1) << "no pixels left at the old place";

    // With no subpicture nothing is blended, but the clean pixels are still put back first.
    comp.blend_in_place(pic, nullptr);
    EXPECT_EQ(checksum(pic), clean) << "a cue gone while paused leaves the clean picture";
    subpicture_Delete(sub);
    picture_Release(pic);
}

// Uses two compositors on one instance, so they share the published variable but nothing else.
TEST_F(Compose, CutWidthsAreKeptPerRegion) {
    // One display draws a region with strip 40; another display's narrow
    // region is then drawn complete. The variable keeps the last value.
    vur_spu::Compositor first(libvlc_obj(inst_)), second(libvlc_obj(inst_));
    picture_t* a = black_picture(VLC_CODEC_RGB32, 100, 50);
    picture_t* b = black_picture(VLC_CODEC_RGB32, 100, 50);
    subpicture_t* wide = subpicture(100, 50, {{180, 10, 255, white()}});
    subpicture_t* narrow = subpicture(100, 50, {{20, 10, 255, white()}});
    first.blend(a, wide);
    // (180 - 100) / 2 = 40 columns are cut at the left.
    EXPECT_EQ(get("sub-text-copy-strip"), 40);
    set("sub-text-copy-strip", -1);  // anyone's write changes nothing
    second.blend(b, narrow);
    const Box box = lit_box(b, 100);
    // The 20-column region sits at (100 - 20) / 2 = 40 and ends at 59. Had the wide region's strip
    // of 40 been applied, nothing of it would be left to draw.
    EXPECT_EQ(box.x0, 40);
    EXPECT_EQ(box.x1, 59);
    // The narrow region publishes its own 0, replacing the -1 written above.
    EXPECT_EQ(get("sub-text-copy-strip"), 0);
    subpicture_Delete(wide);
    subpicture_Delete(narrow);
    picture_Release(a);
    picture_Release(b);
}

}  // namespace
