// Duration of a parsed media that the engine could not measure: FFmpeg probe.
#include "internal.h"

#include "duration_probe.h"

libvlc_time_t vur_media_probe_duration(libvlc_media_t *md)
{
    char *location = input_item_GetURI(md->p_input_item);
    if (location == nullptr)
        return -1;
    vlc_object_t *log_obj = VLC_OBJECT(md->p_libvlc_instance->p_libvlc_int);
    const libvlc_time_t ms = vur::probe_duration_ms(location, [log_obj](const std::string &line) {
        vur_log(log_obj, VLC_MSG_DBG, "libvlc_media_get_duration", "%s", line.c_str());
    });
    free(location);
    return ms;
}
