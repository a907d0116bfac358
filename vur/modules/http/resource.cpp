/*
 * Sends GET requests for one location and hands out the decoded body of the answer. The
 * constructor splits the location and reads the options; request() then gets a connection, writes
 * the request, turns the head into size, seekability and keep-alive, and sets up the body decoder
 * that read() drains. conn_, response_, decoder_ and keep_alive_ together tell whether the
 * connection can serve another request, so they have to change in step. read() needs an earlier
 * request() that returned a status.
 */
#include "resource.h"

#include <vlc_input.h>
#include <vlc_interrupt.h>
#include <vlc_strings.h>
#include <vlc_url.h>
#include <vlc_variables.h>

#include <strings.h>

#include <cstring>

std::string vur_mask_tokens(const char *text); /* the layer's log mask */

namespace {
std::string host_header(const std::string &host, unsigned port, bool https)
{
    // host is stored without brackets, so a colon in it means an IPv6 literal that needs them
    // back: "fe80::1" with port 8080 becomes "[fe80::1]:8080". The scheme's default port is left
    // out.
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (https ? 443u : 80u))
        h += ":" + std::to_string(port);
    return h;
}

std::string inherit_string(vlc_object_t *obj, const char *name)
{
    char *v = var_InheritString(obj, name);
    std::string s = v ? v : "";
    free(v);
    return s;
}
} // namespace

// valid_ starts false and stays so when parsing fails or the host is empty, but the options below
// are read in either case.
vur_http_resource::vur_http_resource(vlc_object_t *obj, const std::string &url) : obj_(obj), url_(url)
{
    vlc_url_t u;
    if (vlc_UrlParse(&u, url.c_str()) == 0 && u.psz_protocol != nullptr && u.psz_host != nullptr &&
        *u.psz_host != '\0') {
        https_ = strcasecmp(u.psz_protocol, "https") == 0;
        valid_ = https_ || strcasecmp(u.psz_protocol, "http") == 0;
        host_ = u.psz_host;
        port_ = u.i_port ? u.i_port : (https_ ? 443 : 80);
        path_ = u.psz_path ? u.psz_path : "/";
        if (path_.empty())
            path_ = "/";
        target_ = path_;
        if (u.psz_option != nullptr)
            target_ += std::string("?") + u.psz_option;
        // No token is set yet at this point, so credentials in the location take effect; a later
        // set_token() clears them again.
        if (u.psz_username != nullptr && u.psz_password != nullptr)
            set_basic(u.psz_username, u.psz_password);
    }
    vlc_UrlClean(&u);
    /* The space and control characters a location may not carry. */
    for (char c : target_)
        if ((unsigned char)c <= ' ' || c == 0x7f)
            valid_ = false;

    user_agent_ = inherit_string(obj, "http-user-agent");
    if (user_agent_.empty())
        user_agent_ = inherit_string(obj, "user-agent");
    if (user_agent_.empty())
        user_agent_ = "TolvanPlayer";
    referrer_ = inherit_string(obj, "http-referrer");
    // The jar is borrowed: it may be null, and the destructor leaves it alone.
    jar_ = static_cast<vlc_http_cookie_jar_t *>(var_InheritAddress(obj, "http-cookies"));
    for (vlc_object_t *o = obj->obj.parent; o != nullptr; o = o->obj.parent)
        if (o->obj.object_type != nullptr && strcmp(o->obj.object_type, "input") == 0) {
            input_ = o;
            break;
        }
}

/* The input outlives its accesses: its state is read as a variable. */
bool vur_http_resource::input_paused(void *resource)
{
    auto *self = static_cast<vur_http_resource *>(resource);
    return self->input_ != nullptr && var_GetInteger(self->input_, "state") == PAUSE_S;
}

vur_http_resource::~vur_http_resource()
{
    // The TLS session was opened with creds_, so it has to end before they are deleted. Left to
    // member destruction, it would end only after this body.
    conn_.reset();
    if (creds_ != nullptr)
        vlc_tls_Delete(creds_);
}

