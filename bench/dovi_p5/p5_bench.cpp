// Cost of the profile 5 conversion per source frame, beside two references
// measured in the same run: a plain YUV-to-RGB render of the same frame on
// the same Vulkan device (lavapipe), and swscale yuv420p10le -> bgra on the CPU.
//
//   p5_bench [frames per row]      (default 20; the smoke run uses 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>

#include "p5_size.h"
#include "pixelbuffer.h"
#include "placebo_av.h"
#include "platform/machine.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A 10-bit PQ test frame: luma ramp and chroma ramps, as pixel buffer and as
// yuv420p10le / P016 frames.
struct Source {
    int w, h;
    CVPixelBufferRef pb = nullptr;
    AVFrame* yuv = nullptr;   // yuv420p10le
    AVFrame* p016 = nullptr;  // P016, samples in the high bits
    Source(int w_, int h_) : w(w_), h(h_) {
        CVPixelBufferCreate(nullptr, static_cast<size_t>(w), static_cast<size_t>(h),
                            kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr, &pb);
        yuv = av_frame_alloc();
        yuv->format = AV_PIX_FMT_YUV420P10LE, yuv->width = w, yuv->height = h;
        av_frame_get_buffer(yuv, 0);
        p016 = av_frame_alloc();
        p016->format = AV_PIX_FMT_P016LE, p016->width = w, p016->height = h;
        av_frame_get_buffer(p016, 0);
        for (AVFrame* f : {yuv, p016}) {
            f->color_range = AVCOL_RANGE_MPEG;
            f->color_primaries = AVCOL_PRI_BT709;
            f->color_trc = AVCOL_TRC_BT709;
            f->colorspace = AVCOL_SPC_BT709;
        }
        CVPixelBufferLockBaseAddress(pb, 0);
        for (int y = 0; y < h; ++y) {
            auto* a = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 0)) +
                                                  static_cast<size_t>(y) * CVPixelBufferGetBytesPerRowOfPlane(pb, 0));
            auto* b = reinterpret_cast<uint16_t*>(yuv->data[0] + y * yuv->linesize[0]);
            auto* c = reinterpret_cast<uint16_t*>(p016->data[0] + y * p016->linesize[0]);
            for (int x = 0; x < w; ++x) {
                const auto v = static_cast<uint16_t>(64 + (x * 876) / w);
                b[x] = v;
                a[x] = c[x] = static_cast<uint16_t>(v << 6);
            }
        }
        for (int y = 0; y < h / 2; ++y) {
            auto* a = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 1)) +
                                                  static_cast<size_t>(y) * CVPixelBufferGetBytesPerRowOfPlane(pb, 1));
            auto* u = reinterpret_cast<uint16_t*>(yuv->data[1] + y * yuv->linesize[1]);
            auto* v = reinterpret_cast<uint16_t*>(yuv->data[2] + y * yuv->linesize[2]);
            auto* c = reinterpret_cast<uint16_t*>(p016->data[1] + y * p016->linesize[1]);
            for (int x = 0; x < w / 2; ++x) {
                u[x] = static_cast<uint16_t>(300 + (y * 400) / (h / 2));
                v[x] = static_cast<uint16_t>(700 - (x * 400) / (w / 2));
                a[2 * x] = c[2 * x] = static_cast<uint16_t>(u[x] << 6);
                a[2 * x + 1] = c[2 * x + 1] = static_cast<uint16_t>(v[x] << 6);
            }
        }
        CVPixelBufferUnlockBaseAddress(pb, 0);
    }
    ~Source() {
        CVPixelBufferRelease(pb);
        av_frame_free(&yuv);
        av_frame_free(&p016);
    }
};

struct Row {
    double first = 0, mean = 0;
    int ok = 0;
};

void print(const char* what, int w, int h, const char* out, const Row& r, int frames) {
    std::printf("%-30s %5dx%-5d %-16s first %8.1f ms   then %7.1f ms  %6.1f fps  (%d/%d frames)\n", what, w, h, out,
                r.first, r.mean, r.mean > 0 ? 1000.0 / r.mean : 0.0, r.ok, frames);
}

template <typename F>
Row measure(int frames, F once) {
    Row r;
    auto t0 = Clock::now();
    if (once()) ++r.ok;
    r.first = ms_since(t0);
    t0 = Clock::now();
    for (int i = 1; i < frames; ++i)
        if (once()) ++r.ok;
    r.mean = frames > 1 ? ms_since(t0) / (frames - 1) : r.first;
    return r;
}

// The conversion at the default (8-bit) or Apple (10-bit) size.
Row conversion(const Source& s, bool apple, int frames) {
    platform::set_metal_device_name(apple ? "Apple M1" : "");
    const auto size = vur::p5::p5_output_size(s.w, s.h, apple);
    const int bytes = size.ten_bit ? 2 : 1;
    std::vector<uint8_t> planes[3];
    uint8_t* dst[3];
    std::ptrdiff_t pitch[3];
    for (int i = 0; i < 3; ++i) {
        const int pw = i == 0 ? size.width : size.width / 2, ph = i == 0 ? size.height : size.height / 2;
        pitch[i] = pw * bytes;
        planes[i].resize(static_cast<size_t>(pitch[i] * ph));
        dst[i] = planes[i].data();
    }
    return measure(frames, [&] {
        int w, h;
        bool ready = true, eight = false;
        return ConvertHWPixelToYUV420P10LE(s.p016, s.pb, &w, &h, &ready, &eight, dst, pitch) != nullptr;
    });
}

