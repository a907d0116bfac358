// Drawing of laid-out lines into a straight-alpha RGBA picture: per line a
// background box, then the shadows, the outlines (FT_Stroker) and the glyph
// fills of all glyphs, each layer over the ones before, with underline and
// strike-through bars. No engine types.
#pragma once

#include <cstdint>
#include <vector>

#include "layout.h"

namespace vur_ft {

struct DrawStyle {
    uint32_t color = 0xffffff;  // 0xRRGGBB
    uint8_t alpha = 255;
    bool outline = false;
    uint32_t outline_color = 0;
    uint8_t outline_alpha = 255;
    int outline_radius26 = 0;  // stroke radius, 26.6
    bool shadow = false;
    uint32_t shadow_color = 0;
    uint8_t shadow_alpha = 128;
    int shadow_dx = 0, shadow_dy = 0;  // pixels
    bool background = false;
    uint32_t background_color = 0;
    uint8_t background_alpha = 0;
    bool bold_synth = false, italic_synth = false;
    bool underline = false, strikeout = false;
};

enum class Align { Center, Left, Right };

struct Canvas {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // rows of width * 4 bytes
};

// Draws the lines, one under another, each aligned in the widest line's
// width, with `margin` pixels around (room for outlines and shadows).
// Lines without glyphs take `empty_line_height` pixels.
Canvas draw_lines(FT_Library lib, const std::vector<Line>& lines, const std::vector<DrawStyle>& styles, Align align,
                  int margin, int empty_line_height);

}  // namespace vur_ft
