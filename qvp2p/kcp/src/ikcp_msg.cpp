// Message intake from services and users, the flush to the data tunnel, and
// delivery of reassembled messages to the session core.
#include <cstring>

#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kbuf_internal.h"

using namespace ikcp_detail;

namespace {

bool protects(const kbuf_t *kb) { return kb->klen > 0 && (kb->mode == 1 || kb->mode == 2); }

// Blocks a body of dlen bytes needs behind a header of hlen bytes.
int blocks_needed(const kbuf_t *kb, int hlen, int dlen) {
  int cap0 = ikcp_block_capacity(kb, kb->mss - hlen);
  int cap = ikcp_block_capacity(kb, kb->mss);
  if (dlen <= cap0 || cap <= 0) return 1;
  return 1 + (dlen - cap0 + cap - 1) / cap;
}

// Fills the plaintext areas behind the header: the first slot after hlen
// bytes, the others whole.
int body_areas(const struct iovec *slots, int n, int hlen, struct iovec *body) {
  for (int i = 0; i < n; ++i) {
    body[i] = slots[i];
    if (i == 0) {
      body[0].iov_base = static_cast<uint8_t *>(slots[0].iov_base) + hlen;
      body[0].iov_len = slots[0].iov_len - (size_t)hlen;
    }
  }
  return n;
}

// Turns the body areas as finally sized back into slot lengths, for the
// blocks that hold bytes; returns the number of slots used.
int slots_from_body(struct iovec *slots, const struct iovec *body, int n, int hlen, int body_total) {
  int used = 0;
  int left = body_total;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && left <= 0) break;
    int l = (int)body[i].iov_len;
    if (l > left) l = left;
    slots[i].iov_len = (size_t)(l + (i == 0 ? hlen : 0));
    left -= l;
    ++used;
  }
  return used;
}

int flush_data(ikcp_t *kcp) { return ikcp_write_tm(kcp, TUNNEL_NPANY); }

// Remembers the service channel of a message that reached the services.
void note_channel(kbuf_t *kb, const mchan_t &mc) {
  if (MCHAN_KIND(mc.flags) != MCHAN_SVB) return;
  for (int i = 0; i < kb->chan_cnt; ++i)
    if (chanukmapsrv_eq(&kb->chans[i], &mc)) return;
  kb->chans[kb->chan_pos] = mc;
  kb->chan_pos = (uint8_t)((kb->chan_pos + 1) % KBUF_CHANS_KEPT);
  if (kb->chan_cnt < KBUF_CHANS_KEPT) kb->chan_cnt++;
}

// Queues a Close of the channel to the peer, bypassing the window as every
// close does.
// The Close that ends channel `mc` with QVP_ERR_SVC_BROKEN.
mchan_t broken_close(mchan_t mc) {
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodClose);
  mc.err = (uint32_t)QVP_ERR_SVC_BROKEN;
  return mc;
}

int queue_close(ikcp_t *kcp, const mchan_t &mc) {
  return ikcp_sv2p_msg(kcp, &mc, nullptr, nullptr, 0);
}

}  // namespace

