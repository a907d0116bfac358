// The establish acknowledgement: every call-setup answer (caller) and request
// (callee) a kind receives is checked against the session parameters here,
// and the first valid one creates the session's transport block.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ikcp.h"
#include "ikcp_env.h"
#include "qvtp_internal.h"
#include "tcpsession.pb-c.h"
#include "tm_internal.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "yk_util.h"

namespace {

// A transport block for the session with the given parameters; 0 or 222.
int create_kcp(tm_mgr_t *tm, coctx_t *ctx, uint32_t conv, uint32_t wnd, const uint8_t *key, uint32_t klen,
               uint32_t mode, uint32_t iv, uint32_t aad, uint32_t tag) {
  ikcp_t *kcp = ikcp_create(conv, (int)wnd, ctx, key, (int)klen, 16);
  TPLOG(LOGLEV_INFO, "remote:%s create kcp=%p, conv=%u, wnd=%u, ak[%u]", tm->remote_peerid, (void *)kcp, conv, wnd,
        klen);
  if (!kcp) {
    TPLOG(LOGLEV_ERROR, "Error:p_coctx->kcp is nil");
    return TM_ERR_KCP;
  }
  ikcp_set_urgent(kcp, reinterpret_cast<ikcp_urgent_t>(tm_on_recv_urgent_pkt));
  // The block enters the context only after its AES settings are accepted. On a refusal it is
  // released here, and the context never holds a block without the protection asked for. Mode 0
  // needs no settings.
  if (mode != 0 && ikcp_set_aes_auth(kcp, (int)mode, (int)iv, (int)aad, (int)tag) != 0) {
    ikcp_release(kcp);
    return TP_ERR_PARAM;
  }
  ctx->kcp = kcp;
  return 0;
}

// Clears the context's pointer before the release, as tm_refresh does; a missing context or block
// is accepted.
void release_kcp(coctx_t *ctx) {
  if (!ctx || !ctx->kcp) return;
  ikcp_t *kcp = ctx->kcp;
  ctx->kcp = nullptr;
  ikcp_release(kcp);
}

// Runs the user's callback directly, not through the notify timer, because dev_ack looks for the
// new session as soon as this returns. A null token is handed over as an empty string.
void notify_someone_call_me(const char *caller, const char *token) {
  auto cb = reinterpret_cast<qvd_callme_cb>(tp_settings_get_ptr(QVS_KEY_CALLME_CB, nullptr));
  void *data = tp_settings_get_ptr(QVS_KEY_CALLME_DATA, nullptr);
  if (!cb) {
    TPLOG(LOGLEV_WARN, "no someone_callme cb");
    return;
  }
  cb(caller, token ? token : "", data);
}

uint32_t draw_eigen() {
  uint32_t e = 0;
  if (g_tm_rand32)
    e = g_tm_rand32();
  else
    yk_rand_bytes(0, &e, sizeof e);
  // Zero is reserved for an eigen not agreed yet, so a draw of zero is replaced by a fixed
  // non-zero value.
  return e ? e : TM_EIGEN_NONZERO;
}

// Caller side. The tests go from the session to the attempt, the error code, the conversation and
// the eigen, and the session parameters are written only after all have passed.
int cli_ack(uint64_t rid, int kind, int errcode, const tunswap_t *est, tm_tunnel_t **out) {
  coctx_t *ctx = est->callee ? pctx_sets_get(est->callee) : nullptr;
  tm_mgr_t *tm = ctx ? ctx->pmgr : nullptr;
  if (!tm || !tm->tunnels[kind]) {
    TPLOG(LOGLEV_WARN, "caller:%s, callee:%s conv:%u tt:%d no ctx", est->caller ? est->caller : "",
          est->callee ? est->callee : "", est->kcp_conv, kind);
    return QVTP_ERR_PEER;
  }
  if (tm_tun_paused(tm, kind)) return TM_ERR_PAUSED;
  // This test comes before the error code, so an error that belongs to an earlier attempt cannot
  // end the present one. A stored id of 0 accepts any answer.
  if (tm->rid[kind] != 0 && tm->rid[kind] != rid) {
    TPLOG(LOGLEV_WARN, "pid=%s, tt=%d, rid: %llu != %llu", tm->remote_peerid, kind,
          (unsigned long long)tm->rid[kind], (unsigned long long)rid);
    return TM_ERR_STALE;
  }
  if (errcode != 0) {
    TPLOG(LOGLEV_WARN, "remote:%s recv errcode=%d", tm->remote_peerid, errcode);
    // These three codes concern the whole session, so all tunnels go down; another code ends only
    // this kind. An error code already stored is kept, so the first cause remains visible.
    if (errcode == TM_ERR_311 || errcode == TM_ERR_NOT_ACCEPTED || errcode == TM_ERR_SESSION_RECREATED) {
      if (tm->err_code == 0) tm->err_code = (uint32_t)errcode;
      _tm_disconnect_notify_impl(tm, TUNNEL_NPANY);
    } else {
      _tm_disconnect_notify_impl(tm, kind);
    }
    return errcode;
  }
  // An answer for conversation 70 while the session runs 71 is dropped without stopping any
  // tunnel.
  if (est->kcp_conv != tm->tunswap.kcp_conv) {
    TPLOG(LOGLEV_WARN, "remote:%s recv invalid conv:%u, %u, ignore", tm->remote_peerid, est->kcp_conv,
          tm->tunswap.kcp_conv);
    return TM_ERR_STALE;
  }
  // The first valid answer fixes the eigen and later ones must repeat it. A different value means
  // the peer has built a new session, and the stored code makes tm_refresh discard the transport
  // block.
  if (tm->tunswap.conv_eigen != 0 && tm->tunswap.conv_eigen != est->conv_eigen) {
    TPLOG(LOGLEV_WARN, "remote:%s cli.eigen=%u, dev.eigen=%u", tm->remote_peerid, tm->tunswap.conv_eigen,
          est->conv_eigen);
    if (tm->err_code == 0) tm->err_code = TM_ERR_SESSION_RECREATED;
    _tm_disconnect_notify_impl(tm, TUNNEL_NPANY);
    return TM_ERR_SESSION_RECREATED;
  }
  tm->tunswap.conv_eigen = est->conv_eigen;
  tm->tunswap.kcp_wnd = tm_checked_wnd(tm, est->kcp_wnd, tm->tunswap.kcp_wnd);
  // The first kind to be answered creates the block; kinds answered later join it.
  if (!ctx->kcp) {
    const tunswap_t &s = tm->tunswap;
    int ret = create_kcp(tm, ctx, s.kcp_conv, s.kcp_wnd, s.aeskey, s.aeskey_len, s.aes_mode, s.iv_size, s.aad_size,
                         s.tag_size);
    if (ret != 0) return ret;
  }
  if (est->tmver != 0) ctx->peer_version = (int32_t)est->tmver;
  *out = tm->tunnels[kind];
  return 0;
}

// The values come from the peer and are bounded here before they are cast to int. Mode 2 with key
// length 0 fails, as does a key of 20 bytes; mode 1 with a 16-byte key passes these tests and goes
// on to the transport's own check.
bool aes_request_ok(const tunswap_t *est) {
  uint32_t kl = est->aeskey_len;
  if (est->aes_mode > 2) return false;
  if (kl != 0 && kl != 16 && kl != 24 && kl != 32) return false;
  if (est->aes_mode != 0 && (!est->aeskey || kl == 0)) return false;
  if (est->aes_mode == 2 && (est->iv_size > 16 || est->aad_size > 16 || est->tag_size > 16)) return false;
  return ikcp_aes_params_check((int)est->aes_mode, (int)kl, (int)est->iv_size, (int)est->aad_size,
                               (int)est->tag_size) == 0;
}

// Callee side, with three cases: a known session with the same conversation gains or replaces a
// tunnel, a known session with another conversation starts over, and an unknown caller is offered
// to the user as an incoming call.
int dev_ack(uint64_t rid, int kind, const tunswap_t *est, tm_tunnel_t **out) {
  if (!est->caller || !*est->caller) return TP_ERR_PARAM;
  if (!aes_request_ok(est)) {
    TPLOG(LOGLEV_WARN, "remote:%s refused aes mode:%u klen:%u iv:%u aad:%u tag:%u", est->caller, est->aes_mode,
          est->aeskey_len, est->iv_size, est->aad_size, est->tag_size);
    return TP_ERR_PARAM;
  }
  coctx_t *ctx = pctx_sets_get(est->caller);
  tm_mgr_t *tm = ctx ? ctx->pmgr : nullptr;
  if (tm) {
    if (tm->tunswap.kcp_conv == est->kcp_conv) {
      // A request with eigen 0 comes from a caller that has not learned the value yet, so it is
      // let through; a non-zero one must match.
      if (est->conv_eigen != 0 && est->conv_eigen != tm->tunswap.conv_eigen) {
        TPLOG(LOGLEV_WARN, "remote:%s p_coctx.exist, conv.equal, eigen.invalid", est->caller);
        return TM_ERR_EIGEN;
      }
      TPLOG(LOGLEV_INFO, "remote:%s p_coctx.exist, conv.equal, eigen.equal|zero", est->caller);
    } else {
      TPLOG(LOGLEV_INFO, "remote:%s p_coctx.exist, conv.gt", est->caller);
      // The old block belongs to the old conversation and its key, so it cannot serve the new one.
      // With it gone, the code below creates another from this request.
      release_kcp(ctx);
      tunnels_stop(tm);
      if (ctx->svm) svm_stop_channels(ctx->svm);
      tm->start_s = 0;
      tm->err_code = 0;
      tm->tm_state = TM_STATE_INIT;
      tm->tunswap.conv_eigen = 0;
      memset(tm->rid, 0, sizeof tm->rid);
    }
  } else {
    // A non-zero eigen refers to a session this side does not hold. The code returned is one that
    // makes cli_ack end the whole session on the caller's side.
    if (est->conv_eigen != 0) {
      TPLOG(LOGLEV_WARN, "remote:%s p_coctx.notfound, eigen.nonzero", est->caller);
      return TM_ERR_SESSION_RECREATED;
    }
    // The record only borrows its strings, so the name is copied to stay valid whatever the
    // callback does.
    std::string caller(est->caller);
    notify_someone_call_me(caller.c_str(), est->access_token);
    // The lookup is repeated because accepting the call means that the callback has created the
    // session by now.
    ctx = pctx_sets_get(caller.c_str());
    tm = ctx ? ctx->pmgr : nullptr;
    if (!tm) {
      TPLOG(LOGLEV_WARN, "remote:%s user not accept ", caller.c_str());
      return TM_ERR_NOT_ACCEPTED;
    }
  }
  // Drawn once per conversation; requests of further kinds find it set and share it.
  if (tm->tunswap.conv_eigen == 0) tm->tunswap.conv_eigen = draw_eigen();
  // The transport must drop the old tunnel of this kind before its record is stopped and reused
  // for the new one.
  if (tm->tunnels[kind] && ctx->kcp) ikcp_tunnel_disconnect(ctx->kcp, kind);
  int ret = _tm_tunnel_ctx_create(tm, kind);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
    return ret;
  }
  tm->tunswap.kcp_conv = est->kcp_conv;
  tm->tunswap.kcp_wnd = tm_checked_wnd(tm, est->kcp_wnd, tm->tunswap.kcp_wnd);
  tm->rid[kind] = rid;
  // The AES settings of the request count only when the block is created. The key goes straight to
  // ikcp_create and is not stored in the manager, since the pointer is borrowed and tm_delete
  // frees the key the manager holds.
  if (!ctx->kcp) {
    tm->tunswap.aes_mode = est->aes_mode;
    tm->tunswap.iv_size = est->iv_size;
    tm->tunswap.aad_size = est->aad_size;
    tm->tunswap.tag_size = est->tag_size;
    ret = create_kcp(tm, ctx, est->kcp_conv, tm->tunswap.kcp_wnd, est->aeskey_len ? est->aeskey : nullptr,
                     est->aeskey_len, est->aes_mode, est->iv_size, est->aad_size, est->tag_size);
    if (ret != 0) return ret;
    // Sits inside the creation branch, so the connect report is sent once per block and not once
    // per kind.
    if (g_tm_report.connect) {
      g_tm_report.connect(tm->remote_peerid, (int)est->aeskey_len, (int)tm->tunswap.kcp_wnd, est->kcp_conv, nullptr);
    }
  }
  if (est->tmver != 0) ctx->peer_version = (int32_t)est->tmver;
  *out = tm->tunnels[kind];
  return 0;
}

}  // namespace

