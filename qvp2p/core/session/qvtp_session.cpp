// Worker-side bodies of the session calls of the exported API.
//
// Each body copies what it keeps from its posted record before it signals
// the answer (qvtp_call_done) and never touches the record afterwards.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "coctx.h"
#include "pidpool.h"
#include "qvp_meta.h"
#include "qvtp_internal.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "yk_util.h"

// Carries out session requests on the worker: connecting, accepting, reconnecting, sending,
// limiting speed, mapping and forwarding services, and querying state. A request typically arrives
// as a posted record; its body finds the peer's session with pctx_sets_get or builds one with
// _create_connect_ctx, acts on that session's tunnel manager, KCP channel and service channel
// manager, and answers through done(). A session has to exist before it can send, be limited or be
// mapped, while accept and connect create it. The forward target and its filter are process-wide
// globals shared by the sessions, and a session that cannot be completed is handed to coctx_bury.
char *g_svfwd_service_host = nullptr;
int32_t g_svfwd_service_port = 0;
// The target address and port are kept a second time in network byte order, converted once by
// qvd_start_service_forward. The four host and port globals must change together, because they
// describe one target.
uint32_t g_svfwd_service_nhost = 0;
uint16_t g_svfwd_service_nport = 0;
qvd_filter_cb g_on_svfwd_cb = nullptr;
void *g_svfwd_cb_user_data = nullptr;

namespace {

template <typename Rec>
void done(Rec *r, int code) {
  qvtp_call_done(&r->notice, code);
}

uint32_t ctx_conv(const coctx_t *ctx) { return ikcp_conv(ctx->kcp); }

// Creates the session's service channel manager and attaches it to ctx; on failure ctx->svm is
// left as it was. The manager points at the funnel inside ctx, so its traffic shares the session's
// rate state and ctx must outlive the manager's use of it.
svm_t *create_svm(coctx_t *ctx, int role) {
  svm_t *svm = svm_create_new(ctx->remote_peerid, role, qvp_msg_sv_action_cb, qvp_msg_sv_canread_cb,
                              qvp_msg_sv_canwrite_cb, ctx);
  if (!svm) {
    TPLOG(LOGLEV_ERROR, "svm create failed");
    return nullptr;
  }
  svm->funnel = &ctx->funnel;
  ctx->svm = svm;
  return svm;
}

// Sets the protection parameters before the tunnels start, and starts nothing if they are refused.
// It cleans nothing up: on a nonzero result the caller has to bury ctx.
int start_connect(coctx_t *ctx) {
  int ret = tm_client_set_auth_info(ctx->pmgr, ctx->aes_mode, ctx->aes_key_bits, ctx->iv_size, ctx->aad_size,
                                    ctx->tag_size);
  if (ret == 0) ret = tm_client_start_all(ctx->pmgr, ctx->access_token, 0);
  return ret;
}

// Fills one status record and, as a side effect, clears the session's speed figures, so a second
// query before the next window completes reads zero speeds. The record borrows the peer id from
// ctx and must not be used for it after the session is freed.
void fill_conninfo(coctx_t *ctx, qvp_peer_info_t *info) {
  memset(info, 0, sizeof *info);
  info->remote_peerid = ctx->remote_peerid;
  for (int kind = 0; kind < 4; ++kind) {
    // The defaults are state 0 and latency -1, which also stand when there is no tunnel manager or
    // the status call fails. Manager state 2 is given out as 1 and state 3 as 2; other states
    // become 0.
    int32_t st[2] = {0, -1};
    int has = ctx->pmgr && tm_tunnel_get_status(ctx->pmgr, kind, st) == 0;
    int state = has ? st[0] : 0;
    info->state[kind] = state == 2 ? 1 : state == 3 ? 2 : 0;
    info->latency[kind] = has ? st[1] : -1;
  }
  qvp_funnel_t *f = &ctx->funnel;
  // Speeds are bytes per millisecond; the record gives KiB/s.
  info->send_speed = (int32_t)((int64_t)f->leak_speed * 1000 / 1024);
  info->recv_speed = (int32_t)((int64_t)f->input_speed * 1000 / 1024);
  info->errcode = ctx->pmgr ? tm_tunnel_errocde(ctx->pmgr) : 0;
  // Each value is reported once per completed window.
  f->leak_speed = f->input_speed = f->recv_speed = f->infuse_speed = 0;
}

}  // namespace

