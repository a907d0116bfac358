// TCP peer-to-peer tunnel kind: the NPTT handle's probe, the candidate
// exchange through signalling (QV_TCP2P_MAKECALL_REQ and _RESP) and the
// hand-over of the punched connection to the manager.
#include "tunnel_nptt.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>
#include <stdio.h>
#include <string.h>

#include "pbp.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_nptt.h"
#include "ts_client.h"
#include "ts_client_internal.h"

namespace {

// State set by tunnel_nptt_init and read by the callbacks below. The signalling handlers return at
// once while s_ack is null. s_local keeps the caller's pointer without copying the string, so that
// string must outlive every handle created from it.
tm_establish_ack_fn s_ack = nullptr;
const char *s_local = nullptr;
int s_role = 0;
nptt_set_key_fn s_set_key = nullptr;
int s_old_callee = 0;  // test seam: answer and punch as a peer without authInfo

// Stands in "-" when the tunnel, its manager or the peer id is missing, so log lines can pass the
// result straight to %s.
const char *remote_of(tm_tunnel_t *t) { return t && t->ptb && t->ptb->remote_peerid ? t->ptb->remote_peerid : "-"; }

// Fills the receive slot of the creation parameters and drops what it is given; readable events
// take the other route, through tunnel_nptt_conn_cb to tm_kind_conn_event.
void nop_recv(tphnd_t *, const void *, int, void *) {}

// The state changes before the notification, because the record may be gone once disconnect_notify
// returns. Callers therefore return straight after this call and don't touch the tunnel again.
void fail_tunnel(tm_tunnel_t *tunnel) {
  tm_mgr_t *tm = tunnel->ptb;
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_FAIL);
  tm->disconnect_notify(tm->remote_peerid, TUNNEL_NPTT, tm);  // last use of the record
}

// The callee's answer; with the old-callee seam it carries the flat fields
// only, as a peer that predates authInfo sends it.
int send_answer(uint64_t rid, uint32_t port_type, Tcpsession__HostPortInfo *ports, int n, const tunswap_t *ts,
                int errcode, uint32_t punchver) {
  if (!s_old_callee) return ts_send_Tcp2pMakeCallResp(rid, port_type, ports, n, ts, errcode, punchver);
  // The repeated message field takes an array of pointers, so the caller's flat array is wrapped
  // here. The loop and the count sent below use the same limit, which keeps the message from
  // naming a pointer that was not set.
  Tcpsession__HostPortInfo *ptrs[NPTT_MAX_LOCAL];
  for (int i = 0; i < n && i < NPTT_MAX_LOCAL; ++i) ptrs[i] = &ports[i];
  Tcpsession__Tcp2pMakeCallResp m = TCPSESSION__TCP2P_MAKE_CALL_RESP__INIT;
  m.sequenceid = rid;
  m.errcode = errcode;
  m.localpeerid = ts->callee ? ts->callee : (char *)"";
  m.remotepeerid = ts->caller ? ts->caller : (char *)"";
  m.localporttype = port_type;
  m.n_localports = (size_t)(n < NPTT_MAX_LOCAL ? n : NPTT_MAX_LOCAL);
  m.localports = n > 0 ? ptrs : nullptr;
  m.kcpconv = ts->kcp_conv;
  m.conveigen = ts->conv_eigen;
  m.kcpwnd = ts->kcp_wnd;
  uint8_t *frame = nullptr;
  int len = 0;
  if (pbp_pack_Tcp2pMakeCallResp(&m, &frame, &len) != 0) return -1;
  int ret = ts_send_frame(frame, len);
  TPLOG(LOGLEV_INFO, "send Tcp2pMakeCallResp without authInfo: %s, ret=%d", pbp_Tcp2pMakeCallResp_string(&m, nullptr),
        ret);
  return ret;
}

