// Recording fakes of the session core's seams.
#include "fake_seams.h"

#include <stdlib.h>
#include <string.h>

#include "ikcp_env.h"
#include "qvtp_internal.h"
#include "tp_errors.h"
#include "tpconn.h"

namespace fakes {

seams g;

void reset() {
  g.ts_start = g.ts_stop = g.ts_restart = 0;
  g.ts_state = QVCS_INIT;
  g.send_ret = 0;
  g.sends = 0;
  g.report_start = g.report_stop = 0;
  g.tm_init_ret = 0;
  g.tm_init = g.tm_uninit = 0;
  g.session_code = 2006;
  g.peer_count = 7;
  g.last_speed = -1;
  g.session_calls = 0;
  g.on_session_call = nullptr;
  g.natype_ret = g.nptt_ret = g.upnp_ret = 0;
  g.natype_starts = g.nptt_starts = g.upnp_starts = g.nptt_destroys = 0;
  g.natype_host.clear();
  g.natype_port = 0;
  g.natype_cb = nullptr;
  g.nptt = {};
  g.upnp_cb = nullptr;
}

namespace {

int nptt_destroy(tphnd_t *h) {
  g.nptt_destroys++;
  tpconn_info_delete(h);
  return 0;
}

template <typename Rec>
void answer(void *rec, int code) {
  g.session_calls++;
  if (g.on_session_call) g.on_session_call();
  qvtp_call_done(&static_cast<Rec *>(rec)->notice, code);
}

}  // namespace

void register_nptt_row() {
  tphnd_funcs_t row{};
  row.destroy = nptt_destroy;
  tphnd_funcs_register(TPCONN_TYPE_NPTT, &row);
}

}  // namespace fakes

using fakes::g;

uint64_t g_ts_rid = 0;