extern "C" {

// Tells the peer the current limit as a meta message. A return of 0 lets callers set funnel.sync;
// any failure is TP_ERR_SEND, which leaves the limit marked as not yet told.
int qvtp_send_speed_limit_via_meta(coctx_t *ctx, int64_t bytes_per_s) {
  if (!ctx || ctx->dead) return TP_ERR_SEND;
  // In role 1 there is nothing to send, yet this counts as success, so callers mark the limit as
  // synchronised and do not try again.
  if (ctx->role == 1) return 0;
  if (!ctx->pmgr || !tm_ready(ctx->pmgr) || !ctx->kcp) return TP_ERR_SEND;
  uint8_t *buf = nullptr;
  int len = 0;
  int ret = qvp_meta_pack_SetPeerVariable(1, 1, bytes_per_s, &buf, &len);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "pack SetPeerVariable failed, ret=%d", ret);
    return TP_ERR_SEND;
  }
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_META, 0);
  int n = ikcp_sv2p_msg(ctx->kcp, &mc, nullptr, buf, len);
  free(buf);
  TPLOG(LOGLEV_DEBUG, "sync limit.speed: %lld to %s, .ret=%d", (long long)bytes_per_s, ctx->remote_peerid, n);
  // Success means the whole packed message was accepted; a shorter count or a negative error code
  // both fail this comparison.
  return n == len ? 0 : TP_ERR_SEND;
}

// Option 1 refreshes the tunnels of an existing session and never creates one; other options build
// a new session and start it. The answer reports whether starting succeeded, not whether the peer
// has been reached, since the connection callbacks are passed in separately.
void qvtp_connect(void *rec) {
  auto *r = static_cast<qvtp_connect_rec_t *>(rec);
  TPLOG(LOGLEV_INFO, "begin connect to %s, opt=%d, timeout=%ds, aes=%d/%d/%d/%d/%d", r->remote_peerid, r->option,
        r->timeout, r->aes_mode, r->aes_key_bits, r->iv_size, r->aad_size, r->tag_size);
  if (r->option == 1) {
    coctx_t *ctx = pctx_sets_get(r->remote_peerid);
    if (!ctx) {
      TPLOG(LOGLEV_WARN, "remote:%s not exist on refresh", r->remote_peerid);
      return done(r, QVTP_ERR_PEER);
    }
    tm_mgr_t *tm = ctx->pmgr;
    done(r, tm_refresh(tm));
    return;
  }
  coctx_t *ctx = _create_connect_ctx(r);
  if (!ctx) {
    TPLOG(LOGLEV_ERROR, "Error:p_coctx is nil");
    return done(r, TP_ERR_NOMEM);
  }
  int ret = start_connect(ctx);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
    // A session whose tunnels could not start must not linger, so it is buried before the error is
    // answered.
    coctx_bury(ctx);
  }
  done(r, ret);
}

// Builds the callee side of a session. No tunnels are started here, unlike qvtp_connect; the
// service channel manager is created at once so that forwarding is ready when the caller opens
// channels.
void qvtp_accept(void *rec) {
  auto *r = static_cast<qvtp_connect_rec_t *>(rec);
  TPLOG(LOGLEV_INFO, "accept conn from: %s", r->remote_peerid);
  // The role is changed in a private copy, so the poster's record keeps the role it was posted
  // with.
  qvtp_connect_rec_t callee = *r;
  callee.role = 1;
  coctx_t *ctx = _create_connect_ctx(&callee);
  if (!ctx) return done(r, TP_ERR_NOMEM);
  TPLOG(LOGLEV_INFO, "device bind %s to foward-service: %s:%d", ctx->remote_peerid,
        g_svfwd_service_host ? g_svfwd_service_host : "", g_svfwd_service_port);
  if (!create_svm(ctx, 1)) {
    coctx_bury(ctx);
    return done(r, TP_ERR_NOMEM);
  }
  done(r, 0);
}

