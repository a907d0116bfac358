// NPTT handles: the NAT port probe, then the pair set, behind the generic
// handle operations.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nat_internal.h"
#include "tp_errors.h"
#include "tp_gwmap.h"
#include "tp_log.h"
#include "tp_nat_ops.h"
#include "tp_nptt.h"
#include "tp_nptu.h"
#include "tp_settings.h"
#include "tpconn.h"

namespace {

// Drives a handle from creation through the port probe to a connected pair, and passes session
// events on to the handle's owner. tp_nptt_create builds the handle, session and probe; on_port
// then gives the mappings to the punch callback and adds the local addresses. Role 1 starts its
// session there, while role 0 starts when tp_nptt_add_remote_addr delivers the peer's candidates.
// The session hangs on h->priv and the running probe on s->probe, and both are cleared before what
// they point to is released. Connects and disconnects feed a process-wide failure count that can
// change the NAT type used by later probes.
constexpr int k_max_candidates = 40;

session_t *sess(tphnd_t *h) { return h ? static_cast<session_t *>(h->priv) : nullptr; }
// tp_nptt_create stores the callback under a generic function type; it has to be cast back to its
// real type before it is called.
tp_nptt_punch_cb punch_of(session_t *s) { return reinterpret_cast<tp_nptt_punch_cb>(s->punch_cb); }
const char *hname(tphnd_t *h) { return h && h->name ? h->name : ""; }

// Fills in the event, descriptor and state before conn_cb runs, so the owner can send from inside
// the callback.
void on_connected(session_t *s, void *ud) {
  auto *h = static_cast<tphnd_t *>(ud);
  et_t *et = nullptr;
  int fd = -1;
  session_getet(s, &et, &fd);
  h->p_ioet = et;
  h->fd = fd;
  h->evtype = ET_READ | ET_TIMEOUT;
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, remote connected", hname(h), fd);
  if (!et) TPLOG(LOGLEV_ERROR, "name:%s, fd:%d,  no conn_et", hname(h), fd);
  // One success ends the run of failures that on_port compares with 10.
  nptt_set_failure_count(0);
  natport_mark_port_spent(h->name);
  h->state = TPHND_STATE_CONNECTED;
  if (h->conn_cb) h->conn_cb(h, TPHND_EVT_CONNECTED, TPHND_STATE_CONNECTED, h->user_data);
}

void on_disconnected(session_t *, void *ud) {
  auto *h = static_cast<tphnd_t *>(ud);
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, remote disconnected", hname(h), h->fd);
  // The pair's event and socket are gone with the pair.
  h->p_ioet = nullptr;
  h->fd = -1;
  h->state = TPHND_STATE_FAILED;
  // Each disconnect adds one, and only a connection resets the count, so it measures failures in a
  // row across all handles.
  nptt_set_failure_count(nptt_failure_count() + 1);
  if (h->conn_cb) h->conn_cb(h, TPHND_EVT_ERROR, 0, h->user_data);
}

void on_canread(session_t *, void *ud) {
  auto *h = static_cast<tphnd_t *>(ud);
  if (h->conn_cb) h->conn_cb(h, TPHND_EVT_READABLE, TPHND_STATE_CONNECTED, h->user_data);
}

void on_canwrite(session_t *, void *ud) {
  auto *h = static_cast<tphnd_t *>(ud);
  if (h->conn_cb) h->conn_cb(h, TPHND_EVT_WRITABLE, TPHND_STATE_CONNECTED, h->user_data);
}

// Asks the gateway to map the first mapping's local port to the external port the probe saw.
// Either hook may be absent, and the requests do not depend on each other.
void gateway_mappings(const natport_info_t *info) {
  const natport_map_t *m = natport_info_map(info, 0);
  if (!m) return;
  natpmp_params_t pmp{};
  pmp.iport = (uint16_t)m->local_port;
  pmp.eport = (uint16_t)m->nat_port;
  pmp.proto = 2;
  pmp.gw = 0;
  pmp.lifetime = 60;
  if (g_nat_gwmap_hooks.natpmp_add) g_nat_gwmap_hooks.natpmp_add(&pmp);
  qvupnp_t up{};
  up.iport = (uint16_t)m->local_port;
  up.eport = (uint16_t)m->nat_port;
  up.proto = 2;
  if (g_nat_gwmap_hooks.qvupnp_add) g_nat_gwmap_hooks.qvupnp_add(&up);
}

void on_port(natport_info_t *info, int result, void *ud) {
  auto *h = static_cast<tphnd_t *>(ud);
  session_t *s = sess(h);
  // tp_nptt_destroy clears h->priv, so a null session means there is nobody left to report to.
  if (!s) {
    TPLOG(LOGLEV_WARN, "nptt port probe failed, session is freed");
    return;
  }
  s->probe = nullptr;  // the prober releases the record after this call
  int version = tcp2p_has_key(s) ? 2 : 1;
  tpconn_guard_enter(h);
  // The punch callback may destroy the handle. This guard and the one on h keep both objects
  // readable until the checks after the call are done.
  s->refcount += 100;
  if (result != 0) {
    TPLOG(LOGLEV_WARN, "nptt port probe failed, errcode:%d", result);
    // A failed probe is reported with no record and type 0, and the session is not started here.
    punch_of(s)(h, nullptr, 0, version, h->user_data);
  } else {
    natport_t *np = natport_global();
    // The eleventh disconnect in a row makes the count exceed 10. The type is changed in the
    // shared natport_t, so it applies to other handles too, and it is what the callback receives
    // below.
    if (nptt_failure_count() > 10 && np) {
      TPLOG(LOGLEV_INFO, "local npt type degraded from %d to %d", np->type, NPTYPE_SYMMETRIC);
      np->type = NPTYPE_SYMMETRIC;
    }
    int type = np ? np->type : 0;
    punch_of(s)(h, info, type, version, h->user_data);
    // Differs when the callback destroyed the handle; the session must then be neither given
    // addresses nor started.
    if (h->priv == s) {
      int n = natport_info_count(info);
      const natport_map_t *last = natport_info_map(info, n - 1);
      // A colon marks IPv6 text, which can only be in the last mapping and goes in through the
      // separate IPv6 call.
      if (last && strchr(last->nat_ip, ':')) session_add_local_addr6(s, last->nat_ip, last->nat_port);
      const natport_map_t *m0 = natport_info_map(info, 0);
      if (m0) session_add_local_addr(s, m0->local_ip, m0->local_port);
      if (type == NPTYPE_SYMMETRIC) gateway_mappings(info);
      if (s->role == 1) session_start(s);
    }
  }
  s->refcount -= 100;
  if (s->refcount <= 0) session_free(s);  // released inside: finish it
  tpconn_guard_leave(h);
}

// Screens addresses that come from the peer. Private IPv4 ranges pass, unlike for the server host
// in natport_decode_resp, because both ends may share a network.
bool usable_candidate(const session_addr_t &a) {
  // An address that fills the whole array has no terminator, and inet_pton would read past it, so
  // the length is tested first.
  if (strnlen(a.address, sizeof a.address) >= sizeof a.address || a.port < 1 || a.port > 65535) return false;
  uint8_t b[16];
  if (inet_pton(AF_INET, a.address, b) == 1) {
    uint32_t v = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    return !npt_v4_unusable(v);
  }
  if (inet_pton(AF_INET6, a.address, b) == 1) {
    static const uint8_t zero[16] = {};
    uint8_t loop[16] = {};
    loop[15] = 1;
    // Refuses ::, ::1, multicast (first byte FF) and link-local fe80::/10. For the last, the mask
    // keeps the top two bits of the second byte: FEBF gives 80 and is refused, FEC0 gives C0 and
    // passes.
    if (!memcmp(b, zero, 16) || !memcmp(b, loop, 16) || b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80))
      return false;
    return true;
  }
  return false;
}

