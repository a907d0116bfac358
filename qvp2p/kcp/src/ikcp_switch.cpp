// Tunnel switching by epochs, detect packets and command packets.
//
// Only the caller chooses the data tunnel: a 104 with a new epoch on the
// target tunnel, the callee's 105, the caller's confirming 105. Switch
// segments are written directly on the target tunnel; a lost one is repeated
// at the transport's entries (there is no timer of its own).
#include <cstring>

#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kbuf_internal.h"

using namespace ikcp_detail;

namespace {

bool is_caller(const ikcp_t *kcp) { return tm_role(kcp->coctx) == 0; }

void set_tmstat(ikcp_t *kcp, int tm, int kind) {
  kbuf_t *kb = kcp->kbuf;
  if (kb->tmstat == tm) return;
  KLOG(kcp, LOGLEV_WARN, "[%s] tmstat changed %s -> %s epoch %u", tt_name(kind), tmstat_string(kb->tmstat),
       tmstat_string(tm), kb->tun_switch->epoch);
  kb->tmstat = (uint8_t)tm;
}

void set_data_tunnel(ikcp_t *kcp, int kind) {
  kbuf_t *kb = kcp->kbuf;
  if (kb->data_tunnel == (uint32_t)kind) return;
  TPLOG(LOGLEV_WARN, "tunnel changed %s -> %s epoch %u", tt_name((int)kb->data_tunnel), tt_name(kind),
        kb->tun_switch->epoch);
  kb->data_tunnel = (uint32_t)kind;
}

// First connected kind in the caller's order, skipping `except`.
int best_connected(ikcp_t *kcp, int except) {
  for (int i = 0; i < 4; ++i) {
    int k = g_tunnel_priority[i];
    if (k < 0 || k >= IKCP_TUNNEL_NUM || k == except) continue;
    if (tm_hnd(k, kcp->coctx)) return k;
  }
  return -1;
}

// A TCP stream that the head segment went out on only in part cannot take a
// segment written beside the queue: it would land inside that segment. The
// queue is written only on the tunnel of the agreed period, and a half
// written head is started again when that stream ends, so the stream in
// question is always the live one of `ok_tunnel`: a new connection of the
// same kind, or another tunnel that a switch is moving to, starts clean.
bool stream_mid_segment(ikcp_t *kcp, int kind) {
  kbuf_t *kb = kcp->kbuf;
  if (!istcp_tunnel(kind) || kcp->ok_tunnel != kind) return false;
  kcpseg_t *head = kbuf_sv2p_peek_seg(kb);
  return head && head->off > 0;
}

void fill_head(const kbuf_t *kb, kcpseg_t *s, int cmd, uint32_t sn, uint32_t una, uint32_t len) {
  *s = kcpseg_t{};
  s->conv = kb->conv;
  s->cmd = (uint8_t)cmd;
  s->wnd = kbuf_wnd_unused(kb);
  s->ts = now32();
  s->sn = sn;
  s->una = una;
  s->len = len;
}

// Writes one segment (header and payload) directly on the tunnel handle.
int write_direct(ikcp_t *kcp, int kind, void *handle, const kcpseg_t *s, const uint8_t *payload) {
  uint8_t head[IKCP_HEAD_LEN];
  encode_seg_head(head, s);
  struct iovec iov[2] = {{head, IKCP_HEAD_LEN}, {const_cast<uint8_t *>(payload), s->len}};
  int cnt = s->len > 0 ? 2 : 1;
  int total = IKCP_HEAD_LEN + (int)s->len;
  int r = tm_writev(kcp->coctx, kind, handle, iov, cnt, total);
  // A stream handle must take a segment written beside the queue whole;
  // a part of one leaves the peer's parser out of step.
  if (r > 0 && r < total && istcp_tunnel(kind))
    KLOG(kcp, LOGLEV_ERROR, "%s partial direct write %d of %d cmd %d", tt_name(kind), r, total, (int)s->cmd);
  return r;
}

void start_switch(ikcp_t *kcp, int kind) {
  kbuf_t *kb = kcp->kbuf;
  kb->tun_switch->epoch++;
  kb->switch_latency = -1;
  kb->switch_start = now_ms();
  kcp->confirm_left = 0;
  ikcp_send_tunnel_change(kcp, kind, IKCP_CMD_SWITCH_REQ);
  set_data_tunnel(kcp, kind);
  set_tmstat(kcp, TMSTAT_WAITRSP, kind);
}

}  // namespace

