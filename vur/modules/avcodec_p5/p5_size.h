// Output size and depth of the profile 5 conversion.
//
// On an Apple GPU the picture is halved in each direction and kept 10-bit;
// on any other GPU it is quartered and made 8-bit. Both sides are rounded up
// to multiples of 16; when the result still holds more than 1920 x 1080
// pixels, each side is scaled by 0.9 (truncated) and rounded up to 16 again.
#pragma once

namespace vur::p5 {

struct OutputSize {
    int width = 0;
    int height = 0;
    bool ten_bit = false;
};

OutputSize p5_output_size(int width, int height, bool apple_gpu);

// Whether a Metal device name names an Apple GPU.
bool is_apple_gpu(const char* device_name);

}  // namespace vur::p5
