// The profile 5 conversion on lavapipe: synthetic 10-bit pixel buffers from
// the Core Video stand-in, synthetic Dolby Vision metadata. The conversion
// state is process-wide, so these tests run in their own program, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "no_vulkan_child.h"
#include "pixelbuffer.h"
#include "platform/machine.h"

namespace {

using vur::p5::convert_counters;

// Log lines of the conversion, from any thread.
struct LogSink {
    // Guards `lines`: fn() appends and count() reads under it, so a test may count while another
    // thread still logs.
    std::mutex m;
    std::vector<std::string> lines;
    // `opaque` is the LogSink given to P5LogScope as its second argument; the level is dropped, so
    // tests match on text alone.
    static void fn(void* opaque, vur::p5::LogLevel, const char* text) {
        auto* s = static_cast<LogSink*>(opaque);
        std::lock_guard<std::mutex> g(s->m);
        s->lines.emplace_back(text);
    }
    // Counts lines that contain `needle`, not occurrences: a line holding it twice adds one.
    int count(const std::string& needle) {
        std::lock_guard<std::mutex> g(m);
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }
};

// A 10-bit 'x420' buffer of vertical bars: luma values (10-bit) per bar,
// one flat chroma pair.
CVPixelBufferRef bars(int w, int h, const std::vector<unsigned>& luma, unsigned cb = 512, unsigned cr = 512) {
    // The caller owns the returned buffer and releases it with CVPixelBufferRelease; null means
    // that creation failed. `luma` must hold at least one value and no more values than `w`, or
    // the bar width below divides by zero or becomes zero.
    CVPixelBufferRef b = nullptr;
    if (CVPixelBufferCreate(nullptr, static_cast<size_t>(w), static_cast<size_t>(h),
                            kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr, &b) != kCVReturnSuccess)
        return nullptr;
    CVPixelBufferLockBaseAddress(b, 0);
    auto* y0 = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 0));
    auto* c0 = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 1));
    // Whole division; columns left over join the last bar through the clamp below. With w = 10 and
    // three values a bar is 3 wide, and x = 9 gives index 3, clamped to 2.
    const size_t bar = static_cast<size_t>(w) / luma.size();
    for (int y = 0; y < h; ++y) {
        // Rows are found by the plane's own bytes per row, which may be larger than w * 2. Samples
        // sit in the upper ten bits of each 16-bit word, hence the shift by 6: 940 is stored as
        // 60160.
        auto* row = reinterpret_cast<uint16_t*>(y0 + static_cast<size_t>(y) * CVPixelBufferGetBytesPerRowOfPlane(b, 0));
        for (int x = 0; x < w; ++x)
            row[x] = static_cast<uint16_t>(luma[std::min(static_cast<size_t>(x) / bar, luma.size() - 1)] << 6);
    }
    // Chroma has half the size in both directions, rounded up so that an odd last row or column
    // still gets a sample.
    for (int y = 0; y < (h + 1) / 2; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(c0 + static_cast<size_t>(y) * CVPixelBufferGetBytesPerRowOfPlane(b, 1));
        for (int x = 0; x < (w + 1) / 2; ++x) {
            // The second plane interleaves the pair: Cb at even words, Cr at odd ones.
            row[2 * x] = static_cast<uint16_t>(cb << 6);
            row[2 * x + 1] = static_cast<uint16_t>(cr << 6);
        }
    }
    CVPixelBufferUnlockBaseAddress(b, 0);
    return b;
}

// The decoded frame's description: colour tags and side data only.
AVFrame* decoded(AVColorPrimaries prim, AVColorTransferCharacteristic trc, AVColorSpace spc) {
    // Size, format and data pointers stay unset, because the picture itself is passed separately
    // as the pixel buffer. The caller frees the frame with av_frame_free.
    AVFrame* f = av_frame_alloc();
    f->color_range = AVCOL_RANGE_MPEG;
    f->color_primaries = prim;
    f->color_trc = trc;
    f->colorspace = spc;
    // A recognisable date, which the 10-bit test expects to find again in the result.
    f->pts = 1234;
    return f;
}

