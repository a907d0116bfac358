#pragma once
// Small helpers shared by the two halves of the segment store.
#ifdef __cplusplus
#include <atomic>

#include "ct_clock.h"
#include "kbuf.h"
#include "kcp_list.h"

namespace ikcp_detail {

inline uint64_t now_ms() { return g_cur_rel_time_ms.load(std::memory_order_relaxed); }
// Segment time stamps carry the low 32 bits of the monotonic clock.
inline uint32_t now32() { return (uint32_t)now_ms(); }

// Signed order of two sequence numbers or 32-bit time stamps.
inline int32_t seq_diff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

// Gives back the ring bytes from the read position up to p, the end of a
// segment still held. On a full ring p equals the read position and means a
// whole lap. Returns the bytes given back; nothing when p is not held.
inline int32_t ring_release_to(rbuf_t *rb, const uint8_t *p) {
  if (rb->dlen == 0 || !rbuf_readable_area(rb, p)) return 0;
  int32_t d = rbuf_read_forward(rb, p);
  if (d == 0 && rb->dlen == rb->size) d = rb->size;
  return rbuf_readed(rb, d);
}

// Clears the fields a freed record must not carry into its next use.
inline void seg_clear(kcpseg_t *s) {
  s->state = KSEG_IDLE;
  s->pad = 0;
  s->off = 0;
  s->mclen = 0;
  s->frg = 0;
  s->mc = mchan_t{};
  s->delivered = 0;
  s->ulen = 0;
  s->dec_fail = 0;
  s->opened = KSEG_OPEN_NOT;
}

inline bool seg_waiting(const kcpseg_t *s) { return !link_alone(&s->wait_node); }

}  // namespace ikcp_detail
#endif
