// The device's row path against its per-pixel path, for every kind of draw
// the view makes: 8- and 10-bit three-plane pictures and BGRA pictures; SDR, PQ and HLG layers (half-float,
// and 10-bit RGB on the machines that use it); each fill mode and quarter
// turn; odd picture and drawable sizes down to 1 x 1; a crop; a burnt-in
// subtitle band; and the frame-callback pass into its BGRA buffer. The same
// picture is drawn through the per-pixel path, the row path's vector kernels
// and its portable kernels, and the bytes of the layer's texture and of the
// callback buffer are compared.
//
// Bounds: 1 code value per channel for BGRA8 and RGB10A2 targets, 1/1023 for
// half floats (for values above 2, where one step of a half float is 2/1024
// or more, one step); the clear colour and the covered pixels must be the
// same.
#include "VURAppleMetalVideoView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/main_queue.h"
#include "platform/sysctl.h"

using vur_apple::VURAppleMetalVideoView;
namespace mtl = platform::metal;

namespace {

// A picture with gradients, fine detail, saturated chroma and, in its lower
// fifth, a band of white glyph-like strokes on black as a subtitle leaves it.
struct Picture {
    int w, h, bytes;
    std::vector<uint8_t> y, u, v;
    int cw() const { return (w + 1) / 2; }
    int ch() const { return (h + 1) / 2; }

    static Picture make(int w, int h, int bytes) {
        Picture p{w, h, bytes, {}, {}, {}};
        const int max = bytes == 2 ? 1023 : 255, scale = bytes == 2 ? 4 : 1;
        auto put = [&](std::vector<uint8_t>& plane, std::size_t i, int value) {
            value = std::clamp(value, 0, max);
            if (bytes == 2) {
                const uint16_t s = static_cast<uint16_t>(value);
                std::memcpy(&plane[i * 2], &s, 2);
            } else {
                plane[i] = static_cast<uint8_t>(value);
            }
        };
        if (bytes == 4) {  // one BGRA plane with alpha
            p.y.resize(static_cast<std::size_t>(w * h * 4));
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    uint8_t* px = &p.y[static_cast<std::size_t>((r * w + c) * 4)];
                    const bool band = r >= h * 4 / 5 && c > w / 8 && c < w * 7 / 8;
                    const uint8_t stroke = ((c / 2) % 3 == 0 && r % 5 != 0) ? 255 : 0;
                    px[0] = band ? stroke : static_cast<uint8_t>((c * 255) / std::max(1, w - 1));
                    px[1] = band ? stroke : static_cast<uint8_t>((c * 37 + r * 11) % 256);
                    px[2] = band ? stroke : static_cast<uint8_t>(((c / 3 + r / 2) % 7) * 36);
                    px[3] = static_cast<uint8_t>(255 - (r * 3 + c) % 64);
                }
            return p;
        }
        p.y.resize(static_cast<std::size_t>(w * h * bytes));
        p.u.resize(static_cast<std::size_t>(p.cw() * p.ch() * bytes));
        p.v.resize(p.u.size());
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                int Y = 16 + (c * 219) / std::max(1, w - 1);
                if ((c / 3 + r / 2) % 7 == 0) Y = 235 - Y / 3;  // fine detail
                if (r >= h * 4 / 5 && c > w / 8 && c < w * 7 / 8) Y = ((c / 2) % 3 == 0 && r % 5 != 0) ? 235 : 16;
                put(p.y, static_cast<std::size_t>(r * w + c), Y * scale + (bytes == 2 ? (c + r) % 4 : 0));
            }
        for (int r = 0; r < p.ch(); ++r)
            for (int c = 0; c < p.cw(); ++c) {
                const bool band = r * 2 >= h * 4 / 5;
                const int U = band ? 128 : 16 + (c * 37 + r * 11) % 225, V = band ? 128 : 240 - (c * 13 + r * 29) % 225;
                put(p.u, static_cast<std::size_t>(r * p.cw() + c), U * scale);
                put(p.v, static_cast<std::size_t>(r * p.cw() + c), V * scale);
            }
        return p;
    }
};

