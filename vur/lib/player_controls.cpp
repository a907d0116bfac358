// Player controls that the system adds: picture settings on the running
// video outputs, subtitle text placement, output switches, deinterlacing
// with a state, text-renderer options, recording and slave removal.
#include "internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns control calls into engine variables kept in three places: the player, its current video
// outputs and the instance, whose settings are shared by its players. Calls for outputs go through
// for_each_vout, which fetches the list, applies a function and gives the list back; fill mode and
// the display percentages are stored nowhere else, so without an output they have no effect.
// Subtitle placement, the rotation angle and recording first need a current input and hold it
// during the access. Text-renderer calls check the option number against a table before touching a
// variable.
vlc_object_t *instance_obj(libvlc_media_player_t *mp)
{
    return VLC_OBJECT(mp->p_libvlc_instance->p_libvlc_int);
}

/* Stock objects lack the variables the system adds: create them, inheriting
 * the option's value, before they are first set or read. */
void ensure_var(vlc_object_t *obj, const char *name, int type)
{
    // Creating only when missing matters, because var_Create on an existing variable would add
    // another use with each call.
    if (var_Type(obj, name) == 0)
        var_Create(obj, name, type | VLC_VAR_DOINHERIT);
}

/* Calls fn(vout) for every video output of the current input. */
template <typename Fn>
void for_each_vout(libvlc_media_player_t *mp, Fn fn)
{
    size_t n = 0;
    vout_thread_t **vouts = vur_player_get_vouts(mp, &n);
    if (vouts == nullptr)
        return;
    for (size_t i = 0; i < n; i++)
        fn(vouts[i]);
    // Pairs with the successful fetch above and is also due for an empty list. `fn` must not keep
    // an output beyond this point.
    vur_release_vouts(vouts, n);
}

/* Picture values come as factors from 0 to 3 and are kept in percent. They
 * are rounded: truncating 0.57f * 100 would store 56. */
void set_display_percent(libvlc_media_player_t *mp, const char *var, float value)
{
    // Written as a negated range so that NaN is rejected too: comparisons with NaN are false, and
    // `value < 0 || value > 3` would let it pass. Values outside the range are ignored, not
    // clamped.
    if (!(value >= 0.f && value <= 3.f))
        return;
    const int64_t percent = lroundf(value * 100.f);
    for_each_vout(mp, [&](vout_thread_t *vout) {
        ensure_var(VLC_OBJECT(vout), var, VLC_VAR_INTEGER);
        var_SetInteger(vout, var, percent);
    });
}

/* "sub-text-scale" and "sub-text-position" live on the instance but are
 * only changed while an input plays. */
void set_text_percent(libvlc_media_player_t *mp, const char *var, float value)
{
    // The input is held as proof that something plays; the value itself goes to the instance.
    // Without an input the call changes nothing.
    input_thread_t *input = vur_player_hold_input(mp);
    if (input == nullptr)
        return;
    // Unlike set_display_percent, no range is applied: 4.0 is stored as 400.
    var_SetInteger(instance_obj(mp), var, lroundf(value * 100.f));
    vlc_object_release(input);
}

// Reverses set_text_percent, so a stored 75 reads as 0.75. The 0 returned without an input looks
// the same as a stored 0.
float get_text_percent(libvlc_media_player_t *mp, const char *var)
{
    input_thread_t *input = vur_player_hold_input(mp);
    if (input == nullptr)
        return 0.f;
    const float value = var_GetInteger(instance_obj(mp), var) * 0.01f;
    vlc_object_release(input);
    return value;
}

struct TextRendererOption {
    const char *name;
    int type;
};

// The callers' option number is the index into this table, so the order is part of the interface:
// 0 font, 1 size, 2 colour, 3 bold. Add new rows at the end.
constexpr TextRendererOption kTextRenderer[] = {
    {"freetype-font", VLC_VAR_STRING},
    {"freetype-rel-fontsize", VLC_VAR_INTEGER},
    {"freetype-color", VLC_VAR_INTEGER},
    {"freetype-bold", VLC_VAR_BOOL},
};
constexpr unsigned kTextRendererCount = sizeof kTextRenderer / sizeof kTextRenderer[0];

