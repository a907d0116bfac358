// Media descriptors: items, parsing, statistics, tracks and cookie jars.
#include "internal.h"
#include "layer_hooks.h"
#include "location_check.h"

#include <vlc_url.h>
#include <vlc_es.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

/* ---------------------------------------------------------------- cookie jars */

namespace {
// Jars created and not yet destroyed. Atomic because jars are made and dropped without a common
// lock.
std::atomic<long> g_live_jars{0};
}

vur_cookie_jar *vur_cookie_jar_new(void)
{
    vlc_http_cookie_jar_t *core = vlc_http_cookies_new();
    if (core == nullptr)
        return nullptr;
    // The core jar exists already, so a failed allocation here has to destroy it before returning.
    auto *jar = new (std::nothrow) vur_cookie_jar;
    if (jar == nullptr) {
        vlc_http_cookies_destroy(core);
        return nullptr;
    }
    jar->jar = core;
    g_live_jars.fetch_add(1);
    return jar;
}

vur_cookie_jar *vur_cookie_jar_hold(vur_cookie_jar *jar)
{
    // Relaxed order is enough: the caller already has a reference or holds the lock that protects
    // one, so the count cannot reach zero meanwhile.
    jar->refs.fetch_add(1, std::memory_order_relaxed);
    return jar;
}

void vur_cookie_jar_release(vur_cookie_jar *jar)
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes what other holders did to the jar visible before it is
    // destroyed. A null jar is accepted, which lets callers pass a media's jar without a test.
    if (jar == nullptr || jar->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    vlc_http_cookies_destroy(jar->jar);
    delete jar;
    g_live_jars.fetch_sub(1);
}

extern "C" long vur_cookie_jar_live_count(void) { return g_live_jars.load(); }

// Reading the pointer and adding the reference happen under one lock; otherwise
// libvlc_media_cookie_jar_clear could swap and free the jar between the two. Returns null for a
// media without a jar; the caller releases a non-null result.
vur_cookie_jar *vur_media_hold_cookie_jar(libvlc_media_t *md)
{
    vlc_mutex_lock(&md->parsed_lock);
    vur_cookie_jar *jar = md->p_cookie_jar ? vur_cookie_jar_hold(md->p_cookie_jar) : nullptr;
    vlc_mutex_unlock(&md->parsed_lock);
    return jar;
}

extern "C" int libvlc_media_cookie_jar_store(libvlc_media_t *md, const char *cookie,
                                             const char *host, const char *path)
{
    vlc_mutex_lock(&md->parsed_lock);
    // The jar is created with the first stored cookie, so a media that never stores one has none.
    if (md->p_cookie_jar == nullptr)
        md->p_cookie_jar = vur_cookie_jar_new();
    vur_cookie_jar *jar = md->p_cookie_jar ? vur_cookie_jar_hold(md->p_cookie_jar) : nullptr;
    vlc_mutex_unlock(&md->parsed_lock);
    if (jar == nullptr)
        return -1;
    // Stores outside parsed_lock on a reference of its own. If the media's jar is cleared at this
    // moment, the cookie lands in the old jar, which stays valid until the release below.
    bool ok = vlc_http_cookies_store(jar->jar, cookie, host, path);
    vur_cookie_jar_release(jar);
    return ok ? 0 : -1;
}

extern "C" void libvlc_media_cookie_jar_clear(libvlc_media_t *md)
{
    /* The core cannot empty a jar: swap in a fresh one. Inputs that started
     * with the old jar keep it until their close has ended. */
    vlc_mutex_lock(&md->parsed_lock);
    vur_cookie_jar *old = md->p_cookie_jar;
    // A media without a jar stays without one. If the new jar cannot be allocated the pointer
    // becomes null, and the next store creates a jar.
    if (old != nullptr)
        md->p_cookie_jar = vur_cookie_jar_new();
    vlc_mutex_unlock(&md->parsed_lock);
    vur_cookie_jar_release(old);
}

/* ---------------------------------------------------------------- item events */

