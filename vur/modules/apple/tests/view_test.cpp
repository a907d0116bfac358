// The video view without an engine: layer states, queued changes, shader
// arithmetic, geometry, callback buffer, redraws and the first render.
#include "VURAppleMetalVideoView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include "platform/machine.h"
#include "platform/main_queue.h"
#include "platform/notifications.h"
#include "platform/sysctl.h"
#include "stdout_capture.h"

using vur_apple::VURAppleMetalVideoView;
namespace mtl = platform::metal;
using platform::ColorSpaceKind;

namespace {

// Upper limit for one pump, so a task that keeps the queue busy cannot hang the run for good.
constexpr auto kPump = std::chrono::seconds(5);

// Runs the main queue on the calling thread until nothing is pending. It does not check whether
// the queue drained in time; that shows in the expectations that follow.
void pump() {
    platform::main_queue().run_until([] { return platform::main_queue().pending() == 0; }, kPump);
}

// A flat or patterned three-plane picture.
struct Yuv {
    // bytes is the size of one sample, 1 or 2. Rows are packed without padding, so a luma row
    // takes w * bytes bytes.
    int w, h, bytes = 1;
    std::vector<uint8_t> y, u, v;
    // Rounded up, so the last column of an odd picture still has a chroma sample: 321 luma columns
    // give 161.
    int cw() const { return (w + 1) / 2; }
    int ch() const { return (h + 1) / 2; }
    static Yuv flat(int w, int h, int Y, int U, int V) {
        Yuv p{w, h, 1, {}, {}, {}};
        p.y.assign(static_cast<size_t>(w * h), static_cast<uint8_t>(Y));
        p.u.assign(static_cast<size_t>(p.cw() * p.ch()), static_cast<uint8_t>(U));
        p.v.assign(static_cast<size_t>(p.cw() * p.ch()), static_cast<uint8_t>(V));
        return p;
    }
    // The same picture as LSB-aligned 10-bit samples.
    Yuv to10() const {
        Yuv p{w, h, 2, {}, {}, {}};
        auto widen = [](const std::vector<uint8_t>& s) {
            std::vector<uint8_t> d(s.size() * 2);
            for (size_t i = 0; i < s.size(); ++i) {
                // Scales by 1023/255 instead of shifting by two bits, so a sample keeps its share
                // of full scale: 235 becomes 943, not 940, and 943/1023 is close to 235/255. The
                // comparison of 10-bit with 8-bit output relies on this.
                const uint16_t x = static_cast<uint16_t>(s[i] * 1023 / 255.0 + 0.5);
                // Copied in the host's byte order. The swscale reference reads these bytes as
                // little-endian, so the tests expect a little-endian host.
                std::memcpy(&d[i * 2], &x, 2);
            }
            return d;
        };
        p.y = widen(y), p.u = widen(u), p.v = widen(v);
        return p;
    }
};

class ViewTest : public ::testing::Test {
protected:
    // Makes the test's own thread the main thread, so pump() can run the view's queued work. The
    // refusal count is shared by all layers and keeps growing, hence the snapshot to compare with
    // in TearDown.
    void SetUp() override {
        platform::main_queue().set_main_thread_here();
        refused_ = platform::MetalLayer::refused_setter_count();
    }
    // The view goes first and the queue is drained next, so work it left behind still runs under
    // the test's device name and is included in the refusal check.
    void TearDown() override {
        view_.reset();
        pump();
        platform::set_metal_device_name("");
        platform::EDRMetadata::set_class_exists(true);
        EXPECT_EQ(platform::MetalLayer::refused_setter_count(), refused_) << "a layer setter ran off the main thread";
    }

    // Replaces view_ with a fresh view. Mode 1 stretches the picture over the whole drawable, so a
    // test can read a pixel without allowing for bars. The ASSERT leaves this helper only, not the
    // test that called it.
    void make(int w = 8, int h = 8, unsigned mode = 1) {
        VURAppleMetalVideoView::getNewView(&view_);
        ASSERT_TRUE(view_);
        view_->setFrame({0, 0, static_cast<double>(w), static_cast<double>(h)});
        view_->setScalingMode(mode);
    }

    // Widths are passed in samples and strides in bytes. hdr must match the flag the view already
    // holds: a picture that changes it is dropped, not drawn.
    void upload(const Yuv& p, bool hdr = false, int bits = 0) {
        const int bp = p.bytes;
        view_->renderI420BufferY(p.y.data(), p.w, p.h, p.w * bp, p.h, p.u.data(), p.cw(), p.ch(), p.cw() * bp,
                                 p.ch(), p.v.data(), p.cw(), p.ch(), p.cw() * bp, p.ch(), bp, p.w, p.h, hdr, bits);
    }

    // Before the first present there is no texture. The -1 channels lie outside what a BGRA8
    // texture can hold, so a colour check fails plainly instead of reading through a null pointer.
    mtl::Float4 shown(int x, int y) {
        auto t = view_->layer()->lastPresented().texture;
        return t ? t->read(static_cast<size_t>(x), static_cast<size_t>(y)) : mtl::Float4{-1, -1, -1, -1};
    }

    // Puts the layer into the HDR state for `code` and lets the view agree.
    void enter_hdr(int code, bool p5) {
        // Two rounds are needed. The first sets the layer, but the picture that follows flips the
        // view's HDR flag, which drops that picture and puts the applied code back to 0. The
        // second request applies the code again, and the next HDR picture is drawn.
        view_->resetMetalWithTransfer(code, true, p5);
        pump();
        upload(Yuv::flat(8, 8, 81, 90, 240), true);  // dropped: the flag changed
        view_->resetMetalWithTransfer(code, true, p5);
        pump();
    }

