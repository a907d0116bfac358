// Fuzz target: the HTTP parser on any bytes, whole against cut into pieces.
// Input: two 16-bit cut positions, a flags byte, then the message. Flags:
// bit 0, the cut run takes the body through the callback; bit 1, small limits
// for both runs. Any difference between the runs aborts; a complete message
// is also printed into a buffer of exactly httpkg_size bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "httpkg.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string text(const char *s) { return s ? std::string(s) + "|" : "(null)"; }

// Everything a caller can see, as one string.
std::string snapshot(const httpkg_t *pkg, const std::string *cb_body) {
  std::string s = text(httpkg_method(pkg)) + text(httpkg_uri(pkg)) + text(httpkg_scheme(pkg)) +
                  text(httpkg_version(pkg)) + text(httpkg_msg(pkg)) + std::to_string(httpkg_type(pkg)) + "|" +
                  std::to_string(httpkg_status(pkg)) + "|" + std::to_string(httpkg_content_length(pkg)) + "|" +
                  std::to_string(httpkg_parse_be_done(pkg)) + "|" + std::to_string(httpkg_error(pkg)) + "|";
  for (const httpkg_header_t *h = pkg->headers; h; h = h->next) s += text(h->name) + text(h->value);
  if (cb_body)
    s += "body:" + *cb_body;
  else if (httpkg_body(pkg))
    s += "body:" + std::string(httpkg_body(pkg), static_cast<size_t>(pkg->body_len));
  else
    s += "body:";
  return s;
}

void collect(httpkg_t *, const char *data, int len, void *user) {
  static_cast<std::string *>(user)->append(data, static_cast<size_t>(len));
}

std::string run(const char *msg, size_t n, const std::vector<size_t> &cuts, bool callback, bool small) {
  httpkg_t *pkg = httpkg_new();
  check(pkg != nullptr);
  if (small) httpkg_set_limits(pkg, 4, 256, 64);
  std::string cb_body;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(n);
  int last = 0;
  for (size_t to : ends) {
    last = httpkg_parse(pkg, msg + from, static_cast<int>(to - from), callback ? collect : nullptr, &cb_body);
    check(last == 0 || last == -1);
    from = to;
  }
  check((last == -1) == (httpkg_error(pkg) != 0));
  if (httpkg_parse_be_done(pkg) && !callback) {
    int64_t size = httpkg_size(pkg);
    check(size >= httpkg_head_size(pkg));
    std::vector<char> out(static_cast<size_t>(size));
    check(httpkg_print(pkg, out.data()) == out.data() + size);
  }
  std::string s = snapshot(pkg, callback ? &cb_body : nullptr);
  httpkg_del(pkg);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5 || size > (1u << 20)) return 0;
  const char *msg = reinterpret_cast<const char *>(data) + 5;
  size_t n = size - 5;
  size_t a = (data[0] | data[1] << 8) % (n + 1), b = (data[2] | data[3] << 8) % (n + 1);
  if (a > b) std::swap(a, b);
  bool callback = data[4] & 1, small = data[4] & 2;
  const std::string whole = run(msg, n, {}, false, small);
  // With the callback, the body compared is the bytes the callback was handed.
  check(run(msg, n, {a, b}, callback, small) == whole);
  if (n <= 300) {
    std::vector<size_t> every;
    for (size_t i = 1; i < n; ++i) every.push_back(i);
    check(run(msg, n, every, false, small) == whole);
  }
  return 0;
}
