/*
 * Picks a font for a family, style and code point and opens it as a FreeType face. Requests enter
 * through select(), which looks in a result cache before select_uncached() walks the attached
 * faces, fontconfig's lists and the last-resort files; face() then turns the returned reference
 * into an FT_Face that is opened once and kept. The selector owns the faces, font sets and
 * configuration until its destructor runs, so the FT_Library passed in must outlive it. Adding an
 * attachment empties the result cache, because earlier answers could now differ.
 */
#include "fonts.h"

#include <strings.h>

#include <cstdlib>

#include "fontdefaultconfig.h"

namespace vur_ft {

namespace {

const char* const kDefaultFamilies[] = {"DejaVu Sans", "Noto Sans CJK SC"};
const char kNoCodepointFamily[] = "Helvetica Neue";

// A font listed without a charset counts as lacking the glyph.
bool charset_has(FcCharSet* cs, uint32_t cp) { return cs != nullptr && FcCharSetHasChar(cs, cp); }

}  // namespace

// The selector accepts a null result: family_fonts() then lists nothing, match() finds nothing and
// the sorted search is skipped, which leaves the attachments and the file fallbacks.
FcConfig* load_system_config() { return FcInitLoadConfigAndFonts(); }

FontSelector::FontSelector(FT_Library lib, FcConfig* config, std::string default_font)
    : lib_(lib), config_(config), default_font_(std::move(default_font)) {}

// Attached faces are closed while their byte buffers still exist, because FreeType reads a memory
// face in place; the buffers go afterwards with the members. faces_ can hold null entries for
// files that failed to open, hence the test.
FontSelector::~FontSelector() {
    for (auto& [ref, face] : faces_)
        if (ref.attachment < 0 && face != nullptr) FT_Done_Face(face);
    for (auto& a : attachments_) FT_Done_Face(a->face);
    for (FcFontSet* set : family_sets_) FcFontSetDestroy(set);
    if (config_ != nullptr) FcConfigDestroy(config_);
}

bool FontSelector::add_attachment(const void* data, size_t size) {
    auto a = std::make_unique<Attachment>();
    a->bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // FreeType keeps pointing into this buffer, so the bytes must stay unchanged and in place
    // while the face is open. Each Attachment is allocated on its own, so growth of the vector
    // does not move it.
    if (FT_New_Memory_Face(lib_, a->bytes.data(), static_cast<FT_Long>(a->bytes.size()), 0, &a->face) != 0)
        return false;
    a->family = a->face->family_name != nullptr ? a->face->family_name : "";
    a->bold = (a->face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    a->italic = (a->face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    attachments_.push_back(std::move(a));
    cache_.clear();
    return true;
}

bool FontSelector::attachment_has(int i, uint32_t cp) {
    return FT_Get_Char_Index(attachments_[static_cast<size_t>(i)]->face, cp) != 0;
}

// Lists the installed fonts of a family through FcFontList, which filters by name and does no
// substitution: an unknown family gives an empty list, not a similar font. That empty list is
// cached too.
std::vector<FontSelector::Candidate> FontSelector::family_fonts(const std::string& family) {
    std::vector<Candidate> out;
    if (config_ == nullptr || family.empty()) return out;
    if (auto it = family_cache_.find(family); it != family_cache_.end()) return it->second;
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, FC_CHARSET, nullptr);
    FcFontSet* set = FcFontList(config_, pat, os);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    if (set == nullptr) return out;
    // The candidates borrow their charset pointers from this set, and copies of them stay in
    // family_cache_, so the set may be destroyed only together with the selector.
    family_sets_.push_back(set);
    for (int i = 0; i < set->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        // A property that the pattern lacks keeps these values, so such a font counts as face 0,
        // regular and upright.
        int index = 0, weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
        FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
        FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &weight);
        FcPatternGetInteger(set->fonts[i], FC_SLANT, 0, &slant);
        FcCharSet* cs = nullptr;
        FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs);
        out.push_back({reinterpret_cast<const char*>(file), index, weight >= FC_WEIGHT_BOLD, slant != FC_SLANT_ROMAN, cs});
    }
    family_cache_.emplace(family, out);
    return out;
}

// The glyph outweighs both style matches: a font with the glyph but the wrong weight and slant
// scores 1000, one without it but with the right style 110. With cp 0 the score stops at 110 and
// has_glyph is false, yet a non-empty list still yields a font.
FontRef FontSelector::best_of(const std::vector<Candidate>& fonts, bool bold, bool italic, uint32_t cp,
                              bool* has_glyph) {
    int best = -1, best_score = -1;
    for (size_t i = 0; i < fonts.size(); ++i) {
        int score = 0;
        if (cp != 0 && charset_has(fonts[i].charset, cp)) score += 1000;
        if (fonts[i].bold == bold) score += 100;
        if (fonts[i].italic == italic) score += 10;
        if (score > best_score) best_score = score, best = static_cast<int>(i);
    }
    *has_glyph = best >= 0 && cp != 0 && best_score >= 1000;
    if (best < 0) return {};
    return {fonts[static_cast<size_t>(best)].path, fonts[static_cast<size_t>(best)].index, -1};
}