extern "C" {

int cb_tunnel_establish_ack(uint64_t rid, int kind, int errcode, const tunswap_t *est, tm_tunnel_t **out) {
  if (!est || !out) return TP_ERR_PARAM;
  *out = nullptr;
  if (!tm_tun_valid(kind)) {
    TPLOG(LOGLEV_WARN, "caller:%s, callee:%s conv:%u tt:%d invalid", est->caller ? est->caller : "",
          est->callee ? est->callee : "", est->kcp_conv, kind);
    return QVTP_ERR_PEER;
  }
  // Only the global mark can be tested here, as the session is not looked up yet; cli_ack repeats
  // the test with the manager.
  if (tm_tun_paused(nullptr, kind)) {
    TPLOG(LOGLEV_WARN, "caller:%s, callee:%s conv:%u tt:%d paused", est->caller ? est->caller : "",
          est->callee ? est->callee : "", est->kcp_conv, kind);
    return TM_ERR_PAUSED;
  }
  // The role in the record selects the side: 0 handles an answer as caller, 1 a request as callee.
  // The error code matters only to the caller.
  if (est->role == 0) return cli_ack(rid, kind, errcode, est, out);
  if (est->role == 1) return dev_ack(rid, kind, est, out);
  return -1;
}

// Role, caller and callee are not set here and must come from elsewhere. Key and token still
// belong to the message, so the record is usable only while the message lives. An empty key
// becomes null.
void tunnel_p2pcmd_swap_to_tunswap(const void *swap_auth_info, tunswap_t *est) {
  auto *a = static_cast<const Tcpsession__SwapAuthInfo *>(swap_auth_info);
  if (!a || !est) return;
  est->kcp_conv = a->kcpconv;
  est->conv_eigen = a->conveigen;
  est->kcp_wnd = a->kcpwnd;
  est->aes_mode = a->aesmode;
  est->iv_size = a->ivsize;
  est->aad_size = a->aadsize;
  est->tag_size = a->tagsize;
  est->aeskey = a->aeskey.len ? a->aeskey.data : nullptr;
  est->aeskey_len = (uint32_t)a->aeskey.len;
  est->access_token = a->access_token;
  est->tmver = a->tmver;
}

}  // extern "C"
