// Supervision of a session's tunnels: the kinds' notifications, the health
// round with its detect probes, the urgent packets and the traffic report.
#include <stdlib.h>
#include <string.h>

#include "funnel.h"
#include "ikcp.h"
#include "ikcp_env.h"
#include "pbp.h"
#include "tm_internal.h"
#include "tp_errors.h"
#include "tp_log.h"

namespace {

// Judges the tunnels of a session and acts on what it finds. The notify functions take connect,
// disconnect and readiness events, while the health timer sorts the tunnels by recent traffic and
// either sends a numbered probe or takes the failure path. Probes come back through the urgent
// packet handler, which answers the peer's probes and turns a matching answer into a latency.
// Failures meet in _tm_disconnect_notify_impl, which ends the session once no tunnel is left.
// Since such calls can run code of a kind or of the transport, tunnel pointers are read again
// after them.
enum { HEALTHY = 0, PROBE = 1, DEAD = 2 };

int tunnel_health(tm_mgr_t *tm, int kind, uint64_t now) {
  tm_tunnel_t *t = tm->tunnels[kind];
  switch (t->state) {
    case TUNNEL_STATE_CONNECTING:
      if (now - t->connecting_ms > TM_CONNECTING_MAX_MS) {
        TPLOG(LOGLEV_WARN, "remote: %s, tun:%d connecting stay too long, health dead", tm->remote_peerid, kind);
        return DEAD;
      }
      return HEALTHY;
    case TUNNEL_STATE_CONNECTED: {
      // Times equal to last_check_ms count as traffic of this round, so a packet handled in the
      // very millisecond of the last check is not lost to both rounds.
      bool received = t->last_recv_ms >= tm->last_check_ms;
      bool sent = t->last_send_ms >= tm->last_check_ms;
      if (received) {
        t->lost_cnt = 0;
        // Data that only comes in says nothing about the way out, so a tunnel that received but
        // did not send is probed too.
        return sent ? HEALTHY : PROBE;
      }
      // A silent round adds one and any received data sets the count back to 0, so only
      // TM_LOST_ROUNDS silent rounds in a row make the tunnel dead.
      t->lost_cnt += 1;
      return t->lost_cnt >= TM_LOST_ROUNDS ? DEAD : PROBE;
    }
    default:
      return HEALTHY;
  }
}

}  // namespace

void _tm_disconnect_notify_impl(tm_mgr_t *tm, int kind) {
  // A kind outside 0..TM_KINDS-1 has no record, so this must come before tunnels[kind] is indexed;
  // such a call just ends the session.
  if (kind >= TM_KINDS || kind < 0) {
    _tm_update_tmstate(tm, kind, TM_STATE_DISCONNECTED);
    return;
  }
  tm_tunnel_t *t = tm->tunnels[kind];
  if (!t) return;
  if (t->hnd) tphnd_dump_info(t->hnd, "tun.close");
  TPLOG(LOGLEV_WARN, "remote=%s tun=%d,%s disconnect", tm->remote_peerid, kind, qvinner_tunnel_string(kind));
  // A tunnel already in FAIL is not reported a second time, though its stop and the transport's
  // disconnect below still run.
  if (t->state != TUNNEL_STATE_FAIL) {
    tm_tunnel_set_state(t, TUNNEL_STATE_FAIL);
    if (g_tm_report.tunnel) g_tm_report.tunnel(tm->remote_peerid, tm->tunswap.kcp_conv, kind, 1, (int)t->byipv6);
  }
  if (g_thnds[kind].stop) g_thnds[kind].stop(t);
  coctx_t *ctx = tm_ctx(tm);
  if (ctx && ctx->kcp) ikcp_tunnel_disconnect(ctx->kcp, kind);
  if (_tm_check_all_tunnels_dead(tm)) {
    // The first error stays: a cause stored earlier is not overwritten by the general one.
    if (tm->err_code == 0) tm->err_code = TM_ERR_ALL_DEAD;
    _tm_update_tmstate(tm, kind, TM_STATE_DISCONNECTED);
  } else {
    tm_log_states(tm);
  }
}

