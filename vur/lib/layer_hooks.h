/* Hooks of the layer's units for subtitles, source errors and statistics.
 *
 * The media player (media_player.cpp) and the track functions (tracks.cpp)
 * call these at fixed places; the units implement them in subtitles.cpp,
 * source_errors.cpp and statistics.cpp. Every hook has a working default
 * there, so the layer builds and plays with any of them left as it is.
 *
 * Threads: "input thread" hooks run inside a callback of the input's
 * variables ("intf-event" or a track variable's list callback). They must
 * not set that same variable on the input (the core waits for the running
 * callback: a dead lock), so an input event that a hook wants to raise from
 * there is delivered as its engine event directly (libvlc_event_send on
 * mp->event_manager), exactly as the mapping in media_player.cpp would. */
#ifndef VUR_LIB_LAYER_HOOKS_H
#define VUR_LIB_LAYER_HOOKS_H

#include "internal.h"

struct vur_track_entry;
class vur_track_registry;

/* ---------------------------------------------------------------- source errors */

/* Resets "source-error", "source-error-code" and "source-error-msg" on the
 * instance. Called by start_input() right after input_Create (before
 * input_Start), and by media.cpp before every parse request. */
void vur_source_errors_reset(libvlc_int_t *core);

/* Input thread, every INPUT_EVENT_STATE, before the layer maps the state
 * (so before 265 for END_S, and before the mapped error event and the dead
 * event for ERROR_S). state is the input's "state" variable as read by the
 * layer. */
void vur_source_errors_on_state(libvlc_media_player_t *mp, input_thread_t *input, int state);

/* The engine event for an error state report (ERROR_S or 6): by default
 * libvlc_MediaPlayerEncounteredError for ERROR_S and
 * libvlc_MediaPlayerFormatUnsupported for 6. */
int vur_source_errors_error_event(libvlc_media_player_t *mp, input_thread_t *input, int state);

/* Writes code and message (msg NULL: the message stays as it is) as a
 * source module would and reports them at once as libvlc_MediaPlayerSourceError, which
 * clears the flag. For an open that the layer refuses before any input
 * exists (location_check.h): the calling thread, no player lock held, after
 * the error state has been reported; for an input that ended without
 * playing anything: its input thread, at its death. */
void vur_source_errors_raise(libvlc_media_player_t *mp, int code, const char *msg);

/* ---------------------------------------------------------------- statistics */

/* Once per player, at the end of libvlc_media_player_new (player variables). */
void vur_statistics_on_player_new(libvlc_media_player_t *mp);

/* start_input(), after input_Create and the layer's own input variables
 * ("pre-position" exists then), before input_Start. Input lock and player
 * object lock held. */
void vur_statistics_on_input_created(libvlc_media_player_t *mp, input_thread_t *input);

/* Input thread, every INPUT_EVENT_STATISTICS. */
void vur_statistics_on_stats_event(libvlc_media_player_t *mp, input_thread_t *input);

/* ---------------------------------------------------------------- subtitles */

/* libvlc_media_player_add_slave with a current input (held by the caller):
 * the duplicate test, INPUT_ADD_SLAVE and "is-using-subtitle-file".
 * Returns 0 or -1. */
int vur_subtitles_add_slave(libvlc_media_player_t *mp, input_thread_t *input,
                            libvlc_media_slave_type_t type, const char *uri, bool select);

/* Name of one choice of "audio-es", "video-es" or "spu-es" for the
 * description lists (any thread, no player lock held). value is the
 * choice's ES id (-1: "Disable"), stock_text its engine text (may be NULL),
 * entry the registry's copy of the ES (NULL for "Disable" or an ES the
 * registry does not know). Returns a malloc'd text or NULL for "a copy of
 * stock_text". */
char *vur_subtitles_describe(input_thread_t *input, const char *var, int64_t value,
                             const char *stock_text, const vur_track_entry *entry);

/* Input thread, inside the track variables' list callback, when a choice
 * appears for an ES (entry is the registry's copy, after its ES id was
 * bound). For the slave side table (reg->slave_add_track). */
void vur_subtitles_on_track_added(libvlc_media_player_t *mp, input_thread_t *input,
                                  vur_track_registry *reg, const vur_track_entry &entry);

/* Build: subtitles.cpp, source_errors.cpp and statistics.cpp are units of
 * vur_layer (vur/lib/CMakeLists.txt). */

#endif
