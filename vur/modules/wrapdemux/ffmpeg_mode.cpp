/*
 * Picks a container format by probing growing prefixes of a stream, opens the avformat demuxer on
 * it, and filters what that demuxer sends. As hooks of the wrapping es_out, the class records its
 * ESs in on_add, drops blocks or notes their DTS in on_send, and derives a PCR from those DTS in
 * after_send. The key-frame counters, last_pcr_ and the per-ES DTS tie these calls together, so
 * arm_seek_waits must reset them before blocks from the new position arrive. The end check then
 * compares last_pcr_ with the length.
 */
#include "ffmpeg_mode.h"

#include "json_error.h"
#include "source_error/source_error.h"

#include <vlc_block.h>
#include <vlc_modules.h>
#include <vlc_es_out.h>
#include <vlc_stream.h>
#include <vlc_variables.h>

#include <vur/engine_ext.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int kProbeExtra = 213;
constexpr int kProbeFirst = 2048;
constexpr int kProbeLast = 1048576;
constexpr int kLowScore = 25;
constexpr size_t kJsonMsgMax = 4096;

/* One probe of the first len bytes of d's stream. */
const AVInputFormat *probe_step(demux_t *d, int size, int threshold, int *score, ssize_t *peeked,
                                std::vector<uint8_t> *last)
{
    const uint8_t *p = nullptr;
    *peeked = vlc_stream_Peek(d->s, &p, (size_t)size + kProbeExtra);
    if (*peeked <= 0)
        return nullptr;
    // The peeked memory belongs to the stream, so a copy is kept: the JSON check reads it after
    // the probing has ended.
    last->assign(p, p + *peeked);
    // FFmpeg's probes may read past buf_size, so they get a copy followed by AVPROBE_PADDING_SIZE
    // zero bytes.
    std::vector<uint8_t> buf((size_t)*peeked + AVPROBE_PADDING_SIZE, 0);
    memcpy(buf.data(), p, (size_t)*peeked);
    AVProbeData pd = {};
    pd.filename = "";
    pd.buf = buf.data();
    pd.buf_size = (int)*peeked;
    *score = threshold;
    // score works both ways: it goes in as the threshold and comes back as the result. A format is
    // returned only when it scores above the threshold.
    return av_probe_input_format2(&pd, 1, score);
}

bool is_json_text(const std::vector<uint8_t> &data, std::string *text)
{
    // The brace must be the very first byte; leading white space already rules the data out. text
    // is written only on success.
    if (data.empty() || data[0] != '{')
        return false;
    size_t n = std::min(data.size(), kJsonMsgMax);
    const void *nul = memchr(data.data(), '\0', n);
    if (nul != nullptr)
        n = (size_t)(static_cast<const uint8_t *>(nul) - data.data());
    std::string copy(reinterpret_cast<const char *>(data.data()), n);
    if (!vur_json_is_object_text(copy))
        return false;
    *text = std::move(copy);
    return true;
}

} // namespace

demux_t *vur_ffmpeg_inner_new(demux_t *d, stream_t *s, es_out_t *out)
{
    // On failure s stays with the caller; after a success vur_ffmpeg_inner_delete deletes it.
    auto *inner = static_cast<demux_t *>(vlc_object_create(d, sizeof(demux_t)));
    if (inner == nullptr)
        return nullptr;
    inner->p_module = nullptr;
    inner->psz_access = strdup(d->psz_access ? d->psz_access : "");
    inner->psz_demux = strdup("avformat");
    inner->psz_location = strdup(d->psz_location ? d->psz_location : "");
    inner->psz_file = d->psz_file ? strdup(d->psz_file) : nullptr;
    inner->s = s;
    inner->out = out;
    inner->b_preparsing = false;
    inner->pf_demux = nullptr;
    inner->pf_control = nullptr;
    inner->info.i_update = 0;
    inner->info.i_title = 0;
    inner->info.i_seekpoint = 0;
    inner->p_sys = nullptr;
    inner->p_input = d->p_input;
    // A failed strdup skips the module load and so ends in the cleanup below. psz_file is not
    // tested because NULL is a valid value for it.
    if (inner->psz_access != nullptr && inner->psz_demux != nullptr && inner->psz_location != nullptr)
        inner->p_module = module_need(inner, "demux", "avformat", true);
    if (inner->p_module == nullptr) {
        free(inner->psz_access);
        free(inner->psz_demux);
        free(inner->psz_location);
        free(inner->psz_file);
        vlc_object_release(inner);
        return nullptr;
    }
    return inner;
}

void vur_ffmpeg_inner_delete(demux_t *inner)
{
    // The module closes first, while the stream and strings it was opened with still exist.
    module_unneed(inner, inner->p_module);
    if (inner->s != nullptr)
        vlc_stream_Delete(inner->s);
    free(inner->psz_access);
    free(inner->psz_demux);
    free(inner->psz_location);
    free(inner->psz_file);
    vlc_object_release(inner);
}

