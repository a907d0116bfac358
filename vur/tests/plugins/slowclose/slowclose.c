/* Test access "slowclose": reads the local file named by its location
 * (slowclose:///path) and lets the test decide when its close ends. */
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

#include "slowclose.h"

/* State of one open stream, made by Open and released by Close. The file offset is kept nowhere
   but in fd, so Read and Seek work together through the descriptor alone. location is an owned
   copy; hooks is borrowed from the test and must stay valid until Close has made its last report. */
struct access_sys_t {
    int fd;
    char *location;
    struct slowclose_hooks *hooks;
};

/* Does nothing when no hooks were inherited, so the access also works as a plain file reader. The
   hook runs on the calling thread and gets the stream's own string, which Close frees: it must
   copy the text to keep it. */
static void report(access_sys_t *sys, int step)
{
    if (sys->hooks != NULL && sys->hooks->report != NULL)
        sys->hooks->report(sys->hooks->opaque, step, sys->location);
}

/* The core takes -1 as "try again" and 0 as the end of the stream. An interrupted read (EINTR)
   thus gives -1, while a lasting error such as EIO gives 0 and ends the stream. */
static ssize_t Read(stream_t *access, void *buf, size_t len)
{
    access_sys_t *sys = access->p_sys;
    ssize_t n = read(sys->fd, buf, len);
    return n < 0 ? (errno == EINTR || errno == EAGAIN ? -1 : 0) : n;
}

static int Seek(stream_t *access, uint64_t pos)
{
    access_sys_t *sys = access->p_sys;
    /* An offset past the end still succeeds; the next read then returns 0. */
    return lseek(sys->fd, (off_t)pos, SEEK_SET) == (off_t)-1 ? VLC_EGENERIC : VLC_SUCCESS;
}

static int Control(stream_t *access, int query, va_list args)
{
    access_sys_t *sys = access->p_sys;
    switch (query) {
    case STREAM_CAN_SEEK:
    case STREAM_CAN_FASTSEEK:
    case STREAM_CAN_PAUSE:
    case STREAM_CAN_CONTROL_PACE:
        *va_arg(args, bool *) = true;
        return VLC_SUCCESS;
    case STREAM_GET_SIZE: {
        struct stat st;
        /* Asked anew at each query, so a file that grows while open reports its current size. */
        if (fstat(sys->fd, &st))
            return VLC_EGENERIC;
        *va_arg(args, uint64_t *) = (uint64_t)st.st_size;
        return VLC_SUCCESS;
    }
    case STREAM_GET_PTS_DELAY:
        *va_arg(args, int64_t *) = DEFAULT_PTS_DELAY;
        return VLC_SUCCESS;
    /* Nothing to stop or resume: data is read only when Read is called. */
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
    access_sys_t *sys = calloc(1, sizeof(*sys));
    if (sys == NULL)
        return VLC_ENOMEM;
    sys->location = strdup(access->psz_location);
    sys->fd = vlc_open(access->psz_location, O_RDONLY);
    if (sys->location == NULL || sys->fd < 0) {
        free(sys->location);
        free(sys);
        return VLC_EGENERIC;
    }
    /* Looked up once; changing the variable later does not affect this stream. */
    sys->hooks = var_InheritAddress(access, SLOWCLOSE_HOOKS_VAR);
    access->p_sys = sys;
    access->pf_read = Read;
    access->pf_block = NULL;
    access->pf_seek = Seek;
    access->pf_control = Control;
    /* Comes last, so a failed open reports no step. */
    report(sys, SLOWCLOSE_OPEN);
    return VLC_SUCCESS;
}

static void Close(vlc_object_t *obj)
{
    stream_t *access = (stream_t *)obj;
    access_sys_t *sys = access->p_sys;
    /* While this call blocks, the descriptor is still open. */
    report(sys, SLOWCLOSE_CLOSE_BEGIN);
    vlc_close(sys->fd);
    /* Must precede the frees below, as it passes location. */
    report(sys, SLOWCLOSE_CLOSE_END);
    free(sys->location);
    free(sys);
}

/* With score 0 the module is not probed automatically, only picked by its shortcut. */
vlc_module_begin()
    set_shortname("slowclose")
    set_description("Slow-closing file access for tests")
    set_capability("access", 0)
    add_shortcut("slowclose")
    set_callbacks(Open, Close)
vlc_module_end()
