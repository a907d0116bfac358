/*
 * Turns source samples into packed pixels in two stages. build_line widens 8-bit or 16-bit samples
 * to floats, blending two source rows by a weight when needed. shade_row then takes three or four
 * inputs per column, read from raw samples or from such lines, applies a colour matrix and packs
 * the result. Lines that a shader reads must therefore be filled before shade_row runs. Both calls
 * choose between portable and vector kernels on entry, and the vector kernels pass leftovers of
 * fewer than eight columns to the portable ones, so the two sets must agree to within rounding.
 */
#include "row_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform::metal::rows {
namespace {

// When true, forces the portable kernels even on a CPU that has the vector ones. It guards no
// other data, so relaxed loads are enough.
std::atomic<bool> g_portable{false};

bool cpu_has_vector_kernels() {
    // The function-local static makes the probe run once, even with several threads calling. All
    // three features are required together because the vector kernels are compiled with all three
    // enabled.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    }();
    return has;
}

template <typename T>
inline float texel(const uint8_t* p) {
    // memcpy allows a 16-bit sample at an odd address. The value is widened, not normalised: an
    // 8-bit 255 becomes 255.0f, so scaling to the output range is left to the matrix.
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
}

// --- portable kernels ----------------------------------------------------------

template <typename T>
void build_line_portable_t(float* dst, const LineSource& s, long first, long count) {
    // first counts samples while step counts bytes. The same first also indexes dst, so a partial
    // range lands in its own place: with step 4 and first 10, reading starts at byte 40 and
    // writing at dst[10].
    const uint8_t* pa = s.a + first * s.step;
    const uint8_t* pb = s.b + first * s.step;
    float* d = dst + first;
    // Either condition makes the blend equal to row a, so row b is never read here.
    if (s.weight == 0.0f || s.a == s.b) {
        for (long i = 0; i < count; ++i) d[i] = texel<T>(pa + i * s.step);
        return;
    }
    const float w = s.weight;
    for (long i = 0; i < count; ++i) {
        const float a = texel<T>(pa + i * s.step), b = texel<T>(pb + i * s.step);
        // Linear blend towards row b: a = 100, b = 200 and w = 0.25 give 125.
        d[i] = a + (b - a) * w;
    }
}

void build_line_portable(float* dst, const LineSource& s, long first, long count) {
    if (s.sample == Sample::U8) {
        build_line_portable_t<uint8_t>(dst, s, first, count);
    } else {
        build_line_portable_t<uint16_t>(dst, s, first, count);
    }
}

// Round to nearest, halves up, of a value already scaled to 0..max.
inline uint32_t quantise(float x, float max) {
    if (!(x > 0.0f)) return 0;  // NaN too
    // Catching large values before the conversion keeps infinity and out-of-range floats away from
    // a cast that would be undefined. Just below the limit the sum still truncates correctly:
    // 254.7 + 0.5 becomes 255.
    if (x >= max) return static_cast<uint32_t>(max);
    return static_cast<uint32_t>(x + 0.5f);
}

// Fetches input k for output column c by one of three routes: raw samples at a fixed offset, a
// float line at a fixed offset, or two line positions blended with the column's weight. Raw
// samples take precedence, and are taken as tightly packed, since the index is scaled by sample
// size alone.
inline float read_input(const RowShader& s, int k, long c) {
    const ColumnTable& t = *s.table[k];
    if (s.raw[k] != nullptr) {
        const long i = c + t.offset;
        return s.raw_sample[k] == Sample::U8 ? static_cast<float>(s.raw[k][i]) : texel<uint16_t>(s.raw[k] + i * 2);
    }
    const float* line = s.line[k];
    if (t.direct) return line[c + t.offset];
    const float a = line[t.i0[c]], b = line[t.i1[c]];
    return a + (b - a) * t.w[c];
}

// first selects the columns to read, but out already points at the pixel for column first, so
// writes are indexed by j and not by c. A caller that splits a row must advance out itself.
void shade_row_portable(const RowShader& s, long first, long count, uint8_t* out) {
    const auto& m = s.matrix;
    for (long j = 0; j < count; ++j) {
        const long c = first + j;
        const float s0 = read_input(s, 0, c), s1 = read_input(s, 1, c), s2 = read_input(s, 2, c);
        // With three inputs alpha is the constant alpha[1], and neither alpha[0] nor the fourth
        // input is read.
        const float a = s.inputs == 4 ? s.alpha[0] * read_input(s, 3, c) + s.alpha[1] : s.alpha[1];
        const float r = m[0][0] * s0 + m[0][1] * s1 + m[0][2] * s2 + m[0][3];
        const float g = m[1][0] * s0 + m[1][1] * s1 + m[1][2] * s2 + m[1][3];
        const float b = m[2][0] * s0 + m[2][1] * s1 + m[2][2] * s2 + m[2][3];
        switch (s.format) {
        case PixelFormat::BGRA8Unorm: {
            // The matrix and alpha must already yield 0..255 here. Blue goes in the lowest byte,
            // which on little-endian x86 is first in memory: b = 1, g = 2, r = 3, a = 255 packs to
            // 0xFF030201.
            const uint32_t v = quantise(b, 255) | quantise(g, 255) << 8 | quantise(r, 255) << 16 |
                               quantise(a, 255) << 24;
            std::memcpy(out + j * 4, &v, 4);
            break;
        }
        case PixelFormat::RGB10A2Unorm: {
            // Colours are expected in 0..1023 and alpha in 0..3. Red takes the low ten bits and
            // alpha the top two.
            const uint32_t v = quantise(r, 1023) | quantise(g, 1023) << 10 | quantise(b, 1023) << 20 |
                               quantise(a, 3) << 30;
            std::memcpy(out + j * 4, &v, 4);
            break;
        }
        case PixelFormat::RGBA16Float: {
            const uint16_t h[4] = {float_to_half(r), float_to_half(g), float_to_half(b), float_to_half(a)};
            std::memcpy(out + j * 8, h, 8);
            break;
        }
        default: return;
        }
    }
}

// --- vector kernels (AVX2, FMA, F16C) --------------------------------------------

#define ROWS_VECTOR __attribute__((target("avx2,fma,f16c")))
// A lambda body is a function of its own, so the target features are spelled out again for the
// intrinsics inside it.
#define ROWS_VECTOR_LAMBDA __attribute__((target("avx2,fma,f16c"), always_inline))
#define ROWS_VECTOR_INLINE __attribute__((target("avx2,fma,f16c"), always_inline)) inline

// Loads exactly eight samples, 16 bytes when wide and 8 otherwise, so nothing past the last sample
// of a group is touched.
ROWS_VECTOR_INLINE __m256 load8_vector(const uint8_t* p, bool wide) {
    const __m256i v = wide ? _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
                           : _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm256_cvtepi32_ps(v);
}

ROWS_VECTOR void build_line_vector(float* dst, const LineSource& s, long first, long count) {
    const bool wide = s.sample == Sample::U16;
    if (s.step != (wide ? 2 : 1)) {  // strided (a channel of BGRA, or a column): not worth vectors
        build_line_portable(dst, s, first, count);
        return;
    }
    const uint8_t* pa = s.a + first * s.step;
    const uint8_t* pb = s.b + first * s.step;
    float* d = dst + first;
    const bool blend = !(s.weight == 0.0f || s.a == s.b);
    const __m256 w = _mm256_set1_ps(s.weight);
    long i = 0;
    const long sz = wide ? 2 : 1;
    for (; i + 8 <= count; i += 8) {
        const __m256 a = load8_vector(pa + i * sz, wide);
        if (blend) {
            const __m256 b = load8_vector(pb + i * sz, wide);
            // The fused multiply-add rounds once where the portable blend may round twice, so the
            // last bit can differ.
            _mm256_storeu_ps(d + i, _mm256_fmadd_ps(_mm256_sub_ps(b, a), w, a));
        } else {
            _mm256_storeu_ps(d + i, a);
        }
    }
    // dst and first stay relative to the whole line. For count = 19, vectors handle 16 samples and
    // the portable kernel writes the last 3 from first + 16.
    if (i < count) build_line_portable(dst, s, first + i, count - i);
}

// One input as the vector loop sees it: locals, so that stores to the
// target cannot alias them and nothing is reloaded per pixel.
struct VectorInput {
    const uint8_t* raw;
    bool wide;
    const float* line;
    // Per-column arrays. window and narrow are read at the first column of a group of eight but
    // describe the whole group. Groups can start at any column, because the caller's first and the
    // alignment lead shift them, so the entries must hold for unaligned starts too.
    const int32_t *i0, *i1, *window;
    const uint8_t* narrow;
    const float* w;
    bool direct;
    long offset;
};

// Copies pointers, not samples, so the table and lines must stay alive and unchanged while the row
// is shaded.
inline VectorInput vector_input(const RowShader& s, int k) {
    const ColumnTable& t = *s.table[k];
    return {s.raw[k], s.raw_sample[k] == Sample::U16, s.line[k], t.i0, t.i1, t.window, t.narrow, t.w, t.direct,
            t.offset};
}

// Reads one input, or two inputs of one table (U and V) at once, for the
// eight columns from c.
ROWS_VECTOR_INLINE void read_inputs_vector(const VectorInput& in, const float* second_line, long c, __m256& out,
                                           __m256& second) {
    if (in.raw != nullptr) {  // never paired (see shared12)
        // Raw samples are one or two bytes wide, so the column position is scaled to bytes before
        // the load. second is left untouched.
        out = load8_vector(in.raw + (c + in.offset) * (in.wide ? 2 : 1), in.wide);
        return;
    }
    if (in.direct) {
        out = _mm256_loadu_ps(in.line + c + in.offset);
        if (second_line) second = _mm256_loadu_ps(second_line + c + in.offset);
        return;
    }
    __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.i0 + c));
    __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.i1 + c));
    const __m256 w = _mm256_loadu_ps(in.w + c);
    const int32_t base = in.window[c];
    // A negative window marks a group whose reads are not covered by the two-load path below, so
    // every position is gathered separately.
    if (base < 0) {
        __m256 a = _mm256_i32gather_ps(in.line, i0, 4), b = _mm256_i32gather_ps(in.line, i1, 4);
        out = _mm256_fmadd_ps(_mm256_sub_ps(b, a), w, a);
        if (second_line) {
            a = _mm256_i32gather_ps(second_line, i0, 4), b = _mm256_i32gather_ps(second_line, i1, 4);
            second = _mm256_fmadd_ps(_mm256_sub_ps(b, a), w, a);
        }
        return;
    }
    // Loads and lane permutes instead of gathers: one load when eight line
    // positions hold the columns' reads (magnification), else two.
    const __m256i vb = _mm256_set1_epi32(base), seven = _mm256_set1_epi32(7);
    // Makes the positions relative to the window, so they can serve as lane numbers: with base
    // 100, position 103 becomes lane 3.
    i0 = _mm256_sub_epi32(i0, vb);
    i1 = _mm256_sub_epi32(i1, vb);
    // The permute uses only the low three bits of each index, so narrow may be set only when all
    // sixteen relative positions lie in 0..7. The line must be readable up to base + 7.
    if (in.narrow[c]) {
        auto pick8 = [&](const float* line) ROWS_VECTOR_LAMBDA {
            const __m256 lo = _mm256_loadu_ps(line + base);
            const __m256 a = _mm256_permutevar8x32_ps(lo, i0), b = _mm256_permutevar8x32_ps(lo, i1);
            return _mm256_fmadd_ps(_mm256_sub_ps(b, a), w, a);
        };
        out = pick8(in.line);
        if (second_line) second = pick8(second_line);
        return;
    }
    // Lanes whose relative position exceeds 7 come from the second load. With base 100, position
    // 111 becomes 11; its low three bits are 3, and lane 3 of hi is line[111]. This needs relative
    // positions in 0..15 and a line readable up to base + 15.
    const __m256 hi0 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(i0, seven));
    const __m256 hi1 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(i1, seven));
    auto pick = [&](const float* line) ROWS_VECTOR_LAMBDA {
        const __m256 lo = _mm256_loadu_ps(line + base), hi = _mm256_loadu_ps(line + base + 8);
        const __m256 a = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, i0), _mm256_permutevar8x32_ps(hi, i0), hi0);
        const __m256 b = _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, i1), _mm256_permutevar8x32_ps(hi, i1), hi1);
        return _mm256_fmadd_ps(_mm256_sub_ps(b, a), w, a);
    };
    out = pick(in.line);
    if (second_line) second = pick(second_line);
}

