// Segment store: creation, send side, pending acknowledgements, staleness test
// and the reset at a change of data tunnel.
#include <climits>
#include <cstdio>
#include <cstring>

#include "ikcp_fmt.h"
#include "kbuf.h"
#include "kbuf_internal.h"
#include "kcp_mem.h"
#include "tp_log.h"

using namespace ikcp_detail;

namespace {

// Marks a record, or the session's data_tunnel, that is not tied to any tunnel.
constexpr uint32_t kNoTunnel = TUNNEL_NPANY;

// A record carries three separate links, so being in a list through one does not disturb the
// others. Each must be initialised before the first list operation or link_alone test on it.
void init_segs(kcpseg_t *arr, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    link_init(&arr[i].node);
    link_init(&arr[i].wait_node);
    link_init(&arr[i].queue_node);
    arr[i].tunnel = kNoTunnel;
  }
}

// Numbers below pool map straight into arr[1]; later ones map into arr[0] modulo pool. With pool
// 520, sn 519 gives arr[1][519], 520 gives arr[0][0] and 1040 gives arr[0][0] again. A record can
// therefore belong to another lap, and a caller that needs an exact match must compare seg->sn
// itself. A negative k works because the addition wraps modulo 2^32.
kcpseg_t *seg_lookup(kcpseg_t *const arr[2], uint32_t pool, uint32_t sn, int32_t k) {
  uint32_t s = sn + (uint32_t)k;
  return s < pool ? &arr[1][s] : &arr[0][s % pool];
}

// Hands out up to n send slots. Data messages are limited by the data window
// and by the in-flight cap; command segments take no sequence number and
// pass both (a window notice must get out even when our own data is stuck).
int alloc_send_slots(kbuf_t *kb, int n, bool ignore_window, bool for_cmd) {
  // The old grant is dropped before any early return, so a failed allocation leaves nothing that
  // kbuf_writed_sv2p could still commit against.
  kb->sv2p_slots = 0;
  if (n < 1) return 0;
  if (n > IKCP_MSG_MAX_SEGS) n = IKCP_MSG_MAX_SEGS;
  // snd_nxt already moves when a message is queued, so this counts segments waiting in snd_queue
  // as well as those sent and unacknowledged.
  int32_t inflight = seq_diff(kb->snd_nxt, kb->snd_una);
  if (inflight < 0) inflight = 0;
  if (!for_cmd) {
    if (!ignore_window) {
      // The tighter of our own send window and the one the peer last announced applies. With
      // snd_wnd 128, rmt_wnd 100 and 98 in flight, cwnd is 2, and a request for 5 slots is cut to
      // 2.
      uint32_t win = kb->snd_wnd < kb->rmt_wnd ? kb->snd_wnd : kb->rmt_wnd;
      int64_t cwnd = (int64_t)win - inflight;
      if (cwnd <= 0) {
        TPLOG(LOGLEV_DEBUG, "%d tunbuf cwnd %d kb %s", (int)kb->conv, (int)cwnd, kbuf_string(kb, IKCP_SNDBUF_ID));
        return 0;
      }
      if (n > cwnd) n = (int)cwnd;
    }
    // Send records are found by sn modulo pool_num: keeping every live sn
    // within pool_num - 1 of snd_una means no live record is ever reused.
    int64_t cap = (int64_t)kb->pool_num - 2 - inflight;
    // This applies even with ignore_window set, because it protects the records and not the peer.
    // In a pool of 40, 37 in flight leave one slot and 38 leave none.
    if (cap <= 0) {
      TPLOG(LOGLEV_DEBUG, "%d tunbuf inflight %d kb %s", (int)kb->conv, (int)inflight,
            kbuf_string(kb, IKCP_SNDBUF_ID));
      return 0;
    }
    if (n > cap) n = (int)cap;
  }
  int m = kbuf_writeable_mtu_num(kb, kb->sndbuf_ring);
  if (m == 0) {
    TPLOG(LOGLEV_DEBUG, "%d tunbuf sndful %s", (int)kb->conv, kbuf_string(kb, IKCP_SNDBUF_ID));
    return 0;
  }
  // The ring writes the slot addresses into kb->snd_iov and may hand out fewer than asked for, so
  // callers must go by the returned count.
  int got = rbuf_alloc_sv2p(kb->sndbuf_ring, kb->snd_iov, n < m ? n : m);
  if (got == 0)
    TPLOG(LOGLEV_DEBUG, "%d buffer full. kb %s %s", (int)kb->conv, kbuf_string(kb, IKCP_SNDBUF_ID),
          rbuf_desc(kb->sndbuf_ring));
  // Remembered so that the following commit cannot use more entries of snd_iov than were granted
  // here.
  kb->sv2p_slots = got;
  return got;
}

// Called just before a segment is offered to the socket, so the timestamp, the cumulative
// acknowledgement and the announced window are current. The header goes into the IKCP_HEAD_LEN
// bytes directly before seg->data, which is why header and payload can leave as one contiguous
// area.
void send_header_fill(kbuf_t *kb, kcpseg_t *seg) {
  seg->ts = now32();
  seg->una = kb->rcv_nxt;
  seg->conv = kb->conv;
  seg->wnd = kbuf_wnd_unused(kb);
  encode_seg_head(seg->data - IKCP_HEAD_LEN, seg);
}

