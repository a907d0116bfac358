// The output size rule of the profile 5 conversion.
#include <gtest/gtest.h>

#include "p5_size.h"

namespace {

using vur::p5::p5_output_size;

// Sizes round up to multiples of 16 both before and after the 0.9 step: half of 2160 is 1080,
// raised to 1088, and 1088 x 0.9 = 979.2 becomes 992. Scaling the unrounded 1080 would give 972,
// then 976.
TEST(P5Size, HalfOnAnAppleGpuQuarterElsewhereWithTheLimit) {
    const struct {
        int w, h;
        int apple_w, apple_h;
        int other_w, other_h;
    } cases[] = {
        {3840, 2160, 1728, 992, 960, 544},   // 1920x1088 is above the limit: x 0.9
        {4096, 2160, 1856, 992, 1024, 544},
        {1920, 1080, 960, 544, 480, 272},
        {7680, 4320, 3456, 1952, 1728, 992},
        {1280, 720, 640, 368, 320, 192},
        {3840, 2144, 1920, 1072, 960, 544},  // 1920x1072 is below it: kept
        {100, 60, 64, 32, 32, 16},           // rounded up to 16
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const auto a = p5_output_size(c.w, c.h, true);
        EXPECT_EQ(a.width, c.apple_w);
        EXPECT_EQ(a.height, c.apple_h);
        // Depth follows the GPU flag alone, whatever the size; the decoder picks its output chroma
        // from it.
        EXPECT_TRUE(a.ten_bit);
        const auto o = p5_output_size(c.w, c.h, false);
        EXPECT_EQ(o.width, c.other_w);
        EXPECT_EQ(o.height, c.other_h);
        EXPECT_FALSE(o.ten_bit);
    }
    // Open() in video_p5.cpp can pass a zero size when the stream does not state one, so this must
    // return normally.
    EXPECT_EQ(p5_output_size(0, 1080, true).width, 0);
    EXPECT_EQ(p5_output_size(1920, -1, false).height, 0);
}

// The answer selects 10-bit half size or 8-bit quarter size.
TEST(P5Size, AppleGpuNames) {
    EXPECT_TRUE(vur::p5::is_apple_gpu("Apple M1"));
    EXPECT_TRUE(vur::p5::is_apple_gpu("Apple M2 Max"));
    EXPECT_FALSE(vur::p5::is_apple_gpu("Tolvan CPU renderer"));
    EXPECT_FALSE(vur::p5::is_apple_gpu("AMD Radeon Pro 5500M"));
    EXPECT_FALSE(vur::p5::is_apple_gpu("apple"));  // as Metal names it: capitalised
    EXPECT_FALSE(vur::p5::is_apple_gpu(nullptr));
}

}  // namespace
