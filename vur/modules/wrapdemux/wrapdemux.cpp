// "tolvandemux": the demuxer that wraps the real one.
//
// It registers for every demux name that can be asked for, at a score above
// all stock demuxers, so the core opens it first for every byte-stream
// source of an input. It chooses the real demuxer (see rules.h), opens it
// with demux_New on a proxy of the input's stream and on its own es_out
// (es_out_wrap.h), and then forwards. What it adds on the way: track ids
// and subtitle-file marks in the input's track registry, selection of
// wanted tracks, read bytes of flagged blocks, the pre-position, and the
// demuxer-selection rules. Over the adaptive demuxer (HLS, DASH, Smooth
// Streaming) also: each batch of track adds is announced to the host
// ("AppleTrackLoadAllMsg", see PostTrackLoadAll), and a track that the
// stream re-creates keeps its track id and, for the chosen audio track, its
// selection (see es_out_wrap.h).
#include <dlfcn.h>
#include <vlc_common.h>
#include <vlc_plugin.h>
#include <vlc_demux.h>
#include <vlc_modules.h>
#include <vlc_stream.h>

#include "drop_feedback/demux_drop.h"
#include "es_out_wrap.h"
#include "ffmpeg_mode.h"
#include "rules.h"
#include "shortcuts.h"
#include "subtitle_charset.h"

#include "internal.h"
#include "track_registry/track_registry.h"

#include <vur/engine_ext.h>
#include <vur/stdout_line.h>

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* Created on every wrapper; an open that finds it up the parent chain is a
 * demuxer created under a wrapper (the inner one, or the segment demuxers
 * of an adaptive stream) and declines. Looked up with var_Type on each
 * object: var_Inherit would fall back on the configuration. */
const char kNestingVar[] = "tolvandemux-nested";

/* Pre-position writes at most this often (the layer reads it at each
 * statistics event, every 250 ms). */
const mtime_t kPrePositionInterval = CLOCK_FREQ / 10;

struct wrap_sys {
    demux_t *inner = nullptr;
    stream_t *proxy = nullptr;
    vur_wrap_es_out *es_out = nullptr;
    vur_track_registry *reg = nullptr;
    bool master = false;
    bool has_pre_var = false;
    mtime_t last_pre_write = 0;
    float last_pre = -1.f;
    vur_ffmpeg_mode *ffmpeg = nullptr; /* the inner demuxer is "avformat" */
    vur_subtitle_charset *charset = nullptr; /* a subtitle file's detected charset */
    bool subtitle_file = false; /* a slave opened as a subtitle file */
};

/* ---------------------------------------------------------------- proxy stream */

/* The inner demuxer gets this stream: demux_Delete deletes the stream it
 * was given, and the input's stream belongs to the input. */
ssize_t proxy_read(stream_t *s, void *buf, size_t len)
{
    return vlc_stream_ReadPartial(static_cast<stream_t *>(s->p_sys), buf, len);
}

int proxy_seek(stream_t *s, uint64_t offset)
{
    auto *source = static_cast<stream_t *>(s->p_sys);
    int ret = vlc_stream_Seek(source, offset);
    /* A source without a seek function fails as it always did; a failure of
     * the source's own seek is said on standard output. The failure goes
     * back to the demuxer: parsing on from a position the source never
     * reached would read the wrong bytes. */
    if (ret != VLC_SUCCESS && source->pf_seek != nullptr)
        vur::stdout_print("**** pf_seek 失败.\n");
    return ret;
}

int proxy_control(stream_t *s, int query, va_list args)
{
    return vlc_stream_vaControl(static_cast<stream_t *>(s->p_sys), query, args);
}

void proxy_destroy(stream_t *)
{
    /* The source stream stays with the input. */
}

stream_t *proxy_new(demux_t *d)
{
    stream_t *proxy = vlc_stream_CommonNew(VLC_OBJECT(d), proxy_destroy);
    if (proxy == nullptr)
        return nullptr;
    proxy->p_sys = d->s;
    proxy->pf_read = proxy_read;
    proxy->pf_seek = proxy_seek;
    proxy->pf_control = proxy_control;
    if (d->s->psz_url != nullptr)
        proxy->psz_url = strdup(d->s->psz_url);
    return proxy;
}

