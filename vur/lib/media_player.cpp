// Media player: the engine API of media players (creation, media, play,
// stop, pause, time and position, rate, slaves) and the layer's helpers and
// test hooks around the current input. Its variables, events and inputs are
// in media_player_vars.cpp, media_player_events.cpp and media_player_worker.cpp.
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

using namespace vur_mp;

/* ---------------------------------------------------------------- helpers */

input_thread_t *vur_player_hold_input(libvlc_media_player_t *mp)
{
    // The reference is added under the lock, so the input cannot be let go between reading the
    // pointer and holding it. The caller releases a non-null result with vlc_object_release;
    // without an input the result is null and the API error message is set.
    vlc_mutex_lock(&mp->input.lock);
    input_thread_t *in = mp->input.p_thread;
    if (in != nullptr)
        vlc_object_hold(in);
    else
        libvlc_printerr("No active input");
    vlc_mutex_unlock(&mp->input.lock);
    return in;
}

vout_thread_t **vur_player_get_vouts(libvlc_media_player_t *mp, size_t *n)
{
    *n = 0;
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return nullptr;
    vout_thread_t **vouts = nullptr;
    // After a failed call both outputs are reset, so callers see either an array with its count or
    // null with 0.
    if (input_Control(in, INPUT_GET_VOUTS, &vouts, n) != VLC_SUCCESS) {
        vouts = nullptr;
        *n = 0;
    }
    // Each output in the array has a reference of its own, so they outlive this hold on the input.
    vlc_object_release(in);
    return vouts;
}

// Drops the references that vur_player_get_vouts returned and then its array. Null with 0 is
// accepted, so a failed query needs no special case.
void vur_release_vouts(vout_thread_t **vouts, size_t n)
{
    for (size_t i = 0; i < n; i++)
        vlc_object_release(vouts[i]);
    free(vouts);
}

extern "C" void vur_test_set_player_destroy_hook(void (*hook)(void *), void *data)
{
    g_destroy_hook = hook;
    g_destroy_hook_data = data;
}

// While this count is above zero, libvlc_media_player_play defers the start to the worker.
extern "C" size_t vur_test_player_closing_count(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    size_t n = 0;
    for (vur_closing *c = mp->closing; c != nullptr; c = c->next)
        n++;
    vlc_mutex_unlock(&mp->input.lock);
    return n;
}

extern "C" input_thread_t *vur_test_player_hold_input(libvlc_media_player_t *mp)
{
    return vur_player_hold_input(mp);
}

extern "C" input_thread_t *vur_test_event_input(void)
{
    return t_event_input;
}

/* ---------------------------------------------------------------- API */

