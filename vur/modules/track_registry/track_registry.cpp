// Per-input track registry: track id assignment, conversions, wants, read
// bytes, inner modules and the slave side table.
#include "track_registry.h"

#include <vur/engine_ext.h>

#include <cstdarg>
#include <cstdio>

namespace {

/* The track variable a category's choices live in, as a category. */
int var_category(int cat)
{
    // Anything that is neither video nor audio falls to the subtitle variable, so callers that
    // must exclude other categories have to test for them first.
    return cat == VIDEO_ES || cat == AUDIO_ES ? cat : SPU_ES;
}

// Index into wants_, which keeps one pending track id per track variable. want() writes the same
// slots by literal number, so the two must agree.
int want_slot(int cat)
{
    switch (var_category(cat)) {
    case VIDEO_ES: return 0;
    case AUDIO_ES: return 1;
    default: return 2;
    }
}

const vlc_fourcc_t kBdpg = VLC_FOURCC('b', 'd', 'p', 'g');

/* Guards the read-and-hold of "vur-track-registry" against the layer
 * taking it away after the input's close. */
std::mutex g_reach_lock;

} // namespace

// Sorts an id into its kind by range alone, without looking at any registry. 0, negative ids and
// gaps below kSpuFirst give none.
vur_track_kind vur_track_kind_of(int id)
{
    using R = vur_track_registry;
    if (id >= R::kVideoFirst && id <= R::kVideoLast) return vur_track_kind::video;
    if (id >= R::kAudioFirst && id <= R::kAudioLast) return vur_track_kind::audio;
    if (id >= R::kBdpgFirst && id <= R::kBdpgLast) return vur_track_kind::bdpg;
    if (id >= R::kSubFileFirst && id <= R::kSubFileLast) return vur_track_kind::sub_file;
    // This test has no upper bound, so it must stay last: placed earlier it would claim any
    // bounded range that lies above kSpuFirst.
    if (id >= R::kSpuFirst) return vur_track_kind::spu;
    return vur_track_kind::none;
}

vur_track_registry::vur_track_registry()
    : counters_{kVideoFirst, kAudioFirst, kBdpgFirst, kSubFileFirst, kSpuFirst}
{
}

vur_track_registry::~vur_track_registry()
{
    if (log_obj_ != nullptr)
        vlc_object_release(log_obj_);
}

// Relaxed order is enough because the caller already has a reference, or holds g_reach_lock while
// the input's variable still has one.
void vur_track_registry::hold() { refs_.fetch_add(1, std::memory_order_relaxed); }

void vur_track_registry::release()
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes the other holders' writes visible before the delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void vur_track_registry::set_log_object(vlc_object_t *obj)
{
    std::lock_guard<std::mutex> g(lock_);
    // The new object is held before the old one is released, so passing the object already set
    // cannot drop its last reference in between. A null obj just ends logging.
    if (obj != nullptr)
        vlc_object_hold(obj);
    if (log_obj_ != nullptr)
        vlc_object_release(log_obj_);
    log_obj_ = obj;
}

void vur_track_registry::warn(const char *fmt, ...)
{
    // log_obj_ is read without locking here, so the caller must hold lock_. After a detach there
    // is no object, and the warning is dropped.
    if (log_obj_ == nullptr)
        return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    /* No locations or tokens in these lines: only numbers. */
    msg_Warn(log_obj_, "%s", buf);
}

// Hands out the next unused id of a kind, or -1 when its range is used up. Callers hold lock_. Ids
// only count upward, so a deleted track's number does not come back through here; begin_add()
// reuses one through its predecessor search instead.
int vur_track_registry::next_id(vur_track_kind kind)
{
    // k indexes last, names and counters_ alike, so all three must keep the order of the
    // constructor's list.
    static const int last[5] = {kVideoLast, kAudioLast, kBdpgLast, kSubFileLast, kSpuLast};
    static const char *const names[5] = {"video", "audio", "bdpg", "subtitle file", "subtitle"};
    int k;
    switch (kind) {
    case vur_track_kind::video: k = 0; break;
    case vur_track_kind::audio: k = 1; break;
    case vur_track_kind::bdpg: k = 2; break;
    case vur_track_kind::sub_file: k = 3; break;
    case vur_track_kind::spu: k = 4; break;
    default: return -1;
    }
    if (counters_[k] > last[k]) {
        /* The next id would read as another kind of track. */
        warn("no %s track id left (last 0x%X): the track gets none", names[k], last[k]);
        return -1;
    }
    return counters_[k]++;
}