/* ---------------------------------------------------------------- pre-position */

/* Whether the stream is served by a module of this library (its control
 * function lives here). Only those know the buffered-size query: the stock
 * stream filters log every unknown query as an error. */
bool own_module_stream(stream_t *s)
{
    Dl_info mine, theirs;
    if (s == nullptr || s->pf_control == nullptr ||
        dladdr(reinterpret_cast<void *>(&own_module_stream), &mine) == 0 ||
        dladdr(reinterpret_cast<void *>(s->pf_control), &theirs) == 0)
        return false;
    return mine.dli_fbase == theirs.dli_fbase;
}

/* (position + buffered) / size; false (and 0) when the size is unknown. */
bool pre_position(demux_t *d, double *out)
{
    auto *sys = reinterpret_cast<wrap_sys *>(d->p_sys);
    *out = 0.;
    uint64_t size = 0;
    if (vlc_stream_GetSize(d->s, &size) != VLC_SUCCESS || size == 0)
        return false;
    uint64_t buffered = 0;
    /* Only a prefetching filter of ours answers; none of the stock ones does. */
    if (!own_module_stream(d->s) ||
        vlc_stream_Control(d->s, VUR_STREAM_GET_BUFFERED_SIZE, &buffered) != VLC_SUCCESS)
        buffered = 0;
    *out = (double)(vlc_stream_Tell(sys->proxy) + buffered) / (double)size;
    return true;
}

void update_pre_position(demux_t *d, bool force)
{
    auto *sys = reinterpret_cast<wrap_sys *>(d->p_sys);
    mtime_t now = mdate();
    if (!force && now - sys->last_pre_write < kPrePositionInterval)
        return;
    sys->last_pre_write = now;
    double pos;
    pre_position(d, &pos);
    float v = pos > 1. ? 1.f : pos < 0. ? 0.f : (float)pos;
    if (v != sys->last_pre) {
        sys->last_pre = v;
        var_SetFloat(d->p_input, "pre-position", v);
    }
}

/* ---------------------------------------------------------------- demux */

/* Writes a source error with the code -1 (no status) unless the source has
 * already written its own. */
void source_error_once(demux_t *d, const char *msg)
{
    libvlc_int_t *core = d->obj.libvlc;
    if (var_Type(core, "source-error") == 0 || var_GetBool(core, "source-error"))
        return;
    var_SetInteger(core, "source-error-code", -1);
    var_SetString(core, "source-error-msg", msg);
    var_SetBool(core, "source-error", true);
}

/* The master source ended without a single track, or with tracks but not a
 * single block of their data: nothing was played, so the input fails (the
 * core's error state) with a source error. */
int nothing_to_play(demux_t *d, const char *why)
{
    vur_warn(d, "end of the source: %s", why);
    source_error_once(d, why);
    return VLC_DEMUXER_EGENERIC;
}

/* A shortfall below this between the demuxer's time at its end and its
 * length is the usual slack of the last frame's duration. */
const mtime_t kEarlyEndSlack = CLOCK_FREQ;

/* The master source ended: when that is well before the length its demuxer
 * stated (a file cut short), the early end becomes a pending source error.
 * The layer reports it when the input ends, unless the end lies within
 * 3.25 s of the length. */
void check_early_end(demux_t *d, demux_t *inner)
{
    int64_t length = 0, time = 0;
    if (demux_Control(inner, DEMUX_GET_LENGTH, &length) != VLC_SUCCESS || length <= 0 ||
        demux_Control(inner, DEMUX_GET_TIME, &time) != VLC_SUCCESS || time <= 0 ||
        time + kEarlyEndSlack >= length)
        return;
    char msg[128];
    snprintf(msg, sizeof(msg), "the source ends at %.2f s of its %.2f s", (double)time / CLOCK_FREQ,
             (double)length / CLOCK_FREQ);
    vur_dbg(d, "%s", msg);
    source_error_once(d, msg);
}

