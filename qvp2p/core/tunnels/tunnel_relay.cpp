// Relay tunnel kind: the relay request through signalling, the callee's
// answer, the TURN handles on both sides and the hand-over of the paired
// connection to the manager.
#include "tunnel_relay.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "pbp.h"
#include "tcpsession.pb-c.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_turn.h"
#include "ts_client_internal.h"

namespace {

// Set by tunnel_tcprelay_init and read by both message handlers. While it is null a handler uses
// TP_ERR_NOFUNC as the result: a request is refused with that code and an answer is dropped.
tm_establish_ack_fn s_ack = nullptr;
int s_role = 0;
// A copy of the local peer id, so the text given to init need not outlive that call. It becomes
// the TURN user name when the relay information brings none.
std::string s_local;

const char *remote_of(tm_tunnel_t *t) { return t && t->ptb && t->ptb->remote_peerid ? t->ptb->remote_peerid : "-"; }

// Left empty because the manager learns of traffic through the READABLE and WRITABLE events that
// tcprelay_conn_cb passes on.
void tcprelay_recv_cb(tphnd_t *, const void *, int, void *) {}

bool bad_v4(uint32_t nip) {
  uint32_t h = ntohl(nip);
  return (h >> 24) == 0 || (h >> 24) == 127 || (h >> 28) == 0xE || h == 0xFFFFFFFFu || (h >> 16) == 0xA9FE;
}

bool bad_v6(const uint8_t *b) {
  static const uint8_t zero[16] = {};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xff) return true;                                               // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                      // link-local
  if (memcmp(b, mapped, 12) == 0) {
    uint32_t v4;
    memcpy(&v4, b + 12, 4);
    return bad_v4(v4);
  }
  return false;
}

// The establish record of a received call-setup message.
template <typename M>
void record_of(const M *m, tunswap_t *est, int role) {
  // Clearing first leaves key and token null when the message has no authinfo. The names and the
  // role are set after the conversion, so the message's own caller and callee win. The pointers
  // are borrowed: the record must not outlive the message.
  memset(est, 0, sizeof *est);
  if (m->authinfo) {
    tunnel_p2pcmd_swap_to_tunswap(m->authinfo, est);
  } else {
    est->kcp_conv = m->kcpconv;
    est->kcp_wnd = m->kcpwnd;
    est->conv_eigen = m->conveigen;
  }
  est->caller = m->caller;
  est->callee = m->callee;
  est->role = role;
}

// The kind fails alone: FAIL first, so the manager sends no OnTunnel report,
// then its disconnect path. The notify is the last use of the record.
void fail_tunnel(tm_tunnel_t *tunnel) {
  tm_mgr_t *tm = tunnel->ptb;
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_FAIL);
  if (tm && tm->disconnect_notify) tm->disconnect_notify(tm->remote_peerid, TUNNEL_RELAY, tm);
}

// The handle a second answer replaced, kept open until its replacement is
// bound (kind_data): closing it first would make the relay close the peer's
// side it is paired with.
tphnd_t *parked_of(tm_tunnel_t *t) { return static_cast<tphnd_t *>(t->kind_data); }

void drop_parked(tm_tunnel_t *t) {
  if (tphnd_t *old = parked_of(t)) {
    TPLOG(LOGLEV_INFO, "TURN:replaced turn-conn-phnd[%p] closed, remote_name=%s", (void *)old, remote_of(t));
    tphnd_destroy(old);
  }
  t->kind_data = nullptr;
}