// Gate for the calls that reach into the session: a handle of another kind has something else in
// priv, and one without a session cannot be used.
bool is_nptt(tphnd_t *h) {
  if (!h) {
    TPLOG(LOGLEV_WARN, "phnd:%p, invalid session", (void *)h);
    return false;
  }
  if (h->kind != TPCONN_TYPE_NPTT || !h->priv) {
    TPLOG(LOGLEV_WARN, "phnd:%p, invalid session type:%d", (void *)h, (int)h->kind);
    return false;
  }
  return true;
}

}  // namespace

// Returns 0 with p->hnd set, or an error with p->hnd untouched and everything made for this handle
// released again. The loop and the natport_t are shared and stay for later calls.
extern "C" int tp_nptt_create(tp_nptt_params_t *p) {
  if (!p) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  if (!p->conn_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->conn_cb is null");
    return TP_ERR_PARAM;
  }
  if (!p->recv_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->recv_cb is null");
    return TP_ERR_PARAM;
  }
  if (!p->punch_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->punch_cb is null");
    return TP_ERR_PARAM;
  }
  tp_nat_ops_register();
  tphnd_t *h = tpconn_info_new(p->name, TPCONN_TYPE_NPTT, nullptr, 0, nullptr, 0, p->timeout, p->recv_cb,
                               p->conn_cb, p->user_data, nullptr);
  if (!h) {
    TPLOG(LOGLEV_ERROR, "Error:pinfo is nil");
    return -1;
  }
  // The loop is made once, by the first handle to need it. The module is set only on success, and
  // its absence makes the session step below fail.
  if (!g_loop.inst) {
    loop_ev_params_t lp{p->local_name, g_ctx.ev};
    if (loop_ev_init(&g_loop.inst, &lp) == 0) g_loop.module = &loop_ev_module;
  }
  natport_t *np = natport_global();
  if (!np) np = natport_new(p->local_name);
  session_params_t sp{};
  sp.local_name = p->local_name;
  sp.remote_name = p->name;
  sp.role = p->role;
  sp.module = &session_tcp2p_module;
  sp.pair_module = &session_tcp_module;
  sp.loop = g_loop;
  sp.on_connected = on_connected;
  sp.on_disconnected = on_disconnected;
  sp.on_canread = on_canread;
  sp.on_canwrite = on_canwrite;
  // Every session callback above receives the handle through this pointer.
  sp.user_data = h;
  session_t *s = np && g_loop.module ? session_new(&sp) : nullptr;
  if (!s || !s->module_data) {
    TPLOG(LOGLEV_ERROR, "nptt create session failed, remote:%s", p->name ? p->name : "");
    if (s) session_free(s);
    tpconn_info_delete(h);
    return -1;
  }
  s->punch_cb = reinterpret_cast<void (*)(void)>(p->punch_cb);
  h->priv = s;
  // The address setting wins over the host setting, and 3478, the standard STUN port, is the
  // default.
  const char *srv = tp_settings_get("__stun_srv_ip__", nullptr);
  if (!srv) srv = tp_settings_get("__stun_srv_host__", "");
  int32_t port = tp_settings_get_int32("__stun_srv_port__", 3478);
  natport_info_params_t ip{};
  ip.name = h->name;
  ip.version = NPT_VERSION_TEXT;
  ip.srv_host = srv;
  ip.srv_port = (uint16_t)port;
  ip.cb = on_port;
  ip.user_data = h;
  ip.steps = 3;
  natport_info_t *info = natport_info_new(np, &ip);
  if (!info) {
    TPLOG(LOGLEV_ERROR, "nptt create natport req failed, remote:%s", p->name ? p->name : "");
    h->priv = nullptr;
    session_free(s);
    tpconn_info_delete(h);
    return -1;
  }
  // Set before the probe starts, since on_port clears it once the result arrives.
  s->probe = info;
  if (natport_start_if_non_npt1(info) != 0) {
    TPLOG(LOGLEV_ERROR, "nptt starts natport req failed, remote:%s", p->name ? p->name : "");
    s->probe = nullptr;
    // Without its callback the record can no longer reach on_port with a handle that is about to
    // be deleted.
    info->cb = nullptr;
    natport_info_free(info);
    h->priv = nullptr;
    session_free(s);
    tpconn_info_delete(h);
    return -1;
  }
  p->hnd = h;
  TPLOG(LOGLEV_DEBUG, "nptt create success, remote:%s", p->name ? p->name : "");
  return 0;
}

