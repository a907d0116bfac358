// Planar Core Video pixel buffers and the VideoToolbox pixel transfer session.
#include "platform/videotoolbox.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Fills a buffer through its planes: value(plane, x, y) per 16-bit or 8-bit sample.
template <typename F>
void fill(CVPixelBufferRef b, F value) {
    // A plane's base address is null while the buffer is unlocked, so the lock must come before
    // the lookups below.
    CVPixelBufferLockBaseAddress(b, 0);
    const bool wide = CVPixelBufferGetPixelFormatType(b) == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    for (size_t p = 0; p < CVPixelBufferGetPlaneCount(b); ++p) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, p));
        // The width of plane 1 counts Cb/Cr pairs, so it holds twice as many samples: a 640-wide
        // image has 320 pairs, or 640 samples per row.
        const size_t samples = CVPixelBufferGetWidthOfPlane(b, p) * (p == 0 ? 1 : 2);
        for (size_t y = 0; y < CVPixelBufferGetHeightOfPlane(b, p); ++y) {
            // Rows are stepped by the buffer's own stride, which may be larger than the visible
            // samples need.
            uint8_t* row = base + y * CVPixelBufferGetBytesPerRowOfPlane(b, p);
            for (size_t x = 0; x < samples; ++x) {
                const unsigned v = value(p, x, y);
                if (wide) {
                    // Low byte first: 200 << 6 is 12800, or 0x3200, stored as 0x00 then 0x32.
                    row[2 * x] = static_cast<uint8_t>(v & 0xff);
                    row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    CVPixelBufferUnlockBaseAddress(b, 0);
}

// Reads back one stored sample, the counterpart of fill. Here x counts samples, not pixels, so in
// plane 1 an even x is Cb and an odd x is Cr. It takes and drops its own lock, so callers need not
// hold one.
unsigned sample(CVPixelBufferRef b, size_t plane, size_t x, size_t y) {
    CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly);
    const auto* row = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, plane)) +
                      y * CVPixelBufferGetBytesPerRowOfPlane(b, plane);
    const bool wide = CVPixelBufferGetPixelFormatType(b) == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    // The shift binds tighter than the OR, so this is the low byte joined with the high byte moved
    // up by 8.
    const unsigned v = wide ? static_cast<unsigned>(row[2 * x] | row[2 * x + 1] << 8) : row[x];
    CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly);
    return v;
}

TEST(CoreVideoPlanar, GeometryOfTheBiplanarFormats) {
    const struct {
        OSType format;
        size_t w, h, bytes_per_sample;
    } cases[] = {
        {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 1920, 1080, 2},
        {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 333, 7, 2},  // odd: chroma rounds up
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 640, 360, 1},
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1, 1, 1},
    };
    // A baseline rather than zero, so buffers alive from elsewhere do not disturb the leak check
    // after the loop.
    const size_t live = platform::live_pixel_buffer_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        CVPixelBufferRef b = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, c.w, c.h, c.format, nullptr, &b), kCVReturnSuccess);
        EXPECT_TRUE(CVPixelBufferIsPlanar(b));
        EXPECT_EQ(CVPixelBufferGetPlaneCount(b), 2u);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(b), c.format);
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(b, 0), c.w);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(b, 0), c.h);
        // For 333 x 7 this gives 167 x 4 chroma pairs, and for 1 x 1 still a 1 x 1 plane. Rounding
        // down would lose the last column and row, and leave the smallest image with no chroma at
        // all.
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(b, 1), (c.w + 1) / 2);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(b, 1), (c.h + 1) / 2);
        EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(b, 0), c.w * c.bytes_per_sample);
        // The stride is counted in bytes of whole pairs: 333 wide at 2 bytes per sample needs at
        // least 167 * 2 * 2 = 668. Only a lower bound is checked, because rows may be padded.
        EXPECT_GE(CVPixelBufferGetBytesPerRowOfPlane(b, 1), (c.w + 1) / 2 * 2 * c.bytes_per_sample);
        EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(b, 2), 0u) << "no third plane";
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 0), nullptr) << "unlocked";
        CVPixelBufferLockBaseAddress(b, 0);
        auto* p0 = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 0));
        auto* p1 = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 1));
        ASSERT_NE(p0, nullptr);
        ASSERT_NE(p1, nullptr);
        // Chroma may start right where the last luma row ends or later, including the padding of
        // that row.
        EXPECT_GE(p1, p0 + CVPixelBufferGetBytesPerRowOfPlane(b, 0) * c.h) << "planes do not overlap";
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 2), nullptr);
        // The whole of both planes is writable (ASan would see an overrun).
        std::memset(p0, 0x11, CVPixelBufferGetBytesPerRowOfPlane(b, 0) * c.h);
        // The chroma plane has the rounded-up number of rows, 4 for a height of 7. The fill covers
        // the padding as well as the samples.
        std::memset(p1, 0x22, CVPixelBufferGetBytesPerRowOfPlane(b, 1) * ((c.h + 1) / 2));
        CVPixelBufferUnlockBaseAddress(b, 0);
        CVPixelBufferRelease(b);
    }
    // Each buffer was released once, so the count must be back at the baseline.
    EXPECT_EQ(platform::live_pixel_buffer_count(), live);

    CVPixelBufferRef bgra = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 8, 8, kCVPixelFormatType_32BGRA, nullptr, &bgra), kCVReturnSuccess);
    EXPECT_FALSE(CVPixelBufferIsPlanar(bgra));
    // A packed format reports no planes at all, not one.
    EXPECT_EQ(CVPixelBufferGetPlaneCount(bgra), 0u);
    CVPixelBufferRelease(bgra);
}

