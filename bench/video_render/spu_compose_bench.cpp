// Compositing cost of subtitles per 1920x1080 I420 frame on the project's
// displays (private copy, scale, place, blend), beside the same frame with
// no subtitle in the same run.
//
//   video_spu_compose_bench [frames per row]
//
// Rows: no subtitle (the display's own path: no copy); a two-line subtitle
// (two RGBA regions of 900x60 made for 1920x1080) at the default size
// (s 75, no scaling) and at s 100 (p 116: scaled once, then cached); and at
// s 100 with a new subtitle every frame (scaled every frame). Nothing is
// asserted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vlc_common.h>
#include <vlc_picture.h>
#include <vlc_subpicture.h>

#include "spu_compose.h"
#include "internal.h"

using clk = std::chrono::steady_clock;

namespace {

subpicture_t* two_lines() {
    subpicture_t* sub = subpicture_New(nullptr);
    sub->i_original_picture_width = 1920;
    sub->i_original_picture_height = 1080;
    subpicture_region_t** tail = &sub->p_region;
    for (int line = 0; line < 2; ++line) {
        video_format_t fmt;
        video_format_Init(&fmt, VLC_CODEC_RGBA);
        fmt.i_width = fmt.i_visible_width = 900;
        fmt.i_height = fmt.i_visible_height = 60;
        fmt.i_sar_num = fmt.i_sar_den = 1;
        subpicture_region_t* r = subpicture_region_New(&fmt);
        r->i_alpha = 255;
        plane_t& p = r->p_picture->p[0];
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 900; ++x) {
                uint8_t* px = p.p_pixels + y * p.i_pitch + 4 * x;
                const bool ink = (x / 6 + y / 10) % 3 == 0;  // glyph-like strokes
                px[0] = px[1] = px[2] = ink ? 255 : 0;
                px[3] = ink ? 255 : (x % 40 < 30 ? 160 : 0);
            }
        *tail = r;
        tail = &r->p_next;
    }
    return sub;
}

double per_frame_ms(vur_spu::Compositor& comp, picture_t* pic, bool subtitle, bool fresh, int frames) {
    subpicture_t* sub = subtitle ? two_lines() : subpicture_New(nullptr);
    const auto t0 = clk::now();
    for (int i = 0; i < frames; ++i) {
        if (fresh && i > 0) {
            subpicture_Delete(sub);
            sub = two_lines();
        }
        if (picture_t* copy = comp.blended_copy(pic, sub)) picture_Release(copy);
    }
    const double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count() / frames;
    subpicture_Delete(sub);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const char* args[] = {"--vout=vdummy", "--aout=adummy", "--quiet"};
    libvlc_instance_t* inst = libvlc_new(3, args);
    libvlc_media_player_t* mp = libvlc_media_player_new(inst);  // the subtitle settings
    vlc_object_t* obj = VLC_OBJECT(inst->p_libvlc_int);
    video_format_t fmt;
    video_format_Init(&fmt, VLC_CODEC_I420);
    fmt.i_width = fmt.i_visible_width = 1920;
    fmt.i_height = fmt.i_visible_height = 1080;
    fmt.i_sar_num = fmt.i_sar_den = 1;
    picture_t* pic = picture_NewFromFormat(&fmt);
    for (int i = 0; i < pic->i_planes; ++i)
        memset(pic->p[i].p_pixels, i == 0 ? 16 : 128, static_cast<size_t>(pic->p[i].i_pitch) * pic->p[i].i_lines);

    {
    vur_spu::Compositor comp(obj);
    std::printf("%-58s %9s   %-24s %9s\n", "row (1920x1080 I420)", "ms/frame", "reference, same frame", "ms/frame");
    const struct {
        const char* what;
        int scale;
        bool fresh;
    } rows[] = {
        {"two-line subtitle, s 75 (no scaling)", 75, false},
        {"two-line subtitle, s 100 (p 116, scaled once)", 100, false},
        {"two-line subtitle, s 100, new every frame (scaled)", 100, true},
    };
    for (const auto& r : rows) {
        var_SetInteger(obj, "sub-text-scale", r.scale);
        const double none = per_frame_ms(comp, pic, false, false, frames);
        const double with = per_frame_ms(comp, pic, true, r.fresh, frames);
        std::printf("%-58s %9.3f   %-24s %9.3f\n", r.what, with, "no subtitle", none);
    }
    }  // the compositor goes before the instance
    picture_Release(pic);
    libvlc_media_player_release(mp);
    libvlc_release(inst);
    return 0;
}