void tcprelay_conn_cb(tphnd_t *h, int event, int state, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  if (!tunnel) {
    TPLOG(LOGLEV_ERROR, "Error:user_data is nil");
    return;
  }
  // This test has to come before the comparison with tunnel->hnd: a parked handle differs from the
  // current one and would be destroyed there at its first event. The null test keeps a null h from
  // matching an empty kind_data.
  if (h && h == parked_of(tunnel)) {
    // Its bytes are no longer the tunnel's; it ends with the relay's close.
    if (event == TPHND_EVT_READABLE) tphnd_readevt_unfollow(h, -1);
    // The end of the parked handle is not reported to the manager, since the tunnel now depends on
    // its replacement.
    if (event == TPHND_EVT_ERROR || event == TPHND_EVT_TIMEOUT) drop_parked(tunnel);
    return;
  }
  if (tunnel->hnd != h) {
    TPLOG(LOGLEV_WARN,
          "TURN:unexpected turn-conn-phnd[%p], relay's conn-phnd should be [%p], remote_name=%s, type=%d, state=%d",
          (void *)h, (void *)tunnel->hnd, remote_of(tunnel), event, state);
    tphnd_destroy(h);
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  switch (event) {
    case TPHND_EVT_CONNECTED:
      if (state == TPHND_STATE_CONNECTED) {
        drop_parked(tunnel);  // the relay has replaced it by now
        tm->connected_notify(tm->remote_peerid, TUNNEL_RELAY, tm);
      } else if (state == TPHND_STATE_FAILED) {
        // A CONNECTED event can also carry a failed state; it goes straight to the disconnect
        // path, while timeouts and errors pass through tm_kind_conn_event.
        tm->disconnect_notify(tm->remote_peerid, TUNNEL_RELAY, tm);
      }
      return;
    case TPHND_EVT_READABLE:
    case TPHND_EVT_WRITABLE:
      tm_kind_conn_event(tm, tunnel, TUNNEL_RELAY, event);
      return;
    case TPHND_EVT_TIMEOUT:
    case TPHND_EVT_ERROR:
      TPLOG(LOGLEV_INFO, "TURN:remote_peerid: %s relay connect, type=%d,%s", remote_of(tunnel), event,
            event == TPHND_EVT_TIMEOUT ? "timeout" : "error");
      tm_kind_conn_event(tm, tunnel, TUNNEL_RELAY, event);
      return;
    default:
      return;
  }
}

// Opens the handle for a received message; on failure the kind fails alone.
template <typename M>
void open_for(tm_tunnel_t *tunnel, const M *m, const char *peer) {
  int ret = tcprelay_create_conn(tunnel, m->tsinfo, (uint64_t)m->sessionid);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "TURN:tcprelay_create_conn failed, ret=%d from %s", ret, peer);
    fail_tunnel(tunnel);
    return;
  }
  // A retry timer left running would call tunnel_tcprelay_start again and send another request
  // while this handle is connecting.
  if (tunnel->restart_timer) {
    tphnd_destroy(tunnel->restart_timer);
    tunnel->restart_timer = nullptr;
  }
  TPLOG(LOGLEV_INFO, "TURN:tcprelay_create_conn to %s succ", peer);
}

void cb_recv_GetTsReq(void *, void *msg, void *, int) {
  auto *m = static_cast<const Tcpsession__GetTSReq *>(msg);
  TPLOG(LOGLEV_INFO, "TURN:recv GetTsReq: %s", pbp_GetTsReq_string(m, nullptr));
  tunswap_t est;
  record_of(m, &est, 1);
  if (!m->authinfo) tm_kind_take_flat_auth(&est, m->access_token, m->aeskey.data, m->aeskey.len, 1);
  tm_tunnel_t *tunnel = nullptr;
  int ret = s_ack ? s_ack(m->sequenceid, TUNNEL_RELAY, 0, &est, &tunnel) : TP_ERR_NOFUNC;
  if (ret != 0 || !tunnel) {
    // A zero result without a tunnel still counts as a refusal, so it is turned into an error
    // code; otherwise the caller would read the answer as an acceptance.
    ret = ret ? ret : TP_ERR_NOFUNC;
    TPLOG(LOGLEV_WARN, "TURN:user not accept connect from %s, ret=%d", m->caller, ret);
    ts_send_GetTsResp(m->sequenceid, &est, nullptr, 0, ret);
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  tm->rid[TUNNEL_RELAY] = m->sequenceid;
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  // The answer goes first and echoes the server's relay and session id.
  ts_send_GetTsResp(m->sequenceid, &tm->tunswap, m->tsinfo, m->sessionid, 0);
  open_for(tunnel, m, m->caller);
}

void cb_recv_GetTsResp(void *, void *msg, void *, int) {
  auto *m = static_cast<const Tcpsession__GetTSResp *>(msg);
  TPLOG(LOGLEV_INFO, "TURN:recv GetTsResp: %s", pbp_GetTsResp_string(m, nullptr));
  tunswap_t est;
  record_of(m, &est, 0);
  // Key and token are cleared whatever the answer carried, so the acknowledgement sees none from
  // the peer.
  est.aeskey = nullptr;
  est.aeskey_len = 0;
  est.access_token = nullptr;
  tm_tunnel_t *tunnel = nullptr;
  // The peer's error code goes in as well, so a refused call also reaches the acknowledgement.
  int ret = s_ack ? s_ack(m->sequenceid, TUNNEL_RELAY, m->errcode, &est, &tunnel) : TP_ERR_NOFUNC;
  if (ret != 0 || !tunnel) {
    TPLOG(LOGLEV_WARN, "TURN:resp ack fail, connect from %s, ret=%d", m->callee, ret);
    return;
  }
  open_for(tunnel, m, m->callee);
}

void on_tcprelay_restart_timer(tphnd_t *, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  if (ts_conn_state() != QVCS_CONNECTED) {
    TPLOG(LOGLEV_INFO, "TURN:retry. g_ts_conn_state:%d", ts_conn_state());
    // Arms the same timer for another 500 ms, so the tunnel keeps one retry timer however long
    // signalling stays away.
    tphnd_refresh(tunnel->restart_timer, 500);
    return;
  }
  tm_start_params_t p{tunnel->ptb};
  // If sending fails, the start runs tunnel_tcprelay_stop, which destroys this very timer. Do not
  // use restart_timer after this call.
  int ret = tunnel_tcprelay_start(&p, tunnel, TUNNEL_RELAY, tunnel->ptb);
  TPLOG(LOGLEV_INFO, "remote:%s restart by relay, ret=%d", remote_of(tunnel), ret);
}

}  // namespace

