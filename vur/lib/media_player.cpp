// Media player: creation, the current input, the background worker that
// closes stopped inputs, and the mapping of input events to engine events.
#include "internal.h"
#include "audio_meter.h"
#include "layer_hooks.h"
#include "location_check.h"
#include "tracks.h"

#include <vur/engine_ext.h>
#include <vur/stdout_line.h>

#include <vlc_url.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

/* ---------------------------------------------------------------- variables */

enum class Def { None, Bool, Int, Float, Str, NullAddr };

struct VarRow {
    const char *name;
    int type;
    Def def;
    int64_t i;
    double f;
    const char *s;
};

constexpr int INH = VLC_VAR_DOINHERIT;

/* The media player's variables: what outputs and modules read from their
 * parent player. Names, types and values follow the stock player, plus the
 * variables the system adds. */
const VarRow kPlayerVars[] = {
    {"rate", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"sout", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"demux-filter", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"input-record-path", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"http-cookies", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    /* video */
    {"vout", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"window", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"vmem-lock", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-unlock", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-display", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-data", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-setup", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-cleanup", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"vmem-chroma", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"vmem-width", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"vmem-height", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"vmem-pitch", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"avcodec-hw", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"drawable-xid", VLC_VAR_INTEGER, Def::None, 0, 0, nullptr},
    {"apple-display-callback", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"apple-display-data", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"drawable-nsobject", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"keyboard-events", VLC_VAR_BOOL, Def::Bool, 1, 0, nullptr},
    {"mouse-events", VLC_VAR_BOOL, Def::Bool, 1, 0, nullptr},
    {"fullscreen", VLC_VAR_BOOL, Def::None, 0, 0, nullptr},
    {"autoscale", VLC_VAR_BOOL | INH, Def::None, 0, 0, nullptr},
    {"zoom", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"aspect-ratio", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"crop", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"deinterlace", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"deinterlace-mode", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"vbi-page", VLC_VAR_INTEGER, Def::Int, 100, 0, nullptr},
    {"video-filter", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"sub-source", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"sub-filter", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"marq-marquee", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"marq-color", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-opacity", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-position", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-refresh", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-size", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-timeout", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-x", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"marq-y", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-file", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"logo-x", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-y", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-delay", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-repeat", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-opacity", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"logo-position", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"contrast", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"brightness", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"hue", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"saturation", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    {"gamma", VLC_VAR_FLOAT | INH, Def::None, 0, 0, nullptr},
    /* audio */
    {"aout", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"audio-device", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"mute", VLC_VAR_BOOL, Def::None, 0, 0, nullptr},
    {"volume", VLC_VAR_FLOAT, Def::None, 0, 0, nullptr},
    {"corks", VLC_VAR_INTEGER, Def::None, 0, 0, nullptr},
    {"audio-filter", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"role", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"amem-data", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-setup", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-cleanup", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-play", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-pause", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-resume", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-flush", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-drain", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-set-volume", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
    {"amem-format", VLC_VAR_STRING | INH, Def::None, 0, 0, nullptr},
    {"amem-rate", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    {"amem-channels", VLC_VAR_INTEGER | INH, Def::None, 0, 0, nullptr},
    /* video title */
    {"video-title-show", VLC_VAR_BOOL, Def::None, 0, 0, nullptr},
    {"video-title-position", VLC_VAR_INTEGER, Def::None, 0, 0, nullptr},
    {"video-title-timeout", VLC_VAR_INTEGER, Def::None, 0, 0, nullptr},
    /* equalizer */
    {"equalizer-preamp", VLC_VAR_FLOAT, Def::None, 0, 0, nullptr},
    {"equalizer-vlcfreqs", VLC_VAR_BOOL, Def::None, 0, 0, nullptr},
    {"equalizer-bands", VLC_VAR_STRING, Def::None, 0, 0, nullptr},
    {"audio-meter", VLC_VAR_STRING, Def::Str, 0, 0, "ebur128"},
    {"viewpoint", VLC_VAR_ADDRESS, Def::None, 0, 0, nullptr},
};

/* Settings of the instance that every new player creates and assigns. */
const VarRow kInstanceVarsPerPlayer[] = {
    {"sub-text-scale", VLC_VAR_INTEGER | INH, Def::Int, 75, 0, nullptr},
    {"sub-text-position", VLC_VAR_INTEGER | INH, Def::Int, 10, 0, nullptr},
    {"sub-text-copy-strip", VLC_VAR_INTEGER | INH, Def::Int, 0, 0, nullptr},
    {"sub-text-copy-strip-y", VLC_VAR_INTEGER | INH, Def::Int, 0, 0, nullptr},
    {"video-render-display-cb", VLC_VAR_BOOL, Def::Bool, 0, 0, nullptr},
    {"video_angle", VLC_VAR_INTEGER | INH, Def::Int, -1, 0, nullptr},
    {"video-hdr-mode", VLC_VAR_BOOL, Def::Bool, 1, 0, nullptr},
    {"observer-instance", VLC_VAR_ADDRESS | INH, Def::NullAddr, 0, 0, nullptr},
    {"dovi-type-p5", VLC_VAR_BOOL | INH, Def::Bool, 0, 0, nullptr},
};

/* Whether inheriting `name` on `obj` finds anything: an ancestor's variable
 * or a configuration option. Otherwise the core logs "option ... does not
 * exist" at every creation. */
bool inheritable(vlc_object_t *obj, const char *name)
{
    for (vlc_object_t *p = obj->obj.parent; p != nullptr; p = p->obj.parent)
        if (var_Type(p, name) != 0)
            return true;
    return config_FindConfig(name) != nullptr;
}

void create_vars(vlc_object_t *obj, const VarRow *rows, size_t n)
{
    for (size_t k = 0; k < n; k++) {
        const VarRow &r = rows[k];
        int type = r.type;
        if ((type & VLC_VAR_DOINHERIT) && !inheritable(obj, r.name))
            type &= ~VLC_VAR_DOINHERIT;
        var_Create(obj, r.name, type);
        switch (r.def) {
        case Def::Bool: var_SetBool(obj, r.name, r.i != 0); break;
        case Def::Int: var_SetInteger(obj, r.name, r.i); break;
        case Def::Float: var_SetFloat(obj, r.name, (float)r.f); break;
        case Def::Str: var_SetString(obj, r.name, r.s); break;
        case Def::NullAddr: var_SetAddress(obj, r.name, nullptr); break;
        case Def::None: break;
        }
    }
}

/* ---------------------------------------------------------------- hooks */

void (*g_destroy_hook)(void *) = nullptr;
void *g_destroy_hook_data = nullptr;

/* The input whose callback the calling thread is running (for tests that
 * convert the ids of events while they are delivered). */
thread_local input_thread_t *t_event_input = nullptr;

struct EventInputScope {
    input_thread_t *saved;
    explicit EventInputScope(input_thread_t *in) : saved(t_event_input) { t_event_input = in; }
    ~EventInputScope() { t_event_input = saved; }
};

/* ---------------------------------------------------------------- state */

void set_state(libvlc_media_player_t *mp, libvlc_state_t state, bool locked)
{
    if (!locked)
        vlc_mutex_lock(&mp->object_lock);
    mp->state = state;
    libvlc_media_t *md = mp->p_md;
    if (md != nullptr)
        libvlc_media_retain(md);
    if (!locked)
        vlc_mutex_unlock(&mp->object_lock);
    if (md != nullptr) {
        libvlc_media_set_state(md, state);
        libvlc_media_release(md);
    }
}

void send_simple(libvlc_media_player_t *mp, int type)
{
    vur_send_event(mp->event_manager, type, [](libvlc_event_t &) {});
}

void set_state_and_send(libvlc_media_player_t *mp, libvlc_state_t state, int type)
{
    set_state(mp, state, false);
    send_simple(mp, type);
}

/* ---------------------------------------------------------------- input callbacks */

int on_seekable(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    vur_send_event(mp->event_manager, libvlc_MediaPlayerSeekableChanged,
                   [&](libvlc_event_t &e) { e.u.media_player_seekable_changed.new_seekable = nv.b_bool; });
    return VLC_SUCCESS;
}

int on_pausable(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    vur_send_event(mp->event_manager, libvlc_MediaPlayerPausableChanged,
                   [&](libvlc_event_t &e) { e.u.media_player_pausable_changed.new_pausable = nv.b_bool; });
    return VLC_SUCCESS;
}

int on_scrambled(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    vur_send_event(mp->event_manager, libvlc_MediaPlayerScrambledChanged,
                   [&](libvlc_event_t &e) { e.u.media_player_scrambled_changed.new_scrambled = nv.b_bool; });
    return VLC_SUCCESS;
}

const char *const kEsVars[3] = {"audio-es", "video-es", "spu-es"};

void report_selections(libvlc_media_player_t *mp, input_thread_t *input)
{
    bool changed[3] = {false, false, false};
    int64_t ids[3];
    vlc_mutex_lock(&mp->object_lock);
    for (int k = 0; k < 3; k++) {
        ids[k] = var_GetInteger(input, kEsVars[k]);
        if (ids[k] != mp->selected_es[k]) {
            mp->selected_es[k] = (int)ids[k];
            changed[k] = true;
        }
    }
    vlc_mutex_unlock(&mp->object_lock);
    /* Track types: 0 audio, 1 video, 2 subtitles, the order of kEsVars. */
    for (int k = 0; k < 3; k++) {
        if (!changed[k])
            continue;
        vur_send_event(mp->event_manager, libvlc_MediaPlayerESSelected, [&](libvlc_event_t &e) {
            e.u.media_player_es_changed.i_type = (libvlc_track_type_t)k;
            e.u.media_player_es_changed.i_id = vur_es_to_track_id(input, (int)ids[k]);
        });
    }
}

/* Marks an input that reported an error state: the core still takes it to
 * END_S when its thread ends, and that end is no normal end of the media.
 * The variable dies with the input. */
const char kFailedVar[] = "vur-input-failed";

void mark_failed(input_thread_t *input)
{
    if (var_Type(input, kFailedVar) == 0)
        var_Create(input, kFailedVar, VLC_VAR_BOOL);
    var_SetBool(input, kFailedVar, true);
}

bool has_failed(input_thread_t *input)
{
    return var_Type(input, kFailedVar) != 0 && var_GetBool(input, kFailedVar);
}

/* An input that reached its end without a single picture decoded or audio
 * buffer played: its end waits for the input's death, when the core has
 * counted the last pictures, and is then a failure unless they show
 * something after all. Pictures count once decoded: the last ones of a very
 * short clip may not reach the display before the input ends; audio counts
 * once the audio output took it (a decoder may decode what no output can
 * play, such as 255 channels). The variable dies with the input. */
const char kEndPendingVar[] = "vur-end-pending";

/* Whether the input decoded no picture and played no audio, from its item's
 * statistics; false when the engine keeps no statistics (nothing can be
 * told then). */
bool played_nothing(input_thread_t *input)
{
    if (!var_InheritBool(input, "stats"))
        return false;
    input_item_t *item = input_GetItem(input);
    if (item == nullptr || item->p_stats == nullptr)
        return false;
    vlc_mutex_lock(&item->p_stats->lock);
    const bool nothing = item->p_stats->i_decoded_video == 0 && item->p_stats->i_played_abuffers == 0;
    vlc_mutex_unlock(&item->p_stats->lock);
    return nothing;
}

/* Whether a video output serves the input: a video decoder has announced
 * the format of its pictures. At the end of the input the statistics may
 * lag by one tick; this tells at once that pictures came. */
bool has_video_output(input_thread_t *input)
{
    vout_thread_t **vouts = nullptr;
    size_t n = 0;
    if (input_Control(input, INPUT_GET_VOUTS, &vouts, &n) != VLC_SUCCESS)
        return false;
    vur_release_vouts(vouts, n);
    return n > 0;
}

/* Why an input played nothing, for its source error. */
std::string nothing_played_reason(input_thread_t *input)
{
    std::string reason = "nothing could be decoded or played";
    char *uri = input_item_GetURI(input_GetItem(input));
    char *path = uri != nullptr ? vlc_uri2path(uri) : nullptr;
    struct stat st;
    if (path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        reason = "the location is a folder, not a media file";
    free(path);
    free(uri);
    return reason;
}

void report_end(libvlc_media_player_t *mp, input_thread_t *input)
{
    vur_source_errors_on_state(mp, input, END_S);
    vur_dbg(mp, "FUN: %s libvlc_MediaPlayerEndReached", "input_event_changed");
    set_state_and_send(mp, libvlc_Ended, libvlc_MediaPlayerEndReached);
}

/* The input's thread has ended after an end that played nothing so far. */
void report_pending_end(libvlc_media_player_t *mp, input_thread_t *input)
{
    if (var_Type(input, kEndPendingVar) == 0 || !var_GetBool(input, kEndPendingVar))
        return;
    var_SetBool(input, kEndPendingVar, false);
    if (!played_nothing(input)) {
        report_end(mp, input);
        return;
    }
    const std::string reason = nothing_played_reason(input);
    vur_warn(mp, "the input ended without playing anything: %s", reason.c_str());
    mark_failed(input);
    set_state_and_send(mp, libvlc_Error, vur_source_errors_error_event(mp, input, ERROR_S));
    /* A pending error of the source tells more than the counts. */
    libvlc_int_t *core = mp->obj.libvlc;
    vlc_value_t flag, code;
    if (var_GetChecked(core, "source-error", VLC_VAR_BOOL, &flag) == VLC_SUCCESS && flag.b_bool &&
        !(var_GetChecked(core, "source-error-code", VLC_VAR_INTEGER, &code) == VLC_SUCCESS && code.i_int == 416))
        vur_source_errors_raise(mp, (int)code.i_int, nullptr);
    else
        vur_source_errors_raise(mp, -1, reason.c_str());
}

void report_state(libvlc_media_player_t *mp, input_thread_t *input)
{
    const int64_t state = var_GetInteger(input, "state");
    /* A source error is reported after the error state itself (so the host's
     * last state carries the code), but ahead of the end of the media. */
    const bool error_state = state == ERROR_S || state == VUR_FORMAT_UNSUPPORTED_S;
    if (!error_state && state != END_S)
        vur_source_errors_on_state(mp, input, (int)state);
    switch (state) {
    case INIT_S:
        set_state_and_send(mp, libvlc_NothingSpecial, libvlc_MediaPlayerNothingSpecial);
        break;
    case OPENING_S:
        set_state_and_send(mp, libvlc_Opening, libvlc_MediaPlayerOpening);
        break;
    case PLAYING_S:
        set_state_and_send(mp, libvlc_Playing, libvlc_MediaPlayerPlaying);
        vur_player_check_attachments(mp, input);
        break;
    case PAUSE_S:
        set_state_and_send(mp, libvlc_Paused, libvlc_MediaPlayerPaused);
        break;
    case END_S:
        if (has_failed(input)) /* the error state stays the last word */
            break;
        if (played_nothing(input) && !has_video_output(input)) {
            /* The statistics may lag by one tick: the death decides. */
            if (var_Type(input, kEndPendingVar) == 0)
                var_Create(input, kEndPendingVar, VLC_VAR_BOOL);
            var_SetBool(input, kEndPendingVar, true);
            break;
        }
        report_end(mp, input);
        break;
    case ERROR_S:
    case VUR_FORMAT_UNSUPPORTED_S: /* the input's format is not supported */
        mark_failed(input);
        set_state_and_send(mp, libvlc_Error, vur_source_errors_error_event(mp, input, (int)state));
        vur_source_errors_on_state(mp, input, (int)state);
        break;
    default: /* later states (such as the first picture) change nothing */
        break;
    }
}

int on_input_event(vlc_object_t *obj, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    auto *input = reinterpret_cast<input_thread_t *>(obj);
    EventInputScope scope(input);

    switch (nv.i_int) {
    case INPUT_EVENT_STATE:
        report_state(mp, input);
        break;
    case INPUT_EVENT_DEAD:
        report_pending_end(mp, input);
        set_state_and_send(mp, libvlc_Ended, libvlc_MediaPlayerStopped);
        break;
    case INPUT_EVENT_POSITION:
        /* Reported in every state, also while paused. */
        vur_send_event(mp->event_manager, libvlc_MediaPlayerPositionChanged, [&](libvlc_event_t &e) {
            e.u.media_player_position_changed.new_position = var_GetFloat(input, "position");
        });
        vur_send_event(mp->event_manager, libvlc_MediaPlayerTimeChanged, [&](libvlc_event_t &e) {
            e.u.media_player_time_changed.new_time = (var_GetInteger(input, "time") + 500) / 1000;
        });
        break;
    case INPUT_EVENT_LENGTH:
        vur_send_event(mp->event_manager, libvlc_MediaPlayerLengthChanged, [&](libvlc_event_t &e) {
            e.u.media_player_length_changed.new_length = (var_GetInteger(input, "length") + 500) / 1000;
        });
        break;
    case INPUT_EVENT_TITLE:
        vur_send_event(mp->event_manager, libvlc_MediaPlayerTitleChanged, [&](libvlc_event_t &e) {
            e.u.media_player_title_changed.new_title = (int)var_GetInteger(input, "title");
        });
        break;
    case INPUT_EVENT_CHAPTER:
        vur_send_event(mp->event_manager, libvlc_MediaPlayerChapterChanged, [&](libvlc_event_t &e) {
            e.u.media_player_chapter_changed.new_chapter = (int)var_GetInteger(input, "chapter");
        });
        break;
    case INPUT_EVENT_ES:
        report_selections(mp, input);
        break;
    case INPUT_EVENT_RECORD: {
        bool recording = var_GetBool(input, "record");
        char *file = recording ? nullptr : var_GetNonEmptyString(mp->obj.libvlc, "record-file");
        vur_send_event(mp->event_manager, libvlc_MediaPlayerRecordChanged, [&](libvlc_event_t &e) {
            e.u.media_player_record_changed.b_recording = recording;
            e.u.media_player_record_changed.psz_file = file;
        });
        free(file);
        break;
    }
    case INPUT_EVENT_STATISTICS:
        vur_statistics_on_stats_event(mp, input);
        break;
    case INPUT_EVENT_ITEM_META:
        /* Meta readers may add covers late. */
        vur_player_check_attachments(mp, input);
        break;
    case INPUT_EVENT_CACHE: {
        float cache = var_GetFloat(input, "cache") * 100.f;
        if (cache >= 100.f)
            vur_dbg(mp, "Fun:[%s] cache: %.3f", "input_event_changed", cache);
        vur_send_event(mp->event_manager, libvlc_MediaPlayerBuffering,
                       [&](libvlc_event_t &e) { e.u.media_player_buffering.new_cache = cache; });
        break;
    }
    case INPUT_EVENT_VOUT: {
        vout_thread_t **vouts = nullptr;
        size_t n = 0;
        if (input_Control(input, INPUT_GET_VOUTS, &vouts, &n) != VLC_SUCCESS) {
            vouts = nullptr;
            n = 0;
        }
        vur_release_vouts(vouts, n);
        vur_send_event(mp->event_manager, libvlc_MediaPlayerVout,
                       [&](libvlc_event_t &e) { e.u.media_player_vout.new_count = (int)n; });
        break;
    }
    case VUR_INPUT_EVENT_SOURCE_ERROR: {
        libvlc_int_t *core = mp->obj.libvlc;
        char *msg = var_GetNonEmptyString(core, "source-error-msg");
        int code = (int)var_GetInteger(core, "source-error-code");
        vur_dbg(mp, "event INPUT_SOURCE_ERROR code:%d, msg = '%s'", code, msg ? msg : "(null)");
        vur_send_event(mp->event_manager, libvlc_MediaPlayerSourceError, [&](libvlc_event_t &e) {
            e.u.media_player_source_error.i_code = code;
            e.u.media_player_source_error.psz_msg = msg;
        });
        free(msg);
        break;
    }
    case VUR_INPUT_EVENT_RESUME_ERROR:
        send_simple(mp, libvlc_MediaPlayerResumeError);
        vur_dbg(mp, "event INPUT_RESUME_ERROR");
        break;
    case VUR_INPUT_EVENT_PRE_POSITION:
        vur_send_event(mp->event_manager, libvlc_MediaPlayerPrePositionChanged, [&](libvlc_event_t &e) {
            e.u.media_player_pre_position_changed.f_pre_position = var_GetFloat(input, "pre-position");
        });
        break;
    default:
        break;
    }
    return VLC_SUCCESS;
}

/* Selects a wanted ES that only the core knows (a closed-caption channel):
 * the track variable cannot be set from inside its own list callback, so a
 * thread of its own does it. */
void select_later(input_thread_t *input, const char *var, int es)
{
    /* Holds the input only: the player may be gone when the thread runs. */
    vlc_object_hold(input);
    std::thread([input, var, es] {
        var_SetInteger(input, var, es);
        vlc_object_release(input);
    }).detach();
}

/* List callback of the three track variables. Runs on the input thread and
 * takes no player lock. The registry binds each new choice to its ES and
 * gives the track id that the events carry. */
int on_es_list(vlc_object_t *obj, const char *name, int action, vlc_value_t *val, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    auto *input = reinterpret_cast<input_thread_t *>(obj);
    EventInputScope scope(input);
    libvlc_event_t event{};
    int type = -1;
    for (int k = 0; k < 3; k++)
        if (strcmp(name, kEsVars[k]) == 0)
            type = k;
    event.u.media_player_es_changed.i_type = (libvlc_track_type_t)type;
    const int category = vur_track_var_category(name);
    vur_track_registry *reg = vur_registry_hold_of(obj);

    switch (action) {
    case VLC_VAR_ADDCHOICE:
    case VLC_VAR_DELCHOICE: {
        if (val->i_int < 0) /* the "Disable" entry */
            break;
        const int es = (int)val->i_int;
        int id;
        if (reg == nullptr) {
            id = vur_es_to_track_id(input, es);
        } else if (action == VLC_VAR_ADDCHOICE) {
            vlc_value_t count;
            int n = 0;
            /* The new choice is already in the list. */
            if (var_Change(obj, name, VLC_VAR_CHOICESCOUNT, &count, nullptr) == VLC_SUCCESS)
                n = (int)count.i_int - 1;
            bool wanted = false;
            id = reg->choice_added(category, es, n, &wanted);
            vur_track_entry entry;
            if (id >= 0 ? reg->entry_by_track_id(id, &entry) : reg->entry_by_es_id(es, &entry))
                vur_subtitles_on_track_added(mp, input, reg, entry);
            if (wanted)
                select_later(input, kEsVars[type], es);
        } else {
            id = reg->choice_removed(category, es);
        }
        event.type = action == VLC_VAR_ADDCHOICE ? libvlc_MediaPlayerESAdded : libvlc_MediaPlayerESDeleted;
        event.u.media_player_es_changed.i_id = id;
        vur::stdout_print("当前是es:%d,index_id:%d.\n", type, event.u.media_player_es_changed.i_id);
        libvlc_event_send(mp->event_manager, &event);
        break;
    }
    case VLC_VAR_CLEARCHOICES:
        if (reg != nullptr)
            reg->choices_cleared(category);
        event.type = libvlc_MediaPlayerESDeleted;
        event.u.media_player_es_changed.i_id = -1;
        libvlc_event_send(mp->event_manager, &event);
        break;
    default:
        break;
    }
    if (reg != nullptr)
        reg->release();
    return VLC_SUCCESS;
}

/* Value callback of the three track variables, beside the core's own: every
 * write of one of them is a selection by ES id, which the core passes to its
 * input thread as the control INPUT_CONTROL_SET_ES. The line carries the ES
 * id that control receives: a negative value (switching the category off)
 * reaches it as minus the category. */
int on_es_set(vlc_object_t *, const char *name, vlc_value_t, vlc_value_t nv, void *)
{
    int es = (int)nv.i_int;
    if (es < 0)
        es = strcmp(name, "audio-es") == 0 ? -AUDIO_ES : strcmp(name, "video-es") == 0 ? -VIDEO_ES : -SPU_ES;
    vur::stdout_print("******** set es == %d.\n", es);
    return VLC_SUCCESS;
}

int on_loudness(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    auto *report = static_cast<const vur_loudness_report *>(nv.p_address);
    if (report == nullptr)
        return VLC_SUCCESS;
    vur_send_event(mp->event_manager, libvlc_MediaPlayerLoudnessChanged, [&](libvlc_event_t &e) {
        e.u.media_player_loudness_changed.i_date = report->i_date;
        e.u.media_player_loudness_changed.f_momentary = report->f_momentary;
    });
    return VLC_SUCCESS;
}

/* ---------------------------------------------------------------- player variable callbacks */

int on_corks(vlc_object_t *, const char *, vlc_value_t ov, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    if ((ov.i_int == 0) != (nv.i_int == 0))
        send_simple(mp, nv.i_int != 0 ? libvlc_MediaPlayerCorked : libvlc_MediaPlayerUncorked);
    return VLC_SUCCESS;
}

int on_audio_device(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    vur_send_event(mp->event_manager, libvlc_MediaPlayerAudioDevice,
                   [&](libvlc_event_t &e) { e.u.media_player_audio_device.device = nv.psz_string; });
    return VLC_SUCCESS;
}

int on_mute(vlc_object_t *, const char *, vlc_value_t ov, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    if (ov.b_bool != nv.b_bool)
        send_simple(mp, nv.b_bool ? libvlc_MediaPlayerMuted : libvlc_MediaPlayerUnmuted);
    return VLC_SUCCESS;
}

int on_volume(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    vur_send_event(mp->event_manager, libvlc_MediaPlayerAudioVolume,
                   [&](libvlc_event_t &e) { e.u.media_player_audio_volume.volume = nv.f_float; });
    return VLC_SUCCESS;
}

int on_snapshot(vlc_object_t *, const char *, vlc_value_t, vlc_value_t nv, void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    vur_send_event(mp->event_manager, libvlc_MediaPlayerSnapshotTaken,
                   [&](libvlc_event_t &e) { e.u.media_player_snapshot_taken.psz_filename = nv.psz_string; });
    return VLC_SUCCESS;
}

/* ---------------------------------------------------------------- inputs */

void add_input_callbacks(libvlc_media_player_t *mp, input_thread_t *in)
{
    var_AddCallback(in, "can-seek", on_seekable, mp);
    var_AddCallback(in, "can-pause", on_pausable, mp);
    var_AddCallback(in, "program-scrambled", on_scrambled, mp);
    var_AddCallback(in, "intf-event", on_input_event, mp);
    for (const char *v : kEsVars) {
        var_AddListCallback(in, v, on_es_list, mp);
        var_AddCallback(in, v, on_es_set, mp);
    }
}

void del_input_callbacks(libvlc_media_player_t *mp, input_thread_t *in)
{
    for (int k = 2; k >= 0; k--) {
        var_DelCallback(in, kEsVars[k], on_es_set, mp);
        var_DelListCallback(in, kEsVars[k], on_es_list, mp);
    }
    var_DelCallback(in, "intf-event", on_input_event, mp);
    var_DelCallback(in, "program-scrambled", on_scrambled, mp);
    var_DelCallback(in, "can-pause", on_pausable, mp);
    var_DelCallback(in, "can-seek", on_seekable, mp);
}

void add_loudness_callback(libvlc_media_player_t *mp)
{
    audio_output_t *aout = vur_audio_meter_hold_output(mp);
    if (aout == nullptr)
        return;
    var_AddCallback(aout, "loudness-meter", on_loudness, mp);
    mp->input.loudness_aout = aout;
}

void del_loudness_callback(libvlc_media_player_t *mp)
{
    audio_output_t *aout = mp->input.loudness_aout;
    if (aout == nullptr)
        return;
    mp->input.loudness_aout = nullptr;
    var_DelCallback(aout, "loudness-meter", on_loudness, mp);
    vlc_object_release(aout);
}

/* After an input's close has ended: the jar it started with may go, and the
 * player's "http-cookies" returns to the player's own jar unless the current
 * input uses it. Input lock held. */
void drop_input_jar(libvlc_media_player_t *mp, vur_cookie_jar *jar)
{
    if (jar == nullptr)
        return;
    if (mp->input.jar != jar && var_GetAddress(mp, "http-cookies") == jar->jar)
        var_SetAddress(mp, "http-cookies", mp->own_jar ? mp->own_jar->jar : nullptr);
    vur_cookie_jar_release(jar);
}

/* Closes an input and then takes its track registry away: the registry
 * lives until the close has ended, also for API threads that still hold
 * the input. */
void close_input(input_thread_t *in)
{
    vlc_object_hold(in);
    input_Close(in);
    vur_registry_detach(in);
    vlc_object_release(in);
}

/* Creates and starts an input for the current media and makes it current.
 * Input lock and object lock held; p_md is set. A location the core must
 * not be given creates nothing: -1 with *refused set to the problem, which
 * the caller reports with refuse_open once it has released the locks. */
int start_input(libvlc_media_player_t *mp, const char **refused)
{
    libvlc_media_t *md = mp->p_md;
    char *uri = input_item_GetURI(md->p_input_item);
    *refused = vur_location_problem(uri);
    free(uri);
    if (*refused != nullptr) {
        libvlc_printerr("%s", *refused);
        return -1;
    }
    for (int &sel : mp->selected_es)
        sel = -2;

    vur_cookie_jar *jar = vur_media_hold_cookie_jar(md);
    if (jar == nullptr && mp->own_jar != nullptr)
        jar = vur_cookie_jar_hold(mp->own_jar);
    var_SetAddress(mp, "http-cookies", jar ? jar->jar : nullptr);

    vur_media_attach_preparsed_event(md);
    input_thread_t *in = input_Create(mp, md->p_input_item, nullptr, mp->input.p_resource, nullptr);
    if (in == nullptr) {
        vur_media_detach_preparsed_event(md);
        drop_input_jar(mp, jar);
        libvlc_printerr("Not enough memory");
        return -1;
    }
    /* Everything the input's modules reach by inheritance exists before
     * the input thread runs. */
    vur_track_registry *reg = new vur_track_registry();
    vur_registry_attach(in, reg);
    reg->release();
    var_Create(in, "pre-position", VLC_VAR_FLOAT);
    var_SetFloat(in, "pre-position", 0.f);
    vur_source_errors_reset(mp->obj.libvlc);
    vur_statistics_on_input_created(mp, in);

    add_input_callbacks(mp, in);
    add_loudness_callback(mp);
    if (input_Start(in) != VLC_SUCCESS) {
        del_input_callbacks(mp, in);
        close_input(in);
        vur_media_detach_preparsed_event(md);
        libvlc_printerr("Input initialization failure");
        del_loudness_callback(mp);
        drop_input_jar(mp, jar);
        return -1;
    }
    mp->input.p_thread = in;
    mp->input.jar = jar;
    return 0;
}

/* Takes the current input away: callbacks removed, asked to stop, then
 * closed here or handed to the worker. Input lock held, object lock not. */
void release_input(libvlc_media_player_t *mp, bool async)
{
    input_thread_t *in = mp->input.p_thread;
    if (in == nullptr)
        return;
    vur_cookie_jar *jar = mp->input.jar;
    mp->input.p_thread = nullptr;
    mp->input.jar = nullptr;

    del_loudness_callback(mp);
    if (mp->p_md != nullptr)
        vur_media_detach_preparsed_event(mp->p_md);
    del_input_callbacks(mp, in);
    input_Stop(in);

    if (async) {
        auto *c = new vur_closing{in, jar, nullptr};
        vur_closing **tail = &mp->closing;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = c;
        vlc_cond_signal(&mp->worker_wait);
    } else {
        close_input(in);
        drop_input_jar(mp, jar);
    }
}

/* The error state and a source error for a location that start_input
 * refused. No player lock held: listeners may call back into the player. */
void refuse_open(libvlc_media_player_t *mp, const char *problem)
{
    vur_warn(mp, "open refused: %s", problem);
    set_state_and_send(mp, libvlc_Error, vur_source_errors_error_event(mp, nullptr, ERROR_S));
    vur_source_errors_raise(mp, -1, problem);
}

void *worker_main(void *data)
{
    auto *mp = static_cast<libvlc_media_player_t *>(data);
    vlc_mutex_lock(&mp->input.lock);
    while (mp->b_worker_alive || mp->closing != nullptr) {
        if (mp->closing == nullptr) {
            vlc_cond_wait(&mp->worker_wait, &mp->input.lock);
            continue;
        }
        /* The input stays in the list until its close has ended, so that a
         * play asked meanwhile is deferred until then. Only the worker
         * removes entries; others append. */
        vur_closing *c = mp->closing;
        vlc_mutex_unlock(&mp->input.lock);
        close_input(c->input);
        vlc_mutex_lock(&mp->input.lock);
        mp->closing = c->next;
        drop_input_jar(mp, c->jar);
        delete c;

        if (mp->b_deferred_play && mp->closing == nullptr) {
            mp->b_deferred_play = false;
            const char *refused = nullptr;
            vlc_mutex_lock(&mp->object_lock);
            if (mp->p_md != nullptr && mp->input.p_thread == nullptr && mp->b_worker_alive)
                start_input(mp, &refused);
            vlc_mutex_unlock(&mp->object_lock);
            if (refused != nullptr) {
                vlc_mutex_unlock(&mp->input.lock);
                refuse_open(mp, refused);
                vlc_mutex_lock(&mp->input.lock);
            }
        }
        if (mp->input.p_thread == nullptr)
            input_resource_Terminate(mp->input.p_resource);
    }
    vlc_mutex_unlock(&mp->input.lock);
    /* A deferred play that failed left its message in this thread's error
     * slot, which nobody reads: it ends with the thread. */
    libvlc_clearerr();
    return nullptr;
}

/* Stopped state for the stop calls; input lock held. */
void set_stopped(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->object_lock);
    bool send = mp->state != libvlc_Stopped;
    mp->b_deferred_play = false;
    vlc_mutex_unlock(&mp->object_lock);
    if (send) {
        set_state(mp, libvlc_Stopped, false);
        send_simple(mp, libvlc_MediaPlayerStopped);
    }
}

void player_destroy(libvlc_media_player_t *mp)
{
    vur_audio_meter_detach_player(mp);
    var_DelCallback(mp->obj.libvlc, "snapshot-file", on_snapshot, mp);
    var_DelCallback(mp, "audio-device", on_audio_device, mp);
    var_DelCallback(mp, "mute", on_mute, mp);
    var_DelCallback(mp, "volume", on_volume, mp);
    var_DelCallback(mp, "corks", on_corks, mp);

    vlc_mutex_lock(&mp->input.lock);
    release_input(mp, true);
    mp->b_worker_alive = false;
    vlc_cond_signal(&mp->worker_wait);
    vlc_mutex_unlock(&mp->input.lock);
    vlc_join(mp->worker, nullptr);

    input_resource_Terminate(mp->input.p_resource);
    input_resource_Release(mp->input.p_resource);
    vlc_cond_destroy(&mp->worker_wait);
    vlc_mutex_destroy(&mp->input.lock);
    vlc_mutex_destroy(&mp->object_lock);
    libvlc_event_manager_destroy(mp->event_manager);
    libvlc_media_release(mp->p_md);

    var_SetAddress(mp, "http-cookies", nullptr);
    vur_cookie_jar_release(mp->own_jar);
    libvlc_instance_t *inst = mp->p_libvlc_instance;
    vlc_object_release(VLC_OBJECT(mp));
    libvlc_release(inst);

    if (g_destroy_hook != nullptr)
        g_destroy_hook(g_destroy_hook_data);
}

} // namespace

/* ---------------------------------------------------------------- helpers */

input_thread_t *vur_player_hold_input(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    input_thread_t *in = mp->input.p_thread;
    if (in != nullptr)
        vlc_object_hold(in);
    else
        libvlc_printerr("No active input");
    vlc_mutex_unlock(&mp->input.lock);
    return in;
}

vout_thread_t **vur_player_get_vouts(libvlc_media_player_t *mp, size_t *n)
{
    *n = 0;
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return nullptr;
    vout_thread_t **vouts = nullptr;
    if (input_Control(in, INPUT_GET_VOUTS, &vouts, n) != VLC_SUCCESS) {
        vouts = nullptr;
        *n = 0;
    }
    vlc_object_release(in);
    return vouts;
}

void vur_release_vouts(vout_thread_t **vouts, size_t n)
{
    for (size_t i = 0; i < n; i++)
        vlc_object_release(vouts[i]);
    free(vouts);
}

extern "C" void vur_test_set_player_destroy_hook(void (*hook)(void *), void *data)
{
    g_destroy_hook = hook;
    g_destroy_hook_data = data;
}

extern "C" size_t vur_test_player_closing_count(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    size_t n = 0;
    for (vur_closing *c = mp->closing; c != nullptr; c = c->next)
        n++;
    vlc_mutex_unlock(&mp->input.lock);
    return n;
}

extern "C" input_thread_t *vur_test_player_hold_input(libvlc_media_player_t *mp)
{
    return vur_player_hold_input(mp);
}

extern "C" input_thread_t *vur_test_event_input(void)
{
    return t_event_input;
}

/* ---------------------------------------------------------------- API */

extern "C" libvlc_media_player_t *libvlc_media_player_new(libvlc_instance_t *inst)
{
    auto *mp = static_cast<libvlc_media_player_t *>(
        vlc_object_create(inst->p_libvlc_int, sizeof(libvlc_media_player_t)));
    if (mp == nullptr) {
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    create_vars(VLC_OBJECT(mp), kPlayerVars, sizeof(kPlayerVars) / sizeof(kPlayerVars[0]));
    create_vars(VLC_OBJECT(inst->p_libvlc_int), kInstanceVarsPerPlayer,
                sizeof(kInstanceVarsPerPlayer) / sizeof(kInstanceVarsPerPlayer[0]));

    vlc_viewpoint_init(&mp->viewpoint);
    var_SetAddress(mp, "viewpoint", &mp->viewpoint);

    mp->own_jar = vur_cookie_jar_new();
    var_SetAddress(mp, "http-cookies", mp->own_jar ? mp->own_jar->jar : nullptr);

    mp->p_md = nullptr;
    mp->state = libvlc_NothingSpecial;
    mp->p_libvlc_instance = inst;
    mp->input.p_thread = nullptr;
    mp->input.jar = nullptr;
    mp->input.loudness_aout = nullptr;
    mp->input.p_resource = input_resource_New(VLC_OBJECT(mp));
    mp->event_manager = libvlc_event_manager_new(mp);
    if (mp->input.p_resource == nullptr || mp->event_manager == nullptr) {
        if (mp->input.p_resource != nullptr)
            input_resource_Release(mp->input.p_resource);
        libvlc_event_manager_destroy(mp->event_manager);
        vur_cookie_jar_release(mp->own_jar);
        vlc_object_release(VLC_OBJECT(mp));
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    /* The audio output exists from now on, so volume works before any
     * input; with it the loudness meter's variables. */
    vur_audio_meter_attach_player(mp);

    vlc_mutex_init(&mp->input.lock);
    vlc_mutex_init(&mp->object_lock);
    vlc_cond_init(&mp->worker_wait);
    mp->i_refcount = 1;
    mp->closing = nullptr;
    mp->b_deferred_play = false;
    mp->b_worker_alive = true;

    var_AddCallback(mp, "corks", on_corks, mp);
    var_AddCallback(mp, "audio-device", on_audio_device, mp);
    var_AddCallback(mp, "mute", on_mute, mp);
    var_AddCallback(mp, "volume", on_volume, mp);
    if (var_Type(inst->p_libvlc_int, "snapshot-file") == 0)
        var_Create(inst->p_libvlc_int, "snapshot-file", VLC_VAR_STRING);
    var_AddCallback(mp->obj.libvlc, "snapshot-file", on_snapshot, mp);

    libvlc_retain(inst);
    if (vlc_clone(&mp->worker, worker_main, mp, VLC_THREAD_PRIORITY_LOW) != 0) {
        /* No worker to stop or wait for. */
        vur_audio_meter_detach_player(mp);
        var_DelCallback(mp->obj.libvlc, "snapshot-file", on_snapshot, mp);
        var_DelCallback(mp, "volume", on_volume, mp);
        var_DelCallback(mp, "mute", on_mute, mp);
        var_DelCallback(mp, "audio-device", on_audio_device, mp);
        var_DelCallback(mp, "corks", on_corks, mp);
        input_resource_Terminate(mp->input.p_resource);
        input_resource_Release(mp->input.p_resource);
        vlc_cond_destroy(&mp->worker_wait);
        vlc_mutex_destroy(&mp->input.lock);
        vlc_mutex_destroy(&mp->object_lock);
        libvlc_event_manager_destroy(mp->event_manager);
        vur_cookie_jar_release(mp->own_jar);
        vlc_object_release(VLC_OBJECT(mp));
        libvlc_release(inst);
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    vur_statistics_on_player_new(mp);
    return mp;
}

extern "C" libvlc_media_player_t *libvlc_media_player_new_from_media(libvlc_media_t *md)
{
    libvlc_media_player_t *mp = libvlc_media_player_new(md->p_libvlc_instance);
    if (mp == nullptr)
        return nullptr;
    libvlc_media_retain(md);
    mp->p_md = md;
    return mp;
}

extern "C" void libvlc_media_player_retain(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->object_lock);
    mp->i_refcount++;
    vlc_mutex_unlock(&mp->object_lock);
}

extern "C" void libvlc_media_player_release(libvlc_media_player_t *mp)
{
    if (mp == nullptr)
        return;
    vlc_mutex_lock(&mp->object_lock);
    bool last = --mp->i_refcount == 0;
    vlc_mutex_unlock(&mp->object_lock);
    if (!last)
        return;
    if (vur_in_event_delivery()) {
        /* Inside a listener the raising thread may be the input thread that
         * the destruction has to wait for: finish on a thread of its own. */
        std::thread([mp] { player_destroy(mp); }).detach();
        return;
    }
    player_destroy(mp);
}

static void set_media(libvlc_media_player_t *mp, libvlc_media_t *md, bool async)
{
    vlc_mutex_lock(&mp->input.lock);
    release_input(mp, async);
    vlc_mutex_lock(&mp->object_lock);
    set_state(mp, libvlc_NothingSpecial, true);
    libvlc_media_t *old = mp->p_md;
    vlc_mutex_unlock(&mp->input.lock);
    if (old != nullptr)
        libvlc_media_set_state(old, libvlc_NothingSpecial);
    mp->p_md = nullptr;
    libvlc_media_release(old);
    if (md == nullptr) {
        vlc_mutex_unlock(&mp->object_lock);
        return;
    }
    libvlc_media_retain(md);
    mp->p_md = md;
    vlc_mutex_unlock(&mp->object_lock);

    vur_send_event(mp->event_manager, libvlc_MediaPlayerMediaChanged,
                   [&](libvlc_event_t &e) { e.u.media_player_media_changed.new_media = md; });
}

extern "C" void libvlc_media_player_set_media(libvlc_media_player_t *mp, libvlc_media_t *md)
{
    set_media(mp, md, false);
}

extern "C" void libvlc_media_player_set_media_async(libvlc_media_player_t *mp, libvlc_media_t *md)
{
    set_media(mp, md, true);
}

extern "C" libvlc_media_t *libvlc_media_player_get_media(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->object_lock);
    libvlc_media_t *md = mp->p_md;
    if (md != nullptr)
        libvlc_media_retain(md);
    vlc_mutex_unlock(&mp->object_lock);
    return md;
}

extern "C" libvlc_event_manager_t *libvlc_media_player_event_manager(libvlc_media_player_t *mp)
{
    return mp->event_manager;
}

extern "C" int libvlc_media_player_play(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    input_thread_t *in = mp->input.p_thread;
    if (in != nullptr) {
        input_Control(in, INPUT_SET_STATE, PLAYING_S);
        vur_dbg(mp, "libvlc_media_player_play with p_input_thread already exists,%p", (void *)in);
        vlc_mutex_unlock(&mp->input.lock);
        return 0;
    }
    vlc_mutex_lock(&mp->object_lock);
    int ret;
    const char *refused = nullptr;
    if (mp->p_md == nullptr) {
        libvlc_printerr("No associated media descriptor");
        ret = -1;
    } else if (mp->closing != nullptr) {
        /* The worker starts it once the pending closes have ended. */
        mp->b_deferred_play = true;
        ret = 0;
    } else {
        ret = start_input(mp, &refused);
    }
    vlc_mutex_unlock(&mp->object_lock);
    vlc_mutex_unlock(&mp->input.lock);
    vur_dbg(mp, "libvlc_media_player_play with p_input_thread do not exist");
    if (refused != nullptr)
        refuse_open(mp, refused);
    return ret;
}

extern "C" void libvlc_media_player_stop(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    release_input(mp, false);
    set_stopped(mp);
    input_resource_Terminate(mp->input.p_resource);
    vlc_mutex_unlock(&mp->input.lock);
}

extern "C" void libvlc_media_player_stop_async(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->input.lock);
    release_input(mp, true);
    set_stopped(mp);
    vlc_mutex_unlock(&mp->input.lock);
}

extern "C" libvlc_state_t libvlc_media_player_get_state(libvlc_media_player_t *mp)
{
    vlc_mutex_lock(&mp->object_lock);
    libvlc_state_t state = mp->state;
    vlc_mutex_unlock(&mp->object_lock);
    return state;
}

static bool is_playing_state(libvlc_state_t s)
{
    return s == libvlc_Playing || s == libvlc_FirstRender;
}

extern "C" int libvlc_media_player_is_playing(libvlc_media_player_t *mp)
{
    return is_playing_state(libvlc_media_player_get_state(mp));
}

extern "C" int libvlc_media_player_can_pause(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return false;
    bool b = var_GetBool(in, "can-pause");
    vlc_object_release(in);
    return b;
}

extern "C" int libvlc_media_player_is_seekable(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return false;
    bool b = var_GetBool(in, "can-seek");
    vlc_object_release(in);
    return b;
}

extern "C" void libvlc_media_player_set_pause(libvlc_media_player_t *mp, int do_pause)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return;
    if (do_pause) {
        if (var_GetBool(in, "can-pause"))
            input_Control(in, INPUT_SET_STATE, PAUSE_S);
        else
            input_Stop(in);
    } else {
        input_Control(in, INPUT_SET_STATE, PLAYING_S);
    }
    vlc_object_release(in);
}

extern "C" void libvlc_media_player_pause(libvlc_media_player_t *mp)
{
    libvlc_media_player_set_pause(mp, is_playing_state(libvlc_media_player_get_state(mp)));
}

extern "C" void libvlc_media_player_set_nsobject(libvlc_media_player_t *mp, void *drawable)
{
    /* Output selection stays automatic: the platform's output reads it. */
    var_SetAddress(mp, "drawable-nsobject", drawable);
}

extern "C" void *libvlc_media_player_get_nsobject(libvlc_media_player_t *mp)
{
    return var_GetAddress(mp, "drawable-nsobject");
}

extern "C" libvlc_time_t libvlc_media_player_get_length(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return -1;
    libvlc_time_t ms = (var_GetInteger(in, "length") + 500) / 1000;
    vlc_object_release(in);
    return ms;
}

extern "C" libvlc_time_t libvlc_media_player_get_time(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return -1;
    libvlc_time_t ms = (var_GetInteger(in, "time") + 500) / 1000;
    vlc_object_release(in);
    return ms;
}

extern "C" void libvlc_media_player_set_time(libvlc_media_player_t *mp, libvlc_time_t ms)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return;
    /* Milliseconds to the core's microseconds, saturated: no overflow. */
    const int64_t us = ms > INT64_MAX / 1000 ? INT64_MAX : ms < INT64_MIN / 1000 ? INT64_MIN : ms * 1000;
    var_SetInteger(in, "time", us);
    vlc_object_release(in);
}

extern "C" float libvlc_media_player_get_position(libvlc_media_player_t *mp)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return -1.f;
    float pos = var_GetFloat(in, "position");
    vlc_object_release(in);
    return pos;
}

extern "C" void libvlc_media_player_set_position(libvlc_media_player_t *mp, float pos)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return;
    var_SetFloat(in, "position", pos);
    vlc_object_release(in);
}