// Plain YUV-to-RGB on the same Vulkan device: upload, render to RGBA8, download.
struct PlainRender {
    pl_log log = nullptr;
    pl_vulkan vk = nullptr;
    pl_renderer rr = nullptr;
    pl_tex in[4] = {};
    pl_tex out = nullptr;
    PlainRender() {
        struct pl_log_params lp = {};
        lp.log_level = PL_LOG_ERR;
        lp.log_cb = pl_log_simple;
        log = pl_log_create(PL_API_VER, &lp);
        struct pl_vulkan_params vp = pl_vulkan_default_params;
        vp.allow_software = true;
        vk = pl_vulkan_create(log, &vp);
        if (vk) rr = pl_renderer_create(log, vk->gpu);
    }
    ~PlainRender() {
        if (!vk) return;
        for (auto& t : in) pl_tex_destroy(vk->gpu, &t);
        pl_tex_destroy(vk->gpu, &out);
        pl_renderer_destroy(&rr);
        pl_vulkan_destroy(&vk);
        pl_log_destroy(&log);
    }
    bool once(const Source& s, std::vector<uint8_t>& rgba) {
        if (!vk) return false;
        pl_gpu gpu = vk->gpu;
        struct pl_frame src {};
        if (!p5_pl_map_avframe(gpu, &src, in, s.p016, false)) return false;
        pl_fmt fmt = pl_find_named_fmt(gpu, "rgba8");
        struct pl_tex_params tp = {};
        tp.w = s.w, tp.h = s.h, tp.format = fmt, tp.renderable = true, tp.host_readable = true;
        if (!fmt || !pl_tex_recreate(gpu, &out, &tp)) {
            p5_pl_unmap_avframe(gpu, &src);
            return false;
        }
        struct pl_frame dst {};
        dst.num_planes = 1;
        dst.planes[0].texture = out;
        dst.planes[0].components = 4;
        for (int i = 0; i < 4; ++i) dst.planes[0].component_mapping[i] = i;
        dst.repr = pl_color_repr_rgb;
        dst.color = pl_color_space_bt709;
        struct pl_render_params params = {};
        params.upscaler = &pl_filter_bilinear;
        params.downscaler = &pl_filter_bilinear;
        const bool ok = pl_render_image(rr, &src, &dst, &params);
        p5_pl_unmap_avframe(gpu, &src);
        if (!ok) return false;
        rgba.resize(static_cast<size_t>(s.w) * s.h * 4);
        struct pl_tex_transfer_params t = {};
        t.tex = out;
        t.ptr = rgba.data();
        t.row_pitch = static_cast<size_t>(s.w) * 4;
        return pl_tex_download(gpu, &t);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    bool all_ok = true;
    PlainRender plain;
    std::printf("profile 5 conversion on Vulkan (lavapipe), %d frames per row\n", frames);
    for (const auto& sz : {std::pair<int, int>{1920, 1080}, std::pair<int, int>{3840, 2160}}) {
        Source s(sz.first, sz.second);
        const auto d = vur::p5::p5_output_size(s.w, s.h, false), a = vur::p5::p5_output_size(s.w, s.h, true);
        char out_d[32], out_a[32];
        std::snprintf(out_d, sizeof out_d, "%dx%d 8-bit", d.width, d.height);
        std::snprintf(out_a, sizeof out_a, "%dx%d 10-bit", a.width, a.height);
        const Row rd = conversion(s, false, frames);
        print("p5 conversion (default)", s.w, s.h, out_d, rd, frames);
        const Row ra = conversion(s, true, frames);
        print("p5 conversion (Apple GPU)", s.w, s.h, out_a, ra, frames);
        std::vector<uint8_t> rgba;
        const Row rp = measure(frames, [&] { return plain.once(s, rgba); });
        print("ref: Vulkan YUV->RGBA8", s.w, s.h, "full size RGBA8", rp, frames);
        std::vector<uint8_t> bgra(static_cast<size_t>(s.w) * s.h * 4);
        SwsContext* sws = sws_getContext(s.w, s.h, AV_PIX_FMT_YUV420P10LE, s.w, s.h, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr);
        const Row rs = measure(frames, [&] {
            uint8_t* dst[1] = {bgra.data()};
            const int pitch[1] = {s.w * 4};
            return sws_scale(sws, s.yuv->data, s.yuv->linesize, 0, s.h, dst, pitch) == s.h;
        });
        sws_freeContext(sws);
        print("ref: swscale 10-bit->bgra CPU", s.w, s.h, "full size BGRA", rs, frames);
        all_ok = all_ok && rd.ok == frames && ra.ok == frames && rp.ok == frames && rs.ok == frames;
    }
    platform::set_metal_device_name("");
    std::printf("%s\n", all_ok ? "all rows complete" : "SOME ROWS FAILED");
    return all_ok ? 0 : 1;
}
