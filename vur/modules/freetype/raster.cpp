/*
 * Paints laid-out lines into an RGBA canvas that starts fully transparent. draw_lines first
 * measures all lines to find the canvas size and baselines, then walks every glyph once per layer,
 * so a shadow or outline cannot cover the fill of a neighbouring glyph or line. For each glyph
 * load_glyph makes an outline, stroked may derive a widened copy, and draw_glyph turns one of them
 * into a coverage bitmap that is blended pixel by pixel. FT_Glyph objects are owned by hand:
 * draw_glyph frees the one it is given, and draw_lines frees the other.
 */
#include "raster.h"

#include FT_GLYPH_H
#include FT_STROKER_H
#include FT_SYNTHESIS_H
#include FT_OUTLINE_H

#include <algorithm>

namespace vur_ft {

namespace {

// Blends one colour with coverage over a straight-alpha pixel.
void over(uint8_t* px, uint32_t rgb, unsigned alpha) {
    if (alpha == 0) return;
    const unsigned da = px[3];
    // Straight alpha needs colours weighted by their alpha and divided by the combined one. White
    // at alpha 128 over opaque black gives oa = 128 + 127 = 255 and a channel of 255 * 128 / 255 =
    // 128; over an empty pixel the colour is stored unchanged.
    const unsigned oa = alpha + da * (255 - alpha) / 255;
    if (oa == 0) return;
    const unsigned c[3] = {(rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff};
    for (int i = 0; i < 3; ++i) px[i] = static_cast<uint8_t>((c[i] * alpha + px[i] * da * (255 - alpha) / 255) / oa);
    px[3] = static_cast<uint8_t>(oa);
}

void fill_rect(Canvas& cv, int x, int y, int w, int h, uint32_t rgb, unsigned alpha) {
    // Clipped to the canvas on all sides, so callers may pass boxes that lie partly or wholly
    // outside.
    for (int yy = std::max(0, y); yy < std::min(cv.height, y + h); ++yy)
        for (int xx = std::max(0, x); xx < std::min(cv.width, x + w); ++xx)
            over(&cv.rgba[static_cast<size_t>(yy * cv.width + xx) * 4], rgb, alpha);
}

void draw_bitmap(Canvas& cv, const FT_Bitmap& bm, int left, int top, uint32_t rgb, unsigned alpha) {
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return;
    for (unsigned r = 0; r < bm.rows; ++r) {
        const int y = top + static_cast<int>(r);
        if (y < 0 || y >= cv.height) continue;
        const uint8_t* row = bm.buffer + static_cast<long>(r) * bm.pitch;
        for (unsigned c = 0; c < bm.width; ++c) {
            const int x = left + static_cast<int>(c);
            if (x < 0 || x >= cv.width || row[c] == 0) continue;
            // Coverage scales the style's alpha: coverage 128 at alpha 128 blends with 64.
            over(&cv.rgba[static_cast<size_t>(y * cv.width + x) * 4], rgb, row[c] * alpha / 255);
        }
    }
}

// The glyph's outline as an FT_Glyph, with synthetic bold and italic.
FT_Glyph load_glyph(const PlacedGlyph& g, const DrawStyle& s) {
    // Glyphs of different sizes can share a face, so the size is set again for each one.
    // draw_lines also relies on it afterwards for the bar metrics.
    FT_Set_Pixel_Sizes(g.face, 0, static_cast<FT_UInt>(g.size));
    if (FT_Load_Glyph(g.face, g.glyph, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0) return nullptr;
    if (g.face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return nullptr;
    // Both effects alter the face's glyph slot, so they must come before FT_Get_Glyph copies the
    // outline out of it.
    if (s.bold_synth) FT_GlyphSlot_Embolden(g.face->glyph);
    if (s.italic_synth) FT_GlyphSlot_Oblique(g.face->glyph);
    FT_Glyph glyph = nullptr;
    if (FT_Get_Glyph(g.face->glyph, &glyph) != 0) return nullptr;
    return glyph;
}

// Renders `glyph` (consumed) at the pen position and draws it.
void draw_glyph(Canvas& cv, FT_Glyph glyph, int pen_x, int baseline, int dx, int dy, uint32_t rgb, unsigned alpha) {
    if (glyph == nullptr) return;
    // On success the outline is freed and `glyph` points to the new bitmap glyph; on failure it is
    // left as it was. Either way the single FT_Done_Glyph below releases what remains.
    if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) == 0) {
        auto* bg = reinterpret_cast<FT_BitmapGlyph>(glyph);
        draw_bitmap(cv, bg->bitmap, pen_x + bg->left + dx, baseline - bg->top + dy, rgb, alpha);
    }
    FT_Done_Glyph(glyph);
}

// Returns a new glyph that the caller must free and leaves `glyph` untouched; null means there is
// nothing to stroke or that FreeType failed.
FT_Glyph stroked(FT_Library lib, FT_Glyph glyph, int radius26) {
    if (glyph == nullptr || radius26 <= 0) return nullptr;
    FT_Glyph copy = nullptr;
    if (FT_Glyph_Copy(glyph, &copy) != 0) return nullptr;
    FT_Stroker stroker = nullptr;
    if (FT_Stroker_New(lib, &stroker) != 0) {
        FT_Done_Glyph(copy);
        return nullptr;
    }
    FT_Stroker_Set(stroker, radius26, FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND, 0);
    // Takes the outer border only, which renders as the whole glyph grown by the radius; the fill
    // layer later covers its middle.
    if (FT_Glyph_StrokeBorder(&copy, stroker, 0, 1) != 0) {
        FT_Done_Glyph(copy);
        copy = nullptr;
    }
    FT_Stroker_Done(stroker);
    return copy;
}

}  // namespace

Canvas draw_lines(FT_Library lib, const std::vector<Line>& lines, const std::vector<DrawStyle>& styles, Align align,
                  int margin, int empty_line_height) {
    Canvas cv;
    int width = 0, height = 0;
    std::vector<int> baselines;
    for (const Line& l : lines) {
        width = std::max(width, l.width);
        const int h = l.glyphs.empty() ? empty_line_height : l.ascender + l.descender;
        baselines.push_back(height + (l.glyphs.empty() ? 0 : l.ascender));
        height += h;
    }
    if (width <= 0 || height <= 0) return cv;
    cv.width = width + 2 * margin;
    cv.height = height + 2 * margin;
    cv.rgba.assign(static_cast<size_t>(cv.width) * cv.height * 4, 0);

    auto line_x = [&](const Line& l) {
        // With a widest line of 200 pixels and this one 150, room is 50: left adds 0, centre 25
        // and right 50.
        const int room = width - l.width;
        return margin + (align == Align::Left ? 0 : align == Align::Right ? room : room / 2);
    };
    auto style_of = [&](int i) -> const DrawStyle& {
        static const DrawStyle none;
        // An index outside `styles` falls back to the default style, opaque white without effects.
        return i >= 0 && static_cast<size_t>(i) < styles.size() ? styles[static_cast<size_t>(i)] : none;
    };

    // Layer 0: background boxes; 1: shadows; 2: outlines; 3: fills and bars.
    for (int layer = 0; layer < 4; ++layer) {
        for (size_t li = 0; li < lines.size(); ++li) {
            const Line& l = lines[li];
            const int x0 = line_x(l), base = margin + baselines[li];
            for (const PlacedGlyph& g : l.glyphs) {
                const DrawStyle& s = style_of(g.style);
                const int pen = x0 + static_cast<int>(g.x26 >> 6);
                // Glyph offsets point up while canvas rows run down, hence the sign: a y26 of 128
                // raises the glyph by 2 pixels.
                const int gy = -static_cast<int>(g.y26 >> 6);
                // The pen rounds down and the advance up, so boxes and bars leave no gap: x26 100
                // with advance 100 covers pixels 1 and 2, and the next glyph starts at 3.
                const int adv = static_cast<int>((g.advance26 + 63) >> 6);
                if (layer == 0) {
                    if (s.background && s.background_alpha > 0)
                        fill_rect(cv, pen, base - l.ascender, adv, l.ascender + l.descender, s.background_color,
                                  s.background_alpha);
                    continue;
                }
                if (layer == 1 && !(s.shadow && s.shadow_alpha > 0)) continue;
                if (layer == 2 && !(s.outline && s.outline_alpha > 0 && s.outline_radius26 > 0)) continue;
                FT_Glyph glyph = load_glyph(g, s);
                if (glyph == nullptr) continue;
                if (layer == 1) {
                    // An outlined glyph casts the shadow of its widened shape; if stroking fails,
                    // the plain glyph is used.
                    FT_Glyph shape = s.outline && s.outline_radius26 > 0 ? stroked(lib, glyph, s.outline_radius26)
                                                                         : nullptr;
                    draw_glyph(cv, shape != nullptr ? shape : glyph, pen, base + gy, s.shadow_dx, s.shadow_dy,
                               s.shadow_color, s.shadow_alpha);
                    // draw_glyph has freed whichever glyph it drew, so the original is released
                    // here only when the stroked copy was drawn.
                    if (shape != nullptr) FT_Done_Glyph(glyph);
                } else if (layer == 2) {
                    draw_glyph(cv, stroked(lib, glyph, s.outline_radius26), pen, base + gy, 0, 0, s.outline_color,
                               s.outline_alpha);
                    FT_Done_Glyph(glyph);
                } else {
                    draw_glyph(cv, glyph, pen, base + gy, 0, 0, s.color, s.alpha);
                    if (s.underline || s.strikeout) {
                        FT_Face f = g.face;
                        // y_scale turns font units into 26.6 pixels for the size load_glyph has
                        // just set. At 80 pixels and 2048 units per em the scale is 2.5, so 150
                        // units become 375, or 5 whole pixels.
                        const int thick = std::max(1, static_cast<int>(FT_MulFix(f->underline_thickness,
                                                                                 f->size->metrics.y_scale) >> 6));
                        if (s.underline) {
                            const int pos = -static_cast<int>(FT_MulFix(f->underline_position, f->size->metrics.y_scale) >> 6);
                            fill_rect(cv, pen, base + pos, adv, thick, s.color, s.alpha);
                        }
                        // The bar lies three tenths of the pixel size above the baseline, 24
                        // pixels at size 80. Both bars ignore the glyph's own vertical offset and
                        // so stay level along the line.
                        if (s.strikeout) fill_rect(cv, pen, base - g.size * 3 / 10, adv, thick, s.color, s.alpha);
                    }
                }
            }
        }
    }
    return cv;
}

}  // namespace vur_ft