// The key decides the version: on_port reports 2 with a key and 1 without, so it has to be set
// before the probe finishes to count there.
extern "C" int tp_nptt_set_punch_key(tphnd_t *h, const void *key, int len) {
  if (!is_nptt(h) || !key || len < 1 || len > TCP2P_MAX_KEY) return TP_ERR_PARAM;
  return tcp2p_set_key(sess(h), key, len) == 0 ? 0 : TP_ERR_PARAM;
}

extern "C" int tp_nptt_add_remote_addr(tphnd_t *h, const session_addr_t *addrs, int count, int punch_version) {
  if (!is_nptt(h)) return TP_ERR_PARAM;
  session_t *s = sess(h);
  // Zero or less gives 0 and 1 stays 1. Anything higher becomes 2 if a key is set and otherwise
  // falls back to 1.
  if (punch_version <= 0)
    s->punch_version = 0;
  else if (punch_version == 1)
    s->punch_version = 1;
  else
    s->punch_version = tcp2p_has_key(s) ? 2 : 1;
  int taken = 0;
  for (int i = 0; addrs && i < count; i++) {
    const session_addr_t &a = addrs[i];
    // Only candidates the session accepted count towards the 40. Of 50 addresses with 5 bad ones
    // near the front, the loop stops at index 45 and logs 5 as ignored.
    if (taken >= k_max_candidates) {
      TPLOG(LOGLEV_WARN, "name:%s, add sdp.ignored: %d candidate(s) over %d", hname(h), count - i,
            k_max_candidates);
      break;
    }
    if (!usable_candidate(a)) {
      // The refused address may lack a terminator, so the precision limits how much of it is read.
      char text[SESSION_ADDR_TEXT + 1];
      snprintf(text, sizeof text, "%.*s", (int)SESSION_ADDR_TEXT - 1, a.address);
      TPLOG(LOGLEV_WARN, "add sdp.invalid: %s:%u", text, a.port);
      continue;
    }
    TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, add sdp, ip:%s, port:%d", hname(h), h->fd, a.address, (int)a.port);
    if (session_add_remote_addr(s, a.address, a.port) == 0) taken++;
  }
  // Runs even when no candidate was taken or addrs is null.
  if (s->role == 0) session_start(s);
  return 0;
}

