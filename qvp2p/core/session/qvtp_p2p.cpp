// What the reliable transport hands to a session (user, service and meta
// messages, write space) and how channel sockets reach the transport under
// the session's rate limit.
//
// A dead context (removed, waiting for the reaper) consumes what is
// delivered to it and reaches no callback.
#include <stdlib.h>
#include <string.h>

#include "coctx.h"
#include "ikcp_env.h"
#include "qvp_meta.h"
#include "qvtp_internal.h"
#include "tp_log.h"
#include "tphnd.h"

namespace {

// Joins a user message that arrives in several pieces.
uint8_t s_user_msg[QVTP_MSG_MAX];

// A null socket is accepted and gives 0, so callers need not test for one.
int pause_read(void *sock, int ms) { return sock ? tphnd_readevt_unfollow(static_cast<tphnd_t *>(sock), ms) : 0; }
int pause_write(void *sock, int ms) { return sock ? tphnd_writevt_unfollow(static_cast<tphnd_t *>(sock), ms) : 0; }

// Gate for the callbacks below: null user data and a dead context both come back as null, so one
// test covers them. The pointer itself must still be valid, which the deferred free provides.
coctx_t *live(void *user_data) {
  auto *ctx = static_cast<coctx_t *>(user_data);
  return ctx && !ctx->dead ? ctx : nullptr;
}

bool ready(coctx_t *ctx) { return ctx->pmgr && tm_ready(ctx->pmgr) && ctx->kcp; }

// Copies up to cap bytes of the areas into out; the count copied.
int gather(const struct iovec *iov, int iovcnt, int len, uint8_t *out) {
  // Stops at len or at the last area, whichever comes first: areas of 600 and 600 with len 1000
  // copy 600 and 400. A result below len means that the areas held less than announced.
  int at = 0;
  for (int i = 0; i < iovcnt && at < len; ++i) {
    int n = (int)iov[i].iov_len;
    if (n > len - at) n = len - at;
    if (n > 0) memcpy(out + at, iov[i].iov_base, (size_t)n);
    at += n > 0 ? n : 0;
  }
  return at;
}

}  // namespace

qvp_sock_pause_fn qvp_sock_read_pause = pause_read;
qvp_sock_pause_fn qvp_sock_write_pause = pause_write;

