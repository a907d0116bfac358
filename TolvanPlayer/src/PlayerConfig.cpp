// Configuration by type number, statistics and the other getters and setters.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vur/stdout_line.h>
#include <vur/vur.h>

#include "TolvanPlayer/CTolvanPlayer.h"
#include "player_internal.h"

namespace {

// Gives -1 so that SetConfig and GetConfig can return its result directly.
int unsupported(int type) {
    vur::stdout_print("do not support type:%d.\n", type);
    return -1;
}

// Copies `text` cut to the buffer; the buffer is already zero-filled.
void write_cut(char* buffer, int size, const std::string& text) {
    // Without this check a size of 0 would wrap around in the subtraction below and allow a copy
    // past the buffer.
    if (size <= 0) return;
    // One byte is held back for the terminating zero, which is not written here but left over from
    // the zero fill. With size 4 the text "1.000000" is cut to "1.0".
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
}

// Each entry (its id or its name) followed by ";", stopping before the first
// entry that no longer fits with the terminating zero.
void write_list(char* buffer, int size, libvlc_track_description_t* list, bool names) {
    // With size 6 and the ids 1, 2 and 10, "1;" and "2;" need 5 bytes with the zero and fit; "10;"
    // would need 8, so the result is "1;2;". An entry is never cut in the middle. The size must be
    // positive, as the cast would turn a negative one into a huge limit; GetConfig returns before
    // calling with such a size.
    std::string text;
    for (libvlc_track_description_t* d = list; d != nullptr; d = d->p_next) {
        // A track without a name still adds its ";", so the n-th name keeps matching the n-th id
        // when both lists fit.
        std::string piece = names ? std::string(d->psz_name != nullptr ? d->psz_name : "") : std::to_string(d->i_id);
        piece += ";";
        if (text.size() + piece.size() + 1 > static_cast<size_t>(size)) break;
        text += piece;
    }
    write_cut(buffer, size, text);
    // Takes over the list from the caller and releases it here, after the texts have been copied
    // out. A null list gives an empty result.
    if (list != nullptr) libvlc_track_description_list_release(list);
}

// The first track of `type` of the media, passed to `read`; 0 without one.
template <class Read>
unsigned first_track(libvlc_media_t* media, libvlc_track_type_t type, Read read) {
    if (media == nullptr) return 0;
    libvlc_media_track_t** tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(media, &tracks);
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) {
        // Tracks of other types are passed over; the search ends at the first match, even if
        // `read` returns 0 for it.
        if (tracks[i] != nullptr && tracks[i]->i_type == type) {
            // `read` has to return a plain value, since the tracks it looks at are released before
            // this function returns.
            value = read(*tracks[i]);
            break;
        }
    }
    if (tracks != nullptr) libvlc_media_tracks_release(tracks, count);
    return value;
}

}  // namespace