/* All tracks of a batch are loaded: tell the host, 3 s later, on the main
 * queue. */
void announce_tracks_loaded()
{
    vur::stdout_print("******* 轨道加载完成.\n");
    PostTrackLoadAll();
}

/* ---------------------------------------------------------------- late subtitle files */

/* The core reads an input's slaves only after a master Demux() that did not
 * end, and never again once the master has ended: from then on it only
 * waits for the decoders to play out what was read ahead (up to the
 * caching, 5 s for the player's local files, so a short clip is often read
 * to its end before its first picture). A subtitle file added in that time,
 * or added just before the master's last read, is opened and its track
 * selected, but never read. The wrappers of an input share what they need
 * to catch that: whether the master has ended, and the subtitle files no
 * Demux() has reached yet. Such a file is read to its end at once by the
 * master's wrapper (the core still calls its Control() after the end, on
 * the same thread): each cue reaches the decoder with its own time and is
 * shown then. Files read by the core as usual are left alone, and the
 * master's end reaches the core as before. */
struct input_wrappers {
    unsigned count = 0;
    bool master_ended = false;
    std::vector<demux_t *> unread_subtitles;
};

/* Never destroyed: input threads still call the wrappers while the process
 * exits. std::mutex has no destructor to run. */
std::mutex g_inputs_lock;
/* Keyed by the input's track registry, which every wrapper of the input holds. */
std::map<const void *, input_wrappers> &g_inputs = *new std::map<const void *, input_wrappers>;

/* Far enough for every cue, and clear of an overflow when the subtitle
 * demuxer takes the subtitle delay off it. */
const int64_t kDrainDate = INT64_MAX / 4;
/* A subtitle demuxer sends all cues before the date in one call and ends at
 * the next; this bounds a demuxer that would never end. */
const int kMaxDrainCalls = 64;

void join_input(demux_t *d)
{
    auto *sys = reinterpret_cast<wrap_sys *>(d->p_sys);
    if (sys->reg == nullptr)
        return;
    std::lock_guard<std::mutex> g(g_inputs_lock);
    input_wrappers &in = g_inputs[sys->reg];
    ++in.count;
    if (sys->subtitle_file && !sys->master)
        in.unread_subtitles.push_back(d);
}

/* With g_inputs_lock held. */
void forget_unread(input_wrappers &in, demux_t *d)
{
    auto &list = in.unread_subtitles;
    list.erase(std::remove(list.begin(), list.end(), d), list.end());
}

void leave_input(demux_t *d)
{
    auto *sys = reinterpret_cast<wrap_sys *>(d->p_sys);
    if (sys->reg == nullptr)
        return;
    std::lock_guard<std::mutex> g(g_inputs_lock);
    auto it = g_inputs.find(sys->reg);
    if (it == g_inputs.end())
        return;
    forget_unread(it->second, d);
    if (--it->second.count == 0)
        g_inputs.erase(it);
}

/* A slave's Demux() has been called: the core reads it. */
void mark_read(demux_t *d)
{
    auto *sys = reinterpret_cast<wrap_sys *>(d->p_sys);
    if (!sys->subtitle_file || sys->master || sys->reg == nullptr)
        return;
    std::lock_guard<std::mutex> g(g_inputs_lock);
    auto it = g_inputs.find(sys->reg);
    if (it != g_inputs.end())
        forget_unread(it->second, d);
}

void set_master_ended(wrap_sys *sys, bool ended)
{
    if (sys->reg == nullptr)
        return;
    std::lock_guard<std::mutex> g(g_inputs_lock);
    auto it = g_inputs.find(sys->reg);
    if (it != g_inputs.end())
        it->second.master_ended = ended;
}

/* Whether one of the subtitle file's tracks is selected downstream: the
 * core selects the track of an added file after its open. */