/* The option's row when it exists and has the setter's type, else NULL
 * with the error set. */
const TextRendererOption *text_renderer_option(unsigned option, int type)
{
    // The number is unsigned, so a negative value passed by a caller arrives as a huge one and is
    // caught here as well.
    if (option >= kTextRendererCount) {
        libvlc_printerr("Unknown freetype option");
        return nullptr;
    }
    const TextRendererOption *o = &kTextRenderer[option];
    // The types must be equal, with no conversion: the integer setter cannot change option 3,
    // which is a bool.
    if (o->type != type) {
        libvlc_printerr("Invalid argument to %s", "freetype");
        return nullptr;
    }
    return o;
}

/* Sets the option on the player, so that renderers opened later inherit
 * it, and on every current video output. */
template <typename Set>
void set_text_renderer(libvlc_media_player_t *mp, const TextRendererOption *o, Set set)
{
    // The player comes first, so that an output opened while the current ones are being updated
    // can already inherit the new value.
    ensure_var(VLC_OBJECT(mp), o->name, o->type);
    set(VLC_OBJECT(mp));
    for_each_vout(mp, [&](vout_thread_t *vout) {
        ensure_var(VLC_OBJECT(vout), o->name, o->type);
        set(VLC_OBJECT(vout));
        // Of the four options only the font name is a string. The trigger runs the callbacks of
        // "sub-source" without changing its value, and comes after the set so that they find the
        // new font.
        if (o->type == VLC_VAR_STRING)
            var_TriggerCallback(vout, "sub-source");
    });
}

// The names libvlc_video_set_deinterlace accepts, compared exactly and with regard to case.
const char *const kDeinterlaceModes[] = {"blend", "bob",   "discard", "linear", "mean", "x",
                                         "yadif", "yadif2x", "phosphor", "ivtc", "auto"};

} // namespace

/* ---------------------------------------------------------------- picture */

extern "C" void libvlc_video_set_display_fill_mode(libvlc_media_player_t *mp, int mode)
{
    for_each_vout(mp, [&](vout_thread_t *vout) {
        ensure_var(VLC_OBJECT(vout), "fill-mode", VLC_VAR_INTEGER);
        var_SetInteger(vout, "fill-mode", mode);
    });
}

// Reduces the mode to whether it is non-zero, and looks at the first output only. Without an
// output the answer is false.
extern "C" bool libvlc_video_get_display_fill_mode(libvlc_media_player_t *mp)
{
    size_t n = 0;
    vout_thread_t **vouts = vur_player_get_vouts(mp, &n);
    if (vouts == nullptr)
        return false;
    bool filled = false;
    if (n > 0) {
        // Reads without ensure_var, so that asking for the mode does not create the variable on
        // the output.
        vlc_object_t *vout = VLC_OBJECT(vouts[0]);
        /* An output nobody has set yet shows the option's mode. */
        const int64_t mode = var_Type(vout, "fill-mode") != 0 ? var_GetInteger(vout, "fill-mode")
                                                              : var_InheritInteger(vout, "fill-mode");
        filled = mode != 0;
    }
    vur_release_vouts(vouts, n);
    return filled;
}

extern "C" void libvlc_video_set_display_saturation(libvlc_media_player_t *mp, float value)
{
    // Logged before the range check, so values that are then ignored appear in the log too.
    vur_dbg(mp, "libvlc_video_set_display_saturation value:%f", value);
    set_display_percent(mp, "display-saturation", value);
}

extern "C" void libvlc_video_set_display_contrast(libvlc_media_player_t *mp, float value)
{
    vur_dbg(mp, "libvlc_video_set_display_contrast value:%f", value);
    set_display_percent(mp, "display-contrast", value);
}

extern "C" void libvlc_video_set_display_brightness(libvlc_media_player_t *mp, float value)
{
    vur_dbg(mp, "libvlc_video_set_display_brightness value:%f", value);
    set_display_percent(mp, "display-brightness", value);
}

/* ---------------------------------------------------------------- subtitle text */

extern "C" void libvlc_video_set_spu_text_scale(libvlc_media_player_t *mp, float scale)
{
    set_text_percent(mp, "sub-text-scale", scale);
    // Logged even when no input was playing and nothing was stored.
    vur_dbg(mp, "libvlc_video_set_spu_text_scale value:%f", scale);
}

