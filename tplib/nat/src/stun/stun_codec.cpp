// STUN message codec: decoding bounded by the message's own length, encoding
// in a fixed attribute order, integrity and fingerprint.
#include "stun_codec.h"

#include <string.h>

#include <vector>

#include "tp_log.h"
#include "yk_hash.h"
#include "yk_util.h"

namespace {

// Converts STUN messages between a byte buffer and an st_msg_t record, with integers big-endian on
// the wire. Decoding goes from st_read_msg through st_read_attr, which frames one attribute, to
// read_one, which checks its value and stores it; one refused attribute refuses the whole message.
// Encoding goes through a writer that remembers its first failure, and the header length is
// patched in once the body size is known. Integrity and fingerprint are added last because they
// are computed over the bytes written before them.
uint16_t rd16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t rd32(const uint8_t *p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
  // by 24, would reach the sign bit.
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
uint64_t rd64(const uint8_t *p) { return ((uint64_t)rd32(p) << 32) | rd32(p + 4); }
void wr16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
void wr32(uint8_t *p, uint32_t v) {
  wr16(p, (uint16_t)(v >> 16));
  wr16(p + 2, (uint16_t)v);
}
void wr64(uint8_t *p, uint64_t v) {
  wr32(p, (uint32_t)(v >> 32));
  wr32(p + 4, (uint32_t)v);
}
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. An attribute length of 65535 gives
// 65536, so the result has to stay an int.
int pad4(int n) { return (n + 3) & ~3; }

// A bounded, printable copy of packet text for log lines.
struct log_text {
  char buf[STUN_SOFTWARE_MAX + 1];
  int len;
  log_text(const uint8_t *p, int n) {
    // Longer text is cut and a negative count gives an empty string, so buf[len] stays inside the
    // array.
    len = n < STUN_SOFTWARE_MAX ? n : STUN_SOFTWARE_MAX;
    if (len < 0) len = 0;
    // Line breaks and control bytes from a packet become dots and cannot break up the log.
    for (int i = 0; i < len; ++i) buf[i] = (p[i] >= 0x20 && p[i] < 0x7F) ? (char)p[i] : '.';
    buf[len] = 0;
  }
};

// ---- attribute readers: 0, or -1 when the attribute is refused ----

int need_exact(const st_attr_t &a, int size, const char *what) {
  // This has to pass before a caller reads a fixed-size value, because framing alone does not
  // promise that many bytes.
  if (a.len != size) {
    TPLOG(LOGLEV_WARN, "attr.%s invalid, .len=%u != size=%d", what, a.len, size);
    return -1;
  }
  return 0;
}

// An IPv4 address value, plain or XORed with the cookie and id; another
// family leaves the record as it was.
int read_addr(const st_attr_t &a, const uint8_t *mask, addr_record_t *out, const char *what) {
  // The eight bytes are one unused byte, the family, two of port and four of address. A longer
  // value passes and its tail is not read.
  if (a.len < 8) {
    TPLOG(LOGLEV_WARN, "attr.%s invalid, .len=%u < size=%d", what, a.len, 8);
    return -1;
  }
  // 0x01 is IPv4. Another family is not an error, so a message that also carries an IPv6 address
  // still decodes.
  if (a.value[1] != 0x01) {
    TPLOG(LOGLEV_TRACE, "attr.%s family 0x%02X skipped", what, a.value[1]);
    return 0;
  }
  // XOR with the zero mask changes nothing, so one path serves plain and masked values. Copying
  // the bytes as they came keeps the port in network order.
  uint8_t port[2] = {(uint8_t)(a.value[2] ^ mask[0]), (uint8_t)(a.value[3] ^ mask[1])};
  memcpy(&out->port, port, 2);
  memset(out->address, 0, sizeof out->address);
  for (int i = 0; i < 4; ++i) out->address[i] = (uint8_t)(a.value[4 + i] ^ mask[i]);
  return 0;
}

const uint8_t k_zero_mask[16] = {0};
// The magic cookie byte by byte in network order; four bytes are enough to mask an IPv4 address.
const uint8_t k_cookie_mask[4] = {0x21, 0x12, 0xA4, 0x42};

bool has_magic(const uint8_t *data) { return rd32(data + 4) == STUN_MAGIC_COOKIE; }

// Reads one attribute into msg. Sets *xor_mapped when XOR-MAPPED-ADDRESS was
// taken, so MAPPED-ADDRESS no longer overrides it.
int read_one(const st_attr_t &a, const uint8_t *msg_start, st_msg_t *m, bool *xor_mapped) {
  switch (a.type) {
    case STUN_ATTR_MAPPED_ADDRESS:
      if (*xor_mapped) {
        // The value is still checked, so a malformed MAPPED-ADDRESS refuses the message in either
        // attribute order, but the result is thrown away.
        addr_record_t scratch{};
        return read_addr(a, k_zero_mask, &scratch, "mapped_addr");
      }
      return read_addr(a, k_zero_mask, &m->mapped_addr, "mapped_addr");
    case STUN_ATTR_XOR_MAPPED_ADDRESS: {
      if (!has_magic(msg_start)) {
        TPLOG(LOGLEV_TRACE, "attr.xor_mapped_addr without magic cookie, ignoring");
        return 0;
      }
      // For a family other than IPv4, tmp stays equal to the old record and the flag stays clear,
      // so a later MAPPED-ADDRESS can still supply the address.
      addr_record_t tmp = m->mapped_addr;
      if (read_addr(a, k_cookie_mask, &tmp, "xor_mapped_addr") != 0) return -1;
      if (a.value[1] == 0x01) {
        m->mapped_addr = tmp;
        *xor_mapped = true;
      }
      return 0;
    }
    case STUN_ATTR_SOURCE_ADDRESS:
      return read_addr(a, k_zero_mask, &m->source_addr, "source_addr");
    case STUN_ATTR_CHANGED_ADDRESS:
      return read_addr(a, k_zero_mask, &m->changed_addr, "changed_addr");
    case STUN_ATTR_USERNAME:
      // At most 513 bytes pass, which leaves the last byte of the 514-byte field for the
      // terminator.
      if (a.len > STUN_TEXT_MAX) {
        TPLOG(LOGLEV_WARN, "attr.username invalid, .len=%u >= size=%d", a.len, STUN_TEXT_MAX + 1);
        return -1;
      }
      memcpy(m->username, a.value, a.len);
      m->username[a.len] = 0;
      return 0;
    case STUN_ATTR_MESSAGE_INTEGRITY:
      if (need_exact(a, 20, "integrity")) return -1;
      // Records that the attribute is there with the right size. Whether it matches the password
      // is decided by st_check_integrity.
      m->has_integrity = 1;
      return 0;
    case STUN_ATTR_MESSAGE_INTEGRITY_SHA256:
      if (need_exact(a, 32, "integrity_sha256")) return -1;
      // Sets the same flag as the SHA-1 attribute, although st_check_integrity looks for the SHA-1
      // one alone.
      m->has_integrity = 1;
      return 0;
    case STUN_ATTR_ERROR_CODE: {
      if (a.len < 4) {
        TPLOG(LOGLEV_WARN, "attr.errcode invalid, .len=%u < size=%d", a.len, 4);
        return -1;
      }
      // The length is at least 4 here, so the difference cannot go negative. Up to 763 reason
      // bytes pass, 767 with the four before them.
      if (a.len - 4 > STUN_SOFTWARE_MAX) {
        TPLOG(LOGLEV_WARN, "attr.errcode invalid, .len=%u >= size=%d", a.len, STUN_SOFTWARE_MAX + 5);
        return -1;
      }
      // The hundreds digit is in the low three bits of one byte and the rest in the next: 4 and 87
      // give 487.
      m->errcode = (a.value[2] & 7u) * 100u + a.value[3];
      if (loglev <= LOGLEV_DEBUG) {
        log_text t(a.value + 4, a.len - 4);
        TPLOG(LOGLEV_DEBUG, "hnd attr.errcode: %u, reason: %.*s", m->errcode, t.len, t.buf);
      }
      return 0;
    }
    case STUN_ATTR_LIFETIME:
      if (need_exact(a, 4, "lifetime")) return -1;
      m->lifetime = rd32(a.value);
      return 0;
    case STUN_ATTR_REQUESTED_ADDRESS_FAMILY:
      if (need_exact(a, 4, "address_family")) return -1;
      m->address_family = a.value[0];
      return 0;
    case STUN_ATTR_REQUESTED_TRANSPORT:
      if (need_exact(a, 4, "requested_transport")) return -1;
      m->requested_transport = a.value[0];
      return 0;
    case STUN_ATTR_PRIORITY:
      if (need_exact(a, 4, "priority")) return -1;
      m->priority = rd32(a.value);
      return 0;
    case STUN_ATTR_USE_CANDIDATE:
      // Presence is the whole information, so the length is not checked.
      m->use_candidate = 1;
      return 0;
    case STUN_ATTR_CONNECTION_ID:
      if (need_exact(a, 4, "connectid")) return -1;
      m->connectid = rd32(a.value);
      return 0;
    case STUN_ATTR_SESSION_ID:
      if (need_exact(a, 8, "sessionid")) return -1;
      m->sessionid = rd64(a.value);
      return 0;
    case STUN_ATTR_PASSIVE_MODE:
      if (need_exact(a, 2, "passive_mode")) return -1;
      m->passive_mode = rd16(a.value);
      return 0;
    case STUN_ATTR_SOFTWARE: {
      if (a.len > STUN_SOFTWARE_MAX) {
        TPLOG(LOGLEV_WARN, "attr.software invalid, .len=%u >= size=%d", a.len, STUN_SOFTWARE_MAX + 1);
        return -1;
      }
      if (loglev <= LOGLEV_DEBUG) {
        log_text t(a.value, a.len);
        TPLOG(LOGLEV_DEBUG, "hnd remote software=%.*s", t.len, t.buf);
      }
      return 0;
    }
    case STUN_ATTR_FINGERPRINT: {
      if (need_exact(a, 4, "fingerprint")) return -1;
      uint32_t want = rd32(a.value);
      // The checksum runs from the header up to this attribute's type field, which lies 4 bytes
      // before its value. The length field is used as received, because the sender counts the
      // fingerprint in it before computing the checksum.
      uint32_t got = hash_crc32(msg_start, (uint32_t)(a.value - 4 - msg_start)) ^ STUN_FINGERPRINT_XOR;
      if (want != got) {
        TPLOG(LOGLEV_WARN, "fingerprint mismatch, 0x%08X != 0x%08X", want, got);
        return -1;
      }
      m->has_fingerprint = 1;
      return 0;
    }
    case STUN_ATTR_ICE_CONTROLLED:
      if (need_exact(a, 8, "icectred")) return -1;
      m->icectred = rd64(a.value);
      return 0;
    case STUN_ATTR_ICE_CONTROLLING:
      if (need_exact(a, 8, "icectring")) return -1;
      m->icectring = rd64(a.value);
      return 0;
    default:
      // An unknown type does not refuse the message; st_read_attr has already found where the next
      // attribute starts.
      TPLOG(LOGLEV_TRACE, "hnd unknown.attr.type 0x%X, ignoring", a.type);
      return 0;
  }
}

// Bounded writer: every attribute must leave at least one byte of buf.
struct writer {
  // The buffer belongs to the caller. The written bytes are buf up to pos, and pos is null when
  // the header did not fit.
  uint8_t *buf;
  int size;
  uint8_t *pos;
  bool ok = true;

  bool attr(uint16_t type, const void *value, int len) {
    // After a failure further calls do nothing, so an encoder can write a run of attributes and
    // test ok once at the end.
    if (!ok) return false;
    uint8_t *next = st_write_attr(pos, size - (int)(pos - buf), type, value, len);
    if (!next) {
      TPLOG(LOGLEV_WARN, "data.write attr failed");
      return ok = false;
    }
    pos = next;
    // Filling the buffer exactly counts as overflow, because the encoders return the bytes left
    // over and promise a result above 0.
    if (pos - buf >= size) {
      TPLOG(LOGLEV_WARN, "data.overflow, len=%d", (int)(pos - buf));
      return ok = false;
    }
    return true;
  }
  int body_len() const { return (int)(pos - buf) - STUN_HEADER_LEN; }
  // The header length set to the bytes after the header plus extra.
  bool set_len(int extra) {
    // extra stands for an attribute not yet written, whose checksum must cover a length field that
    // already counts it.
    int l = body_len() + extra;
    if (l % 4 != 0) {
      TPLOG(LOGLEV_WARN, "hlen=%u, not align", (unsigned)l);
      return ok = false;
    }
    wr16(buf + 2, (uint16_t)l);
    return true;
  }
};

// Writes 8 bytes to v, marked as IPv4 whatever a.family holds. Port and address are in network
// order already and are masked byte by byte: port 80 is 0x00 0x50 and becomes 0x21 0x42.
void xor_addr_value(const addr_record_t &a, uint8_t *v) {
  v[0] = 0;
  v[1] = 0x01;
  uint8_t port[2];
  memcpy(port, &a.port, 2);
  v[2] = (uint8_t)(port[0] ^ k_cookie_mask[0]);
  v[3] = (uint8_t)(port[1] ^ k_cookie_mask[1]);
  for (int i = 0; i < 4; ++i) v[4 + i] = (uint8_t)(a.address[i] ^ k_cookie_mask[i]);
}

// The length goes out as 0 from the zeroed header, so the encoder must call set_len before it
// returns.
bool write_header(writer &w, uint16_t type, uint32_t cookie, const uint8_t *tid) {
  st_header_t h{};
  h.type = type;
  h.cookie = cookie;
  memcpy(h.tid, tid, STUN_TID_LEN);
  w.pos = st_write_header(w.buf, w.size, &h);
  if (!w.pos || w.size <= STUN_HEADER_LEN) {
    TPLOG(LOGLEV_WARN, "data.overflow, len=%d", w.size);
    return false;
  }
  return true;
}

}  // namespace

// Neither the cookie nor the length is checked here, so the caller must compare h->length with the
// bytes it holds before going past the header.
extern "C" const uint8_t *st_read_header(const uint8_t *data, int len, st_header_t *h) {
  if (!data || !h || len < STUN_HEADER_LEN) return nullptr;
  h->type = rd16(data);
  h->length = rd16(data + 2);
  h->cookie = rd32(data + 4);
  memcpy(h->tid, data + 8, STUN_TID_LEN);
  return data + STUN_HEADER_LEN;
}

extern "C" uint8_t *st_write_header(uint8_t *buf, int size, const st_header_t *h) {
  if (!buf || !h || size < STUN_HEADER_LEN) return nullptr;
  wr16(buf, h->type);
  wr16(buf + 2, h->length);
  wr32(buf + 4, h->cookie);
  memcpy(buf + 8, h->tid, STUN_TID_LEN);
  return buf + STUN_HEADER_LEN;
}

// A 5-byte value takes 4 + 8 = 12 bytes, so the next attribute starts at pos + 12. The value
// points into the caller's buffer and lives no longer than it.
extern "C" const uint8_t *st_read_attr(const uint8_t *pos, int left, st_attr_t *a) {
  if (!pos || !a || left < 4) return nullptr;
  a->type = rd16(pos);
  a->len = rd16(pos + 2);
  if (4 + pad4(a->len) > left) {
    TPLOG(LOGLEV_WARN, "read invalid stun.attr, len=%d, attr.len=%u", left, a->len);
    return nullptr;
  }
  a->value = pos + 4;
  return pos + 4 + pad4(a->len);
}

extern "C" uint8_t *st_write_attr(uint8_t *pos, int left, uint16_t type, const void *value, int len) {
  // A null value is accepted with length 0, as USE-CANDIDATE is written.
  if (!pos || len < 0 || len > 0xFFFF || (len > 0 && !value)) return nullptr;
  if (4 + pad4(len) > left) return nullptr;
  wr16(pos, type);
  // The field holds the size without padding; the reader works the padding out again with pad4.
  wr16(pos + 2, (uint16_t)len);
  if (len) memcpy(pos + 4, value, (size_t)len);
  memset(pos + 4 + len, 0, (size_t)(pad4(len) - len));
  return pos + 4 + pad4(len);
}

// The result counts what follows the message: 100 bytes that start with a message of length 44
// leave 100 - 64 = 36.
extern "C" int st_read_msg(const uint8_t *data, int len, st_msg_t *m) {
  if (!data || !m || len < STUN_HEADER_LEN) return -1;
  st_header_t h;
  const uint8_t *pos = st_read_header(data, len, &h);
  // Attributes are padded to 4 bytes, so another length cannot be a whole number of them. The last
  // test keeps the walk below inside the data.
  if ((h.type & 0xC000) != 0 || (h.length & 3) != 0 || STUN_HEADER_LEN + (int)h.length > len) {
    TPLOG(LOGLEV_WARN, "read invalid stun.msg, len=%d, h.len=%u", len, h.length);
    return -1;
  }
  memset(m, 0, sizeof *m);
  // The class bits lie between method bits, so both parts are masked in place: 0x0101 gives class
  // 0x0100 and method 0x0001.
  m->msg_class = h.type & STUN_CLASS_MASK;
  m->msg_method = h.type & STUN_METHOD_MASK;
  memcpy(m->tid, h.tid, STUN_TID_LEN);

  const uint8_t *end = data + STUN_HEADER_LEN + h.length;
  bool seen_fingerprint = false, xor_mapped = false;
  while (pos < end) {
    // The checksum does not cover what comes after it, so FINGERPRINT has to be the last
    // attribute.
    if (seen_fingerprint) {
      TPLOG(LOGLEV_WARN, "invalid attr after fingerprint");
      return -1;
    }
    st_attr_t a;
    const uint8_t *next = st_read_attr(pos, (int)(end - pos), &a);
    if (!next) return -1;
    int ret = read_one(a, data, m, &xor_mapped);
    if (ret < 0) {
      TPLOG(LOGLEV_WARN, "hnd attr.type=0x%X, .len=%u faild, ret=%d", a.type, a.len, ret);
      return ret;
    }
    if (a.type == STUN_ATTR_FINGERPRINT) seen_fingerprint = true;
    pos = next;
  }
  return len - (STUN_HEADER_LEN + h.length);
}

// Without a key the message carries no MESSAGE-INTEGRITY but still gets its fingerprint. The used
// size is size minus the result: 1900 left of 2048 means 148 bytes written.
extern "C" int st_write_msg(uint8_t *buf, int size, const st_msg_t *m, const char *key) {
  if (!buf || !m || size <= 0) return -1;
  writer w{buf, size, buf};
  if (!write_header(w, (uint16_t)(m->msg_class | m->msg_method), STUN_MAGIC_COOKIE, m->tid)) return -1;

  // Holds one value at a time; w.attr copies it out, so the next field can reuse it.
  uint8_t v[16];
  if (m->errcode) {
    // 487 is split into 4 and 87, the reverse of read_one. The other 8 bytes take the reason text
    // without a terminator.
    uint8_t e[12] = {0, 0, (uint8_t)((m->errcode / 100) & 7), (uint8_t)(m->errcode % 100)};
    memcpy(e + 4, "st.error", 8);
    w.attr(STUN_ATTR_ERROR_CODE, e, 12);
  }
  // The address alone decides, so a port beside an all-zero address is not sent.
  if (m->mapped_addr.address[0] | m->mapped_addr.address[1] | m->mapped_addr.address[2] |
      m->mapped_addr.address[3]) {
    xor_addr_value(m->mapped_addr, v);
    w.attr(STUN_ATTR_XOR_MAPPED_ADDRESS, v, 8);
  }
  if (m->priority) {
    wr32(v, m->priority);
    w.attr(STUN_ATTR_PRIORITY, v, 4);
  }
  if (m->use_candidate) w.attr(STUN_ATTR_USE_CANDIDATE, nullptr, 0);
  if (m->icectring) {
    wr64(v, m->icectring);
    w.attr(STUN_ATTR_ICE_CONTROLLING, v, 8);
  }
  if (m->icectred) {
    wr64(v, m->icectred);
    w.attr(STUN_ATTR_ICE_CONTROLLED, v, 8);
  }
  if (m->requested_transport) {
    uint8_t t[4] = {m->requested_transport, 0, 0, 0};
    w.attr(STUN_ATTR_REQUESTED_TRANSPORT, t, 4);
  }
  if (m->address_family) {
    uint8_t t[4] = {m->address_family, 0, 0, 0};
    w.attr(STUN_ATTR_REQUESTED_ADDRESS_FAMILY, t, 4);
  }
  if (m->lifetime) {
    wr32(v, m->lifetime);
    w.attr(STUN_ATTR_LIFETIME, v, 4);
  }
  if (m->sessionid) {
    wr64(v, m->sessionid);
    w.attr(STUN_ATTR_SESSION_ID, v, 8);
  }
  if (m->passive_mode) {
    wr16(v, m->passive_mode);
    w.attr(STUN_ATTR_PASSIVE_MODE, v, 2);
  }
  if (m->connectid) {
    wr32(v, m->connectid);
    w.attr(STUN_ATTR_CONNECTION_ID, v, 4);
  }
  if (m->partnerid_len > 0 && m->partnerid[0] != 0) {
    int n = m->partnerid_len < 8 ? m->partnerid_len : 8;
    w.attr(STUN_ATTR_PARTNER_ID, m->partnerid, n);
  }
  if (m->productid) {
    wr16(v, m->productid);
    w.attr(STUN_ATTR_PRODUCT_ID, v, 2);
  }
  w.attr(STUN_ATTR_SOFTWARE, STUN_SOFTWARE_TEXT, 4);
  if (m->msg_class == STUN_CLASS_REQUEST) {
    // strnlen stops after 513 bytes, so a field without a terminator is not read past its end.
    size_t ul = strnlen(m->username, STUN_TEXT_MAX);
    if (ul) w.attr(STUN_ATTR_USERNAME, m->username, (int)ul);
    size_t pl = strnlen(m->password, STUN_TEXT_MAX);
    if (pl) w.attr(STUN_ATTR_PASSWORD, m->password, (int)pl);
    if (m->msg_method == STUN_METHOD_CREATE_PERMISSION) {
      xor_addr_value(m->xor_peer_addr, v);
      w.attr(STUN_ATTR_XOR_PEER_ADDRESS, v, 8);
    }
  }
  if (!w.ok) return -1;

  if (key && m->msg_class != STUN_CLASS_INDICATION) {
    // The header is hashed too, so its length must already count the 4 + 20 bytes of the integrity
    // attribute. A body of 40 bytes gives 64 here and 72 below, once the fingerprint's 8 are
    // added.
    if (!w.set_len(24)) return -1;
    char k[STUN_HMAC_KEY_SIZE];
    int klen = st_generate_hmac_key(m, key, k);
    uint8_t mac[HMAC_SHA1_LEN];
    hmac_sha1(buf, (uint32_t)(w.pos - buf), k, (uint32_t)klen, mac);
    if (!w.attr(STUN_ATTR_MESSAGE_INTEGRITY, mac, HMAC_SHA1_LEN)) return -1;
  }
  // Must come after the HMAC, since the checksum covers the integrity attribute. It also changes
  // the length that was hashed, which st_check_integrity has to undo.
  if (!w.set_len(8)) return -1;
  wr32(v, hash_crc32(buf, (uint32_t)(w.pos - buf)) ^ STUN_FINGERPRINT_XOR);
  if (!w.attr(STUN_ATTR_FINGERPRINT, v, 4)) return -1;
  return size - (int)(w.pos - buf);
}

// With both change flags the value ends in 0x04 | 0x02 = 6 and the message has 28 bytes; with
// neither it is the bare header. No integrity or fingerprint is added.
extern "C" int st_write_rfc3489_msg(uint8_t *buf, int size, const st_msg_t *m) {
  if (!buf || !m || size <= 0) return -1;
  writer w{buf, size, buf};
  if (!write_header(w, (uint16_t)(m->msg_class | m->msg_method), STUN_RFC3489_COOKIE, m->tid)) return -1;
  if (m->change_ip || m->change_port) {
    uint8_t v[4] = {0, 0, 0,
                    (uint8_t)((m->change_ip ? STUN_CHANGE_IP : 0) | (m->change_port ? STUN_CHANGE_PORT : 0))};
    if (!w.attr(STUN_ATTR_CHANGE_REQUEST, v, 4)) return -1;
  }
  if (!w.set_len(0)) return -1;
  return size - (int)(w.pos - buf);
}

// Looks at the header alone, so st_read_msg can still refuse the message for its attributes. An
// RFC 3489 request fails here on the cookie.
extern "C" int st_be_stun_msg(const uint8_t *data, int len) {
  if (!data || len < STUN_HEADER_LEN) return 0;
  if (data[0] & 0xC0) return 0;
  if (rd32(data + 4) != STUN_MAGIC_COOKIE) return 0;
  uint16_t l = rd16(data + 2);
  if (l & 3) return 0;
  return STUN_HEADER_LEN + (int)l <= len;
}

extern "C" void st_generate_transcation(uint8_t *tid) {
  if (tid) yk_rand_bytes(0, tid, STUN_TID_LEN);
}

extern "C" int st_compare_transcation(const uint8_t *a, const uint8_t *b) {
  if (!a || !b) return 0;
  return memcmp(a, b, STUN_TID_LEN) == 0;
}

// The first MESSAGE-INTEGRITY decides, and attributes after it do not affect the result.
extern "C" int st_check_integrity(const uint8_t *data, int len, const st_msg_t *msg, const char *key) {
  if (!data || len < STUN_HEADER_LEN) return 0;
  st_header_t h;
  const uint8_t *pos = st_read_header(data, len, &h);
  if (STUN_HEADER_LEN + (int)h.length > len) return 0;
  const uint8_t *end = data + STUN_HEADER_LEN + h.length;
  while (pos < end) {
    st_attr_t a;
    const uint8_t *next = st_read_attr(pos, (int)(end - pos), &a);
    if (!next) return 0;
    if (a.type == STUN_ATTR_MESSAGE_INTEGRITY) {
      if (a.len != HMAC_SHA1_LEN) return 0;
      const int before = (int)(pos - data);
      // A copy of the bytes before the attribute, its length field counting
      // up to the attribute's end.
      uint8_t small[1024];
      // Declared outside the branch because copy may point into it until the HMAC is done.
      std::vector<uint8_t> big;
      uint8_t *copy = small;
      if (before > (int)sizeof small) {
        big.resize((size_t)before);
        copy = big.data();
      }
      memcpy(copy, data, (size_t)before);
      // Restores the length the sender hashed: with 60 bytes before the attribute it is 60 + 24 -
      // 20 = 64, even when the header says 72 because a fingerprint follows.
      wr16(copy + 2, (uint16_t)(before + 4 + HMAC_SHA1_LEN - STUN_HEADER_LEN));
      char k[STUN_HMAC_KEY_SIZE];
      int klen = st_generate_hmac_key(msg, key, k);
      uint8_t mac[HMAC_SHA1_LEN];
      hmac_sha1(copy, (uint32_t)before, k, (uint32_t)klen, mac);
      uint8_t diff = 0;
      for (int i = 0; i < HMAC_SHA1_LEN; ++i) diff |= (uint8_t)(mac[i] ^ a.value[i]);
      return diff == 0;
    }
    pos = next;
  }
  return 0;
}

extern "C" int st_generate_hmac_key(const st_msg_t *, const char *password, char *key_buf) {
  if (!key_buf) return 0;
  size_t n = password ? strnlen(password, STUN_TEXT_MAX) : 0;
  // memcpy needs a valid pointer even for zero bytes, hence the empty string for a null password.
  memcpy(key_buf, password ? password : "", n);
  key_buf[n] = 0;
  return (int)n;
}

// The old length is between 0 and 65535, so -1 cannot be mistaken for one.
extern "C" int st_update_header_len(uint8_t *buf, int size, int len) {
  if (!buf || size < STUN_HEADER_LEN || len < 0 || len > 0xFFFF) return -1;
  int old = rd16(buf + 2);
  wr16(buf + 2, (uint16_t)len);
  return old;
}

extern "C" int addr_record_is_equal(const addr_record_t *a, const addr_record_t *b, int with_port) {
  if (!a || !b) return 0;
  // A decoded record has family 0 and others may have 2; both count as IPv4, so the two kinds can
  // be compared.
  const bool a6 = a->family == 10, b6 = b->family == 10;
  if (a6 != b6) return 0;
  if (memcmp(a->address, b->address, a6 ? 16 : 4) != 0) return 0;
  if (with_port && a->port != b->port) return 0;
  return 1;
}
