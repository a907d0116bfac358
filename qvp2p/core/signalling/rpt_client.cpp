// Report client: the queue, the flush timer, the report connection and the
// report builders. See rpt_client.h.
#include "rpt_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "ct_clock.h"
#include "pbp.h"
#include "qvtp_internal.h"
#include "rpt_client_internal.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "tp_tcp.h"
#include "tp_zio.h"

extern "C" {
// Collects session events in a bounded queue and delivers them in batches over a short-lived
// connection. A builder packs its message, pack_and_queue hands the bytes to
// qvp_report_push_queue, and the timer later calls rpt_start_connection if anything waits. Sending
// happens in rpt_conn_cb once the connection is up, and the first data received closes it again.
// The queue, timer, connection and batch request are unlocked globals, so the functions must stay
// on one thread. qvp_report_start has to run before reports are queued, because it empties the
// queue.
const char *const g_act_onconnect = "onConnect";
const char *const g_act_ontunstate = "onTunnelState";
const char *const g_act_ontuntraffic = "onTunnelTraffic";
const char *const g_act_ondestroy = "onDestroy";
const char *const g_act_onsvmap = "onServiceMap";
const char *const g_act_onsvfwd = "onServiceFwd";

// The current connection, or null when there is none. Both connection callbacks compare their
// handle with it and ignore events from a handle that is no longer current.
tphnd_t *p_rpt_conn = nullptr;
// Number of the last batch, raised before each one, so the first batch carries 1. Neither start
// nor stop resets it.
uint64_t g_rpt_rid = 0;
}