// Needs lock_ held. The pointer goes into entries_ and is good only until that vector next grows
// or shrinks.
vur_track_entry *vur_track_registry::find_key(uint64_t key)
{
    // Key 0 means no add is pending, which lets choice_added() pass pending_key_ without a check.
    if (key == 0)
        return nullptr;
    for (auto &e : entries_)
        if (e.key == key)
            return &e;
    return nullptr;
}

namespace {

/* Whether an adaptive stream's new ES e stands for the same track as its
 * predecessor x. Codecs compare by the codec they name ("avc1" is "h264").
 * What x did not know yet matches anything: a master playlist declares its
 * tracks from its codec list, without language or channel count, until the
 * first segment tells. */
bool same_track(const vur_track_entry &x, const vur_track_entry &e)
{
    // The match is one-sided. A predecessor without a language matches a new "en" track, but an
    // "en" predecessor does not match a new track without a language. Channel counts work the same
    // way, with 0 as unknown.
    return x.owner == e.owner && x.category == e.category &&
           vlc_fourcc_GetCodec(x.category, x.codec) == vlc_fourcc_GetCodec(e.category, e.codec) &&
           (x.language.empty() || x.language == e.language) &&
           (e.category != AUDIO_ES || x.channels == 0 || x.channels == e.channels);
}

} // namespace

// First half of adding an ES: picks the track id, settles any want for it and files an entry that
// has no ES pointer yet. The caller then adds the ES to the core, during which choice_added() can
// find the entry through pending_key_, and finishes with end_add(). Returns the id, or -1 if the
// track gets none.
int vur_track_registry::begin_add(const es_format_t *fmt, const void *owner, bool subtitle_file,
                                  const char *source_location, int requested,
                                  const vur_adaptive_add *adaptive)
{
    vur_track_entry e;
    e.owner = owner;
    e.category = fmt->i_cat;
    e.codec = fmt->i_codec;
    if (fmt->psz_language != nullptr)
        e.language = fmt->psz_language;
    if (fmt->psz_description != nullptr)
        e.description = fmt->psz_description;
    // Folds all negative ids into -1, the value that the lookups test for as "no ES id".
    e.es_id = fmt->i_id >= 0 ? fmt->i_id : -1;
    if (fmt->i_cat == AUDIO_ES)
        e.channels = fmt->audio.i_channels;

    std::lock_guard<std::mutex> g(lock_);
    int id = requested;
    bool reselect = false;
    if (adaptive != nullptr && id < 0 && !subtitle_file) {
        e.batch = adaptive->batch;
        /* A re-created track keeps its id: the live predecessor first (the
         * adaptive demuxer adds the new ES before it deletes the old one),
         * else one deleted since. Never one of this batch: two tracks that
         * look alike in one batch are two tracks. */
        for (const auto &x : entries_) {
            // Batch 0 marks entries outside adaptive handling. The track_id test skips an ES that
            // has already passed its id on: if batch 2 took the id from batch 1, batch 3 finds
            // only the batch 2 entry.
            if (x.track_id >= 0 && x.es != nullptr && x.batch != 0 && x.batch < e.batch && same_track(x, e)) {
                id = x.track_id;
                break;
            }
        }
        if (id < 0) {
            for (auto it = gone_.begin(); it != gone_.end(); ++it) {
                if (same_track(*it, e)) {
                    id = it->track_id;
                    // Taking the record out lets one deleted track serve one successor, so a
                    // second look-alike in the batch cannot get the same id from it. The loop must
                    // end here, as the iterator is no longer valid.
                    gone_.erase(it);
                    break;
                }
            }
        }
        // A re-created audio track that was the selected one is marked wanted below, so that
        // take_wanted() hands its new ES back for selection.
        reselect = id >= 0 && e.category == AUDIO_ES && adaptive->selected_audio > 0 &&
                   id == adaptive->selected_audio;
    }
    switch (fmt->i_cat) {
    case VIDEO_ES:
        if (id < 0)
            id = next_id(vur_track_kind::video);
        break;
    case AUDIO_ES:
        if (id < 0)
            id = next_id(vur_track_kind::audio);
        break;
    case SPU_ES:
        if (subtitle_file) {
            // A subtitle file gets a fresh id from its own range even when the caller requested
            // one.
            id = next_id(vur_track_kind::sub_file);
            e.subtitle_file = true;
            if (source_location != nullptr)
                e.source_location = source_location;
        } else if (id < 0) {
            id = next_id(fmt->i_codec == kBdpg ? vur_track_kind::bdpg : vur_track_kind::spu);
        }
        break;
    default:
        break;
    }
    e.track_id = id;

    /* The newest ES owns a repeated id. */
    if (id >= 0) {
        // At most one entry holds a given id, so the search can stop at the first. The old entry
        // stays until its ES is deleted, and with id -1 es_deleted() will not remember it as a
        // lost track.
        for (auto &old : entries_) {
            if (old.track_id == id) {
                old.track_id = -1;
                break;
            }
        }
    }
    int slot = want_slot(e.category);
    // want_slot() sends unknown categories to the subtitle slot, so without this category test
    // such an ES could use up a subtitle want.
    if ((e.category == VIDEO_ES || e.category == AUDIO_ES || e.category == SPU_ES) &&
        wants_[slot] > 0 && wants_[slot] == id) {
        // A want is served once: clearing the slot moves the request onto this entry.
        wants_[slot] = -1;
        e.wanted = true;
    }
    if (reselect)
        e.wanted = true;
    e.key = next_key_++;
    pending_key_ = e.key;
    entries_.push_back(std::move(e));
    return id;
}

