// ICE description: priorities, host gathering, and the SDP attribute text.
#include "ice_desc.h"

#include <arpa/inet.h>
#include <string.h>

#include <cstdio>

#include "nat_internal.h"
#include "sock.h"
#include "tp_log.h"
#include "yk_util.h"

extern "C" {

// Fills a fixed-size ICE description and converts it to and from SDP attribute text. For the local
// side, ice_init_description must come first because it clears everything; gathering then appends
// host addresses and ice_generate_sdp writes the text. For the peer's text, ice_parse_sdp clears
// the description and feeds it line by line through parse_line, which stores the credentials or
// checks a candidate. Both directions add candidates through ice_add_candidate, which enforces the
// limit. Ports stay in network byte order in the records and are converted only at the text.
nat_list_ifaddr_fn g_nat_list_ifaddr = sock_list_ifaddr;
nat_default_route_ip_fn g_nat_default_route_ip = sock_default_route_ip;

namespace {

// One below ICE_MAX_CANDIDATES, so gathering into an empty description leaves at least one place
// for a candidate of another type.
constexpr int kMaxHostAddrs = 39;
constexpr int kLineMax = 255;

// Cuts instead of failing: an 80-character source leaves 67 characters and a length of 67. dst
// needs ICE_TEXT_MAX + 1 bytes.
void set_text(char *dst, int32_t *len, const char *src) {
  size_t n = strnlen(src, ICE_TEXT_MAX);
  memcpy(dst, src, n);
  dst[n] = '\0';
  *len = (int32_t)n;
}

void record_to_ipaddr(const addr_record_t *rec, ipaddr_t *a) {
  memset(a, 0, sizeof(*a));
  a->is_ipv6 = rec->family == AF_INET6;
  // Copies 4 bytes for IPv4; the memset has already zeroed the rest of the address.
  memcpy(a->address.bytes, rec->address, a->is_ipv6 ? 16 : 4);
  a->port = rec->port;
}

// Null for an unknown type, which makes ice_generate_sdp leave that candidate out.
const char *type_name(int type) {
  switch (type) {
    case ICE_CAND_TYPE_HOST: return "host";
    case ICE_CAND_TYPE_SRFLX: return "srflx";
    case ICE_CAND_TYPE_PRFLX: return "prflx";
    default: return nullptr;
  }
}

// A target a peer may name: not unspecified, loopback, multicast, broadcast
// or link-local.
bool usable_target(const addr_record_t *r) {
  const uint8_t *b = r->address;
  if (r->family == AF_INET6) {
    static const uint8_t zero[16] = {};
    if (memcmp(b, zero, 16) == 0) return false;                      // ::
    if (memcmp(b, zero, 15) == 0 && b[15] == 1) return false;        // ::1
    if (b[0] == 0xFF) return false;                                  // ff00::/8
    // The mask keeps the top two bits of the second byte, so FE80 to FEBF match and FEC0 does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;         // fe80::/10
    return true;
  }
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 127) return false;
  // Keeps the high four bits: first bytes 224 to 239 match, 240 does not.
  if ((b[0] & 0xF0) == 0xE0) return false;                           // 224/4
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  return true;
}

// Accepts digits only, with no sign or space, and writes *port only on success.
bool parse_port(const char *text, uint16_t *port) {
  if (!*text) return false;
  unsigned long v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (unsigned long)(*p - '0');
    // Checked after each digit, so v cannot overflow however long the text is; "65536" fails at
    // its last digit.
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  *port = htons((uint16_t)v);
  return true;
}

// Adds the candidate of one line, or logs and skips it; a bad line does not stop the parse. The
// foundation is read only to match the format and is not stored.
void parse_candidate_line(const char *line, ice_description_t *desc) {
  unsigned foundation = 0, priority = 0;
  char addr[256], port[32], type[32];
  // The component 1 and "UDP" are literals, so a line with others converts fewer than 5 fields and
  // is skipped. Text after the type, such as raddr, is ignored. The widths leave room for each
  // terminator.
  if (sscanf(line, "a=candidate:%u 1 UDP %u %255s %31s typ %31s", &foundation, &priority, addr, port,
             type) != 5) {
    TPLOG(LOGLEV_WARN, "parse sdp.error: %s", line);
    return;
  }
  int ctype;
  if (strncmp(type, "host", 4) == 0) {
    ctype = ICE_CAND_TYPE_HOST;
  } else if (strncmp(type, "srflx", 5) == 0) {
    ctype = ICE_CAND_TYPE_SRFLX;
  } else {
    // Other types, prflx included, are not taken from a peer.
    TPLOG(LOGLEV_WARN, "parse sdp.invald: %s", line);
    return;
  }
  addr_record_t rec{};
  bool ok;
  if (strchr(addr, ':')) {
    rec.family = AF_INET6;
    ok = inet_pton(AF_INET6, addr, rec.address) == 1;
  } else {
    rec.family = AF_INET;
    ok = inet_pton(AF_INET, addr, rec.address) == 1;
  }
  // The order matters: usable_target reads the address bytes, which are meaningful only after a
  // successful inet_pton.
  if (!ok || !parse_port(port, &rec.port) || !usable_target(&rec)) {
    TPLOG(LOGLEV_WARN, "parse sdp.invald: %s", line);
    return;
  }
  // A priority of 0 in the text becomes the default of the type. When the description is full, the
  // candidate is dropped and the parse continues.
  ice_add_candidate(desc, ctype, priority, &rec);
}

// The first word after prefix, bounded: 1 taken, 0 not this line, -1 too long.
int take_word(const char *line, const char *prefix, char *dst, int32_t *len) {
  size_t pl = strlen(prefix);
  if (strncmp(line, prefix, pl) != 0) return 0;
  const char *p = line + pl;
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = strcspn(p, " \t");
  // A word of exactly 67 still fits with its terminator. An empty word is accepted with length 0,
  // and ice_parse_sdp then fails at its final check.
  if (n > ICE_TEXT_MAX) return -1;
  memcpy(dst, p, n);
  dst[n] = '\0';
  *len = (int32_t)n;
  return 1;
}

// 1: go on; 0: end of candidates; -1: refuse the text.
int parse_line(const char *line, ice_description_t *desc) {
  int r = take_word(line, "a=ice-ufrag:", desc->ufrag, &desc->ufrag_len);
  if (r) return r;
  r = take_word(line, "a=ice-pwd:", desc->pwd, &desc->pwd_len);
  if (r) return r;
  if (strncmp(line, "a=end-of-", 9) == 0 && line[9] && line[9] != ' ' && line[9] != '\t') {
    desc->gathered = 1;
    return 0;
  }
  parse_candidate_line(line, desc);
  return 1;
}

// Carries the results through the interface callback. port is the socket's own port, given to each
// address found.
struct gather_ctx {
  addr_record_t found[kMaxHostAddrs];
  int cnt;
  uint16_t port;
};

// Keeps usable IPv4 addresses and ignores the rest. The names are compared as prefixes, so "tun0"
// and "docker0" are both left out.
int on_ifaddr(const char *ifname, const ipaddr_t *addr, void *user) {
  auto *g = static_cast<gather_ctx *>(user);
  if (!ifname || !addr) return 0;
  if (strncmp(ifname, "docker", 6) == 0 || strncmp(ifname, "tun", 3) == 0 || strncmp(ifname, "tap", 3) == 0)
    return 0;
  // The count is tested before the slot is taken, which keeps found within its bounds.
  if (addr->is_ipv6 || sock_addr_is_local(addr) || g->cnt >= kMaxHostAddrs) return 0;
  addr_record_t &r = g->found[g->cnt++];
  memset(&r, 0, sizeof(r));
  r.family = AF_INET;
  memcpy(r.address, addr->address.bytes, 4);
  r.port = g->port;
  return 0;
}

// Appends one whole line when it fits in [pos, limit); false otherwise.
bool put_line(char *buf, int *pos, int limit, const char *line, int n) {
  // A negative n is a failed snprintf. On failure neither buf nor *pos changes; on success no
  // terminator is written, so the caller adds it at the end.
  if (n < 0 || *pos + n > limit) return false;
  memcpy(buf + *pos, line, (size_t)n);
  *pos += n;
  return true;
}

}  // namespace