bool has_selected_track(wrap_sys *sys)
{
    for (const auto &es : sys->es_out->categories) {
        bool selected = false;
        if (es_out_Control(sys->es_out->down, ES_OUT_GET_ES_STATE, es.first, &selected) == VLC_SUCCESS &&
            selected)
            return true;
    }
    return false;
}

int Demux(demux_t *d);

void drain_subtitle_file(demux_t *slave)
{
    auto *sys = reinterpret_cast<wrap_sys *>(slave->p_sys);
    vur_dbg(slave, "reading the subtitle file to its end: the clip's demuxer has ended");
    for (int i = 0; i < kMaxDrainCalls; ++i) {
        /* The subtitle demuxer forgets the date at each call. */
        demux_Control(sys->inner, DEMUX_SET_NEXT_DEMUX_TIME, kDrainDate);
        if (Demux(slave) != VLC_DEMUXER_SUCCESS)
            break;
    }
}

/* Master: once it has ended, reads the selected subtitle files that the
 * core has never read. */
void drain_unread_subtitles(wrap_sys *sys)
{
    if (sys->reg == nullptr)
        return;
    std::vector<demux_t *> unread;
    {
        std::lock_guard<std::mutex> g(g_inputs_lock);
        auto it = g_inputs.find(sys->reg);
        if (it == g_inputs.end() || !it->second.master_ended)
            return;
        unread = it->second.unread_subtitles;
    }
    /* Demux() takes each one read off the list. Only the input thread
     * opens, closes and calls the input's demuxers, so they live through
     * this. */
    for (demux_t *slave : unread)
        if (has_selected_track(reinterpret_cast<wrap_sys *>(slave->p_sys)))
            drain_subtitle_file(slave);
}

/* ---------------------------------------------------------------- demux */

int Demux(demux_t *d)
{
    auto *sys = reinterpret_cast<wrap_sys *>(d->p_sys);
    demux_t *inner = sys->inner;
    mark_read(d);
    /* The adaptive demuxer adds the ESs of all its streams from within its
     * demux calls (and its open), so one call is one batch here. The
     * module's own batches, one per stream and command queue, cannot be
     * seen from outside it: when audio and video come in separate streams
     * (DASH adaptation sets, HLS alternative renditions) and both add their
     * tracks in the same call, that is two batches inside the module and
     * one here, announced once. */
    const bool adaptive = sys->es_out->adaptive;
    if (adaptive)
        vur_wrap_es_out_begin_batch(sys->es_out);
    int ret = inner->pf_demux != nullptr ? inner->pf_demux(inner) : VLC_DEMUXER_SUCCESS;
    const unsigned batch_adds = adaptive ? vur_wrap_es_out_end_batch(sys->es_out) : 0;
    if (ret == VLC_DEMUXER_EOF && sys->master) {
        if (sys->es_out->added == 0)
            ret = nothing_to_play(d, "no playable stream");
        else if (sys->es_out->sent == 0)
            ret = nothing_to_play(d, "no media data after the headers");
    }
    if (ret == VLC_DEMUXER_EGENERIC)
        vur_dbg(d, "demuxer egeneric");
    d->info = inner->info;
    /* ESs are selected only once the open has ended: during it the es_out
     * ignores selection. This is also where a re-created audio track that
     * the user had chosen is selected again, after the adaptive demuxer's
     * own selection of the batch. */
    vur_wrap_es_out_select_wanted(sys->es_out);
    if (batch_adds > 0)
        announce_tracks_loaded();
    if (sys->master && sys->has_pre_var)
        update_pre_position(d, ret != VLC_DEMUXER_SUCCESS);
    if (sys->ffmpeg != nullptr && ret == VLC_DEMUXER_EOF) {
        int64_t length = 0;
        if (demux_Control(inner, DEMUX_GET_LENGTH, &length) == VLC_SUCCESS)
            sys->ffmpeg->on_end(length);
    }
    if (ret == VLC_DEMUXER_EOF && sys->master) {
        check_early_end(d, inner);
        set_master_ended(sys, true);
        drain_unread_subtitles(sys);
    }
    return ret;
}