// Second half of adding an ES: ties the core's pointer to the entry begin_add() left pending. A
// null es means that the add failed, and the entry is dropped.
void vur_track_registry::end_add(es_out_id_t *es)
{
    std::lock_guard<std::mutex> g(lock_);
    uint64_t key = pending_key_;
    pending_key_ = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key != key)
            continue;
        if (es == nullptr)
            entries_.erase(it);
        else
            it->es = es;
        return;
    }
}

void vur_track_registry::es_deleted(es_out_id_t *es)
{
    if (es == nullptr)
        return;
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->es == es) {
            // Only adaptive tracks that still own their id are remembered for a later batch. If a
            // successor was added first, it already took the id and nothing is kept.
            if (it->batch != 0 && it->track_id >= 0) {
                // The list is bounded, and the oldest deletion is forgotten first.
                if (gone_.size() >= kMaxGone)
                    gone_.erase(gone_.begin());
                gone_.push_back(std::move(*it));
                gone_.back().es = nullptr;
            }
            entries_.erase(it);
            return;
        }
    }
}

// Gives a batch number to the owner's live entries that were added without one. begin_add()
// ignores batch 0 when it looks for predecessors, so without this they would be renumbered when
// re-created.
void vur_track_registry::adopt_batch(const void *owner, uint64_t batch)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto &x : entries_)
        if (x.owner == owner && x.es != nullptr && x.batch == 0)
            x.batch = batch;
}

// Owners are compared by address. Forgetting the deleted tracks here keeps a later owner at the
// same address from inheriting their ids. Live entries are left alone.
void vur_track_registry::owner_gone(const void *owner)
{
    std::lock_guard<std::mutex> g(lock_);
    std::erase_if(gone_, [&](const vur_track_entry &x) { return x.owner == owner; });
}

// Keeps at most one request per owner: a new one replaces the old, and a negative id only cancels
// it.
void vur_track_registry::request_track_id(const void *owner, int track_id)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (it->first == owner) {
            requests_.erase(it);
            break;
        }
    }
    if (track_id >= 0)
        requests_.emplace_back(owner, track_id);
}

// Reading a request also removes it, so it applies to one track only.
int vur_track_registry::take_requested_track_id(const void *owner)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (it->first == owner) {
            int id = it->second;
            requests_.erase(it);
            return id;
        }
    }
    return -1;
}

