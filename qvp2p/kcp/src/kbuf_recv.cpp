// Receive side of the segment store: cuts tunnel bytes into segments, judges
// every header, acknowledges and stores data segments, restores their order,
// decodes channel headers and protected bodies in place, offers deliverable
// bytes as ring areas and gives ring bytes back once nothing needs them.
#include <cstdio>
#include <cstring>

#include "ikcp_fmt.h"
#include "kbuf.h"
#include "kbuf_internal.h"
#include "tp_log.h"

using namespace ikcp_detail;

namespace {

enum verdict { V_BAD = -1, V_CMD = 0, V_NEW = 1, V_DUP = 2, V_DROP = 3 };

uint8_t *ring_at(const rbuf_t *rb, int64_t off) {
  off %= rb->size;
  if (off < 0) off += rb->size;
  return rb->begin + off;
}

// Copies n bytes into the ring starting at p, wrapping at end.
void ring_write(rbuf_t *rb, uint8_t *p, const uint8_t *src, int32_t n) {
  int32_t first = (int32_t)(rb->end - p);
  if (first >= n) {
    std::memmove(p, src, (size_t)n);
    return;
  }
  std::memmove(p, src, (size_t)first);
  std::memmove(rb->begin, src + first, (size_t)(n - first));
}

// Whether sn begins a message: 1 yes, 0 no (it continues the one before),
// -1 not known yet (the segment before it has not arrived).
int first_state(kbuf_t *kb, uint32_t sn) {
  kcpseg_t *prev = KCPBufSegBySn(kb, sn, -1);
  if (seg_waiting(prev) && prev->sn == sn - 1) {
    // In a protected session the frg of a segment that waits for its turn
    // counts only once its body has been verified: a forged one could
    // otherwise decide how its successor is read.
    if (kb->klen && prev->opened == KSEG_OPEN_NOT) return -1;
    return prev->frg == 0 ? 1 : 0;
  }
  // The segment before has entered the queue and was given back: a record
  // with frg above 0 is kept while its successor may still need it.
  if (seq_diff(sn - 1, kb->rcv_qnxt) < 0) return 1;
  return -1;
}

// Judges one decoded header without side effects. first_byte is the payload's
// first byte when it is already there.
verdict judge(kbuf_t *kb, const kcpseg_t *h, int tunnel, const uint8_t *first_byte) {
  bool udp = !istcp_tunnel(tunnel);
  if (h->len > (uint32_t)kb->mss) {
    TPLOG(LOGLEV_ERROR, "%d badPacket seg %s %s rb %s", (int)kb->conv, segment_abbr(h), kbuf_string(kb, tunnel),
          rbuf_desc(kb->rings[tunnel]));
    return V_BAD;
  }
  if (h->conv != kb->conv) {
    TPLOG(LOGLEV_ERROR, "%d badConv seg %s %s rb %s", (int)kb->conv, segment_abbr(h), kbuf_string(kb, tunnel),
          rbuf_desc(kb->rings[tunnel]));
    return V_BAD;
  }
  if (h->cmd != IKCP_CMD_PUSH) return V_CMD;
  if (h->len == 0) {
    // Never stored, so it could never enter the queue: rcv_qnxt would stall.
    TPLOG(LOGLEV_ERROR, "%d badPacket empty push %s", (int)kb->conv, segment_abbr(h));
    return V_BAD;
  }
  if (seq_diff(h->sn, kb->rcv_nxt + kb->rcv_wnd + KBUF_RCV_SLACK) > 0) {
    TPLOG(LOGLEV_WARN, "%d exceed sn %u rcvwnd %s", (int)kb->conv, h->sn, kbuf_string(kb, tunnel));
    return udp ? V_DROP : V_BAD;
  }
  if (seq_diff(h->sn, kb->rcv_qnxt) < 0) {
    TPLOG(LOGLEV_TRACE, "%d repeat sn %u qnx/nxt %u/%u NotNeed", (int)kb->conv, h->sn, kb->rcv_qnxt, kb->rcv_nxt);
    return V_DUP;
  }
  kcpseg_t *rec = KCPBufSegBySn(kb, h->sn, 0);
  if (seg_waiting(rec)) {
    if (rec->sn == h->sn) {
      TPLOG(LOGLEV_TRACE, "%d repeat sn %u qnx/nxt %u/%u NotNeed", (int)kb->conv, h->sn, kb->rcv_qnxt, kb->rcv_nxt);
      return V_DUP;
    }
    TPLOG(LOGLEV_WARN, "%d record of sn %u held by sn %u %s", (int)kb->conv, h->sn, rec->sn, kbuf_string(kb, tunnel));
    return udp ? V_DROP : V_BAD;
  }
  // In a protected session such a segment fails its verification instead.
  if (first_byte && !kb->klen && first_state(kb, h->sn) == 1 && (int)h->len < mchan_head_len(*first_byte)) {
    TPLOG(LOGLEV_ERROR, "%d badPacket short first seg %s", (int)kb->conv, segment_abbr(h));
    return V_BAD;
  }
  return V_NEW;
}

void scratch_reset(kcpseg_t *s, int tunnel) {
  *s = kcpseg_t{};
  link_init(&s->node);
  link_init(&s->wait_node);
  link_init(&s->queue_node);
  s->tunnel = (uint8_t)tunnel;
}

// ---- protected sessions ------------------------------------------------------
//
// A data segment of a protected session takes a place in the receive order
// only once its body has been verified (AES-GCM: its tag; AES-ECB: its
// padding). One that fails is dropped whole: no byte of it, no sequence
// number, no acknowledgement and no una or window of it count, so the genuine
// segment of that number still fills the place when it comes (later in a TCP
// stream, or as a retransmission on UDP). A segment is verified on arrival when
// it is known whether it begins a message; under both readings on arrival when
// the mode authenticates; otherwise (AES-ECB, the segment before it not there
// yet) when its turn comes, and only then is it acknowledged.
//
// A message with no body (a service channel's open or close, an empty user
// message) carries nothing to verify and is taken as it is (but see
// "body-less messages" below).

// ---- body-less messages --------------------------------------------------------
//
// A body-less message is taken unverified, so a forger who knows the conv can
// make one take the next sequence number; the genuine segment of that number
// then arrives as a mere repeat. The conflict gives it away: a genuine sender
// sends one content per sequence number and repeats it unchanged, so a repeat
// that carries a body which verifies, for a number a body-less message took,
// proves that message forged (AES-GCM: under both readings the tag passes for
// at most one, and a forger cannot make it pass). While the forged message is
// still held it gives its place to the verified segment and nothing is lost;
// once it was given to the reader, the stream has lost that segment's bytes for
// good and the session fails (stream_broken): nothing more is read, written or
// delivered, and the tunnels end.
//
// The numbers are remembered in a ring of the last KBUF_BODYLESS_KEPT: a
// forgery older than that is no longer found.
//
// AES-ECB stays as it is: random bytes pass its padding check now and then,
// too often to convict anything, so a forged body-less message there is not
// found.

bool bodyless_find(const kbuf_t *kb, uint32_t sn, int *at) {
  for (int i = 0; i < kb->bodyless_cnt; ++i) {
    int k = (kb->bodyless_pos + KBUF_BODYLESS_KEPT - 1 - i) % KBUF_BODYLESS_KEPT;
    if (kb->bodyless_sn[k] == sn) {
      if (at) *at = k;
      return true;
    }
  }
  return false;
}

void bodyless_remember(kbuf_t *kb, uint32_t sn) {
  if (bodyless_find(kb, sn, nullptr)) return;
  kb->bodyless_sn[kb->bodyless_pos] = sn;
  kb->bodyless_pos = (uint16_t)((kb->bodyless_pos + 1) % KBUF_BODYLESS_KEPT);
  if (kb->bodyless_cnt < KBUF_BODYLESS_KEPT) kb->bodyless_cnt++;
}

// The oldest entry fills the hole.
void bodyless_forget(kbuf_t *kb, uint32_t sn) {
  int at = 0;
  if (!bodyless_find(kb, sn, &at)) return;
  int oldest = (kb->bodyless_pos + KBUF_BODYLESS_KEPT - kb->bodyless_cnt) % KBUF_BODYLESS_KEPT;
  kb->bodyless_sn[at] = kb->bodyless_sn[oldest];
  kb->bodyless_cnt--;
}

// How open_body treats the ring bytes: decrypted in place; decrypted in a
// copy that replaces them only on success (they must survive a failed
// reading); or only tried in a copy, leaving them and the record as they are.
enum open_how { OPEN_IN_PLACE, OPEN_TRIAL, OPEN_PROBE };

// Verifies and decrypts the body of `rec` (payload in its tunnel's ring) read
// as the first segment of a message or as a continuation. A payload that
// wraps the ring's end is always worked on in a copy. Sets opened, mclen and
// ulen on success, unless probing.
bool open_body(kbuf_t *kb, kcpseg_t *rec, bool first, open_how how) {
  rbuf_t *rb = kb->rings[rec->tunnel];
  int len = (int)rec->len;
  uint8_t tmp[IKCP_MSS];
  uint8_t *view = rbuf_mem_get(rb, rec->data, tmp, len);
  if (how != OPEN_IN_PLACE && view != tmp) {
    std::memcpy(tmp, view, (size_t)len);
    view = tmp;
  }
  int ml = 0;
  if (first) {
    mchan_t mc{};
    ml = mchan_decode_head(view, len, &mc);
    if (ml == 255) {
      if (!kb->dec_quiet) {
        ++kb->dec_drops;
        TPLOG(LOGLEV_ERROR, "%d dec fail: no channel header seg %s dropped %u", (int)kb->conv, segment_abbr(rec),
              kb->dec_drops);
      }
      return false;
    }
  }
  int body = len - ml;
  if (how == OPEN_PROBE && body == 0) return true;
  int plain = body;
  if (body > 0) {
    int r = kb->decode_handler ? kb->decode_handler(kb->kcp, view + ml, body) : -1;
    if (r < 0 || r > body) return false;
    plain = r;
    if (how == OPEN_PROBE) return true;
    if (view != rec->data && r > 0) ring_write(rb, ring_at(rb, (rec->data - rb->begin) + ml), view + ml, r);
  }
  rec->mclen = (uint8_t)ml;
  rec->ulen = (uint16_t)plain;
  rec->opened = first ? KSEG_OPEN_FIRST : KSEG_OPEN_CONT;
  if (kb->mode == 2) {
    if (body == 0)
      bodyless_remember(kb, rec->sn);
    else
      bodyless_forget(kb, rec->sn);
  }
  return true;
}

// The channel header length announced by the first payload byte of a stored
// or parsed data segment, read as the first segment of a message; 0 when the
// byte announces none (255 from mchan_head_len).
int first_head_len(kbuf_t *kb, const kcpseg_t *seg) {
  uint8_t flags = 0;
  const uint8_t *fb = rbuf_mem_get(kb->rings[seg->tunnel], seg->data, &flags, 1);
  int hl = mchan_head_len(*fb);
  return hl == 255 ? 0 : hl;
}

enum arrival { ARR_OPEN, ARR_LATER, ARR_FORGED };

// A new data segment of a protected session, before it is stored.
arrival open_on_arrival(kbuf_t *kb, kcpseg_t *seg) {
  int st = first_state(kb, seg->sn);
  if (st >= 0) return open_body(kb, seg, st == 1, OPEN_IN_PLACE) ? ARR_OPEN : ARR_FORGED;
  // Both readings: a first segment when its first byte announces a channel
  // header that fits, and a continuation. Only the last try speaks of a
  // failure.
  int hl = first_head_len(kb, seg);
  bool as_first = hl > 0 && hl <= (int)seg->len;
  if (kb->mode == 2) {
    // The tag passes for at most one reading.
    if (as_first) {
      kb->dec_quiet = 1;
      bool ok = open_body(kb, seg, true, OPEN_TRIAL);
      kb->dec_quiet = 0;
      if (ok) return ARR_OPEN;
    }
    return open_body(kb, seg, false, OPEN_TRIAL) ? ARR_OPEN : ARR_FORGED;
  }
  // AES-ECB: a wrong reading passes the padding check by chance now and
  // then, so a reading is taken only when it is the only one that passes;
  // when both do, the segment waits for its turn.
  kb->dec_quiet = 1;
  bool f = as_first && open_body(kb, seg, true, OPEN_PROBE);
  bool c = open_body(kb, seg, false, OPEN_PROBE);
  kb->dec_quiet = 0;
  if (f && c) return ARR_LATER;
  if (!f && !c) {
    open_body(kb, seg, false, OPEN_PROBE);  // says and counts the failure
    return ARR_FORGED;
  }
  return open_body(kb, seg, f, OPEN_IN_PLACE) ? ARR_OPEN : ARR_FORGED;
}

// Whether a repeated data segment of a protected session may be acknowledged:
// its number is already in order, or the segment held for it was verified.
bool dup_verified(kbuf_t *kb, const kcpseg_t *h) {
  if (seq_diff(h->sn, kb->rcv_qnxt) < 0) return true;
  const kcpseg_t *rec = KCPBufSegBySn(kb, h->sn, 0);
  return seg_waiting(rec) && rec->sn == h->sn && rec->opened != KSEG_OPEN_NOT;
}

// A held segment that failed when its turn came: its record is released
// (its ring bytes go back now when it is the oldest held, else with the next
// one given back) and rcv_qnxt stays.
void drop_record(kbuf_t *kb, kcpseg_t *rec) {
  bool oldest = kb->rcv_wait.next == &rec->wait_node;
  link_remove(&rec->wait_node);
  kb->wqlen--;
  if (oldest) ring_release_to(kb->rings[rec->tunnel], rec->data + rec->len);
  TPLOG(LOGLEV_WARN, "%d dropped held seg %s %s", (int)kb->conv, segment_abbr(rec), kbuf_string(kb, rec->tunnel));
  seg_clear(rec);
}

enum bodyless_verdict { BL_NONE, BL_REPLACE, BL_BROKEN };

// A repeated data segment `dup` of a protected session (payload in its
// tunnel's ring): whether it convicts a body-less message of its number, and
// whether that one is still held (BL_REPLACE) or was given to the reader.
bodyless_verdict bodyless_check(kbuf_t *kb, kcpseg_t *dup) {
  if (!kb->klen || kb->mode != 2 || !bodyless_find(kb, dup->sn, nullptr)) return BL_NONE;
  int hl = first_head_len(kb, dup);
  // Either reading must find a body: a repeat of the body-less message
  // itself convicts nothing.
  kb->dec_quiet = 1;
  bool verified = (hl > 0 && hl < (int)dup->len && open_body(kb, dup, true, OPEN_PROBE)) ||
                  open_body(kb, dup, false, OPEN_PROBE);
  kb->dec_quiet = 0;
  if (!verified) return BL_NONE;
  kcpseg_t *rec = KCPBufSegBySn(kb, dup->sn, 0);
  if (seg_waiting(rec) && rec->sn == dup->sn) {
    if (rec->opened != KSEG_OPEN_FIRST || rec->mclen != rec->len) return BL_NONE;
    if (!rec->delivered) return BL_REPLACE;
  }
  if (!kb->stream_broken)
    TPLOG(LOGLEV_ERROR, "%d forged body-less seg sn %u already delivered: stream broken, seg %s %s",
          (int)kb->conv, dup->sn, segment_abbr(dup), kbuf_string(kb, dup->tunnel));
  kb->stream_broken = 1;
  return BL_BROKEN;
}

// Takes a forged body-less record, held and not given to the reader, out of
// the receive order so that the verified segment of its number takes its
// place. When it had entered the order, it and the records after it (none of
// them given to the reader either) wait again; they were verified under the
// reading their places give, which the genuine segment confirms.
void bodyless_unseat(kbuf_t *kb, kcpseg_t *rec) {
  if (rec->state == KSEG_RCVQUE) {
    for (uint32_t sn = rec->sn; sn != kb->rcv_qnxt; ++sn) {
      kcpseg_t *r = KCPBufSegBySn(kb, sn, 0);
      link_remove(&r->queue_node);
      kb->sqlen--;
      r->state = KSEG_RCVBUF;
    }
    kb->rcv_qnxt = rec->sn;
  }
  ++kb->dec_drops;
  TPLOG(LOGLEV_ERROR, "%d dec fail: forged body-less seg %s replaced dropped %u", (int)kb->conv, segment_abbr(rec),
        kb->dec_drops);
  bodyless_forget(kb, rec->sn);
  drop_record(kb, rec);
}

// Copies a judged new data segment into the record of its sn and queues it.
kcpseg_t *store_data(kbuf_t *kb, const kcpseg_t *h) {
  kcpseg_t *rec = KCPBufSegBySn(kb, h->sn, 0);
  seg_clear(rec);
  rec->conv = h->conv;
  rec->cmd = h->cmd;
  rec->frg = h->frg;
  rec->wnd = h->wnd;
  rec->ts = h->ts;
  rec->sn = h->sn;
  rec->una = h->una;
  rec->len = h->len;
  rec->data = h->data;
  rec->tunnel = h->tunnel;
  rec->opened = h->opened;
  rec->mclen = h->mclen;
  rec->ulen = h->ulen;
  _add_segment_to_queue(kb, rec);
  return rec;
}

void call_handler(kbuf_t *kb, kcpseg_t *seg, int tunnel) {
  if (kb->handler) kb->handler(seg, tunnel, kb->kcp, kb);
}

bool carries_peer_clock(const kcpseg_t *h) {
  switch (h->cmd) {
    case IKCP_CMD_PUSH:
    case IKCP_CMD_DETECT_REQ:
    case IKCP_CMD_DETECT_RESP:
    case IKCP_CMD_SWITCH_REQ:
    case IKCP_CMD_SWITCH_RESP:
      return true;
    case IKCP_CMD_WINS:
      return h->ts != 0;  // the UDP flush sends its window notice with ts 0
    default:
      return false;  // an ACK echoes our own clock; WASK carries none
  }
}

// Walks whole segments from `start` over `limit` bytes of the ring (which may
// run on at begin). Reports the last complete segment in *scratch with its
// payload pointer in the ring.
kcpseg_t *parse_stream(kbuf_t *kb, uint8_t *start, int limit, int *parsed, int *pushed, int *cmds, int *bad,
                       kcpseg_t *scratch, int tunnel) {
  rbuf_t *rb = kb->rings[tunnel];
  int64_t base = start - rb->begin;
  int pos = 0;
  *parsed = *pushed = *cmds = *bad = 0;
  kcpseg_t cur;
  scratch_reset(scratch, tunnel);
  uint8_t hb[IKCP_HEAD_LEN];
  uint8_t cbuf[IKCP_MSS];
  for (;;) {
    int avail = limit - pos;
    uint8_t *p = ring_at(rb, base + pos);
    bool straddle = p + IKCP_HEAD_LEN > rb->end;
    if (avail < IKCP_HEAD_LEN) {
      if (avail > 0 && straddle)
        TPLOG(LOGLEV_TRACE, "%d parseTerminate. tailen %d piov[1].iov_len %d seg %s", (int)kb->conv,
              (int)(rb->end - p), avail - (int)(rb->end - p), segment_abbr(scratch));
      break;
    }
    const uint8_t *hdr = rbuf_mem_get(rb, p, hb, IKCP_HEAD_LEN);
    scratch_reset(&cur, tunnel);
    decode_seg_head(hdr, &cur);
    uint8_t *payload = ring_at(rb, base + pos + IKCP_HEAD_LEN);
    verdict v = judge(kb, &cur, tunnel, avail > IKCP_HEAD_LEN && cur.len > 0 ? payload : nullptr);
    if (v == V_BAD) {
      *bad = 1;
      TPLOG(LOGLEV_ERROR, "%d badPacket dataTun %s %s", (int)kb->conv, ikcp_ring_name((int)kb->data_tunnel),
            rbuf_desc(rb));
      break;
    }
    if (IKCP_HEAD_LEN + (int)cur.len > avail) {
      if (straddle) TPLOG(LOGLEV_TRACE, "%d NotComplete merged seg %s", (int)kb->conv, segment_abbr(&cur));
      break;
    }
    if (straddle) TPLOG(LOGLEV_TRACE, "%d Complete merged seg %s", (int)kb->conv, segment_abbr(&cur));
    pos += IKCP_HEAD_LEN + (int)cur.len;
    *parsed = pos;
    rbuf_parse_update(rb, ring_at(rb, base + pos), ikcp_ring_name(tunnel));
    cur.data = payload;
    if (cur.cmd != IKCP_CMD_PUSH) {
      ++*cmds;
      if (payload + cur.len > rb->end) {
        // The handler gets its payload in one piece.
        rbuf_mem_get(rb, payload, cbuf, (int32_t)cur.len);
        cur.data = cbuf;
      }
    }
    // A data segment of a protected session is handled only once verified.
    bool guarded = kb->klen && cur.cmd == IKCP_CMD_PUSH;
    if (!guarded) call_handler(kb, &cur, tunnel);
    cur.data = payload;
    if (guarded && v == V_DUP && bodyless_check(kb, &cur) == BL_REPLACE) {
      bodyless_unseat(kb, KCPBufSegBySn(kb, cur.sn, 0));
      v = V_NEW;
    }
    if (v == V_NEW) {
      arrival a = kb->klen ? open_on_arrival(kb, &cur) : ARR_OPEN;
      if (a == ARR_FORGED) {
        // Its bytes stay in the stream and go back like a command's.
        ++*cmds;
        TPLOG(LOGLEV_DEBUG, "%d dropped %s", (int)kb->conv, segment_abbr(&cur));
      } else {
        if (guarded && a == ARR_OPEN) call_handler(kb, &cur, tunnel);
        store_data(kb, &cur);
        ++*pushed;
      }
    } else if (cur.cmd == IKCP_CMD_PUSH) {
      TPLOG(LOGLEV_DEBUG, "%d repeat %s", (int)kb->conv, segment_abbr(&cur));
    }
    *scratch = cur;
    link_init(&scratch->node);
    link_init(&scratch->wait_node);
    link_init(&scratch->queue_node);
  }
  return scratch;
}

}  // namespace

