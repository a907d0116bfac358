// The engine-free units of the HTTP access: response heads, bodies and
// chunks, JSON error documents and origins.
#include "json_error.h"
#include "origin.h"
#include "parse_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Ends after the status line, so a case adds its own headers and the blank line.
const std::string kOkHead = "HTTP/1.1 200 OK\r\n";

// One row of the table below. For a refused response only error is looked at; status and body are
// fillers.
struct ResponseCase {
    const char *what;
    std::string wire;
    bool ok;
    int status;           // when ok
    std::string body;     // when ok
    std::string error;    // when not ok: a part of the error text
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Builds n numbered headers plus Content-Length, so the response has n + 1 in all: 99 gives the
// 100 that are still accepted, 100 gives the 101 that are refused.
std::string many_headers(int n)
{
    std::string s = kOkHead;
    for (int i = 0; i < n; i++)
        s += "X-H" + std::to_string(i) + ": v\r\n";
    return s + "Content-Length: 2\r\n\r\nok";
}

class ResponseTable : public ::testing::TestWithParam<ResponseCase> {};

// Runs each row once per piece size, since neither the result nor the error may depend on where
// the input is cut. The error is matched as a substring, which leaves its full wording free to
// change.
TEST_P(ResponseTable, GivesItsResultInAnySplit)
{
    const ResponseCase &c = GetParam();
    // Even pieces of 4096 bytes split the 9 KiB header line, so the length limit has to hold
    // across calls to feed.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
        parsed_response r = parse_response(c.wire, piece);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (c.ok) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
        } else {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
    }
}

