// Time per 1080p frame of the video view on the CPU GPU, beside swscale's
// conversion of the same frame to BGRA in the same run.
//
//   video_render_bench [frames per row]
//
// Rows: I420 8-bit into a 1920x1080 BGRA8 layer (saturation 1.2, contrast
// 1.1, brightness 1.05); 10-bit samples into an RGBA16Float layer (HDR, PQ);
// each without and with the 960x540 callback pass; with 1 worker and with
// all workers. Nothing is asserted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "VURAppleMetalVideoView.h"
#include "platform/main_queue.h"

using vur_apple::VURAppleMetalVideoView;
using clk = std::chrono::steady_clock;

namespace {

constexpr int W = 1920, H = 1080;

struct Frame {
    int bytes;
    std::vector<uint8_t> y, u, v;
};

Frame make_frame(int bytes) {
    Frame f{bytes, {}, {}, {}};
    f.y.resize(static_cast<size_t>(W * H * bytes));
    f.u.resize(static_cast<size_t>(W / 2 * H / 2 * bytes));
    f.v.resize(f.u.size());
    const int max = bytes == 2 ? 1023 : 255;
    auto put = [&](std::vector<uint8_t>& p, size_t i, int value) {
        if (bytes == 2) {
            const uint16_t s = static_cast<uint16_t>(value);
            std::memcpy(&p[i * 2], &s, 2);
        } else {
            p[i] = static_cast<uint8_t>(value);
        }
    };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) put(f.y, static_cast<size_t>(y * W + x), (x * 7 + y * 3) % (max + 1));
    for (size_t i = 0; i < f.u.size() / static_cast<size_t>(bytes); ++i) {
        put(f.u, i, static_cast<int>(i * 5 % static_cast<size_t>(max + 1)));
        put(f.v, i, static_cast<int>(i * 11 % static_cast<size_t>(max + 1)));
    }
    return f;
}

double view_ms(const Frame& f, bool hdr, bool callback, unsigned workers, int frames) {
    platform::metal::Device::set_worker_count(workers);
    VURAppleMetalVideoView::Ptr view;
    VURAppleMetalVideoView::getNewView(&view);
    view->setFrame({0, 0, W, H});
    view->setScalingMode(1);
    view->setSaturation(1.2f);
    view->setContrast(1.1f);
    view->setBrightness(1.05f);
    if (hdr) {
        view->setTransfer_id(1);
        view->resetMetalWithTransfer(6, true, false);
        platform::main_queue().drain();
    }
    if (callback) view->createOutputBufferWidth(W / 2, H / 2);
    const int bp = f.bytes, cw = W / 2, ch = H / 2;
    auto upload = [&] {
        view->renderI420BufferY(f.y.data(), W, H, W * bp, H, f.u.data(), cw, ch, cw * bp, ch, f.v.data(), cw, ch,
                                cw * bp, ch, bp, W, H, hdr, bp == 2 ? 10 : 8);
    };
    upload();  // set-up: pipelines, textures (and the dropped first HDR picture)
    upload();
    const auto t0 = clk::now();
    for (int i = 0; i < frames; ++i) upload();
    const double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count() / frames;
    view->cleanAndRelease();
    return ms;
}

double sws_ms(const Frame& f, int frames) {
    const AVPixelFormat in = f.bytes == 2 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    SwsContext* s = sws_getContext(W, H, in, W, H, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(W * H * 4));
    const uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int stride[3] = {W * f.bytes, W / 2 * f.bytes, W / 2 * f.bytes};
    uint8_t* dst[1] = {out.data()};
    const int dstride[1] = {W * 4};
    sws_scale(s, src, stride, 0, H, dst, dstride);
    const auto t0 = clk::now();
    for (int i = 0; i < frames; ++i) sws_scale(s, src, stride, 0, H, dst, dstride);
    const double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count() / frames;
    sws_freeContext(s);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    platform::main_queue().set_main_thread_here();
    const Frame f8 = make_frame(1), f10 = make_frame(2);
    const double sws8 = sws_ms(f8, frames), sws10 = sws_ms(f10, frames);
    const unsigned all = [] {
        platform::metal::Device::set_worker_count(0);
        return platform::metal::Device::worker_count();
    }();
    std::printf("%-60s %9s %7s   %-26s %9s\n", "row (1920x1080)", "ms/frame", "fps", "reference, same frame",
                "ms/frame");
    struct Row {
        const char* what;
        const Frame* f;
        bool hdr, callback;
    } const rows[] = {
        {"I420 8-bit -> BGRA8, s 1.2 c 1.1 b 1.05", &f8, false, false},
        {"I420 8-bit -> BGRA8 + 960x540 callback pass", &f8, false, true},
        {"10-bit (R16) -> RGBA16Float, HDR code 6", &f10, true, false},
        {"10-bit (R16) -> RGBA16Float + 960x540 callback pass", &f10, true, true},
    };
    for (unsigned workers : {1u, all}) {
        for (const Row& r : rows) {
            const double ms = view_ms(*r.f, r.hdr, r.callback, workers, frames);
            char what[96];
            std::snprintf(what, sizeof what, "%s, %u worker%s", r.what, workers, workers == 1 ? "" : "s");
            std::printf("%-60s %9.2f %7.1f   %-26s %9.2f\n", what, ms, 1000.0 / ms,
                        r.f->bytes == 2 ? "sws yuv420p10le->bgra" : "sws yuv420p->bgra", r.f->bytes == 2 ? sws10 : sws8);
            std::fflush(stdout);
        }
    }
    platform::metal::Device::set_worker_count(0);
    return 0;
}
