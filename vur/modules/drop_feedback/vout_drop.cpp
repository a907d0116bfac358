// The video output's half of the frame-drop feedback (see vout_drop.h).
#include "drop_feedback/vout_drop.h"

#include <vlc_messages.h>
#include <vlc_variables.h>

#include "drop_feedback/demux_drop.h"

namespace {

// Feeds the date, rate and frame rate of the pictures shown to a detector and turns its verdicts
// into writes of a boolean on the video output object. The constructor finds the objects that
// carry the variables, and picture() works through the pointers it kept. A write goes on to the
// output's parent through the variable's callback, so picture() doesn't touch the request variable
// itself.
const char kVar[] = "drop-demux-frame";
const char kFeedbackVar[] = "drop-demux-feedback";

/* The nearest object from obj up that has the variable; NULL when none. */
vlc_object_t *holder_of(vlc_object_t *obj, const char *name)
{
    // var_Type() gives 0 for a variable the object itself lacks, so this finds the real holder,
    // starting with obj.
    for (vlc_object_t *o = obj; o != nullptr; o = o->obj.parent)
        if (var_Type(o, name) != 0)
            return o;
    return nullptr;
}

/* Mirrors the output's request to the media player, where the demuxer of
 * the input that feeds the output reads it. */
int drop_demux_frame(vlc_object_t *vout, const char *, vlc_value_t, vlc_value_t now, void *)
{
    vlc_object_t *owner = vout->obj.parent;
    if (owner != nullptr && var_Type(owner, VUR_DROP_REQUEST_VAR) != 0)
        var_SetBool(owner, VUR_DROP_REQUEST_VAR, now.b_bool);
    return VLC_SUCCESS;
}

} // namespace

vur_vout_drop::vur_vout_drop(vout_display_t *vd) : vd_(vd)
{
    vlc_object_t *vout = vd->obj.parent;
    // vout_ stays null on this path, which turns picture() into a no-op.
    if (vout == nullptr)
        return;
    if (vlc_object_t *o = holder_of(VLC_OBJECT(vd), kFeedbackVar)) {
        if (!var_GetBool(o, kFeedbackVar)) {
            msg_Dbg(vd, "frame-drop feedback switched off");
            return;
        }
    }
    vout_ = vout;
    rate_owner_ = holder_of(VLC_OBJECT(vd), "rate");
    // A later display of the same output finds the variable and skips both steps, so the callback
    // isn't added twice.
    if (var_Type(vout_, kVar) == 0) {
        var_Create(vout_, kVar, VLC_VAR_BOOL);
        var_AddCallback(vout_, kVar, drop_demux_frame, nullptr);
    }
}

void vur_vout_drop::picture(const picture_t *pic)
{
    if (vout_ == nullptr)
        return;
    vur_drop::Picture p;
    p.date = pic->date;
    p.rate = rate_owner_ != nullptr ? var_GetFloat(rate_owner_, "rate") : 0.f;
    p.frame_rate = vd_->source.i_frame_rate;
    p.frame_rate_base = vd_->source.i_frame_rate_base;
    p.now = mdate();
    vlc_object_t *owner = vout_->obj.parent;
    // Without this variable on the parent, p.timeline keeps the default of the Picture type.
    if (owner != nullptr && var_Type(owner, VUR_DROP_TIMELINE_VAR) != 0)
        p.timeline = static_cast<unsigned>(var_GetInteger(owner, VUR_DROP_TIMELINE_VAR));
    const vur_drop::Decision d = detector_.picture(p);
    if (d.action == vur_drop::Switch::TurnOn) {
        if (d.reason == vur_drop::Reason::Count)
            msg_Info(vd_, "drop demux frame, frame rate: %d, rate: %f, droped: %d", d.frame_rate, d.rate,
                     d.dropped);
        else
            msg_Info(vd_, "drop demux frame, frame rate: %d, rate: %f", d.frame_rate, d.rate);
        var_SetBool(vout_, kVar, true);
    } else if (d.action == vur_drop::Switch::TurnOff) {
        var_SetBool(vout_, kVar, false);
    }
}