void vur_http_resource::set_token(const std::string &token,
                                  const std::optional<vur_http_origin> &origin)
{
    token_ = token;
    token_origin_ = origin;
    // Together with the early return in set_basic(), this keeps a token ahead of Basic credentials
    // whichever of the two is set first.
    basic_.clear();
}

void vur_http_resource::set_basic(const std::string &user, const std::string &password)
{
    if (!token_.empty())
        return;
    std::string plain = user + ":" + password;
    char *b64 = vlc_b64_encode_binary(reinterpret_cast<const uint8_t *>(plain.data()), plain.size());
    basic_ = b64 ? b64 : "";
    free(b64);
}

bool vur_http_resource::connect_if_needed(bool *reused)
{
    *reused = false;
    // Without a fully read body, leftover bytes of the old answer would be parsed as the next
    // head. drop() uses the same test and leaves response_ set, because it is needed here.
    if (conn_ && response_ && decoder_.done() && keep_alive_) {
        *reused = true;
        // Cleared before the new request goes out, so that a failure cannot make the old, finished
        // decoder pass for a current answer.
        response_ = false;
        return true;
    }
    conn_.reset();
    response_ = false;
    // The credentials are made at the first https connection and kept for later ones, until the
    // destructor.
    if (https_ && creds_ == nullptr) {
        creds_ = vlc_tls_ClientCreate(obj_);
        if (creds_ == nullptr) {
            msg_Err(obj_, "no TLS credentials");
            return false;
        }
    }
    conn_.reset(vur_http_connection::open(obj_, https_ ? creds_ : nullptr, host_, port_));
    return conn_ != nullptr;
}

std::string vur_http_resource::build_request(uint64_t offset, std::string *logged) const
{
    std::string req = "GET " + target_ + " HTTP/1.1\r\n";
    *logged = "GET " + vur_mask_tokens(target_.c_str()) + " HTTP/1.1\n";
    // Builds the sent text and the logged text side by side; shown replaces the value in the log
    // only, which keeps cookies and authorization values out of it.
    auto add = [&](const char *name, const std::string &value, const char *shown = nullptr) {
        req += std::string(name) + ": " + value + "\r\n";
        *logged += std::string(name) + ": " + (shown ? shown : value) + "\n";
    };
    add("Host", host_header(host_, port_, https_));
    add("User-Agent", user_agent_);
    add("Accept", "*/*");
    add("Accept-Language", "en_US");
    if (!referrer_.empty())
        add("Referer", referrer_);
    if (jar_ != nullptr) {
        char *cookies = vlc_http_cookies_fetch(jar_, https_, host_.c_str(), path_.c_str());
        if (cookies != nullptr) {
            add("Cookie", cookies, "***");
            free(cookies);
        }
    }
    // An offset of 1000 asks for "bytes=1000-", from that byte to the end.
    if (offset != 0)
        add("Range", "bytes=" + std::to_string(offset) + "-");
    add("Connection", "keep-alive");
    if (!token_.empty()) {
        auto here = vur_http_origin_of(url_);
        // When the origins differ, or either is unknown, no Authorization header is sent at all:
        // the Basic branch is not reached while a token is set.
        if (token_origin_ && here && *here == *token_origin_)
            add("Authorization", "Bearer " + token_, "Bearer ***");
    } else if (!basic_.empty()) {
        add("Authorization", "Basic " + basic_, "Basic ***");
    }
    req += "\r\n";
    return req;
}

bool vur_http_resource::read_head()
{
    vur_http_head_parser parser;
    // One budget covers every wait for this head, so interim answers or a head that trickles in do
    // not extend the limit.
    mtime_t budget = kVurHttpResponseTimeout;
    for (;;) {
        // Buffered bytes are parsed before waiting for more. Only the used ones are consumed, so
        // body bytes that came along with the head stay in the buffer for read().
        if (conn_->avail() != 0) {
            size_t used;
            vur_http_result r = parser.feed(conn_->data(), conn_->avail(), &used);
            conn_->consume(used);
            if (r == vur_http_result::done) {
                head_ = parser.head();
                return true;
            }
            if (r == vur_http_result::error) {
                msg_Err(obj_, "bad response from %s: %s", host_.c_str(), parser.error());
                return false;
            }
        }
        if (conn_->fill(&budget, input_paused, this) <= 0) {
            if (conn_->timed_out()) {
                timeout_reason_ = "timed out: no response from " + host_ + " within " +
                                  std::to_string(kVurHttpResponseTimeoutSeconds) + " s";
                msg_Err(obj_, "%s", timeout_reason_.c_str());
            }
            return false;
        }
    }
}

