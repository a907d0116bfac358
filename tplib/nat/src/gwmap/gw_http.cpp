// Bounded HTTP response reading for the gateway exchanges: the status line,
// the headers, a Content-Length or chunked body, or a body that ends with
// the connection.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "nat_internal.h"

namespace {

// The search is bounded by end, not by a terminator, and ignores case. A needle longer than the
// range gives null, because p + n <= end fails at once.
const char *find_ci(const char *hay, const char *end, const char *needle) {
  size_t n = strlen(needle);
  for (const char *p = hay; p + n <= end; ++p)
    if (strncasecmp(p, needle, n) == 0) return p;
  return nullptr;
}

// The value of header name (with its colon) in [h, e), or false.
bool header(const char *h, const char *e, const char *name, std::string *val) {
  const char *line = h;
  size_t n = strlen(name);
  while (line < e) {
    const char *nl = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(e - line)));
    if (!nl) nl = e;
    if (static_cast<size_t>(nl - line) > n && strncasecmp(line, name, n) == 0) {
      const char *v = line + n;
      while (v < nl && (*v == ' ' || *v == '\t')) ++v;
      const char *ve = nl;
      while (ve > v && (ve[-1] == '\r' || ve[-1] == ' ')) --ve;
      val->assign(v, static_cast<size_t>(ve - v));
      return true;
    }
    line = nl + 1;
  }
  return false;
}

}  // namespace

extern "C" int gw_http_response(const char *data, int len, int closed, int *status, char *body, int body_size,
                                int *body_len) {
  if (!data || len < 0) return -1;
  const char *end = data + len;
  const char *hend = find_ci(data, end, "\r\n\r\n");
  // Without the blank line after the headers nothing can be judged yet. Once the connection has
  // ended that line can no longer come, so the answer is malformed.
  if (!hend) return closed ? -1 : 0;
  // "HTTP/1." fills bytes 0 to 6, the minor version byte 7 and a blank byte 8, so the three status
  // digits are bytes 9 to 11.
  if (len < 12 || strncmp(data, "HTTP/1.", 7) != 0) return -1;
  int st = 0;
  for (int i = 9; i < 12; ++i) {
    if (!isdigit(static_cast<unsigned char>(data[i]))) return -1;
    st = st * 10 + (data[i] - '0');
  }
  const char *b = hend + 4;
  std::string v;
  std::string out;
  // The range ends at hend + 2, which keeps the line break of the last header and leaves the body
  // out. Chunked is tried first because it overrides Content-Length in HTTP.
  if (header(data, hend + 2, "Transfer-Encoding:", &v) && strncasecmp(v.c_str(), "chunked", 7) == 0) {
    const char *p = b;
    for (;;) {
      const char *nl = find_ci(p, end, "\r\n");
      if (!nl) return closed ? -1 : 0;
      char *e = nullptr;
      std::string sz(p, static_cast<size_t>(nl - p));
      unsigned long n = strtoul(sz.c_str(), &e, 16);
      if (e == sz.c_str()) return -1;
      // Checked before n + 2 is formed below, so that a huge size cannot wrap the sum.
      if (n > static_cast<unsigned long>(body_size)) return -1;
      p = nl + 2;
      // The zero chunk completes the body; trailer lines after it are not waited for.
      if (n == 0) break;
      // The 2 is the line break behind the chunk. For "5", CRLF, "hello", CRLF, "0", CRLF: n is 5,
      // 7 bytes must be there, and p moves on by 7 to the "0".
      if (static_cast<unsigned long>(end - p) < n + 2) return closed ? -1 : 0;
      out.append(p, n);
      if (out.size() > static_cast<size_t>(body_size)) return -1;
      p += n + 2;
    }
  } else if (header(data, hend + 2, "Content-Length:", &v)) {
    char *e = nullptr;
    unsigned long n = strtoul(v.c_str(), &e, 10);
    if (e == v.c_str() || n > static_cast<unsigned long>(body_size)) return -1;
    if (static_cast<unsigned long>(end - b) < n) return closed ? -1 : 0;
    out.assign(b, n);
  } else {
    // With neither header only the end of the connection marks the end of the body.
    if (!closed) return 0;
    if (end - b > body_size) return -1;
    out.assign(b, static_cast<size_t>(end - b));
  }
  if (out.size() > static_cast<size_t>(body_size)) return -1;
  // body, body_len and status are written only here, so they stay untouched when 0 or -1 is
  // returned.
  memcpy(body, out.data(), out.size());
  *body_len = static_cast<int>(out.size());
  *status = st;
  return 1;
}
