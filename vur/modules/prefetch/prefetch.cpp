// Prefetch stream filter "tolvan_prefetch": a read-ahead thread and a ring
// buffer between the access and the demuxer, which also tells how much it
// holds ahead of the read position (VUR_STREAM_GET_BUFFERED_SIZE), so the
// input's pre-position includes the buffered bytes.
//
// Registration: capability "stream_filter", shortcut "prefetch", score 1.
// It refuses unless it was asked for by name (the core asks for
// "prefetch,cache_read" and "prefetch,cache_block"), so it never joins an
// automatic filter chain. Sources that can seek fast are refused unless
// their URL starts with "http://" or "https://": HTTP(S) sources are always
// prefetched, local files keep the stock cache. Sources with private stream
// ids (PID filtering) are refused.
//
// A reader at or past the end of a source of known size reads the end at
// once: the source is not sought (on HTTP, a request answered 416 on a new
// connection) and the buffered window stays for the reader's way back.
//
// Settings, read by inheritance: "prefetch-buffer-size" (KiB),
// "prefetch-read-size" (bytes per read of the source),
// "prefetch-seek-threshold" (a forward seek by less than this is served by
// reading on instead of seeking the source).
//
// Threads and locks: the filter's thread alone reads, seeks and pauses the
// source and moves the buffered window (buffer_offset, buffer_length); the
// reader (the input thread) moves stream_offset and reads inside the window.
// Both hold `lock` while they look at or change these values; the thread
// fills the free part of the ring without the lock, the reader copies from
// the filled part with it. The queries that the source would answer are
// cached at open: the source belongs to the thread.
#include <vlc_common.h>
#include <vlc_interrupt.h>
#include <vlc_plugin.h>
#include <vlc_stream.h>

#include <vur/engine_ext.h>

#include "stream_answers.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace {

struct prefetch_sys {
    vlc_mutex_t lock;
    vlc_cond_t wait_data;  /* the reader waits for data */
    vlc_cond_t wait_space; /* the thread waits for work */
    vlc_thread_t thread;
    vlc_interrupt_t *interrupt;

    bool stop = false;
    bool eof = false;
    bool error = false;
    bool paused = false;
    bool source_paused = false;

    uint64_t buffer_offset = 0; /* stream offset of the first byte held */
    size_t buffer_length = 0;   /* bytes held from buffer_offset */
    uint64_t stream_offset = 0; /* the reader's position */

    size_t buffer_size = 0;
    size_t read_size = 0;
    uint64_t seek_threshold = 0;
    char *buffer = nullptr;

    /* cached at open */
    vur_stream_answers source; /* the source's answers (content_type: below) */
    char *content_type = nullptr;
};

bool in_window(const prefetch_sys *sys)
{
    return sys->stream_offset >= sys->buffer_offset &&
           sys->stream_offset < sys->buffer_offset + sys->buffer_length;
}

/* The reader stands at or past the end of a source of known size: its reads
 * end there, and the source need not seek (a request for nothing, on HTTP)
 * nor the window move. Demuxers seek there to look for data after the last
 * box and come back at once. */
bool past_end(const prefetch_sys *sys)
{
    return sys->source.has_size && sys->stream_offset >= sys->source.size;
}