namespace {

// One queued report: the item as it goes into the batch, in a doubly linked
// list in arrival order. The item owns data.data.
struct rpt_item {
  rpt_item *prev;
  rpt_item *next;
  Tcpsession__QvpReportData d;
};

// The head is the oldest report and the tail the newest. Both are null when the queue is empty,
// and g_rque_size has to follow each link and unlink because the capacity check relies on it.
rpt_item *s_head = nullptr;
rpt_item *s_tail = nullptr;
int g_rque_size = 0;
tphnd_t *p_rpt_zio = nullptr;
int s_period_ms = RPT_PERIOD_MS;

// The batch request, reused for every batch: its item array and partner id
// are allocated on first use and freed by the stop.
Tcpsession__ReportReq s_req = TCPSESSION__REPORT_REQ__INIT;

// Frees the packed bytes but not the action text, which the item merely borrows.
void free_item(rpt_item *it) {
  free(it->d.data.data);
  free(it);
}

// Unlinks the oldest report and passes it to the caller, who must free it with free_item. Taking
// the last one clears the tail as well, or the next push would link to a freed item.
rpt_item *pop_head() {
  rpt_item *it = s_head;
  if (!it) return nullptr;
  s_head = it->next;
  if (s_head) s_head->prev = nullptr;
  else s_tail = nullptr;
  --g_rque_size;
  return it;
}

// Frees every queued report; the number freed.
int clear_queue() {
  int n = 0;
  while (rpt_item *it = pop_head()) {
    free_item(it);
    ++n;
  }
  g_rque_size = 0;
  return n;
}

// Does nothing without a timer, so a push while the client is stopped is harmless to the timer
// side.
void arm_timer(int ms) {
  if (p_rpt_zio) tphnd_refresh(p_rpt_zio, ms);
}

void rpt_stop_connection() {
  TPLOG(LOGLEV_TRACE, "======== %s destroy ======", RPT_CONN_NAME);
  tphnd_t *h = p_rpt_conn;
  // The global is cleared before the handle is destroyed, so a callback raised during the
  // destruction no longer matches it and cannot enter this function's work a second time.
  p_rpt_conn = nullptr;
  if (h) tphnd_destroy(h);
}

// Fills the fixed fields of the batch request; TP_ERR_NOMEM when its arrays
// cannot be had.
int prepare_request() {
  if (!s_req.rptdatas) {
    s_req.rptdatas = static_cast<Tcpsession__QvpReportData **>(calloc(RPT_QUEUE_MAX, sizeof(void *)));
    if (!s_req.rptdatas) {
      TPLOG(LOGLEV_DEBUG, "Error:r.rptdatas is nil");
      return TP_ERR_NOMEM;
    }
  }
  // The protobuf-c initialiser points string fields at a shared empty string, so non-empty text
  // marks a value allocated here. release_request uses the same test to avoid freeing that shared
  // string.
  if (!s_req.partnerid || !*s_req.partnerid) {
    char *p = static_cast<char *>(malloc(8));
    if (!p) {
      TPLOG(LOGLEV_DEBUG, "Error:r.partnerid is nil");
      return TP_ERR_NOMEM;
    }
    // Two bytes become four hex digits and a terminator, which fit the 8 bytes: 0x0A and 0x1B
    // would give "0A1B".
    snprintf(p, 8, "%02X%02X", QVTP_PART_HI, QVTP_PART_LO);
    s_req.partnerid = p;
  }
  s_req.role = (uint32_t)g_local_role;
  // Borrowed and set again for each flush, because qvtp_reset_local_peerid frees the old id
  // string. For that reason release_request must not free it.
  s_req.pid = const_cast<char *>(g_local_peerid ? g_local_peerid : "");
  s_req.productid = QVTP_PRODUCT;
  s_req.processid = (uint32_t)getpid();
  return 0;
}

void release_request() {
  free(s_req.rptdatas);
  if (s_req.partnerid && *s_req.partnerid) free(s_req.partnerid);
  // Back to the initial state, so the next prepare_request allocates again instead of using freed
  // pointers.
  s_req = TCPSESSION__REPORT_REQ__INIT;
}

// Hands every queued report to the connection, in batches of up to 50.
// Items leave the queue whether or not their batch could be sent.
int rpt_send_all(tphnd_t *conn) {
  if (g_rque_size == 0 && !s_head) return 0;
  // A failed preparation returns before anything is popped, so the reports stay queued for a later
  // flush.
  if (int r = prepare_request()) return r;
  // The queue holds no more than RPT_QUEUE_MAX reports, so one pass normally empties it; another
  // is needed only if reports are queued while a batch is being sent.
  while (s_head) {
    rpt_item *batch[RPT_QUEUE_MAX];
    size_t n = 0;
    s_req.sequenceid = ++g_rpt_rid;
    while (n < RPT_QUEUE_MAX && s_head) {
      batch[n] = pop_head();
      // The request points into the popped items, so they have to live until packing is finished
      // and are freed at the end of the pass.
      s_req.rptdatas[n] = &batch[n]->d;
      ++n;
    }
    s_req.n_rptdatas = n;
    uint8_t *frame = nullptr;
    int len = 0;
    int ret = pbp_pack_ReportReq(&s_req, &frame, &len);
    if (ret == 0) {
      TPLOG(LOGLEV_DEBUG, "pack.req pid=%s, partner=%s, cnt=%d, body[%d]", s_req.pid, s_req.partnerid, (int)n,
            len - CMDHEAD_SIZE);
      int sent = tphnd_send_msg(conn, frame, len);
      // A partly accepted frame counts as lost too; nothing is put back in the queue.
      if (sent != len) TPLOG(LOGLEV_WARN, "%s send fail:%d/%d, %d reports lost", RPT_CONN_NAME, sent, len, (int)n);
    } else {
      TPLOG(LOGLEV_WARN, "pack.req failed, ret=%d", ret);
    }
    free(frame);
    for (size_t i = 0; i < n; ++i) free_item(batch[i]);
    // The pointer array still holds the addresses of freed items, and a count of zero keeps them
    // from being read.
    s_req.n_rptdatas = 0;
  }
  g_rque_size = 0;
  return 0;
}

// Sends the queue when the connection comes up and drops the connection on each of the failures
// handled. TPHND_EVT_CONNECTED also covers losing it, so the state has to be looked at: INIT means
// disconnected and FAILED means it never came up.
void rpt_conn_cb(tphnd_t *hnd, int event, int state, void *) {
  if (hnd != p_rpt_conn) return;
  switch (event) {
    case TPHND_EVT_CONNECTED:
      if (state == TPHND_STATE_CONNECTED) {
        TPLOG(LOGLEV_DEBUG, "session:%s connected", RPT_CONN_NAME);
        rpt_send_all(hnd);
      } else if (state == TPHND_STATE_INIT) {
        TPLOG(LOGLEV_WARN, "session:%s disconnected", RPT_CONN_NAME);
        rpt_stop_connection();
      } else if (state == TPHND_STATE_FAILED) {
        TPLOG(LOGLEV_WARN, "session:%s failed", RPT_CONN_NAME);
        rpt_stop_connection();
      }
      break;
    case TPHND_EVT_TIMEOUT:
      TPLOG(LOGLEV_ERROR, "session:%s connection timeout", RPT_CONN_NAME);
      rpt_stop_connection();
      break;
    case TPHND_EVT_ERROR:
      TPLOG(LOGLEV_ERROR, "session:%s connection error", RPT_CONN_NAME);
      rpt_stop_connection();
      break;
    default:
      break;
  }
}

// The first data closes the connection: the answer is read as far as it
// arrived, and only the report answer is taken from it.
void rpt_recv_cb(tphnd_t *hnd, const void *, int, void *) {
  if (hnd != p_rpt_conn) return;
  uint8_t *p = nullptr;
  int32_t len = 0;
  // The buffer belongs to the connection, so it is unpacked before rpt_stop_connection destroys
  // the handle. The allowed set limits what may be dispatched from here; a report answer reaches
  // rpt_recv_ReportResp through the handler registered at start.
  if (tphnd_buff_peek_length(hnd, &p, &len) == 0 && len > 0) {
    int left = 0;
    pbp_cmdset_t allowed = pbp_set_report();
    pbp_unpack_buf_in(hnd, p, len, &left, &allowed);
  }
  rpt_stop_connection();
}

// The server's error code is only logged. The reports have left the queue by then, so a refusal
// causes no resend.
void rpt_recv_ReportResp(void *, void *m, void *, int) {
  TPLOG(LOGLEV_DEBUG, "recv resp.err=%d", static_cast<Tcpsession__ReportResp *>(m)->errcode);
}

// "x.invalid" or "x.invalid." in any case: a name that must never be looked up.
bool reserved_invalid(const char *host) {
  // Cutting one trailing dot makes n cover the name alone. For "report.qvp2p.invalid" n is 20 and
  // k is 8, so the comparison starts at offset 12 and matches. "myinvalid" compares "yinvalid" and
  // fails, because the dot is part of the suffix; the bare "invalid" has its own check, being one
  // character shorter than k.
  size_t n = strlen(host);
  if (n > 0 && host[n - 1] == '.') --n;
  const size_t k = sizeof ".invalid" - 1;
  if (n == k - 1) return strncasecmp(host, "invalid", k - 1) == 0;
  return n >= k && strncasecmp(host + n - k, ".invalid", k) == 0;
}

// The strings are borrowed from the settings or from constants, so a choice should be used at once
// and not kept.
struct server_choice {
  const char *host;
  uint32_t port;
  bool tls;
  const char *ca;
};

// Takes all four values from one source, so the TLS choice and CA of one server are never combined
// with the host of another. A report host with port 0 counts as not set, and the signalling entry
// is tried next.
server_choice choose_server() {
  for (const char *which : {"RPT", "SIP"}) {
    char key[40];
    snprintf(key, sizeof key, "_qvs_key_host_%s", which);
    const char *host = tp_settings_get(key, nullptr);
    snprintf(key, sizeof key, "_qvs_key_port_%s", which);
    int32_t port = tp_settings_get_int32(key, 0);
    if (!host || !*host || port <= 0) continue;
    snprintf(key, sizeof key, "_qvs_key_usetls_%s", which);
    bool tls = tp_settings_get_int32(key, 0) != 0;
    snprintf(key, sizeof key, "_qvs_key_certpath_%s", which);
    return {host, (uint32_t)port, tls, tp_settings_get(key, nullptr)};
  }
  return {QVP_RPT_DEFAULT_HOST, QVP_RPT_DEFAULT_PORT, false, nullptr};
}

// Opens a connection only if reports wait; the sending itself happens in rpt_conn_cb. The timer is
// armed again whatever the result, so a failed attempt is repeated a period later, and a 1 ms
// arming by a full queue falls back to the normal period.
void on_qvp_report_timer(tphnd_t *hnd, void *) {
  int ret = 0;
  if (!s_head) g_rque_size = 0;
  else ret = rpt_start_connection();
  tphnd_refresh(hnd, s_period_ms);
  TPLOG(LOGLEV_TRACE, "%s refresh: %d .ret=%d", RPT_TIMER_NAME, s_period_ms, ret);
}

int qvp_start_report_timer() {
  // A repeated start re-arms the existing timer instead of creating a second one.
  if (p_rpt_zio) return tphnd_refresh(p_rpt_zio, s_period_ms);
  tp_zio_params_t z{RPT_TIMER_NAME, s_period_ms, on_qvp_report_timer, nullptr, nullptr};
  int ret = tp_zio_create(&z);
  if (ret == 0) p_rpt_zio = z.hnd;
  else TPLOG(LOGLEV_ERROR, "%s cannot be created, ret=%d", RPT_TIMER_NAME, ret);
  return ret;
}

// Packs a report message and queues it; the builders' common tail.
template <class M>
int pack_and_queue(const char *action, const M *msg, int (*pack)(const M *, uint8_t **, int *)) {
  uint8_t *data = nullptr;
  int len = 0;
  int ret = pack(msg, &data, &len);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    return TP_ERR_NOMEM;
  }
  return qvp_report_push_queue(action, data, len);
}

