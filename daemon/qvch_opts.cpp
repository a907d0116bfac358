// Command-line options and server addresses (see qvch_opts.h).
#include "qvch_opts.h"

#include <cstdlib>
#include <cstring>

namespace {

// Highest port both readers accept. They test it after each digit, so the running number never
// gets past 65535 * 10 + 9 = 655359 and an int cannot overflow, however long the text is.
constexpr int kMaxPort = 65535;

// "%3A" or "%3a" at s.
bool is_encoded_colon(const char *s) { return s[0] == '%' && s[1] == '3' && (s[2] == 'A' || s[2] == 'a'); }

const char *find_encoded_colon(const char *s) {
  // The test for "%3A" stops at the first character that differs, so near the end of s it meets
  // the NUL and reads no further.
  for (; *s; ++s)
    if (is_encoded_colon(s)) return s;
  return nullptr;
}

// Leading decimal digits; -1 above 65535 (however many digits follow).
int read_port(const char *s) {
  // Stays 0 when s begins with no digit, so "h:" and "h:abc" both give port 0, and "44x" gives 44.
  int port = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    port = port * 10 + (*s - '0');
    if (port > kMaxPort) return -1;
  }
  return port;
}

// Copy of n bytes, or null for n == 0; false when memory ran out.
bool copy_host(const char *s, size_t n, char **out) {
  *out = nullptr;
  // An empty host counts as success: ":443" yields a null host and the caller goes on to set the
  // port.
  if (n == 0) return true;
  char *h = static_cast<char *>(std::malloc(n + 1));
  if (h == nullptr) return false;
  std::memcpy(h, s, n);
  h[n] = '\0';
  *out = h;
  return true;
}

// Blank or tab.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A whole decimal number: one or more digits and nothing else, at most 65535
// (leading zeros allowed). -1 otherwise.
int read_whole_port(const char *s, const char *end) {
  // Tested apart from the loop, which would otherwise run zero times for "h:" and return 0 as if
  // that port had been written.
  if (s == end) return -1;
  int port = 0;
  for (; s < end; ++s) {
    if (*s < '0' || *s > '9') return -1;
    port = port * 10 + (*s - '0');
    if (port > kMaxPort) return -1;
  }
  return port;
}

}  // namespace

extern "C" {

// Walks argv once and counts index down at each match, so with "-a x -a=y" index 0 gives "x" and
// index 1 gives "y".
const char *get_opt_arg(int argc, char *const argv[], const char *name, int index) {
  if (argv == nullptr || name == nullptr || *name == '\0' || index < 0) return nullptr;
  size_t nlen = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (a == nullptr || a[0] != '-') continue;
    const char *n = a[1] == '-' ? a + 2 : a + 1;
    // The character after the name must end it, or "port" would also match "--portal". n[nlen] is
    // within the string because the first nlen characters have just matched.
    if (std::strncmp(n, name, nlen) != 0 || (n[nlen] != '\0' && n[nlen] != '=')) continue;
    if (index-- > 0) continue;
    if (n[nlen] == '=') return n + nlen + 1;
    // Only this form refuses a leading dash: "--port -1" gives "", while "--port=-1" has already
    // returned "-1" above.
    if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') return argv[i + 1];
    return "";
  }
  return nullptr;
}

