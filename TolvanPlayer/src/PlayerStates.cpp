// Engine events to player states, and the one callback.
#include <cstdlib>
#include <cstring>
#include <exception>

#include <vur/vur.h>

#include "TolvanPlayer/CTolvanPlayer.h"
#include "TolvanPlayer/event_bus.h"
#include "platform/system_log.h"
#include "player_internal.h"

namespace {

// Null selects the engine's clock. Relaxed order is enough, as the pointer is read alone and no
// other data is published with it.
std::atomic<TolvanPlayerClock> throttle_clock{nullptr};

// libvlc_clock counts microseconds, so a clock set through SetTolvanPlayerClock has to use the
// same unit for kBufferingInterval to fit.
int64_t throttle_now() {
    TolvanPlayerClock clock = throttle_clock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : libvlc_clock();
}

// Buffering reports closer together than this are dropped below 100 percent.
constexpr int64_t kBufferingInterval = 249999;

// Two states share the name "error"; a callback can tell them apart only by the state number it
// also receives.
const char* state_name(int state) {
    switch (state) {
        case PLAYER_STATE_STOPPED: return "stopped";
        case PLAYER_STATE_OPENING: return "opening";
        case PLAYER_STATE_BUFFERING: return "buffering";
        case PLAYER_STATE_ENDED: return "ended";
        case PLAYER_STATE_ERROR: return "error";
        case PLAYER_STATE_PLAYING: return "playing";
        case PLAYER_STATE_PAUSED: return "paused";
        case PLAYER_STATE_ESADDED: return "esadded";
        case PLAYER_STATE_FIRST_RENDER: return "firstRender";
        case PLAYER_STATE_SOURCE_ERROR: return "error";
        case PLAYER_STATE_ESDELETED: return "esdeleted";
        default: return "none";
    }
}

// Events without a player state map to PLAYER_STATE_NONE, which makes the handler below drop them.
// First render does not come from here but through onRecvMsg.
int state_of_event(int type) {
    switch (type) {
        case libvlc_MediaPlayerOpening: return PLAYER_STATE_OPENING;
        case libvlc_MediaPlayerBuffering: return PLAYER_STATE_BUFFERING;
        case libvlc_MediaPlayerPlaying: return PLAYER_STATE_PLAYING;
        case libvlc_MediaPlayerPaused: return PLAYER_STATE_PAUSED;
        case libvlc_MediaPlayerStopped: return PLAYER_STATE_STOPPED;
        case libvlc_MediaPlayerEndReached: return PLAYER_STATE_ENDED;
        case libvlc_MediaPlayerEncounteredError: return PLAYER_STATE_ERROR;
        case libvlc_MediaPlayerESAdded: return PLAYER_STATE_ESADDED;
        case libvlc_MediaPlayerSourceError: return PLAYER_STATE_SOURCE_ERROR;
        default: return PLAYER_STATE_NONE;
    }
}

}  // namespace

void SetTolvanPlayerClock(TolvanPlayerClock clock) { throttle_clock.store(clock, std::memory_order_relaxed); }

// Runs on the engine's event dispatch with the player as userData. It maps the event to a state,
// drops buffering reports that come too fast, fills a record and hands both to SetState.
void HandleMediaInstaceStateChanged(const libvlc_event_t* event, void* userData) {
    auto* player = static_cast<CTolvanPlayer*>(userData);
    if (event == nullptr || player == nullptr) return;
    const int state = state_of_event(event->type);
    if (state == PLAYER_STATE_NONE) return;

    // Lives on the stack, so the user's callback may use the record only until it returns.
    CTolvanPlayerEvent record{};
    record.type = event->type;
    switch (event->type) {
        case libvlc_MediaPlayerBuffering: {
            const float cache = event->u.media_player_buffering.new_cache;
            const int64_t now = throttle_now();
            auto& last = CTolvanPlayerAccess::lastBufferingClock(player);
            // After a report at 1000000, one of 40 percent at 1249999 is dropped and one at
            // 1250000 passes. A dropped report does not move the stored time, so the interval runs
            // from the last one delivered. A report of 100 percent passes at once and restarts the
            // interval.
            if (now - last.load(std::memory_order_relaxed) <= kBufferingInterval && cache < 100.0f) return;
            last.store(now, std::memory_order_relaxed);
            record.argf1 = cache;
            break;
        }
        case libvlc_MediaPlayerESAdded:
            record.arg1 = event->u.media_player_es_changed.i_type;
            record.arg2 = event->u.media_player_es_changed.i_id;
            break;
        case libvlc_MediaPlayerSourceError: {
            const char* msg = event->u.media_player_source_error.psz_msg;
            // Code and text are stored before SetState runs, so a callback that asks for them
            // already gets those of this error. The record itself points to the engine's string,
            // while SetSourceErrorMsg keeps a copy.
            player->SetSourceErrorCode(event->u.media_player_source_error.i_code);
            player->SetSourceErrorMsg(msg);
            record.arg1 = event->u.media_player_source_error.i_code;
            record.msg = msg;
            break;
        }
        default:
            break;
    }
    CTolvanPlayerAccess::SetState(player, state, &record);
}

