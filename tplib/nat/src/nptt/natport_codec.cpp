// NAT port probe records: the 6-byte framing (length LE32 = body + 2,
// version 1, type), the qvNatPortReq / qvNatPortResp bodies, and the request
// client that sends one request over a session and dispatches the answer by
// record type.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ct_clock.h"
#include "nat_internal.h"
#include "natport.pb-c.h"
#include "tp_log.h"
#include "yk_util.h"

namespace {

// Turns probe state into wire records and answers back into probe state, and runs the client that
// carries both. A send packs the request into one shared buffer and hands it to the session.
// Received blocks come back through on_message to npt_client_input, which gathers a record,
// decodes it into the slot's user_data and then calls the slot's callback. Slots are indexed by
// record type, so the answer type's slot must be filled before its record arrives. Callbacks may
// release the client, and a guard of 100 on refcount keeps it alive until they return.
uint64_t g_sequence = 0;

// 192.168.1.2 -> 0x0201A8C0 (network-order bytes as a little-endian integer).
uint32_t local_ip_field(const char *text) {
  uint8_t b[4];
  // inet_pton leaves b unset when it fails, so b is read only after a 1. Text that is not IPv4, an
  // IPv6 address included, becomes 0.
  if (inet_pton(AF_INET, text, b) != 1) return 0;
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// 203.0.113.101 -> 0xCB007165 (the numeric value).
uint32_t nat_ip_field(const char *text) {
  uint8_t b[4];
  if (inet_pton(AF_INET, text, b) != 1) return 0;
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
}

// Inverse of nat_ip_field: 0xCB007165 gives 203.0.113.101. The caller's buffer must hold 46 bytes.
void nat_ip_text(uint32_t v, char *out) {
  snprintf(out, 46, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// Numeric value of a dotted IPv4 literal, false for anything else.
bool parse_v4(const char *text, uint32_t *v) {
  uint32_t n = 0;
  if (yk_str_to_ipv4n(text, &n) != 0) return false;
  *v = ntohl(n);
  return true;
}

bool is_private_v4(uint32_t v) { return npt_v4_private(v) != 0; }
bool is_unusable_v4(uint32_t v) { return npt_v4_unusable(v) != 0; }

}  // namespace

// Increments before returning, so the first number handed out is 1. All callers draw from the same
// counter.
extern "C" uint64_t natport_next_sequence(void) { return ++g_sequence; }

extern "C" int npt_v4_private(uint32_t v) {
  return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
         (v >> 22) == (100u << 2 | 1);
}

// The shift by 28 catches 224 to 239 in one test, since their top four bits are 1110, that is 14.
extern "C" int npt_v4_unusable(uint32_t v) {
  return (v >> 24) == 0 || (v >> 24) == 127 || (v >> 28) == 14 || v == 0xFFFFFFFFu ||
         (v >> 16) == (169u << 8 | 254);
}

extern "C" int natport_encode_request(const natport_info_t *info, uint8_t *buf, int size, uint8_t **out) {
  // The size check also keeps size - NPT_HEADER_SIZE from wrapping when the body is measured
  // against it below.
  if (!info || !buf || size < NPT_HEADER_SIZE) return -1;
  Tcpsession__Qvnatmap maps[3];
  Tcpsession__Qvnatmap *ptrs[3];
  // Only the first three mappings are sent, which is what the stack arrays hold. They must outlive
  // the pack call, because req merely points at them.
  int n = info->count < 3 ? info->count : 3;
  for (int i = 0; i < n; i++) {
    tcpsession__qvnatmap__init(&maps[i]);
    const natport_map_t &m = info->maps[i];
    maps[i].localip = local_ip_field(m.local_ip);
    maps[i].localport = m.local_port;
    maps[i].natip = nat_ip_field(m.nat_ip);
    maps[i].natport = m.nat_port;
    maps[i].rtt = m.rtt;
    ptrs[i] = &maps[i];
  }
  Tcpsession__QvNatPortReq req;
  tcpsession__qv_nat_port_req__init(&req);
  req.sequenceid = info->seq;
  req.peerid = const_cast<char *>(info->peerid ? info->peerid : "");
  req.n_natmap = (size_t)n;
  req.natmap = ptrs;
  req.version = const_cast<char *>(info->version);
  req.tag = const_cast<char *>(info->tag ? info->tag : "");
  size_t body = tcpsession__qv_nat_port_req__get_packed_size(&req);
  if (body > (size_t)size - NPT_HEADER_SIZE) {
    TPLOG(LOGLEV_ERROR, "encode body failed");
    return -1;
  }
  // The record is placed flush with the end of buf. With size 1024 and a body of 100 bytes it
  // starts at offset 918, the length field holds 102 and the return value is 106.
  uint8_t *start = buf + size - body - NPT_HEADER_SIZE;
  tcpsession__qv_nat_port_req__pack(&req, start + NPT_HEADER_SIZE);
  uint32_t len = (uint32_t)body + 2;
  start[0] = len & 0xFF;
  start[1] = (len >> 8) & 0xFF;
  start[2] = (len >> 16) & 0xFF;
  start[3] = (len >> 24) & 0xFF;
  start[4] = NPT_REC_VERSION;
  start[5] = QV_NPT_PORT_REQ;
  TPLOG(LOGLEV_DEBUG, "length=%d, version=%u, type=%u", (int)len, NPT_REC_VERSION, QV_NPT_PORT_REQ);
  *out = start;
  return (int)body + NPT_HEADER_SIZE;
}

// Checks every field before it writes to info, so a refused answer leaves info as it was. An
// answer with a nonzero errcode can still return 0; the caller finds the code in info->error. Only
// a failed strdup returns -1 after info has changed.
extern "C" int natport_decode_resp(natport_info_t *info, const uint8_t *body, size_t len) {
  Tcpsession__QvNatPortResp *r = tcpsession__qv_nat_port_resp__unpack(nullptr, len, body);
  if (!r) return -1;
  bool ok = true;
  // The peer chooses n_natmap, so the smaller of it and map_cap bounds both loops over the
  // mappings.
  int take = (int)r->n_natmap < info->map_cap ? (int)r->n_natmap : info->map_cap;
  // Mappings are checked only when the server reports success. Each one needs a port from 1 to
  // 65535, but a nonzero address is demanded only of the current step's mapping.
  if (r->errcode == 0) {
    for (int i = 0; i < take && ok; i++) {
      const Tcpsession__Qvnatmap *m = r->natmap[i];
      if (m->natport == 0 || m->natport > 65535) ok = false;
      if (i == info->step && m->natip == 0) ok = false;
    }
  }
  if (r->tag && strlen(r->tag) > NPT_MAX_TAG) ok = false;
  if (r->srvhost && *r->srvhost) {
    uint32_t v = 0;
    // The next server must be an IPv4 literal; a host name is refused. A private address passes
    // only when the configured first server was private too, so a public server cannot steer the
    // probe into a local network.
    if (!parse_v4(r->srvhost, &v) || is_unusable_v4(v) || (is_private_v4(v) && !info->first_srv_private))
      ok = false;
    if (r->srvport == 0 || r->srvport > 65535) ok = false;
  }
  if (!ok) {
    TPLOG(LOGLEV_WARN, "npttype answer refused: srv:%s:%u", r->srvhost ? r->srvhost : "", (unsigned)r->srvport);
    tcpsession__qv_nat_port_resp__free_unpacked(r, nullptr);
    return -1;
  }
  // The old strings are released and cleared before the new ones are stored, so info owns one copy
  // of each at a time.
  free(info->tag);
  info->tag = nullptr;
  free(info->srv_host);
  info->srv_host = nullptr;
  info->error = r->errcode;
  for (int i = 0; i < take; i++) {
    nat_ip_text(r->natmap[i]->natip, info->maps[i].nat_ip);
    info->maps[i].nat_port = r->natmap[i]->natport;
  }
  // A send_time of 0 means there is nothing to measure from, and the stored rtt stays. The step is
  // checked against map_cap because it indexes maps.
  if (info->send_time && info->step < info->map_cap) {
    uint64_t now = g_cur_rel_time_ms;
    info->maps[info->step].rtt = (uint32_t)(now - info->send_time);
  }
  info->next = r->next;
  info->clean = r->clean;
  info->tag = strdup(r->tag ? r->tag : "");
  info->srv_host = strdup(r->srvhost ? r->srvhost : "");
  info->srv_port = r->srvport;
  if (info->step < info->map_cap) {
    const natport_map_t &m = info->maps[info->step];
    TPLOG(LOGLEV_INFO, "local=%s:%u, nat=%s:%u, rtt=%u", m.local_ip, m.local_port, m.nat_ip, m.nat_port, m.rtt);
  }
  TPLOG(LOGLEV_DEBUG, "sid=%llu, code=%d, nxt=%d, tag=%s, srv:%s:%u, clean:%d", (unsigned long long)r->sequenceid,
        (int)r->errcode, (int)r->next, info->tag ? info->tag : "", info->srv_host ? info->srv_host : "",
        (unsigned)info->srv_port, (int)r->clean);
  tcpsession__qv_nat_port_resp__free_unpacked(r, nullptr);
  return (info->tag && info->srv_host) ? 0 : -1;
}

// ---- request client ----

struct npt_slot {
  // Must point to a natport_info_t, as the answer is decoded into it. While it is null, records of
  // this type are dropped as unknown.
  void *user_data;
  // Answers still expected; the callback is dropped when the last one has come.
  uint32_t pending;
  npt_client_cb cb;
  void *extra;
};

struct npt_client_s {
  session_t *session;
  std::vector<npt_slot> slots;
  int32_t refcount;
  std::vector<uint8_t> in;  // one record being reassembled
};

namespace {

// Shared by every client, so a built request lasts only until the next send. At 1024 bytes it
// leaves 1018 for the body.
uint8_t g_send_buf[NPT_SEND_BUF];

void client_release(npt_client_t *c) {
  session_t *s = c->session;
  c->session = nullptr;
  if (s) session_free(s);
  delete c;
  TPLOG(LOGLEV_DEBUG, "client freed");
}

// After a guarded call: false when the client was released meanwhile.
bool client_leave(npt_client_t *c) {
  // With refcount 1, the guard makes it 101. A npt_client_free inside the callback lowers it to
  // 100, and taking the guard off gives 0, so the release happens here. The caller must not touch
  // c after a false result.
  c->refcount -= 100;
  if (c->refcount > 0) return true;
  client_release(c);
  return false;
}

// Reports result 1 to each slot that has a callback, passing the slot's index as the record type.
// c may be gone on return.
void fail_all(npt_client_t *c) {
  c->refcount += 100;
  for (size_t i = 0; i < c->slots.size(); i++) {
    // Works on a copy, since the callback may change its own slot through npt_client_set_callback.
    npt_slot sl = c->slots[i];
    if (sl.cb) sl.cb(1, (int)i, sl.user_data, sl.extra);
    if (c->refcount <= 100) break;  // released by a callback
  }
  client_leave(c);
}

void on_message(session_t *, const void *data, int len, void *ud) {
  npt_client_input(static_cast<npt_client_t *>(ud), data, len);
}

}  // namespace

extern "C" npt_client_t *npt_client_new(const session_params_t *sp, int slots) {
  if (slots <= 0) return nullptr;
  auto *c = new (std::nothrow) npt_client_s();
  if (!c) return nullptr;
  c->slots.assign((size_t)slots, npt_slot{});
  c->refcount = 1;
  if (npt_client_start(c, sp) != 0) {
    client_release(c);
    return nullptr;
  }
  return c;
}

// Also restarts a client: the old session is freed first, and a half-received record is cleared so
// that its bytes are not joined to those of the new connection. With sp null the client is left
// without a session and 0 is returned.
extern "C" int npt_client_start(npt_client_t *c, const session_params_t *sp) {
  if (!c) return -1;
  if (c->session) {
    session_t *s = c->session;
    c->session = nullptr;
    session_free(s);
  }
  c->in.clear();
  if (!sp) return 0;
  c->session = session_new(sp);
  if (!c->session) return -1;
  session_set_message_handle(c->session, on_message, c);
  return session_start(c->session) == 0 ? 0 : -1;
}

extern "C" int npt_client_free(npt_client_t *c) {
  if (!c) return -1;
  TPLOG(LOGLEV_DEBUG, "client is trying free(%d)", c->refcount);
  if (c->refcount-- > 1) return 0;
  client_release(c);
  return 0;
}

// Replaces the slot's target but adds count to what is already pending. With count 1 on an idle
// slot, the callback runs for one good answer and is then removed.
extern "C" int npt_client_set_callback(npt_client_t *c, int type, void *user_data, uint32_t count,
                                       npt_client_cb cb, void *extra) {
  if (!c || type < 0 || (size_t)type >= c->slots.size()) return -1;
  npt_slot &sl = c->slots[(size_t)type];
  sl.user_data = user_data;
  sl.cb = cb;
  sl.extra = extra;
  sl.pending += count;
  return 0;
}

extern "C" session_t *npt_client_session(npt_client_t *c) { return c ? c->session : nullptr; }

extern "C" int npt_client_send(npt_client_t *c, int type, const natport_info_t *info) {
  if (!c || !c->session || !info) return -1;
  if (type != QV_NPT_PORT_REQ) {
    TPLOG(LOGLEV_ERROR, "encode body failed");
    return -1;
  }
  // A nonzero result from session_is_working leads to a start attempt, and the request is built
  // only if that attempt returns 0.
  if (session_is_working(c->session) != 0 && session_start(c->session) != 0) return -1;
  uint8_t *start = nullptr;
  int n = natport_encode_request(info, g_send_buf, sizeof g_send_buf, &start);
  if (n < 0) return -1;
  return session_send(c->session, start, n);
}

extern "C" void npt_client_input(npt_client_t *c, const void *data, int len) {
  if (!c || !data || len <= 0) return;
  TPLOG(LOGLEV_DEBUG, "received %d byte(s)", len);
  // c->in never grows past NPT_MAX_RECORD, so this cannot wrap. Bytes beyond the room are dropped.
  size_t room = NPT_MAX_RECORD - c->in.size();
  size_t add = (size_t)len < room ? (size_t)len : room;
  const auto *p = static_cast<const uint8_t *>(data);
  c->in.insert(c->in.end(), p, p + add);
  if (c->in.size() < NPT_HEADER_SIZE) {
    TPLOG(LOGLEV_DEBUG, "packet is not complete, pack-size=%d, header-size=%d, cur-size=%d", 0, NPT_HEADER_SIZE,
          (int)c->in.size());
    return;
  }
  const uint8_t *h = c->in.data();
  uint64_t length = (uint64_t)h[0] | (uint64_t)h[1] << 8 | (uint64_t)h[2] << 16 | (uint64_t)h[3] << 24;
  int type = h[5];
  // Below 2 the body length would wrap. The upper limit counts the four length bytes: 8188 makes a
  // record of 8192 and passes, 8189 does not. Any accepted record therefore fits the buffer, which
  // cannot fill up and still wait for more. The 64-bit length keeps the sum from overflowing.
  if (length < 2 || length + 4 > NPT_MAX_RECORD) {
    TPLOG(LOGLEV_WARN, "bad record length %llu", (unsigned long long)length);
    TPLOG(LOGLEV_WARN, "decode header failed");
    c->in.clear();
    fail_all(c);
    return;
  }
  uint64_t body_len = length - 2;
  if (c->in.size() < body_len + NPT_HEADER_SIZE) {
    TPLOG(LOGLEV_DEBUG, "packet is not complete, pack-size=%d, header-size=%d, cur-size=%d", (int)length,
          NPT_HEADER_SIZE, (int)c->in.size());
    return;
  }
  // Whole record: what follows it is dropped with it.
  std::vector<uint8_t> rec;
  // Moves the bytes out before any callback runs, so the client is ready for a new record and the
  // body stays valid even if the client is restarted or released.
  rec.swap(c->in);
  if ((size_t)type >= c->slots.size() || !c->slots[(size_t)type].user_data) {
    TPLOG(LOGLEV_WARN, "unknown message(%d)", type);
    return;
  }
  npt_slot &sl = c->slots[(size_t)type];
  auto *info = static_cast<natport_info_t *>(sl.user_data);
  if (type != QV_NPT_PORT_RESP ||
      natport_decode_resp(info, rec.data() + NPT_HEADER_SIZE, (size_t)body_len) != 0) {
    TPLOG(LOGLEV_WARN, "decode body failed");
    fail_all(c);
    return;
  }
  // The slot is settled before the callback runs, so a callback that arms the same type for its
  // next request does not have that undone afterwards.
  npt_slot copy = sl;
  // Two pending become one and the callback stays; one or zero ends at zero and removes it.
  if (sl.pending-- <= 1) {
    sl.pending = 0;
    sl.cb = nullptr;
  }
  if (!copy.cb) return;
  c->refcount += 100;
  copy.cb(0, type, copy.user_data, copy.extra);
  client_leave(c);
}
