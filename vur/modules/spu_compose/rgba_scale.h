// Bilinear scaling of straight-alpha RGBA images (byte order R, G, B, A).
// Colours are interpolated weighted by their alpha, so a transparent pixel's
// colour never bleeds into the edge of a glyph; the result is straight alpha
// again. Pure function, no engine types.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vur_spu {

// Scales the sw x sh image at `src` (rows `src_pitch` bytes apart) to
// dw x dh at `dst` (rows `dst_pitch` bytes apart). Sample centres are
// aligned (pixel i of the result samples (i + 0.5) * sw / dw - 0.5). Sizes
// below 1 leave `dst` untouched.
void rgba_scale(const uint8_t* src, int sw, int sh, size_t src_pitch, uint8_t* dst, int dw, int dh,
                size_t dst_pitch);

}  // namespace vur_spu