extern "C" {

void qvtp_check_spent_key(coctx_t *ctx) {
  // The rekey test ends the call once a reconnect is scheduled, so further failing sends neither
  // log nor schedule again.
  if (!ctx || ctx->dead || ctx->rekey || !ctx->kcp || !ctx->pmgr || !tm_ready(ctx->pmgr)) return;
  // Either sign is enough, the transport's flag or 2^32 counted blocks. With neither, the refusal
  // had another cause and must not start a reconnect.
  if (!ctx->kcp->gcm_spent_logged && ctx->kcp->gcm_blocks < (1ull << 32)) return;
  TPLOG(LOGLEV_ERROR, "remote:%s gcm key spent after %llu blocks, reconnect for a new key", ctx->remote_peerid,
        (unsigned long long)ctx->kcp->gcm_blocks);
  coctx_schedule_rekey(ctx);
}

int qvp_msg_p2p_to_user(coctx_t *ctx, const mchan_t *, const struct iovec *iov, int iovcnt, int len) {
  if (len <= 0) return len < 0 ? 0 : len;
  if (len >= QVTP_MSG_MAX) {
    // Only a foreign sender makes one; consumed whole.
    TPLOG(LOGLEV_WARN, "remote:%s user msg of %d bytes dropped", ctx->remote_peerid, len);
    return len;
  }
  const void *data;
  int n;
  // A message lying whole in one area is passed on without a copy. Otherwise it is joined in the
  // shared static buffer, which the next joined message overwrites, so a receiver must copy what
  // it wants to keep.
  if (iovcnt == 1 && (int)iov[0].iov_len >= len) {
    data = iov[0].iov_base;
    n = len;
  } else {
    // The size test above keeps len below the buffer's size, so len can serve as the cap.
    n = gather(iov, iovcnt, len, s_user_msg);
    data = s_user_msg;
    if (n <= 0) return 0;
  }
  // Charged before the callback, which may remove the session; afterwards only the local count is
  // used.
  qvp_funnel_recv(&ctx->funnel, n);
  if (ctx->recv_cb) ctx->recv_cb(ctx->remote_peerid, 0, data, n, ctx->user_data);
  return n;
}

int qvp_msg_p2p_to_meta(coctx_t *ctx, const mchan_t *, const struct iovec *iov, int iovcnt, int len) {
  if (len <= 0) return len < 0 ? 0 : len;
  const uint8_t *data;
  uint8_t *joined = nullptr;
  if (iovcnt == 1 && (int)iov[0].iov_len >= len) {
    data = static_cast<const uint8_t *>(iov[0].iov_base);
  } else {
    // Allocated for each message, as no upper bound is set on len here, unlike for user messages.
    joined = static_cast<uint8_t *>(malloc((size_t)len));
    if (!joined) {
      TPLOG(LOGLEV_ERROR, "remote:%s meta msg:%d malloc fail", ctx->remote_peerid, len);
      // Reports the full length, so the message counts as consumed although it is lost.
      return len;
    }
    int n = gather(iov, iovcnt, len, joined);
    // The parser is told len bytes, so a short gather must not leave uninitialised memory at the
    // end.
    if (n < len) memset(joined + n, 0, (size_t)(len - n));
    data = joined;
  }
  // The shared command table names this context only while its message is
  // read.
  pbp_register_cmdhnd(QVP_CMD_SET_PEER_VARIABLE, meta_recv_SetPeerVariable, ctx);
  pbp_register_cmdhnd(QVP_CMD_SVB_CHANNEL_EVENT, svm_recv_meta_SvbChannelEvent, ctx);
  int left = 0;
  pbp_unpack_buf(ctx->remote_peerid, data, len, &left);
  pbp_register_cmdhnd(QVP_CMD_SET_PEER_VARIABLE, nullptr, nullptr);
  pbp_register_cmdhnd(QVP_CMD_SVB_CHANNEL_EVENT, nullptr, nullptr);
  if (left > 0) TPLOG(LOGLEV_WARN, "remote:%s meta msg:%d left %d bytes unparsed", ctx->remote_peerid, len, left);
  free(joined);
  // The whole message counts as consumed even when the parser left bytes over.
  return len;
}

int qvtp_apply_peer_limit(coctx_t *ctx, int type, int64_t iv) {
  if (!ctx || type != 1) return 1;
  int64_t limit = iv <= 0 ? 0 : iv > QVTP_SPEED_MAX ? QVTP_SPEED_MAX : iv;
  // This also empties the bucket, so a limited session waits after each such message: at 100000
  // bytes per second a read of 1400 is held back for 14 ms.
  qvp_funnel_update(&ctx->funnel, limit);
  return 0;
}

void meta_recv_SetPeerVariable(void *, void *msg, void *user_data, int) {
  coctx_t *ctx = live(user_data);
  int32_t type = 0;
  int64_t iv = 0;
  if (!ctx || qvp_meta_decode_SetPeerVariable(msg, &type, &iv) != 0) return;
  char text[1024];
  TPLOG(LOGLEV_INFO, "recv SetPeerVariable: %s from %s",
        pbp_SetPeerVariable_string(static_cast<const Tcpsession__SetPeerVariable *>(msg), text), ctx->remote_peerid);
  qvtp_apply_peer_limit(ctx, type, iv);
}

// Routes a message by the kind in its flags, and service messages further by method. The result is
// the number of bytes consumed; unknown kinds and methods count as consumed in full.
int qvp_on_recv_msg_from_p2p(void *coctx, const mchan_t *mc, const struct iovec *iov, int iovcnt, int len) {
  coctx_t *ctx = live(coctx);
  if (!ctx || !mc) return len;
  switch (MCHAN_KIND(mc->flags)) {
    case MCHAN_DIRECT:
      return qvp_msg_p2p_to_user(ctx, mc, iov, iovcnt, len);
    case MCHAN_SVB:
      switch (MCHAN_METHOD(mc->flags)) {
        case SVBMethodData: {
          int n = svm_writev(ctx, mc, iov, iovcnt, len);
          // The service socket may take only part of the data, so the count is passed on, held
          // within 0 and len; an error counts as nothing consumed.
          return n < 0 ? 0 : n > len ? len : n;
        }
        case SVBMethodClose:
          svm_close(ctx, mc, iov, iovcnt, len);
          return 0;
        case SVBMethodOpen:
          svm_open(ctx, mc, iov, iovcnt, len);
          return 0;
        default:
          return len;
      }
    case MCHAN_META:
      return qvp_msg_p2p_to_meta(ctx, mc, iov, iovcnt, len);
    default:
      return len;
  }
}

void qvp_on_kcp_canwrite(void *coctx, int) {
  coctx_t *ctx = live(coctx);
  if (!ctx || !ctx->kcp || ctx->funnel.limit > 0) return;
  const mchan_t *cur = svm_cur_chanid(ctx);
  if (!cur) return;
  // Works on a copy, because the flags are replaced and the service manager's own record of the
  // current channel must keep its values.
  mchan_t mc = *cur;
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  int n = ikcp_sv2p_msg(ctx->kcp, &mc, nullptr, nullptr, 0);
  TPLOG(LOGLEV_DEBUG, "remote:%s read: %d from chan:%u:%u", ctx->remote_peerid, n, mc.chid, mc.chseq);
}

int qvp_msg_sv_action_cb(const char *, void *sock, server_info_t *, const mchan_t *mc, void *user_data,
                         const uint8_t *data, int len) {
  coctx_t *ctx = live(user_data);
  if (!ctx || !mc) return IKCP_ERR_NOT_READY;
  if (!ready(ctx)) {
    TPLOG(LOGLEV_INFO, "remote:%s kcp not ready", ctx->remote_peerid);
    return IKCP_ERR_NOT_READY;
  }
  // Nonzero flags mark a channel message, which goes out with its channel; zero flags send the
  // bytes as a meta command instead.
  int ret = mc->flags != 0 ? ikcp_sv2p_msg(ctx->kcp, mc, sock, data, len)
                           : ikcp_send_cmd_pkg(ctx->kcp, IKCP_CMD_META, len, data);
  if (ret == IKCP_ERR_NOT_READY) qvtp_check_spent_key(ctx);
  return ret;
}

int qvp_msg_sv_canread_cb(const char *, void *sock, server_info_t *, const mchan_t *mc, void *user_data) {
  coctx_t *ctx = live(user_data);
  if (!ctx || !mc) return IKCP_ERR_NOT_READY;
  if (!ready(ctx)) {
    TPLOG(LOGLEV_INFO, "remote:%s kcp not ready", ctx->remote_peerid);
    // Holds the socket back for 100 ms, so its readable event does not keep asking while the
    // tunnel is not ready.
    qvp_sock_read_pause(sock, 100);
    return IKCP_ERR_NOT_READY;
  }
  int mtu = ikcp_mtu(ctx->kcp);
  int32_t pause = 0;
  // Asks for a full mtu, so a limited session waits for a whole segment's worth instead of reading
  // scraps. The answer is the whole allowance or 0, and an unlimited session always passes.
  int32_t allow = coctx_send_allow(ctx, mtu, &pause);
  if (allow >= mtu) {
    int ret = ikcp_sv2p_msg(ctx->kcp, mc, sock, nullptr, 0);
    if (ret == IKCP_ERR_AGAIN) {
      // Waits about as long as eight segments need to leave: with an mtu of 1400 and a limit of
      // 1000000 bytes per second, 11200 bytes take 11 ms.
      int ms = qvp_funnel_leak_estimate(&ctx->funnel, 8 * mtu);
      TPLOG(LOGLEV_INFO, "remote:%s kcp.ibuf full, need pause %dms, chan:%u:%u", ctx->remote_peerid, ms, mc->chid,
            mc->chseq);
      qvp_sock_read_pause(sock, ms);
    } else if (ret == IKCP_ERR_NOT_READY) {
      qvtp_check_spent_key(ctx);
    }
    return ret;
  }
  // The token bucket's own wait.
  TPLOG(LOGLEV_INFO, "remote:%s allow_read:%d < mtu:%d, need pause %dms, chan:%u:%u", ctx->remote_peerid, allow, mtu,
        pause, mc->chid, mc->chseq);
  qvp_sock_read_pause(sock, pause);
  // Nothing was read, but waiting for tokens is no error.
  return 0;
}

int qvp_msg_sv_canwrite_cb(const char *, void *sock, server_info_t *, const mchan_t *mc, void *user_data) {
  coctx_t *ctx = live(user_data);
  // Unlike the read side this does not ask for a ready tunnel, since the data to deliver has
  // already arrived.
  if (!ctx || !ctx->kcp) return IKCP_ERR_NOT_READY;
  int ret = ikcp_p2sv_dispatch(ctx->kcp);
  if (ret == IKCP_ERR_AGAIN) {
    TPLOG(LOGLEV_INFO, "remote:%s kcp.obuf empty, chan:%u:%u", ikcp_env_peer_id(ctx), mc ? mc->chid : 0,
          mc ? mc->chseq : 0);
    // With nothing left to deliver, a writable socket would only keep raising the event, so write
    // watching stops until it is followed again.
    qvp_sock_write_pause(sock, 0);
  }
  return ret;
}

// Casts directly instead of using live, so a dead context still gets an estimate from its own
// funnel. Without a context the answer is 30, the same as with nothing measured.
int ikcp_env_leak_estimate(void *coctx, int bytes) {
  auto *ctx = static_cast<coctx_t *>(coctx);
  return ctx ? qvp_funnel_leak_estimate(&ctx->funnel, bytes) : 30;
}

const char *ikcp_env_peer_id(void *coctx) {
  auto *ctx = static_cast<coctx_t *>(coctx);
  // Gives a printable placeholder instead of null, so the result can go straight into a log
  // format.
  return ctx && ctx->remote_peerid ? ctx->remote_peerid : "-";
}

}  // extern "C"
