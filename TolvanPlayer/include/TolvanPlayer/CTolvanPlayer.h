// The framework's player: one engine instance, one engine media player and
// the media currently opened on it, driven from the host's thread, with one
// callback for named states and event records.
//
// The engine types are opaque here; the player needs no engine header.
//
// Threads. Every method is meant for the host's thread. The callback runs
// synchronously on the thread that raised the event:
//  - engine threads (mostly the input thread) for opening, buffering,
//    playing, paused, ended, error, track and source-error events;
//  - the calling thread for the "stopped" of Stop, SetPosition(1.0) and the
//    opens, inside those calls;
//  - the thread that posts the first-render notification for state 8, inside
//    the event bus's delivery. A callback that waits there for a thread that
//    publishes on the bus deadlocks, and one that publishes, subscribes or
//    unsubscribes itself is refused by the bus.
// A callback must return quickly; the script host addon only queues.
//
// Known behaviours kept on purpose:
//  - The destructor unsubscribes the whole topic send_person_token and
//    removes every first-render observer registration: after one player is
//    destroyed, the other players of the process get no first render.
//  - A "--logfile=" value is cut at a second "=".
//  - Each construction with file logging empties the log file.
//  - Setting PLAYER_CONFIG_BRIGHTNESS, _CONTRAST or _SATURATION writes the
//    video output's display values, while getting
//    them reads the picture-adjust filter settings: a get does not return
//    the value set.
//  - GetVideoFillMode returns whatever the engine layer's
//    libvlc_video_get_display_fill_mode reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "TolvanPlayer/export.h"

struct libvlc_instance_t;
struct libvlc_event_t;

// Members of the exported class that stay inside the library.
#if defined(__GNUC__)
#define TOLVANPLAYER_LOCAL __attribute__((visibility("hidden")))
#else
#define TOLVANPLAYER_LOCAL
#endif

// Player states, reported with their names.
enum {
    PLAYER_STATE_NONE = -1,          // "none"
    PLAYER_STATE_STOPPED = 0,        // "stopped"
    PLAYER_STATE_OPENING = 1,        // "opening"
    PLAYER_STATE_BUFFERING = 2,      // "buffering"
    PLAYER_STATE_ENDED = 3,          // "ended"
    PLAYER_STATE_ERROR = 4,          // "error"
    PLAYER_STATE_PLAYING = 5,        // "playing"
    PLAYER_STATE_PAUSED = 6,         // "paused"
    PLAYER_STATE_ESADDED = 7,        // "esadded"
    PLAYER_STATE_FIRST_RENDER = 8,   // "firstRender"
    PLAYER_STATE_SOURCE_ERROR = 9,   // "error"
    PLAYER_STATE_ESDELETED = 10,     // "esdeleted" (never reported)
};

// Configuration types of SetConfig and GetConfig.
enum {
    PLAYER_CONFIG_ASPECT_RATIO = 203,
    PLAYER_CONFIG_BRIGHTNESS = 214,
    PLAYER_CONFIG_CONTRAST = 215,
    PLAYER_CONFIG_SATURATION = 216,
    PLAYER_CONFIG_HUE = 217,
    PLAYER_CONFIG_AUDIO_TRACK_IDS = 401,
    PLAYER_CONFIG_AUDIO_TRACK_NAMES = 402,
    PLAYER_CONFIG_AUDIO_TRACK = 403,
    PLAYER_CONFIG_SPU_TRACK_IDS = 506,
    PLAYER_CONFIG_SPU_TRACK_NAMES = 507,
    PLAYER_CONFIG_SPU_DELAY = 509,
    PLAYER_CONFIG_SPU_TRACK = 510,
};

// The record handed to the callback; valid only during the call. Fields an
// event does not use are zero.
// The fields by event type (the engine's libvlc_event_e):
//   libvlc_MediaPlayerESAdded: arg1 the track type (0 audio, 1 video,
//     2 subtitles, -1 other), arg2 the track id;
//   libvlc_MediaPlayerBuffering: argf1 the cache fill in percent;
//   libvlc_MediaPlayerSourceError: arg1 the error code, msg the engine's
//     error text or NULL (copy it to keep it).
struct CTolvanPlayerEvent {
    int32_t type;  // engine event type; 1547 for the player's first render
    int64_t arg1;
    int64_t arg2;
    float argf1;
    const char* msg;
};

// Engine statistics of the current media.
struct CTolvanPlayerStats {
    int32_t i_read_bytes;
    float f_input_bitrate;
    int32_t i_demux_read_bytes;
    float f_demux_bitrate;
    int32_t i_demux_corrupted;
    int32_t i_demux_discontinuity;
    int32_t i_decoded_video;
    int32_t i_decoded_audio;
    int32_t i_displayed_pictures;
    int32_t i_lost_pictures;
    int32_t i_played_abuffers;
    int32_t i_lost_abuffers;
    int32_t i_sent_packets;
    int32_t i_sent_bytes;
    float f_send_bitrate;
};