extern "C" libvlc_media_player_t *libvlc_media_player_new(libvlc_instance_t *inst)
{
    auto *mp = static_cast<libvlc_media_player_t *>(
        vlc_object_create(inst->p_libvlc_int, sizeof(libvlc_media_player_t)));
    if (mp == nullptr) {
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    // Creates the player's variables, so it has to come before the code below sets them or adds
    // callbacks to them.
    create_player_vars(mp, inst);

    vlc_viewpoint_init(&mp->viewpoint);
    var_SetAddress(mp, "viewpoint", &mp->viewpoint);

    // A failed allocation is tolerated: the variable then holds a null address and the player is
    // still created.
    mp->own_jar = vur_cookie_jar_new();
    var_SetAddress(mp, "http-cookies", mp->own_jar ? mp->own_jar->jar : nullptr);

    mp->p_md = nullptr;
    mp->state = libvlc_NothingSpecial;
    mp->p_libvlc_instance = inst;
    mp->input.p_thread = nullptr;
    mp->input.jar = nullptr;
    mp->input.loudness_aout = nullptr;
    mp->input.p_resource = input_resource_New(VLC_OBJECT(mp));
    mp->event_manager = libvlc_event_manager_new(mp);
    // The locks, callbacks and worker do not exist yet, so this path undoes just the resource, the
    // event manager, the jar and the object.
    if (mp->input.p_resource == nullptr || mp->event_manager == nullptr) {
        if (mp->input.p_resource != nullptr)
            input_resource_Release(mp->input.p_resource);
        libvlc_event_manager_destroy(mp->event_manager);
        vur_cookie_jar_release(mp->own_jar);
        vlc_object_release(VLC_OBJECT(mp));
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    /* The audio output exists from now on, so volume works before any
     * input; with it the loudness meter's variables. */
    vur_audio_meter_attach_player(mp);

    vlc_mutex_init(&mp->input.lock);
    vlc_mutex_init(&mp->object_lock);
    vlc_cond_init(&mp->worker_wait);
    mp->i_refcount = 1;
    mp->closing = nullptr;
    mp->b_deferred_play = false;
    // The worker's fields are set before vlc_clone, because the new thread may read them at once.
    mp->b_worker_alive = true;

    var_AddCallback(mp, "corks", on_corks, mp);
    var_AddCallback(mp, "audio-device", on_audio_device, mp);
    var_AddCallback(mp, "mute", on_mute, mp);
    var_AddCallback(mp, "volume", on_volume, mp);
    // Type 0 means that the variable does not exist. It belongs to the instance, which several
    // players can share, so a later player finds it already there.
    if (var_Type(inst->p_libvlc_int, "snapshot-file") == 0)
        var_Create(inst->p_libvlc_int, "snapshot-file", VLC_VAR_STRING);
    // Registered on the instance with mp as data, so a change reaches each player of that
    // instance. It has to be removed with the same arguments, as the failure path below does.
    var_AddCallback(mp->obj.libvlc, "snapshot-file", on_snapshot, mp);

    // Taken before the worker starts, so the instance is held for as long as that thread can use
    // the player. The failure path gives it back last.
    libvlc_retain(inst);
    if (vlc_clone(&mp->worker, worker_main, mp, VLC_THREAD_PRIORITY_LOW) != 0) {
        /* No worker to stop or wait for. */
        vur_audio_meter_detach_player(mp);
        // Callbacks go before the event manager and the locks, so none can run on a player that is
        // half taken apart.
        var_DelCallback(mp->obj.libvlc, "snapshot-file", on_snapshot, mp);
        var_DelCallback(mp, "volume", on_volume, mp);
        var_DelCallback(mp, "mute", on_mute, mp);
        var_DelCallback(mp, "audio-device", on_audio_device, mp);
        var_DelCallback(mp, "corks", on_corks, mp);
        input_resource_Terminate(mp->input.p_resource);
        input_resource_Release(mp->input.p_resource);
        vlc_cond_destroy(&mp->worker_wait);
        vlc_mutex_destroy(&mp->input.lock);
        vlc_mutex_destroy(&mp->object_lock);
        libvlc_event_manager_destroy(mp->event_manager);
        vur_cookie_jar_release(mp->own_jar);
        vlc_object_release(VLC_OBJECT(mp));
        libvlc_release(inst);
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    // Left until the worker is running, so the failure path above has nothing of it to undo.
    vur_statistics_on_player_new(mp);
    return mp;
}

extern "C" libvlc_media_player_t *libvlc_media_player_new_from_media(libvlc_media_t *md)
{
    libvlc_media_player_t *mp = libvlc_media_player_new(md->p_libvlc_instance);
    if (mp == nullptr)
        return nullptr;
    libvlc_media_retain(md);
    // Set directly and not through set_media: a new player has no input or earlier media to let
    // go, and no MediaChanged event is sent.
    mp->p_md = md;
    return mp;
}

extern "C" void libvlc_media_player_retain(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->object_lock);
    mp->i_refcount++;
    vlc_mutex_unlock(&mp->object_lock);
}

extern "C" void libvlc_media_player_release(libvlc_media_player_t *mp)
{
    if (mp == nullptr)
        return;
    vlc_mutex_lock(&mp->object_lock);
    // The decision is made under the lock but acted on after it is released, because destroying
    // the player also destroys this lock.
    bool last = --mp->i_refcount == 0;
    vlc_mutex_unlock(&mp->object_lock);
    if (!last)
        return;
    if (vur_in_event_delivery()) {
        /* Inside a listener the raising thread may be the input thread that
         * the destruction has to wait for: finish on a thread of its own. */
        std::thread([mp] { player_destroy(mp); }).detach();
        return;
    }
    player_destroy(mp);
}

// Lets go of the current input, returns the player and its old media to NothingSpecial, then swaps
// the media. The caller must have its own reference to md: old is released before md is retained,
// and both may be the same media.
static void set_media(libvlc_media_player_t *mp, libvlc_media_t *md, bool async)
{
    vlc_mutex_lock(&mp->input.lock);
    release_input(mp, async);
    // Taken inside the input lock, the same order as in libvlc_media_player_play; the opposite
    // order in one place could deadlock the two.
    vlc_mutex_lock(&mp->object_lock);
    set_state(mp, libvlc_NothingSpecial, true);
    libvlc_media_t *old = mp->p_md;
    // The old input is detached by now, and object_lock alone protects p_md for the rest of the
    // swap.
    vlc_mutex_unlock(&mp->input.lock);
    if (old != nullptr)
        libvlc_media_set_state(old, libvlc_NothingSpecial);
    mp->p_md = nullptr;
    libvlc_media_release(old);
    // A null media just empties the player, and no MediaChanged event is sent for it.
    if (md == nullptr) {
        vlc_mutex_unlock(&mp->object_lock);
        return;
    }
    libvlc_media_retain(md);
    mp->p_md = md;
    vlc_mutex_unlock(&mp->object_lock);

    // Sent with both locks released, so a listener may call libvlc_media_player_get_media, which
    // takes object_lock.
    vur_send_event(mp->event_manager, libvlc_MediaPlayerMediaChanged,
                   [&](libvlc_event_t &e) { e.u.media_player_media_changed.new_media = md; });
}

extern "C" void libvlc_media_player_set_media(libvlc_media_player_t *mp, libvlc_media_t *md)
{
    set_media(mp, md, false);
}

extern "C" void libvlc_media_player_set_media_async(libvlc_media_player_t *mp, libvlc_media_t *md)
{
    set_media(mp, md, true);
}

extern "C" libvlc_media_t *libvlc_media_player_get_media(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->object_lock);
    libvlc_media_t *md = mp->p_md;
    // The reference is added under the lock, before set_media could release the media. The caller
    // has to release it.
    if (md != nullptr)
        libvlc_media_retain(md);
    vlc_mutex_unlock(&mp->object_lock);
    return md;
}

extern "C" libvlc_event_manager_t *libvlc_media_player_event_manager(libvlc_media_player_t *mp)
{
    return mp->event_manager;
}

// Resumes an existing input, or else starts one for the current media. 0 can also mean that the
// start was deferred, so a later failure does not show in the return value.
extern "C" int libvlc_media_player_play(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    input_thread_t *in = mp->input.p_thread;
    if (in != nullptr) {
        // With an input present this is a resume: the core is asked for the playing state and no
        // second input is created.
        input_Control(in, INPUT_SET_STATE, PLAYING_S);
        vur_dbg(mp, "libvlc_media_player_play with p_input_thread already exists,%p", (void *)in);
        vlc_mutex_unlock(&mp->input.lock);
        return 0;
    }
    vlc_mutex_lock(&mp->object_lock);
    int ret;
    // Filled by start_input when the location is refused. It is acted on further down, after both
    // locks are released.
    const char *refused = nullptr;
    if (mp->p_md == nullptr) {
        libvlc_printerr("No associated media descriptor");
        ret = -1;
    } else if (mp->closing != nullptr) {
        /* The worker starts it once the pending closes have ended. */
        mp->b_deferred_play = true;
        ret = 0;
    } else {
        ret = start_input(mp, &refused);
    }
    vlc_mutex_unlock(&mp->object_lock);
    vlc_mutex_unlock(&mp->input.lock);
    vur_dbg(mp, "libvlc_media_player_play with p_input_thread do not exist");
    // Reporting the refusal raises events, and the source-error hook requires that no player lock
    // is held, so this waits until both are free.
    if (refused != nullptr)
        refuse_open(mp, refused);
    return ret;
}

extern "C" void libvlc_media_player_stop(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    release_input(mp, false);
    set_stopped(mp);
    // Drops the outputs kept in the resource. It follows release_input because the input uses
    // them; libvlc_media_player_stop_async leaves this step out.
    input_resource_Terminate(mp->input.p_resource);
    vlc_mutex_unlock(&mp->input.lock);
}

extern "C" void libvlc_media_player_stop_async(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    release_input(mp, true);
    set_stopped(mp);
    vlc_mutex_unlock(&mp->input.lock);
}

extern "C" libvlc_state_t libvlc_media_player_get_state(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->object_lock);
    libvlc_state_t state = mp->state;
    vlc_mutex_unlock(&mp->object_lock);
    return state;
}

