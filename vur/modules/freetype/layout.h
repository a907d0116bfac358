// Text layout of the renderer: paragraphs at '\n', bidirectional levels by
// FriBidi, shaping by HarfBuzz per run of one face, size and level, word
// wrapping at a maximum width (at spaces, between CJK characters, else at
// any character), and the visual order of each line's runs.
//
// No engine types: the renderer resolves each character's face and size
// beforehand, so the layout can be fed arbitrary text in tests.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <vector>

namespace vur_ft {

// One character of the text with its resolved face (nullptr: nothing is
// drawn for it) and pixel size, and the index of its style.
struct StyledChar {
    uint32_t cp;
    FT_Face face;
    int size;
    int style;
};

// A glyph placed on its line: x from the line's left edge and y offset from
// the baseline (pixels, 26.6 fixed point).
struct PlacedGlyph {
    FT_Face face;
    int size;
    int style;
    unsigned glyph;
    int32_t x26, y26;
    int32_t advance26;
};

struct Line {
    std::vector<PlacedGlyph> glyphs;  // visual order, left to right
    int width = 0;                    // pixels
    int ascender = 0, descender = 0;  // pixels above and below the baseline
};

enum class BaseDirection { LeftToRight = 0, RightToLeft = 1, Auto = 2 };

// Lays the text out; final line breaks are dropped. `max_width` <= 0: no
// wrapping.
std::vector<Line> layout_text(const std::vector<StyledChar>& text, int max_width, BaseDirection dir);

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::vector<uint32_t> utf8_decode(const char* s);

}  // namespace vur_ft