FontRef FontSelector::match(const char* family, bool bold, bool italic) {
    if (config_ == nullptr) return {};
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // FcFontMatch expects both substitutions to have been applied to the pattern first; they bring
    // in the configured aliases and fill the unset properties.
    FcConfigSubstitute(config_, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* m = FcFontMatch(config_, pat, &res);
    FcPatternDestroy(pat);
    FontRef r;
    FcChar8* file = nullptr;
    if (m != nullptr && FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) {
        int index = 0;
        FcPatternGetInteger(m, FC_INDEX, 0, &index);
        // The file string belongs to the matched pattern, so it is copied into the reference
        // before the pattern is destroyed.
        r = {reinterpret_cast<const char*>(file), index, -1};
    }
    if (m != nullptr) FcPatternDestroy(m);
    return r;
}

FontRef FontSelector::select(const std::string& family, bool bold, bool italic, uint32_t cp) {
    const auto key = std::make_tuple(family, bold, italic, cp);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    FontRef r = select_uncached(family, bold, italic, cp);
    // The last resort is not cached when missing: "Font file not found."
    // is the bundle's business, logged once.
    cache_.emplace(key, r);
    return r;
}

FontRef FontSelector::select_uncached(const std::string& family, bool bold, bool italic, uint32_t cp) {
    // 1. The family by name: attached faces of that family, then fontconfig.
    int attached_best = -1, attached_score = -1;
    for (size_t i = 0; i < attachments_.size(); ++i) {
        if (strcasecmp(attachments_[i]->family.c_str(), family.c_str()) != 0) continue;
        int score = 0;
        if (cp != 0 && attachment_has(static_cast<int>(i), cp)) score += 1000;
        if (attachments_[i]->bold == bold) score += 100;
        if (attachments_[i]->italic == italic) score += 10;
        if (score > attached_score) attached_score = score, attached_best = static_cast<int>(i);
    }
    // Without a code point, an attached face with the right name is enough, even at score 0. With
    // one, only a score of 1000 or more proves that the glyph is there.
    if (attached_best >= 0 && (cp == 0 || attached_score >= 1000)) return {"", 0, attached_best};

    const std::vector<Candidate> fonts = family_fonts(family);
    bool has = false;
    FontRef r = best_of(fonts, bold, italic, cp, &has);
    if (cp == 0) {
        if (r.valid()) return r;
        // 6. Without a code point: "Helvetica Neue" through fontconfig (which
        // substitutes the system's default face for it), else the bundle font.
        r = match(kNoCodepointFamily, bold, italic);
        if (r.valid()) return r;
        char* bundle = getFontDefaultPath();
        if (bundle != nullptr) {
            r = {bundle, 0, -1};
            free(bundle);
        }
        return r;
    }
    if (has) return r;

    // 2. The "attachments" list.
    for (size_t i = 0; i < attachments_.size(); ++i)
        if (attachment_has(static_cast<int>(i), cp)) return {"", 0, static_cast<int>(i)};

    // 3. The system fallbacks for the family and the code point.
    if (config_ != nullptr) {
        FcPattern* pat = FcPatternCreate();
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcCharSet* want = FcCharSetCreate();
        FcCharSetAddChar(want, cp);
        FcPatternAddCharSet(pat, FC_CHARSET, want);
        FcCharSetDestroy(want);
        FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcConfigSubstitute(config_, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res;
        // The wanted charset only influences the order of the sorted list, so each font's own
        // charset is still tested below. FcTrue trims fonts that add no coverage beyond those
        // before them.
        FcFontSet* sorted = FcFontSort(config_, pat, FcTrue, nullptr, &res);
        FcPatternDestroy(pat);
        FontRef found;
        for (int i = 0; sorted != nullptr && i < sorted->nfont && !found.valid(); ++i) {
            FcCharSet* cs = nullptr;
            FcChar8* file = nullptr;
            int index = 0;
            if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &cs) != FcResultMatch || !charset_has(cs, cp))
                continue;
            if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
            FcPatternGetInteger(sorted->fonts[i], FC_INDEX, 0, &index);
            found = {reinterpret_cast<const char*>(file), index, -1};
        }
        if (sorted != nullptr) FcFontSetDestroy(sorted);
        if (found.valid()) return found;
    }

    // 4. The "default" list.
    for (const char* fam : kDefaultFamilies) {
        const std::vector<Candidate> list = family_fonts(fam);
        r = best_of(list, bold, italic, cp, &has);
            if (has) return r;
    }

    // 5. The "default-freetype-font" file, else the bundle font: no glyph test.
    if (!default_font_.empty()) return {default_font_, 0, -1};
    // The path is copied into the reference before it is freed. If the bundle is missing, the
    // result is an invalid reference, for which face() returns null.
    char* bundle = getFontDefaultPath();
    if (bundle == nullptr) return {};
    r = {bundle, 0, -1};
    free(bundle);
    return r;
}

FT_Face FontSelector::face(const FontRef& ref) {
    if (ref.attachment >= 0)
        return static_cast<size_t>(ref.attachment) < attachments_.size()
                   ? attachments_[static_cast<size_t>(ref.attachment)]->face
                   : nullptr;
    if (ref.path.empty()) return nullptr;
    if (auto it = faces_.find(ref); it != faces_.end()) return it->second;
    FT_Face f = nullptr;
    if (FT_New_Face(lib_, ref.path.c_str(), ref.index, &f) != 0) f = nullptr;
    if (f != nullptr) FT_Select_Charmap(f, FT_ENCODING_UNICODE);
    // A failed open is stored as null, so a broken file is not opened again for every character
    // that selects it.
    faces_.emplace(ref, f);
    return f;
}

}  // namespace vur_ft
