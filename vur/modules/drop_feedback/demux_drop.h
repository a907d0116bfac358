/* The demuxer's half of the frame-drop feedback: while the video output
 * asks for it, the wrapping demuxer's es_out drops the H.264 and HEVC
 * blocks that no other picture refers to (nal_reference.h), before they
 * reach the decoder.
 *
 * The request travels on the owner of the input (the media player object,
 * parent of both the input and its video output): the output's variable
 * "drop-demux-frame" (vout_drop.h) mirrors each write into the owner's
 * boolean kDropRequestVar, which this reads for every block of an H.264 or
 * HEVC ES. The master source's wrapper starts each media with the request
 * off; a slave's (a subtitle file) leaves it as it is.
 *
 * A dropped block needs no wait for a key frame: nothing refers to it. The
 * wait after a seek or a flush (the FFmpeg mode's hooks) sees every block
 * first, so it keeps working while dropping. Blocks that carry a
 * discontinuity or a key-frame flag, and chains of blocks, are always kept.
 *
 * Demux thread only. */
#ifndef VUR_DROP_FEEDBACK_DEMUX_DROP_H
#define VUR_DROP_FEEDBACK_DEMUX_DROP_H

#include <vlc_common.h>
#include <vlc_es.h>

#include <memory>
#include <unordered_map>

#include "drop_feedback/nal_reference.h"

/* The owner's boolean: the output's last request. */
#define VUR_DROP_REQUEST_VAR "tolvan-drop-demux-frame"
/* The owner's integer: seeks and pause changes so far, for the output's
 * detector, which must not take the jump of the dates for drops. */
#define VUR_DROP_TIMELINE_VAR "tolvan-drop-demux-timeline"

class vur_demux_drop {
public:
    /* log: the demuxer; owner: the input's parent (may be NULL: never drops). */
    vur_demux_drop(vlc_object_t *log, vlc_object_t *owner);
    ~vur_demux_drop();
    vur_demux_drop(const vur_demux_drop &) = delete;
    vur_demux_drop &operator=(const vur_demux_drop &) = delete;

    void on_add(es_out_id_t *es, const es_format_t *fmt);
    void on_del(es_out_id_t *es);
    /* false: drop the block (the caller releases it). */
    bool keep(es_out_id_t *es, const block_t *block);
    /* The master source of a new media: the request starts off. */
    void reset_request();
    /* A seek or a pause change of the source. */
    void timeline_jump();

private:
    vlc_object_t *log_;
    vlc_object_t *owner_;
    std::unordered_map<es_out_id_t *, std::unique_ptr<vur_drop::NalClassifier>> rules_;
    bool on_ = false;
    int count_ = 0; /* dropped since the last report */
};

#endif
