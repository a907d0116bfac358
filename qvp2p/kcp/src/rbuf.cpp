// Byte rings of the transport and the iovec helpers that hand ring areas to
// readv/writev-style calls.
#include "rbuf.h"

#include <cstdio>
#include <cstring>

#include "ikcp_fmt.h"
#include "kcp_desc.h"
#include "kcp_mem.h"
#include "tp_log.h"

using ikcp_detail::desc_buf;

namespace {

// Offset of p taken modulo the ring; p may equal end (offset 0).
int32_t ring_off(const rbuf_t *rb, const uint8_t *p) {
  // Accepts positions past end or before begin. With size 100, a raw offset of 130 gives 30 and
  // one of -10 gives 90, because the remainder of a negative number is negative and needs size
  // added.
  int64_t o = p - rb->begin;
  o %= rb->size;
  if (o < 0) o += rb->size;
  return (int32_t)o;
}

// end is accepted as well as begin, since a position just behind the last byte names the same ring
// offset as begin.
bool in_ring(const rbuf_t *rb, const uint8_t *p) { return p && p >= rb->begin && p <= rb->end; }

// Forward distance from the read position to offset o, in [0, size).
int32_t fwd_from_read(const rbuf_t *rb, int32_t o) {
  // With size 100, rpos 80 and o 10 the difference is -70, so the distance is 30. On a full ring
  // the write position also gives 0, so callers must tell that case apart through dlen.
  int32_t d = o - rb->rpos;
  if (d < 0) d += rb->size;
  return d;
}

// Walks the len bytes from pos across the segments, calling
// copy(segment bytes at the position, offset into the caller's buffer, count)
// for each piece. 0 (and no call) when the range does not fit, else len.
template <typename Copy>
int64_t iovec_walk(const struct iovec *iov, int n, int64_t pos, int64_t len, Copy copy) {
  // The whole range is checked before the first copy, so a range that is too long never leaves a
  // partial copy behind.
  if (pos < 0 || len < 0 || iovec_len(iov, n) < pos + len) return 0;
  int64_t done = 0;
  for (int i = 0; i < n && done < len; ++i) {
    int64_t l = (int64_t)iov[i].iov_len;
    // Areas wholly before pos are skipped, and pos becomes relative to the next one. For areas of
    // 4 and 6 bytes with pos 3 and len 5, the pieces are 1 byte from the first and 4 from the
    // second.
    if (pos >= l) {
      pos -= l;
      continue;
    }
    int64_t take = l - pos < len - done ? l - pos : len - done;
    copy(static_cast<uint8_t *>(iov[i].iov_base) + pos, done, (size_t)take);
    done += take;
    pos = 0;
  }
  return len;
}

}  // namespace

