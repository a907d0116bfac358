/* Test access "errsrc": reads the local file named by its location
 * (errsrc:///path) and misbehaves as the media's options ask, so that the
 * tests can produce source errors without a network:
 *
 *   :errsrc-flag           write a source error on the engine instance
 *   :errsrc-code=<n>       ... with this code (written before the flag)
 *   :errsrc-msg=<text>     ... and this message
 *   :errsrc-at-eof         write it when the end offset is reached, not at open
 *   :errsrc-fail-open      refuse to open (after writing the error)
 *   :errsrc-end-at=<n>     report the end of the stream at byte n; the size
 *                          stays the file's size, as with a cut transfer
 *   :errsrc-fail-seek      every seek fails
 *   :errsrc-no-size        the size is unknown and the access cannot seek
 *
 * The error is written the way the system's sources write it: code and
 * message first, then the flag "source-error", on the engine instance. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vlc_common.h>
#include <vlc_access.h>
#include <vlc_fs.h>
#include <vlc_plugin.h>

struct access_sys_t {
    int fd;
    uint64_t pos;
    int64_t end_at;       /* -1: the file's end */
    bool fail_seek;
    bool no_size;
    bool error_at_eof;    /* the error is still to be written at the end */
};

static void write_error(stream_t *access)
{
    libvlc_int_t *core = access->obj.libvlc;
    var_SetInteger(core, "source-error-code", var_InheritInteger(access, "errsrc-code"));
    char *msg = var_InheritString(access, "errsrc-msg");
    if (msg != NULL)
        var_SetString(core, "source-error-msg", msg);
    free(msg);
    var_SetBool(core, "source-error", true);
    msg_Dbg(access, "source error written");
}

static ssize_t Read(stream_t *access, void *buf, size_t len)
{
    access_sys_t *sys = access->p_sys;
    if (sys->end_at >= 0) {
        if (sys->pos >= (uint64_t)sys->end_at) {
            if (sys->error_at_eof) {
                sys->error_at_eof = false;
                write_error(access);
            }
            return 0;
        }
        if (len > (uint64_t)sys->end_at - sys->pos)
            len = (size_t)((uint64_t)sys->end_at - sys->pos);
    }
    ssize_t n = read(sys->fd, buf, len);
    if (n < 0)
        return (errno == EINTR || errno == EAGAIN) ? -1 : 0;
    if (n == 0 && sys->error_at_eof) {
        sys->error_at_eof = false;
        write_error(access);
    }
    sys->pos += (uint64_t)n;
    return n;
}

static int Seek(stream_t *access, uint64_t pos)
{
    access_sys_t *sys = access->p_sys;
    if (sys->fail_seek || sys->no_size)
        return VLC_EGENERIC;
    if (lseek(sys->fd, (off_t)pos, SEEK_SET) == (off_t)-1)
        return VLC_EGENERIC;
    sys->pos = pos;
    return VLC_SUCCESS;
}

static int Control(stream_t *access, int query, va_list args)
{
    access_sys_t *sys = access->p_sys;
    switch (query) {
    case STREAM_CAN_SEEK:
    case STREAM_CAN_FASTSEEK:
        *va_arg(args, bool *) = !sys->no_size;
        return VLC_SUCCESS;
    case STREAM_CAN_PAUSE:
    case STREAM_CAN_CONTROL_PACE:
        *va_arg(args, bool *) = true;
        return VLC_SUCCESS;
    case STREAM_GET_SIZE: {
        struct stat st;
        if (sys->no_size || fstat(sys->fd, &st))
            return VLC_EGENERIC;
        *va_arg(args, uint64_t *) = (uint64_t)st.st_size;
        return VLC_SUCCESS;
    }
    case STREAM_GET_PTS_DELAY:
        *va_arg(args, int64_t *) = DEFAULT_PTS_DELAY;
        return VLC_SUCCESS;
    case STREAM_SET_PAUSE_STATE:
        return VLC_SUCCESS;
    default:
        return VLC_EGENERIC;
    }
}

static int Open(vlc_object_t *obj)
{
    stream_t *access = (stream_t *)obj;
    if (access->psz_location == NULL || access->psz_location[0] == '\0')
        return VLC_EGENERIC;

    const bool flag = var_InheritBool(access, "errsrc-flag");
    const bool at_eof = var_InheritBool(access, "errsrc-at-eof");
    if (flag && !at_eof)
        write_error(access);
    if (var_InheritBool(access, "errsrc-fail-open")) {
        msg_Dbg(access, "refusing to open %s", access->psz_location);
        return VLC_EGENERIC;
    }

    access_sys_t *sys = calloc(1, sizeof(*sys));
    if (sys == NULL)
        return VLC_ENOMEM;
    sys->fd = vlc_open(access->psz_location, O_RDONLY);
    if (sys->fd < 0) {
        free(sys);
        return VLC_EGENERIC;
    }
    sys->end_at = var_InheritInteger(access, "errsrc-end-at");
    sys->fail_seek = var_InheritBool(access, "errsrc-fail-seek");
    sys->no_size = var_InheritBool(access, "errsrc-no-size");
    sys->error_at_eof = flag && at_eof;
    access->p_sys = sys;
    access->pf_read = Read;
    access->pf_block = NULL;
    access->pf_seek = Seek;
    access->pf_control = Control;
    return VLC_SUCCESS;
}

static void Close(vlc_object_t *obj)
{
    stream_t *access = (stream_t *)obj;
    access_sys_t *sys = access->p_sys;
    vlc_close(sys->fd);
    free(sys);
}

vlc_module_begin()
    set_shortname("errsrc")
    set_description("Source-error producing file access for tests")
    set_capability("access", 0)
    add_shortcut("errsrc")
    add_bool("errsrc-flag", false, "Write a source error", NULL, true)
    add_integer("errsrc-code", 0, "Source error code", NULL, true)
    add_string("errsrc-msg", NULL, "Source error message", NULL, true)
    add_bool("errsrc-at-eof", false, "Write the error at the end", NULL, true)
    add_bool("errsrc-fail-open", false, "Fail the open", NULL, true)
    add_integer("errsrc-end-at", -1, "End of stream at this byte", NULL, true)
    add_bool("errsrc-fail-seek", false, "Fail every seek", NULL, true)
    add_bool("errsrc-no-size", false, "Unknown size, no seek", NULL, true)
    set_callbacks(Open, Close)
vlc_module_end()
