// HTTP(S) access "tolvan_http": HTTP/1.1 over the engine's own TLS stack,
// with the NAS's bearer token, HTTP statuses and JSON error documents as
// source errors.
//
// Registration: capability "access", shortcuts "http" and "https", score 10,
// so it is tried before the stock HTTP accesses. It takes every http:// and
// https:// location; once it has taken one, every failure returns
// VLC_ETIMEOUT, so no stock access requests the same location again.
//
// Open: the token ("http-token", inherited: a media option, the instance's
// variable, then the option; empty counts as none) is read once. It is sent
// only to the origin of the media location it came with (the item of the
// first input above the access); without an input above, none is sent. The
// first request follows the stock access: credentials on 401 (never with a
// token), redirects (VLC_ACCESS_REDIRECT with the absolute location: the core
// opens it and applies its own limit). A redirect leads to http(s) only, and
// its location passes the host's checks (no NUL byte, raw or "%00"); any
// other is refused with the redirect's status and the reason as text. A
// final status of 400 or above (a 401 or 407 that remains included) writes
// the status, with the JSON text when the body's first block is a JSON error
// document, before the open fails with "HTTP %d error".
//
// Time-outs: a response head that has not come within 15 s of waiting, or a
// body that sends nothing for 15 s while it is read (see resource.h), is
// reported with code -1 and a text naming what timed out, at the open, a
// read or a seek. The server has then had its time: the read is not
// retried, and every later seek fails at once (the stream has ended).
//
// Reading (pf_block): blocks of up to 64 KiB; the first block of each body
// is filled up to 64 KiB or the body's end, so a short error document comes
// whole. A block that is a JSON error document is still delivered, and
// reported with code 200. A read that breaks is retried once by seeking to
// the current offset when the resource can seek; then the status of that
// retry, or -1, is reported. A plain end, or a 416, reports nothing.
//
// Seeking (pf_seek) reconnects with a Range; a refused answer is reported
// with its status (416 included), with the JSON text of a refused 200, or
// -1 without a status.
//
// Accesses that are not an input's own (those the adaptive demuxer opens for
// playlists and segments) add each delivered byte count to their input's
// read bytes; the core counts the input's own access.
//
// Threads: the thread that uses the stream (input, prefetch or adaptive
// download thread).
#include "json_error.h"
#include "resource.h"
#include "source_error/source_error.h"
#include "stream_answers.h"

#include <vlc_common.h>
#include <vlc_access.h>
#include <vlc_block.h>
#include <vlc_input.h>
#include <vlc_interrupt.h>
#include <vlc_keystore.h>
#include <vlc_plugin.h>
#include <vlc_url.h>

#include <vur/engine_ext.h>

#include <strings.h>

#include <memory>
#include <optional>
#include <string>

/* The engine API's check of the locations it opens (vur/lib). */
const char *vur_location_problem(const char *location);