int Control(demux_t *d, int query, va_list args)
{
    auto *sys = reinterpret_cast<wrap_sys *>(d->p_sys);
    demux_t *inner = sys->inner;
    /* After its end the core still asks the master for its time and
     * position: a subtitle file added since is read from here. */
    if (sys->master)
        drain_unread_subtitles(sys);
    switch (query) {
    case VUR_DEMUX_GET_PRE_POSITION: {
        double *pos = va_arg(args, double *);
        return pre_position(d, pos) ? VLC_SUCCESS : VLC_EGENERIC;
    }
    case DEMUX_TEST_AND_CLEAR_FLAGS: {
        va_list ap;
        va_copy(ap, args);
        int ret = inner->pf_control(inner, query, ap);
        va_end(ap);
        if (ret != VLC_SUCCESS) {
            /* The core would read our info; the inner demuxer's is the
             * one that is kept up to date. */
            unsigned *flags = va_arg(args, unsigned *);
            unsigned update = inner->info.i_update & *flags;
            inner->info.i_update &= ~*flags;
            *flags = update;
            ret = VLC_SUCCESS;
        }
        d->info.i_update = inner->info.i_update;
        return ret;
    }
    case DEMUX_SET_PAUSE_STATE:
        if (sys->es_out->drop != nullptr)
            sys->es_out->drop->timeline_jump();
        return inner->pf_control(inner, query, args);
    case DEMUX_SET_TITLE:
    case DEMUX_SET_SEEKPOINT:
        if (sys->master)
            set_master_ended(sys, false);
        if (sys->es_out->drop != nullptr)
            sys->es_out->drop->timeline_jump();
        return inner->pf_control(inner, query, args);
    case DEMUX_SET_POSITION:
        if (sys->master)
            set_master_ended(sys, false);
        if (sys->es_out->drop != nullptr)
            sys->es_out->drop->timeline_jump();
        vur_wrap_es_out_on_seek(sys->es_out);
        if (sys->ffmpeg != nullptr) {
            sys->ffmpeg->arm_seek_waits();
            int ret = inner->pf_control(inner, query, args);
            if (ret != VLC_SUCCESS)
                var_SetBool(d->obj.libvlc, "source-error", true);
            return ret;
        }
        return inner->pf_control(inner, query, args);
    case DEMUX_SET_TIME: {
        if (sys->master)
            set_master_ended(sys, false);
        if (sys->es_out->drop != nullptr)
            sys->es_out->drop->timeline_jump();
        vur_wrap_es_out_on_seek(sys->es_out);
        int ret = inner->pf_control(inner, query, args);
        if (ret == VLC_SUCCESS && sys->ffmpeg != nullptr)
            sys->ffmpeg->arm_seek_waits();
        return ret;
    }
    default:
        return inner->pf_control(inner, query, args);
    }
}

/* FFmpeg mode: probes unless "avformat-format" is set, and gives the format
 * to the inner demuxer. False when no format was found, or (last_resort)
 * one that is refused unless asked for. */
bool enter_ffmpeg_mode(demux_t *d, wrap_sys *sys, bool last_resort)
{
    std::string format;
    char *forced = var_InheritString(d, "avformat-format");
    if (forced != nullptr && *forced != '\0') {
        format = forced;
    } else {
        format = vur_ffmpeg_probe(d);
        if (format.empty() || (last_resort && vur_ffmpeg_refused_format(format.c_str()))) {
            free(forced);
            return false;
        }
        var_Create(d, "avformat-format", VLC_VAR_STRING);
        var_SetString(d, "avformat-format", format.c_str());
    }
    free(forced);
    sys->ffmpeg = new vur_ffmpeg_mode(d, format);
    /* Titles only for local files: a second open of a network source would
     * cost a second download. */
    if (d->psz_access != nullptr && strcasecmp(d->psz_access, "file") == 0 && d->psz_file != nullptr)
        sys->ffmpeg->read_titles(d->psz_file);
    sys->es_out->hooks = sys->ffmpeg;
    return true;
}

