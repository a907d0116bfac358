// Media player: its state, and the mapping of input events, input variables
// and the player's own variables to engine events.
#include "media_player_internal.h"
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

namespace vur_mp __attribute__((visibility("hidden"))) {

thread_local input_thread_t *t_event_input = nullptr;

namespace {

struct EventInputScope {
    input_thread_t *saved;
    explicit EventInputScope(input_thread_t *in) : saved(t_event_input) { t_event_input = in; }
    ~EventInputScope() { t_event_input = saved; }
};

} // namespace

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

} // namespace vur_mp
