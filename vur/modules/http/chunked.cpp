/*
 * Decodes a chunked body piece by piece: feed runs a state machine whose position, bytes left in
 * the chunk and half-received line live in members, so input may be cut anywhere.
 * vur_http_take_line gathers the size and trailer lines, size_line parses a size, and chunk data
 * is copied straight from input to output. An error is final: fail stores the reason and later
 * calls return error without taking input.
 */
#include "chunked.h"

#include <cstring>

vur_http_result vur_http_take_line(std::string &line, const char *in, size_t len, size_t *used,
                                   const char **why)
{
    const void *lf = memchr(in, '\n', len);
    const size_t take = lf ? static_cast<size_t>(static_cast<const char *>(lf) - in) + 1 : len;
    // Checked before the append, so line never outgrows the limit while no LF comes: with 8190
    // bytes held, 2 more fit and 3 are refused.
    if (line.size() + take > kVurHttpMaxLineBytes) {
        *used = 0;
        *why = "line too long";
        return vur_http_result::error;
    }
    line.append(in, take);
    *used = take;
    if (lf == nullptr)
        return vur_http_result::more;
    // Tested on the gathered line, not on in, so a CR ending one call still pairs with an LF
    // starting the next.
    if (line.size() < 2 || line[line.size() - 2] != '\r') {
        *why = "line without CRLF";
        return vur_http_result::error;
    }
    line.resize(line.size() - 2);
    return vur_http_result::done;
}

vur_http_result vur_http_chunk_decoder::fail(const char *why)
{
    state_ = state::error;
    error_ = why;
    return vur_http_result::error;
}

namespace {
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

bool vur_http_chunk_decoder::size_line(const std::string &line)
{
    size_t i = 0;
    uint64_t v = 0;
    for (; i < line.size(); i++) {
        int d = hex_digit(line[i]);
        if (d < 0)
            break;
        // Tested before the shift, so no bit is lost: the bound 0x07ffffffffffffff can still grow
        // to 0x7fffffffffffffff. For "1a", v is 1, then 1 * 16 + 10 = 26.
        if (v > (static_cast<uint64_t>(INT64_MAX) >> 4))
            return false; /* overflow */
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (i == 0)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    if (i != line.size() && line[i] != ';')
        return false;
    left_ = v;
    return true;
}

vur_http_result vur_http_chunk_decoder::feed(const char *in, size_t len, size_t *used, char *out,
                                             size_t cap, size_t *produced)
{
    size_t pos = 0, outpos = 0;
    vur_http_result r = vur_http_result::more;
    while (r == vur_http_result::more) {
        switch (state_) {
        case state::done:
            r = vur_http_result::done;
            continue;
        case state::error:
            r = vur_http_result::error;
            continue;
        case state::size:
        case state::trailer: {
            if (pos == len)
                goto out;
            size_t n;
            const char *why = nullptr;
            vur_http_result lr = vur_http_take_line(line_, in + pos, len - pos, &n, &why);
            pos += n;
            if (lr == vur_http_result::error) {
                r = fail(why);
                continue;
            }
            if (lr == vur_http_result::more)
                goto out;
            if (state_ == state::trailer) {
                if (line_.empty())
                    state_ = state::done;
            } else if (!size_line(line_)) {
                r = fail("bad chunk size");
                continue;
            } else {
                // A size of 0 bypasses the data states, so left_ is above 0 on entering
                // state::data and each copy there moves at least one byte.
                state_ = left_ == 0 ? state::trailer : state::data;
            }
            line_.clear();
            break;
        }
        case state::data: {
            if (pos == len || outpos == cap)
                goto out;
            size_t n = len - pos;
            if (n > cap - outpos)
                n = cap - outpos;
            if (n > left_)
                n = static_cast<size_t>(left_);
            if (n != 0)
                memcpy(out + outpos, in + pos, n);
            pos += n;
            outpos += n;
            left_ -= n;
            if (left_ == 0)
                state_ = state::data_cr;
            break;
        }
        case state::data_cr:
        case state::data_lf:
            // CR and LF need no output room, so they are taken even when out is full.
            if (pos == len)
                goto out;
            if (in[pos] != (state_ == state::data_cr ? '\r' : '\n')) {
                r = fail("chunk data without CRLF");
                continue;
            }
            pos++;
            state_ = state_ == state::data_cr ? state::data_lf : state::size;
            break;
        }
    }
// Errors pass here too: data copied earlier in the call still counts in *produced.
out:
    *used = pos;
    *produced = outpos;
    return r;
}