// Replaces a peer's session with a new one that keeps its protection settings, token and service
// mappings. The order is: copy from the old session, release its ports, destroy it, create the new
// one, restore the mappings, start the tunnels. With no old session, the protection fields stay
// zero, no mappings are carried, and this acts as a plain connect.
int qvtp_reconnect_ctx(const char *id_in, const qvtp_reconnect_rec_t *rec) {
  // An own copy keeps the id valid through _qvtp_destroy_impl, even when id_in points into the
  // session being destroyed.
  std::string id(id_in);
  TPLOG(LOGLEV_INFO, "begin reconnect to %s", id.c_str());
  qvtp_connect_rec_t c{};
  c.remote_peerid = id.c_str();
  c.timeout = rec->timeout;
  c.role = 0;
  c.conned_cb = rec->conned_cb;
  c.disconn_cb = rec->disconn_cb;
  c.recv_cb = rec->recv_cb;
  c.user_data = rec->user_data;
  std::string token;
  bool has_token = false;
  server_info_t *copies = nullptr;
  int count = 0;
  if (coctx_t *old = pctx_sets_get(id.c_str())) {
    // This return comes before anything has been changed, so a failed copy leaves the old session
    // running with its mappings.
    if (old->svm && yk_server_info_array_deep_copy(old->svm, &copies, &count) != 0) return TP_ERR_NOMEM;
    // The session comes back with the protection and token it had.
    c.aes_mode = old->aes_mode;
    c.aes_key_bits = old->aes_key_bits;
    c.iv_size = old->iv_size;
    c.aad_size = old->aad_size;
    c.tag_size = old->tag_size;
    if (old->access_token) token = old->access_token, has_token = true;
    // The old session is freed later, on the reaper's pass; its mappings go
    // now, so that their ports are free for the new session's listeners.
    if (svm_t *gone = old->svm) {
      // Deleting with all-zero arguments removes the whole manager, so the session's pointer is
      // cleared first; otherwise the later destroy could follow a dangling pointer.
      old->svm = nullptr;
      svm_delete_dst_addr(gone, 0, 0, 0, 0);
    }
  }
  int carried = count > SVM_MAX_MAPPINGS ? SVM_MAX_MAPPINGS : count;
  // c borrows the bytes of token and id, so neither may change before _create_connect_ctx has
  // returned.
  c.access_token = has_token ? token.c_str() : nullptr;
  int ret = _qvtp_destroy_impl(id.c_str());
  TPLOG(LOGLEV_DEBUG, "_qvtp_destroy_impl, ret = %d", ret);
  coctx_t *ctx = _create_connect_ctx(&c);
  if (!token.empty()) memset(&token[0], 0, token.size());
  if (!ctx) {
    yk_server_info_array_free(copies, carried);
    return TP_ERR_NOMEM;
  }
  // The mappings listen again before the tunnels start: a port given back a
  // moment ago could otherwise go to one of the new session's own listeners
  // (the LAN kind listens on ports the system chooses).
  svm_t *svm = nullptr;
  // Receives the port of the mapping started last, which is the one the closing log line shows
  // when several are restored.
  int port = 0;
  ret = 0;
  if (count > 0) {
    if (count > SVM_MAX_MAPPINGS)
      TPLOG(LOGLEV_WARN, "remote_peerid: %s %d service mappings not carried", id.c_str(), count - SVM_MAX_MAPPINGS);
    svm = create_svm(ctx, 0);
    if (!svm) {
      coctx_bury(ctx);
      yk_server_info_array_free(copies, carried);
      return TP_ERR_NOMEM;
    }
    // The first mapping that fails ends the loop, and its error then skips start_connect and tears
    // the new session down. A reconnect therefore does not succeed with part of its carried
    // mappings.
    for (int i = 0; i < carried && ret == 0; ++i) {
      const server_info_t &si = copies[i];
      ret = svm->role == 1 ? svfwd_start(svm)
                           : svmap_start(svm, si.local_ip, si.local_port, si.dst_ip, si.dst_port, si.rule, &port);
    }
  }
  yk_server_info_array_free(copies, carried);
  if (ret == 0) {
    ret = start_connect(ctx);
    TPLOG(LOGLEV_DEBUG, "tm_client_start_all, ret = %d", ret);
  }
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    if (svm) {
      // Detached before deletion for the same reason as above: coctx_bury must not find a manager
      // that has already been freed.
      ctx->svm = nullptr;
      svm_delete_dst_addr(svm, 0, 0, 0, 0);
    }
    coctx_bury(ctx);
    return ret;
  }
  if (svm) TPLOG(LOGLEV_INFO, "remote_peerid: %s restart service mapping on :%d", id.c_str(), port);
  return 0;
}