// Links a choice listed by the core to an entry and returns its track id. It tries the pending
// add, then the ES id, then an ES without an id, and at last files a new entry. *wanted is set
// only if the caller itself has to select the track.
int vur_track_registry::choice_added(int category, int es_id, int n, bool *wanted)
{
    *wanted = false;
    const int vcat = var_category(category);
    std::lock_guard<std::mutex> g(lock_);

    /* The choice the core adds inside a forwarded add is that ES's, whatever
     * ES id the format asked for. */
    vur_track_entry *e = find_key(pending_key_);
    if (e != nullptr && var_category(e->category) != vcat)
        e = nullptr;
    if (e == nullptr) {
        /* Known by its ES id: prefer one whose choice is not listed yet. */
        for (auto &x : entries_) {
            if (var_category(x.category) != vcat || x.es_id != es_id)
                continue;
            // Entries can share an ES id. If the first match is already listed and a later one is
            // not, the later one takes this choice.
            if (e == nullptr || (e->has_choice && !x.has_choice))
                e = &x;
        }
    }
    if (e == nullptr) {
        /* An ES added outside the selected program without an ES id. */
        for (auto &x : entries_) {
            // Once matched, the entry gets its ES id below and no longer qualifies here, so
            // several such ESs are paired one by one in the order they were added.
            if (var_category(x.category) == vcat && x.es_id == -1 && x.es != nullptr) {
                e = &x;
                break;
            }
        }
    }
    if (e == nullptr) {
        /* Never seen by a wrapper: closed captions, access_demux ESs, ESs
         * of demuxers forced past the wrapper. Numbered as they appear. */
        vur_track_entry x;
        x.category = vcat;
        x.track_id = next_id(vcat == VIDEO_ES   ? vur_track_kind::video
                             : vcat == AUDIO_ES ? vur_track_kind::audio
                                                : vur_track_kind::spu);
        // The counter can reach a number that an earlier track got by request, so the older holder
        // gives it up here as in begin_add().
        if (x.track_id >= 0) {
            for (auto &old : entries_) {
                if (old.track_id == x.track_id) {
                    old.track_id = -1;
                    break;
                }
            }
        }
        x.key = next_key_++;
        entries_.push_back(std::move(x));
        e = &entries_.back();
    }
    e->es_id = es_id;
    // n is kept from the first listing; a choice that is removed and listed again does not change
    // it.
    if (e->n < 0)
        e->n = n;
    e->has_choice = true;

    int slot = want_slot(vcat);
    if (!e->wanted && wants_[slot] > 0 && wants_[slot] == e->track_id) {
        wants_[slot] = -1;
        if (e->es != nullptr)
            e->wanted = true;  /* the wrapper selects it at its next Demux() */
        else
            *wanted = true;    /* nobody below the core knows it: the layer selects */
    }
    return e->track_id;
}

// Mirrors the search in choice_added(), but prefers a listed entry, since that is the one losing
// its choice. The entry itself stays, so its track id can still be reported.
int vur_track_registry::choice_removed(int category, int es_id)
{
    const int vcat = var_category(category);
    std::lock_guard<std::mutex> g(lock_);
    vur_track_entry *e = nullptr;
    for (auto &x : entries_) {
        if (var_category(x.category) != vcat || x.es_id != es_id)
            continue;
        if (e == nullptr || (!e->has_choice && x.has_choice))
            e = &x;
    }
    if (e == nullptr)
        return -1;
    e->has_choice = false;
    return e->track_id;
}

void vur_track_registry::choices_cleared(int category)
{
    const int vcat = var_category(category);
    std::lock_guard<std::mutex> g(lock_);
    for (auto &x : entries_)
        if (var_category(x.category) == vcat)
            x.has_choice = false;
}

// A listed entry wins at once; otherwise the first entry with this ES id answers.
int vur_track_registry::track_id_of_es(int es_id)
{
    if (es_id < 0)
        return -1;
    std::lock_guard<std::mutex> g(lock_);
    const vur_track_entry *found = nullptr;
    for (const auto &x : entries_) {
        if (x.es_id != es_id)
            continue;
        if (x.has_choice)
            return x.track_id;
        if (found == nullptr)
            found = &x;
    }
    return found != nullptr ? found->track_id : -1;
}

// Returns the ES id, or -1 after recording a want, so that a track asked for too early is selected
// once it appears.
int vur_track_registry::es_id_of_track(int track_id)
{
    if (track_id < 0)
        return -1;
    {
        // The inner block ends the lock before want() takes it again; std::mutex is not recursive,
        // so a call under the lock would deadlock.
        std::lock_guard<std::mutex> g(lock_);
        for (const auto &x : entries_)
            if (x.track_id == track_id && x.es_id != -1)
                return x.es_id;
    }
    want(track_id);
    return -1;
}