namespace {

/* Parses still running in the engine's preparser thread. exit() runs the
 * process's exit handlers and then every library's static destructors while
 * that thread goes on: a meta reader still inside libtag then runs on
 * destroyed objects and the process dies by SIGSEGV instead of leaving with
 * its status. So exit first waits a while for pending parses; if one is
 * still running then, the process leaves at once with the status exit was
 * given, without running the destructors under that thread.
 *
 * The state is never destroyed: the preparser thread ends its parse through
 * it while exit runs. */
struct PendingParses {
    // Guards count. It is taken while a media's parsed_lock is held, so code holding it must not
    // take a parsed_lock.
    std::mutex lock;
    std::condition_variable done;
    // Number of media with parse_pending set, not of requests.
    int count = 0;
};

PendingParses &pending_parses()
{
    static PendingParses *const p = new PendingParses;
    return *p;
}

constexpr std::chrono::seconds kExitParseWait{5};

/* Registered with on_exit when the first parse starts, after the engine has
 * loaded its modules (and the libraries they use), so that it runs before
 * their destructors. */
void finish_pending_parses_at_exit(int status, void *)
{
    PendingParses &p = pending_parses();
    std::unique_lock<std::mutex> lock(p.lock);
    // wait_for returns the predicate's value: true as soon as count is 0, and then the normal exit
    // goes on. False means that a parse was still pending after the full wait.
    if (p.done.wait_for(lock, kExitParseWait, [&p] { return p.count == 0; }))
        return;
    lock.unlock();
    // _exit does not flush stdio, so buffered output would be lost without this call.
    std::fflush(nullptr);
    _exit(status);
}

/* Both with md->parsed_lock held. */
void parse_pending_begin(libvlc_media_t *md)
{
    static std::once_flag hook_once;
    // Registered once per process, however many media are parsed. on_exit passes the exit status
    // to its handler, which atexit does not, and the handler needs it for _exit.
    std::call_once(hook_once, [] { on_exit(finish_pending_parses_at_exit, nullptr); });
    // The flag lets one media add at most one to the count, so a repeated begin cannot leave a
    // remainder that no end takes away.
    if (md->parse_pending)
        return;
    md->parse_pending = true;
    PendingParses &p = pending_parses();
    std::lock_guard<std::mutex> lock(p.lock);
    p.count++;
}

void parse_pending_end(libvlc_media_t *md)
{
    // An end can arrive from a parse event, a failed request or the media's release. The first one
    // clears the flag and the others do nothing, so the count cannot fall below zero.
    if (!md->parse_pending)
        return;
    md->parse_pending = false;
    PendingParses &p = pending_parses();
    std::lock_guard<std::mutex> lock(p.lock);
    // The waiter's predicate is true at zero alone, so other decrements need no wake-up.
    if (--p.count == 0)
        p.done.notify_all();
}

// Single place where a parse result reaches the media: it ends the pending count, wakes waiters,
// stores the status and tells the listeners. The item's events and the refusal in media_parse both
// come through here.
void send_parsed_changed(libvlc_media_t *md, libvlc_media_parsed_status_t status)
{
    vlc_mutex_lock(&md->parsed_lock);
    // Comes before the comparison, so a result that repeats the stored status still ends the
    // pending parse.
    parse_pending_end(md);
    // The engine can report one result through two events, preparse ended and preparsed changed.
    // The second finds its status already stored and sends nothing.
    if (md->parsed_status == status) {
        vlc_mutex_unlock(&md->parsed_lock);
        return;
    }
    // Waiters in media_parse test is_parsed and not the status, so the flag has to be set before
    // they can leave their loop.
    if (!md->is_parsed) {
        md->is_parsed = true;
        vlc_cond_broadcast(&md->parsed_cond);
    }
    md->parsed_status = status;
    // A skipped parse may be asked for again. After the other results the flag stays set and
    // media_parse turns further requests down.
    if (status == libvlc_media_parsed_status_skipped)
        md->has_asked_preparse = false;
    vlc_mutex_unlock(&md->parsed_lock);

    // Sent after the unlock: a listener that asks for the parsed status takes parsed_lock itself
    // and would otherwise block on its own thread.
    vur_send_event(md->event_manager, libvlc_MediaParsedChanged, [&](libvlc_event_t &e) {
        e.u.media_parsed_changed.new_status = status;
    });
}

// data is the plain media pointer given at attach time, without a reference, so
// libvlc_media_release has to detach this callback before it deletes the media.
void on_meta_changed(const vlc_event_t *ev, void *data)
{
    auto *md = static_cast<libvlc_media_t *>(data);
    vur_send_event(md->event_manager, libvlc_MediaMetaChanged, [&](libvlc_event_t &e) {
        e.u.media_meta_changed.meta_type = ev->u.input_item_meta_changed.meta_type;
    });
}

void on_duration_changed(const vlc_event_t *ev, void *data)
{
    auto *md = static_cast<libvlc_media_t *>(data);
    // The core counts in microseconds and the event in milliseconds, rounded to the nearest: 1499
    // gives 1 and 1500 gives 2.
    vur_send_event(md->event_manager, libvlc_MediaDurationChanged, [&](libvlc_event_t &e) {
        e.u.media_duration_changed.new_duration =
            (ev->u.input_item_duration_changed.new_duration + 500) / 1000;
    });
}

void on_preparse_ended(const vlc_event_t *ev, void *data)
{
    auto *md = static_cast<libvlc_media_t *>(data);
    libvlc_media_parsed_status_t status;
    switch (ev->u.input_item_preparse_ended.new_status) {
    case ITEM_PREPARSE_SKIPPED: status = libvlc_media_parsed_status_skipped; break;
    case ITEM_PREPARSE_FAILED: status = libvlc_media_parsed_status_failed; break;
    case ITEM_PREPARSE_TIMEOUT: status = libvlc_media_parsed_status_timeout; break;
    case ITEM_PREPARSE_DONE: status = libvlc_media_parsed_status_done; break;
    // Other values carry no result for the media and are not forwarded.
    default: return;
    }
    send_parsed_changed(md, status);
}

void on_preparsed_changed(const vlc_event_t *ev, void *data)
{
    // new_status is a set of bits, so the preparsed bit is tested by mask and not by equality.
    if (ev->u.input_item_preparsed_changed.new_status & ITEM_PREPARSED)
        send_parsed_changed(static_cast<libvlc_media_t *>(data), libvlc_media_parsed_status_done);
}

struct Observer {
    vlc_event_type_t type;
    vlc_event_callback_t cb;
};
// One table serves both the attach in libvlc_media_new_from_input_item and the detach in
// libvlc_media_release, so an entry added here is handled on both sides. The preparsed-changed
// event is left out because it has its own attach and detach pair.
const Observer kObservers[] = {
    {vlc_InputItemMetaChanged, on_meta_changed},
    {vlc_InputItemDurationChanged, on_duration_changed},
    {vlc_InputItemPreparseEnded, on_preparse_ended},
};

} // namespace

