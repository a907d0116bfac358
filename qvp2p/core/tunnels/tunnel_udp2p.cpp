// UDP peer-to-peer tunnel kind: the NPTU handle's life in a session, the
// SDP exchange through signalling and the hand-over to the manager.
#include "tunnel_udp2p.h"

#include <string.h>

#include <new>
#include <string>

#include "coctx.h"
#include "pbp.h"
#include "qvtp_internal.h"
#include "sock.h"
#include "tcpsession.pb-c.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_nptu.h"
#include "ts_client_internal.h"

namespace {

// What the kind keeps per record beside the manager's fields.
struct udp2p_data {
  // Zero means that no answer has been applied. udp2p_create_conn resets it, so a new handle can
  // take a new answer.
  uint64_t applied_rid = 0;  // caller: the request whose answer the handle has
  bool answer_sent = false;  // callee: the answer to rid[NPTU] went out
  std::string answer_sdp;    // callee: that answer's text, for a duplicate
};

// While this is null both message handlers return at once, without logging or answering.
tm_establish_ack_fn s_ack = nullptr;
int s_role = 0;

const char *remote_of(tm_tunnel_t *t) { return t && t->ptb && t->ptb->remote_peerid ? t->ptb->remote_peerid : "-"; }
udp2p_data *data_of(tm_tunnel_t *t) { return t ? static_cast<udp2p_data *>(t->kind_data) : nullptr; }

udp2p_data *ensure_data(tm_tunnel_t *t) {
  // Allocation can fail without an exception, so callers test the result. The tunnel then carries
  // on without its memory of sent and applied answers.
  if (!t->kind_data) t->kind_data = new (std::nothrow) udp2p_data();
  return data_of(t);
}

void fail_tunnel(tm_tunnel_t *tunnel) {
  tm_mgr_t *tm = tunnel->ptb;
  // The state is set before the notify runs the manager's disconnect path. Callers return right
  // afterwards and do not use the record again.
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_FAIL);
  tm->disconnect_notify(tm->remote_peerid, TUNNEL_NPTU, tm);
}

// The NPTU record of the session with peer, or null.
tm_tunnel_t *record_for(const char *peer, tm_mgr_t **tm_out) {
  // A null or empty peer, an unknown one and a session without a manager all give null. tm_out is
  // written in each case, so a non-null record comes with a non-null manager.
  coctx_t *ctx = peer && *peer ? pctx_sets_get(peer) : nullptr;
  tm_mgr_t *tm = ctx ? ctx->pmgr : nullptr;
  if (tm_out) *tm_out = tm;
  return tm ? tm->tunnels[TUNNEL_NPTU] : nullptr;
}

void udp2p_recv_cb(tphnd_t *, const void *, int, void *) {}

void udp2p_conn_cb(tphnd_t *h, int event, int state, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  if (!tunnel) {
    TPLOG(LOGLEV_ERROR, "Error:user_data is nil");
    return;
  }
  if (event > TPHND_EVT_WRITABLE) return;
  tm_mgr_t *tm = tunnel->ptb;
  switch (event) {
    case TPHND_EVT_CONNECTED:
      if (state == TPHND_STATE_CONNECTED) {
        // A zero result from the check sets the flag to 1. It is stored before the notify so that
        // the manager finds it in place when it takes over the tunnel.
        tunnel->byipv6 = tp_nptu_punch_check_byipv6(h) == 0 ? 1 : 0;
        tm->connected_notify(tm->remote_peerid, TUNNEL_NPTU, tm);
      } else if (state == TPHND_STATE_FAILED) {
        tm->disconnect_notify(tm->remote_peerid, TUNNEL_NPTU, tm);
      }
      return;
    case TPHND_EVT_READABLE:
    case TPHND_EVT_WRITABLE:
      tm_kind_conn_event(tm, tunnel, TUNNEL_NPTU, event);
      return;
    case TPHND_EVT_TIMEOUT:
    case TPHND_EVT_ERROR:
      TPLOG(LOGLEV_INFO, "NPTU:remote_peerid: %s udp2p connect, type=%d,%s", remote_of(tunnel), event,
            event == TPHND_EVT_TIMEOUT ? "timeout" : "error");
      tm_kind_conn_event(tm, tunnel, TUNNEL_NPTU, event);
      return;
    default:
      return;
  }
}

