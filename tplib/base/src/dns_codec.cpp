// DNS message codec. See dns_codec.h for the stored record layout.
//
// Everything works inside caller buffers: the message record with its record
// area, the wire message being read, the wire buffer being written. All reads
// and writes are bounds-checked against those buffers; nothing is allocated.
#include "dns_codec.h"

#include <cstring>

namespace {

constexpr int kFixed = static_cast<int>(sizeof(dns_packet_t));
constexpr int kRrsHead = static_cast<int>(sizeof(dns_rrs_t));
constexpr int kHeaderLen = 12;
// Longest name a wire message may give us before we stop reading it; the
// add functions then apply the stricter wire limit of 253.
constexpr size_t kReadNameLimit = 254;
constexpr size_t kReadSoaNameLimit = 253;
// At most this many compression pointers may follow each other.
constexpr int kMaxPointerRun = 4;
constexpr int kMaxEcsAddr = 16;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Length of a name text when it has a wire form, else -1. Only the first
// `max + 1` characters are looked at, so an unterminated or endless text is
// refused without being read further. A label over 63 characters would give
// a length byte of 64 or more (192 or more reads as a pointer), and an empty
// label would end the name early: both would make a malformed message.
int checked_name_len(const char *name, size_t max = DNS_MAX_NAME_LEN) {
  if (!name) return -1;
  size_t n = strnlen(name, max + 1);
  if (n > max) return -1;
  size_t label = 0;
  for (size_t i = 0; i < n; i++) {
    if (name[i] == '.') {
      if (label == 0) return -1;
      label = 0;
    } else if (++label > DNS_MAX_LABEL_LEN) {
      return -1;
    }
  }
  if (n > 0 && label == 0) return -1;  // trailing dot
  return static_cast<int>(n);
}

// Wire length of a checked name of text length n.
int wire_name_len(int n) { return n == 0 ? 1 : n + 2; }

uint16_t *section_head(dns_packet_t *pk, int section) {
  return section == DNS_SECTION_OPTION ? &pk->opt_start : &pk->section_start[section];
}

uint16_t *section_count(dns_packet_t *pk, int section) {
  switch (section) {
    case DNS_SECTION_QUESTION: return &pk->head.qdcount;
    case DNS_SECTION_ANSWER: return &pk->head.ancount;
    case DNS_SECTION_AUTHORITY: return &pk->head.nscount;
    case DNS_SECTION_ADDITIONAL: return &pk->head.arcount;
    default: return &pk->opt_count;
  }
}

uint16_t count_of(const dns_packet_t *pk, int section) {
  return *section_count(const_cast<dns_packet_t *>(pk), section);
}

// The record at idx when its header and data lie inside the used area.
const dns_rrs_t *record_at(const dns_packet_t *pk, uint32_t idx) {
  if (idx == DNS_RRS_NONE || pk->used < 0 || idx + kRrsHead > static_cast<uint32_t>(pk->used))
    return nullptr;
  auto *rr = reinterpret_cast<const dns_rrs_t *>(pk->data + idx);
  if (idx + kRrsHead + rr->len > static_cast<uint32_t>(pk->used)) return nullptr;
  return rr;
}

// The stored form of one record, before its data.
struct rr_fields {
  const char *name;
  int name_len;
  uint16_t type;
  uint16_t cls;
  uint32_t ttl;
  uint16_t rdlen;
  const uint8_t *rdata;
};

// Splits a stored record into its fields; with_ttl for resource records and
// options, without for question entries. Fails when the record is not well
// formed within its data length.
bool parse_stored(const dns_rrs_t *rr, bool with_ttl, rr_fields *f) {
  const uint8_t *d = rr->data;
  const int len = rr->len;
  const void *nul = memchr(d, 0, static_cast<size_t>(len));
  if (!nul) return false;
  int pos = static_cast<int>(static_cast<const uint8_t *>(nul) - d);
  f->name = reinterpret_cast<const char *>(d);
  f->name_len = pos;
  pos++;
  if (len - pos < 4) return false;
  f->type = get16(d + pos);
  f->cls = get16(d + pos + 2);
  pos += 4;
  f->ttl = 0;
  f->rdlen = 0;
  if (with_ttl) {
    if (len - pos < 6) return false;
    f->ttl = get32(d + pos);
    f->rdlen = get16(d + pos + 4);
    pos += 6;
    if (len - pos < f->rdlen) return false;
  }
  f->rdata = d + pos;
  return true;
}

// Appends one record to a section. The stored form is checked against the
// free room before anything is written, so a refused record changes nothing.
int store(dns_packet_t *pk, int section, int32_t rrs_type, const char *name, uint16_t type,
          uint16_t cls, bool with_ttl, uint32_t ttl, const uint8_t *rdata, int rdlen) {
  if (!pk || section < DNS_SECTION_QUESTION || section > DNS_SECTION_OPTION) return -1;
  int name_len = checked_name_len(name);
  if (name_len < 0 || rdlen < 0 || rdlen > 0xFFFF) return -1;
  if (pk->used < 0 || pk->size < kFixed) return -1;
  const long room = static_cast<long>(pk->size) - kFixed - pk->used - kRrsHead;
  if (room <= 0) return -1;
  const long total = name_len + 1 + 4 + (with_ttl ? 6 : 0) + rdlen;
  if (total > room || total > 0xFFFF) return -1;
  // Indexes are 16-bit and DNS_RRS_NONE is reserved.
  if (pk->used >= DNS_RRS_NONE) return -1;
  uint16_t *count = section_count(pk, section);
  if (*count == 0xFFFF) return -1;

  const auto idx = static_cast<uint16_t>(pk->used);
  auto *rr = reinterpret_cast<dns_rrs_t *>(pk->data + idx);
  uint8_t *d = rr->data;
  memcpy(d, name, static_cast<size_t>(name_len));
  d[name_len] = 0;
  uint8_t *p = d + name_len + 1;
  put16(p, type);
  put16(p + 2, cls);
  p += 4;
  if (with_ttl) {
    put32(p, ttl);
    put16(p + 4, static_cast<uint16_t>(rdlen));
    p += 6;
  }
  if (rdlen > 0) memcpy(p, rdata, static_cast<size_t>(rdlen));
  rr->next = DNS_RRS_NONE;
  rr->len = static_cast<uint16_t>(total);
  rr->type = rrs_type;

  uint16_t *first = section_head(pk, section);
  if (*first == DNS_RRS_NONE) {
    *first = idx;
  } else {
    auto *last = reinterpret_cast<dns_rrs_t *>(pk->data + *first);
    while (last->next != DNS_RRS_NONE) last = reinterpret_cast<dns_rrs_t *>(pk->data + last->next);
    last->next = idx;
  }
  ++*count;
  pk->used += static_cast<int32_t>(total) + kRrsHead;
  return 0;
}

bool answer_section(int section) {
  return section >= DNS_SECTION_ANSWER && section <= DNS_SECTION_ADDITIONAL;
}

int add_rr(dns_packet_t *pk, int section, const char *name, uint16_t type, uint32_t ttl,
           const uint8_t *rdata, int rdlen) {
  if (!answer_section(section)) return -1;
  return store(pk, section, type, name, type, DNS_CLASS_IN, true, ttl, rdata, rdlen);
}

int add_name_rr(dns_packet_t *pk, int section, const char *name, uint16_t type, uint32_t ttl,
                const char *target) {
  int n = checked_name_len(target);
  if (n < 0) return -1;
  return add_rr(pk, section, name, type, ttl, reinterpret_cast<const uint8_t *>(target), n + 1);
}

// ---- reading stored records -------------------------------------------

// Splits a resource record of the wanted type and copies its owner name and
// TTL out. Both the header type and the stored type must be the wanted one
// (a question entry carries header type 5 but its own query type).
bool get_common(const dns_rrs_t *rr, int want, char *name, int name_size, uint32_t *ttl,
                rr_fields *f) {
  if (!rr || rr->type != want) return false;
  if (!parse_stored(rr, true, f) || f->type != want) return false;
  if (!name || name_size < 2 || f->name_len > name_size - 2) return false;
  memcpy(name, f->name, static_cast<size_t>(f->name_len) + 1);
  if (ttl) *ttl = f->ttl;
  return true;
}

// Copies a terminated text of at most `max` characters from [p, end) into
// out (of max + 1 bytes); returns the bytes consumed, or -1.
int copy_text(const uint8_t *p, const uint8_t *end, char *out, size_t max) {
  const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
  if (!nul) return -1;
  size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - p);
  if (n > max) return -1;
  memcpy(out, p, n + 1);
  return static_cast<int>(n + 1);
}