extern "C" {

tm_hndset_t tcprelay_hndset = {tunnel_tcprelay_init, nullptr, tunnel_tcprelay_start, tunnel_tcprelay_stop,
                               nullptr, nullptr, nullptr};

int tcprelay_check_relay(const char *host, uint32_t port) {
  if (!host || !host[0] || strlen(host) > TCPRELAY_HOST_MAX) return TP_ERR_PARAM;
  // Accepts 0x21 to 0x7e, which shuts out blanks, control characters and non-ASCII bytes.
  for (const char *p = host; *p; ++p)
    if ((unsigned char)*p <= 0x20 || (unsigned char)*p >= 0x7f) return TP_ERR_PARAM;
  if (port < 1 || port > 65535) return TP_ERR_PARAM;
  uint8_t b[16];
  if (inet_pton(AF_INET, host, b) == 1) {
    uint32_t v4;
    memcpy(&v4, b, 4);
    return bad_v4(v4) ? TP_ERR_PARAM : 0;
  }
  std::string h6 = host;
  // inet_pton does not take brackets, so they are cut before parsing: "[::1]" has 5 characters,
  // substr(1, 3) gives "::1", and bad_v6 refuses it.
  if (h6.size() > 2 && h6.front() == '[' && h6.back() == ']') h6 = h6.substr(1, h6.size() - 2);
  if (inet_pton(AF_INET6, h6.c_str(), b) == 1) return bad_v6(b) ? TP_ERR_PARAM : 0;
  return 0;
}

int tcprelay_create_conn(tm_tunnel_t *tunnel, const void *tsinfo_v, uint64_t sessionid) {
  auto *ts = static_cast<const Tcpsession__TurnSrvInfo *>(tsinfo_v);
  if (!tunnel || !tsinfo_v) return TP_ERR_PARAM;
  const char *host = ts->host ? ts->host : "";
  // The check runs before the present handle is touched, so a bad address neither parks nor closes
  // anything in this function.
  if (tcprelay_check_relay(host, ts->port) != 0) {
    // The host is shown only up to its limit, with anything unprintable cut.
    std::string shown(host, strnlen(host, 64));
    for (char &c : shown)
      if ((unsigned char)c <= 0x20 || (unsigned char)c >= 0x7f) c = '?';
    TPLOG(LOGLEV_WARN, "TURN:remote:%s bad relay %s:%u", remote_of(tunnel), shown.c_str(), ts->port);
    return TP_ERR_PARAM;
  }
  if (tunnel->hnd) {
    TPLOG(LOGLEV_INFO, "TURN:turn-conn-phnd[%p] is exist, remote_name=%s", (void *)tunnel->hnd, remote_of(tunnel));
    // One handle at most is parked. With handles A, B and C opened in turn, A is parked while B
    // connects; when C is due, A is destroyed here and B takes its place.
    drop_parked(tunnel);
    // The relay may have paired it already (its event can still be queued):
    // kept until replaced.
    tunnel->kind_data = tunnel->hnd;
    tunnel->hnd = nullptr;
  }
  tp_turn_params_t p{};
  p.name = remote_of(tunnel);
  // The flag is the reverse of s_role, where 1 means callee.
  p.caller = s_role == 1 ? 0 : 1;
  p.turn_host = host;
  p.port = (int)ts->port;
  p.turn_username = ts->username && ts->username[0] ? ts->username : s_local.c_str();
  p.turn_password = ts->password ? ts->password : "";
  p.sessionid = sessionid;
  p.tls = ts->tls ? 1 : 0;
  p.idle_ms = TCPRELAY_IDLE_MS;
  p.conn_cb = tcprelay_conn_cb;
  p.recv_cb = tcprelay_recv_cb;
  p.user_data = tunnel;
  int ret = tp_turn_create(&p);
  // A zero result without a handle is reported as TP_ERR_NOMEM. The parked handle goes too, as no
  // replacement will be bound, and the tunnel is left with neither handle.
  if (ret != 0 || !p.hnd) {
    drop_parked(tunnel);
    return ret ? ret : TP_ERR_NOMEM;
  }
  // tcprelay_conn_cb compares its handle with this field and destroys one that matches neither
  // this nor the parked handle, so it must be set before events are handled.
  tunnel->hnd = p.hnd;
  return 0;
}

int tunnel_tcprelay_init(const char *local_peerid, int role, tm_establish_ack_fn ack) {
  s_ack = ack;
  // Any role other than 1 counts as caller. Each side registers just the message it receives: the
  // callee the request, the caller the answer.
  s_role = role == 1 ? 1 : 0;
  s_local = local_peerid ? local_peerid : "";
  if (s_role == 1)
    pbp_register_cmdhnd(QV_GETTS_REQ, cb_recv_GetTsReq, nullptr);
  else
    pbp_register_cmdhnd(QV_GETTS_RESP, cb_recv_GetTsResp, nullptr);
  return 0;
}

int tunnel_tcprelay_start(tm_start_params_t *params, tm_tunnel_t *tunnel, int, tm_mgr_t *) {
  if (tm_kind_check_start(params, tunnel) != 0) return TP_ERR_PARAM;
  // The callee reports success without doing anything; its handle is opened by cb_recv_GetTsReq
  // when a request arrives.
  if (s_role == 1) {
    TPLOG(LOGLEV_INFO, "TURN:self.role is callee, cannot start tcprelay");
    return 0;
  }
  // A non-zero result means signalling is not ready. The start then ends with 0, nothing is sent,
  // and the timer callback comes back here later.
  if (tm_kind_wait_signalling(tunnel, "tcprelay_restart_timer", on_tcprelay_restart_timer)) return 0;
  tm_mgr_t *tm = params->ptb;
  int ret = ts_send_GetTsReq(&tm->tunswap);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
    tunnel_tcprelay_stop(tunnel);
    return ret;
  }
  // g_ts_rid is taken right after a successful send, to tie this attempt to the request that just
  // went out.
  tm->rid[TUNNEL_RELAY] = g_ts_rid;
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  TPLOG(LOGLEV_INFO, "TURN:try to connect remote:%s by tunnel: relay", remote_of(tunnel));
  return 0;
}

// Each pointer is cleared once its handle is gone, so a repeated stop does nothing. The parked
// handle is released as well; the tunnel's state is left as it was.
int tunnel_tcprelay_stop(tm_tunnel_t *tunnel) {
  if (!tunnel) return 0;
  if (tunnel->hnd) tphnd_destroy(tunnel->hnd);
  tunnel->hnd = nullptr;
  if (tunnel->restart_timer) tphnd_destroy(tunnel->restart_timer);
  tunnel->restart_timer = nullptr;
  drop_parked(tunnel);
  return 0;
}

}  // extern "C"
