// Pixel formats, textures, buffers, samplers and half floats of the CPU GPU.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/metal.h"
#include "worker_pool.h"

namespace platform::metal {

std::size_t bytes_per_pixel(PixelFormat f) {
    switch (f) {
    case PixelFormat::R8Unorm: return 1;
    case PixelFormat::R16Unorm: return 2;
    case PixelFormat::BGRA8Unorm:
    case PixelFormat::RGB10A2Unorm: return 4;
    case PixelFormat::RGBA16Float: return 8;
    case PixelFormat::Invalid: break;
    }
    return 0;
}

// Rebiases the exponent and drops 13 mantissa bits, rounding to nearest with ties to even. Every
// finite half that half_to_float decodes comes back unchanged from here.
uint16_t float_to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t exp = (x >> 23) & 0xffu;
    uint32_t mant = x & 0x7fffffu;
    // A NaN gets one mantissa bit set so that it cannot turn into infinity; its payload is
    // dropped.
    if (exp == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0u));
    const int e = static_cast<int>(exp) - 127 + 15;
    if (e >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
    if (e <= 0) {
        // Such a value is under 2^-25, half of the smallest subnormal, so it rounds to zero with
        // its sign kept.
        if (e < -10) return static_cast<uint16_t>(sign);
        mant |= 0x800000u;
        // With the leading one made explicit, the shift leaves units of 2^-24: for 2^-15, e is 0,
        // the shift 14 and h 0x200, or 512 units.
        const int shift = 14 - e;
        uint32_t h = mant >> shift;
        const uint32_t rem = mant & ((1u << shift) - 1u);
        const uint32_t half = 1u << (shift - 1);
        // A tie goes up only when h is odd. Rounding 0x3ff up gives 0x400, which already encodes
        // the smallest normal.
        if (rem > half || (rem == half && (h & 1u))) ++h;
        return static_cast<uint16_t>(sign | h);
    }
    uint32_t h = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
    const uint32_t rem = mant & 0x1fffu;
    // From the top exponent the carry gives infinity: 65520 has h = 0x7bff and an exact tie, so it
    // becomes 0x7c00.
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // may carry into the exponent
    return static_cast<uint16_t>(sign | h);
}

float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    const uint32_t mant = h & 0x3ffu;
    float v;
    if (exp == 0) {
        v = std::ldexp(static_cast<float>(mant), -24);
    } else if (exp == 31) {
        v = mant ? NAN : INFINITY;
    } else {
        v = std::ldexp(static_cast<float>(mant | 0x400u), static_cast<int>(exp) - 25);
    }
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // Joining the sign as a bit lets negative zero and negative infinity keep it.
    bits |= sign;
    std::memcpy(&v, &bits, 4);
    return v;
}

namespace {
// Clamps to 0..1 and scales to 0..max, so callers can shift or narrow the result without masking.
// The double product keeps a 16-bit code from being rounded across a half. For example, 0.5 with
// max 255 gives 127.5 + 0.5, so 128.
inline uint32_t unorm(float v, uint32_t max) {
    if (!(v > 0.0f)) return 0;  // NaN too
    if (v >= 1.0f) return max;
    // Round to nearest (halves up) of a value already inside 0..max.
    return static_cast<uint32_t>(static_cast<double>(v) * max + 0.5);
}
}  // namespace

// Owns its pixels in tightly packed rows. Members initialise in declaration order, so the class
// must declare stride_ before own_ and own_ before bytes_.
Texture::Texture(PixelFormat format, std::size_t width, std::size_t height)
    : format_(format), width_(width), height_(height), stride_(width * bytes_per_pixel(format)),
      own_(stride_ * height), bytes_(own_.data()) {}