// Gathering done: the text goes to the peer (request or answer). Only its
// length is ever logged.
void udp2p_punch_done_cb(tphnd_t *, const char *sdp, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  if (!tunnel) {
    TPLOG(LOGLEV_ERROR, "Error:user_data is nil");
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  if (!sdp) {
    // Left to the manager's health round, which ends a tunnel that stays
    // CONNECTING.
    TPLOG(LOGLEV_WARN, "NPTU:remote_peerid: %s gathering gave no description", remote_of(tunnel));
    return;
  }
  // Gathering may end inside tp_nptu_create, before tunnel_udp2p_start has set the state, so it is
  // set here too.
  if (tunnel->state != TUNNEL_STATE_CONNECTING) tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  udp2p_data *d = ensure_data(tunnel);
  if (s_role == 1) {
    int ret = ts_send_MakeCallResp(tm->rid[TUNNEL_NPTU], sdp, &tm->tunswap, 0);
    TPLOG(LOGLEV_INFO, "NPTU:remote_peerid: %s ts_send_MakeCallResp.ret=%d (sdp %zu bytes)", remote_of(tunnel), ret,
          strlen(sdp));
    if (d) {
      // The text is kept either way, but a repeated request is answered from it only if this send
      // succeeded.
      d->answer_sent = ret == 0;
      d->answer_sdp = sdp;
    }
  } else {
    int ret = ts_send_MakeCallReq(sdp, &tm->tunswap);
    TPLOG(LOGLEV_INFO, "NPTU:remote_peerid: %s ts_send_MakeCallReq.ret=%d (sdp %zu bytes)", remote_of(tunnel), ret,
          strlen(sdp));
    // The id is stored only when the send worked; cb_recv_MakeCallResp compares it with the
    // answer's sequence id.
    if (ret == 0) tm->rid[TUNNEL_NPTU] = g_ts_rid;
  }
}

void on_udp2p_restart_timer(tphnd_t *, void *user_data) {
  auto *tunnel = static_cast<tm_tunnel_t *>(user_data);
  if (!tunnel || !tunnel->ptb) return;
  if (ts_conn_state() != QVCS_CONNECTED) {
    TPLOG(LOGLEV_INFO, "NPTU:retry. g_ts_conn_state:%d", ts_conn_state());
    tm_kind_wait_signalling(tunnel, UDP2P_RETRY_TIMER, on_udp2p_restart_timer);
    return;
  }
  tm_start_params_t p{tunnel->ptb};
  // The start builds a new handle through udp2p_create_conn. If that fails it has already stopped
  // the tunnel, so the result is just logged.
  int ret = tunnel_udp2p_start(&p, tunnel, TUNNEL_NPTU, tunnel->ptb);
  TPLOG(LOGLEV_INFO, "remote:%s restart by nptu, ret=%d", remote_of(tunnel), ret);
}

// Establish record of a received request or answer.
template <typename M>
void record_of(const M *m, tunswap_t *est, int role) {
  // Clearing first leaves key and token null when authinfo is absent; the request handler then
  // fills them from the message's own fields. The name pointers belong to the message, so the
  // record is good only while the message lives.
  memset(est, 0, sizeof *est);
  if (m->authinfo) {
    tunnel_p2pcmd_swap_to_tunswap(m->authinfo, est);
    TPLOG(LOGLEV_INFO, "NPTU:auth: %s", pbp_SwapAuthInfo_string(m->authinfo, nullptr));
  } else {
    est->kcp_conv = m->kcpconv;
    est->kcp_wnd = m->kcpwnd;
    est->conv_eigen = m->conveigen;
  }
  est->caller = m->caller;
  est->callee = m->callee;
  est->role = role;
}

// Callee: true when m repeats the request the record works for (answered
// again when the answer went out).
bool duplicate_request(const Tcpsession__MakeCallReq *m) {
  tm_mgr_t *tm = nullptr;
  tm_tunnel_t *tunnel = record_for(m->caller, &tm);
  if (!tunnel) return false;
  // A repeat that meets a record in another state, such as a failed one, is handled as a new
  // request.
  if (tunnel->state != TUNNEL_STATE_CONNECTING && tunnel->state != TUNNEL_STATE_CONNECTED) return false;
  // Read from the same place record_of takes it, so both compare like with like.
  uint32_t conv = m->authinfo ? m->authinfo->kcpconv : m->kcpconv;
  // Both numbers must match. With request 7 and conversation 100 on record, (7, 100) is a repeat,
  // while (7, 101) or (8, 100) is a new call.
  if (tm->rid[TUNNEL_NPTU] != m->sequenceid || tm->tunswap.kcp_conv != conv) return false;
  TPLOG(LOGLEV_WARN, "NPTU:dup MakeCallReq rid %llu", (unsigned long long)m->sequenceid);
  udp2p_data *d = data_of(tunnel);
  if (d && d->answer_sent) {
    int ret = ts_send_MakeCallResp(m->sequenceid, d->answer_sdp.c_str(), &tm->tunswap, 0);
    TPLOG(LOGLEV_INFO, "NPTU:remote_peerid: %s answer sent again, ret=%d", remote_of(tunnel), ret);
  }
  // True even when nothing was sent again: if gathering is still running, its callback will send
  // the answer.
  return true;
}

void cb_recv_MakeCallReq(void *, void *msg, void *, int) {
  if (!s_ack) return;
  auto *m = static_cast<const Tcpsession__MakeCallReq *>(msg);
  TPLOG(LOGLEV_INFO, "NPTU:recv MakeCallReq: %s", pbp_MakeCallReq_string(m, nullptr));
  // This has to come before the acknowledgement and udp2p_create_conn, which would destroy the
  // handle already in use for the same call.
  if (duplicate_request(m)) return;
  tunswap_t est;
  record_of(m, &est, 1);
  if (!m->authinfo) tm_kind_take_flat_auth(&est, m->access_token, m->aeskey.data, m->aeskey.len, 1);
  tm_tunnel_t *tunnel = nullptr;
  int ret = s_ack(m->sequenceid, TUNNEL_NPTU, 0, &est, &tunnel);
  if (ret != 0 || !tunnel) {
    // An acceptance without a tunnel must not go back as 0, which the caller would take for
    // success.
    if (ret == 0) ret = TP_ERR_NOFUNC;
    TPLOG(LOGLEV_WARN, "NPTU:user not accept connect from %s, ret=%d", m->caller, ret);
    ts_send_MakeCallResp(m->sequenceid, nullptr, &est, ret);
    return;
  }
  tm_mgr_t *tm = tunnel->ptb;
  tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  // Stored before the handle is created, because gathering can end during creation and its
  // callback answers with this id.
  tm->rid[TUNNEL_NPTU] = m->sequenceid;
  ret = udp2p_create_conn(tunnel);
  if (ret != 0 || !tunnel->hnd) {
    TPLOG(LOGLEV_WARN, "NPTU:udp2p_create_conn failed, ret=%d from %s", ret, m->caller);
    fail_tunnel(tunnel);
    return;
  }
  // A missing description is passed on as empty text, which leaves the verdict to the handle; a
  // non-zero result fails this kind.
  ret = tp_nptu_add_remote_sdp(tunnel->hnd, m->callersdp ? m->callersdp : "");
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "NPTU:udp2p_add_remote_sdp failed, ret=%d from %s", ret, m->caller);
    fail_tunnel(tunnel);
    return;
  }
  TPLOG(LOGLEV_INFO, "NPTU:udp2p_create_conn to %s succ", m->caller);
}

