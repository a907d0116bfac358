// Core Video pixel buffers and the Metal texture cache.
#include "platform/corevideo.h"

#include <gtest/gtest.h>

namespace mtl = platform::metal;

namespace {

TEST(CoreVideo, PixelBufferGeometryAndLocking) {
    const std::size_t live = platform::live_pixel_buffer_count();
    const struct {
        // The live count taken before the loop is compared after the last release, so a leak at
        // any of the four sizes shows. 333 is an awkward width on purpose: a row needs at least
        // 1332 bytes and may be padded, so the stride is only bounded from below.
        std::size_t w, h;
    } sizes[] = {{1, 1}, {320, 240}, {333, 7}, {960, 540}};
    for (const auto& s : sizes) {
        CVPixelBufferRef b = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, s.w, s.h, kCVPixelFormatType_32BGRA, nullptr, &b), kCVReturnSuccess);
        EXPECT_EQ(CVPixelBufferGetWidth(b), s.w);
        EXPECT_EQ(CVPixelBufferGetHeight(b), s.h);
        EXPECT_GE(CVPixelBufferGetBytesPerRow(b), 4 * s.w);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(b), 0x42475241u) << "'BGRA'";
        EXPECT_GE(CVPixelBufferGetDataSize(b), CVPixelBufferGetBytesPerRow(b) * s.h);
        // The base address can be had only between a lock and its unlock; before and after, the
        // call gives null.
        EXPECT_EQ(CVPixelBufferGetBaseAddress(b), nullptr) << "unlocked";
        ASSERT_EQ(CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
        EXPECT_NE(CVPixelBufferGetBaseAddress(b), nullptr);
        EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
        EXPECT_EQ(CVPixelBufferGetBaseAddress(b), nullptr);
        EXPECT_NE(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnSuccess) << "unlock without a lock";
        CVPixelBufferRelease(b);
    }
    EXPECT_EQ(platform::live_pixel_buffer_count(), live);

    CVPixelBufferRef b = nullptr;
    // A zero width and an unsupported format have different error codes, and both must leave the
    // output pointer null.
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 10, kCVPixelFormatType_32BGRA, nullptr, &b), kCVReturnInvalidSize);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 4, 4, 0x79343230u /* y420 */, nullptr, &b), kCVReturnInvalidPixelFormat);
    EXPECT_EQ(b, nullptr);
}

TEST(CoreVideo, CacheTextureWritesIntoTheBuffersBytes) {
    auto device = mtl::Device::createSystemDefaultDevice();
    auto cache = platform::MetalTextureCache::create(device);
    CVPixelBufferRef b = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 3, 2, kCVPixelFormatType_32BGRA, nullptr, &b), kCVReturnSuccess);
    auto tex = cache->createTextureFromImage(b, mtl::PixelFormat::BGRA8Unorm, 3, 2, 0);
    ASSERT_TRUE(tex);
    // The texture must agree with the buffer in format and in size: four columns over a buffer of
    // three are refused.
    EXPECT_EQ(cache->createTextureFromImage(b, mtl::PixelFormat::RGBA16Float, 3, 2, 0), nullptr);
    EXPECT_EQ(cache->createTextureFromImage(b, mtl::PixelFormat::BGRA8Unorm, 4, 2, 0), nullptr);
    tex->write(2, 1, {1.0f, 0.5f, 0.0f, 1.0f});
    CVPixelBufferRelease(b);  // the texture keeps the buffer alive
    ASSERT_EQ(CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    // One stride skips row 0, and 8 bytes skip two pixels of 4 bytes, which lands on pixel (2, 1).
    const auto* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(b)) + CVPixelBufferGetBytesPerRow(b) + 8;
    EXPECT_EQ(p[0], 0);    // B
    // 0.5 * 255 is 127.5, which rounds up to 128.
    EXPECT_EQ(p[1], 128);  // G
    EXPECT_EQ(p[2], 255);  // R
    EXPECT_EQ(p[3], 255);  // A
    CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly);
    // The texture is now the buffer's last owner, so dropping it must lower the count by exactly
    // one.
    const std::size_t live = platform::live_pixel_buffer_count();
    tex.reset();
    EXPECT_EQ(platform::live_pixel_buffer_count(), live - 1);
}

}  // namespace
