// C wrappers of libplacebo's FFmpeg helpers, which are header-only C and do
// not compile as C++.
#pragma once

#include <stdbool.h>

#include <libavutil/frame.h>
#include <libplacebo/renderer.h>
#include <libplacebo/utils/upload.h>

#ifdef __cplusplus
extern "C" {
#endif

// Uploads `frame` into `tex` (four entries, reused) and describes it in
// `out`, mapping its Dolby Vision metadata when `map_dovi`.
bool p5_pl_map_avframe(pl_gpu gpu, struct pl_frame* out, pl_tex tex[4], const AVFrame* frame, bool map_dovi);
void p5_pl_unmap_avframe(pl_gpu gpu, struct pl_frame* frame);
// The frame description (planes, colour tags) of an FFmpeg frame.
void p5_pl_frame_from_avframe(struct pl_frame* out, const AVFrame* frame);
// Plane layouts of an FFmpeg pixel format and its bit encoding; the number
// of planes, 0 when libplacebo cannot describe it.
int p5_pl_plane_data_from_pixfmt(struct pl_plane_data data[4], struct pl_bit_encoding* bits, enum AVPixelFormat format);

#ifdef __cplusplus
}
#endif