void cb_recv_MakeCallResp(void *, void *msg, void *, int) {
  if (!s_ack) return;
  auto *m = static_cast<const Tcpsession__MakeCallResp *>(msg);
  TPLOG(LOGLEV_INFO, "NPTU:recv MakeCallResp: %s", pbp_MakeCallResp_string(m, nullptr));
  tm_mgr_t *tm = nullptr;
  tm_tunnel_t *known = record_for(m->callee, &tm);
  udp2p_data *kd = data_of(known);
  // The id must be the one applied and still the current one. After a restart applied_rid is 0
  // again, so the answer to the new request gets through. A non-null kd also means that tm is set.
  if (kd && kd->applied_rid != 0 && kd->applied_rid == m->sequenceid && tm->rid[TUNNEL_NPTU] == m->sequenceid) {
    TPLOG(LOGLEV_WARN, "NPTU:answer rid %llu already applied", (unsigned long long)m->sequenceid);
    return;
  }
  tunswap_t est;
  record_of(m, &est, 0);
  // Key and token from the answer are not passed to the acknowledgement.
  est.aeskey = nullptr;
  est.aeskey_len = 0;
  est.access_token = nullptr;
  tm_tunnel_t *tunnel = nullptr;
  int ret = s_ack(m->sequenceid, TUNNEL_NPTU, m->errcode, &est, &tunnel);
  if (ret != 0 || !tunnel) {
    TPLOG(LOGLEV_WARN, "NPTU:resp ack fail, connect from %s, ret=%d", m->callee, ret);
    return;
  }
  // tunnel_udp2p_stop leaves this null, so an accepted answer can still find no handle to give its
  // text to.
  if (!tunnel->hnd) {
    TPLOG(LOGLEV_WARN, "NPTU:remote:%s answer without a handle", remote_of(tunnel));
    return;
  }
  ret = tp_nptu_add_remote_sdp(tunnel->hnd, m->calleesdp ? m->calleesdp : "");
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "NPTU:udp2p_add_remote_sdp failed, ret=%d from %s", ret, m->callee);
    fail_tunnel(tunnel);
    return;
  }
  // Marked only after the handle took the text; an answer that failed is not recorded as applied.
  if (udp2p_data *d = ensure_data(tunnel)) d->applied_rid = m->sequenceid;
  // If the timer fired now, the start would replace the handle that has just received the peer's
  // description.
  if (tunnel->restart_timer) {
    tphnd_destroy(tunnel->restart_timer);
    tunnel->restart_timer = nullptr;
  }
}

}  // namespace

