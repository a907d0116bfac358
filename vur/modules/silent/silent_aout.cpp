// "tolvan_silent": an audio output that plays to nowhere at a device's pace,
// for machines without a sound device.
//
// It takes the decoder's rate and channels as FL32 and keeps a virtual play
// head: play() queues the block's duration and returns at once while less
// than 200 ms is queued, else waits until only 200 ms is; time_get() reports
// the queued duration; pause freezes the play head; flush empties it (or, to
// drain, waits for it). Volume and mute are stored and reported back.
//
// Threads: the engine calls it from the audio decoder thread under its own
// lock; the record's mutex only keeps the fields consistent for time_get.
#include <algorithm>
#include <mutex>

#include <vlc_common.h>
#include <vlc_aout.h>
#include <vlc_plugin.h>

namespace {

constexpr mtime_t kBuffer = 200 * 1000;  // 200 ms

struct SilentSys {
    std::mutex mutex;
    mtime_t queue_end = 0;  // date at which the queued audio has played
    bool paused = false;
    mtime_t paused_at = 0;
    float volume = 1.0f;
    bool mute = false;
};

SilentSys* sys_of(audio_output_t* aout) { return reinterpret_cast<SilentSys*>(aout->sys); }

int Start(audio_output_t* aout, audio_sample_format_t* fmt) {
    if (AOUT_FMT_SPDIF(fmt) || AOUT_FMT_HDMI(fmt)) return VLC_EGENERIC;
    fmt->i_format = VLC_CODEC_FL32;
    if (fmt->i_physical_channels == 0) fmt->i_physical_channels = AOUT_CHANS_STEREO;
    aout_FormatPrepare(fmt);
    SilentSys* s = sys_of(aout);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->queue_end = 0;
    s->paused = false;
    return VLC_SUCCESS;
}

void Stop(audio_output_t*) {}

int TimeGet(audio_output_t* aout, mtime_t* delay) {
    SilentSys* s = sys_of(aout);
    std::lock_guard<std::mutex> lock(s->mutex);
    const mtime_t now = s->paused ? s->paused_at : mdate();
    *delay = std::max<mtime_t>(0, s->queue_end - now);
    return 0;
}

void Play(audio_output_t* aout, block_t* block) {
    SilentSys* s = sys_of(aout);
    mtime_t wait_until;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        const mtime_t now = mdate();
        if (s->queue_end < now) s->queue_end = now;
        s->queue_end += block->i_length;
        wait_until = s->queue_end - kBuffer;
    }
    block_Release(block);
    if (wait_until > mdate()) mwait(wait_until);
}

void Pause(audio_output_t* aout, bool paused, mtime_t date) {
    SilentSys* s = sys_of(aout);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (paused && !s->paused) {
        s->paused = true;
        s->paused_at = date;
    } else if (!paused && s->paused) {
        s->paused = false;
        if (s->queue_end > s->paused_at) s->queue_end += date - s->paused_at;
    }
}

void Flush(audio_output_t* aout, bool wait) {
    SilentSys* s = sys_of(aout);
    mtime_t end;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        end = s->queue_end;
        if (!wait) s->queue_end = 0;
    }
    if (wait && end > mdate()) mwait(end);
}

int VolumeSet(audio_output_t* aout, float volume) {
    sys_of(aout)->volume = volume;
    aout_VolumeReport(aout, volume);
    return 0;
}

int MuteSet(audio_output_t* aout, bool mute) {
    sys_of(aout)->mute = mute;
    aout_MuteReport(aout, mute);
    return 0;
}

int Open(vlc_object_t* obj) {
    auto* aout = reinterpret_cast<audio_output_t*>(obj);
    auto* s = new (std::nothrow) SilentSys;
    if (s == nullptr) return VLC_ENOMEM;
    aout->sys = reinterpret_cast<aout_sys_t*>(s);
    aout->start = Start;
    aout->stop = Stop;
    aout->time_get = TimeGet;
    aout->play = Play;
    aout->pause = Pause;
    aout->flush = Flush;
    aout->volume_set = VolumeSet;
    aout->mute_set = MuteSet;
    aout->device_select = nullptr;
    aout_VolumeReport(aout, s->volume);
    aout_MuteReport(aout, s->mute);
    return VLC_SUCCESS;
}

void Close(vlc_object_t* obj) {
    auto* aout = reinterpret_cast<audio_output_t*>(obj);
    delete sys_of(aout);
}

}  // namespace

vlc_module_begin()
    set_shortname("Silent")
    set_description("Silent audio output for machines without a sound device")
    set_category(CAT_AUDIO)
    set_subcategory(SUBCAT_AUDIO_AOUT)
    set_capability("audio output", 1)
    set_callbacks(Open, Close)
    add_shortcut("tolvan_silent", "silent")
vlc_module_end()
