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
 * outputs created later. */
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
/** The frame callback of the platform's video output; set before playback. */
VUR_API void libvlc_video_display_set_callbacks(libvlc_media_player_t *p_mi, void *callback,
                                                void *opaque);
/** The stream's rotation angle, -1 while no display has set it. */
VUR_API int libvlc_video_get_video_rotate_angle(libvlc_media_player_t *p_mi);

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