// Applies one setting given as text. The first switch rejects unknown types with -1 whether or not
// a media player exists. For a known type without a media player the result is 0 and the value is
// dropped, not kept for later. With a player, most types answer a null value with -1, but the
// aspect ratio takes null as a reset.
int CTolvanPlayer::SetConfig(int type, const char* value) {
    switch (type) {
        case PLAYER_CONFIG_ASPECT_RATIO:
        case PLAYER_CONFIG_BRIGHTNESS:
        case PLAYER_CONFIG_CONTRAST:
        case PLAYER_CONFIG_SATURATION:
        case PLAYER_CONFIG_HUE:
        case PLAYER_CONFIG_AUDIO_TRACK:
        case PLAYER_CONFIG_SPU_DELAY:
        case PLAYER_CONFIG_SPU_TRACK:
            break;
        default:
            return unsupported(type);
    }
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return 0;

    switch (type) {
        case PLAYER_CONFIG_ASPECT_RATIO:
            // Tested first, so a value holding both "full-" and "999" selects the fill mode. This
            // branch leaves the aspect ratio set earlier as it is.
            if (value != nullptr && std::strstr(value, "full-") != nullptr) {
                libvlc_video_set_display_fill_mode(mp, 2);
            } else if (value == nullptr || std::strstr(value, "999") != nullptr) {
                // The mode is put back to 0 as well, because an earlier "full-" value would
                // otherwise stay in force. The null ratio drops a forced one.
                libvlc_video_set_display_fill_mode(mp, 0);
                libvlc_video_set_aspect_ratio(mp, nullptr);
            } else {
                // As in the reset, mode 0 has to replace a possible earlier 2 before a ratio such
                // as "16:9" is handed over.
                libvlc_video_set_display_fill_mode(mp, 0);
                libvlc_video_set_aspect_ratio(mp, value);
            }
            return 0;
        case PLAYER_CONFIG_BRIGHTNESS:
        case PLAYER_CONFIG_CONTRAST:
        case PLAYER_CONFIG_SATURATION: {
            if (value == nullptr) return -1;
            // atof gives 0 for text that is no number, so "abc" sets 0, while "nan" and "inf" are
            // parsed as such and stopped by the check below.
            const float f = static_cast<float>(std::atof(value));
            // The engine's range check lets NaN through to an integer
            // conversion; a non-finite value goes no further.
            if (!std::isfinite(f)) return 0;
            if (type == PLAYER_CONFIG_BRIGHTNESS) libvlc_video_set_display_brightness(mp, f);
            else if (type == PLAYER_CONFIG_CONTRAST) libvlc_video_set_display_contrast(mp, f);
            else libvlc_video_set_display_saturation(mp, f);
            return 0;
        }
        case PLAYER_CONFIG_HUE:
            return 0;
        case PLAYER_CONFIG_AUDIO_TRACK:
            if (value == nullptr) return -1;
            // Expects an id as listed by PLAYER_CONFIG_AUDIO_TRACK_IDS. atoi stops at the first
            // character that is no digit, so "2;3" selects 2, and text without a number selects 0.
            libvlc_audio_set_track(mp, std::atoi(value));
            return 0;
        case PLAYER_CONFIG_SPU_DELAY:
            if (value == nullptr) return -1;
            libvlc_video_set_spu_delay(mp, std::atoi(value));
            return 0;
        case PLAYER_CONFIG_SPU_TRACK:
            if (value == nullptr) return -1;
            // Takes an id from PLAYER_CONFIG_SPU_TRACK_IDS, parsed in the same way as the audio
            // track; the engine's own result is not passed on.
            libvlc_video_set_spu(mp, std::atoi(value));
            return 0;
    }
    return 0;
}

