// HTTP message parser and builder: split invariance, a table of messages with
// the object each must give (every row is also parsed one byte at a time),
// allocation failures, and the builder and printer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "httpkg.h"

namespace {

using PkgPtr = std::unique_ptr<httpkg_t, decltype(&httpkg_del)>;

// The deleter is a plain function pointer, so it has to be handed over with each object. A
// unique_ptr does not call it for a null pointer, and it frees the object even when an ASSERT
// leaves the test early.
PkgPtr make_pkg() { return PkgPtr(httpkg_new(), httpkg_del); }

// Building a std::string from a null pointer is undefined, so null becomes a visible word. It also
// keeps an absent field apart from an empty one when two snapshots are compared.
std::string text(const char *s) { return s ? s : "(null)"; }

// What a caller can see of a parsed message.
struct Snapshot {
  std::string method, uri, scheme, version, reason;
  int type = 0, status = 0;
  // A vector rather than a map, so both the order of the list and a name stored twice would show
  // up as a difference.
  std::vector<std::pair<std::string, std::string>> headers;  // list order
  int64_t content_length = 0;
  std::string body;
  bool done = false;
  int error = 0;
  // Compares member by member, so a field added here takes part in the split tests without further
  // work, provided snapshot() fills it.
  bool operator==(const Snapshot &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Snapshot &s) {
  os << "{" << s.method << " " << s.uri << " " << s.scheme << "/" << s.version << " type " << s.type << " status "
     << s.status << " reason " << s.reason << " headers[";
  for (const auto &h : s.headers) os << h.first << "=" << h.second << ";";
  return os << "] cl " << s.content_length << " body '" << s.body << "' done " << s.done << " error " << s.error
            << "}";
}

// A body that went to a callback is not stored in the object, so the caller passes the collected
// text as cb_body and it takes precedence. Without it the body comes from the object, by body_len
// and not by strlen, because a body may hold NUL bytes.
Snapshot snapshot(const httpkg_t *pkg, const std::string *cb_body = nullptr) {
  Snapshot s;
  s.method = text(httpkg_method(pkg));
  s.uri = text(httpkg_uri(pkg));
  s.scheme = text(httpkg_scheme(pkg));
  s.version = text(httpkg_version(pkg));
  s.reason = text(httpkg_msg(pkg));
  s.type = httpkg_type(pkg);
  s.status = httpkg_status(pkg);
  for (const httpkg_header_t *h = pkg->headers; h; h = h->next) s.headers.emplace_back(h->name, h->value);
  s.content_length = httpkg_content_length(pkg);
  if (cb_body)
    s.body = *cb_body;
  else if (httpkg_body(pkg))
    s.body.assign(httpkg_body(pkg), static_cast<size_t>(pkg->body_len));
  s.done = httpkg_parse_be_done(pkg);
  s.error = httpkg_error(pkg);
  return s;
}

// The body may arrive in several calls, so each piece is appended. user must point to a
// std::string that outlives the parse.
void collect_body(httpkg_t *, const char *data, int len, void *user) {
  static_cast<std::string *>(user)->append(data, static_cast<size_t>(len));
}

// Feeds msg cut at the given positions (ascending) and returns the object.
Snapshot parse_cut(const std::string &msg, const std::vector<size_t> &cuts, bool with_callback = false) {
  PkgPtr pkg = make_pkg();
  std::string cb_body;
  size_t from = 0;
  // Sends the half-open range [from, to) and moves from along: a 10-byte message with cuts {3, 7}
  // goes in as 3, 4 and 3 bytes. A cut at 0 or at the end makes an empty piece, which the parser
  // has to accept. The return value is dropped, so pieces still follow after an error, and the
  // snapshot then shows whether the first reason was kept.
  auto feed = [&](size_t to) {
    httpkg_parse(pkg.get(), msg.data() + from, static_cast<int>(to - from), with_callback ? collect_body : nullptr,
                 &cb_body);
    from = to;
  };
  for (size_t c : cuts) feed(c);
  feed(msg.size());
  return snapshot(pkg.get(), with_callback ? &cb_body : nullptr);
}

Snapshot parse_whole(const std::string &msg) { return parse_cut(msg, {}); }

// The cuts 1 to size - 1, plus the final feed in parse_cut, give exactly one byte per call.
Snapshot parse_bytewise(const std::string &msg) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < msg.size(); ++i) cuts.push_back(i);
  return parse_cut(msg, cuts);
}

// Chosen to hold colons inside values, a lower-case content-length and a body, so that a cut can
// fall into each of these. The tests below rely on its six headers and on the five body bytes
// matching the stated length.
const std::string kRequest =
    "POST /qvc/connect/add?remote_peerid=P1 HTTP/1.1\r\n"
    "Host: 127.0.0.1:16880\r\n"
    "User-Agent: test/1.0\r\n"
    "Accept: */*\r\n"
    "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
    "content-length: 5\r\n"
    "X-Note: a: b\r\n"
    "\r\n"
    "hello";

// A request whose header line is exactly n bytes without its CR LF.
std::string with_header_line(size_t n) {
  std::string line = "X-Long: ";
  // The prefix takes 8 bytes, so n = 512 leaves 504 for the value. n must be at least 8, since the
  // subtraction is unsigned and would wrap.
  line += std::string(n - line.size(), 'v');
  return "GET / HTTP/1.1\r\n" + line + "\r\n\r\n";
}

