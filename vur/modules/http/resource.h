/* One HTTP(S) resource of the access: its location, the request headers
 * (token, credentials, cookies), the current response and its body.
 *
 * Requests are GET with Host, User-Agent, Accept (any type),
 * Accept-Language, Referer, Cookie from the jar, "Range: bytes=N-" when the
 * offset is not 0, "Connection: keep-alive" and Authorization:
 *
 *  - "Bearer <token>" when the resource has a token and the location is of
 *    the token's origin (see origin.h); a resource with a token never sends
 *    Basic credentials;
 *  - otherwise "Basic ..." once credentials were set.
 *
 * A connection is reused when the previous body was read to its end and the
 * server keeps it alive; a reused connection that fails before a status
 * came is replaced once by a new one.
 *
 * Logging (debug): the request line with its query masked, each header with
 * its value except Authorization ("Authorization: Bearer ***" or
 * "Authorization: Basic ***"), the status.
 *
 * Waiting: a request fails when its final response head (interim 1xx
 * answers do not count) has not come within kVurHttpResponseTimeout of
 * waiting, and a body read fails when no byte has come for as long. The
 * wait does not count while the input above the access is paused; nothing
 * waits while nobody reads (a full read-ahead buffer). timeout_reason() then
 * names what timed out.
 *
 * Threads: the thread of the access (input thread, prefetch thread or an
 * adaptive download thread).
 */
#ifndef VUR_MODULES_HTTP_RESOURCE_H
#define VUR_MODULES_HTTP_RESOURCE_H

#include "connection.h"
#include "origin.h"
#include "response.h"

#include <vlc_common.h>
#include <vlc_http.h>
#include <vlc_tls.h>

#include <memory>
#include <optional>
#include <string>

constexpr size_t kVurHttpBlockSize = 64 * 1024;
constexpr int kVurHttpResponseTimeoutSeconds = 15;
constexpr mtime_t kVurHttpResponseTimeout = kVurHttpResponseTimeoutSeconds * CLOCK_FREQ;

class vur_http_resource {
public:
    vur_http_resource(vlc_object_t *obj, const std::string &url);
    ~vur_http_resource();

    /* False when the location is no http(s) location with a host. */
    bool valid() const { return valid_; }
    const std::string &url() const { return url_; }

    void set_token(const std::string &token, const std::optional<vur_http_origin> &origin);
    bool has_token() const { return !token_.empty(); }
    void set_basic(const std::string &user, const std::string &password);

    /* Sends a request for the body from offset and reads the answer's head.
     * Returns its status, or -1 when no status came (connection failure,
     * broken or refused head). The previous response is dropped. */
    int request(uint64_t offset);

    /* The current response. */
    int status() const { return status_; }
    const vur_http_head &head() const { return head_; }

    /* Reads body bytes into out (at most cap): >0 bytes, 0 end of the body,
     * -1 error (the connection is then closed). With fill, waits until cap
     * bytes or the end of the body. */
    ssize_t read(char *out, size_t cap, bool fill);
    bool body_done() const { return response_ && decoder_.done(); }
    /* Drops the current response (closes its connection unless the body was
     * read to its end and the server keeps it alive). */
    void drop();

    /* Size of the whole resource (UINT64_MAX: unknown), from Content-Length
     * of a 200 or the total of Content-Range. */
    uint64_t size() const { return size_; }
    /* 206 or 416, or "Accept-Ranges: bytes" with a known size. */
    bool can_seek() const { return can_seek_; }
    const std::string &content_type() const { return content_type_; }
    /* What timed out in the last failed request or read, or "". */
    const std::string &timeout_reason() const { return timeout_reason_; }
    /* The Location header of a redirect answer (nullptr when there is
     * none), and its absolute form (or ""). */
    const std::string *redirect_header() const;
    std::string redirect_location() const;
    /* The realm of a 401's WWW-Authenticate (may be empty). */
    std::string auth_realm() const;

private:
    bool connect_if_needed(bool *reused);
    std::string build_request(uint64_t offset, std::string *logged) const;
    bool read_head();
    void take_head();
    static bool input_paused(void *resource);

    vlc_object_t *obj_;
    vlc_object_t *input_ = nullptr; /* the input above the access, if any */
    std::string timeout_reason_;
    bool valid_ = false;
    std::string url_, host_, target_, path_;
    unsigned port_ = 0;
    bool https_ = false;

    std::string token_;
    std::optional<vur_http_origin> token_origin_;
    std::string basic_; /* base64 of user:password, or "" */
    std::string user_agent_, referrer_;
    vlc_http_cookie_jar_t *jar_ = nullptr;
    vlc_tls_creds_t *creds_ = nullptr;

    std::unique_ptr<vur_http_connection> conn_;
    bool response_ = false;
    bool keep_alive_ = false;
    int status_ = -1;
    vur_http_head head_;
    vur_http_body_decoder decoder_;

    uint64_t size_ = UINT64_MAX;
    bool can_seek_ = false;
    std::string content_type_;
};

#endif
