/*
 * Turns an 8- or 10-bit bi-planar 4:2:0 pixel buffer into a smaller three-plane image in the
 * caller's memory, rendering with libplacebo on FFmpeg's Vulkan device. The path is: VideoToolbox
 * scales into a kept buffer, its planes are copied to a P016 frame, the decoded frame's side data
 * and colour are attached, libplacebo renders to target textures, and these are downloaded and
 * copied out. One global state, built on first use, serves the conversions; g_mutex lets one run
 * at a time and guards the counters. The returned frame belongs to that state and is changed by
 * later conversions.
 */
#include "pixelbuffer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
#include <libavutil/log.h>
}
#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>

#include "p5_size.h"
#include "placebo_av.h"
#include "platform/machine.h"
#include "platform/videotoolbox.h"
#include "vur/stdout_line.h"

namespace vur::p5 {
namespace {

using Clock = std::chrono::steady_clock;

// After a failed creation, calls inside this interval return null at once instead of trying to
// open the device for each picture.
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr uint64_t kPollNs = 100'000'000;  // 100 ms
constexpr auto kDownloadBound = std::chrono::seconds(5);

// Kept per thread, so a conversion reports to the logger of the thread that runs it. With no
// P5LogScope open on that thread the message is dropped.
thread_local LogFn t_log_fn = nullptr;
thread_local void* t_log_opaque = nullptr;

void log_line(LogLevel level, const char* text) {
    if (t_log_fn != nullptr) t_log_fn(t_log_opaque, level, text);
}

struct State {
    int ready = 0;
    AVBufferRef* device = nullptr;  // FFmpeg's Vulkan device
    pl_log log = nullptr;
    pl_vulkan vk = nullptr;
    pl_gpu gpu = nullptr;
    pl_renderer renderer = nullptr;
    pl_tex tex_in[4] = {};
    pl_tex tex_out[4] = {};
    pl_buf staging[3] = {};  // host-mapped download buffers
    VTPixelTransferSessionRef transfer = nullptr;

