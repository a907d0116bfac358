/* The answers of the network input modules (the HTTP(S) access, the avio
 * access, the prefetch filter) to the stream queries that they all answer
 * alike, from a record of what the stream knows.
 *
 *   STREAM_CAN_SEEK, STREAM_CAN_PAUSE, STREAM_CAN_CONTROL_PACE: the record;
 *   STREAM_CAN_FASTSEEK: always false (a network seek costs a request, and
 *     the answer makes the core stack a prefetch filter);
 *   STREAM_GET_SIZE: the size when known, else VLC_EGENERIC;
 *   STREAM_GET_PTS_DELAY: the record (µs);
 *   STREAM_GET_CONTENT_TYPE: a copy the caller frees, else VLC_EGENERIC.
 *
 * Every other query is VLC_EGENERIC: the module answers its own first. */
#ifndef VUR_MODULES_STREAM_ANSWERS_H
#define VUR_MODULES_STREAM_ANSWERS_H

#include <vlc_common.h>

#include <cstdarg>
#include <cstdint>

struct vur_stream_answers {
    bool can_seek = false;
    bool can_pause = false;
    bool can_control_pace = false;
    bool has_size = false;
    uint64_t size = 0;
    int64_t pts_delay = 0;
    const char *content_type = nullptr; /* not owned; NULL: unknown */
};

int vur_stream_answer(const vur_stream_answers &a, int query, va_list args);

#endif