void on_health_check_timer(tphnd_t *hnd, void *user_data) {
  auto *tm = static_cast<tm_mgr_t *>(user_data);
  // Done before the early returns, so that those rounds refresh the timer as well.
  tphnd_refresh(hnd, TM_HEALTH_PERIOD_MS);
  if (tm->tm_state == TM_STATE_DISCONNECTED) return;
  if (_tm_check_all_tunnels_dead(tm)) {
    if (tm->err_code == 0) tm->err_code = TM_ERR_HEALTH_DEAD;
    _tm_update_tmstate(tm, 0, TM_STATE_DISCONNECTED);
    return;
  }
  uint64_t now = tm_now_ms();
  for (int k = 0; k < TM_KINDS; ++k) {
    // Read again each time: the calls below can run code of a kind or of
    // the transport.
    tm_tunnel_t *t = tm->tunnels[k];
    if (!t) continue;
    int verdict = tunnel_health(tm, k, now);
    if (verdict == PROBE) {
      coctx_t *ctx = tm_ctx(tm);
      if (ctx && ctx->kcp) {
        // The number moves on before the probe leaves, so an answer to an older probe no longer
        // matches in tm_on_recv_urgent_pkt. It is eight bits wide and goes from 255 to 0.
        t->detect_cnt = (uint8_t)(t->detect_cnt + 1);
        uint8_t cnt = t->detect_cnt;
        int r = ikcp_send_detect_pkg(ctx->kcp, k, IKCP_CMD_DETECT_REQ, cnt);
        t = tm->tunnels[k];
        if (r > 0 && t)
          t->detect_ms = now;
        else
          TPLOG(LOGLEV_INFO, "remote:%s tun:%d detect cnt:%u not sent: %d", tm->remote_peerid, k, cnt, r);
      }
    } else if (verdict == DEAD) {
      TPLOG(LOGLEV_WARN, "remote %s, tun:%d, healthy dead, cur:%llu, last.r:%llu .w:%llu cnt.lost:%d .detect:%u",
            tm->remote_peerid, k, (unsigned long long)now, (unsigned long long)t->last_recv_ms,
            (unsigned long long)t->last_send_ms, t->lost_cnt, (unsigned)t->detect_cnt);
      // The disconnect path may drop references to the manager. The extra 100 keep the count above
      // zero meanwhile, so tm still exists when they are taken off again; if fewer than 1 remain
      // then, the manager is freed here and the loop must not touch it.
      tm->refs += 100;
      _tm_disconnect_notify_impl(tm, k);
      tm->refs -= 100;
      if (tm->refs < 1) {
        free(tm);
        return;
      }
      if (tm->deleted) return;
    }
  }
  // Stores the time read before the loop, not the present one, so data arriving while the loop ran
  // counts for the next round. It is set last because tunnel_health compares with the previous
  // value for all kinds.
  tm->last_check_ms = now;
}

void on_tm_rpt_timer(tphnd_t *hnd, void *user_data) {
  auto *tm = static_cast<tm_mgr_t *>(user_data);
  tphnd_refresh(hnd, TM_REPORT_PERIOD_MS);
  if (tm->tm_state != TM_STATE_CONNECTED) return;
  uint32_t traf[TM_KINDS][3];
  for (int k = 0; k < TM_KINDS; ++k) {
    const tm_traffic_t &t = tm->traffic[k];
    // The report takes 32-bit numbers, so larger counts are capped instead of wrapping: 5000000000
    // bytes are reported as 4294967295.
    traf[k][0] = t.sent > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)t.sent;
    traf[k][1] = t.actual_sent > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)t.actual_sent;
    traf[k][2] = t.received > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)t.received;
  }
  int ret = g_tm_report.traffic ? g_tm_report.traffic(tm->remote_peerid, traf) : 0;
  TPLOG(LOGLEV_INFO, "remote:%s traf.TT_DIRECT={%u,%u},.TT_RELAY={%u,%u},.TT_LAN={%u,%u},.TT_NPTT={%u,%u}, rpt.ret=%d",
        tm->remote_peerid, traf[0][0], traf[0][2], traf[1][0], traf[1][2], traf[2][0], traf[2][2], traf[3][0],
        traf[3][2], ret);
  // The counts start again whatever the report returned, so a report covers the time since the
  // last one. Rounds outside the CONNECTED state return earlier and leave the counts to grow.
  memset(tm->traffic, 0, sizeof tm->traffic);
}