int ice_init_description(const char *ufrag, const char *pwd, ice_description_t *desc) {
  if (!desc) return 0;
  // Also resets the candidate count and gathered, so candidates added earlier are lost.
  memset(desc, 0, sizeof(*desc));
  if (ufrag) {
    set_text(desc->ufrag, &desc->ufrag_len, ufrag);
  } else {
    yk_rand_string(0, desc->ufrag, 4);
    desc->ufrag_len = 4;
  }
  if (pwd) {
    set_text(desc->pwd, &desc->pwd_len, pwd);
  } else {
    yk_rand_string(0, desc->pwd, 22);
    desc->pwd_len = 22;
  }
  return 0;
}

uint32_t ice_compute_priority(int type) {
  uint32_t pref = 0;
  if (type == ICE_CAND_TYPE_HOST) pref = 126;
  else if (type == ICE_CAND_TYPE_SRFLX) pref = 100;
  else if (type == ICE_CAND_TYPE_PRFLX) pref = 110;
  // Type preference, a fixed local preference, and 256 minus component 1. A host gets 0x7E7FFFFF
  // and srflx 0x647FFFFF, so hosts rank first.
  return (pref << 24) | (0x7FFFu << 8) | 0xFFu;
}

uint32_t ice_compute_priority_by_addr(const addr_record_t *rec) {
  if (!rec) return 0;
  if (rec->family == AF_INET6) return 0x7FFFFFFFu;
  const uint8_t *b = rec->address;
  // The last byte separates private addresses: one ending in 7 gives 0x90007 and loses to one
  // ending in 9.
  if (b[0] == 10 || (b[0] == 172 && b[1] == 16) || (b[0] == 192 && b[1] == 168)) return 0x90000u | b[3];
  if (b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1) return 0x900FFu;
  return 1;
}