// Writes one setting as text into the caller's buffer. A null buffer is refused only with a
// positive size. A result of 0 does not promise any text: without a media player, or when the
// engine has nothing to report, the buffer holds an empty string.
int CTolvanPlayer::GetConfig(int type, char* buffer, int size) {
    if (buffer == nullptr && size > 0) return -1;
    // Done before the type check, so the caller finds a terminated string even after an
    // unsupported type. write_cut depends on this fill for its terminating zero.
    if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
    switch (type) {
        case PLAYER_CONFIG_ASPECT_RATIO:
        case PLAYER_CONFIG_BRIGHTNESS:
        case PLAYER_CONFIG_CONTRAST:
        case PLAYER_CONFIG_SATURATION:
        case PLAYER_CONFIG_HUE:
        case PLAYER_CONFIG_AUDIO_TRACK_IDS:
        case PLAYER_CONFIG_AUDIO_TRACK_NAMES:
        case PLAYER_CONFIG_AUDIO_TRACK:
        case PLAYER_CONFIG_SPU_TRACK_IDS:
        case PLAYER_CONFIG_SPU_TRACK_NAMES:
        case PLAYER_CONFIG_SPU_DELAY:
        case PLAYER_CONFIG_SPU_TRACK:
            break;
        default:
            return unsupported(type);
    }
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    // Also keeps sizes of 0 and below away from write_list.
    if (mp == nullptr || size <= 0) return 0;

    char number[64];
    switch (type) {
        case PLAYER_CONFIG_ASPECT_RATIO:
            if (char* ratio = libvlc_video_get_aspect_ratio(mp)) {
                // The engine hands over its own allocated string, so it is copied and then given
                // back with libvlc_free.
                write_cut(buffer, size, ratio);
                libvlc_free(ratio);
            } else {
                // No ratio is forced. "999:1" is written only once the video has a size; before
                // that the buffer stays empty. SetConfig treats a value containing "999" as a
                // reset, so this text can be passed back to it unchanged.
                unsigned w = 0, h = 0;
                if (libvlc_video_get_size(mp, 0, &w, &h) == 0 && w > 0 && h > 0) write_cut(buffer, size, "999:1");
            }
            break;
        case PLAYER_CONFIG_BRIGHTNESS:
        case PLAYER_CONFIG_CONTRAST:
        case PLAYER_CONFIG_SATURATION:
        case PLAYER_CONFIG_HUE: {
            const unsigned option = type == PLAYER_CONFIG_BRIGHTNESS ? libvlc_adjust_Brightness
                                    : type == PLAYER_CONFIG_CONTRAST ? libvlc_adjust_Contrast
                                    : type == PLAYER_CONFIG_SATURATION ? libvlc_adjust_Saturation
                                                                       : libvlc_adjust_Hue;
            // "%f" prints six decimals, so 1.0 becomes "1.000000".
            std::snprintf(number, sizeof number, "%f", libvlc_video_get_adjust_float(mp, option));
            write_cut(buffer, size, number);
            break;
        }
        case PLAYER_CONFIG_AUDIO_TRACK_IDS:
        case PLAYER_CONFIG_AUDIO_TRACK_NAMES:
            // write_list releases the list the engine returns here, so it must not be released
            // again.
            write_list(buffer, size, libvlc_audio_get_track_description(mp), type == PLAYER_CONFIG_AUDIO_TRACK_NAMES);
            break;
        case PLAYER_CONFIG_SPU_TRACK_IDS:
        case PLAYER_CONFIG_SPU_TRACK_NAMES:
            write_list(buffer, size, libvlc_video_get_spu_description(mp), type == PLAYER_CONFIG_SPU_TRACK_NAMES);
            break;
        case PLAYER_CONFIG_AUDIO_TRACK:
            std::snprintf(number, sizeof number, "%d", libvlc_audio_get_track(mp));
            write_cut(buffer, size, number);
            break;
        case PLAYER_CONFIG_SPU_TRACK:
            std::snprintf(number, sizeof number, "%d", libvlc_video_get_spu(mp));
            write_cut(buffer, size, number);
            break;
        case PLAYER_CONFIG_SPU_DELAY:
            std::snprintf(number, sizeof number, "%d", static_cast<int32_t>(libvlc_video_get_spu_delay(mp)));
            write_cut(buffer, size, number);
            break;
    }
    return 0;
}

// The result is -1 both without a media player and while the engine cannot tell the size, so
// callers must test for it before using the number.
int CTolvanPlayer::GetVideoWidth() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    unsigned w = 0, h = 0;
    if (mp == nullptr || libvlc_video_get_size(mp, 0, &w, &h) != 0) return -1;
    return static_cast<int>(w);
}

// Asks the engine anew and not through GetVideoWidth, so width and height fetched one after the
// other may belong to different moments if the video changes in between.
int CTolvanPlayer::GetVideoHeight() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    unsigned w = 0, h = 0;
    if (mp == nullptr || libvlc_video_get_size(mp, 0, &w, &h) != 0) return -1;
    return static_cast<int>(h);
}

// Whole frames per second: the division drops the fraction, so 30000/1001 gives 29. The result is
// 0 without media, without a video track or when the denominator is 0, which must not reach the
// division.
int CTolvanPlayer::GetVideoFrameRate() {
    return static_cast<int>(first_track(priv->media, libvlc_track_video, [](const libvlc_media_track_t& t) {
        if (t.video == nullptr || t.video->i_frame_rate_den == 0) return 0u;
        return t.video->i_frame_rate_num / t.video->i_frame_rate_den;
    }));
}

