// Signalling client: connection, states, watchdog, registration with the
// nonce proof, heartbeat and the receive step. See ts_client.h.
#include "ts_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "ct_clock.h"
#include "natinfo.h"
#include "pbp.h"
#include "qvtp_internal.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "tp_tcp.h"
#include "tp_zio.h"
#include "ts_client_internal.h"

extern "C" {
// Keeps one connection to the signalling server registered, driven by handle callbacks and two
// timers. ts_start sets up the answer handlers and connects, then ts_conn_cb sends the
// registration. Received bytes go from ts_recv_cb through the unpacker to the answer handlers,
// which either mark the connection registered or schedule a retry. Failures pass through
// ts_restart or ts_refresh, which share the state, start time and delay globals with the watchdog.
// Outgoing frames end in send_frame, which frees them. The shared globals have no lock.
tphnd_t *p_ts_conn_hnd = nullptr;
int32_t g_ts_conn_state = QVCS_INIT;
// Second from which the watchdog counts. ts_refresh moves it into the future by the reconnect
// delay, so a planned wait is not taken for a stuck connection.
uint32_t g_ts_start_time_s = 0;
int32_t g_ts_refresh_delay_ms = TS_DELAY_MIN_MS;
int32_t g_ts_heartbeat_nxt = TS_HEARTBEAT_MS;
uint64_t g_ts_rid = 0;
// Holds the nonce of the latest registration until its answer is checked; each registration made
// with a key replaces it.
twauth_t *p_twauth = nullptr;
}

