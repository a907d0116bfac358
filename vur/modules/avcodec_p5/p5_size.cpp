/*
 * Picks the converter's output size and depth; a non-positive input gives the default 0 x 0.
 */
#include "p5_size.h"

#include <cstring>

namespace vur::p5 {

namespace {
constexpr long kMaxPixels = 2073600;  // 1920 x 1080
int up16(int v) { return (v + 15) & ~15; }
}  // namespace

OutputSize p5_output_size(int width, int height, bool apple_gpu) {
    OutputSize out;
    if (width <= 0 || height <= 0) return out;
    const int div = apple_gpu ? 2 : 4;
    int w = up16(width / div), h = up16(height / div);
    // 3840 x 2160 on Apple halves to 1920 x 1088, which is 2088960 pixels, so it shrinks to 1728 x
    // 992.
    if (static_cast<long>(w) * h > kMaxPixels) {
        w = up16(static_cast<int>(w * 0.9));
        h = up16(static_cast<int>(h * 0.9));
    }
    out.width = w;
    out.height = h;
    out.ten_bit = apple_gpu;
    return out;
}

bool is_apple_gpu(const char* device_name) {
    return device_name != nullptr && std::strstr(device_name, "Apple") != nullptr;
}

}  // namespace vur::p5