void *Thread(void *data)
{
    auto *s = static_cast<stream_t *>(data);
    auto *sys = static_cast<prefetch_sys *>(s->p_sys);
    vlc_interrupt_set(sys->interrupt);
    vlc_mutex_lock(&sys->lock);
    while (!sys->stop) {
        if (sys->paused != sys->source_paused && sys->source.can_pause) {
            bool paused = sys->paused;
            vlc_mutex_unlock(&sys->lock);
            vlc_stream_Control(s->p_source, STREAM_SET_PAUSE_STATE, paused);
            vlc_mutex_lock(&sys->lock);
            sys->source_paused = paused;
            continue;
        }
        if (sys->paused) {
            vlc_cond_wait(&sys->wait_space, &sys->lock);
            continue;
        }
        const uint64_t end = sys->buffer_offset + sys->buffer_length;
        if (!past_end(sys) &&
            (sys->stream_offset < sys->buffer_offset || sys->stream_offset > end + sys->seek_threshold)) {
            /* Outside the window: seek the source. */
            uint64_t target = sys->stream_offset;
            vlc_mutex_unlock(&sys->lock);
            msg_Dbg(s, "seeking to %" PRIu64, target);
            int ret = vlc_stream_Seek(s->p_source, target);
            vlc_mutex_lock(&sys->lock);
            if (ret == VLC_SUCCESS) {
                sys->buffer_offset = target;
                sys->buffer_length = 0;
                sys->eof = false;
                sys->error = false;
            } else {
                sys->error = true;
                vlc_cond_broadcast(&sys->wait_data);
                while (!sys->stop && sys->stream_offset == target)
                    vlc_cond_wait(&sys->wait_space, &sys->lock);
            }
            continue;
        }
        if (sys->eof || sys->error) {
            vlc_cond_wait(&sys->wait_space, &sys->lock);
            continue;
        }
        if (sys->buffer_length == sys->buffer_size) {
            /* Full: drop read data behind the reader, else wait for it. */
            uint64_t behind = sys->stream_offset - sys->buffer_offset;
            if (behind == 0 || past_end(sys)) {
                vlc_cond_wait(&sys->wait_space, &sys->lock);
                continue;
            }
            uint64_t drop = std::min<uint64_t>(behind, sys->read_size);
            sys->buffer_offset += drop;
            sys->buffer_length -= (size_t)drop;
        }
        size_t pos = (size_t)((sys->buffer_offset + sys->buffer_length) % sys->buffer_size);
        size_t len = std::min(sys->read_size, sys->buffer_size - sys->buffer_length);
        len = std::min(len, sys->buffer_size - pos);
        vlc_mutex_unlock(&sys->lock);
        ssize_t n = vlc_stream_ReadPartial(s->p_source, sys->buffer + pos, len);
        vlc_mutex_lock(&sys->lock);
        if (n > 0) {
            sys->buffer_length += (size_t)n;
            vlc_cond_broadcast(&sys->wait_data);
        } else if (n == 0) {
            sys->eof = true;
            vlc_cond_broadcast(&sys->wait_data);
        }
    }
    vlc_mutex_unlock(&sys->lock);
    return nullptr;
}

void wake_reader(void *data)
{
    auto *sys = static_cast<prefetch_sys *>(data);
    vlc_mutex_lock(&sys->lock);
    vlc_cond_broadcast(&sys->wait_data);
    vlc_mutex_unlock(&sys->lock);
}

ssize_t Read(stream_t *s, void *buf, size_t len)
{
    auto *sys = static_cast<prefetch_sys *>(s->p_sys);
    if (len == 0)
        return 0;
    ssize_t ret = -1;
    vlc_interrupt_register(wake_reader, sys);
    vlc_mutex_lock(&sys->lock);
    for (;;) {
        if (in_window(sys)) {
            size_t avail = (size_t)(sys->buffer_offset + sys->buffer_length - sys->stream_offset);
            size_t pos = (size_t)(sys->stream_offset % sys->buffer_size);
            size_t n = std::min({len, avail, sys->buffer_size - pos});
            if (buf != nullptr)
                memcpy(buf, sys->buffer + pos, n);
            sys->stream_offset += n;
            vlc_cond_signal(&sys->wait_space);
            ret = (ssize_t)n;
            break;
        }
        const uint64_t end = sys->buffer_offset + sys->buffer_length;
        if ((sys->eof && sys->stream_offset >= end && sys->stream_offset <= end + sys->seek_threshold) ||
            sys->error || past_end(sys)) {
            ret = 0;
            break;
        }
        if (vlc_killed())
            break;
        vlc_cond_signal(&sys->wait_space);
        vlc_cond_wait(&sys->wait_data, &sys->lock);
    }
    vlc_mutex_unlock(&sys->lock);
    vlc_interrupt_unregister();
    return ret;
}

int Seek(stream_t *s, uint64_t offset)
{
    auto *sys = static_cast<prefetch_sys *>(s->p_sys);
    vlc_mutex_lock(&sys->lock);
    sys->stream_offset = offset;
    sys->error = false;
    vlc_cond_signal(&sys->wait_space);
    vlc_mutex_unlock(&sys->lock);
    return VLC_SUCCESS;
}

int Control(stream_t *s, int query, va_list args)
{
    auto *sys = static_cast<prefetch_sys *>(s->p_sys);
    switch (query) {
    case STREAM_SET_PAUSE_STATE: {
        bool paused = (bool)va_arg(args, int);
        vlc_mutex_lock(&sys->lock);
        sys->paused = paused;
        vlc_cond_signal(&sys->wait_space);
        vlc_mutex_unlock(&sys->lock);
        return VLC_SUCCESS;
    }
    case VUR_STREAM_GET_BUFFERED_SIZE: {
        uint64_t *out = va_arg(args, uint64_t *);
        vlc_mutex_lock(&sys->lock);
        *out = in_window(sys) ? sys->buffer_offset + sys->buffer_length - sys->stream_offset : 0;
        vlc_mutex_unlock(&sys->lock);
        return VLC_SUCCESS;
    }
    default: {
        vur_stream_answers a = sys->source;
        a.content_type = sys->content_type;
        return vur_stream_answer(a, query, args);
    }
    }
}

