// "tolvan_freetype": the system's text renderer, on FreeType, HarfBuzz,
// FriBidi and fontconfig. It replaces the stock renderer by score and reads
// the stock "freetype-*" options by inheritance (the stock plugin, still
// installed, declares them); its one own option is "default-freetype-font".
//
// Open: the default family ("freetype-font", "STHeitiSC-Light" when empty),
// the styles from the options, the "default-freetype-font" file when
// readable (logged "default_fonts: %s"), the default face (else the open
// fails with "Error loading default face"), and the media's attached fonts.
//
// Render, for every region:
//   1. no region or no text: an error, nothing drawn;
//   2. the scale s = "sub-text-scale" (100 when unreadable, 0, negative or
//      above 150), for grid regions too;
//   3. the live styles (UpdateDefaultLiveStyles): background opacity and
//      colour, family, relative size, colour, bold;
//   4. the default face is reloaded; each segment's style is the default,
//      then its own, then the forced one; its size in pixels is the absolute
//      size or the relative share of the rendering height, times s / 100,
//      then times p / 100 (p from s as the displays' compositor derives it:
//      the compositor scales the region by p once more);
//   5. layout (layout.h) and drawing (raster.h) into an RGBA region.
//
// Threads: open, render and close run on the video output thread that owns
// the renderer.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vlc_common.h>
#include <vlc_filter.h>
#include <vlc_input.h>
#include <vlc_plugin.h>
#include <vlc_subpicture.h>
#include <vlc_text_style.h>

#include "fontdefaultconfig.h"
#include "fonts.h"
#include "layout.h"
#include "placement.h"
#include "raster.h"

