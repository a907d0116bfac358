/*
 * Parses a response head line by line, works out how its body is delimited and decodes that body,
 * without touching a socket. Input may come in pieces of any size; feed() reports how much it
 * used, so bytes past the end of a head or body stay with the caller. The finished head goes
 * through vur_http_body_of(), whose result builds the decoder. Errors and completion stick: later
 * feed() calls report them again and use no input. The caller has to report the peer's close
 * through on_close(), since some bodies end only that way.
 */
#include "response.h"

#include <strings.h>

#include <cstring>

namespace {
bool token_char(unsigned char c)
{
    if (c <= 32 || c >= 127)
        return false;
    // c is never 0 here, which matters because strchr would find the terminating NUL of the list.
    return strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

std::string_view trim(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

bool iequal(std::string_view a, std::string_view b)
{
    // The views need not end in a NUL, so equal sizes are required first and the comparison is
    // bounded by them.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

const std::string *vur_http_head::find(std::string_view name) const
{
    for (const auto &h : headers)
        if (iequal(h.first, name))
            return &h.second;
    return nullptr;
}

bool vur_http_parse_u64(std::string_view text, uint64_t *value)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5
        // gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

bool vur_http_parse_content_range(std::string_view text, uint64_t *first, uint64_t *last,
                                  uint64_t *total)
{
    text = trim(text);
    if (text.size() < 6 || strncasecmp(text.data(), "bytes", 5) != 0)
        return false;
    text.remove_prefix(5);
    text = trim(text);
    size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return false;
    std::string_view range = text.substr(0, slash), size = text.substr(slash + 1);
    *first = *last = *total = UINT64_MAX;
    // "*" leaves the total at UINT64_MAX, which callers read as unknown.
    if (size != "*" && !vur_http_parse_u64(size, total))
        return false;
    if (range == "*")
        return true;
    size_t dash = range.find('-');
    if (dash == std::string_view::npos || !vur_http_parse_u64(range.substr(0, dash), first) ||
        !vur_http_parse_u64(range.substr(dash + 1), last) || *last < *first)
        return false;
    // last is a zero-based, inclusive position, so it has to be below the total: "0-99/100" is
    // valid, "0-100/100" is not.
    return *total == UINT64_MAX || *last < *total;
}

/* ---------------------------------------------------------------- head */

void vur_http_head_parser::reset()
{
    *this = vur_http_head_parser();
}

vur_http_result vur_http_head_parser::fail(const char *why)
{
    // A set error_ makes every later feed() fail until reset(). The pointer is stored without a
    // copy, so the text has to outlive the parser's use of it.
    error_ = why;
    return vur_http_result::error;
}

vur_http_result vur_http_head_parser::take_line(std::string_view line)
{
    if (!have_status_) {
        /* HTTP/1.x SP 3DIGIT [SP reason] */
        if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 ||
            (line[7] != '0' && line[7] != '1') || line[8] != ' ')
            return fail("bad status line");
        int status = 0;
        for (int i = 9; i < 12; i++) {
            if (line[i] < '0' || line[i] > '9')
                return fail("bad status line");
            status = status * 10 + (line[i] - '0');
        }
        if (status < 100 || (line.size() > 12 && line[12] != ' '))
            return fail("bad status line");
        head_.version_minor = line[7] - '0';
        head_.status = status;
        head_.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
        have_status_ = true;
        return vur_http_result::more;
    }
    if (line.empty()) {
        // 101 is final, as the protocol changes after it. For other 1xx answers the headers are
        // dropped too, so they neither mix with those of the real answer nor count towards the
        // limit.
        if (head_.status >= 100 && head_.status < 200 && head_.status != 101) {
            /* interim answer: the real one follows */
            head_ = vur_http_head();
            have_status_ = false;
            return vur_http_result::more;
        }
        done_ = true;
        return vur_http_result::done;
    }
    if (line.front() == ' ' || line.front() == '\t')
        return fail("folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail("bad header line");
    // A space before the colon fails here as well, since it is no token character.
    for (size_t i = 0; i < colon; i++)
        if (!token_char(static_cast<unsigned char>(line[i])))
            return fail("bad header name");
    if (head_.headers.size() >= kVurHttpMaxHeaders)
        return fail("too many headers");
    head_.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
    return vur_http_result::more;
}

vur_http_result vur_http_head_parser::feed(const char *data, size_t len, size_t *used)
{
    size_t pos = 0;
    vur_http_result r = error_ ? vur_http_result::error
                               : done_ ? vur_http_result::done : vur_http_result::more;
    while (r == vur_http_result::more && pos < len) {
        size_t n;
        const char *why = nullptr;
        // line_ outlives the call, so a line split over two reads is completed by the next feed().
        // It is cleared only once take_line() has handled it.
        vur_http_result lr = vur_http_take_line(line_, data + pos, len - pos, &n, &why);
        pos += n;
        if (lr == vur_http_result::error)
            r = fail(why);
        else if (lr == vur_http_result::done) {
            r = take_line(line_);
            line_.clear();
        }
    }
    *used = pos;
    return r;
}

/* ---------------------------------------------------------------- body */

bool vur_http_body_of(const vur_http_head &head, vur_http_body *body, const char **why)
{
    *body = vur_http_body();
    // These answers have no body whatever their headers say; waiting for a stated Content-Length
    // would hang until the timeout.
    if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
        body->kind = vur_http_body_kind::none;
        return true;
    }
    const std::string *te = nullptr;
    bool have_length = false;
    uint64_t length = 0;
    for (const auto &h : head.headers) {
        if (iequal(h.first, "Transfer-Encoding")) {
            te = &h.second;
        } else if (iequal(h.first, "Content-Length")) {
            uint64_t v;
            if (!vur_http_parse_u64(h.second, &v)) {
                *why = "bad Content-Length";
                return false;
            }
            // Repeated equal lengths are accepted, but differing ones leave the end of the body in
            // doubt. This is checked even when Transfer-Encoding decides in the end.
            if (have_length && v != length) {
                *why = "conflicting Content-Length";
                return false;
            }
            have_length = true;
            length = v;
        }
    }
    if (te != nullptr) {
        /* The last coding decides; chunked wins over Content-Length. */
        std::string_view codings = *te;
        // "gzip, chunked" is read as chunked, while "chunked, gzip" runs until the close. With
        // several such headers, the last one is used.
        size_t comma = codings.rfind(',');
        std::string_view last = trim(comma == std::string_view::npos ? codings
                                                                     : codings.substr(comma + 1));
        body->kind = iequal(last, "chunked") ? vur_http_body_kind::chunked
                                             : vur_http_body_kind::close;
        return true;
    }
    if (have_length) {
        // A length of 0 becomes none, so the decoder starts out done and no read waits for bytes
        // that will not come.
        body->kind = length ? vur_http_body_kind::length : vur_http_body_kind::none;
        body->length = length;
        return true;
    }
    body->kind = vur_http_body_kind::close;
    return true;
}

vur_http_body_decoder::vur_http_body_decoder(const vur_http_body &body)
    : body_(body), left_(body.length), done_(body.kind == vur_http_body_kind::none)
{
}

vur_http_result vur_http_body_decoder::feed(const char *in, size_t len, size_t *used, char *out,
                                            size_t cap, size_t *produced)
{
    *used = *produced = 0;
    if (error_)
        return vur_http_result::error;
    if (done_)
        return vur_http_result::done;
    switch (body_.kind) {
    case vur_http_body_kind::none:
        return vur_http_result::done;
    case vur_http_body_kind::chunked: {
        vur_http_result r = chunks_.feed(in, len, used, out, cap, produced);
        if (r == vur_http_result::error)
            error_ = chunks_.error();
        done_ = r == vur_http_result::done;
        return r;
    }
    case vur_http_body_kind::length:
    case vur_http_body_kind::close: {
        size_t n = len < cap ? len : cap;
        // Stops at the end of this body: with 5 bytes left and 8 buffered, 5 are used and 3 stay
        // with the caller.
        if (body_.kind == vur_http_body_kind::length && n > left_)
            n = static_cast<size_t>(left_);
        if (n != 0)
            memcpy(out, in, n);
        *used = *produced = n;
        if (body_.kind == vur_http_body_kind::length) {
            left_ -= n;
            if (left_ == 0) {
                done_ = true;
                return vur_http_result::done;
            }
        }
        return vur_http_result::more;
    }
    }
    return vur_http_result::error;
}

vur_http_result vur_http_body_decoder::on_close()
{
    if (done_)
        return vur_http_result::done;
    if (body_.kind == vur_http_body_kind::close) {
        done_ = true;
        return vur_http_result::done;
    }
    // A length or chunked body that is not done has been cut short; only a close-delimited one may
    // end like this.
    error_ = "body closed early";
    return vur_http_result::error;
}