// The callback gets md without a reference, and libvlc_media_release does not detach it. Whoever
// attaches it must call vur_media_detach_preparsed_event before giving up the media.
void vur_media_attach_preparsed_event(libvlc_media_t *md)
{
    vlc_event_attach(&md->p_input_item->event_manager, vlc_InputItemPreparsedChanged,
                     on_preparsed_changed, md);
}

void vur_media_detach_preparsed_event(libvlc_media_t *md)
{
    vlc_event_detach(&md->p_input_item->event_manager, vlc_InputItemPreparsedChanged,
                     on_preparsed_changed, md);
}

/* ---------------------------------------------------------------- life cycle */

libvlc_media_t *libvlc_media_new_from_input_item(libvlc_instance_t *inst, input_item_t *item)
{
    if (item == nullptr) {
        libvlc_printerr("No input item given");
        return nullptr;
    }
    auto *md = new (std::nothrow) libvlc_media_t;
    // If only the event manager fails, md is deleted before its lock and condition are
    // initialised, so neither needs destroying. Deleting a null md is harmless.
    if (md == nullptr || (md->event_manager = libvlc_event_manager_new(md)) == nullptr) {
        delete md;
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    md->p_libvlc_instance = inst;
    md->p_input_item = item;
    vlc_mutex_init(&md->parsed_lock);
    vlc_cond_init(&md->parsed_cond);
    // The media takes its own reference and leaves the caller's alone, which is why
    // libvlc_media_new_location releases the item afterwards.
    input_item_Hold(item);
    // Attached after the lock, condition and event manager exist, since a callback may use them at
    // once.
    for (const Observer &o : kObservers)
        vlc_event_attach(&item->event_manager, o.type, o.cb, md);
    // The media uses its instance until it is freed; the matching release is the last step of
    // libvlc_media_release.
    libvlc_retain(inst);
    return md;
}

// The location is not checked here: a malformed one still gives a media, and the refusal comes
// when it is parsed or played. A duration of -1 means not known yet.
extern "C" libvlc_media_t *libvlc_media_new_location(libvlc_instance_t *inst, const char *mrl)
{
    input_item_t *item = input_item_NewExt(mrl, nullptr, -1, ITEM_TYPE_UNKNOWN, ITEM_NET_UNKNOWN);
    if (item == nullptr) {
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    libvlc_media_t *md = libvlc_media_new_from_input_item(inst, item);
    // Drops the reference from creation. With a media the item lives on through the media's hold;
    // after a failure this frees it.
    input_item_Release(item);
    return md;
}

extern "C" libvlc_media_t *libvlc_media_new_path(libvlc_instance_t *inst, const char *path)
{
    char *mrl = vlc_path2uri(path, nullptr);
    if (mrl == nullptr) {
        // vlc_path2uri reports its reason through errno, so errno has to be read before another
        // call can change it.
        libvlc_printerr("%s", vlc_strerror_c(errno));
        return nullptr;
    }
    libvlc_media_t *md = libvlc_media_new_location(inst, mrl);
    free(mrl);
    return md;
}

extern "C" void libvlc_media_retain(libvlc_media_t *md)
{
    md->i_refcount.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void libvlc_media_release(libvlc_media_t *md)
{
    // Null is accepted, which set_media in the player relies on when it had no media before.
    if (md == nullptr || md->i_refcount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    input_item_t *item = md->p_input_item;
    // Detached first, so that item events no longer reach a media that is being taken apart.
    for (const Observer &o : kObservers)
        vlc_event_detach(&item->event_manager, o.type, o.cb, md);
    // md is the same id that media_parse passed to libvlc_MetadataRequest, so this cancels this
    // media's own requests.
    libvlc_MetadataCancel(md->p_libvlc_instance->p_libvlc_int, md);
    vlc_mutex_lock(&md->parsed_lock);
    // With the observers gone, the end of a cancelled parse is no longer reported to this media.
    // Without this call the count would stay above zero and exit would wait its full five seconds.
    parse_pending_end(md);
    vlc_mutex_unlock(&md->parsed_lock);
    input_item_Release(item);
    /* Inputs started with the jar hold their own references. */
    vur_cookie_jar_release(md->p_cookie_jar);
    md->p_cookie_jar = nullptr;

    // Last event of the media, sent while the pointer in it and the event manager are still valid.
    // The count is already zero, so a listener cannot keep the media alive by retaining it.
    vur_send_event(md->event_manager, libvlc_MediaFreed, [&](libvlc_event_t &e) {
        e.u.media_freed.md = md;
    });
    libvlc_event_manager_destroy(md->event_manager);

    vlc_cond_destroy(&md->parsed_cond);
    vlc_mutex_destroy(&md->parsed_lock);
    // Copied out because md is deleted before the instance is released.
    libvlc_instance_t *inst = md->p_libvlc_instance;
    delete md;
    libvlc_release(inst);
}

extern "C" void libvlc_media_add_option_flag(libvlc_media_t *md, const char *opt, unsigned flags)
{
    input_item_AddOption(md->p_input_item, opt, flags);
}

extern "C" void libvlc_media_add_option(libvlc_media_t *md, const char *opt)
{
    // The unique flag keeps an option that the item already has from being added twice; the
    // trusted flag lets the caller set options that the core refuses from untrusted sources.
    libvlc_media_add_option_flag(md, opt, libvlc_media_option_unique | libvlc_media_option_trusted);
}

extern "C" char *libvlc_media_get_mrl(libvlc_media_t *md)
{
    // The text is a copy that the caller has to free.
    return input_item_GetURI(md->p_input_item);
}

extern "C" libvlc_event_manager_t *libvlc_media_event_manager(libvlc_media_t *md)
{
    return md->event_manager;
}

extern "C" libvlc_state_t libvlc_media_get_state(libvlc_media_t *md)
{
    return (libvlc_state_t)md->state.load();
}

void libvlc_media_set_state(libvlc_media_t *md, libvlc_state_t state)
{
    // Stored before the event goes out, so a listener that calls libvlc_media_get_state reads the
    // new state.
    md->state.store(state);
    vur_send_event(md->event_manager, libvlc_MediaStateChanged, [&](libvlc_event_t &e) {
        e.u.media_state_changed.new_state = state;
    });
}

/* ---------------------------------------------------------------- parsing */

namespace {
// Starts one parse of the media, and with async false waits for its result. A result is delivered
// through send_parsed_changed, from the item's events or from the refusal below.
int media_parse(libvlc_media_t *md, bool async, libvlc_media_parse_flag_t flags, int timeout)
{
    vlc_mutex_lock(&md->parsed_lock);
    // Test and set share one lock, so of two threads asking at the same time one goes on and the
    // other gets VLC_EGENERIC.
    bool needed = !md->has_asked_preparse;
    md->has_asked_preparse = true;
    // Cleared for a new request alone, so a synchronous caller waits for this parse and not for an
    // earlier result.
    if (needed)
        md->is_parsed = false;
    vlc_mutex_unlock(&md->parsed_lock);
    if (!needed)
        return VLC_EGENERIC;

    /* Parsing opens the location like an input: see location_check.h. */
    char *uri = input_item_GetURI(md->p_input_item);
    // A null URI needs no test of its own: vur_location_problem treats it as an empty location.
    const bool refused = vur_location_problem(uri) != nullptr;
    free(uri);
    if (refused) {
        // Reported like an engine failure, so listeners get their event although the engine was
        // never asked.
        send_parsed_changed(md, libvlc_media_parsed_status_failed);
        return VLC_EGENERIC;
    }

    libvlc_int_t *core = md->p_libvlc_instance->p_libvlc_int;
    /* Every parse request starts the source-error protocol afresh, as an
     * input does (the variables are the instance's). */
    vur_source_errors_reset(core);
    // Local scope is always included and the flags widen it. Both flags together give local,
    // network and interaction.
    int scope = META_REQUEST_OPTION_SCOPE_LOCAL;
    if (flags & libvlc_media_parse_network)
        scope |= META_REQUEST_OPTION_SCOPE_NETWORK;
    if (flags & libvlc_media_do_interact)
        scope |= META_REQUEST_OPTION_DO_INTERACT;
    vlc_mutex_lock(&md->parsed_lock);
    // Counted before the request, because the preparser may finish before libvlc_MetadataRequest
    // returns. Counted afterwards, such a parse would stay pending with no event left to end it.
    parse_pending_begin(md);
    vlc_mutex_unlock(&md->parsed_lock);
    int ret = libvlc_MetadataRequest(core, md->p_input_item,
                                     (input_item_meta_request_option_t)scope, timeout, md);
    // A request that was not accepted brings no event, so its pending count is taken back here.
    if (ret != VLC_SUCCESS) {
        vlc_mutex_lock(&md->parsed_lock);
        parse_pending_end(md);
        vlc_mutex_unlock(&md->parsed_lock);
        return ret;
    }
    // The network flag wins over the local one: with both set the scope is any. The outcome of the
    // art request does not change the return value.
    if (flags & (libvlc_media_fetch_local | libvlc_media_fetch_network)) {
        int art = (flags & libvlc_media_fetch_network) ? META_REQUEST_OPTION_SCOPE_ANY
                                                        : META_REQUEST_OPTION_SCOPE_LOCAL;
        libvlc_ArtRequest(core, md->p_input_item, (input_item_meta_request_option_t)art);
    }
    if (!async) {
        vlc_mutex_lock(&md->parsed_lock);
        // The loop covers spurious wake-ups and a result that arrived before the wait began.
        while (!md->is_parsed)
            vlc_cond_wait(&md->parsed_cond, &md->parsed_lock);
        vlc_mutex_unlock(&md->parsed_lock);
    }
    return VLC_SUCCESS;
}
} // namespace

extern "C" void libvlc_media_parse_async(libvlc_media_t *md)
{
    media_parse(md, true, libvlc_media_fetch_local, -1);
}

extern "C" int libvlc_media_parse_with_options(libvlc_media_t *md, libvlc_media_parse_flag_t flags,
                                               int timeout)
{
    // So -1 stands for three cases: a parse already asked for, a refused location and a request
    // the engine did not accept.
    return media_parse(md, true, flags, timeout) == VLC_SUCCESS ? 0 : -1;
}

extern "C" libvlc_media_parsed_status_t libvlc_media_get_parsed_status(libvlc_media_t *md)
{
    vlc_mutex_lock(&md->parsed_lock);
    libvlc_media_parsed_status_t status = md->parsed_status;
    vlc_mutex_unlock(&md->parsed_lock);
    return status;
}

extern "C" libvlc_time_t libvlc_media_get_duration(libvlc_media_t *md)
{
    libvlc_int_t *core = md->p_libvlc_instance->p_libvlc_int;
    if (md->p_input_item == nullptr) {
        libvlc_printerr("No input item");
        vur_dbg(core, "No input item");
        return -1;
    }
    // Without a finished parse the duration is not known, so -1 is returned and no probe is
    // started.
    if (!input_item_IsPreparsed(md->p_input_item)) {
        vur_dbg(core, "input_item_IsPreparsed");
        return -1;
    }
    int64_t duration = input_item_GetDuration(md->p_input_item);
    // True from 500 microseconds up, so the rounded result is at least 1 ms: 500 gives 1. With
    // 499, 0 or -1 the sum stays below 1000 and the probe below is asked instead.
    if (duration + 500 >= 1000) {
        libvlc_time_t ms = (duration + 500) / 1000;
        char *uri = input_item_GetURI(md->p_input_item);
        vur_dbg(core, "mrl = %s, vurDuration = %d", uri ? uri : "", (int)ms);
        free(uri);
        return ms;
    }
    return vur_media_probe_duration(md);
}

/* ---------------------------------------------------------------- stats, tracks */

extern "C" int libvlc_media_get_stats(libvlc_media_t *md, libvlc_media_stats_t *s)
{
    input_item_t *item = md->p_input_item;
    if (item == nullptr)
        return false;
    vlc_mutex_lock(&item->lock);
    input_stats_t *st = item->p_stats;
    // The item has no statistics yet. s is left untouched, so callers must look at the return
    // value before reading it.
    if (st == nullptr) {
        vlc_mutex_unlock(&item->lock);
        return false;
    }
    // Taken inside the item's lock, which keeps st attached to the item during the copy. Both
    // locks stay held so that the values belong together.
    vlc_mutex_lock(&st->lock);
    s->i_read_bytes = (int)st->i_read_bytes;
    s->f_input_bitrate = st->f_input_bitrate;
    s->i_demux_read_bytes = (int)st->i_demux_read_bytes;
    s->f_demux_bitrate = st->f_demux_bitrate;
    s->i_demux_corrupted = (int)st->i_demux_corrupted;
    s->i_demux_discontinuity = (int)st->i_demux_discontinuity;
    s->i_decoded_video = (int)st->i_decoded_video;
    s->i_decoded_audio = (int)st->i_decoded_audio;
    s->i_displayed_pictures = (int)st->i_displayed_pictures;
    s->i_lost_pictures = (int)st->i_lost_pictures;
    s->i_played_abuffers = (int)st->i_played_abuffers;
    s->i_lost_abuffers = (int)st->i_lost_abuffers;
    s->i_sent_packets = (int)st->i_sent_packets;
    s->i_sent_bytes = (int)st->i_sent_bytes;
    s->f_send_bitrate = st->f_send_bitrate;
    vlc_mutex_unlock(&st->lock);
    vlc_mutex_unlock(&item->lock);
    // Runs last and with both locks released, so what it writes to s stands over the copied
    // values.
    vur_statistics_fill_media_stats(md, s);
    return true;
}

extern "C" void libvlc_media_tracks_release(libvlc_media_track_t **tracks, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        libvlc_media_track_t *t = tracks[i];
        // Entries can be null when libvlc_media_tracks_get gives up halfway, since its array
        // starts zeroed.
        if (t == nullptr)
            continue;
        free(t->psz_language);
        free(t->psz_description);
        // The detail pointers share one union, so i_type decides which of them is freed. A track
        // of unknown type has no details.
        switch (t->i_type) {
        case libvlc_track_audio: free(t->audio); break;
        case libvlc_track_video: free(t->video); break;
        case libvlc_track_text:
            if (t->subtitle != nullptr)
                free(t->subtitle->psz_encoding);
            free(t->subtitle);
            break;
        default: break;
        }
        free(t);
    }
    free(tracks);
}

// Builds a deep copy of the item's track list under the item's lock, so the result stays valid
// when the list changes later. The caller hands it back to libvlc_media_tracks_release with the
// returned count.
extern "C" unsigned libvlc_media_tracks_get(libvlc_media_t *md, libvlc_media_track_t ***out)
{
    input_item_t *item = md->p_input_item;
    vlc_mutex_lock(&item->lock);
    const int count = item->i_es;
    if (count <= 0) {
        vlc_mutex_unlock(&item->lock);
        *out = nullptr;
        return 0;
    }
    auto **tracks = static_cast<libvlc_media_track_t **>(calloc(count, sizeof(libvlc_media_track_t *)));
    if (tracks == nullptr) {
        vlc_mutex_unlock(&item->lock);
        *out = nullptr;
        return 0;
    }
    for (int i = 0; i < count; i++) {
        const es_format_t *es = item->es[i];
        auto *t = static_cast<libvlc_media_track_t *>(calloc(1, sizeof(libvlc_media_track_t)));
        if (t == nullptr) {
            // The full count is passed although later entries are not filled: they are null and
            // get skipped.
            libvlc_media_tracks_release(tracks, count);
            vlc_mutex_unlock(&item->lock);
            *out = nullptr;
            return 0;
        }
        tracks[i] = t;
        t->i_codec = es->i_codec;
        t->i_original_fourcc = es->i_original_fourcc;
        t->i_id = es->i_id;
        t->i_profile = es->i_profile;
        t->i_level = es->i_level;
        t->i_bitrate = es->i_bitrate;
        t->psz_language = es->psz_language ? strdup(es->psz_language) : nullptr;
        t->psz_description = es->psz_description ? strdup(es->psz_description) : nullptr;
        switch (es->i_cat) {
        case VIDEO_ES:
            t->i_type = libvlc_track_video;
            // If the details cannot be allocated the track is still returned with its type and a
            // null pointer, so readers must test the pointer.
            t->video = static_cast<libvlc_video_track_t *>(calloc(1, sizeof(*t->video)));
            if (t->video != nullptr) {
                // The visible size, without the padding that the coded picture may have.
                t->video->i_height = es->video.i_visible_height;
                t->video->i_width = es->video.i_visible_width;
                t->video->i_sar_num = es->video.i_sar_num;
                t->video->i_sar_den = es->video.i_sar_den;
                // The rate is a fraction: 30000 over 1001 stands for about 29.97 frames per
                // second.
                t->video->i_frame_rate_num = es->video.i_frame_rate;
                t->video->i_frame_rate_den = es->video.i_frame_rate_base;
                t->video->i_orientation = (libvlc_video_orient_t)es->video.orientation;
                t->video->i_projection = (libvlc_video_projection_t)es->video.projection_mode;
                t->video->pose.f_yaw = es->video.pose.yaw;
                t->video->pose.f_pitch = es->video.pose.pitch;
                t->video->pose.f_roll = es->video.pose.roll;
                t->video->pose.f_field_of_view = es->video.pose.fov;
            }
            break;
        case AUDIO_ES:
            t->i_type = libvlc_track_audio;
            t->audio = static_cast<libvlc_audio_track_t *>(calloc(1, sizeof(*t->audio)));
            if (t->audio != nullptr) {
                t->audio->i_channels = es->audio.i_channels;
                t->audio->i_rate = es->audio.i_rate;
            }
            break;
        case SPU_ES:
            t->i_type = libvlc_track_text;
            t->subtitle = static_cast<libvlc_subtitle_track_t *>(calloc(1, sizeof(*t->subtitle)));
            if (t->subtitle != nullptr)
                t->subtitle->psz_encoding =
                    es->subs.psz_encoding ? strdup(es->subs.psz_encoding) : nullptr;
            break;
        default:
            t->i_type = libvlc_track_unknown;
            break;
        }
    }
    vlc_mutex_unlock(&item->lock);
    *out = tracks;
    return (unsigned)count;
}