bool is_ffmpeg_name(const std::string &name)
{
    return strcasecmp(name.c_str(), "avformat") == 0 || strcasecmp(name.c_str(), "ffmpeg") == 0;
}

bool is_directory(stream_t *s)
{
    if (s->pf_readdir != nullptr && s->pf_read == nullptr && s->pf_block == nullptr)
        return true;
    return vlc_stream_Control(s, STREAM_IS_DIRECTORY) == VLC_SUCCESS;
}

bool nested(demux_t *d)
{
    for (vlc_object_t *o = d->obj.parent; o != nullptr; o = o->obj.parent)
        if (var_Type(o, kNestingVar) != 0)
            return true;
    return false;
}

void set_m2ts(demux_t *d, bool on)
{
    libvlc_int_t *core = d->obj.libvlc;
    if (var_Type(core, "data-source-type-m2ts") == 0)
        var_Create(core, "data-source-type-m2ts", VLC_VAR_BOOL);
    var_SetBool(core, "data-source-type-m2ts", on);
}

void destroy_sys(wrap_sys *sys)
{
    vur_wrap_es_out_delete(sys->es_out);
    delete sys->ffmpeg;
    vur_subtitle_charset_delete(sys->charset);
    if (sys->reg != nullptr)
        sys->reg->release();
    delete sys;
}

