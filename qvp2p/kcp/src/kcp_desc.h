#pragma once
/* Rotating buffers for the log describers: a log line may hold several
 * descriptions, so each call takes the next of eight buffers. */
#ifdef __cplusplus
#include <stddef.h>

namespace ikcp_detail {
inline char *desc_buf(size_t *cap) {
  constexpr size_t kSize = 256;
  static thread_local char bufs[8][kSize];
  static thread_local unsigned next = 0;
  *cap = kSize;
  return bufs[next++ & 7u];
}
}  // namespace ikcp_detail
#endif