// Copies the record and does not look for duplicates; a caller that needs uniqueness must use
// ice_find_candidate first.
int ice_add_candidate(ice_description_t *desc, int type, uint32_t priority, const addr_record_t *rec) {
  if (!desc || !rec) return -1;
  if (desc->candidates_cnt >= ICE_MAX_CANDIDATES) {
    TPLOG(LOGLEV_WARN, "cur candidates_cnt=%d full", desc->candidates_cnt);
    return -1;
  }
  ice_candidate_t &c = desc->candidates[desc->candidates_cnt++];
  c.type = type;
  c.priority = priority ? priority : ice_compute_priority(type);
  c.address = *rec;
  return 0;
}

ice_candidate_t *ice_find_candidate(ice_description_t *desc, int type, const addr_record_t *rec) {
  if (!desc) return nullptr;
  for (int i = desc->candidates_cnt - 1; i >= 0; --i) {
    ice_candidate_t *c = &desc->candidates[i];
    // With rec given, type is ignored. The backward loop makes the most recently added match win.
    if (rec ? addr_record_is_equal(&c->address, rec, 1) != 0 : c->type == type) return c;
  }
  return nullptr;
}

const char *ice_addr_record_tostring(const addr_record_t *rec) {
  if (!rec) return "";
  ipaddr_t a;
  record_to_ipaddr(rec, &a);
  return sock_addr_to_string(&a, nullptr, 0);
}

int ice_gather_local_candidates(ice_description_t *desc, int sock4) {
  if (!desc) return 0;
  gather_ctx g{};
  ipaddr_t self;
  sock_sockname(sock4, &self);
  g.port = self.port;
  // A socket bound to one address can only be reached there, so the interfaces are not listed and
  // the filters of on_ifaddr do not apply.
  if (!self.is_ipv6 && self.address.ipv4 != 0) {
    g.found[0].family = AF_INET;
    memcpy(g.found[0].address, self.address.bytes, 4);
    g.found[0].port = self.port;
    g.cnt = 1;
  } else {
    g_nat_list_ifaddr(on_ifaddr, &g);
  }
  if (g.cnt == 0) TPLOG(LOGLEV_DEBUG, "get local addr failed, cnt=%d", g.cnt);
  // Added in reverse: three found addresses become candidates 3, 2, 1. They share the host
  // priority, so only their order differs.
  for (int i = g.cnt - 1; i >= 0; --i) ice_add_candidate(desc, ICE_CAND_TYPE_HOST, 0, &g.found[i]);
  return 0;
}