// Playing and FirstRender both count as playing, so libvlc_media_player_pause also pauses a player
// whose state has moved on to FirstRender.
static bool is_playing_state(libvlc_state_t s)
{
    return s == libvlc_Playing || s == libvlc_FirstRender;
}

extern "C" int libvlc_media_player_is_playing(libvlc_media_player_t *mp)
{
    return is_playing_state(libvlc_media_player_get_state(mp));
}

extern "C" int libvlc_media_player_can_pause(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return false;
    // The answer comes from the input, so a player without one reports false, as
    // libvlc_media_player_is_seekable does.
    bool b = var_GetBool(in, "can-pause");
    vlc_object_release(in);
    return b;
}

extern "C" int libvlc_media_player_is_seekable(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return false;
    bool b = var_GetBool(in, "can-seek");
    vlc_object_release(in);
    return b;
}

extern "C" void libvlc_media_player_set_pause(libvlc_media_player_t *mp, int do_pause)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return;
    if (do_pause) {
        // An input that cannot pause is stopped instead. Resuming needs no such test.
        if (var_GetBool(in, "can-pause"))
            input_Control(in, INPUT_SET_STATE, PAUSE_S);
        else
            input_Stop(in);
    } else {
        input_Control(in, INPUT_SET_STATE, PLAYING_S);
    }
    vlc_object_release(in);
}

