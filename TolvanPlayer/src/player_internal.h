// Internal to the TolvanPlayer library and its tests; not installed.
//
// The two engine listeners are exported so that tests can hand them made-up
// event records for events the engine cannot raise yet, and the buffering
// throttle's clock can be replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "TolvanPlayer/CTolvanPlayer.h"
#include "TolvanPlayer/export.h"

struct libvlc_media_player_t;
struct libvlc_media_t;

// The state listener (libvlc_MediaPlayerOpening to _Stopped, _EndReached,
// _EncounteredError, _ESAdded and _SourceError); the user data is the player.
TOLVANPLAYER_API void HandleMediaInstaceStateChanged(const libvlc_event_t* event, void* userData);
// The time listener (libvlc_MediaPlayerTimeChanged).
TOLVANPLAYER_API void HandleMediaTimeChanged(const libvlc_event_t* event, void* userData);

// The microsecond clock of the buffering throttle; null restores the
// engine clock (libvlc_clock).
using TolvanPlayerClock = int64_t (*)();
TOLVANPLAYER_API void SetTolvanPlayerClock(TolvanPlayerClock clock);

struct CTolvanPlayerPrivate {
    // Atomic: the time listener reads it on engine threads while Destory
    // clears it.
    std::atomic<libvlc_media_player_t*> mediaPlayer{nullptr};
    libvlc_media_t* media = nullptr;
    std::atomic<bool> stopRequested{false};
    std::atomic<int32_t> lastTimeMs{0};
    std::atomic<int32_t> sourceErrorCode{0};
    std::mutex sourceErrorLock;
    char* sourceErrorMsg = nullptr;  // under sourceErrorLock
};

// The listeners' way into the player.
struct CTolvanPlayerAccess {
    static CTolvanPlayerPrivate* priv(CTolvanPlayer* p) { return p->priv; }
    static libvlc_instance_t* instance(CTolvanPlayer* p) { return p->instance.load(); }
    static std::atomic<int64_t>& lastBufferingClock(CTolvanPlayer* p) { return p->lastBufferingClock; }
    static int SetState(CTolvanPlayer* p, int state, CTolvanPlayerEvent* event) { return p->SetState(state, event); }
};
