// The TURN bind-answer reader on an arbitrary relay stream handed over in
// pieces: the first byte seeds the piece sizes, the rest is the stream. The
// request's transaction id is the one of the captured answers in
// corpus/turn, so that whole answers reach every branch.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "nat_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const uint8_t tid[12] = {0x54, 0x55, 0x52, 0x4e, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x2d, 0x69, 0x64};
  turn_answer_t a;
  memset(&a, 0, sizeof a);
  memcpy(a.tid, tid, sizeof tid);
  uint32_t seed = data[0] | 1u;
  size_t pos = 1;
  for (int rounds = 0; rounds < 10000; ++rounds) {
    uint32_t errcode = 0;
    uint16_t cls = 0;
    int r = turn_answer_step(&a, &errcode, &cls);
    if (r == TURN_ANS_BOUND || r == TURN_ANS_REFUSED || r < 0) break;
    if (r != TURN_ANS_MORE) continue;
    uint32_t want = turn_answer_want(&a);
    if (want <= a.fill || want > TURN_ANSWER_MAX) __builtin_trap();
    if (pos >= size) break;
    // A piece of 1..(want - fill) bytes, as a stream socket may give it.
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % (want - a.fill);
    if (piece > size - pos) piece = size - pos;
    memcpy(a.buf + a.fill, data + pos, piece);
    a.fill += static_cast<uint32_t>(piece);
    pos += piece;
  }
  return 0;
}