// ---- encoding ------------------------------------------------------------

struct writer {
  uint8_t *buf;
  int size;
  int pos;

  bool room(int n) const { return n >= 0 && size - pos >= n; }
  bool u8(uint8_t v) {
    if (!room(1)) return false;
    buf[pos++] = v;
    return true;
  }
  bool u16(uint16_t v) {
    if (!room(2)) return false;
    put16(buf + pos, v);
    pos += 2;
    return true;
  }
  bool u32(uint32_t v) {
    if (!room(4)) return false;
    put32(buf + pos, v);
    pos += 4;
    return true;
  }
  bool bytes(const uint8_t *p, int n) {
    if (!room(n)) return false;
    if (n > 0) memcpy(buf + pos, p, static_cast<size_t>(n));
    pos += n;
    return true;
  }
  // A name of n characters at text, label by label, ended by a zero byte.
  // A name that does not fit fails whole rather than being cut, since a cut
  // name would leave a malformed message behind a successful result.
  bool name(const char *text, int n) {
    if (n < 0 || n > DNS_MAX_NAME_LEN) return false;
    char tmp[DNS_MAX_NAME_LEN + 1];
    memcpy(tmp, text, static_cast<size_t>(n));
    tmp[n] = 0;
    if (checked_name_len(tmp) != n) return false;
    if (!room(wire_name_len(n))) return false;
    int start = 0;
    for (int i = 0; i <= n; i++) {
      if (i == n || text[i] == '.') {
        if (i > start) {
          buf[pos++] = static_cast<uint8_t>(i - start);
          memcpy(buf + pos, text + start, static_cast<size_t>(i - start));
          pos += i - start;
        }
        start = i + 1;
      }
    }
    buf[pos++] = 0;
    return true;
  }
};

