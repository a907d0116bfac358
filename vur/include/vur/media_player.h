/* Tolvan engine API: the media player.
 *
 * One media player per instance: the subtitle text scale and position, the
 * HDR switch, the rotation angle, the observer and the Dolby Vision mode are
 * settings of the instance, and creating a further player of the same
 * instance resets them for every player of it. */
#ifndef VUR_MEDIA_PLAYER_H
#define VUR_MEDIA_PLAYER_H

#include <vur/media.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libvlc_media_player_t libvlc_media_player_t;

typedef struct libvlc_track_description_t {
    int i_id;
    char *psz_name;
    struct libvlc_track_description_t *p_next;
} libvlc_track_description_t;

typedef enum libvlc_media_slave_type_t {
    libvlc_media_slave_type_subtitle,
    libvlc_media_slave_type_audio
} libvlc_media_slave_type_t;

/**
 * Creates a media player with its own background worker, which closes
 * inputs handed over by the asynchronous stop and media change. NULL on
 * failure.
 */
VUR_API libvlc_media_player_t *libvlc_media_player_new(libvlc_instance_t *p_libvlc_instance);
VUR_API libvlc_media_player_t *libvlc_media_player_new_from_media(libvlc_media_t *p_md);
/** Drops a reference. The last one closes every pending input first. It
 *  may be called from one of the player's own listeners: the destruction
 *  then finishes on a thread of its own. */
VUR_API void libvlc_media_player_release(libvlc_media_player_t *p_mi);
VUR_API void libvlc_media_player_retain(libvlc_media_player_t *p_mi);

/** Sets the media; a current input is stopped and closed before it returns. */
VUR_API void libvlc_media_player_set_media(libvlc_media_player_t *p_mi, libvlc_media_t *p_md);
/** As libvlc_media_player_set_media(), but the old input is closed by the
 *  player's worker: the call does not wait for it. */
VUR_API void libvlc_media_player_set_media_async(libvlc_media_player_t *p_mi, libvlc_media_t *p_md);
/** The current media with a new reference, or NULL. */
VUR_API libvlc_media_t *libvlc_media_player_get_media(libvlc_media_player_t *p_mi);
VUR_API libvlc_event_manager_t *libvlc_media_player_event_manager(libvlc_media_player_t *p_mi);

VUR_API int libvlc_media_player_is_playing(libvlc_media_player_t *p_mi);
/** Starts or resumes playback. While an asynchronous close is pending the
 *  start is deferred to the worker and 0 is returned at once. */
VUR_API int libvlc_media_player_play(libvlc_media_player_t *p_mi);
VUR_API void libvlc_media_player_set_pause(libvlc_media_player_t *mp, int do_pause);
VUR_API void libvlc_media_player_pause(libvlc_media_player_t *p_mi);
/** Stops and closes the current input before returning. */
VUR_API void libvlc_media_player_stop(libvlc_media_player_t *p_mi);
/** Stops; the input is closed in the background by the player's worker. */
VUR_API void libvlc_media_player_stop_async(libvlc_media_player_t *p_mi);

/** Stores the macOS view in "drawable-nsobject"; output selection stays automatic. */
VUR_API void libvlc_media_player_set_nsobject(libvlc_media_player_t *p_mi, void *drawable);
VUR_API void *libvlc_media_player_get_nsobject(libvlc_media_player_t *p_mi);

VUR_API libvlc_time_t libvlc_media_player_get_length(libvlc_media_player_t *p_mi);
VUR_API libvlc_time_t libvlc_media_player_get_time(libvlc_media_player_t *p_mi);
VUR_API void libvlc_media_player_set_time(libvlc_media_player_t *p_mi, libvlc_time_t i_time);
VUR_API float libvlc_media_player_get_position(libvlc_media_player_t *p_mi);
VUR_API void libvlc_media_player_set_position(libvlc_media_player_t *p_mi, float f_pos);
VUR_API int libvlc_media_player_set_rate(libvlc_media_player_t *p_mi, float rate);
VUR_API float libvlc_media_player_get_rate(libvlc_media_player_t *p_mi);
VUR_API libvlc_state_t libvlc_media_player_get_state(libvlc_media_player_t *p_mi);
VUR_API int libvlc_media_player_is_seekable(libvlc_media_player_t *p_mi);
VUR_API int libvlc_media_player_can_pause(libvlc_media_player_t *p_mi);

VUR_API int libvlc_media_player_add_slave(libvlc_media_player_t *p_mi,
                                          libvlc_media_slave_type_t i_type,
                                          const char *psz_uri, bool b_select);
/**
 * Removes the subtitle choice of a track added as a slave, and switches
 * subtitles off when it was selected or fewer than two choices remain.
 * Returns 0 ("No active input" without an input).
 */
VUR_API int libvlc_media_player_remove_slave(libvlc_media_player_t *p_mi, int i_type, int i_track_id);

/** Switches recording of the current input on (into psz_directory) or off.
 *  0, or -1 with "No active input". Reported by libvlc_MediaPlayerRecordChanged. */
VUR_API int libvlc_media_player_record(libvlc_media_player_t *p_mi, bool enable,
                                       const char *psz_directory);
/** Sets the instance's observer of the first-render notification. */
VUR_API void libvlc_media_player_set_observer(libvlc_media_player_t *p_mi, void *observer);
/** Dolby Vision profile 5 mode for decoders and outputs created afterwards. */
VUR_API void libvlc_media_player_set_dolby_p5_mode(libvlc_media_player_t *p_mi, bool on);

VUR_API void libvlc_track_description_list_release(libvlc_track_description_t *p_track_description);

#ifdef __cplusplus
}
#endif

#endif