extern "C" {

int ikcp_sv2p_msg(ikcp_t *kcp, const mchan_t *mc, void *svc_handle, const uint8_t *data, int dlen) {
  if (!kcp || !mc) return IKCP_ERR_AGAIN;
  kbuf_t *kb = kcp->kbuf;
  if (kb->tmstat != TMSTAT_OK) {
    KLOG(kcp, LOGLEV_WARN, "tmstat %s mc %s", tmstat_string(kb->tmstat), mchan_string(mc));
    return IKCP_ERR_AGAIN;
  }
  int kind = MCHAN_KIND(mc->flags);
  int method = MCHAN_METHOD(mc->flags);
  bool open_close = kind == MCHAN_SVB && (method == SVBMethodOpen || method == SVBMethodClose);
  bool whole = kind == MCHAN_DIRECT || kind == MCHAN_META;
  if (kind == MCHAN_INIT) {
    KLOG(kcp, LOGLEV_WARN, "tmstat %s bad msgClass mc %s", tmstat_string(kb->tmstat), mchan_string(mc));
    return 0;
  }
  if (whole && (dlen < 0 || (dlen > 0 && !data))) return IKCP_ERR_AGAIN;
  uint8_t head[IKCP_MCHAN_MAXLEN + 3];
  int hlen = mchan_encode_head(head, mc);
  bool aes = protects(kb) && !open_close;
  if (aes && kb->mode == 2) {
    int need = whole ? blocks_needed(kb, hlen, dlen) : 1;
    if (kcp->gcm_blocks + (uint64_t)need > IKCP_GCM_BLOCK_LIMIT) {
      // Random 96-bit ivs are safe for 2^32 blocks per key; a new session
      // brings a new key.
      if (!kcp->gcm_spent_logged) KLOG(kcp, LOGLEV_ERROR, "gcm key used up after %llu blocks",
                                       (unsigned long long)kcp->gcm_blocks);
      kcp->gcm_spent_logged = 1;
      return IKCP_ERR_NOT_READY;
    }
  }

  int want = (int)(kcp->cwnd < 1 ? 1 : kcp->cwnd);
  if (open_close) want = 1;
  if (whole) {
    // After a loss cwnd is 1; a message that needs more blocks must still
    // pass, or with nothing else in flight it never would.
    int need = blocks_needed(kb, hlen, dlen);
    if (need > want) want = need;
  }
  if (want > IKCP_MSG_MAX_SEGS) want = IKCP_MSG_MAX_SEGS;
  struct iovec *slots = nullptr;
  int n = kbuf_sv2p_alloc(kb, &slots, want, open_close ? 1 : 0);
  if (n == 0) {
    KLOG(kcp, LOGLEV_DEBUG, "%s tunbuf sndfull mc %s %s", tt_name((int)kb->data_tunnel), mchan_string(mc),
         kbuf_string(kb, IKCP_SNDBUF_ID));
    flush_data(kcp);
    return IKCP_ERR_AGAIN;
  }
  std::memcpy(slots[0].iov_base, head, (size_t)hlen);

  struct iovec body[IKCP_MSG_MAX_SEGS];
  size_t saved[IKCP_MSG_MAX_SEGS];
  int result = 0;
  int body_total = 0;
  int used = 1;
  if (open_close) {
    slots[0].iov_len = (size_t)hlen;
  } else {
    body_areas(slots, n, hlen, body);
    if (aes) _ikcp_encode_iov_prepare(kcp, body, saved, n);
    int64_t room = iovec_len(body, n);
    int plain = 0;
    if (whole) {
      if (room < dlen) {
        kb->sv2p_slots = 0;
        return IKCP_ERR_AGAIN;
      }
      if (dlen > 0) iovec_write(body, n, 0, data, dlen);
      KLOG(kcp, LOGLEV_TRACE, "iov: %s", iovec_detail_desc(body, n));
      plain = dlen;
    } else {
      int r;
      {
        cb_guard g(kcp);
        r = svm_readv(kcp->coctx, mc, svc_handle, body, n);
      }
      if (r == 0) {
        kb->sv2p_slots = 0;
        return IKCP_ERR_READ;
      }
      if (r < 0) {
        kb->sv2p_slots = 0;
        KLOG(kcp, LOGLEV_DEBUG, "%s egain ret %d", tt_name((int)kb->data_tunnel), r);
        return r;
      }
      if (r > room) r = (int)room;  // never more than was offered
      plain = r;
    }
    result = plain;
    body_total = plain;
    if (aes) {
      int enc = _ikcp_encode_iov_do(kcp, body, saved, n, plain);
      if (enc < 0) {
        kb->sv2p_slots = 0;
        return enc;
      }
      body_total = enc;
    }
    used = slots_from_body(slots, body, n, hlen, body_total);
  }
  int count = 0;
  int total = hlen + body_total;
  kb->sv2p_slots = used;
  kcpseg_t *first = kbuf_writed_sv2p(kb, slots, total, &count);
  if (!first) {
    KLOG(kcp, LOGLEV_ERROR, "commit failed mc %s total %d", mchan_string(mc), total);
    return IKCP_ERR_AGAIN;
  }
  KLOG(kcp, LOGLEV_TRACE, "mclen %d writeIovcnt %d bytes %d snd_una/sndnxt %u/%u", hlen, count, total, kb->snd_una,
       kb->snd_nxt);
  int sent = flush_data(kcp);
  KLOG(kcp, LOGLEV_DEBUG, "sent %d readed %d enclen %d", sent, result, body_total);
  return result;
}

int ikcp_write_tm(ikcp_t *kcp, int kind) {
  if (!kcp) return 0;
  kbuf_t *kb = kcp->kbuf;
  if (kb->stream_broken) {
    KLOG(kcp, LOGLEV_DEBUG, "stream broken, write refused");
    return IKCP_ERR_READ;
  }
  ikcp_switch_retry(kcp);
  if (kb->data_tunnel == TUNNEL_NPANY) {
    KLOG(kcp, LOGLEV_WARN, "Tunnels NotOK");
    return 0;
  }
  if (kind != TUNNEL_NPANY && (uint32_t)kind != kb->data_tunnel) {
    if (kind >= 0 && kind < IKCP_TUNNEL_NUM)
      ikcp_env_writevt_unfollow(kcp->coctx, kind, tm_hnd(kind, kcp->coctx), -1);
    KLOG(kcp, LOGLEV_WARN, "unfollow writev tt %s , kb->tt %s", tt_name(kind), tt_name((int)kb->data_tunnel));
    return 0;
  }
  int dt = (int)kb->data_tunnel;
  void *hnd = tm_hnd(dt, kcp->coctx);
  if (!hnd) {
    KLOG(kcp, LOGLEV_WARN, "Tunnels NotOK");
    return 0;
  }
  if (!istcp_tunnel(dt)) return _ikcp_write_tm_udp(kcp, hnd, dt);

  int r = 0, offered = 0, written = 0;
  for (;;) {
    r = _ikcp_write_tm_tcp(kcp, hnd, dt, &offered, 0);
    if (r <= 0) break;
    written += r;
    if (r < offered) {
      // The tunnel took part of it: wait for the next writable event.
      break;
    }
  }
  if (r != IKCP_ERR_READ && r != IKCP_ERR_AGAIN) {
    if (r < 0 || r < offered || kb->que > 0) {
      KLOG(kcp, LOGLEV_TRACE, "%s sndqlen %d tt %s", tt_name(dt), kb->que, tt_name(dt));
      int pause = ikcp_env_leak_estimate(kcp->coctx, 8 * kb->mtu);
      ikcp_env_writevt_unfollow(kcp->coctx, dt, hnd, pause > 0 ? pause : 1);
    } else {
      ikcp_env_writevt_unfollow(kcp->coctx, dt, hnd, -1);
    }
  }
  KLOG(kcp, LOGLEV_DEBUG, "%s ret %d writed %d", tt_name(dt), r, written);
  // Bytes written in this call; otherwise why nothing was.
  return written > 0 && r != IKCP_ERR_READ ? written : r;
}

int ikcp_p2sv_dispatch_once(ikcp_t *kcp, int *done) {
  kbuf_t *kb = kcp->kbuf;
  if (done) *done = 0;
  struct iovec *iov = nullptr;
  mchan_t mc{};
  kcpseg_t **segs = nullptr;
  int n = kbuf_p2sv_peek(kb, &iov, &mc, &segs);
  if (n <= 0 || !segs || !segs[0]) return IKCP_ERR_AGAIN;
  int kind = MCHAN_KIND(mc.flags);
  int method = MCHAN_METHOD(mc.flags);
  bool whole = kind == MCHAN_DIRECT || kind == MCHAN_META;

  // A segment of an unprotected session that had no valid channel header
  // never reaches a channel as bytes. (A protected segment that fails its
  // verification never enters the queue.)
  int fail_at = -1;
  int64_t before = 0;
  for (int i = 0; segs[i]; ++i) {
    if (segs[i]->dec_fail) {
      fail_at = i;
      break;
    }
    before += (int)segs[i]->ulen - (int)segs[i]->off;
  }
  if (fail_at >= 0 && (whole || kind != MCHAN_SVB || method != SVBMethodData)) {
    int64_t all = 0;
    for (int i = 0; segs[i]; ++i) all += (int)segs[i]->ulen - (int)segs[i]->off;
    KLOG(kcp, LOGLEV_ERROR, "drop failed message %s len %lld", mchan_string(&mc), (long long)all);
    kbuf_p2sv_readed_bytes(kb, (int)all, &mc);
    if (done) *done = 1;
    return 0;
  }
  if (fail_at == 0) {
    // Service data that failed: the channel is closed on both sides with
    // QVP_ERR_SVC_BROKEN in place of a silent hole in its stream. The
    // record is consumed only once both Closes are out.
    mchan_t cl = broken_close(mc);
    if (!g_p2sv_handler) return IKCP_ERR_AGAIN;
    int q = queue_close(kcp, cl);
    if (q < 0) {
      KLOG(kcp, LOGLEV_WARN, "close of broken channel waits %d %s", q, mchan_string(&mc));
      return IKCP_ERR_AGAIN;
    }
    struct iovec none = {iov[0].iov_base, 0};
    {
      cb_guard g(kcp);
      g_p2sv_handler(kcp->coctx, &cl, &none, 1, 0);
    }
    note_channel(kb, cl);
    KLOG(kcp, LOGLEV_ERROR, "channel closed after decryption failure %s", mchan_string(&mc));
    kbuf_p2sv_readed_bytes(kb, 0, &mc);
    if (done) *done = 1;
    return 0;
  }
  int64_t len64 = iovec_len(iov, n);
  if (fail_at > 0 && len64 > before) {
    // Deliver what precedes the failed segment first.
    len64 = before;
    int64_t acc = 0;
    int k = 0;
    while (k < n && acc < len64) acc += (int64_t)iov[k++].iov_len;
    n = k > 0 ? k : 1;
  }
  int len = (int)len64;
  if (!g_p2sv_handler) return IKCP_ERR_AGAIN;
  KLOG(kcp, LOGLEV_TRACE, "rcv iovcnt %d bytes %d mc %s", n, len, mchan_string(&mc));
  int r;
  {
    cb_guard g(kcp);
    r = g_p2sv_handler(kcp->coctx, &mc, iov, n, len);
  }
  // The handler's word is trusted only within what it was offered.
  if (r < 0) r = 0;
  if (r > len) r = len;
  if (kind != MCHAN_DIRECT || r > 0) {
    if (r > 0 || len == 0) note_channel(kb, mc);
    kbuf_p2sv_readed_bytes(kb, r, &mc);
    if (done) *done = r == len;
    KLOG(kcp, LOGLEV_TRACE, "writed/totlen %d/%d", r, len);
    return r;
  }
  return 0;
}

void ikcp_close_broken_channels(ikcp_t *kcp) {
  kbuf_t *kb = kcp->kbuf;
  if (!kb->stream_broken || kb->broken_told || !g_p2sv_handler) return;
  kb->broken_told = 1;
  uint8_t nothing = 0;
  struct iovec none = {&nothing, 0};
  // A channel that was closed already gets a second Close, which the
  // services ignore; one whose Close was forged gets its real end.
  while (kb->chan_cnt > 0) {
    mchan_t cl = broken_close(kb->chans[--kb->chan_cnt]);
    KLOG(kcp, LOGLEV_ERROR, "channel closed, stream broken %s", mchan_string(&cl));
    cb_guard g(kcp);
    g_p2sv_handler(kcp->coctx, &cl, &none, 1, 0);
  }
}

int ikcp_p2sv_dispatch(ikcp_t *kcp) {
  if (!kcp) return IKCP_ERR_AGAIN;
  kbuf_t *kb = kcp->kbuf;
  if (kb->stream_broken) {
    // Nothing after a forged message reaches a service as if whole; its
    // channels end with an error instead.
    ikcp_close_broken_channels(kcp);
    KLOG(kcp, LOGLEV_DEBUG, "stream broken, nothing delivered %s", kbuf_string(kb, TUNNEL_NPANY));
    return IKCP_ERR_READ;
  }
  if (kb->tmstat != TMSTAT_OK) {
    KLOG(kcp, LOGLEV_WARN, "tmstat %s", tmstat_string(kb->tmstat));
    return IKCP_ERR_AGAIN;
  }
  uint32_t old = kb->rcv_nxt;
  int r = 0, tot = 0;
  for (;;) {
    int done = 0;
    r = ikcp_p2sv_dispatch_once(kcp, &done);
    if (r > 0) tot += r;
    if (r < 0 || !done) break;
  }
  if (kb->rcv_nxt != old) {
    int dt = (int)kb->data_tunnel;
    if (istcp_tunnel(dt)) {
      if (kb->que == 0) {
        kcpseg_t *seg = kbuf_alloc_cmdseg(kb, 0, IKCP_CMD_WINS, dt, 0);
        if (seg) {
          int w = ikcp_write_tm(kcp, TUNNEL_NPANY);
          KLOG(kcp, LOGLEV_DEBUG, "rcvnxt notify %u -> %u cmdSent %d %s", old, kb->rcv_nxt, w,
               kbuf_string(kb, dt));
          if (w <= 0) r = w;
        } else {
          KLOG(kcp, LOGLEV_DEBUG, "rcvnxt notify %u -> %u fail %s rb %s", old, kb->rcv_nxt, kbuf_string(kb, dt),
               rbuf_desc(kb->sndbuf_ring));
        }
      }
    } else if (dt != TUNNEL_NPANY) {
      void *hnd = tm_hnd(dt, kcp->coctx);
      if (hnd) _ikcp_write_tm_udp_ack(kcp, hnd, dt, 1);
    }
  }
  KLOG(kcp, LOGLEV_DEBUG, "sent %d tot %d", r, tot);
  return r;
}

}  // extern "C"