std::string with_first_line(size_t n) {
  std::string head = "GET /", tail = " HTTP/1.1";
  // The fixed parts take 5 and 9 bytes, so n = 512 puts 498 'u' into the URI; n must not be below
  // 14.
  return head + std::string(n - head.size() - tail.size(), 'u') + tail + "\r\n\r\n";
}

TEST(HttpParse, SplitInvariance) {
  // The uncut parse is the reference for the rest of the test. It is checked on its own first,
  // because two parses that fail in the same way would compare equal as well.
  const Snapshot whole = parse_whole(kRequest);
  ASSERT_TRUE(whole.done);
  ASSERT_EQ(whole.error, 0);
  EXPECT_EQ(whole.headers.size(), 6u);
  EXPECT_EQ(whole.body, "hello");
  EXPECT_EQ(parse_bytewise(kRequest), whole);
  for (size_t i = 0; i <= kRequest.size(); ++i) ASSERT_EQ(parse_cut(kRequest, {i}), whole) << "cut at " << i;
  // The fixed seed makes a failing pair of cuts come up again in the next run.
  std::mt19937 rng(1234);
  for (int n = 0; n < 1000; ++n) {
    size_t a = rng() % (kRequest.size() + 1), b = rng() % (kRequest.size() + 1);
    // parse_cut needs ascending cuts; with the larger one first, the length of the second piece
    // would be negative.
    if (a > b) std::swap(a, b);
    ASSERT_EQ(parse_cut(kRequest, {a, b}), whole) << "cuts at " << a << ", " << b;
  }

  // A 512-byte header line, cut after its CR, after its LF, and everywhere else.
  const std::string long_line = with_header_line(HTTPKG_MAX_LINE);
  const Snapshot lw = parse_whole(long_line);
  ASSERT_TRUE(lw.done);
  ASSERT_EQ(lw.error, 0);
  // The first blank-line sequence starts at the CR that ends the header line: 16 bytes of first
  // line plus 512 give offset 528. A cut at cr + 1 therefore falls between that CR and its LF,
  // when the line is already at its full length.
  const size_t cr = long_line.find("\r\n\r\n");
  EXPECT_EQ(parse_cut(long_line, {cr + 1}), lw);
  for (size_t i = 0; i <= long_line.size(); ++i) ASSERT_EQ(parse_cut(long_line, {i}), lw) << "cut at " << i;
  EXPECT_EQ(parse_bytewise(long_line), lw);
}

// A limit crossed by the same byte must give the same reason whatever the cuts:
// messages that end near both the line and the head limit, and lone CRs.
TEST(HttpParse, SplitInvarianceAtLimits) {
  std::vector<std::string> msgs = {
      with_header_line(HTTPKG_MAX_LINE + 1),
      "GET / HTTP/1.1\r\nA: " + std::string(505, 'x') + "\r\r\r\n\r\n",  // CRs inside a line are content
      "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
      "\r\r\n\r\nGET / HTTP/1.1\r\n\r\n",
  };
  for (const std::string &m : msgs) {
    // Nothing is asserted about the result itself, only that each cut reproduces it, error code
    // included.
    const Snapshot w = parse_whole(m);
    for (size_t i = 0; i <= m.size(); ++i) ASSERT_EQ(parse_cut(m, {i}), w) << "cut at " << i;
  }
  // Head limits around 528 put the head limit and the line limit on the same
  // byte of the header line (16 bytes of first line, then 512 line bytes).
  for (int head_limit : {20, 40, 526, 527, 528, 529, 530}) {
    // The header line has 3 + 520 = 523 bytes, over the line limit, and the head is longer than
    // each head limit tried. Some error is thus certain, and the question is only whether the cut
    // changes which one.
    const std::string m = "GET / HTTP/1.1\r\nX: " + std::string(520, 'y') + "\r\n\r\n";
    auto run = [&](const std::vector<size_t> &cuts) {
      PkgPtr pkg = make_pkg();
      // The limits have to be in place before the first byte is fed. A -1 selects the default for
      // that limit, so only the head limit varies here.
      httpkg_set_limits(pkg.get(), -1, head_limit, -1);
      size_t from = 0;
      std::vector<size_t> all = cuts;
      // The end of the message is added as the last cut, so an empty list means one call with the
      // whole text.
      all.push_back(m.size());
      for (size_t c : all) {
        httpkg_parse(pkg.get(), m.data() + from, static_cast<int>(c - from), nullptr, nullptr);
        from = c;
      }
      return httpkg_error(pkg.get());
    };
    const int whole = run({});
    EXPECT_NE(whole, 0);
    for (size_t i = 0; i <= m.size(); ++i) ASSERT_EQ(run({i}), whole) << "limit " << head_limit << " cut " << i;
  }
}

// One message and what it must give. An error of 0 together with done false describes a message
// that is acceptable so far but still waits for input.
struct ParseCase {
  const char *name;
  std::string msg;
  int error;  // expected httpkg_error
  bool done;
  std::function<void(const httpkg_t *)> check;  // may be empty
};

