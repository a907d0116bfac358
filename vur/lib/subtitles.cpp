// Subtitle slaves and track names: the duplicate test of added slaves,
// "is-using-subtitle-file", which slave produced which track, and the names
// and JSON texts of the track description lists.
#include "subtitles.h"

#include "layer_hooks.h"

#include <vur/engine_ext.h>

#include "../modules/track_registry/track_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

/* ---------------------------------------------------------------- locations */

namespace {

bool name_has_token(const char *name, size_t len)
{
    for (size_t i = 0; i + 5 <= len; i++)
        if (strncasecmp(name + i, "token", 5) == 0)
            return true;
    return false;
}

} // namespace

std::string vur_strip_token_params(const char *location)
{
    if (location == nullptr)
        return std::string();
    const char *query = strchr(location, '?');
    if (query == nullptr)
        return location;
    const char *fragment = strchr(query, '#');
    const char *end = fragment != nullptr ? fragment : query + strlen(query);

    std::string out(location, query - location);
    std::string kept;
    const char *p = query + 1;
    while (p <= end) {
        const char *amp = static_cast<const char *>(memchr(p, '&', end - p));
        const char *stop = amp != nullptr ? amp : end;
        const char *eq = static_cast<const char *>(memchr(p, '=', stop - p));
        const size_t name_len = (eq != nullptr ? eq : stop) - p;
        if (stop > p && !name_has_token(p, name_len)) {
            if (!kept.empty())
                kept += '&';
            kept.append(p, stop - p);
        }
        if (amp == nullptr)
            break;
        p = amp + 1;
    }
    if (!kept.empty())
        out += '?' + kept;
    if (fragment != nullptr)
        out += fragment;
    return out;
}

bool vur_same_slave_location(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    return vur_strip_token_params(a) == vur_strip_token_params(b);
}

/* ---------------------------------------------------------------- JSON */

namespace {

/* Length of the valid UTF-8 sequence at s (n bytes left), 0 when invalid. */
size_t utf8_length(const unsigned char *s, size_t n)
{
    unsigned char c = s[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    /* Overlong forms, surrogates and values past U+10FFFF. */
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

std::string vur_json_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 8);
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c >= 0x80) {
            size_t len = utf8_length(s + i, n - i);
            if (len == 0) {
                out += "\xEF\xBF\xBD"; /* U+FFFD */
                i++;
            } else {
                out.append(reinterpret_cast<const char *>(s + i), len);
                i += len;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += (char)c;
            }
            break;
        }
        i++;
    }
    return out;
}

std::string vur_spu_disable_json(void)
{
    return "{\"subtitle_name\":\"Disable\",\"subtitle_type\":\"0\",\"subtitle_location\":\"\","
           "\"subtitle_index\":\"-1\"}";
}

std::string vur_spu_track_json(const std::string &name, int track_id)
{
    return "{\"subtitle_name\":\"" + vur_json_escape(name) +
           "\",\"subtitle_type\":\"0\",\"subtitle_index\":\"" + std::to_string(track_id) + "\"}";
}

std::string vur_spu_file_json(const std::string &name, const std::string &location, int track_id)
{
    /* The location is the host's, access token included: mask it. */
    return "{\"subtitle_name\":\"" + vur_json_escape(vur_mask_tokens(name.c_str())) +
           "\",\"subtitle_type\":\"1\",\"subtitle_location\":\"" +
           vur_json_escape(vur_mask_tokens(location.c_str())) + "\",\"subtitle_index\":\"" +
           std::to_string(track_id) + "\"}";
}

/* ---------------------------------------------------------------- names */

std::string vur_language_name(const char *code)
{
    if (code == nullptr || code[0] == '\0' || strcasecmp(code, "und") == 0)
        return std::string();
    const iso639_lang_t *lang = nullptr;
    const size_t len = strlen(code);
    if (len == 2) {
        lang = GetLang_1(code);
    } else if (len == 3) {
        lang = GetLang_2B(code);
        if (lang == nullptr || strcmp(lang->psz_iso639_1, "??") == 0)
            lang = GetLang_2T(code);
    }
    /* The engine's unknown-language record has the 2-letter code "??". */
    if (lang == nullptr || strcmp(lang->psz_iso639_1, "??") == 0 || lang->psz_eng_name == nullptr)
        return code;
    return vlc_gettext(lang->psz_eng_name);
}

std::string vur_track_plain_name(const std::string &language_name, const std::string &description,
                                 long long n)
{
    if (!description.empty())
        return language_name.empty() ? description : language_name + " - " + description;
    const std::string track = std::string(vlc_gettext("Track")) + " " + std::to_string(n);
    return language_name.empty() ? track : language_name + " - " + track;
}

namespace {

/* The part of text after its last "%2F" (any case) that still has at least
 * one character after it; the whole text without such a separator. */
std::string after_last_encoded_slash(const std::string &text)
{
    size_t best = std::string::npos;
    for (size_t i = 0; i + 3 < text.size(); i++)
        if (text[i] == '%' && text[i + 1] == '2' && (text[i + 2] == 'F' || text[i + 2] == 'f'))
            best = i;
    return best == std::string::npos ? text : text.substr(best + 3);
}

} // namespace

std::string vur_subtitle_file_name(const std::string &source_location, const std::string &plain_name)
{
    /* Locations are copied into a 4096-byte buffer at most. */
    constexpr size_t kMax = 4095;
    if (strcasestr(source_location.c_str(), "http") != nullptr) {
        size_t at = source_location.find("&subtitle_path=");
        if (at == std::string::npos)
            at = source_location.find("subtitle_path=");
        if (at == std::string::npos)
            return plain_name;
        std::string rest = source_location.substr(at, kMax);
        size_t start = rest[0] == '&' ? 1 : 0;
        size_t amp = rest.find('&', start);
        std::string token = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        return after_last_encoded_slash(token);
    }
    std::string copy = source_location.substr(0, kMax);
    size_t slash = copy.rfind('/', copy.empty() ? 0 : copy.size() - 2);
    if (copy.size() >= 2 && slash != std::string::npos && slash + 1 < copy.size())
        return copy.substr(slash + 1);
    return copy;
}