// Round to nearest (ties to even), then clamp to 0..max; NaN converts to the
// lowest integer, so to 0.
ROWS_VECTOR_INLINE __m256i quantise_vector(__m256 x, __m256i max) {
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(x), _mm256_setzero_si256()), max);
}

// Stream: `out` is 32-byte aligned, so whole vectors go straight to memory
// without first reading the lines they overwrite.
template <PixelFormat F, int Inputs, bool Stream>
ROWS_VECTOR void shade_row_vector_t(const RowShader& s, long first, long count, uint8_t* out) {
    // Coefficients are broadcast once, before the loop. Format, input count and store kind are
    // template parameters, so those choices cost nothing per pixel.
    const __m256 m00 = _mm256_set1_ps(s.matrix[0][0]), m01 = _mm256_set1_ps(s.matrix[0][1]);
    const __m256 m02 = _mm256_set1_ps(s.matrix[0][2]), m03 = _mm256_set1_ps(s.matrix[0][3]);
    const __m256 m10 = _mm256_set1_ps(s.matrix[1][0]), m11 = _mm256_set1_ps(s.matrix[1][1]);
    const __m256 m12 = _mm256_set1_ps(s.matrix[1][2]), m13 = _mm256_set1_ps(s.matrix[1][3]);
    const __m256 m20 = _mm256_set1_ps(s.matrix[2][0]), m21 = _mm256_set1_ps(s.matrix[2][1]);
    const __m256 m22 = _mm256_set1_ps(s.matrix[2][2]), m23 = _mm256_set1_ps(s.matrix[2][3]);
    const __m256 a0 = _mm256_set1_ps(s.alpha[0]), a1 = _mm256_set1_ps(s.alpha[1]);
    const __m256i alpha_i = _mm256_cvtps_epi32(a1);  // the constant alpha of three inputs
    // Bytes b0-b3 g0-g3 r0-r3 a0-a3 of each half to b0 g0 r0 a0 b1 ...
    const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                                5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const VectorInput in0 = vector_input(s, 0), in1 = vector_input(s, 1), in2 = vector_input(s, 2);
    // With three inputs in3 is never read; the copy of in0 just avoids dereferencing a fourth
    // table.
    const VectorInput in3 = Inputs == 4 ? vector_input(s, 3) : in0;
    // U and V planes of one size, both read through lines.
    const bool shared12 = s.table[1] == s.table[2] && s.raw[1] == nullptr && s.raw[2] == nullptr;
    auto store32 = [](uint8_t* p, __m256i v) ROWS_VECTOR_LAMBDA {
        if constexpr (Stream) {
            // The streaming store faults on an address that is not 32-byte aligned, so the Stream
            // variant depends on the lead computed in shade_row_vector_f.
            _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
        }
    };
    long j = 0;
    for (; j + 8 <= count; j += 8) {
        const long c = first + j;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, unused = s0;
        read_inputs_vector(in0, nullptr, c, s0, unused);
        // A shared table means identical positions and weights, so one call prepares them once and
        // applies them to both lines.
        if (shared12) {
            read_inputs_vector(in1, in2.line, c, s1, s2);
        } else {
            read_inputs_vector(in1, nullptr, c, s1, unused);
            read_inputs_vector(in2, nullptr, c, s2, unused);
        }
        __m256 a = a1;
        if constexpr (Inputs == 4) {
            __m256 s3 = _mm256_setzero_ps();
            read_inputs_vector(in3, nullptr, c, s3, unused);
            a = _mm256_fmadd_ps(a0, s3, a1);
        }
        const __m256 red = _mm256_fmadd_ps(m00, s0, _mm256_fmadd_ps(m01, s1, _mm256_fmadd_ps(m02, s2, m03)));
        const __m256 green = _mm256_fmadd_ps(m10, s0, _mm256_fmadd_ps(m11, s1, _mm256_fmadd_ps(m12, s2, m13)));
        const __m256 blue = _mm256_fmadd_ps(m20, s0, _mm256_fmadd_ps(m21, s1, _mm256_fmadd_ps(m22, s2, m23)));
        if constexpr (F == PixelFormat::BGRA8Unorm) {
            // Round to nearest (ties to even: within the one code value the
            // path may differ by), then saturating packs clamp to 0..255
            // (NaN converts to the lowest integer, so to 0) and a byte
            // shuffle interleaves B, G, R, A within each half.
            const __m256i bg = _mm256_packs_epi32(_mm256_cvtps_epi32(blue), _mm256_cvtps_epi32(green));
            const __m256i ra = _mm256_packs_epi32(_mm256_cvtps_epi32(red), Inputs == 4 ? _mm256_cvtps_epi32(a) : alpha_i);
            // The packs work within 128-bit halves, which leaves pixels 0-3 in the low half and
            // 4-7 in the high half. The shuffle can then finish each half without moving data
            // across.
            store32(out + j * 4, _mm256_shuffle_epi8(_mm256_packus_epi16(bg, ra), interleave));
        } else if constexpr (F == PixelFormat::RGB10A2Unorm) {
            const __m256i k1023 = _mm256_set1_epi32(1023);
            __m256i v = quantise_vector(red, k1023);
            v = _mm256_or_si256(v, _mm256_slli_epi32(quantise_vector(green, k1023), 10));
            v = _mm256_or_si256(v, _mm256_slli_epi32(quantise_vector(blue, k1023), 20));
            v = _mm256_or_si256(v, _mm256_slli_epi32(quantise_vector(a, _mm256_set1_epi32(3)), 30));
            store32(out + j * 4, v);
        } else {
            const __m128i r = _mm256_cvtps_ph(red, _MM_FROUND_TO_NEAREST_INT);
            const __m128i g = _mm256_cvtps_ph(green, _MM_FROUND_TO_NEAREST_INT);
            const __m128i b = _mm256_cvtps_ph(blue, _MM_FROUND_TO_NEAREST_INT);
            const __m128i al = _mm256_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT);
            // Pairs the channels as r g and b a for pixels 0-3 (lo) and 4-7 (hi). Joining those
            // pairs as 32-bit units gives two complete r g b a pixels per 128-bit register.
            const __m128i rg_lo = _mm_unpacklo_epi16(r, g), ba_lo = _mm_unpacklo_epi16(b, al);
            const __m128i rg_hi = _mm_unpackhi_epi16(r, g), ba_hi = _mm_unpackhi_epi16(b, al);
            // _mm256_set_m128i takes its high half first, so pixels 2-3 are named before pixels
            // 0-1. Eight pixels fill 64 bytes, hence two stores; the second, 32 bytes on, keeps
            // the alignment.
            store32(out + j * 8, _mm256_set_m128i(_mm_unpackhi_epi32(rg_lo, ba_lo), _mm_unpacklo_epi32(rg_lo, ba_lo)));
            store32(out + j * 8 + 32,
                    _mm256_set_m128i(_mm_unpackhi_epi32(rg_hi, ba_hi), _mm_unpacklo_epi32(rg_hi, ba_hi)));
        }
    }
    // Streaming stores are weakly ordered. The fence puts them ahead of later stores, such as one
    // telling another thread that the row is ready.
    if constexpr (Stream) _mm_sfence();
    if (j < count) shade_row_portable(s, first + j, count - j, out + j * bytes_per_pixel(F));
}

