/* Tolvan engine API: media descriptors, parsing, tracks, statistics and
 * the per-media cookie jar. */
#ifndef VUR_MEDIA_H
#define VUR_MEDIA_H

#include <vur/events.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum libvlc_meta_t {
    libvlc_meta_Title, libvlc_meta_Artist, libvlc_meta_Genre, libvlc_meta_Copyright,
    libvlc_meta_Album, libvlc_meta_TrackNumber, libvlc_meta_Description,
    libvlc_meta_Rating, libvlc_meta_Date, libvlc_meta_Setting, libvlc_meta_URL,
    libvlc_meta_Language, libvlc_meta_NowPlaying, libvlc_meta_Publisher,
    libvlc_meta_EncodedBy, libvlc_meta_ArtworkURL, libvlc_meta_TrackID,
    libvlc_meta_TrackTotal, libvlc_meta_Director, libvlc_meta_Season,
    libvlc_meta_Episode, libvlc_meta_ShowName, libvlc_meta_Actors,
    libvlc_meta_AlbumArtist, libvlc_meta_DiscNumber, libvlc_meta_DiscTotal
} libvlc_meta_t;

/** Player and media states. libvlc_FirstRender follows the first picture
 *  shown; it counts as playing. */
typedef enum libvlc_state_t {
    libvlc_NothingSpecial = 0,
    libvlc_Opening,
    libvlc_Buffering, /* kept for compatibility; never set */
    libvlc_Playing,
    libvlc_Paused,
    libvlc_Stopped,
    libvlc_Ended,
    libvlc_Error,
    libvlc_FirstRender
} libvlc_state_t;

enum { libvlc_media_option_trusted = 0x2, libvlc_media_option_unique = 0x100 };

/** Statistics of the media's last input; fields in the stock order. */
typedef struct libvlc_media_stats_t {
    int i_read_bytes;
    float f_input_bitrate;
    int i_demux_read_bytes;
    float f_demux_bitrate;
    int i_demux_corrupted;
    int i_demux_discontinuity;
    int i_decoded_video;
    int i_decoded_audio;
    int i_displayed_pictures;
    int i_lost_pictures;
    int i_played_abuffers;
    int i_lost_abuffers;
    int i_sent_packets;
    int i_sent_bytes;
    float f_send_bitrate;
} libvlc_media_stats_t;

typedef struct libvlc_audio_track_t {
    unsigned i_channels;
    unsigned i_rate;
} libvlc_audio_track_t;

typedef enum libvlc_video_orient_t {
    libvlc_video_orient_top_left, libvlc_video_orient_top_right,
    libvlc_video_orient_bottom_left, libvlc_video_orient_bottom_right,
    libvlc_video_orient_left_top, libvlc_video_orient_left_bottom,
    libvlc_video_orient_right_top, libvlc_video_orient_right_bottom
} libvlc_video_orient_t;

typedef enum libvlc_video_projection_t {
    libvlc_video_projection_rectangular,
    libvlc_video_projection_equirectangular,
    libvlc_video_projection_cubemap_layout_standard = 0x100
} libvlc_video_projection_t;

typedef struct libvlc_video_viewpoint_t {
    float f_yaw;
    float f_pitch;
    float f_roll;
    float f_field_of_view;
} libvlc_video_viewpoint_t;

typedef struct libvlc_video_track_t {
    unsigned i_height;
    unsigned i_width;
    unsigned i_sar_num;
    unsigned i_sar_den;
    unsigned i_frame_rate_num;
    unsigned i_frame_rate_den;
    libvlc_video_orient_t i_orientation;
    libvlc_video_projection_t i_projection;
    libvlc_video_viewpoint_t pose;
} libvlc_video_track_t;

typedef struct libvlc_subtitle_track_t {
    char *psz_encoding;
} libvlc_subtitle_track_t;

typedef struct libvlc_media_track_t {
    uint32_t i_codec;
    uint32_t i_original_fourcc;
    int i_id;
    libvlc_track_type_t i_type;
    int i_profile;
    int i_level;
    union {
        libvlc_audio_track_t *audio;
        libvlc_video_track_t *video;
        libvlc_subtitle_track_t *subtitle;
    };
    unsigned int i_bitrate;
    char *psz_language;
    char *psz_description;
} libvlc_media_track_t;

typedef enum libvlc_media_parse_flag_t {
    libvlc_media_parse_local = 0x00,
    libvlc_media_parse_network = 0x01,
    libvlc_media_fetch_local = 0x02,
    libvlc_media_fetch_network = 0x04,
    libvlc_media_do_interact = 0x08
} libvlc_media_parse_flag_t;

typedef enum libvlc_media_parsed_status_t {
    libvlc_media_parsed_status_skipped = 1,
    libvlc_media_parsed_status_failed,
    libvlc_media_parsed_status_timeout,
    libvlc_media_parsed_status_done
} libvlc_media_parsed_status_t;

VUR_API libvlc_media_t *libvlc_media_new_location(libvlc_instance_t *p_instance, const char *psz_mrl);
VUR_API libvlc_media_t *libvlc_media_new_path(libvlc_instance_t *p_instance, const char *path);
VUR_API void libvlc_media_add_option(libvlc_media_t *p_md, const char *psz_options);
VUR_API void libvlc_media_add_option_flag(libvlc_media_t *p_md, const char *psz_options, unsigned i_flags);
VUR_API void libvlc_media_retain(libvlc_media_t *p_md);
/** Drops a reference; the last one frees the media and its cookie jar. */
VUR_API void libvlc_media_release(libvlc_media_t *p_md);
/** The location; the caller frees it. */
VUR_API char *libvlc_media_get_mrl(libvlc_media_t *p_md);
VUR_API libvlc_state_t libvlc_media_get_state(libvlc_media_t *p_md);
/** Copies the statistics of the media's input; 0 without any. */
VUR_API int libvlc_media_get_stats(libvlc_media_t *p_md, libvlc_media_stats_t *p_stats);
VUR_API libvlc_event_manager_t *libvlc_media_event_manager(libvlc_media_t *p_md);
/**
 * Duration in milliseconds, -1 when unknown. A parsed media whose engine
 * duration is 0 is probed once with FFmpeg (bounded in time and protocols).
 */
VUR_API libvlc_time_t libvlc_media_get_duration(libvlc_media_t *p_md);
VUR_API void libvlc_media_parse_async(libvlc_media_t *p_md);
VUR_API int libvlc_media_parse_with_options(libvlc_media_t *p_md,
                                            libvlc_media_parse_flag_t parse_flag,
                                            int timeout);
VUR_API libvlc_media_parsed_status_t libvlc_media_get_parsed_status(libvlc_media_t *p_md);
VUR_API unsigned libvlc_media_tracks_get(libvlc_media_t *p_md, libvlc_media_track_t ***tracks);
VUR_API void libvlc_media_tracks_release(libvlc_media_track_t **p_tracks, unsigned i_count);

/**
 * Stores a cookie ("Set-Cookie" value) in the media's own jar, creating the
 * jar first. Inputs of this media send the jar's cookies. Returns 0, or -1
 * when the jar cannot be made or the cookie is not valid for host and path.
 */
VUR_API int libvlc_media_cookie_jar_store(libvlc_media_t *p_md, const char *psz_cookie,
                                          const char *psz_host, const char *psz_path);
/** Empties the media's jar (the media gets a fresh one). An HTTP access
 *  that is already running keeps the old cookies. */
VUR_API void libvlc_media_cookie_jar_clear(libvlc_media_t *p_md);

#ifdef __cplusplus
}
#endif

#endif