// Wraps pixels held elsewhere without copying them; keep_ shares their ownership while the texture
// lives, and rows may carry padding.
Texture::Texture(PixelFormat format, std::size_t width, std::size_t height, uint8_t* bytes,
                 std::size_t bytes_per_row, std::shared_ptr<void> keep)
    : format_(format), width_(width), height_(height), stride_(bytes_per_row), bytes_(bytes),
      keep_(std::move(keep)) {}

// Clips the region at the right and bottom edges. The source pointer is the region's first texel,
// not the texture's, and it is needed only during the call, since the banded copy also waits for
// all its rows.
void Texture::replaceRegion(Region r, int, const void* bytes, std::size_t bytes_per_row) {
    if (bytes == nullptr || r.x >= width_ || r.y >= height_) return;
    const std::size_t w = std::min(r.width, width_ - r.x), h = std::min(r.height, height_ - r.y);
    const std::size_t bpp = bytes_per_pixel(format_);
    const auto* src = static_cast<const uint8_t*>(bytes);
    auto copy = [&](std::size_t first, std::size_t end) {
        for (std::size_t row = first; row < end; ++row)
            std::memcpy(bytes_ + (r.y + row) * stride_ + r.x * bpp, src + row * bytes_per_row, w * bpp);
    };
    // A picture's worth of rows is copied in bands over the worker pool, so
    // that the uploading thread is not held for a whole plane at 4K.
    constexpr std::size_t kBandBytes = 1 << 20;
    // One band per whole MiB, at most one per row. At 3840 x 2160 with 4-byte texels, 33177600
    // bytes make 31 bands; at 1920 x 1080 with 1 byte the result is 1, so the caller copies it
    // alone.
    const std::size_t bands = std::min<std::size_t>(h, w * bpp * h / kBandBytes);
    if (bands < 2 || pool_width() < 2) {
        copy(0, h);
        return;
    }
    // Each band starts where the one before ended, so no row is skipped or copied twice: 2160 rows
    // in 31 bands begin with [0, 69) and [69, 139).
    parallel_for(bands, [&](std::size_t b) { copy(h * b / bands, h * (b + 1) / bands); });
}

void Texture::getBytes(void* out, std::size_t bytes_per_row, Region r) const {
    if (r.x >= width_ || r.y >= height_) return;
    const std::size_t w = std::min(r.width, width_ - r.x), h = std::min(r.height, height_ - r.y);
    const std::size_t bpp = bytes_per_pixel(format_);
    auto* dst = static_cast<uint8_t*>(out);
    for (std::size_t row = 0; row < h; ++row)
        std::memcpy(dst + row * bytes_per_row, bytes_ + (r.y + row) * stride_ + r.x * bpp, w * bpp);
}

// Decodes one texel into red, green, blue, alpha order. x and y are not checked and must lie
// inside the texture; the samplers below clamp them first.
Float4 Texture::read(std::size_t x, std::size_t y) const {
    const uint8_t* p = bytes_ + y * stride_ + x * bytes_per_pixel(format_);
    switch (format_) {
    case PixelFormat::R8Unorm: return {p[0] / 255.0f, 0, 0, 1};
    case PixelFormat::R16Unorm: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return {v / 65535.0f, 0, 0, 1};
    }
    case PixelFormat::BGRA8Unorm: return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
    case PixelFormat::RGB10A2Unorm: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return {(v & 0x3ffu) / 1023.0f, ((v >> 10) & 0x3ffu) / 1023.0f, ((v >> 20) & 0x3ffu) / 1023.0f,
                (v >> 30) / 3.0f};
    }
    case PixelFormat::RGBA16Float: {
        uint16_t h[4];
        std::memcpy(h, p, 8);
        return {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2]), half_to_float(h[3])};
    }
    case PixelFormat::Invalid: break;
    }
    return {};
}