namespace {

tphnd_t *p_ts_check_zio = nullptr;
tphnd_t *p_ts_heartbeat_zio = nullptr;
int32_t s_nonce_sent = 0; /* bytes of the nonce in the last registration */

uint32_t now_s() { return g_cur_rel_time_s.load(std::memory_order_relaxed); }

void set_state(int32_t st) {
  if (g_ts_conn_state != st) TPLOG(LOGLEV_INFO, "%s state changed %d to %d", TS_CONN_NAME, g_ts_conn_state, st);
  g_ts_conn_state = st;
}


void destroy_conn() {
  if (p_ts_conn_hnd) {
    tphnd_destroy(p_ts_conn_hnd);
    p_ts_conn_hnd = nullptr;
  }
}

// An empty setting counts as no key. The request and proof_ok both ask here, so they apply the
// same rule on whether a proof is needed.
const char *pubkey_setting() {
  const char *pem = tp_settings_get("_qvs_key_pubkey_SIP", nullptr);
  return pem && *pem ? pem : nullptr;
}

void ts_conn_cb(tphnd_t *hnd, int event, int state, void *user_data);
void ts_recv_cb(tphnd_t *hnd, const void *data, int len, void *user_data);

int ts_new_conn() {
  set_state(QVCS_INIT);
  // The old handle goes before any early return, so without a network p_ts_conn_hnd stays null and
  // check_choke later takes its ts_new_conn branch.
  destroy_conn();
  if (g_cur_netype.load(std::memory_order_relaxed) == 0) {
    TPLOG(LOGLEV_WARN, "cur netype is none, do nothing.");
    return QVP_ERR_NO_NET;
  }
  tp_tcp_params_t p{};
  p.name = TS_CONN_NAME;
  p.remote_host = tp_settings_get("_qvs_key_host_SIP", nullptr);
  int32_t port = tp_settings_get_int32("_qvs_key_port_SIP", TS_DEFAULT_PORT);
  // A zero or negative port setting falls back to the default instead of wrapping to a huge
  // unsigned value.
  p.remote_port = (uint32_t)(port > 0 ? port : TS_DEFAULT_PORT);
  p.timeout_ms = TS_IDLE_MS;
  p.conn_cb = ts_conn_cb;
  p.recv_cb = ts_recv_cb;
  p.use_tls = tp_settings_get_int32("_qvs_key_usetls_SIP", 0) != 0;
  p.verify = p.use_tls;
  p.ca = tp_settings_get("_qvs_key_certpath_SIP", nullptr);
  int ret = tp_tcp_create(&p);
  if (ret == 0) p_ts_conn_hnd = p.hnd;
  else TPLOG(LOGLEV_WARN, "%s create fail, ret=%d", TS_CONN_NAME, ret);
  return ret;
}

int ts_refresh(int delay_ms) {
  // Leaving QVCS_CONNECTED first makes heartbeats return TP_ERR_NOTREADY during the wait.
  set_state(QVCS_FAIL);
  TPLOG(LOGLEV_WARN, "======== %s refresh.delay:%d ======", TS_CONN_NAME, delay_ms);
  if (delay_ms < TS_DELAY_MIN_MS) delay_ms = TS_DELAY_MIN_MS;
  if (g_cur_netype.load(std::memory_order_relaxed) == 0) {
    TPLOG(LOGLEV_WARN, "cur netype is none, do nothing.");
    destroy_conn();
    return QVP_ERR_NO_NET;
  }
  int ret;
  if (p_ts_conn_hnd) {
    // Whole seconds only: a delay of 1100 ms adds 1 s and 10000 ms adds 10 s, so the watchdog's
    // allowance starts after the wait.
    g_ts_start_time_s = now_s() + (uint32_t)(delay_ms / 1000);
    ret = tphnd_refresh(p_ts_conn_hnd, delay_ms);
  } else {
    // With no handle to refresh, a start time of 1 makes the next check see a long overdue
    // connection and create one; the check timer is pulled to the requested delay for that.
    g_ts_start_time_s = 1;
    ret = p_ts_check_zio ? tphnd_refresh(p_ts_check_zio, delay_ms) : TP_ERR_PARAM;
  }
  if (ret != 0) TPLOG(LOGLEV_ERROR, "%s, p_ts_conn_hnd=%p, refresh.ret=%d", TS_CONN_NAME, (void *)p_ts_conn_hnd, ret);
  return ret;
}

// Choked: not registered and more than TS_CHOKE_S past the start time.
void check_choke() {
  uint32_t now = now_s();
  // The test now <= start must come before the subtraction, because the start time can lie ahead
  // and the unsigned difference would wrap. With a start of 100, second 105 is still tolerated and
  // 106 counts as choked.
  if (g_ts_conn_state == QVCS_CONNECTED || now <= g_ts_start_time_s || now - g_ts_start_time_s <= TS_CHOKE_S) return;
  TPLOG(LOGLEV_WARN, "%s, p_ts_conn_hnd=%p, ts_state=%d, cur_time=%u, last_time=%u choked!", TS_CONN_NAME,
        (void *)p_ts_conn_hnd, g_ts_conn_state, now, g_ts_start_time_s);
  if (p_ts_conn_hnd) ts_restart(1);
  else ts_new_conn();
}

void on_ts_check_timer(tphnd_t *hnd, void *) {
  check_choke();
  // The callback re-arms its own timer; without this the check would not be scheduled again from
  // here.
  tphnd_refresh(hnd, TS_CHECK_PERIOD_MS);
}

void on_ts_heartbeat_timer(tphnd_t *hnd, void *) {
  ts_send_HeartbeatReq();
  // Re-armed even when the heartbeat was not sent, so the timer keeps running through a reconnect
  // and resumes sending once registered.
  tphnd_refresh(hnd, g_ts_heartbeat_nxt);
}

void arm_heartbeat() {
  if (p_ts_heartbeat_zio) {
    tphnd_refresh(p_ts_heartbeat_zio, g_ts_heartbeat_nxt);
    return;
  }
  tp_zio_params_t z{"qvp_heartbeat_timer", g_ts_heartbeat_nxt, on_ts_heartbeat_timer, nullptr, nullptr};
  // A failed creation is only logged and the pointer stays null, so the next accepted registration
  // tries again.
  if (tp_zio_create(&z) == 0) p_ts_heartbeat_zio = z.hnd;
  else TPLOG(LOGLEV_ERROR, "qvp_heartbeat_timer cannot be created");
}

// The registration's proof, closed on every path: with a key configured the
// answer must carry a proof of the nonce that this state generated and sent.
bool proof_ok(const Tcpsession__RemoteCtlResp *r) {
  if (!pubkey_setting()) return true;
  // If no nonce went out, s_nonce_sent is 0 and the answer is rejected, even though a key object
  // may exist.
  if (!p_twauth || p_twauth->nonce_len <= 0 || s_nonce_sent <= 0 || r->nonce.len == 0 || !r->nonce.data) return false;
  return twauth_check_sign_with_ak_rv(p_twauth, r->nonce.data, (uint32_t)r->nonce.len) == 0;
}

void ts_recv_RemoteCtlResp(void *conn, void *m, void *, int) {
  auto *r = static_cast<Tcpsession__RemoteCtlResp *>(m);
  if (conn != p_ts_conn_hnd) {
    TPLOG(LOGLEV_WARN, "stale conn:%p, ignored", conn);
    return;
  }
  TPLOG(LOGLEV_INFO, "recv RemoteCtlResp: rid=%llu, errcode=%d, nxt=%u, nonce=%d", (unsigned long long)r->sequenceid,
        r->errcode, r->nxt, (int)r->nonce.len);
  int32_t delay = ts_refuse_delay_ms(r->nxt);
  if (r->errcode != 0) {
    TPLOG(LOGLEV_ERROR, "rc.fail= %d, will refresh at %u", r->errcode, (unsigned)delay);
    // Calls ts_refresh directly, so the wait named by the server is used and the doubling delay in
    // g_ts_refresh_delay_ms is left as it was.
    ts_refresh(delay);
    return;
  }
  if (!proof_ok(r)) {
    TPLOG(LOGLEV_ERROR, "rc.nonce fail= %d, will refresh at %u", r->errcode, (unsigned)delay);
    ts_refresh(delay);
    return;
  }
  set_state(QVCS_CONNECTED);
  // Only a proven registration ends the back-off here; a bare connect does not, so a server that
  // accepts and then drops connections is still retried more and more slowly.
  g_ts_refresh_delay_ms = TS_DELAY_MIN_MS;
  g_ts_heartbeat_nxt = ts_heartbeat_ms(r->nxt);
  arm_heartbeat();
}

void ts_recv_HeartbeatResp(void *conn, void *m, void *, int) {
  auto *r = static_cast<Tcpsession__HeartbeatResp *>(m);
  if (conn != p_ts_conn_hnd) {
    TPLOG(LOGLEV_WARN, "stale conn:%p, ignored", conn);
    return;
  }
  TPLOG(LOGLEV_INFO, "recv HeartbeatResp: rid=%llu, nxt=%u, slimit=%d/%d", (unsigned long long)r->sequenceid, r->nxt,
        (int)r->dl_speed_limit, (int)r->ul_speed_limit);
  g_ts_heartbeat_nxt = ts_heartbeat_ms(r->nxt);
  // Counts the new interval from the arrival of this answer, replacing the one armed when the
  // request was sent.
  if (p_ts_heartbeat_zio) tphnd_refresh(p_ts_heartbeat_zio, g_ts_heartbeat_nxt);
}

void ts_conn_cb(tphnd_t *, int event, int state, void *) {
  switch (event) {
    case TPHND_EVT_CONNECTED:
      if (state == TPHND_STATE_CONNECTED) {
        ts_send_RemoteCtlReq();
      } else if (state == TPHND_STATE_FAILED) {
        TPLOG(LOGLEV_ERROR, "ts connected failed");
        ts_restart(0);
      }
      break;
    case TPHND_EVT_TIMEOUT:
      TPLOG(LOGLEV_ERROR, "ts connect timeout");
      // A timeout starts again from the shortest delay, while the failed connect and error cases
      // pass 0 and let the delay keep doubling.
      ts_restart(1);
      break;
    case TPHND_EVT_ERROR:
      TPLOG(LOGLEV_ERROR, "ts connect error");
      ts_restart(0);
      break;
    default:
      break;
  }
}

void ts_recv_cb(tphnd_t *hnd, const void *, int, void *) {
  uint8_t *p = nullptr;
  int32_t len = 0;
  // Reads the handle's buffer rather than the callback's data, so bytes of an incomplete frame
  // left from earlier calls are parsed together with the new ones.
  if (tphnd_buff_peek_length(hnd, &p, &len) != 0 || len <= 0) return;
  int used = ts_recv_bytes(hnd, p, len);
  if (used < 0) {
    ts_restart(1);
    return;
  }
  // The handlers may have replaced the connection: drop only from our own.
  if (used > 0 && hnd == p_ts_conn_hnd) tphnd_buff_drop_length(hnd, used);
}

}  // namespace