extern "C" {

tm_hndset_t udp2p_hndset = {tunnel_udp2p_init, nullptr, tunnel_udp2p_start, tunnel_udp2p_stop,
                            nullptr,           nullptr, nullptr};

int tunnel_udp2p_init(const char *, int role, tm_establish_ack_fn ack) {
  s_ack = ack;
  // Any role other than 1 is the caller, and each side registers only the message it receives.
  s_role = role == 1 ? 1 : 0;
  if (s_role == 1)
    pbp_register_cmdhnd(QV_MAKECALL_REQ, cb_recv_MakeCallReq, nullptr);
  else
    pbp_register_cmdhnd(QV_MAKECALL_RESP, cb_recv_MakeCallResp, nullptr);
  return 0;
}

int tunnel_udp2p_start(tm_start_params_t *params, tm_tunnel_t *tunnel, int, tm_mgr_t *) {
  if (tm_kind_check_start(params, tunnel) != 0) return TP_ERR_PARAM;
  if (tm_kind_wait_signalling(tunnel, UDP2P_RETRY_TIMER, on_udp2p_restart_timer)) return 0;
  // No request is sent from here directly: udp2p_punch_done_cb sends it once gathering ends. A
  // result of 0 therefore means that the attempt is under way, not that the peer has been asked.
  int ret = udp2p_create_conn(tunnel);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
    tunnel_udp2p_stop(tunnel);
    return ret;
  }
  // Gathering may have ended inside the creation (request already sent).
  if (tunnel->state != TUNNEL_STATE_CONNECTING) tm_tunnel_set_state(tunnel, TUNNEL_STATE_CONNECTING);
  TPLOG(LOGLEV_INFO, "NPTU:try to connect remote:%s by tunnel: udp p2p", remote_of(tunnel));
  return 0;
}

int tunnel_udp2p_stop(tm_tunnel_t *tunnel) {
  if (!tunnel) return 0;
  if (tunnel->hnd) tphnd_destroy(tunnel->hnd);
  tunnel->hnd = nullptr;
  if (tunnel->restart_timer) tphnd_destroy(tunnel->restart_timer);
  tunnel->restart_timer = nullptr;
  // The saved answer and the applied id go with the handle they belong to. Deleting null is
  // harmless, so stop can be repeated.
  delete data_of(tunnel);
  tunnel->kind_data = nullptr;
  return 0;
}

int udp2p_create_conn(tm_tunnel_t *tunnel) {
  if (!tunnel || !tunnel->ptb) return TP_ERR_PARAM;
  // The old handle is closed at once; this kind does not park it as the relay kind does.
  if (tunnel->hnd) {
    tphnd_destroy(tunnel->hnd);
    tunnel->hnd = nullptr;
  }
  // What was noted for the old handle must go, or a repeated request would get its outdated
  // description. The reset comes before tp_nptu_create because gathering may end in there and
  // store a new answer.
  if (udp2p_data *d = ensure_data(tunnel)) *d = udp2p_data();
  ipaddr_t route{};
  char ip[SOCK_IPV6_STRLEN] = "";
  const char *local_ip = nullptr;
  if (sock_default_route_ip(&route, 0) && sock_addr_get_ip(&route, ip) && ip[0] && strcmp(ip, "0.0.0.0") != 0)
    local_ip = ip;
  tp_nptu_params_t p{};
  p.name = tunnel->ptb->remote_peerid;
  p.local_ip = local_ip;
  p.local_port = 0;
  p.timeout_ms = UDP2P_TIMEOUT_MS;
  // The caller controls and the callee does not, so the two ends take opposite parts.
  p.controlling = s_role == 1 ? 0 : 1;
  p.conn_cb = udp2p_conn_cb;
  p.recv_cb = udp2p_recv_cb;
  p.gather_cb = udp2p_punch_done_cb;
  p.user_data = tunnel;
  int ret = tp_nptu_create(&p);
  if (ret != 0) return ret;
  // Set only after creation, so a gathering callback that runs inside tp_nptu_create must not rely
  // on tunnel->hnd.
  tunnel->hnd = p.hnd;
  return 0;
}

}  // extern "C"