    VURAppleMetalVideoView::Ptr view_;
    uint64_t refused_ = 0;
};

// Rows differ in device name, CPU brand, code and metadata class. RGB10A2 is expected in the two
// rows with code 8 and p5 whose brand is a plain M2 or M3 one; an M1 or Intel brand, an unset one
// and an overlong one all give half floats.
TEST_F(ViewTest, HdrLayerStatesByMachineTransferAndMetadataClass) {
    const struct {
        const char* device;
        const char* brand;  // null: unset
        bool p5;
        int code;
        bool edr_class;
        mtl::PixelFormat format;
        ColorSpaceKind cs;
        // Left empty where the layer should carry no metadata: on the non-Apple device, and where
        // the metadata class does not exist.
        platform::EDRMetadata metadata;
    } cases[] = {
        {"Apple M1", "Apple M1", false, 6, true, mtl::PixelFormat::RGBA16Float, ColorSpaceKind::BT2020_PQ,
         platform::EDRMetadata::HDR10(0.005f, 1600, 10000)},
        {"Apple M2", "Apple M2", true, 8, true, mtl::PixelFormat::RGB10A2Unorm, ColorSpaceKind::BT2020_HLG,
         platform::EDRMetadata::HLG()},
        {"Apple M1", "Apple M1 Pro", true, 8, true, mtl::PixelFormat::RGBA16Float, ColorSpaceKind::BT2020_HLG,
         platform::EDRMetadata::HLG()},
        {"Apple M3", "Apple M3 Max", true, 8, true, mtl::PixelFormat::RGB10A2Unorm, ColorSpaceKind::BT2020_HLG,
         platform::EDRMetadata::HLG()},
        {"Tolvan CPU renderer", "Intel(R) Core(TM) i7", true, 8, true, mtl::PixelFormat::RGBA16Float,
         ColorSpaceKind::BT2020_HLG, {}},
        {"Apple M2", nullptr, true, 8, true, mtl::PixelFormat::RGBA16Float, ColorSpaceKind::BT2020_HLG,
         platform::EDRMetadata::HLG()},
        {"Apple M2", "Apple M2 but far too long for the sixty-four byte brand buffer....", true, 8, true,
         mtl::PixelFormat::RGBA16Float, ColorSpaceKind::BT2020_HLG, platform::EDRMetadata::HLG()},
        {"Apple M1", "Apple M1", false, 0, true, mtl::PixelFormat::RGBA16Float, ColorSpaceKind::DisplayP3_HLG,
         platform::EDRMetadata::HLG()},
        {"Tolvan CPU renderer", "Intel", false, 6, true, mtl::PixelFormat::RGBA16Float, ColorSpaceKind::BT2020_PQ,
         {}},
        {"Apple M1", "Apple M1", false, 6, false, mtl::PixelFormat::RGBA16Float, ColorSpaceKind::BT2020_PQ, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " / " + (c.brand ? c.brand : "no brand") + " code " +
                     std::to_string(c.code) + (c.p5 ? " p5" : ""));
        platform::set_metal_device_name(c.device);
        if (c.brand) {
            platform::sysctl_set("machdep.cpu.brand_string", c.brand);
        } else {
            // Removing the entry is needed because the brand set by the row before would otherwise
            // still be there.
            platform::sysctl_remove("machdep.cpu.brand_string");
        }
        platform::EDRMetadata::set_class_exists(c.edr_class);
        make();
        view_->resetMetalWithTransfer(c.code, true, c.p5);
        // The request only queues the change, so the layer keeps its initial format until the main
        // queue runs.
        EXPECT_EQ(view_->layer()->pixelFormat(), mtl::PixelFormat::BGRA8Unorm) << "queued, not yet applied";
        pump();
        auto layer = view_->layer();
        EXPECT_TRUE(layer->wantsExtendedDynamicRangeContent());
        EXPECT_EQ(layer->pixelFormat(), c.format);
        ASSERT_TRUE(layer->colorspace());
        EXPECT_EQ(layer->colorspace()->kind(), c.cs);
        EXPECT_EQ(layer->edrMetadata(), c.metadata);
        // One application is enough for the code to stick here, since no picture has arrived to
        // flip the HDR flag and clear it.
        EXPECT_EQ(view_->curFunc(), c.code);
        // A fresh view per row keeps one row's layer state out of the next.
        view_.reset();
    }
}

TEST_F(ViewTest, FirstHdrPictureIsDroppedAndTheChangeAppliedTwice) {
    platform::set_metal_device_name("Apple M1");
    make();
    view_->resetMetalWithTransfer(6, true, false);
    pump();
    upload(Yuv::flat(8, 8, 81, 90, 240), true);
    EXPECT_EQ(view_->counters().draws, 0u) << "the picture whose flag changed is not drawn";
    // With the code back at 0, the same request for code 6 counts as a change again;
    // layer_changes_run reaching 2 below confirms that it ran twice.
    EXPECT_EQ(view_->curFunc(), 0) << "reset for a second application";
    view_->resetMetalWithTransfer(6, true, false);
    pump();
    upload(Yuv::flat(8, 8, 81, 90, 240), true);
    EXPECT_EQ(view_->counters().draws, 1u);
    EXPECT_EQ(view_->counters().layer_changes_run, 2u);
    EXPECT_EQ(view_->layer()->lastPresented().texture->pixelFormat(), mtl::PixelFormat::RGBA16Float);

    // Back to SDR: EDR off, BGRA8, device RGB, the transfer code 0.
    view_->resetMetalWithTransfer(0, false, false);
    pump();
    auto layer = view_->layer();
    EXPECT_FALSE(layer->wantsExtendedDynamicRangeContent());
    EXPECT_EQ(layer->pixelFormat(), mtl::PixelFormat::BGRA8Unorm);
    EXPECT_EQ(layer->colorspace()->kind(), ColorSpaceKind::DeviceRGB);
    EXPECT_EQ(view_->curFunc(), 0);
}

// Requests are compared with what is already queued as well as with what is applied. Starting from
// HDR makes the SDR request a real change.
TEST_F(ViewTest, RepeatedRequestsWhileAChangeIsPendingQueueOne) {
    make();
    enter_hdr(6, false);
    // enter_hdr has queued changes of its own, so the test counts from here.
    const uint64_t queued = view_->counters().layer_changes_queued;
    // Nothing runs the queue inside the loop, so the first request is still pending when the other
    // nine arrive.
    for (int i = 0; i < 10; ++i) view_->resetMetalWithTransfer(0, false, false);  // main thread busy: no pump
    EXPECT_EQ(view_->counters().layer_changes_queued - queued, 1u);
    // A different state queues its own change, carrying its own state.
    view_->resetMetalWithTransfer(8, true, false);
    EXPECT_EQ(view_->counters().layer_changes_queued - queued, 2u);
    pump();
    EXPECT_EQ(view_->layer()->colorspace()->kind(), ColorSpaceKind::BT2020_HLG) << "the last change wins";
}

// The main thread sits in join() while another thread changes and closes the view. If one of those
// calls waited for the main thread, the two would block each other and the test would hang.
TEST_F(ViewTest, StopWhileAChangeIsPendingNeverWaitsForTheMainThread) {
    make();
    view_->resetMetalWithTransfer(6, true, false);
    pump();
    const uint64_t run = view_->counters().layer_changes_run;
    // A handle of its own on the layer, so the format can still be read after the view has been
    // let go.
    auto layer = view_->layer();
    // The output thread: SDR request, then close; the main thread is busy.
    VURAppleMetalVideoView::Ptr held = std::move(view_);
    const auto* counters = &held->counters();
    (void)counters;
    // The lambda uses held by reference, which works because join() comes before held goes out of
    // scope.
    std::thread output([&] {
        held->resetMetalWithTransfer(0, false, false);
        held->cleanAndRelease();
        held.reset();
    });
    output.join();  // returns without the main thread's help
    // The output thread has finished, yet the layer still has its HDR format: the change was left
    // in the queue and not made on the wrong thread.
    EXPECT_EQ(layer->pixelFormat(), mtl::PixelFormat::RGBA16Float);
    pump();
    // The test gave up its reference to the view before this point, so the queued change has to
    // run without relying on the caller to keep the view.
    EXPECT_EQ(layer->pixelFormat(), mtl::PixelFormat::BGRA8Unorm) << "the change ran once the main thread was free";
    (void)run;
}

// Records what the view reports, so that a test can check both the content and the number of
// calls.
struct FakeDisplay : vur_apple::DisplayLink {
    std::vector<std::string> lines;
    std::vector<std::pair<int, int>> sizes;
    void log_debug(const std::string& l) override { lines.push_back(l); }
    void screen_changed(int w, int h) override { sizes.emplace_back(w, h); }
};

TEST_F(ViewTest, SetUpSaysOnStandardOutputWhetherTheDeviceCanShowHdr) {
    struct Row {
        const char* device;  // "" is the default, no Apple GPU
        const char* line;
    };
    // The expected flag follows the device name: 1 for the two Apple names, 0 for the empty name
    // and the AMD one.
    const Row rows[] = {
        {"", "******** iossupporthdr == 0."},
        {"Apple M1", "******** iossupporthdr == 1."},
        {"AMD Radeon Pro 5500M", "******** iossupporthdr == 0."},
        {"Apple M2 Max", "******** iossupporthdr == 1."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.device);
        platform::set_metal_device_name(r.device);
        // Capture has to start before make(), because the line is printed while the view is being
        // set up.
        vurtest::StdoutCapture out;
        make();
        // Comparing the whole list also fails if the line is printed twice.
        EXPECT_EQ(out.lines_with("iossupporthdr"), std::vector<std::string>{r.line});
        view_.reset();
        pump();
    }
}

// Posts the same notification before a display is attached, while it is attached and after it is
// detached; the middle one alone may reach it.
TEST_F(ViewTest, ScreenChangeReachesOnlyAnAttachedDisplay) {
    make(320, 240);
    platform::NotificationCenter::default_center().post(platform::kScreenParametersNotification);
    pump();
    FakeDisplay d;
    view_->setVoutDisplay(&d);
    EXPECT_EQ(d.lines, (std::vector<std::string>{"layer pixel == 80"}))
        << "set-up lines reach the display once it is set";
    platform::NotificationCenter::default_center().post(platform::kScreenParametersNotification);
    pump();
    // A count of one also shows that the notification posted before the display was attached was
    // not saved up and delivered later.
    ASSERT_EQ(d.sizes.size(), 1u);
    EXPECT_EQ(d.sizes[0], std::make_pair(320, 240));
    // d is a local and is destroyed before TearDown releases the view, so the view must let go of
    // the pointer here.
    view_->setVoutDisplay(nullptr);
    platform::NotificationCenter::default_center().post(platform::kScreenParametersNotification);
    pump();
    EXPECT_EQ(d.sizes.size(), 1u);
}

// Hand-computed: Y' = (Y - 16)/255, U' = U/255 - 0.5, V' = V/255 - 0.5, the
// Part's matrices, then the adjustments.
TEST_F(ViewTest, ShaderArithmeticTable) {
    // Contrast turns about mid-grey and 1.01 is the neutral brightness. With saturation 0, luma 81
    // gives 1.164 * 65/255 = 0.297, level 76 in each channel. With contrast 0 and brightness 1.00
    // the luma drops out: 127.5 less 0.01 * 255 is about 125.
    const struct {
        int y, u, v;
        int transfer;
        float s, c, b;
        bool hdr;
        // The HDR row goes to a half-float layer, which does not clip, so red may pass 1 and blue
        // may fall below 0. Red is 0.297 from luma plus about 0.741 from V, or 1.037 in rounded
        // figures.
        float r, g, bl;  // 8-bit levels, or linear values for the HDR row
    } cases[] = {
        {235, 128, 128, 0, 1, 1, 1.01f, false, 255, 255, 255},
        {235, 128, 128, 0, 1, 1, 1.00f, false, 253, 252, 253},
        {16, 128, 128, 0, 1, 1, 1.01f, false, 1, 0, 1},
        {81, 90, 240, 0, 0, 1, 1.01f, false, 76, 76, 76},
        {81, 90, 240, 0, 0, 0, 1.00f, false, 125, 125, 125},
        {81, 90, 240, 1, 1, 1, 1.01f, true, 1.037f, 0.0374f, -0.0181f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Y " + std::to_string(c.y) + " U " + std::to_string(c.u) + " V " + std::to_string(c.v) +
                     " s " + std::to_string(c.s) + " c " + std::to_string(c.c) + " b " + std::to_string(c.b));
        make();
        // The code given to the layer and the id given to setTransfer_id are separate numbers:
        // code 6 goes with id 1 here, and in the zscale test code 8 goes with id 2.
        if (c.hdr) enter_hdr(6, false);
        view_->setTransfer_id(c.transfer);
        view_->setSaturation(c.s);
        view_->setContrast(c.c);
        view_->setBrightness(c.b);
        upload(Yuv::flat(8, 8, c.y, c.u, c.v), c.hdr);
        const mtl::Float4 p = shown(4, 4);
        if (c.hdr) {
            EXPECT_NEAR(p.x, c.r, 2e-3);
            EXPECT_NEAR(p.y, c.g, 2e-3);
            EXPECT_NEAR(p.z, c.bl, 2e-3);
        } else {
            // One 8-bit level of rounding, with a little room for floating-point error in the
            // multiplication by 255.
            EXPECT_NEAR(p.x * 255, c.r, 1.01);
            EXPECT_NEAR(p.y * 255, c.g, 1.01);
            EXPECT_NEAR(p.z * 255, c.bl, 1.01);
        }
        view_.reset();
    }
}

// swscale's conversion of the same picture, as the independent oracle.
std::vector<uint8_t> sws_bgra(const Yuv& p, int colorspace, bool full) {
    const AVPixelFormat in = p.bytes == 2 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    // Source and destination have the same size, so the picture is converted and its chroma
    // interpolated, but not scaled. Accurate rounding and full chroma interpolation keep swscale's
    // faster approximations out of the reference.
    SwsContext* s = sws_getContext(p.w, p.h, in, p.w, p.h, AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND |
                                   SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    const int* coef = sws_getCoefficients(colorspace);
    // The source range follows the case and the RGB output is full range. Brightness 0 with
    // contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point, leaves the colours
    // unadjusted.
    sws_setColorspaceDetails(s, coef, full ? 1 : 0, coef, 1, 0, 1 << 16, 1 << 16);
    std::vector<uint8_t> out(static_cast<size_t>(p.w * p.h * 4));
    const uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int stride[3] = {p.w * p.bytes, p.cw() * p.bytes, p.cw() * p.bytes};
    uint8_t* dst[1] = {out.data()};
    const int dstride[1] = {p.w * 4};
    sws_scale(s, src, stride, 0, p.h, dst, dstride);
    sws_freeContext(s);
    return out;
}

// Bars of flat colour, 16 pixels wide, with a dark and a bright corner.
Yuv bars(int w, int h) {
    Yuv p = Yuv::flat(w, h, 0, 0, 0);
    const int levels[][3] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                             {63, 193, 204},  {51, 109, 212}, {28, 212, 120}, {16, 128, 128}};
    // The eight bars repeat every 128 columns, so a picture 128 wide shows each of them once.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.y[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(levels[(x / 16) % 8][0]);
    for (int y = 0; y < p.ch(); ++y)
        for (int x = 0; x < p.cw(); ++x) {
            // Doubling the chroma column gives its luma column, so both planes change bars at the
            // same place: chroma column 7 is still in bar 0 and column 8 starts bar 1.
            const int* l = levels[(x * 2 / 16) % 8];
            p.u[static_cast<size_t>(y * p.cw() + x)] = static_cast<uint8_t>(l[1]);
            p.v[static_cast<size_t>(y * p.cw() + x)] = static_cast<uint8_t>(l[2]);
        }
    return p;
}

TEST_F(ViewTest, WholeFramesMatchSwscaleOnFlatPixels) {
    const int w = 128, h = 16;
    const struct {
        const char* what;
        int transfer, sws_space;
        bool full, ten_bit;
    } cases[] = {
        {"BT.709 limited", 0, SWS_CS_ITU709, false, false},
        {"BT.709 full", 0, SWS_CS_ITU709, true, false},
        {"BT.2020 limited", 2, SWS_CS_BT2020, false, false},
        {"10-bit BT.709 limited", 0, SWS_CS_ITU709, false, true},
    };
    // Output of the 8-bit BT.709 limited row, kept for the 10-bit row. That row must stay after it
    // in the table, or there would be nothing to compare with.
    std::vector<uint8_t> eight_bit;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(w, h, 1);
        view_->setTransfer_id(c.transfer);
        view_->setFullRange(c.full);
        Yuv p = bars(w, h);
        if (c.ten_bit) p = p.to10();
        upload(p, false, c.ten_bit ? 10 : 0);
        auto t = view_->layer()->lastPresented().texture;
        ASSERT_TRUE(t);
        const auto ref = sws_bgra(p, c.sws_space, c.full);
        std::vector<uint8_t> got(static_cast<size_t>(w * h * 4));
        // Copies into tightly packed rows, the layout of the swscale output, so one index serves
        // both images.
        t->getBytes(got.data(), static_cast<size_t>(w * 4), {0, 0, static_cast<size_t>(w), static_cast<size_t>(h)});
        int checked = 0;
        for (int y = 2; y < h - 2; ++y)
            for (int x = 0; x < w; ++x) {
                // Keeps columns 3 to 12 of a bar. At column 3 the neighbourhood spans 1 to 5 and
                // at column 12 it spans 10 to 14, so differences in chroma filtering at the bar
                // edges do not count.
                if (x % 16 < 3 || x % 16 > 12) continue;  // flat: 5 x 5 neighbourhood inside one bar
                for (int ch = 0; ch < 3; ++ch) {
                    const int i = (y * w + x) * 4 + ch;
                    ASSERT_NEAR(got[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 2)
                        << "pixel " << x << "," << y << " channel " << ch;
                }
                ++checked;
            }
        // Guards against a loop that skips everything and passes. At this size 12 rows of 8 bars
        // with 10 columns give 960 pixels.
        EXPECT_GT(checked, 500);
        if (!c.ten_bit && c.transfer == 0 && !c.full) eight_bit = got;
        if (c.ten_bit) {
            // Covers the whole frame, bar edges and alpha included, since both pictures went
            // through the same filtering.
            for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], eight_bit[i], 1) << "byte " << i;
        }
        view_.reset();
    }
}

