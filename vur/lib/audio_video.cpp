// Audio and video controls of the media player, and the track functions
// through the layer's track-id conversion point.
#include "internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The caller must release a non-NULL result with vlc_object_release. On NULL the error message is
// already set, so callers just return their own failure value.
audio_output_t *hold_aout(libvlc_media_player_t *mp)
{
    audio_output_t *aout = input_resource_HoldAout(mp->input.p_resource);
    if (aout == nullptr)
        libvlc_printerr("No active audio output");
    return aout;
}

/* Selects a track by track id on one of the track variables. */
int set_track(libvlc_media_player_t *mp, const char *var, int track_id)
{
    input_thread_t *in;
    // The reference is taken under the input lock, so the input cannot go away between reading the
    // pointer and holding it. The rest then runs without the lock.
    vlc_mutex_lock(&mp->input.lock);
    in = mp->input.p_thread;
    if (in != nullptr)
        vlc_object_hold(in);
    vlc_mutex_unlock(&mp->input.lock);
    if (in == nullptr)
        return -1;

    int ret = -1;
    // A track_id of -1 means no track and goes through unconverted. For other ids a -1 from the
    // conversion means that the input has no such track, which is why the next test looks at both
    // values.
    int es = track_id == -1 ? -1 : vur_track_id_to_es(in, track_id);
    if (track_id != -1 && es == -1) {
        /* An unknown track id leaves the selection as it is. */
        vlc_object_release(in);
        return 0;
    }
    vlc_value_t list;
    bool found = false;
    // The id is looked up among the variable's present choices before it is set. This applies to
    // -1 too: deselecting works when the list has an entry with the value -1, and otherwise ends
    // in the error below.
    if (var_Change(in, var, VLC_VAR_GETCHOICES, &list, nullptr) == VLC_SUCCESS) {
        for (int i = 0; i < list.p_list->i_count; i++)
            if (list.p_list->p_values[i].i_int == es)
                found = true;
        var_FreeList(&list, nullptr);
    }
    if (found) {
        if (var_SetInteger(in, var, es) == VLC_SUCCESS)
            ret = 0;
        else
            libvlc_printerr("Track identifier not found");
    } else {
        libvlc_printerr("Track identifier not found");
    }
    vlc_object_release(in);
    return ret;
}

// Returns -1 both without an input and when no track is selected, so a caller cannot tell the two
// apart. report_missing picks how the input is obtained: the subtitle and video getters go through
// vur_player_hold_input, the audio getter reads the field itself under the lock.
int get_track(libvlc_media_player_t *mp, const char *var, bool report_missing)
{
    input_thread_t *in;
    if (report_missing) {
        in = vur_player_hold_input(mp);
    } else {
        vlc_mutex_lock(&mp->input.lock);
        in = mp->input.p_thread;
        if (in != nullptr)
            vlc_object_hold(in);
        vlc_mutex_unlock(&mp->input.lock);
    }
    if (in == nullptr)
        return -1;
    int es = (int)var_GetInteger(in, var);
    int id = es == -1 ? -1 : vur_es_to_track_id(in, es);
    vlc_object_release(in);
    return id;
}

// Counts entries of the variable, not tracks: a "Disable" entry is included. -1 means that there
// is no input.
int choice_count(libvlc_media_player_t *mp, const char *var)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return -1;
    int n = var_CountChoices(in, var);
    vlc_object_release(in);
    return n;
}

} // namespace

/* vur_get_track_description: tracks.cpp. */

extern "C" void libvlc_track_description_list_release(libvlc_track_description_t *d)
{
    while (d != nullptr) {
        // The link is read before its node is freed.
        libvlc_track_description_t *next = d->p_next;
        free(d->psz_name);
        free(d);
        d = next;
    }
}

/* ---------------------------------------------------------------- audio */

extern "C" int libvlc_audio_set_volume(libvlc_media_player_t *mp, int volume)
{
    // Percent to factor: 50 becomes 0.5 and 100 becomes 1.0. Negative values are refused here,
    // while no upper limit is applied, so 150 is passed on as 1.5.
    float vol = volume / 100.f;
    if (!(vol >= 0.f)) {
        libvlc_printerr("Volume out of range");
        return -1;
    }
    int ret = -1;
    audio_output_t *aout = hold_aout(mp);
    if (aout != nullptr) {
        ret = aout_VolumeSet(aout, vol);
        vlc_object_release(aout);
    }
    return ret;
}

extern "C" int libvlc_audio_get_volume(libvlc_media_player_t *mp)
{
    int volume = -1;
    audio_output_t *aout = hold_aout(mp);
    if (aout != nullptr) {
        float vol = aout_VolumeGet(aout);
        vlc_object_release(aout);
        // Rounds to the nearest percent, since truncation would turn a factor just below a whole
        // percent into the next lower number.
        volume = (int)lroundf(vol * 100.f);
    }
    return volume;
}

