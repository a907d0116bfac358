// The player's life cycle, opening and transport.
#include "TolvanPlayer/CTolvanPlayer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <vur/vur.h>

#include "TolvanPlayer/NotificationManager.h"
#include "TolvanPlayer/VURLogger.h"
#include "TolvanPlayer/event_bus.h"
#include "player_internal.h"

namespace {
// Set by the library's static initialisation, before any player exists.
QBASELIB::event_bus* const bus = QBASELIB::event_bus::get_default();

// Matches the option text anywhere in the argument, so "--log-verbose=2" and a bare "--logfile"
// both count. A null entry does not count.
bool is_logging_argument(const char* arg) {
    return arg != nullptr && (std::strstr(arg, "--logfile") != nullptr || std::strstr(arg, "--file-logging") != nullptr ||
                              std::strstr(arg, "--log-verbose") != nullptr);
}
}  // namespace

const char* get_core_version() { return libvlc_get_publish_version(); }

// Subscribes to the bus and registers the first-render observer even when the engine refused its
// arguments, so the destructor can undo both without checking.
CTolvanPlayer::CTolvanPlayer(int argc, const char* const* argv) : priv(new CTolvanPlayerPrivate) {
    std::vector<const char*> engineArgs;
    // The argv test makes a null array with a nonzero argc behave like an empty list.
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        // Given "--file-logging", "--logfile=/tmp/a.log" and "--no-audio", only the last reaches
        // the engine. The pointers are borrowed from argv, not copied.
        if (!is_logging_argument(argv[i])) engineArgs.push_back(argv[i]);
    }
    libvlc_instance_t* inst = libvlc_new(static_cast<int>(engineArgs.size()), engineArgs.data());
    instance.store(inst);
    // An instance the engine refused leaves the player without media player;
    // there is nothing to log for then either.
    if (inst != nullptr) {
        // Gets the unfiltered argv, because the logging options dropped above are the ones it
        // reads.
        initLogger(argc, argv, inst);
        priv->mediaPlayer.store(libvlc_media_player_new(inst));
    }
    bus->SubScribe(send_person_token, this, &CTolvanPlayer::onRecvMsg);
    if (libvlc_media_player_t* mp = priv->mediaPlayer.load()) libvlc_audio_set_volume(mp, 50);
    // Registrations add up: with two players alive, one notification is published twice, and each
    // publication calls onRecvMsg on both.
    InitCenter();
}

// Takes no arguments and therefore never calls initLogger; a log sink installed for another player
// stays as it is.
CTolvanPlayer::CTolvanPlayer() : priv(new CTolvanPlayerPrivate) {
    libvlc_instance_t* inst = libvlc_new(0, nullptr);
    instance.store(inst);
    if (inst != nullptr) priv->mediaPlayer.store(libvlc_media_player_new(inst));
    bus->SubScribe(send_person_token, this, &CTolvanPlayer::onRecvMsg);
    if (libvlc_media_player_t* mp = priv->mediaPlayer.load()) libvlc_audio_set_volume(mp, 50);
    InitCenter();
}

// The order matters. The log callback goes while the instance still exists, the player is stopped
// before its release, and priv is deleted last because the steps before it, and events raised
// during the stop, still use it.
CTolvanPlayer::~CTolvanPlayer() {
    deinitLogger();
    DeinitCenter();
    // Taking the pointer out with exchange keeps an instance already given up by Destory() from
    // being released a second time.
    if (libvlc_instance_t* inst = instance.exchange(nullptr)) libvlc_release(inst);
    if (libvlc_media_player_t* mp = priv->mediaPlayer.load()) {
        libvlc_media_player_stop(mp);
        priv->mediaPlayer.store(nullptr);
        libvlc_media_player_release(mp);
    }
    if (priv->media != nullptr) {
        libvlc_media_release(priv->media);
        priv->media = nullptr;
    }
    // Removes every player's subscription, and waits for a running delivery.
    bus->UnSubScribe(send_person_token);
    RemoveEventCallback();
    {
        std::lock_guard<std::mutex> g(priv->sourceErrorLock);
        // Freeing a null pointer does nothing, so no test is needed for a player that never had a
        // source error.
        std::free(priv->sourceErrorMsg);
        priv->sourceErrorMsg = nullptr;
    }
    delete priv;
    priv = nullptr;
}