// Reads exactly `n` bytes of a command's standard output.
bool read_command(const std::string& cmd, std::vector<uint8_t>& out, size_t n) {
    // The command goes through the shell, so arguments with special characters need quoting by the
    // caller.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    out.resize(n);
    const size_t got = fread(out.data(), 1, n, p);
    // pclose comes first in the condition, so the process is waited for even after a short read. A
    // failed command and too little output both give false.
    return pclose(p) == 0 && got == n;
}

// IEC 61966-2-1 encoding of a linear value, clipped at 1.0, to 8 bits.
int srgb_level(double v) {
    v = std::clamp(v, 0.0, 1.0);
    // Close to zero sRGB is a straight line, and above that a power curve. A linear 0.5 encodes to
    // about 0.735, which is level 188.
    const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(e * 255));
}

TEST_F(ViewTest, HdrFramesOnAnSdrScreenMatchZscale) {
    // smptehdbars as 10-bit BT.2020 limited-range samples, read once as PQ
    // and once as HLG. The oracle is Debian's ffmpeg with zimg: to linear
    // light relative to reference white, BT.709 primaries, clipped at 1.0
    // (an SDR screen) and sRGB-encoded.
    const int w = 320, h = 240;
    // The process id keeps test runs in parallel from overwriting each other's file.
    const std::string raw = "/tmp/vur_apple_view_" + std::to_string(getpid()) + ".yuv";
    std::vector<uint8_t> yuv;
    // 4:2:0 has one and a half samples per pixel and a 10-bit sample takes two bytes, hence three
    // bytes per pixel: 230400 for the frame.
    ASSERT_TRUE(read_command("ffmpeg -v error -nostdin -f lavfi -i smptehdbars=size=320x240 -frames:v 1 "
                             "-pix_fmt yuv420p10le -f rawvideo -",
                             yuv, static_cast<size_t>(w * h * 3)));
    {
        // The samples go to a file so that ffmpeg can read them once per transfer, and so that the
        // oracle and the view start from identical bytes.
        FILE* f = fopen(raw.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(yuv.data(), 1, yuv.size(), f);
        fclose(f);
    }
    Yuv p{w, h, 2, {}, {}, {}};
    // A chroma plane has a quarter of the luma samples: 153600 bytes of Y, then 38400 each of U
    // and V.
    const size_t luma = static_cast<size_t>(w * h * 2), chroma = luma / 4;
    p.y.assign(yuv.begin(), yuv.begin() + static_cast<long>(luma));
    p.u.assign(yuv.begin() + static_cast<long>(luma), yuv.begin() + static_cast<long>(luma + chroma));
    p.v.assign(yuv.begin() + static_cast<long>(luma + chroma), yuv.end());

    // zimg applies HLG's system gamma to each channel, where BT.2100 (and
    // the compositor) applies it to the luminance: they agree on neutral
    // colours only, so the HLG frame is compared on its grey pixels.
    const struct {
        const char* what;
        int code, transfer;
        const char* tin;
        // The luminance in nits that zscale puts at linear 1.0.
        int npl;
        bool grey_only;
        // Least number of pixels that must be compared; lower for HLG, where coloured pixels are
        // left out.
        int min_checked;
    } cases[] = {
        {"PQ", 6, 1, "smpte2084", 203, false, 20000},
        {"HLG", 8, 2, "arib-std-b67", 1000, true, 5000},
    };
    platform::set_metal_device_name("Apple M1");
    // With no headroom above white the compositor has to show the picture as an SDR screen would,
    // which matches the clipping at 1.0 in srgb_level.
    platform::Screen::set_edr_headroom(1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // zimg's linear light with `npl` nits at 1.0, brought to 203 nits at 1.0.
        std::vector<uint8_t> planes;
        // The output is three planes of 32-bit floats, so twelve bytes per pixel.
        ASSERT_TRUE(read_command(
            "ffmpeg -v error -nostdin -f rawvideo -pix_fmt yuv420p10le -s 320x240 -i '" + raw + "' -vf zscale=tin=" +
                c.tin + ":min=2020_ncl:pin=2020:rin=limited:t=linear:npl=" + std::to_string(c.npl) +
                ":p=709:m=709:r=full,format=gbrpf32le -f rawvideo -",
            planes, static_cast<size_t>(w * h * 3 * 4)));
        std::vector<uint8_t> ref(static_cast<size_t>(w * h * 3));  // R, G, B
        for (int i = 0; i < w * h; ++i) {
            const int order[3] = {2, 0, 1};  // gbrp: planes G, B, R
            for (int ch = 0; ch < 3; ++ch) {
                float v;
                std::memcpy(&v, &planes[(static_cast<size_t>(order[ch]) * w * h + i) * 4], 4);
                ref[static_cast<size_t>(i * 3 + ch)] =
                    static_cast<uint8_t>(srgb_level(static_cast<double>(v) * c.npl / 203.0));
            }
        }

        make(w, h, 1);
        // This uploads a small HDR picture that is dropped, so the flag already agrees when the
        // real frame arrives and that frame is drawn.
        enter_hdr(c.code, false);
        view_->setTransfer_id(c.transfer);
        view_->setBrightness(1.01f);  // neutral
        upload(p, true, 10);
        auto layer = view_->layer();
        auto t = layer->lastPresented().texture;
        ASSERT_TRUE(t);
        ASSERT_TRUE(layer->colorspace());
        // The layer's texture holds encoded values, so its colour space and EDR state are needed
        // to turn it into the linear light that the reference was made from.
        const std::vector<float> lin = platform::Compositor::linear_image(*t, layer->colorspace()->kind(),
                                                                         layer->wantsExtendedDynamicRangeContent());
        ASSERT_EQ(lin.size(), static_cast<size_t>(w * h * 3));

        int checked = 0, worst = 0;
        for (int y = 2; y < h - 2; ++y)
            for (int x = 2; x < w - 2; ++x) {
                const uint8_t* r = &ref[static_cast<size_t>((y * w + x) * 3)];
                // A pixel counts as flat when the reference has the same bytes in the 5 x 5 block
                // around it. The outer loops stay two pixels inside the frame, so the block does
                // not reach past its edges.
                bool flat = true;
                for (int dy = -2; dy <= 2 && flat; ++dy)
                    for (int dx = -2; dx <= 2 && flat; ++dx)
                        flat = std::memcmp(r, &ref[static_cast<size_t>(((y + dy) * w + x + dx) * 3)], 3) == 0;
                // Neighbouring channels may differ by one level and still count as grey, which
                // allows for rounding in the reference.
                if (!flat || (c.grey_only && (std::abs(r[0] - r[1]) > 1 || std::abs(r[1] - r[2]) > 1))) continue;
                for (int ch = 0; ch < 3; ++ch) {
                    const int got = platform::Compositor::srgb8(lin[static_cast<size_t>((y * w + x) * 3 + ch)]);
                    worst = std::max(worst, std::abs(got - r[ch]));
                    // Not an ASSERT, so the loop runs on and the largest difference printed below
                    // covers the whole frame.
                    EXPECT_NEAR(got, r[ch], 2) << "pixel " << x << "," << y << " channel " << ch;
                }
                ++checked;
            }
        std::printf("%s: %d flat pixels, largest difference %d\n", c.what, checked, worst);
        EXPECT_GT(checked, c.min_checked);
        view_.reset();
        pump();
    }
    std::remove(raw.c_str());
}

// A 1600 x 900 picture as wide as an 800 x 600 drawable is 450 high. Filling the height enlarges x
// by 600/450; fitting it inside shrinks y to 450/600. A quarter turn moves the factor to the other
// axis, and an unknown mode such as 7 stretches.
TEST_F(ViewTest, GeometryByFillModeAndAspect) {
    using G = VURAppleMetalVideoView;
    const struct {
        const char* what;
        unsigned mode;
        int angle;
        float aspect;
        double dw, dh;
        int pw, ph;
        float sx, sy;
    } cases[] = {
        {"mode 2, 16:9 in 4:3: sides cut", 2, 0, 0, 800, 600, 1600, 900, 600.0f / 450, 1},
        {"mode 3, 16:9 in 4:3: letterboxed", 3, 0, 0, 800, 600, 1600, 900, 1, 450.0f / 600},
        {"mode 1: stretched", 1, 0, 0, 800, 600, 1600, 900, 1, 1},
        {"mode 7: stretched", 7, 0, 0, 800, 600, 1600, 900, 1, 1},
        {"mode 2 at 90 degrees: factors exchanged", 2, 90, 0, 800, 600, 900, 1600, 1, 600.0f / 450},
        {"mode 3 at -90 degrees: factors exchanged", 3, -90, 0, 800, 600, 900, 1600, 450.0f / 600, 1},
        {"mode 2 with no picture size", 2, 0, 0, 800, 600, 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        const G::Geometry g = G::computeGeometry(c.mode, c.angle, c.aspect, c.dw, c.dh, c.pw, c.ph, 800, 600);
        EXPECT_NEAR(g.scale_x, c.sx, 1e-5) << c.what;
        EXPECT_NEAR(g.scale_y, c.sy, 1e-5) << c.what;
        // The scissor belongs to mode 0, which is checked separately below.
        EXPECT_FALSE(g.scissored) << c.what;
        EXPECT_EQ(g.viewport.width, c.dw) << c.what;
    }
    // Mode 0: aspect-ratio viewport with its scissor.
    G::Geometry g = G::computeGeometry(0, 0, 16.0f / 9, 1000, 1000, 1920, 1080, 1000, 1000);
    // At 16:9 a width of 1000 gives a height of 562.5, and the remaining 437.5 is split evenly, so
    // the viewport starts at 218.75.
    EXPECT_DOUBLE_EQ(g.viewport.originX, 0);
    EXPECT_NEAR(g.viewport.originY, 218.75, 1e-3);
    EXPECT_DOUBLE_EQ(g.viewport.width, 1000);
    EXPECT_NEAR(g.viewport.height, 562.5, 1e-3);
    EXPECT_EQ(g.scissor.x, 0u);
    // The scissor takes whole pixels and drops the fraction: 218.75 becomes 218 and 562.5 becomes
    // 562.
    EXPECT_EQ(g.scissor.y, 218u);
    EXPECT_EQ(g.scissor.width, 1000u);
    EXPECT_EQ(g.scissor.height, 562u);
    // An aspect ratio of 0 must give an empty viewport, not a division by zero.
    g = G::computeGeometry(0, 0, 0, 1000, 1000, 1920, 1080, 1000, 1000);
    EXPECT_EQ(g.viewport.width, 0) << "no aspect yet: nothing visible";
}

TEST_F(ViewTest, CropAndOddSizes) {
    // Visible 1916 of 1920: the right texture coordinate is 1 - 4/1920.
    make(64, 36, 1);
    // The crop is given as a share of the picture and not in pixels, so 4 of 1920 columns works
    // for this 64-pixel picture too.
    view_->setDataOffet(4.0f / 1920, 0);
    upload(Yuv::flat(64, 36, 128, 128, 128));
    EXPECT_FLOAT_EQ(view_->lastGeometry().tex_right, 1 - 4.0f / 1920);
    EXPECT_FLOAT_EQ(view_->lastGeometry().tex_bottom, 1);
    view_.reset();

    // 321 x 241: chroma 161 x 121, and the last chroma column shows.
    make(321, 241, 1);
    Yuv p = Yuv::flat(321, 241, 126, 128, 128);
    // Chroma column 160 serves luma column 320 alone, the last one. If chroma sizes were rounded
    // down, this column would be lost and the edge would look like the middle.
    for (int y = 0; y < p.ch(); ++y) p.v[static_cast<size_t>(y * p.cw() + p.cw() - 1)] = 240;  // red edge
    upload(p);
    ASSERT_TRUE(view_->chromaTexture(1));
    EXPECT_EQ(view_->chromaTexture(1)->width(), 161u);
    EXPECT_EQ(view_->chromaTexture(1)->height(), 121u);
    const mtl::Float4 edge = shown(320, 120), middle = shown(160, 120);
    EXPECT_GT(edge.x, middle.x + 0.3f) << "the last chroma column reached the picture's right edge";
}

TEST_F(ViewTest, CallbackBufferFollowsSizeAndAngle) {
    make(32, 18, 0);  // fill mode 0 without an aspect ratio: nothing on screen
    // At a quarter turn the buffer's sides are exchanged, so the request for 1280 x 720 gives 720
    // x 1280.
    view_->setAngle(90);
    view_->createOutputBufferWidth(1280, 720);
    CVPixelBufferRef first = view_->renderTarget();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CVPixelBufferGetWidth(first), 720u);
    EXPECT_EQ(CVPixelBufferGetHeight(first), 1280u);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(first), static_cast<OSType>(kCVPixelFormatType_32BGRA));
    view_->createOutputBufferWidth(1280, 720);
    EXPECT_EQ(view_->renderTarget(), first) << "kept while size and angle stay";
    // Counted while the first buffer is alive. The same number after the replacement means that
    // one was made and one was released.
    const std::size_t live = platform::live_pixel_buffer_count();
    view_->setAngle(0);
    view_->createOutputBufferWidth(16, 8);
    ASSERT_NE(view_->renderTarget(), nullptr);
    EXPECT_EQ(CVPixelBufferGetWidth(view_->renderTarget()), 16u);
    EXPECT_EQ(CVPixelBufferGetHeight(view_->renderTarget()), 8u);
    EXPECT_EQ(platform::live_pixel_buffer_count(), live) << "the replaced buffer was released";

    // It holds the whole picture, stretched, even when the screen shows none.
    upload(Yuv::flat(32, 18, 235, 128, 128));
    EXPECT_EQ(view_->counters().callback_passes, 1u);
    CVPixelBufferRef pb = view_->renderTarget();
    ASSERT_EQ(CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pb));
    for (size_t y : {0u, 7u})
        for (size_t x : {0u, 15u}) {
            // Steps by the buffer's own row size, since a pixel buffer may pad its rows beyond
            // width * 4.
            const uint8_t* px = base + y * CVPixelBufferGetBytesPerRow(pb) + x * 4;
            EXPECT_NEAR(px[0], 255, 1);
            EXPECT_NEAR(px[1], 255, 1);
            EXPECT_NEAR(px[2], 255, 1);
            EXPECT_EQ(px[3], 255);
        }
    CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
    // An alpha of 0.25 marks the clear colour, so the screen pass drew nothing at this pixel.
    EXPECT_NEAR(shown(16, 9).w, 0.25f, 0.5f / 255) << "on screen only the clear colour";
}