extern "C" {

rbuf_t *rbuf_new(int32_t size, uint8_t id, int16_t mtu, int16_t overhead) {
  // An mtu above a non-negative overhead keeps mss at 1 or more and within int16_t.
  if (size <= 0 || mtu <= overhead || overhead < 0) return nullptr;
  rbuf_t *rb = static_cast<rbuf_t *>(ikcp_mem_alloc(sizeof(rbuf_t)));
  if (!rb) return nullptr;
  rb->begin = static_cast<uint8_t *>(ikcp_mem_alloc((size_t)size));
  if (!rb->begin) {
    ikcp_mem_free(rb);
    return nullptr;
  }
  rb->id = id;
  rb->size = size;
  rb->end = rb->begin + size;
  rb->mtu = mtu;
  rb->overhead = overhead;
  rb->mss = (int16_t)(mtu - overhead);
  rb->rpos = rb->wpos = rb->dlen = 0;
  rb->parse = rb->begin;
  rb->broken = 0;
  return rb;
}

// Returns null so that a caller can clear its pointer in the same statement. The ring memory goes
// with the descriptor, so segments whose data points into it must not be used afterwards.
rbuf_t *rbuf_free(rbuf_t *rb) {
  if (rb) {
    ikcp_mem_free(rb->begin);
    ikcp_mem_free(rb);
  }
  return nullptr;
}

void rbuf_reset(rbuf_t *rb) {
  rb->rpos = rb->wpos = rb->dlen = 0;
  rb->parse = rb->begin;
  rb->broken = 0;
  TPLOG(LOGLEV_DEBUG, "rb %s", rbuf_desc(rb));
}

const char *rbuf_desc(const rbuf_t *rb) {
  if (!rb) return "nil";
  // The text sits in a rotating buffer of the calling thread and is overwritten after eight
  // further descriptions there, so it must not be kept.
  size_t cap;
  char *b = desc_buf(&cap);
  std::snprintf(b, cap, "%d[%s] %p rpos %d wpos %d dlen %d parse %lu size %d", rb->id, ikcp_ring_name(rb->id),
                (const void *)rb->begin, rb->rpos, rb->wpos, rb->dlen, (unsigned long)(rb->parse - rb->begin),
                rb->size);
  return b;
}

int32_t rbuf_capacity(const rbuf_t *rb) { return rb->size; }

// ---- reading side ----------------------------------------------------------

int32_t rbuf_data_len(const rbuf_t *rb) {
  // rpos equals wpos both when the ring is empty and when it is full, so dlen has to decide. With
  // size 100, rpos 80 and wpos 20 the result is 20 + 20 = 40, and a full ring gives size.
  if (rb->dlen == 0) return 0;
  if (rb->rpos < rb->wpos) return rb->wpos - rb->rpos;
  return rb->size - rb->rpos + rb->wpos;
}

int32_t rbuf_readable_len(const rbuf_t *rb, const uint8_t *p) {
  if (rb->dlen == 0 || !in_ring(rb, p)) return 0;
  int32_t d = fwd_from_read(rb, ring_off(rb, p));
  if (d > rb->dlen) return 0;  // outside the held bytes
  return rb->dlen - d;         // a full ring gives size from rpos
}

// Unlike rbuf_readable_len, this accepts the read position of an empty ring, so a parse pointer
// resting there counts as valid.
int rbuf_readable_area(const rbuf_t *rb, const uint8_t *p) {
  if (!in_ring(rb, p)) return 0;
  if (rb->dlen == rb->size) return 1;
  return fwd_from_read(rb, ring_off(rb, p)) <= rb->dlen;
}

int32_t rbuf_read_forward(const rbuf_t *rb, const uint8_t *p) { return fwd_from_read(rb, ring_off(rb, p)); }

int rbuf_readable(const rbuf_t *rb, struct iovec *iov, int max) {
  return rbuf_readable_peek(rb, rb->begin + rb->rpos, iov, max);
}

int rbuf_readable_peek(const rbuf_t *rb, uint8_t *from, struct iovec *iov, int max) {
  if (rb->dlen == 0 || max < 1) return 0;
  // A null start means the oldest byte held.
  if (!from) from = rb->begin + rb->rpos;
  int32_t left = rbuf_readable_len(rb, from);
  if (left <= 0) return 0;
  int32_t o = ring_off(rb, from);
  // The first area stops at the ring's end. With size 100, offset 90 and 30 bytes left, the areas
  // are 10 bytes at 90 and 20 at begin. With max 1 the second part is left out and the caller sees
  // only the 10.
  int32_t first = rb->size - o < left ? rb->size - o : left;
  iov[0].iov_base = rb->begin + o;
  iov[0].iov_len = (size_t)first;
  if (first == left || max < 2) return 1;
  iov[1].iov_base = rb->begin;
  iov[1].iov_len = (size_t)(left - first);
  return 2;
}

int32_t rbuf_readed(rbuf_t *rb, int32_t n) {
  if (n <= 0) return 0;
  if (n > rb->dlen) n = rb->dlen;
  // The sum is taken in 64 bits because rpos + n could overflow int32_t in a very large ring.
  rb->rpos = (int32_t)(((int64_t)rb->rpos + n) % rb->size);
  rb->dlen -= n;
  return n;
}

uint8_t *rbuf_mem_get(const rbuf_t *rb, uint8_t *p, uint8_t *tmp, int32_t n) {
  // tmp is used only when the range crosses end, so callers must use the returned pointer and not
  // tmp itself. tmp needs room for n bytes, and n must not exceed the ring size.
  if (n <= 0 || p + n <= rb->end) return p;
  int32_t first = (int32_t)(rb->end - p);
  std::memcpy(tmp, p, (size_t)first);
  std::memcpy(tmp + first, rb->begin, (size_t)(n - first));
  return tmp;
}

int rbuf_peek_seg(const rbuf_t *rb, const kcpseg_t *seg, struct iovec *iov) {
  int32_t left = (int32_t)seg->ulen - (int32_t)seg->off;
  if (left < 0) left = 0;
  // User bytes start behind mclen and the off bytes already taken, and that start may itself lie
  // past end, hence the modulo. The caller must supply two iovec entries. An off at or beyond ulen
  // yields one area of length 0.
  int64_t start = (seg->data - rb->begin) + seg->mclen + seg->off;
  int32_t o = (int32_t)(start % rb->size);
  iov[0].iov_base = rb->begin + o;
  if (o + left <= rb->size) {
    iov[0].iov_len = (size_t)left;
    return 1;
  }
  iov[0].iov_len = (size_t)(rb->size - o);
  iov[1].iov_base = rb->begin;
  iov[1].iov_len = (size_t)(left - (rb->size - o));
  return 2;
}

void rbuf_parse_update(rbuf_t *rb, uint8_t *p, const char *name) {
  // Folds end onto begin, so a parser that stops exactly at the ring's end stores offset 0, and
  // the comparison below sees both as one position.
  uint8_t *np = rb->begin + ring_off(rb, p);
  if (np == rb->parse) return;
  TPLOG(LOGLEV_TRACE, "%s %p / %ld -> %p / %ld", name ? name : "", (void *)rb->parse, (long)(rb->parse - rb->begin),
        (void *)np, (long)(np - rb->begin));
  rb->parse = np;
}

// ---- writing side ----------------------------------------------------------

int rbuf_wirteable(const rbuf_t *rb, struct iovec *iov, int max) {
  if (rb->dlen == rb->size || max < 1) return 0;
  // Held bytes wrap here, so the free space is the single gap up to rpos. Otherwise it runs from
  // wpos to the end and then from begin to rpos: size 100, rpos 30 and wpos 70 give two areas of
  // 30.
  if (rb->wpos < rb->rpos) {
    iov[0].iov_base = rb->begin + rb->wpos;
    iov[0].iov_len = (size_t)(rb->rpos - rb->wpos);
    return 1;
  }
  iov[0].iov_base = rb->begin + rb->wpos;
  iov[0].iov_len = (size_t)(rb->size - rb->wpos);
  if (max < 2 || rb->rpos == 0) return 1;
  iov[1].iov_base = rb->begin;
  iov[1].iov_len = (size_t)rb->rpos;
  return 2;
}

int32_t rbuf_writed(rbuf_t *rb, int32_t n) {
  if (n <= 0) return 0;
  int32_t room = rb->size - rb->dlen;
  // Clamping to the free space keeps the write position from running over unread bytes.
  if (n > room) n = room;
  rb->wpos = (int32_t)(((int64_t)rb->wpos + n) % rb->size);
  rb->dlen += n;
  TPLOG(LOGLEV_TRACE, "%s %d rb %s", rb->dlen == rb->size ? "fullWrited" : "halfWrited", n, rbuf_desc(rb));
  return n;
}

int32_t rbuf_write_backward(rbuf_t *rb, uint8_t *wend) {
  // end itself is refused here, so a write end at the ring's boundary has to be passed as begin.
  if (!wend || wend < rb->begin || wend >= rb->end) {
    TPLOG(LOGLEV_ERROR, "bad param wend %p rb %s", (void *)wend, rbuf_desc(rb));
    return -1;
  }
  int32_t o = (int32_t)(wend - rb->begin);
  int32_t keep = fwd_from_read(rb, o);
  // On a full ring the distance to the write position is 0, which would throw away all held bytes
  // instead of none.
  if (o == rb->wpos) keep = rb->dlen;  // the write end itself, also on a full ring
  if (keep > rb->dlen) {
    TPLOG(LOGLEV_ERROR, "bad param wend %p rb %s", (void *)wend, rbuf_desc(rb));
    return -1;
  }
  // With size 100, rpos 80 and wpos 20 the ring holds 40 bytes. Moving back to offset 5 keeps 25
  // and gives up 15.
  int32_t given = rb->dlen - keep;
  int32_t old = rb->wpos;
  rb->wpos = o;
  rb->dlen = keep;
  // A parse position inside the bytes just given up would point at data that is no longer held, so
  // it is pulled back to the new end.
  if (!rbuf_readable_area(rb, rb->parse)) rb->parse = wend;
  TPLOG(LOGLEV_DEBUG, "reset wpos %d -> %d rb %s", old, rb->wpos, rbuf_desc(rb));
  return given;
}

int rbuf_clean_tail(rbuf_t *rb, kcpseg_t *seg) {
  int32_t n = (int32_t)seg->pad + IKCP_HEAD_LEN + (int32_t)seg->len;
  if (!in_ring(rb, seg->data) || rb->dlen < n) return 0;
  // Only the segment written last can be taken back: its final byte must touch the write position,
  // otherwise bytes of later segments would be dropped.
  if (ring_off(rb, seg->data + seg->len) != rb->wpos) return 0;
  // Goes back over the header and the pad to where the write position stood before the commit.
  // With size 1000, pad 40 and data at offset 24, the start is -40, which wraps to 960.
  int64_t start = (int64_t)(seg->data - rb->begin) - IKCP_HEAD_LEN - seg->pad;
  start %= rb->size;
  if (start < 0) start += rb->size;
  rb->wpos = (int32_t)start;
  rb->dlen -= n;
  if (!rbuf_readable_area(rb, rb->parse)) rb->parse = rb->begin + rb->wpos;
  bool bad = rb->wpos < 0 || rb->rpos < 0 || rb->dlen != rbuf_data_len(rb);
  TPLOG(bad ? LOGLEV_ERROR : LOGLEV_TRACE, "clean seg %s rb %s", segment_abbr(seg), rbuf_desc(rb));
  return 1;
}

int32_t rbuf_shrink(rbuf_t *rb, int32_t n) {
  if (n <= 0) return 0;
  if (n > rb->dlen) n = rb->dlen;
  // Adding size before the modulo keeps the result non-negative: wpos 10, n 30 and size 100 give
  // 80.
  rb->wpos = (int32_t)(((int64_t)rb->wpos - n + rb->size) % rb->size);
  rb->dlen -= n;
  return n;
}

void rbuf_correct_iov(const rbuf_t *rb, uint8_t *parse, struct iovec *iov, int *cnt, struct iovec *out) {
  (void)iov;  // the written areas end at the write position, which is all we need
  *cnt = rbuf_readable_peek(rb, parse, out, 2);
}

// ---- slot operations -------------------------------------------------------

int rbuf_alloc_sv2p(const rbuf_t *rb, struct iovec *iov, int n) {
  if (rb->dlen == rb->size || n < 1) return 0;
  int got = 0;
  if (rb->wpos < rb->rpos) {
    // Only whole mtu slots are offered, and each area starts behind overhead so that the header
    // can be built in front of the payload. Nothing is reserved. Slots lie a full mtu apart, while
    // a commit advances only by header and len, so a later slot still meets the write end only if
    // those before it were filled completely.
    int num = (rb->rpos - rb->wpos) / rb->mtu;
    for (int32_t at = rb->wpos; got < n && got < num; at += rb->mtu, ++got) {
      iov[got].iov_base = rb->begin + at + rb->overhead;
      iov[got].iov_len = (size_t)rb->mss;
    }
    TPLOG(LOGLEV_TRACE, "wpos < rpos mtu num/iovcnt %d/%d midd rb %s", num, got, rbuf_desc(rb));
    return got;
  }
  // With size 5000, mtu 1400 and rpos and wpos both 1500, the tail holds two slots, at 1500 and
  // 2900. The 700 bytes behind them are too few and later become pad, and the head offers one more
  // slot at 0.
  int tail = (rb->size - rb->wpos) / rb->mtu;
  for (int32_t at = rb->wpos; got < n && got < tail; at += rb->mtu, ++got) {
    iov[got].iov_base = rb->begin + at + rb->overhead;
    iov[got].iov_len = (size_t)rb->mss;
  }
  int head = rb->rpos / rb->mtu;
  int from_head = 0;
  for (int32_t at = 0; got < n && from_head < head; at += rb->mtu, ++got, ++from_head) {
    iov[got].iov_base = rb->begin + at + rb->overhead;
    iov[got].iov_len = (size_t)rb->mss;
  }
  TPLOG(LOGLEV_TRACE, "tail/head mtuNum %d/%d iovcnt/tot %d/%d rb %s", tail, head, got, n, rbuf_desc(rb));
  return got;
}

int rbuf_writed_sv2p(rbuf_t *rb, const struct iovec *iov, kcpseg_t *seg) {
  int32_t n = IKCP_HEAD_LEN + (int32_t)seg->len;
  int32_t pad = 0;
  uint8_t *expect = nullptr;
  bool fits = false;
  if (seg->len <= (uint32_t)rb->mss && rb->dlen < rb->size) {
    if (rb->wpos < rb->rpos) {
      fits = rb->rpos - rb->wpos >= n;
      expect = rb->begin + rb->wpos + IKCP_HEAD_LEN;
    } else if (rb->size - rb->wpos < rb->mtu) {
      // This must be the same test that ends the tail slots in rbuf_alloc_sv2p. The leftover
      // becomes pad and the segment is expected at begin, where it has to fit before rpos.
      pad = rb->size - rb->wpos;
      fits = rb->rpos >= n;
      expect = rb->begin + IKCP_HEAD_LEN;
    } else {
      fits = true;
      expect = rb->begin + rb->wpos + IKCP_HEAD_LEN;
    }
  }
  // A segment is built in place in its slot: it must sit exactly where the
  // write end puts it, or the bytes committed would not be its own.
  if (fits && (seg->data != expect || (iov && iov->iov_base != seg->data))) fits = false;
  if (!fits) {
    TPLOG(LOGLEV_ERROR, "fail. rb %s seg %s", rbuf_desc(rb), segment_abbr(seg));
    return 1;
  }
  seg->pad = (uint16_t)pad;
  rb->wpos = (int32_t)(((int64_t)rb->wpos + pad + n) % rb->size);
  // The pad counts as held bytes, so whoever frees the segment must give it back too, which is why
  // it is stored in seg->pad.
  rb->dlen += pad + n;
  return 0;
}

// Returns the start of a slot with room for a whole mtu, header included, or null. No position
// changes until rbuf_writed_p2svudp, which works out the slot again from wpos, so nothing else may
// be written to the ring in between.
uint8_t *rbuf_alloc_p2svudp(const rbuf_t *rb) {
  if (rb->dlen == rb->size) {
    TPLOG(LOGLEV_TRACE, "full rb %s", rbuf_desc(rb));
    return nullptr;
  }
  if (rb->wpos < rb->rpos) {
    if (rb->rpos - rb->wpos >= rb->mtu) {
      TPLOG(LOGLEV_TRACE, "midd rb %s", rbuf_desc(rb));
      return rb->begin + rb->wpos;
    }
    TPLOG(LOGLEV_TRACE, "middNoSpace rb %s", rbuf_desc(rb));
    return nullptr;
  }
  // With size 5000, mtu 1400 and wpos 4200 only 800 bytes remain, so the datagram goes to begin,
  // provided the oldest held byte is at least an mtu away from there.
  if (rb->size - rb->wpos < rb->mtu) {
    if (rb->rpos >= rb->mtu) {
      TPLOG(LOGLEV_TRACE, "head rb %s", rbuf_desc(rb));
      return rb->begin;
    }
    TPLOG(LOGLEV_TRACE, "headNoSpace rb %s", rbuf_desc(rb));
    return nullptr;
  }
  TPLOG(LOGLEV_TRACE, "tail rb %s", rbuf_desc(rb));
  return rb->begin + rb->wpos;
}

int32_t rbuf_writed_p2svudp(rbuf_t *rb, kcpseg_t *seg) {
  int32_t pad = 0;
  uint8_t *expect = rb->begin + rb->wpos + IKCP_HEAD_LEN;
  // Repeats the choice made at allocation. For wpos 4200 of 5000 and mtu 1400 the pad is 800 and
  // the data must start at IKCP_HEAD_LEN.
  if (rb->wpos >= rb->rpos && rb->size - rb->wpos < rb->mtu) {
    pad = rb->size - rb->wpos;
    expect = rb->begin + IKCP_HEAD_LEN;
  }
  int32_t n = pad + IKCP_HEAD_LEN + (int32_t)seg->len;
  // The free space has to cover the pad as well, and data must lie in the slot just handed out. On
  // refusal neither the ring nor the segment changes.
  if (seg->len > (uint32_t)rb->mss || rb->size - rb->dlen < n || seg->data != expect) {
    TPLOG(LOGLEV_ERROR, "no room for pad %d seg %s rb %s", pad, segment_abbr(seg), rbuf_desc(rb));
    return 0;
  }
  seg->pad = (uint16_t)pad;
  rb->wpos = (int32_t)(((int64_t)rb->wpos + n) % rb->size);
  rb->dlen += n;
  return n;
}

int rbuf_free_seg(rbuf_t *rb, kcpseg_t *seg) {
  // An empty ring returns before the reset below, so the segment keeps its state and fields.
  if (rb->dlen == 0) return 0;
  int ok = 0;
  // Bytes can be given back only at the read end, so the segment must be the oldest one. With size
  // 5000, rpos 4200 and pad 800, its data is expected at 5024 % 5000 = 24.
  int32_t at = (int32_t)(((int64_t)rb->rpos + seg->pad + IKCP_HEAD_LEN) % rb->size);
  if (seg->data == rb->begin + at) {
    // This has to run before the fields are cleared, since the count depends on pad.
    rbuf_readed(rb, (int32_t)seg->pad + IKCP_HEAD_LEN + (int32_t)seg->len);
    ok = 1;
  } else {
    TPLOG(LOGLEV_DEBUG, "skip seg %s rb %s", segment_abbr(seg), rbuf_desc(rb));
  }
  // The segment is reset even when it was skipped above. In that case its bytes stay held in the
  // ring and the return value is 0.
  seg->state = KSEG_IDLE;
  seg->pad = 0;
  seg->off = 0;
  seg->mclen = 0;
  seg->frg = 0;
  std::memset(&seg->mc, 0, sizeof(seg->mc));
  seg->delivered = 0;
  seg->ulen = 0;
  return ok;
}

// ---- iovec helpers -----------------------------------------------------------

int64_t iovec_len(const struct iovec *iov, int n) {
  int64_t t = 0;
  for (int i = 0; i < n; ++i) t += (int64_t)iov[i].iov_len;
  return t;
}

int iovec_shrink(struct iovec *iov, int n, int64_t total) {
  if (total <= 0) {
    if (n != 0) TPLOG(LOGLEV_TRACE, "reset iovcnt %d -> %d", n, 0);
    return 0;
  }
  int64_t acc = 0;
  for (int i = 0; i < n; ++i) {
    // Cuts the area in which total is reached. Areas of 10, 20 and 30 with total 25 become 10 and
    // 15, and the count is 2. A total beyond the sum leaves the areas and n unchanged.
    if (acc + (int64_t)iov[i].iov_len >= total) {
      iov[i].iov_len = (size_t)(total - acc);
      if (i + 1 != n) TPLOG(LOGLEV_TRACE, "reset iovcnt %d -> %d", n, i + 1);
      return i + 1;
    }
    acc += (int64_t)iov[i].iov_len;
  }
  return n;
}

int iovec_truncate(struct iovec *iov, int n, const uint8_t *p) {
  for (int i = 0; i < n; ++i) {
    const uint8_t *b = static_cast<const uint8_t *>(iov[i].iov_base);
    // The end of an area belongs to it, so p just behind its last byte keeps that area whole. A p
    // in none of the areas gives 0.
    if (p >= b && p <= b + iov[i].iov_len) {
      iov[i].iov_len = (size_t)(p - b);
      // Only an empty first area brings the count to 0; a later area cut to length 0 is still
      // counted.
      if (i == 0 && iov[0].iov_len == 0) return 0;
      return i + 1;
    }
  }
  return 0;
}

int64_t iovec_write(const struct iovec *iov, int n, int64_t pos, const void *src, int64_t len) {
  const uint8_t *s = static_cast<const uint8_t *>(src);
  return iovec_walk(iov, n, pos, len,
                    [s](uint8_t *seg, int64_t at, size_t take) { std::memcpy(seg, s + at, take); });
}

int64_t iovec_read(const struct iovec *iov, int n, int64_t pos, void *dst, int64_t len) {
  uint8_t *d = static_cast<uint8_t *>(dst);
  return iovec_walk(iov, n, pos, len,
                    [d](uint8_t *seg, int64_t at, size_t take) { std::memcpy(d + at, seg, take); });
}

const char *iovec_detail_desc(const struct iovec *iov, int n) {
  size_t cap;
  char *b = desc_buf(&cap);
  size_t at = 0;
  b[0] = 0;
  int64_t total = 0;
  for (int i = 0; i < n && at < cap; ++i) {
    int w = std::snprintf(b + at, cap - at, "[%d] base %p len %ld ", i, iov[i].iov_base, (long)iov[i].iov_len);
    if (w < 0) break;
    // snprintf returns the length it wanted to write, so at can pass cap when the text is cut. The
    // loop condition and the check before the total then stop further writes, and cap - at never
    // wraps around.
    at += (size_t)w;
    total += (int64_t)iov[i].iov_len;
  }
  if (at < cap) std::snprintf(b + at, cap - at, "total %d", (int)total);
  return b;
}

}  // extern "C"
