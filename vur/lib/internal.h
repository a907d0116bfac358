/* Private header of the engine API layer.
 *
 * The layer drives libvlccore through its exported functions only. Objects:
 *
 *  - libvlc_instance_t: owns one core instance (libvlc_int_t) and the log sink.
 *  - libvlc_event_manager_t: listeners of one sender; see libvlc_event_send().
 *  - libvlc_media_t: one input item plus parse state and the media's own
 *    cookie jar (p_cookie_jar, a counted vur_cookie_jar, NULL until the
 *    first store).
 *  - libvlc_media_player_t: a core object (vlc_object_create child of the
 *    instance) carrying the player variables, one input_resource_t, the
 *    current input and the worker that closes stopped inputs.
 *
 * Lock order: player input lock -> player object lock -> media locks ->
 * event manager lock. Input callbacks ("intf-event", the track lists) never
 * take the input lock: callbacks are removed under it, and removal waits for
 * running callbacks.
 */
#ifndef VUR_LIB_INTERNAL_H
#define VUR_LIB_INTERNAL_H

#include <vlc_common.h>
#include <vlc_input.h>
#include <vlc_input_item.h>
#include <vlc_aout.h>
#include <vlc_vout.h>
#include <vlc_http.h>
#include <vlc_interface.h>
#include <vlc_events.h>

#include <vur/vur.h>

#include "statistics.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

/* Exported by libvlccore but declared in no installed header. */
extern "C" {
libvlc_int_t *libvlc_InternalCreate(void);
int libvlc_InternalInit(libvlc_int_t *, int argc, const char *ppsz_argv[]);
void libvlc_InternalCleanup(libvlc_int_t *);
void libvlc_InternalDestroy(libvlc_int_t *);
}

/* ---------------------------------------------------------------- core */

struct libvlc_instance_t {
    libvlc_int_t *p_libvlc_int = nullptr;
    std::atomic<unsigned> ref_count{1};
    struct {
        libvlc_log_cb cb = nullptr;
        void *data = nullptr;
    } log;
};

/* The changeset and publish version of this engine. */
#define VUR_CHANGESET "1.00.252-1-ga1d48016"

/* Clock jitter given to every new instance ahead of the caller's arguments,
 * so that a caller's own "--clock-jitter" wins. */
#define VUR_DEFAULT_CLOCK_JITTER_ARG "--clock-jitter=1000"

/* Replaces the value of every query parameter whose name contains "token"
 * (any case) and of a ":http-token=" option with "***". */
std::string vur_mask_tokens(const char *text);

/* Writes one debug line to the engine log for obj after masking tokens in
 * the formatted text. Every layer log line goes through here. */