// Connection events of the handle, with the tunnel as user data. Connect results go to the
// manager's notify functions, while readable, writable, timeout and error events are passed on to
// the shared tm_kind_conn_event.
void tunnel_nptt_conn_cb(tphnd_t *, int event, int state, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  if (!tunnel) {
    TPLOG(LOGLEV_ERROR, "Error:user_data is nil");
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  switch (event) {
    case TPHND_EVT_CONNECTED:
      if (state == TPHND_STATE_CONNECTED) {
        // The check returns 0 for a connection over IPv6, hence the inverted test. The flag is set
        // before connected_notify so that the manager can already read it there.
        tunnel->byipv6 = tp_nptt_punch_check_byipv6(tunnel->hnd) == 0 ? 1 : 0;
        tm->connected_notify(tm->remote_peerid, TUNNEL_NPTT, tm);
      } else if (state == TPHND_STATE_FAILED) {
        tm->disconnect_notify(tm->remote_peerid, TUNNEL_NPTT, tm);
      }
      return;
    case TPHND_EVT_READABLE:
    case TPHND_EVT_WRITABLE:
      tm_kind_conn_event(tm, tunnel, TUNNEL_NPTT, event);
      return;
    case TPHND_EVT_TIMEOUT:
    case TPHND_EVT_ERROR:
      TPLOG(LOGLEV_INFO, "NPTT:remote_peerid: %s nptt connect, type=%d,timeout or error", remote_of(tunnel), event);
      tm_kind_conn_event(tm, tunnel, TUNNEL_NPTT, event);
      return;
    default:
      return;
  }
}

// Receives the result of the handle's probe; a null probe means it failed. On success the callee
// answers the stored request and the caller sends its own request, both carrying the addresses
// found. On failure only the callee sends anything, since the caller has not yet sent a request
// that needs withdrawing.
void tunnel_nptt_punch_cb(tphnd_t *, natport_info_t *probe, int port_type, int punch_version, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  if (!tunnel) {
    TPLOG(LOGLEV_ERROR, "Error:user_data is nil");
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  bool callee = s_role == 1;
  if (!probe) {
    if (callee) {
      // Error -1 with an empty port list tells the waiting caller that this side has no
      // candidates. It must go out before fail_tunnel, because it still reads the request id and
      // session parameters from the manager.
      int ret = send_answer(tm->rid[TUNNEL_NPTT], tm->local_port_type, nullptr, 0, &tm->tunswap, -1,
                            (uint32_t)punch_version);
      TPLOG(LOGLEV_INFO, "NPTT:remote_peerid: %s ts_send_Tcp2pMakeCallResp.ret=%d", remote_of(tunnel), ret);
    }
    TPLOG(LOGLEV_WARN, "NPTT:npttype punch failed, remote:%s", remote_of(tunnel));
    fail_tunnel(tunnel);
    return;
  }
  Tcpsession__HostPortInfo ports[NPTT_MAX_LOCAL];
  // Backing store for the IPv6 bytes: the entries in ports point into it, so both arrays have to
  // stay in scope until the message has been sent.
  uint8_t v6[NPTT_MAX_LOCAL][16];
  int n = nptt_build_ports(probe, ports, v6, NPTT_MAX_LOCAL);
  if (tunnel->state != TUNNEL_STATE_CONNECTING) tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  tm->local_port_type = (uint32_t)port_type;
  if (callee) {
    int ret = send_answer(tm->rid[TUNNEL_NPTT], tm->local_port_type, ports, n, &tm->tunswap, 0,
                          (uint32_t)punch_version);
    TPLOG(LOGLEV_DEBUG, "NPTT:remote_peerid: %s ts_send_Tcp2pMakeCallResp.ret=%d", remote_of(tunnel), ret);
  } else {
    int ret = ts_send_Tcp2pMakeCallReq(tm->local_port_type, ports, n, &tm->tunswap, (uint32_t)punch_version);
    // The id of the request just sent is read from the global straight after the send, and only if
    // the send succeeded; after a failure the previous id stays in place.
    if (ret == 0) tm->rid[TUNNEL_NPTT] = g_ts_rid;
    TPLOG(LOGLEV_DEBUG, "NPTT:remote_peerid: %s ts_send_Tcp2pMakeCallReq.ret=%d", remote_of(tunnel), ret);
  }
}

// Creates the tunnel's handle in the role and keys its punching with the
// session parameters ts. 0 or the code of the creation.
int tunnel_nptt_create_conn(tm_tunnel_t *tunnel, int role, const tunswap_t *ts) {
  tm_mgr_t *tm = tunnel->ptb;
  tp_nptt_params_t p{};
  p.local_name = s_local;
  p.name = tm->remote_peerid;
  p.timeout = 0;
  p.role = role;
  p.conn_cb = tunnel_nptt_conn_cb;
  p.recv_cb = nop_recv;
  p.punch_cb = tunnel_nptt_punch_cb;
  p.user_data = tunnel;
  // A repeated start reaches this point with the earlier handle still attached, so that one is
  // destroyed before a new one is made.
  if (tunnel->hnd) {
    tphnd_destroy(tunnel->hnd);
    tunnel->hnd = nullptr;
  }
  // Clears the "answer applied" marker. It is compared by address, and a new handle may be
  // allocated where the old one was; a stale marker would then make the first answer look like a
  // duplicate.
  tunnel->kind_data = nullptr;
  int ret = tp_nptt_create(&p);
  // Success without a handle is reported as TP_ERR_NOMEM, so a return of 0 guarantees that
  // tunnel->hnd is set.
  if (ret != 0 || !p.hnd) return ret ? ret : TP_ERR_NOMEM;
  tunnel->hnd = p.hnd;
  int kr = nptt_give_punch_key(p.hnd, ts);
  if (kr != 0) TPLOG(LOGLEV_WARN, "NPTT:remote:%s punch key not taken, ret=%d", remote_of(tunnel), kr);
  return 0;
}

// Hands the peer's list to the handle with the peer's punch version; on any
// failure the tunnel fails (the notification is the last use of the record).
template <class M>
void hand_over(tm_tunnel_t *tunnel, const M *m, uint32_t peer_version) {
  tm_mgr_t *tm = tunnel->ptb;
  // Has room for the NPTT_MAX_REMOTE entries to which nptt_parse_ports cuts the peer's list. The
  // result may be shorter, even empty, and is passed on as it is.
  session_addr_t recs[NPTT_MAX_REMOTE];
  int n = nptt_parse_ports(tm->remote_peerid, m->localports, (int)m->n_localports, recs);
  int ret = tp_nptt_add_remote_addr(tunnel->hnd, recs, n, (int)peer_version);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "NPTT:nptt_add_remote_addr failed, ret=%d from %s", ret, remote_of(tunnel));
    fail_tunnel(tunnel);
    return;
  }
  TPLOG(LOGLEV_INFO, "NPTT:nptt_create_conn to %s succ, punchver %u", remote_of(tunnel), peer_version);
}