extern "C" float libvlc_video_get_spu_text_scale(libvlc_media_player_t *mp)
{
    return get_text_percent(mp, "sub-text-scale");
}

extern "C" void libvlc_video_set_spu_text_position(libvlc_media_player_t *mp, float position)
{
    set_text_percent(mp, "sub-text-position", position);
    vur_dbg(mp, "libvlc_video_set_spu_text_position value:%f", position);
}

extern "C" float libvlc_video_get_spu_text_position(libvlc_media_player_t *mp)
{
    return get_text_percent(mp, "sub-text-position");
}

/* ---------------------------------------------------------------- switches */

extern "C" void libvlc_video_set_hdr_mode_status(libvlc_media_player_t *mp, bool on)
{
    // Needs no ensure_var, since create_player_vars has already created the variable on the
    // instance. The switch applies to the instance, not to this player alone.
    var_SetBool(instance_obj(mp), "video-hdr-mode", on);
}

extern "C" bool libvlc_video_get_hdr_mode_status(libvlc_media_player_t *mp)
{
    return var_GetBool(instance_obj(mp), "video-hdr-mode");
}

extern "C" void libvlc_video_enable_video_display_cb(libvlc_media_player_t *mp, bool on)
{
    var_SetBool(instance_obj(mp), "video-render-display-cb", on);
}

// Both addresses are stored as they are, so the callback and its data must stay valid for as long
// as an output may use them.
extern "C" void libvlc_video_display_set_callbacks(libvlc_media_player_t *mp, void *callback,
                                                   void *opaque)
{
    var_SetAddress(mp, "apple-display-callback", callback);
    var_SetAddress(mp, "apple-display-data", opaque);
}

// The instance has a single slot: a later call through another of its players replaces this
// observer, and creating a new player sets it back to null.
extern "C" void libvlc_media_player_set_observer(libvlc_media_player_t *mp, void *observer)
{
    var_SetAddress(instance_obj(mp), "observer-instance", observer);
}

extern "C" void libvlc_media_player_set_dolby_p5_mode(libvlc_media_player_t *mp, bool on)
{
    var_SetBool(instance_obj(mp), "dovi-type-p5", on);
    vur_dbg(mp, "libvlc_media_player_set_dolby_p5_mode:%d", on ? 1 : 0);
}

extern "C" int libvlc_video_get_video_rotate_angle(libvlc_media_player_t *mp)
{
    input_thread_t *input = vur_player_hold_input(mp);
    // -1 is also the value that create_player_vars assigns, so a caller cannot tell a missing
    // input from an angle not yet reported.
    if (input == nullptr)
        return -1;
    const int angle = (int)var_GetInteger(instance_obj(mp), "video_angle");
    vlc_object_release(input);
    return angle;
}

/* ---------------------------------------------------------------- deinterlace */

extern "C" void libvlc_video_set_deinterlace(libvlc_media_player_t *mp, int state, const char *mode)
{
    // Any other number becomes -1: 2 and -5 are stored alike.
    if (state != 0 && state != 1)
        state = -1;
    // A null mode is valid and leaves the current mode in place.
    if (mode != nullptr) {
        bool known = false;
        for (const char *m : kDeinterlaceModes)
            known = known || strcmp(mode, m) == 0;
        // An unknown name drops the whole call, so the state is not changed either.
        if (!known)
            return;
    }
    auto apply = [&](vlc_object_t *obj) {
        // The mode is set before the state, so that whatever reacts to "deinterlace" finds the new
        // mode in place. With state 0 the mode is left alone.
        if (mode != nullptr && state != 0)
            var_SetString(obj, "deinterlace-mode", mode);
        var_SetInteger(obj, "deinterlace", state);
    };
    apply(VLC_OBJECT(mp));
    for_each_vout(mp, [&](vout_thread_t *vout) { apply(VLC_OBJECT(vout)); });
}

/* ---------------------------------------------------------------- text renderer */

