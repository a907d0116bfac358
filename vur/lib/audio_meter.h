/* The loudness meter of a player's audio output.
 *
 * The audio output exists from the media player's creation on; the input
 * resources destroy it when no input is current and make a new one for the
 * next input. Every output the layer hands out goes through
 * vur_audio_meter_hold_output(), which gives it, once, three variables:
 *
 *  - "loudness-meter" (address): the meter publishes its reports there;
 *    the player's callback on it raises libvlc_MediaPlayerLoudnessChanged.
 *  - "audio-meter" (string, inheriting, so the player's "ebur128"): the
 *    name of the meter filter. Setting it rebuilds the output's
 *    "audio-filter", whose stock callback restarts the filter chain.
 *  - "ebur128-fullmeter" (boolean, not inheriting, so false): shadows the
 *    meter's option of the same name; a caller sets it true on the output
 *    for short-term, integrated, range and true peak.
 *
 * The output's "audio-filter" has one writer, vur_audio_meter_write_filters:
 * the user's list (the player's "audio-filter") followed by the meter's
 * name, unless the name is unset, empty or "none" (any case). The stock
 * chain loads the listed filters with the output as their parent, in order,
 * so the meter measures what the user's filters produce.
 *
 * The player's own "audio-meter" and "audio-filter" are forwarded to its
 * current output by callbacks that vur_audio_meter_attach_player adds. */
#ifndef VUR_LIB_AUDIO_METER_H
#define VUR_LIB_AUDIO_METER_H

#include "internal.h"

/* The player's audio output, created when the input resources have none,
 * with the meter variables; held (vlc_object_release), or NULL. */
audio_output_t *vur_audio_meter_hold_output(libvlc_media_player_t *mp);

/* Writes the output's "audio-filter" from the user's list and its
 * "audio-meter". */
void vur_audio_meter_write_filters(audio_output_t *aout);

/* At player creation, once its variables exist: creates the output and
 * adds the forwarding callbacks. detach removes them (player destruction). */
void vur_audio_meter_attach_player(libvlc_media_player_t *mp);
void vur_audio_meter_detach_player(libvlc_media_player_t *mp);

#endif
