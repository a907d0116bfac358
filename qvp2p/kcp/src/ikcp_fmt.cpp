// Segment header and channel header codecs, protected-size rules and the log
// describers of segments and states.
#include "ikcp_fmt.h"

#include <cstdio>
#include <cstring>

#include "kcp_desc.h"

using ikcp_detail::desc_buf;

extern "C" {

// Like the other codecs here, returns the position after what it wrote, so calls can be chained;
// the caller provides the room.
uint8_t *encode8u(uint8_t *p, uint8_t v) {
  p[0] = v;
  return p + 1;
}

// Low byte first, whatever the host's byte order or the alignment of p: 0x1234 is written as 34
// 12.
uint8_t *encode16u(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v & 0xff);
  p[1] = (uint8_t)(v >> 8);
  return p + 2;
}

uint8_t *encode32u(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v & 0xff);
  p[1] = (uint8_t)((v >> 8) & 0xff);
  p[2] = (uint8_t)((v >> 16) & 0xff);
  p[3] = (uint8_t)(v >> 24);
  return p + 4;
}

const uint8_t *decode8u(const uint8_t *p, uint8_t *v) {
  *v = p[0];
  return p + 1;
}

const uint8_t *decode16u(const uint8_t *p, uint16_t *v) {
  *v = (uint16_t)(p[0] | (p[1] << 8));
  return p + 2;
}

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit.
const uint8_t *decode32u(const uint8_t *p, uint32_t *v) {
  *v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
  return p + 4;
}

// Writes 4+1+1+2+4+4+4+4 = 24 bytes, with len at offset 20. The order is the wire format and must
// stay the same as in decode_seg_head.
uint8_t *encode_seg_head(uint8_t *out, const kcpseg_t *seg) {
  out = encode32u(out, seg->conv);
  out = encode8u(out, seg->cmd);
  out = encode8u(out, seg->frg);
  out = encode16u(out, seg->wnd);
  out = encode32u(out, seg->ts);
  out = encode32u(out, seg->sn);
  out = encode32u(out, seg->una);
  out = encode32u(out, seg->len);
  return out;
}

// Reads 24 bytes without knowing how many there are, so the caller must have that many at hand.
// The values are taken as they come; judging cmd, una or len is left to the callers.
const uint8_t *decode_seg_head(const uint8_t *in, kcpseg_t *seg) {
  in = decode32u(in, &seg->conv);
  in = decode8u(in, &seg->cmd);
  in = decode8u(in, &seg->frg);
  in = decode16u(in, &seg->wnd);
  in = decode32u(in, &seg->ts);
  in = decode32u(in, &seg->sn);
  in = decode32u(in, &seg->una);
  in = decode32u(in, &seg->len);
  return in;
}

// ---- channel header ------------------------------------------------------

namespace {
// A one-byte header: user and meta messages, and any flag byte with bit 4 set.
bool mchan_is_short(uint8_t flags) {
  int kind = MCHAN_KIND(flags);
  return (flags & MCHAN_SHORT_BIT) || kind == MCHAN_DIRECT || kind == MCHAN_META;
}
}  // namespace

// The common part is flags, chid and chseq at one byte each, host at 4 and port at 2, which makes
// 9. An open adds one byte of rule (10), a close adds four of err (13). The short test comes
// first, so the method bits of a short header don't matter.
int mchan_head_len(uint8_t flags) {
  if (mchan_is_short(flags)) return 1;
  switch (MCHAN_METHOD(flags)) {
    case SVBMethodClose: return 13;
    case SVBMethodOpen: return 10;
    default: return 9;
  }
}

// Returns the bytes written, the same count that mchan_head_len gives for these flags; out needs
// room for up to 13.
int mchan_encode_head(uint8_t *out, const mchan_t *mc) {
  uint8_t *p = out;
  *p++ = mc->flags;
  if (mchan_is_short(mc->flags)) return 1;
  *p++ = mc->chid;
  *p++ = mc->chseq;
  std::memcpy(p, &mc->host, 4);  // network order, as stored
  p += 4;
  std::memcpy(p, &mc->port, 2);
  p += 2;
  // This optional tail has to agree with mchan_head_len, or the reader would take header bytes for
  // data.
  if (MCHAN_METHOD(mc->flags) == SVBMethodClose)
    p = encode32u(p, mc->err);
  else if (MCHAN_METHOD(mc->flags) == SVBMethodOpen)
    *p++ = mc->rule;
  return (int)(p - out);
}