extern "C" {

// ---- signalling and report clients ----
int ts_start(void) { return g.ts_start++, 0; }
int ts_stop(int) { return g.ts_stop++, 0; }
int ts_restart(int) { return g.ts_restart++, 0; }
int ts_conn_state(void) { return g.ts_state; }
int ts_get_state(void) { return g.ts_state; }
int ts_send_GetRandomRemoteReq(const char *) {
  int ret = g.send_ret;
  if (ret == 0) ++g_ts_rid, g.sends++;
  return ret;
}
int ts_send_Tcp2pReportReq(const char *, int, int, int, int) {
  int ret = g.send_ret;
  if (ret == 0) ++g_ts_rid, g.sends++;
  return ret;
}
int qvp_report_start(void) { return g.report_start++, 0; }
int qvp_report_stop(void) { return g.report_stop++, 0; }

// ---- tunnel manager and the transport's call-outs ----
int g_tunnel_priority[4] = {TUNNEL_LAN, TUNNEL_NPTT, TUNNEL_NPTU, TUNNEL_RELAY};
int tm_init(int, const char *) {
  g.tm_init++;
  return g.tm_init_ret;
}
int tm_uninit(void) { return g.tm_uninit++, 0; }
int tm_tunnel_priority(const char *order) {
  for (int i = 0; i < 4; ++i) g_tunnel_priority[i] = order[i] - '0';
  return 0;
}
void *tm_hnd(int, void *) { return nullptr; }
int tm_role(void *) { return 0; }
int tm_writev(void *, int, void *, const struct iovec *, int, int) { return -1; }
int tm_readv(void *, int, void *, struct iovec *, int) { return -1; }
int ikcp_env_writevt_unfollow(void *, int, void *, int) { return 0; }
int svm_readv(void *, const mchan_t *, void *, struct iovec *, int) { return -1; }
int ikcp_env_leak_estimate(void *, int) { return 30; }
const char *ikcp_env_peer_id(void *) { return "-"; }

// ---- sessions ----
int pctx_sets_init(void) { return g.pctx_init++, 0; }
void pctx_sets_uninit(void) { g.pctx_uninit++; }
int qvp_on_recv_msg_from_p2p(void *, const mchan_t *, const struct iovec *, int, int len) { return len; }
void qvp_on_kcp_canwrite(void *, int) {}

void qvtp_connect(void *rec) { fakes::answer<qvtp_connect_rec_t>(rec, g.session_code); }
void qvtp_accept(void *rec) { fakes::answer<qvtp_connect_rec_t>(rec, g.session_code); }
void qvtp_reconnect(void *rec) { fakes::answer<qvtp_reconnect_rec_t>(rec, g.session_code); }
void qvtp_destroy(void *rec) { fakes::answer<qvtp_peer_rec_t>(rec, 0); }
void qvtp_send_msg(void *rec) { fakes::answer<qvtp_send_rec_t>(rec, g.session_code); }
void qvtp_set_speed_limit(void *rec) {
  g.last_speed = static_cast<qvtp_speed_rec_t *>(rec)->bytes_per_s;
  fakes::answer<qvtp_speed_rec_t>(rec, g.session_code);
}
void qvtp_switch_tunnel_onoff(void *rec) { fakes::answer<qvtp_switch_rec_t>(rec, g.session_code); }
void qvc_start_service_mapping(void *rec) { fakes::answer<qvtp_mapping_rec_t>(rec, g.session_code); }
void qvc_stop_service_mapping(void *rec) { fakes::answer<qvtp_mapping_rec_t>(rec, g.session_code); }
void qvd_start_service_forward(void *rec) { fakes::answer<qvtp_forward_rec_t>(rec, 0); }
void qvd_stop_service_forward(void *rec) { fakes::answer<qvtp_forward_rec_t>(rec, 0); }
// Answers for ids "peer<N>": errcode N, so that each caller can tell its
// own answer; any other id has no session.
void qvtp_query_conninfo(void *rec) {
  auto *r = static_cast<qvtp_conninfo_rec_t *>(rec);
  if (strncmp(r->remote_peerid, "peer", 4) != 0) return fakes::answer<qvtp_conninfo_rec_t>(rec, 2006);
  memset(r->info, 0, sizeof *r->info);
  r->info->errcode = atoi(r->remote_peerid + 4);
  fakes::answer<qvtp_conninfo_rec_t>(rec, 0);
}
void qvtp_query_all_conninfo(void *rec) {
  auto *r = static_cast<qvtp_allinfo_rec_t *>(rec);
  r->count = g.peer_count;
  r->array = nullptr;
  if (r->want_array && r->count > 0) {
    r->array = static_cast<qvp_peer_info_t *>(calloc((size_t)r->count, sizeof(qvp_peer_info_t)));
    for (int i = 0; i < r->count; ++i) r->array[i].errcode = i;
  }
  fakes::answer<qvtp_allinfo_rec_t>(rec, 0);
}
void qvtp_reset_local_peerid(void *rec) { fakes::answer<qvtp_peer_rec_t>(rec, 0); }

// ---- NAT detections ----
int tp_get_natype(const char *host, int port, tp_natype_cb cb, void *) {
  g.natype_starts++;
  g.natype_host = host ? host : "";
  g.natype_port = port;
  g.natype_cb = cb;
  return g.natype_ret;
}

int tp_nptt_create(tp_nptt_params_t *p) {
  g.nptt_starts++;
  if (g.nptt_ret != 0) return g.nptt_ret;
  p->hnd = tpconn_info_new(p->name, TPCONN_TYPE_NPTT, nullptr, 0, nullptr, 0, p->timeout, p->recv_cb, p->conn_cb,
                           p->user_data, nullptr);
  g.nptt = *p;
  return p->hnd ? 0 : TP_ERR_NOMEM;
}

int qvupnp_detect(qvupnp_t *req) {
  g.upnp_starts++;
  g.upnp_cb = req->cb;
  return g.upnp_ret;
}

}  // extern "C"
