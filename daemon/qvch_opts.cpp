// Command-line options and server addresses (see qvch_opts.h).
#include "qvch_opts.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxPort = 65535;

// "%3A" or "%3a" at s.
bool is_encoded_colon(const char *s) { return s[0] == '%' && s[1] == '3' && (s[2] == 'A' || s[2] == 'a'); }

const char *find_encoded_colon(const char *s) {
  for (; *s; ++s)
    if (is_encoded_colon(s)) return s;
  return nullptr;
}

// Leading decimal digits; -1 above 65535 (however many digits follow).
int read_port(const char *s) {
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
  if (n == 0) return true;
  char *h = static_cast<char *>(std::malloc(n + 1));
  if (h == nullptr) return false;
  std::memcpy(h, s, n);
  h[n] = '\0';
  *out = h;
  return true;
}

}  // namespace

extern "C" {

const char *get_opt_arg(int argc, char *const argv[], const char *name, int index) {
  if (argv == nullptr || name == nullptr || *name == '\0' || index < 0) return nullptr;
  size_t nlen = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (a == nullptr || a[0] != '-') continue;
    const char *n = a[1] == '-' ? a + 2 : a + 1;
    if (std::strncmp(n, name, nlen) != 0 || (n[nlen] != '\0' && n[nlen] != '=')) continue;
    if (index-- > 0) continue;
    if (n[nlen] == '=') return n + nlen + 1;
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
  if (!copy_host(host_start, static_cast<size_t>(host_end - host_start), host)) return -1;
  *port = p;
  return 0;
}

}  // extern "C"