int ice_generate_sdp(const ice_description_t *desc, char *buf, int size) {
  if (!desc || !buf || size <= 0) return -1;
  buf[0] = '\0';
  const char *tail = desc->gathered ? "a=end-of-candidates\r\n" : "a=ice-options:trickle\r\n";
  const int tail_len = (int)strlen(tail);
  // For size 4096 and the 21-byte end line the limit is 4074. It is negative when the buffer
  // cannot hold even the last line.
  const int limit = size - 1 - tail_len;  // room for the last line and the terminator
  char line[512];
  int pos = 0;
  // At most 160 characters with both texts at 67, so line never cuts it.
  int n = snprintf(line, sizeof(line), "a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n", desc->ufrag, desc->pwd);
  if (limit < 0 || !put_line(buf, &pos, limit, line, n)) return -1;
  for (int i = 0; i < desc->candidates_cnt; ++i) {
    const ice_candidate_t &c = desc->candidates[i];
    const char *tn = type_name(c.type);
    if (!tn) {
      TPLOG(LOGLEV_TRACE, "unknown candidate type:%d", c.type);
      continue;
    }
    ipaddr_t a;
    record_to_ipaddr(&c.address, &a);
    char ip[64];
    bool srflx = c.type == ICE_CAND_TYPE_SRFLX;
    // The number is the index plus one, so a skipped candidate leaves a gap. A candidate holds no
    // related address, so srflx lines carry zeros for it.
    n = snprintf(line, sizeof(line), "a=candidate:%d 1 UDP %u %s %u typ %s%s%s\r\n", i + 1, c.priority,
                 sock_addr_get_ip(&a, ip), (unsigned)ntohs(c.address.port), tn, srflx ? " " : "",
                 srflx ? "raddr 0.0.0.0 rport 0" : "");
    if (!put_line(buf, &pos, limit, line, n)) {
      TPLOG(LOGLEV_WARN, "sdp buffer of %d bytes full, %d candidates left out", size, desc->candidates_cnt - i);
      // Stops instead of trying shorter lines later, so the text holds an unbroken beginning of
      // the list.
      break;
    }
  }
  memcpy(buf + pos, tail, (size_t)tail_len);
  pos += tail_len;
  buf[pos] = '\0';
  return pos;
}

// Collects characters into line and handles it at each '\n'; carriage returns are dropped wherever
// they stand. desc is cleared even when text is null.
int ice_parse_sdp(const char *text, ice_description_t *desc) {
  if (!desc) return -1;
  memset(desc, 0, sizeof(*desc));
  if (!text) return -1;
  char line[kLineMax + 1];
  int len = 0;
  for (const char *p = text; *p; ++p) {
    if (*p == '\r') continue;
    if (*p != '\n') {
      // Characters past 255 are dropped, not refused. An overlong ufrag or pwd is still noticed,
      // because what remains is far above 67.
      if (len < kLineMax) line[len++] = *p;
      continue;
    }
    line[len] = '\0';
    int had = len;
    len = 0;
    if (!had) continue;
    int r = parse_line(line, desc);
    if (r < 0) {
      TPLOG(LOGLEV_WARN, "parse sdp: ufrag or pwd longer than %d, text refused", ICE_TEXT_MAX);
      // Removes what earlier lines stored, so a refused text leaves no half-filled description.
      memset(desc, 0, sizeof(*desc));
      return -1;
    }
    // Lines after the end mark are not read.
    if (r == 0) break;
  }
  // Candidates are optional, but both credentials must be non-empty.
  return desc->ufrag_len > 0 && desc->pwd_len > 0 ? 0 : -1;
}

}  // extern "C"