// The caller must have unlinked the record from snd_queue or snd_buf first, since the same node
// link puts it into cmdseg_free. Ring bytes have to be handled before this call too, because
// seg_clear wipes the record.
void cmdseg_release(kbuf_t *kb, kcpseg_t *seg) {
  seg_clear(seg);
  seg->tunnel = kNoTunnel;
  list_push_back(&kb->cmdseg_free, &seg->node);
  kb->cmdqlen++;
}

}  // namespace

extern "C" {

// ---- creation ----------------------------------------------------------------

kbuf_t *kbuf_new(uint32_t conv, ikcp_t *kcp, int wnd, int count, int mtu, int overhead, const uint8_t *key,
                 int klen, int blen) {
  if (wnd < KBUF_WND_MIN || wnd > KBUF_WND_MAX) {
    TPLOG(LOGLEV_ERROR, "%u refused window %d", conv, wnd);
    return nullptr;
  }
  // The lower MTU limit leaves room for the overhead, the longest channel header and at least one
  // byte of payload.
  if (count < 0 || count > KBUF_COUNT_MAX || overhead != IKCP_OVERHEAD || mtu > IKCP_MTU ||
      mtu < overhead + IKCP_MCHAN_MAXLEN + 1) {
    TPLOG(LOGLEV_ERROR, "%u refused count %d mtu %d overhead %d", conv, count, mtu, overhead);
    return nullptr;
  }
  // Zero means no encryption; the others are the AES key sizes in bytes. The check also bounds the
  // copy into the 32-byte kb->key further down.
  if (!(klen == 0 || klen == 16 || klen == 24 || klen == 32) || (klen > 0 && !key)) {
    TPLOG(LOGLEV_ERROR, "%u refused key length %d", conv, klen);
    return nullptr;
  }
  // For example, count 256 and window 128 give 256 + 256 + 8 = 520 records. The limits above keep
  // the largest pool at 4096 + 8192 + 8 = 12296.
  size_t pool = (size_t)count + 2 * (size_t)wnd + 8;
  size_t ring_size = 0;
  // rbuf_new takes the ring size as int32_t and pool_num is uint32_t, so both values must fit
  // before they are cast.
  if (__builtin_mul_overflow(pool, (size_t)mtu, &ring_size) || ring_size > (size_t)INT32_MAX ||
      pool > (size_t)UINT32_MAX / 2) {
    TPLOG(LOGLEV_ERROR, "%u refused pool %zu", conv, pool);
    return nullptr;
  }
  size_t seg_bytes = 0, ack_bytes = 0;
  if (__builtin_mul_overflow(pool, sizeof(kcpseg_t), &seg_bytes) ||
      __builtin_mul_overflow(pool, sizeof(kcpack_t), &ack_bytes))
    return nullptr;

  // Fields not assigned below, such as snd_una, snd_nxt and the queue counters, are later read as
  // they came from the allocator, and the failure path frees pointers that may not have been
  // reached. This function therefore depends on zero-filled memory.
  kbuf_t *kb = static_cast<kbuf_t *>(ikcp_mem_alloc(sizeof(kbuf_t)));
  if (!kb) return nullptr;
  kb->conv = conv;
  kb->kcp = kcp;
  kb->mtu = (int16_t)mtu;
  kb->mss = (int16_t)(mtu - overhead);
  kb->cmdseg_num = KBUF_CMDSEG_NUM;
  kb->data_tunnel = kNoTunnel;
  kb->pack_timeout = KBUF_PACK_TIMEOUT;
  kb->pool_num = (uint32_t)pool;
  link_init(&kb->rcv_wait);
  link_init(&kb->rcv_queue);
  link_init(&kb->ack_list);
  link_init(&kb->cmdseg_free);
  link_init(&kb->snd_queue);
  link_init(&kb->snd_buf);

  // The first failed allocation clears ok, and every later step is then skipped.
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    kb->rcv_segs[i] = static_cast<kcpseg_t *>(ikcp_mem_alloc(seg_bytes));
    ok = kb->rcv_segs[i] != nullptr;
  }
  for (int i = 0; i < 2 && ok; ++i) {
    kb->snd_segs[i] = static_cast<kcpseg_t *>(ikcp_mem_alloc(seg_bytes));
    ok = kb->snd_segs[i] != nullptr;
  }
  if (ok) ok = (kb->cmdsegs = static_cast<kcpseg_t *>(ikcp_mem_alloc(KBUF_CMDSEG_NUM * sizeof(kcpseg_t)))) != nullptr;
  for (int i = 0; i < 2 && ok; ++i) {
    kb->acks[i] = static_cast<kcpack_t *>(ikcp_mem_alloc(ack_bytes));
    ok = kb->acks[i] != nullptr;
  }
  if (ok) ok = (kb->tun_switch = static_cast<tun_switch_t *>(ikcp_mem_alloc(sizeof(tun_switch_t)))) != nullptr;
  for (int i = 0; i < IKCP_TUNNEL_NUM && ok; ++i) {
    kb->rings[i] = rbuf_new((int32_t)ring_size, (uint8_t)i, (int16_t)mtu, (int16_t)overhead);
    ok = kb->rings[i] != nullptr;
  }
  if (ok) {
    kb->sndbuf_ring = rbuf_new((int32_t)ring_size, IKCP_SNDBUF_ID, (int16_t)mtu, (int16_t)overhead);
    ok = kb->sndbuf_ring != nullptr;
  }
  if (!ok) {
    TPLOG(LOGLEV_ERROR, "%u allocation failed", conv);
    // kbuf_free copes with a partly built store and returns null, so this one call releases what
    // was obtained and reports the failure.
    return kbuf_free(kb);
  }

  // Records are touched only once all allocations have succeeded.
  for (int i = 0; i < 2; ++i) {
    init_segs(kb->rcv_segs[i], pool);
    init_segs(kb->snd_segs[i], pool);
    for (size_t j = 0; j < pool; ++j) link_init(&kb->acks[i][j].node);
  }
  init_segs(kb->cmdsegs, KBUF_CMDSEG_NUM);
  for (int i = 0; i < KBUF_CMDSEG_NUM; ++i) list_push_back(&kb->cmdseg_free, &kb->cmdsegs[i].node);
  kb->cmdqlen = KBUF_CMDSEG_NUM;
  kb->rcv_wnd = kb->snd_wnd = (uint32_t)wnd;
  // The peer's window is assumed equal to ours at the start. The cast loses nothing, as wnd is at
  // most 4096.
  kb->rmt_wnd = (uint16_t)wnd;
  if (klen > 0) std::memcpy(kb->key, key, (size_t)klen);
  kb->klen = (uint16_t)klen;
  kb->blen = (uint16_t)blen;
  // A key selects mode 1 (AES-ECB) here; mode 2 is not set at creation.
  kb->mode = klen ? 1 : 0;
  kb->tmstat = TMSTAT_INIT;
  kb->switch_latency = -1;
  tun_switch_init(kb->tun_switch, TUNNEL_NPANY);
  TPLOG(LOGLEV_INFO, "%d seg %p rcvwnd %d num %d klen %d blen %d kb %s", (int)conv, (void *)kb->rcv_segs[1], wnd,
        (int)pool, klen, blen, kbuf_string(kb, TUNNEL_NPANY));
  return kb;
}

