// Stand-in of the tunnel manager: no tunnel kinds, so no tunnel is ever
// connected; the transport's call-outs answer as for a session without
// tunnels.
#include <sys/uio.h>

#include "ikcp_env.h"
#include "qvtp_seams.h"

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

}  // extern "C"
