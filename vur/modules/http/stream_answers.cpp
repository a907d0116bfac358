// The stream queries that the network input modules answer alike.
#include "stream_answers.h"

#include <vlc_stream.h>

#include <cstdlib>
#include <cstring>

int vur_stream_answer(const vur_stream_answers &a, int query, va_list args)
{
    switch (query) {
    case STREAM_CAN_SEEK:
        *va_arg(args, bool *) = a.can_seek;
        return VLC_SUCCESS;
    case STREAM_CAN_FASTSEEK:
        *va_arg(args, bool *) = false;
        return VLC_SUCCESS;
    case STREAM_CAN_PAUSE:
        *va_arg(args, bool *) = a.can_pause;
        return VLC_SUCCESS;
    case STREAM_CAN_CONTROL_PACE:
        *va_arg(args, bool *) = a.can_control_pace;
        return VLC_SUCCESS;
    case STREAM_GET_SIZE:
        if (!a.has_size)
            return VLC_EGENERIC;
        *va_arg(args, uint64_t *) = a.size;
        return VLC_SUCCESS;
    case STREAM_GET_PTS_DELAY:
        *va_arg(args, int64_t *) = a.pts_delay;
        return VLC_SUCCESS;
    case STREAM_GET_CONTENT_TYPE: {
        if (a.content_type == nullptr)
            return VLC_EGENERIC;
        char *copy = strdup(a.content_type);
        if (copy == nullptr)
            return VLC_ENOMEM;
        *va_arg(args, char **) = copy;
        return VLC_SUCCESS;
    }
    default:
        return VLC_EGENERIC;
    }
}
