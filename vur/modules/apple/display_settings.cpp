// The output settings "fill-mode", "display-saturation", "display-contrast"
// and "display-brightness" of the parent video output, brought to the display
// as queries 8 to 11.
//
// The engine core cannot be changed, so the display watches the variables
// itself. The observable path is the engine's pattern for output settings:
//   - a callback on the setter's thread stores the value and a pending flag
//     (atomically; a second value before the output thread runs overwrites
//     the first, so the last value wins);
//   - the output thread applies the pending values before the next picture,
//     in the order fill, saturation, contrast, brightness, logging
//     "set display saturation:%d" (and contrast, brightness; fill has no
//     line), then sends the query to the display;
//   - at Open every value is pending, so a new display receives the output's
//     current values right after it opens (by default 0, 100, 100, 100).
// Values live as long as the video output: a new output starts from the
// inherited defaults, and the player does not apply them again.
#include "apple_internal.h"

namespace vur_apple {
namespace {

int SettingCallback(vlc_object_t*, const char*, vlc_value_t, vlc_value_t value, void* data) {
    auto* s = static_cast<DisplaySettings::Setting*>(data);
    s->value.store(value.i_int);
    s->pending.store(true);
    return VLC_SUCCESS;
}

DisplaySettings::Setting* settings_of(DisplaySettings& s, int i) {
    DisplaySettings::Setting* all[] = {&s.fill, &s.saturation, &s.contrast, &s.brightness};
    return all[i];
}

int control(vout_display_t* vd, int query, ...) {
    va_list ap;
    va_start(ap, query);
    const int r = vd->control(vd, query, ap);
    va_end(ap);
    return r;
}

}  // namespace

void settings_watch(vout_display_t* vd, DisplaySettings& s) {
    vlc_object_t* vout = vd->obj.parent;
    for (int i = 0; i < 4; ++i) {
        DisplaySettings::Setting* st = settings_of(s, i);
        if (var_Type(vout, st->name) == 0) var_Create(vout, st->name, VLC_VAR_INTEGER | VLC_VAR_DOINHERIT);
        st->value.store(var_GetInteger(vout, st->name));
        st->pending.store(true);
        var_AddCallback(vout, st->name, SettingCallback, st);
    }
    s.watching = true;
}

void settings_unwatch(vout_display_t* vd, DisplaySettings& s) {
    if (!s.watching) return;
    for (int i = 0; i < 4; ++i) {
        DisplaySettings::Setting* st = settings_of(s, i);
        var_DelCallback(vd->obj.parent, st->name, SettingCallback, st);
    }
    s.watching = false;
}

void settings_apply(vout_display_t* vd, DisplaySettings& s) {
    if (s.fill.pending.exchange(false)) {
        s.i_fill_mode = static_cast<int>(s.fill.value.load());
        control(vd, VOUT_DISPLAY_CHANGE_FILL_MODE);
    }
    if (s.saturation.pending.exchange(false)) {
        s.i_saturation = static_cast<int>(s.saturation.value.load());
        msg_Dbg(vd, "set display saturation:%d", s.i_saturation);
        control(vd, VOUT_DISPLAY_CHANGE_SATURATION);
    }
    if (s.contrast.pending.exchange(false)) {
        s.i_contrast = static_cast<int>(s.contrast.value.load());
        msg_Dbg(vd, "set display contrast:%d", s.i_contrast);
        control(vd, VOUT_DISPLAY_CHANGE_CONTRAST);
    }
    if (s.brightness.pending.exchange(false)) {
        s.i_brightness = static_cast<int>(s.brightness.value.load());
        msg_Dbg(vd, "set display brightness:%d", s.i_brightness);
        control(vd, VOUT_DISPLAY_CHANGE_BRIGHTNESS);
    }
}

}  // namespace vur_apple