void vur_http_resource::take_head()
{
    status_ = head_.status;
    const std::string *v;
    // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
    // "keep-alive". If both words appear, "close" wins.
    keep_alive_ = head_.version_minor >= 1;
    if ((v = head_.find("Connection")) != nullptr) {
        if (strcasestr(v->c_str(), "close"))
            keep_alive_ = false;
        else if (strcasestr(v->c_str(), "keep-alive"))
            keep_alive_ = true;
    }
    if (jar_ != nullptr)
        for (const auto &h : head_.headers)
            if (strcasecmp(h.first.c_str(), "Set-Cookie") == 0)
                vlc_http_cookies_store(jar_, h.second.c_str(), host_.c_str(), path_.c_str());
    if ((v = head_.find("Content-Type")) != nullptr)
        content_type_ = *v;

    if (status_ >= 200 && status_ < 300) {
        uint64_t first, last, total = UINT64_MAX, length;
        // Only the total is of use here: "bytes 100-199/5000" gives a size of 5000. When an answer
        // names no usable size, size_ keeps its earlier value.
        if (status_ == 206 && (v = head_.find("Content-Range")) != nullptr &&
            vur_http_parse_content_range(*v, &first, &last, &total) && total != UINT64_MAX)
            size_ = total;
        else if (status_ == 200 && (v = head_.find("Content-Length")) != nullptr &&
                 head_.find("Transfer-Encoding") == nullptr && vur_http_parse_u64(*v, &length))
            size_ = length;
        const std::string *ranges = head_.find("Accept-Ranges");
        can_seek_ = status_ == 206 || (ranges != nullptr && strcasecmp(ranges->c_str(), "bytes") == 0 &&
                                        size_ != UINT64_MAX);
    } else if (status_ == 416) {
        uint64_t first, last, total;
        if ((v = head_.find("Content-Range")) != nullptr &&
            vur_http_parse_content_range(*v, &first, &last, &total) && total != UINT64_MAX)
            size_ = total;
        can_seek_ = true;
    }
}

int vur_http_resource::request(uint64_t offset)
{
    timeout_reason_.clear();
    // The second round runs only if the first used a kept connection, which the server may have
    // closed in the meantime. A fresh connection that fails ends the loop at once.
    for (int attempt = 0; attempt < 2; attempt++) {
        bool reused;
        if (!connect_if_needed(&reused)) {
            status_ = -1;
            msg_Dbg(obj_, "vur_http_res_open fail, status = %d", -1);
            return -1;
        }
        std::string logged;
        std::string req = build_request(offset, &logged);
        msg_Dbg(obj_, "outgoing request:\n%s", logged.c_str());
        if (conn_->write_all(req) && read_head()) {
            take_head();
            vur_http_body body;
            const char *why = nullptr;
            if (!vur_http_body_of(head_, &body, &why)) {
                msg_Err(obj_, "bad response from %s: %s", host_.c_str(), why);
                // Without valid framing the end of the body cannot be found, so the connection is
                // of no further use. There is no second attempt, since the server did answer.
                conn_.reset();
                status_ = -1;
                return -1;
            }
            decoder_ = vur_http_body_decoder(body);
            response_ = true;
            msg_Dbg(obj_, "vur_http_msg_get_final  resp = %p", (void *)this);
            msg_Dbg(obj_, "incoming response: HTTP/1.%d %d", head_.version_minor, status_);
            if (status_ >= 200 && status_ < 300)
                msg_Dbg(obj_, "vur_http_res_open success  resp = %p status:%d", (void *)this, status_);
            else
                msg_Dbg(obj_, "vur_http_res_open fail, status = %d", status_);
            return status_;
        }
        conn_.reset();
        response_ = false;
        // A timeout is not retried, as that would double the wait, and neither is an interrupted
        // thread.
        if (!reused || vlc_killed() || !timeout_reason_.empty())
            break;
    }
    status_ = -1;
    msg_Dbg(obj_, "vur_http_res_open fail, status = %d", -1);
    return -1;
}

