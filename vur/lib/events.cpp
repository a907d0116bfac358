// Event manager and the event-name table.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace {
// Number of libvlc_event_send calls now running on this thread. It is a count and not a flag
// because a listener may send another event: the depth then goes 1, 2, 1, 0, and the inner return
// leaves the outer delivery still marked. Being per thread, it needs no lock.
thread_local int t_delivery_depth = 0;

struct EventName {
    int type;
    const char *name;
};

/* Sorted by type: looked up by binary search. The event types the system
 * adds are deliberately absent, except the first-render row at the end. */
const EventName kEventNames[] = {
    {0, "MediaMetaChanged"},
    {1, "MediaSubItemAdded"},
    {2, "MediaDurationChanged"},
    {3, "MediaParsedChanged"},
    {4, "MediaFreed"},
    {5, "MediaStateChanged"},
    {6, "MediaSubItemTreeAdded"},
    {0x100, "MediaPlayerMediaChanged"},
    {0x101, "MediaPlayerNothingSpecial"},
    {0x102, "MediaPlayerOpening"},
    {0x103, "MediaPlayerBuffering"},
    {0x104, "MediaPlayerPlaying"},
    {0x105, "MediaPlayerPaused"},
    {0x106, "MediaPlayerStopped"},
    {0x107, "MediaPlayerForward"},
    {0x108, "MediaPlayerBackward"},
    {0x109, "MediaPlayerEndReached"},
    {0x10a, "MediaPlayerEncounteredError"},
    {0x10b, "MediaPlayerTimeChanged"},
    {0x10c, "MediaPlayerPositionChanged"},
    {0x10d, "MediaPlayerSeekableChanged"},
    {0x10e, "MediaPlayerPausableChanged"},
    {0x10f, "MediaPlayerTitleChanged"},
    {0x110, "MediaPlayerSnapshotTaken"},
    {0x111, "MediaPlayerLengthChanged"},
    {0x112, "MediaPlayerVout"},
    {0x113, "MediaPlayerScrambledChanged"},
    {0x114, "MediaPlayerESAdded"},
    {0x115, "MediaPlayerESDeleted"},
    {0x116, "MediaPlayerESSelected"},
    {0x117, "MediaPlayerCorked"},
    {0x118, "MediaPlayerUncorked"},
    {0x119, "MediaPlayerMuted"},
    {0x11a, "MediaPlayerUnmuted"},
    {0x11b, "MediaPlayerAudioVolume"},
    {0x11c, "MediaPlayerAudioDevice"},
    {0x11d, "MediaPlayerChapterChanged"},
    {0x200, "MediaListItemAdded"},
    {0x201, "MediaListWillAddItem"},
    {0x202, "MediaListItemDeleted"},
    {0x203, "MediaListWillDeleteItem"},
    {0x204, "MediaListEndReached"},
    {0x300, "MediaListViewItemAdded"},
    {0x301, "MediaListViewWillAddItem"},
    {0x302, "MediaListViewItemDeleted"},
    {0x303, "MediaListViewWillDeleteItem"},
    {0x400, "MediaListPlayerPlayed"},
    {0x401, "MediaListPlayerNextItemSet"},
    {0x402, "MediaListPlayerStopped"},
    {0x500, "MediaDiscovererStarted"},
    {0x501, "MediaDiscovererEnded"},
    {0x600, "VlmMediaAdded"},
    {0x601, "VlmMediaRemoved"},
    {0x602, "VlmMediaChanged"},
    {0x603, "VlmMediaInstanceStarted"},
    {0x604, "VlmMediaInstanceStopped"},
    {0x605, "VlmMediaInstanceStatusInit"},
    {0x606, "VlmMediaInstanceStatusOpening"},
    {0x607, "VlmMediaInstanceStatusPlaying"},
    {0x608, "VlmMediaInstanceStatusPause"},
    {0x609, "VlmMediaInstanceStatusEnd"},
    {0x60a, "VlmMediaInstanceStatusError"},
    {1548, "MediaPlayerVideoFirstRender"},
};
} // namespace

bool vur_in_event_delivery(void) { return t_delivery_depth > 0; }

// The caller owns the result and ends it with libvlc_event_manager_destroy; NULL means memory ran
// out. obj is kept as a bare pointer and stamped on each event sent.
libvlc_event_manager_t *libvlc_event_manager_new(void *obj)
{
    auto *em = new (std::nothrow) libvlc_event_manager_t;
    if (em != nullptr)
        em->p_obj = obj;
    return em;
}

// The lock dies with the manager, so no thread may still be sending, attaching or detaching here.
// NULL does nothing.
void libvlc_event_manager_destroy(libvlc_event_manager_t *em) { delete em; }

// The lock stays held while the listeners run, so a listener must not wait for another thread that
// needs this manager.
void libvlc_event_send(libvlc_event_manager_t *em, libvlc_event_t *event)
{
    event->p_obj = em->p_obj;
    t_delivery_depth++;
    {
        std::lock_guard<std::recursive_mutex> guard(em->lock);
        /* Index loop: a listener may detach itself or others meanwhile. */
        for (size_t i = 0; i < em->listeners.size(); i++) {
            // A copy, because the callback may attach or detach and so move or erase the vector's
            // elements. The size is read again on each pass: a listener attached during the
            // delivery is reached by this same event if its type matches.
            vur_listener l = em->listeners[i];
            if (l.type == event->type)
                l.cb(event, l.data);
        }
    }
    t_delivery_depth--;
}

// Duplicates are kept: the same triple attached twice is called twice per event and needs two
// detaches.
extern "C" int libvlc_event_attach(libvlc_event_manager_t *em, libvlc_event_type_t type,
                                   libvlc_callback_t cb, void *data)
{
    try {
        std::lock_guard<std::recursive_mutex> guard(em->lock);
        em->listeners.push_back({type, cb, data});
    } catch (const std::bad_alloc &) {
        // The exception must not cross the C interface; the failed push_back leaves the list as it
        // was.
        return ENOMEM;
    }
    return 0;
}

// Removes the first exact match of type, callback and data; no match is silently ignored. From
// another thread this waits for a running delivery to end, while a listener on the delivering
// thread gets through at once.
extern "C" void libvlc_event_detach(libvlc_event_manager_t *em, libvlc_event_type_t type,
                                    libvlc_callback_t cb, void *data)
{
    std::lock_guard<std::recursive_mutex> guard(em->lock);
    for (auto it = em->listeners.begin(); it != em->listeners.end(); ++it) {
        if (it->type == type && it->cb == cb && it->data == data) {
            em->listeners.erase(it);
            return;
        }
    }
}

extern "C" const char *libvlc_event_type_name(libvlc_event_type_t type)
{
    // Finds the first row whose type is not below the wanted one, which need not be equal: 1547
    // lands on the 1548 row and 0x700 on the end, and both give "Unknown Event".
    auto it = std::lower_bound(std::begin(kEventNames), std::end(kEventNames), type,
                               [](const EventName &e, int t) { return e.type < t; });
    if (it == std::end(kEventNames) || it->type != type)
        return "Unknown Event";
    return it->name;
}
