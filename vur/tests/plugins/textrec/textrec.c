/* Test-only text renderer "textrec": records the UTF-8 text of each region
 * it is asked to render, segments joined and line breaks written as "\n",
 * one line per region, appended to the file named by the string variable
 * "textrec-file" (inherited, e.g. from the media player), and renders
 * nothing. It declines when that variable is not set, so it never replaces
 * the system's renderer elsewhere. Each distinct text is recorded once: the
 * core asks again for regions that drew nothing. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vlc_common.h>
#include <vlc_filter.h>
#include <vlc_plugin.h>
#include <vlc_subpicture.h>
#include <vlc_text_style.h>

struct filter_sys_t {
    char *path;
    char **seen; /* every text recorded so far */
    size_t count;
};

static bool seen(filter_sys_t *sys, const char *line)
{
    for (size_t i = 0; i < sys->count; i++)
        if (strcmp(sys->seen[i], line) == 0)
            return true;
    return false;
}

static int Render(filter_t *f, subpicture_region_t *out, subpicture_region_t *in, const vlc_fourcc_t *chromas)
{
    (void)out;
    (void)chromas;
    filter_sys_t *sys = f->p_sys;
    if (in == NULL || in->p_text == NULL)
        return VLC_EGENERIC;
    size_t len = 0;
    for (const text_segment_t *s = in->p_text; s != NULL; s = s->p_next)
        len += s->psz_text ? 2 * strlen(s->psz_text) : 0;
    char *line = malloc(len + 1), *o = line;
    if (line == NULL)
        return VLC_EGENERIC;
    for (const text_segment_t *s = in->p_text; s != NULL; s = s->p_next)
        for (const char *c = s->psz_text; c != NULL && *c != '\0'; ++c) {
            if (*c == '\n') {
                *o++ = '\\';
                *o++ = 'n';
            } else {
                *o++ = *c;
            }
        }
    *o = '\0';
    char **grown = seen(sys, line) ? NULL : realloc(sys->seen, (sys->count + 1) * sizeof(char *));
    if (grown != NULL) {
        FILE *fp = fopen(sys->path, "a");
        if (fp != NULL) {
            fprintf(fp, "%s\n", line);
            fclose(fp);
        }
        sys->seen = grown;
        sys->seen[sys->count++] = line;
    } else {
        free(line);
    }
    return VLC_EGENERIC;
}

static int Open(vlc_object_t *obj)
{
    filter_t *f = (filter_t *)obj;
    char *path = var_InheritString(obj, "textrec-file");
    if (path == NULL || *path == '\0') {
        free(path);
        return VLC_EGENERIC;
    }
    filter_sys_t *sys = calloc(1, sizeof(*sys));
    if (sys == NULL) {
        free(path);
        return VLC_ENOMEM;
    }
    sys->path = path;
    f->p_sys = sys;
    f->pf_render = Render;
    return VLC_SUCCESS;
}

static void Close(vlc_object_t *obj)
{
    filter_t *f = (filter_t *)obj;
    free(f->p_sys->path);
    for (size_t i = 0; i < f->p_sys->count; i++)
        free(f->p_sys->seen[i]);
    free(f->p_sys->seen);
    free(f->p_sys);
}

vlc_module_begin()
    set_shortname("textrec")
    set_description("Test text recorder")
    set_capability("text renderer", 100000)
    set_callbacks(Open, Close)
vlc_module_end()
