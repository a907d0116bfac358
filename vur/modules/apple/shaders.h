// The video view's shader library: its source text and the three functions
// the output uses, written as C++ functions for the CPU GPU.
//
// Buffer layouts (bytes, little-endian floats):
//   VertexIn            20: packed float3 position, packed float2 texCoords
//   ScaleNormalUniform  64: rotateMatrix, 4 x 4 floats, column-major
//   Uniform             48: colorConversionMatrix, three float3 columns,
//                           each padded to 16 bytes
//   SaturationUniform, DisplayContrastUniform, DisplayBrightnessUniform,
//   LumaOffsetUniform    4: one float
//
// vertex_FspRender: vertex buffer 0 VertexIn[4], 1 ScaleNormalUniform;
//   position = rotateMatrix x (position, 1); texCoords passed through.
// fragment_FspRender (three-plane YUV): fragment buffers 0 Uniform,
//   1 saturation, 2 contrast, 3 brightness, 4 luma offset (16/255 when
//   unbound; 0 for full-range pictures); textures and samplers 0 Y, 1 U, 2 V:
//     Y' = Y - offset, U' = U - 0.5, V' = V - 0.5;
//     rgb = colorConversionMatrix x (Y', U', V');
//     then the adjustments below; alpha 1.
// fragment_FspRender_mac (BGRA): fragment buffers 0 saturation, 1 contrast,
//   2 brightness; texture and sampler 0; the sample goes through the
//   adjustments; alpha is the sample's.
// Adjustments, unclamped:
//     L = dot(rgb, (0.2125, 0.7154, 0.0721)); s = L + saturation * (rgb - L);
//     k = (s - 0.5) * contrast + 0.5;  out = k + (brightness - 1.01).
// So saturation 1, contrast 1 and brightness 1.01 are neutral.
// Both fragment functions are registered with their affine forms (the colour
// matrix, offsets and adjustments folded into one 3x4 matrix per draw), so
// the device may draw the view's quads by rows.
#pragma once

namespace vur_apple {

// The source text the view compiles into its library.
extern const char* const kShaderSource;

// Registers the three functions with the CPU GPU (idempotent).
void register_shaders();

// The colour matrices, column-major (three columns of three).
struct ColorMatrix {
    float c[3][3];
};
extern const ColorMatrix kBT709Limited, kBT2020Limited, kBT709Full, kBT2020Full;

}  // namespace vur_apple