TEST(PixelTransfer, ScalesKeepingFlatAreasAndTheSampleAlignment) {
    VTPixelTransferSessionRef s = nullptr;
    // One session serves both formats in turn, so it must also cope with the change of format
    // between the cases.
    ASSERT_EQ(VTPixelTransferSessionCreate(nullptr, &s), 0);
    const struct {
        OSType format;
        // For the 10-bit format these are full 16-bit words with the value in the upper ten bits;
        // for the 8-bit format they are plain bytes.
        unsigned left, right, cb, cr;  // sample values as stored
    } cases[] = {
        // 10-bit in the high bits: 200, 800, 300, 700 shifted by 6.
        {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 200u << 6, 800u << 6, 300u << 6, 700u << 6},
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 30, 220, 90, 170},
    };
    for (const auto& c : cases) {
        CVPixelBufferRef src = nullptr, dst = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, 640, 360, c.format, nullptr, &src), kCVReturnSuccess);
        ASSERT_EQ(CVPixelBufferCreate(nullptr, 160, 96, c.format, nullptr, &dst), kCVReturnSuccess);
        // Left half one luma value, right half another; chroma flat.
        fill(src, [&](size_t p, size_t x, size_t) {
            if (p == 0) return x < 320 ? c.left : c.right;
            // Samples alternate Cb, Cr along a chroma row, starting with Cb.
            return x % 2 == 0 ? c.cb : c.cr;
        });
        ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);
        // Column 10 of 160 corresponds to about column 40 of 640 and column 150 to about 600, both
        // far from the edge at 320, so filtering across it cannot reach them. The tolerance is one
        // percent plus 2: 130 for the stored value 12800, and 2 for 30.
        EXPECT_NEAR(sample(dst, 0, 10, 50), c.left, c.left / 100 + 2);
        EXPECT_NEAR(sample(dst, 0, 150, 50), c.right, c.right / 100 + 2);
        // Samples 20 and 21 are the Cb and Cr of the same pair, number 10. Checking both shows
        // that scaling did not mix or swap the two channels.
        EXPECT_NEAR(sample(dst, 1, 20, 20), c.cb, c.cb / 100 + 2);
        EXPECT_NEAR(sample(dst, 1, 21, 20), c.cr, c.cr / 100 + 2);
        if (c.format == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange) {
            // The mask selects the six low bits, which this format leaves zero. The tolerance
            // above is too wide to notice a stray value there.
            EXPECT_EQ(sample(dst, 0, 10, 50) & 0x3f, 0u) << "10 bits stay in the high bits";
        }
        CVPixelBufferRelease(src);
        CVPixelBufferRelease(dst);
    }
    VTPixelTransferSessionRelease(s);
}

TEST(PixelTransfer, KeepsItsContextForEqualSizesAndRefusesMixedFormats) {
    VTPixelTransferSessionRef s = nullptr;
    ASSERT_EQ(VTPixelTransferSessionCreate(nullptr, &s), 0);
    const OSType x420 = kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    // The contents of src do not matter here: the test looks at status codes, the context count
    // and an untouched destination.
    CVPixelBufferRef src = nullptr, dst = nullptr, dst2 = nullptr, nv12 = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 320, 240, x420, nullptr, &src), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 160, 128, x420, nullptr, &dst), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 80, 64, x420, nullptr, &dst2), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 160, 128, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &nv12),
              kCVReturnSuccess);
    // Three transfers with the same sizes and format must share the context made by the first.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), 0);
    EXPECT_EQ(platform::vt_scaler_creations(s), 1u);
    // Only the destination size differs from the earlier calls, and that alone must replace the
    // context.
    ASSERT_EQ(VTPixelTransferSessionTransferImage(s, src, dst2), 0);
    EXPECT_EQ(platform::vt_scaler_creations(s), 2u) << "a new size makes a new context";

    // A known value goes in first, so a refused transfer that had already written something would
    // show.
    fill(nv12, [](size_t, size_t, size_t) { return 77u; });
    EXPECT_EQ(VTPixelTransferSessionTransferImage(s, src, nv12), kVTPixelTransferNotSupportedErr);
    EXPECT_EQ(sample(nv12, 0, 0, 0), 77u) << "destination untouched";
    EXPECT_EQ(VTPixelTransferSessionTransferImage(s, nullptr, dst), kVTParameterErr);

    // Invalidating ends the session's use but not its lifetime: it can still be passed in, answers
    // with an error, and needs its release below.
    VTPixelTransferSessionInvalidate(s);
    EXPECT_EQ(VTPixelTransferSessionTransferImage(s, src, dst), kVTInvalidSessionErr);
    for (auto* b : {src, dst, dst2, nv12}) CVPixelBufferRelease(b);
    VTPixelTransferSessionRelease(s);
}

}  // namespace