ssize_t vur_http_resource::read(char *out, size_t cap, bool fill)
{
    if (!response_ || !conn_)
        return -1;
    size_t got = 0;
    // Each round decodes what is buffered first and waits on the socket only when that is used up.
    // Without fill, the first decoded bytes end the loop; with fill, it goes on until cap is
    // reached or the body ends.
    while (got < cap) {
        if (decoder_.done())
            break;
        if (conn_->avail() != 0) {
            size_t used, produced;
            vur_http_result r =
                decoder_.feed(conn_->data(), conn_->avail(), &used, out + got, cap - got, &produced);
            conn_->consume(used);
            got += produced;
            if (r == vur_http_result::error) {
                msg_Err(obj_, "bad body from %s: %s", host_.c_str(), decoder_.error());
                conn_.reset();
                response_ = false;
                // Bytes decoded before the failure are still delivered. As response_ is now false,
                // the next call returns -1.
                return got ? (ssize_t)got : -1;
            }
            if (r == vur_http_result::done)
                break;
            if (got != 0 && !fill)
                break;
            if (conn_->avail() != 0)
                continue; /* out is full or more bytes to decode */
        }
        if (got != 0 && !fill)
            break;
        // The budget starts afresh for each wait, so the limit applies to the silence between
        // arrivals and not to the whole body.
        mtime_t budget = kVurHttpResponseTimeout;
        ssize_t n = conn_->fill(&budget, input_paused, this);
        if (n < 0 && conn_->timed_out()) {
            timeout_reason_ = "timed out: no data from " + host_ + " for " +
                              std::to_string(kVurHttpResponseTimeoutSeconds) + " s";
            msg_Err(obj_, "%s", timeout_reason_.c_str());
        }
        // For a body without a stated length, the peer's close is the regular end. keep_alive_ is
        // cleared because this connection cannot carry another request.
        if (n == 0 && decoder_.on_close() == vur_http_result::done) {
            keep_alive_ = false;
            break;
        }
        if (n <= 0) {
            if (n == 0)
                msg_Err(obj_, "connection to %s closed early: %s", host_.c_str(), decoder_.error());
            conn_.reset();
            response_ = false;
            return got ? (ssize_t)got : -1;
        }
    }
    return (ssize_t)got;
}

void vur_http_resource::drop()
{
    if (conn_ && response_ && decoder_.done() && keep_alive_)
        return; /* reusable */
    conn_.reset();
    response_ = false;
}

const std::string *vur_http_resource::redirect_header() const
{
    // Other 3xx answers, such as 304, are not treated as redirects even if they carry a Location.
    if (status_ != 301 && status_ != 302 && status_ != 303 && status_ != 307 && status_ != 308)
        return nullptr;
    const std::string *loc = head_.find("Location");
    return loc != nullptr && !loc->empty() ? loc : nullptr;
}

std::string vur_http_resource::redirect_location() const
{
    const std::string *loc = redirect_header();
    if (loc == nullptr)
        return "";
    char *abs = vlc_uri_resolve(url_.c_str(), loc->c_str());
    std::string s = abs ? abs : "";
    free(abs);
    return s;
}

std::string vur_http_resource::auth_realm() const
{
    const std::string *v = head_.find("WWW-Authenticate");
    if (v == nullptr)
        return "";
    const char *p = strcasestr(v->c_str(), "realm=\"");
    if (p == nullptr)
        return "";
    // Skips the 7 characters of realm=" so that p is at the value; without a closing quote the
    // realm counts as empty.
    p += 7;
    const char *end = strchr(p, '"');
    return end ? std::string(p, end - p) : std::string();
}
