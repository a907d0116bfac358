/* HTTP/1.1 responses, without the engine.
 *
 * The access reads a response in two steps, both fed with whatever bytes the
 * connection has (any split, one byte at a time included):
 *
 *  1. vur_http_head_parser takes the status line and the header lines up to
 *     the empty line. Interim 1xx answers (but 101) are skipped. Limits: a
 *     line holds at most kVurHttpMaxLineBytes bytes, CRLF included; at most
 *     kVurHttpMaxHeaders headers; every line ends with CRLF; a folded line
 *     (one that starts with a space or a tab) is refused.
 *  2. vur_http_body_of() tells how the body is delimited, and
 *     vur_http_body_decoder hands out its bytes: by Content-Length, by chunks
 *     ("Transfer-Encoding: chunked" wins over Content-Length, which is then
 *     dropped), or up to the close of the connection.
 *
 * Numbers that overflow, bad chunk sizes and lines without CRLF are errors;
 * an error is final (the connection cannot be used again).
 */
#ifndef VUR_MODULES_HTTP_RESPONSE_H
#define VUR_MODULES_HTTP_RESPONSE_H

#include "chunked.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr size_t kVurHttpMaxHeaders = 100;

struct vur_http_head {
    int version_minor = 1;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers; /* in arrival order */

    /* The first header of that name (case-insensitive), or nullptr. */
    const std::string *find(std::string_view name) const;
};

class vur_http_head_parser {
public:
    /* Takes bytes from data until the head is complete; *used receives how
     * many were taken (the rest belongs to the body). */
    vur_http_result feed(const char *data, size_t len, size_t *used);
    const vur_http_head &head() const { return head_; }
    const char *error() const { return error_; }
    void reset();

private:
    vur_http_result take_line(std::string_view line);
    vur_http_result fail(const char *why);

    std::string line_;
    vur_http_head head_;
    bool have_status_ = false;
    bool done_ = false;
    const char *error_ = nullptr;
};

enum class vur_http_body_kind { none, length, chunked, close };

struct vur_http_body {
    vur_http_body_kind kind = vur_http_body_kind::close;
    uint64_t length = 0; /* kind length */
};

/* How the body of the answer to a GET is delimited. Fails (why set) on a bad
 * or overflowing Content-Length, or two that differ. */
bool vur_http_body_of(const vur_http_head &head, vur_http_body *body, const char **why);

/* Decimal digits only, no sign, no space; false on overflow. */
bool vur_http_parse_u64(std::string_view text, uint64_t *value);

// "bytes first-last/total", "bytes first-last/*" or "bytes */total".
// Unknown parts are UINT64_MAX.
bool vur_http_parse_content_range(std::string_view text, uint64_t *first, uint64_t *last,
                                  uint64_t *total);

/* Hands out the bytes of one body. */
class vur_http_body_decoder {
public:
    explicit vur_http_body_decoder(const vur_http_body &body = {});

    /* Decodes from in (len bytes) into out (at most cap bytes). *used and
     * *produced receive the counts. done: the body is complete (the bytes
     * after it belong to the next response). */
    vur_http_result feed(const char *in, size_t len, size_t *used, char *out, size_t cap,
                         size_t *produced);
    /* The connection closed: done for a body up to the close, an error
     * for any other body not yet complete. */
    vur_http_result on_close();
    bool done() const { return done_; }
    const char *error() const { return error_; }
    vur_http_body_kind kind() const { return body_.kind; }

private:
    vur_http_body body_;
    uint64_t left_ = 0;
    vur_http_chunk_decoder chunks_;
    bool done_ = false;
    const char *error_ = nullptr;
};

#endif
