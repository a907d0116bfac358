// Video decoder "tolvan_p5dec": the decoder of Dolby Vision profile 5 mode.
//
// It opens only while the instance's "dovi-type-p5" is true, and then takes
// every codec FFmpeg can decode (the host sets the mode for profile 5 media,
// which are 10-bit HEVC). Its score is above the stock FFmpeg and dav1d
// decoders, so in that mode it is chosen first. It declines what it cannot
// turn into a picture, which then plays through the engine's own decoders:
// AV1 (the dav1d decoder's, as outside the mode) and pictures too small to
// leave anything at the conversion's reduced size.
//
// Decoding is FFmpeg's, in software, with FFmpeg's default threading
// ("avcodec-threads"). Every decoded frame becomes a 10-bit biplanar
// pixel buffer ('x420', samples in the high bits, as a 10-bit hardware frame
// holds them: 10-bit frames are shifted, 8-bit ones widened, other formats
// converted with swscale) and goes through the profile 5 conversion
// (pixelbuffer.h), straight into a picture of the output format:
//   - I420, BT.709, full range, when the conversion is 8-bit (not an Apple GPU);
//   - I0AL, BT.2020 with the HLG transfer, full range, when it is 10-bit;
// at the size of p5_output_size(). The format is announced when chroma or size
// change, so once per stream. For every picture "display-transfer-func-type"
// on the instance becomes 0 (8-bit BT.709) or 2 (10-bit HLG). At open
// "isvideotoolbox" is created on the instance when absent and set false.
//
// A frame the conversion does not return is dropped; when its Vulkan state
// could not be made, "******** vulkan init failed" is logged (at most once
// per second, since the conversion retries no sooner).
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <vlc_common.h>
#include <vlc_codec.h>
#include <vlc_plugin.h>

#include "p5_size.h"
#include "pixelbuffer.h"
#include "platform/corevideo.h"
#include "platform/machine.h"