extern "C" {

void ikcp_tunnel_connected(ikcp_t *kcp, int kind) {
  if (!kcp || kind < 0 || kind >= IKCP_TUNNEL_NUM) return;
  kbuf_t *kb = kcp->kbuf;
  // The silence rule of the UDP reader counts from the connect.
  if (!istcp_tunnel(kind)) kb->tun_switch->lastrecv = now_ms();
  KLOG(kcp, LOGLEV_WARN, "tt now %s new %s", tt_name((int)kb->data_tunnel), tt_name(kind));
  if (!is_caller(kcp)) return;
  int best = best_connected(kcp, -1);
  if (best >= 0 && (uint32_t)best != kb->data_tunnel) {
    set_tmstat(kcp, TMSTAT_INIT, best);
    ikcp_tunnel_change(kcp, best);
  }
  ikcp_write_tm(kcp, kind);
}

void ikcp_tunnel_disconnect(ikcp_t *kcp, int kind) {
  if (!kcp || kind < 0 || kind >= IKCP_TUNNEL_NUM) return;
  kbuf_t *kb = kcp->kbuf;
  KLOG(kcp, LOGLEV_WARN, "tt now %s disconnect %s", tt_name((int)kb->data_tunnel), tt_name(kind));
  if (istcp_tunnel(kind)) {
    // A later connection of this kind is a new stream: the unparsed tail of
    // the old one would swallow its framing. Parsed bytes of held segments
    // stay where they are.
    rbuf_t *rb = kb->rings[kind];
    if (rb->parse && rbuf_readable_area(rb, rb->parse)) rbuf_write_backward(rb, rb->parse);
    rb->broken = 0;
    // The same holds for what this side wrote: a segment that went out in
    // part on the lost stream goes out whole on the next one. Left half
    // written, it would hold back the switch segments the next connection
    // of this kind needs, and no switch would ever complete there.
    if (kcp->ok_tunnel == kind) kbuf_sv2p_stream_ended(kb);
  }
  bool caller = is_caller(kcp);
  if (!caller && kb->data_tunnel == (uint32_t)kind) {
    set_tmstat(kcp, TMSTAT_WAITREQ, kind);
    return;
  }
  int best = best_connected(kcp, kind);
  if (best >= 0) ikcp_tunnel_change(kcp, best);
  if (kb->data_tunnel == (uint32_t)kind) {
    set_data_tunnel(kcp, TUNNEL_NPANY);
    // A caller that lost the tunnel of a switch under way would otherwise
    // wait for a response nobody sends.
    if (caller && kb->tmstat == TMSTAT_WAITRSP) set_tmstat(kcp, TMSTAT_INIT, kind);
  }
}

void ikcp_tunnel_change(ikcp_t *kcp, int kind) {
  kbuf_t *kb = kcp->kbuf;
  if (kb->data_tunnel == (uint32_t)kind) return;
  if (kb->data_tunnel == TUNNEL_NPANY) {
    KLOG(kcp, LOGLEV_WARN, "init %s", tt_name(kind));
    kb->data_tunnel = (uint32_t)kind;
  }
  KLOG(kcp, LOGLEV_WARN, "tmstat %s tunnel %s -> %s", tmstat_string(kb->tmstat), tt_name((int)kb->data_tunnel),
       tt_name(kind));
  if (is_caller(kcp))
    _ikcp_tunnel_change_caller(kcp, kind);
  else
    _ikcp_tunnel_change_callee(kcp, kind);
}

void _ikcp_tunnel_change_caller(ikcp_t *kcp, int kind) {
  kbuf_t *kb = kcp->kbuf;
  switch (kb->tmstat) {
    case TMSTAT_INIT:
    case TMSTAT_OK:
    case TMSTAT_WAITRSP:
      // Also mid-switch: a 105 on the next tunnel would never be confirmed,
      // so a new epoch starts there.
      start_switch(kcp, kind);
      break;
    default:
      break;
  }
}

void _ikcp_tunnel_change_callee(ikcp_t *kcp, int kind) {
  (void)kcp;
  (void)kind;  // the callee follows the segments it receives
}

int ikcp_send_tunnel_change(ikcp_t *kcp, int kind, int cmd) {
  kbuf_t *kb = kcp->kbuf;
  void *hnd = tm_hnd(kind, kcp->coctx);
  kb->tun_switch->lastsend = now_ms();
  if (!hnd) {
    KLOG(kcp, LOGLEV_ERROR, "cmd %d hnd null", cmd);
    return 0;
  }
  if (stream_mid_segment(kcp, kind)) {
    KLOG(kcp, LOGLEV_DEBUG, "cmd %d waits for a segment boundary on %s", cmd, tt_name(kind));
    return 0;
  }
  kcpseg_t s;
  fill_head(kb, &s, cmd, kb->tun_switch->epoch, kb->rcv_qnxt, 0);
  int r = write_direct(kcp, kind, hnd, &s, nullptr);
  if (r == 0) {
    KLOG(kcp, LOGLEV_WARN, "%s closed %s %s", tt_name(kind), segment_abbr(&s), kbuf_string(kb, kind));
    return IKCP_ERR_READ;
  }
  KLOG(kcp, LOGLEV_WARN, "%s %s sent %d now %llu seg %s %s", tt_name(kind), tmstat_string(kb->tmstat), r,
       (unsigned long long)now_ms(), segment_abbr(&s), kbuf_string(kb, kind));
  return r;
}

void ikcp_switch_retry(ikcp_t *kcp) {
  kbuf_t *kb = kcp->kbuf;
  if (kb->data_tunnel == TUNNEL_NPANY || !is_caller(kcp)) return;
  if (now_ms() - kb->tun_switch->lastsend < IKCP_SWITCH_RETRY_MS) return;
  if (kb->tmstat == TMSTAT_WAITRSP) {
    KLOG(kcp, LOGLEV_WARN, "resend switch req epoch %u", kb->tun_switch->epoch);
    ikcp_send_tunnel_change(kcp, (int)kb->data_tunnel, IKCP_CMD_SWITCH_REQ);
  } else if (kb->tmstat == TMSTAT_OK && kcp->confirm_left > 0) {
    kcp->confirm_left--;
    KLOG(kcp, LOGLEV_WARN, "resend switch resp epoch %u left %d", kb->tun_switch->epoch, (int)kcp->confirm_left);
    ikcp_send_tunnel_change(kcp, (int)kb->data_tunnel, IKCP_CMD_SWITCH_RESP);
  }
}

void ikcp_on_switch_req(ikcp_t *kcp, kcpseg_t *seg, int kind) {
  kbuf_t *kb = kcp->kbuf;
  tun_switch_t *sw = kb->tun_switch;
  KLOG(kcp, LOGLEV_WARN, "tt %s -> %s tmstat %s recv switch epoch %u %s %s", tt_name((int)kb->data_tunnel),
       tt_name(kind), tmstat_string(kb->tmstat), sw->epoch, segment_abbr(seg), kbuf_string(kb, kind));
  // Only a caller sends 104; one reaching the caller is reflected or forged.
  if (is_caller(kcp)) return;
  if (seq_diff(seg->sn, sw->epoch) < 0) return;
  if (kb->tmstat == TMSTAT_OK && seg->sn == sw->epoch && kb->data_tunnel == (uint32_t)kind) {
    // A repeat of a switch already taken: answer again, stay agreed.
    ikcp_send_tunnel_change(kcp, kind, IKCP_CMD_SWITCH_RESP);
    return;
  }
  if (seg->sn != sw->epoch) {
    KLOG(kcp, LOGLEV_WARN, "tt %s -> %s tmstat %s epoch changed %u -> %u", tt_name((int)kb->data_tunnel),
         tt_name(kind), tmstat_string(kb->tmstat), sw->epoch, seg->sn);
    sw->epoch = seg->sn;
  }
  ikcp_send_tunnel_change(kcp, kind, IKCP_CMD_SWITCH_RESP);
  set_data_tunnel(kcp, kind);
  set_tmstat(kcp, TMSTAT_WAITRSP, kind);
}

void ikcp_on_switch_resp(ikcp_t *kcp, kcpseg_t *seg, int kind) {
  kbuf_t *kb = kcp->kbuf;
  tun_switch_t *sw = kb->tun_switch;
  KLOG(kcp, LOGLEV_WARN, "tt %s -> %s tmstat %s recv switch epoch %u %s %s", tt_name((int)kb->data_tunnel),
       tt_name(kind), tmstat_string(kb->tmstat), sw->epoch, segment_abbr(seg), kbuf_string(kb, kind));
  bool caller = is_caller(kcp);
  if (caller) {
    if (seg->sn != sw->epoch) return;
    if (kb->switch_latency < 0) kb->switch_latency = (int32_t)(now_ms() - kb->switch_start);
    ikcp_send_tunnel_change(kcp, kind, IKCP_CMD_SWITCH_RESP);
  } else {
    if (seq_diff(seg->sn, sw->epoch) < 0) return;
    if (seg->sn != sw->epoch) sw->epoch = seg->sn;
  }
  if (sw->rmtts == 0 && sw->locts == 0) {
    sw->rmtts = seg->ts;
    sw->locts = now32();
    KLOG(kcp, LOGLEV_WARN, "ts check rmtts %u locts %u", sw->rmtts, sw->locts);
  }
  set_data_tunnel(kcp, kind);
  if (kb->tmstat != TMSTAT_OK) {
    set_tmstat(kcp, TMSTAT_OK, kind);
    kb->tun_changed = 1;
    // Until the callee's own traffic shows up on this tunnel, the
    // confirmation may have been lost: it is repeated a few times.
    if (caller) kcp->confirm_left = IKCP_CONFIRM_REPEATS;
  } else if (!kb->tun_changed) {
    // A change still to be completed by the reader keeps the tunnel it
    // moves away from.
    kcp->ok_tunnel = (uint8_t)kind;
  }
}

// ---- detect packets ------------------------------------------------------------

int ikcp_send_detect_pkg(ikcp_t *kcp, int kind, int cmd, int cnt) {
  if (!kcp || kind < 0 || kind >= IKCP_TUNNEL_NUM) return IKCP_ERR_NOT_READY;
  kbuf_t *kb = kcp->kbuf;
  ikcp_switch_retry(kcp);
  if (kb->data_tunnel == TUNNEL_NPANY || ((uint32_t)kind == kb->data_tunnel && kb->tmstat != TMSTAT_OK)) {
    KLOG(kcp, LOGLEV_WARN, "tmstat %s tt %s", tmstat_string(kb->tmstat), tt_name(kind));
    return IKCP_ERR_NOT_READY;
  }
  void *hnd = tm_hnd(kind, kcp->coctx);
  uint8_t body[2] = {(uint8_t)kind, (uint8_t)cnt};
  int r = 0;
  if (!istcp_tunnel(kind)) {
    if (!hnd) {
      KLOG(kcp, LOGLEV_WARN, "cnt %d", cnt);
      return 0;
    }
    kcpseg_t s;
    fill_head(kb, &s, cmd, 0, kb->rcv_nxt, 2);
    r = write_direct(kcp, kind, hnd, &s, body);
  } else if (!hnd) {
    KLOG(kcp, LOGLEV_WARN, "cnt %d hnd null", cnt);
    return 0;
  } else if ((uint32_t)kind != kb->data_tunnel) {
    kcpseg_t s;
    fill_head(kb, &s, cmd, 0, kb->rcv_nxt, 2);
    r = write_direct(kcp, kind, hnd, &s, body);
    if (r > 0 && r != IKCP_DETECT_LEN)
      KLOG(kcp, LOGLEV_WARN, "cnt %d tt %s dataTT %s sent %d", cnt, tt_name(kind), tt_name((int)kb->data_tunnel), r);
  } else {
    // On the TCP data tunnel the probe joins the stream, and only when it
    // goes out at once.
    if (kb->que > 0 || kbuf_writeable_mtu_num(kb, kb->sndbuf_ring) < 1) return 0;
    kcpseg_t *seg = kbuf_alloc_cmdseg(kb, 2, cmd, kind, 0);
    if (!seg) {
      KLOG(kcp, LOGLEV_INFO, "cnt %d seg null", cnt);
      return 0;
    }
    std::memcpy(seg->data, body, 2);
    int offered = 0;
    r = _ikcp_write_tm_tcp(kcp, hnd, kind, &offered, 1);
  }
  KLOG(kcp, LOGLEV_INFO, "sent %d tt %s cnt %d cmd %d %s", r, tt_name(kind), cnt, cmd, kbuf_string(kb, kind));
  return r;
}

// ---- command packets -----------------------------------------------------------

int ikcp_send_cmd_pkg(ikcp_t *kcp, int cmd, int dlen, const uint8_t *data) {
  if (!kcp) return IKCP_ERR_NOT_READY;
  kbuf_t *kb = kcp->kbuf;
  if (kb->tmstat != TMSTAT_OK || kb->data_tunnel == TUNNEL_NPANY) {
    KLOG(kcp, LOGLEV_WARN, "tmstat %s tt %s", tmstat_string(kb->tmstat), tt_name((int)kb->data_tunnel));
    return IKCP_ERR_NOT_READY;
  }
  int kind = (int)kb->data_tunnel;
  void *hnd = tm_hnd(kind, kcp->coctx);
  int r = 0;
  if (dlen < 0 || (dlen > 0 && !data) || cmd == IKCP_CMD_PUSH) {
    KLOG(kcp, LOGLEV_ERROR, "invalid dlen %d", dlen);
    return 0;
  }
  if (!istcp_tunnel(kind)) {
    if (!hnd) {
      KLOG(kcp, LOGLEV_WARN, "dlen %d", dlen);
      return 0;
    }
    if (dlen >= kb->mss) {
      KLOG(kcp, LOGLEV_ERROR, "invalid dlen %d", dlen);
      return 0;
    }
    kcpseg_t s;
    fill_head(kb, &s, cmd, 0, kb->rcv_nxt, (uint32_t)dlen);
    r = write_direct(kcp, kind, hnd, &s, data);
  } else {
    if (!hnd) {
      KLOG(kcp, LOGLEV_WARN, "dlen %d hnd null", dlen);
      return 0;
    }
    kcpseg_t *seg = kbuf_alloc_cmdseg(kb, dlen, cmd, kind, 0);
    if (!seg) {
      KLOG(kcp, LOGLEV_INFO, "dlen %d seg null", dlen);
      return 0;
    }
    if (dlen > 0) std::memcpy(seg->data, data, (size_t)dlen);
    int offered = 0;
    r = _ikcp_write_tm_tcp(kcp, hnd, kind, &offered, 1);
  }
  KLOG(kcp, LOGLEV_INFO, "sent %d tt %s dlen %d cmd %d %s", r, tt_name(kind), dlen, cmd, kbuf_string(kb, kind));
  return r;
}

}  // extern "C"