bool is_http(const char *url)
{
    return url != nullptr && (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0);
}

int64_t inherit_or(vlc_object_t *obj, const char *name, int64_t def)
{
    int64_t v = var_InheritInteger(obj, name);
    return v > 0 ? v : def;
}

int Open(vlc_object_t *obj)
{
    auto *s = reinterpret_cast<stream_t *>(obj);
    if (!obj->obj.force)
        return VLC_EGENERIC;
    bool fast = false;
    vlc_stream_Control(s->p_source, STREAM_CAN_FASTSEEK, &fast);
    if (fast && !is_http(s->psz_url))
        return VLC_EGENERIC;
    bool selected = false;
    if (vlc_stream_Control(s->p_source, STREAM_GET_PRIVATE_ID_STATE, 0, &selected) == VLC_SUCCESS)
        return VLC_EGENERIC;

    auto *sys = new (std::nothrow) prefetch_sys;
    if (sys == nullptr)
        return VLC_ENOMEM;
    sys->buffer_size = (size_t)inherit_or(obj, "prefetch-buffer-size", 1 << 14) << 10;
    sys->read_size = (size_t)inherit_or(obj, "prefetch-read-size", 1 << 14);
    sys->seek_threshold = (uint64_t)inherit_or(obj, "prefetch-seek-threshold", 1 << 14);
    if (sys->read_size > sys->buffer_size)
        sys->read_size = sys->buffer_size;
    sys->buffer = static_cast<char *>(malloc(sys->buffer_size));
    sys->interrupt = vlc_interrupt_create();
    if (sys->buffer == nullptr || sys->interrupt == nullptr) {
        if (sys->interrupt != nullptr)
            vlc_interrupt_destroy(sys->interrupt);
        free(sys->buffer);
        delete sys;
        return VLC_ENOMEM;
    }
    vlc_stream_Control(s->p_source, STREAM_CAN_SEEK, &sys->source.can_seek);
    vlc_stream_Control(s->p_source, STREAM_CAN_PAUSE, &sys->source.can_pause);
    vlc_stream_Control(s->p_source, STREAM_CAN_CONTROL_PACE, &sys->source.can_control_pace);
    sys->source.has_size = vlc_stream_GetSize(s->p_source, &sys->source.size) == VLC_SUCCESS;
    vlc_stream_Control(s->p_source, STREAM_GET_PTS_DELAY, &sys->source.pts_delay);
    if (vlc_stream_Control(s->p_source, STREAM_GET_CONTENT_TYPE, &sys->content_type) != VLC_SUCCESS)
        sys->content_type = nullptr;
    sys->buffer_offset = sys->stream_offset = vlc_stream_Tell(s->p_source);

    vlc_mutex_init(&sys->lock);
    vlc_cond_init(&sys->wait_data);
    vlc_cond_init(&sys->wait_space);
    s->p_sys = sys;
    if (vlc_clone(&sys->thread, Thread, s, VLC_THREAD_PRIORITY_LOW) != 0) {
        vlc_cond_destroy(&sys->wait_space);
        vlc_cond_destroy(&sys->wait_data);
        vlc_mutex_destroy(&sys->lock);
        vlc_interrupt_destroy(sys->interrupt);
        free(sys->content_type);
        free(sys->buffer);
        delete sys;
        return VLC_ENOMEM;
    }
    msg_Dbg(s, "using %zu bytes buffer, %zu bytes read", sys->buffer_size, sys->read_size);
    s->pf_read = Read;
    s->pf_seek = Seek;
    s->pf_control = Control;
    return VLC_SUCCESS;
}

void Close(vlc_object_t *obj)
{
    auto *s = reinterpret_cast<stream_t *>(obj);
    auto *sys = static_cast<prefetch_sys *>(s->p_sys);
    vlc_mutex_lock(&sys->lock);
    sys->stop = true;
    vlc_cond_signal(&sys->wait_space);
    vlc_mutex_unlock(&sys->lock);
    vlc_interrupt_kill(sys->interrupt);
    vlc_join(sys->thread, nullptr);
    vlc_interrupt_destroy(sys->interrupt);
    vlc_cond_destroy(&sys->wait_space);
    vlc_cond_destroy(&sys->wait_data);
    vlc_mutex_destroy(&sys->lock);
    free(sys->content_type);
    free(sys->buffer);
    delete sys;
}

} // namespace

vlc_module_begin()
    set_shortname("Prefetch")
    set_description("Read-ahead stream filter of the Tolvan engine")
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_STREAM_FILTER)
    set_capability("stream_filter", 1)
    add_shortcut("prefetch")
    set_callbacks(Open, Close)
vlc_module_end()