// Layer states the view takes.
enum class Layer { SDR, PQ, HLG, HLG_RGB10 };
const char* name(Layer l) {
    switch (l) {
    case Layer::SDR: return "SDR";
    case Layer::PQ: return "PQ";
    case Layer::HLG: return "HLG";
    case Layer::HLG_RGB10: return "HLG on RGB10A2";
    }
    return "?";
}

struct Shot {
    mtl::PixelFormat format = mtl::PixelFormat::Invalid;
    std::size_t w = 0, h = 0, stride = 0;
    std::vector<uint8_t> screen;
    std::vector<uint8_t> callback;  // BGRA8
    std::size_t cb_w = 0, cb_h = 0, cb_stride = 0;
};

struct Case {
    Layer layer;
    int bytes;           // per sample: 1 or 2 (three planes), 4 (one BGRA plane)
    int pw, ph;          // picture
    double dw, dh;       // drawable
    unsigned mode;
    int angle;
    float crop;          // right and bottom crop share
    int cbw, cbh;        // callback buffer (0: none)
};

std::string describe(const Case& c) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s %s %dx%d into %gx%g, mode %u, angle %d, crop %g, callback %dx%d",
                  name(c.layer), c.bytes == 4 ? "BGRA" : c.bytes == 2 ? "10-bit" : "8-bit", c.pw, c.ph, c.dw, c.dh, c.mode, c.angle, c.crop, c.cbw,
                  c.cbh);
    return buf;
}

void pump() {
    platform::main_queue().run_until([] { return platform::main_queue().pending() == 0; }, std::chrono::seconds(5));
}

class RowPathTest : public ::testing::Test {
protected:
    void SetUp() override { platform::main_queue().set_main_thread_here(); }
    void TearDown() override {
        mtl::Device::set_draw_path(mtl::Device::DrawPath::Auto);
        pump();
        platform::set_metal_device_name("");
        platform::sysctl_remove("machdep.cpu.brand_string");
    }

    // Draws each case through every path and checks the bounds.
    void compare(const std::vector<Case>& cases);

