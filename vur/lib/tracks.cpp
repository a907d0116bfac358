// Track ids of the API: the conversion point on the input's track registry,
// the description lists of the track variables, and the removal of an added
// subtitle file by track id.
#include "tracks.h"

#include "layer_hooks.h"

#include <vur/engine_ext.h>

#include <cstdlib>
#include <cstring>
#include <string>

int vur_track_id_to_es(input_thread_t *input, int track_id)
{
    if (track_id == -1 || input == nullptr)
        return -1;
    return input_Get_ES_Id(input, track_id);
}

int vur_es_to_track_id(input_thread_t *input, int es_id)
{
    if (es_id == -1 || input == nullptr)
        return -1;
    return input_Get_ES_Tn_Id(input, es_id);
}

int vur_track_var_category(const char *var)
{
    if (strcmp(var, "audio-es") == 0)
        return AUDIO_ES;
    if (strcmp(var, "video-es") == 0)
        return VIDEO_ES;
    if (strcmp(var, "spu-es") == 0)
        return SPU_ES;
    return UNKNOWN_ES;
}

/* The description list behind the audio, video and subtitle lists, and the
 * title and chapter lists. */
libvlc_track_description_t *vur_get_track_description(libvlc_media_player_t *mp, const char *var)
{
    input_thread_t *in = vur_player_hold_input(mp);
    if (in == nullptr)
        return nullptr;
    vlc_value_t values, texts;
    if (var_Change(in, var, VLC_VAR_GETCHOICES, &values, &texts) != VLC_SUCCESS) {
        vlc_object_release(in);
        return nullptr;
    }
    const bool is_track = vur_track_var_category(var) != UNKNOWN_ES;
    vur_track_registry *reg = is_track ? vur_registry_hold_of(VLC_OBJECT(in)) : nullptr;
    const int count = values.p_list->i_count;
    libvlc_track_description_t *head = nullptr, **tail = &head;
    if (count > 0 && !(strcmp(var, "spu-es") == 0 && count == 1)) {
        for (int i = 0; i < count; i++) {
            const int64_t value = values.p_list->p_values[i].i_int;
            const char *text = texts.p_list->p_values[i].psz_string;
            vur_track_entry entry;
            bool known = false;
            int id = (int)value;
            if (is_track && value != -1) {
                known = reg != nullptr && reg->entry_by_es_id((int)value, &entry);
                id = known ? entry.track_id : -1;
            }
            char *name = nullptr;
            if (is_track)
                name = vur_subtitles_describe(in, var, value, text, known ? &entry : nullptr);
            if (name == nullptr && text != nullptr)
                name = strdup(text);
            auto *d = static_cast<libvlc_track_description_t *>(malloc(sizeof(libvlc_track_description_t)));
            if (d == nullptr || (text != nullptr && name == nullptr)) {
                free(d);
                free(name);
                libvlc_printerr("Not enough memory");
                libvlc_track_description_list_release(head);
                head = nullptr;
                break;
            }
            d->i_id = id;
            d->psz_name = name;
            d->p_next = nullptr;
            vur_dbg(mp, "libvlc_get_track_description:%s i_id:%lld, tn_id:%d, %s\n", var,
                    (long long)value, d->i_id, name ? name : "(null)");
            *tail = d;
            tail = &d->p_next;
        }
    }
    if (reg != nullptr)
        reg->release();
    var_FreeList(&values, &texts);
    vlc_object_release(in);
    return head;
}

namespace {

/* Takes the slave record at uri out of the item's list; under the item's
 * lock, which the input thread also takes when it appends slaves. */
bool remove_item_slave(input_item_t *item, const std::string &uri)
{
    input_item_slave_t *gone = nullptr;
    vlc_mutex_lock(&item->lock);
    for (int i = 0; i < item->i_slaves; i++) {
        if (uri == item->pp_slaves[i]->psz_uri) {
            gone = item->pp_slaves[i];
            TAB_ERASE(item->i_slaves, item->pp_slaves, i);
            break;
        }
    }
    vlc_mutex_unlock(&item->lock);
    if (gone == nullptr)
        return false;
    input_item_slave_Delete(gone);
    return true;
}

} // namespace

extern "C" int libvlc_media_player_remove_slave(libvlc_media_player_t *mp, int type, int track_id)
{
    input_thread_t *input = vur_player_hold_input(mp);
    if (input == nullptr)
        return 0;

    /* The slave that produced this track, by track id alone: ES ids (TS
     * PIDs reach 0x1FFF) and choice positions share the number space. */
    vur_track_registry *reg = vur_registry_hold_of(VLC_OBJECT(input));
    std::string uri;
    bool known = reg != nullptr && reg->slave_of_track(track_id, &uri);
    if (!known && reg != nullptr) {
        /* Not in the side table (the slave's ES appeared before the input
         * listed the slave in the item): the ES itself says which file its
         * demuxer opened. */
        vur_track_entry entry;
        if (reg->entry_by_track_id(track_id, &entry) && entry.subtitle_file && !entry.source_location.empty()) {
            uri = entry.source_location;
            known = true;
        }
    }
    if (known) {
        libvlc_media_t *md = libvlc_media_player_get_media(mp);
        if (md != nullptr) {
            if (remove_item_slave(md->p_input_item, uri))
                reg->slave_forget(uri.c_str());
            libvlc_media_release(md);
        }
    }
    if (reg != nullptr)
        reg->release();

    const int es = vur_track_id_to_es(input, track_id);
    const bool was_selected = es != -1 && var_GetInteger(input, "spu-es") == es;
    if (es != -1)
        input_Del_Spu_Id(input, type, track_id);
    /* Removing the choice leaves its stream selected: switch subtitles off
     * when it was the selected one, or when no real choice is left. */
    if (was_selected || libvlc_video_get_spu_count(mp) < 2)
        libvlc_video_set_spu(mp, -1);
    vlc_object_release(input);
    return 0;
}
