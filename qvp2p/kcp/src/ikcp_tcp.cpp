// Sending over a TCP tunnel: segments go back to back as one byte stream, in
// send-queue order, up to 11 per write; a write may stop anywhere and the next
// one goes on from the first unwritten byte.
#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kbuf_internal.h"

using namespace ikcp_detail;

extern "C" {

int _ikcp_write_tm_tcp(ikcp_t *kcp, void *handle, int kind, int *offered, int force) {
  kbuf_t *kb = kcp->kbuf;
  if (offered) *offered = 0;
  if (kb->tmstat != TMSTAT_OK && (uint32_t)kind == kb->data_tunnel && !force) {
    KLOG(kcp, LOGLEV_WARN, "tmstat %s", tmstat_string(kb->tmstat));
    ikcp_env_writevt_unfollow(kcp->coctx, kind, handle, IKCP_TCP_WAIT_MS);
    return IKCP_ERR_AGAIN;
  }
  struct iovec *iov = nullptr;
  int cnt = kbuf_sv2p_peek_tcp(kb, &iov);
  if (cnt == 0) {
    KLOG(kcp, LOGLEV_DEBUG, "sndque empty");
    ikcp_env_writevt_unfollow(kcp->coctx, kind, handle, -1);
    return IKCP_ERR_AGAIN;
  }
  int total = (int)iovec_len(iov, cnt);
  if (offered) *offered = total;
  int r = tm_writev(kcp->coctx, kind, handle, iov, cnt, total);
  if (r == 0) {
    KLOG(kcp, LOGLEV_WARN, "%s closed %s", tt_name(kind), kbuf_string(kb, IKCP_SNDBUF_ID));
    return IKCP_ERR_READ;
  }
  if (r < 0) return r;
  if (r > total) r = total;
  kbuf_sv2p_sent_tcp(kb, r);
  KLOG(kcp, LOGLEV_TRACE, "%s ksent %d tt %s", tt_name(kind), r, kbuf_string(kb, IKCP_SNDBUF_ID));
  KLOG(kcp, LOGLEV_TRACE, "%s mtu read/write %d/%d", tt_name(kind), total, r);
  return r;
}

}  // extern "C"
