/* The transport's headers compile as C; the sizes C sees are checked against
 * the C++ ones by the test program. */
#include "ikcp.h"
#include "ikcp_env.h"
#include "ikcp_fmt.h"
#include "kbuf.h"
#include "rbuf.h"

#include <stddef.h>

size_t env_header_c_sizes(int which) {
  switch (which) {
    case 0: return sizeof(mchan_t);
    case 1: return sizeof(kcpseg_t);
    case 2: return offsetof(kcpseg_t, mc);
    case 3: return sizeof(kbuf_t);
    case 4: return sizeof(rbuf_t);
    case 5: return offsetof(kbuf_t, snd_iov);
    default: return 0;
  }
}

/* Every call-out is declared with a C-callable type. */
void *env_header_c_callouts(void) {
  static void *const fns[] = {(void *)tm_hnd,       (void *)tm_role,
                              (void *)tm_writev,    (void *)tm_readv,
                              (void *)svm_readv,    (void *)qvinner_tunnel_string,
                              (void *)ikcp_env_leak_estimate, (void *)ikcp_env_writevt_unfollow,
                              (void *)ikcp_env_peer_id, (void *)g_tunnel_priority};
  (void)g_p2sv_handler;
  (void)g_kcp_canwrite;
  return (void *)fns;
}