int qvch_parse_addr(const char *val, const char *def_host, int def_port, char **host, int *port) {
  *host = nullptr;
  if (val == nullptr || *val == '\0') {
    if (def_host && !copy_host(def_host, std::strlen(def_host), host)) return -1;
    *port = def_port;
    return 0;
  }
  const char *host_end;
  const char *port_text = nullptr;  // null: the default port
  const char *host_start = val;
  // Brackets are tried before the colon search because the literal itself holds colons:
  // "[::1]:446" gives host "::1" and port 446.
  if (val[0] == '[') {  // IPv6 literal
    host_start = val + 1;
    host_end = std::strchr(host_start, ']');
    if (host_end == nullptr) return -1;
    const char *after = host_end + 1;
    if (*after == ':')
      port_text = after + 1;
    else if (is_encoded_colon(after))
      port_text = after + 3;
    else if (*after != '\0')
      return -1;
  } else if (const char *colon = std::strchr(val, ':')) {
    host_end = colon;
    port_text = colon + 1;
  } else if (const char *enc = find_encoded_colon(val)) {
    host_end = enc;
    port_text = enc + 3;
  } else {
    host_end = val + std::strlen(val);
  }
  int p = port_text ? read_port(port_text) : def_port;
  if (p < 0) return -1;
  // The copy is the last step that can fail, so a -1 never leaves an allocated host behind, and
  // *port is written only on success.
  if (!copy_host(host_start, static_cast<size_t>(host_end - host_start), host)) return -1;
  *port = p;
  return 0;
}

int qvch_parse_config_addr(const char *val, const char *def_host, int def_port, int allow_zero, char **host,
                           int *port, const char **why) {
  static const char kPortWhy[] = "the port is not a whole number from 1 to 65535";
  static const char kPortWhyZero[] = "the port is not a whole number from 0 to 65535";
  *host = nullptr;
  *why = nullptr;
  if (val == nullptr) val = "";
  // The address itself: blanks, tabs, CRs and LFs around it go, and so does a
  // note ("#" or ";" after a blank), as after an integer.
  const char *b = val;
  while (is_blank(*b)) ++b;
  // From here the address is the range from b to e, which need not end in a NUL; the searches
  // below are therefore bounded by e.
  const char *e = b;
  while (*e && !is_blank(*e) && *e != '\r' && *e != '\n') ++e;
  // In "h:443 # hub" e is at the blank and the scan stops at "#". In "a b" it meets "b" and
  // refuses the value. "h:443#x" has no blank, so "#x" stays in the port text and is refused
  // there.
  for (const char *t = e; *t; ++t) {
    if (is_blank(*t) || *t == '\r' || *t == '\n') continue;
    if ((*t == '#' || *t == ';') && t > e) break;
    *why = "text after the address (a note begins with # or ; after a blank)";
    return -1;
  }
  if (b == e) {
    if (def_host && !copy_host(def_host, std::strlen(def_host), host)) {
      *why = "out of memory";
      return -1;
    }
    *port = def_port;
    return 0;
  }
  const char *host_start = b, *host_end = nullptr, *port_text = nullptr;  // null port_text: the default port
  if (*b == '[') {  // IPv6 literal
    host_start = b + 1;
    host_end = static_cast<const char *>(std::memchr(host_start, ']', static_cast<size_t>(e - host_start)));
    if (host_end == nullptr) {
      *why = "no ] after the IPv6 address";
      return -1;
    }
    const char *after = host_end + 1;
    if (after < e && *after == ':')
      port_text = after + 1;
    else if (e - after >= 3 && is_encoded_colon(after))
      port_text = after + 3;
    else if (after != e) {
      *why = "text after ] that is not a port";
      return -1;
    }
  } else if (const char *colon = static_cast<const char *>(std::memchr(b, ':', static_cast<size_t>(e - b)))) {
    // The first colon splits, so an IPv6 address without brackets is refused: "::1" leaves ":1" as
    // the port text.
    host_end = colon;
    port_text = colon + 1;
  } else {
    host_end = e;
    for (const char *t = b; t + 3 <= e; ++t)
      if (is_encoded_colon(t)) {
        host_end = t;
        port_text = t + 3;
        break;
      }
  }
  // The default port is taken as given; only a port written in the value is held to the range and
  // to allow_zero.
  int p = def_port;
  if (port_text) {
    p = read_whole_port(port_text, e);
    if (p < 0 || (p == 0 && !allow_zero)) {
      *why = allow_zero ? kPortWhyZero : kPortWhy;
      return -1;
    }
  }
  if (!copy_host(host_start, static_cast<size_t>(host_end - host_start), host)) {
    *why = "out of memory";
    return -1;
  }
  *port = p;
  return 0;
}

}  // extern "C"