extern "C" void libvlc_video_set_textrenderer_bool(libvlc_media_player_t *mp, unsigned option, bool value)
{
    vur_dbg(mp, "libvlc_video_set_textrenderer_bool option:%d,value:%d", (int)option, value ? 1 : 0);
    const TextRendererOption *o = text_renderer_option(option, VLC_VAR_BOOL);
    if (o != nullptr)
        set_text_renderer(mp, o, [&](vlc_object_t *obj) { var_SetBool(obj, o->name, value); });
}

extern "C" void libvlc_video_set_textrenderer_int(libvlc_media_player_t *mp, unsigned option, int value)
{
    vur_dbg(mp, "libvlc_video_set_textrenderer_int option:%d,value:%d", (int)option, value);
    const TextRendererOption *o = text_renderer_option(option, VLC_VAR_INTEGER);
    if (o != nullptr)
        set_text_renderer(mp, o, [&](vlc_object_t *obj) { var_SetInteger(obj, o->name, value); });
}

extern "C" void libvlc_video_set_textrenderer_string(libvlc_media_player_t *mp, unsigned option,
                                                     const char *value)
{
    const TextRendererOption *o = text_renderer_option(option, VLC_VAR_STRING);
    // A null value becomes an empty string, so the setter never receives null.
    if (o != nullptr)
        set_text_renderer(mp, o, [&](vlc_object_t *obj) { var_SetString(obj, o->name, value ? value : ""); });
}

// Reads the player's value and does not ask the outputs. The 0 returned for a bad option is also a
// possible value; only the error message tells them apart.
extern "C" int libvlc_video_get_textrenderer_int(libvlc_media_player_t *mp, unsigned option)
{
    if (option >= kTextRendererCount) {
        libvlc_printerr("Unknown freetype option");
        return 0;
    }
    const TextRendererOption &o = kTextRenderer[option];
    if (o.type != VLC_VAR_INTEGER) {
        libvlc_printerr("Invalid argument to %s in %s", "freetype", "get int");
        return 0;
    }
    // An option that was never set is created here with the inherited value, so the caller sees
    // the configured setting rather than a blank.
    ensure_var(VLC_OBJECT(mp), o.name, o.type);
    return (int)var_GetInteger(mp, o.name);
}

extern "C" bool libvlc_video_get_textrenderer_bool(libvlc_media_player_t *mp, unsigned option)
{
    if (option >= kTextRendererCount) {
        libvlc_printerr("Unknown freetype option");
        return false;
    }
    const TextRendererOption &o = kTextRenderer[option];
    ensure_var(VLC_OBJECT(mp), o.name, o.type);
    switch (o.type) {
    case VLC_VAR_BOOL:
        return var_GetBool(mp, o.name);
    // More lenient than the bool setter: size and colour can be read too, as whether they are
    // non-zero. A colour of 0 gives false.
    case VLC_VAR_INTEGER:
        return var_GetInteger(mp, o.name) != 0;
    default:
        libvlc_printerr("Invalid argument to %s in %s", "freetype", "get int");
        return false;
    }
}

// The caller owns the returned string and must free it. Null means an unknown option or one that
// is not a string.
extern "C" char *libvlc_video_get_textrenderer_string(libvlc_media_player_t *mp, unsigned option)
{
    if (option >= kTextRendererCount) {
        libvlc_printerr("Unknown freetype option");
        return nullptr;
    }
    const TextRendererOption &o = kTextRenderer[option];
    if (o.type != VLC_VAR_STRING) {
        libvlc_printerr("Invalid argument to %s in %s", "freetype", "get string");
        return nullptr;
    }
    ensure_var(VLC_OBJECT(mp), o.name, o.type);
    return var_GetString(mp, o.name);
}

/* ---------------------------------------------------------------- recording, slaves */

extern "C" int libvlc_media_player_record(libvlc_media_player_t *mp, bool enable, const char *directory)
{
    input_thread_t *input = vur_player_hold_input(mp);
    if (input == nullptr)
        return -1;
    // Set before "record" is switched on, so that the path is in place when recording starts. It
    // goes on the player, whose variable of this name is marked as inheritable; stopping leaves
    // the last path there.
    if (enable)
        var_SetString(mp, "input-record-path", directory ? directory : "");
    var_SetBool(input, "record", enable);
    vlc_object_release(input);
    return 0;
}

/* libvlc_media_player_remove_slave: tracks.cpp (by track id, through the
 * slave side table of the track registry). */
