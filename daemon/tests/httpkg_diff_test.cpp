// The HTTP parser against http-parser (an independent implementation) on
// seeded requests of the grammar both share, and the differences outside it,
// one case each.
#include <gtest/gtest.h>
#include <http_parser.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "httpkg.h"

namespace {

std::string lowered(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What each parser makes of a request.
struct Result {
  bool ok = false;  // parsed without error and complete
  std::string method, uri, version, body;
  std::map<std::string, std::string> headers;  // lower-case name -> last value
  bool operator==(const Result &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Result &r) {
  os << "{ok " << r.ok << " " << r.method << " " << r.uri << " " << r.version << " [";
  for (const auto &[k, v] : r.headers) os << k << "=" << v << ";";
  return os << "] body '" << r.body << "'}";
}

// http-parser, driven through its callbacks.
class Oracle {
 public:
  static Result parse(const std::string &msg) {
    Oracle o;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &o;
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = [](http_parser *p, const char *at, size_t n) { return self(p).append(self(p).r_.uri, at, n); };
    s.on_header_field = [](http_parser *p, const char *at, size_t n) {
      Oracle &o = self(p);
      if (o.in_value_) o.flush();
      return o.append(o.field_, at, n);
    };
    s.on_header_value = [](http_parser *p, const char *at, size_t n) {
      Oracle &o = self(p);
      o.in_value_ = true;
      return o.append(o.value_, at, n);
    };
    s.on_headers_complete = [](http_parser *p) {
      Oracle &o = self(p);
      if (o.in_value_) o.flush();
      return 0;
    };
    s.on_body = [](http_parser *p, const char *at, size_t n) { return self(p).append(self(p).r_.body, at, n); };
    s.on_message_complete = [](http_parser *p) {
      self(p).complete_ = true;
      return 0;
    };
    size_t used = http_parser_execute(&parser, &s, msg.data(), msg.size());
    o.error_ = HTTP_PARSER_ERRNO(&parser);
    o.r_.ok = o.complete_ && o.error_ == HPE_OK && used == msg.size();
    o.r_.method = http_method_str(static_cast<http_method>(parser.method));
    o.r_.version = std::to_string(parser.http_major) + "." + std::to_string(parser.http_minor);
    return o.r_;
  }

  static http_errno error_of(const std::string &msg) {
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    http_parser_settings s;
    http_parser_settings_init(&s);
    http_parser_execute(&parser, &s, msg.data(), msg.size());
    return HTTP_PARSER_ERRNO(&parser);
  }

 private:
  static Oracle &self(http_parser *p) { return *static_cast<Oracle *>(p->data); }
  int append(std::string &to, const char *at, size_t n) {
    to.append(at, n);
    return 0;
  }
  void flush() {
    r_.headers[lowered(field_)] = value_;
    field_.clear();
    value_.clear();
    in_value_ = false;
  }
  Result r_;
  std::string field_, value_;
  bool in_value_ = false, complete_ = false;
  http_errno error_ = HPE_OK;
};

Result ours(const std::string &msg) {
  std::unique_ptr<httpkg_t, decltype(&httpkg_del)> pkg(httpkg_new(), httpkg_del);
  Result r;
  int rc = httpkg_parse(pkg.get(), msg.data(), static_cast<int>(msg.size()), nullptr, nullptr);
  r.ok = rc == 0 && httpkg_parse_be_done(pkg.get());
  auto s = [](const char *p) { return std::string(p ? p : ""); };
  r.method = s(httpkg_method(pkg.get()));
  r.uri = s(httpkg_uri(pkg.get()));
  r.version = s(httpkg_version(pkg.get()));
  if (httpkg_body(pkg.get())) r.body.assign(httpkg_body(pkg.get()), static_cast<size_t>(pkg->body_len));
  for (const httpkg_header_t *h = pkg->headers; h; h = h->next) r.headers[lowered(h->name)] = h->value;
  return r;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string request() {
    static const char *const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
    std::string m = std::string(kMethods[below(4)]) + " " + uri() + (below(2) ? " HTTP/1.0" : " HTTP/1.1") + "\r\n";
    int n = static_cast<int>(below(21));
    for (int i = 0; i < n; ++i) m += header_name() + ":" + std::string(below(3), ' ') + header_value() + "\r\n";
    std::string body;
    if (below(2)) {
      size_t len = below(200);
      for (size_t i = 0; i < len; ++i) body += static_cast<char>(rng_());
      m += (below(2) ? "Content-Length: " : "content-length:") + std::to_string(len) + "\r\n";
    }
    return m + "\r\n" + body;
  }

 private:
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string pick(const char *set, size_t n) {
    std::string s;
    size_t len = std::strlen(set);
    for (size_t i = 0; i < n; ++i) s += set[below(len)];
    return s;
  }

  std::string uri() {
    return "/" + pick("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/?&=%._-", below(80));
  }

  // Token names; a few repeat, so the last value per name is compared.
  std::string header_name() {
    static const char *const kRepeated[] = {"Host", "X-Rep", "accept"};
    if (below(5) == 0) return kRepeated[below(3)];
    return "X-" + pick("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~", 1 + below(20));
  }

  // Non-empty printable values that do not begin or end with a blank.
  std::string header_value() {
    std::string v;
    size_t n = 1 + below(100);
    while (v.size() < n) {
      char c = static_cast<char>(0x20 + below(0x5f));
      if (c == ' ' && (v.empty() || v.size() + 1 == n)) continue;
      v += c;
    }
    return v;
  }

  std::mt19937 rng_;
};

TEST(HttpAgainstHttpParser, SeededRequestsOfTheSharedGrammar) {
  Generator gen(90210);
  for (int i = 0; i < 2000; ++i) {
    const std::string msg = gen.request();
    SCOPED_TRACE("request " + std::to_string(i) + ":\n" + msg);
    const Result theirs = Oracle::parse(msg);
    ASSERT_TRUE(theirs.ok);
    ASSERT_EQ(ours(msg), theirs);
  }
}

// Where the two differ on purpose, measured on this machine (http-parser
// 2.9.4 as Debian builds it). Each case shows http-parser's answer beside ours.
TEST(HttpAgainstHttpParser, RecordedDifferences) {
  {  // http-parser accepts bare LF line ends
    const std::string m = "GET /a HTTP/1.1\nHost: h\n\n";
    EXPECT_TRUE(Oracle::parse(m).ok);
    EXPECT_FALSE(ours(m).ok);  // still waiting for a CR LF
  }
  {  // http-parser accepts "GET /" without a version
    const std::string m = "GET /\r\n\r\n";
    EXPECT_EQ(Oracle::error_of(m), HPE_OK);
    EXPECT_FALSE(ours(m).ok);
  }
  {  // http-parser joins folded header lines
    const std::string m = "GET / HTTP/1.1\r\nX-F: a\r\n b\r\n\r\n";
    const Result theirs = Oracle::parse(m), mine = ours(m);
    EXPECT_TRUE(theirs.ok);
    EXPECT_NE(theirs.headers.at("x-f"), "a");
    EXPECT_TRUE(mine.ok);
    EXPECT_EQ(mine.headers.at("x-f"), "a");  // the folded line has no ":" and is ignored
  }
  {  // http-parser decodes chunked bodies; we refuse Transfer-Encoding
    const std::string m = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    const Result theirs = Oracle::parse(m);
    EXPECT_TRUE(theirs.ok);
    EXPECT_EQ(theirs.body, "hello");
    EXPECT_FALSE(ours(m).ok);
  }
  {  // http-parser refuses unknown methods
    const std::string m = "FETCH / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(Oracle::error_of(m), HPE_INVALID_METHOD);
    EXPECT_TRUE(ours(m).ok);
    EXPECT_EQ(ours(m).method, "FETCH");
  }
  {  // http-parser refuses any second Content-Length, even an equal one
    const std::string m = "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(Oracle::error_of(m), HPE_UNEXPECTED_CONTENT_LENGTH);
    EXPECT_TRUE(ours(m).ok);
  }
  {  // http-parser keeps empty header values
    const std::string m = "GET / HTTP/1.1\r\nX-E:\r\n\r\n";
    EXPECT_EQ(Oracle::parse(m).headers.count("x-e"), 1u);
    EXPECT_EQ(ours(m).headers.count("x-e"), 0u);
  }
  {  // http-parser keeps the blank in "Host :"
    const std::string m = "GET / HTTP/1.1\r\nHost : h\r\n\r\n";
    const Result theirs = Oracle::parse(m);
    EXPECT_EQ(theirs.headers.count("host "), 1u);
    EXPECT_EQ(ours(m).headers.at("host"), "h");
  }
}

}  // namespace