template <PixelFormat F>
ROWS_VECTOR void shade_row_vector_f(const RowShader& s, long first, long count, uint8_t* out) {
    // Up to the first 32-byte boundary with ordinary stores, then streamed.
    constexpr std::size_t bpp = F == PixelFormat::RGBA16Float ? 8 : 4;
    const auto address = reinterpret_cast<uintptr_t>(out);
    long lead = count;
    // Counts the pixels before the boundary: an address 20 bytes past one, at 4 bytes per pixel,
    // gives (32 - 20) / 4 = 3. If out is not a multiple of the pixel size, no whole number of
    // pixels reaches a boundary, so lead stays at count and the streamed call gets nothing.
    if (address % bpp == 0) lead = std::min<long>(count, static_cast<long>(((32 - address % 32) % 32) / bpp));
    if (s.inputs == 4) {
        shade_row_vector_t<F, 4, false>(s, first, lead, out);
        shade_row_vector_t<F, 4, true>(s, first + lead, count - lead, out + static_cast<std::size_t>(lead) * bpp);
    } else {
        shade_row_vector_t<F, 3, false>(s, first, lead, out);
        shade_row_vector_t<F, 3, true>(s, first + lead, count - lead, out + static_cast<std::size_t>(lead) * bpp);
    }
}