void qvtp_reconnect(void *rec) {
  auto *r = static_cast<qvtp_reconnect_rec_t *>(rec);
  qvtp_reconnect_rec_t copy = *r;
  // The copy is shallow, but the answer is given only after qvtp_reconnect_ctx returns, so the
  // strings the record points to are still there while they are read.
  done(r, qvtp_reconnect_ctx(copy.remote_peerid, &copy));
}

// Answers 0 even when the peer has no session, so destroying twice is not an error to the caller.
void qvtp_destroy(void *rec) {
  auto *r = static_cast<qvtp_peer_rec_t *>(rec);
  TPLOG(LOGLEV_WARN, "remote_peerid %s", r->peerid);
  _qvtp_destroy_impl(r->peerid);
  done(r, 0);
}

void qvtp_send_msg(void *rec) {
  auto *r = static_cast<qvtp_send_rec_t *>(rec);
  coctx_t *ctx = pctx_sets_get(r->remote_peerid);
  if (!ctx) {
    TPLOG(LOGLEV_WARN, "cannot found conn of remote_peerid: %s", r->remote_peerid);
    return done(r, QVTP_ERR_PEER);
  }
  if (!ctx->pmgr || !tm_ready(ctx->pmgr) || !ctx->kcp) return done(r, TP_ERR_SEND);
  if (r->len > ikcp_max_msg_len(ctx->kcp)) return done(r, -QVP_ERR_MSG_TOO_LONG);
  // A limit the peer has not been told yet is sent ahead of the message. If that fails, sync stays
  // 0, the message still goes out, and the next send tries again.
  if (!ctx->funnel.sync && qvtp_send_speed_limit_via_meta(ctx, ctx->funnel.limit) == 0) ctx->funnel.sync = 1;
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_DIRECT, 0);
  int n = ikcp_sv2p_msg(ctx->kcp, &mc, nullptr, static_cast<const uint8_t *>(r->data), r->len);
  if (n == r->len) {
    // The funnel is charged only after the full message was accepted, so a refused send uses up
    // none of the allowance.
    coctx_send_charge(ctx, r->len);
    return done(r, 0);
  }
  if (n == IKCP_ERR_NOT_READY) qvtp_check_spent_key(ctx);
  done(r, TP_ERR_SEND);
}

// Once the session is found the answer is 0, whatever the funnel update or the message to the peer
// returned. The value sent is read back from the funnel, and clearing sync first makes
// qvtp_send_msg retry if this attempt fails.
void qvtp_set_speed_limit(void *rec) {
  auto *r = static_cast<qvtp_speed_rec_t *>(rec);
  coctx_t *ctx = pctx_sets_get(r->remote_peerid);
  if (!ctx) return done(r, QVTP_ERR_PEER);
  int ret = qvp_funnel_update(&ctx->funnel, r->bytes_per_s);
  TPLOG(LOGLEV_INFO, "funnel_rate_limit_update, peerid=%s,speed=%d,ret=%d", ctx->remote_peerid, r->bytes_per_s, ret);
  ctx->funnel.sync = 0;
  ret = qvtp_send_speed_limit_via_meta(ctx, ctx->funnel.limit);
  TPLOG(LOGLEV_DEBUG, "send SetPeerVariable of SpeedLimit, ret=%d", ret);
  if (ret == 0) ctx->funnel.sync = 1;
  done(r, 0);
}

void qvtp_switch_tunnel_onoff(void *rec) {
  auto *r = static_cast<qvtp_switch_rec_t *>(rec);
  // The record lives on the poster's stack: copy before the answer.
  char id[QVP_PID_LEN];
  snprintf(id, sizeof id, "%s", r->remote_peerid);
  int kind = r->kind, on = r->on;
  coctx_t *ctx = pctx_sets_get(id);
  if (!ctx) return done(r, QVTP_ERR_PEER);
  // The answer comes before the switch, so 0 means that the session was found and says nothing
  // about the tunnel itself. In role 1 switching on is ignored, while switching off still takes
  // effect.
  done(r, 0);
  if (on) {
    if (ctx->role != 1) tm_client_start_tunnel(ctx->pmgr, kind);
  } else {
    tm_client_stop_tunnel(ctx->pmgr, kind);
  }
}

