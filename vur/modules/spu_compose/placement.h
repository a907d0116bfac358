// Subtitle placement arithmetic of the project's displays: the text scale
// factor, the destination size of a region, its position by the user's
// subtitle height, the stacking of the regions of one picture and the
// widths cut off at the picture's edges. Pure integer and single-precision
// arithmetic, no engine types; the compositor (spu_compose.h) feeds it.
//
// Inputs, read by the caller from the engine instance at every picture:
//   s   "sub-text-scale" (percent), the user's subtitle size;
//   pos "sub-text-position" (percent), the user's subtitle height above the
//       bottom: 0 puts a region's bottom on the picture's bottom edge, 100 at
//       30 % of the picture height from the top.
// One picture's pass:
//   1. p = text_scale_factor(s);
//   2. each region: destination_size(), then place_region();
//   3. stack_regions() over the placed regions, in list order;
//   4. each region is drawn at its stacked position with its own cut widths.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vur_spu {

// The text scale factor p (percent) of a subtitle size s: 2s - 50 for s in
// 1..75, 100 + (2s - 150) / 3 for 76..150. An unreadable s (nullopt), or 0,
// negative or above 150, counts as 100 (p = 116). p is at least 1 (s from 1
// to 25 would give 0 or less).
int text_scale_factor(std::optional<int64_t> s);

struct RegionSize {
    int w = 0, h = 0;
};

// The size a region of visible size w x h is drawn at on a picture of
// visible size W x H, when the subpicture was made for Wo x Ho: the stock
// scale sw = W * 10000 / Wo, sh = H * 10000 / Ho (a non-positive scale
// counts as 10000), then ((w * sw) / 10000) * p / 100 and likewise for h,
// in 32-bit signed arithmetic. Results below 1 or above kMaxScaledSize are
// returned as they are: the caller draws no such region.
RegionSize destination_size(int w, int h, int W, int H, int Wo, int Ho, int p);
inline constexpr int kMaxScaledSize = 8192;
bool drawable_size(RegionSize s);

// A placed region: its position on the picture and the columns (strip_x) and
// rows (strip_y) of its left and top that lie outside the picture.
struct Placement {
    int x = 0, y = 0;
    int strip_x = 0, strip_y = 0;
};

// Places a w x h region on a W x H picture: centred horizontally, its top at
// (70 * H / 100) * f + (30 * H / 100 - h) with f = (100 - pos) * 0.01 in
// single precision, truncated; a negative top becomes 0 and its rows above
// the picture the strip_y; a region wider than the picture starts at 0 and
// its centre columns are shown.
Placement place_region(unsigned W, unsigned H, int w, int h, int pos);

// Stacks the placed regions one under another (every region counts as a
// subtitle region): the first region's y is the top; when top + the sum of
// the heights exceeds H the top moves up to H - sum; region i then lies at
// top + the heights of the regions before it (0 when that is below 1).
// `heights` holds each region's drawn height, in the order of `placed`.
void stack_regions(std::vector<Placement>& placed, const std::vector<int>& heights, unsigned H);

}  // namespace vur_spu
