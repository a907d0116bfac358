// Source errors and input states: the reset of the instance's source-error
// variables, their report when an input fails to open or ends, and the
// error state that becomes "format unsupported".
#include "source_errors.h"

#include "layer_hooks.h"

#include <vur/engine_ext.h>

#include <cstdlib>

vur_end_verdict vur_source_error_end_rule(bool flag, bool code_readable, int64_t code, int64_t length,
                                          int64_t time, int64_t *distance)
{
    if (!flag)
        return vur_end_verdict::none;
    if (code_readable && code == 416)
        return vur_end_verdict::code_416;
    if (length != 0 && time != 0) {
        int64_t d = length > time ? length - time : time - length;
        if (distance != nullptr)
            *distance = d;
        if (d <= kVurNearEndUs)
            return vur_end_verdict::near_end;
    }
    return vur_end_verdict::report;
}

namespace {

/* Marks inputs that reached PLAYING: their errors are end reports, not
 * opening failures. The variable dies with the input. */
const char kReachedPlaying[] = "vur-reached-playing";

struct Pending {
    bool flag = false;
    bool code_readable = false;
    int64_t code = 0;
};

Pending read_pending(libvlc_int_t *core)
{
    Pending p;
    vlc_value_t v;
    if (var_GetChecked(core, "source-error", VLC_VAR_BOOL, &v) == VLC_SUCCESS)
        p.flag = v.b_bool;
    if (var_GetChecked(core, "source-error-code", VLC_VAR_INTEGER, &v) == VLC_SUCCESS) {
        p.code_readable = true;
        p.code = v.i_int;
    }
    return p;
}

/* libvlc_MediaPlayerSourceError with the instance's code and message, delivered here on
 * the input thread as the mapping of input event 27 would. The flag is
 * cleared once the listeners have seen the event. */
void report(libvlc_media_player_t *mp, libvlc_int_t *core)
{
    char *msg = var_GetNonEmptyString(core, "source-error-msg");
    int code = (int)var_GetInteger(core, "source-error-code");
    vur_dbg(mp, "event INPUT_SOURCE_ERROR code:%d, msg = '%s'", code, msg ? msg : "(null)");
    vur_send_event(mp->event_manager, libvlc_MediaPlayerSourceError, [&](libvlc_event_t &e) {
        e.u.media_player_source_error.i_code = code;
        e.u.media_player_source_error.psz_msg = msg;
    });
    free(msg);
    var_SetBool(core, "source-error", false);
}

void on_failed_open(libvlc_media_player_t *mp, input_thread_t *input, libvlc_int_t *core)
{
    Pending p = read_pending(core);
    if (!p.flag || (p.code_readable && p.code == 416))
        return;
    vur_dbg(input, "notify SourceError");
    report(mp, core);
}

void on_end(libvlc_media_player_t *mp, input_thread_t *input, libvlc_int_t *core)
{
    Pending p = read_pending(core);
    /* "length" and "time" carry the demuxer's values. */
    const int64_t length = var_GetInteger(input, "length");
    const int64_t time = var_GetInteger(input, "time");
    int64_t distance = 0;
    switch (vur_source_error_end_rule(p.flag, p.code_readable, p.code, length, time, &distance)) {
    case vur_end_verdict::none:
    case vur_end_verdict::code_416:
        return;
    case vur_end_verdict::near_end:
        vur_dbg(input, "End notify SourceError, i_abs: %lld < 3.25s, not report ", (long long)distance);
        return;
    case vur_end_verdict::report:
        vur_dbg(input, "End notify SourceError");
        report(mp, core);
        return;
    }
}

} // namespace

void vur_source_errors_reset(libvlc_int_t *core)
{
    var_SetBool(core, "source-error", false);
    var_SetInteger(core, "source-error-code", 0);
    var_SetString(core, "source-error-msg", "");
}

void vur_source_errors_on_state(libvlc_media_player_t *mp, input_thread_t *input, int state)
{
    libvlc_int_t *core = mp->obj.libvlc;
    switch (state) {
    case PLAYING_S:
        if (var_Type(input, kReachedPlaying) == 0) {
            var_Create(input, kReachedPlaying, VLC_VAR_BOOL);
            var_SetBool(input, kReachedPlaying, true);
        }
        break;
    case ERROR_S:
    case VUR_FORMAT_UNSUPPORTED_S:
        /* An input that played and then failed ends here: the end rule. */
        if (var_Type(input, kReachedPlaying) == 0)
            on_failed_open(mp, input, core);
        else
            on_end(mp, input, core);
        break;
    case END_S:
        on_end(mp, input, core);
        break;
    default:
        break;
    }
}

int vur_source_errors_error_event(libvlc_media_player_t *mp, input_thread_t *, int state)
{
    if (state == VUR_FORMAT_UNSUPPORTED_S)
        return libvlc_MediaPlayerFormatUnsupported;
    /* A missing or unreadable "datasource_format_support" counts as false. */
    vlc_value_t v;
    if (var_GetChecked(mp->obj.libvlc, "datasource_format_support", VLC_VAR_BOOL, &v) != VLC_SUCCESS ||
        !v.b_bool)
        return libvlc_MediaPlayerFormatUnsupported;
    return libvlc_MediaPlayerEncounteredError;
}

void vur_source_errors_raise(libvlc_media_player_t *mp, int code, const char *msg)
{
    libvlc_int_t *core = mp->obj.libvlc;
    var_SetBool(core, "source-error", true);
    var_SetInteger(core, "source-error-code", code);
    if (msg != nullptr)
        var_SetString(core, "source-error-msg", msg);
    report(mp, core);
}