void qvc_start_service_mapping(void *rec) {
  auto *r = static_cast<qvtp_mapping_rec_t *>(rec);
  qvc_mapping_t *m = r->mapping;
  coctx_t *ctx = pctx_sets_get(m->remote_peerid);
  if (!ctx) return done(r, QVTP_ERR_PEER);
  // The first mapping of a session creates the manager with role 0; later ones reuse it, as does a
  // session from qvtp_accept, whose manager has role 1 and takes the svfwd_start branch.
  svm_t *svm = ctx->svm ? ctx->svm : create_svm(ctx, 0);
  if (!svm) return done(r, TP_ERR_NOMEM);
  int ret;
  int port = m->listen_port;
  if (svm->role == 1) {
    ret = svfwd_start(svm);
  } else {
    uint32_t local_ip = htonl(INADDR_LOOPBACK);
    uint32_t dst_ip = 0;
    if (m->dst_port > 0 && m->dst_host) inet_pton(AF_INET, m->dst_host, &dst_ip);
    ret = svmap_start(svm, local_ip, m->listen_port, dst_ip, m->dst_port, 0, &port);
    // The actual port is written into the caller's mapping, which has to happen before done()
    // releases the poster.
    if (ret == 0) m->listen_port = port;
    // A mapping may be set up before the tunnels are ready; its channels are paused then, since
    // there is no path to carry their data yet.
    if (!tm_ready(ctx->pmgr)) {
      TPLOG(LOGLEV_INFO, "remote:%s kcp not ready", ctx->remote_peerid);
      svm_pause_channels(ctx);
    }
  }
  if (ret == 0) {
    qvp_report_send_service_map(ctx->remote_peerid, port, 0, 0);  // a start: option 0, no conversation
    TPLOG(LOGLEV_INFO, "remote_peerid: %s start service mapping on :%d", ctx->remote_peerid, port);
  } else {
    TPLOG(LOGLEV_WARN, "[%s] fail. ret:%d listen_port :%d", ctx->remote_peerid, ret, m->listen_port);
  }
  done(r, ret);
}

void qvc_stop_service_mapping(void *rec) {
  auto *r = static_cast<qvtp_mapping_rec_t *>(rec);
  const qvc_mapping_t *m = r->mapping;
  coctx_t *ctx = pctx_sets_get(m->remote_peerid);
  if (!ctx) return done(r, QVTP_ERR_PEER);
  int port = ctx->svm ? m->listen_port : -1;
  qvp_report_send_service_map(ctx->remote_peerid, port, ctx_conv(ctx), 1);  // a stop: option 1
  TPLOG(LOGLEV_INFO, "remote_peerid: %s stop service mapping on :%d", ctx->remote_peerid, m->listen_port);
  if (ctx->svm) {
    uint32_t dst_ip = 0;
    if (m->dst_port > 0 && m->dst_host) inet_pton(AF_INET, m->dst_host, &dst_ip);
    bool all = m->listen_port == 0 && (m->dst_port == 0 || dst_ip == 0);
    uint32_t local_ip = m->listen_port ? htonl(INADDR_LOOPBACK) : 0;
    svm_t *svm = ctx->svm;
    // Deleting everything frees the manager.
    if (all) ctx->svm = nullptr;
    svm_delete_dst_addr(svm, dst_ip, m->dst_port, local_ip, m->listen_port);
  }
  done(r, 0);
}

// Sets the target, the filter, or both; a part not given keeps its earlier value. The address is
// parsed and duplicated before any global changes, so a bad address or short memory leaves the
// previous target in force.
void qvd_start_service_forward(void *rec) {
  auto *r = static_cast<qvtp_forward_rec_t *>(rec);
  if (r->host && r->port > 0) {
    uint32_t nhost = 0;
    if (inet_pton(AF_INET, r->host, &nhost) != 1) return done(r, TP_ERR_PARAM);
    char *copy = yk_strdup(r->host);
    if (!copy) return done(r, TP_ERR_NOMEM);
    free(g_svfwd_service_host);
    g_svfwd_service_host = copy;
    g_svfwd_service_port = r->port;
    g_svfwd_service_nhost = nhost;
    g_svfwd_service_nport = htons((uint16_t)r->port);
  }
  if (r->filter_cb) {
    g_on_svfwd_cb = r->filter_cb;
    g_svfwd_cb_user_data = r->filter_data;
  }
  qvp_report_send_service_fwd(g_svfwd_service_host, g_svfwd_service_port, 0);  // started
  done(r, 0);
}