// The view is not remembered here: without a media player the call has no effect, yet it still
// returns 0.
int CTolvanPlayer::SetHWND(void* view) {
    if (libvlc_media_player_t* mp = priv->mediaPlayer.load()) libvlc_media_player_set_nsobject(mp, view);
    return 0;
}

int CTolvanPlayer::OpenLocal(const char* path, bool hardwareDecoding, bool dolbyP5) {
    return open(path, hardwareDecoding, dolbyP5, true);
}

int CTolvanPlayer::OpenRemote(const char* location, bool hardwareDecoding, bool dolbyP5) {
    return open(location, hardwareDecoding, dolbyP5, false);
}

// Tears down the previous media first, then builds the new one and hands it to the player.
// Playback does not start here; that takes Play().
int CTolvanPlayer::open(const char* location, bool hardwareDecoding, bool dolbyP5, bool local) {
    if (location == nullptr) return -1;
    const int noMedia = local ? -2 : -1;
    // These resets come before every later failure exit, so GetTime() reads 0 after a failed open
    // too, provided there is a media player.
    lastBufferingClock.store(0, std::memory_order_relaxed);
    priv->lastTimeMs.store(0, std::memory_order_relaxed);
    priv->stopRequested.store(false, std::memory_order_relaxed);
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    libvlc_instance_t* inst = instance.load();
    if (priv->media != nullptr) {
        // Its stop is stored silently: stopRequested is clear.
        if (mp != nullptr) libvlc_media_player_stop(mp);
        libvlc_media_release(priv->media);
        priv->media = nullptr;
    }
    // Tested only after the cleanup, so an open after Destory() still releases the old media
    // before failing with -2 (local) or -1 (remote).
    if (mp == nullptr || inst == nullptr) return noMedia;

    libvlc_media_t* media = local ? libvlc_media_new_path(inst, location) : libvlc_media_new_location(inst, location);
    if (media == nullptr) return noMedia;
    libvlc_media_player_set_dolby_p5_mode(mp, dolbyP5);

    libvlc_event_manager_t* em = libvlc_media_player_event_manager(mp);
    if (em == nullptr) {
        // priv does not own this media yet, so nothing else would release it on this path.
        libvlc_media_release(media);
        return local ? -3 : -1;
    }
    // The event manager belongs to the media player, which outlives each media. Attaching again on
    // a second open would deliver every event twice.
    if (!listenersAttached) {
        listenersAttached = true;
        for (libvlc_event_type_t type :
             {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerPaused, libvlc_MediaPlayerEncounteredError,
              libvlc_MediaPlayerEndReached, libvlc_MediaPlayerStopped, libvlc_MediaPlayerOpening,
              libvlc_MediaPlayerBuffering, libvlc_MediaPlayerESAdded}) {
            libvlc_event_attach(em, type, HandleMediaInstaceStateChanged, this);
        }
        libvlc_event_attach(em, libvlc_MediaPlayerTimeChanged, HandleMediaTimeChanged, this);
        libvlc_event_attach(em, libvlc_MediaPlayerSourceError, HandleMediaInstaceStateChanged, this);
    }

    // Options have to be on the media before playback starts, since the engine reads them when it
    // opens the input. The caching values are milliseconds: 5 seconds for local files, 1.5 for
    // remote ones.
    libvlc_media_add_option(media, hardwareDecoding ? ":avcodec-hw=any" : ":avcodec-hw=none");
    libvlc_media_add_option(media, local ? ":file-caching=5000" : ":network-caching=1500");
    // priv keeps the creation reference until the next open or the destructor; the engine's player
    // holds its own.
    priv->media = media;
    libvlc_media_player_set_media(mp, media);
    // Returns before parsing is done, so GetDuration() may still give 0 right after a successful
    // open.
    libvlc_media_parse_async(media);
    return 0;
}

