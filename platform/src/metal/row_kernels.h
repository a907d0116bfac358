// The row path's kernels: blending texture lines, resampling them along a
// row of the target, the affine colour step and the packers of each target
// format. Two builds of each: vector ones (AVX2, FMA, F16C) and portable
// ones; the choice is made once, from what the CPU reports.
//
// One target row is drawn in two steps:
//   1. build_line(): for each input, the two texture lines (rows, or columns
//      for a quarter turn) that the row samples between are blended with the
//      row's weight into a line of floats holding raw texel values (0..255
//      or 0..65535), over the source positions the row reads;
//   2. shade_row(): for each target pixel, each input is read from its line
//      at the pixel's two source positions and blended with the pixel's
//      weight (tables made once per draw), then
//          out = matrix x (s0, s1, s2, 1), alpha = alpha_matrix . (s3, 1),
//      where the matrices already hold the inputs' normalisation and the
//      target's scale (255, 1023 or 1), and the packer encodes the pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/metal.h"

namespace platform::metal::rows {

enum class Sample : uint8_t { U8, U16 };

// Element i of a texture line is at base + i * step.
struct LineSource {
    const uint8_t* a;  // the line at weight 0
    const uint8_t* b;  // the line at weight 1 (may equal a)
    std::ptrdiff_t step;
    float weight;
    Sample sample;
};

// dst[i] for i in [first, first + count).
void build_line(float* dst, const LineSource& s, long first, long count);

// Where each target column reads along a line: positions i0 and i1 (already
// clamped to the texture) and the weight of i1. When `direct` is set every
// weight is 0 and i0 = column + offset, so the line is read straight.
// For the vector kernels, window[c] is the first of the 16 line positions
// that hold every position read by columns c .. c + 7, or -1 when they
// spread wider (those columns then gather); narrow[c] is set when 8
// positions from window[c] hold them all.
struct ColumnTable {
    const int32_t* i0 = nullptr;
    const int32_t* i1 = nullptr;
    const float* w = nullptr;
    const int32_t* window = nullptr;
    const uint8_t* narrow = nullptr;
    bool direct = false;
    long offset = 0;
};

struct RowShader {
    int inputs = 3;  // 3 or 4 (the fourth feeds alpha)
    const float* line[4] = {};
    // Instead of a line: the texture row itself, when its table is direct,
    // its samples are contiguous (raw_sample wide) and the row needs no
    // blending.
    const uint8_t* raw[4] = {};
    Sample raw_sample[4] = {};
    const ColumnTable* table[4] = {};
    float matrix[3][4] = {};  // scaled for the target
    float alpha[2] = {};      // alpha = alpha[0] * s3 + alpha[1]
    PixelFormat format = PixelFormat::Invalid;  // BGRA8Unorm, RGB10A2Unorm or RGBA16Float
};

// Shades target columns [first, first + count) of one row into `out`, the
// address of column `first`.
void shade_row(const RowShader& s, long first, long count, uint8_t* out);

// Fills `count` texels at `out` with the `bpp` bytes of `texel`.
void fill_texels(uint8_t* out, const uint8_t* texel, std::size_t bpp, std::size_t count);

// Whether the vector kernels run; set_portable(true) forces the others.
bool vector_kernels();
void set_portable(bool portable);

}  // namespace platform::metal::rows
