/*
 * Resamples an RGBA image by blending four source pixels into each target pixel. The taps of both
 * axes are computed once up front, so the pixel loop only combines a row pair with a column pair.
 * Sums stay in fixed point until the final division and shift.
 */
#include "rgba_scale.h"

#include <vector>

namespace vur_spu {

namespace {

// Source index pair and weight (of the second, in 1/256) of each target
// position along one axis.
struct Tap {
    int i0, i1;
    uint32_t w1;
};

std::vector<Tap> taps(int src_len, int dst_len) {
    // Example for 2 to 4 pixels: the positions are -64 (raised to 0), 64, 192 and 320, giving
    // weights 0, 64 and 192 between pixels 0 and 1, then pixel 1 alone.
    std::vector<Tap> t(static_cast<size_t>(dst_len));
    for (int i = 0; i < dst_len; ++i) {
        // Position in 1/256 of a source pixel: (i + 0.5) * src / dst - 0.5.
        int64_t pos = ((2 * static_cast<int64_t>(i) + 1) * src_len * 256) / (2 * static_cast<int64_t>(dst_len)) - 128;
        if (pos < 0) pos = 0;
        int i0 = static_cast<int>(pos >> 8);
        // At the last source pixel both indices stay on it, so no read goes past the row or
        // column.
        if (i0 >= src_len - 1) {
            t[static_cast<size_t>(i)] = {src_len - 1, src_len - 1, 0};
        } else {
            t[static_cast<size_t>(i)] = {i0, i0 + 1, static_cast<uint32_t>(pos & 255)};
        }
    }
    return t;
}

}  // namespace

void rgba_scale(const uint8_t* src, int sw, int sh, size_t src_pitch, uint8_t* dst, int dw, int dh,
                size_t dst_pitch) {
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return;
    const std::vector<Tap> tx = taps(sw, dw), ty = taps(sh, dh);
    for (int y = 0; y < dh; ++y) {
        const Tap& vy = ty[static_cast<size_t>(y)];
        const uint8_t* r0 = src + static_cast<size_t>(vy.i0) * src_pitch;
        const uint8_t* r1 = src + static_cast<size_t>(vy.i1) * src_pitch;
        uint8_t* out = dst + static_cast<size_t>(y) * dst_pitch;
        for (int x = 0; x < dw; ++x) {
            const Tap& vx = tx[static_cast<size_t>(x)];
            const uint8_t* px[4] = {r0 + 4 * vx.i0, r0 + 4 * vx.i1, r1 + 4 * vx.i0, r1 + 4 * vx.i1};
            // The four weights add up to 65536, which the shift by 16 below takes out of the
            // alpha.
            const uint32_t wgt[4] = {(256 - vx.w1) * (256 - vy.w1), vx.w1 * (256 - vy.w1), (256 - vx.w1) * vy.w1,
                                     vx.w1 * vy.w1};
            uint64_t a = 0, c[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                const uint64_t wa = static_cast<uint64_t>(wgt[k]) * px[k][3];
                a += wa;
                for (int ch = 0; ch < 3; ++ch) c[ch] += wa * px[k][ch];
            }
            uint8_t* o = out + 4 * x;
            // Four fully transparent sources carry no colour, and dividing by a would be a
            // division by zero.
            if (a == 0) {
                o[0] = o[1] = o[2] = o[3] = 0;
                continue;
            }
            // Dividing by the alpha sum undoes the alpha weighting; a / 2 rounds to nearest.
            for (int ch = 0; ch < 3; ++ch) o[ch] = static_cast<uint8_t>((c[ch] + a / 2) / a);
            o[3] = static_cast<uint8_t>((a + (1u << 15)) >> 16);
        }
    }
}

}  // namespace vur_spu
