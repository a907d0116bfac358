/* Track ids of the API (tracks.cpp). The conversion point itself,
 * vur_track_id_to_es and vur_es_to_track_id, is declared in internal.h. */
#ifndef VUR_LIB_TRACKS_H
#define VUR_LIB_TRACKS_H

#include "internal.h"

#include "track_registry/track_registry.h"

/* VIDEO_ES, AUDIO_ES or SPU_ES for "video-es", "audio-es" and "spu-es";
 * UNKNOWN_ES for any other variable. */
int vur_track_var_category(const char *var);

#endif
