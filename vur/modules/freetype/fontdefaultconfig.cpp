#include "fontdefaultconfig.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The bundle folder set by vur_fonts_set_bundle_dir. Never destroyed: text
// renderers read it on video output threads, which may still run while the
// process's static destructors run at exit.
struct DirOverride {
    std::mutex mutex;
    std::string dir;
    bool set = false;
};

DirOverride& dir_override() {
    static DirOverride* const d = new DirOverride;
    return *d;
}
std::atomic<bool> g_not_found_logged{false};

std::string library_fonts_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&getFontDefaultPath), &info) == 0 || info.dli_fname == nullptr) return "fonts";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/fonts";
}

}  // namespace

extern "C" void vur_fonts_set_bundle_dir(const char* dir) {
    DirOverride& d = dir_override();
    std::lock_guard<std::mutex> g(d.mutex);
    d.set = dir != nullptr;
    d.dir = dir != nullptr ? dir : "";
}

namespace vur_fonts {

std::string bundle_dir() {
    {
        DirOverride& d = dir_override();
        std::lock_guard<std::mutex> g(d.mutex);
        if (d.set) return d.dir;
    }
    return library_fonts_dir();
}

std::string fontconfig_file() { return bundle_dir() + "/fonts.conf"; }

bool is_font_mime(const char* mime) {
    return mime != nullptr &&
           (!strcmp(mime, "application/x-truetype-font") || !strcmp(mime, "application/x-font-otf") ||
            !strcmp(mime, "application/vnd.ms-opentype") || !strcmp(mime, "application/font-sfnt") ||
            !strncmp(mime, "font/", 5));
}

}  // namespace vur_fonts

extern "C" char* getFontDefaultPath(void) {
    const std::string path = vur_fonts::bundle_dir() + "/NotoSansCJK-Regular.ttc";
    if (access(path.c_str(), R_OK) != 0) {
        // Once per process: the fallback may be asked for once per glyph.
        if (!g_not_found_logged.exchange(true)) fprintf(stderr, "Font file not found.\n");
        return nullptr;
    }
    return strdup(path.c_str());
}