int CTolvanPlayer::Play() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return 0;
    libvlc_media_player_play(mp);
    // The engine allocates the returned text, so it must go back through libvlc_free. Null means
    // no ratio is forced, and setting null keeps the default.
    if (char* ratio = libvlc_video_get_aspect_ratio(mp)) {
        libvlc_free(ratio);
    } else {
        libvlc_video_set_aspect_ratio(mp, nullptr);
    }
    return 0;
}

int CTolvanPlayer::Pause() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return 0;
    libvlc_media_player_pause(mp);
    // Lets GetState() show the pause without waiting for the engine's event.
    state.store(PLAYER_STATE_PAUSED, std::memory_order_relaxed);
    return 0;
}

int CTolvanPlayer::Stop() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return 0;
    // Must be set before the stop: "stopped" is raised inside that call, and with the flag clear
    // it would be stored without a report.
    priv->stopRequested.store(true, std::memory_order_relaxed);
    libvlc_media_player_stop(mp);
    return 0;
}

// Can be repeated, since both pointers are null after the first call. The media, the bus
// subscription and the callback remain until the destructor.
int CTolvanPlayer::Destory() {
    priv->stopRequested.store(true, std::memory_order_relaxed);
    if (libvlc_instance_t* inst = instance.exchange(nullptr)) libvlc_release(inst);
    if (libvlc_media_player_t* mp = priv->mediaPlayer.load()) {
        libvlc_media_player_stop(mp);
        priv->mediaPlayer.store(nullptr);
        libvlc_media_player_release(mp);
    }
    return 0;
}

// 0.99 seeks, while 1.0 or more stops. Values below 0 go to the engine unchanged.
int CTolvanPlayer::SetPosition(float position) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return -1;
    if (position >= 1.0f) {
        // An end seek; its stop is stored without a report.
        libvlc_media_player_stop(mp);
    } else {
        libvlc_media_player_set_position(mp, position);
    }
    return 0;
}

float CTolvanPlayer::GetPosition() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    return mp != nullptr ? libvlc_media_player_get_position(mp) : -1.0f;
}

int CTolvanPlayer::SetTime(int64_t ms) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return -1;
    libvlc_media_player_set_time(mp, ms);
    return 0;
}

// Does not ask the engine: after SetTime(30000) the old value is returned until the next time
// event arrives.
int CTolvanPlayer::GetTime() {
    if (priv->mediaPlayer.load() == nullptr) return -1;
    return priv->lastTimeMs.load(std::memory_order_relaxed);
}

int CTolvanPlayer::SetVolume(int volume) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return -1;
    libvlc_audio_set_volume(mp, volume);
    return 0;
}

int CTolvanPlayer::GetVolume() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    return mp != nullptr ? libvlc_audio_get_volume(mp) : -1;
}

// Passes on the engine's own result, unlike SetTime() and SetVolume(), which return 0 whenever a
// media player exists.
int CTolvanPlayer::SetRate(float rate) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    return mp != nullptr ? libvlc_media_player_set_rate(mp, rate) : -1;
}

float CTolvanPlayer::GetRate() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    return mp != nullptr ? libvlc_media_player_get_rate(mp) : -1.0f;
}

// Reads the media rather than the player, so it still answers after Destory(). The engine's -1 for
// an unknown length becomes 0.
int CTolvanPlayer::GetDuration() {
    if (priv->media == nullptr) return 0;
    const libvlc_time_t duration = libvlc_media_get_duration(priv->media);
    return duration > 0 ? static_cast<int>(duration) : 0;
}