// Accepts null and returns null, so a caller can write kb = kbuf_free(kb) and keep no dangling
// pointer. All records and rings go with the store, so segment and acknowledgement pointers
// obtained from it are invalid afterwards.
kbuf_t *kbuf_free(kbuf_t *kb) {
  if (!kb) return nullptr;
  for (int i = 0; i < 2; ++i) {
    ikcp_mem_free(kb->rcv_segs[i]);
    ikcp_mem_free(kb->snd_segs[i]);
    ikcp_mem_free(kb->acks[i]);
  }
  ikcp_mem_free(kb->cmdsegs);
  ikcp_mem_free(kb->tun_switch);
  for (int i = 0; i < IKCP_TUNNEL_NUM; ++i) rbuf_free(kb->rings[i]);
  rbuf_free(kb->sndbuf_ring);
  std::memset(kb->key, 0, sizeof(kb->key));
  ikcp_mem_free(kb);
  return nullptr;
}

// Only logs; ts is left unchanged and may be null.
void tun_switch_init(tun_switch_t *ts, int tunnel) {
  // The epoch and the clock samples outlive a switch; nothing else is kept
  // per data tunnel.
  if (ts) TPLOG(LOGLEV_DEBUG, "tt %s epoch %u", ikcp_ring_name(tunnel), ts->epoch);
}

void kbuf_set_handler(kbuf_t *kb, kbuf_handler_t fn) { kb->handler = fn; }
void kbuf_set_decode_handler(kbuf_t *kb, kbuf_decode_handler_t fn) { kb->decode_handler = fn; }

// ---- lookup -------------------------------------------------------------------

kcpseg_t *KCPBufSegBySn(kbuf_t *kb, uint32_t sn, int32_t k) { return seg_lookup(kb->rcv_segs, kb->pool_num, sn, k); }

kcpseg_t *KBufSndSegBySn(kbuf_t *kb, uint32_t sn, int32_t k) { return seg_lookup(kb->snd_segs, kb->pool_num, sn, k); }

// Unlike the segment lookup, the split is at rcv_wnd and not at pool_num. With a window of 128 and
// a pool of 520, sn 127 gives acks[1][127], 128 gives acks[0][128] and 520 gives acks[0][0]. The
// result may hold another sn, which kbuf_ack_push checks.
kcpack_t *KcpBufAckBySn(kbuf_t *kb, uint32_t sn) {
  return sn < kb->rcv_wnd ? &kb->acks[1][sn] : &kb->acks[0][sn % kb->pool_num];
}

// ---- capacity -----------------------------------------------------------------

