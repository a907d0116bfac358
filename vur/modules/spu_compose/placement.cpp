/*
 * Turns sizes and percentages into the place where subtitle regions are drawn. The factor from
 * text_scale_factor feeds destination_size, and the size found there feeds place_region;
 * stack_regions then replaces the tops chosen region by region. No state is kept between calls.
 * Integer divisions truncate where they stand, so reordering them can shift a result.
 */
#include "placement.h"

namespace vur_spu {

int text_scale_factor(std::optional<int64_t> s_read) {
    int64_t s = s_read.value_or(100);
    if (s <= 0 || s > 150) s = 100;
    const int si = static_cast<int>(s);
    // The two lines meet at 100: s = 75 gives 2 * 75 - 50 = 100 and s = 76 gives 100 + 2 / 3 =
    // 100.
    const int p = si <= 75 ? 2 * si - 50 : 100 + (2 * si - 150) / 3;
    return p < 1 ? 1 : p;
}

RegionSize destination_size(int w, int h, int W, int H, int Wo, int Ho, int p) {
    constexpr int kUnit = 10000;
    // 64-bit intermediates: a huge picture over a tiny original would wrap.
    auto scale = [](int dst, int orig) {
        if (orig <= 0) return kUnit;
        const int64_t v = static_cast<int64_t>(dst) * kUnit / orig;
        return v <= 0 || v > INT32_MAX ? kUnit : static_cast<int>(v);
    };
    const int sw = scale(W, Wo), sh = scale(H, Ho);
    auto apply = [p](int len, int sc) {
        // Example: 100 columns at sc 20000 and p 116 give 200, then 232.
        const int64_t v = static_cast<int64_t>(len) * sc / kUnit * p / 100;
        return v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
    };
    return {apply(w, sw), apply(h, sh)};
}

bool drawable_size(RegionSize s) {
    return s.w >= 1 && s.h >= 1 && s.w <= kMaxScaledSize && s.h <= kMaxScaledSize;
}

Placement place_region(unsigned W, unsigned H, int w, int h, int pos) {
    Placement out;
    const float f = static_cast<float>(100 - pos) * 0.01f;
    const unsigned A = 70 * H / 100, B = 30 * H / 100;
    // B is widened before h is subtracted, so a region taller than B gives a negative value
    // instead of wrapping.
    const float yf = static_cast<float>(A) * f + static_cast<float>(static_cast<int64_t>(B) - h);
    const int y = static_cast<int>(yf);
    if (y >= 0) {
        out.y = y;
    } else {
        out.y = 0;
        out.strip_y = -y < h ? -y : 0;
    }
    if (static_cast<int64_t>(W) >= w) {
        out.x = static_cast<int>((static_cast<int64_t>(W) - w) / 2);
    } else {
        const int64_t over = static_cast<int64_t>(w) - W;
        // Half the excess is cut at the left: 80 columns on 64 give 8.
        out.strip_x = over < w ? static_cast<int>(over / 2) : 0;
    }
    return out;
}

void stack_regions(std::vector<Placement>& placed, const std::vector<int>& heights, unsigned H) {
    if (placed.empty()) return;
    int32_t total = 0;
    for (size_t i = 0; i < placed.size() && i < heights.size(); ++i) total += heights[i];
    int top = placed.front().y;
    // Three 40-line regions with top 320 on 360 lines move up to 240, then lie at 240, 280 and
    // 320.
    if (static_cast<uint32_t>(top) + static_cast<uint32_t>(total) > H) top = static_cast<int>(H) - total;
    int above = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
        const int y = top + above;
        placed[i].y = y < 1 ? 0 : y;
        if (i < heights.size()) above += heights[i];
    }
}

}  // namespace vur_spu