bool vur_ffmpeg_refused_format(const char *name)
{
    static const char *const refused[] = {"vcd", "vob", "redir", "sdp", "ass",
                                          "srt", "microdvd", "hevc", "h264"};
    for (const char *r : refused)
        if (strcmp(name, r) == 0)
            return true;
    return false;
}

std::string vur_ffmpeg_probe(demux_t *d)
{
    std::vector<uint8_t> last;
    int score = 0;
    ssize_t peeked = 0;
    const AVInputFormat *fmt = probe_step(d, kProbeFirst, 0, &score, &peeked, &last);
    if (fmt != nullptr)
        msg_Dbg(d, "Format %s probed with size=%d and score=%d\n", fmt->name, kProbeFirst, score);
    else
        msg_Warn(d, "Probe null size=%d", kProbeFirst);
    int best = fmt ? score : 0;
    // The first peek asks for 2048 + 213 = 2261 bytes. Fewer means the whole source has been seen,
    // so larger sizes could add nothing.
    for (int size = 2 * kProbeFirst; best <= kLowScore && peeked >= kProbeFirst + kProbeExtra &&
                                     size <= kProbeLast;
         size *= 2) {
        // With threshold 25 a step yields either nothing or a score above 25, which ends the loop.
        // Only the last size, with threshold 0, can yield a low score, hence the misdetection
        // warning below.
        const int threshold = size < kProbeLast ? kLowScore : 0;
        ssize_t n;
        std::vector<uint8_t> data;
        int s = 0;
        const AVInputFormat *f = probe_step(d, size, threshold, &s, &n, &data);
        // Leaves before last and fmt are overwritten, so the previous step's data still serves the
        // JSON check.
        if (n <= 0) {
            msg_Warn(d, "cannot peek");
            break;
        }
        last = std::move(data);
        fmt = f;
        best = f ? s : 0;
        if (f != nullptr && s > kLowScore)
            msg_Dbg(d, "Format %s probed with size=%d and score=%d\n", f->name, size, s);
        else if (f != nullptr)
            msg_Warn(d, "Format %s detected only with low score of %d, misdetection possible!\n",
                     f->name, s);
        if (n < size + kProbeExtra)
            break; /* the end of the source */
        peeked = n;
    }
    if (fmt != nullptr)
        return fmt->name;

    std::string text;
    if (is_json_text(last, &text)) {
        msg_Dbg(d, "file is json, info: %s", text.c_str());
        vur_source_error_set(VLC_OBJECT(d), 200, text.c_str());
    }
    msg_Err(d, "couldn't guess format");
    return "";
}

vur_ffmpeg_mode::vur_ffmpeg_mode(demux_t *d, const std::string &format) : d_(d)
{
    mpegts_ = strcasecmp(format.c_str(), "mpegts") == 0;
    hls_ = format == "hls";
}

// The pointer goes into es_, so the next on_add or on_del may invalidate it.
vur_ffmpeg_mode::es_info *vur_ffmpeg_mode::find(es_out_id_t *es)
{
    for (auto &e : es_)
        if (e.es == es)
            return &e;
    return nullptr;
}

void vur_ffmpeg_mode::read_titles(const char *path)
{
    AVFormatContext *ctx = nullptr;
    if (avformat_open_input(&ctx, path, nullptr, nullptr) != 0)
        return;
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        const AVStream *st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
            continue;
        const AVDictionaryEntry *e = av_dict_get(st->metadata, "title", nullptr, 0);
        // Untitled streams keep an empty slot so that positions match the subtitle adds: with "A",
        // "", "B" the third add (n = 2) gets "B".
        titles_.push_back(e != nullptr && e->value != nullptr ? e->value : "");
    }
    avformat_close_input(&ctx);
}

bool vur_ffmpeg_mode::rewrite_add(const es_format_t *fmt, es_format_t *copy)
{
    /* The stock demuxer adds its subtitle ESs in stream order, without
     * their stream index (i_id is -1): the n-th subtitle add is the n-th
     * subtitle stream. */
    if (fmt->i_cat != SPU_ES)
        return false;
    // Counts before the checks: an add without a title, or whose copy fails, still uses up its
    // position.
    const size_t n = spu_adds_++;
    if (n >= titles_.size() || titles_[n].empty())
        return false;
    msg_Dbg(d_, "look for AVDictionaryEntry key: %s,value: %s", "title", titles_[n].c_str());
    if (es_format_Copy(copy, fmt) != VLC_SUCCESS)
        return false;
    free(copy->psz_description);
    copy->psz_description = strdup(titles_[n].c_str());
    return true;
}

void vur_ffmpeg_mode::on_add(es_out_id_t *es, const es_format_t *fmt)
{
    bool h26x = fmt->i_codec == VLC_CODEC_H264 || fmt->i_codec == VLC_CODEC_HEVC;
    if (fmt->i_cat == VIDEO_ES && h26x)
        h26x_video_ = true;
    es_.push_back({es, fmt->i_cat, h26x, VLC_TS_INVALID});
}

void vur_ffmpeg_mode::on_del(es_out_id_t *es)
{
    es_.erase(std::remove_if(es_.begin(), es_.end(), [es](const es_info &e) { return e.es == es; }),
              es_.end());
}