class CTolvanPlayer;

// (state name, state number, player, user data, event record). The name and
// the record live only during the call.
typedef void (*PlayerEventCallback)(const char* name, int state, CTolvanPlayer* player, void* userData,
                                    CTolvanPlayerEvent* event);

// The engine's publish version text; not to be freed.
TOLVANPLAYER_API const char* get_core_version();

struct CTolvanPlayerPrivate;
struct CTolvanPlayerAccess;

class TOLVANPLAYER_API CTolvanPlayer {
public:
    // Engine arguments; "--file-logging", "--logfile=" and "--log-verbose="
    // go to the log sink only. When the engine refuses an argument the
    // player has no media player: every method gives its "without media
    // player" result and the opens fail.
    CTolvanPlayer(int argc, const char* const* argv);
    CTolvanPlayer();
    ~CTolvanPlayer();
    CTolvanPlayer(const CTolvanPlayer&) = delete;
    CTolvanPlayer& operator=(const CTolvanPlayer&) = delete;

    // Hands a view to the engine as its drawable. 0.
    int SetHWND(void* view);
    // 0; -1 path NULL; -2 no media; -3 no event manager.
    int OpenLocal(const char* path, bool hardwareDecoding, bool dolbyP5);
    // 0; -1 on any failure.
    int OpenRemote(const char* location, bool hardwareDecoding, bool dolbyP5);
    int Play();
    // Pauses or resumes; stores "paused" at once without reporting it.
    int Pause();
    // Reports "stopped" on this thread before returning.
    int Stop();
    // Releases the engine objects; the player is then without media player.
    int Destory();
    // 1.0 or more stops silently; -1 without media player.
    int SetPosition(float position);
    float GetPosition();
    int SetTime(int64_t ms);
    // The time of the last engine time event (ms); -1 without media player.
    int GetTime();
    int SetVolume(int volume);
    int GetVolume();
    int SetRate(float rate);
    float GetRate();
    // Milliseconds; 0 when unknown.
    int GetDuration();

    // Replaces the callback and its user data; may be called at any time.
    int AddEventCallback(PlayerEventCallback callback, void* userData);
    // Clears the callback; the user data stays.
    int RemoveEventCallback();
    // The last state, including states stored without a report.
    int GetState();

    // 0; -1 for an unsupported type (printed on stdout) or a NULL value of a
    // numeric type; 0 and no effect without media player.
    int SetConfig(int type, const char* value);
    // Zero-fills the buffer, then writes the text cut to the buffer.
    // -1 for an unsupported type or a NULL buffer.
    int GetConfig(int type, char* buffer, int size);

    int GetVideoWidth();
    int GetVideoHeight();
    int GetVideoFrameRate();
    int GetVideoBitrate();
    uint32_t GetVideoCodecType();
    uint32_t GetAudioCodecType();
    // True when the engine had statistics; the record is untouched otherwise.
    bool GetStats(CTolvanPlayerStats* stats);
    int GetSourceErrorCode();
    // A new copy for the caller to free(), or NULL.
    char* GetSourceErrorMsg();
    void SetSourceErrorCode(int code);
    void SetSourceErrorMsg(const char* msg);

    int SetSpuTextPosition(float position);
    int SetSpuTextScale(float scale);
    int SetVideoFillMode(int mode);
    int GetVideoFillMode();
    int TakeSnapshot(const char* path, unsigned width, unsigned height);
    int AddPlaybackSlave(const char* location, int type, bool select);
    int DelPlaybackSlave(int type, int trackId);

    // The event bus subscriber of the topic send_person_token: a message
    // whose number is 8 reports the first render; others are ignored.
    void onRecvMsg(const std::string& name, const std::string& text, int value);

private:
    friend struct CTolvanPlayerAccess;

    // Internal: stores and reports a state. Always -1.
    TOLVANPLAYER_LOCAL int SetState(int state, CTolvanPlayerEvent* event);
    TOLVANPLAYER_LOCAL int open(const char* location, bool hardwareDecoding, bool dolbyP5, bool local);

    std::atomic<libvlc_instance_t*> instance{nullptr};
    CTolvanPlayerPrivate* priv = nullptr;
    std::atomic<int> state{PLAYER_STATE_NONE};
    // The pair is replaced on the host's thread while engine threads call it.
    std::mutex callbackLock;
    PlayerEventCallback callback = nullptr;
    void* userData = nullptr;
    std::atomic<int64_t> lastBufferingClock{0};
    bool listenersAttached = false;
};