namespace {

// Used both at open and at each render when "freetype-font" is unset or empty.
const char kDefaultFamily[] = "STHeitiSC-Light";

// The state of one renderer, made by Create() and freed by Destroy(). The faces inside fonts
// belong to lib, so fonts has to be released before lib. Render() rewrites i_scale and parts of
// both styles on each call.
struct FtSys {
    FT_Library lib = nullptr;
    std::unique_ptr<vur_ft::FontSelector> fonts;
    text_style_t* default_style = nullptr;
    text_style_t* forced_style = nullptr;
    char* psz_default_font = nullptr;  // "default-freetype-font" when readable at open
    int i_scale = 100;
    int outline_thickness = 0;
    double shadow_angle = -45, shadow_distance = 0.06;
    vur_ft::BaseDirection direction = vur_ft::BaseDirection::Auto;
};

FtSys* sys_of(filter_t* f) { return reinterpret_cast<FtSys*>(f->p_sys); }

// Returns false and leaves *out untouched when the option cannot be read, so the caller can tell a
// failed read from a stored 0.
bool inherit_int(vlc_object_t* obj, const char* name, int64_t* out) {
    vlc_value_t v;
    if (var_Inherit(obj, name, VLC_VAR_INTEGER, &v) != VLC_SUCCESS) return false;
    *out = v.i_int;
    return true;
}

int64_t inherit_int_or0(vlc_object_t* obj, const char* name) {
    int64_t v = 0;
    return inherit_int(obj, name, &v) ? v : 0;
}

// The inherited string is heap-allocated and may be null. It is copied into the result before
// being freed, and free() accepts the null case.
std::string family_option(vlc_object_t* obj) {
    char* f = var_InheritString(obj, "freetype-font");
    std::string out = f != nullptr && *f != '\0' ? f : kDefaultFamily;
    free(f);
    return out;
}

void set_fontname(text_style_t* s, const std::string& name) {
    free(s->psz_fontname);
    s->psz_fontname = strdup(name.c_str());
}

// The live styles, re-read at every render.
void UpdateDefaultLiveStyles(filter_t* f) {
    FtSys* sys = sys_of(f);
    vlc_object_t* obj = VLC_OBJECT(f);
    text_style_t* def = sys->default_style;
    def->i_background_alpha = static_cast<uint8_t>(inherit_int_or0(obj, "freetype-background-opacity"));
    def->i_background_color = static_cast<int>(inherit_int_or0(obj, "freetype-background-color"));
    // The flag follows the opacity in both directions, so a background switched off while playing
    // disappears at the next render.
    if (def->i_background_alpha > 0) def->i_style_flags |= STYLE_BACKGROUND;
    else def->i_style_flags &= ~STYLE_BACKGROUND;
    set_fontname(def, family_option(obj));
    const int64_t rel = inherit_int_or0(obj, "freetype-rel-fontsize");
    // The option is a divisor of the picture height, turned into a percentage: 16 gives 100 / 16 =
    // 6.25 percent, and 0, a negative or an unreadable value gives 10 percent. The merge below
    // carries it into the default style.
    sys->forced_style->f_font_relsize = rel > 0 ? static_cast<float>(100.0 / static_cast<double>(rel)) : 10.f;
    def->i_font_color = static_cast<int>(inherit_int_or0(obj, "freetype-color"));
    vlc_value_t bold;
    const bool is_bold = var_Inherit(obj, "freetype-bold", VLC_VAR_BOOL, &bold) == VLC_SUCCESS && bold.b_bool;
    if (is_bold) {
        sys->forced_style->i_style_flags |= STYLE_BOLD;
        // STYLE_HAS_FLAGS makes the merge take over the style flags. Clearing it when bold is off
        // keeps the forced style's flags out of the merge.
        sys->forced_style->i_features |= STYLE_HAS_FLAGS;
    } else {
        sys->forced_style->i_style_flags &= ~STYLE_BOLD;
        sys->forced_style->i_features &= ~STYLE_HAS_FLAGS;
    }
    // The forced flags may replace the default's: keep outline, shadow and
    // background, and let bold follow the option both ways.
    const uint16_t kept = def->i_style_flags & ~STYLE_BOLD;
    text_style_Merge(def, sys->forced_style, true);
    def->i_style_flags = static_cast<uint16_t>(kept | (is_bold ? STYLE_BOLD : 0));
    msg_Dbg(f, "%s: def rel font size: %f, rel font size %f, %lli; color %i, font: %s", "UpdateDefaultLiveStyles",
            static_cast<double>(def->f_font_relsize), static_cast<double>(sys->forced_style->f_font_relsize),
            static_cast<long long>(rel), def->i_font_color, def->psz_fontname);
}

// The font size in pixels of a style on a rendering of `height` lines,
// before the compositor's p.
int ConvertToLiveSize(const FtSys* sys, const text_style_t* s, unsigned height) {
    // An absolute size wins over a relative one, and this constant serves only when neither is
    // set. Fractions are dropped at each step: 6.25 percent of 1080 lines is 67.5, so 67, and a
    // scale of 150 makes it 67 * 150 / 100 = 100.
    int size = STYLE_DEFAULT_FONT_SIZE;
    if (s->i_font_size > 0) {
        size = s->i_font_size;
    } else if (s->f_font_relsize > 0) {
        size = static_cast<int>(s->f_font_relsize * 0.01f * static_cast<float>(height));
    }
    if (sys->i_scale != 100) size = size * sys->i_scale / 100;
    return size;
}

// Turns a merged style into plain drawing values. Colours keep their low 24 bits because the
// opacities travel in separate fields, and lengths depend on the final pixel size, so outline and
// shadow grow with the text.
vur_ft::DrawStyle draw_style(const FtSys* sys, const text_style_t* s, int size, FT_Face face) {
    vur_ft::DrawStyle d;
    d.color = static_cast<uint32_t>(s->i_font_color) & 0xffffff;
    d.alpha = s->i_font_alpha;
    d.outline = (s->i_style_flags & STYLE_OUTLINE) != 0 && s->i_outline_width > 0;
    d.outline_color = static_cast<uint32_t>(s->i_outline_color) & 0xffffff;
    d.outline_alpha = s->i_outline_alpha;
    // The outline width is a percentage of the font size, stored in 1/64 pixel: width 4 at size 50
    // gives 4 * 50 * 64 / 100 = 128, two pixels. The minimum of 32 keeps an enabled outline at
    // half a pixel or more on small text.
    d.outline_radius26 = s->i_outline_width * size * 64 / 100;
    if (d.outline && d.outline_radius26 < 32) d.outline_radius26 = 32;
    d.shadow = (s->i_style_flags & STYLE_SHADOW) != 0;
    d.shadow_color = static_cast<uint32_t>(s->i_shadow_color) & 0xffffff;
    d.shadow_alpha = s->i_shadow_alpha;
    const double rad = sys->shadow_angle * M_PI / 180.0;
    // The distance is a fraction of the font size. At -45 degrees, 0.06 and size 50, the cosine
    // gives 2.12 and the negated sine also 2.12, so both offsets round to 2.
    d.shadow_dx = static_cast<int>(std::lround(std::cos(rad) * sys->shadow_distance * size));
    d.shadow_dy = static_cast<int>(std::lround(-std::sin(rad) * sys->shadow_distance * size));
    d.background = (s->i_style_flags & STYLE_BACKGROUND) != 0;
    d.background_color = static_cast<uint32_t>(s->i_background_color) & 0xffffff;
    d.background_alpha = s->i_background_alpha;
    d.underline = (s->i_style_flags & STYLE_UNDERLINE) != 0;
    d.strikeout = (s->i_style_flags & STYLE_STRIKEOUT) != 0;
    if (face != nullptr) {
        // Bold and italic are synthesised only when the face does not already have the trait;
        // otherwise the effect would be applied twice.
        d.bold_synth = (s->i_style_flags & STYLE_BOLD) != 0 && (face->style_flags & FT_STYLE_FLAG_BOLD) == 0;
        d.italic_synth = (s->i_style_flags & STYLE_ITALIC) != 0 && (face->style_flags & FT_STYLE_FLAG_ITALIC) == 0;
    }
    return d;
}

// Draws the text of one region into a new picture. Every failure return comes before out is
// modified, so a failed call leaves the output region as it was.
int Render(filter_t* f, subpicture_region_t* out, subpicture_region_t* in, const vlc_fourcc_t*) {
    FtSys* sys = sys_of(f);
    if (in == nullptr) {
        msg_Err(f, "p_region_in is null");
        return VLC_EGENERIC;
    }
    if (in->p_text == nullptr) {
        msg_Err(f, "p_region_in->p_text is null");
        return VLC_EGENERIC;
    }
    int64_t s = 0;
    if (!inherit_int(VLC_OBJECT(f), "sub-text-scale", &s) || s == 0 || s < 0 || s > 150) s = 100;
    // Must be set before any call to ConvertToLiveSize(), which reads it from the shared state.
    sys->i_scale = static_cast<int>(s);
    const int p = vur_spu::text_scale_factor(s);
    UpdateDefaultLiveStyles(f);

    const std::string def_family = sys->default_style->psz_fontname;
    const bool def_bold = (sys->default_style->i_style_flags & STYLE_BOLD) != 0;
    const bool def_italic = (sys->default_style->i_style_flags & STYLE_ITALIC) != 0;
    // Code point 0 asks for the family's face without a glyph test. This face later supplies the
    // height of empty lines, so rendering cannot go on without it.
    FT_Face def_face = sys->fonts->face(sys->fonts->select(def_family, def_bold, def_italic, 0));
    if (def_face == nullptr) {
        msg_Err(f, "Render(): Error loading default face");
        return VLC_EGENERIC;
    }

    const unsigned height = f->fmt_out.video.i_visible_height > 0 ? f->fmt_out.video.i_visible_height
                                                                  : f->fmt_out.video.i_height;
    std::vector<vur_ft::StyledChar> chars;
    std::vector<vur_ft::DrawStyle> styles;
    for (const text_segment_t* seg = in->p_text; seg != nullptr; seg = seg->p_next) {
        if (seg->psz_text == nullptr) continue;
        // Each segment works on its own copy, so its merges cannot leak into the default style or
        // into the next segment.
        text_style_t* st = text_style_Duplicate(sys->default_style);
        if (st == nullptr) continue;
        if (seg->style != nullptr) text_style_Merge(st, seg->style, true);
        // Saved because the forced merge may overwrite the flags. They are joined again below, so
        // the forced style can add bold but cannot remove the segment's own italic or underline.
        const uint16_t own_flags = st->i_style_flags;
        text_style_Merge(st, sys->forced_style, true);
        st->i_style_flags = static_cast<uint16_t>(own_flags | sys->forced_style->i_style_flags);
        const bool mono = (st->i_style_flags & STYLE_MONOSPACED) != 0 && st->psz_monofontname != nullptr;
        const std::string family = mono ? st->psz_monofontname : st->psz_fontname ? st->psz_fontname : def_family;
        const bool bold = (st->i_style_flags & STYLE_BOLD) != 0, italic = (st->i_style_flags & STYLE_ITALIC) != 0;
        // Both scalings use integer arithmetic, so their order affects rounding: a size of 67 with
        // p at 50 becomes 33.
        const int size = ConvertToLiveSize(sys, st, height) * p / 100;
        // The index equals the position of the style pushed just below. Skipped segments push
        // nothing, so indices and styles stay in step.
        const int style_index = static_cast<int>(styles.size());
        FT_Face family_face = sys->fonts->face(sys->fonts->select(family, bold, italic, 0));
        styles.push_back(draw_style(sys, st, size, family_face));
        for (uint32_t cp : vur_ft::utf8_decode(seg->psz_text)) {
            FT_Face face = nullptr;
            // Line breaks take the family's face, so no fallback search is made for a character
            // that has no glyph to draw. Other characters are selected one by one, which lets a
            // single segment mix fonts.
            if (cp == '\n' || cp == '\r') {
                face = family_face;
            } else if (size > 0) {
                face = sys->fonts->face(sys->fonts->select(family, bold, italic, cp));
            }
            chars.push_back({cp, face, size, style_index});
        }
        text_style_Delete(st);
    }

    // Room around the text for the widest effect of any style: outline rounded up to whole pixels,
    // plus the larger shadow offset, plus one. An outline of 128 (two pixels) with a shadow of 2
    // by 2 gives 2 + 2 + 1 = 5.
    int margin = 1;
    for (const auto& d : styles)
        margin = std::max(margin, (d.outline ? (d.outline_radius26 + 63) / 64 : 0) +
                                      (d.shadow ? std::max(std::abs(d.shadow_dx), std::abs(d.shadow_dy)) : 0) + 1);
    int max_width = in->i_max_width > 0 ? in->i_max_width : static_cast<int>(f->fmt_out.video.i_visible_width);
    // The margin is present on both sides of the canvas, so the text gets what is left of the
    // width; the call below never receives a negative value.
    max_width -= 2 * margin;
    const vur_ft::BaseDirection dir = sys->direction;
    const std::vector<vur_ft::Line> lines = vur_ft::layout_text(chars, max_width > 0 ? max_width : 0, dir);
    // The text alignment takes precedence over the region's own when it is not 0. Left is tested
    // before right, and with neither bit set the lines are centred.
    const int align_flags = in->i_text_align != 0 ? in->i_text_align : in->i_align;
    const vur_ft::Align align = (align_flags & SUBPICTURE_ALIGN_LEFT)    ? vur_ft::Align::Left
                                : (align_flags & SUBPICTURE_ALIGN_RIGHT) ? vur_ft::Align::Right
                                                                         : vur_ft::Align::Center;
    int empty_h = 0;
    if (!chars.empty()) {
        // Sizes the default face to the first character's size, at least 1 pixel, to measure a
        // line without glyphs. The metric is in 1/64 pixel and is rounded up: 1200 gives (1200 +
        // 63) >> 6 = 19.
        FT_Set_Pixel_Sizes(def_face, 0, static_cast<FT_UInt>(std::max(1, chars.front().size)));
        empty_h = static_cast<int>((def_face->size->metrics.height + 63) >> 6);
    }
    const vur_ft::Canvas cv = vur_ft::draw_lines(sys->lib, lines, styles, align, margin, empty_h);
    if (cv.width <= 0 || cv.height <= 0) return VLC_EGENERIC;

    video_format_t fmt;
    video_format_Init(&fmt, VLC_CODEC_RGBA);
    fmt.i_width = fmt.i_visible_width = static_cast<unsigned>(cv.width);
    fmt.i_height = fmt.i_visible_height = static_cast<unsigned>(cv.height);
    fmt.i_sar_num = fmt.i_sar_den = 1;
    picture_t* pic = picture_NewFromFormat(&fmt);
    if (pic == nullptr) return VLC_ENOMEM;
    // Copied row by row because the picture's pitch may be larger than the four bytes per pixel of
    // the tightly packed canvas.
    for (int y = 0; y < cv.height; ++y)
        memcpy(pic->p[0].p_pixels + static_cast<size_t>(y) * static_cast<size_t>(pic->p[0].i_pitch),
               &cv.rgba[static_cast<size_t>(y) * static_cast<size_t>(cv.width) * 4], static_cast<size_t>(cv.width) * 4);
    // The region owns its picture, so the previous one is released before being replaced. The old
    // format is likewise cleaned before the new one is assigned over it.
    if (out->p_picture != nullptr) picture_Release(out->p_picture);
    out->p_picture = pic;
    video_format_Clean(&out->fmt);
    out->fmt = fmt;
    out->i_x = in->i_x;
    out->i_y = in->i_y;
    return VLC_SUCCESS;
}

// Hands the media's font attachments to the selector. The returned array and its entries belong to
// this function; deleting an entry right after use is fine because add_attachment() copies the
// bytes.
void load_attachments(filter_t* f, FtSys* sys) {
    input_attachment_t** list = nullptr;
    int count = 0;
    if (filter_GetInputAttachments(f, &list, &count) != VLC_SUCCESS) return;
    for (int i = 0; i < count; ++i) {
        input_attachment_t* a = list[i];
        if (vur_fonts::is_font_mime(a->psz_mime) && a->i_data > 0 && a->p_data != nullptr)
            sys->fonts->add_attachment(a->p_data, static_cast<size_t>(a->i_data));
        vlc_input_attachment_Delete(a);
    }
    free(list);
}

// Also called by Create() on its later failures, so members may still be null here.
void Destroy(vlc_object_t* obj) {
    auto* f = reinterpret_cast<filter_t*>(obj);
    FtSys* sys = sys_of(f);
    // The selector closes its faces in its destructor, which needs a live FreeType library.
    // Releasing the library first would free those faces, and closing them afterwards would touch
    // freed memory.
    sys->fonts.reset();
    if (sys->default_style != nullptr) text_style_Delete(sys->default_style);
    if (sys->forced_style != nullptr) text_style_Delete(sys->forced_style);
    free(sys->psz_default_font);
    if (sys->lib != nullptr) FT_Done_FreeType(sys->lib);
    delete sys;
}

int Create(vlc_object_t* obj) {
    auto* f = reinterpret_cast<filter_t*>(obj);
    auto* sys = new (std::nothrow) FtSys;
    if (sys == nullptr) return VLC_ENOMEM;
    f->p_sys = reinterpret_cast<filter_sys_t*>(sys);
    if (FT_Init_FreeType(&sys->lib) != 0) {
        msg_Err(f, "Failed to initialize FreeType");
        // Neither styles nor selector exist yet, so deleting the state is all the cleanup needed
        // here.
        delete sys;
        return VLC_EGENERIC;
    }
    sys->default_style = text_style_Create(STYLE_FULLY_SET);
    // Starts with nothing set, so merging it changes only what UpdateDefaultLiveStyles() has put
    // into it.
    sys->forced_style = text_style_Create(STYLE_NO_DEFAULTS);
    if (sys->default_style == nullptr || sys->forced_style == nullptr) {
        Destroy(obj);
        return VLC_ENOMEM;
    }
    text_style_t* def = sys->default_style;
    set_fontname(def, family_option(obj));
    // The style created above may already hold a monospace name, which would leak if it were
    // overwritten.
    free(def->psz_monofontname);
    def->psz_monofontname = var_InheritString(f, "freetype-monofont");
    // A size of 0 here leaves the choice to the relative size, which UpdateDefaultLiveStyles()
    // replaces at each render.
    def->i_font_size = static_cast<int>(inherit_int_or0(obj, "freetype-fontsize"));
    def->f_font_relsize = static_cast<float>(STYLE_DEFAULT_REL_FONT_SIZE);
    def->i_font_alpha = static_cast<uint8_t>(var_InheritInteger(f, "freetype-opacity"));
    def->i_font_color = static_cast<int>(inherit_int_or0(obj, "freetype-color"));
    def->i_outline_alpha = static_cast<uint8_t>(var_InheritInteger(f, "freetype-outline-opacity"));
    def->i_outline_color = static_cast<int>(inherit_int_or0(obj, "freetype-outline-color"));
    def->i_outline_width = static_cast<int>(inherit_int_or0(obj, "freetype-outline-thickness"));
    def->i_shadow_alpha = static_cast<uint8_t>(var_InheritInteger(f, "freetype-shadow-opacity"));
    def->i_shadow_color = static_cast<int>(inherit_int_or0(obj, "freetype-shadow-color"));
    def->i_background_alpha = static_cast<uint8_t>(inherit_int_or0(obj, "freetype-background-opacity"));
    def->i_background_color = static_cast<int>(inherit_int_or0(obj, "freetype-background-color"));
    // The flags are rebuilt from the options alone. An outline needs both a width and an opacity
    // above 0, while shadow and background need only an opacity.
    def->i_style_flags = 0;
    if (var_InheritBool(f, "freetype-bold")) def->i_style_flags |= STYLE_BOLD;
    if (def->i_outline_width > 0 && def->i_outline_alpha > 0) def->i_style_flags |= STYLE_OUTLINE;
    if (def->i_shadow_alpha > 0) def->i_style_flags |= STYLE_SHADOW;
    if (def->i_background_alpha > 0) def->i_style_flags |= STYLE_BACKGROUND;
    sys->shadow_angle = var_InheritFloat(f, "freetype-shadow-angle");
    sys->shadow_distance = var_InheritFloat(f, "freetype-shadow-distance");
    // Only 0 and 1 fix the direction; other values leave it to the text. An unreadable option
    // reads as 0 and so gives left to right.
    const int64_t dir = inherit_int_or0(obj, "freetype-text-direction");
    sys->direction = dir == 0 ? vur_ft::BaseDirection::LeftToRight
                     : dir == 1 ? vur_ft::BaseDirection::RightToLeft
                                : vur_ft::BaseDirection::Auto;

    // The fallback file of the last selection step, when readable.
    char* path = var_InheritString(f, "default-freetype-font");
    if (path != nullptr && *path != '\0' && access(path, R_OK) == 0) {
        // The state takes over the string and Destroy() frees it; in the other branch it is freed
        // at once. The selector below receives its own copy.
        sys->psz_default_font = path;
        msg_Warn(f, "default_fonts: %s", path);
    } else {
        free(path);
    }
    sys->fonts = std::make_unique<vur_ft::FontSelector>(sys->lib, vur_ft::load_system_config(),
                                                        sys->psz_default_font ? sys->psz_default_font : "");
    // Attachments are loaded before the default face is tried, since an attached font with the
    // right family name may be the one that provides it.
    load_attachments(f, sys);

    const bool bold = (def->i_style_flags & STYLE_BOLD) != 0;
    // Opens the face now so that a setup without any usable font fails here and not at the first
    // subtitle.
    if (sys->fonts->face(sys->fonts->select(def->psz_fontname, bold, false, 0)) == nullptr) {
        msg_Err(f, "Error loading default face");
        Destroy(obj);
        return VLC_EGENERIC;
    }
    // Set last, once the styles, the selector and a default face are known to exist, all of which
    // Render() relies on.
    f->pf_render = Render;
    return VLC_SUCCESS;
}

}  // namespace

// The option's empty default makes Create() pass no fallback file, so the last selection step uses
// the bundle font.
vlc_module_begin()
    set_shortname("Text renderer")
    set_description("Tolvan text renderer (FreeType, HarfBuzz, FriBidi, fontconfig)")
    set_category(CAT_VIDEO)
    set_subcategory(SUBCAT_VIDEO_SUBPIC)
    add_string("default-freetype-font", "", "fonts path", "Set the fonts path", true)
    set_capability("text renderer", 101)
    add_shortcut("freetype")
    set_callbacks(Create, Destroy)
vlc_module_end()