// The generated message structs take non-const strings, hence the cast; packing only reads the
// text. A null becomes an empty string, which the packer can handle as an ordinary value.
char *text_or_empty(const char *s) { return const_cast<char *>(s ? s : ""); }

void fill_traffic(Tcpsession__TrafficData *t, const uint32_t v[3]) {
  tcpsession__traffic_data__init(t);
  t->sendbytes = v[0];
  t->actualsendbytes = v[1];
  t->recvbytes = v[2];
}

}  // namespace

extern "C" {

int rpt_start_connection(void) {
  // Without a network no attempt is made and the reports stay queued for a later timer tick.
  if (g_cur_netype.load(std::memory_order_relaxed) == 0) {
    TPLOG(LOGLEV_WARN, "cur netype is none, do nothing.");
    return QVP_ERR_NO_NET;
  }
  // An open connection gives 0 without sending. Reports queued after its batch was sent wait until
  // it has closed and a later tick opens a new one.
  if (p_rpt_conn) return 0;
  server_choice s = choose_server();
  // The check has to precede tp_tcp_create, which would otherwise be given the name to connect to.
  if (reserved_invalid(s.host)) {
    TPLOG(LOGLEV_WARN, "no report server, %d reports wait", g_rque_size);
    return TP_ERR_PARAM;
  }
  tp_tcp_params_t p{};
  p.name = RPT_CONN_NAME;
  p.remote_host = s.host;
  p.remote_port = s.port;
  p.timeout_ms = RPT_IDLE_MS;
  p.conn_cb = rpt_conn_cb;
  p.recv_cb = rpt_recv_cb;
  p.use_tls = s.tls;
  // The certificate is checked whenever TLS is used, against the CA configured for the same
  // server.
  p.verify = s.tls;
  p.ca = s.ca;
  int ret = tp_tcp_create(&p);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "rpt connect failed, ret=%d", ret);
    return ret;
  }
  p_rpt_conn = p.hnd;
  return 0;
}

