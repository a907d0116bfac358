/* Per-input track registry.
 *
 * libvlccore's es_out_id_t and es_format_t cannot gain fields, so the
 * system's view of an input's elementary streams lives here: the stable
 * track id of every ES, the ES id the core gave it, where it came from
 * (subtitle file or not), the wanted track ids, the bytes read outside the
 * access stream, the inner demux modules, and which slave produced which
 * track.
 *
 * One registry per input. The layer creates it before input_Start and
 * publishes it on the input's address variable "vur-track-registry"; the
 * wrapping demuxer reaches it with var_InheritAddress. It lives until the
 * input has been closed (reference counted: the layer holds one reference
 * per input, anyone else who keeps the pointer past a call holds another).
 *
 * Locking: one mutex guards everything but the read-bytes counter (atomic).
 * Code holding it takes no other lock and raises no event, so engine API
 * threads never wait for a demuxer call.
 *
 * Track id ranges (first id, last id): video 0x1011..0x10FF, audio
 * 0x1100..0x11FF, Blu-ray graphics 0x1200..0x14FF, subtitle files
 * 0x1500..0x17FF, other subtitles (closed captions included) from 0x1800.
 * A bounded counter that is used up hands out -1 and logs a warning. */
#ifndef VUR_TRACK_REGISTRY_H
#define VUR_TRACK_REGISTRY_H

#include <vlc_common.h>
#include <vlc_es.h>
#include <vlc_input.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

/* One elementary stream of the input. */
struct vur_track_entry {
    /* The downstream handle that the wrapper's add returned (what the core
     * knows the ES by); nullptr for ESs the wrapper never saw (closed
     * captions, access_demux ESs), which appear through choice events. */
    es_out_id_t *es = nullptr;
    /* The es_out the ES was added through (the wrapper instance's own);
     * nullptr for ESs the wrapper never saw. */
    const void *owner = nullptr;
    int category = UNKNOWN_ES;     /* es_format_category_e */
    vlc_fourcc_t codec = 0;        /* as the demuxer gave it */
    std::string language;          /* psz_language of the add, may be empty */
    std::string description;       /* psz_description of the add, may be empty */
    int track_id = -1;             /* -1: none, or lost to a newer ES */
    int es_id = -1;                /* the core's ES id; -1 until known */
    bool subtitle_file = false;    /* added by a wrapper that opened a subtitle file */
    std::string source_location;   /* "%s://%s" of that file, else empty */
    /* Choices in the track variable (the "Disable" entry included) before
     * this ES's choice first appeared; -1 until it has appeared. */
    int n = -1;
    bool has_choice = false;       /* its choice is in the track variable */
    bool wanted = false;           /* selected as wanted; to be sent at the next Demux() */
    uint64_t key = 0;              /* unique within the registry */
    unsigned channels = 0;         /* audio.i_channels of the add (0 unknown) */
    uint64_t batch = 0;            /* adaptive adds: the owner's batch serial, else 0 */
};

/* What an add through the wrapper of an adaptive stream brings beside its
 * format (see begin_add). */
struct vur_adaptive_add {
    /* Serial of the owner's current batch: the adds of one demux call of the
     * adaptive demuxer. Grows with every call. */
    uint64_t batch = 0;
    /* The track id of the audio track selected when the batch began; -1
     * none (audio off, nothing selected, or not known). */
    int selected_audio = -1;
};

/* Kind of a track id, from its range. */
enum class vur_track_kind { none, video, audio, bdpg, sub_file, spu };
vur_track_kind vur_track_kind_of(int track_id);

class vur_track_registry {
public:
    /* First ids and last ids of the counters. */
    static constexpr int kVideoFirst = 0x1011, kVideoLast = 0x10FF;
    static constexpr int kAudioFirst = 0x1100, kAudioLast = 0x11FF;
    static constexpr int kBdpgFirst = 0x1200, kBdpgLast = 0x14FF;
    static constexpr int kSubFileFirst = 0x1500, kSubFileLast = 0x17FF;
    static constexpr int kSpuFirst = 0x1800, kSpuLast = 0x7FFFFFFF;

    vur_track_registry();
    vur_track_registry(const vur_track_registry &) = delete;
    vur_track_registry &operator=(const vur_track_registry &) = delete;

    void hold();
    void release(); /* deletes on the last reference */

    /* Where warnings go (the input, once known); may stay NULL. */
    void set_log_object(vlc_object_t *obj);

    /* ---- adds through the wrapper (input thread) ----
     *
     * begin_add records a new entry for fmt, assigns its track id and makes
     * it the "pending add": the choice event that the core raises inside
     * the forwarded add (same thread) binds its ES id to it. requested is
     * the id a demuxer asked for (vur_es_request_track_id), or -1.
     * subtitle_file entries always draw from the subtitle-file counter.
     * Returns the entry's track id (-1 when a counter is used up).
     *
     * adaptive (an add of an adaptive stream's demuxer): when the stream
     * re-creates a track (a new ES for a new representation, a reload, a
     * discontinuity), the new ES takes over the track id of the ES it
     * replaces: the first ES of owner from an earlier batch, alive or
     * deleted since, that still owns its id and has the same category,
     * language and codec (and, for audio, channel count); a language or
     * channel count that the predecessor did not know matches any. A re-created
     * audio track whose id is adaptive->selected_audio becomes wanted: the
     * wrapper selects it again once the batch is over. An ES without such
     * a predecessor draws from the counters. */
    int begin_add(const es_format_t *fmt, const void *owner, bool subtitle_file,
                  const char *source_location, int requested,
                  const vur_adaptive_add *adaptive = nullptr);
    /* Ends the pending add with the downstream handle; NULL (the add failed)
     * drops the entry. */
    void end_add(es_out_id_t *es);
    /* The ES was deleted downstream: its entry goes (an adaptive stream's
     * entry is remembered for a re-creation, see begin_add). */
    void es_deleted(es_out_id_t *es);
    /* The es_out owner is gone: the remembered entries of its adaptive
     * stream go too. */
    void owner_gone(const void *owner);
    /* Owner's inner demuxer turned out to be the adaptive one after it had
     * already added ESs (while it opened): those ESs become its batch
     * `batch`, so that their re-creations keep their ids. */
    void adopt_batch(const void *owner, uint64_t batch);
    /* A requested track id for the next add through owner; -1 clears. */
    void request_track_id(const void *owner, int track_id);
    int take_requested_track_id(const void *owner);