// Synthetic Dolby Vision metadata: identity reshaping curves, no residual,
// IPT-to-LMS matrices and source levels chosen here.
void attach_dovi(AVFrame* f) {
    // The allocator reports the size of the whole block, header, mapping and colour parts
    // included; the buffer reference made at the end needs it.
    size_t size = 0;
    AVDOVIMetadata* m = av_dovi_metadata_alloc(&size);
    AVDOVIRpuDataHeader* hdr = av_dovi_get_header(m);
    hdr->rpu_type = 2;
    hdr->rpu_format = 18;
    hdr->vdr_rpu_profile = 1;
    hdr->coef_data_type = 0;
    // Coefficients are fixed point with 23 fractional bits, so the value 1 << 23 below means 1.0.
    hdr->coef_log2_denom = 23;
    hdr->bl_bit_depth = 10;
    hdr->el_bit_depth = 10;
    hdr->vdr_bit_depth = 12;
    hdr->disable_residual_flag = 1;
    AVDOVIDataMapping* map = av_dovi_get_mapping(m);
    for (auto& c : map->curves) {
        // Two pivots bound one piece that spans the full 10-bit range 0..1023. With order 1 and
        // coefficients 0 and 1.0 it computes 0 + 1.0 * x, which leaves all three components as
        // they are; any change in the picture then comes from the colour matrices and levels.
        c.num_pivots = 2;
        c.pivots[0] = 0;
        c.pivots[1] = 1023;
        c.mapping_idc[0] = AV_DOVI_MAPPING_POLYNOMIAL;
        c.poly_order[0] = 1;
        c.poly_coef[0][0] = 0;
        c.poly_coef[0][1] = 1 << 23;
        c.poly_coef[0][2] = 0;
    }
    AVDOVIColorMetadata* col = av_dovi_get_color(m);
    const double ycc[9] = {1.0, 0.0976, 0.2052, 1.0, -0.1139, 0.1332, 1.0, 0.0326, -0.6769};
    const double lms[9] = {1.8, -1.2, 0.4, -0.2, 1.4, -0.2, 0.0, -0.1, 1.1};
    for (int i = 0; i < 9; ++i) {
        // The metadata stores rationals; av_d2q picks the nearest fraction with a denominator of
        // at most 16384.
        col->ycc_to_rgb_matrix[i] = av_d2q(ycc[i], 1 << 14);
        col->rgb_to_lms_matrix[i] = av_d2q(lms[i], 1 << 14);
    }
    // Offsets of one half centre the two chroma components on zero before the matrix is applied;
    // the first component needs none.
    col->ycc_to_rgb_offset[0] = AVRational{0, 1};
    col->ycc_to_rgb_offset[1] = AVRational{1, 2};
    col->ycc_to_rgb_offset[2] = AVRational{1, 2};
    col->source_min_pq = 62;
    col->source_max_pq = 3079;
    // With no free callback FFmpeg releases the block with its default one, which suits memory
    // from its own allocator. The frame takes over the reference, so freeing the frame also frees
    // the metadata.
    AVBufferRef* buf = av_buffer_create(reinterpret_cast<uint8_t*>(m), size, nullptr, nullptr, 0);
    av_frame_new_side_data_from_buf(f, AV_FRAME_DATA_DOVI_METADATA, buf);
}

