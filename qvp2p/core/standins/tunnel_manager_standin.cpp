// Stand-in of the tunnel manager: no tunnel kinds, so no tunnel is ever
// connected; a session's manager holds its peer id and never becomes ready,
// and the transport's call-outs answer as for a session without tunnels.
#include <stdlib.h>
#include <sys/uio.h>

#include "ikcp_env.h"
#include "pidpool.h"
#include "qvtp_seams.h"
#include "tm_seam.h"
#include "tp_errors.h"

struct tm_mgr_s {
  char *remote_peerid;  // a pool reference
};

extern "C" {

int g_tunnel_priority[4] = {TUNNEL_LAN, TUNNEL_NPTT, TUNNEL_NPTU, TUNNEL_RELAY};

int tm_init(int, const char *order) { return order ? tm_tunnel_priority(order) : 0; }
int tm_uninit(void) { return 0; }
int tm_tunnel_priority(const char *order) {
  for (int i = 0; i < 4; ++i) g_tunnel_priority[i] = order[i] - '0';
  return 0;
}

void *tm_hnd(int, void *) { return nullptr; }
int tm_role(void *) { return 0; }
int tm_writev(void *, int, void *, const struct iovec *, int, int) { return -1; }
int tm_readv(void *, int, void *, struct iovec *, int) { return -1; }
int ikcp_env_writevt_unfollow(void *, int, void *, int) { return 0; }

tm_mgr_t *tm_create_new(const char *remote_peerid, int, tm_conn_cb, tm_conn_cb, void *, void *) {
  auto *tm = static_cast<tm_mgr_t *>(calloc(1, sizeof(tm_mgr_t)));
  if (!tm) return nullptr;
  tm->remote_peerid = qvp_pid_ref(remote_peerid);
  if (!tm->remote_peerid) {
    free(tm);
    return nullptr;
  }
  return tm;
}

int tm_client_set_auth_info(tm_mgr_t *, int mode, int bits, int iv, int aad, int tag) {
  return ikcp_aes_params_check(mode, mode ? bits / 8 : 0, iv, aad, tag) == 0 ? 0 : TP_ERR_PARAM;
}
int tm_client_start_all(tm_mgr_t *, const char *, uint32_t) { return 0; }
int tm_client_start_tunnel(tm_mgr_t *, int) { return 0; }
int tm_client_stop_tunnel(tm_mgr_t *, int) { return 0; }
int tm_refresh(tm_mgr_t *) { return 0; }
int tm_ready(tm_mgr_t *) { return 0; }
int tm_tunnel_get_status(tm_mgr_t *, int, int32_t out[2]) {
  out[0] = 0;
  out[1] = -1;
  return TP_ERR_NOTREADY;
}
int tm_tunnel_errocde(tm_mgr_t *) { return 0; }
void tm_delete(tm_mgr_t *tm) {
  if (!tm) return;
  qvp_pid_unref(tm->remote_peerid);
  free(tm);
}

}  // extern "C"
