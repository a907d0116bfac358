/* Tolvan engine API: audio and video controls of the media player. */
#ifndef VUR_AUDIO_VIDEO_H
#define VUR_AUDIO_VIDEO_H

#include <vur/media_player.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- audio ---- */
/** Volume in percent (0 to 200). Works before any input. 0 or -1. */
VUR_API int libvlc_audio_set_volume(libvlc_media_player_t *p_mi, int i_volume);
VUR_API int libvlc_audio_get_volume(libvlc_media_player_t *p_mi);
VUR_API int libvlc_audio_get_track_count(libvlc_media_player_t *p_mi);
VUR_API libvlc_track_description_t *libvlc_audio_get_track_description(libvlc_media_player_t *p_mi);
VUR_API int libvlc_audio_get_track(libvlc_media_player_t *p_mi);
VUR_API int libvlc_audio_set_track(libvlc_media_player_t *p_mi, int i_track);
VUR_API void libvlc_audio_toggle_mute(libvlc_media_player_t *p_mi);
VUR_API int libvlc_audio_get_mute(libvlc_media_player_t *p_mi);
VUR_API void libvlc_audio_set_mute(libvlc_media_player_t *p_mi, int status);

/* ---- video ---- */
typedef enum libvlc_video_adjust_option_t {
    libvlc_adjust_Enable = 0,
    libvlc_adjust_Contrast,
    libvlc_adjust_Brightness,
    libvlc_adjust_Hue,
    libvlc_adjust_Saturation,
    libvlc_adjust_Gamma
} libvlc_video_adjust_option_t;

VUR_API int libvlc_video_get_size(libvlc_media_player_t *p_mi, unsigned num,
                                  unsigned *px, unsigned *py);
/** The aspect ratio override ("num:den") or NULL; the caller frees it. */
VUR_API char *libvlc_video_get_aspect_ratio(libvlc_media_player_t *p_mi);
VUR_API void libvlc_video_set_aspect_ratio(libvlc_media_player_t *p_mi, const char *psz_aspect);
VUR_API int libvlc_video_take_snapshot(libvlc_media_player_t *p_mi, unsigned num,
                                       const char *psz_filepath, unsigned int i_width,
                                       unsigned int i_height);
VUR_API int libvlc_video_get_spu(libvlc_media_player_t *p_mi);
VUR_API int libvlc_video_get_spu_count(libvlc_media_player_t *p_mi);
VUR_API libvlc_track_description_t *libvlc_video_get_spu_description(libvlc_media_player_t *p_mi);
VUR_API int libvlc_video_set_spu(libvlc_media_player_t *p_mi, int i_spu);
VUR_API int64_t libvlc_video_get_spu_delay(libvlc_media_player_t *p_mi);
VUR_API int libvlc_video_set_spu_delay(libvlc_media_player_t *p_mi, int64_t i_delay);
VUR_API int libvlc_video_get_track_count(libvlc_media_player_t *p_mi);
VUR_API libvlc_track_description_t *libvlc_video_get_track_description(libvlc_media_player_t *p_mi);
VUR_API int libvlc_video_get_track(libvlc_media_player_t *p_mi);
VUR_API int libvlc_video_set_track(libvlc_media_player_t *p_mi, int i_track);
VUR_API int libvlc_video_get_adjust_int(libvlc_media_player_t *p_mi, unsigned option);
VUR_API void libvlc_video_set_adjust_int(libvlc_media_player_t *p_mi, unsigned option, int value);
VUR_API float libvlc_video_get_adjust_float(libvlc_media_player_t *p_mi, unsigned option);
VUR_API void libvlc_video_set_adjust_float(libvlc_media_player_t *p_mi, unsigned option, float value);

/* Picture settings on the running video outputs; nothing is remembered for
 * outputs created later: a value lives as long as its output, and a new
 * output starts from the defaults (the player does not apply them again). */
VUR_API void libvlc_video_set_display_fill_mode(libvlc_media_player_t *p_mi, int mode);
/** Whether the first current video output's fill mode is not 0; false
 *  without a video output. */
VUR_API bool libvlc_video_get_display_fill_mode(libvlc_media_player_t *p_mi);
/** Values 0 to 3 (1 is neutral); others are ignored. */
VUR_API void libvlc_video_set_display_saturation(libvlc_media_player_t *p_mi, float value);
VUR_API void libvlc_video_set_display_contrast(libvlc_media_player_t *p_mi, float value);
VUR_API void libvlc_video_set_display_brightness(libvlc_media_player_t *p_mi, float value);