// Destination planes with padded pitches (the result must honour them).
struct Picture {
    // `bytes` is the sample size, 1 or 2, and widths count samples. `data` points into this
    // object's own vectors, so a Picture is handed on by reference: the pointers of a copy would
    // still lead here.
    int w, h, bytes;
    std::ptrdiff_t pitch[3];
    std::vector<uint8_t> plane[3];
    uint8_t* data[3];
    Picture(int w_, int h_, bool ten_bit) : w(w_), h(h_), bytes(ten_bit ? 2 : 1) {
        for (int i = 0; i < 3; ++i) {
            const int pw = i == 0 ? w : (w + 1) / 2, ph = i == 0 ? h : (h + 1) / 2;
            // Leaves 64 bytes after the samples of a row: an 8-bit luma row of 480 samples gets a
            // pitch of 544. The fill value 0xEE lets a test see whether that gap was written.
            pitch[i] = static_cast<std::ptrdiff_t>(pw * bytes + 64);
            plane[i].assign(static_cast<size_t>(pitch[i] * ph), 0xEE);
            data[i] = plane[i].data();
        }
    }
    unsigned at(int p, int x, int y) const {
        const uint8_t* row = plane[p].data() + static_cast<std::ptrdiff_t>(y) * pitch[p];
        // Joins two bytes in little-endian order, low byte first, to match the 10-bit output
        // format; x counts samples, not bytes.
        return bytes == 2 ? static_cast<unsigned>(row[2 * x] | row[2 * x + 1] << 8) : row[x];
    }
    // Looks at samples only. The row padding holds 0xEE and would falsify the maximum if it were
    // included.
    unsigned max_sample() const {
        unsigned m = 0;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p == 0 ? h : (h + 1) / 2); ++y)
                for (int x = 0; x < (p == 0 ? w : (w + 1) / 2); ++x) m = std::max(m, at(p, x, y));
        return m;
    }
    // Compares samples and leaves out the padding. Both pictures must have the same size and
    // sample width, since the loops run over this one's dimensions.
    bool same_samples(const Picture& o) const {
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p == 0 ? h : (h + 1) / 2); ++y)
                for (int x = 0; x < (p == 0 ? w : (w + 1) / 2); ++x)
                    if (at(p, x, y) != o.at(p, x, y)) return false;
        return true;
    }
};

// The defaults are the values the conversion expects on entry: it clears `ready` or sets
// `eight_bit` but does not set them the other way. `result` belongs to the shared state, so its
// fields are read before the next convert().
struct Outcome {
    const AVFrame* result = nullptr;
    int w = 0, h = 0;
    bool ready = true, eight_bit = false;
};

// The planes of `pic` must already have the output size, so a test has to know that size before it
// converts.
Outcome convert(const AVFrame* f, CVPixelBufferRef pb, Picture& pic) {
    Outcome o;
    o.result = ConvertHWPixelToYUV420P10LE(f, pb, &o.w, &o.h, &o.ready, &o.eight_bit, pic.data, pic.pitch);
    return o;
}

class Convert : public testing::Test {
protected:
    // The device name is process-wide and selects the output depth; resetting it before and after
    // a test keeps one test's choice out of the next.
    void SetUp() override { platform::set_metal_device_name(""); }
    void TearDown() override { platform::set_metal_device_name(""); }
    LogSink log;
};

// Rises from 64 to 940, the ends of the 10-bit limited luma range, so that a bar further right
// must come out brighter.
const std::vector<unsigned> kBars = {64, 300, 600, 940};