// A literal with its NUL bytes (without the final one).
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N counts the terminating NUL, hence N - 1. The usual constructor from a pointer would stop at
  // the first NUL and turn "GET /a\0b" into "GET /a".
  return std::string(s, N - 1);
}

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::string headers(int n) {
  std::string h;
  // The names H0, H1 and so on differ on purpose: a repeated name replaces the earlier value, so
  // equal names would never reach the limit on the number of headers.
  for (int i = 0; i < n; ++i) h += "H" + std::to_string(i) + ": v\r\n";
  return h;
}

// A request whose head (first byte to the end of the empty line) is n bytes.
std::string head_of(size_t n) {
  // Filler headers are added until at most 400 bytes remain besides the empty line. Each takes its
  // name from the current size, which grows, so no name repeats. For n = 8192 that makes 20
  // fillers and 7792 bytes, which stays below both the line limit and the limit of 32 headers, so
  // that only the head size is tested.
  std::string m = "GET / HTTP/1.1\r\n";
  while (n - m.size() - 2 > 400) m += "X" + std::to_string(m.size()) + ": " + std::string(380, 'p') + "\r\n";
  // With n = 8192 and 7792 bytes written, rest is 398: 3 bytes of name, 393 of 'q' and the CR LF.
  // The empty line then brings the total to 8192.
  size_t rest = n - m.size() - 2;  // one more header line of exactly rest bytes
  std::string line = "Y: ";
  m += line + std::string(rest - line.size() - 2, 'q') + "\r\n";
  return m + "\r\n";
}