// Only notes the playback time; no state changes and no callback runs. A time event arriving
// without a media player is ignored.
void HandleMediaTimeChanged(const libvlc_event_t* event, void* userData) {
    auto* player = static_cast<CTolvanPlayer*>(userData);
    if (event == nullptr || player == nullptr) return;
    CTolvanPlayerPrivate* priv = CTolvanPlayerAccess::priv(player);
    if (priv == nullptr || priv->mediaPlayer.load() == nullptr) return;
    priv->lastTimeMs.store(static_cast<int32_t>(event->u.media_player_time_changed.new_time),
                           std::memory_order_relaxed);
}

// Stores the state, then reports it to the callback unless it is an unrequested stop. The result
// is -1 on both paths, so it says nothing about success or delivery.
int CTolvanPlayer::SetState(int newState, CTolvanPlayerEvent* event) {
    state.store(newState, std::memory_order_relaxed);
    const char* name;
    if (newState == PLAYER_STATE_SOURCE_ERROR) {
        name = "error";
    } else {
        // Stops made by an open, an end seek or the engine after the end of
        // the media stay silent; only Stop and Destory ask for a report.
        if (newState == PLAYER_STATE_STOPPED && !priv->stopRequested.load(std::memory_order_relaxed)) return -1;
        name = state_name(newState);
        libvlc_media_player_t* mp = priv->mediaPlayer.load();
        // Example: playback is paused before the playing event is handled. The bus then gets
        // "playing", while the stored state and the callback get paused. The event record still
        // carries the type of the playing event.
        if (newState == PLAYER_STATE_PLAYING && mp != nullptr && !libvlc_media_player_is_playing(mp)) {
            // The engine has moved on since the event (paused meanwhile).
            // This runs inside the engine's event dispatch: nothing may
            // escape from here.
            try {
                QBASELIB::event_bus::get_default()->Publish(send_person_token, "playing", "playing", 5);
            } catch (const std::exception& e) {
                platform::system_logf("CTolvanPlayer: stale playing publication failed: %s", e.what());
            } catch (...) {
                platform::system_log("CTolvanPlayer: stale playing publication failed with an unknown exception");
            }
            newState = PLAYER_STATE_PAUSED;
            name = "paused";
            state.store(newState, std::memory_order_relaxed);
        }
    }
    PlayerEventCallback cb;
    void* data;
    {
        // Both are copied under the lock and called after its release, so the callback may itself
        // add or remove a callback without locking the mutex twice. A call already past this point
        // can still run after RemoveEventCallback returns, so the user data must outlive it.
        std::lock_guard<std::mutex> g(callbackLock);
        cb = callback;
        data = userData;
    }
    if (cb != nullptr) cb(name, newState, this, data, event);
    return -1;
}

// The event type of the first-render record. No engine event carries it
// (the engine's libvlc_MediaPlayerFormatUnsupported has the same number).
constexpr int32_t kFirstRenderEventType = 1547;

// Bus messages are told apart by their value alone; both texts are ignored.
void CTolvanPlayer::onRecvMsg(const std::string&, const std::string&, int value) {
    if (value != PLAYER_STATE_FIRST_RENDER) return;
    CTolvanPlayerEvent record{};
    record.type = kFirstRenderEventType;
    SetState(PLAYER_STATE_FIRST_RENDER, &record);
}

// There is one slot, so a second call replaces the first callback. The pair changes under one
// lock, so SetState cannot combine a callback with another one's data.
int CTolvanPlayer::AddEventCallback(PlayerEventCallback cb, void* data) {
    std::lock_guard<std::mutex> g(callbackLock);
    callback = cb;
    userData = data;
    return 0;
}

int CTolvanPlayer::RemoveEventCallback() {
    std::lock_guard<std::mutex> g(callbackLock);
    // The user data may stay behind, since SetState passes it on only together with a callback.
    callback = nullptr;
    return 0;
}

int CTolvanPlayer::GetState() { return state.load(std::memory_order_relaxed); }

int CTolvanPlayer::GetSourceErrorCode() { return priv->sourceErrorCode.load(std::memory_order_relaxed); }

// Returns a fresh copy that the caller must free, or null without a message. The copy is made
// under the lock because SetSourceErrorMsg frees the stored string.
char* CTolvanPlayer::GetSourceErrorMsg() {
    std::lock_guard<std::mutex> g(priv->sourceErrorLock);
    return priv->sourceErrorMsg != nullptr ? strdup(priv->sourceErrorMsg) : nullptr;
}

void CTolvanPlayer::SetSourceErrorCode(int code) { priv->sourceErrorCode.store(code, std::memory_order_relaxed); }

void CTolvanPlayer::SetSourceErrorMsg(const char* msg) {
    // Copied before the lock is taken, which then covers just the exchange of the pointers. A null
    // message clears the stored one.
    char* copy = msg != nullptr ? strdup(msg) : nullptr;
    std::lock_guard<std::mutex> g(priv->sourceErrorLock);
    std::free(priv->sourceErrorMsg);
    priv->sourceErrorMsg = copy;
}
