// Query fields of the control API (see httpsrv_query.h).
#include "httpsrv_query.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits a query at "&" and "=", decodes the percent escapes and looks up single fields as text or
// int32. Every lookup splits and decodes the whole query again, so a fault in one field makes the
// lookup of any other fail too. Splitting comes before decoding, which lets "%26" stand for an "&"
// inside a value.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes [s, e) into out; false for a bad escape, a control character or a
// result of QVCH_QVAL_MAX bytes or more.
bool decode(const char *s, const char *e, std::string *out) {
  out->clear();
  while (s < e) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '%') {
      // The escape must end within this part; otherwise "%4" before an "&" would read into the
      // next field.
      if (e - s < 3) return false;
      int hi = hexval(s[1]), lo = hexval(s[2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<unsigned char>(hi * 16 + lo);
      s += 3;
    } else {
      ++s;
    }
    // Tested after decoding, so "%00" is refused as well and a value holds no inner zero that
    // would cut it short as a C string.
    if (c < 0x20 || c == 0x7f) return false;
    out->push_back(static_cast<char>(c));
    if (out->size() >= QVCH_QVAL_MAX) return false;
  }
  return true;
}

struct Field {
  std::string name, value;
};

// Splits and decodes the whole query; false when it is refused.
bool split(const char *query, std::vector<Field> *fields) {
  if (query == nullptr) return true;
  const char *p = query;
  const char *end = p + std::strlen(p);
  // p may equal end after a final "&" or for an empty query; the part is then empty and skipped.
  while (p <= end) {
    const char *amp = static_cast<const char *>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    const char *part_end = amp ? amp : end;
    if (part_end > p) {
      // Only the first "=" splits: "a=b=c" has the value "b=c". Without one the value is empty.
      const char *eq = static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(part_end - p)));
      Field f;
      if (!decode(p, eq ? eq : part_end, &f.name)) return false;
      if (eq && !decode(eq + 1, part_end, &f.value)) return false;
      // Decoded names are compared, so "a=1&%61=2" is refused as a duplicate.
      for (const Field &g : *fields)
        if (g.name == f.name) return false;
      fields->push_back(std::move(f));
    }
    if (!amp) break;
    p = amp + 1;
  }
  return true;
}

}  // namespace

extern "C" {

int httpsrv_query_check(const char *query) {
  std::vector<Field> fields;
  return split(query, &fields) ? 0 : -1;
}

int httpsrv_parse_query_field(const char *query, const char *name, char *out) {
  out[0] = '\0';
  std::vector<Field> fields;
  if (!split(query, &fields)) return -1;
  for (const Field &f : fields) {
    if (f.name != name) continue;
    if (f.value.empty()) return 0;
    // decode keeps values below QVCH_QVAL_MAX bytes, so text and final zero fit a buffer of that
    // size.
    std::memcpy(out, f.value.c_str(), f.value.size() + 1);
    return 1;
  }
  return 0;
}

int httpsrv_parse_int32(const char *text, int32_t *out) {
  const char *s = text;
  bool neg = *s == '-';
  if (neg) ++s;
  int64_t v = 0;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Ten digits cannot overflow the int64; leading zeros count, so eleven digits fail even for
    // the value 1.
    if (++digits > 10) return -1;
    v = v * 10 + (*s - '0');
  }
  if (digits == 0 || *s != '\0') return -1;
  // Negating before the range test lets -2147483648 pass while 2147483648 fails.
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return -1;
  *out = static_cast<int32_t>(v);
  return 0;
}

int httpsrv_parse_int32_query_field(const char *query, const char *name, int32_t *out) {
  char buf[QVCH_QVAL_MAX];
  int r = httpsrv_parse_query_field(query, name, buf);
  // For 0 and -1 *out stays untouched, which keeps a default set by the caller.
  if (r <= 0) return r;
  return httpsrv_parse_int32(buf, out) == 0 ? 1 : -1;
}

}  // extern "C"