int Open(vlc_object_t *obj)
{
    demux_t *d = reinterpret_cast<demux_t *>(obj);
    /* A preparse stays with the stock demuxer: an inner demuxer would not
     * know it preparses and would read far more. */
    if (d->s == nullptr || d->b_preparsing)
        return VLC_EGENERIC;
    if (is_directory(d->s) || nested(d))
        return VLC_EGENERIC;

    vur_demux_choice c = vur_choose_demux(d->psz_access, d->psz_location, d->psz_demux);
    set_m2ts(d, c.m2ts);
    vur_dbg(d, "psz_ext0 : '%s%s'", c.ext.empty() ? "" : ".", c.ext.c_str());
    if (c.refuse) {
        vur_warn(d, "refusing raw PCM location %s", d->psz_location ? d->psz_location : "");
        return VLC_ETIMEOUT; /* the input reports its open failure */
    }

    var_Create(d, kNestingVar, VLC_VAR_BOOL);

    auto *sys = new wrap_sys();
    sys->reg = vur_registry_hold_of(obj);
    bool subtitle_file = false;
    std::string source_uri;
    if (d->psz_demux != nullptr && strcasestr(d->psz_demux, "subtitle") != nullptr &&
        d->psz_access != nullptr && *d->psz_access != '\0' && d->psz_location != nullptr &&
        *d->psz_location != '\0') {
        subtitle_file = true;
        source_uri = std::string(d->psz_access) + "://" + d->psz_location;
    }
    sys->es_out = vur_wrap_es_out_new(d->out, sys->reg, d->p_input ? VLC_OBJECT(d->p_input) : nullptr,
                                      subtitle_file, subtitle_file ? source_uri.c_str() : nullptr);
    if (d->p_input != nullptr)
        sys->es_out->drop = new vur_demux_drop(obj, VLC_OBJECT(d->p_input)->obj.parent);
    sys->proxy = proxy_new(d);
    if (sys->proxy == nullptr) {
        destroy_sys(sys);
        var_Destroy(d, kNestingVar);
        return VLC_ENOMEM;
    }
    /* A named demuxer is looked up strictly; "avformat" refusing the source
     * ends the search: stock demuxers would take a server's error body
     * for media. */
    if (is_ffmpeg_name(c.name) && !enter_ffmpeg_mode(d, sys, false)) {
        vlc_stream_Delete(sys->proxy);
        destroy_sys(sys);
        var_Destroy(d, kNestingVar);
        return VLC_ETIMEOUT;
    }
    /* A subtitle file's charset is detected before the stock demuxer opens. */
    if (subtitle_file && sys->ffmpeg == nullptr) {
        stream_t *utf8_copy = nullptr;
        const int rc = vur_subtitle_charset_open(d, &sys->charset, &utf8_copy);
        if (rc != VLC_SUCCESS) {
            vlc_stream_Delete(sys->proxy);
            destroy_sys(sys);
            var_Destroy(d, kNestingVar);
            return rc == VLC_ENOMEM ? VLC_ENOMEM : VLC_ETIMEOUT;
        }
        if (sys->charset != nullptr)
            sys->es_out->hooks = vur_subtitle_charset_hooks(sys->charset);
        if (utf8_copy != nullptr) {
            vlc_stream_Delete(sys->proxy);
            sys->proxy = utf8_copy;
        }
    }
    if (sys->ffmpeg != nullptr)
        sys->inner = vur_ffmpeg_inner_new(d, sys->proxy, &sys->es_out->out);
    else
        sys->inner = demux_New(obj, c.name.c_str(), d->psz_location ? d->psz_location : "",
                               sys->proxy, &sys->es_out->out);
    if (sys->inner == nullptr && c.name == "any" && vlc_stream_Seek(d->s, 0) == VLC_SUCCESS &&
        enter_ffmpeg_mode(d, sys, true)) {
        /* FFmpeg is the last resort: the stock "any" probe tries it last. */
        sys->inner = vur_ffmpeg_inner_new(d, sys->proxy, &sys->es_out->out);
    }
    if (sys->inner == nullptr) {
        vlc_stream_Delete(sys->proxy);
        destroy_sys(sys);
        var_Destroy(d, kNestingVar);
        /* "any" has already tried every module; a named one failed. */
        return VLC_ETIMEOUT;
    }
    const char *inner_name = sys->inner->p_module ? module_get_object(sys->inner->p_module) : "";
    vur_dbg(d, "tolvandemux inner demuxer: %s", inner_name);
    /* The adaptive demuxer may add the tracks of its first segment while
     * it opens (to learn the codecs of a master playlist): that is its
     * first batch. */
    const unsigned opening_adds =
        strcmp(inner_name, "adaptive") == 0 ? vur_wrap_es_out_become_adaptive(sys->es_out) : 0;
    if (sys->reg != nullptr) {
        sys->reg->add_inner_module(inner_name);
        sys->master = sys->reg->claim_master(d);
    }
    /* A new media starts without a request to drop. */
    if (sys->master && sys->es_out->drop != nullptr)
        sys->es_out->drop->reset_request();
    sys->has_pre_var = d->p_input != nullptr && var_Type(d->p_input, "pre-position") != 0;
    if (sys->ffmpeg != nullptr)
        sys->ffmpeg->opened();

    d->info = sys->inner->info;
    d->p_sys = reinterpret_cast<demux_sys_t *>(sys);
    d->pf_demux = Demux;
    d->pf_control = Control;
    sys->subtitle_file = subtitle_file;
    join_input(d);
    if (opening_adds > 0)
        announce_tracks_loaded();
    return VLC_SUCCESS;
}

void Close(vlc_object_t *obj)
{
    demux_t *d = reinterpret_cast<demux_t *>(obj);
    auto *sys = reinterpret_cast<wrap_sys *>(d->p_sys);
    leave_input(d);
    if (sys->ffmpeg != nullptr)
        vur_ffmpeg_inner_delete(sys->inner); /* deletes the proxy too */
    else
        demux_Delete(sys->inner); /* deletes the proxy too */
    vur_wrap_es_out_flush_retired(sys->es_out);
    destroy_sys(sys);
    var_Destroy(d, kNestingVar);
}

} // namespace

vlc_module_begin()
    set_shortname("Tolvan demux")
    set_description("Wrapping demuxer of the Tolvan engine")
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_DEMUX)
    set_capability("demux", 100000)
    set_callbacks(Open, Close)
    if (vlc_module_set(VLC_MODULE_SHORTCUT,
                       sizeof(vur_wrapdemux_shortcuts) / sizeof(vur_wrapdemux_shortcuts[0]),
                       vur_wrapdemux_shortcuts))
        goto error;
vlc_module_end()
