// The response parser against Debian's http-parser, on a corpus of 40
// responses: the same status, headers and body bytes, whatever the split.
#include "parse_support.h"

#include <http_parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The callbacks of oracle() fill one of these through p->data. The flags headers_done and
// last_was_value carry state from one callback to the next; ok is worked out only after the parser
// has stopped.
struct oracle_result {
    bool ok = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool headers_done = false;
    bool complete = false;
    bool last_was_value = false;
};

// Gives http-parser the whole of wire in one call. The lambdas capture nothing because the
// settings hold plain C function pointers, so they reach the result through p->data.
oracle_result oracle(const std::string &wire)
{
    oracle_result r;
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_header_field = [](http_parser *p, const char *at, size_t n) {
        auto *r = static_cast<oracle_result *>(p->data);
        if (r->headers_done)
            return 0; /* trailers */
        // http-parser may hand over one name or value in several fragments, so both callbacks
        // append. A new pair starts only at the first name or after a value, which keeps two
        // Set-Cookie lines as two entries in wire order.
        if (r->headers.empty() || r->last_was_value)
            r->headers.emplace_back();
        r->headers.back().first.append(at, n);
        r->last_was_value = false;
        return 0;
    };
    s.on_header_value = [](http_parser *p, const char *at, size_t n) {
        auto *r = static_cast<oracle_result *>(p->data);
        if (r->headers_done)
            return 0;
        r->headers.back().second.append(at, n);
        r->last_was_value = true;
        return 0;
    };
    s.on_headers_complete = [](http_parser *p) {
        static_cast<oracle_result *>(p->data)->headers_done = true;
        // Returning 1 here would tell http-parser that the message has no body, and on_body would
        // not run.
        return 0;
    };
    s.on_body = [](http_parser *p, const char *at, size_t n) {
        static_cast<oracle_result *>(p->data)->body.append(at, n);
        return 0;
    };
    s.on_message_complete = [](http_parser *p) {
        static_cast<oracle_result *>(p->data)->complete = true;
        return 1; /* one response only */
    };
    http_parser p;
    http_parser_init(&p, HTTP_RESPONSE);
    p.data = &r;
    http_parser_execute(&p, &s, wire.data(), wire.size());
    // A call with length 0 tells http-parser that the input has ended. A body with neither a
    // length nor chunks completes only at this point.
    if (!r.complete && HTTP_PARSER_ERRNO(&p) == HPE_OK)
        http_parser_execute(&p, &s, nullptr, 0); /* the connection closes */
    r.status = static_cast<int>(p.status_code);
    // The 1 returned by on_message_complete stops the parser with HPE_CB_message_complete, so that
    // code counts as success too. Asking for complete as well turns down a response that was cut
    // short.
    r.ok = r.complete && (HTTP_PARSER_ERRNO(&p) == HPE_OK || HTTP_PARSER_ERRNO(&p) == HPE_CB_message_complete);
    return r;
}

// Splits body into chunks of at most size bytes; size must not be 0, or the loop would never
// advance. For 3000 bytes and size 14 it writes 214 chunks headed "e" and one headed "4". An empty
// body gives no data chunk, just the closing "0".
std::string chunked(const std::string &body, size_t size, bool ext, bool trailer)
{
    std::string out;
    char hex[32];
    for (size_t i = 0; i < body.size(); i += size) {
        std::string part = body.substr(i, size);
        snprintf(hex, sizeof hex, "%zx", part.size());
        out += hex;
        if (ext)
            out += ";name=value";
        out += "\r\n" + part + "\r\n";
    }
    out += "0\r\n";
    if (trailer)
        out += "X-Trailer: yes\r\n";
    return out + "\r\n";
}

std::vector<std::string> corpus()
{
    std::vector<std::string> c;
    const int statuses[] = {200, 206, 301, 403, 404, 416, 500, 503};
    const std::string bodies[] = {
        "", "x", R"({"error_code": 403, "error_msg": "denied"})",
        std::string(3000, 'b'), "line1\r\nline2\r\n\r\n0\r\n"};
    // Counts the 8 x 5 pairs of status and body, and its remainders choose the variant. The
    // framing follows n % 4, and five bodies per status shift it by one each time: "x" is chunked
    // under 200 (n = 1) and has a Content-Length under 206 (n = 6). An empty body whose turn is
    // chunked falls through to Content-Length: 0.
    int n = 0;
    for (int status : statuses) {
        for (size_t b = 0; b < std::size(bodies); b++, n++) {
            const std::string &body = bodies[b];
            std::string head = "HTTP/1." + std::to_string(n % 2) + " " + std::to_string(status) +
                               " Reason Text\r\n";
            head += "Content-Type: application/octet-stream\r\n";
            head += "X-Spaces:   padded value  \r\n";
            if (n % 3 == 0)
                head += "Set-Cookie: a=b; Path=/\r\nSet-Cookie: c=d\r\n";
            if (n % 4 == 1 && !body.empty()) {
                c.push_back(head + "Transfer-Encoding: chunked\r\n\r\n" +
                            chunked(body, 1 + n % 700, n % 2 == 0, n % 3 == 0));
            } else if (n % 4 == 2) {
                c.push_back(head + "Content-Range: bytes 0-" + std::to_string(body.size()) +
                            "/99999\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
            } else if (n % 4 == 3 && status != 304) {
                c.push_back(head + "\r\n" + body); /* up to the close */
            } else {
                c.push_back(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body);
            }
        }
    }
    return c;
}

TEST(Differential, SameStatusHeadersAndBodyAsHttpParser)
{
    const auto responses = corpus();
    ASSERT_EQ(responses.size(), 40u);
    for (size_t i = 0; i < responses.size(); i++) {
        oracle_result want = oracle(responses[i]);
        ASSERT_TRUE(want.ok) << "oracle refused response " << i;
        // Pieces of one byte split every CRLF, header name and chunk size; 65536 is larger than
        // any response of the corpus, so nothing is split.
        for (size_t piece : {size_t(1), size_t(13), size_t(65536)}) {
            SCOPED_TRACE("response " + std::to_string(i) + ", pieces of " + std::to_string(piece));
            parsed_response got = parse_response(responses[i], piece);
            ASSERT_TRUE(got.ok) << got.error;
            EXPECT_EQ(got.status, want.status);
            // The loop below indexes both lists by h, so a difference in length has to end the
            // test here.
            ASSERT_EQ(got.headers.size(), want.headers.size());
            for (size_t h = 0; h < got.headers.size(); h++) {
                EXPECT_EQ(got.headers[h].first, want.headers[h].first);
                // http-parser keeps trailing spaces of a value; the access trims them.
                std::string v = want.headers[h].second;
                while (!v.empty() && v.back() == ' ')
                    v.pop_back();
                EXPECT_EQ(got.headers[h].second, v);
            }
            EXPECT_EQ(got.body, want.body);
        }
    }
}

// "g" is no hex digit, the run of f overflows a 64-bit size, and "abc" has a third byte where the
// CRLF of a 2-byte chunk is due. Only the refusal is compared, as the two parsers word their
// errors differently.
TEST(Differential, BothRefuseBrokenChunks)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const char *bad : {"g\r\nx\r\n0\r\n\r\n", "fffffffffffffffff\r\nx\r\n",
                            "2\r\nabc\r\n0\r\n\r\n"}) {
        EXPECT_FALSE(oracle(head + bad).ok) << bad;
        EXPECT_FALSE(parse_response(head + bad).ok) << bad;
    }
}

} // namespace