// A peer that sends no authInfo counts as punch version 0.
uint32_t peer_version_of(const Tcpsession__SwapAuthInfo *a) { return a ? a->punchver : 0; }

// Callee side of the exchange: turns the request into a session record, asks the manager for a
// tunnel through s_ack, creates the handle, then gives it the caller's addresses. The answer is
// not sent here but from tunnel_nptt_punch_cb, once this side's own probe has finished.
void cb_recv_Tcp2pMakeCallReq(void *, void *msg, void *, int) {
  if (!s_ack) return;
  auto *m = static_cast<const Tcpsession__Tcp2pMakeCallReq *>(msg);
  TPLOG(LOGLEV_INFO, "NPTT:recv Tcp2pMakeCallReq: %s", pbp_Tcp2pMakeCallReq_string(m, nullptr));
  if (m->authinfo) TPLOG(LOGLEV_INFO, "NPTT:auth: %s", pbp_SwapAuthInfo_string(m->authinfo, nullptr));
  tunswap_t est;
  nptt_record_of_req(m, &est);
  // A peer without authInfo knows no punch version above 0.
  uint32_t peer_version = s_old_callee ? 0 : peer_version_of(m->authinfo);
  tm_tunnel_t *tunnel = nullptr;
  int ret = s_ack(m->sequenceid, TUNNEL_NPTT, 0, &est, &tunnel);
  if (ret != 0 || !tunnel) {
    // A zero result without a tunnel is also a refusal; it is given a non-zero code so that the
    // caller does not read the answer as an acceptance.
    if (!ret) ret = TP_ERR_NOFUNC;
    TPLOG(LOGLEV_WARN, "NPTT:remote: %s user not accept, ret=%d", m->localpeerid, ret);
    ts_send_Tcp2pMakeCallResp(m->sequenceid, 0, nullptr, 0, &est, ret, 0);
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  tm->remote_port_type = m->localporttype;
  // Stored before the handle exists, because tunnel_nptt_punch_cb uses this id to answer the
  // request.
  tm->rid[TUNNEL_NPTT] = m->sequenceid;
  // The key comes from the request's record: the callee's manager keeps
  // neither the caller's AES key nor the token.
  ret = tunnel_nptt_create_conn(tunnel, 1, &est);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "NPTT:remote: %s create_conn fail:%d", remote_of(tunnel), ret);
    fail_tunnel(tunnel);
    return;
  }
  hand_over(tunnel, m, peer_version);
}

