// The bundle font: the CJK font that ships beside the player library, the
// last resort of the text renderer's font selection and the default font of
// the libass decoder.
//
// The library's folder holds fonts/NotoSansCJK-Regular.ttc (the bundle
// font) and fonts/fonts.conf (a fontconfig configuration that includes the
// system one and adds its own folder). The folder is found from the
// library's own file (dladdr); tests may point it elsewhere.
#pragma once

#include <string>

extern "C" {
// A newly allocated path of the bundle font, which the caller frees, or
// NULL when the file is missing; then "Font file not found." goes to the
// system log (stderr here), once per process. No state; any thread.
char* getFontDefaultPath(void);

// Test seam: the fonts folder to use instead of <library folder>/fonts
// (NULL restores it).
__attribute__((visibility("default"))) void vur_fonts_set_bundle_dir(const char* dir);
}

namespace vur_fonts {

// The fonts folder (no trailing slash).
std::string bundle_dir();
// bundle_dir() + "/fonts.conf".
std::string fontconfig_file();

// Whether a media attachment of this MIME type is a font.
bool is_font_mime(const char* mime);

}  // namespace vur_fonts
