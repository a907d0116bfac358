// The placement arithmetic: scale factor, destination size, position, cut
// widths and stacking, against worked values.
#include <gtest/gtest.h>

#include "placement.h"

namespace {

using vur_spu::Placement;

// Checks the region arithmetic against tables of literal results, so a changed rounding or clamp
// fails on the row that shows it. Each test walks its own table and shares no state with the
// others. Stacking is the one test that chains two steps: it places each region alone, then hands
// the results to stack_regions.
struct PlaceCase {
    const char* what;
    unsigned W, H;
    int w, h, pos;
    Placement want;
};

TEST(SpuPlacement, PositionAndCutWidths) {
    // The rows fit a bottom edge that rises by 70 % of the height as pos goes from 0 to 100. On
    // 1080 lines pos 10 gives 1080 - 75.6 = 1004.4, so a 100-line region starts at 904. A
    // 1200-line one would start at -195.6, hence y 0 and a cut of 195. Excess width is halved:
    // 2000 - 1920 = 80 gives strip_x 40.
    const PlaceCase cases[] = {
        {"1080p, pos 10", 1920, 1080, 400, 100, 10, {760, 904, 0, 0}},
        {"pos 0 puts the bottom on the edge", 1920, 1080, 400, 100, 0, {760, 980, 0, 0}},
        {"pos 100: 30 % from the top", 1920, 1080, 400, 100, 100, {760, 224, 0, 0}},
        {"pos 50", 1920, 1080, 400, 100, 50, {760, 602, 0, 0}},
        {"720p", 1280, 720, 200, 60, 10, {540, 609, 0, 0}},
        {"480p", 640, 480, 200, 40, 10, {220, 406, 0, 0}},
        {"taller than the picture", 1920, 1080, 400, 1200, 10, {760, 0, 0, 195}},
        {"wider than the picture", 1920, 1080, 2000, 100, 10, {0, 904, 40, 0}},
        {"narrower", 1920, 1080, 1000, 100, 10, {460, 904, 0, 0}},
        {"640x360, pos 10: bottom 334", 640, 360, 100, 30, 10, {270, 304, 0, 0}},
        {"640x360, pos 50: bottom 234", 640, 360, 100, 30, 50, {270, 204, 0, 0}},
        {"odd excess rounds down", 11, 100, 4, 10, 0, {3, 90, 0, 0}},
        {"empty picture: no strips of a whole region", 0, 0, 10, 10, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const Placement got = vur_spu::place_region(c.W, c.H, c.w, c.h, c.pos);
        EXPECT_EQ(got.x, c.want.x) << c.what;
        EXPECT_EQ(got.y, c.want.y) << c.what;
        EXPECT_EQ(got.strip_x, c.want.strip_x) << c.what;
        EXPECT_EQ(got.strip_y, c.want.strip_y) << c.what;
    }
}

TEST(SpuPlacement, ScaleFactor) {
    // 0, 100, 151, a negative and an unreadable value all expect 116, while 25 and 1 expect the
    // floor of 1, not 0. The int64_t extremes catch a value narrowed before its range is checked.
    const struct {
        std::optional<int64_t> s;
        int p;
    } cases[] = {
        {75, 100},  {150, 150},  {76, 100},   {100, 116},         {50, 50},   {0, 116},
        {151, 116}, {-5, 116},   {25, 1},     {1, 1},             {26, 2},    {std::nullopt, 116},
        {INT64_MAX, 116}, {INT64_MIN, 116},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vur_spu::text_scale_factor(c.s), c.p) << "s " << (c.s ? std::to_string(*c.s) : "unreadable");
}

TEST(SpuPlacement, DestinationSize) {
    // In the first row 100 * 640 / 320 * 1.16 = 232 and 50 * 360 / 240 * 1.16 = 87.
    const struct {
        const char* what;
        int w, h, W, H, Wo, Ho, p;
        vur_spu::RegionSize want;
    } cases[] = {
        {"320x240 subpicture on 640x360 with p 116", 100, 50, 640, 360, 320, 240, 116, {232, 87}},
        {"same size, p 100", 100, 50, 1920, 1080, 1920, 1080, 100, {100, 50}},
        {"same size, p 150", 100, 50, 1920, 1080, 1920, 1080, 150, {150, 75}},
        {"unknown original keeps the stock scale", 100, 50, 640, 360, 0, 0, 100, {100, 50}},
        {"p 1 gives a region below one pixel", 10, 10, 100, 100, 100, 100, 1, {0, 0}},
    };
    for (const auto& c : cases) {
        const auto got = vur_spu::destination_size(c.w, c.h, c.W, c.H, c.Wo, c.Ho, c.p);
        EXPECT_EQ(got.w, c.want.w) << c.what;
        EXPECT_EQ(got.h, c.want.h) << c.what;
    }
    // A zero side is refused, and 8192 is the largest width accepted.
    EXPECT_FALSE(vur_spu::drawable_size({0, 5}));
    EXPECT_FALSE(vur_spu::drawable_size({8193, 5}));
    EXPECT_TRUE(vur_spu::drawable_size({8192, 1}));
}

TEST(SpuPlacement, Stacking) {
    // Three 40-line regions at pos 10 start at 964, 1004 and 1044 and end at 1084, so all move up
    // by 4. In the last row 20 and 100 move up by 80 to -60 and 20, and the clamp makes the first
    // 0.
    const struct {
        const char* what;
        unsigned H;
        std::vector<int> heights;
        int pos;
        std::vector<int> want_y;
    } cases[] = {
        {"three 40-line regions on 1080 lines move up to fit", 1080, {40, 40, 40}, 10, {960, 1000, 1040}},
        {"three on 1080 at pos 50 stack downward from the first", 1080, {40, 40, 40}, 50, {662, 702, 742}},
        {"one region keeps its place", 1080, {100}, 10, {904}},
        {"taller than the picture: clamped to 0", 1080, {1200}, 10, {0}},
        {"two that overflow: the first at 0 or above", 100, {80, 80}, 0, {0, 20}},
    };
    for (const auto& c : cases) {
        std::vector<Placement> placed;
        for (int h : c.heights) placed.push_back(vur_spu::place_region(1920, c.H, 100, h, c.pos));
        vur_spu::stack_regions(placed, c.heights, c.H);
        // Fatal on purpose: the loop below indexes want_y by the size of placed.
        ASSERT_EQ(placed.size(), c.want_y.size());
        for (size_t i = 0; i < placed.size(); ++i) EXPECT_EQ(placed[i].y, c.want_y[i]) << c.what << " region " << i;
    }
}

}  // namespace
