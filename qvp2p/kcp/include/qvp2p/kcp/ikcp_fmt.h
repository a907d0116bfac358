#pragma once
/* Codecs of the segment header and size rules of protected payloads. All
 * codecs work on caller memory, return the position after what they wrote or
 * read, and never fail. Multi-byte fields are written and read little-endian
 * byte by byte, so the wire form does not depend on the host. */
#include <stdint.h>

#include "ikcp.h"

#ifdef __cplusplus
extern "C" {
#endif

uint8_t *encode8u(uint8_t *p, uint8_t v);
uint8_t *encode16u(uint8_t *p, uint16_t v);
uint8_t *encode32u(uint8_t *p, uint32_t v);
const uint8_t *decode8u(const uint8_t *p, uint8_t *v);
const uint8_t *decode16u(const uint8_t *p, uint16_t *v);
const uint8_t *decode32u(const uint8_t *p, uint32_t *v);

/* 24-byte header from conv, cmd, frg, wnd, ts, sn, una, len, in that order.
 * The payload is never touched. */
uint8_t *encode_seg_head(uint8_t *out, const kcpseg_t *seg);
const uint8_t *decode_seg_head(const uint8_t *in, kcpseg_t *seg);

/* ECB forms with block size b (a power of two). */
int encode_datlen_by_memlen(int memlen, int b); /* plaintext that fits in memlen */
int encode_memlen_by_datlen(int datlen, int b); /* protected size of datlen bytes */
int encode_enclen_by_memlen(int memlen, int b); /* bytes to decrypt in memlen */

/* Mode chosen by iv: GCM when iv is not 0, ECB (16-byte blocks) otherwise.
 * Results are never negative. */
int ikcp_datlen_by_memlen(int memlen, int iv, int aad, int tag);
int ikcp_memlen_by_datlen(int datlen, int iv, int aad, int tag);
int ikcp_enclen_by_memlen(int memlen, int iv, int aad);

#define ENCODE_DATLEN_BY_MEMLEN(M, iv, aad, tag) ikcp_datlen_by_memlen((M), (iv), (aad), (tag))
#define ENCODE_MEMLEN_BY_DATLEN(L, iv, aad, tag) ikcp_memlen_by_datlen((L), (iv), (aad), (tag))
#define ENCODE_ENCLEN_BY_MEMLEN(M, iv, aad) ikcp_enclen_by_memlen((M), (iv), (aad))

/* Tunnel-switch states. */
#define TMSTAT_INIT 0    /* "tminit" */
#define TMSTAT_OK 1      /* "tmok" */
#define TMSTAT_WAITREQ 2 /* "tmwaitreq" */
#define TMSTAT_WAITRSP 3 /* "tmwaitrsp" */

/* Log describers (rotating static buffers; log lines only). */
const char *segstate_desc(int state);
const char *tmstat_string(int tmstat);
const char *segment_desc(const kcpseg_t *seg);
const char *segment_abbr(const kcpseg_t *seg);
/* Tunnel kind names of the rings: "NPTU", "RELAY", "LAN", "NPTT", "SndBuf". */
const char *ikcp_ring_name(int id);

#ifdef __cplusplus
}
#endif
