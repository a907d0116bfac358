// Attached pictures of a playing input (libvlc_MediaAttachmentsFound).
//
// The core has no event for attachments appended to an input, so the layer
// looks at the input's attachments when it reaches PLAYING and again at
// each item-meta event (meta readers add covers late). Attachments already
// reported for this input are skipped; new PNG and JPEG images are raised
// as one picture list on the media, on the input thread.
#include "internal.h"

#include "picture_internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* The input's record of what has been reported: one key per attachment,
 * each followed by ';'. A string variable of the input lives and dies with
 * it, and only the input thread calls in here. */
constexpr const char *kReportedVar = "vur-attachments-reported";

std::string attachment_key(const input_attachment_t *a)
{
    /* FNV-1a over name, type and bytes; the size goes into the key too. */
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void *p, size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    };
    const char *name = a->psz_name ? a->psz_name : "";
    const char *mime = a->psz_mime ? a->psz_mime : "";
    mix(name, strlen(name) + 1);
    mix(mime, strlen(mime) + 1);
    if (a->p_data != nullptr)
        mix(a->p_data, a->i_data);
    char key[48];
    snprintf(key, sizeof key, "%016" PRIx64 ":%zu;", h, a->i_data);
    return key;
}

} // namespace

void vur_player_check_attachments(libvlc_media_player_t *mp, input_thread_t *input)
{
    input_attachment_t **found = nullptr;
    int count = 0;
    if (input_Control(input, INPUT_GET_ATTACHMENTS, &found, &count) != VLC_SUCCESS)
        return;

    if (var_Type(input, kReportedVar) == 0)
        var_Create(input, kReportedVar, VLC_VAR_STRING);
    char *seen_c = var_GetString(input, kReportedVar);
    std::string seen = seen_c ? seen_c : "";
    free(seen_c);

    /* The duplicates from the input are owned here: copy the new ones into
     * counted records, then delete them all. */
    std::vector<vur_input_attachment_t *> fresh;
    for (int i = 0; i < count; i++) {
        input_attachment_t *a = found[i];
        const std::string key = attachment_key(a);
        if (seen.find(key) == std::string::npos) {
            seen += key;
            vur_input_attachment_t *c = vur_input_attachment_New(a->psz_name, a->psz_mime,
                                                                 a->psz_description, a->p_data, a->i_data);
            if (c != nullptr)
                fresh.push_back(c);
        }
        vlc_input_attachment_Delete(a);
    }
    free(found);
    if (fresh.empty())
        return;
    var_SetString(input, kReportedVar, seen.c_str());

    libvlc_picture_list_t *list = libvlc_picture_list_from_attachments(fresh.data(), fresh.size());
    for (vur_input_attachment_t *c : fresh)
        vur_input_attachment_Release(c); /* pictures hold their own */
    if (list == nullptr)
        return;
    if (libvlc_picture_list_count(list) == 0) {
        libvlc_picture_list_destroy(list);
        return;
    }

    vlc_mutex_lock(&mp->object_lock);
    libvlc_media_t *md = mp->p_md;
    if (md != nullptr)
        libvlc_media_retain(md);
    vlc_mutex_unlock(&mp->object_lock);
    if (md != nullptr) {
        vur_dbg(mp, "attachments found: %zu picture(s)", libvlc_picture_list_count(list));
        vur_send_event(md->event_manager, libvlc_MediaAttachmentsFound, [&](libvlc_event_t &e) {
            e.u.media_attachments_found.list = list;
        });
        libvlc_media_release(md);
    }
    libvlc_picture_list_destroy(list);
}