// Takes effect when the timer is next armed; a wait already running keeps its old length.
void rpt_test_set_period_ms(int ms) { s_period_ms = ms; }
int rpt_test_queue_size(void) { return g_rque_size; }

// Starts with an empty queue, discarding reports pushed earlier, and registers the answer handler
// before the timer can open a connection.
int qvp_report_start(void) {
  clear_queue();
  pbp_register_cmdhnd(QV_REPORT_RESP, rpt_recv_ReportResp, nullptr);
  return qvp_start_report_timer();
}

int qvp_report_stop(void) {
  pbp_register_cmdhnd(QV_REPORT_RESP, nullptr, nullptr);
  // The timer goes before the connection, so no tick can open a new one during the stop. The queue
  // and the batch request are released last, when nothing is left that could send them.
  if (p_rpt_zio) {
    tphnd_destroy(p_rpt_zio);
    p_rpt_zio = nullptr;
  }
  rpt_stop_connection();
  int n = clear_queue();
  if (n > 0) TPLOG(LOGLEV_WARN, "%d reports dropped at stop", n);
  release_request();
  return 0;
}

int qvp_report_push_queue(const char *action, uint8_t *data, int len) {
  if (g_rque_size >= RPT_QUEUE_MAX) {
    TPLOG(LOGLEV_WARN, "rque.size=%d full", g_rque_size);
    free(data);
    return TP_ERR_NOMEM;
  }
  auto *it = static_cast<rpt_item *>(malloc(sizeof(rpt_item)));
  if (!it) {
    free(data);
    return TP_ERR_NOMEM;
  }
  it->prev = s_tail;
  it->next = nullptr;
  tcpsession__qvp_report_data__init(&it->d);
  it->d.action = const_cast<char *>(action);
  it->d.data.data = data;
  // A negative length is stored as 0, since converting it to size_t would give a huge size.
  it->d.data.len = (size_t)(len > 0 ? len : 0);
  // The time is taken when the event is queued, so a report sent up to a period later still shows
  // when it happened.
  it->d.actime = g_cur_abs_time_s.load(std::memory_order_relaxed);
  if (s_tail) s_tail->next = it;
  else s_head = it;
  s_tail = it;
  ++g_rque_size;
  // The report that fills the queue is accepted and brings the flush forward to 1 ms. With a limit
  // of 50, the 50th does this, and a 51st pushed before the flush is dropped.
  if (g_rque_size >= RPT_QUEUE_MAX) {
    TPLOG(LOGLEV_WARN, "rque.size=%d, rpt now", g_rque_size);
    arm_timer(1);
  } else {
    TPLOG(LOGLEV_DEBUG, "rque.size=%d", g_rque_size);
  }
  return 0;
}

