/*
 * Runs the view's vertex and fragment functions on the CPU, reading uniforms, textures and
 * samplers from the bindings of a draw. The vertex function places a quad corner; a fragment
 * function then samples its texture or textures, converts YUV to RGB where needed and ends in
 * adjust. Each fragment function has an affine twin that folds the same arithmetic into one
 * matrix, so a change to adjust or to a buffer slot must be made in both forms. Nothing is
 * reachable by name until register_shaders has run.
 */
#include "shaders.h"

#include <cstring>
#include <mutex>

#include "platform/metal.h"

namespace vur_apple {

namespace mtl = platform::metal;

// The entry point names in this text match the strings in register_shaders; the arithmetic that
// runs is in the C++ functions below.
const char* const kShaderSource = R"(
#include <metal_stdlib>
using namespace metal;

struct VertexIn { packed_float3 position; packed_float2 texCoords; };
struct VertexOut { float4 position [[position]]; float2 texCoords; };
struct ScaleNormalUniform { float4x4 rotateMatrix; };
struct Uniform { float3x3 colorConversionMatrix; };
struct SaturationUniform { float saturation; };
struct DisplayContrastUniform { float contrast; };
struct DisplayBrightnessUniform { float brightness; };
struct LumaOffsetUniform { float offset; };

vertex VertexOut vertex_FspRender(...);        // rotateMatrix * position
fragment float4 fragment_FspRender(...);       // Y, U, V planes to RGB, adjusted
fragment float4 fragment_FspRender_mac(...);   // BGRA, adjusted
)";

namespace {

// An unbound or short buffer gives the fallback, so a draw may leave out a setting. The copy
// avoids a misaligned float read from a byte buffer.
inline float read_float(const mtl::Bindings& b, int slot, float fallback) {
    if (b.buffers[slot] == nullptr || b.buffer_lengths[slot] < 4) return fallback;
    float v;
    std::memcpy(&v, b.buffers[slot], 4);
    return v;
}

inline void adjust(float rgb[3], float saturation, float contrast, float brightness) {
    const float l = rgb[0] * 0.2125f + rgb[1] * 0.7154f + rgb[2] * 0.0721f;
    for (int i = 0; i < 3; ++i) {
        const float s = l + saturation * (rgb[i] - l);
        const float k = (s - 0.5f) * contrast + 0.5f;
        rgb[i] = k + (brightness - 1.01f);
    }
}

mtl::VertexOut vertex_FspRender(uint32_t vid, const mtl::Bindings& b) {
    mtl::VertexOut o;
    // Vertex 3 needs 80 bytes of buffer 0. With too little data the default VertexOut is returned
    // instead of reading past the end.
    if (b.buffers[0] == nullptr || b.buffer_lengths[0] < (vid + 1) * 20u || b.buffers[1] == nullptr ||
        b.buffer_lengths[1] < 64)
        return o;
    float v[5], m[16];
    std::memcpy(v, b.buffers[0] + vid * 20, 20);
    std::memcpy(m, b.buffers[1], 64);
    const float p[4] = {v[0], v[1], v[2], 1.0f};
    float r[4] = {};
    // Column-major storage: the element at (row, col) is m[col * 4 + row], so a translation sits
    // in floats 12 to 14.
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) r[row] += m[col * 4 + row] * p[col];
    o.position = {r[0], r[1], r[2], r[3]};
    o.texCoords[0] = v[3];
    o.texCoords[1] = v[4];
    return o;
}

mtl::Float4 fragment_FspRender(const mtl::VertexOut& in, const mtl::Bindings& b) {
    if (b.buffers[0] == nullptr || b.buffer_lengths[0] < 48) return {0, 0, 0, 1};
    float m[12];
    std::memcpy(m, b.buffers[0], 48);  // column j at floats 4j .. 4j + 2
    float yuv[3];
    for (int i = 0; i < 3; ++i) {
        const mtl::Texture* t = b.textures[i];
        const mtl::SamplerState* s = b.samplers[i];
        yuv[i] = (t && s) ? s->sample(*t, in.texCoords[0], in.texCoords[1]).x : 0.0f;
    }
    // With the limited-range default, luma 235 becomes 219/255 = 0.859, which the gain 1.164
    // brings to about 1.0.
    yuv[0] -= read_float(b, 4, 16.0f / 255.0f);
    yuv[1] -= 0.5f;
    yuv[2] -= 0.5f;
    float rgb[3];
    // Columns are four floats apart because each float3 is padded to 16 bytes; floats 3, 7 and 11
    // are never read.
    for (int row = 0; row < 3; ++row) rgb[row] = m[row] * yuv[0] + m[4 + row] * yuv[1] + m[8 + row] * yuv[2];
    adjust(rgb, read_float(b, 1, 1.0f), read_float(b, 2, 1.0f), read_float(b, 3, 1.01f));
    return {rgb[0], rgb[1], rgb[2], 1.0f};
}

mtl::Float4 fragment_FspRender_mac(const mtl::VertexOut& in, const mtl::Bindings& b) {
    const mtl::Texture* t = b.textures[0];
    const mtl::SamplerState* s = b.samplers[0];
    if (t == nullptr || s == nullptr) return {0, 0, 0, 1};
    const mtl::Float4 c = s->sample(*t, in.texCoords[0], in.texCoords[1]);
    float rgb[3] = {c.x, c.y, c.z};
    adjust(rgb, read_float(b, 0, 1.0f), read_float(b, 1, 1.0f), read_float(b, 2, 1.01f));
    return {rgb[0], rgb[1], rgb[2], c.w};
}

