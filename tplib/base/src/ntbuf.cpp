// ntbuf_t: contiguous byte buffer with a read side and a write side.
//
// The record and its block come from malloc, because handles and channels of
// other modules free them. Growth doubles the block and never passes
// NTBUF_MAX_CAPACITY; space before the read offset is reclaimed only by
// ntbuf_peek_free_length, and only when the free tail is empty.
#include "ntbuf.h"

#include <stdlib.h>
#include <string.h>

namespace {

int32_t free_tail(const ntbuf_t *buf) { return buf->capacity - buf->roff - buf->len; }

// Consumes n unread bytes (all of them when n <= 0, never more than the
// length) and returns how many were consumed. The caller checked len > 0.
int32_t consume(ntbuf_t *buf, int32_t n) {
  if (n <= 0 || n > buf->len) n = buf->len;
  buf->roff += n;
  buf->len -= n;
  if (buf->len == 0) buf->roff = 0;
  return n;
}

// Capacity that leaves room for n more bytes behind the unread ones, doubling
// the current one; 0 when that would pass the limit. Computed in 64 bits so
// that the doubling cannot overflow.
int64_t grown_capacity(const ntbuf_t *buf, int32_t n) {
  const int64_t used = (int64_t)buf->roff + buf->len;
  int64_t cap = buf->capacity > 0 ? buf->capacity : 1;  // a 0-byte block doubles from 1
  while (cap - used < n) {
    cap *= 2;
    if (cap > NTBUF_MAX_CAPACITY) return 0;
  }
  return cap;
}

}  // namespace

extern "C" ntbuf_t *ntbuf_new(int32_t capacity) {
  if (capacity < 0) return nullptr;
  auto *buf = static_cast<ntbuf_t *>(calloc(1, sizeof(ntbuf_t)));
  if (!buf) return nullptr;
  buf->data = static_cast<uint8_t *>(malloc(capacity > 0 ? (size_t)capacity : 1));
  if (!buf->data) {
    free(buf);
    return nullptr;
  }
  buf->capacity = capacity;
  return buf;
}

extern "C" void ntbuf_del(ntbuf_t **pbuf) {
  if (!pbuf || !*pbuf) return;
  free((*pbuf)->data);
  free(*pbuf);
  *pbuf = nullptr;
}

extern "C" void ntbuf_clear(ntbuf_t *buf) {
  if (!buf) return;
  buf->roff = 0;
  buf->len = 0;
}

extern "C" int ntbuf_get_total_size(ntbuf_t *buf, int32_t *n) {
  if (!buf || !n) return -1;
  *n = buf->len;
  return 0;
}

extern "C" int ntbuf_write_length(ntbuf_t *buf, const void *src, int32_t n) {
  if (!buf || n < 0) return -1;
  if (!src) {
    // Commit of bytes the caller wrote into the free tail: never past it, or
    // later reads would run beyond the block.
    if (n > free_tail(buf)) return -1;
    buf->len += n;
    return 0;
  }
  if (n > free_tail(buf)) {
    int64_t cap = grown_capacity(buf, n);
    if (cap == 0) return -3;
    auto *data = static_cast<uint8_t *>(realloc(buf->data, (size_t)cap));
    if (!data) return -3;
    buf->data = data;
    buf->capacity = (int32_t)cap;
  }
  if (n > 0) memcpy(buf->data + buf->roff + buf->len, src, (size_t)n);
  buf->len += n;
  return 0;
}

extern "C" int ntbuf_peek_length(ntbuf_t *buf, uint8_t **p, int32_t n) {
  if (!buf || buf->len == 0) return 0;
  if (!p) return -1;
  *p = buf->data + buf->roff;
  return (n <= 0 || n > buf->len) ? buf->len : n;
}

extern "C" int ntbuf_drop_length(ntbuf_t *buf, int32_t n) {
  if (!buf || buf->len == 0) return -1;
  consume(buf, n);
  return 0;
}

extern "C" int ntbuf_peek_free_length(ntbuf_t *buf, uint8_t **p, int32_t *n) {
  if (!buf) return -1;
  if (free_tail(buf) == 0 && buf->roff > 0) {
    memmove(buf->data, buf->data + buf->roff, (size_t)buf->len);
    buf->roff = 0;
  }
  if (p) *p = buf->data + buf->roff + buf->len;
  if (n) *n = free_tail(buf);
  return 0;
}

extern "C" int ntbuf_iter(ntbuf_t *buf, ntbuf_iter_fn fn, void *user) {
  if (!buf || !fn || buf->len == 0) return -1;
  int r = fn(buf->data + buf->roff, buf->len, user);
  if (r <= 0) return r;
  return consume(buf, r);
}