// Wire length of the stored name text at [p, end), or -1.
int stored_name_wire_len(const uint8_t *p, const uint8_t *end, const char **text, int *n) {
  const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
  if (!nul) return -1;
  *text = reinterpret_cast<const char *>(p);
  *n = static_cast<int>(static_cast<const uint8_t *>(nul) - p);
  if (*n > DNS_MAX_NAME_LEN) return -1;
  return wire_name_len(*n);
}

bool encode_rr(writer &w, const dns_rrs_t *rr) {
  rr_fields f;
  if (!parse_stored(rr, true, &f)) return false;
  const uint8_t *end = f.rdata + f.rdlen;
  switch (f.type) {
    case DNS_TYPE_A:
    case DNS_TYPE_AAAA: {
      int want = f.type == DNS_TYPE_A ? 4 : 16;
      if (f.rdlen != want) return false;
      return w.name(f.name, f.name_len) && w.u16(f.type) && w.u16(f.cls) && w.u32(f.ttl) &&
             w.u16(f.rdlen) && w.bytes(f.rdata, f.rdlen);
    }
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR: {
      const char *t;
      int n;
      int wl = stored_name_wire_len(f.rdata, end, &t, &n);
      if (wl < 0) return false;
      return w.name(f.name, f.name_len) && w.u16(f.type) && w.u16(f.cls) && w.u32(f.ttl) &&
             w.u16(static_cast<uint16_t>(wl)) && w.name(t, n);
    }
    case DNS_TYPE_SOA: {
      const char *m, *r;
      int mn, rn;
      int ml = stored_name_wire_len(f.rdata, end, &m, &mn);
      if (ml < 0) return false;
      const uint8_t *rp = f.rdata + mn + 1;
      int rl = stored_name_wire_len(rp, end, &r, &rn);
      if (rl < 0) return false;
      const uint8_t *nums = rp + rn + 1;
      if (end - nums != 20) return false;
      if (!(w.name(f.name, f.name_len) && w.u16(f.type) && w.u16(f.cls) && w.u32(f.ttl) &&
            w.u16(static_cast<uint16_t>(ml + rl + 20)) && w.name(m, mn) && w.name(r, rn)))
        return false;
      if (!w.room(20)) return false;
      for (int i = 0; i < 5; i++) {
        uint32_t v;
        memcpy(&v, nums + 4 * i, 4);
        w.u32(v);
      }
      return true;
    }
    default:
      // Nothing else can be added to these sections; a record of another
      // type is passed over.
      return true;
  }
}