// Has to be the first test in this process that converts: it expects no state to exist yet, and a
// state once made is never removed.
TEST_F(Convert, FirstConversionCreatesTheStateLaterOnesReuseEverything) {
    // A child process without Vulkan sets this variable; tests that need a working device skip
    // themselves there.
    if (std::getenv("P5_NO_VULKAN_CHILD") != nullptr) GTEST_SKIP();
    vur::p5::P5LogScope scope(LogSink::fn, &log);
    EXPECT_EQ(convert_counters().states, 0u);
    CVPixelBufferRef pb = bars(1920, 1080, kBars);
    AVFrame* f = decoded(AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL);
    Picture pic(480, 272, false);
    const Outcome first = convert(f, pb, pic);
    ASSERT_NE(first.result, nullptr);
    // A snapshot by value, so the later conversions do not alter the numbers compared against.
    const auto after_first = convert_counters();
    EXPECT_EQ(after_first.states, 1u);
    EXPECT_EQ(after_first.creation_attempts, 1u);
    EXPECT_GT(after_first.textures, 0u);
    // Same source size and same output size as before, the case in which everything kept for a
    // size must be found again.
    for (int i = 0; i < 3; ++i) ASSERT_NE(convert(f, pb, pic).result, nullptr);
    const auto later = convert_counters();
    EXPECT_EQ(later.states, 1u);
    EXPECT_EQ(later.creation_attempts, 1u);
    EXPECT_EQ(later.textures, after_first.textures) << "no new texture";
    EXPECT_EQ(later.pixel_buffers, after_first.pixel_buffers) << "no new pixel buffer";
    EXPECT_EQ(later.frames, after_first.frames) << "no new frame";
    EXPECT_EQ(later.images, after_first.images) << "no new image";
    // Counts returned frames, so unlike the creation counters it must grow by one for each of the
    // three repeats.
    EXPECT_EQ(later.conversions, after_first.conversions + 3);
    // Rows are written at the caller's pitch; what lies after each row is not.
    for (int p = 0; p < 3; ++p) {
        // With one byte per sample this is also the offset of the first padding byte: 480 for
        // luma, 240 for chroma. The second check takes the very last byte, the end of the last
        // row's padding.
        const int row = p == 0 ? 480 : 240;
        EXPECT_EQ(pic.plane[p][static_cast<size_t>(row)], 0xEE) << "plane " << p;
        EXPECT_EQ(pic.plane[p].back(), 0xEE) << "plane " << p;
    }
    av_frame_free(&f);
    CVPixelBufferRelease(pb);
}