int qvp_report_send_tunnel_connect(const char *remote_peerid, uint32_t aes_key_len, int32_t kcp_rcv_wnd,
                                   uint32_t conv, const int32_t *errcodes, int count) {
  Tcpsession__OnConnect m = TCPSESSION__ON_CONNECT__INIT;
  m.remotepid = text_or_empty(remote_peerid);
  m.aes = aes_key_len;
  m.kcprcvwnd = kcp_rcv_wnd;
  m.kcpconv = conv;
  // The codes are borrowed, not copied. A null array or a count of 0 leaves the list empty, as for
  // an accepted session.
  if (errcodes && count > 0) {
    m.n_errcodes = (size_t)count;
    m.errcodes = const_cast<int32_t *>(errcodes);
  }
  int ret = pack_and_queue(g_act_onconnect, &m, pbp_pack_OnTunnelConnect);
  TPLOG(LOGLEV_DEBUG, "send ReportConnect: %s, ret=%d", pbp_OnConnect_string(&m, nullptr), ret);
  return ret;
}

int qvp_report_send_tunnel_state(const char *remote_peerid, uint32_t conv, int32_t tunnel_kind, int32_t state,
                                 int32_t by_ipv6) {
  Tcpsession__OnTunnel m = TCPSESSION__ON_TUNNEL__INIT;
  m.remotepid = text_or_empty(remote_peerid);
  m.kcpconv = conv;
  m.tunneltype = tunnel_kind;
  m.tunnelstate = state;
  m.byipv6 = by_ipv6;
  int ret = pack_and_queue(g_act_ontunstate, &m, pbp_pack_OnTunnelState);
  TPLOG(LOGLEV_DEBUG, "send ReportTunnelState: %s, ret=%d", pbp_OnTunnel_string(&m, nullptr), ret);
  return ret;
}

