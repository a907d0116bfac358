/* The engine modules built into TolvanPlayer.
 *
 * libvlccore loads every entry of its weak vlc_static_modules list at
 * start-up, before any plugin folder is scanned. The list is defined here,
 * once: an executable that defined its own would silently replace it. */
#include <stddef.h>

typedef int (*vlc_set_cb)(void *, void *, int, ...);
typedef int (*vlc_plugin_cb)(vlc_set_cb, void *);

int vlc_entry__tolvan_core_options(vlc_set_cb, void *);
int vlc_entry__tolvandemux(vlc_set_cb, void *);
int vlc_entry__tolvan_http(vlc_set_cb, void *);
int vlc_entry__tolvan_prefetch(vlc_set_cb, void *);
int vlc_entry__tolvan_avio(vlc_set_cb, void *);
int vlc_entry__ebur128(vlc_set_cb, void *);
int vlc_entry__apple(vlc_set_cb, void *);
int vlc_entry__tolvan_silent(vlc_set_cb, void *);
int vlc_entry__tolvan_transform(vlc_set_cb, void *);
int vlc_entry__tolvan_vmem(vlc_set_cb, void *);
int vlc_entry__tolvan_p5dec(vlc_set_cb, void *);
int vlc_entry__tolvan_freetype(vlc_set_cb, void *);
int vlc_entry__tolvan_libass(vlc_set_cb, void *);

__attribute__((visibility("default")))
vlc_plugin_cb vlc_static_modules[] = {
    vlc_entry__tolvan_core_options,
    vlc_entry__tolvandemux,
    vlc_entry__tolvan_http,
    vlc_entry__tolvan_prefetch,
    vlc_entry__tolvan_avio,
    vlc_entry__ebur128,
    vlc_entry__apple,
    vlc_entry__tolvan_silent,
    vlc_entry__tolvan_transform,
    vlc_entry__tolvan_vmem,
    vlc_entry__tolvan_p5dec,
    vlc_entry__tolvan_freetype,
    vlc_entry__tolvan_libass,
    NULL
};

/* Module name of the layer's own log lines and of the built-in modules,
 * which are built without a per-plugin name symbol. */
__attribute__((visibility("default")))
const char vlc_module_name[] = "libvlc";