// Caller side: the answer is matched to a tunnel through s_ack, which also receives the callee's
// error code. The handle must already exist, since its probe is what caused the request to be
// sent.
void cb_recv_Tcp2pMakeCallResp(void *, void *msg, void *, int) {
  if (!s_ack) return;
  auto *m = static_cast<const Tcpsession__Tcp2pMakeCallResp *>(msg);
  TPLOG(LOGLEV_INFO, "NPTT:recv Tcp2pMakeCallResp: %s", pbp_Tcp2pMakeCallResp_string(m, nullptr));
  tunswap_t est;
  nptt_record_of_resp(m, &est);
  uint32_t peer_version = peer_version_of(m->authinfo);
  tm_tunnel_t *tunnel = nullptr;
  int ret = s_ack(m->sequenceid, TUNNEL_NPTT, m->errcode, &est, &tunnel);
  if (ret != 0 || !tunnel) {
    TPLOG(LOGLEV_WARN, "NPTT:resp ack fail, connect from %s, ret=%d", m->localpeerid, ret);
    return;
  }
  if (!tunnel->hnd) {
    TPLOG(LOGLEV_WARN, "NPTT:remote: %s answer without a handle", remote_of(tunnel));
    fail_tunnel(tunnel);
    return;
  }
  // The handle rebuilds its pair set from every list it is given, which
  // tears down a pair in the middle of its validity exchange; an answer
  // delivered twice therefore reaches the handle once.
  if (tunnel->kind_data == tunnel->hnd) {
    TPLOG(LOGLEV_INFO, "NPTT:answer rid %llu already applied", (unsigned long long)m->sequenceid);
    return;
  }
  tunnel->ptb->remote_port_type = m->localporttype;
  // A restart still pending would run tunnel_nptt_start again and replace the handle that is about
  // to receive the peer's addresses.
  if (tunnel->restart_timer) {
    tphnd_destroy(tunnel->restart_timer);
    tunnel->restart_timer = nullptr;
  }
  // Set before hand_over, which may fail the tunnel; after that the record must not be written.
  tunnel->kind_data = tunnel->hnd;  // a marker, not owned
  hand_over(tunnel, m, peer_version);
}

// Runs the start again from the beginning, including the signalling check, with parameters rebuilt
// from the tunnel's manager.
void on_nptt_restart_timer(tphnd_t *, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  tm_start_params_t p{tunnel->ptb};
  int ret = tunnel_nptt_start(&p, tunnel, TUNNEL_NPTT, tunnel->ptb);
  TPLOG(LOGLEV_INFO, "remote:%s restart by nptt, ret=%d", remote_of(tunnel), ret);
}

template <class M>
void flat_record(const M *m, tunswap_t *est) {
  // Zeroing first leaves the fields that neither branch fills as null or 0. When authInfo is
  // present it is the only source, and the flat fields of the message are ignored.
  memset(est, 0, sizeof *est);
  if (m->authinfo) {
    tunnel_p2pcmd_swap_to_tunswap(m->authinfo, est);
  } else {
    est->kcp_conv = m->kcpconv;
    est->kcp_wnd = m->kcpwnd;
    est->conv_eigen = m->conveigen;
  }
}

}  // namespace

