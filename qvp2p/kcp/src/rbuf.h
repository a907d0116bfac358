#pragma once
/* Byte rings that hold every payload byte of a session: one receive ring per
 * tunnel kind and one send ring. Bytes are appended only at the write end and
 * given back only at the read end, in the order they were written.
 *
 * Slot rings (the send ring and the UDP tunnel's ring) keep each segment as
 * pad + 24 + len bytes: pad is the space left unused at the ring's end when
 * fewer than mtu bytes remain there (the segment then starts at begin). */
#include <stdint.h>
#include <sys/uio.h>

#include "ikcp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rbuf_s {
  uint8_t id;       /* tunnel kind 0..3, or IKCP_SNDBUF_ID */
  uint8_t *begin;
  uint8_t *end;     /* begin + size */
  int32_t size;
  int32_t rpos;     /* offset of the oldest byte held */
  int32_t wpos;     /* offset where the next byte goes */
  int32_t dlen;     /* bytes held */
  int16_t mtu;
  int16_t mss;
  int16_t overhead;
  uint8_t *parse;   /* receive rings: first byte not yet parsed */
  uint8_t broken;   /* receive rings: the stream held a bad packet; cleared by rbuf_reset */
} rbuf_t;

/* Life and description. */
rbuf_t *rbuf_new(int32_t size, uint8_t id, int16_t mtu, int16_t overhead);
rbuf_t *rbuf_free(rbuf_t *rb);
void rbuf_reset(rbuf_t *rb);
const char *rbuf_desc(const rbuf_t *rb);
int32_t rbuf_capacity(const rbuf_t *rb);

/* Reading side. */
int32_t rbuf_data_len(const rbuf_t *rb);
int rbuf_readable(const rbuf_t *rb, struct iovec *iov, int max);
int rbuf_readable_peek(const rbuf_t *rb, uint8_t *from, struct iovec *iov, int max);
/* Bytes from p forward to the write position; 0 for any p outside the held
 * bytes (and for an empty ring). A full ring gives size from its read position. */
int32_t rbuf_readable_len(const rbuf_t *rb, const uint8_t *p);
/* Whether p lies within the held bytes, their end included. */
int rbuf_readable_area(const rbuf_t *rb, const uint8_t *p);
/* Distance from the read position forward to p, modulo size. */
int32_t rbuf_read_forward(const rbuf_t *rb, const uint8_t *p);
/* Moves the read position n bytes on (at most the held bytes); the count.
 * "readed" (sic). */
int32_t rbuf_readed(rbuf_t *rb, int32_t n);
/* n bytes from p as one contiguous view: p itself, or tmp holding a copy of
 * the bytes up to end and the rest from begin. */
uint8_t *rbuf_mem_get(const rbuf_t *rb, uint8_t *p, uint8_t *tmp, int32_t n);
/* Undelivered user bytes of a received segment as one or two areas. */
int rbuf_peek_seg(const rbuf_t *rb, const kcpseg_t *seg, struct iovec *iov);
void rbuf_parse_update(rbuf_t *rb, uint8_t *p, const char *name);

/* Writing side. */
/* The free space from the write position as one or two areas (at most max);
 * the count. "wirteable" (sic). */
int rbuf_wirteable(const rbuf_t *rb, struct iovec *iov, int max);
/* Moves the write position n bytes on (at most the free space); the count.
 * "writed" (sic), here and in the slot operations below. */
int32_t rbuf_writed(rbuf_t *rb, int32_t n);
/* Moves the write end back to wend, which must lie within the held bytes
 * (their end included); returns the bytes given up, or -1 with nothing changed. */
int32_t rbuf_write_backward(rbuf_t *rb, uint8_t *wend);
int rbuf_clean_tail(rbuf_t *rb, kcpseg_t *seg);
int32_t rbuf_shrink(rbuf_t *rb, int32_t n);
void rbuf_correct_iov(const rbuf_t *rb, uint8_t *parse, struct iovec *iov, int *cnt, struct iovec *out);

/* Slot operations. */
int rbuf_alloc_sv2p(const rbuf_t *rb, struct iovec *iov, int n);
/* 0 on success, 1 when the segment no longer fits where its slot was. */
int rbuf_writed_sv2p(rbuf_t *rb, const struct iovec *iov, kcpseg_t *seg);
uint8_t *rbuf_alloc_p2svudp(const rbuf_t *rb);
/* Commits a datagram holding an accepted data segment: pad + 24 + len bytes,
 * or nothing (0) when they do not fit. */
int32_t rbuf_writed_p2svudp(rbuf_t *rb, kcpseg_t *seg);
int rbuf_free_seg(rbuf_t *rb, kcpseg_t *seg);

/* Iovec helpers. */
int64_t iovec_len(const struct iovec *iov, int n);
int iovec_shrink(struct iovec *iov, int n, int64_t total);
int iovec_truncate(struct iovec *iov, int n, const uint8_t *p);
int64_t iovec_write(const struct iovec *iov, int n, int64_t pos, const void *src, int64_t len);
int64_t iovec_read(const struct iovec *iov, int n, int64_t pos, void *dst, int64_t len);
const char *iovec_detail_desc(const struct iovec *iov, int n);

#ifdef __cplusplus
}
#endif
