/*
 * Turns UTF-8 text and styled characters into lines of positioned glyphs. layout_text cuts the
 * text into paragraphs; layout_paragraph resolves their bidirectional levels, shapes them once to
 * measure each character, and picks the line breaks. build_line then shapes each chosen line
 * again, run by run, and sets the runs side by side in visual order. Shaping and measuring change
 * the pixel size set on the caller's FT_Face and leave it changed. Lengths stay in 26.6 fixed
 * point until a line's width and heights are rounded up to whole pixels.
 */
#include "layout.h"

#include <fribidi.h>
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cstring>

namespace vur_ft {

// `s` must be non-null and NUL-terminated. The lead byte gives the length and the top bits, and
// each continuation byte adds six more: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = U+00E9.
std::vector<uint32_t> utf8_decode(const char* s) {
    std::vector<uint32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const unsigned c = *p;
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        bool ok = len != 0;
        // The terminating NUL is not a continuation byte, so a sequence cut short by the end of
        // the string stops here before reading past it.
        for (int i = 1; ok && i < len; ++i) {
            if ((p[i] & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i] & 0x3f);
        }
        // Rejects overlong forms, surrogates and values above U+10FFFF. Only one byte is skipped
        // after a failure, so C0 AF yields two U+FFFD.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                   (cp >= 0xd800 && cp <= 0xdfff)))
            ok = false;
        if (!ok) {
            out.push_back(0xfffd);
            ++p;
            continue;
        }
        out.push_back(cp);
        p += len;
    }
    return out;
}