void qvd_stop_service_forward(void *rec) {
  auto *r = static_cast<qvtp_forward_rec_t *>(rec);
  // The report reads the host string, so it must be built before that string is freed. The filter
  // callback and its user data are left in place.
  qvp_report_send_service_fwd(g_svfwd_service_host, g_svfwd_service_port, 1);  // stopped
  free(g_svfwd_service_host);
  g_svfwd_service_host = nullptr;
  g_svfwd_service_port = 0;
  g_svfwd_service_nhost = 0;
  g_svfwd_service_nport = 0;
  done(r, 0);
}

void qvtp_query_conninfo(void *rec) {
  auto *r = static_cast<qvtp_conninfo_rec_t *>(rec);
  coctx_t *ctx = pctx_sets_get(r->remote_peerid);
  if (!ctx) {
    TPLOG(LOGLEV_WARN, "remote_peerid: %s not existed", r->remote_peerid);
    return done(r, QVTP_ERR_PEER);
  }
  fill_conninfo(ctx, r->info);
  done(r, 0);
}

// Gives the number of sessions and, if wanted, an allocated array that passes to the caller
// through the record. Being built on fill_conninfo, it also clears the speed figures of each
// session it lists.
void qvtp_query_all_conninfo(void *rec) {
  auto *r = static_cast<qvtp_allinfo_rec_t *>(rec);
  int n = pctx_sets_peers_cnt();
  r->count = n;
  r->array = nullptr;
  if (r->want_array && n > 0) {
    r->array = static_cast<qvp_peer_info_t *>(calloc((size_t)n, sizeof(qvp_peer_info_t)));
    if (!r->array) {
      r->count = 0;
      return done(r, TP_ERR_NOMEM);
    }
    const char *id = nullptr;
    coctx_t *ctx = nullptr;
    int i = 0;
    for (int pos = pctx_sets_iter_cursor(0, &id, &ctx); pos >= 0 && i < n;
         pos = pctx_sets_iter_cursor(pos, &id, &ctx))
      fill_conninfo(ctx, &r->array[i++]);
    // The count is set to the entries really filled, so the caller never reads past them if the
    // walk ends early.
    r->count = i;
  }
  done(r, 0);
}

void qvtp_reset_local_peerid(void *rec) {
  auto *r = static_cast<qvtp_peer_rec_t *>(rec);
  int cnt = pctx_sets_peers_cnt();
  if (cnt > 0) {
    TPLOG(LOGLEV_TRACE, "cur_cnt= %d, all will be destroy", cnt);
    const char *id = nullptr;
    coctx_t *ctx = nullptr;
    // Sessions are collected first and buried afterwards, so that coctx_bury does not run while
    // the cursor is still walking the set.
    std::vector<coctx_t *> all;
    for (int pos = pctx_sets_iter_cursor(0, &id, &ctx); pos >= 0; pos = pctx_sets_iter_cursor(pos, &id, &ctx))
      all.push_back(ctx);
    for (coctx_t *c : all) coctx_bury(c);
  }
  void *old_value = tp_settings_pop(QVS_KEY_LOCAL_NAME);
  std::string old_id = old_value ? static_cast<const char *>(old_value) : (g_local_peerid ? g_local_peerid : "");
  free(old_value);
  int ret = tp_settings_set(QVS_KEY_LOCAL_NAME, r->peerid);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "reset local peerid fail:%d", ret);
    return done(r, TP_ERR_NOMEM);
  }
  // The new string is made before the old one is freed, so both failure returns leave
  // g_local_peerid valid and unchanged. ts_restart comes last, when the new id is already in
  // place.
  char *copy = yk_strdup(r->peerid);
  if (!copy) {
    TPLOG(LOGLEV_ERROR, "reset g_local_peerid fail:%d", TP_ERR_NOMEM);
    return done(r, TP_ERR_NOMEM);
  }
  TPLOG(LOGLEV_INFO, "reset local_peerid %s to %s", old_id.c_str(), copy);
  free(g_local_peerid);
  g_local_peerid = copy;
  ts_restart(1);
  done(r, 0);
}

}  // extern "C"