int kbuf_writeable_mtu_num(const kbuf_t *kb, const rbuf_t *rb) {
  // One whole MTU and one byte are always held back from the free space. With size 14000, dlen
  // 7000 and mtu 1400, room is 5599 and three slots result, not five.
  int64_t room = (int64_t)rb->size - rb->dlen - rb->mtu - 1;
  int64_t n = room > 0 ? room / rb->mtu : 0;
  if (n > IKCP_MSG_MAX_SEGS) n = IKCP_MSG_MAX_SEGS;
  int64_t recs = (int64_t)kb->pool_num - kb->wqlen;
  if (n > recs) n = recs;
  return n > 0 ? (int)n : 0;
}

int kbuf_p2sv_mtu_num(const kbuf_t *kb, int tunnel) {
  if (tunnel < 0 || tunnel >= IKCP_TUNNEL_NUM) return 0;
  return kbuf_writeable_mtu_num(kb, kb->rings[tunnel]);
}

uint16_t kbuf_wnd_unused(const kbuf_t *kb) {
  // sqlen counts segments in order but not yet wholly delivered, so a slow reader shrinks the
  // window the peer sees, down to 0. With rcv_wnd 128 and sqlen 100 the result is 28.
  if (kb->sqlen < 0 || (uint32_t)kb->sqlen >= kb->rcv_wnd) return 0;
  uint32_t w = kb->rcv_wnd - (uint32_t)kb->sqlen;
  return w > 0xffff ? 0xffff : (uint16_t)w;
}

// ---- send side ----------------------------------------------------------------

int kbuf_sv2p_alloc(kbuf_t *kb, struct iovec **iov, int n, int ignore_window) {
  // The array belongs to kb and is shared with kbuf_alloc_cmdseg and kbuf_sv2p_peek_tcp. Neither
  // may run between this call and the matching kbuf_writed_sv2p, or the slot addresses are
  // overwritten.
  if (iov) *iov = kb->snd_iov;
  return alloc_send_slots(kb, n, ignore_window != 0, false);
}

// Commits one message in two passes: the first checks the pieces and commits their bytes to the
// ring, the second assigns sequence numbers and queues them. snd_nxt moves only in the second
// pass, so a failed message uses up no sequence number and nothing of it is sent.
kcpseg_t *kbuf_writed_sv2p(kbuf_t *kb, const struct iovec *iov, int total, int *count) {
  if (count) *count = 0;
  // A grant is good for one commit; a second call without a new allocation returns null.
  int slots = kb->sv2p_slots;
  kb->sv2p_slots = 0;
  if (!iov || total <= 0 || slots <= 0) return nullptr;
  rbuf_t *rb = kb->sndbuf_ring;
  // The write position before this message, to which a failure rolls the ring back.
  uint8_t *call_start = rb->begin + rb->wpos;
  kcpseg_t *segs[IKCP_MSG_MAX_SEGS];
  int n = 0;
  int acc = 0;
  bool ok = true;
  while (acc < total) {
    // An empty area would add nothing to acc and the loop would never end, so it counts as a
    // failure.
    if (n >= slots || n >= IKCP_MSG_MAX_SEGS || iov[n].iov_len == 0) {
      ok = false;
      break;
    }
    int len = (int)iov[n].iov_len;
    // The last piece may fill only part of its slot: 3000 bytes in slots of 1400 become 1400, 1400
    // and 200.
    if (len > total - acc) len = total - acc;
    kcpseg_t *seg = KBufSndSegBySn(kb, kb->snd_nxt + (uint32_t)n, 0);
    // The record is found by sequence number modulo the pool. If it is not idle, it still serves
    // an older segment and must not be overwritten.
    if (len > kb->mss || seg->state != KSEG_IDLE) {
      ok = false;
      break;
    }
    seg->sn = kb->snd_nxt + (uint32_t)n;
    seg->data = static_cast<uint8_t *>(iov[n].iov_base);
    seg->len = (uint32_t)len;
    seg->pad = 0;
    if (rbuf_writed_sv2p(rb, &iov[n], seg) != 0) {
      ok = false;
      break;
    }
    // Entered before the channel header is decoded, so that a bad header also has this committed
    // segment undone below.
    segs[n++] = seg;
    if (n == 1) {
      seg->mc = mchan_t{};
      // Only the first segment of a message carries the channel header; the others copy the
      // decoded result. A return of 255 means the header could not be decoded.
      int ml = mchan_decode_head(seg->data, len, &seg->mc);
      if (ml == 255) {
        ok = false;
        break;
      }
      seg->mclen = (uint8_t)ml;
    } else {
      seg->mc = segs[0]->mc;
      seg->mclen = segs[0]->mclen;
    }
    acc += len;
  }
  if (!ok) {
    // Bytes committed for records that will never be queued would belong
    // to no segment; give them back so the ring stays what it was.
    for (int i = 0; i < n; ++i) {
      seg_clear(segs[i]);
      segs[i]->data = nullptr;
      segs[i]->len = 0;
    }
    if (call_start != rb->begin + rb->wpos) rbuf_write_backward(rb, call_start);
    TPLOG(LOGLEV_ERROR, "%d commit failed at %d of %d bytes rb %s", (int)kb->conv, acc, total, rbuf_desc(rb));
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    kcpseg_t *seg = segs[i];
    seg->sn = kb->snd_nxt++;
    seg->state = KSEG_SNDQUE;
    // Counts down to 0 at the last piece: three segments get 2, 1 and 0.
    seg->frg = (uint8_t)(n - 1 - i);
    seg->cmd = IKCP_CMD_PUSH;
    seg->conv = kb->conv;
    seg->off = 0;
    seg->xmit = 0;
    seg->rto = 0;
    seg->resendts = 0;
    seg->fastack = 0;
    seg->tunnel = kNoTunnel;
    list_push_back(&kb->snd_queue, &seg->node);
    kb->que++;
  }
  if (count) *count = n;
  TPLOG(LOGLEV_TRACE, "%d iocnt %d writed %d %s rb %s", (int)kb->conv, n, total, kbuf_string(kb, IKCP_SNDBUF_ID),
        rbuf_desc(rb));
  return segs[0];
}

