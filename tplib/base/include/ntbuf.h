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

/* Null for a negative capacity or when memory is short. */
ntbuf_t *ntbuf_new(int32_t capacity);
void ntbuf_del(ntbuf_t **pbuf);
void ntbuf_clear(ntbuf_t *buf);
int ntbuf_get_total_size(ntbuf_t *buf, int32_t *n);
/* Appends n bytes from src. With src null, commits n bytes already written
 * into the free tail (refused with -1 when n exceeds the free tail).
 * 0; -1 bad argument (null buffer, n < 0); -3 cannot grow. */
int ntbuf_write_length(ntbuf_t *buf, const void *src, int32_t n);
/* Points *p at the unread bytes and returns how many may be read there: n,
 * at most the length, all when n <= 0. 0 for an empty or null buffer; -1 for
 * a null p. Nothing is consumed. */
int ntbuf_peek_length(ntbuf_t *buf, uint8_t **p, int32_t n);
/* Consumes n bytes (all when n <= 0 or n > length). 0; -1 empty or null. */
int ntbuf_drop_length(ntbuf_t *buf, int32_t n);
/* The free tail: start and size. When it is empty, the unread bytes are first
 * moved to the front. Never grows the block. 0; -1 null buffer. */
int ntbuf_peek_free_length(ntbuf_t *buf, uint8_t **p, int32_t *n);
/* Calls fn once on the unread bytes; a positive result consumes that many (at
 * most the length) and is returned; 0 or below is returned as it is. -1
 * without calling fn for an empty or null buffer or a null fn. */
typedef int (*ntbuf_iter_fn)(uint8_t *data, int32_t n, void *user);
int ntbuf_iter(ntbuf_t *buf, ntbuf_iter_fn fn, void *user);

#ifdef __cplusplus
}
#endif