// Encodes in the layout read() decodes, with the same need for x and y inside the texture. Unorm
// channels are clamped, while RGBA16Float keeps values outside 0..1.
void Texture::write(std::size_t x, std::size_t y, const Float4& c) {
    uint8_t* p = bytes_ + y * stride_ + x * bytes_per_pixel(format_);
    switch (format_) {
    case PixelFormat::R8Unorm: p[0] = static_cast<uint8_t>(unorm(c.x, 255)); break;
    case PixelFormat::R16Unorm: {
        const uint16_t v = static_cast<uint16_t>(unorm(c.x, 65535));
        std::memcpy(p, &v, 2);
        break;
    }
    case PixelFormat::BGRA8Unorm:
        p[0] = static_cast<uint8_t>(unorm(c.z, 255));
        p[1] = static_cast<uint8_t>(unorm(c.y, 255));
        p[2] = static_cast<uint8_t>(unorm(c.x, 255));
        p[3] = static_cast<uint8_t>(unorm(c.w, 255));
        break;
    case PixelFormat::RGB10A2Unorm: {
        const uint32_t v = unorm(c.x, 1023) | (unorm(c.y, 1023) << 10) | (unorm(c.z, 1023) << 20) |
                           (unorm(c.w, 3) << 30);
        std::memcpy(p, &v, 4);
        break;
    }
    case PixelFormat::RGBA16Float: {
        const uint16_t h[4] = {float_to_half(c.x), float_to_half(c.y), float_to_half(c.z), float_to_half(c.w)};
        std::memcpy(p, h, 8);
        break;
    }
    case PixelFormat::Invalid: break;
    }
}

Buffer::Buffer(const void* bytes, std::size_t length) : bytes_(length) {
    if (bytes != nullptr && length != 0) std::memcpy(bytes_.data(), bytes, length);
}