// Reserves a slot, fills a free record, commits the slot and queues the segment. The payload is
// not written here: seg->data points to the slot, and the caller must put its len bytes there
// before the segment is sent. The sequence number is the caller's and does not advance snd_nxt.
kcpseg_t *kbuf_alloc_cmdseg(kbuf_t *kb, int len, int cmd, int tunnel, uint32_t sn) {
  if (len < 0 || len > kb->mss || cmd == IKCP_CMD_PUSH) {
    TPLOG(LOGLEV_ERROR, "%d NotKcpCmd len %d cmd %d", (int)kb->conv, len, cmd);
    return nullptr;
  }
  if (alloc_send_slots(kb, 1, true, true) < 1) {
    TPLOG(LOGLEV_DEBUG, "%d tunbuf sndful %s", (int)kb->conv, kbuf_string(kb, IKCP_SNDBUF_ID));
    return nullptr;
  }
  // The slot is used right here, so the grant is withdrawn before a later kbuf_writed_sv2p can
  // claim it.
  kb->sv2p_slots = 0;
  if (list_empty(&kb->cmdseg_free)) {
    TPLOG(LOGLEV_WARN, "%d tunidx fail. %s", (int)kb->conv, kbuf_string(kb, IKCP_SNDBUF_ID));
    return nullptr;
  }
  // The record stays in cmdseg_free until the ring has accepted the bytes, so the failure path has
  // neither to relink it nor to correct cmdqlen.
  kcpseg_t *seg = seg_of_node(kb->cmdseg_free.next);
  seg_clear(seg);
  seg->conv = kb->conv;
  seg->data = static_cast<uint8_t *>(kb->snd_iov[0].iov_base);
  seg->len = (uint32_t)len;
  seg->cmd = (uint8_t)cmd;
  seg->una = kb->rcv_nxt;
  seg->wnd = kbuf_wnd_unused(kb);
  seg->ts = now32();
  seg->tunnel = (uint8_t)tunnel;
  seg->sn = sn;
  seg->xmit = 0;
  seg->rto = 0;
  seg->resendts = 0;
  seg->fastack = 0;
  int rtn = rbuf_writed_sv2p(kb->sndbuf_ring, &kb->snd_iov[0], seg);
  if (rtn != 0) {
    TPLOG(LOGLEV_ERROR, "%d tunbuf fail rtn %d seg %s", (int)kb->conv, rtn, segment_abbr(seg));
    seg_clear(seg);
    seg->tunnel = kNoTunnel;
    return nullptr;
  }
  link_remove(&seg->node);
  kb->cmdqlen--;
  seg->state = KSEG_SNDQUE;
  list_push_back(&kb->snd_queue, &seg->node);
  kb->que++;
  TPLOG(LOGLEV_TRACE, "%d succ seg %s %s", (int)kb->conv, segment_abbr(seg), kbuf_string(kb, IKCP_SNDBUF_ID));
  return seg;
}

// Offers up to KBUF_SEND_GATHER queued segments without removing them; kbuf_sv2p_sent_tcp must
// then be told how many bytes the socket took. The areas share snd_iov with the send slots and
// last only until its next use.
int kbuf_sv2p_peek_tcp(kbuf_t *kb, struct iovec **iov) {
  if (iov) *iov = kb->snd_iov;
  int n = 0;
  for (kcp_link_t *l = kb->snd_queue.next; l != &kb->snd_queue && n < KBUF_SEND_GATHER; l = l->next) {
    kcpseg_t *seg = seg_of_node(l);
    // A segment already partly written keeps the header it went out with.
    if (seg->off == 0) send_header_fill(kb, seg);
    // off counts from the start of the header. If the header and 100 bytes of a 1000-byte payload
    // are out, the area starts at data + 100 and is 900 long.
    kb->snd_iov[n].iov_base = seg->data - IKCP_HEAD_LEN + seg->off;
    kb->snd_iov[n].iov_len = seg->len + IKCP_HEAD_LEN - seg->off;
    ++n;
  }
  return n;
}