    // Kept for the current output size and depth.
    CVPixelBufferRef scaled = nullptr;
    AVFrame* p016 = nullptr;    // intermediate frame, its image kept
    AVFrame* result = nullptr;  // description of the result, no image
    int w = 0, h = 0;
    // The source's own pixel format: scaling changes the size but not the sample layout, so this
    // tells copy_planes whether samples are 8 or 16 bits wide.
    OSType scaled_format = 0;
    bool ten_bit = false;
};

std::mutex g_mutex;             // creation and every conversion
State* g_state = nullptr;       // never freed
Clock::time_point g_next_attempt{};
bool g_failed_before = false;
ConvertCounters g_counters;
// While set, download treats finished buffers as still busy, so it runs into its deadline.
std::atomic<bool> g_stall{false};
std::atomic<bool> g_apply_dovi{true};

// Every message of libplacebo, whatever its level, on standard output.
void pl_av_log(void*, enum pl_log_level, const char* msg) { vur::stdout_print("***** placebo %s.\n", msg); }

// libplacebo's level from FFmpeg's current one.
enum pl_log_level placebo_level() {
    // FFmpeg's info level, 32, is above 23 and gives PL_LOG_WARN, while verbose, 40, gives
    // PL_LOG_INFO. The level is read when the state is created.
    const int l = av_log_get_level();
    if (l > 55) return PL_LOG_TRACE;
    if (l > 47) return PL_LOG_DEBUG;
    if (l > 39) return PL_LOG_INFO;
    if (l > 23) return PL_LOG_WARN;
    if (l > 15) return PL_LOG_ERR;
    if (l >= 8) return PL_LOG_FATAL;
    return PL_LOG_NONE;
}

// Creates the state; false (and everything released) on failure.
bool create_state(bool* vulkan_ready) {
    ++g_counters.creation_attempts;
    AVBufferRef* device = nullptr;
    // This is the one failure that clears *vulkan_ready; the converter passes that on, so its
    // caller can tell a missing Vulkan device from the other causes of a null result.
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0 || device == nullptr) {
        std::fputs("Failed to create specified HW device.\n", stderr);
        *vulkan_ready = false;
        return false;
    }
    auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
    auto* vkctx = hw != nullptr ? static_cast<AVVulkanDeviceContext*>(hw->hwctx) : nullptr;
    if (vkctx == nullptr) {
        std::fputs("无法获取 Vulkan 设备上下文\n", stderr);
        av_buffer_unref(&device);
        return false;
    }
    auto* s = new State;
    // The state takes over this reference. libplacebo works on FFmpeg's device instead of making
    // its own, so the device has to live as long as the imported objects.
    s->device = device;
    struct pl_log_params log_params = {};
    log_params.log_cb = pl_av_log;
    log_params.log_priv = s;
    log_params.log_level = placebo_level();
    s->log = pl_log_create(PL_API_VER, &log_params);
    struct pl_vulkan_import_params import = {};
    import.instance = vkctx->inst;
    import.get_proc_addr = vkctx->get_proc_addr;
    import.phys_device = vkctx->phys_dev;
    import.device = vkctx->act_dev;
    import.extensions = vkctx->enabled_dev_extensions;
    import.num_extensions = vkctx->nb_enabled_dev_extensions;
    import.queue_graphics = {static_cast<uint32_t>(vkctx->queue_family_index),
                             static_cast<uint32_t>(vkctx->nb_graphics_queues)};
    import.queue_compute = {static_cast<uint32_t>(vkctx->queue_family_comp_index),
                            static_cast<uint32_t>(vkctx->nb_comp_queues)};
    import.queue_transfer = {static_cast<uint32_t>(vkctx->queue_family_tx_index),
                             static_cast<uint32_t>(vkctx->nb_tx_queues)};
    import.features = &vkctx->device_features;
    import.max_api_version = VK_API_VERSION_1_2;
    s->vk = pl_vulkan_import(s->log, &import);
    // Nothing has been published yet, so the log, the device reference and the state are released
    // here, and g_state stays null for a later attempt.
    if (s->vk == nullptr) {
        log_line(LogLevel::Error, "profile 5: the Vulkan device could not be imported");
        pl_log_destroy(&s->log);
        av_buffer_unref(&s->device);
        delete s;
        return false;
    }
    s->gpu = s->vk->gpu;
    s->renderer = pl_renderer_create(s->log, s->gpu);
    VTPixelTransferSessionCreate(nullptr, &s->transfer);
    s->ready = 1;
    // Set only once the import has succeeded; from here on the converter skips creation.
    g_state = s;
    ++g_counters.states;
    return true;
}

// Remakes the kept buffers and frames for a new size, depth or source format.
bool prepare(State* s, int w, int h, bool ten_bit, OSType format) {
    // The source format is compared too: a stream that changes from 8 to 10 bits at the same size
    // needs a new scaled buffer, although the output may stay the same.
    if (s->scaled != nullptr && s->w == w && s->h == h && s->ten_bit == ten_bit && s->scaled_format == format)
        return true;
    CVPixelBufferRelease(s->scaled);
    // A null pointer makes the test above fail on the next call, so a failed creation is tried
    // again and not taken for a match.
    s->scaled = nullptr;
    if (CVPixelBufferCreate(nullptr, static_cast<size_t>(w), static_cast<size_t>(h), format, nullptr, &s->scaled) !=
        kCVReturnSuccess) {
        char line[96];
        std::snprintf(line, sizeof line, "CVPixelBufferCreate failed for %dx%d", w, h);
        log_line(LogLevel::Error, line);
        return false;
    }
    ++g_counters.pixel_buffers;
    if (s->p016 == nullptr) {
        s->p016 = av_frame_alloc();
        s->result = av_frame_alloc();
        g_counters.frames += 2;
    }
    // Unreferencing drops the old image and also resets the frame's fields, so format and size
    // must be set after it and before the new image is allocated.
    av_frame_unref(s->p016);
    s->p016->format = AV_PIX_FMT_P016LE;
    s->p016->width = w;
    s->p016->height = h;
    if (av_frame_get_buffer(s->p016, 1) < 0) {
        // The scaled buffer already has the new size, but the P016 frame has no image. Dropping
        // the buffer forces the next call to rebuild both.
        CVPixelBufferRelease(s->scaled);
        s->scaled = nullptr;
        return false;
    }
    ++g_counters.images;
    // This frame gets no image buffers. render derives its target from these values: full range in
    // both cases, with BT.2020 and HLG for 10-bit output and BT.709 for 8-bit.
    AVFrame* r = s->result;
    r->format = ten_bit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    r->width = w;
    r->height = h;
    r->color_range = AVCOL_RANGE_JPEG;
    r->color_primaries = ten_bit ? AVCOL_PRI_BT2020 : AVCOL_PRI_BT709;
    r->color_trc = ten_bit ? AVCOL_TRC_ARIB_STD_B67 : AVCOL_TRC_BT709;
    r->colorspace = ten_bit ? AVCOL_SPC_BT2020_NCL : AVCOL_SPC_BT709;
    s->w = w, s->h = h, s->ten_bit = ten_bit, s->scaled_format = format;
    return true;
}

// Copies the scaled buffer's planes into the P016 frame: 16-bit samples as
// they are, 8-bit ones widened (x 256).
void copy_planes(State* s) {
    CVPixelBufferLockBaseAddress(s->scaled, kCVPixelBufferLock_ReadOnly);
    const bool wide = s->scaled_format == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    for (int p = 0; p < 2; ++p) {
        const auto* src = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(s->scaled, p));
        const size_t src_pitch = CVPixelBufferGetBytesPerRowOfPlane(s->scaled, p);
        // The second plane has half the rows but as many samples per row as the first, because Cb
        // and Cr are interleaved: a width of 1920 gives 960 pairs, again 1920 samples. One row
        // length therefore serves both planes.
        const int rows = p == 0 ? s->h : s->h / 2;
        for (int y = 0; y < rows; ++y) {
            const uint8_t* in = src + static_cast<size_t>(y) * src_pitch;
            auto* out = s->p016->data[p] + static_cast<size_t>(y) * static_cast<size_t>(s->p016->linesize[p]);
            if (wide) {
                std::memcpy(out, in, static_cast<size_t>(2 * s->w));
            } else {
                for (int x = 0; x < s->w; ++x) {
                    // P016 is little-endian, so the sample goes into the high byte: 0x80 becomes
                    // 0x8000.
                    out[2 * x] = 0;
                    out[2 * x + 1] = in[x];
                }
            }
        }
    }
    CVPixelBufferUnlockBaseAddress(s->scaled, kCVPixelBufferLock_ReadOnly);
}

