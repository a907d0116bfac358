// Read statistics and pre-position: extra read bytes, the layer's input
// bitrate, libvlc_MediaPlayerPrePositionChanged and the periodic state line in the log.
#include "statistics.h"

#include "layer_hooks.h"

#include "../modules/track_registry/track_registry.h"

#include <algorithm>

/* ---------------------------------------------------------------- sampler */

void vur_bitrate_sampler::push(int64_t now, uint64_t total)
{
    older_ = newest_;
    newest_ = Sample{now, total};
    if (count_ < 2)
        count_++;
}

void vur_bitrate_sampler::tick(int64_t now, uint64_t total)
{
    const bool grew = total != last_total_;
    last_total_ = total;
    if (count_ > 0 && newest_.date != 0 && now - newest_.date > kStall) {
        /* Nothing sampled for 3 s: take the total as it stands, so that a
         * source that stopped being read shows it. */
        push(now, total);
        return;
    }
    if (grew && (count_ == 0 || now - newest_.date >= kMinInterval))
        push(now, total);
}

double vur_bitrate_sampler::bitrate() const
{
    if (count_ < 2 || newest_.date <= older_.date || newest_.value < older_.value)
        return 0.0;
    return (double)(newest_.value - older_.value) / (double)(newest_.date - older_.date);
}

double vur_state_rate(int64_t count, int64_t last_count, int64_t interval_us)
{
    if (interval_us <= 0)
        return 0.0;
    return (double)(count - last_count) * 1e6 / (double)interval_us;
}

/* ---------------------------------------------------------------- layer */

namespace {

constexpr int64_t kStateLogInterval = 5000000; /* µs */

/* The player's media when it is the one the input plays, retained. */
libvlc_media_t *hold_media_of(libvlc_media_player_t *mp, input_thread_t *input)
{
    vlc_mutex_lock(&mp->object_lock);
    libvlc_media_t *md = mp->p_md;
    if (md != nullptr && md->p_input_item == input_GetItem(input))
        libvlc_media_retain(md);
    else
        md = nullptr;
    vlc_mutex_unlock(&mp->object_lock);
    return md;
}

uint64_t extra_read_bytes(input_thread_t *input)
{
    vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(input));
    if (reg == nullptr)
        return 0;
    uint64_t n = reg->read_bytes();
    reg->release();
    return n;
}

} // namespace

void vur_statistics_on_player_new(libvlc_media_player_t *mp)
{
    /* Inputs inherit these from the player, never from the instance: a
     * "--start-paused" given to the instance must not hold playback. */
    var_Create(mp, "start-paused", VLC_VAR_BOOL);
    var_SetBool(mp, "start-paused", false);
    var_Create(mp, "play-and-pause", VLC_VAR_BOOL);
    var_SetBool(mp, "play-and-pause", false);
}

void vur_statistics_on_input_created(libvlc_media_player_t *mp, input_thread_t *)
{
    libvlc_media_t *md = mp->p_md;
    if (md == nullptr)
        return;
    vur_media_read_stats &rs = md->read_stats;
    std::lock_guard<std::mutex> g(rs.lock);
    rs.sampler.reset();
    rs.sampled = false;
    rs.extra_read_bytes = 0;
    rs.input_bitrate = 0;
    rs.input_created = mdate();
    rs.last_state_log = 0;
}