TEST_F(Convert, TenBitOnAnAppleGpu) {
    if (std::getenv("P5_NO_VULKAN_CHILD") != nullptr) GTEST_SKIP();
    // This name selects 10-bit output and must be set before converting; the fixture resets it
    // afterwards.
    platform::set_metal_device_name("Apple M1");
    CVPixelBufferRef pb = bars(3840, 2160, kBars, 300, 700);
    AVFrame* f = decoded(AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL);
    // HDR metadata of the source must not reach the result.
    AVMasteringDisplayMetadata* md = av_mastering_display_metadata_create_side_data(f);
    md->has_luminance = 1;
    md->max_luminance = AVRational{1000, 1};
    md->min_luminance = AVRational{1, 10000};
    attach_dovi(f);
    Picture pic(1728, 992, true);
    const Outcome o = convert(f, pb, pic);
    ASSERT_NE(o.result, nullptr);
    EXPECT_EQ(o.w, 1728);
    EXPECT_EQ(o.h, 992);
    EXPECT_FALSE(o.eight_bit);
    EXPECT_TRUE(o.ready);
    EXPECT_EQ(o.result->width, 1728);
    EXPECT_EQ(o.result->format, AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(o.result->color_primaries, AVCOL_PRI_BT2020);
    EXPECT_EQ(o.result->color_trc, AVCOL_TRC_ARIB_STD_B67);
    EXPECT_EQ(o.result->colorspace, AVCOL_SPC_BT2020_NCL);
    EXPECT_EQ(o.result->color_range, AVCOL_RANGE_JPEG);
    EXPECT_EQ(o.result->nb_side_data, 0) << "no mastering or Dolby Vision side data";
    EXPECT_EQ(o.result->pts, 1234);
    // Samples left in the upper bits of the word would be 64 times larger, so any value from 16
    // upwards would pass 1023.
    EXPECT_LE(pic.max_sample(), 1023u) << "10-bit samples, not shifted into 16 bits";
    // The output bars are 1728 / 4 = 432 wide, so x = 1700 lies in the fourth bar and x = 20 in
    // the first.
    EXPECT_GT(pic.at(0, 1700, 500), pic.at(0, 20, 500)) << "the bars stay distinct";
    av_frame_free(&f);
    CVPixelBufferRelease(pb);
}

// Both sides use BT.709, so the expected samples follow from range expansion alone and can be
// computed here without a reference picture.
TEST_F(Convert, EightBitElsewhereKnownAnswerForAnSdrSource) {
    if (std::getenv("P5_NO_VULKAN_CHILD") != nullptr) GTEST_SKIP();
    // SDR BT.709 limited range without metadata: only the range changes.
    const std::vector<unsigned> luma = {64, 200, 502, 700, 940};
    const unsigned cb = 400, cr = 640;
    CVPixelBufferRef pb = bars(1920, 1080, luma, cb, cr);
    AVFrame* f = decoded(AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709);
    Picture pic(480, 272, false);
    const Outcome o = convert(f, pb, pic);
    ASSERT_NE(o.result, nullptr);
    EXPECT_TRUE(o.eight_bit);
    EXPECT_EQ(o.w, 480);
    EXPECT_EQ(o.h, 272);
    EXPECT_EQ(o.result->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(o.result->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(o.result->color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(o.result->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(o.result->color_range, AVCOL_RANGE_JPEG);
    // 480 / 5 = 96, so the sampled columns are 48, 144, 240, 336 and 432, the bar centres, away
    // from edges that scaling blurs.
    const int bar = 480 / static_cast<int>(luma.size());
    for (size_t i = 0; i < luma.size(); ++i) {
        const int x = static_cast<int>(i) * bar + bar / 2;
        // 876 is 940 - 64, the limited luma span. The value 502 gives 438 * 255 / 876 = 127.5; the
        // tolerance of 2 leaves room for rounding and scaling.
        const double want = (static_cast<double>(luma[i]) - 64) * 255.0 / 876.0;
        EXPECT_NEAR(pic.at(0, x, 136), want, 2.0) << "bar " << i;
    }
    // Chroma: 10-bit limited (64..960 around 512) to 8-bit full around 128.
    EXPECT_NEAR(pic.at(1, 100, 60), 128.0 + (cb - 512.0) * 255.0 / 896.0, 2.0);
    // The Cr value 640 gives 128 + 128 * 255 / 896, about 164.4, and the Cb value 400 gives about
    // 96.1. Chroma is flat over the picture, so the position does not matter.
    EXPECT_NEAR(pic.at(2, 100, 60), 128.0 + (cr - 512.0) * 255.0 / 896.0, 2.0);
    av_frame_free(&f);
    CVPixelBufferRelease(pb);
}

TEST_F(Convert, MetadataChangesTheOutputWithoutItTheFrameIsStillRendered) {
    if (std::getenv("P5_NO_VULKAN_CHILD") != nullptr) GTEST_SKIP();
    // One pixel buffer and equal colour tags serve both frames, which leaves the attached metadata
    // as the one difference between the two results.
    CVPixelBufferRef pb = bars(1920, 1080, kBars, 450, 580);
    AVFrame* plain = decoded(AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL);
    AVFrame* dovi = decoded(AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL);
    attach_dovi(dovi);
    Picture a(480, 272, false), b(480, 272, false);
    ASSERT_NE(convert(plain, pb, a).result, nullptr);
    ASSERT_NE(convert(dovi, pb, b).result, nullptr);
    EXPECT_FALSE(a.same_samples(b)) << "the metadata must change the picture";
    // The bars are 120 wide, so x = 420 reads the brightest and x = 60 the darkest. A black or
    // unwritten picture cannot pass both checks.
    EXPECT_GT(a.at(0, 420, 100), 20u) << "rendered without metadata";
    EXPECT_GT(a.at(0, 420, 100), a.at(0, 60, 100)) << "bars distinct";
    av_frame_free(&plain);
    av_frame_free(&dovi);
    CVPixelBufferRelease(pb);
}

TEST_F(Convert, TwoThreadsGetTheirOwnResultsOneAtATime) {
    if (std::getenv("P5_NO_VULKAN_CHILD") != nullptr) GTEST_SKIP();
    CVPixelBufferRef dark = bars(1280, 720, {100, 200}), light = bars(1280, 720, {700, 900});
    AVFrame* f = decoded(AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709);
    // References are made on this thread first, with no second caller around, and the workers then
    // compare against them.
    Picture ref_dark(320, 192, false), ref_light(320, 192, false);
    ASSERT_NE(convert(f, dark, ref_dark).result, nullptr);
    ASSERT_NE(convert(f, light, ref_light).result, nullptr);
    // The workers count instead of asserting, and this thread checks the totals after both have
    // joined.
    std::atomic<int> mismatches{0}, failures{0};
    auto worker = [&](CVPixelBufferRef pb, const Picture& ref) {
        for (int i = 0; i < 4; ++i) {
            // A new picture for each round, so samples of an earlier round cannot hide a
            // conversion that wrote nothing.
            Picture pic(320, 192, false);
            if (convert(f, pb, pic).result == nullptr) {
                ++failures;
            } else if (!pic.same_samples(ref)) {
                // The sources differ clearly in brightness, so planes that received the other
                // thread's picture show up here.
                ++mismatches;
            }
        }
    };
    // std::thread copies its arguments; cref passes the reference picture without a copy, which is
    // sound because both outlive the join.
    std::thread t1(worker, dark, std::cref(ref_dark)), t2(worker, light, std::cref(ref_light));
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    av_frame_free(&f);
    CVPixelBufferRelease(dark);
    CVPixelBufferRelease(light);
}

TEST_F(Convert, AStalledDownloadIsGivenUpAfterTheBound) {
    if (std::getenv("P5_NO_VULKAN_CHILD") != nullptr) GTEST_SKIP();
    vur::p5::P5LogScope scope(LogSink::fn, &log);
    CVPixelBufferRef pb = bars(1280, 720, kBars);
    AVFrame* f = decoded(AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709);
    Picture pic(320, 192, false);
    vur::p5::set_stall_downloads_for_test(true);
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome o = convert(f, pb, pic);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Switched off before the checks, so a failed expectation cannot leave later conversions
    // stalled.
    vur::p5::set_stall_downloads_for_test(false);
    EXPECT_EQ(o.result, nullptr);
    // A timeout is no creation failure, so the flag keeps the value it had on entry.
    EXPECT_TRUE(o.ready);
    EXPECT_EQ(log.count("profile 5 download timed out"), 1);
    // Slightly below the 5 s limit to allow for timing differences, while the upper bound leaves a
    // slow machine ample time.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_NE(convert(f, pb, pic).result, nullptr) << "the next frame converts again";
    av_frame_free(&f);
    CVPixelBufferRelease(pb);
}

// Runs only in a child started by the test below, with no Vulkan driver.
TEST(ConvertNoVulkan, DISABLED_Child) {
    // The disabled prefix keeps this out of normal runs; the variable also guards against a run
    // that enables disabled tests on a machine with Vulkan.
    if (std::getenv("P5_NO_VULKAN_CHILD") == nullptr) GTEST_SKIP();
    LogSink log;
    vur::p5::P5LogScope scope(LogSink::fn, &log);
    CVPixelBufferRef pb = bars(1280, 720, kBars);
    AVFrame* f = decoded(AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709);
    Picture pic(320, 192, false);
    Outcome o = convert(f, pb, pic);
    EXPECT_EQ(o.result, nullptr);
    EXPECT_FALSE(o.ready) << "the attempt reports Vulkan not ready";
    EXPECT_EQ(convert_counters().creation_attempts, 1u);
    // Frames within the next second fail at once, without a new attempt.
    const auto t0 = std::chrono::steady_clock::now();
    // Twenty calls have to end within 500 ms, well inside the 1 s retry delay, so none of them may
    // start an attempt.
    for (int i = 0; i < 20; ++i) {
        o = convert(f, pb, pic);
        EXPECT_EQ(o.result, nullptr);
        // The flag reports a failure of this very call. A frame refused during the delay made no
        // attempt, so it stays true although there is no picture.
        EXPECT_TRUE(o.ready);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(convert_counters().creation_attempts, 1u);
    // 100 ms more than the retry delay, so that the next call does try again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    o = convert(f, pb, pic);
    EXPECT_FALSE(o.ready);
    EXPECT_EQ(convert_counters().creation_attempts, 2u) << "the next attempt after a second";
    EXPECT_EQ(convert_counters().states, 0u);
    av_frame_free(&f);
    CVPixelBufferRelease(pb);
}

TEST(ConvertNoVulkan, NoFrameAndOneStderrLinePerAttempt) {
    if (std::getenv("P5_NO_VULKAN_CHILD") != nullptr) GTEST_SKIP();
    const auto child = p5test::run_without_vulkan("P5_NO_VULKAN_CHILD", "ConvertNoVulkan.DISABLED_Child");
    const std::string& out = child.output;
    EXPECT_EQ(child.status, 0) << out;
    size_t count = 0;
    // Moves on by one character after a match, so the search goes on behind it and ends at npos.
    for (size_t pos = 0; (pos = out.find("Failed to create specified HW device.", pos)) != std::string::npos; ++pos)
        ++count;
    EXPECT_EQ(count, 2u) << "one line per attempt, two attempts in about a second\n" << out;
    // A skipped test also exits with status 0, so the summary line is needed as proof that the
    // child's body ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Runs only in a child started by the test below: FFmpeg at debug level, so
// that libplacebo, whose level follows FFmpeg's, has messages to give while
// the state is created.
TEST(ConvertPlaceboMessages, DISABLED_Child) {
    if (std::getenv("P5_PLACEBO_CHILD") == nullptr) GTEST_SKIP();
    // Comes before the first conversion, since that is what creates the state and makes libplacebo
    // talk.
    av_log_set_level(AV_LOG_DEBUG);
    LogSink log;
    vur::p5::P5LogScope scope(LogSink::fn, &log);
    CVPixelBufferRef pb = bars(1280, 720, kBars);
    AVFrame* f = decoded(AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709);
    Picture pic(320, 192, false);
    EXPECT_NE(convert(f, pb, pic).result, nullptr);
    EXPECT_EQ(log.count("placebo"), 0) << "not in the decoder's log";
    av_frame_free(&f);
    CVPixelBufferRelease(pb);
}

TEST(ConvertPlaceboMessages, EachOnItsOwnLineOnStandardOutput) {
    if (std::getenv("P5_PLACEBO_CHILD") != nullptr || std::getenv("P5_NO_VULKAN_CHILD") != nullptr) GTEST_SKIP();
    char exe[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // Standard output alone: standard error goes nowhere.
    const std::string cmd = std::string("P5_PLACEBO_CHILD=1 '") + exe +
                            "' --gtest_also_run_disabled_tests --gtest_filter=ConvertPlaceboMessages.DISABLED_Child"
                            " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // Reads to the end of the output before pclose waits, so the child cannot block on a full
    // pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    // One message per write: each begins a line with the prefix and ends
    // with "." and the line end (a message may itself hold line ends).
    size_t messages = 0;
    // Visits each prefix in turn; the text up to the next prefix, or to the end of the output,
    // belongs to the current message.
    for (size_t at = out.find("***** placebo "); at != std::string::npos; at = out.find("***** placebo ", at + 1)) {
        ++messages;
        EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out.substr(at, 200);
        const size_t next = out.find("***** placebo ", at + 1);
        // Searches backwards from the next prefix for the last full stop with a line end. If the
        // one found lies before `at`, it closes an earlier message and this one has no ending.
        const size_t end = out.rfind(".\n", next == std::string::npos ? out.size() : next);
        EXPECT_TRUE(end != std::string::npos && end > at) << out.substr(at, 200);
    }
    // Without this the loop would pass on output that holds no message at all.
    EXPECT_GT(messages, 0u) << out;
}

}  // namespace