namespace {

bool is_space(uint32_t cp) { return cp == ' ' || cp == '\t' || cp == 0x3000 || cp == 0xa0; }
bool is_cjk(uint32_t cp) {
    return (cp >= 0x2e80 && cp <= 0x9fff) || (cp >= 0xac00 && cp <= 0xd7af) || (cp >= 0xf900 && cp <= 0xfaff) ||
           (cp >= 0xff00 && cp <= 0xffef) || (cp >= 0x20000 && cp <= 0x2fa1f);
}

struct Run {
    size_t begin, end;  // characters [begin, end) of the paragraph
    int level;
};

// Style is left out on purpose of the comparison: a change of style alone does not split a run, so
// shaping still joins letters across it.
bool same_run(const StyledChar& a, const StyledChar& b) { return a.face == b.face && a.size == b.size; }

// Shapes chars[begin, end) with one face and size; glyphs in visual order.
std::vector<PlacedGlyph> shape(const std::vector<StyledChar>& chars, size_t begin, size_t end, bool rtl,
                               std::vector<int32_t>* advances) {
    std::vector<PlacedGlyph> out;
    const StyledChar& first = chars[begin];
    if (first.face == nullptr || first.size <= 0) return out;
    // The size must be set before the HarfBuzz font is created, because that font takes its scale
    // from the face's current size.
    FT_Set_Pixel_Sizes(first.face, 0, static_cast<FT_UInt>(first.size));
    hb_font_t* font = hb_ft_font_create_referenced(first.face);
    hb_ft_font_set_funcs(font);
    hb_buffer_t* buf = hb_buffer_create();
    // The cluster value is the character's index within the run; adding `begin` to it later leads
    // from a glyph back to its character.
    for (size_t i = begin; i < end; ++i) hb_buffer_add(buf, chars[i].cp, static_cast<unsigned>(i - begin));
    hb_buffer_set_content_type(buf, HB_BUFFER_CONTENT_TYPE_UNICODE);
    hb_buffer_set_direction(buf, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    int32_t x = 0;
    for (unsigned g = 0; g < n; ++g) {
        const size_t ci = begin + info[g].cluster;
        out.push_back({first.face, first.size, chars[ci].style, info[g].codepoint, x + pos[g].x_offset,
                       pos[g].y_offset, pos[g].x_advance});
        x += pos[g].x_advance;
        // Several glyphs of one cluster add up on its first character, and the other characters of
        // a ligature keep 0, so the sum over the run stays right.
        if (advances != nullptr) (*advances)[ci] += pos[g].x_advance;
    }
    hb_buffer_destroy(buf);
    hb_font_destroy(font);
    return out;
}

void metrics(FT_Face face, int size, int* asc, int* desc) {
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
    *asc = std::max(*asc, static_cast<int>((face->size->metrics.ascender + 63) >> 6));
    *desc = std::max(*desc, static_cast<int>((-face->size->metrics.descender + 63) >> 6));
}

// One line of the paragraph: chars[begin, end) with their levels.
Line build_line(const std::vector<StyledChar>& chars, const std::vector<FriBidiLevel>& levels, size_t begin,
                size_t end) {
    Line line;
    // Runs of one face, size and level, in logical order.
    std::vector<Run> runs;
    for (size_t i = begin; i < end; ++i) {
        if (chars[i].face == nullptr) continue;
        // The `end == i` test keeps a run from reaching across a skipped character without a face,
        // since shape() takes every character between begin and end.
        if (!runs.empty() && runs.back().end == i && same_run(chars[runs.back().begin], chars[i]) &&
            runs.back().level == levels[i]) {
            runs.back().end = i + 1;
        } else {
            runs.push_back({i, i + 1, levels[i]});
        }
    }
    if (runs.empty()) return line;
    // Visual order: from the highest level down to the lowest odd one,
    // reverse every maximal sequence of runs at that level or above.
    int max_level = 0, min_odd = 255;
    for (const Run& r : runs) {
        max_level = std::max(max_level, r.level);
        if (r.level % 2 == 1) min_odd = std::min(min_odd, r.level);
    }
    // With runs A0 B1 C2 D1 E0, level 2 reverses C alone and level 1 turns B C D into D C B,
    // giving A D C B E. Without an odd level min_odd stays 255 and nothing moves.
    for (int lvl = max_level; lvl >= min_odd && lvl > 0; --lvl) {
        for (size_t i = 0; i < runs.size();) {
            if (runs[i].level < lvl) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < runs.size() && runs[j].level >= lvl) ++j;
            std::reverse(runs.begin() + static_cast<long>(i), runs.begin() + static_cast<long>(j));
            i = j;
        }
    }
    int32_t pen = 0;
    for (const Run& r : runs) {
        std::vector<PlacedGlyph> g = shape(chars, r.begin, r.end, r.level % 2 == 1, nullptr);
        int32_t run_width = 0;
        // shape() places glyphs from the run's own left edge, so each is shifted by the width of
        // the runs already placed.
        for (PlacedGlyph& pg : g) {
            pg.x26 += pen;
            run_width += pg.advance26;
        }
        pen += run_width;
        line.glyphs.insert(line.glyphs.end(), g.begin(), g.end());
        metrics(chars[r.begin].face, chars[r.begin].size, &line.ascender, &line.descender);
    }
    line.width = static_cast<int>((pen + 63) >> 6);
    return line;
}

void layout_paragraph(const std::vector<StyledChar>& chars, int max_width, BaseDirection dir, std::vector<Line>* out) {
    const size_t n = chars.size();
    if (n == 0) {
        // An empty paragraph still yields a line without glyphs, which keeps blank lines in the
        // text visible as vertical space.
        out->push_back(Line{});
        return;
    }
    std::vector<FriBidiChar> cps(n);
    for (size_t i = 0; i < n; ++i) cps[i] = chars[i].cp;
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n, 0);
    fribidi_get_bidi_types(cps.data(), static_cast<FriBidiStrIndex>(n), types.data());
    fribidi_get_bracket_types(cps.data(), static_cast<FriBidiStrIndex>(n), types.data(), brackets.data());
    FriBidiParType base = dir == BaseDirection::RightToLeft ? FRIBIDI_PAR_RTL
                          : dir == BaseDirection::LeftToRight ? FRIBIDI_PAR_LTR
                                                               : FRIBIDI_PAR_ON;
    // A result of 0 means failure; all levels then become 0 and the paragraph is laid out left to
    // right.
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), static_cast<FriBidiStrIndex>(n), &base,
                                            levels.data()) == 0)
        std::fill(levels.begin(), levels.end(), 0);

    // Logical advances of each character, for wrapping.
    std::vector<int32_t> adv(n, 0);
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && same_run(chars[i], chars[j]) && levels[j] == levels[i]) ++j;
        if (chars[i].face != nullptr) shape(chars, i, j, levels[i] % 2 == 1, &adv);
        i = j;
    }

    // 64-bit arithmetic keeps the conversion to 26.6 from overflowing for large widths.
    const int64_t limit = max_width > 0 ? static_cast<int64_t>(max_width) * 64 : INT64_MAX;
    size_t start = 0;
    while (start < n) {
        int64_t width = 0;
        size_t last_break = 0;  // index after which a break may come (0: none)
        size_t end = start;
        for (; end < n; ++end) {
            // Spaces may run past the limit, and `end > start` lets a line take at least one
            // character however narrow the limit is, so the outer loop always advances.
            if (width + adv[end] > limit && end > start && !is_space(chars[end].cp)) break;
            width += adv[end];
            if (is_space(chars[end].cp) || is_cjk(chars[end].cp) || (end + 1 < n && is_cjk(chars[end + 1].cp)))
                last_break = end + 1;
        }
        size_t line_end = end;
        // Goes back to the last permitted break. With "ab cd", 10 pixels per character and a limit
        // of 45, "d" does not fit at index 4 and last_break is 3, so "cd" moves down whole.
        if (end < n && last_break > start) line_end = last_break;
        // Trailing spaces of a wrapped line are not drawn.
        size_t draw_end = line_end;
        if (line_end < n)
            while (draw_end > start && is_space(chars[draw_end - 1].cp)) --draw_end;
        out->push_back(build_line(chars, levels, start, draw_end));
        start = line_end;
        if (start < n && line_end != end)
            while (start < n && is_space(chars[start].cp)) ++start;
    }
}

}  // namespace

std::vector<Line> layout_text(const std::vector<StyledChar>& text, int max_width, BaseDirection dir) {
    std::vector<Line> lines;
    std::vector<StyledChar> para;
    // A text's final line breaks make no empty lines below it (decoders end
    // a cue with one).
    size_t end = text.size();
    while (end > 0 && (text[end - 1].cp == '\n' || text[end - 1].cp == '\r')) --end;
    for (size_t i = 0; i < end; ++i) {
        const StyledChar& c = text[i];
        if (c.cp == '\n') {
            layout_paragraph(para, max_width, dir, &lines);
            para.clear();
        } else if (c.cp != '\r') {
            para.push_back(c);
        }
    }
    // Runs even when no characters are left, so empty text gives one line without glyphs.
    layout_paragraph(para, max_width, dir, &lines);
    return lines;
}

}  // namespace vur_ft
