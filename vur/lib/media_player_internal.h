// The media player's own functions shared by its files, none of them
// exported: media_player.cpp (the API and the test hooks),
// media_player_vars.cpp (the variables a player creates),
// media_player_events.cpp (input and player events turned into engine events)
// and media_player_worker.cpp (opening inputs and the worker that closes
// stopped ones).
#ifndef VUR_LIB_MEDIA_PLAYER_INTERNAL_H
#define VUR_LIB_MEDIA_PLAYER_INTERNAL_H

#include "internal.h"

namespace vur_mp __attribute__((visibility("hidden"))) {

/* media_player_vars.cpp: creates the player's variables and the instance
 * variables that each player needs. */
void create_player_vars(libvlc_media_player_t *mp, libvlc_instance_t *inst);

/* media_player_events.cpp: the player's state, the callbacks of the input's
 * variables and events, and of the player's own variables. */
void set_state(libvlc_media_player_t *mp, libvlc_state_t state, bool locked);
void send_simple(libvlc_media_player_t *mp, int type);
void set_state_and_send(libvlc_media_player_t *mp, libvlc_state_t state, int type);
int on_seekable(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data);
int on_pausable(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data);
int on_scrambled(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data);
int on_input_event(vlc_object_t *obj, const char *, vlc_value_t, vlc_value_t nv, void *data);
int on_es_list(vlc_object_t *obj, const char *name, int action, vlc_value_t *val, void *data);
int on_es_set(vlc_object_t *, const char *name, vlc_value_t, vlc_value_t nv, void *);
int on_loudness(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data);
int on_corks(vlc_object_t *, const char *, vlc_value_t ov, vlc_value_t nv, void *data);
int on_audio_device(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data);
int on_mute(vlc_object_t *, const char *, vlc_value_t ov, vlc_value_t nv, void *data);
int on_volume(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data);
int on_snapshot(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data);
// The track variables of the input, in the order of the track types.
extern const char *const kEsVars[3];
// The input whose callback the calling thread is running (for tests that
// convert the ids of events while they are delivered).
extern thread_local input_thread_t *t_event_input;

/* media_player_worker.cpp: opening and releasing inputs, the worker that
 * closes stopped inputs, and the end of a player. */
int start_input(libvlc_media_player_t *mp, const char **refused);
void release_input(libvlc_media_player_t *mp, bool async);
void refuse_open(libvlc_media_player_t *mp, const char *problem);
void *worker_main(void *data);
void set_stopped(libvlc_media_player_t *mp);
void player_destroy(libvlc_media_player_t *mp);
// Called at the end of every player destruction (tests).
extern void (*g_destroy_hook)(void *);
extern void *g_destroy_hook_data;

} // namespace vur_mp

#endif