// The decoded frame's side data (as new references) and colour properties.
bool take_side_data_and_colour(State* s, const AVFrame* frame) {
    // The P016 frame is kept between calls and still carries the previous picture's side data,
    // which must go first or old metadata would be applied to this picture.
    AVFrame* f = s->p016;
    while (f->nb_side_data > 0) av_frame_remove_side_data(f, f->side_data[f->nb_side_data - 1]->type);
    if (frame != nullptr) {
        for (int i = 0; i < frame->nb_side_data; ++i) {
            const AVFrameSideData* sd = frame->side_data[i];
            // The new reference shares the bytes with the decoded frame. Once attached it belongs
            // to the P016 frame; if attaching fails it is still ours and is dropped below. Entries
            // without a buffer are skipped.
            AVBufferRef* ref = sd->buf != nullptr ? av_buffer_ref(sd->buf) : nullptr;
            if (ref == nullptr) continue;
            if (av_frame_new_side_data_from_buf(f, sd->type, ref) == nullptr) {
                av_buffer_unref(&ref);
                return false;
            }
        }
        f->color_range = frame->color_range;
        f->color_primaries = frame->color_primaries;
        f->color_trc = frame->color_trc;
        f->colorspace = frame->colorspace;
        f->chroma_location = frame->chroma_location;
    } else {
        // Without a decoded frame, the picture is taken as limited range with its other colour
        // properties unspecified.
        f->color_range = AVCOL_RANGE_MPEG;
        f->color_primaries = AVCOL_PRI_UNSPECIFIED;
        f->color_trc = AVCOL_TRC_UNSPECIFIED;
        f->colorspace = AVCOL_SPC_UNSPECIFIED;
    }
    return true;
}

// A texture that libplacebo could reuse keeps its pointer, so only slots whose pointer changed to
// a non-null value are counted.
void count_new_textures(const pl_tex (&before)[4], const pl_tex (&after)[4]) {
    for (int i = 0; i < 4; ++i)
        if (after[i] != nullptr && after[i] != before[i]) ++g_counters.textures;
}

