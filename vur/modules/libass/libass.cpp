// "tolvan_libass": the system's ASS/SSA subtitle decoder on libass. It
// replaces the stock decoder by score.
//
// Open (decoder thread): the library with the media's attached fonts and
// "ssa-fontsdir"; the renderer with margins off, font scale 1 and line
// spacing 0; fonts set with the default font file ("default-ass-font" when
// readable, else the bundle font), the family "Helvetica Neue", the
// automatic provider and the library's fontconfig file (which holds the
// bundle folder, so a fallback can find the bundle font); the track from
// the codec's extra data, with the script-info fix-up.
// Decode (decoder thread): each block is a chunk of the track at its
// timestamp; a subpicture is queued whose updater renders the track for the
// display's size on the video output thread into one RGBA region.
// The library, renderer and track are shared by the decoder and the live
// subpictures: reference-counted, and used under one lock.
#include <unistd.h>

#include <ass/ass.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <vlc_common.h>
#include <vlc_codec.h>
#include <vlc_input.h>
#include <vlc_plugin.h>

#include "fontdefaultconfig.h"

namespace {

struct AssSys {
    std::mutex lock;
    std::atomic<int> refs{1};
    ASS_Library* library = nullptr;
    ASS_Renderer* renderer = nullptr;
    ASS_Track* track = nullptr;
    video_format_t fmt{};  // the size the renderer was set for
    ~AssSys() {
        if (track != nullptr) ass_free_track(track);
        if (renderer != nullptr) ass_renderer_done(renderer);
        if (library != nullptr) ass_library_done(library);
    }
};

void release(AssSys* sys) {
    if (--sys->refs == 0) delete sys;
}

// What a subpicture keeps: the shared state and its chunk's timestamp.
struct SpuSys {
    AssSys* ass;
    vlc_tick_t pts;
};

int SubpictureValidate(subpicture_t* subpic, bool has_src_changed, const video_format_t*, bool has_dst_changed,
                       const video_format_t* fmt_dst, vlc_tick_t ts) {
    auto* s = reinterpret_cast<SpuSys*>(subpic->updater.p_sys);
    std::lock_guard<std::mutex> g(s->ass->lock);
    if (has_src_changed || has_dst_changed) {
        s->ass->fmt = *fmt_dst;
        ass_set_frame_size(s->ass->renderer, static_cast<int>(fmt_dst->i_visible_width),
                           static_cast<int>(fmt_dst->i_visible_height));
        ass_set_storage_size(s->ass->renderer, static_cast<int>(fmt_dst->i_visible_width),
                             static_cast<int>(fmt_dst->i_visible_height));
    }
    const vlc_tick_t stream_date = s->pts + (ts - subpic->i_start);
    int changed = 0;
    ass_render_frame(s->ass->renderer, s->ass->track, stream_date / 1000, &changed);
    return changed != 0 || has_src_changed || has_dst_changed ? VLC_EGENERIC : VLC_SUCCESS;
}

void SubpictureUpdate(subpicture_t* subpic, const video_format_t*, const video_format_t* fmt_dst, vlc_tick_t ts) {
    auto* s = reinterpret_cast<SpuSys*>(subpic->updater.p_sys);
    std::lock_guard<std::mutex> g(s->ass->lock);
    const vlc_tick_t stream_date = s->pts + (ts - subpic->i_start);
    ASS_Image* img = ass_render_frame(s->ass->renderer, s->ass->track, stream_date / 1000, nullptr);
    subpic->i_original_picture_width = static_cast<int>(fmt_dst->i_visible_width);
    subpic->i_original_picture_height = static_cast<int>(fmt_dst->i_visible_height);
    if (img == nullptr) return;
    // One region over all images.
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (ASS_Image* i = img; i != nullptr; i = i->next) {
        if (i->w <= 0 || i->h <= 0) continue;
        x0 = std::min(x0, i->dst_x), y0 = std::min(y0, i->dst_y);
        x1 = std::max(x1, i->dst_x + i->w), y1 = std::max(y1, i->dst_y + i->h);
    }
    if (x1 <= x0 || y1 <= y0) return;
    video_format_t fmt;
    video_format_Init(&fmt, VLC_CODEC_RGBA);
    fmt.i_width = fmt.i_visible_width = static_cast<unsigned>(x1 - x0);
    fmt.i_height = fmt.i_visible_height = static_cast<unsigned>(y1 - y0);
    fmt.i_sar_num = fmt.i_sar_den = 1;
    subpicture_region_t* r = subpicture_region_New(&fmt);
    if (r == nullptr) return;
    plane_t& p = r->p_picture->p[0];
    for (int y = 0; y < p.i_lines; ++y) memset(p.p_pixels + y * p.i_pitch, 0, static_cast<size_t>(p.i_pitch));
    for (ASS_Image* i = img; i != nullptr; i = i->next) {
        const unsigned rr = (i->color >> 24) & 0xff, gg = (i->color >> 16) & 0xff, bb = (i->color >> 8) & 0xff;
        const unsigned opacity = 255 - (i->color & 0xff);
        for (int y = 0; y < i->h; ++y)
            for (int x = 0; x < i->w; ++x) {
                const unsigned a = i->bitmap[y * i->stride + x] * opacity / 255;
                if (a == 0) continue;
                uint8_t* px = p.p_pixels + (i->dst_y - y0 + y) * p.i_pitch + 4 * (i->dst_x - x0 + x);
                const unsigned da = px[3], oa = a + da * (255 - a) / 255;
                const unsigned src[3] = {rr, gg, bb};
                for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((src[c] * a + px[c] * da * (255 - a) / 255) / oa);
                px[3] = static_cast<uint8_t>(oa);
            }
    }
    r->i_x = x0;
    r->i_y = y0;
    r->i_align = SUBPICTURE_ALIGN_TOP | SUBPICTURE_ALIGN_LEFT;
    subpic->p_region = r;
}

void SubpictureDestroy(subpicture_t* subpic) {
    auto* s = reinterpret_cast<SpuSys*>(subpic->updater.p_sys);
    release(s->ass);
    delete s;
}

int DecodeBlock(decoder_t* dec, block_t* block) {
    auto* sys = reinterpret_cast<AssSys*>(dec->p_sys);
    if (block == nullptr) return VLCDEC_SUCCESS;
    if (block->i_flags & BLOCK_FLAG_CORRUPTED || block->i_buffer == 0 || block->p_buffer[0] == '\0') {
        block_Release(block);
        return VLCDEC_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> g(sys->lock);
        ass_process_chunk(sys->track, reinterpret_cast<char*>(block->p_buffer), static_cast<int>(block->i_buffer),
                          block->i_pts / 1000, block->i_length / 1000);
    }
    auto* spu_sys = new (std::nothrow) SpuSys{sys, block->i_pts};
    if (spu_sys == nullptr) {
        block_Release(block);
        return VLCDEC_SUCCESS;
    }
    subpicture_updater_t updater{SubpictureValidate, SubpictureUpdate, SubpictureDestroy,
                                 reinterpret_cast<subpicture_updater_sys_t*>(spu_sys)};
    ++sys->refs;
    subpicture_t* spu = decoder_NewSubpicture(dec, &updater);
    if (spu == nullptr) {
        release(sys);
        delete spu_sys;
        block_Release(block);
        return VLCDEC_SUCCESS;
    }
    spu->i_start = block->i_pts;
    spu->i_stop = block->i_length > 0 ? block->i_pts + block->i_length : block->i_pts;
    spu->b_ephemer = block->i_length <= 0;
    spu->b_absolute = true;
    block_Release(block);
    decoder_QueueSub(dec, spu);
    return VLCDEC_SUCCESS;
}

void Flush(decoder_t* dec) {
    auto* sys = reinterpret_cast<AssSys*>(dec->p_sys);
    std::lock_guard<std::mutex> g(sys->lock);
    ass_flush_events(sys->track);
}

// libass's messages go to the engine log at debug level (its level 7 and
// below are its warnings and information).
void LibassLog(int level, const char* fmt, va_list args, void* data) {
    if (level > 6) return;
    auto* dec = static_cast<decoder_t*>(data);
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
    msg_Dbg(dec, "libass: %s", line);
}

int Create(vlc_object_t* obj) {
    auto* dec = reinterpret_cast<decoder_t*>(obj);
    if (dec->fmt_in.i_codec != VLC_CODEC_SSA) return VLC_EGENERIC;
    auto* sys = new (std::nothrow) AssSys;
    if (sys == nullptr) return VLC_ENOMEM;

    sys->library = ass_library_init();
    if (sys->library == nullptr) {
        msg_Err(dec, "Libass library creation failed");
        delete sys;
        return VLC_EGENERIC;
    }
    ass_set_message_cb(sys->library, LibassLog, dec);
    char* fontsdir = var_InheritString(dec, "ssa-fontsdir");
    if (fontsdir != nullptr && *fontsdir != '\0') ass_set_fonts_dir(sys->library, fontsdir);
    free(fontsdir);
    ass_set_extract_fonts(sys->library, 1);
    ass_set_style_overrides(sys->library, nullptr);

    input_attachment_t** attachments = nullptr;
    int count = 0;
    if (decoder_GetInputAttachments(dec, &attachments, &count) == VLC_SUCCESS) {
        for (int i = 0; i < count; ++i) {
            input_attachment_t* a = attachments[i];
            if (vur_fonts::is_font_mime(a->psz_mime) && a->i_data > 0 && a->p_data != nullptr) {
                msg_Dbg(dec, "adding embedded font %s", a->psz_name);
                ass_add_font(sys->library, a->psz_name, static_cast<const char*>(a->p_data), a->i_data);
            }
            vlc_input_attachment_Delete(a);
        }
        free(attachments);
    }

    sys->renderer = ass_renderer_init(sys->library);
    if (sys->renderer == nullptr) {
        msg_Err(dec, "Libass renderer creation failed");
        delete sys;
        return VLC_EGENERIC;
    }
    ass_set_use_margins(sys->renderer, 0);
    ass_set_font_scale(sys->renderer, 1.0);
    ass_set_line_spacing(sys->renderer, 0.0);

    char* font = var_InheritString(dec, "default-ass-font");
    if (font == nullptr || *font == '\0' || access(font, R_OK) != 0) {
        free(font);
        font = getFontDefaultPath();
    }
    const std::string config = vur_fonts::fontconfig_file();
    ass_set_fonts(sys->renderer, font, "Helvetica Neue", ASS_FONTPROVIDER_AUTODETECT,
                  access(config.c_str(), R_OK) == 0 ? config.c_str() : nullptr, 0);
    free(font);
    ass_set_hinting(sys->renderer, ASS_HINTING_NONE);

    sys->track = ass_new_track(sys->library);
    if (sys->track == nullptr) {
        msg_Err(dec, "Libass track creation failed");
        delete sys;
        return VLC_EGENERIC;
    }
    if (dec->fmt_in.i_extra > 0 && dec->fmt_in.p_extra != nullptr)
        ass_process_codec_private(sys->track, static_cast<char*>(dec->fmt_in.p_extra), dec->fmt_in.i_extra);
    // Scripts without a play resolution: libass's 384 x 288 with the
    // aspect of the script's own width when only that is given.
    if (sys->track->PlayResX <= 0 && sys->track->PlayResY <= 0) {
        sys->track->PlayResX = 384;
        sys->track->PlayResY = 288;
    } else if (sys->track->PlayResY <= 0) {
        sys->track->PlayResY = sys->track->PlayResX * 3 / 4;
    } else if (sys->track->PlayResX <= 0) {
        sys->track->PlayResX = sys->track->PlayResY * 4 / 3;
    }

    dec->p_sys = reinterpret_cast<decoder_sys_t*>(sys);
    dec->pf_decode = DecodeBlock;
    dec->pf_flush = Flush;
    dec->fmt_out.i_cat = SPU_ES;
    dec->fmt_out.i_codec = VLC_CODEC_RGBA;
    return VLC_SUCCESS;
}

void Destroy(vlc_object_t* obj) {
    auto* dec = reinterpret_cast<decoder_t*>(obj);
    release(reinterpret_cast<AssSys*>(dec->p_sys));
}

}  // namespace

vlc_module_begin()
    set_shortname("Subtitles (advanced)")
    set_description("Tolvan subtitle renderer using libass")
    set_capability("spu decoder", 101)
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_SCODEC)
    set_callbacks(Create, Destroy)
    add_string("default-ass-font", "", "fonts path", "Set the fonts path", true)
vlc_module_end()