TEST_F(ViewTest, AViewWithoutUsableBoundsDrawsNothingUntilItHasASize) {
    // The frames a host view without a size hands the output: pictures go
    // on arriving, nothing is drawn and nothing breaks; once the view has a
    // size the next picture is drawn.
    const double nan = std::nan(""), inf = INFINITY;
    // Each frame has a side that is not a number, infinite, negative or zero. In the last one only
    // the height is unusable.
    const platform::Rect frames[] = {{0, 0, nan, nan}, {0, 0, inf, 240}, {0, 0, 320, -inf},
                                     {0, 0, -320, 240}, {0, 0, 0, 0},    {0, 0, 320, 0}};
    for (const platform::Rect& frame : frames) {
        SCOPED_TRACE(::testing::Message() << frame.width << " x " << frame.height);
        // The view starts with a valid 8 x 8 frame, so the bad frame has to replace a usable size
        // and not merely leave one unset.
        make();
        view_->setFrame(frame);
        upload(Yuv::flat(16, 16, 100, 128, 128));
        upload(Yuv::flat(16, 16, 110, 128, 128));
        EXPECT_EQ(view_->counters().draws, 0u);
        EXPECT_FALSE(view_->layer()->lastPresented().texture);
        view_->setFrame({0, 0, 16, 16});
        upload(Yuv::flat(16, 16, 120, 128, 128));
        // Exactly one draw: the two pictures that came while there was no size are not kept and
        // drawn later.
        EXPECT_EQ(view_->counters().draws, 1u);
        EXPECT_EQ(view_->layer()->presentedCount(), 1u);
        view_.reset();
        pump();
    }
}

