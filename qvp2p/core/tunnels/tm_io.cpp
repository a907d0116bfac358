// Tunnel I/O of the reliable transport: on the path of every segment, so
// nothing here allocates.
#include <string.h>

#include "funnel.h"
#include "ikcp_env.h"
#include "tm_internal.h"
#include "tp_log.h"

namespace {

// Moves the transport's segments to and from the tunnel handles. Calls arrive with the opaque
// context, which mgr_of and tunnel_of turn into a manager and a tunnel, or null when the context
// is dead or the kind out of range. Sends and receives then stamp the times the health round
// reads, feed the funnel and add to the traffic counts.
constexpr int kDatagramMax = 2048;

tm_mgr_t *mgr_of(void *coctx) {
  auto *ctx = static_cast<coctx_t *>(coctx);
  // A dead context yields no manager. A send or receive given an explicit handle still goes
  // through then, but is not accounted.
  return ctx && !ctx->dead ? ctx->pmgr : nullptr;
}

tm_tunnel_t *tunnel_of(tm_mgr_t *tm, int kind) {
  return tm && kind >= 0 && kind < TM_KINDS ? tm->tunnels[kind] : nullptr;
}

// The given handle, else the tunnel's own.
tphnd_t *handle_of(tm_tunnel_t *t, void *handle) {
  return static_cast<tphnd_t *>(handle ? handle : t ? t->hnd : nullptr);
}

// One datagram from the areas; -1 when they do not fit.
int join(const struct iovec *iov, int iovcnt, uint8_t *out) {
  int at = 0;
  for (int i = 0; i < iovcnt; ++i) {
    // Compares with the room left, before copying: with 1500 of 2048 bytes used, an area of 600
    // exceeds the remaining 548 and the datagram is refused.
    if (iov[i].iov_len > (size_t)(kDatagramMax - at)) return -1;
    memcpy(out + at, iov[i].iov_base, iov[i].iov_len);
    at += (int)iov[i].iov_len;
  }
  return at;
}

}  // namespace

extern "C" {

void *tm_hnd(int kind, void *coctx) {
  tm_tunnel_t *t = tunnel_of(mgr_of(coctx), kind);
  // Gives out the handle of a connected tunnel, so one still connecting is not offered to the
  // transport.
  return t && t->state == TUNNEL_STATE_CONNECTED ? t->hnd : nullptr;
}

int tm_role(void *coctx) {
  tm_mgr_t *tm = mgr_of(coctx);
  return tm ? tm->tunswap.role : 0;
}

int tm_writev(void *coctx, int kind, void *handle, const struct iovec *iov, int iovcnt, int total) {
  tm_mgr_t *tm = mgr_of(coctx);
  tm_tunnel_t *t = tunnel_of(tm, kind);
  tphnd_t *hnd = handle_of(t, handle);
  if (!hnd) return -1;
  int n;
  // This kind works in datagrams, so the areas must leave as one message; the other kinds take the
  // areas as they are.
  if (kind == TUNNEL_NPTU) {
    uint8_t dgram[kDatagramMax];
    int len = join(iov, iovcnt, dgram);
    if (len < 0) {
      TPLOG(LOGLEV_ERROR, "remote %s tun:%d datagram of %d bytes too long", tm ? tm->remote_peerid : "-", kind, total);
      return -1;
    }
    n = tphnd_send_msg(hnd, dgram, len);
  } else {
    n = tphnd_send_msgv(hnd, iov, iovcnt, total);
  }
  if (n == 0) {
    TPLOG(LOGLEV_WARN, "remote %s tun:%d closed on send: %d, total:%d", tm ? tm->remote_peerid : "-", kind, n, total);
    return 0;
  }
  // The rest can go once the handle is writable, which leads back through _tm_canwrite_notify.
  if (n < 0 || n < total) tphnd_writevt_follow(hnd);
  if (n > 0 && tm) {
    if (t) t->last_send_ms = tm_now_ms();
    qvp_funnel_leak(&static_cast<coctx_t *>(coctx)->funnel, n);
    if (kind >= 0 && kind < TM_KINDS) tm->traffic[kind].sent += (uint64_t)n;
  }
  return n;
}

int tm_readv(void *coctx, int kind, void *handle, struct iovec *iov, int iovcnt) {
  tm_mgr_t *tm = mgr_of(coctx);
  tm_tunnel_t *t = tunnel_of(tm, kind);
  tphnd_t *hnd = handle_of(t, handle);
  if (!hnd) return -1;
  int n;
  if (kind == TUNNEL_NPTU) {
    uint8_t dgram[kDatagramMax];
    n = tphnd_recv_msg(hnd, dgram, kDatagramMax);
    if (n > 0) {
      int at = 0;
      for (int i = 0; i < iovcnt && at < n; ++i) {
        // Fills the areas in order: 1000 bytes into areas of 24 and 1400 become 24 and 976. Bytes
        // beyond the last area are dropped, and n is lowered to what was stored.
        int c = (int)iov[i].iov_len < n - at ? (int)iov[i].iov_len : n - at;
        memcpy(iov[i].iov_base, dgram + at, (size_t)c);
        at += c;
      }
      n = at;
    }
  } else {
    n = tphnd_recv_msgv(hnd, iov, iovcnt);
  }
  if (n == 0) {
    TPLOG(LOGLEV_WARN, "remote %s tun:%d closed on recv: %d", tm ? tm->remote_peerid : "-", kind, n);
    return 0;
  }
  if (n > 0 && tm) {
    if (t) t->last_recv_ms = tm_now_ms();
    qvp_funnel_input(&static_cast<coctx_t *>(coctx)->funnel, n);
    if (kind >= 0 && kind < TM_KINDS) tm->traffic[kind].received += (uint64_t)n;
  }
  return n;
}

int ikcp_env_writevt_unfollow(void *coctx, int kind, void *handle, int pause_ms) {
  tm_tunnel_t *t = tunnel_of(mgr_of(coctx), kind);
  tphnd_t *hnd = handle_of(t, handle);
  if (!hnd) return 0;
  return tphnd_writevt_unfollow(hnd, pause_ms);
}

}  // extern "C"