// Walks one section of the packet, checking each link, and hands every
// record to fn. Fails when a link is broken or the list disagrees with the
// section's count.
template <typename Fn>
bool walk(const dns_packet_t *pk, int section, Fn fn) {
  uint32_t idx = section == DNS_SECTION_OPTION ? pk->opt_start : pk->section_start[section];
  const uint16_t count = count_of(pk, section);
  for (uint32_t i = 0; i < count; i++) {
    const dns_rrs_t *rr = record_at(pk, idx);
    if (!rr || !fn(rr)) return false;
    idx = rr->next;
  }
  return idx == DNS_RRS_NONE;
}

// ---- decoding ------------------------------------------------------------

struct reader {
  const uint8_t *d;
  int len;
  int pos;

  bool has(int n) const { return n >= 0 && len - pos >= n; }
};

// Reads a possibly compressed name at r.pos into out (at least limit + 1
// bytes). r.pos moves behind the first pointer of the name, or behind its
// zero byte when it has none. Every byte read lies inside the message; a run
// of more than four pointers, or a text over limit characters, fails. A loop
// through a label and a pointer grows the text, so the limit ends it.
bool read_name(reader &r, char *out, size_t limit) {
  int pos = r.pos;
  int resume = -1;
  int pointers = 0;
  size_t n = 0;
  for (;;) {
    if (pos < 0 || pos >= r.len) return false;
    const uint8_t b = r.d[pos];
    if (b >= 0xC0) {
      if (pos + 1 >= r.len) return false;
      if (++pointers > kMaxPointerRun) return false;
      const int target = (b & 0x3F) << 8 | r.d[pos + 1];
      if (resume < 0) resume = pos + 2;
      if (target >= r.len) return false;
      pos = target;
      continue;
    }
    pointers = 0;
    if (b == 0) {
      if (resume < 0) resume = pos + 1;
      break;
    }
    // Lengths 64 to 191 are read as lengths too; the add functions refuse
    // the labels they give.
    if (r.len - (pos + 1) < b) return false;
    const size_t grow = (n > 0 ? 1u : 0u) + b;
    if (n + grow > limit) return false;
    if (n > 0) out[n++] = '.';
    memcpy(out + n, r.d + pos + 1, b);
    n += b;
    pos += 1 + b;
  }
  out[n] = 0;
  r.pos = resume;
  return true;
}

bool decode_opt(dns_packet_t *pk, reader &r, uint16_t cls, uint32_t ttl, int end) {
  // Extended rcode and version must both be 0; the low 16 bits are flags.
  if (ttl >= 65536) return false;
  while (r.pos < end) {
    if (end - r.pos < 4) return false;
    const uint16_t code = get16(r.d + r.pos);
    const uint16_t olen = get16(r.d + r.pos + 2);
    r.pos += 4;
    if (end - r.pos < olen) return false;
    if (code == DNS_OPT_CODE_ECS) {
      if (olen < 4) return false;
      dns_opt_ecs_t ecs{};
      ecs.family = get16(r.d + r.pos);
      ecs.source_prefix = r.d[r.pos + 2];
      ecs.scope_prefix = r.d[r.pos + 3];
      const int nbytes = (ecs.source_prefix + 7) / 8;
      if (nbytes > kMaxEcsAddr || 4 + nbytes > olen) return false;
      memcpy(ecs.address, r.d + r.pos + 4, static_cast<size_t>(nbytes));
      if (dns_add_OPT_ECS(pk, &ecs) != 0) return false;
    }
    r.pos += olen;
  }
  dns_set_OPT_payload_size(pk, cls);
  return true;
}