extern "C" {

int32_t ts_heartbeat_ms(uint32_t nxt) {
  if (nxt == 0) return TS_HEARTBEAT_MS;
  if (nxt > TS_NXT_MAX_S) {
    TPLOG(LOGLEV_WARN, "nxt %u above 3600, capped", nxt);
    return TS_NXT_MAX_S * 1000;
  }
  return (int32_t)((uint64_t)nxt * 1000);
}

int32_t ts_refuse_delay_ms(uint32_t nxt) {
  // Capping before the multiplication keeps the result within int32_t: 900 gives 600000 ms, 5
  // gives 5000 ms, and 0 or 1 is raised to 1100 ms.
  uint64_t ms = (uint64_t)std::min<uint32_t>(nxt, TS_REFUSE_MAX_S) * 1000;
  return (int32_t)std::max<uint64_t>(ms, TS_DELAY_MIN_MS);
}

void ts_test_set_rid(uint64_t rid) { g_ts_rid = rid; }

uint64_t ts_next_rid(void) {
  // Ids run from 1 to 0xfffffffe and then return to 1, so 0 is never handed out although the
  // counter is 64 bits wide.
  if (g_ts_rid >= 0xfffffffeULL) g_ts_rid = 0;
  return ++g_ts_rid;
}

int ts_recv_bytes(void *conn, const uint8_t *data, int len) {
  int left = 0;
  pbp_cmdset_t allowed = pbp_set_signalling(g_local_role);
  int ret = pbp_unpack_buf_in(conn, data, len, &left, &allowed);
  // Bytes of whole frames already consumed. An incomplete frame gives 0 and stays buffered for the
  // next call, but 2000 bytes or more without progress are treated as broken.
  int used = len - left;
  TPLOG(LOGLEV_DEBUG, "ts.peek.size=%d, left=%d, drop=%d, ret=%d", len, left, used, ret);
  if (ret == PBP_ERR_BROKEN || (used == 0 && len >= TS_RECV_LIMIT)) {
    TPLOG(LOGLEV_WARN, "recv pkt error, size=%d", len);
    return -1;
  }
  return used;
}

int ts_start(void) {
  if (p_ts_check_zio) {
    tphnd_refresh(p_ts_check_zio, TS_CHECK_PERIOD_MS);
  } else {
    tp_zio_params_t z{"qvp_check_timer", TS_CHECK_PERIOD_MS, on_ts_check_timer, nullptr, nullptr};
    if (tp_zio_create(&z) == 0) p_ts_check_zio = z.hnd;
    else TPLOG(LOGLEV_ERROR, "qvp_check_timer cannot be created");
  }
  // Handlers are registered before the connection is made, so an answer cannot arrive ahead of
  // them.
  pbp_register_cmdhnd(QV_REMOTECTL_RESP, ts_recv_RemoteCtlResp, nullptr);
  pbp_register_cmdhnd(QV_HEARTBEAT_RESP, ts_recv_HeartbeatResp, nullptr);
  int ret = ts_new_conn();
  // Set even when ts_new_conn fails, for instance without a network; the watchdog then tries again
  // once the allowance has passed.
  g_ts_start_time_s = now_s();
  return ret;
}

int ts_stop(int all) {
  if (p_ts_heartbeat_zio) {
    tphnd_destroy(p_ts_heartbeat_zio);
    p_ts_heartbeat_zio = nullptr;
  }
  // Any other value keeps the check timer and the key object; a later ts_start refreshes that
  // timer instead of creating a second one.
  if (all == 1) {
    if (p_ts_check_zio) {
      tphnd_destroy(p_ts_check_zio);
      p_ts_check_zio = nullptr;
    }
    twauth_del(p_twauth);
    p_twauth = nullptr;
    s_nonce_sent = 0;
  }
  destroy_conn();
  return 0;
}

int ts_restart(int reset) {
  if (reset) g_ts_refresh_delay_ms = TS_DELAY_MIN_MS;
  int ret = ts_refresh(g_ts_refresh_delay_ms);
  // Doubled after use, so repeated failures wait 1100, 2200, 4400, 8800 and then 10000 ms.
  g_ts_refresh_delay_ms = std::min(g_ts_refresh_delay_ms * 2, TS_DELAY_MAX_MS);
  return ret;
}

int ts_conn_state(void) {
  // Not a plain read: it may restart a choked connection before returning the state. Use
  // ts_get_state to look without side effects.
  check_choke();
  return g_ts_conn_state;
}

int ts_get_state(void) { return g_ts_conn_state; }

}  // extern "C"

