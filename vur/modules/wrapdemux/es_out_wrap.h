/* The es_out that the wrapping demuxer gives its inner demuxer.
 *
 *  - add: the registry records the ES and assigns its track id, then the
 *    add goes downstream (the choice event that the core raises inside it
 *    binds the ES id);
 *  - send: blocks flagged VUR_BLOCK_FLAG_READ_BYTES are counted as read
 *    bytes and reach downstream without the flag; while the video output
 *    asks for it, non-reference video blocks are dropped after the hooks
 *    have seen them (drop_feedback/demux_drop.h);
 *  - del: downstream first, then the entry goes; but see "retired" below;
 *  - control: the selected-track query is answered here and never passed
 *    on; every other query goes downstream, but see "parked" below.
 *
 * Demuxers let go of their ESs at the end of a source: the MP4 demuxer
 * unselects a track that reads past the end of the file, the Ogg demuxer
 * deletes its streams at the end of a group. Downstream, either one kills
 * the decoder at once with everything queued in it: with a long cache (5 s
 * for local files) that is seconds of the media, or all of a short one. So
 * an unselect from the inner demuxer parks the ES (it stays selected
 * downstream, the inner demuxer is told it is off) and a delete retires it
 * (it stays downstream): the decoders play out what they hold. Retired ESs
 * go downstream when an ES of the same category comes (a chained source
 * goes on), at a seek (the queues are flushed anyway) and at the close;
 * parked ones wake up at a seek, so that the demuxer can select them again.
 *
 * The adaptive demuxer is the exception: it deletes an ES mid-play when it
 * re-creates the track (a new representation, a discontinuity), after it
 * added the successor, so its deletions go downstream at once. Its adds
 * come in batches, one per demux call (whatever all its streams add in that
 * call: audio and video of separate streams make one batch here when they
 * add in the same call); the registry hands a
 * re-created track the id of its predecessor, and the user's audio track,
 * which the stock module's own choice may drop, is selected again at the
 * end of the batch.
 *
 * The subtitle-file mark belongs to this es_out alone: only ESs that the
 * demuxer under this wrapper adds are marked. */
#ifndef VUR_WRAPDEMUX_ES_OUT_WRAP_H
#define VUR_WRAPDEMUX_ES_OUT_WRAP_H

#include <vlc_common.h>
#include <vlc_es_out.h>

#include <string>
#include <unordered_map>
#include <vector>

class vur_track_registry;
class vur_demux_drop;

/* Extra behaviour of the es_out for one kind of inner demuxer (the FFmpeg
 * mode). Every call but after_send comes before the query goes downstream. */
class vur_wrap_es_hooks {
public:
    virtual ~vur_wrap_es_hooks() = default;
    /* Before an add: true when copy (to be cleaned by the caller) replaces
     * fmt downstream. */
    virtual bool rewrite_add(const es_format_t *fmt, es_format_t *copy) = 0;
    virtual void on_add(es_out_id_t *es, const es_format_t *fmt) = 0;
    /* false: the block was released here and goes nowhere. */
    virtual bool on_send(es_out_t *down, es_out_id_t *es, block_t *block) = 0;
    /* After a block that on_send passed has gone downstream. */
    virtual void after_send(es_out_t *down) = 0;
    /* true: the control query is answered with success here. */
    virtual bool swallow_control(int query) = 0;
    virtual void on_del(es_out_id_t *es) = 0;
};

struct vur_wrap_es_out {
    es_out_t out;                 /* handed to the inner demuxer (p_sys: this record) */
    es_out_t *down = nullptr;     /* the input's es_out */
    vur_track_registry *reg = nullptr; /* held; may be NULL */
    vlc_object_t *input = nullptr;     /* for "audio-es"; may be NULL; not held (outlives us) */
    bool subtitle_file = false;
    std::string source_uri;       /* "%s://%s" of the subtitle file */
    unsigned added = 0;           /* ESs added downstream so far (demux thread) */
    uint64_t sent = 0;            /* blocks sent downstream so far (demux thread) */
    std::vector<es_out_id_t *> parked;  /* unselected by the inner demuxer, selected downstream */
    std::vector<es_out_id_t *> retired; /* deleted by the inner demuxer, still downstream */
    std::unordered_map<es_out_id_t *, int> categories; /* of the ESs added, until deleted downstream */
    vur_wrap_es_hooks *hooks = nullptr; /* not owned; may be NULL */
    vur_demux_drop *drop = nullptr;     /* owned; may be NULL: drops nothing */
    /* The inner demuxer is the adaptive one: its adds come in batches and
     * a re-created track keeps its id (see vur_track_registry::begin_add). */
    bool adaptive = false;
    uint64_t batch = 0;           /* serial of the current batch */
    unsigned batch_adds = 0;      /* adds of the current batch */
    int batch_selected_audio = -1; /* track id selected when the batch's first add came */
};

/* reg is held by the wrapper es_out (NULL: ESs pass without ids). */
vur_wrap_es_out *vur_wrap_es_out_new(es_out_t *down, vur_track_registry *reg, vlc_object_t *input,
                                     bool subtitle_file, const char *source_uri);
void vur_wrap_es_out_delete(vur_wrap_es_out *w);

/* Batches of an adaptive stream: a batch is the adds of one demux call of
 * the adaptive demuxer. begin starts the next one; end returns how many
 * ESs it added. */
void vur_wrap_es_out_begin_batch(vur_wrap_es_out *w);
unsigned vur_wrap_es_out_end_batch(vur_wrap_es_out *w);
/* The inner demuxer turned out to be the adaptive one once its open had
 * ended: what it added while it opened is the first batch. Returns how many
 * ESs that batch added. */
unsigned vur_wrap_es_out_become_adaptive(vur_wrap_es_out *w);

/* Selects downstream the ESs of this es_out that became wanted. */
void vur_wrap_es_out_select_wanted(vur_wrap_es_out *w);

/* A seek: retired ESs go downstream, parked ones are on again for the
 * inner demuxer. */
void vur_wrap_es_out_on_seek(vur_wrap_es_out *w);

/* Deletes the retired ESs downstream (before the wrapper closes). */
void vur_wrap_es_out_flush_retired(vur_wrap_es_out *w);

#endif
