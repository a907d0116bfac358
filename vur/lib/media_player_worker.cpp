// Media player: opening and releasing its input, the background worker that
// closes stopped inputs, and the end of a player.
#include "media_player_internal.h"
#include "audio_meter.h"
#include "layer_hooks.h"
#include "location_check.h"
#include "tracks.h"

#include <vur/engine_ext.h>
#include <vur/stdout_line.h>

#include <vlc_url.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vur_mp __attribute__((visibility("hidden"))) {

void (*g_destroy_hook)(void *) = nullptr;
void *g_destroy_hook_data = nullptr;

/* ---------------------------------------------------------------- inputs */

void add_input_callbacks(libvlc_media_player_t *mp, input_thread_t *in)
{
    var_AddCallback(in, "can-seek", on_seekable, mp);
    var_AddCallback(in, "can-pause", on_pausable, mp);
    var_AddCallback(in, "program-scrambled", on_scrambled, mp);
    var_AddCallback(in, "intf-event", on_input_event, mp);
    for (const char *v : kEsVars) {
        var_AddListCallback(in, v, on_es_list, mp);
        var_AddCallback(in, v, on_es_set, mp);
    }
}

void del_input_callbacks(libvlc_media_player_t *mp, input_thread_t *in)
{
    for (int k = 2; k >= 0; k--) {
        var_DelCallback(in, kEsVars[k], on_es_set, mp);
        var_DelListCallback(in, kEsVars[k], on_es_list, mp);
    }
    var_DelCallback(in, "intf-event", on_input_event, mp);
    var_DelCallback(in, "program-scrambled", on_scrambled, mp);
    var_DelCallback(in, "can-pause", on_pausable, mp);
    var_DelCallback(in, "can-seek", on_seekable, mp);
}

void add_loudness_callback(libvlc_media_player_t *mp)
{
    audio_output_t *aout = vur_audio_meter_hold_output(mp);
    if (aout == nullptr)
        return;
    var_AddCallback(aout, "loudness-meter", on_loudness, mp);
    mp->input.loudness_aout = aout;
}

void del_loudness_callback(libvlc_media_player_t *mp)
{
    audio_output_t *aout = mp->input.loudness_aout;
    if (aout == nullptr)
        return;
    mp->input.loudness_aout = nullptr;
    var_DelCallback(aout, "loudness-meter", on_loudness, mp);
    vlc_object_release(aout);
}

/* After an input's close has ended: the jar it started with may go, and the
 * player's "http-cookies" returns to the player's own jar unless the current
 * input uses it. Input lock held. */
void drop_input_jar(libvlc_media_player_t *mp, vur_cookie_jar *jar)
{
    if (jar == nullptr)
        return;
    if (mp->input.jar != jar && var_GetAddress(mp, "http-cookies") == jar->jar)
        var_SetAddress(mp, "http-cookies", mp->own_jar ? mp->own_jar->jar : nullptr);
    vur_cookie_jar_release(jar);
}

/* Closes an input and then takes its track registry away: the registry
 * lives until the close has ended, also for API threads that still hold
 * the input. */
void close_input(input_thread_t *in)
{
    vlc_object_hold(in);
    input_Close(in);
    vur_registry_detach(in);
    vlc_object_release(in);
}

/* Creates and starts an input for the current media and makes it current.
 * Input lock and object lock held; p_md is set. A location the core must
 * not be given creates nothing: -1 with *refused set to the problem, which
 * the caller reports with refuse_open once it has released the locks. */
int start_input(libvlc_media_player_t *mp, const char **refused)
{
    libvlc_media_t *md = mp->p_md;
    char *uri = input_item_GetURI(md->p_input_item);
    *refused = vur_location_problem(uri);
    free(uri);
    if (*refused != nullptr) {
        libvlc_printerr("%s", *refused);
        return -1;
    }
    for (int &sel : mp->selected_es)
        sel = -2;

    vur_cookie_jar *jar = vur_media_hold_cookie_jar(md);
    if (jar == nullptr && mp->own_jar != nullptr)
        jar = vur_cookie_jar_hold(mp->own_jar);
    var_SetAddress(mp, "http-cookies", jar ? jar->jar : nullptr);

    vur_media_attach_preparsed_event(md);
    input_thread_t *in = input_Create(mp, md->p_input_item, nullptr, mp->input.p_resource, nullptr);
    if (in == nullptr) {
        vur_media_detach_preparsed_event(md);
        drop_input_jar(mp, jar);
        libvlc_printerr("Not enough memory");
        return -1;
    }
    /* Everything the input's modules reach by inheritance exists before
     * the input thread runs. */
    vur_track_registry *reg = new vur_track_registry();
    vur_registry_attach(in, reg);
    reg->release();
    var_Create(in, "pre-position", VLC_VAR_FLOAT);
    var_SetFloat(in, "pre-position", 0.f);
    vur_source_errors_reset(mp->obj.libvlc);
    vur_statistics_on_input_created(mp, in);

    add_input_callbacks(mp, in);
    add_loudness_callback(mp);
    if (input_Start(in) != VLC_SUCCESS) {
        del_input_callbacks(mp, in);
        close_input(in);
        vur_media_detach_preparsed_event(md);
        libvlc_printerr("Input initialization failure");
        del_loudness_callback(mp);
        drop_input_jar(mp, jar);
        return -1;
    }
    mp->input.p_thread = in;
    mp->input.jar = jar;
    return 0;
}