// Spreads the n bytes the socket accepted over the queue from its head. With two segments of 1024
// bytes, headers included, n = 1500 completes the first and leaves the second at the head with off
// 476. Returns the number completed.
int kbuf_sv2p_sent_tcp(kbuf_t *kb, int n) {
  int done = 0;
  int sent = n;
  while (n > 0 && !list_empty(&kb->snd_queue)) {
    kcpseg_t *seg = seg_of_node(kb->snd_queue.next);
    int left = (int)seg->len + IKCP_HEAD_LEN - seg->off;
    if (n < left) {
      seg->off = (uint16_t)(seg->off + n);
      break;
    }
    n -= left;
    seg->off = (uint16_t)(seg->len + IKCP_HEAD_LEN);
    link_remove(&seg->node);
    kb->que--;
    // Data stays in the ring until it is acknowledged, since a tunnel change may have to send it
    // again. A command is finished once the stream has taken it.
    if (seg->cmd == IKCP_CMD_PUSH) {
      seg->state = KSEG_SNDBUF;
      list_push_back(&kb->snd_buf, &seg->node);
      kb->buf++;
      TPLOG(LOGLEV_TRACE, "[%d] sndque -> sndbuf seg %s", (int)kb->conv, segment_abbr(seg));
    } else {
      // Must come before cmdseg_release, which clears the record the ring is given.
      rbuf_clean_tail(kb->sndbuf_ring, seg);
      cmdseg_release(kb, seg);
    }
    ++done;
  }
  if (done > 0)
    TPLOG(LOGLEV_TRACE, "%d cnt %d sent %d %s %s", (int)kb->conv, done, sent, kbuf_string(kb, IKCP_SNDBUF_ID),
          rbuf_desc(kb->sndbuf_ring));
  return done;
}

// Renews the header on each call and leaves the segment queued until kbuf_sv2p_sent_udp reports it
// as sent.
kcpseg_t *kbuf_sv2p_peek_udp(kbuf_t *kb) {
  if (list_empty(&kb->snd_queue)) return nullptr;
  kcpseg_t *seg = seg_of_node(kb->snd_queue.next);
  send_header_fill(kb, seg);
  return seg;
}

int kbuf_sv2p_sent_udp(kbuf_t *kb, kcpseg_t *seg) {
  // A segment that has already left snd_queue is refused, so reporting it twice cannot unlink it
  // again or upset the counters.
  if (!seg || seg->state != KSEG_SNDQUE) return 0;
  link_remove(&seg->node);
  kb->que--;
  seg->state = KSEG_SNDBUF;
  seg->off = (uint16_t)(seg->len + IKCP_HEAD_LEN);
  // Commands also go to snd_buf here, unlike on TCP, and are released by kbuf_free_sv2p_by_una.
  list_push_back(&kb->snd_buf, &seg->node);
  kb->buf++;
  return 1;
}

kcpseg_t *kbuf_sv2p_peek_seg(kbuf_t *kb) {
  return list_empty(&kb->snd_queue) ? nullptr : seg_of_node(kb->snd_queue.next);
}

// Frees segments from the front of snd_buf until it meets data the peer has not confirmed.
// Commands on the way are freed whatever una is. snd_una itself is not changed here.
int kbuf_free_sv2p_by_una(kbuf_t *kb, uint32_t una) {
  rbuf_t *rb = kb->sndbuf_ring;
  int cnt = 0;
  while (!list_empty(&kb->snd_buf)) {
    kcpseg_t *seg = seg_of_node(kb->snd_buf.next);
    // una is the next number the peer expects: with una 10, segments 8 and 9 are freed and 10
    // stays. The signed difference is used so that the order holds when numbers wrap.
    if (seg->cmd == IKCP_CMD_PUSH && seq_diff(seg->sn, una) >= 0) {
      TPLOG(LOGLEV_TRACE, "skip seg %s", segment_abbr(seg));
      break;
    }
    link_remove(&seg->node);
    kb->buf--;
    // Needs data and len, so it precedes the clearing of the record.
    ring_release_to(rb, seg->data + seg->len);
    if (seg->cmd == IKCP_CMD_PUSH) {
      seg_clear(seg);
    } else {
      cmdseg_release(kb, seg);
    }
    ++cnt;
  }
  // With both send lists empty, no record refers to the bytes still in the ring, so they are
  // dropped once they amount to a full payload.
  if (cnt == 0 && list_empty(&kb->snd_buf) && list_empty(&kb->snd_queue) && rb->dlen >= kb->mss) {
    TPLOG(LOGLEV_DEBUG, "%d clean una %u sndbuf kb %s %s", (int)kb->conv, una, kbuf_string(kb, IKCP_SNDBUF_ID),
          rbuf_desc(rb));
    rbuf_readed(rb, rb->dlen);
  }
  if (cnt > 0)
    TPLOG(LOGLEV_TRACE, "%d cnt %d una %u kb %s %s", (int)kb->conv, cnt, una, kbuf_string(kb, IKCP_SNDBUF_ID),
          rbuf_desc(rb));
  return cnt;
}