bool render(State* s) {
    const pl_tex in_before[4] = {s->tex_in[0], s->tex_in[1], s->tex_in[2], s->tex_in[3]};
    const pl_tex out_before[4] = {s->tex_out[0], s->tex_out[1], s->tex_out[2], s->tex_out[3]};
    struct pl_frame src {};
    // Once the mapping succeeds, each exit below has to unmap src, including the early error
    // returns.
    if (!p5_pl_map_avframe(s->gpu, &src, s->tex_in, s->p016, g_apply_dovi.load())) {
        log_line(LogLevel::Error, "profile 5: the frame could not be uploaded");
        return false;
    }
    count_new_textures(in_before, s->tex_in);

    struct pl_frame dst {};
    p5_pl_frame_from_avframe(&dst, s->result);
    struct pl_plane_data data[4] = {};
    struct pl_bit_encoding bits {};
    const auto fmt = static_cast<enum AVPixelFormat>(s->result->format);
    const int planes = p5_pl_plane_data_from_pixfmt(data, &bits, fmt);
    if (planes != 3 || dst.num_planes != 3) {
        p5_pl_unmap_avframe(s->gpu, &src);
        log_line(LogLevel::Error, "profile 5: unexpected plane count of the result");
        return false;
    }
    for (int i = 0; i < planes; ++i) {
        // Chroma planes are half size in both directions, rounded up; a 1728 x 992 picture has 864
        // x 496 chroma.
        data[i].width = i == 0 ? s->w : (s->w + 1) / 2;
        data[i].height = i == 0 ? s->h : (s->h + 1) / 2;
        if (!pl_recreate_plane(s->gpu, &dst.planes[i], &s->tex_out[i], &data[i])) {
            p5_pl_unmap_avframe(s->gpu, &src);
            log_line(LogLevel::Error, "profile 5: the target textures could not be made");
            return false;
        }
    }
    count_new_textures(out_before, s->tex_out);
    // The samples hold exactly the result format's bits (10 in 16, no shift).
    dst.repr.bits = bits;
    // For 10-bit output the target colour is set outright to BT.2020 with HLG; 8-bit output keeps
    // what was mapped from the result frame.
    if (s->ten_bit) {
        dst.color.primaries = PL_COLOR_PRIM_BT_2020;
        dst.color.transfer = PL_COLOR_TRC_HLG;
    }

    // Starts from zeros and not from libplacebo's default parameters, so options not named below
    // stay zero or null.
    struct pl_render_params params = {};
    params.upscaler = &pl_filter_bilinear;
    params.downscaler = &pl_filter_bilinear;
    params.lut_entries = 256;
    params.blend_against_tiles = true;
    params.tile_colors[0][0] = params.tile_colors[0][1] = params.tile_colors[0][2] = 0.93f;
    params.tile_colors[1][0] = params.tile_colors[1][1] = params.tile_colors[1][2] = 0.87f;
    params.tile_size = 32;
    params.skip_anti_aliasing = true;
    params.polar_cutoff = 0;
    params.skip_caching_single_frame = true;
    params.disable_builtin_scalers = true;
    params.force_low_bit_depth_fbos = true;
#if PL_API_VER >= 337
    params.correct_subpixel_offsets = true;
#endif
#if PL_API_VER >= 225
    params.disable_dither_gamma_correction = true;
#endif
    const bool ok = pl_render_image(s->renderer, &src, &dst, &params);
    // Unmapped before the result is looked at, so success and failure both release the source.
    p5_pl_unmap_avframe(s->gpu, &src);
    if (!ok) log_line(LogLevel::Error, "profile 5: rendering failed");
    return ok;
}

// Downloads the three target planes into the state's host-mapped buffers,
// waiting a bounded time, then copies them into `dst` at its pitches. The GPU
// never writes into the caller's memory, so a download given up can land
// later without harm.
bool download(State* s, uint8_t* const dst[3], const std::ptrdiff_t pitch[3]) {
    const size_t bytes = s->ten_bit ? 2 : 1;
    size_t row[3], rows[3];
    for (int i = 0; i < 3; ++i) {
        // Staging rows are packed without padding: at 1728 x 992 in 10-bit, a luma row is 3456
        // bytes and a chroma row 1728.
        row[i] = static_cast<size_t>(i == 0 ? s->w : (s->w + 1) / 2) * bytes;
        rows[i] = static_cast<size_t>(i == 0 ? s->h : (s->h + 1) / 2);
        struct pl_buf_params bp = {};
        bp.size = row[i] * rows[i];
        bp.host_mapped = true;
        const pl_buf before = s->staging[i];
        if (!pl_buf_recreate(s->gpu, &s->staging[i], &bp)) {
            log_line(LogLevel::Error, "profile 5: download buffers could not be made");
            return false;
        }
        // New staging buffers are added to the same counter as new textures.
        if (s->staging[i] != before) ++g_counters.textures;
        struct pl_tex_transfer_params t = {};
        t.tex = s->tex_out[i];
        t.buf = s->staging[i];
        t.row_pitch = row[i];
        if (!pl_tex_download(s->gpu, &t)) {
            log_line(LogLevel::Error, "profile 5: download failed");
            return false;
        }
    }
    // Submits the queued downloads, so the GPU works on them while the loop below waits.
    pl_gpu_flush(s->gpu);
    // One deadline is shared by the three planes, so the wait is bounded as a whole and not per
    // plane.
    const auto deadline = Clock::now() + kDownloadBound;
    for (int i = 0; i < 3; ++i) {
        for (;;) {
            // Returns true while the buffer is still in use, after waiting at most 100 ms, so the
            // deadline is looked at regularly.
            const bool busy = pl_buf_poll(s->gpu, s->staging[i], kPollNs);
            if (!busy && !g_stall.load()) break;
            if (Clock::now() >= deadline) {
                log_line(LogLevel::Error, "profile 5 download timed out");
                return false;
            }
            // A finished buffer makes the poll return at once; the sleep keeps a simulated stall
            // from spinning.
            if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Copying begins only when the three downloads are complete, so a timeout leaves the caller's
    // planes untouched. Only the picture's bytes in each row are written, not the padding.
    for (int i = 0; i < 3; ++i) {
        const uint8_t* src = s->staging[i]->data;
        for (size_t y = 0; y < rows[i]; ++y)
            std::memcpy(dst[i] + static_cast<std::ptrdiff_t>(y) * pitch[i], src + y * row[i], row[i]);
    }
    return true;
}

}  // namespace

// Saves the thread's current logger and the destructor puts it back, so scopes can nest. A scope
// must end on the thread that opened it, in reverse order of opening.
P5LogScope::P5LogScope(LogFn fn, void* opaque) : prev_fn_(t_log_fn), prev_opaque_(t_log_opaque) {
    t_log_fn = fn;
    t_log_opaque = opaque;
}

P5LogScope::~P5LogScope() {
    t_log_fn = prev_fn_;
    t_log_opaque = prev_opaque_;
}

ConvertCounters convert_counters() {
    // Waits for a running conversion to finish, which can include its download wait.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_counters;
}

void set_stall_downloads_for_test(bool on) { g_stall.store(on); }
void set_apply_dovi(bool on) { g_apply_dovi.store(on); }

}  // namespace vur::p5