// Gives 0 without media or a video track, the same number as a track whose bitrate the engine does
// not know.
int CTolvanPlayer::GetVideoBitrate() {
    return static_cast<int>(
        first_track(priv->media, libvlc_track_video, [](const libvlc_media_track_t& t) { return t.i_bitrate; }));
}

// The engine's codec code is returned unchanged; 0 stands for no media or no video track.
uint32_t CTolvanPlayer::GetVideoCodecType() {
    return first_track(priv->media, libvlc_track_video, [](const libvlc_media_track_t& t) { return t.i_codec; });
}

uint32_t CTolvanPlayer::GetAudioCodecType() {
    return first_track(priv->media, libvlc_track_audio, [](const libvlc_media_track_t& t) { return t.i_codec; });
}

// Needs a media player as well as media, although the numbers come from the media alone. On false
// the caller's structure is left untouched.
bool CTolvanPlayer::GetStats(CTolvanPlayerStats* stats) {
    if (stats == nullptr || priv->mediaPlayer.load() == nullptr || priv->media == nullptr) return false;
    // Filled locally first, so a failed query cannot leave the caller with half of the numbers.
    libvlc_media_stats_t s{};
    if (!libvlc_media_get_stats(priv->media, &s)) return false;
    stats->i_read_bytes = s.i_read_bytes;
    stats->f_input_bitrate = s.f_input_bitrate;
    stats->i_demux_read_bytes = s.i_demux_read_bytes;
    stats->f_demux_bitrate = s.f_demux_bitrate;
    stats->i_demux_corrupted = s.i_demux_corrupted;
    stats->i_demux_discontinuity = s.i_demux_discontinuity;
    stats->i_decoded_video = s.i_decoded_video;
    stats->i_decoded_audio = s.i_decoded_audio;
    stats->i_displayed_pictures = s.i_displayed_pictures;
    stats->i_lost_pictures = s.i_lost_pictures;
    stats->i_played_abuffers = s.i_played_abuffers;
    stats->i_lost_abuffers = s.i_lost_abuffers;
    stats->i_sent_packets = s.i_sent_packets;
    stats->i_sent_bytes = s.i_sent_bytes;
    stats->f_send_bitrate = s.f_send_bitrate;
    return true;
}

// The 0 says only that the position was handed to the engine; the value is not checked here.
int CTolvanPlayer::SetSpuTextPosition(float position) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return -1;
    libvlc_video_set_spu_text_position(mp, position);
    return 0;
}

int CTolvanPlayer::SetSpuTextScale(float scale) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return -1;
    libvlc_video_set_spu_text_scale(mp, scale);
    return 0;
}

// Writes the same engine setting as PLAYER_CONFIG_ASPECT_RATIO in SetConfig, so whichever call
// comes last decides the mode.
int CTolvanPlayer::SetVideoFillMode(int mode) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return -1;
    libvlc_video_set_display_fill_mode(mp, mode);
    return 0;
}

// Here -1 means that there is no media player.
int CTolvanPlayer::GetVideoFillMode() {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    return mp != nullptr ? static_cast<int>(libvlc_video_get_display_fill_mode(mp)) : -1;
}

// Unlike the setters above, this passes on the engine's own result. The 0 in the call selects the
// first video output.
int CTolvanPlayer::TakeSnapshot(const char* path, unsigned width, unsigned height) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr || path == nullptr) return -1;
    return libvlc_video_take_snapshot(mp, 0, path, width, height);
}

// The number is cast to the engine's enumeration without a range check, so the caller must pass a
// valid slave type.
int CTolvanPlayer::AddPlaybackSlave(const char* location, int type, bool select) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr || location == nullptr) return -1;
    return libvlc_media_player_add_slave(mp, static_cast<libvlc_media_slave_type_t>(type), location, select);
}

int CTolvanPlayer::DelPlaybackSlave(int type, int trackId) {
    libvlc_media_player_t* mp = priv->mediaPlayer.load();
    if (mp == nullptr) return -1;
    return libvlc_media_player_remove_slave(mp, type, trackId);
}