// The same two fragment functions as affine maps of their samples, for the
// device's row path. The adjustments are linear in rgb:
//   s = S rgb with S = saturation I + (1 - saturation) 1 l^T (l the luma
//   weights), out = contrast S rgb + (0.5 - 0.5 contrast + brightness - 1.01).
// Returns false when a binding is missing; the per-pixel function then runs.
void adjustment_matrix(const mtl::Bindings& b, int first_slot, double a[3][3], double& offset) {
    // The slots are consecutive from first_slot: 1 for the YUV function, whose slot 0 is the
    // matrix, and 0 for BGRA. The fallbacks must equal those of the per-pixel functions.
    const double sat = read_float(b, first_slot, 1.0f), con = read_float(b, first_slot + 1, 1.0f);
    const double bri = read_float(b, first_slot + 2, 1.01f);
    const double l[3] = {0.2125f, 0.7154f, 0.0721f};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[r][c] = con * ((r == c ? sat : 0.0) + (1.0 - sat) * l[c]);
    // Contrast 1.5 and brightness 1.0 give -0.25 - 0.01 = -0.26; grey 0.8 then yields 1.2 - 0.26 =
    // 0.94, as in adjust.
    offset = (0.5 - 0.5 * con) + (bri - static_cast<double>(1.01f));
}

bool fragment_FspRender_affine(const mtl::Bindings& b, mtl::AffineFragment* out) {
    if (b.buffers[0] == nullptr || b.buffer_lengths[0] < 48) return false;
    for (int i = 0; i < 3; ++i)
        if (b.textures[i] == nullptr || b.samplers[i] == nullptr) return false;
    float m[12];
    std::memcpy(m, b.buffers[0], 48);
    double adj[3][3], offset;
    adjustment_matrix(b, 1, adj, offset);
    // Subtracting the offsets before the matrix equals adding matrix times bias afterwards, so
    // they move into the constant column and the samples can be used raw.
    const double bias[3] = {-static_cast<double>(read_float(b, 4, 16.0f / 255.0f)), -0.5, -0.5};
    out->inputs = 3;
    for (int r = 0; r < 3; ++r) {
        double constant = offset;
        for (int c = 0; c < 3; ++c) {
            double v = 0;  // (adj x colour matrix)[r][c]
            for (int j = 0; j < 3; ++j) v += adj[r][j] * m[c * 4 + j];
            out->matrix[r][c] = static_cast<float>(v);
            constant += v * bias[c];
        }
        out->matrix[r][3] = static_cast<float>(constant);
    }
    return true;
}

bool fragment_FspRender_mac_affine(const mtl::Bindings& b, mtl::AffineFragment* out) {
    if (b.textures[0] == nullptr || b.samplers[0] == nullptr) return false;
    double adj[3][3], offset;
    adjustment_matrix(b, 0, adj, offset);
    // The rows use red, green and blue; column 3 holds the constant term, not a weight for the
    // fourth input.
    out->inputs = 4;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out->matrix[r][c] = static_cast<float>(adj[r][c]);
        out->matrix[r][3] = static_cast<float>(offset);
    }
    return true;
}

}  // namespace

// Later calls do nothing, and a concurrent caller waits until the first registration has finished.
void register_shaders() {
    static std::once_flag once;
    std::call_once(once, [] {
        mtl::register_vertex_function("vertex_FspRender", vertex_FspRender);
        mtl::register_fragment_function("fragment_FspRender", fragment_FspRender, fragment_FspRender_affine);
        mtl::register_fragment_function("fragment_FspRender_mac", fragment_FspRender_mac,
                                        fragment_FspRender_mac_affine);
    });
}

// Limited range: luma gain 1.164; (m1, m2, m3, m4) = (U->B, U->G, V->R, V->G).
const ColorMatrix kBT709Limited = {{{1.164f, 1.164f, 1.164f}, {0.0f, -0.213f, 2.112f}, {1.793f, -0.533f, 0.0f}}};
const ColorMatrix kBT2020Limited = {{{1.164f, 1.164f, 1.164f}, {0.0f, -0.187f, 2.141f}, {1.678f, -0.650f, 0.0f}}};
// Full range: luma gain 1, chroma coefficients scaled by 224/255.
const ColorMatrix kBT709Full = {{{1.0f, 1.0f, 1.0f},
                                 {0.0f, -0.213f * 224 / 255, 2.112f * 224 / 255},
                                 {1.793f * 224 / 255, -0.533f * 224 / 255, 0.0f}}};
// V to red becomes 1.678 * 224 / 255 = 1.474. These nine floats are tightly packed, so an upload
// must pad each column to reach the 48 bytes the fragment function requires.
const ColorMatrix kBT2020Full = {{{1.0f, 1.0f, 1.0f},
                                  {0.0f, -0.187f * 224 / 255, 2.141f * 224 / 255},
                                  {1.678f * 224 / 255, -0.650f * 224 / 255, 0.0f}}};

}  // namespace vur_apple
