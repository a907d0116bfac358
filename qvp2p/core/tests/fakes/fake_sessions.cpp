// Recording fake of the peer sessions and of the transport's call-outs into
// the tunnel manager and the service mapping, for the tests of the worker and
// the exported API (the session tests link the real sessions instead).
#include <stdlib.h>
#include <string.h>

#include "fake_seams.h"
#include "ikcp_env.h"
#include "qvtp_internal.h"

namespace fakes {

template <typename Rec>
void answer(void *rec, int code) {
  g.session_calls++;
  if (g.on_session_call) g.on_session_call();
  qvtp_call_done(&static_cast<Rec *>(rec)->notice, code);
}

}  // namespace fakes

using fakes::g;

extern "C" {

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

}  // extern "C"