bool vur_ffmpeg_mode::swallow_control(int query)
{
    // Only the inner demuxer's queries pass here; update_clock calls the downstream es_out
    // directly, so its own PCR is not swallowed.
    return query == ES_OUT_SET_PCR || query == ES_OUT_SET_GROUP_PCR;
}

void vur_ffmpeg_mode::opened()
{
    // Depends on h26x_video_, which on_add sets, so this must follow the adds made during the
    // open.
    iframe_wait_ = mpegts_ && h26x_video_ ? 2 : 0;
}

void vur_ffmpeg_mode::arm_seek_waits()
{
    iframe_wait_ = mpegts_ && h26x_video_ ? 2 : 0;
    buffering_wait_ = true;
    buffering_logged_ = false;
    /* The core starts its clock anew after a seek: a seek back must not
     * wait until the stream passes the old position. */
    last_pcr_ = VLC_TS_INVALID;
    // After a seek from 100 s back to 10 s, a stale audio DTS of 100 s would push video at 10 s
    // out of the window and set the clock to 100 s.
    for (auto &e : es_)
        e.last_dts = VLC_TS_INVALID;
}

void vur_ffmpeg_mode::update_clock(es_out_t *down)
{
    mtime_t newest = VLC_TS_INVALID;
    for (const auto &e : es_)
        if ((e.cat == VIDEO_ES || e.cat == AUDIO_ES) && e.last_dts > VLC_TS_INVALID)
            newest = std::max(newest, e.last_dts);
    if (newest <= VLC_TS_INVALID)
        return;
    // With video at 20 s, audio at 18 s and a second audio ES at 5 s, the result is 18 s: the last
    // one lies more than 10 s behind and is ignored.
    mtime_t pcr = newest;
    for (const auto &e : es_)
        if ((e.cat == VIDEO_ES || e.cat == AUDIO_ES) && e.last_dts > VLC_TS_INVALID &&
            e.last_dts >= newest - 10 * CLOCK_FREQ)
            pcr = std::min(pcr, e.last_dts);
    if (pcr < last_pcr_ || (mpegts_ && h26x_video_ && iframe_wait_ != 0))
        return;
    last_pcr_ = pcr;
    es_out_Control(down, ES_OUT_SET_PCR, pcr);
}

bool vur_ffmpeg_mode::on_send(es_out_t *, es_out_id_t *es, block_t *block)
{
    es_info *e = find(es);
    // Counted before the waits below, so dropped blocks count as read too.
    if (hls_)
        for (block_t *b = block; b != nullptr; b = b->p_next)
            vur_input_add_read_bytes(VLC_OBJECT(d_), b->i_buffer);
    if (e != nullptr && e->h26x) {
        const bool key = (block->i_flags & BLOCK_FLAG_TYPE_I) != 0;
        // From 2, the first key block passes and leaves 1, non-key blocks are still dropped, and
        // the second key block opens the way. Flags are read from the first block of a chain, but
        // a drop releases the whole chain.
        if (iframe_wait_ != 0) {
            if (key) {
                iframe_wait_--;
            } else {
                msg_Dbg(d_, "wait for I frame %d for seeking", (int)block->i_flags);
                block_ChainRelease(block);
                return false;
            }
        }
        if (buffering_wait_) {
            // A key block that lowered iframe_wait_ above gets here as well, so the first one
            // after a seek ends this wait.
            if (key) {
                buffering_wait_ = false;
            } else {
                if (!buffering_logged_)
                    msg_Dbg(d_, "wait for I frame %d for buffering", (int)block->i_flags);
                buffering_logged_ = true;
                block_ChainRelease(block);
                return false;
            }
        }
    }
    if (e != nullptr && (e->cat == VIDEO_ES || e->cat == AUDIO_ES)) {
        mtime_t ts = block->i_dts > VLC_TS_INVALID ? block->i_dts : block->i_pts;
        if (ts > VLC_TS_INVALID) {
            e->last_dts = ts;
            clock_moved_ = true;
        }
    }
    return true;
}

void vur_ffmpeg_mode::after_send(es_out_t *down)
{
    // The es_out also calls this when its drop feedback discarded the block, so the clock keeps
    // moving while video is being dropped.
    if (clock_moved_)
        update_clock(down);
    clock_moved_ = false;
}

void vur_ffmpeg_mode::on_end(mtime_t length)
{
    if (!hls_ || end_seen_ || length <= 0 || last_pcr_ <= VLC_TS_INVALID)
        return;
    // Only the first end that reaches this point is judged, whether or not it is early.
    end_seen_ = true;
    const mtime_t pos = last_pcr_ - VLC_TS_0;
    // For a length of 60 s, a last PCR at 40 s is reported (45 < 60), one at 56 s is not (61 >
    // 60).
    if (pos + 5 * CLOCK_FREQ < length) {
        msg_Info(d_, "av_read_frame error(%d). pos: %lld, duration: %lld", AVERROR_EOF,
                 (long long)pos, (long long)length);
        vur_source_error_set(VLC_OBJECT(d_), AVERROR_EOF, nullptr);
    }
}