// Returns 0 when the connected socket's own end is IPv6 with a port assigned. TP_ERR_NOMEM stands
// for every other outcome, including no socket and a failed getsockname.
extern "C" int tp_nptt_punch_check_byipv6(tphnd_t *h) {
  if (!is_nptt(h)) return TP_ERR_PARAM;
  if (h->fd < 0) return TP_ERR_NOMEM;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (getsockname(h->fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0 || ss.ss_family != AF_INET6)
    return TP_ERR_NOMEM;
  return reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port != 0 ? 0 : TP_ERR_NOMEM;
}

extern "C" int tp_nptt_send_msg(tphnd_t *h, const void *data, int len) {
  if (!h || h->state != TPHND_STATE_CONNECTED) return -TP_ERR_SEND;
  return session_send(sess(h), data, len);
}

// Once on_disconnected has set the failed state, this refuses to read, so the owner must take its
// data before that event.
extern "C" int tp_nptt_recv_msg(tphnd_t *h, void *buf, int size) {
  if (!h || h->state != TPHND_STATE_CONNECTED) return -TP_ERR_SEND;
  return session_recv(sess(h), buf, size);
}

extern "C" int tp_nptt_send_msgv(tphnd_t *h, const struct iovec *iov, int count) {
  if (!h || h->state != TPHND_STATE_CONNECTED) return -TP_ERR_SEND;
  return session_writev(sess(h), iov, count);
}

extern "C" int tp_nptt_recv_msgv(tphnd_t *h, struct iovec *iov, int count) {
  if (!h || h->state != TPHND_STATE_CONNECTED) return -TP_ERR_SEND;
  return session_readv(sess(h), iov, count);
}

extern "C" int tp_nptt_destroy(tphnd_t *h) {
  if (!h) return 0;
  // The event and socket belong to the selected pair.
  h->p_ioet = nullptr;
  h->fd = -1;
  session_t *s = sess(h);
  // Cleared first, so a late on_port finds no session. When this runs inside the punch callback,
  // s->probe is already null and the record is not freed twice.
  h->priv = nullptr;
  if (s) {
    if (s->probe) {
      auto *info = static_cast<natport_info_t *>(s->probe);
      s->probe = nullptr;
      info->cb = nullptr;
      natport_info_free(info);
    }
    session_free(s);
  }
  tpconn_info_delete(h);
  return 0;
}