void vur_log(vlc_object_t *obj, int type, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define vur_dbg(obj, ...) vur_log(VLC_OBJECT(obj), VLC_MSG_DBG, __func__, __VA_ARGS__)
#define vur_warn(obj, ...) vur_log(VLC_OBJECT(obj), VLC_MSG_WARN, __func__, __VA_ARGS__)

/* Creates the instance variables that the system adds (called by libvlc_new). */
void vur_instance_vars_init(libvlc_int_t *libvlc);
/* "--aout=tolvan_silent" when the caller names no audio output and the
 * machine has no sound device, else NULL (sound_device.cpp). */
const char *vur_silent_aout_arg(int argc, const char *const *argv);
/* Writes, once per process, that audio plays on the silent output. */
void vur_report_silent_aout(libvlc_int_t *core);

/* ---------------------------------------------------------------- events */

struct vur_listener {
    libvlc_event_type_t type;
    libvlc_callback_t cb;
    void *data;
};

struct libvlc_event_manager_t {
    void *p_obj;
    /* Recursive: listeners may attach and detach from inside a delivery. */
    std::recursive_mutex lock;
    std::vector<vur_listener> listeners;
};

libvlc_event_manager_t *libvlc_event_manager_new(void *obj);
void libvlc_event_manager_destroy(libvlc_event_manager_t *em);
/* Delivers the event synchronously on the calling thread; fills p_obj. */
void libvlc_event_send(libvlc_event_manager_t *em, libvlc_event_t *event);
/* Builds one event of the given type, lets fill(event) set its payload and
 * delivers it through em. */
template <typename Fill>
void vur_send_event(libvlc_event_manager_t *em, int type, Fill fill)
{
    libvlc_event_t event{};
    event.type = type;
    fill(event);
    libvlc_event_send(em, &event);
}
/* True while the calling thread is inside one of the layer's deliveries. */
bool vur_in_event_delivery(void);

/* ---------------------------------------------------------------- cookies */

/* A core cookie jar with a reference count. The media holds one reference
 * to its jar, and every input started with the jar holds one until its
 * close has ended, because the stock HTTP accesses keep the pointer for
 * their whole life. */
struct vur_cookie_jar {
    std::atomic<int> refs{1};
    vlc_http_cookie_jar_t *jar = nullptr;
};
vur_cookie_jar *vur_cookie_jar_new(void);     /* NULL on failure */
vur_cookie_jar *vur_cookie_jar_hold(vur_cookie_jar *jar);
void vur_cookie_jar_release(vur_cookie_jar *jar); /* NULL accepted */
/* Number of jars alive in the process (for tests). */
extern "C" VUR_API long vur_cookie_jar_live_count(void);

/* ---------------------------------------------------------------- media */

struct libvlc_media_t {
    libvlc_event_manager_t *event_manager = nullptr;
    input_item_t *p_input_item = nullptr;
    std::atomic<int> i_refcount{1};
    libvlc_instance_t *p_libvlc_instance = nullptr;
    std::atomic<int> state{libvlc_NothingSpecial};

    vlc_mutex_t parsed_lock;
    vlc_cond_t parsed_cond;
    bool is_parsed = false;
    bool has_asked_preparse = false;
    /* A parse request of this media counts among the process's pending
     * parses (parsed_lock). */
    bool parse_pending = false;
    libvlc_media_parsed_status_t parsed_status = (libvlc_media_parsed_status_t)0;

    /* The media's own jar; guarded by parsed_lock. The player takes a
     * reference for every input it starts (vur_media_hold_cookie_jar). */
    vur_cookie_jar *p_cookie_jar = nullptr;

    /* Read statistics of the layer (statistics.cpp); own lock. */
    vur_media_read_stats read_stats;
};

libvlc_media_t *libvlc_media_new_from_input_item(libvlc_instance_t *inst, input_item_t *item);
void libvlc_media_set_state(libvlc_media_t *md, libvlc_state_t state);
/* The parsed-state handler that a playing input keeps on the item. */
void vur_media_attach_preparsed_event(libvlc_media_t *md);
void vur_media_detach_preparsed_event(libvlc_media_t *md);
/* A new reference to the media's jar, or NULL when it has none. */
vur_cookie_jar *vur_media_hold_cookie_jar(libvlc_media_t *md);
/* Duration probe for a parsed media whose engine duration is unknown;
 * milliseconds or -1. */
libvlc_time_t vur_media_probe_duration(libvlc_media_t *md);

/* ---------------------------------------------------------------- player */

/* An input handed to the worker for closing, with the jar it started with. */
struct vur_closing {
    input_thread_t *input;
    vur_cookie_jar *jar;
    vur_closing *next;
};

struct libvlc_media_player_t {
    struct vlc_common_members obj; /* a core object: must stay first */

    vlc_mutex_t object_lock;
    unsigned i_refcount;

    struct {
        input_thread_t *p_thread;
        vur_cookie_jar *jar;     /* jar held by p_thread, or NULL */
        input_resource_t *p_resource;
        /* Audio output holding the loudness callback of p_thread, held. */
        audio_output_t *loudness_aout;
        vlc_mutex_t lock;
    } input;

    /* Background closing of stopped inputs; all under input.lock. */
    vlc_thread_t worker;
    vlc_cond_t worker_wait;
    vur_closing *closing;        /* oldest first */
    bool b_deferred_play;        /* object lock or input lock held */
    bool b_worker_alive;

    libvlc_instance_t *p_libvlc_instance;
    libvlc_media_t *p_md;        /* object lock */
    libvlc_state_t state;        /* object lock */
    libvlc_event_manager_t *event_manager;
    /* Last reported selection per track type (audio, video, spu); -2 when
     * nothing has been reported for the current input. Object lock. */
    int selected_es[3];

    vur_cookie_jar *own_jar;     /* the player's own jar */
    /* The 360-degree viewpoint that video outputs read through the address
     * variable "viewpoint"; lives as long as the player. */
    vlc_viewpoint_t viewpoint;
};

/* The record that a loudness meter publishes through the audio output's
 * address variable "loudness-meter"; unmeasured fields are 0. */
struct vur_loudness_report {
    int64_t i_date; /* microseconds */
    double f_momentary;
    double f_short_term;
    double f_integrated;
    double f_range;
    double f_true_peak;
};

/* The current input with a reference, or NULL ("No active input"). */
input_thread_t *vur_player_hold_input(libvlc_media_player_t *mp);
/* Held video outputs of the current input; release with vur_release_vouts. */
vout_thread_t **vur_player_get_vouts(libvlc_media_player_t *mp, size_t *n);
void vur_release_vouts(vout_thread_t **vouts, size_t n);

/* Description list of a choice variable of the current input ("audio-es",
 * "video-es", "spu-es", or title and chapter lists). */
libvlc_track_description_t *vur_get_track_description(libvlc_media_player_t *mp, const char *var);

/* The one conversion point between the engine's elementary-stream ids and
 * the track ids of the API, on the input's track registry (tracks.cpp);
 * -1 ("Disable") maps to -1, an unknown id to -1. */
int vur_track_id_to_es(input_thread_t *input, int track_id);
int vur_es_to_track_id(input_thread_t *input, int es_id);

/* Units of the layer and where they are called from (declared in
 * layer_hooks.h; the track registry in src/track_registry, values in
 * vur/engine_ext.h):
 *
 *  - tracks.cpp: vur_track_id_to_es / vur_es_to_track_id on the input's
 *    registry; the track functions, wants and description lists.
 *  - source_errors.cpp:
 *      vur_source_errors_reset(core)             start_input (media_player.cpp),
 *                                                before input_Start; media.cpp
 *                                                before every parse request
 *      vur_source_errors_on_state(mp, in, state) on_input_event, INPUT_EVENT_STATE,
 *                                                before the state is mapped
 *      vur_source_errors_error_event(mp, in, st) report_state, ERROR_S and 6
 *  - statistics.cpp:
 *      vur_statistics_on_player_new(mp)          libvlc_media_player_new, at its end
 *      vur_statistics_on_input_created(mp, in)   start_input, before input_Start
 *      vur_statistics_on_stats_event(mp, in)     on_input_event, INPUT_EVENT_STATISTICS
 *  - subtitles.cpp:
 *      vur_subtitles_add_slave(mp, in, ...)      libvlc_media_player_add_slave with
 *                                                a current input
 *      vur_subtitles_describe(in, var, ...)      vur_get_track_description, per choice
 *                                                of the three track variables
 *      vur_subtitles_on_track_added(mp, in, ...) on_es_list, VLC_VAR_ADDCHOICE of an ES
 *
 * Every input that start_input creates gets a track registry
 * ("vur-track-registry") and a float "pre-position" before input_Start; the
 * registry is taken away after input_Close. */

/* Called on the input thread when an input reaches PLAYING and on every
 * item-meta event: reads the input's attachments and raises libvlc_MediaAttachmentsFound
 * with the new pictures (implemented with the attachment code). */
void vur_player_check_attachments(libvlc_media_player_t *mp, input_thread_t *input);

/* Test hooks, exported for the engine tests. */
extern "C" {
/* Called at the end of every player destruction, on the destroying thread. */
VUR_API void vur_test_set_player_destroy_hook(void (*hook)(void *data), void *data);
/* Number of inputs waiting in the player's closing list. */
VUR_API size_t vur_test_player_closing_count(libvlc_media_player_t *mp);
/* The current input with a reference (release with vlc_object_release). */
VUR_API input_thread_t *vur_test_player_hold_input(libvlc_media_player_t *mp);
VUR_API libvlc_int_t *vur_test_instance_core(libvlc_instance_t *inst);
/* Replaces the sound-device check (NULL restores it) and forgets that the
 * silent output was reported. */
extern "C" VUR_API void vur_set_sound_device_probe_for_tests(bool (*probe)());
extern "C" VUR_API void vur_reset_sound_device_report_for_tests();
/* Inside a listener called from an input callback: that input (not held),
 * else NULL. Lets tests convert the track ids of events as they arrive. */
VUR_API input_thread_t *vur_test_event_input(void);
}

#endif