namespace {

struct http_sys {
    std::unique_ptr<vur_http_resource> res;
    uint64_t offset = 0;
    bool active = false;     /* a response body is being read */
    bool first_block = true; /* the next block is the first of its body */
    bool own_input = false;  /* the input's own access */
    bool ended = false;      /* the stream ended (or failed); until a seek */
    bool timed_out = false;  /* the server let a wait run out: no more requests */
};

/* The origin of the media location: the item of the first input above. */
std::optional<vur_http_origin> media_origin(vlc_object_t *obj)
{
    for (vlc_object_t *o = obj->obj.parent; o != nullptr; o = o->obj.parent) {
        if (o->obj.object_type == nullptr || strcmp(o->obj.object_type, "input") != 0)
            continue;
        input_item_t *item = input_GetItem(reinterpret_cast<input_thread_t *>(o));
        char *uri = item ? input_item_GetURI(item) : nullptr;
        std::optional<vur_http_origin> origin = uri ? vur_http_origin_of(uri) : std::nullopt;
        free(uri);
        return origin;
    }
    return std::nullopt;
}

/* Reads the first block of the current body and returns its JSON text when
 * it is a JSON error document. */
std::optional<std::string> body_json(vur_http_resource &res)
{
    std::string buf(kVurHttpBlockSize, '\0');
    ssize_t n = res.read(buf.data(), buf.size(), true);
    std::string text;
    if (n > 0 && vur_json_error_document(buf.data(), (size_t)n, &text))
        return text;
    return std::nullopt;
}

bool status_ok_for(int status, uint64_t offset)
{
    return status == 206 || (status >= 200 && status < 300 && offset == 0);
}

/* Reconnects at offset. Fails with *status (0: none came) and *json (the
 * document of a refused 200). */
int file_seek(stream_t *s, uint64_t offset, int *status, std::string *json)
{
    auto *sys = static_cast<http_sys *>(s->p_sys);
    if (sys->timed_out)
        return VLC_EGENERIC; /* the reason stays with the resource */
    sys->res->drop();
    sys->active = false;
    int st = sys->res->request(offset);
    if (status_ok_for(st, offset)) {
        sys->offset = offset;
        sys->active = true;
        sys->first_block = true;
        sys->ended = false;
        return VLC_SUCCESS;
    }
    if (st == 416) {
        /* At or past the end: the next read ends the stream. */
        sys->offset = offset;
        sys->ended = false;
        sys->res->drop();
        return VLC_SUCCESS;
    }
    if (st > 0) {
        *status = st;
        if (st == 200) {
            auto text = body_json(*sys->res);
            if (text)
                *json = *text;
        }
    }
    sys->res->drop();
    return VLC_EGENERIC;
}

/* One block, or nullptr with *http_error (the read ended with an error),
 * *status and *json set as a reconnection left them. */
block_t *file_read(stream_t *s, bool *http_error, int *status, std::string *json)
{
    auto *sys = static_cast<http_sys *>(s->p_sys);
    vur_http_resource &res = *sys->res;
    for (int attempt = 0;; attempt++) {
        if (!sys->active) {
            if (res.size() == UINT64_MAX || sys->offset >= res.size())
                return nullptr; /* end of the stream */
            if (file_seek(s, sys->offset, status, json) != VLC_SUCCESS) {
                *http_error = true;
                return nullptr;
            }
            if (!sys->active)
                return nullptr; /* 416 */
        }
        block_t *b = block_Alloc(kVurHttpBlockSize);
        if (b == nullptr)
            return nullptr;
        ssize_t n = res.read(reinterpret_cast<char *>(b->p_buffer), kVurHttpBlockSize, sys->first_block);
        if (n > 0) {
            b->i_buffer = (size_t)n;
            sys->offset += (uint64_t)n;
            sys->first_block = false;
            if (res.body_done()) {
                sys->active = false;
                res.drop();
            }
            return b;
        }
        block_Release(b);
        if (n == 0) {
            sys->active = false;
            res.drop();
            if (res.size() == UINT64_MAX || sys->offset >= res.size())
                return nullptr; /* end of the body and of the stream */
            /* The body ended before the resource: go on from here. */
            if (attempt == 0)
                continue;
            *http_error = true;
            return nullptr;
        }
        /* The read broke. A server that stopped sending is not asked again:
         * it has had its time. */
        sys->active = false;
        if (vlc_killed())
            return nullptr;
        if (attempt == 0 && res.timeout_reason().empty() && res.can_seek() &&
            res.size() != UINT64_MAX && sys->offset < res.size()) {
            msg_Warn(s, "read error at %" PRIu64 ", reconnecting", sys->offset);
            if (file_seek(s, sys->offset, status, json) == VLC_SUCCESS && sys->active)
                continue;
        }
        *http_error = true;
        return nullptr;
    }
}

/* The text of a source error without status: what timed out, if anything. */
const char *timeout_text(const vur_http_resource &res)
{
    return res.timeout_reason().empty() ? nullptr : res.timeout_reason().c_str();
}

block_t *Block(stream_t *s, bool *eof)
{
    auto *sys = static_cast<http_sys *>(s->p_sys);
    bool http_error = false;
    int status = 0;
    std::string json;
    if (sys->ended) {
        *eof = true;
        return nullptr;
    }
    block_t *b = file_read(s, &http_error, &status, &json);
    sys->timed_out |= !sys->res->timeout_reason().empty();
    if (b != nullptr) {
        if (b->i_buffer > 2 && b->p_buffer[0] == '{' && b->p_buffer[1] == '"') {
            std::string text;
            if (vur_json_error_document(b->p_buffer, b->i_buffer, &text)) {
                msg_Dbg(s, "http2 json_checked");
                msg_Dbg(s, "http2 json_checked '%s'", text.c_str());
                vur_source_error_set(VLC_OBJECT(s), 200, text.c_str());
                msg_Dbg(s, "json_checked read json string ,error. '%s'", text.c_str());
            }
        }
        if (!sys->own_input)
            vur_input_add_read_bytes(VLC_OBJECT(s), b->i_buffer);
        return b;
    }
    *eof = true;
    sys->ended = true;
    if (vlc_killed())
        return nullptr;
    msg_Dbg(s, "http2 file read block failed is_http_error:%d ,status:%d", http_error, status);
    if (status != 0 && status != 416) {
        msg_Dbg(s, "http2 set source-error-code, status = %d", status);
        vur_source_error_set(VLC_OBJECT(s), status,
                             status == 200 && !json.empty() ? json.c_str() : nullptr);
    } else if (http_error) {
        msg_Dbg(s, "http2 set source-error-code, status = %d", -1);
        vur_source_error_set(VLC_OBJECT(s), -1, timeout_text(*sys->res));
    }
    return nullptr;
}

int Seek(stream_t *s, uint64_t offset)
{
    auto *sys = static_cast<http_sys *>(s->p_sys);
    int status = 0;
    std::string json;
    if (file_seek(s, offset, &status, &json) == VLC_SUCCESS)
        return VLC_SUCCESS;
    sys->timed_out |= !sys->res->timeout_reason().empty();
    if (vlc_killed())
        return VLC_EGENERIC;
    if (status != 0) {
        msg_Dbg(s, "http2 FileSeek set source-error-code, status = %d", status);
        vur_source_error_set(VLC_OBJECT(s), status,
                             status == 200 && !json.empty() ? json.c_str() : nullptr);
    } else {
        vur_source_error_set(VLC_OBJECT(s), -1, timeout_text(*sys->res));
    }
    return VLC_EGENERIC;
}

int Control(stream_t *s, int query, va_list args)
{
    auto *sys = static_cast<http_sys *>(s->p_sys);
    if (query == STREAM_SET_PAUSE_STATE)
        return VLC_SUCCESS;
    vur_stream_answers a;
    a.can_seek = sys->res->can_seek();
    a.can_pause = true;
    a.can_control_pace = true;
    a.has_size = sys->res->size() != UINT64_MAX;
    a.size = sys->res->size();
    a.pts_delay = INT64_C(1000) * var_InheritInteger(s, "network-caching");
    a.content_type = sys->res->content_type().empty() ? nullptr : sys->res->content_type().c_str();
    return vur_stream_answer(a, query, args);
}

/* The 401 loop: the location's credentials, then the engine's
 * (vlc_credential_get: the instance's memory keystore, the only one the
 * engine API gives an instance; no dialog can be installed). A 401 that
 * remains is the open's final status. */
int authenticate(stream_t *s, vur_http_resource &res, int status)
{
    vlc_url_t url;
    if (vlc_UrlParse(&url, s->psz_url) != 0) {
        vlc_UrlClean(&url);
        return status;
    }
    std::string tried;
    if (url.psz_username != nullptr && url.psz_password != nullptr)
        tried = std::string(url.psz_username) + ":" + url.psz_password;
    vlc_credential cred;
    vlc_credential_init(&cred, &url);
    std::string realm = res.auth_realm();
    cred.psz_realm = realm.c_str();
    cred.psz_authtype = "Basic";
    while (status == 401 &&
           vlc_credential_get(&cred, s, nullptr, nullptr, "HTTP authentication",
                              "Please enter a valid login name and a password for realm %s.",
                              realm.c_str())) {
        std::string pair = std::string(cred.psz_username) + ":" + cred.psz_password;
        if (pair == tried)
            continue;
        tried = pair;
        res.set_basic(cred.psz_username, cred.psz_password);
        status = res.request(0);
        if (status >= 200 && status < 300)
            vlc_credential_store(&cred, s);
    }
    vlc_credential_clean(&cred);
    vlc_UrlClean(&url);
    return status;
}

/* Why the player does not follow a redirect, or nullptr. A server may send
 * the player to another http(s) location only, never to a local path or
 * another access, and a location it names passes the checks of the host's
 * own (no NUL byte, raw or as "%00", in its path). */
const char *redirect_problem(const std::string &header, const std::string &location)
{
    if (header.find('\0') != std::string::npos)
        return "the redirect's location holds a NUL byte";
    if (location.empty())
        return "the redirect's location is not a URL";
    if (strncasecmp(location.c_str(), "http://", 7) != 0 && strncasecmp(location.c_str(), "https://", 8) != 0)
        return "a redirect may lead to http or https only";
    return vur_location_problem(location.c_str());
}

int Open(vlc_object_t *obj)
{
    auto *s = reinterpret_cast<stream_t *>(obj);
    if (s->psz_url == nullptr ||
        (strncasecmp(s->psz_url, "http://", 7) != 0 && strncasecmp(s->psz_url, "https://", 8) != 0))
        return VLC_EGENERIC;

    /* Taken: from here on every failure is final (VLC_ETIMEOUT). */
    auto *sys = new (std::nothrow) http_sys;
    if (sys == nullptr)
        return VLC_ETIMEOUT;
    sys->own_input = s->p_input != nullptr;
    sys->res = std::make_unique<vur_http_resource>(obj, s->psz_url);
    vur_http_resource &res = *sys->res;
    int status = -1;
    if (!res.valid()) {
        msg_Err(s, "invalid location");
        goto fail;
    }
    {
        char *token = var_InheritString(obj, "http-token");
        if (token != nullptr && *token != '\0')
            res.set_token(token, media_origin(obj));
        free(token);
    }
    status = res.request(0);
    if (status == 401 && !res.has_token())
        status = authenticate(s, res, status);

    if (const std::string *header = res.redirect_header()) {
        std::string location = res.redirect_location();
        if (const char *problem = redirect_problem(*header, location)) {
            msg_Err(s, "redirect (%d) refused: %s", status, problem);
            vur_source_error_set(obj, status, problem);
            goto fail;
        }
        if (!location.empty()) {
            char *url = strdup(location.c_str());
            if (url == nullptr)
                goto fail;
            msg_Dbg(s, "redirected (%d)", status);
            /* The core keeps (and frees) the previous location. */
            s->psz_url = url;
            delete sys;
            return VLC_ACCESS_REDIRECT;
        }
    }
    if (status < 0) {
        msg_Err(s, "HTTP connection failure");
        if (const char *text = timeout_text(res))
            vur_source_error_set(obj, -1, text);
        goto fail;
    }
    if (status >= 400) {
        auto text = body_json(res);
        vur_source_error_set(obj, status, text ? text->c_str() : nullptr);
    }
    if (status < 200 || status >= 300) {
        msg_Err(s, "HTTP %d error", status);
        goto fail;
    }

    sys->active = true;
    s->p_sys = sys;
    s->pf_read = nullptr;
    s->pf_block = Block;
    s->pf_seek = Seek;
    s->pf_control = Control;
    return VLC_SUCCESS;

fail:
    delete sys;
    return VLC_ETIMEOUT;
}

void Close(vlc_object_t *obj)
{
    auto *s = reinterpret_cast<stream_t *>(obj);
    delete static_cast<http_sys *>(s->p_sys);
}

} // namespace

vlc_module_begin()
    set_shortname("HTTP(S)")
    set_description("HTTP(S) access of the Tolvan engine")
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_ACCESS)
    add_string("http-token", nullptr, "Token", "Token", true)
        change_safe()
        change_private()
    set_capability("access", 10)
    add_shortcut("http", "https")
    set_callbacks(Open, Close)
vlc_module_end()
