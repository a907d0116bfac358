// The wrapping demuxer's es_out: track ids, read bytes, the selected-track
// query.
#include "es_out_wrap.h"

#include "drop_feedback/demux_drop.h"
#include "track_registry/track_registry.h"

#include <vur/engine_ext.h>

#include <algorithm>
#include <cstring>

namespace {

vur_wrap_es_out *self(es_out_t *out)
{
    return reinterpret_cast<vur_wrap_es_out *>(out->p_sys);
}

bool remove_from(std::vector<es_out_id_t *> &list, es_out_id_t *es)
{
    auto it = std::find(list.begin(), list.end(), es);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

void delete_downstream(vur_wrap_es_out *w, es_out_id_t *es)
{
    es_out_Del(w->down, es);
    w->categories.erase(es);
    if (w->drop != nullptr)
        w->drop->on_del(es);
    if (w->reg != nullptr)
        w->reg->es_deleted(es);
}

/* A new ES of a category: the retired ones of that category make way (the
 * source goes on with new streams, which they would keep from being
 * selected). */
void retire_category(vur_wrap_es_out *w, int category)
{
    std::vector<es_out_id_t *> keep;
    std::vector<es_out_id_t *> go;
    for (es_out_id_t *es : w->retired) {
        auto it = w->categories.find(es);
        (it != w->categories.end() && it->second == category ? go : keep).push_back(es);
    }
    w->retired.swap(keep);
    for (es_out_id_t *es : go)
        delete_downstream(w, es);
}

/* The track id of the selected audio track, -1 when audio is off or none
 * is known. */
int selected_audio_track(vur_wrap_es_out *w)
{
    if (w->input == nullptr || w->reg == nullptr)
        return -1;
    vlc_value_t val;
    /* Audio switched off reads -1; an unreadable variable is not "off"
     * but names no track either. */
    if (var_GetChecked(w->input, "audio-es", VLC_VAR_INTEGER, &val) != VLC_SUCCESS || val.i_int == -1)
        return -1;
    return w->reg->track_id_of_es((int)val.i_int);
}

es_out_id_t *wrap_add(es_out_t *out, const es_format_t *fmt)
{
    vur_wrap_es_out *w = self(out);
    /* The user's audio choice as it stands before this batch touches the
     * selection (the adaptive demuxer selects or unselects the ESs it
     * re-creates right after their adds). */
    if (w->adaptive && w->batch_adds == 0)
        w->batch_selected_audio = selected_audio_track(w);
    if (!w->retired.empty())
        retire_category(w, fmt->i_cat);
    es_format_t copy;
    const bool rewritten = w->hooks != nullptr && w->hooks->rewrite_add(fmt, &copy);
    if (rewritten)
        fmt = &copy;
    es_out_id_t *es;
    if (w->reg == nullptr) {
        es = es_out_Add(w->down, fmt);
    } else {
        const int requested = w->reg->take_requested_track_id(out);
        vur_adaptive_add batch;
        batch.batch = w->batch;
        batch.selected_audio = w->batch_selected_audio;
        w->reg->begin_add(fmt, out, w->subtitle_file && fmt->i_cat == SPU_ES,
                          w->source_uri.empty() ? nullptr : w->source_uri.c_str(), requested,
                          w->adaptive ? &batch : nullptr);
        es = es_out_Add(w->down, fmt);
        w->reg->end_add(es);
    }
    if (es != nullptr) {
        w->added++;
        w->batch_adds++;
        w->categories[es] = fmt->i_cat;
    }
    if (es != nullptr && w->hooks != nullptr)
        w->hooks->on_add(es, fmt);
    if (es != nullptr && w->drop != nullptr)
        w->drop->on_add(es, fmt);
    if (rewritten)
        es_format_Clean(&copy);
    return es;
}

int wrap_send(es_out_t *out, es_out_id_t *es, block_t *block)
{
    vur_wrap_es_out *w = self(out);
    uint64_t counted = 0;
    for (block_t *b = block; b != nullptr; b = b->p_next) {
        if (b->i_flags & VUR_BLOCK_FLAG_READ_BYTES) {
            counted += b->i_buffer;
            b->i_flags &= ~VUR_BLOCK_FLAG_READ_BYTES;
        }
    }
    if (counted > 0 && w->reg != nullptr)
        w->reg->add_read_bytes(counted);
    w->sent++;
    if (w->hooks != nullptr && !w->hooks->on_send(w->down, es, block))
        return VLC_SUCCESS;
    int ret = VLC_SUCCESS;
    if (w->drop == nullptr || w->drop->keep(es, block))
        ret = es_out_Send(w->down, es, block);
    else
        block_ChainRelease(block);
    if (w->hooks != nullptr)
        w->hooks->after_send(w->down);
    return ret;
}

void wrap_del(es_out_t *out, es_out_id_t *es)
{
    vur_wrap_es_out *w = self(out);
    if (w->hooks != nullptr)
        w->hooks->on_del(es);
    remove_from(w->parked, es);
    /* The adaptive demuxer deletes an ES mid-play when it re-creates the
     * track: its successor is already there, so the old one goes at once
     * instead of staying in the track lists beside it. */
    if (w->adaptive) {
        delete_downstream(w, es);
        return;
    }
    /* Retired: its decoder plays out what it holds (see the header). */
    w->retired.push_back(es);
}

int wrap_control(es_out_t *out, int query, va_list args)
{
    vur_wrap_es_out *w = self(out);
    if (query == VUR_ES_OUT_GET_SELECTED_TRACK_ID) {
        const char *var = va_arg(args, const char *);
        int *pi_track_id = va_arg(args, int *);
        *pi_track_id = -1;
        if (var == nullptr || strcmp(var, "audio-es") != 0 || w->input == nullptr || w->reg == nullptr)
            return VLC_SUCCESS;
        *pi_track_id = selected_audio_track(w);
        return VLC_SUCCESS;
    }
    if (w->hooks != nullptr && w->hooks->swallow_control(query))
        return VLC_SUCCESS;
    if (query == ES_OUT_SET_ES_STATE) {
        va_list ap;
        va_copy(ap, args);
        es_out_id_t *es = va_arg(ap, es_out_id_t *);
        const bool on = (bool)va_arg(ap, int);
        va_end(ap);
        if (!on) {
            /* Parked: off for the inner demuxer, still decoding downstream. */
            bool selected = false;
            if (es_out_Control(w->down, ES_OUT_GET_ES_STATE, es, &selected) == VLC_SUCCESS && selected) {
                if (std::find(w->parked.begin(), w->parked.end(), es) == w->parked.end())
                    w->parked.push_back(es);
                return VLC_SUCCESS;
            }
        } else if (remove_from(w->parked, es)) {
            return VLC_SUCCESS; /* never left downstream */
        }
    } else if (query == ES_OUT_GET_ES_STATE) {
        va_list ap;
        va_copy(ap, args);
        es_out_id_t *es = va_arg(ap, es_out_id_t *);
        bool *state = va_arg(ap, bool *);
        va_end(ap);
        if (std::find(w->parked.begin(), w->parked.end(), es) != w->parked.end()) {
            *state = false;
            return VLC_SUCCESS;
        }
    }
    return w->down->pf_control(w->down, query, args);
}

void wrap_destroy(es_out_t *)
{
    /* Owned by the wrapping demuxer: see vur_wrap_es_out_delete. */
}

} // namespace

vur_wrap_es_out *vur_wrap_es_out_new(es_out_t *down, vur_track_registry *reg, vlc_object_t *input,
                                     bool subtitle_file, const char *source_uri)
{
    auto *w = new vur_wrap_es_out();
    w->out.pf_add = wrap_add;
    w->out.pf_send = wrap_send;
    w->out.pf_del = wrap_del;
    w->out.pf_control = wrap_control;
    w->out.pf_destroy = wrap_destroy;
    w->out.p_sys = reinterpret_cast<es_out_sys_t *>(w);
    w->down = down;
    w->reg = reg;
    if (reg != nullptr)
        reg->hold();
    w->input = input;
    w->subtitle_file = subtitle_file;
    if (source_uri != nullptr)
        w->source_uri = source_uri;
    return w;
}

void vur_wrap_es_out_on_seek(vur_wrap_es_out *w)
{
    w->parked.clear();
    vur_wrap_es_out_flush_retired(w);
}

void vur_wrap_es_out_flush_retired(vur_wrap_es_out *w)
{
    std::vector<es_out_id_t *> go;
    go.swap(w->retired);
    for (es_out_id_t *es : go)
        delete_downstream(w, es);
}

void vur_wrap_es_out_begin_batch(vur_wrap_es_out *w)
{
    w->batch++;
    w->batch_adds = 0;
    w->batch_selected_audio = -1;
}

unsigned vur_wrap_es_out_become_adaptive(vur_wrap_es_out *w)
{
    w->adaptive = true;
    w->batch = 1;
    if (w->reg != nullptr)
        w->reg->adopt_batch(&w->out, w->batch);
    const unsigned n = w->added;
    w->batch_adds = 0;
    return n;
}

unsigned vur_wrap_es_out_end_batch(vur_wrap_es_out *w)
{
    const unsigned n = w->batch_adds;
    w->batch_adds = 0;
    return n;
}

void vur_wrap_es_out_delete(vur_wrap_es_out *w)
{
    if (w == nullptr)
        return;
    if (w->reg != nullptr) {
        w->reg->owner_gone(&w->out);
        w->reg->release();
    }
    delete w->drop;
    delete w;
}

void vur_wrap_es_out_select_wanted(vur_wrap_es_out *w)
{
    if (w->reg == nullptr)
        return;
    for (es_out_id_t *es : w->reg->take_wanted(&w->out))
        es_out_Control(w->down, ES_OUT_SET_ES, es);
}
