// The RGBA scaler: identity, uniform areas, averages, and no colour bleeding
// from transparent pixels.
#include <gtest/gtest.h>

#include <vector>

#include "rgba_scale.h"

namespace {

using Image = std::vector<uint8_t>;

Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    Image img(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < img.size(); i += 4) img[i] = r, img[i + 1] = g, img[i + 2] = b, img[i + 3] = a;
    return img;
}

Image scale(const Image& src, int sw, int sh, int dw, int dh) {
    Image out(static_cast<size_t>(dw) * dh * 4, 0xEE);
    vur_spu::rgba_scale(src.data(), sw, sh, static_cast<size_t>(sw) * 4, out.data(), dw, dh,
                        static_cast<size_t>(dw) * 4);
    return out;
}

TEST(RgbaScale, IdentityAndUniformAreas) {
    Image src = solid(5, 3, 0, 0, 0, 0);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 % 251);
    for (size_t i = 3; i < src.size(); i += 4) src[i] = 255;  // opaque: colours exact
    EXPECT_EQ(scale(src, 5, 3, 5, 3), src) << "same size copies";

    const Image up = scale(solid(3, 2, 10, 20, 30, 255), 3, 2, 7, 5);
    EXPECT_EQ(up, solid(7, 5, 10, 20, 30, 255)) << "a uniform image stays uniform";
    const Image half = scale(solid(8, 8, 90, 0, 200, 128), 8, 8, 3, 3);
    EXPECT_EQ(half, solid(3, 3, 90, 0, 200, 128));
}

TEST(RgbaScale, HalvingAveragesPairs) {
    // Columns alternate alpha 255 and 55: halving samples between them.
    Image src = solid(4, 1, 255, 255, 255, 255);
    src[4 * 1 + 3] = 55;
    src[4 * 3 + 3] = 55;
    const Image out = scale(src, 4, 1, 2, 1);
    EXPECT_EQ(out[3], 155);
    EXPECT_EQ(out[7], 155);
}

TEST(RgbaScale, TransparentNeighboursDoNotDarkenColour) {
    // An opaque red pixel beside transparent black ones: the edge of the
    // scaled result is red with partial alpha, never dark red.
    Image src = solid(2, 1, 0, 0, 0, 0);
    src[0] = 255, src[3] = 255;
    const Image out = scale(src, 2, 1, 4, 1);
    for (int x = 0; x < 4; ++x) {
        const uint8_t* p = &out[static_cast<size_t>(x) * 4];
        if (p[3] != 0) {
            EXPECT_EQ(p[0], 255) << "column " << x;
        }
    }
    EXPECT_EQ(out[3], 255);
    EXPECT_GT(out[4 * 1 + 3], 0);
    EXPECT_LT(out[4 * 2 + 3], 255);
    EXPECT_EQ(out[4 * 3 + 3], 0);
}

TEST(RgbaScale, EmptySizesLeaveTheTargetAlone) {
    const Image src = solid(2, 2, 1, 2, 3, 4);
    Image out(16, 0xEE);
    vur_spu::rgba_scale(src.data(), 0, 2, 8, out.data(), 2, 2, 8);
    vur_spu::rgba_scale(src.data(), 2, 2, 8, out.data(), 2, 0, 8);
    EXPECT_EQ(out, Image(16, 0xEE));
}

}  // namespace