// Returns the header length, or 255 when the input is too short; real lengths are 1, 9, 10 or 13,
// so the two can't be confused. On 255 mc is left untouched.
int mchan_decode_head(const uint8_t *in, int avail, mchan_t *mc) {
  if (avail < 1) return 255;
  uint8_t flags = in[0];
  int need = mchan_head_len(flags);
  // The first byte alone tells the full length, so this check covers the fixed offsets read below:
  // an open header with 9 bytes available needs 10 and is refused.
  if (avail < need) return 255;
  mc->flags = flags;
  // A short header sets flags alone; the other fields of mc keep what the caller had in them.
  if (need == 1) return 1;
  mc->chid = in[1];
  mc->chseq = in[2];
  std::memcpy(&mc->host, in + 3, 4);
  std::memcpy(&mc->port, in + 7, 2);
  // The length already identifies the method: 13 is a close and 10 an open. With 9, neither err
  // nor rule is written.
  if (need == 13)
    decode32u(in + 9, &mc->err);
  else if (need == 10)
    mc->rule = in[9];
  return need;
}

void mchan_assign(mchan_t *dst, const mchan_t *src) {
  if (dst && src) *dst = *src;
}

// Leaves out flags, err and rule, so the open, data and close headers of one channel compare
// equal; mchan_eq tells them apart by flags.
int chanukmapsrv_eq(const mchan_t *a, const mchan_t *b) {
  return a->chid == b->chid && a->chseq == b->chseq && a->host == b->host && a->port == b->port;
}

int mchan_eq(const mchan_t *a, const mchan_t *b) { return chanukmapsrv_eq(a, b) && a->flags == b->flags; }

const char *svb_method_str(int method) {
  switch (method) {
    case SVBMethodData: return "SVBMethodData";
    case SVBMethodClose: return "SVBMethodClose";
    case SVBMethodOpen: return "SVBMethodOpen";
    default: return "";
  }
}

const char *mchan_string(const mchan_t *mc) {
  if (!mc) return "nil";
  size_t cap;
  char *b = desc_buf(&cap);
  int kind = MCHAN_KIND(mc->flags);
  if (kind == MCHAN_INIT) {
    std::snprintf(b, cap, "Init chaid %d:%d ", mc->chid, mc->chseq);
  } else if (kind == MCHAN_DIRECT) {
    std::snprintf(b, cap, "Direct");
  } else if (kind == MCHAN_META) {
    std::snprintf(b, cap, "Meta");
  } else {
    // Host and port are stored in network order, so they are printed from their bytes in memory
    // rather than as integers: port bytes 1f 90 give (0x1f << 8) | 0x90 = 8080 on any host.
    const uint8_t *h = reinterpret_cast<const uint8_t *>(&mc->host);
    const uint8_t *pt = reinterpret_cast<const uint8_t *>(&mc->port);
    std::snprintf(b, cap, "%s %u.%u.%u.%u:%u chid %d:%d rule:%u", svb_method_str(MCHAN_METHOD(mc->flags)), h[0],
                  h[1], h[2], h[3], (unsigned)((pt[0] << 8) | pt[1]), mc->chid, mc->chseq, mc->rule);
  }
  return b;
}

// ---- protected sizes -----------------------------------------------------

int encode_datlen_by_memlen(int memlen, int b) {
  if (memlen < b || b <= 0) return 0;
  // Whole blocks less one byte, since the padding takes at least one: 40 bytes with b = 16 hold
  // two blocks, so 31 bytes of data.
  return (memlen / b) * b - 1;
}

int encode_memlen_by_datlen(int datlen, int b) {
  if (datlen < 0 || b <= 0) return 0;
  // The mask needs b to be a power of two. Data that fills its blocks exactly still gets another
  // one for padding: 31 becomes 32, but 32 becomes 48.
  return (datlen & ~(b - 1)) + b;
}

int encode_enclen_by_memlen(int memlen, int b) {
  if (memlen < 0 || b <= 0) return 0;
  // Rounds down to whole blocks, dropping a tail that can't be decrypted: 40 becomes 32.
  return (memlen / b) * b;
}