// Turns the runtime format into a template argument. Other formats write nothing, as in the
// portable kernel.
ROWS_VECTOR void shade_row_vector(const RowShader& s, long first, long count, uint8_t* out) {
    switch (s.format) {
    case PixelFormat::BGRA8Unorm: shade_row_vector_f<PixelFormat::BGRA8Unorm>(s, first, count, out); break;
    case PixelFormat::RGB10A2Unorm: shade_row_vector_f<PixelFormat::RGB10A2Unorm>(s, first, count, out); break;
    case PixelFormat::RGBA16Float: shade_row_vector_f<PixelFormat::RGBA16Float>(s, first, count, out); break;
    default: break;
    }
}

}  // namespace

// Evaluated on each build_line and shade_row call, so set_portable affects later calls while one
// already running keeps its kernel.
bool vector_kernels() { return !g_portable.load(std::memory_order_relaxed) && cpu_has_vector_kernels(); }
void set_portable(bool portable) { g_portable.store(portable); }

// dst is the start of the whole line, not of the range, so separate ranges of one line can be
// built by separate calls. A zero or negative count writes nothing.
void build_line(float* dst, const LineSource& s, long first, long count) {
    if (count <= 0) return;
    if (vector_kernels()) {
        build_line_vector(dst, s, first, count);
    } else {
        build_line_portable(dst, s, first, count);
    }
}

// Unlike dst in build_line, out is the address of column first itself. The path chosen here covers
// the whole range, apart from the vector kernel's short remainders.
void shade_row(const RowShader& s, long first, long count, uint8_t* out) {
    if (count <= 0) return;
    if (vector_kernels()) {
        shade_row_vector(s, first, count, out);
    } else {
        shade_row_portable(s, first, count, out);
    }
}

// Writes count copies of one bpp-byte pixel. Everything goes through memcpy or memset, so out
// needs no alignment.
void fill_texels(uint8_t* out, const uint8_t* texel, std::size_t bpp, std::size_t count) {
    if (bpp == 4) {
        uint32_t v;
        // Holding the pixel in a local means it need not be reread from memory after each store.
        // The 8-byte case does the same.
        std::memcpy(&v, texel, 4);
        if (v == 0) {
            std::memset(out, 0, count * 4);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * 4, &v, 4);
    } else if (bpp == 8) {
        uint64_t v;
        std::memcpy(&v, texel, 8);
        for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * 8, &v, 8);
    } else {
        // Other sizes copy straight from texel every time, so it must not overlap the output.
        for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * bpp, texel, bpp);
    }
}

}  // namespace platform::metal::rows