namespace {

ts_send_fn s_send_fn = tphnd_send_msg;

// Takes ownership of frame and frees it whatever the outcome. A short send returns its positive
// byte count, so callers must test for nonzero, not for negative.
int send_frame(uint8_t *frame, int len, bool restart_on_close) {
  int ret = s_send_fn(p_ts_conn_hnd, frame, len);
  free(frame);
  if (ret == len) return 0;
  if (ret == 0 && restart_on_close) {
    TPLOG(LOGLEV_WARN, "%s remote closed. try restart", TS_CONN_NAME);
    ts_restart(1);
    return QVP_ERR_TS_CLOSED;
  }
  TPLOG(LOGLEV_WARN, "%s send cmd fail:%d/%d", TS_CONN_NAME, ret, len);
  return ret == 0 ? QVP_ERR_TS_CLOSED : ret;
}

}  // namespace

extern "C" int ts_send_frame(uint8_t *frame, int len) { return send_frame(frame, len, true); }

extern "C" void ts_test_set_send_fn(ts_send_fn fn) { s_send_fn = fn ? fn : tphnd_send_msg; }

extern "C" int ts_send_RemoteCtlReq(void) {
  Tcpsession__RemoteCtlReq m = TCPSESSION__REMOTE_CTL_REQ__INIT;
  char partner[8];
  snprintf(partner, sizeof partner, "%02X%02X", QVTP_PART_HI, QVTP_PART_LO);
  m.sequenceid = ts_next_rid();
  m.pid = g_local_peerid ? g_local_peerid : (char *)"";
  m.ver = (char *)QVTP_VERSION;
  m.selfid = (uint32_t)getpid();
  m.productid = QVTP_PRODUCT;
  m.partnerid = partner;
  m.procuptime = g_proc_uptime_s;
  m.sysuptime = now_s();
  m.local_role = (uint32_t)g_local_role;
  s_nonce_sent = 0;
  if (const char *pem = pubkey_setting()) {
    twauth_del(p_twauth);
    p_twauth = twauth_new(32, 16, pem);
    int gr = p_twauth ? twauth_generate_nonce(p_twauth, nullptr, 0) : -1;
    if (!p_twauth) TPLOG(LOGLEV_ERROR, "pubkey set but unusable, ret=%d", gr);
    else if (gr == 0 && p_twauth->nonce_len > 0) {
      // Points into p_twauth without copying, so that object must stay alive until the message is
      // packed.
      m.nonce.data = p_twauth->nonce;
      m.nonce.len = (size_t)p_twauth->nonce_len;
    }
  }
  uint8_t *frame = nullptr;
  int len = 0;
  int ret = pbp_pack_RemoteCtlReq(&m, &frame, &len);
  // A registration that cannot be sent restarts once, with the delay kept,
  // whatever the reason: the reconnect delays keep doubling.
  if (ret == 0) ret = send_frame(frame, len, false);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    ts_restart(0);
    return -1;
  }
  // Recorded only after a successful send, so proof_ok never accepts a proof for a nonce that did
  // not leave.
  s_nonce_sent = (int32_t)m.nonce.len;
  TPLOG(LOGLEV_INFO, "r={rid=%llu, pid=%s, procid=%u, ver=%s, product=%u, partner=%s, nonce=%d}",
        (unsigned long long)m.sequenceid, m.pid, m.selfid, m.ver, m.productid, m.partnerid, (int)m.nonce.len);
  return 0;
}

extern "C" int ts_send_HeartbeatReq(void) {
  if (g_ts_conn_state != QVCS_CONNECTED) return TP_ERR_NOTREADY;
  Tcpsession__HeartbeatReq m = TCPSESSION__HEARTBEAT_REQ__INIT;
  m.sequenceid = ts_next_rid();
  m.sysuptime = now_s();
  m.natype = g_local_natype.load(std::memory_order_relaxed);
  m.nptype = g_local_nptype.load(std::memory_order_relaxed);
  m.upnp = g_local_upnp.load(std::memory_order_relaxed);
  m.peercnt = (uint32_t)ts_session_count();
  uint8_t *frame = nullptr;
  int len = 0;
  int ret = pbp_pack_HeartbeatReq(&m, &frame, &len);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    return -1;
  }
  ret = ts_send_frame(frame, len);
  TPLOG(LOGLEV_DEBUG, "r={rid=%llu}, ret=%d", (unsigned long long)m.sequenceid, ret);
  return ret;
}