/* ---------------------------------------------------------------- hooks */

namespace {

/* Locations given to add_slave on an input, newest last, one a line. The
 * input lists a slave in its item only once the slave's demuxer has opened,
 * after its tracks were announced: until then this is where the slave's
 * location is found. The variable dies with the input. */
const char kAddedSlaves[] = "vur-added-slaves";
std::mutex g_added_slaves_lock; /* serialises the read-modify-write */

void remember_added_slave(input_thread_t *input, const char *uri)
{
    std::lock_guard<std::mutex> g(g_added_slaves_lock);
    if (var_Type(input, kAddedSlaves) == 0)
        var_Create(input, kAddedSlaves, VLC_VAR_STRING);
    char *old = var_GetString(input, kAddedSlaves);
    std::string list = old != nullptr ? old : "";
    free(old);
    list += uri;
    list += '\n';
    var_SetString(input, kAddedSlaves, list.c_str());
}

std::vector<std::string> added_slaves(input_thread_t *input)
{
    std::vector<std::string> out;
    if (var_Type(input, kAddedSlaves) == 0)
        return out;
    char *list = var_GetString(input, kAddedSlaves);
    for (const char *p = list; p != nullptr && *p != '\0';) {
        const char *nl = strchr(p, '\n');
        out.emplace_back(p, nl != nullptr ? (size_t)(nl - p) : strlen(p));
        p = nl != nullptr ? nl + 1 : p + strlen(p);
    }
    free(list);
    return out;
}

} // namespace

int vur_subtitles_add_slave(libvlc_media_player_t *mp, input_thread_t *input,
                            libvlc_media_slave_type_t type, const char *uri, bool select)
{
    if (uri == nullptr)
        return -1;
    /* The same source with another token is the same slave: compare the
     * whole locations once their token parameters are gone, under the
     * item's lock (the input thread appends to the list under it). */
    input_item_t *item = input_GetItem(input);
    bool duplicate = false;
    vlc_mutex_lock(&item->lock);
    for (int i = 0; i < item->i_slaves && !duplicate; i++)
        duplicate = vur_same_slave_location(item->pp_slaves[i]->psz_uri, uri);
    vlc_mutex_unlock(&item->lock);
    if (duplicate) {
        vur_warn(input, "spu have add [%s]", uri); /* masked by the log */
        return -1;
    }

    /* Known before the input thread can open it. */
    remember_added_slave(input, uri);
    if (input_AddSlave(input, (enum slave_type)type, uri, select, false, false) != VLC_SUCCESS)
        return -1;
    if (type == libvlc_media_slave_type_subtitle) {
        int ret = var_SetBool(mp->obj.libvlc, "is-using-subtitle-file", true);
        vur_dbg(mp, "set is-using-subtitle-file to true :%d", ret);
    }
    return 0;
}

char *vur_subtitles_describe(input_thread_t *, const char *var, int64_t value, const char *stock_text,
                             const vur_track_entry *entry)
{
    const bool spu = strcmp(var, "spu-es") == 0;
    if (value == -1)
        return spu ? strdup(vur_spu_disable_json().c_str()) : nullptr;
    if (entry == nullptr) {
        /* An ES the registry does not know keeps its engine text; the
         * subtitle list stays JSON throughout for the host. */
        return spu ? strdup(vur_spu_track_json(stock_text ? stock_text : "", -1).c_str()) : nullptr;
    }
    std::string name;
    if (entry->n < 0 && entry->description.empty())
        name = stock_text != nullptr ? stock_text : "";
    else
        name = vur_track_plain_name(vur_language_name(entry->language.c_str()), entry->description,
                                    entry->n);
    if (!spu)
        return strdup(name.c_str());
    if (entry->subtitle_file)
        return strdup(vur_spu_file_json(vur_subtitle_file_name(entry->source_location, name),
                                        entry->source_location, entry->track_id)
                          .c_str());
    return strdup(vur_spu_track_json(name, entry->track_id).c_str());
}

void vur_subtitles_on_track_added(libvlc_media_player_t *, input_thread_t *input, vur_track_registry *reg,
                                  const vur_track_entry &entry)
{
    /* Only the ESs that a subtitle file's own demuxer created belong to a
     * slave. The slave is the item's record with that file's location:
     * listed in the item already (slaves of the media, auto-detected
     * files), or about to be (added during playback). */
    if (!entry.subtitle_file || entry.track_id < 0 || entry.source_location.empty())
        return;
    std::vector<std::string> candidates;
    input_item_t *item = input_GetItem(input);
    vlc_mutex_lock(&item->lock);
    for (int i = 0; i < item->i_slaves; i++)
        candidates.emplace_back(item->pp_slaves[i]->psz_uri);
    vlc_mutex_unlock(&item->lock);
    std::vector<std::string> added = added_slaves(input);
    candidates.insert(candidates.end(), added.rbegin(), added.rend());

    const std::string *match = nullptr;
    for (const std::string &uri : candidates)
        if (uri == entry.source_location) {
            match = &uri;
            break;
        }
    for (size_t i = 0; match == nullptr && i < candidates.size(); i++)
        if (vur_same_slave_location(entry.source_location.c_str(), candidates[i].c_str()))
            match = &candidates[i];
    if (match != nullptr)
        reg->slave_add_track(match->c_str(), entry.track_id);
}