int qvp_report_send_tunnel_traffic(const char *remote_peerid, const uint32_t traffic[4][3]) {
  // The four records live on the stack and the message points at them, which holds because packing
  // finishes before this function returns.
  Tcpsession__TrafficData t[4];
  for (int i = 0; i < 4; ++i) fill_traffic(&t[i], traffic[i]);
  Tcpsession__OnTunnelTraffic m = TCPSESSION__ON_TUNNEL_TRAFFIC__INIT;
  m.remotepid = text_or_empty(remote_peerid);
  m.udptun = &t[0];
  m.relaytun = &t[1];
  m.lantun = &t[2];
  m.npttun = &t[3];
  int ret = pack_and_queue(g_act_ontuntraffic, &m, pbp_pack_OnTunnelTraffic);
  TPLOG(LOGLEV_TRACE, "send ReportTunnelTraffic: %s, ret=%d", pbp_OnTunnelTraffic_string(&m, nullptr), ret);
  return ret;
}

int qvp_report_send_tunnel_destroy(const char *remote_peerid, uint32_t conv) {
  Tcpsession__OnDestroy m = TCPSESSION__ON_DESTROY__INIT;
  m.remotepid = text_or_empty(remote_peerid);
  m.kcpconv = conv;
  int ret = pack_and_queue(g_act_ondestroy, &m, pbp_pack_OnTunnelDestroy);
  TPLOG(LOGLEV_DEBUG, "send ReportTunnelDestroy: %s, ret=%d", pbp_OnDestroy_string(&m, nullptr), ret);
  return ret;
}

int qvp_report_send_service_map(const char *remote_peerid, int port, uint32_t conv, int option) {
  Tcpsession__OnServiceMap m = TCPSESSION__ON_SERVICE_MAP__INIT;
  m.opt = option;
  m.remote = text_or_empty(remote_peerid);
  m.port = port;
  m.kcpconv = conv;
  int ret = pack_and_queue(g_act_onsvmap, &m, pbp_pack_OnServiceMap);
  TPLOG(LOGLEV_DEBUG, "send ReportServiceMap: %s, ret=%d", pbp_OnServiceMap_string(&m, nullptr), ret);
  return ret;
}

int qvp_report_send_service_fwd(const char *host, int port, int option) {
  // Reached when a forward start sets only a filter with no target yet, or when a stop comes
  // without a start; neither is an error.
  if (!host) return 0;
  Tcpsession__OnServiceFwd m = TCPSESSION__ON_SERVICE_FWD__INIT;
  m.opt = option;
  m.remote = const_cast<char *>(host);
  m.port = port;
  int ret = pack_and_queue(g_act_onsvfwd, &m, pbp_pack_OnServiceFwd);
  TPLOG(LOGLEV_DEBUG, "send ReportServiceFwd: %s, ret=%d", pbp_OnServiceFwd_string(&m, nullptr), ret);
  return ret;
}

}  // extern "C"
