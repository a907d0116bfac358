// Test helper: runs a whole response through the head parser and the body
// decoder, fed in pieces of a chosen size, as the access does.
#pragma once

#include "response.h"

#include <string>
#include <utility>
#include <vector>

// When ok is false, error says why. Status and headers are already set if the failure came after
// the head, and body may hold the part decoded so far.
struct parsed_response {
    bool ok = false;
    std::string error;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

/* closed: the connection ends after the bytes of wire. */
inline parsed_response parse_response(const std::string &wire, size_t piece = 4096,
                                      bool closed = true)
{
    parsed_response out;
    vur_http_head_parser head;
    size_t pos = 0;
    vur_http_result r = vur_http_result::more;
    // Only the bytes used move pos, since the head can end inside a piece; the rest of that piece
    // is fed again as body. The piece size must be at least 1 for the loop to advance.
    while (r == vur_http_result::more && pos < wire.size()) {
        size_t n = std::min(piece, wire.size() - pos), used;
        r = head.feed(wire.data() + pos, n, &used);
        pos += used;
    }
    if (r != vur_http_result::done) {
        out.error = head.error() ? head.error() : "head incomplete";
        return out;
    }
    out.status = head.head().status;
    out.headers = head.head().headers;
    vur_http_body body;
    const char *why = nullptr;
    if (!vur_http_body_of(head.head(), &body, &why)) {
        out.error = why;
        return out;
    }
    vur_http_body_decoder dec(body);
    char buf[1000];
    // A body without bytes is done before any input, so the decoder is asked first.
    r = dec.done() ? vur_http_result::done : vur_http_result::more;
    while (r == vur_http_result::more && pos < wire.size()) {
        size_t n = std::min(piece, wire.size() - pos), used, produced;
        // The output buffer can be smaller than the piece, so a 3000-byte body takes at least
        // three calls.
        r = dec.feed(wire.data() + pos, n, &used, buf, sizeof buf, &produced);
        out.body.append(buf, produced);
        pos += used;
    }
    // The close completes a body that runs up to it, but makes one with a missing length or last
    // chunk fail.
    if (r == vur_http_result::more && closed)
        r = dec.on_close();
    if (r != vur_http_result::done) {
        out.error = dec.error() ? dec.error() : "body incomplete";
        return out;
    }
    out.ok = true;
    return out;
}