namespace {

struct CodecName {
    vlc_fourcc_t fourcc;
    AVCodecID id;
};

// The engine's codecs that FFmpeg decodes here. AV1 is not among them: the
// engine's dav1d decoder takes it, in the mode as outside it.
constexpr CodecName kCodecs[] = {
    {VLC_CODEC_HEVC, AV_CODEC_ID_HEVC},     {VLC_CODEC_H264, AV_CODEC_ID_H264},
    {VLC_CODEC_VP9, AV_CODEC_ID_VP9},
    {VLC_CODEC_VP8, AV_CODEC_ID_VP8},       {VLC_CODEC_MPGV, AV_CODEC_ID_MPEG2VIDEO},
    {VLC_CODEC_MP4V, AV_CODEC_ID_MPEG4},    {VLC_CODEC_MJPG, AV_CODEC_ID_MJPEG},
    {VLC_CODEC_VC1, AV_CODEC_ID_VC1},       {VLC_CODEC_WMV3, AV_CODEC_ID_WMV3},
    {VLC_CODEC_H263, AV_CODEC_ID_H263},     {VLC_CODEC_THEORA, AV_CODEC_ID_THEORA},
    {VLC_CODEC_PRORES, AV_CODEC_ID_PRORES},
};

AVCodecID codec_id(vlc_fourcc_t fourcc) {
    for (const auto& c : kCodecs)
        if (c.fourcc == fourcc) return c.id;
    return AV_CODEC_ID_NONE;
}

struct Sys {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> packet_bytes;
    CVPixelBufferRef pixbuf = nullptr;  // kept for the stream's size
    SwsContext* sws = nullptr;          // other formats -> P010
    vlc_fourcc_t announced_chroma = 0;
    unsigned announced_w = 0, announced_h = 0;
    mtime_t last_date = VLC_TS_INVALID;
};

void log_to_engine(void* opaque, vur::p5::LogLevel level, const char* text) {
    auto* obj = static_cast<vlc_object_t*>(opaque);
    switch (level) {
    case vur::p5::LogLevel::Error: msg_Err(obj, "%s", text); break;
    case vur::p5::LogLevel::Warning: msg_Warn(obj, "%s", text); break;
    case vur::p5::LogLevel::Info: msg_Info(obj, "%s", text); break;
    case vur::p5::LogLevel::Debug: msg_Dbg(obj, "%s", text); break;
    }
}

// The kept 'x420' pixel buffer of the frame's size.
CVPixelBufferRef pixel_buffer_for(Sys* sys, int w, int h) {
    if (sys->pixbuf != nullptr && CVPixelBufferGetWidth(sys->pixbuf) == static_cast<size_t>(w) &&
        CVPixelBufferGetHeight(sys->pixbuf) == static_cast<size_t>(h))
        return sys->pixbuf;
    CVPixelBufferRelease(sys->pixbuf);
    sys->pixbuf = nullptr;
    if (CVPixelBufferCreate(nullptr, static_cast<size_t>(w), static_cast<size_t>(h),
                            kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr, &sys->pixbuf) != kCVReturnSuccess)
        sys->pixbuf = nullptr;
    return sys->pixbuf;
}

// Writes the frame into the pixel buffer: 16-bit samples, 10 bits high.
bool fill_pixel_buffer(Sys* sys, const AVFrame* f, CVPixelBufferRef pb) {
    const int w = f->width, h = f->height;
    CVPixelBufferLockBaseAddress(pb, 0);
    auto* y_base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 0));
    auto* c_base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pb, 1));
    const size_t y_pitch = CVPixelBufferGetBytesPerRowOfPlane(pb, 0);
    const size_t c_pitch = CVPixelBufferGetBytesPerRowOfPlane(pb, 1);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    bool ok = true;
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    if (fmt == AV_PIX_FMT_YUV420P10LE) {
        for (int y = 0; y < h; ++y) {
            const auto* in = reinterpret_cast<const uint16_t*>(f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0]);
            auto* out = reinterpret_cast<uint16_t*>(y_base + static_cast<size_t>(y) * y_pitch);
            for (int x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(in[x] << 6);
        }
        for (int y = 0; y < ch; ++y) {
            const auto* u = reinterpret_cast<const uint16_t*>(f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1]);
            const auto* v = reinterpret_cast<const uint16_t*>(f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2]);
            auto* out = reinterpret_cast<uint16_t*>(c_base + static_cast<size_t>(y) * c_pitch);
            for (int x = 0; x < cw; ++x) {
                out[2 * x] = static_cast<uint16_t>(u[x] << 6);
                out[2 * x + 1] = static_cast<uint16_t>(v[x] << 6);
            }
        }
    } else if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        for (int y = 0; y < h; ++y) {
            const uint8_t* in = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            auto* out = reinterpret_cast<uint16_t*>(y_base + static_cast<size_t>(y) * y_pitch);
            for (int x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(in[x] << 8);
        }
        for (int y = 0; y < ch; ++y) {
            const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
            const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
            auto* out = reinterpret_cast<uint16_t*>(c_base + static_cast<size_t>(y) * c_pitch);
            for (int x = 0; x < cw; ++x) {
                out[2 * x] = static_cast<uint16_t>(u[x] << 8);
                out[2 * x + 1] = static_cast<uint16_t>(v[x] << 8);
            }
        }
    } else {
        sys->sws = sws_getCachedContext(sys->sws, w, h, fmt, w, h, AV_PIX_FMT_P010LE, SWS_BILINEAR, nullptr, nullptr,
                                        nullptr);
        uint8_t* dst[4] = {y_base, c_base, nullptr, nullptr};
        int pitch[4] = {static_cast<int>(y_pitch), static_cast<int>(c_pitch), 0, 0};
        ok = sys->sws != nullptr && sws_scale(sys->sws, f->data, f->linesize, 0, h, dst, pitch) > 0;
    }
    CVPixelBufferUnlockBaseAddress(pb, 0);
    return ok;
}

