/*
 * Forwards four calls unchanged to libplacebo's FFmpeg helpers, so that C++ callers can map,
 * describe and unmap frames through plain C functions.
 */
#include "placebo_av.h"

#include <libplacebo/utils/libav.h>

bool p5_pl_map_avframe(pl_gpu gpu, struct pl_frame* out, pl_tex tex[4], const AVFrame* frame, bool map_dovi) {
    /* The macro makes the parameters a C compound literal, which lives until this block ends and
       so outlasts the call. */
    return pl_map_avframe_ex(gpu, out, pl_avframe_params(.frame = frame, .tex = tex, .map_dovi = map_dovi));
}

void p5_pl_unmap_avframe(pl_gpu gpu, struct pl_frame* frame) { pl_unmap_avframe(gpu, frame); }

void p5_pl_frame_from_avframe(struct pl_frame* out, const AVFrame* frame) { pl_frame_from_avframe(out, frame); }

int p5_pl_plane_data_from_pixfmt(struct pl_plane_data data[4], struct pl_bit_encoding* bits, enum AVPixelFormat format) {
    return pl_plane_data_from_pixfmt(data, bits, format);
}