bool decode_rr(dns_packet_t *pk, reader &r, int section) {
  char name[kReadNameLimit + 1];
  if (!read_name(r, name, kReadNameLimit)) return false;
  if (!r.has(10)) return false;
  const uint16_t type = get16(r.d + r.pos);
  const uint16_t cls = get16(r.d + r.pos + 2);
  const uint32_t ttl = get32(r.d + r.pos + 4);
  const uint16_t rdlen = get16(r.d + r.pos + 8);
  r.pos += 10;
  if (!r.has(rdlen)) return false;
  const int end = r.pos + rdlen;

  switch (type) {
    case DNS_TYPE_A:
    case DNS_TYPE_AAAA: {
      const int n = type == DNS_TYPE_A ? 4 : 16;
      if (!r.has(n)) return false;
      const uint8_t *addr = r.d + r.pos;
      r.pos += n;
      const int rc = type == DNS_TYPE_A ? dns_add_A(pk, section, name, ttl, addr)
                                        : dns_add_AAAA(pk, section, name, ttl, addr);
      if (rc != 0) return false;
      break;
    }
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR: {
      char target[kReadNameLimit + 1];
      if (!read_name(r, target, kReadNameLimit)) return false;
      const int rc = type == DNS_TYPE_NS      ? dns_add_NS(pk, section, name, ttl, target)
                     : type == DNS_TYPE_CNAME ? dns_add_CNAME(pk, section, name, ttl, target)
                                              : dns_add_PTR(pk, section, name, ttl, target);
      if (rc != 0) return false;
      break;
    }
    case DNS_TYPE_SOA: {
      dns_soa_t soa{};
      if (!read_name(r, soa.mname, kReadSoaNameLimit)) return false;
      if (!read_name(r, soa.rname, kReadSoaNameLimit)) return false;
      if (!r.has(20)) return false;
      const uint8_t *p = r.d + r.pos;
      soa.serial = get32(p);
      soa.refresh = get32(p + 4);
      soa.retry = get32(p + 8);
      soa.expire = get32(p + 12);
      soa.minimum = get32(p + 16);
      r.pos += 20;
      if (dns_add_SOA(pk, section, name, ttl, &soa) != 0) return false;
      break;
    }
    case DNS_TYPE_OPT:
      if (!decode_opt(pk, r, cls, ttl, end)) return false;
      break;
    default:
      r.pos = end;
      break;
  }
  return r.pos == end;
}

}  // namespace

