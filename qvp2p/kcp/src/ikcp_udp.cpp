// Sending over the UDP tunnel: window probes, first transmissions, timeout and
// fast retransmissions, then acknowledgements. A data segment goes alone in
// its datagram; small control segments are packed up to one MTU.
#include <cstring>

#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kbuf_internal.h"

using namespace ikcp_detail;

namespace {

// A datagram of header-only segments, built on the stack.
struct packet {
  // append_seg limits the packet by the session's mtu, not by this array's size, so that mtu must
  // never exceed IKCP_MTU.
  uint8_t buf[IKCP_MTU];
  int len = 0;
};

// One call makes one iovec and one write, so what is passed here leaves as a single datagram.
int send_bytes(ikcp_t *kcp, int kind, void *handle, const void *p, int len) {
  struct iovec iov = {const_cast<void *>(p), (size_t)len};
  return tm_writev(kcp->coctx, kind, handle, &iov, 1, len);
}

// Sends the packet when it holds bytes; the write result, or 1 when empty.
int flush_packet(ikcp_t *kcp, int kind, void *handle, packet &pk, int *sent_bytes) {
  // An empty packet counts as success, so callers can take any result of 0 or less as a failed
  // write.
  if (pk.len == 0) return 1;
  int r = send_bytes(kcp, kind, handle, pk.buf, pk.len);
  if (r > 0 && sent_bytes) *sent_bytes += r;
  // The length is cleared whether or not the write succeeded; a failed packet is not kept for
  // another try.
  pk.len = 0;
  return r;
}

// Appends one header-only segment, sending the packet first when it is full.
int append_seg(ikcp_t *kcp, int kind, void *handle, packet &pk, const kcpseg_t &s, int *sent_bytes) {
  // The test for a non-empty packet keeps the first segment from triggering a pointless flush.
  if (pk.len > 0 && pk.len + IKCP_HEAD_LEN > kcp->kbuf->mtu) {
    int r = flush_packet(kcp, kind, handle, pk, sent_bytes);
    if (r <= 0) return r;
  }
  encode_seg_head(pk.buf + pk.len, &s);
  pk.len += IKCP_HEAD_LEN;
  return 1;
}

// Fields not set here stay zero, among them sn and len, so the segment has no payload. The una
// field acknowledges everything below rcv_nxt.
kcpseg_t ctl_seg(const kbuf_t *kb, int cmd, uint32_t ts) {
  kcpseg_t s{};
  s.conv = kb->conv;
  s.cmd = (uint8_t)cmd;
  s.wnd = kbuf_wnd_unused(kb);
  s.ts = ts;
  s.una = kb->rcv_nxt;
  return s;
}

}  // namespace