using namespace vur::p5;

// The caller must size dst beforehand for the dimensions p5_output_size gives, since width and
// height are reported by the same call that fills the planes. Null means that no picture was
// delivered.
const AVFrame* ConvertHWPixelToYUV420P10LE(const AVFrame* frame, CVPixelBufferRef pixbuf, int* width, int* height,
                                           bool* vulkan_ready, bool* is_8bit, uint8_t* const dst[3],
                                           const std::ptrdiff_t pitch[3]) {
    if (pixbuf == nullptr || dst == nullptr || pitch == nullptr) return nullptr;
    const OSType format = CVPixelBufferGetPixelFormatType(pixbuf);
    if (format != kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange &&
        format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
        return nullptr;
    // Held to the end of the call, because the state's buffers, textures and frames are reused by
    // the next conversion.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_state == nullptr) {
        if (g_failed_before && Clock::now() < g_next_attempt) return nullptr;
        bool ready = true;
        if (!create_state(&ready)) {
            g_failed_before = true;
            g_next_attempt = Clock::now() + kRetryInterval;
            if (!ready && vulkan_ready != nullptr) *vulkan_ready = false;
            return nullptr;
        }
    }
    State* s = g_state;
    const OutputSize size = p5_output_size(static_cast<int>(CVPixelBufferGetWidth(pixbuf)),
                                           static_cast<int>(CVPixelBufferGetHeight(pixbuf)),
                                           is_apple_gpu(platform::metal_device_name().c_str()));
    if (size.width == 0) return nullptr;
    // is_8bit is only ever set to true here, so the caller has to start it at false. These outputs
    // are written before the steps that can still fail, so they may be set even when null is
    // returned.
    if (!size.ten_bit && is_8bit != nullptr) *is_8bit = true;
    if (width != nullptr) *width = size.width;
    if (height != nullptr) *height = size.height;
    if (!prepare(s, size.width, size.height, size.ten_bit, format)) return nullptr;
    if (VTPixelTransferSessionTransferImage(s->transfer, pixbuf, s->scaled) != 0) {
        log_line(LogLevel::Error, "profile 5: scaling failed");
        return nullptr;
    }
    copy_planes(s);
    if (!take_side_data_and_colour(s, frame)) return nullptr;
    if (!render(s) || !download(s, dst, pitch)) return nullptr;
    pl_gpu_flush(s->gpu);
    AVFrame* r = s->result;
    // The result frame is reused, so its timestamps are overwritten on each successful conversion;
    // without a decoded frame they become AV_NOPTS_VALUE and do not linger from an earlier
    // picture.
    r->pts = frame != nullptr ? frame->pts : AV_NOPTS_VALUE;
    r->pkt_dts = frame != nullptr ? frame->pkt_dts : AV_NOPTS_VALUE;
    r->best_effort_timestamp = frame != nullptr ? frame->best_effort_timestamp : AV_NOPTS_VALUE;
    ++g_counters.conversions;
    return r;
}
