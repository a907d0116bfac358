#pragma once
/* ntbuf_t: a contiguous byte buffer with a read side and a write side. The
 * unread bytes are data[roff .. roff + len); the free tail follows them. The
 * block grows by doubling, never beyond NTBUF_MAX_CAPACITY, and never shrinks. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NTBUF_MAX_CAPACITY 2097152

typedef struct ntbuf_s {
  uint8_t *data;    /* heap block */
  int32_t roff;     /* where the unread bytes begin */
  int32_t len;      /* number of unread bytes */
  int32_t capacity; /* size of the heap block */
} ntbuf_t;

ntbuf_t *ntbuf_new(int32_t capacity);
void ntbuf_del(ntbuf_t **pbuf);
void ntbuf_clear(ntbuf_t *buf);
int ntbuf_get_total_size(ntbuf_t *buf, int32_t *n);
/* Appends n bytes from src. With src null, commits n bytes already written
 * into the free tail (refused with -1 when n exceeds the free tail).
 * 0; -1 bad argument (null buffer, n < 0); -3 cannot grow. */
int ntbuf_write_length(ntbuf_t *buf, const void *src, int32_t n);
int ntbuf_peek_length(ntbuf_t *buf, uint8_t **p, int32_t n);
int ntbuf_drop_length(ntbuf_t *buf, int32_t n);
int ntbuf_peek_free_length(ntbuf_t *buf, uint8_t **p, int32_t *n);
typedef int (*ntbuf_iter_fn)(uint8_t *data, int32_t n, void *user);
int ntbuf_iter(ntbuf_t *buf, ntbuf_iter_fn fn, void *user);

#ifdef __cplusplus
}
#endif