namespace {

// floor() without a library call; exact for the coordinates of a texture.
inline long fast_floor(float f) {
    // The cast truncates towards zero, which is too high for negative fractions: -0.5 gives 0 and
    // is corrected to -1, while -2.0 stays -2.
    const long i = static_cast<long>(f);
    return f < static_cast<float>(i) ? i - 1 : i;
}

// Decodes like Texture::read, but with the format fixed at compile time, so no switch runs per
// texel. Multiplying by a rounded reciprocal can differ from read()'s division in the last bits.
template <PixelFormat F>
inline Float4 fetch(const uint8_t* base, std::size_t stride, std::size_t x, std::size_t y) {
    const uint8_t* p = base + y * stride;
    if constexpr (F == PixelFormat::R8Unorm) {
        return {p[x] * (1.0f / 255.0f), 0, 0, 1};
    } else if constexpr (F == PixelFormat::R16Unorm) {
        uint16_t v;
        std::memcpy(&v, p + x * 2, 2);
        return {v * (1.0f / 65535.0f), 0, 0, 1};
    } else if constexpr (F == PixelFormat::BGRA8Unorm) {
        p += x * 4;
        constexpr float k = 1.0f / 255.0f;
        return {p[2] * k, p[1] * k, p[0] * k, p[3] * k};
    } else {
        return Float4{};
    }
}

// Bilinear filter that clamps to the edge. Neither size may be zero, or the upper clamp bound
// would be -1; sample() returns before that.
template <PixelFormat F>
Float4 sample_linear(const Texture& t, float u, float v) {
    const std::size_t w = t.width(), h = t.height(), stride = t.bytesPerRow();
    const uint8_t* base = t.data();
    // Texel centres lie at half positions: with w = 4, u = 0.5 gives fx = 1.5, an equal mix of
    // texels 1 and 2.
    const float fx = u * w - 0.5f, fy = v * h - 0.5f;
    const long x0 = fast_floor(fx), y0 = fast_floor(fy);
    // Weights come from the positions before clamping. At u = 0, x0 is -1 and both columns clamp
    // to 0, so the weight cancels out and the edge column is returned.
    const float ax = fx - static_cast<float>(x0), ay = fy - static_cast<float>(y0);
    const long wm = static_cast<long>(w) - 1, hm = static_cast<long>(h) - 1;
    const std::size_t xa = static_cast<std::size_t>(std::clamp(x0, 0L, wm));
    const std::size_t xb = static_cast<std::size_t>(std::clamp(x0 + 1, 0L, wm));
    const std::size_t ya = static_cast<std::size_t>(std::clamp(y0, 0L, hm));
    const std::size_t yb = static_cast<std::size_t>(std::clamp(y0 + 1, 0L, hm));
    const Float4 a = fetch<F>(base, stride, xa, ya), b = fetch<F>(base, stride, xb, ya);
    const Float4 c = fetch<F>(base, stride, xa, yb), d = fetch<F>(base, stride, xb, yb);
    auto mix = [&](float p, float q, float r, float s) {
        const float top = p + (q - p) * ax, bottom = r + (s - r) * ax;
        return top + (bottom - top) * ay;
    };
    if constexpr (F == PixelFormat::R8Unorm || F == PixelFormat::R16Unorm) {
        return {mix(a.x, b.x, c.x, d.x), 0, 0, 1};
    } else {
        return {mix(a.x, b.x, c.x, d.x), mix(a.y, b.y, c.y, d.y), mix(a.z, b.z, c.z, d.z), mix(a.w, b.w, c.w, d.w)};
    }
}

// Any format, through Texture::read.
Float4 sample_linear_generic(const Texture& t, float u, float v) {
    // Positions and weights match sample_linear. Texels are decoded to floats before blending, so
    // packed and half-float values are not mixed as raw bits.
    const std::size_t w = t.width(), h = t.height();
    const float fx = u * w - 0.5f, fy = v * h - 0.5f;
    const float x0f = std::floor(fx), y0f = std::floor(fy);
    const float ax = fx - x0f, ay = fy - y0f;
    const long x0 = static_cast<long>(x0f), y0 = static_cast<long>(y0f);
    auto cx = [w](long x) { return static_cast<std::size_t>(std::clamp(x, 0L, static_cast<long>(w) - 1)); };
    auto cy = [h](long y) { return static_cast<std::size_t>(std::clamp(y, 0L, static_cast<long>(h) - 1)); };
    const Float4 a = t.read(cx(x0), cy(y0)), b = t.read(cx(x0 + 1), cy(y0));
    const Float4 c = t.read(cx(x0), cy(y0 + 1)), d = t.read(cx(x0 + 1), cy(y0 + 1));
    auto mix = [&](float p, float q, float r, float s) {
        const float top = p + (q - p) * ax, bottom = r + (s - r) * ax;
        return top + (bottom - top) * ay;
    };
    return {mix(a.x, b.x, c.x, d.x), mix(a.y, b.y, c.y, d.y), mix(a.z, b.z, c.z, d.z), mix(a.w, b.w, c.w, d.w)};
}

}  // namespace

Float4 SamplerState::sample(const Texture& t, float u, float v) const {
    const std::size_t w = t.width(), h = t.height();
    if (w == 0 || h == 0) return {};
    if (desc_.magFilter == SamplerFilter::Nearest) {
        // There is no half-texel shift, as each texel covers 1 / w of the range: with w = 4, u =
        // 0.5 picks 2, and u = 1 gives 4, clamped to 3.
        const long x = std::clamp(static_cast<long>(std::floor(u * w)), 0L, static_cast<long>(w) - 1);
        const long y = std::clamp(static_cast<long>(std::floor(v * h)), 0L, static_cast<long>(h) - 1);
        return t.read(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
    }
    switch (t.pixelFormat()) {
    case PixelFormat::R8Unorm: return sample_linear<PixelFormat::R8Unorm>(t, u, v);
    case PixelFormat::R16Unorm: return sample_linear<PixelFormat::R16Unorm>(t, u, v);
    case PixelFormat::BGRA8Unorm: return sample_linear<PixelFormat::BGRA8Unorm>(t, u, v);
    default: return sample_linear_generic(t, u, v);
    }
}

}  // namespace platform::metal
