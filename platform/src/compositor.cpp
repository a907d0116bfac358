// The window server's view of a layer: transfer functions, primaries and the
// EDR clip.
#include <algorithm>
#include <cmath>

#include "platform/quartzcore.h"

namespace platform {
namespace {

constexpr double kReferenceWhiteNits = 203.0;  // BT.2408

// PQ signal 0..1 to absolute light: 0 gives 0 and 1 gives 10000 nits. Near black p falls below c1,
// and the max() keeps pow() from getting a negative base, which would return NaN.
double pq_eotf_nits(double e) {
    constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    constexpr double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    e = std::clamp(e, 0.0, 1.0);
    const double p = std::pow(e, 1.0 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

// BT.2100 HLG inverse OETF: signal to scene light 0..1.
double hlg_inverse_oetf(double e) {
    constexpr double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.55991073;
    e = std::clamp(e, 0.0, 1.0);
    // The two branches meet at 0.5: 0.25 / 3 here and (exp((0.5 - c) / a) + b) / 12 below both
    // give 1/12.
    if (e <= 0.5) return e * e / 3.0;
    return (std::exp((e - c) / a) + b) / 12.0;
}

// Rows of the primaries conversions to BT.709.
constexpr double kBT2020ToBT709[3][3] = {
    {1.6605, -0.5876, -0.0728}, {-0.1246, 1.1329, -0.0083}, {-0.0182, -0.1006, 1.1187}};
// Each row adds up to about 1, so white stays white. The negative terms take saturated colours
// below 0 in BT.709.
constexpr double kP3ToBT709[3][3] = {
    {1.2249401, -0.2249404, 0.0}, {-0.0420569, 1.0420571, 0.0}, {-0.0196376, -0.0786361, 1.0982735}};

}  // namespace

// Decodes to linear light where 1.0 is reference white, converts wide primaries to BT.709, then
// clips. DeviceRGB leaves m null and skips the matrix.
void Compositor::to_linear(ColorSpaceKind cs, bool edr, const float in[3], float out[3]) {
    double lin[3];
    const double (*m)[3] = nullptr;
    switch (cs) {
    case ColorSpaceKind::DeviceRGB:
        // The display's own encoding (sRGB): shown as stored, so in linear
        // light it is the decoded value and an 8-bit snapshot gives it back.
        for (int i = 0; i < 3; ++i) {
            const double v = std::clamp(static_cast<double>(in[i]), 0.0, 1.0);
            lin[i] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        }
        break;
    case ColorSpaceKind::BT2020_PQ:
        // 203 nits becomes 1.0, and the PQ peak of 10000 nits about 49.3 before the clip.
        for (int i = 0; i < 3; ++i) lin[i] = pq_eotf_nits(in[i]) / kReferenceWhiteNits;
        m = kBT2020ToBT709;
        break;
    case ColorSpaceKind::BT2020_HLG:
    case ColorSpaceKind::DisplayP3_HLG: {
        const bool p3 = cs == ColorSpaceKind::DisplayP3_HLG;
        // Luminance weights of the primaries the signal is in; they must change together with the
        // matrix chosen below.
        const double kr = p3 ? 0.2290 : 0.2627, kg = p3 ? 0.6917 : 0.6780, kb = p3 ? 0.0793 : 0.0593;
        double s[3];
        for (int i = 0; i < 3; ++i) s[i] = hlg_inverse_oetf(in[i]);
        const double ys = kr * s[0] + kg * s[1] + kb * s[2];
        // The gain depends on the pixel's luminance, not on each channel, so channel ratios hold.
        // Full white has ys = 1 and gain 1000, giving 1000 / 203, about 4.93.
        const double gain = ys > 0 ? 1000.0 * std::pow(ys, 0.2) : 0.0;  // Lw * Ys^(gamma - 1)
        for (int i = 0; i < 3; ++i) lin[i] = gain * s[i] / kReferenceWhiteNits;
        m = p3 ? kP3ToBT709 : kBT2020ToBT709;
        break;
    }
    }
    if (m != nullptr) {
        // Every row reads all three inputs, so results go to a temporary first.
        double t[3];
        for (int r = 0; r < 3; ++r) t[r] = m[r][0] * lin[0] + m[r][1] * lin[1] + m[r][2] * lin[2];
        for (int i = 0; i < 3; ++i) lin[i] = t[i];
    }
    const double clip = edr ? Screen::edr_headroom() : 1.0;
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(std::clamp(lin[i], 0.0, clip));
}

// Inverse of the DeviceRGB branch of to_linear(), rounded to the nearest code: 0.5 encodes to
// about 0.7354 and gives 188. Light above 1.0 ends at 255.
uint8_t Compositor::srgb8(float linear) {
    const double l = std::clamp(static_cast<double>(linear), 0.0, 1.0);
    const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(e * 255.0));
}

// Row by row, three floats per pixel, alpha dropped. In an image 4 wide, pixel (2, 1) starts at (4
// + 2) * 3 = 18.
std::vector<float> Compositor::linear_image(const metal::Texture& t, ColorSpaceKind cs, bool edr) {
    std::vector<float> out(t.width() * t.height() * 3);
    for (std::size_t y = 0; y < t.height(); ++y)
        for (std::size_t x = 0; x < t.width(); ++x) {
            const metal::Float4 p = t.read(x, y);
            const float in[3] = {p.x, p.y, p.z};
            to_linear(cs, edr, in, &out[(y * t.width() + x) * 3]);
        }
    return out;
}

}  // namespace platform
