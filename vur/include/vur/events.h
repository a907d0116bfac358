/* Tolvan engine API: event types, the event record and the event manager. */
#ifndef VUR_EVENTS_H
#define VUR_EVENTS_H

#include <vur/core.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libvlc_event_manager_t libvlc_event_manager_t;
typedef struct libvlc_media_t libvlc_media_t;
typedef struct libvlc_picture_list_t libvlc_picture_list_t;
typedef struct libvlc_renderer_item_t libvlc_renderer_item_t;
typedef int libvlc_event_type_t;

enum libvlc_event_e {
    libvlc_MediaMetaChanged = 0,
    libvlc_MediaSubItemAdded,
    libvlc_MediaDurationChanged,
    libvlc_MediaParsedChanged,
    libvlc_MediaFreed,
    libvlc_MediaStateChanged,
    libvlc_MediaSubItemTreeAdded,
    /** Attached PNG and JPEG pictures found while playing (u.media_attachments_found). */
    libvlc_MediaAttachmentsFound,

    libvlc_MediaPlayerMediaChanged = 0x100,
    libvlc_MediaPlayerNothingSpecial,
    libvlc_MediaPlayerOpening,
    libvlc_MediaPlayerBuffering,
    libvlc_MediaPlayerPlaying,
    libvlc_MediaPlayerPaused,
    libvlc_MediaPlayerStopped,
    libvlc_MediaPlayerForward,
    libvlc_MediaPlayerBackward,
    libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError,
    libvlc_MediaPlayerTimeChanged,
    libvlc_MediaPlayerPositionChanged,
    libvlc_MediaPlayerSeekableChanged,
    libvlc_MediaPlayerPausableChanged,
    libvlc_MediaPlayerTitleChanged,
    libvlc_MediaPlayerSnapshotTaken,
    libvlc_MediaPlayerLengthChanged,
    libvlc_MediaPlayerVout,
    libvlc_MediaPlayerScrambledChanged,
    libvlc_MediaPlayerESAdded,
    libvlc_MediaPlayerESDeleted,
    libvlc_MediaPlayerESSelected,
    libvlc_MediaPlayerCorked,
    libvlc_MediaPlayerUncorked,
    libvlc_MediaPlayerMuted,
    libvlc_MediaPlayerUnmuted,
    libvlc_MediaPlayerAudioVolume,
    libvlc_MediaPlayerAudioDevice,
    libvlc_MediaPlayerChapterChanged,
    /** Recording switched on or off (u.media_player_record_changed). */
    libvlc_MediaPlayerRecordChanged,
    /** Loudness report (u.media_player_loudness_changed), about every
     *  400 ms of played audio and at every flush (seek, stop) from the
     *  audio output's loudness meter ("audio-meter", default "ebur128").
     *  Listeners run on the audio output's thread, inside the meter's
     *  publication: a slow listener stalls the audio. */
    libvlc_MediaPlayerLoudnessChanged,
    /** The source reported an error (u.media_player_source_error). */
    libvlc_MediaPlayerSourceError,
    /** Share of the source read ahead (u.media_player_pre_position_changed). */
    libvlc_MediaPlayerPrePositionChanged,
    /** The audio output could not resume. No payload. */
    libvlc_MediaPlayerResumeError,

    libvlc_MediaListItemAdded = 0x200,
    libvlc_MediaListWillAddItem,
    libvlc_MediaListItemDeleted,
    libvlc_MediaListWillDeleteItem,
    libvlc_MediaListEndReached,

    libvlc_MediaListViewItemAdded = 0x300,
    libvlc_MediaListViewWillAddItem,
    libvlc_MediaListViewItemDeleted,
    libvlc_MediaListViewWillDeleteItem,

    libvlc_MediaListPlayerPlayed = 0x400,
    libvlc_MediaListPlayerNextItemSet,
    libvlc_MediaListPlayerStopped,

    libvlc_MediaDiscovererStarted = 0x500,
    libvlc_MediaDiscovererEnded,
    libvlc_RendererDiscovererItemAdded,
    libvlc_RendererDiscovererItemDeleted,

    libvlc_VlmMediaAdded = 0x600,
    libvlc_VlmMediaRemoved,
    libvlc_VlmMediaChanged,
    libvlc_VlmMediaInstanceStarted,
    libvlc_VlmMediaInstanceStopped,
    libvlc_VlmMediaInstanceStatusInit,
    libvlc_VlmMediaInstanceStatusOpening,
    libvlc_VlmMediaInstanceStatusPlaying,
    libvlc_VlmMediaInstanceStatusPause,
    libvlc_VlmMediaInstanceStatusEnd,
    libvlc_VlmMediaInstanceStatusError,
    /** The input's format is not supported. No payload. */
    libvlc_MediaPlayerFormatUnsupported
};