/* Subtitle text placement, shared by the players of the instance. */
VUR_API void libvlc_video_set_spu_text_scale(libvlc_media_player_t *p_mi, float scale);
VUR_API float libvlc_video_get_spu_text_scale(libvlc_media_player_t *p_mi);
VUR_API void libvlc_video_set_spu_text_position(libvlc_media_player_t *p_mi, float position);
VUR_API float libvlc_video_get_spu_text_position(libvlc_media_player_t *p_mi);

VUR_API void libvlc_video_set_hdr_mode_status(libvlc_media_player_t *p_mi, bool on);
VUR_API bool libvlc_video_get_hdr_mode_status(libvlc_media_player_t *p_mi);
VUR_API void libvlc_video_enable_video_display_cb(libvlc_media_player_t *p_mi, bool on);
/** The frame callback of the platform's video output "apple", a function
 *  void (*)(CVPixelBufferRef buffer, void *opaque), and its opaque pointer.
 *  Read once when an output opens (set them before playback); both must be
 *  set for the callback to run. It runs on the video output thread after
 *  each displayed picture, so drawing waits for it to return. The buffer is
 *  32-bit BGRA, owned by the output and valid only during the call: the last
 *  drawn picture, rotated, cropped and adjusted, its width and height
 *  exchanged for a quarter turn and both halved above 1280 x 720 pixels
 *  (visible size). Read it with CVPixelBufferLockBaseAddress and friends. */
VUR_API void libvlc_video_display_set_callbacks(libvlc_media_player_t *p_mi, void *callback,
                                                void *opaque);
/** The stream's rotation angle, -1 while no display has set it. The value
 *  lives on the instance: every player of the instance shares it, and the
 *  last display opened or closed wins. */
VUR_API int libvlc_video_get_video_rotate_angle(libvlc_media_player_t *p_mi);

/* ---- memory output ("vmem"), with the stock behaviour ---- */
typedef void *(*libvlc_video_lock_cb)(void *opaque, void **planes);
typedef void (*libvlc_video_unlock_cb)(void *opaque, void *picture, void *const *planes);
typedef void (*libvlc_video_display_cb)(void *opaque, void *picture);
typedef unsigned (*libvlc_video_format_cb)(void **opaque, char *chroma, unsigned *width,
                                           unsigned *height, unsigned *pitches, unsigned *lines);
typedef void (*libvlc_video_cleanup_cb)(void *opaque);
/** Pictures go to the host's memory through these callbacks; also selects
 *  the memory output and software decoding for the player. While the memory
 *  output is open, "video_angle" holds the rotation it applies. */
VUR_API void libvlc_video_set_callbacks(libvlc_media_player_t *p_mi, libvlc_video_lock_cb lock,
                                        libvlc_video_unlock_cb unlock, libvlc_video_display_cb display,
                                        void *opaque);
/** A fixed format: chroma (4 characters), size and pitch of every plane. */
VUR_API void libvlc_video_set_format(libvlc_media_player_t *p_mi, const char *chroma, unsigned width,
                                     unsigned height, unsigned pitch);
/** A format negotiated per output: setup returns the picture count (0
 *  refuses), cleanup runs when the output closes. */
VUR_API void libvlc_video_set_format_callbacks(libvlc_media_player_t *p_mi, libvlc_video_format_cb setup,
                                               libvlc_video_cleanup_cb cleanup);

/** state: 0 off, 1 on, anything else automatic; mode NULL or a known mode. */
VUR_API void libvlc_video_set_deinterlace(libvlc_media_player_t *p_mi, int state, const char *psz_mode);

/* Text renderer options by number: 0 "freetype-font" (string),
 * 1 "freetype-rel-fontsize" and 2 "freetype-color" (integer),
 * 3 "freetype-bold" (boolean). */
VUR_API void libvlc_video_set_textrenderer_bool(libvlc_media_player_t *p_mi, unsigned option, bool value);
VUR_API void libvlc_video_set_textrenderer_int(libvlc_media_player_t *p_mi, unsigned option, int value);
VUR_API void libvlc_video_set_textrenderer_string(libvlc_media_player_t *p_mi, unsigned option, const char *value);
VUR_API bool libvlc_video_get_textrenderer_bool(libvlc_media_player_t *p_mi, unsigned option);
VUR_API int libvlc_video_get_textrenderer_int(libvlc_media_player_t *p_mi, unsigned option);
VUR_API char *libvlc_video_get_textrenderer_string(libvlc_media_player_t *p_mi, unsigned option);

#ifdef __cplusplus
}
#endif

#endif