    /* ---- choice events of "video-es", "audio-es", "spu-es" ----
     *
     * choice_added binds value to the pending add when the categories
     * match, else to an entry known by that ES id, else to the oldest entry
     * of that category whose ES id is still unknown; else it is an ES the
     * wrapper never saw, which gets an id from its category's counter.
     * n is the number of choices before this one. Returns the track id and
     * sets *wanted when the entry matched its category's want (the want is
     * then cleared). */
    int choice_added(int category, int es_id, int n, bool *wanted);
    /* The choice went away (ES deleted or choice removed). Returns the
     * track id it had. */
    int choice_removed(int category, int es_id);
    /* The whole list was cleared (input end). */
    void choices_cleared(int category);

    /* ---- conversions (any thread) ---- */
    int track_id_of_es(int es_id);          /* -1 when unknown */
    /* The ES id of track_id; when no ES with a usable ES id matches, the id
     * is remembered as wanted (audio and embedded-subtitle ranges only) and
     * -1 is returned. */
    int es_id_of_track(int track_id);
    /* Copies of entries; false when there is none. */
    bool entry_by_es_id(int es_id, vur_track_entry *out);
    bool entry_by_track_id(int track_id, vur_track_entry *out);
    std::vector<vur_track_entry> entries();

    /* ---- wants ---- */
    /* Remembers a want; 0, negative, video and subtitle-file ids are never
     * remembered (returns false). A later want of the category replaces. */
    bool want(int track_id);
    int wanted_track_id(int category);      /* -1 none */
    /* Handles of owner's entries that became wanted and are not selected
     * yet; clears their mark. Called at every Demux() of the wrapper. */
    std::vector<es_out_id_t *> take_wanted(const void *owner);

    /* ---- read bytes outside the access stream ---- */
    void add_read_bytes(uint64_t bytes) { read_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
    uint64_t read_bytes() const { return read_bytes_.load(std::memory_order_relaxed); }

    /* ---- wrappers and inner modules ---- */
    /* True for the first wrapper that asks (the input's master source). */
    bool claim_master(const void *wrapper);
    bool is_master(const void *wrapper);
    void add_inner_module(const char *name);
    std::vector<std::string> inner_modules();

    /* ---- slave side table ----
     * Maps a slave's location (the input_item_slave_t psz_uri) to the
     * track ids that its own subtitle demuxer created (for a forced slave:
     * the one selected). Only track ids are stored. */
    void slave_add_track(const char *slave_uri, int track_id);
    std::vector<int> slave_tracks(const char *slave_uri);
    /* Location of the slave that produced track_id; false when none. */
    bool slave_of_track(int track_id, std::string *slave_uri);
    void slave_forget(const char *slave_uri);

private:
    ~vur_track_registry();
    int next_id(vur_track_kind kind);       /* lock held */
    void warn(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    vur_track_entry *find_key(uint64_t key);  /* lock held */

    std::atomic<int> refs_{1};
    std::atomic<uint64_t> read_bytes_{0};
    std::mutex lock_;
    vlc_object_t *log_obj_ = nullptr;

    int counters_[5];                       /* video, audio, bdpg, sub_file, spu */
    std::vector<vur_track_entry> entries_;  /* in order of creation */
    /* Deleted entries of adaptive streams that still own their track id,
     * oldest first, at most kMaxGone. */
    static constexpr size_t kMaxGone = 64;
    std::vector<vur_track_entry> gone_;
    int wants_[3] = {-1, -1, -1};           /* video (never set), audio, spu */
    uint64_t next_key_ = 1;
    uint64_t pending_key_ = 0;             /* key of the pending add, 0 none */
    std::vector<std::pair<const void *, int>> requests_;
    std::vector<const void *> wrappers_;    /* first one is the master */
    std::vector<std::string> inner_modules_;
    std::vector<std::pair<std::string, int>> slave_tracks_;
};

/* The registry of the input that obj is or belongs to, found through
 * "vur-track-registry" (inherited); NULL outside inputs created by the
 * layer. Held: release it. Safe from any thread while obj is held, also
 * after the input has been closed (then NULL). */
vur_track_registry *vur_registry_hold_of(vlc_object_t *obj);

/* For the layer: creates the input's "vur-track-registry" pointing at reg
 * (which the input then holds), and takes it away again once the input has
 * been closed. */
void vur_registry_attach(input_thread_t *input, vur_track_registry *reg);
void vur_registry_detach(input_thread_t *input);

#endif