// Several rows sit right at a limit. The Content-Length 18446744073709551616 is 2^64, one more
// than uint64_t can hold. The size "0x10" must be refused, not read as the 0 that ends the body or
// as 16. A chunked body that closes after its data but before the "0" chunk counts as closed
// early, although no data byte is missing from a chunk. The tests are named by index because gtest
// allows no spaces in a name, and the texts in what have them.
INSTANTIATE_TEST_SUITE_P(
    Parser, ResponseTable,
    ::testing::Values(
        ResponseCase{"length body", kOkHead + "Content-Length: 5\r\n\r\nhello", true, 200, "hello", ""},
        ResponseCase{"HTTP/1.0 without reason", "HTTP/1.0 404\r\n\r\ngone", true, 404, "gone", ""},
        ResponseCase{"empty reason", "HTTP/1.1 206 \r\nContent-Length: 1\r\n\r\nx", true, 206, "x", ""},
        ResponseCase{"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\n" + kOkHead + "Content-Length: 1\r\n\r\nz", true, 200, "z", ""},
        ResponseCase{"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "", ""},
        ResponseCase{"body up to the close", kOkHead + "\r\nuntil close", true, 200, "until close", ""},
        ResponseCase{"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", false, 0, "", "status line"},
        ResponseCase{"three-digit status missing", "HTTP/1.1 20 OK\r\n\r\n", false, 0, "", "status line"},
        ResponseCase{"status without space", "HTTP/1.1 2000\r\n\r\n", false, 0, "", "status line"},
        ResponseCase{"not HTTP", "ICY 200 OK\r\n\r\n", false, 0, "", "status line"},
        ResponseCase{"9 KiB header line", kOkHead + "X-Big: " + repeat('a', 9 * 1024) + "\r\n\r\n", false, 0, "", "too long"},
        ResponseCase{"100 headers", many_headers(99), true, 200, "ok", ""},
        ResponseCase{"101 headers", many_headers(100), false, 0, "", "too many"},
        ResponseCase{"folded header", kOkHead + "X-A: one\r\n two\r\n\r\n", false, 0, "", "folded"},
        ResponseCase{"space before colon", kOkHead + "X-A : one\r\n\r\n", false, 0, "", "header name"},
        ResponseCase{"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", false, 0, "", "CRLF"},
        ResponseCase{"missing final CRLF", kOkHead + "Content-Length: 0\r\n", false, 0, "", "incomplete"},
        ResponseCase{"Content-Length overflows", kOkHead + "Content-Length: 18446744073709551616\r\n\r\n", false, 0, "", "Content-Length"},
        ResponseCase{"Content-Length signed", kOkHead + "Content-Length: -1\r\n\r\n", false, 0, "", "Content-Length"},
        ResponseCase{"two Content-Lengths differ", kOkHead + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, 0, "", "Content-Length"},
        ResponseCase{"length body closed early", kOkHead + "Content-Length: 10\r\n\r\nshort", false, 0, "", "closed early"},
        ResponseCase{"chunked", kOkHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", true, 200, "hello world", ""},
        ResponseCase{"chunked wins over Content-Length", kOkHead + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, 200, "abc", ""},
        ResponseCase{"chunk size upper-case hex", kOkHead + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", true, 200, "0123456789", ""},
        ResponseCase{"trailers skipped", kOkHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", true, 200, "ab", ""},
        ResponseCase{"chunk size 0x10", kOkHead + "Transfer-Encoding: chunked\r\n\r\n0x10\r\n0123456789abcdef\r\n0\r\n\r\n", false, 0, "", "chunk size"},
        ResponseCase{"chunk size overflows", kOkHead + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\nx\r\n", false, 0, "", "chunk size"},
        ResponseCase{"chunk size g", kOkHead + "Transfer-Encoding: chunked\r\n\r\ng\r\nx\r\n", false, 0, "", "chunk size"},
        ResponseCase{"chunk size empty", kOkHead + "Transfer-Encoding: chunked\r\n\r\n\r\n", false, 0, "", "chunk size"},
        ResponseCase{"chunk data too long", kOkHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false, 0, "", "CRLF"},
        ResponseCase{"chunked closed early", kOkHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", false, 0, "", "closed early"},
        ResponseCase{"chunked without last chunk", kOkHead + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n", false, 0, "", "closed early"}),
    [](const ::testing::TestParamInfo<ResponseCase> &i) { return "case" + std::to_string(i.index); });

// Both feeds get more input than they need and must report how much they took. The first head is
// 38 bytes long and its body 3, so the second response has to start at offset 41.
TEST(Parser, BytesAfterABodyBelongToTheNextResponse)
{
    const std::string two = kOkHead + "Content-Length: 3\r\n\r\nabc" + kOkHead + "Content-Length: 1\r\n\r\nd";
    vur_http_head_parser head;
    size_t used;
    ASSERT_EQ(head.feed(two.data(), two.size(), &used), vur_http_result::done);
    vur_http_body body;
    const char *why;
    ASSERT_TRUE(vur_http_body_of(head.head(), &body, &why));
    vur_http_body_decoder dec(body);
    char out[64];
    size_t taken, produced;
    EXPECT_EQ(dec.feed(two.data() + used, two.size() - used, &taken, out, sizeof out, &produced),
              vur_http_result::done);
    // The decoder's output is raw bytes without a terminating NUL, so produced gives the length.
    EXPECT_EQ(std::string(out, produced), "abc");
    // Had the decoder taken bytes beyond the three of its body, this text would start later than
    // the next status line.
    EXPECT_EQ(two.substr(used + taken, 8), "HTTP/1.1");
}

TEST(Parser, ContentRange)
{
    struct {
        const char *text;
        bool ok;
        uint64_t first, last, total;
    } cases[] = {
        {"bytes 0-99/1000", true, 0, 99, 1000},
        {"bytes 500-999/*", true, 500, 999, UINT64_MAX},
        {"bytes */1000", true, UINT64_MAX, UINT64_MAX, 1000},
        {"bytes 10-5/100", false, 0, 0, 0},
        {"bytes 0-100/100", false, 0, 0, 0},
        {"items 0-1/2", false, 0, 0, 0},
        {"bytes 0-1/99999999999999999999", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Left uninitialised on purpose of the check below: they are read only when the parse
        // succeeded.
        uint64_t f, l, t;
        EXPECT_EQ(vur_http_parse_content_range(c.text, &f, &l, &t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(f, c.first) << c.text;
            EXPECT_EQ(l, c.last) << c.text;
            EXPECT_EQ(t, c.total) << c.text;
        }
    }
}

// A block counts as a document only if it starts with a brace directly followed by a quote and is
// complete JSON. Thus { "a":1} is refused for its space, though it is valid JSON. A NUL ends the
// text: garbage after it is dropped, but a NUL inside the object leaves a cut object, which is
// refused.
TEST(JsonErrorDocument, Table)
{
    struct {
        const char *what;
        std::string block;
        bool is_doc;
        std::string text;
    } cases[] = {
        {"object", R"({"a":1})", true, R"({"a":1})"},
        {"cut object", R"({"a":)", false, ""},
        {"space after the brace", R"({ "a":1})", false, ""},
        {"brace and quote alone", R"({")", false, ""},
        {"array", R"(["a"])", false, ""},
        {"NUL then more bytes", std::string(R"({"a":1})") + '\0' + "garbage", true, R"({"a":1})"},
        {"NUL inside", std::string(R"({"a":)") + '\0' + "1}", false, ""},
        {"error document", R"({"error_code": 403, "error_msg": "token refused"})", true,
         R"({"error_code": 403, "error_msg": "token refused"})"},
    };
    for (const auto &c : cases) {
        std::string text;
        EXPECT_EQ(vur_json_error_document(c.block.data(), c.block.size(), &text), c.is_doc) << c.what;
        if (c.is_doc) {
            EXPECT_EQ(text, c.text) << c.what;
        }
    }
}

TEST(JsonErrorDocument, CopyIsBoundedByTheBlock)
{
    // A valid 70 KiB document: its copy stops at 64 KiB, so it is no whole
    // document any more.
    std::string big = R"({"pad":")" + std::string(70 * 1024, 'x') + R"("})";
    // The document is 71690 bytes long, 8 before the padding and 2 after it. A copy of 65536 bytes
    // ends among the x's, with the string and the object still open.
    auto copy = vur_json_copy(big.data(), big.size());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->size(), kVurJsonErrorMaxCopy);
    // The text argument may be null when only the verdict is wanted.
    EXPECT_FALSE(vur_json_error_document(big.data(), big.size(), nullptr));
    // An empty block gives no copy at all, not an empty string.
    EXPECT_FALSE(vur_json_copy(big.data(), 0));
}

TEST(Origin, Table)
{
    struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"https://nas.local/a.mp4", "https://nas.local:443/b.mp4?x=1", true},
        {"https://nas.local/a.mp4", "https://nas.local:8443/a.mp4", false},
        {"http://nas.local/a.mp4", "https://nas.local/a.mp4", false},
        {"http://nas.local:443/a", "https://nas.local:443/a", false},
        {"https://LOCALHOST:8443/a", "https://localhost:8443/b", true},
        {"HTTPS://user:pw@localhost:8443/a", "https://localhost:8443/", true},
        {"https://[::1]:8443/a", "https://[::1]:8443/b", true},
        {"https://[::1]:8443/a", "https://127.0.0.1:8443/b", false},
        {"https://[::1]/a", "https://[0:0::1]/a", false},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?token=x", true},
        {"ftp://nas.local/a", "ftp://nas.local/a", false},
        {"https:///a", "https:///a", false},
        {"https://host:99999/a", "https://host:99999/a", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vur_http_same_origin(c.a, c.b), c.same) << c.a << " / " << c.b;
    // The host is stored in lower case and without its brackets, and the port is filled in from
    // the scheme.
    auto o = vur_http_origin_of("https://[FE80::1]/x");
    // Must hold before o is dereferenced in the next checks.
    ASSERT_TRUE(o);
    EXPECT_EQ(o->host, "fe80::1");
    EXPECT_EQ(o->port, 443u);
}

} // namespace