/* Takes the current input away: callbacks removed, asked to stop, then
 * closed here or handed to the worker. Input lock held, object lock not. */
void release_input(libvlc_media_player_t *mp, bool async)
{
    input_thread_t *in = mp->input.p_thread;
    if (in == nullptr)
        return;
    vur_cookie_jar *jar = mp->input.jar;
    mp->input.p_thread = nullptr;
    mp->input.jar = nullptr;

    del_loudness_callback(mp);
    if (mp->p_md != nullptr)
        vur_media_detach_preparsed_event(mp->p_md);
    del_input_callbacks(mp, in);
    input_Stop(in);

    if (async) {
        auto *c = new vur_closing{in, jar, nullptr};
        vur_closing **tail = &mp->closing;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = c;
        vlc_cond_signal(&mp->worker_wait);
    } else {
        close_input(in);
        drop_input_jar(mp, jar);
    }
}

/* The error state and a source error for a location that start_input
 * refused. No player lock held: listeners may call back into the player. */
void refuse_open(libvlc_media_player_t *mp, const char *problem)
{
    vur_warn(mp, "open refused: %s", problem);
    set_state_and_send(mp, libvlc_Error, vur_source_errors_error_event(mp, nullptr, ERROR_S));
    vur_source_errors_raise(mp, -1, problem);
}

void *worker_main(void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    vlc_mutex_lock(&mp->input.lock);
    while (mp->b_worker_alive || mp->closing != nullptr) {
        if (mp->closing == nullptr) {
            vlc_cond_wait(&mp->worker_wait, &mp->input.lock);
            continue;
        }
        /* The input stays in the list until its close has ended, so that a
         * play asked meanwhile is deferred until then. Only the worker
         * removes entries; others append. */
        vur_closing *c = mp->closing;
        vlc_mutex_unlock(&mp->input.lock);
        close_input(c->input);
        vlc_mutex_lock(&mp->input.lock);
        mp->closing = c->next;
        drop_input_jar(mp, c->jar);
        delete c;

        if (mp->b_deferred_play && mp->closing == nullptr) {
            mp->b_deferred_play = false;
            const char *refused = nullptr;
            vlc_mutex_lock(&mp->object_lock);
            if (mp->p_md != nullptr && mp->input.p_thread == nullptr && mp->b_worker_alive)
                start_input(mp, &refused);
            vlc_mutex_unlock(&mp->object_lock);
            if (refused != nullptr) {
                vlc_mutex_unlock(&mp->input.lock);
                refuse_open(mp, refused);
                vlc_mutex_lock(&mp->input.lock);
            }
        }
        if (mp->input.p_thread == nullptr)
            input_resource_Terminate(mp->input.p_resource);
    }
    vlc_mutex_unlock(&mp->input.lock);
    /* A deferred play that failed left its message in this thread's error
     * slot, which nobody reads: it ends with the thread. */
    libvlc_clearerr();
    return nullptr;
}

/* Stopped state for the stop calls; input lock held. */
void set_stopped(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->object_lock);
    bool send = mp->state != libvlc_Stopped;
    mp->b_deferred_play = false;
    vlc_mutex_unlock(&mp->object_lock);
    if (send) {
        set_state(mp, libvlc_Stopped, false);
        send_simple(mp, libvlc_MediaPlayerStopped);
    }
}

void player_destroy(libvlc_media_player_t *mp)
{
    vur_audio_meter_detach_player(mp);
    var_DelCallback(mp->obj.libvlc, "snapshot-file", on_snapshot, mp);
    var_DelCallback(mp, "audio-device", on_audio_device, mp);
    var_DelCallback(mp, "mute", on_mute, mp);
    var_DelCallback(mp, "volume", on_volume, mp);
    var_DelCallback(mp, "corks", on_corks, mp);

    vlc_mutex_lock(&mp->input.lock);
    release_input(mp, true);
    mp->b_worker_alive = false;
    vlc_cond_signal(&mp->worker_wait);
    vlc_mutex_unlock(&mp->input.lock);
    vlc_join(mp->worker, nullptr);

    input_resource_Terminate(mp->input.p_resource);
    input_resource_Release(mp->input.p_resource);
    vlc_cond_destroy(&mp->worker_wait);
    vlc_mutex_destroy(&mp->input.lock);
    vlc_mutex_destroy(&mp->object_lock);
    libvlc_event_manager_destroy(mp->event_manager);
    libvlc_media_release(mp->p_md);

    var_SetAddress(mp, "http-cookies", nullptr);
    vur_cookie_jar_release(mp->own_jar);
    libvlc_instance_t *inst = mp->p_libvlc_instance;
    vlc_object_release(VLC_OBJECT(mp));
    libvlc_release(inst);

    if (g_destroy_hook != nullptr)
        g_destroy_hook(g_destroy_hook_data);
}

} // namespace vur_mp