// An iv of 0 selects the padded-block rule; otherwise the iv, aad, tag and 3 more bytes share the
// slot with the data. With 12, 16 and 16, a slot of 1000 holds 953 bytes, and one too small for
// the extras holds 0.
int ikcp_datlen_by_memlen(int memlen, int iv, int aad, int tag) {
  if (iv == 0) return encode_datlen_by_memlen(memlen, IKCP_AES_BLOCK);
  int n = memlen - iv - aad - tag - 3;
  return n > 0 ? n : 0;
}

// Inverse of ikcp_datlen_by_memlen when an iv is used: 953 bytes with the same sizes need 1000
// again. The two must change together, or blocks would outgrow their slots.
int ikcp_memlen_by_datlen(int datlen, int iv, int aad, int tag) {
  if (iv == 0) return encode_memlen_by_datlen(datlen, IKCP_AES_BLOCK);
  if (datlen < 0) return 0;
  return datlen + tag + aad + iv + 3;
}

// With an iv the whole message counts, as there is no block rounding; without one the length is
// cut to whole blocks.
int ikcp_enclen_by_memlen(int memlen, int iv, int aad) {
  (void)aad;
  if (iv == 0) return encode_enclen_by_memlen(memlen, IKCP_AES_BLOCK);
  return memlen > 0 ? memlen : 0;
}

// ---- describers ----------------------------------------------------------

const char *segstate_desc(int state) {
  switch (state) {
    case KSEG_IDLE: return "segidle";
    case KSEG_SNDQUE: return "sndque";
    case KSEG_SNDBUF: return "sndbuf";
    case KSEG_RCVQUE: return "rcvque";
    case KSEG_RCVBUF: return "rcvbuf";
    case KSEG_ACK: return "segack";
    // An unknown value still gives a string, so the result can go straight into a %s.
    default: return "badState";
  }
}

const char *tmstat_string(int tmstat) {
  switch (tmstat) {
    case TMSTAT_INIT: return "tminit";
    case TMSTAT_OK: return "tmok";
    case TMSTAT_WAITREQ: return "tmwaitreq";
    case TMSTAT_WAITRSP: return "tmwaitrsp";
    default: return "badtstat";
  }
}

const char *ikcp_ring_name(int id) {
  switch (id) {
    case TUNNEL_NPTU: return "NPTU";
    case TUNNEL_RELAY: return "RELAY";
    case TUNNEL_LAN: return "LAN";
    case TUNNEL_NPTT: return "NPTT";
    case TUNNEL_NPANY: return "NPAny";
    case IKCP_SNDBUF_ID: return "SndBuf";
    default: return "?";
  }
}

const char *segment_desc(const kcpseg_t *seg) {
  if (!seg) return "nil";
  size_t cap;
  char *b = desc_buf(&cap);
  // Prints the data pointer and length, not the payload, but reads many fields of seg, so the
  // segment must still be alive.
  std::snprintf(b, cap, "%p sn %u data %p len %d sta %s pad %d r %d %s una/wnd %u/%d cmd %d frg %d mc %d %d %d:%d",
                (const void *)seg, seg->sn, (const void *)seg->data, (int)seg->len, segstate_desc(seg->state),
                seg->pad, seg->tunnel, ikcp_ring_name(seg->tunnel), seg->una, seg->wnd, seg->cmd, seg->frg,
                seg->mclen, seg->mc.flags, seg->mc.chid, seg->mc.chseq);
  return b;
}

const char *segment_abbr(const kcpseg_t *seg) {
  if (!seg) return "null";
  size_t cap;
  char *b = desc_buf(&cap);
  // Adds ts, which segment_desc lacks, and leaves out pad, wnd and the channel numbers.
  std::snprintf(b, cap, "%p sn %u cmd %d %s data %p len %d ts %u una %u %s frg %d mc %d %d", (const void *)seg,
                seg->sn, seg->cmd, segstate_desc(seg->state), (const void *)seg->data, (int)seg->len, seg->ts,
                seg->una, ikcp_ring_name(seg->tunnel), seg->frg, seg->mclen, seg->mc.flags);
  return b;
}

}  // extern "C"
