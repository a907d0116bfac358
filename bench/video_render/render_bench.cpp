// Time per frame of the video view on the CPU GPU, beside swscale's
// conversion of the same frame in the same run.
//
//   video_render_bench [frames per row] [only rows containing this text]
//
// Rows: I420 8-bit into a BGRA8 layer (saturation 1.2, contrast 1.1,
// brightness 1.05); 10-bit samples into an RGBA16Float layer (HDR, PQ or
// HLG); at 1920x1080 (also with the 960x540 callback pass) and 3840x2160;
// with 1 thread and with the default pool. "cpu ms" is the process's CPU
// time per frame, summed over every thread that drew, so it depends far less
// on how busy the machine is than "wall ms", the elapsed time; both are the
// median over the frames. swscale runs on
// one thread: fast bilinear, and bilinear with full chroma interpolation
// and accurate rounding (10-bit input to rgba64le). Nothing is asserted.
#include <time.h>

#include <algorithm>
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

double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The middle of the per-frame figures: a neighbour's burst on a shared
// machine moves it less than it moves the mean.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Frame {
    int w, h, bytes;
    std::vector<uint8_t> y, u, v;
};

Frame make_frame(int W, int H, int bytes) {
    Frame f{W, H, bytes, {}, {}, {}};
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

struct Times {
    double wall, cpu;  // ms per frame, medians
};

// hdr_code: 0 SDR, else the layer's transfer code (6 PQ, 8 HLG).
Times view_ms(const Frame& f, int hdr_code, bool callback, unsigned workers, int frames) {
    platform::metal::Device::set_worker_count(workers);
    VURAppleMetalVideoView::Ptr view;
    VURAppleMetalVideoView::getNewView(&view);
    view->setFrame({0, 0, static_cast<double>(f.w), static_cast<double>(f.h)});
    view->setScalingMode(1);
    view->setSaturation(1.2f);
    view->setContrast(1.1f);
    view->setBrightness(1.05f);
    const bool hdr = hdr_code != 0;
    if (hdr) {
        view->setTransfer_id(hdr_code == 8 ? 2 : 1);
        view->resetMetalWithTransfer(hdr_code, true, false);
        platform::main_queue().drain();
    }
    if (callback) view->createOutputBufferWidth(f.w / 2, f.h / 2);
    const int bp = f.bytes, W = f.w, H = f.h, cw = W / 2, ch = H / 2;
    auto upload = [&] {
        view->renderI420BufferY(f.y.data(), W, H, W * bp, H, f.u.data(), cw, ch, cw * bp, ch, f.v.data(), cw, ch,
                                cw * bp, ch, bp, W, H, hdr, bp == 2 ? 10 : 8);
    };
    upload();  // set-up: pipelines, textures (and the dropped first HDR picture)
    upload();
    std::vector<double> cpu(static_cast<size_t>(frames)), wall(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const double c0 = cpu_ms();
        const auto t0 = clk::now();
        upload();
        wall[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
        cpu[static_cast<size_t>(i)] = cpu_ms() - c0;
    }
    view->cleanAndRelease();
    return {median(wall), median(cpu)};
}

// swscale converting the same frame (one thread), CPU ms per frame.
double sws_ms(const Frame& f, AVPixelFormat out_format, int flags, int frames) {
    const AVPixelFormat in = f.bytes == 2 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    SwsContext* s = sws_getContext(f.w, f.h, in, f.w, f.h, out_format, flags, nullptr, nullptr, nullptr);
    const int out_bpp = out_format == AV_PIX_FMT_RGBA64LE ? 8 : 4;
    std::vector<uint8_t> out(static_cast<size_t>(f.w) * f.h * out_bpp);
    const uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
    const int stride[3] = {f.w * f.bytes, f.w / 2 * f.bytes, f.w / 2 * f.bytes};
    uint8_t* dst[1] = {out.data()};
    const int dstride[1] = {f.w * out_bpp};
    sws_scale(s, src, stride, 0, f.h, dst, dstride);
    std::vector<double> cpu(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const double c0 = cpu_ms();
        sws_scale(s, src, stride, 0, f.h, dst, dstride);
        cpu[static_cast<size_t>(i)] = cpu_ms() - c0;
    }
    sws_freeContext(s);
    return median(cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    platform::main_queue().set_main_thread_here();
    const unsigned all = [] {
        platform::metal::Device::set_worker_count(0);
        return platform::metal::Device::worker_count();
    }();
    std::printf("kernels: %s; default workers (caller included): %u\n",
                platform::metal::Device::vector_kernels() ? "AVX2" : "portable", all);
    std::printf("%-58s %8s %8s   %-34s %8s %8s\n", "view row", "cpu ms", "wall ms", "swscale, same frame, 1 thread",
                "fast", "interp");
    struct Row {
        const char* what;
        int w, h, bytes, hdr_code;
        bool callback;
    } const rows[] = {
        {"1080p I420 8-bit -> BGRA8, s 1.2 c 1.1 b 1.05", 1920, 1080, 1, 0, false},
        {"1080p I420 8-bit -> BGRA8 + 960x540 callback pass", 1920, 1080, 1, 0, true},
        {"1080p 10-bit PQ -> RGBA16Float", 1920, 1080, 2, 6, false},
        {"1080p 10-bit PQ -> RGBA16Float + 960x540 callback pass", 1920, 1080, 2, 6, true},
        {"4K I420 8-bit -> BGRA8", 3840, 2160, 1, 0, false},
        {"4K 10-bit PQ -> RGBA16Float", 3840, 2160, 2, 6, false},
        {"4K 10-bit HLG -> RGBA16Float", 3840, 2160, 2, 8, false},
    };
    const char* only = argc > 2 ? argv[2] : nullptr;
    for (const Row& r : rows) {
        if (only != nullptr && std::strstr(r.what, only) == nullptr) continue;
        const Frame f = make_frame(r.w, r.h, r.bytes);
        const int n = r.w > 1920 ? std::max(1, frames / 2) : frames;
        // swscale: fast bilinear, then with full chroma interpolation (to
        // rgba64le for 10-bit input).
        const AVPixelFormat out = r.bytes == 2 ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_BGRA;
        const double fast = sws_ms(f, out, SWS_FAST_BILINEAR, n);
        const double interp = sws_ms(f, out, SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND, n);
        for (unsigned workers : {1u, all}) {
            const Times t = view_ms(f, r.hdr_code, r.callback, workers, n);
            char what[96];
            std::snprintf(what, sizeof what, "%s, %u thread%s", r.what, workers, workers == 1 ? "" : "s");
            std::printf("%-58s %8.2f %8.2f   %-34s %8.2f %8.2f\n", what, t.cpu, t.wall,
                        r.bytes == 2 ? "yuv420p10le->rgba64le" : "yuv420p->bgra", fast, interp);
            std::fflush(stdout);
        }
    }
    platform::metal::Device::set_worker_count(0);
    return 0;
}
