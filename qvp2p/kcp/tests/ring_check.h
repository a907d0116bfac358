#pragma once
// The consistency every byte ring keeps between operations: both positions
// inside the ring, the write position dlen bytes after the read position, the
// held length the ring reports equal to dlen and, on a receive ring in use,
// the parse pointer within the held bytes or at their end.
#include <gtest/gtest.h>

#include "rbuf.h"

namespace kcptest {

enum class parse_check { skip, within_held };

inline void expect_ring_consistent(const rbuf_t *rb, parse_check parse = parse_check::skip) {
  ASSERT_GE(rb->rpos, 0);
  ASSERT_LT(rb->rpos, rb->size);
  ASSERT_GE(rb->wpos, 0);
  ASSERT_LT(rb->wpos, rb->size);
  ASSERT_GE(rb->dlen, 0);
  ASSERT_LE(rb->dlen, rb->size);
  ASSERT_EQ(rb->wpos, (rb->rpos + rb->dlen) % rb->size);
  ASSERT_EQ(rbuf_data_len(rb), rb->dlen);
  if (parse == parse_check::skip) return;
  ASSERT_GE(rb->parse, rb->begin);
  ASSERT_LT(rb->parse, rb->end);
  int32_t ahead = ((int32_t)(rb->parse - rb->begin) - rb->rpos + rb->size) % rb->size;
  if (rb->dlen < rb->size) {
    ASSERT_LE(ahead, rb->dlen) << "parse pointer beyond the held bytes";
  }
}

}  // namespace kcptest
