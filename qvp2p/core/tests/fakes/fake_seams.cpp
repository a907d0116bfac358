// Recording fakes of the session core's seams.
#include "fake_seams.h"

#include <stdlib.h>
#include <string.h>

#include "ikcp_env.h"
#include "qvtp_internal.h"
#include "tp_errors.h"
#include "tpconn.h"

namespace fakes {

// Holds the one record that the fakes and the tests share. A test puts answers into it, the code
// under test calls the functions below, and these count the call and return the answer. Callbacks
// and probe parameters are only kept, not fired, so the test decides when a detection completes.
// Functions that nothing needs to observe return a constant.
seams g;

// The callbacks, the host string and the probe record are not atomic, which is why no worker may
// be running here.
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

// Counts the call and frees the handle that tp_nptt_create made with tpconn_info_new.
int nptt_destroy(tphnd_t *h) {
  g.nptt_destroys++;
  tpconn_info_delete(h);
  return 0;
}

}  // namespace

void register_nptt_row() {
  tphnd_funcs_t row{};
  row.destroy = nptt_destroy;
  tphnd_funcs_register(TPCONN_TYPE_NPTT, &row);
}

}  // namespace fakes

using fakes::g;

// Advances only when a send succeeds, so a failed request uses up no id.
uint64_t g_ts_rid = 0;

extern "C" {

// ---- signalling and report clients ----
int ts_start(void) { return g.ts_start++, 0; }
int ts_stop(int) { return g.ts_stop++, 0; }
int ts_restart(int) { return g.ts_restart++, 0; }
int ts_conn_state(void) { return g.ts_state; }
int ts_get_state(void) { return g.ts_state; }
int ts_send_GetRandomRemoteReq(const char *) {
  // Read once: the test thread may change the answer meanwhile, and the check and the returned
  // value must agree.
  int ret = g.send_ret;
  if (ret == 0) ++g_ts_rid, g.sends++;
  return ret;
}
int ts_send_Tcp2pReportReq(const char *, uint32_t, uint32_t, uint32_t, uint32_t) {
  int ret = g.send_ret;
  if (ret == 0) ++g_ts_rid, g.sends++;
  return ret;
}
int qvp_report_start(void) { return g.report_start++, 0; }
int qvp_report_stop(void) { return g.report_stop++, 0; }

// ---- tunnel manager (start and stop) ----
int g_tunnel_priority[4] = {TUNNEL_LAN, TUNNEL_NPTT, TUNNEL_NPTU, TUNNEL_RELAY};
// Counted before the answer is given, so a start that fails is counted as well.
int tm_init(int, const char *) {
  g.tm_init++;
  return g.tm_init_ret;
}
int tm_uninit(void) { return g.tm_uninit++, 0; }
// Checks neither length nor range, so the caller must pass at least four characters from '0' to
// '3'. "3210" becomes {3, 2, 1, 0}.
int tm_tunnel_priority(const char *order) {
  for (int i = 0; i < 4; ++i) g_tunnel_priority[i] = order[i] - '0';
  return 0;
}
// ---- NAT detections ----
int tp_get_natype(const char *host, int port, tp_natype_cb cb, void *) {
  g.natype_starts++;
  // A null host is recorded as an empty string, since a std::string can't be assigned from null.
  g.natype_host = host ? host : "";
  g.natype_port = port;
  // The user data isn't kept, so a test that fires this callback passes its own.
  g.natype_cb = cb;
  return g.natype_ret;
}

int tp_nptt_create(tp_nptt_params_t *p) {
  g.nptt_starts++;
  // A refused probe is still counted, but leaves g.nptt and the caller's handle as they were.
  if (g.nptt_ret != 0) return g.nptt_ret;
  p->hnd = tpconn_info_new(p->name, TPCONN_TYPE_NPTT, nullptr, 0, nullptr, 0, p->timeout, p->recv_cb, p->conn_cb,
                           p->user_data, nullptr);
  // Copied after the handle is set, so that the test finds it in the record together with the
  // callbacks.
  g.nptt = *p;
  return p->hnd ? 0 : TP_ERR_NOMEM;
}

// The handle rows of NAT traversal: nothing to register beside the fakes.
int tp_nat_ops_register(void) { return 0; }

// The rest of the NPTT handle and of the probe record the TCP peer-to-peer
// kind reaches: inert (no pair set, no mappings).
int tp_nptt_add_remote_addr(tphnd_t *, const session_addr_t *, int, int) { return 0; }
int tp_nptt_punch_check_byipv6(tphnd_t *) { return TP_ERR_NOMEM; }
int tp_nptt_set_punch_key(tphnd_t *, const void *, int) { return 0; }
int natport_info_count(const natport_info_t *) { return 0; }
const natport_map_t *natport_info_map(const natport_info_t *, int) { return nullptr; }

int qvupnp_detect(qvupnp_t *req) {
  g.upnp_starts++;
  // Kept even when the answer is a failure, unlike the parameters of a refused NPTT probe.
  g.upnp_cb = req->cb;
  return g.upnp_ret;
}

}  // extern "C"
