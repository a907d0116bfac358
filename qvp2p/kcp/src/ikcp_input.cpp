// Reading from tunnels and the command handler: every parsed segment passes
// here, for its una and window, its acknowledgement, its probe bits, the
// session core's urgent segments and the switch handshake.
#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kbuf_internal.h"

using namespace ikcp_detail;

extern "C" {

int ikcp_read_tm(ikcp_t *kcp, int kind, void *handle) {
  if (!kcp || kind < 0 || kind >= IKCP_TUNNEL_NUM) return IKCP_ERR_AGAIN;
  kbuf_t *kb = kcp->kbuf;
  if (kb->stream_broken) {
    KLOG(kcp, LOGLEV_WARN, "stream broken, tt %s refused", tt_name(kind));
    ikcp_close_broken_channels(kcp);
    return IKCP_ERR_READ;
  }
  ikcp_switch_retry(kcp);
  int32_t dlen = kb->sndbuf_ring->dlen;
  int r = istcp_tunnel(kind) ? _ikcp_read_tm_tcp(kcp, kind, handle) : _ikcp_read_tm_udp(kcp, kind, handle);
  KLOG(kcp, LOGLEV_DEBUG, "%d tt %s readed %d", kind, tt_name(kind), r);
  if (kb->tun_changed) {
    // The stream moves to `kind`. The old tunnel handed to the store is the
    // one of the last agreed period: its unparsed tail (when it is a TCP
    // tunnel) belongs to a stream the peer has given up; the new tunnel's
    // ring is never rewound.
    int old = kcp->ok_tunnel;
    kbuf_tunnel_change(kb, old, kind);
    if (kb->data_tunnel != (uint32_t)kind)
      TPLOG(LOGLEV_WARN, "tunnel changed %s -> %s epoch %u", tt_name((int)kb->data_tunnel), tt_name(kind),
            kb->tun_switch->epoch);
    kb->data_tunnel = (uint32_t)kind;
    kcp->ok_tunnel = (uint8_t)kind;
    tun_switch_init(kb->tun_switch, kind);
    // The data moved back to the queue goes out now, not after the write
    // pause that the unagreed tunnel was given.
    ikcp_write_tm(kcp, kind);
  }
  if (kb->stream_broken) {
    // A message given to the reader was forged: what follows it in the
    // stream can no longer be delivered as the peer sent it.
    KLOG(kcp, LOGLEV_ERROR, "stream broken by a forged message, tt %s ended %s", tt_name(kind),
         kbuf_string(kb, kind));
    ikcp_close_broken_channels(kcp);
    return IKCP_ERR_READ;
  }
  if (r <= 0) return r;
  ikcp_p2sv_dispatch(kcp);
  int32_t freed = dlen - kb->sndbuf_ring->dlen;
  if (freed >= IKCP_MTU && g_kcp_canwrite) {
    cb_guard g(kcp);
    g_kcp_canwrite(kcp->coctx, freed);
  }
  return r;
}

int _ikcp_read_tm_tcp(ikcp_t *kcp, int kind, void *handle) {
  kbuf_t *kb = kcp->kbuf;
  rbuf_t *rb = kb->rings[kind];
  int n;
  if (kb->tmstat == TMSTAT_OK || (uint32_t)kind != kb->data_tunnel) {
    if ((int64_t)kb->rcv_wnd - kb->sqlen <= 0) {
      KLOG(kcp, LOGLEV_TRACE, "tunbuf rcvful cwnd %d rb %s", (int)kcp->cwnd, rbuf_desc(rb));
      ikcp_p2sv_dispatch(kcp);
    }
    int64_t room = (int64_t)kb->rcv_wnd - kb->sqlen + 5;
    if (room <= 0) {
      KLOG(kcp, LOGLEV_WARN, "tunbuf rcvful cwnd %d %s rb %s", (int)kcp->cwnd, kbuf_string(kb, kind),
           rbuf_desc(rb));
      return IKCP_ERR_AGAIN;
    }
    if (room <= 5)
      KLOG(kcp, LOGLEV_WARN, "tunbuf rcvful. sv too slow !!! cwnd %d %s rb %s", (int)kcp->cwnd,
           kbuf_string(kb, kind), rbuf_desc(rb));
    n = room > IKCP_MSG_MAX_SEGS ? IKCP_MSG_MAX_SEGS : (int)room;
  } else {
    KLOG(kcp, LOGLEV_WARN, "%s tmstat %s %s", tt_name(kind), tmstat_string(kb->tmstat), kbuf_string(kb, kind));
    n = 1;
  }
  struct iovec *iov = nullptr;
  int cnt = kbuf_p2sv_alloc_tcp(kb, kind, &iov, n);
  if (cnt == 0) {
    KLOG(kcp, LOGLEV_WARN, "%s tunbuf rcvlow %s", tt_name(kind), rbuf_desc(rb));
    return IKCP_ERR_AGAIN;
  }
  int r = tm_readv(kcp->coctx, kind, handle, iov, cnt);
  if (r == 0) {
    KLOG(kcp, LOGLEV_WARN, "closed %s", tt_name(kind));
    return IKCP_ERR_READ;
  }
  if (r < 0) return r;
  int64_t offered = iovec_len(iov, cnt);
  if (r > offered) r = (int)offered;
  int w = kbuf_writed_p2svtcp(kb, kind, iov, cnt, r);
  if (w < 0) {
    KLOG(kcp, LOGLEV_ERROR, "kbuf_writed_p2svtcp %d tt %s", w, tt_name(kind));
    return w;
  }
  return r;
}

int _ikcp_read_tm_udp(ikcp_t *kcp, int kind, void *handle) {
  kbuf_t *kb = kcp->kbuf;
  int n = kbuf_p2sv_mtu_num(kb, kind);
  int total = 0;
  int result = 0;
  for (int i = 0; i < n || n == 0; ++i) {
    uint8_t *place = kbuf_p2sv_alloc_udp(kb, kind);
    if (!place) {
      KLOG(kcp, LOGLEV_DEBUG, "EBufLow %s rb %s", kbuf_string(kb, kind), rbuf_desc(kb->rings[kind]));
      if (total == 0) result = IKCP_ERR_AGAIN;
      break;
    }
    struct iovec iov = {place, (size_t)kb->mtu};
    int r = tm_readv(kcp->coctx, kind, handle, &iov, 1);
    if (r < 1) break;
    if (r > kb->mtu) r = kb->mtu;
    total += r;
    kbuf_writed_p2svudp(kb, kind, place, r);
  }
  if (total > 0 && now_ms() - kb->tun_switch->lastrecv > (uint64_t)kb->pack_timeout) {
    KLOG(kcp, LOGLEV_WARN, "tt %s silent since %llu", tt_name(kind), (unsigned long long)kb->tun_switch->lastrecv);
    return IKCP_ERR_TIMEOUT;
  }
  if (total == 0) {
    ikcp_p2sv_dispatch(kcp);
    return result;
  }
  return total;
}

void ikcp_update_ack(ikcp_t *kcp, int32_t rtt) {
  if (kcp->rx_srtt == 0) {
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = rtt / 2;
  } else {
    int32_t delta = rtt - kcp->rx_srtt;
    if (delta < 0) delta = -delta;
    kcp->rx_rttval = (3 * kcp->rx_rttval + delta) / 4;
    kcp->rx_srtt = (7 * kcp->rx_srtt + rtt) / 8;
    if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
  }
  int32_t var = 4 * kcp->rx_rttval;
  int32_t rto = kcp->rx_srtt + (kcp->interval > var ? kcp->interval : var);
  if (rto < kcp->rx_minrto) rto = kcp->rx_minrto;
  if (rto > IKCP_RTO_MAX) rto = IKCP_RTO_MAX;
  kcp->rx_rto = rto;
}

static bool in_flight(const kbuf_t *kb, uint32_t sn) {
  return seq_diff(sn, kb->snd_una) >= 0 && seq_diff(sn, kb->snd_nxt) < 0;
}

void ikcp_parse_fastack(ikcp_t *kcp, uint32_t sn) {
  kbuf_t *kb = kcp->kbuf;
  if (!in_flight(kb, sn)) return;
  for (kcp_link_t *l = kb->snd_buf.next; l != &kb->snd_buf; l = l->next) {
    kcpseg_t *seg = seg_of_node(l);
    if (seg->cmd != IKCP_CMD_PUSH) continue;
    if (seq_diff(seg->sn, sn) >= 0) break;
    seg->fastack++;
    KLOG(kcp, LOGLEV_TRACE, "incr sn %u seg sn %u fastack %d", sn, seg->sn, (int)seg->fastack);
  }
}

void ikcp_parse_ack(ikcp_t *kcp, uint32_t sn) {
  kbuf_t *kb = kcp->kbuf;
  if (in_flight(kb, sn))
    kbuf_free_sv2p_by_sn(kb, sn);
  else
    KLOG(kcp, LOGLEV_TRACE, "parse_ack sn %u snd_una %d snd_next %d", sn, (int)kb->snd_una, (int)kb->snd_nxt);
}

int ikcp_cmd_handler(kcpseg_t *seg, int kind, ikcp_t *kcp, kbuf_t *kb) {
  if (!kcp || !seg) return 0;
  uint32_t old_una = kb->snd_una;
  uint32_t old_cwnd = kcp->cwnd;
  switch (seg->cmd) {
    case IKCP_CMD_PUSH:
    case IKCP_CMD_UNA:
      break;
    case IKCP_CMD_ACK: {
      int32_t rtt = seq_diff(now32(), seg->ts);
      // A future ts, or one so old that 7 x srtt would overflow, is no sample.
      if (rtt >= 0 && rtt <= IKCP_RTT_SAMPLE_MAX) ikcp_update_ack(kcp, rtt);
      ikcp_parse_fastack(kcp, seg->sn);
      if (seq_diff(seg->sn, seg->una) >= 0) ikcp_parse_ack(kcp, seg->sn);
      KLOG(kcp, LOGLEV_DEBUG, "recv ack %s", segment_abbr(seg));
      break;
    }
    case IKCP_CMD_WASK:
      kcp->probe |= IKCP_ASK_TELL;
      break;
    case IKCP_CMD_WINS:
      KLOG(kcp, LOGLEV_DEBUG, "recv wins %s", segment_abbr(seg));
      break;
    case IKCP_CMD_DETECT_REQ:
    case IKCP_CMD_DETECT_RESP:
    case IKCP_CMD_META:
    case IKCP_CMD_URGENT_107:
      KLOG(kcp, LOGLEV_DEBUG, "recv detect tt %s cnt %d seg %s kb %s",
           tt_name(seg->len >= 1 && seg->data ? seg->data[0] : TUNNEL_NPANY),
           seg->len >= 2 && seg->data ? seg->data[1] : -1, segment_abbr(seg), kbuf_string(kb, kind));
      if (kcp->urgent) {
        cb_guard g(kcp);
        kcp->urgent(kcp, seg, kcp->coctx);
      } else {
        KLOG(kcp, LOGLEV_WARN, "no urgent handler, cmd %d dropped", (int)seg->cmd);
      }
      break;
    case IKCP_CMD_SWITCH_REQ:
    case IKCP_CMD_SWITCH_RESP:
      break;
    default:
      KLOG(kcp, LOGLEV_WARN, "unknown cmd. %s", segment_abbr(seg));
      return IKCP_ERR_UNKNOWN_CMD;
  }

  // Traffic other than switch segments from the callee on the new data
  // tunnel proves that the callee has taken the switch.
  if (kcp->confirm_left && seg->cmd != IKCP_CMD_SWITCH_REQ && seg->cmd != IKCP_CMD_SWITCH_RESP &&
      (uint32_t)kind == kb->data_tunnel && kb->tmstat == TMSTAT_OK)
    kcp->confirm_left = 0;

  // una and window. A una outside [snd_una, snd_nxt] would free segments
  // never acknowledged: it is ignored, while the other fields still count.
  bool una_ok = seq_diff(seg->una, kb->snd_una) >= 0 && seq_diff(seg->una, kb->snd_nxt) <= 0;
  if (!una_ok) {
    KLOG(kcp, LOGLEV_DEBUG, "una %u outside %u..%u ignored cmd %d", seg->una, kb->snd_una, kb->snd_nxt,
         (int)seg->cmd);
  } else if (seq_diff(seg->una, kb->snd_una) > 0) {
    TPLOG(LOGLEV_INFO, "%d snduna changed %u -> %u cmd %d tt %s %s", (int)kb->conv, kb->snd_una, seg->una,
          (int)seg->cmd, tt_name(kind), kbuf_string(kb, IKCP_SNDBUF_ID));
    kb->snd_una = seg->una;
    kbuf_free_sv2p_by_una(kb, seg->una);
  } else if (seg->cmd != IKCP_CMD_PUSH && kb->cmdqlen < KBUF_CMDSEG_NUM && kb->buf > 0) {
    kbuf_free_sv2p_by_una(kb, seg->una);
  }
  if (seg->wnd != kb->rmt_wnd) {
    TPLOG(LOGLEV_INFO, "%d rmtwnd changed %u -> %u cmd %d tt %s %s", (int)kb->conv, (unsigned)kb->rmt_wnd,
          (unsigned)seg->wnd, (int)seg->cmd, tt_name(kind), kbuf_string(kb, IKCP_SNDBUF_ID));
    kb->rmt_wnd = seg->wnd;
  }

  if (seg->cmd == IKCP_CMD_SWITCH_REQ) ikcp_on_switch_req(kcp, seg, kind);
  if (seg->cmd == IKCP_CMD_SWITCH_RESP) ikcp_on_switch_resp(kcp, seg, kind);

  // Window growth once acknowledgements moved snd_una.
  if (kb->snd_una != old_una && kcp->cwnd < kb->rmt_wnd) {
    uint32_t mss = (uint32_t)kb->mss;
    if (kcp->cwnd < kcp->ssthresh) {
      kcp->cwnd++;
      kcp->incr += mss;
    } else {
      if (kcp->incr < mss) kcp->incr = mss;
      kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
      if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd = (kcp->incr + mss - 1) / (mss ? mss : 1);
    }
    if (kcp->cwnd > kb->rmt_wnd) {
      kcp->cwnd = kb->rmt_wnd;
      kcp->incr = (uint32_t)kb->rmt_wnd * mss;
    }
  }
  if (kcp->cwnd != old_cwnd) TPLOG(LOGLEV_INFO, "kcpwnd changed from %d -> %d", (int)old_cwnd, (int)kcp->cwnd);
  return 0;
}

}  // extern "C"
