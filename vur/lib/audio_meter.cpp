// The loudness meter of a player's audio output (see audio_meter.h).
#include "audio_meter.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The name comes straight from var_GetString, so a NULL is taken as no meter rather than compared.
bool meter_enabled(const char *name)
{
    return name != nullptr && name[0] != '\0' && strcasecmp(name, "none") != 0;
}

/* Whether the colon- or blank-separated list names `name`. */
bool list_has(const std::string &list, const char *name)
{
    // Walks the list element by element. In "a:ebur128" the first pass compares "a" and moves pos
    // to 2; the second finds no separator, takes 9, the size, as the end and compares "ebur128".
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find_first_of(": ", pos);
        if (end == std::string::npos)
            end = list.size();
        // The whole element has to match, so "ebur128x" does not count as "ebur128".
        if (list.compare(pos, end - pos, name) == 0 && strlen(name) == end - pos)
            return true;
        pos = end + 1;
    }
    return false;
}

// The new value is not taken from the arguments: the variable already holds it when its callbacks
// run, and the rebuild reads it from there.
int on_output_meter(vlc_object_t *obj, const char *, vlc_value_t, vlc_value_t, void *)
{
    vur_audio_meter_write_filters(reinterpret_cast<audio_output_t *>(obj));
    return VLC_SUCCESS;
}

/* The player's "audio-meter" and "audio-filter": to the current output. */
int on_player_meter(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    audio_output_t *aout = input_resource_HoldAout(mp->input.p_resource);
    if (aout != nullptr) {
        // An output without the variable has not been through prepare_output yet. It is left
        // alone, as it inherits the player's value when the variable is created.
        if (var_Type(aout, "audio-meter") != 0)
            var_SetString(aout, "audio-meter", nv.psz_string);
        vlc_object_release(aout);
    }
    return VLC_SUCCESS;
}

int on_player_filters(vlc_object_t *, const char *, vlc_value_t, vlc_value_t, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    audio_output_t *aout = input_resource_HoldAout(mp->input.p_resource);
    if (aout != nullptr) {
        // The player's new list is already stored at this point, so the rebuild picks it up.
        if (var_Type(aout, "audio-meter") != 0)
            vur_audio_meter_write_filters(aout);
        vlc_object_release(aout);
    }
    return VLC_SUCCESS;
}

void prepare_output(audio_output_t *aout)
{
    if (var_Type(aout, "loudness-meter") == 0)
        var_Create(aout, "loudness-meter", VLC_VAR_ADDRESS);
    // The presence of "audio-meter" marks a prepared output. Without this test a repeated call
    // would add the callback again, and each change would rebuild the list more than once.
    if (var_Type(aout, "audio-meter") != 0)
        return; /* done for this output */
    var_Create(aout, "audio-meter", VLC_VAR_STRING | VLC_VAR_DOINHERIT);
    var_Create(aout, "ebur128-fullmeter", VLC_VAR_BOOL);
    var_AddCallback(aout, "audio-meter", on_output_meter, nullptr);
    // Creating the variable runs no callback, so the first list has to be written by hand.
    vur_audio_meter_write_filters(aout);
}

} // namespace

void vur_audio_meter_write_filters(audio_output_t *aout)
{
    /* The user's list lives on the output's parent, the media player. */
    vlc_object_t *player = aout->obj.parent;
    char *user = player != nullptr && var_Type(player, "audio-filter") != 0 ? var_GetString(player, "audio-filter")
                                                                            : nullptr;
    char *meter = var_GetString(aout, "audio-meter");
    std::string list = user != nullptr ? user : "";
    // With the user's list "equalizer" and the meter "ebur128" the result is "equalizer:ebur128";
    // with "none" it stays "equalizer". A meter the user already listed keeps its place and is not
    // added twice.
    if (meter_enabled(meter) && !list_has(list, meter)) {
        if (!list.empty())
            list += ':';
        list += meter;
    }
    var_SetString(aout, "audio-filter", list.c_str());
    free(meter);
    free(user);
}

audio_output_t *vur_audio_meter_hold_output(libvlc_media_player_t *mp)
{
    input_resource_t *res = mp->input.p_resource;
    audio_output_t *aout = input_resource_HoldAout(res);
    if (aout == nullptr) {
        /* None since the last input ended: make the next one now, so that
         * the meter's variables exist before any decoder runs. */
        audio_output_t *made = input_resource_GetAout(res);
        // Handing the output back leaves it with the input resources, where the second hold finds
        // it.
        if (made != nullptr)
            input_resource_PutAout(res, made);
        aout = input_resource_HoldAout(res);
    }
    if (aout != nullptr)
        prepare_output(aout);
    return aout;
}

void vur_audio_meter_attach_player(libvlc_media_player_t *mp)
{
    audio_output_t *aout = vur_audio_meter_hold_output(mp);
    if (aout != nullptr)
        vlc_object_release(aout);
    var_AddCallback(mp, "audio-meter", on_player_meter, mp);
    var_AddCallback(mp, "audio-filter", on_player_filters, mp);
}

void vur_audio_meter_detach_player(libvlc_media_player_t *mp)
{
    // A callback is removed by the same name, function and data it was added with, so these lines
    // must mirror vur_audio_meter_attach_player.
    var_DelCallback(mp, "audio-filter", on_player_filters, mp);
    var_DelCallback(mp, "audio-meter", on_player_meter, mp);
}
