// The yk_ text helpers: heap copies, bounded copies and comparisons, trimming
// and IPv4 text conversion. Heap results come from malloc: callers in other
// modules free them with free.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "yk_util.h"

namespace {

// Comparison of at most n characters shared by the two compare functions:
// stops at the first difference or where both texts end; the order of two
// different characters is that of their bytes taken as signed 8-bit values.
template <typename Equal>
int compare_n(const char *a, const char *b, int n, Equal equal) {
  if (!a) return -1;
  if (!b) return 1;
  for (int i = 0; i < n; ++i) {
    const auto ca = (int8_t)a[i], cb = (int8_t)b[i];
    if (ca != cb && !equal(ca, cb)) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;  // both end here
  }
  return 0;
}

bool is_ascii_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

extern "C" char *yk_strndup(const char *src, int n) {
  if (!src || n <= 0) return nullptr;
  auto *p = static_cast<char *>(malloc((size_t)n + 1));
  if (!p) return nullptr;
  memcpy(p, src, (size_t)n);
  p[n] = '\0';
  return p;
}

extern "C" char *yk_strdup(const char *src) { return src ? yk_strndup(src, (int)strlen(src)) : nullptr; }

extern "C" void *yk_memdup(const void *src, int n) {
  if (!src || n <= 0) return nullptr;
  void *p = malloc((size_t)n);
  if (p) memcpy(p, src, (size_t)n);
  return p;
}

extern "C" char *yk_fmtdup(const char *fmt, ...) {
  if (!fmt) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  const int len = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (len < 0) return nullptr;
  auto *p = static_cast<char *>(malloc((size_t)len + 1));
  if (!p) return nullptr;
  va_start(ap, fmt);
  vsnprintf(p, (size_t)len + 1, fmt, ap);
  va_end(ap);
  return p;
}

extern "C" int yk_strcpy(char *dst, const char *src) {
  if (!dst || !src) return -1;
  strcpy(dst, src);  // the terminator too; the caller sizes dst
  return 0;
}

extern "C" char *yk_strncpy(char *dst, const char *src, int n) {
  if (!dst || !src) return dst;
  int i = 0;
  for (; i < n && src[i] != '\0'; ++i) dst[i] = src[i];
  if (i < n) dst[i] = '\0';  // no terminator when n characters were copied
  return dst;
}

extern "C" int yk_strncmp(const char *a, const char *b, int n) {
  return compare_n(a, b, n, [](int, int) { return false; });
}

extern "C" int yk_strncasecmp(const char *a, const char *b, int n) {
  // Upper and lower case of one ASCII letter differ by exactly 32.
  return compare_n(a, b, n, [](int ca, int cb) {
    return is_ascii_letter(ca) && is_ascii_letter(cb) && (ca - cb == 32 || cb - ca == 32);
  });
}

extern "C" int yk_strs_are_same(const char *a, const char *b) {
  const size_t la = a ? strlen(a) : 0, lb = b ? strlen(b) : 0;
  if (la != lb) return la > lb ? 1 : -1;
  if (la == 0) return 0;
  return yk_strncmp(a, b, (int)la);
}

extern "C" int yk_strstrip(char *buf, int *len, const char *chars) {
  if (!buf || !len || *len <= 0) return 0;
  const char *set = (chars && *chars) ? chars : " \t\n\v\f\r";
  // A NUL byte inside the len bytes is data, never a member of the set.
  auto strip = [set](char c) { return c != '\0' && strchr(set, c) != nullptr; };
  int begin = 0, end = *len;
  while (begin < end && strip(buf[begin])) ++begin;
  while (end > begin && strip(buf[end - 1])) --end;
  const int kept = end - begin;
  if (kept == 0) {
    buf[0] = '\0';
  } else if (begin > 0) {
    memmove(buf, buf + begin, (size_t)kept);
  }
  *len = kept;
  return 0;
}

extern "C" int yk_valid_ipv4str(const char *text) {
  if (!text) return 0;
  const size_t len = strlen(text);
  if (len < 7 || len > 15 || text[0] < '0' || text[0] > '9') return 0;
  int dots = 0, digits = 0, value = 0;
  for (size_t i = 0; i <= len; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > 255) return 0;  // also keeps the sum small
      ++digits;
    } else if (c == '.' || c == '\0') {
      if (digits == 0) return 0;  // empty part
      if (c == '.' && ++dots > 3) return 0;
      digits = 0;
      value = 0;
    } else {
      return 0;
    }
  }
  return dots == 3;
}

extern "C" int yk_ipv4n_to_str(uint32_t addr, char *buf) {
  if (!buf) return -1;
  uint8_t b[4];
  memcpy(b, &addr, 4);  // network order: the first byte in memory comes first
  return snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

extern "C" int yk_str_to_ipv4n(const char *text, uint32_t *addr) {
  if (!addr || !yk_valid_ipv4str(text)) return -1;
  uint8_t b[4];
  const char *p = text;
  for (uint8_t &part : b) {
    char *end;
    part = (uint8_t)strtoul(p, &end, 10);
    p = end + 1;  // past the dot (past the terminator only after the last part)
  }
  memcpy(addr, b, 4);
  return 0;
}