// Returns -1 without an audio output, so the result has to be compared with -1 before it is used
// as a truth value.
extern "C" int libvlc_audio_get_mute(libvlc_media_player_t *mp)
{
    int mute = -1;
    audio_output_t *aout = hold_aout(mp);
    if (aout != nullptr) {
        mute = aout_MuteGet(aout);
        vlc_object_release(aout);
    }
    return mute;
}

extern "C" void libvlc_audio_set_mute(libvlc_media_player_t *mp, int mute)
{
    audio_output_t *aout = hold_aout(mp);
    if (aout != nullptr) {
        aout_MuteSet(aout, mute != 0);
        vlc_object_release(aout);
    }
}

extern "C" void libvlc_audio_toggle_mute(libvlc_media_player_t *mp)
{
    int mute = libvlc_audio_get_mute(mp);
    // With an unknown mute state there is nothing to invert; !(-1) would be 0 and so unmute.
    if (mute != -1)
        libvlc_audio_set_mute(mp, !mute);
}

extern "C" int libvlc_audio_get_track_count(libvlc_media_player_t *mp)
{
    return choice_count(mp, "audio-es");
}

extern "C" libvlc_track_description_t *libvlc_audio_get_track_description(libvlc_media_player_t *mp)
{
    return vur_get_track_description(mp, "audio-es");
}

extern "C" int libvlc_audio_get_track(libvlc_media_player_t *mp)
{
    return get_track(mp, "audio-es", false);
}

extern "C" int libvlc_audio_set_track(libvlc_media_player_t *mp, int track)
{
    return set_track(mp, "audio-es", track);
}

/* ---------------------------------------------------------------- video */

extern "C" int libvlc_video_get_size(libvlc_media_player_t *mp, unsigned num, unsigned *px, unsigned *py)
{
    // The size comes from the track list of the media's input item, not from a video output, so no
    // picture has to be on screen. When the function returns -1, px and py are left unwritten.
    libvlc_media_t *md = libvlc_media_player_get_media(mp);
    if (md == nullptr)
        return -1;
    int ret = -1;
    input_item_t *item = md->p_input_item;
    // The item's lock guards the track list while it is read.
    vlc_mutex_lock(&item->lock);
    for (int i = 0; i < item->i_es; i++) {
        const es_format_t *es = item->es[i];
        // num is decremented for video tracks alone, because the category test comes first. With
        // audio, video, video and num 1, the audio track is passed over, the first video track
        // lowers num to 0 and the second one matches.
        if (es->i_cat == VIDEO_ES && num-- == 0) {
            /* The visible picture, not the coded one (H.264 codes 240 lines
             * in 16-line macroblocks, for example). */
            *px = es->video.i_visible_width ? es->video.i_visible_width : es->video.i_width;
            *py = es->video.i_visible_height ? es->video.i_visible_height : es->video.i_height;
            ret = 0;
            break;
        }
    }
    vlc_mutex_unlock(&item->lock);
    libvlc_media_release(md);
    return ret;
}

extern "C" char *libvlc_video_get_aspect_ratio(libvlc_media_player_t *mp)
{
    // An unset or empty ratio gives NULL. Any other result is a heap copy that the caller frees.
    return var_GetNonEmptyString(mp, "aspect-ratio");
}

extern "C" void libvlc_video_set_aspect_ratio(libvlc_media_player_t *mp, const char *aspect)
{
    if (aspect == nullptr)
        aspect = "";
    // The player keeps the value, which is what libvlc_video_get_aspect_ratio reads back; the
    // outputs that already exist are then updated one by one. NULL was turned into the empty
    // string above, which clears the setting.
    var_SetString(mp, "aspect-ratio", aspect);
    size_t n;
    vout_thread_t **vouts = vur_player_get_vouts(mp, &n);
    for (size_t i = 0; i < n; i++)
        var_SetString(vouts[i], "aspect-ratio", aspect);
    vur_release_vouts(vouts, n);
}

extern "C" int libvlc_video_take_snapshot(libvlc_media_player_t *mp, unsigned num, const char *path,
                                          unsigned width, unsigned height)
{
    if (path == nullptr)
        return -1;
    size_t n;
    vout_thread_t **vouts = vur_player_get_vouts(mp, &n);
    // num counts from 0, so this also covers a player without any video output. The array and its
    // references are released on this path too.
    if (num >= n) {
        vur_release_vouts(vouts, n);
        return -1;
    }
    vout_thread_t *vout = vouts[num];
    // All snapshot settings have to be on the output before "video-snapshot" is triggered, since
    // the trigger itself carries none of them. Creating a variable that already exists keeps it,
    // so repeated snapshots can run through the same steps.
    var_Create(vout, "snapshot-width", VLC_VAR_INTEGER);
    var_SetInteger(vout, "snapshot-width", width);
    var_Create(vout, "snapshot-height", VLC_VAR_INTEGER);
    var_SetInteger(vout, "snapshot-height", height);
    var_Create(vout, "snapshot-path", VLC_VAR_STRING);
    var_SetString(vout, "snapshot-path", path);
    var_Create(vout, "snapshot-format", VLC_VAR_STRING);
    var_SetString(vout, "snapshot-format", "png");
    // The outcome of the trigger is not looked at: a return value of 0 says that the output was
    // asked, not that the file was written.
    var_TriggerCallback(vout, "video-snapshot");
    vur_release_vouts(vouts, n);
    return 0;
}