void vur_statistics_on_stats_event(libvlc_media_player_t *mp, input_thread_t *input)
{
    libvlc_media_t *md = hold_media_of(mp, input);
    if (md == nullptr)
        return;
    input_item_t *item = md->p_input_item;

    /* The core's statistics of the item, as the last tick computed them. */
    input_stats_t st;
    bool have_stats = false;
    vlc_mutex_lock(&item->lock);
    if (item->p_stats != nullptr) {
        vlc_mutex_lock(&item->p_stats->lock);
        st = *item->p_stats;
        vlc_mutex_unlock(&item->p_stats->lock);
        have_stats = true;
    }
    vlc_mutex_unlock(&item->lock);
    if (!have_stats) {
        libvlc_media_release(md);
        return;
    }

    const uint64_t extra = extra_read_bytes(input);
    const int64_t read_bytes = st.i_read_bytes + (int64_t)extra;
    const int64_t now = mdate();

    vur_media_read_stats &rs = md->read_stats;
    bool pre_position_changed = false;
    bool log_state = false;
    int64_t interval = 0;
    int64_t last_decoded = 0, last_displayed = 0;
    double bitrate;
    {
        std::lock_guard<std::mutex> g(rs.lock);
        rs.extra_read_bytes = extra;
        rs.sampler.tick(now, (uint64_t)read_bytes);
        rs.input_bitrate = rs.sampler.bitrate();
        rs.sampled = true;
        bitrate = rs.input_bitrate;

        if (rs.last_read_bytes != read_bytes) {
            rs.last_read_bytes = read_bytes;
            pre_position_changed = true;
        }
        if (rs.last_state_log == 0 || now - rs.last_state_log >= kStateLogInterval) {
            const int64_t since = rs.last_state_log != 0 ? rs.last_state_log : rs.input_created;
            interval = since > 0 ? now - since : 0;
            rs.last_state_log = now;
            last_decoded = rs.last_decoded_video;
            last_displayed = rs.last_displayed_pictures;
            rs.last_decoded_video = st.i_decoded_video;
            rs.last_displayed_pictures = st.i_displayed_pictures;
            log_state = true;
        }
    }

    if (log_state) {
        /* Rates over the real interval since the last line (since the
         * input's creation for its first line). */
        auto fps = [interval](int64_t now_count, int64_t last_count) {
            return vur_state_rate(now_count, last_count, interval);
        };
        vur_log(VLC_OBJECT(input), VLC_MSG_DBG, "MainLoopStatePrint",
                "State \n\t read_bytes:%lld,input_bitrate:%.4f Kbps\n\t demux_read_bytes:%lld,"
                "demux_bitrate:%.4f Kbps,demux_corrupted:%lld,demux_discontinuity:%lld\n\t "
                "decoded_video:%lld,decode_video_fps:%.2f,decoded_audio:%lld\n\t "
                "displayed_pictures:%lld,displayed_pictures_fps:%0.2f,lost_pictures:%lld\n\t "
                "played_audio:%lld,lost_audio:%lld\n",
                (long long)read_bytes, bitrate * 8000, (long long)st.i_demux_read_bytes,
                st.f_demux_bitrate * 8000, (long long)st.i_demux_corrupted,
                (long long)st.i_demux_discontinuity, (long long)st.i_decoded_video,
                fps(st.i_decoded_video, last_decoded), (long long)st.i_decoded_audio,
                (long long)st.i_displayed_pictures, fps(st.i_displayed_pictures, last_displayed),
                (long long)st.i_lost_pictures, (long long)st.i_played_abuffers,
                (long long)st.i_lost_abuffers);
    }

    if (pre_position_changed) {
        /* Input event 29, delivered here on the input thread as its mapping
         * would: "pre-position" is the wrapping demuxer's last share. */
        vur_send_event(mp->event_manager, libvlc_MediaPlayerPrePositionChanged, [&](libvlc_event_t &e) {
            e.u.media_player_pre_position_changed.f_pre_position =
                std::min(var_GetFloat(input, "pre-position"), 1.f);
        });
    }
    libvlc_media_release(md);
}

/* The layer's additions to the media's statistics: extra read bytes and its
 * own input bitrate, once an input of the layer has computed one. */
void vur_statistics_fill_media_stats(libvlc_media_t *md, libvlc_media_stats_t *s)
{
    vur_media_read_stats &rs = md->read_stats;
    std::lock_guard<std::mutex> g(rs.lock);
    s->i_read_bytes += (int)rs.extra_read_bytes;
    if (rs.sampled)
        s->f_input_bitrate = (float)rs.input_bitrate;
}