extern "C" {

int _kbuf_parse_header(kbuf_t *kb, const uint8_t *bytes, int avail, kcpseg_t *seg, int tunnel) {
  if (!bytes || avail < IKCP_HEAD_LEN || tunnel < 0 || tunnel >= IKCP_TUNNEL_NUM) return -1;
  decode_seg_head(bytes, seg);
  seg->tunnel = (uint8_t)tunnel;
  verdict v = judge(kb, seg, tunnel, avail > IKCP_HEAD_LEN && seg->len > 0 ? bytes + IKCP_HEAD_LEN : nullptr);
  if (v == V_BAD) return -1;
  // A protected segment is acknowledged only once verified (on storing).
  bool ack = kb->klen ? v == V_DUP && dup_verified(kb, seg) : v == V_NEW || v == V_DUP;
  if (!istcp_tunnel(tunnel) && ack) kbuf_ack_push(kb, seg->sn, seg->ts);
  return v == V_NEW ? 1 : 0;
}

kcpseg_t *kbuf_parse_recv(kbuf_t *kb, uint8_t *start, uint8_t *end, int limit, int *parsed, int *pushed, int *bad,
                          kcpseg_t *scratch, int tunnel) {
  // The walk follows the bytes across the ring's end by itself (a header
  // that straddles it is joined in a local buffer), so `end` is not needed.
  (void)end;
  int cmds = 0;
  return parse_stream(kb, start, limit, parsed, pushed, &cmds, bad, scratch, tunnel);
}

void _add_segment_to_queue(kbuf_t *kb, kcpseg_t *seg) {
  list_push_back(&kb->rcv_wait, &seg->wait_node);
  kb->wqlen++;
  seg->state = KSEG_RCVBUF;
  uint32_t old_qnxt = kb->rcv_qnxt;
  uint8_t tmp[IKCP_MCHAN_MAXLEN];
  kcpseg_t *cur = seg;
  while (cur && cur->sn == kb->rcv_qnxt && cur->state == KSEG_RCVBUF) {
    kcpseg_t *prev = KCPBufSegBySn(kb, cur->sn, -1);
    bool prev_held = seg_waiting(prev) && prev->sn == cur->sn - 1;
    bool first = !prev_held || prev->frg == 0;
    bool late = false;
    if (kb->klen) {
      // Protected: the body is verified and decrypted before the segment
      // takes its place; one that fails takes none.
      late = cur->opened == KSEG_OPEN_NOT;
      bool ok;
      if (late) {
        ok = open_body(kb, cur, first, OPEN_IN_PLACE);
      } else {
        // Verified on arrival under the reading its place must confirm.
        ok = (cur->opened == KSEG_OPEN_FIRST) == first;
        if (!ok) {
          ++kb->dec_drops;
          TPLOG(LOGLEV_ERROR, "%d dec fail: read as %s seg %s dropped %u", (int)kb->conv,
                first ? "continuation" : "first", segment_abbr(cur), kb->dec_drops);
        }
      }
      if (!ok) {
        drop_record(kb, cur);
        break;
      }
    }
    if (first) {
      // The channel header is plain in front of the body.
      int vlen = (int)cur->len < IKCP_MCHAN_MAXLEN ? (int)cur->len : IKCP_MCHAN_MAXLEN;
      const uint8_t *view = rbuf_mem_get(kb->rings[cur->tunnel], cur->data, tmp, vlen);
      cur->mc = mchan_t{};
      int ml = mchan_decode_head(view, vlen, &cur->mc);
      if (ml == 255) {
        // Unprotected and no valid channel header: nothing of this segment
        // may be offered, and nothing outside it.
        TPLOG(LOGLEV_ERROR, "%d badPacket short first seg %s", (int)kb->conv, segment_abbr(cur));
        cur->mclen = (uint8_t)cur->len;
        cur->ulen = 0;
        cur->dec_fail = 1;
      } else {
        TPLOG(LOGLEV_TRACE, "%d mc %s", (int)kb->conv, mchan_string(&cur->mc));
        if (!kb->klen) {
          cur->mclen = (uint8_t)ml;
          cur->ulen = (uint16_t)((int)cur->len - ml);
        }
      }
    } else {
      cur->mc = prev->mc;
      if (!kb->klen) {
        cur->mclen = 0;
        cur->ulen = (uint16_t)cur->len;
      }
    }
    if (late) {
      // Verified only now: acknowledged (UDP) and handled only now.
      if (!istcp_tunnel(cur->tunnel)) kbuf_ack_push(kb, cur->sn, cur->ts);
      call_handler(kb, cur, cur->tunnel);
    }
    kb->rcv_qnxt++;
    list_push_back(&kb->rcv_queue, &cur->queue_node);
    kb->sqlen++;
    cur->state = KSEG_RCVQUE;
    kcpseg_t *next = KCPBufSegBySn(kb, kb->rcv_qnxt, 0);
    cur = (seg_waiting(next) && next->sn == kb->rcv_qnxt) ? next : nullptr;
  }
  if (kb->rcv_qnxt == old_qnxt)
    TPLOG(LOGLEV_TRACE, "%d add WrtQ %s", (int)kb->conv, segment_abbr(seg));
  else
    TPLOG(LOGLEV_TRACE, "%d rcvqnxt changed %u -> %u", (int)kb->conv, old_qnxt, kb->rcv_qnxt);
}

// ---- UDP intake ---------------------------------------------------------------

uint8_t *kbuf_p2sv_alloc_udp(kbuf_t *kb, int tunnel) {
  if (tunnel < 0 || tunnel >= IKCP_TUNNEL_NUM) return nullptr;
  rbuf_t *rb = kb->rings[tunnel];
  if (kbuf_writeable_mtu_num(kb, rb) < 1) return nullptr;
  return rbuf_alloc_p2svudp(rb);
}

kcpseg_t *kbuf_writed_p2svudp(kbuf_t *kb, int tunnel, uint8_t *bytes, int len) {
  if (tunnel < 0 || tunnel >= IKCP_TUNNEL_NUM || istcp_tunnel(tunnel) || !bytes || len <= 0 || len > kb->mtu)
    return nullptr;
  rbuf_t *rb = kb->rings[tunnel];
  // The commit below covers the datagram from its place: it must be the
  // place this ring hands out now, with room for the commit.
  if (bytes != rbuf_alloc_p2svudp(rb) || kbuf_writeable_mtu_num(kb, rb) < 1) {
    TPLOG(LOGLEV_ERROR, "%d datagram %p not at the read place rb %s", (int)kb->conv, (void *)bytes, rbuf_desc(rb));
    return nullptr;
  }

  // Pass 1, without side effects: find the segments, count data segments,
  // and note a bad header, a truncated segment or trailing bytes.
  int offs[IKCP_MTU / IKCP_HEAD_LEN + 1];
  int nseg = 0, ndata = 0;
  bool bad = false, junk = false;
  int p = 0;
  kcpseg_t h;
  while (p + IKCP_HEAD_LEN <= len) {
    scratch_reset(&h, tunnel);
    decode_seg_head(bytes + p, &h);
    if (h.len > (uint32_t)kb->mss || h.conv != kb->conv) {
      bad = true;
      break;
    }
    if (p + IKCP_HEAD_LEN + (int)h.len > len) {
      junk = true;
      break;
    }
    offs[nseg++] = p;
    if (h.cmd == IKCP_CMD_PUSH) ++ndata;
    p += IKCP_HEAD_LEN + (int)h.len;
  }
  if (!bad && !junk && p != len) junk = true;

  // A data segment is committed with the datagram from its first byte, so it
  // must travel alone: anything else beside it refuses the whole datagram.
  if (ndata > 0 && (nseg > 1 || bad || junk)) {
    TPLOG(LOGLEV_WARN, "%d refused datagram len %d segs %d data %d bad %d", (int)kb->conv, len, nseg, ndata,
          (int)(bad || junk));
    return nullptr;
  }

  // Staleness is judged before anything of the datagram is acknowledged,
  // stored or handled, and only by segments that carry the peer's clock.
  tun_switch_t *sw = kb->tun_switch;
  if (sw->rmtts != 0 || sw->locts != 0) {
    for (int i = 0; i < nseg; ++i) {
      decode_seg_head(bytes + offs[i], &h);
      if (carries_peer_clock(&h) && kbuf_pack_timeout(kb, h.ts, (uint32_t)kb->pack_timeout)) {
        TPLOG(LOGLEV_WARN, "%d timeout %s rmt %u loc %u/%u %s", (int)kb->conv, segment_abbr(&h), sw->rmtts,
              now32(), sw->locts, kbuf_string(kb, tunnel));
        return nullptr;
      }
    }
  }

  kcpseg_t *stored = nullptr;
  bool valid = nseg > 0 && !bad && !junk;
  for (int i = 0; i < nseg; ++i) {
    kcpseg_t cur;
    scratch_reset(&cur, tunnel);
    decode_seg_head(bytes + offs[i], &cur);
    cur.data = bytes + offs[i] + IKCP_HEAD_LEN;
    if (cur.cmd != IKCP_CMD_PUSH) {
      call_handler(kb, &cur, tunnel);
      continue;
    }
    if (kb->data_tunnel != (uint32_t)tunnel) {
      TPLOG(LOGLEV_DEBUG, "%d drop dataTun %s %s", (int)kb->conv, ikcp_ring_name((int)kb->data_tunnel),
            segment_abbr(&cur));
      break;
    }
    verdict v = judge(kb, &cur, tunnel, cur.len > 0 ? cur.data : nullptr);
    if (v == V_BAD) {
      valid = false;
      break;
    }
    if (kb->klen && v == V_DUP && bodyless_check(kb, &cur) == BL_REPLACE) {
      bodyless_unseat(kb, KCPBufSegBySn(kb, cur.sn, 0));
      v = V_NEW;
    }
    bool ack = v == V_NEW || v == V_DUP;
    bool handle = true;
    if (kb->klen) {
      // Acknowledged and handled only once verified: a forged number must
      // never get the sender's genuine segment marked acknowledged.
      arrival a = v == V_NEW ? open_on_arrival(kb, &cur) : ARR_LATER;
      if (a == ARR_FORGED) {
        TPLOG(LOGLEV_DEBUG, "%d dropped %s", (int)kb->conv, segment_abbr(&cur));
        valid = false;
        break;
      }
      ack = v == V_NEW ? a == ARR_OPEN : v == V_DUP && dup_verified(kb, &cur);
      handle = v == V_NEW && a == ARR_OPEN;
    }
    if (ack) kbuf_ack_push(kb, cur.sn, cur.ts);
    if (handle) call_handler(kb, &cur, tunnel);
    if (v != V_NEW) {
      TPLOG(LOGLEV_DEBUG, "%d skip %s", (int)kb->conv, segment_abbr(&cur));
      continue;
    }
    kcpseg_t *rec = KCPBufSegBySn(kb, cur.sn, 0);
    rec->data = cur.data;
    rec->len = cur.len;
    if (rbuf_writed_p2svudp(rb, rec) == 0) {
      TPLOG(LOGLEV_ERROR, "%d commit failed %s", (int)kb->conv, segment_abbr(&cur));
      valid = false;
      break;
    }
    uint16_t pad = rec->pad;
    stored = store_data(kb, &cur);
    stored->pad = pad;
    stored->tunnel = (uint8_t)tunnel;
    rbuf_parse_update(rb, rb->begin + rb->wpos, ikcp_ring_name(tunnel));
  }
  if (valid) {
    sw->lastrecv = now_ms();
    if (stored)
      TPLOG(LOGLEV_TRACE, "%d seg %s lastrecv %u", (int)kb->conv, segment_abbr(stored), (uint32_t)sw->lastrecv);
  }
  if (!stored) TPLOG(LOGLEV_TRACE, "%d recover rb %s", (int)kb->conv, rbuf_desc(rb));
  return stored;
}

// ---- TCP intake ---------------------------------------------------------------

int kbuf_p2sv_alloc_tcp(kbuf_t *kb, int tunnel, struct iovec **iov, int max) {
  if (iov) *iov = kb->iov;
  if (!istcp_tunnel(tunnel) || max < 1) return 0;
  if (max > IKCP_MSG_MAX_SEGS) max = IKCP_MSG_MAX_SEGS;
  rbuf_t *rb = kb->rings[tunnel];
  // One byte always stays free: on a full ring the parse pointer at the
  // write end would also be the read position, and all bytes would look
  // unparsed.
  int64_t room = (int64_t)rb->size - rb->dlen - 1;
  int n = room > 0 ? rbuf_wirteable(rb, kb->iov, 2) : 0;
  if (n == 0) {
    TPLOG(LOGLEV_DEBUG, "%d cwnd: %d rb %s", (int)kb->conv, max, rbuf_desc(rb));
    return 0;
  }
  int64_t want = (int64_t)max * rb->mtu;
  return iovec_shrink(kb->iov, n, want < room ? want : room);
}

int kbuf_writed_p2svtcp(kbuf_t *kb, int tunnel, struct iovec *iov, int cnt, int n) {
  if (!istcp_tunnel(tunnel)) return KBUF_ERR_PARAM;
  rbuf_t *rb = kb->rings[tunnel];
  if (rb->broken) return IKCP_ERR_READ;
  if (rb->size - rb->dlen - 1 < n) {
    TPLOG(LOGLEV_WARN, "%d writed %d writeAllowed %d %s", (int)kb->conv, n, rb->size - rb->dlen - 1, rbuf_desc(rb));
    return IKCP_ERR_AGAIN;
  }
  if (cnt < 1 || n < 1 || !iov || iov[0].iov_base != rb->begin + rb->wpos) {
    TPLOG(LOGLEV_WARN, "%d writed %d iovcnt %d %s", (int)kb->conv, n, cnt, rbuf_desc(rb));
    return KBUF_ERR_PARAM;
  }
  rbuf_writed(rb, n);
  int limit = rbuf_readable_len(rb, rb->parse);
  int parsed = 0, pushed = 0, cmds = 0, bad = 0;
  kcpseg_t last;
  parse_stream(kb, rb->parse, limit, &parsed, &pushed, &cmds, &bad, &last, tunnel);
  if (bad) {
    // The stream has lost its framing: nothing after this point can be
    // trusted, so the tunnel must end.
    rb->broken = 1;
    TPLOG(LOGLEV_ERROR, "%d stream broken tt %s rb %s", (int)kb->conv, ikcp_ring_name(tunnel), rbuf_desc(rb));
    return IKCP_ERR_READ;
  }
  if (parsed > 0 && last.cmd != IKCP_CMD_PUSH && last.data && rb->parse == rb->begin + rb->wpos) {
    last.pad = 0;
    if (rbuf_clean_tail(rb, &last)) {
      rb->parse = rb->begin + rb->wpos;
      TPLOG(LOGLEV_TRACE, "%d cleanCmd rb %s", (int)kb->conv, rbuf_desc(rb));
    }
  }
  if (cmds > 0) kbuf_free_p2sv(kb);
  return 0;
}

// ---- delivery ------------------------------------------------------------------

int kbuf_p2sv_peek(kbuf_t *kb, struct iovec **iov, mchan_t *mc, kcpseg_t ***segs) {
  if (iov) *iov = kb->iov;
  if (segs) *segs = kb->peek_segs;
  kb->peek_segs[0] = nullptr;
  if (list_empty(&kb->rcv_queue)) return 0;
  kcpseg_t *first = seg_of_queue(kb->rcv_queue.next);
  mchan_t head = first->mc;
  if (mc) *mc = head;
  int kind = MCHAN_KIND(head.flags);
  int method = MCHAN_METHOD(head.flags);
  // User and meta messages are offered whole and only once complete; service
  // data is a byte stream and is offered as far as it goes.
  bool whole = kind == MCHAN_DIRECT || kind == MCHAN_META;
  int areas = 0, nsegs = 0;
  bool complete = false, full = false;
  for (kcp_link_t *l = kb->rcv_queue.next; l != &kb->rcv_queue; l = l->next) {
    kcpseg_t *rec = seg_of_queue(l);
    if (!whole && areas >= KBUF_STREAM_AREAS) break;
    if (nsegs == KBUF_VIEW_AREAS) {
      full = true;
      break;
    }
    if (rec != first && !mchan_eq(&rec->mc, &head)) {
      TPLOG(LOGLEV_TRACE, "diff mc seg %s", segment_abbr(rec));
      break;
    }
    struct iovec two[2];
    int k = rbuf_peek_seg(kb->rings[rec->tunnel], rec, two);
    int nonzero = 0;
    for (int i = 0; i < k; ++i) nonzero += two[i].iov_len > 0;
    if (areas + nonzero > KBUF_VIEW_AREAS) {
      full = true;
      break;
    }
    for (int i = 0; i < k; ++i)
      if (two[i].iov_len > 0) kb->iov[areas++] = two[i];
    kb->peek_segs[nsegs++] = rec;
    if (whole && rec->frg == 0) {
      complete = true;
      break;
    }
    if (!whole && rec == first && kind == MCHAN_SVB && (method == SVBMethodClose || method == SVBMethodOpen)) break;
  }
  if (whole && !complete) {
    if (!full) {
      kb->peek_segs[0] = nullptr;
      return 0;
    }
    // Longer than any message this side sends: offer what fits rather than
    // stall the stream.
    TPLOG(LOGLEV_ERROR, "%d message over %d areas %s", (int)kb->conv, KBUF_VIEW_AREAS, mchan_string(&head));
  }
  if (areas == 0 && nsegs > 0) {
    // A header-only message (or one whose body failed) is offered as one
    // empty area, so the caller still sees it and can consume it with 0.
    rbuf_t *rb = kb->rings[first->tunnel];
    kb->iov[0].iov_base = ring_at(rb, (first->data - rb->begin) + first->mclen + first->off);
    kb->iov[0].iov_len = 0;
    areas = 1;
  }
  kb->peek_segs[nsegs] = nullptr;
  TPLOG(LOGLEV_TRACE, "%d [%d] %s segnum %d", (int)kb->conv, areas, mchan_string(&head), nsegs);
  return areas;
}

void kbuf_p2sv_readed_bytes(kbuf_t *kb, int n, const mchan_t *mc) {
  uint32_t old = kb->rcv_nxt;
  int removed = 0;
  while (n >= 0 && !list_empty(&kb->rcv_queue)) {
    kcpseg_t *rec = seg_of_queue(kb->rcv_queue.next);
    if (!mchan_eq(&rec->mc, mc)) break;
    int left = (int)rec->ulen - (int)rec->off;
    if (left < 0) left = 0;
    if (n < left) {
      rec->off = (uint16_t)(rec->off + n);
      if (n > 0) TPLOG(LOGLEV_TRACE, "%d half del RcvQ %s", (int)kb->conv, segment_abbr(rec));
      break;
    }
    link_remove(&rec->queue_node);
    kb->sqlen--;
    kb->rcv_nxt++;
    rec->off = rec->ulen;
    rec->delivered = 1;
    n -= left;
    ++removed;
    int kind = MCHAN_KIND(rec->mc.flags);
    bool whole = kind == MCHAN_DIRECT || kind == MCHAN_META;
    // A message is consumed through its last segment, even when that
    // segment has nothing left to give.
    if (n == 0 && !(whole && rec->frg != 0)) break;
  }
  if (kb->rcv_nxt != old)
    TPLOG(LOGLEV_TRACE, "%d cnt %d rcvnxt changed %u -> %u %s", (int)kb->conv, removed, old, kb->rcv_nxt,
          kbuf_string(kb, TUNNEL_NPANY));
  if (removed > 0) kbuf_free_p2sv(kb);
}

int kbuf_free_p2sv(kbuf_t *kb) {
  int cnt = 0;
  while (!list_empty(&kb->rcv_wait)) {
    kcpseg_t *rec = seg_of_wait(kb->rcv_wait.next);
    if (!rec->delivered) {
      TPLOG(LOGLEV_TRACE, "InSortQ or halfRead %s", segment_abbr(rec));
      break;
    }
    if (rec->frg != 0 && seq_diff(rec->sn, kb->rcv_qnxt - 1) >= 0) {
      TPLOG(LOGLEV_TRACE, "keep frag %s", segment_abbr(rec));
      break;
    }
    ring_release_to(kb->rings[rec->tunnel], rec->data + rec->len);
    link_remove(&rec->wait_node);
    kb->wqlen--;
    seg_clear(rec);
    ++cnt;
  }
  if (list_empty(&kb->rcv_wait)) {
    for (int i = 0; i < IKCP_TUNNEL_NUM; ++i) {
      rbuf_t *rb = kb->rings[i];
      if (rb->dlen > 0) krbuf_clean(kb, rb, rb->parse);
    }
  }
  return cnt;
}

int krbuf_clean(kbuf_t *kb, rbuf_t *rb, uint8_t *upto) {
  if (rb->dlen < IKCP_HEAD_LEN || !rbuf_readable_area(rb, upto)) return 0;
  int32_t lim = rbuf_read_forward(rb, upto);
  if (lim == 0 && rb->dlen == rb->size) lim = rb->size;
  TPLOG(LOGLEV_TRACE, "iov up to %ld rb %s", (long)(upto - rb->begin), rbuf_desc(rb));
  int32_t pos = 0;
  uint8_t hb[IKCP_HEAD_LEN];
  while (pos + IKCP_HEAD_LEN <= lim) {
    uint8_t *p = ring_at(rb, (int64_t)rb->rpos + pos);
    kcpseg_t h;
    decode_seg_head(rbuf_mem_get(rb, p, hb, IKCP_HEAD_LEN), &h);
    if (h.len > (uint32_t)kb->mss) break;
    if (pos + IKCP_HEAD_LEN + (int32_t)h.len > lim) break;
    if (h.cmd == IKCP_CMD_PUSH) {
      kcpseg_t *rec = KCPBufSegBySn(kb, h.sn, 0);
      uint8_t *payload = ring_at(rb, (int64_t)rb->rpos + pos + IKCP_HEAD_LEN);
      if (seg_waiting(rec) && rec->sn == h.sn && rec->tunnel == rb->id && rec->data == payload) break;
    }
    pos += IKCP_HEAD_LEN + (int32_t)h.len;
  }
  if (pos > rb->dlen) pos = rb->dlen;
  rbuf_readed(rb, pos);
  TPLOG(LOGLEV_TRACE, "plen %d", pos);
  return pos;
}

}  // extern "C"