extern "C" {

// Drains the ack list into as few datagrams as the mtu allows. The result is 0 on every path, so
// callers cannot tell success from failure by it.
int _ikcp_write_tm_udp_ack(ikcp_t *kcp, void *handle, int kind, int notify) {
  kbuf_t *kb = kcp->kbuf;
  packet pk;
  kcpseg_t s = ctl_seg(kb, IKCP_CMD_ACK, 0);
  int taken = 0;
  while (kcpack_t *ack = kbuf_ack_pop(kb)) {
    ++taken;
    // An ack below rcv_nxt is already covered by the una in each header. The first one popped is
    // sent regardless, so a non-empty list always yields at least one ACK segment.
    if (taken > 1 && seq_diff(ack->sn, kb->rcv_nxt) < 0) {
      KLOG(kcp, LOGLEV_TRACE, "[%d] skip sn %u ts %u una %u", taken, ack->sn, ack->ts, kb->rcv_nxt);
      continue;
    }
    s.sn = ack->sn;
    s.ts = ack->ts;
    if (append_seg(kcp, kind, handle, pk, s, nullptr) <= 0) return 0;
  }
  if (flush_packet(kcp, kind, handle, pk, nullptr) <= 0) return 0;
  // With no acks to carry the new una and window, a caller that asked for notice gets a WINS
  // segment instead. The packet is known to be empty here, so its start can be overwritten.
  if (taken == 0 && notify) {
    kcpseg_t w = ctl_seg(kb, IKCP_CMD_WINS, now32());
    encode_seg_head(pk.buf, &w);
    pk.len = IKCP_HEAD_LEN;
    flush_packet(kcp, kind, handle, pk, nullptr);
  }
  return 0;
}

// Each stage runs only if the writes before it succeeded: stop ends the sending stages, and walked
// guards the acks. The congestion update and the request for the next writable event run in either
// case.
int _ikcp_write_tm_udp(ikcp_t *kcp, void *handle, int kind) {
  kbuf_t *kb = kcp->kbuf;
  if (kb->tmstat != TMSTAT_OK) {
    KLOG(kcp, LOGLEV_WARN, "tmstat %s", tmstat_string(kb->tmstat));
    ikcp_env_writevt_unfollow(kcp->coctx, kind, handle, IKCP_UDP_WAIT_MS);
    return 0;
  }
  uint64_t now = now_ms();
  // Header timestamps and the probe timer use the low 32 bits, which wrap, so the timer is
  // compared through seq_diff. Resend deadlines are computed from the full 64-bit clock.
  uint32_t now32v = (uint32_t)now;
  uint32_t old_cwnd = kcp->cwnd;
  int sent_bytes = 0, sent_packets = 0;
  bool lost = false, fast = false;
  bool stop = false;

  // Window probes, only while the peer announces a zero window.
  if (kb->rmt_wnd != 0) {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  } else if (kcp->probe_wait == 0) {
    // The first flush that sees a zero window only arms the timer; a probe goes out on a later
    // flush, once ts_probe has passed.
    kcp->probe_wait = IKCP_PROBE_INIT;
    kcp->ts_probe = now32v + kcp->probe_wait;
  } else if (seq_diff(now32v, kcp->ts_probe) >= 0) {
    if (kcp->probe_wait < IKCP_PROBE_INIT) kcp->probe_wait = IKCP_PROBE_INIT;
    // The wait grows by half with each probe, up to IKCP_PROBE_LIMIT: 1000 would become 1500, then
    // 2250.
    kcp->probe_wait += kcp->probe_wait / 2;
    if (kcp->probe_wait > IKCP_PROBE_LIMIT) kcp->probe_wait = IKCP_PROBE_LIMIT;
    kcp->ts_probe = now32v + kcp->probe_wait;
    kcp->probe |= IKCP_ASK_SEND;
  }
  if (kcp->probe) {
    packet pk;
    int r = 1;
    if (kcp->probe & IKCP_ASK_SEND) r = append_seg(kcp, kind, handle, pk, ctl_seg(kb, IKCP_CMD_WASK, 0), &sent_bytes);
    if (r > 0 && (kcp->probe & IKCP_ASK_TELL))
      r = append_seg(kcp, kind, handle, pk, ctl_seg(kb, IKCP_CMD_WINS, 0), &sent_bytes);
    if (r > 0) r = flush_packet(kcp, kind, handle, pk, &sent_bytes);
    // The flags are cleared only after a successful write, so a failed probe is tried again on the
    // next flush.
    if (r <= 0) stop = true;
    else
      kcp->probe = 0;
  }

  uint32_t w = kb->snd_wnd < kb->rmt_wnd ? kb->snd_wnd : kb->rmt_wnd;
  if (kcp->nocwnd == 0 && kcp->cwnd < w) w = kcp->cwnd;
  // With fast resend turned off the threshold is the largest 32-bit value, which fastack does not
  // reach in practice.
  uint32_t resent = kcp->fastresend > 0 ? (uint32_t)kcp->fastresend : 0xffffffffu;
  // In the normal mode the first timeout gets an extra eighth: an rx_rto of 200 sets the deadline
  // 225 ms ahead.
  uint32_t rtomin = kcp->nodelay == 0 ? (uint32_t)kcp->rx_rto >> 3 : 0;

  // First transmissions, within the window.
  while (!stop && seq_diff(kb->snd_nxt, kb->snd_una + w) <= 0) {
    kcpseg_t *seg = kbuf_sv2p_peek_udp(kb);
    if (!seg) break;
    // The header lies directly in front of the payload in the same buffer, so one pointer and
    // length cover both.
    int r = send_bytes(kcp, kind, handle, seg->data - IKCP_HEAD_LEN, (int)seg->len + IKCP_HEAD_LEN);
    if (r == 0) {
      KLOG(kcp, LOGLEV_WARN, "%s closed %s", tt_name(kind), segment_abbr(seg));
      stop = true;
      break;
    }
    if (r < 0) {
      KLOG(kcp, LOGLEV_TRACE, "again %d tt %s", r, tt_name(kind));
      stop = true;
      break;
    }
    sent_bytes += r;
    ++sent_packets;
    // Starting from 0, xmit counts resends and not the first transmission; the fastlimit and
    // dead_link tests below depend on that.
    seg->xmit = 0;
    seg->rto = (uint32_t)kcp->rx_rto;
    seg->resendts = now + seg->rto + rtomin;
    seg->fastack = 0;
    kcp->new_snd++;
    KLOG(kcp, LOGLEV_TRACE, "new_send seg sn %u xmit %d rto %d current %u resendts %u", seg->sn, (int)seg->xmit,
         (int)seg->rto, now32v, (uint32_t)seg->resendts);
    // Reached only after a successful write; a segment whose write failed has left the loop before
    // being marked as sent.
    kbuf_sv2p_sent_udp(kb, seg);
  }

  // Retransmissions, oldest first.
  bool walked = false;
  if (!stop) {
    walked = true;
    for (kcp_link_t *l = kb->snd_buf.next; l != &kb->snd_buf; l = l->next) {
      kcpseg_t *seg = seg_of_node(l);
      // Acknowledged segments can still be linked in this list, and control segments are never
      // repeated.
      if (seg->state == KSEG_ACK || seg->cmd != IKCP_CMD_PUSH) continue;
      bool send = false;
      if ((int64_t)(now - seg->resendts) >= 0) {
        seg->xmit++;
        uint32_t rto = seg->rto;
        // With a segment rto of 200 and an rx_rto of 300, mode 0 gives 500, mode 1 gives 300, and
        // the other modes give 350.
        if (kcp->nodelay == 0)
          rto += rto > (uint32_t)kcp->rx_rto ? rto : (uint32_t)kcp->rx_rto;
        else if (kcp->nodelay == 1)
          rto += rto / 2;
        else
          rto += (uint32_t)kcp->rx_rto / 2;
        // Uncapped, the timeout would wrap after some 26 doublings and the
        // segment would then go out on every flush.
        if (rto > IKCP_SEG_RTO_MAX) rto = IKCP_SEG_RTO_MAX;
        seg->rto = rto;
        seg->resendts = now + rto;
        lost = true;
        kcp->rto_snd++;
        send = true;
        KLOG(kcp, LOGLEV_TRACE,
             "rto_resend seg sn %u xmit %d rto %d current %u resendts %u rto: %d rx_rto %d nodelay: %d", seg->sn,
             (int)seg->xmit, (int)seg->rto, now32v, (uint32_t)seg->resendts, (int)seg->rto, (int)kcp->rx_rto,
             (int)kcp->nodelay);
      } else if (seg->fastack >= resent && (seg->xmit <= (uint32_t)kcp->fastlimit || kcp->fastlimit <= 0)) {
        seg->xmit++;
        seg->fastack = 0;
        // A fast resend restarts the timer with the current rto and no backoff, since later acks
        // show that the path still delivers.
        seg->resendts = now + seg->rto;
        fast = true;
        kcp->fastack_snd++;
        send = true;
        KLOG(kcp, LOGLEV_TRACE, "fastack_resend seg sn %u fastack %d xmit %u", seg->sn, (int)seg->fastack,
             seg->xmit);
      }
      if (!send) continue;
      // The header is encoded afresh so that the repeat carries the current timestamp, una and
      // window, not those of the earlier transmission.
      seg->ts = now32v;
      seg->una = kb->rcv_nxt;
      seg->conv = kb->conv;
      seg->wnd = kbuf_wnd_unused(kb);
      encode_seg_head(seg->data - IKCP_HEAD_LEN, seg);
      int r = send_bytes(kcp, kind, handle, seg->data - IKCP_HEAD_LEN, (int)seg->len + IKCP_HEAD_LEN);
      if (r <= 0) {
        if (r == 0)
          KLOG(kcp, LOGLEV_WARN, "%s closed %s", tt_name(kind), segment_abbr(seg));
        else
          KLOG(kcp, LOGLEV_TRACE, "again %d tt %s", r, tt_name(kind));
        // Clearing this leaves the pending acks in their list, because popping them for a handle
        // that just refused a write would lose them.
        walked = false;
        break;
      }
      sent_bytes += r;
      ++sent_packets;
      if (seg->xmit >= kcp->dead_link) KLOG(kcp, LOGLEV_ERROR, "deadlink");
    }
  }
  if (walked) _ikcp_write_tm_udp_ack(kcp, handle, kind, 0);

  if (fast) {
    // Unsigned subtraction keeps the count right when the sequence numbers wrap. With 20 in flight
    // and a threshold of 2, ssthresh becomes 10 and cwnd 12.
    uint32_t inflight = kb->snd_nxt - kb->snd_una;
    kcp->ssthresh = inflight / 2 < 2 ? 2 : inflight / 2;
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * (uint32_t)kb->mss;
  }
  // This must follow the fast case, so that a timeout in the same flush wins and cwnd drops to 1.
  // It halves the window used for this flush, with a floor of 2.
  if (lost) {
    kcp->ssthresh = w / 2 < 2 ? 2 : w / 2;
    kcp->cwnd = 1;
    kcp->incr = (uint32_t)kb->mss;
  }
  if (kcp->cwnd == 0) {
    kcp->cwnd = 1;
    kcp->incr = (uint32_t)kb->mss;
  }
  if (kcp->cwnd != old_cwnd) TPLOG(LOGLEV_INFO, "kcpwnd changed from %d -> %d", (int)old_cwnd, (int)kcp->cwnd);

  // The pause paces the flushes that writability triggers.
  ikcp_env_writevt_unfollow(kcp->coctx, kind, handle, (int)kcp->ssthresh);
  KLOG(kcp, LOGLEV_TRACE, "end snd_packets %d snd_bytes %d ssthresh %d cwnd %d sent %d %s", sent_packets,
       sent_bytes, (int)kcp->ssthresh, (int)kcp->cwnd, sent_bytes, kbuf_string(kb, IKCP_SNDBUF_ID));
  if (++kcp->flush_count % 100000 == 0) {
    KLOG(kcp, LOGLEV_INFO, "kcp new_snd %u rto_snd %u fastack_snd %u ssthresh %d", kcp->new_snd, kcp->rto_snd,
         kcp->fastack_snd, (int)kcp->ssthresh);
    // Resetting the counters makes each log line cover only the flushes since the previous one.
    kcp->new_snd = kcp->rto_snd = kcp->fastack_snd = 0;
  }
  // Probes, first transmissions and resends are counted; acks are not, as they are sent without a
  // byte counter.
  return sent_bytes;
}

}  // extern "C"