bool vur_track_registry::entry_by_es_id(int es_id, vur_track_entry *out)
{
    std::lock_guard<std::mutex> g(lock_);
    const vur_track_entry *found = nullptr;
    for (const auto &x : entries_) {
        if (x.es_id != es_id)
            continue;
        if (x.has_choice || found == nullptr)
            found = &x;
        if (x.has_choice)
            break;
    }
    if (found == nullptr)
        return false;
    *out = *found;
    return true;
}

bool vur_track_registry::entry_by_track_id(int track_id, vur_track_entry *out)
{
    if (track_id < 0)
        return false;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto &x : entries_) {
        if (x.track_id == track_id) {
            *out = x;
            return true;
        }
    }
    return false;
}

// Returns a copy, so callers can walk it without the lock, though its ES pointers may be out of
// date by then.
std::vector<vur_track_entry> vur_track_registry::entries()
{
    std::lock_guard<std::mutex> g(lock_);
    return entries_;
}

// Records the id to select once its track shows up. A newer want replaces the older one in the
// same slot, and the two subtitle kinds share slot 2.
bool vur_track_registry::want(int track_id)
{
    int slot;
    switch (vur_track_kind_of(track_id)) {
    case vur_track_kind::audio: slot = 1; break;
    case vur_track_kind::bdpg:
    case vur_track_kind::spu: slot = 2; break;
    default: return false; /* video, subtitle files, 0, negative, unranged */
    }
    std::lock_guard<std::mutex> g(lock_);
    wants_[slot] = track_id;
    return true;
}

int vur_track_registry::wanted_track_id(int category)
{
    std::lock_guard<std::mutex> g(lock_);
    return wants_[want_slot(category)];
}

// Collects the owner's ESs that are due for selection and clears their marks, so each request is
// reported once. The caller does the selecting after the lock is released.
std::vector<es_out_id_t *> vur_track_registry::take_wanted(const void *owner)
{
    std::vector<es_out_id_t *> out;
    std::lock_guard<std::mutex> g(lock_);
    for (auto &x : entries_) {
        if (x.owner != owner || x.es == nullptr)
            continue;
        int slot = want_slot(x.category);
        // Covers a want made after the track was added, when begin_add() and choice_added() had
        // nothing to match. It waits until the choice is listed.
        if (!x.wanted && x.has_choice && wants_[slot] > 0 && wants_[slot] == x.track_id) {
            /* Wanted after it was created: the re-selection check. */
            wants_[slot] = -1;
            x.wanted = true;
        }
        if (x.wanted) {
            x.wanted = false;
            out.push_back(x.es);
        }
    }
    return out;
}

// The first wrapper to claim becomes master. Repeated claims are harmless: a known wrapper gets
// the same answer and is not added twice.
bool vur_track_registry::claim_master(const void *wrapper)
{
    std::lock_guard<std::mutex> g(lock_);
    for (const void *w : wrappers_)
        if (w == wrapper)
            return w == wrappers_.front();
    wrappers_.push_back(wrapper);
    return wrappers_.size() == 1;
}

bool vur_track_registry::is_master(const void *wrapper)
{
    std::lock_guard<std::mutex> g(lock_);
    return !wrappers_.empty() && wrappers_.front() == wrapper;
}

void vur_track_registry::add_inner_module(const char *name)
{
    std::lock_guard<std::mutex> g(lock_);
    inner_modules_.emplace_back(name != nullptr ? name : "");
}

std::vector<std::string> vur_track_registry::inner_modules()
{
    std::lock_guard<std::mutex> g(lock_);
    return inner_modules_;
}

void vur_track_registry::slave_add_track(const char *slave_uri, int track_id)
{
    if (slave_uri == nullptr || track_id < 0)
        return;
    std::lock_guard<std::mutex> g(lock_);
    // The same pair is stored once, so slave_tracks() returns no duplicates.
    for (const auto &p : slave_tracks_)
        if (p.second == track_id && p.first == slave_uri)
            return;
    slave_tracks_.emplace_back(slave_uri, track_id);
}

std::vector<int> vur_track_registry::slave_tracks(const char *slave_uri)
{
    std::vector<int> out;
    if (slave_uri == nullptr)
        return out;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto &p : slave_tracks_)
        if (p.first == slave_uri)
            out.push_back(p.second);
    return out;
}

