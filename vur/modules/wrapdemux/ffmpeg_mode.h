/* FFmpeg mode of the wrapping demuxer.
 *
 * When the wrapper's inner demuxer is the stock FFmpeg-based one
 * ("avformat"), the wrapper adds what that demuxer lacks:
 *
 *  1. Probing (before the inner demuxer opens, unless "avformat-format" is
 *     set): av_probe_input_format2 on the wrapper's own peeks, first 2048
 *     bytes (threshold 0), then, while the best score is 25 or less, 4096,
 *     8192, ... up to 1048576 bytes (threshold 25, 0 for the last), each
 *     peek 213 bytes longer. Each step's result replaces the previous one;
 *     a short peek (end of the source) ends the loop, an empty one keeps
 *     the previous result. The name found becomes "avformat-format" on the
 *     wrapper, which the inner demuxer inherits: it opens that format and
 *     skips its own shorter probe. Nothing found: when the last peek is a
 *     JSON document, it is reported as source error 200 with (a copy of at
 *     most 4 KiB of) the document, and the open fails.
 *  2. Key-frame waits on H.264 and HEVC blocks: an MPEG transport stream
 *     with such video waits, after its open and after each seek, for two key
 *     blocks (the first passes, every non-key block before the second is
 *     dropped: "wait for I frame %d for seeking"); every FFmpeg-mode source
 *     drops such blocks after a seek until the first key block ("wait for I
 *     frame %d for buffering", once per wait).
 *  3. The clock: the inner demuxer's PCRs are not passed on; the wrapper
 *     sends the oldest latest-DTS of its audio and video ESs (among those
 *     within 10 s of the newest), after the block that advanced it, never
 *     older than the last one since the open or the last seek, and not
 *     while a transport stream waits for its key frames. Subtitle and data
 *     ESs never hold the clock back.
 *  4. HLS: each block's size counts as read bytes (FFmpeg downloads the
 *     segments itself), and an end more than 5 s before the length is
 *     reported as source error AVERROR_EOF: FFmpeg's HLS demuxer skips
 *     segments that fail to open and then ends with exactly this code.
 *
 * Threads: the input thread that runs the wrapper.
 */
#ifndef VUR_WRAPDEMUX_FFMPEG_MODE_H
#define VUR_WRAPDEMUX_FFMPEG_MODE_H

#include "es_out_wrap.h"

#include <vlc_common.h>
#include <vlc_demux.h>

#include <string>
#include <utility>
#include <vector>

/* The inner FFmpeg demuxer, created like demux_New does but with the
 * wrapper's own scheme and file path: FFmpeg's HLS demuxer opens its
 * segments relative to the location, which demux_New would hand over
 * without its scheme. The delete also deletes s (as demux_Delete does). */
demux_t *vur_ffmpeg_inner_new(demux_t *d, stream_t *s, es_out_t *out);
void vur_ffmpeg_inner_delete(demux_t *inner);

/* Formats refused when FFmpeg is only the last resort (not asked for). */
bool vur_ffmpeg_refused_format(const char *name);

/* Step 1 on d's stream. Returns the format name, or "" (the JSON report
 * made, "couldn't guess format" logged). */
std::string vur_ffmpeg_probe(demux_t *d);

class vur_ffmpeg_mode : public vur_wrap_es_hooks {
public:
    vur_ffmpeg_mode(demux_t *d, const std::string &format);

    /* The "title" of each subtitle stream of a local file, read with a
     * second, short open of it, for the descriptions of their ESs. */
    void read_titles(const char *path);

    /* vur_wrap_es_hooks */
    bool rewrite_add(const es_format_t *fmt, es_format_t *copy) override;
    void on_add(es_out_id_t *es, const es_format_t *fmt) override;
    bool on_send(es_out_t *down, es_out_id_t *es, block_t *block) override;
    void after_send(es_out_t *down) override;
    bool swallow_control(int query) override;
    void on_del(es_out_id_t *es) override;

    /* The end of a successful open: arms the transport-stream wait. */
    void opened();
    /* Around the inner demuxer's seeks. */
    void arm_seek_waits();
    /* The inner demuxer reported the end of the stream; length in µs. */
    void on_end(mtime_t length);

    bool hls() const { return hls_; }

private:
    struct es_info {
        es_out_id_t *es;
        int cat;
        bool h26x;
        mtime_t last_dts;
    };
    es_info *find(es_out_id_t *es);
    void update_clock(es_out_t *down);

    demux_t *d_;
    bool mpegts_ = false;
    bool hls_ = false;
    bool h26x_video_ = false;
    int iframe_wait_ = 0;
    bool buffering_wait_ = false;
    bool buffering_logged_ = false;
    bool end_seen_ = false;
    mtime_t last_pcr_ = VLC_TS_INVALID;
    bool clock_moved_ = false; /* a passed block advanced an ES's DTS */
    std::vector<es_info> es_;
    std::vector<std::string> titles_; /* of the subtitle streams, in order ("": none) */
    size_t spu_adds_ = 0;
};

#endif
