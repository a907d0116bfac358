// Font selection of the text renderer on fontconfig (the platform's font
// service here) and the media's attached fonts.
//
// select() with a code point tries, in order:
//   1. the requested family, when known by name (attachments first, then
//      fontconfig's list) and its best font has the glyph;
//   2. the "attachments" list: the first attached face with the glyph;
//   3. the system fallbacks: fontconfig's sorted list for the family with
//      the code point; the first font with the glyph;
//   4. the "default" list: "DejaVu Sans", then "Noto Sans CJK SC";
//   5. the "default-freetype-font" path when set, else the bundle font
//      (getFontDefaultPath), without a glyph test and at face index 0.
// Without a code point: the family when known, else "Helvetica Neue"
// matched by fontconfig (which substitutes the default face), else the
// bundle font file. Within a family the best font scores 1000 when it
// has the glyph, 100 when its boldness matches and 10 when its slant
// matches; the first of equal scores wins.
//
// Threads: one selector per renderer, used on its video output thread.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace vur_ft {

// A chosen font: a file and face index, or an attached face.
struct FontRef {
    std::string path;
    int index = 0;
    int attachment = -1;  // index into the attachments, or -1
    bool valid() const { return attachment >= 0 || !path.empty(); }
    bool operator<(const FontRef& o) const {
        return std::tie(attachment, path, index) < std::tie(o.attachment, o.path, o.index);
    }
};

class FontSelector {
public:
    // `config`: the fontconfig configuration (the selector owns it);
    // `default_font`: the "default-freetype-font" path, or empty.
    FontSelector(FT_Library lib, FcConfig* config, std::string default_font);
    ~FontSelector();
    FontSelector(const FontSelector&) = delete;
    FontSelector& operator=(const FontSelector&) = delete;

    // An attached font (its bytes are copied). Faces that FreeType cannot
    // open are skipped. Returns whether it was kept.
    bool add_attachment(const void* data, size_t size);
    size_t attachment_count() const { return attachments_.size(); }

    // The font for `family` with the flags and the code point (0: none).
    FontRef select(const std::string& family, bool bold, bool italic, uint32_t codepoint);

    // The face of a chosen font (owned by the selector), or nullptr.
    FT_Face face(const FontRef& ref);

private:
    struct Candidate {
        std::string path;
        int index;
        bool bold, italic;
        FcCharSet* charset;  // owned by the pattern list it came from
    };
    FontRef best_of(const std::vector<Candidate>& fonts, bool bold, bool italic, uint32_t cp, bool* has_glyph);
    std::vector<Candidate> family_fonts(const std::string& family);  // cached per family
    FontRef match(const char* family, bool bold, bool italic);
    FontRef select_uncached(const std::string& family, bool bold, bool italic, uint32_t cp);
    bool attachment_has(int i, uint32_t cp);

    FT_Library lib_;
    FcConfig* config_;
    std::string default_font_;
    struct Attachment {
        std::vector<uint8_t> bytes;
        FT_Face face;
        std::string family;
        bool bold, italic;
    };
    std::vector<std::unique_ptr<Attachment>> attachments_;
    std::map<FontRef, FT_Face> faces_;
    std::map<std::tuple<std::string, bool, bool, uint32_t>, FontRef> cache_;
    std::map<std::string, std::vector<Candidate>> family_cache_;
    std::vector<FcFontSet*> family_sets_;
};

// A new fontconfig configuration from the system's files (FONTCONFIG_FILE
// honoured), or nullptr.
FcConfig* load_system_config();

}  // namespace vur_ft
