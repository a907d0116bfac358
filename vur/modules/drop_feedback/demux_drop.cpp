// The demuxer's half of the frame-drop feedback (see demux_drop.h).
#include "drop_feedback/demux_drop.h"

#include <vlc_block.h>
#include <vlc_fourcc.h>
#include <vlc_messages.h>
#include <vlc_variables.h>

namespace {

/* Every this many drops the count is logged and starts again. */
const int kReportEvery = 60;

} // namespace

// var_Create on a variable that already exists with the same type only adds a reference, so
// several wrappers under one owner share both values. Each var_Destroy in the destructor gives one
// reference back.
vur_demux_drop::vur_demux_drop(vlc_object_t *log, vlc_object_t *owner) : log_(log), owner_(owner)
{
    if (owner_ == nullptr)
        return;
    var_Create(owner_, VUR_DROP_REQUEST_VAR, VLC_VAR_BOOL);
    var_Create(owner_, VUR_DROP_TIMELINE_VAR, VLC_VAR_INTEGER);
}

void vur_demux_drop::timeline_jump()
{
    // The detector compares this counter with the last value it saw, so only the change matters,
    // not the number itself.
    if (owner_ != nullptr)
        var_IncInteger(owner_, VUR_DROP_TIMELINE_VAR);
}

// on_ and count_ stay as they are: the next keep() for an ES with a rule sees the difference, logs
// the total and switches over.
void vur_demux_drop::reset_request()
{
    if (owner_ != nullptr)
        var_SetBool(owner_, VUR_DROP_REQUEST_VAR, false);
}

vur_demux_drop::~vur_demux_drop()
{
    if (owner_ == nullptr)
        return;
    var_Destroy(owner_, VUR_DROP_REQUEST_VAR);
    var_Destroy(owner_, VUR_DROP_TIMELINE_VAR);
}

void vur_demux_drop::on_add(es_out_id_t *es, const es_format_t *fmt)
{
    if (es == nullptr || owner_ == nullptr || fmt->i_cat != VIDEO_ES)
        return;
    /* Containers name them by their own fourccs (avc1, hvc1, ...). */
    const vlc_fourcc_t fourcc = vlc_fourcc_GetCodec(VIDEO_ES, fmt->i_codec);
    vur_drop::Codec codec;
    if (fourcc == VLC_CODEC_H264)
        codec = vur_drop::Codec::H264;
    else if (fourcc == VLC_CODEC_HEVC)
        codec = vur_drop::Codec::HEVC;
    else
        return;
    // i_extra is signed, so a negative size is passed on as 0 and the extradata counts as absent.
    auto rule = std::make_unique<vur_drop::NalClassifier>(codec, static_cast<const uint8_t *>(fmt->p_extra),
                                                          static_cast<size_t>(fmt->i_extra > 0 ? fmt->i_extra : 0));
    if (rule->length_size() == 0)
        return; /* no length-prefixed units: every block is a reference */
    rules_[es] = std::move(rule);
}

void vur_demux_drop::on_del(es_out_id_t *es)
{
    // A rule left behind could be applied to a later ES whose id has the same address, with the
    // wrong parameter sets.
    rules_.erase(es);
}

bool vur_demux_drop::keep(es_out_id_t *es, const block_t *block)
{
    auto it = rules_.find(es);
    if (it == rules_.end())
        return true;
    // owner_ cannot be null here: without an owner on_add() stores no rule, and the lookup above
    // has returned.
    const bool want = var_GetBool(owner_, VUR_DROP_REQUEST_VAR);
    if (want != on_) {
        if (on_ && !want) {
            msg_Info(log_, "drop total: %d", count_);
            count_ = 0;
        }
        msg_Info(log_, "set_drop_demux_frame: %d", want ? 1 : 0);
        on_ = want;
    }
    // The tests run left to right, so the payload is parsed only while dropping is on and for a
    // single block without those flags.
    if (!on_ || block->p_next != nullptr ||
        (block->i_flags & (BLOCK_FLAG_DISCONTINUITY | BLOCK_FLAG_TYPE_I)) != 0 ||
        it->second->is_reference(block->p_buffer, block->i_buffer))
        return true;
    if (++count_ % kReportEvery == 0) {
        msg_Info(log_, "drop dts: %lld, total: %d", (long long)block->i_dts, count_);
        count_ = 0;
    }
    return false;
}