void output_frame(decoder_t* dec, Sys* sys, const AVFrame* f) {
    if (f->width <= 0 || f->height <= 0) return;
    CVPixelBufferRef pb = pixel_buffer_for(sys, f->width, f->height);
    if (pb == nullptr || !fill_pixel_buffer(sys, f, pb)) return;

    const auto size = vur::p5::p5_output_size(f->width, f->height,
                                              vur::p5::is_apple_gpu(platform::metal_device_name().c_str()));
    const vlc_fourcc_t chroma = size.ten_bit ? VLC_CODEC_I420_10L : VLC_CODEC_I420;
    video_format_t& out = dec->fmt_out.video;
    if (chroma != sys->announced_chroma || static_cast<unsigned>(size.width) != sys->announced_w ||
        static_cast<unsigned>(size.height) != sys->announced_h) {
        dec->fmt_out.i_codec = chroma;
        out.i_chroma = chroma;
        out.i_width = out.i_visible_width = static_cast<unsigned>(size.width);
        out.i_height = out.i_visible_height = static_cast<unsigned>(size.height);
        out.i_x_offset = out.i_y_offset = 0;
        out.b_color_range_full = true;
        out.primaries = size.ten_bit ? COLOR_PRIMARIES_BT2020 : COLOR_PRIMARIES_BT709;
        out.transfer = size.ten_bit ? TRANSFER_FUNC_HLG : TRANSFER_FUNC_BT709;
        out.space = size.ten_bit ? COLOR_SPACE_BT2020 : COLOR_SPACE_BT709;
        if (sys->ctx->sample_aspect_ratio.num > 0) {
            out.i_sar_num = static_cast<unsigned>(sys->ctx->sample_aspect_ratio.num);
            out.i_sar_den = static_cast<unsigned>(sys->ctx->sample_aspect_ratio.den);
        } else if (out.i_sar_num == 0 || out.i_sar_den == 0) {
            out.i_sar_num = out.i_sar_den = 1;
        }
        if (decoder_UpdateVideoFormat(dec) != 0) return;
        sys->announced_chroma = chroma;
        sys->announced_w = static_cast<unsigned>(size.width);
        sys->announced_h = static_cast<unsigned>(size.height);
    }
    picture_t* pic = decoder_NewPicture(dec);
    if (pic == nullptr) return;

    uint8_t* const dst[3] = {pic->p[0].p_pixels, pic->p[1].p_pixels, pic->p[2].p_pixels};
    const std::ptrdiff_t pitch[3] = {pic->p[0].i_pitch, pic->p[1].i_pitch, pic->p[2].i_pitch};
    int w = 0, h = 0;
    bool ready = true, eight_bit = false;
    const AVFrame* result;
    {
        vur::p5::P5LogScope log(log_to_engine, VLC_OBJECT(dec));
        result = ConvertHWPixelToYUV420P10LE(f, pb, &w, &h, &ready, &eight_bit, dst, pitch);
    }
    if (!ready) msg_Err(dec, "******** vulkan init failed");
    if (result == nullptr || w != size.width || h != size.height || eight_bit == size.ten_bit) {
        picture_Release(pic);
        return;
    }

    const int64_t ts = f->best_effort_timestamp;
    mtime_t date = ts != AV_NOPTS_VALUE ? static_cast<mtime_t>(ts) : VLC_TS_INVALID;
    if (date <= VLC_TS_INVALID && sys->last_date > VLC_TS_INVALID) {
        const video_format_t& in = dec->fmt_in.video;
        const mtime_t step = in.i_frame_rate > 0 && in.i_frame_rate_base > 0
                                 ? CLOCK_FREQ * in.i_frame_rate_base / in.i_frame_rate
                                 : CLOCK_FREQ / 25;
        date = sys->last_date + step;
    }
    if (date <= VLC_TS_INVALID) {
        picture_Release(pic);
        return;
    }
    sys->last_date = date;
    pic->date = date;
    pic->b_progressive = !f->interlaced_frame;
    pic->b_top_field_first = f->top_field_first;
    pic->i_nb_fields = 2 + f->repeat_pict;
    var_SetInteger(dec->obj.libvlc, "display-transfer-func-type", eight_bit ? 0 : 2);
    decoder_QueueVideo(dec, pic);
}

void receive_frames(decoder_t* dec, Sys* sys) {
    for (;;) {
        const int r = avcodec_receive_frame(sys->ctx, sys->frame);
        if (r < 0) break;
        output_frame(dec, sys, sys->frame);
        av_frame_unref(sys->frame);
    }
}

void Flush(decoder_t* dec) {
    auto* sys = reinterpret_cast<Sys*>(dec->p_sys);
    avcodec_flush_buffers(sys->ctx);
    sys->last_date = VLC_TS_INVALID;
}