extern "C" {

int dns_packet_init(dns_packet_t *packet, int size, const dns_head_t *head) {
  if (!packet || size < kFixed) return -1;
  memset(static_cast<void *>(packet), 0, static_cast<size_t>(size));
  if (head) {
    packet->head.id = head->id;
    packet->head.qr = head->qr;
    packet->head.opcode = head->opcode;
    packet->head.aa = head->aa;
    packet->head.tc = head->tc;
    packet->head.rd = head->rd;
    packet->head.ra = head->ra;
    packet->head.rcode = head->rcode;
  }
  for (auto &s : packet->section_start) s = DNS_RRS_NONE;
  packet->opt_start = DNS_RRS_NONE;
  packet->size = size;
  return 0;
}

int dns_add_domain(dns_packet_t *packet, const char *name, uint16_t qtype, uint16_t qclass) {
  return store(packet, DNS_SECTION_QUESTION, DNS_QUESTION_RRS_TYPE, name, qtype, qclass, false,
               0, nullptr, 0);
}

int dns_add_A(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
              const uint8_t addr[4]) {
  if (!addr) return -1;
  return add_rr(packet, section, name, DNS_TYPE_A, ttl, addr, 4);
}

int dns_add_AAAA(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
                 const uint8_t addr[16]) {
  if (!addr) return -1;
  return add_rr(packet, section, name, DNS_TYPE_AAAA, ttl, addr, 16);
}

int dns_add_CNAME(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
                  const char *cname) {
  return add_name_rr(packet, section, name, DNS_TYPE_CNAME, ttl, cname);
}

int dns_add_NS(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
               const char *nsname) {
  return add_name_rr(packet, section, name, DNS_TYPE_NS, ttl, nsname);
}

int dns_add_PTR(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
                const char *ptrname) {
  return add_name_rr(packet, section, name, DNS_TYPE_PTR, ttl, ptrname);
}

int dns_add_SOA(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
                const dns_soa_t *soa) {
  if (!soa) return -1;
  const int mn = checked_name_len(soa->mname);
  const int rn = checked_name_len(soa->rname);
  if (mn < 0 || rn < 0) return -1;
  uint8_t data[2 * (DNS_MAX_NAME_LEN + 1) + 20];
  uint8_t *p = data;
  memcpy(p, soa->mname, static_cast<size_t>(mn) + 1);
  p += mn + 1;
  memcpy(p, soa->rname, static_cast<size_t>(rn) + 1);
  p += rn + 1;
  const uint32_t nums[5] = {soa->serial, soa->refresh, soa->retry, soa->expire, soa->minimum};
  memcpy(p, nums, sizeof nums);
  p += sizeof nums;
  return add_rr(packet, section, name, DNS_TYPE_SOA, ttl, data, static_cast<int>(p - data));
}

int dns_add_OPT_ECS(dns_packet_t *packet, const dns_opt_ecs_t *ecs) {
  if (!ecs || ecs->source_prefix > 8 * kMaxEcsAddr) return -1;
  const int nbytes = (ecs->source_prefix + 7) / 8;
  // code and length in host order, then the option data in wire form.
  uint8_t data[4 + 4 + kMaxEcsAddr];
  const uint16_t code = DNS_OPT_CODE_ECS;
  const auto olen = static_cast<uint16_t>(4 + nbytes);
  memcpy(data, &code, 2);
  memcpy(data + 2, &olen, 2);
  put16(data + 4, ecs->family);
  data[6] = ecs->source_prefix;
  data[7] = ecs->scope_prefix;
  memcpy(data + 8, ecs->address, static_cast<size_t>(nbytes));
  return store(packet, DNS_SECTION_OPTION, DNS_OPT_CODE_ECS, "", DNS_OPT_CODE_ECS, DNS_CLASS_IN,
               true, 0, data, 4 + olen);
}

int dns_set_OPT_payload_size(dns_packet_t *packet, uint16_t size) {
  if (packet) packet->payload_size = size < DNS_MIN_PAYLOAD_SIZE ? DNS_MIN_PAYLOAD_SIZE : size;
  return 0;
}

int dns_get_OPT_payload_size(const dns_packet_t *packet) {
  return packet ? packet->payload_size : 0;
}

dns_rrs_t *dns_get_rrs_start(dns_packet_t *packet, int section, int *count) {
  if (count) *count = 0;
  if (!packet || section < DNS_SECTION_QUESTION || section > DNS_SECTION_OPTION) return nullptr;
  if (count) *count = count_of(packet, section);
  return const_cast<dns_rrs_t *>(record_at(packet, *section_head(packet, section)));
}

dns_rrs_t *dns_get_rrs_next(dns_packet_t *packet, dns_rrs_t *rrs) {
  if (!packet || !rrs) return nullptr;
  return const_cast<dns_rrs_t *>(record_at(packet, rrs->next));
}

int dns_get_A(const dns_rrs_t *rrs, char *name, int name_size, uint32_t *ttl, uint8_t addr[4]) {
  rr_fields f;
  if (!addr || !get_common(rrs, DNS_TYPE_A, name, name_size, ttl, &f) || f.rdlen > 4) return -1;
  memcpy(addr, f.rdata, f.rdlen);
  return 0;
}

int dns_get_AAAA(const dns_rrs_t *rrs, char *name, int name_size, uint32_t *ttl,
                 uint8_t addr[16]) {
  rr_fields f;
  if (!addr || !get_common(rrs, DNS_TYPE_AAAA, name, name_size, ttl, &f) || f.rdlen > 16)
    return -1;
  memcpy(addr, f.rdata, f.rdlen);
  return 0;
}

int dns_get_CNAME(const dns_rrs_t *rrs, char *name, int name_size, uint32_t *ttl, char *text,
                  int text_size) {
  rr_fields f;
  if (!text || text_size <= 0) return -1;
  if (!get_common(rrs, DNS_TYPE_CNAME, name, name_size, ttl, &f) || f.rdlen > text_size)
    return -1;
  const auto n = static_cast<size_t>(text_size);
  return copy_text(f.rdata, f.rdata + f.rdlen, text, n - 1) < 0 ? -1 : 0;
}

int dns_get_SOA(const dns_rrs_t *rrs, char *name, int name_size, uint32_t *ttl, dns_soa_t *soa) {
  rr_fields f;
  if (!soa || !get_common(rrs, DNS_TYPE_SOA, name, name_size, ttl, &f)) return -1;
  const uint8_t *p = f.rdata;
  const uint8_t *end = f.rdata + f.rdlen;
  const int mn = copy_text(p, end, soa->mname, sizeof soa->mname - 1);
  if (mn < 0) return -1;
  p += mn;
  const int rn = copy_text(p, end, soa->rname, sizeof soa->rname - 1);
  if (rn < 0) return -1;
  p += rn;
  if (end - p != 20) return -1;
  uint32_t nums[5];
  memcpy(nums, p, sizeof nums);
  soa->serial = nums[0];
  soa->refresh = nums[1];
  soa->retry = nums[2];
  soa->expire = nums[3];
  soa->minimum = nums[4];
  return 0;
}

int dns_encode(uint8_t *buf, int size, const dns_packet_t *packet) {
  if (!buf || !packet || size < kHeaderLen) return -1;
  writer w{buf, size, kHeaderLen};  // the header is written last, with the final counts

  if (!walk(packet, DNS_SECTION_QUESTION, [&](const dns_rrs_t *rr) {
        rr_fields f;
        return parse_stored(rr, false, &f) && w.name(f.name, f.name_len) && w.u16(f.type) &&
               w.u16(f.cls);
      }))
    return -1;
  for (int s = DNS_SECTION_ANSWER; s <= DNS_SECTION_ADDITIONAL; s++) {
    if (!walk(packet, s, [&](const dns_rrs_t *rr) { return encode_rr(w, rr); })) return -1;
  }

  uint32_t arcount = packet->head.arcount;
  if (packet->opt_count > 0 || packet->payload_size != 0) {
    uint32_t rdlen = 0;
    if (!walk(packet, DNS_SECTION_OPTION, [&](const dns_rrs_t *rr) {
          rr_fields f;
          if (!parse_stored(rr, true, &f) || f.rdlen < 4) return false;
          rdlen += f.rdlen;
          return true;
        }))
      return -1;
    if (rdlen > 0xFFFF || arcount == 0xFFFF) return -1;
    const uint16_t payload =
        packet->payload_size < DNS_MIN_PAYLOAD_SIZE ? DNS_MIN_PAYLOAD_SIZE : packet->payload_size;
    // Root name, type OPT, class = payload size, TTL 0 (no extended rcode,
    // version 0, no flags).
    if (!(w.u8(0) && w.u16(DNS_TYPE_OPT) && w.u16(payload) && w.u32(0) &&
          w.u16(static_cast<uint16_t>(rdlen))))
      return -1;
    if (!walk(packet, DNS_SECTION_OPTION, [&](const dns_rrs_t *rr) {
          rr_fields f;
          if (!parse_stored(rr, true, &f) || f.rdlen < 4) return false;
          uint16_t code, olen;
          memcpy(&code, f.rdata, 2);
          memcpy(&olen, f.rdata + 2, 2);
          if (olen != f.rdlen - 4) return false;
          return w.u16(code) && w.u16(olen) && w.bytes(f.rdata + 4, olen);
        }))
      return -1;
    arcount++;
  }

  const dns_head_t &h = packet->head;
  const auto flags = static_cast<uint16_t>((h.qr & 1) << 15 | (h.opcode & 0xF) << 11 |
                                           (h.aa & 1) << 10 | (h.tc & 1) << 9 | (h.rd & 1) << 8 |
                                           (h.ra & 1) << 7 | (h.rcode & 0xF));
  put16(buf, h.id);
  put16(buf + 2, flags);
  put16(buf + 4, h.qdcount);
  put16(buf + 6, h.ancount);
  put16(buf + 8, h.nscount);
  put16(buf + 10, static_cast<uint16_t>(arcount));
  return w.pos;
}

int dns_decode(dns_packet_t *packet, int size, const uint8_t *data, int length) {
  if (dns_packet_init(packet, size, nullptr) != 0) return -1;
  if (!data || length < kHeaderLen) return -1;
  reader r{data, length, 0};
  const uint16_t flags = get16(data + 2);
  dns_head_t &h = packet->head;
  h.id = get16(data);
  h.qr = flags >> 15 & 1;
  h.opcode = flags >> 11 & 0xF;
  h.aa = flags >> 10 & 1;
  h.tc = flags >> 9 & 1;
  h.rd = flags >> 8 & 1;
  h.ra = flags >> 7 & 1;
  h.rcode = flags & 0xF;
  // The packet's counts grow with each stored record; these are the wire's.
  const uint16_t wire_counts[4] = {get16(data + 4), get16(data + 6), get16(data + 8),
                                   get16(data + 10)};
  r.pos = kHeaderLen;

  for (uint32_t i = 0; i < wire_counts[0]; i++) {
    char name[kReadNameLimit + 1];
    if (!read_name(r, name, kReadNameLimit) || !r.has(4)) return -1;
    const uint16_t qtype = get16(data + r.pos);
    const uint16_t qclass = get16(data + r.pos + 2);
    r.pos += 4;
    if (dns_add_domain(packet, name, qtype, qclass) != 0) return -1;
  }
  for (int s = DNS_SECTION_ANSWER; s <= DNS_SECTION_ADDITIONAL; s++) {
    for (uint32_t i = 0; i < wire_counts[s]; i++) {
      if (!decode_rr(packet, r, s)) return -1;
    }
  }
  return 0;
}

}  // extern "C"