extern "C" {

// The entry points through which the manager drives this kind; the last three slots are left null.
tm_hndset_t nptt_hndset = {tunnel_nptt_init, tunnel_nptt_uninit, tunnel_nptt_start, tunnel_nptt_stop,
                           nullptr, nullptr, nullptr};

void nptt_set_key_seam(nptt_set_key_fn fn) { s_set_key = fn; }
void nptt_set_old_callee(int on) { s_old_callee = on ? 1 : 0; }

// SHA-256 over the session key, the token without its terminating zero, and the conversation
// number, in that order. Both peers must feed identical bytes to get the same key. An absent key
// or token adds nothing to the hash.
void nptt_punch_key(const uint8_t *key, uint32_t key_len, const char *token, uint32_t conv,
                    uint8_t out[NPTT_PUNCH_KEY_LEN]) {
  mbedtls_sha256_context c;
  mbedtls_sha256_init(&c);
  mbedtls_sha256_starts_ret(&c, 0);
  if (key && key_len) mbedtls_sha256_update_ret(&c, key, key_len);
  if (token && *token) mbedtls_sha256_update_ret(&c, reinterpret_cast<const uint8_t *>(token), strlen(token));
  // The byte order is fixed by hand so that it does not depend on the host: 0x01020304 is hashed
  // as 04 03 02 01.
  const uint8_t le[4] = {(uint8_t)conv, (uint8_t)(conv >> 8), (uint8_t)(conv >> 16), (uint8_t)(conv >> 24)};
  mbedtls_sha256_update_ret(&c, le, 4);
  mbedtls_sha256_finish_ret(&c, out);
  mbedtls_sha256_free(&c);
}

int nptt_give_punch_key(tphnd_t *hnd, const tunswap_t *ts) {
  uint8_t key[NPTT_PUNCH_KEY_LEN];
  nptt_punch_key(ts->aeskey, ts->aeskey_len, ts->access_token, ts->kcp_conv, key);
  int ret = s_set_key ? s_set_key(hnd, key, (int)sizeof key) : tp_nptt_set_punch_key(hnd, key, (int)sizeof key);
  // The local copy is wiped as soon as the setter returns, so the setter has to use or copy the
  // key during the call.
  memset(key, 0, sizeof key);
  return ret;
}

// Builds the callee's view of a request. The id strings are borrowed from the message, so the
// record is valid only as long as the message is. The sender's "local" id is the caller here.
int nptt_record_of_req(const Tcpsession__Tcp2pMakeCallReq *m, tunswap_t *est) {
  flat_record(m, est);
  if (!m->authinfo) tm_kind_take_flat_auth(est, m->access_token, m->aeskey.data, m->aeskey.len, 0);
  est->caller = m->localpeerid;
  est->callee = m->remotepeerid;
  est->role = 1;
  return 0;
}

int nptt_record_of_resp(const Tcpsession__Tcp2pMakeCallResp *m, tunswap_t *est) {
  flat_record(m, est);
  // Key and token are dropped even if authInfo carried them, so an answer cannot supply either
  // through this record. The peer ids are swapped compared with a request, because the callee is
  // the sender.
  est->aeskey = nullptr;
  est->aeskey_len = 0;
  est->access_token = nullptr;
  est->caller = m->remotepeerid;
  est->callee = m->localpeerid;
  est->role = 0;
  return 0;
}

// Converts the probe's addresses into message entries and returns how many were written. Entry 0
// of the probe contributes its local address and port, later ones their NAT address and port. IPv6
// entries point into v6, which must live as long as out is used.
int nptt_build_ports(const natport_info_t *probe, Tcpsession__HostPortInfo *out, uint8_t (*v6)[16], int max) {
  int count = natport_info_count(probe);
  int n = 0;
  for (int i = 0; i < count && n < max; ++i) {
    const natport_map_t *mp = natport_info_map(probe, i);
    if (!mp) continue;
    const char *ip = i == 0 ? mp->local_ip : mp->nat_ip;
    uint32_t port = i == 0 ? mp->local_port : mp->nat_port;
    Tcpsession__HostPortInfo *e = &out[n];
    tcpsession__host_port_info__init(e);
    e->port = port;
    if (strchr(ip, ':')) {
      // Skipping here leaves n unchanged, so the next address reuses the slot and initialises it
      // again; the output has no gaps.
      if (inet_pton(AF_INET6, ip, v6[n]) != 1) continue;
      e->family = 10;
      e->ipv6.data = v6[n];
      e->ipv6.len = 16;
    } else {
      uint8_t b[4];
      if (inet_pton(AF_INET, ip, b) != 1) continue;
      e->family = 0;
      e->ip = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    ++n;
  }
  return n;
}

// Converts a received list into the handle's address records and returns the number kept. out
// needs room for NPTT_MAX_REMOTE records. A null list gives 0, and skipped entries leave no gaps.
int nptt_parse_ports(const char *remote, Tcpsession__HostPortInfo *const *ports, int count, session_addr_t *out) {
  if (count > NPTT_MAX_REMOTE) {
    TPLOG(LOGLEV_WARN, "NPTT:remote: %s ports %d, used %d", remote ? remote : "-", count, NPTT_MAX_REMOTE);
    count = NPTT_MAX_REMOTE;
  }
  int n = 0;
  for (int i = 0; ports && i < count; ++i) {
    const Tcpsession__HostPortInfo *e = ports[i];
    if (!e) continue;
    // An entry needs family 0 or 10 and a port from 1 to 65535. Family 10 also needs exactly 16
    // address bytes, which inet_ntop reads below without a length, and family 0 a non-zero
    // address.
    bool bad = (e->family != 0 && e->family != 10) || e->port < 1 || e->port > 65535 ||
               (e->family == 10 && (e->ipv6.len != 16 || !e->ipv6.data)) || (e->family == 0 && e->ip == 0);
    if (bad) {
      TPLOG(LOGLEV_INFO, "NPTT:skip port entry %d: family %u port %u", i, e->family, e->port);
      continue;
    }
    session_addr_t &r = out[n];
    memset(&r, 0, sizeof r);
    r.family = e->family;
    r.reserved1 = e->protocol;
    r.reserved2 = e->type;
    r.port = e->port;
    if (e->family == 10) {
      inet_ntop(AF_INET6, e->ipv6.data, r.address, sizeof r.address);
    } else {
      uint32_t ip = e->ip;
      // Reverses the packing in nptt_build_ports, lowest byte first: 0x0A01A8C0 prints as
      // 192.168.1.10.
      snprintf(r.address, sizeof r.address, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
               (ip >> 24) & 0xFF);
    }
    TPLOG(LOGLEV_INFO, "nptt_add_remote_addr(%d) -- %s:%u", n, r.address, r.port);
    ++n;
  }
  return n;
}

int tunnel_nptt_init(const char *local_peerid, int role, tm_establish_ack_fn ack) {
  s_ack = ack;
  s_local = local_peerid;
  // Any role other than 1 is treated as caller. Each role registers only the message it can
  // receive: requests for the callee, answers for the caller.
  s_role = role == 1 ? 1 : 0;
  if (role == 1)
    pbp_register_cmdhnd(QV_TCP2P_MAKECALL_REQ, cb_recv_Tcp2pMakeCallReq, nullptr);
  else
    pbp_register_cmdhnd(QV_TCP2P_MAKECALL_RESP, cb_recv_Tcp2pMakeCallResp, nullptr);
  return 0;
}

int tunnel_nptt_uninit(void) { return 0; }

int tunnel_nptt_start(tm_start_params_t *params, tm_tunnel_t *tunnel, int, tm_mgr_t *) {
  if (tm_kind_check_start(params, tunnel) != 0) return TP_ERR_PARAM;
  // Here 0 means that the start was put off: no handle exists yet, and on_nptt_restart_timer will
  // call this function again.
  if (tm_kind_wait_signalling(tunnel, "nptt_restart_timer", on_nptt_restart_timer)) return 0;
  int ret = tunnel_nptt_create_conn(tunnel, 0, &tunnel->ptb->tunswap);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
    // Releases whatever the failed attempt left on the tunnel, including a restart timer, before
    // the code is returned.
    tunnel_nptt_stop(tunnel);
    return ret;
  }
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  TPLOG(LOGLEV_INFO, "NPTT:try to connect remote:%s by tunnel: tcp p2p", remote_of(tunnel));
  return 0;
}

// Accepts a null tunnel and may be called repeatedly, since each pointer is cleared once its
// object is destroyed. kind_data is only reset, not freed, because it merely repeats the handle's
// address. The tunnel record and its state are left to the callers.
int tunnel_nptt_stop(tm_tunnel_t *tunnel) {
  if (!tunnel) return 0;
  if (tunnel->hnd) tphnd_destroy(tunnel->hnd);
  tunnel->hnd = nullptr;
  if (tunnel->restart_timer) tphnd_destroy(tunnel->restart_timer);
  tunnel->restart_timer = nullptr;
  tunnel->kind_data = nullptr;
  return 0;
}

}  // extern "C"