int Decode(decoder_t* dec, block_t* block) {
    auto* sys = reinterpret_cast<Sys*>(dec->p_sys);
    if (block == nullptr) {  // drain
        if (avcodec_send_packet(sys->ctx, nullptr) >= 0) receive_frames(dec, sys);
        avcodec_flush_buffers(sys->ctx);
        return VLCDEC_SUCCESS;
    }
    if (block->i_flags & (BLOCK_FLAG_DISCONTINUITY | BLOCK_FLAG_CORRUPTED)) {
        Flush(dec);
        if (block->i_flags & BLOCK_FLAG_CORRUPTED) {
            block_Release(block);
            return VLCDEC_SUCCESS;
        }
    }
    sys->packet_bytes.assign(block->p_buffer, block->p_buffer + block->i_buffer);
    sys->packet_bytes.resize(block->i_buffer + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    av_packet_unref(sys->pkt);
    sys->pkt->data = sys->packet_bytes.data();
    sys->pkt->size = static_cast<int>(block->i_buffer);
    sys->pkt->pts = block->i_pts > VLC_TS_INVALID ? block->i_pts : AV_NOPTS_VALUE;
    sys->pkt->dts = block->i_dts > VLC_TS_INVALID ? block->i_dts : AV_NOPTS_VALUE;
    block_Release(block);
    for (int tries = 0; tries < 2; ++tries) {
        const int r = avcodec_send_packet(sys->ctx, sys->pkt);
        receive_frames(dec, sys);
        if (r != AVERROR(EAGAIN)) break;
    }
    return VLCDEC_SUCCESS;
}

void Close(vlc_object_t* obj) {
    auto* dec = reinterpret_cast<decoder_t*>(obj);
    auto* sys = reinterpret_cast<Sys*>(dec->p_sys);
    avcodec_free_context(&sys->ctx);
    av_packet_free(&sys->pkt);
    av_frame_free(&sys->frame);
    sws_freeContext(sys->sws);
    CVPixelBufferRelease(sys->pixbuf);
    delete sys;
}

int Open(vlc_object_t* obj) {
    auto* dec = reinterpret_cast<decoder_t*>(obj);
    if (dec->fmt_in.i_cat != VIDEO_ES) return VLC_EGENERIC;
    if (!var_GetBool(obj->obj.libvlc, "dovi-type-p5")) return VLC_EGENERIC;
    const AVCodecID id = codec_id(dec->fmt_in.i_codec);
    const int in_w = static_cast<int>(dec->fmt_in.video.i_width);
    const int in_h = static_cast<int>(dec->fmt_in.video.i_height);
    if (in_w > 0 && in_h > 0) {
        const auto out = vur::p5::p5_output_size(in_w, in_h,
                                                 vur::p5::is_apple_gpu(platform::metal_device_name().c_str()));
        if (out.width <= 0 || out.height <= 0) {
            msg_Dbg(dec, "%dx%d is too small for the profile 5 conversion", in_w, in_h);
            return VLC_EGENERIC;
        }
    }
    const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_decoder(id) : nullptr;
    if (codec == nullptr) return VLC_EGENERIC;

    auto* sys = new Sys;
    sys->ctx = avcodec_alloc_context3(codec);
    sys->pkt = av_packet_alloc();
    sys->frame = av_frame_alloc();
    bool ok = sys->ctx != nullptr && sys->pkt != nullptr && sys->frame != nullptr;
    if (ok) {
        AVCodecContext* ctx = sys->ctx;
        ctx->width = static_cast<int>(dec->fmt_in.video.i_width);
        ctx->height = static_cast<int>(dec->fmt_in.video.i_height);
        ctx->pkt_timebase = AVRational{1, CLOCK_FREQ};
        ctx->thread_count = static_cast<int>(var_InheritInteger(dec, "avcodec-threads"));
        if (dec->fmt_in.i_extra > 0 && dec->fmt_in.p_extra != nullptr) {
            ctx->extradata = static_cast<uint8_t*>(
                av_mallocz(static_cast<size_t>(dec->fmt_in.i_extra) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (ctx->extradata != nullptr) {
                std::memcpy(ctx->extradata, dec->fmt_in.p_extra, static_cast<size_t>(dec->fmt_in.i_extra));
                ctx->extradata_size = dec->fmt_in.i_extra;
            }
        }
        ok = avcodec_open2(ctx, codec, nullptr) == 0;
    }
    if (!ok) {
        msg_Err(dec, "cannot open the FFmpeg decoder of %4.4s", reinterpret_cast<const char*>(&dec->fmt_in.i_codec));
        dec->p_sys = reinterpret_cast<decoder_sys_t*>(sys);
        Close(obj);
        return VLC_EGENERIC;
    }
    var_Create(obj->obj.libvlc, "isvideotoolbox", VLC_VAR_BOOL);
    var_SetBool(obj->obj.libvlc, "isvideotoolbox", false);

    dec->fmt_out.i_cat = VIDEO_ES;
    video_format_Copy(&dec->fmt_out.video, &dec->fmt_in.video);
    const auto size = vur::p5::p5_output_size(static_cast<int>(dec->fmt_in.video.i_width),
                                              static_cast<int>(dec->fmt_in.video.i_height),
                                              vur::p5::is_apple_gpu(platform::metal_device_name().c_str()));
    dec->fmt_out.i_codec = dec->fmt_out.video.i_chroma = size.ten_bit ? VLC_CODEC_I420_10L : VLC_CODEC_I420;
    dec->p_sys = reinterpret_cast<decoder_sys_t*>(sys);
    dec->pf_decode = Decode;
    dec->pf_flush = Flush;
    msg_Dbg(dec, "profile 5 decoding of %s", codec->name);
    return VLC_SUCCESS;
}

}  // namespace

vlc_module_begin()
    set_shortname("Profile 5")
    set_description("FFmpeg video decoder with the Dolby Vision profile 5 conversion")
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_VCODEC)
    set_capability("video decoder", 10002)
    set_callbacks(Open, Close)
    add_shortcut("tolvan_p5dec")
vlc_module_end()
