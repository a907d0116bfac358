/* Audio filter "ebur128": the loudness meter of the audio output.
 *
 * The audio output puts it at the end of its user filters (the engine
 * layer appends its name to the output's "audio-filter"), so it measures
 * what the user's filters produce, before the conversion to the output's
 * format. It passes every block on unchanged and publishes a loudness
 * report through its parent output's address variable "loudness-meter";
 * the variable's callbacks run inside that set, on the audio output's
 * thread. The measuring is done by the engine-free MeterCore.
 *
 * The report lives in the meter: when the meter closes, it sets
 * "loudness-meter" back to NULL if the variable still points to it, so no
 * reader ever finds the address of a freed report. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <vlc_common.h>
#include <vlc_plugin.h>
#include <vlc_aout.h>
#include <vlc_filter.h>

#include "internal.h"
#include "meter_core.h"

#include <cstddef>

using vur_meter::MeterCore;

static_assert(sizeof(vur_meter::Report) == sizeof(vur_loudness_report), "report layout");
static_assert(offsetof(vur_meter::Report, momentary) == offsetof(vur_loudness_report, f_momentary), "report layout");
static_assert(offsetof(vur_meter::Report, true_peak) == offsetof(vur_loudness_report, f_true_peak), "report layout");
static_assert(vur_meter::kLayout51 == AOUT_CHANS_5_1 && vur_meter::kLayout71 == AOUT_CHANS_7_1, "channel masks");

namespace {

struct MeterSys {
    vlc_object_t *output; /* the parent audio output */
    std::unique_ptr<MeterCore> core;
};

MeterSys *sys_of(filter_t *f) { return reinterpret_cast<MeterSys *>(f->p_sys); }

bool sample_format(vlc_fourcc_t codec, vur_meter::SampleFormat *out)
{
    switch (codec) {
    case VLC_CODEC_U8: *out = vur_meter::SampleFormat::U8; return true;
    case VLC_CODEC_S16N: *out = vur_meter::SampleFormat::S16; return true;
    case VLC_CODEC_S32N: *out = vur_meter::SampleFormat::S32; return true;
    case VLC_CODEC_FL32: *out = vur_meter::SampleFormat::FL32; return true;
    case VLC_CODEC_FL64: *out = vur_meter::SampleFormat::FL64; return true;
    default: return false;
    }
}

block_t *Process(filter_t *f, block_t *block)
{
    MeterSys *sys = sys_of(f);
    sys->core->process({block->p_buffer, block->i_nb_samples, block->i_pts, block->i_length});
    return block;
}

void Flush(filter_t *f)
{
    sys_of(f)->core->flush();
}

int Open(vlc_object_t *obj)
{
    auto *f = reinterpret_cast<filter_t *>(obj);
    vlc_object_t *output = obj->obj.parent;
    if (output == nullptr || (var_Type(output, "loudness-meter") & VLC_VAR_CLASS) != VLC_VAR_ADDRESS)
        return VLC_EGENERIC;

    vur_meter::StreamFormat fmt;
    if (!sample_format(f->fmt_in.audio.i_format, &fmt.format))
        return VLC_EGENERIC;
    fmt.channels = aout_FormatNbChannels(&f->fmt_in.audio);
    fmt.physical_mask = f->fmt_in.audio.i_physical_channels;
    fmt.rate = f->fmt_in.audio.i_rate;
    const bool full = var_InheritBool(obj, "ebur128-fullmeter");

    auto *sys = new (std::nothrow) MeterSys{output, nullptr};
    if (sys == nullptr)
        return VLC_ENOMEM;
    sys->core = MeterCore::create(
        fmt, full,
        [output](const vur_meter::Report &r) {
            return var_SetAddress(output, "loudness-meter", const_cast<vur_meter::Report *>(&r)) == VLC_SUCCESS;
        },
        [obj](const char *line) { msg_Warn(obj, "%s", line); });
    if (sys->core == nullptr) {
        msg_Dbg(obj, "cannot measure %u channels at %u Hz", fmt.channels, fmt.rate);
        delete sys;
        return VLC_EGENERIC;
    }

    f->fmt_out.audio = f->fmt_in.audio;
    f->fmt_out.i_codec = f->fmt_in.i_codec;
    f->p_sys = reinterpret_cast<filter_sys_t *>(sys);
    f->pf_audio_filter = Process;
    f->pf_flush = Flush;
    msg_Dbg(obj, "measuring %u channels at %u Hz (%s)", fmt.channels, fmt.rate,
            full ? "full" : "momentary only");
    return VLC_SUCCESS;
}

void Close(vlc_object_t *obj)
{
    auto *f = reinterpret_cast<filter_t *>(obj);
    MeterSys *sys = sys_of(f);
    const void *record = &sys->core->report();
    if (var_GetAddress(sys->output, "loudness-meter") == record)
        var_SetAddress(sys->output, "loudness-meter", nullptr);
    delete sys;
}

} // namespace

vlc_module_begin()
    set_shortname("EBU R 128")
    set_description("EBU R128 standard for loudness normalisation")
    set_category(CAT_AUDIO)
    set_subcategory(SUBCAT_AUDIO_AFILTER)
    set_capability("audio filter", 0)
    add_bool("ebur128-fullmeter", false, nullptr, nullptr, false)
    set_callbacks(Open, Close)
vlc_module_end()