/** Track kinds, as in the media API. */
typedef enum libvlc_track_type_t {
    libvlc_track_unknown = -1,
    libvlc_track_audio = 0,
    libvlc_track_video = 1,
    libvlc_track_text = 2
} libvlc_track_type_t;

/** One event. 32 bytes on 64-bit systems, as in the stock API. */
typedef struct libvlc_event_t {
    int type;
    void *p_obj;
    union {
        struct { int meta_type; } media_meta_changed;
        struct { libvlc_media_t *new_child; } media_subitem_added;
        struct { int64_t new_duration; } media_duration_changed;
        struct { int new_status; } media_parsed_changed;
        struct { libvlc_media_t *md; } media_freed;
        struct { int new_state; } media_state_changed;
        struct { libvlc_media_t *item; } media_subitemtree_added;
        /** The list is destroyed after delivery; retain a picture to keep it. */
        struct { libvlc_picture_list_t *list; } media_attachments_found;

        struct { float new_cache; } media_player_buffering;
        struct { int new_chapter; } media_player_chapter_changed;
        struct { float new_position; } media_player_position_changed;
        struct { libvlc_time_t new_time; } media_player_time_changed;
        struct { int new_title; } media_player_title_changed;
        struct { int new_seekable; } media_player_seekable_changed;
        struct { int new_pausable; } media_player_pausable_changed;
        struct { int new_scrambled; } media_player_scrambled_changed;
        struct { int new_count; } media_player_vout;

        struct { libvlc_media_t *item; int index; } media_list_item_added;
        struct { libvlc_media_t *item; int index; } media_list_will_add_item;
        struct { libvlc_media_t *item; int index; } media_list_item_deleted;
        struct { libvlc_media_t *item; int index; } media_list_will_delete_item;
        struct { libvlc_media_t *item; } media_list_player_next_item_set;

        struct { char *psz_filename; } media_player_snapshot_taken;
        struct { libvlc_time_t new_length; } media_player_length_changed;
        struct { const char *psz_media_name; const char *psz_instance_name; } vlm_media_event;
        struct { libvlc_media_t *new_media; } media_player_media_changed;
        struct { libvlc_track_type_t i_type; int i_id; } media_player_es_changed;
        struct { float volume; } media_player_audio_volume;
        struct { const char *device; } media_player_audio_device;
        struct { libvlc_renderer_item_t *item; } renderer_discoverer_item_added;
        struct { libvlc_renderer_item_t *item; } renderer_discoverer_item_deleted;

        /** psz_file: the recorded file once recording has stopped, NULL
         *  while recording. Freed after delivery. */
        struct { char *psz_file; bool b_recording; } media_player_record_changed;
        /** The date and momentary loudness of the loudness report:
         *  i_date is the end of the last audio block measured, in
         *  microseconds of the engine's clock (the system date the audio
         *  output plays it at, not stream time); f_momentary is the
         *  loudness of the last 400 ms in LUFS (-HUGE_VAL for silence). */
        struct { int64_t i_date; double f_momentary; } media_player_loudness_changed;
        /** psz_msg may be NULL; freed after delivery. */
        struct { int i_code; char *psz_msg; } media_player_source_error;
        struct { float f_pre_position; } media_player_pre_position_changed;
    } u;
} libvlc_event_t;

typedef void (*libvlc_callback_t)(const struct libvlc_event_t *p_event, void *p_data);

/**
 * Registers a listener. Listeners run on the thread that raises the event
 * (mostly the engine's input thread). Returns 0, or ENOMEM.
 */
VUR_API int libvlc_event_attach(libvlc_event_manager_t *p_event_manager,
                                libvlc_event_type_t i_event_type,
                                libvlc_callback_t f_callback, void *user_data);
VUR_API void libvlc_event_detach(libvlc_event_manager_t *p_event_manager,
                                 libvlc_event_type_t i_event_type,
                                 libvlc_callback_t f_callback, void *p_user_data);
/** The event type's name, or "Unknown Event". */
VUR_API const char *libvlc_event_type_name(libvlc_event_type_t event_type);

#ifdef __cplusplus
}
#endif

#endif