extern "C" int libvlc_video_get_spu(libvlc_media_player_t *mp)
{
    return get_track(mp, "spu-es", true);
}

extern "C" int libvlc_video_get_spu_count(libvlc_media_player_t *mp)
{
    // One subtitle track gives 2, the track and "Disable", and that 2 is returned as it is. A
    // missing input (-1) is reported as 0.
    int n = choice_count(mp, "spu-es");
    /* The "Disable" entry alone counts as none. */
    return n <= 1 ? 0 : n;
}

extern "C" libvlc_track_description_t *libvlc_video_get_spu_description(libvlc_media_player_t *mp)
{
    return vur_get_track_description(mp, "spu-es");
}

extern "C" int libvlc_video_set_spu(libvlc_media_player_t *mp, int spu)
{
    return set_track(mp, "spu-es", spu);
}

// The delay is stored on the input rather than on the player, so it belongs to the current input
// and is passed through without scaling. 0 is returned for no delay and for no input alike.
extern "C" int64_t libvlc_video_get_spu_delay(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return 0;
    int64_t delay = var_GetInteger(in, "spu-delay");
    vlc_object_release(in);
    return delay;
}

extern "C" int libvlc_video_set_spu_delay(libvlc_media_player_t *mp, int64_t delay)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return -1;
    var_SetInteger(in, "spu-delay", delay);
    vlc_object_release(in);
    return 0;
}

extern "C" int libvlc_video_get_track_count(libvlc_media_player_t *mp)
{
    return choice_count(mp, "video-es");
}

extern "C" libvlc_track_description_t *libvlc_video_get_track_description(libvlc_media_player_t *mp)
{
    return vur_get_track_description(mp, "video-es");
}

extern "C" int libvlc_video_get_track(libvlc_media_player_t *mp)
{
    return get_track(mp, "video-es", true);
}

extern "C" int libvlc_video_set_track(libvlc_media_player_t *mp, int track)
{
    return set_track(mp, "video-es", track);
}

/* ---------------------------------------------------------------- adjust */

namespace {
// Indexed directly by the adjust option, so the order must follow the libvlc_adjust_ constants.
// The first entry only fills the place of libvlc_adjust_Enable, which the float functions refuse.
const char *const kAdjustVars[] = {"adjust", "contrast", "brightness", "hue", "saturation", "gamma"};
}

extern "C" float libvlc_video_get_adjust_float(libvlc_media_player_t *mp, unsigned option)
{
    // This test also keeps the index inside the table. The option is unsigned, so a negative
    // number from a caller arrives as a huge value and is refused as well.
    if (option == libvlc_adjust_Enable || option > libvlc_adjust_Gamma) {
        libvlc_printerr("Unknown adjust option");
        return 0.f;
    }
    return var_GetFloat(mp, kAdjustVars[option]);
}

extern "C" void libvlc_video_set_adjust_float(libvlc_media_player_t *mp, unsigned option, float value)
{
    if (option == libvlc_adjust_Enable || option > libvlc_adjust_Gamma) {
        libvlc_printerr("Unknown adjust option");
        return;
    }
    // Stored on the player for libvlc_video_get_adjust_float and then copied to the existing
    // outputs, so a change shows without restarting playback.
    var_SetFloat(mp, kAdjustVars[option], value);
    size_t n;
    vout_thread_t **vouts = vur_player_get_vouts(mp, &n);
    for (size_t i = 0; i < n; i++)
        var_SetFloat(vouts[i], kAdjustVars[option], value);
    vur_release_vouts(vouts, n);
}

extern "C" int libvlc_video_get_adjust_int(libvlc_media_player_t *mp, unsigned option)
{
    if (option != libvlc_adjust_Enable) {
        libvlc_printerr("Unknown adjust option");
        return 0;
    }
    // There is no separate on/off flag: the state is derived from the player's "video-filter"
    // string, and any occurrence of "adjust" in it counts as on.
    char *filters = var_GetNonEmptyString(mp, "video-filter");
    int on = filters != nullptr && strstr(filters, "adjust") != nullptr;
    free(filters);
    return on;
}

extern "C" void libvlc_video_set_adjust_int(libvlc_media_player_t *mp, unsigned option, int value)
{
    if (option != libvlc_adjust_Enable) {
        libvlc_printerr("Unknown adjust option");
        return;
    }
    // The whole filter string is replaced, not edited: on leaves "adjust" as the sole filter, off
    // leaves the string empty. The float values are untouched, so they are still there when the
    // filter is switched on again.
    var_SetString(mp, "video-filter", value ? "adjust" : "");
    size_t n;
    vout_thread_t **vouts = vur_player_get_vouts(mp, &n);
    for (size_t i = 0; i < n; i++)
        var_SetString(vouts[i], "video-filter", value ? "adjust" : "");
    vur_release_vouts(vouts, n);
}