    // Draws the case's picture once through `path` in a fresh view.
    Shot draw(const Case& c, const Picture& p, mtl::Device::DrawPath path) {
        const bool p5 = c.layer == Layer::HLG_RGB10;
        platform::set_metal_device_name(p5 ? "Apple M2" : "Apple M1");
        platform::sysctl_set("machdep.cpu.brand_string", p5 ? "Apple M2" : "Apple M1");
        VURAppleMetalVideoView::Ptr view;
        VURAppleMetalVideoView::getNewView(&view);
        EXPECT_TRUE(view);
        if (!view) return {};
        view->setFrame({0, 0, c.dw, c.dh});
        view->setScalingMode(c.mode);
        view->setAspectRatio(static_cast<float>(c.pw) / static_cast<float>(c.ph));
        view->setAngle(c.angle);
        view->setDataOffet(c.crop, c.crop);
        view->setSaturation(1.15f);
        view->setContrast(1.05f);
        view->setBrightness(1.02f);
        const bool hdr = c.layer != Layer::SDR;
        const int bits = c.bytes == 2 ? 10 : 8;
        auto upload = [&] {
            const int bp = p.bytes;
            if (bp == 4) {
                view->renderBuffer(p.y.data(), p.y.size(), static_cast<std::size_t>(p.w) * 4, p.w, p.h, hdr);
                return;
            }
            view->renderI420BufferY(p.y.data(), p.w, p.h, p.w * bp, p.h, p.u.data(), p.cw(), p.ch(), p.cw() * bp,
                                    p.ch(), p.v.data(), p.cw(), p.ch(), p.cw() * bp, p.ch(), bp, p.w, p.h, hdr, bits);
        };
        if (hdr) {
            const int code = c.layer == Layer::PQ ? 6 : 8;
            view->setTransfer_id(c.layer == Layer::PQ ? 1 : 2);
            view->resetMetalWithTransfer(code, true, p5);
            pump();
            upload();  // dropped: the HDR flag changed
            view->resetMetalWithTransfer(code, true, p5);
            pump();
        }
        if (c.cbw > 0) view->createOutputBufferWidth(c.cbw, c.cbh);
        mtl::Device::set_draw_path(path);
        const uint64_t row_draws = mtl::Device::counters().row_draws;
        upload();
        mtl::Device::set_draw_path(mtl::Device::DrawPath::Auto);
        const uint64_t taken = mtl::Device::counters().row_draws - row_draws;
        if (path == mtl::Device::DrawPath::General) {
            EXPECT_EQ(taken, 0u);
        } else {
            EXPECT_EQ(taken, c.cbw > 0 ? 2u : 1u) << "every draw of the view takes the row path";
        }

        Shot s;
        const auto t = view->layer()->lastPresented().texture;
        EXPECT_TRUE(t);
        if (t) {
            s.format = t->pixelFormat(), s.w = t->width(), s.h = t->height(), s.stride = t->bytesPerRow();
            s.screen.assign(t->data(), t->data() + s.stride * s.h);
        }
        if (CVPixelBufferRef pb = view->renderTarget()) {
            EXPECT_EQ(CVPixelBufferLockBaseAddress(pb, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
            s.cb_w = CVPixelBufferGetWidth(pb), s.cb_h = CVPixelBufferGetHeight(pb);
            s.cb_stride = CVPixelBufferGetBytesPerRow(pb);
            const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pb));
            s.callback.assign(base, base + s.cb_stride * s.cb_h);
            CVPixelBufferUnlockBaseAddress(pb, kCVPixelBufferLock_ReadOnly);
        }
        view->cleanAndRelease();
        view.reset();
        pump();
        return s;
    }
};

// Largest difference per channel between two images of one format, in code
// values (BGRA8, RGB10A2) or in value (RGBA16Float).
double largest_difference(mtl::PixelFormat f, std::size_t w, std::size_t h, std::size_t stride,
                          const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double worst = 0;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const uint8_t* pa = a.data() + y * stride + x * mtl::bytes_per_pixel(f);
            const uint8_t* pb = b.data() + y * stride + x * mtl::bytes_per_pixel(f);
            switch (f) {
            case mtl::PixelFormat::BGRA8Unorm:
                for (int k = 0; k < 4; ++k) worst = std::max(worst, std::fabs(double(pa[k]) - pb[k]));
                break;
            case mtl::PixelFormat::RGB10A2Unorm: {
                uint32_t va, vb;
                std::memcpy(&va, pa, 4);
                std::memcpy(&vb, pb, 4);
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::fabs(double((va >> (10 * k)) & 0x3ff) - ((vb >> (10 * k)) & 0x3ff)));
                worst = std::max(worst, std::fabs(double(va >> 30) - (vb >> 30)));
                break;
            }
            case mtl::PixelFormat::RGBA16Float: {
                uint16_t ha[4], hb[4];
                std::memcpy(ha, pa, 8);
                std::memcpy(hb, pb, 8);
                for (int k = 0; k < 4; ++k) {
                    const double va = mtl::half_to_float(ha[k]), vb = mtl::half_to_float(hb[k]);
                    // Above 2 one step of a half float is coarser than 1/1023:
                    // there a difference is counted in steps of 1/1023.
                    const double larger = std::max(std::fabs(va), std::fabs(vb));
                    const double step = larger >= 2 ? std::ldexp(1.0, std::ilogb(larger) - 10) : 0.0;
                    const double d = std::fabs(va - vb);
                    worst = std::max(worst, step > 0 && d <= step ? std::min(d, 1.0 / 1023) : d);
                }
                break;
            }
            default: return 1e9;
            }
        }
    return worst;
}