extern "C" int libvlc_media_player_set_rate(libvlc_media_player_t *mp, float rate)
{
    var_SetFloat(mp, "rate", rate);
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return 0;
    var_SetFloat(in, "rate", rate);
    vlc_object_release(in);
    return 0;
}

extern "C" float libvlc_media_player_get_rate(libvlc_media_player_t *mp)
{
    return var_GetFloat(mp, "rate");
}

extern "C" int libvlc_media_player_add_slave(libvlc_media_player_t *mp, libvlc_media_slave_type_t type,
                                             const char *uri, bool select)
{
    /* The core knows these two types only (any other is undefined behaviour
     * where it opens the slave), and opens the slave's location as it would
     * an input's. */
    if (type != libvlc_media_slave_type_subtitle && type != libvlc_media_slave_type_audio) {
        libvlc_printerr("Unknown slave type %d", (int)type);
        return -1;
    }
    if (const char *problem = vur_location_problem(uri)) {
        libvlc_printerr("%s", problem);
        vur_warn(mp, "slave refused: %s", problem);
        return -1;
    }
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr) {
        libvlc_media_t *md = libvlc_media_player_get_media(mp);
        if (md == nullptr)
            return -1;
        int ret = -1;
        input_item_slave_t *slave =
            input_item_slave_New(uri, (enum slave_type)type, SLAVE_PRIORITY_USER);
        if (slave != nullptr && input_item_AddSlave(md->p_input_item, slave) == VLC_SUCCESS)
            ret = 0;
        else if (slave != nullptr)
            input_item_slave_Delete(slave);
        libvlc_media_release(md);
        return ret;
    }
    int ret = vur_subtitles_add_slave(mp, in, type, uri, select);
    vlc_object_release(in);
    return ret;
}