bool vur_track_registry::slave_of_track(int track_id, std::string *slave_uri)
{
    if (track_id < 0)
        return false;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto &p : slave_tracks_) {
        if (p.second == track_id) {
            *slave_uri = p.first;
            return true;
        }
    }
    return false;
}

void vur_track_registry::slave_forget(const char *slave_uri)
{
    if (slave_uri == nullptr)
        return;
    std::lock_guard<std::mutex> g(lock_);
    std::erase_if(slave_tracks_, [&](const auto &p) { return p.first == slave_uri; });
}

/* ---------------------------------------------------------------- reach */

vur_track_registry *vur_registry_hold_of(vlc_object_t *obj)
{
    if (obj == nullptr)
        return nullptr;
    // Read and hold must happen under one lock. Otherwise a detach in between could release the
    // last reference, and hold() would touch freed memory. The caller must release() a non-null
    // result.
    std::lock_guard<std::mutex> g(g_reach_lock);
    auto *reg = static_cast<vur_track_registry *>(var_InheritAddress(obj, VUR_TRACK_REGISTRY_VAR));
    if (reg != nullptr)
        reg->hold();
    return reg;
}

void vur_registry_attach(input_thread_t *input, vur_track_registry *reg)
{
    // This reference belongs to the input's variable and is given back by vur_registry_detach().
    // It is taken before the address is published, so no reader can find an unheld registry.
    reg->hold();
    reg->set_log_object(VLC_OBJECT(input));
    std::lock_guard<std::mutex> g(g_reach_lock);
    var_Create(input, VUR_TRACK_REGISTRY_VAR, VLC_VAR_ADDRESS);
    var_SetAddress(input, VUR_TRACK_REGISTRY_VAR, reg);
}

void vur_registry_detach(input_thread_t *input)
{
    vur_track_registry *reg;
    {
        std::lock_guard<std::mutex> g(g_reach_lock);
        reg = static_cast<vur_track_registry *>(var_GetAddress(input, VUR_TRACK_REGISTRY_VAR));
        // Once the address is cleared no new holder can appear. Those who got the registry earlier
        // keep it alive past the release() below.
        var_SetAddress(input, VUR_TRACK_REGISTRY_VAR, nullptr);
    }
    if (reg != nullptr) {
        // Drops the hold on the input even if other holders keep the registry for longer.
        reg->set_log_object(nullptr);
        reg->release();
    }
}

/* ---------------------------------------------------------------- exported */

extern "C" void vur_input_add_read_bytes(vlc_object_t *obj, uint64_t bytes)
{
    vur_track_registry *reg = vur_registry_hold_of(obj);
    if (reg == nullptr)
        return;
    reg->add_read_bytes(bytes);
    reg->release();
}

extern "C" int vur_es_request_track_id(demux_t *demux, int track_id)
{
    vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(demux));
    if (reg == nullptr)
        return VLC_EGENERIC;
    // The request is filed under the demuxer's es_out, so take_requested_track_id() has to be
    // asked with that same pointer.
    reg->request_track_id(demux->out, track_id);
    reg->release();
    return VLC_SUCCESS;
}

extern "C" int input_Get_ES_Tn_Id(input_thread_t *input, int es_id)
{
    vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(input));
    if (reg == nullptr)
        return -1;
    int id = reg->track_id_of_es(es_id);
    reg->release();
    return id;
}

extern "C" int input_Get_ES_Id(input_thread_t *input, int track_id)
{
    vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(input));
    if (reg == nullptr)
        return -1;
    int id = reg->es_id_of_track(track_id);
    reg->release();
    return id;
}

extern "C" int input_Del_Spu_Id(input_thread_t *input, int, int track_id)
{
    // The choice list is keyed by ES id, so the track id is translated first. An unknown track
    // ends here with -1.
    int es = input_Get_ES_Id(input, track_id);
    if (es == -1)
        return -1;
    vlc_value_t val;
    val.i_int = es;
    /* The list callback of the layer reports the deletion with the track id. */
    if (var_Change(input, "spu-es", VLC_VAR_DELCHOICE, &val, nullptr) != VLC_SUCCESS)
        return -1;
    // Sent only after the choice is really gone, so listeners that re-read the list see it without
    // the track.
    var_SetInteger(input, "intf-event", INPUT_EVENT_ES);
    return es;
}