std::vector<Case> every_draw() {
    std::vector<Case> out;
    const struct {
        Layer layer;
        int bytes;
    } kinds[] = {{Layer::SDR, 1}, {Layer::SDR, 2}, {Layer::PQ, 2},  {Layer::PQ, 1},
                 {Layer::HLG, 2}, {Layer::HLG_RGB10, 2}, {Layer::SDR, 4}, {Layer::PQ, 4}};
    for (const auto& k : kinds) {
        // An odd picture magnified into an odd drawable: every mode and turn.
        for (unsigned mode : {0u, 1u, 2u, 3u})
            for (int angle : {0, 90, 180, 270})
                out.push_back({k.layer, k.bytes, 321, 179, 251, 141, mode, angle, angle == 180 ? 0.02f : 0.0f,
                               angle == 90 ? 179 : 161, angle == 90 ? 321 : 90});
        // A near-1080p picture shrunk (rows read more than 16 texels apart).
        for (unsigned mode : {1u, 2u})
            for (int angle : {0, 90}) out.push_back({k.layer, k.bytes, 1918, 1078, 300, 170, mode, angle, 0, 0, 0});
        // One texel.
        for (unsigned mode : {1u, 3u})
            for (int angle : {0, 270}) out.push_back({k.layer, k.bytes, 1, 1, 37, 21, mode, angle, 0, 1, 1});
    }
    return out;
}

// At its own size (rows read straight from the texture), with the halved
// callback pass.
std::vector<Case> own_size() {
    return {{Layer::SDR, 1, 1918, 1078, 1918, 1078, 1, 0, 0, 959, 539},
            {Layer::PQ, 2, 1918, 1078, 1918, 1078, 1, 90, 0, 539, 959}};
}

void RowPathTest::compare(const std::vector<Case>& cases) {
    double worst8 = 0, worst10 = 0, worst_half = 0, worst_cb = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const Picture p = Picture::make(c.pw, c.ph, c.bytes);
        const Shot general = draw(c, p, mtl::Device::DrawPath::General);
        ASSERT_FALSE(general.screen.empty());
        for (auto path : {mtl::Device::DrawPath::Auto, mtl::Device::DrawPath::Portable}) {
            SCOPED_TRACE(path == mtl::Device::DrawPath::Auto ? "row path, vector kernels where the CPU has them"
                                                             : "row path, portable kernels");
            const Shot row = draw(c, p, path);
            ASSERT_EQ(row.format, general.format);
            ASSERT_EQ(row.w, general.w);
            ASSERT_EQ(row.h, general.h);
            const double d = largest_difference(row.format, row.w, row.h, row.stride, general.screen, row.screen);
            switch (row.format) {
            case mtl::PixelFormat::BGRA8Unorm:
                EXPECT_LE(d, 1.0);
                worst8 = std::max(worst8, d);
                break;
            case mtl::PixelFormat::RGB10A2Unorm:
                EXPECT_LE(d, 1.0);
                worst10 = std::max(worst10, d);
                break;
            default:
                EXPECT_LE(d, 1.0 / 1023);
                worst_half = std::max(worst_half, d);
                break;
            }
            ASSERT_EQ(row.callback.size(), general.callback.size());
            if (!row.callback.empty()) {
                const double dc = largest_difference(mtl::PixelFormat::BGRA8Unorm, row.cb_w, row.cb_h, row.cb_stride,
                                                     general.callback, row.callback);
                EXPECT_LE(dc, 1.0);
                worst_cb = std::max(worst_cb, dc);
            }
        }
    }
    std::printf("row path vs per-pixel path, largest difference: BGRA8 %g, RGB10A2 %g (10-bit codes), "
                "half float %g (1/1023 = %g), callback BGRA8 %g\n",
                worst8, worst10, worst_half, 1.0 / 1023, worst_cb);
}

TEST_F(RowPathTest, EveryModeTurnLayerAndPictureKind) { compare(every_draw()); }

TEST_F(RowPathTest, PicturesAtTheirOwnSize) { compare(own_size()); }

}  // namespace