extern "C" void libvlc_media_player_pause(libvlc_media_player_t *mp)
{
    // In a state other than playing, such as paused, the argument is 0, so the call asks for
    // playback instead of a pause.
    libvlc_media_player_set_pause(mp, is_playing_state(libvlc_media_player_get_state(mp)));
}

extern "C" void libvlc_media_player_set_nsobject(libvlc_media_player_t *mp, void *drawable)
{
    /* Output selection stays automatic: the platform's output reads it. */
    var_SetAddress(mp, "drawable-nsobject", drawable);
}

extern "C" void *libvlc_media_player_get_nsobject(libvlc_media_player_t *mp)
{
    return var_GetAddress(mp, "drawable-nsobject");
}

extern "C" libvlc_time_t libvlc_media_player_get_length(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return -1;
    // The core's microseconds are rounded to the nearest millisecond: 1234500 gives 1235. Without
    // an input the result is -1, which tells it apart from a length of 0.
    libvlc_time_t ms = (var_GetInteger(in, "length") + 500) / 1000;
    vlc_object_release(in);
    return ms;
}

extern "C" libvlc_time_t libvlc_media_player_get_time(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return -1;
    libvlc_time_t ms = (var_GetInteger(in, "time") + 500) / 1000;
    vlc_object_release(in);
    return ms;
}

// Without an input the call has no effect: the time is not remembered for the next play.
extern "C" void libvlc_media_player_set_time(libvlc_media_player_t *mp, libvlc_time_t ms)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return;
    /* Milliseconds to the core's microseconds, saturated: no overflow. */
    const int64_t us = ms > INT64_MAX / 1000 ? INT64_MAX : ms < INT64_MIN / 1000 ? INT64_MIN : ms * 1000;
    var_SetInteger(in, "time", us);
    vlc_object_release(in);
}

extern "C" float libvlc_media_player_get_position(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    // Negative, so it cannot be mistaken for a real position at the start.
    if (in == nullptr)
        return -1.f;
    float pos = var_GetFloat(in, "position");
    vlc_object_release(in);
    return pos;
}

extern "C" void libvlc_media_player_set_position(libvlc_media_player_t *mp, float pos)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return;
    // Passed on as it is, with no range check in this layer. Like the time, it is not remembered
    // without an input.
    var_SetFloat(in, "position", pos);
    vlc_object_release(in);
}

extern "C" int libvlc_media_player_set_rate(libvlc_media_player_t *mp, float rate)
{
    // Stored on the player first, so the rate is kept when there is no input and
    // libvlc_media_player_get_rate can return it. The current input, if there is one, gets the
    // same value below.
    var_SetFloat(mp, "rate", rate);
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return 0;
    var_SetFloat(in, "rate", rate);
    vlc_object_release(in);
    return 0;
}

extern "C" float libvlc_media_player_get_rate(libvlc_media_player_t *mp)
{
    return var_GetFloat(mp, "rate");
}

extern "C" int libvlc_media_player_add_slave(libvlc_media_player_t *mp, libvlc_media_slave_type_t type,
                                             const char *uri, bool select)
{
    /* The core knows these two types only (any other is undefined behaviour
     * where it opens the slave), and opens the slave's location as it would
     * an input's. */
    if (type != libvlc_media_slave_type_subtitle && type != libvlc_media_slave_type_audio) {
        libvlc_printerr("Unknown slave type %d", (int)type);
        return -1;
    }
    // Checked before the two paths divide, so a slave that is only stored with the media passes
    // the same test as one opened at once. A null uri is refused as an empty location.
    if (const char *problem = vur_location_problem(uri)) {
        libvlc_printerr("%s", problem);
        vur_warn(mp, "slave refused: %s", problem);
        return -1;
    }
    input_thread_t *in = vur_player_hold_input(mp);
    // Without an input the slave is added to the media's item. With neither an input nor a media
    // the call fails.
    if (in == nullptr) {
        libvlc_media_t *md = libvlc_media_player_get_media(mp);
        if (md == nullptr)
            return -1;
        int ret = -1;
        input_item_slave_t *slave =
            input_item_slave_New(uri, (enum slave_type)type, SLAVE_PRIORITY_USER);
        // On success the item owns the slave. If adding fails it still belongs to this function,
        // hence the delete in the other branch.
        if (slave != nullptr && input_item_AddSlave(md->p_input_item, slave) == VLC_SUCCESS)
            ret = 0;
        else if (slave != nullptr)
            input_item_slave_Delete(slave);
        libvlc_media_release(md);
        return ret;
    }
    // The hook expects the input to be held for the whole call, so the reference is dropped only
    // after it returns.
    int ret = vur_subtitles_add_slave(mp, in, type, uri, select);
    vlc_object_release(in);
    return ret;
}