// Only marks the segment as acknowledged; its record and bytes are freed later, when una passes
// it. The return value is 0 in every case.
int kbuf_free_sv2p_by_sn(kbuf_t *kb, uint32_t sn) {
  kcpseg_t *seg = KBufSndSegBySn(kb, sn, 0);
  // The lookup may return a record from another lap, so the number has to match as well as the
  // state.
  if (seg->sn != sn || (seg->state != KSEG_SNDBUF && seg->state != KSEG_ACK)) {
    TPLOG(LOGLEV_DEBUG, "%d sn %u not in flight seg %s", (int)kb->conv, sn, segment_abbr(seg));
    return 0;
  }
  if (seg->state == KSEG_ACK) {
    TPLOG(LOGLEV_TRACE, "%d sn %u repeat", (int)kb->conv, sn);
    return 0;
  }
  seg->state = KSEG_ACK;
  TPLOG(LOGLEV_TRACE, "seg %s", segment_abbr(seg));
  return 0;
}

namespace {

// The next stream must start at a segment boundary: every queued data
// segment is sent whole with a fresh header, and a command segment that went
// out only in part on the old stream is dropped. The count of records freed.
int restart_queue_at_boundary(kbuf_t *kb) {
  int cnt = 0;
  for (kcp_link_t *l = kb->snd_queue.next; l != &kb->snd_queue;) {
    kcpseg_t *seg = seg_of_node(l);
    // The successor is taken first, because the current record may be unlinked and moved to
    // another list below.
    l = l->next;
    if (seg->cmd == IKCP_CMD_PUSH) {
      // Zero also makes kbuf_sv2p_peek_tcp write a new header before the segment goes out again.
      seg->off = 0;
    } else if (seg->off > 0) {
      link_remove(&seg->node);
      kb->que--;
      rbuf_clean_tail(kb->sndbuf_ring, seg);
      TPLOG(LOGLEV_DEBUG, "%d cmdseg %s", (int)kb->conv, segment_abbr(seg));
      cmdseg_release(kb, seg);
      ++cnt;
    }
  }
  return cnt;
}

}  // namespace

// Moves everything sent but not freed back into snd_queue for the new tunnel. It acts only when
// tun_changed is set and clears the flag, so a second call for the same change returns 0. The
// result counts requeued data segments as well as dropped commands.
int kbuf_tunnel_change(kbuf_t *kb, int old_tunnel, int new_tunnel) {
  TPLOG(LOGLEV_INFO, "%d start old %s new %s %s", (int)kb->conv, ikcp_ring_name(old_tunnel),
        ikcp_ring_name(new_tunnel), kbuf_string(kb, IKCP_SNDBUF_ID));
  if (!kb->tun_changed) return 0;
  kb->tun_changed = 0;
  int cnt = restart_queue_at_boundary(kb);

  while (!list_empty(&kb->snd_buf)) {
    // Taking from the tail and pushing to the front keeps the order: with 5 and 6 in snd_buf and 7
    // queued, 6 goes in first, then 5, giving 5, 6, 7.
    kcpseg_t *seg = seg_of_node(kb->snd_buf.prev);
    link_remove(&seg->node);
    kb->buf--;
    if (seg->cmd == IKCP_CMD_PUSH) {
      seg->off = 0;
      seg->resendts = 0;
      seg->rto = 0;
      seg->fastack = 0;
      seg->xmit = 0;
      // Segments already marked KSEG_ACK return to this state too and are sent again.
      seg->state = KSEG_SNDQUE;
      list_push_front(&kb->snd_queue, &seg->node);
      kb->que++;
      TPLOG(LOGLEV_TRACE, "%d [%d] seg %s", (int)kb->conv, cnt, segment_abbr(seg));
    } else {
      TPLOG(LOGLEV_DEBUG, "%d cmdseg %s", (int)kb->conv, segment_abbr(seg));
      cmdseg_release(kb, seg);
    }
    ++cnt;
  }

  // The write position goes back to the parse position: an incomplete packet at the end of the old
  // TCP stream cannot be continued by bytes from another one.
  if (istcp_tunnel(old_tunnel) && old_tunnel != new_tunnel) {
    rbuf_t *rb = kb->rings[old_tunnel];
    rbuf_write_backward(rb, rb->parse);
  }
  // Pending acknowledgements are discarded, not sent. What was received in order is still
  // announced, as send_header_fill puts rcv_nxt into each header.
  while (kbuf_ack_pop(kb)) {
  }
  for (int i = 0; i < IKCP_TUNNEL_NUM; ++i) TPLOG(LOGLEV_DEBUG, "%d rb %s", (int)kb->conv, rbuf_desc(kb->rings[i]));
  TPLOG(LOGLEV_DEBUG, "%d rb %s", (int)kb->conv, rbuf_desc(kb->sndbuf_ring));
  TPLOG(LOGLEV_INFO, "%d end %s", (int)kb->conv, kbuf_string(kb, IKCP_SNDBUF_ID));
  return cnt;
}