// Built at the first call and shared afterwards. The limit rows come in pairs, the last value that
// passes beside the first that fails: 512 and 513 bytes of line, 32 and 33 headers, 8192 and 8193
// bytes of head, 65536 and 65537 bytes of body. The 4097 empty lines make 8194 bytes, so they
// exceed the head limit before a first line is seen.
const std::vector<ParseCase> &parse_cases() {
  static const std::vector<ParseCase> table = {
      // The Part's edge cases.
      {"512-byte first line", with_first_line(512), 0, true, nullptr},
      {"513-byte first line", with_first_line(513), HTTPKG_ERR_LINE, false, nullptr},
      {"512-byte header line", with_header_line(512), 0, true,
       [](const httpkg_t *p) { EXPECT_EQ(std::string(httpkg_header(p, "x-long")).size(), 512u - 8); }},
      {"513-byte header line", with_header_line(513), HTTPKG_ERR_LINE, false, nullptr},
      {"no Content-Length: complete at the empty line", "GET /a HTTP/1.0\r\nHost: h\r\n\r\n", 0, true,
       [](const httpkg_t *p) {
         EXPECT_STREQ(httpkg_version(p), "1.0");
         EXPECT_EQ(httpkg_content_length(p), 0);
         EXPECT_EQ(httpkg_body(p), nullptr);
       }},
      {"repeated header: the second value", "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", 0, true,
       [](const httpkg_t *p) {
         EXPECT_STREQ(httpkg_header(p, "X-A"), "2");
         EXPECT_EQ(p->headers->next, nullptr);  // one header
       }},
      {"response", "HTTP/1.1 404 Not Found\r\n\r\n", 0, true,
       [](const httpkg_t *p) {
         EXPECT_EQ(httpkg_type(p), HTTPKG_TYPE_RESPONSE);
         EXPECT_STREQ(httpkg_scheme(p), "HTTP");
         EXPECT_STREQ(httpkg_version(p), "1.1");
         EXPECT_EQ(httpkg_status(p), 404);
         EXPECT_STREQ(httpkg_msg(p), "Not Found");
         // The fields that belong to a request stay null in a response, and the request row below
         // checks the reverse with a status of -1 and a null reason.
         EXPECT_EQ(httpkg_method(p), nullptr);
         EXPECT_EQ(httpkg_uri(p), nullptr);
       }},
      {"response with a body", "http/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, true,
       [](const httpkg_t *p) {
         EXPECT_EQ(httpkg_status(p), 200);
         EXPECT_STREQ(httpkg_body(p), "ok");
       }},
      {"request accessors", "GET /x?y=1 HTTP/1.1\r\n\r\n", 0, true,
       [](const httpkg_t *p) {
         EXPECT_EQ(httpkg_type(p), HTTPKG_TYPE_REQUEST);
         EXPECT_STREQ(httpkg_method(p), "GET");
         EXPECT_STREQ(httpkg_uri(p), "/x?y=1");
         EXPECT_EQ(httpkg_status(p), -1);
         EXPECT_EQ(httpkg_msg(p), nullptr);
       }},
      {"an empty field is null", "GET  / HTTP/1.1\r\n\r\n", 0, true,
       [](const httpkg_t *p) {
         EXPECT_STREQ(httpkg_method(p), "GET");
         // Two blanks in a row enclose an empty field, so the URI is missing rather than "/", and
         // the message is still accepted.
         EXPECT_EQ(httpkg_uri(p), nullptr);
       }},
      // Header names match whole; empty names and values are ignored.
      {"Hostname is not Host", "GET / HTTP/1.1\r\nHostname: a\r\n\r\n", 0, true,
       [](const httpkg_t *p) {
         EXPECT_EQ(httpkg_header(p, "Host"), nullptr);
         EXPECT_STREQ(httpkg_header(p, "hostname"), "a");
         // Together with the first check this covers both directions: neither a prefix of the
         // stored name nor a longer name that begins with it may match.
         EXPECT_EQ(httpkg_header(p, "Hostnames"), nullptr);
       }},
      {"empty values and names are ignored", "GET / HTTP/1.1\r\nX-E:\r\nX-F:   \r\n: v\r\n  : w\r\nno colon\r\n\r\n",
       0, true, [](const httpkg_t *p) { EXPECT_EQ(p->headers, nullptr); }},
      {"blanks at the end of a name are dropped", "GET / HTTP/1.1\r\nHost \t: a\r\n\r\n", 0, true,
       [](const httpkg_t *p) {
         EXPECT_STREQ(httpkg_header(p, "Host"), "a");
         EXPECT_STREQ(p->headers->name, "Host");
       }},
      {"value keeps later colons and blanks", "GET / HTTP/1.1\r\nX:  a: b \r\n\r\n", 0, true,
       [](const httpkg_t *p) { EXPECT_STREQ(httpkg_header(p, "x"), "a: b "); }},
      // Body bytes are taken exactly.
      {"body followed by EXTRA keeps 5 bytes", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 0, true,
       [](const httpkg_t *p) {
         EXPECT_EQ(p->body_len, 5);
         EXPECT_STREQ(httpkg_body(p), "hello");
       }},
      {"Content-Length 0 completes at the empty line", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET / HTTP/1.1",
       0, true, [](const httpkg_t *p) { EXPECT_EQ(httpkg_body(p), nullptr); }},
      {"body not yet complete", "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello", 0, false,
       [](const httpkg_t *p) { EXPECT_EQ(p->body_len, 5); }},
      {"binary body", bytes("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\0\r\n\0"), 0, true,
       [](const httpkg_t *p) { EXPECT_EQ(std::string(httpkg_body(p), 4), std::string("\0\r\n\0", 4)); }},
      // Limits.
      {"32 headers pass", "GET / HTTP/1.1\r\n" + headers(32) + "\r\n", 0, true, nullptr},
      {"33 headers", "GET / HTTP/1.1\r\n" + headers(33) + "\r\n", HTTPKG_ERR_HEADERS, false, nullptr},
      {"head of 8192 bytes", head_of(8192), 0, true, nullptr},
      {"head of 8193 bytes", head_of(8193), HTTPKG_ERR_HEADERS, false, nullptr},
      {"empty lines before the first line count", repeat("\r\n", 4097) + "GET / HTTP/1.1\r\n\r\n", HTTPKG_ERR_HEADERS,
       false, nullptr},
      {"Content-Length 5x", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", HTTPKG_ERR_LENGTH, false, nullptr},
      {"Content-Length of 20 digits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       HTTPKG_ERR_LENGTH, false, nullptr},
      {"Content-Length negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HTTPKG_ERR_LENGTH, false, nullptr},
      {"Content-Length with a tab first", "POST / HTTP/1.1\r\nContent-Length:\t5\r\n\r\nhello", HTTPKG_ERR_LENGTH,
       false, nullptr},
      {"Content-Length with trailing blanks", "POST / HTTP/1.1\r\nContent-Length: 5 \t\r\n\r\nhello", 0, true,
       nullptr},
      {"two different Content-Lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       HTTPKG_ERR_LENGTH, false, nullptr},
      {"two equal Content-Lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", 0, true,
       nullptr},
      {"Content-Length 65536", "POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", 0, false,
       [](const httpkg_t *p) { EXPECT_EQ(httpkg_content_length(p), 65536); }},
      {"Content-Length 65537", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", HTTPKG_ERR_BODY, false, nullptr},
      {"Transfer-Encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       HTTPKG_ERR_TE, false, nullptr},
      {"Transfer-Encoding without a value", "POST / HTTP/1.1\r\ntransfer-encoding :\r\n\r\n", HTTPKG_ERR_TE, false,
       nullptr},
      // First lines.
      {"GARBAGE", "GARBAGE\r\n\r\n", HTTPKG_ERR_FIRST, false, nullptr},
      {"request line without a version", "GET /\r\n\r\n", HTTPKG_ERR_FIRST, false, nullptr},
      {"status above int", "HTTP/1.1 99999999999 Big\r\n\r\n", HTTPKG_ERR_FIRST, false, nullptr},
      {"NUL in the first line", bytes("GET /a\0b HTTP/1.1\r\n\r\n"), HTTPKG_ERR_FIRST, false, nullptr},
      {"NUL in a header is ignored", bytes("GET / HTTP/1.1\r\nA: x\0y\r\nB\0: z\r\nC: w\r\n\r\n"), 0, true,
       [](const httpkg_t *p) {
         EXPECT_EQ(httpkg_header(p, "A"), nullptr);
         EXPECT_EQ(httpkg_header(p, "B"), nullptr);
         // Only the two headers with a NUL are dropped; the one after them must still be read, so
         // the parser goes on rather than stopping with an error.
         EXPECT_STREQ(httpkg_header(p, "C"), "w");
       }},
      {"empty lines before the first line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0, true,
       [](const httpkg_t *p) { EXPECT_STREQ(httpkg_method(p), "GET"); }},
      {"a bare LF does not end a line", "GET / HTTP/1.1\nHost: a\n\n", 0, false,
       [](const httpkg_t *p) { EXPECT_EQ(httpkg_method(p), nullptr); }},
  };
  return table;
}

TEST(HttpParse, TableOfMessages) {
  for (const ParseCase &c : parse_cases()) {
    SCOPED_TRACE(c.name);
    PkgPtr pkg = make_pkg();
    int rc = httpkg_parse(pkg.get(), c.msg.data(), static_cast<int>(c.msg.size()), nullptr, nullptr);
    EXPECT_EQ(rc, c.error ? -1 : 0);
    EXPECT_EQ(httpkg_error(pkg.get()), c.error);
    // The expected value is a bool and promotes to 0 or 1, so an answer such as 2 for a complete
    // message would fail.
    EXPECT_EQ(httpkg_parse_be_done(pkg.get()), c.done);
    // Rows with nullptr hold an empty std::function, and calling one throws.
    if (c.check) c.check(pkg.get());
    // Rows that end in an error are compared too, so the fields left behind by a failed parse must
    // not depend on the cuts either.
    EXPECT_EQ(parse_bytewise(c.msg), snapshot(pkg.get()));
  }
}

// The body completes after its last byte, and not before.
TEST(HttpParse, CompletesAfterTheLastBodyByte) {
  const std::string msg = "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello";
  PkgPtr pkg = make_pkg();
  for (size_t i = 0; i < msg.size(); ++i) {
    // Asked before byte i is fed, so at this point i bytes have gone in. The last check in the
    // loop is made with one body byte still to come.
    EXPECT_FALSE(httpkg_parse_be_done(pkg.get())) << "after byte " << i;
    ASSERT_EQ(httpkg_parse(pkg.get(), &msg[i], 1, nullptr, nullptr), 0);
  }
  EXPECT_TRUE(httpkg_parse_be_done(pkg.get()));
  EXPECT_STREQ(httpkg_body(pkg.get()), "hello");
}

TEST(HttpParse, BodyCallbackSeesExactlyTheBody) {
  const std::string msg = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA";
  // The head takes 38 bytes, so cuts 39 to 42 fall inside the body: a cut at 40 separates "he"
  // from "llo", and the callback's text must still join up. A cut at 43 puts EXTRA into a piece of
  // its own, none of which may reach the callback.
  for (size_t cut = 0; cut <= msg.size(); ++cut) {
    const Snapshot s = parse_cut(msg, {cut}, true);
    ASSERT_EQ(s.body, "hello") << "cut at " << cut;
    ASSERT_TRUE(s.done);
  }
  PkgPtr pkg = make_pkg();
  std::string seen;
  ASSERT_EQ(httpkg_parse(pkg.get(), msg.data(), static_cast<int>(msg.size()), collect_body, &seen), 0);
  EXPECT_EQ(seen, "hello");
  EXPECT_EQ(httpkg_body(pkg.get()), nullptr);  // not stored
  EXPECT_EQ(pkg->body_len, 5);
}

TEST(HttpParse, StickyErrorsAndLaterPieces) {
  PkgPtr pkg = make_pkg();
  const std::string bad = "GARBAGE\r\n", good = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(httpkg_parse(pkg.get(), bad.data(), static_cast<int>(bad.size()), nullptr, nullptr), -1);
  // This text would parse by itself, as it does below after the clear; here it must fail with the
  // reason of the first error unchanged.
  EXPECT_EQ(httpkg_parse(pkg.get(), good.data(), static_cast<int>(good.size()), nullptr, nullptr), -1);
  EXPECT_EQ(httpkg_error(pkg.get()), HTTPKG_ERR_FIRST);
  EXPECT_EQ(httpkg_method(pkg.get()), nullptr);
  httpkg_clear(pkg.get());  // the object is ready for the next message
  EXPECT_EQ(httpkg_error(pkg.get()), 0);
  EXPECT_EQ(httpkg_parse(pkg.get(), good.data(), static_cast<int>(good.size()), nullptr, nullptr), 0);
  EXPECT_STREQ(httpkg_method(pkg.get()), "GET");

  // A piece after completion changes nothing.
  const Snapshot before = snapshot(pkg.get());
  const std::string more = "POST /other HTTP/1.1\r\nX: y\r\n\r\n";
  EXPECT_EQ(httpkg_parse(pkg.get(), more.data(), static_cast<int>(more.size()), nullptr, nullptr), 0);
  EXPECT_EQ(snapshot(pkg.get()), before);

  // Bad arguments.
  EXPECT_EQ(httpkg_parse(nullptr, good.data(), 1, nullptr, nullptr), -1);
  PkgPtr other = make_pkg();
  EXPECT_EQ(httpkg_parse(other.get(), nullptr, 3, nullptr, nullptr), -1);
  EXPECT_EQ(httpkg_parse(other.get(), good.data(), -1, nullptr, nullptr), -1);
  // No bytes at a null address are a valid empty piece. The same object has just refused two
  // calls, so this also shows that a bad argument does not leave a lasting error.
  EXPECT_EQ(httpkg_parse(other.get(), nullptr, 0, nullptr, nullptr), 0);
}

TEST(HttpParse, LimitsCanBeSet) {
  PkgPtr pkg = make_pkg();
  // In order: the number of headers, the bytes of the head, the bytes of the body.
  httpkg_set_limits(pkg.get(), 2, 100, 1024);
  std::string m = "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n";
  // The head is only 41 bytes, under the limit of 100, so the announced length of 1025 against
  // 1024 is what fails. No body byte has to arrive for that.
  EXPECT_EQ(httpkg_parse(pkg.get(), m.data(), static_cast<int>(m.size()), nullptr, nullptr), -1);
  EXPECT_EQ(httpkg_error(pkg.get()), HTTPKG_ERR_BODY);
  httpkg_clear(pkg.get());  // keeps the limits
  // Three headers of 7 bytes make a head of 39 bytes. Since too many headers and too long a head
  // share one error code, the size has to stay under 100 for this to test the count of 3 against
  // 2.
  m = "GET / HTTP/1.1\r\n" + headers(3) + "\r\n";
  EXPECT_EQ(httpkg_parse(pkg.get(), m.data(), static_cast<int>(m.size()), nullptr, nullptr), -1);
  EXPECT_EQ(httpkg_error(pkg.get()), HTTPKG_ERR_HEADERS);
  httpkg_clear(pkg.get());
  httpkg_set_limits(pkg.get(), -1, -1, -1);  // defaults again
  EXPECT_EQ(httpkg_parse(pkg.get(), m.data(), static_cast<int>(m.size()), nullptr, nullptr), 0);
}

TEST(HttpParse, NullObject) {
  EXPECT_EQ(httpkg_type(nullptr), 2);
  EXPECT_EQ(httpkg_status(nullptr), -1);
  EXPECT_EQ(httpkg_method(nullptr), nullptr);
  EXPECT_EQ(httpkg_header(nullptr, "Host"), nullptr);
  EXPECT_EQ(httpkg_parse_be_done(nullptr), 0);
  EXPECT_EQ(httpkg_set_header(nullptr, "A", "1"), -1);
  EXPECT_EQ(httpkg_head_size(nullptr), 0);
  // These two calls return nothing to compare; they pass if they do not crash.
  httpkg_clear(nullptr);
  httpkg_del(nullptr);
}

TEST(HttpHelpers, Numbers) {
  EXPECT_EQ(xstr2int("404 x"), 404);
  // Text without leading digits gives 0, the same as a real zero, while a number one above the
  // largest int gives -1. A caller that must tell "no number" from 0 has to look at the text
  // itself.
  EXPECT_EQ(xstr2int("x"), 0);
  EXPECT_EQ(xstr2int("2147483647"), 2147483647);
  EXPECT_EQ(xstr2int("2147483648"), -1);
  EXPECT_EQ(xstr2int64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(xstr2int64("9223372036854775808"), -1);
  EXPECT_EQ(xstr2int64(nullptr), 0);
  const char s[] = "ab/cd";
  char *out = nullptr;
  // The result points just behind the separator found at s + 2, and out receives an allocated copy
  // of what stood before it, to be released with hp_free.
  EXPECT_EQ(xfindbychr(s, s + 5, '/', &out), s + 3);
  EXPECT_STREQ(out, "ab");
  hp_free(out);
  // The end of the range is exclusive, so the '/' at s + 2 is out of reach. out still holds the
  // freed address from above, and the next check proves that a failed search overwrites it with
  // null.
  EXPECT_EQ(xfindbychr(s, s + 2, '/', &out), nullptr);  // not within the range
  EXPECT_EQ(out, nullptr);
  // A separator of 0 takes everything up to the end of the range and returns that end.
  EXPECT_EQ(xfindbychr(s, s + 5, 0, &out), s + 5);
  EXPECT_STREQ(out, "ab/cd");
  hp_free(out);
  EXPECT_EQ(xstrndup("abc", 0), nullptr);
  EXPECT_EQ(xstrdup(nullptr), nullptr);
}

// Allocation hooks that fail the Nth allocation and track what is live.
struct FailingAllocator {
  // The hooks are plain functions without a user argument, so their state has to be static.
  static inline int countdown = -1;  // allocations left before one fails; -1: never
  static inline int count = 0;
  static inline std::set<void *> *live = nullptr;
  // With countdown 2, two requests succeed and the third fails. The counter then stays at 0, so
  // all later requests fail as well until run() resets it. count includes the refused ones.
  static bool take() {
    ++count;
    if (countdown == 0) return false;
    if (countdown > 0) --countdown;
    return true;
  }
  static void *on_malloc(size_t n) {
    if (!take()) return nullptr;
    void *p = std::malloc(n);
    live->insert(p);
    return p;
  }
  static void *on_calloc(size_t n, size_t size) {
    if (!take()) return nullptr;
    void *p = std::calloc(n, size);
    live->insert(p);
    return p;
  }
  static void *on_realloc(void *old, size_t n) {
    // A refused or failed realloc leaves the old block valid and still owned by the caller, so
    // live changes only on success.
    if (!take()) return nullptr;
    void *p = std::realloc(old, n);
    if (p) {
      live->erase(old);
      live->insert(p);
    }
    return p;
  }
  static void on_free(void *p) {
    if (p) {
      // Erasing must find exactly one entry, which catches a second free of the same block as well
      // as a pointer that did not come from these hooks.
      EXPECT_EQ(live->erase(p), 1u) << "freed an unknown block";
    }
    std::free(p);
  }
};

class HttpAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the hooks, since each of them uses live as soon as it is called.
    FailingAllocator::live = &live_;
    __hp_hook_malloc = FailingAllocator::on_malloc;
    __hp_hook_calloc = FailingAllocator::on_calloc;
    __hp_hook_realloc = FailingAllocator::on_realloc;
    __hp_hook_free = FailingAllocator::on_free;
  }
  void TearDown() override {
    // The hooks are global to the process. They are removed before live is, and before live_ is
    // destroyed, so that later tests do not reach a dead set.
    __hp_hook_malloc = nullptr;
    __hp_hook_calloc = nullptr;
    __hp_hook_realloc = nullptr;
    __hp_hook_free = nullptr;
    FailingAllocator::live = nullptr;
  }
  // Runs fn with the Nth allocation failing; returns how many it asked for.
  int run(int fail_at, const std::function<void()> &fn) {
    // Expects fn to release all it allocates before it returns, because the leak check follows
    // directly. The set's own nodes do not pass through the hooks and are not counted.
    FailingAllocator::countdown = fail_at;
    FailingAllocator::count = 0;
    fn();
    FailingAllocator::countdown = -1;
    EXPECT_TRUE(live_.empty()) << live_.size() << " blocks leaked with allocation " << fail_at << " failing";
    return FailingAllocator::count;
  }
  std::set<void *> live_;
};

TEST_F(HttpAllocation, ParseSurvivesEveryFailure) {
  auto parse = [](size_t piece) {
    httpkg_t *pkg = httpkg_new();
    // A null object is a permitted outcome when the first allocations fail.
    if (pkg == nullptr) return;
    int last = 0;
    for (size_t at = 0; at < kRequest.size(); at += piece) {
      int n = static_cast<int>(std::min(piece, kRequest.size() - at));
      last = httpkg_parse(pkg, kRequest.data() + at, n, nullptr, nullptr);
      EXPECT_TRUE(last == 0 || last == -1);
    }
    // Looking at the last result is enough: an error is sticky, so a failure in an earlier piece
    // makes each later call return -1 too.
    if (last == -1) {
      EXPECT_EQ(httpkg_error(pkg), HTTPKG_ERR_NOMEM);
    } else {  // nothing was dropped
      EXPECT_TRUE(httpkg_parse_be_done(pkg));
      EXPECT_STREQ(httpkg_header(pkg, "authorization"), "Basic YWRtaW46c2VjcmV0");
      EXPECT_STREQ(httpkg_body(pkg), "hello");
    }
    httpkg_del(pkg);
  };
  for (size_t piece : {kRequest.size(), size_t{1}}) {
    const int total = run(-1, [&] { parse(piece); });
    // If the hooks were not in use the count would be 0 and the loop below would test next to
    // nothing.
    ASSERT_GT(total, 5);
    // n = 0 refuses the first allocation and n = total - 1 the last one; n = total refuses none,
    // so the success branch is covered again.
    for (int n = 0; n <= total; ++n) run(n, [&] { parse(piece); });
  }
}

TEST_F(HttpAllocation, BuilderSurvivesEveryFailure) {
  auto build = [] {
    httpkg_t *pkg = httpkg_new();
    if (pkg == nullptr) return;
    bool ok = httpkg_set_resp_line(pkg, 200, "OK") == 0;
    // The call stands before "&& ok", so each setter runs even after an earlier one has failed.
    // The object is then printed with whatever fields it got.
    ok = httpkg_set_scheme(pkg, "HTTP", "1.1") == 0 && ok;
    ok = httpkg_set_header(pkg, "Server", "qvch") == 0 && ok;
    ok = httpkg_set_header(pkg, "server", "qvch2") == 0 && ok;
    ok = httpkg_set_header_by_fmt(pkg, "Content-Length", "%d", 2) == 0 && ok;
    ok = httpkg_set_body(pkg, "{}", 2) == 0 && ok;
    std::string out(static_cast<size_t>(httpkg_size(pkg)), '\0');
    // Size and print have to agree for a half-built object too: the buffer has exactly the
    // announced size, and the returned end must match it.
    EXPECT_EQ(httpkg_print(pkg, out.data()), out.data() + out.size());
    if (ok) {
      EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nServer: qvch2\r\n\r\n{}");
    }
    httpkg_del(pkg);
  };
  const int total = run(-1, build);
  for (int n = 0; n <= total; ++n) run(n, build);
}

TEST(HttpBuild, RequestPrintsExactly) {
  PkgPtr pkg = make_pkg();
  ASSERT_EQ(httpkg_set_req_line(pkg.get(), "GET", "/x"), 0);
  ASSERT_EQ(httpkg_set_header(pkg.get(), "A", "1"), 0);
  ASSERT_EQ(httpkg_set_header(pkg.get(), "B", "2"), 0);
  ASSERT_EQ(httpkg_set_header(pkg.get(), "a", "3"), 0);
  // A new name goes to the head of the list, so B comes before A. Setting "a" finds the existing A
  // and changes only its value; the position and the first spelling remain.
  const std::string expected = "GET /x HTTP/1.1\r\nB: 2\r\nA: 3\r\n\r\n";
  ASSERT_EQ(httpkg_head_size(pkg.get()), static_cast<int64_t>(expected.size()));
  // Eight guard bytes follow the 31 bytes of the head. A terminating NUL from the printer would
  // already overwrite the first of them.
  std::string out(expected.size() + 8, '#');
  char *end = httpkg_print_head(pkg.get(), out.data());
  EXPECT_EQ(end - out.data(), static_cast<long>(expected.size()));
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(out.substr(expected.size()), std::string(8, '#'));  // nothing past the head
}

TEST(HttpBuild, ResponseRoundTrip) {
  PkgPtr pkg = make_pkg();
  ASSERT_EQ(httpkg_set_resp_line(pkg.get(), 200, "OK"), 0);
  ASSERT_EQ(httpkg_set_header(pkg.get(), "Server", "qvch.httpsrv/2.0.1"), 0);
  ASSERT_EQ(httpkg_set_header(pkg.get(), "Connection", "close"), 0);
  // 11 is the length of the body set below, its newline included. The builder is given both
  // numbers separately, and the parse further down relies on them being equal.
  ASSERT_EQ(httpkg_set_header_by_fmt(pkg.get(), "Content-Length", "%d", 11), 0);
  ASSERT_EQ(httpkg_set_body(pkg.get(), "{\"code\":0}\n", 11), 0);
  std::string out(static_cast<size_t>(httpkg_size(pkg.get())), '\0');
  ASSERT_EQ(httpkg_print(pkg.get(), out.data()), out.data() + out.size());
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\nServer: qvch.httpsrv/2.0.1\r\n\r\n"
            "{\"code\":0}\n");

  PkgPtr back = make_pkg();
  ASSERT_EQ(httpkg_parse(back.get(), out.data(), static_cast<int>(out.size()), nullptr, nullptr), 0);
  ASSERT_TRUE(httpkg_parse_be_done(back.get()));
  EXPECT_EQ(httpkg_status(back.get()), 200);
  EXPECT_STREQ(httpkg_msg(back.get()), "OK");
  EXPECT_STREQ(httpkg_header(back.get(), "server"), "qvch.httpsrv/2.0.1");
  EXPECT_STREQ(httpkg_header(back.get(), "connection"), "close");
  EXPECT_STREQ(httpkg_body(back.get()), "{\"code\":0}\n");
  // Printed again, the parsed object lists its headers in the reverse order
  // (each new name goes to the head), with the same bytes otherwise.
  std::string again(static_cast<size_t>(httpkg_size(back.get())), '\0');
  httpkg_print(back.get(), again.data());
  EXPECT_EQ(again,
            "HTTP/1.1 200 OK\r\nServer: qvch.httpsrv/2.0.1\r\nConnection: close\r\nContent-Length: 11\r\n\r\n"
            "{\"code\":0}\n");
}

TEST(HttpBuild, RefusedTextsAndNullFields) {
  PkgPtr pkg = make_pkg();
  // Null fields print as "", except the scheme and version.
  std::string out(static_cast<size_t>(httpkg_head_size(pkg.get())), '\0');
  httpkg_print_head(pkg.get(), out.data());
  // An empty method and an empty URI leave their two separating blanks. In the response below, the
  // blank after the status likewise stays when there is no reason text.
  EXPECT_EQ(out, "  HTTP/1.1\r\n\r\n");
  ASSERT_EQ(httpkg_set_resp_line(pkg.get(), 500, nullptr), 0);
  out.assign(static_cast<size_t>(httpkg_head_size(pkg.get())), '\0');
  httpkg_print_head(pkg.get(), out.data());
  EXPECT_EQ(out, "HTTP/1.1 500 \r\n\r\n");

  // One good header is stored first, so the checks after the loop can show that the refused calls
  // neither changed it nor added another.
  ASSERT_EQ(httpkg_set_header(pkg.get(), "X-Ok", "v"), 0);
  // A CR or LF would end the line early: "1\r\nEvil: 2" would print as two headers. A colon or
  // blank in a name would make the printed line read back differently, and empty or null parts
  // leave no usable header.
  struct {
    const char *name, *value;
  } const refused[] = {{"X\r\nEvil", "1"}, {"X-A", "1\r\nEvil: 2"}, {"X-A", "1\n"}, {"X-A\r", "1"},
                       {"X:A", "1"},       {"X A", "1"},             {"X\tA", "1"}, {"", "1"},
                       {nullptr, "1"},     {"X-A", nullptr}};
  for (const auto &r : refused) {
    SCOPED_TRACE(std::string(r.name ? r.name : "(null)") + " / " + (r.value ? r.value : "(null)"));
    EXPECT_EQ(httpkg_set_header(pkg.get(), r.name, r.value), -1);
  }
  // The name exists already, so the new value must be checked before the old one is given up.
  EXPECT_EQ(httpkg_set_header(pkg.get(), "X-Ok", "a\rb"), -1);
  EXPECT_STREQ(httpkg_header(pkg.get(), "X-Ok"), "v");  // unchanged
  EXPECT_EQ(pkg->headers->next, nullptr);
  // The format string is harmless by itself; the line break appears only in the finished text, so
  // that is what has to be checked.
  EXPECT_EQ(httpkg_set_header_by_fmt(pkg.get(), "X-F", "%s", "a\r\nb"), -1);

  // A formatted value is cut at 255 characters.
  ASSERT_EQ(httpkg_set_header_by_fmt(pkg.get(), "X-Long", "%s", std::string(400, 'z').c_str()), 0);
  // The call above returned 0, so the cut from 400 to 255 characters is not reported to the
  // caller.
  EXPECT_EQ(std::string(httpkg_header(pkg.get(), "X-Long")).size(), 255u);
  out.assign(static_cast<size_t>(httpkg_head_size(pkg.get())), '\0');
  EXPECT_EQ(httpkg_print_head(pkg.get(), out.data()), out.data() + out.size());
}

}  // namespace