TEST_F(ViewTest, RedrawsAndTextures) {
    make(16, 16, 1);
    // The device's counters are shared by all views, so the test looks at the increase from here.
    const uint64_t textures = mtl::Device::counters().textures;
    upload(Yuv::flat(16, 16, 100, 128, 128));
    upload(Yuv::flat(16, 16, 110, 128, 128));
    EXPECT_EQ(mtl::Device::counters().textures - textures, 3u) << "Y, U and V once";
    EXPECT_EQ(view_->counters().draws, 2u) << "one draw per upload";
    // Only the width changes, and that alone must replace all three planes.
    upload(Yuv::flat(32, 16, 120, 128, 128));
    EXPECT_EQ(mtl::Device::counters().textures - textures, 6u) << "remade on a size change";
    EXPECT_EQ(view_->textureWidth(), 32);
    EXPECT_EQ(view_->counters().draws, 3u);
}

TEST_F(ViewTest, FirstRenderIsPostedOncePerViewWithTheObserver) {
    std::vector<const void*> observers;
    int posts = 0;
    int token;
    // The address of token identifies the observer for removal. The callback writes to locals of
    // this test, so it has to be removed before the test returns.
    platform::NotificationCenter::default_center().add_observer(
        vur_apple::kFirstRenderNotification, &token, [&](const platform::Notification& n) {
            ++posts;
            observers.push_back(n.user_info.at("objectPointer"));
        });
    make();
    int observer_object;
    view_->setObserver(&observer_object);
    upload(Yuv::flat(8, 8, 81, 90, 240), true);  // not drawn: flag changed
    // Draining the queue first means that a post still waiting there would be counted.
    pump();
    EXPECT_EQ(posts, 0) << "never for a picture that was not drawn";
    // The flag was changed by the picture above, so these three agree with it and are drawn, yet
    // they lead to a single post.
    for (int i = 0; i < 3; ++i) upload(Yuv::flat(8, 8, 81, 90, 240), true);
    pump();
    EXPECT_EQ(posts, 1);
    ASSERT_EQ(observers.size(), 1u);
    EXPECT_EQ(observers[0], &observer_object);
    view_.reset();
    make();  // a second view posts its own
    // A fresh view starts out as SDR, so this SDR picture changes no flag and is drawn at once.
    upload(Yuv::flat(8, 8, 81, 90, 240));
    pump();
    EXPECT_EQ(posts, 2);
    platform::NotificationCenter::default_center().remove_observer(&token);
}

}  // namespace