int kbuf_sv2p_stream_ended(kbuf_t *kb) {
  kcpseg_t *head = kbuf_sv2p_peek_seg(kb);
  // Partial writes leave only the head of the queue with a nonzero off, so checking the head is
  // enough. Segments in snd_buf are not requeued here.
  if (!head || head->off == 0) return 0;
  TPLOG(LOGLEV_INFO, "%d half written %s %s", (int)kb->conv, segment_abbr(head), kbuf_string(kb, IKCP_SNDBUF_ID));
  return restart_queue_at_boundary(kb);
}

// ---- acknowledgements and staleness ------------------------------------------

kcpack_t *kbuf_ack_push(kbuf_t *kb, uint32_t sn, uint32_t ts) {
  kcpack_t *ack = KcpBufAckBySn(kb, sn);
  // The link doubles as the pending flag: a node in ack_list does not point to itself. With a pool
  // of 520, sn 600 and 1120 share acks[0][80], so the second gets null while the first is pending.
  if (!link_alone(&ack->node)) {
    // Pending already: for this sn nothing more is needed; for another sn
    // its own acknowledgement stays and the retransmission is acknowledged
    // later.
    if (ack->sn != sn) {
      TPLOG(LOGLEV_DEBUG, "%d ack sn %u busy with sn %u", (int)kb->conv, sn, ack->sn);
      return nullptr;
    }
    // The timestamp of the first arrival is kept; the new ts is ignored.
    return ack;
  }
  ack->sn = sn;
  ack->ts = ts;
  list_push_back(&kb->ack_list, &ack->node);
  kb->aqlen++;
  TPLOG(LOGLEV_TRACE, "ack sn %u ts %u aqlen %d", sn, ts, kb->aqlen);
  return ack;
}

// The returned record still belongs to kb and is no longer pending, so a later kbuf_ack_push may
// overwrite it. Use its values before pushing again.
kcpack_t *kbuf_ack_pop(kbuf_t *kb) {
  if (list_empty(&kb->ack_list)) return nullptr;
  kcp_link_t *l = kb->ack_list.next;
  link_remove(l);
  kb->aqlen--;
  kcpack_t *ack = reinterpret_cast<kcpack_t *>(reinterpret_cast<char *>(l) - offsetof(kcpack_t, node));
  TPLOG(LOGLEV_TRACE, "%d ack sn %u ts %u aqlen %d", (int)kb->conv, ack->sn, ack->ts, kb->aqlen);
  return ack;
}

// Compares how far each clock has moved since the reference pair in tun_switch, so the two clocks
// need not agree. With rmtts 1000 and locts 50000, a packet with ts 4000 handled at 60000 gives
// 3000 remote, 10000 local and a gap of 7000, which is stale for a limit of 5000.
int kbuf_pack_timeout(const kbuf_t *kb, uint32_t ts, uint32_t limit) {
  auto dist = [](uint32_t a, uint32_t b) -> uint32_t {
    uint32_t d = a - b;
    // Folds the wrapped difference into a distance without sign, so the order does not matter and
    // wrap-around is covered: dist(5, 0xfffffffb) is 10.
    return (int32_t)d < 0 ? 0u - d : d;
  };
  uint32_t remote = dist(ts, kb->tun_switch->rmtts);
  uint32_t local = dist(now32(), kb->tun_switch->locts);
  uint32_t gap = remote > local ? remote - local : local - remote;
  return gap > limit;
}

int istcp_tunnel(int kind) { return kind == TUNNEL_RELAY || kind == TUNNEL_LAN || kind == TUNNEL_NPTT; }

const char *kbuf_string(const kbuf_t *kb, int tunnel) {
  // Four buffers per thread are used in turn, so one log call can hold up to four results; a fifth
  // call overwrites the first.
  static thread_local char bufs[4][128];
  static thread_local unsigned next = 0;
  char *b = bufs[next++ & 3u];
  int w = std::snprintf(b, 128, "qnx/nxt %u/%u wqlen/sqlen %d/%d buf/que %d/%d cmdqlen %d una/nxt %u/%u rwnd %u",
                        kb->rcv_qnxt, kb->rcv_nxt, kb->wqlen, kb->sqlen, kb->buf, kb->que, kb->cmdqlen, kb->snd_una,
                        kb->snd_nxt, (unsigned)kb->rmt_wnd);
  // On an error or a full buffer there is no room for the ring part, and the rest would be written
  // at a wrong offset.
  if (w < 0 || w >= 128) return b;
  const rbuf_t *rb = nullptr;
  if (tunnel >= 0 && tunnel < IKCP_TUNNEL_NUM)
    rb = kb->rings[tunnel];
  else if (tunnel == IKCP_SNDBUF_ID)
    rb = kb->sndbuf_ring;
  if (rb)
    std::snprintf(b + w, 128 - (size_t)w, " tt %s dlen %d", ikcp_ring_name(tunnel), rb->dlen);
  else if (tunnel != TUNNEL_NPANY)
    std::snprintf(b + w, 128 - (size_t)w, " tt %d[%s]", tunnel, ikcp_ring_name(tunnel));
  return b;
}

}  // extern "C"
