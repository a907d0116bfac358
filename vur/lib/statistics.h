/* Input read statistics.
 *
 * The player shows how fast the source is read and how far ahead of the
 * playing position it has been read. The engine core counts the bytes of
 * its access streams only and keeps showing its last bitrate once reading
 * stops; the layer adds, at every statistics event of its inputs:
 *
 *  - the bytes that modules read outside the access stream (counted in the
 *    input's track registry) to the read-bytes count;
 *  - its own input bitrate (vur_bitrate_sampler), which falls to 0 once
 *    nothing has been read for more than 3 s;
 *  - libvlc_MediaPlayerPrePositionChanged with the input's "pre-position" whenever the read
 *    bytes changed;
 *  - a state line in the log ("MainLoopStatePrint") at the first event of
 *    an input and then every 5 s or more.
 *
 * Standalone header: internal.h embeds vur_media_read_stats in the media.
 */
#ifndef VUR_LIB_STATISTICS_H
#define VUR_LIB_STATISTICS_H

#include <cstddef>
#include <cstdint>
#include <mutex>

/* Bitrate of a growing read total, from the two newest samples. The clock
 * is the caller's (microseconds), so the rule can be driven by a test.
 *
 * A tick that sees the total grow since the previous tick takes a sample
 * when the newest one is at least 1 s old. A tick more than 3 s after the
 * newest sample takes one whatever the total: once reading has stopped, the
 * bitrate becomes the bytes read since that sample over the time since it,
 * and 0 at the next such tick. */
class vur_bitrate_sampler {
public:
    static constexpr int64_t kMinInterval = 1000000; /* µs between samples */
    static constexpr int64_t kStall = 3000000;       /* µs without a sample */

    void tick(int64_t now, uint64_t total);
    /* Bytes per microsecond; 0 with fewer than two samples. */
    double bitrate() const;
    size_t samples() const { return count_; }
    void reset() { *this = vur_bitrate_sampler(); }

private:
    struct Sample {
        int64_t date;
        uint64_t value;
    };
    void push(int64_t now, uint64_t total);

    Sample newest_{0, 0}, older_{0, 0};
    size_t count_ = 0;
    uint64_t last_total_ = 0;
};

/* Pictures per second between two state lines, over the real interval
 * between them (microseconds): a late statistics event makes the interval
 * longer than 5 s. 0 for an empty interval. */
double vur_state_rate(int64_t count, int64_t last_count, int64_t interval_us);

/* Read statistics that the layer keeps in the media record. */
struct vur_media_read_stats {
    std::mutex lock;

    /* Of the media's current input; reset when the layer creates one. */
    vur_bitrate_sampler sampler;
    bool sampled = false;          /* the layer has computed a bitrate */
    uint64_t extra_read_bytes = 0; /* read outside the access stream */
    double input_bitrate = 0;      /* bytes per µs */
    int64_t input_created = 0;     /* mdate() */
    int64_t last_state_log = 0;    /* mdate() of the last state line, 0 none */

    /* With the media, across its inputs. */
    int64_t last_read_bytes = 0;   /* at the last pre-position report */
    int64_t last_decoded_video = 0;
    int64_t last_displayed_pictures = 0;
};

/* Adds the layer's counts to a media's statistics (libvlc_media_get_stats):
 * the extra read bytes, and its input bitrate once it has computed one. */
struct libvlc_media_t;
struct libvlc_media_stats_t;
void vur_statistics_fill_media_stats(libvlc_media_t *md, libvlc_media_stats_t *s);

#endif