extern "C" {

void _tm_connected_notify(const char *, int kind, tm_mgr_t *tm) {
  if (!tm || !tm_tun_valid(kind)) return;
  tm_tunnel_t *t = tm->tunnels[kind];
  if (t) {
    tm_tunnel_set_state(t, TUNNEL_STATE_CONNECTED);
    t->lost_cnt = 0;
    // The health round adds one before sending, so the first probe carries 51 on the side with
    // role 1 and 1 on the other.
    t->detect_cnt = tm->tunswap.role == 1 ? 50 : 0;
    if (g_tm_report.tunnel) g_tm_report.tunnel(tm->remote_peerid, tm->tunswap.kcp_conv, kind, 0, (int)t->byipv6);
  }
  tm_log_states(tm);
  _tm_update_tmstate(tm, kind, TM_STATE_CONNECTED);
  coctx_t *ctx = tm_ctx(tm);
  if (ctx && ctx->kcp) {
    ikcp_tunnel_connected(ctx->kcp, kind);
    // Tested again because the call before may have changed the context. The write hands data
    // already waiting in the transport to the new tunnel.
    if (ctx->kcp) ikcp_write_tm(ctx->kcp, kind);
  }
}

void _tm_disconnect_notify(const char *, int kind, tm_mgr_t *tm) {
  if (tm) _tm_disconnect_notify_impl(tm, kind);
}

void _tm_canread_notify(const char *, int kind, tm_mgr_t *tm) {
  coctx_t *ctx = tm_ctx(tm);
  if (!ctx || !ctx->kcp || !tm_tun_valid(kind) || !tm->tunnels[kind]) return;
  tphnd_t *hnd = tm->tunnels[kind]->hnd;
  int r = ikcp_read_tm(ctx->kcp, kind, hnd);
  if (r == IKCP_ERR_TIMEOUT) {
    TPLOG(LOGLEV_WARN, "remote:%s tun:%d recv timeout.pkt", tm->remote_peerid, kind);
    _tm_disconnect_notify_impl(tm, kind);
  } else if (r == IKCP_ERR_READ) {
    _tm_disconnect_notify_impl(tm, kind);
  } else if (r == IKCP_ERR_AGAIN) {
    // Read again, as ikcp_read_tm may have led to the record or its handle going away.
    tm_tunnel_t *t = tm->tunnels[kind];
    if (!t || !t->hnd) return;
    int ms = qvp_funnel_recv_estimate(&ctx->funnel, 4 * IKCP_MTU);
    // Keeps the pause a positive time even if the funnel estimates none for the four packets'
    // worth of bytes.
    if (ms < 1) ms = 1;
    TPLOG(LOGLEV_INFO, "remote:%s kcp.ibuf full, tun:%d, need pause %dms", tm->remote_peerid, kind, ms);
    tphnd_readevt_unfollow(t->hnd, ms);
  }
}

void _tm_canwrite_notify(const char *, int kind, tm_mgr_t *tm) {
  coctx_t *ctx = tm_ctx(tm);
  if (!ctx || !ctx->kcp || !tm_tun_valid(kind) || !tm->tunnels[kind]) return;
  int r = ikcp_write_tm(ctx->kcp, kind);
  if (r == IKCP_ERR_READ) {
    _tm_disconnect_notify_impl(tm, kind);
  } else if (r == IKCP_ERR_AGAIN) {
    TPLOG(LOGLEV_DEBUG, "remote:%s kcp.obuf empty, tun:%d", tm->remote_peerid, kind);
    tm_tunnel_t *t = tm->tunnels[kind];
    // With nothing to send, write readiness would be signalled again and again. tm_writev follows
    // it anew after a short or failed send.
    if (t && t->hnd) tphnd_writevt_unfollow(t->hnd, -1);
  }
}

int tm_on_recv_urgent_pkt(struct ikcp_t *kcp, struct kcpseg_s *seg, void *coctx) {
  auto *ctx = static_cast<coctx_t *>(coctx);
  if (!ctx || ctx->dead || !ctx->pmgr || !seg) return 0;
  tm_mgr_t *tm = ctx->pmgr;
  const uint8_t *d = seg->data;
  int len = (int)seg->len;
  switch (seg->cmd) {
    case IKCP_CMD_DETECT_REQ:
    case IKCP_CMD_DETECT_RESP: {
      // Byte 0 is the tunnel kind and byte 1 the probe number. Both are checked for here before
      // the kind is used as an index.
      if (!d || len < 2 || d[0] >= TM_KINDS) return 0;
      int kind = d[0];
      uint8_t cnt = d[1];
      tm_tunnel_t *t = tm->tunnels[kind];
      if (!t) return 0;
      if (seg->cmd == IKCP_CMD_DETECT_REQ) {
        int r = ikcp_send_detect_pkg(kcp, kind, IKCP_CMD_DETECT_RESP, cnt);
        if (r <= 0) TPLOG(LOGLEV_INFO, "remote %s tun:%d detect resp cnt:%u not sent: %d", tm->remote_peerid, kind, cnt, r);
      } else if (cnt == t->detect_cnt) {
        // An answer counts just for the latest probe: sent at 10000 ms and answered at 10045 ms,
        // it gives a latency of 45.
        t->latency_ms = (int32_t)(tm_now_ms() - t->detect_ms);
      }
      return 0;
    }
    case IKCP_CMD_META: {
      if (!d || len <= 0) return 0;
      // The shared command table names this context only while its message
      // is read, and only the meta commands are accepted.
      pbp_register_cmdhnd(QV_SVB_CHANNEL_EVENT, svm_recv_meta_SvbChannelEvent, ctx);
      pbp_cmdset_t meta = pbp_set_meta();
      int left = 0;
      pbp_unpack_buf_in(ctx->remote_peerid, d, len, &left, &meta);
      pbp_register_cmdhnd(QV_SVB_CHANNEL_EVENT, nullptr, nullptr);
      return 0;
    }
    default:
      TPLOG(LOGLEV_WARN, "remote %s, tun:%d, recv unknown urgent: cmd=%u, len=%d", tm->remote_peerid,
            d && len > 0 ? d[0] : -1, (unsigned)seg->cmd, len);
      return 0;
  }
}

}  // extern "C"
