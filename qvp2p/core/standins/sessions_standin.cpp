// Stand-in of the peer sessions: there is never a session. Calls that need
// one answer QVP_ERR_NO_PEER; destroy, forward, reset and the counts succeed
// with nothing to do; connect, accept and reconnect cannot create one yet.
#include <stddef.h>

#include "ikcp_env.h"
#include "qvtp_internal.h"
#include "qvtp_seams.h"
#include "tp_errors.h"

namespace {

template <typename Rec>
void answer(void *rec, int code) {
  qvtp_call_done(&static_cast<Rec *>(rec)->notice, code);
}

}  // namespace

extern "C" {

int pctx_sets_init(void) { return 0; }
void pctx_sets_uninit(void) {}

// No session takes a message: it is consumed and dropped.
int qvp_on_recv_msg_from_p2p(void *, const mchan_t *, const struct iovec *, int, int len) { return len; }
void qvp_on_kcp_canwrite(void *, int) {}
int ikcp_env_leak_estimate(void *, int) { return 30; }
const char *ikcp_env_peer_id(void *) { return "-"; }

void qvtp_connect(void *rec) { answer<qvtp_connect_rec_t>(rec, TP_ERR_NOFUNC); }
void qvtp_accept(void *rec) { answer<qvtp_connect_rec_t>(rec, TP_ERR_NOFUNC); }
void qvtp_reconnect(void *rec) { answer<qvtp_reconnect_rec_t>(rec, TP_ERR_NOFUNC); }
void qvtp_destroy(void *rec) { answer<qvtp_peer_rec_t>(rec, 0); }
void qvtp_send_msg(void *rec) { answer<qvtp_send_rec_t>(rec, -QVP_ERR_NO_PEER); }
void qvtp_set_speed_limit(void *rec) { answer<qvtp_speed_rec_t>(rec, -QVP_ERR_NO_PEER); }
void qvtp_switch_tunnel_onoff(void *rec) { answer<qvtp_switch_rec_t>(rec, -QVP_ERR_NO_PEER); }
void qvc_start_service_mapping(void *rec) { answer<qvtp_mapping_rec_t>(rec, -QVP_ERR_NO_PEER); }
void qvc_stop_service_mapping(void *rec) { answer<qvtp_mapping_rec_t>(rec, -QVP_ERR_NO_PEER); }
void qvd_start_service_forward(void *rec) { answer<qvtp_forward_rec_t>(rec, 0); }
void qvd_stop_service_forward(void *rec) { answer<qvtp_forward_rec_t>(rec, 0); }
void qvtp_query_conninfo(void *rec) { answer<qvtp_conninfo_rec_t>(rec, -QVP_ERR_NO_PEER); }
void qvtp_query_all_conninfo(void *rec) {
  auto *r = static_cast<qvtp_allinfo_rec_t *>(rec);
  r->count = 0;
  r->array = nullptr;
  qvtp_call_done(&r->notice, 0);
}
void qvtp_reset_local_peerid(void *rec) { answer<qvtp_peer_rec_t>(rec, 0); }

}  // extern "C"
