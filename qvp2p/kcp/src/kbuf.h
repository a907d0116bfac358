#pragma once
/* Segment store of one session: every segment record, acknowledgement record
 * and byte ring is allocated by kbuf_new and recycled until kbuf_free.
 * Internal to the transport; worker thread only, no locks. */
#include <stdint.h>
#include <sys/uio.h>

#include "ikcp.h"
#include "rbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KBUF_WND_MIN 16        /* smallest window kbuf_new accepts */
#define KBUF_WND_MAX 4096      /* largest window kbuf_new accepts */
#define KBUF_COUNT_MAX 4096    /* largest pool base kbuf_new accepts */
#define KBUF_CMDSEG_NUM 128    /* command segment records */
#define KBUF_PACK_TIMEOUT 60000
#define KBUF_SEND_GATHER 11    /* segments offered to one TCP write */
#define KBUF_STREAM_AREAS 11   /* a service-data view stops once it holds this many areas */
#define KBUF_VIEW_AREAS 16     /* areas of one delivery view: 12 segments plus a wrap per ring */
#define KBUF_RCV_SLACK 256     /* data accepted this far beyond the receive window */
#define KBUF_ERR_PARAM (-5)    /* bad arguments to the stream intake */
#define KBUF_BODYLESS_KEPT 256 /* body-less sequence numbers remembered (AES-GCM sessions) */
#define KBUF_CHANS_KEPT 64     /* service channels remembered from the receive stream */

typedef struct kcpack_s {
  kcp_link_t node; /* ack_list; points to itself when not pending */
  uint32_t sn;
  uint32_t ts;
} kcpack_t;

typedef struct tun_switch_s {
  uint32_t epoch;    /* current switch epoch */
  uint32_t rmtts;    /* remote ts of the first switch response; 0 until then */
  uint32_t locts;    /* local clock at its arrival */
  uint64_t lastrecv; /* arrival of the last accepted UDP datagram, ms */
  uint64_t lastsend; /* last switch request or response written, ms */
} tun_switch_t;

struct kbuf_s;
/* Command handler: every parsed segment, data or command. A command's payload
 * is contiguous (copied when it wraps the ring); a data segment's payload may
 * run past the ring's end and continue at its begin. */
typedef int (*kbuf_handler_t)(kcpseg_t *seg, int tunnel, ikcp_t *kcp, struct kbuf_s *kb);
/* Decrypts len bytes in place; returns the plaintext length, or a negative
 * value when decryption or authentication fails. A failure unless dec_quiet is
 * set is one dropped message: the handler counts it in dec_drops and says so. */
typedef int (*kbuf_decode_handler_t)(ikcp_t *kcp, uint8_t *bytes, int len);

typedef struct kbuf_s {
  uint32_t conv;
  int32_t pack_timeout;
  int16_t mtu;
  int16_t mss;
  int16_t cmdseg_num;
  uint32_t data_tunnel;
  ikcp_t *kcp;
  kbuf_handler_t handler;
  kbuf_decode_handler_t decode_handler;
  kcpseg_t *rcv_segs[2]; /* receive records: [0] later laps, [1] first lap */
  kcpack_t *acks[2];     /* ack records: [0] from rcv_wnd on, [1] below rcv_wnd */
  uint32_t pool_num;
  kcp_link_t rcv_wait;   /* data segments held, in arrival order */
  int32_t wqlen;
  kcp_link_t rcv_queue;  /* in order, not yet wholly delivered */
  int32_t sqlen;
  kcp_link_t ack_list;
  int32_t aqlen;
  kcp_link_t cmdseg_free;
  int32_t cmdqlen;
  uint32_t rcv_nxt;      /* next sequence number to be delivered */
  uint32_t rcv_wnd;
  uint32_t rcv_qnxt;     /* next sequence number to enter rcv_queue */
  uint16_t rmt_wnd;
  rbuf_t *rings[IKCP_TUNNEL_NUM];
  kcp_link_t snd_queue;
  int32_t que;
  kcp_link_t snd_buf;
  int32_t buf;
  uint32_t snd_una;
  uint32_t snd_nxt;
  uint32_t snd_wnd;
  kcpseg_t *snd_segs[2]; /* send records: [0] later laps, [1] first lap */
  rbuf_t *sndbuf_ring;
  kcpseg_t *cmdsegs;
  struct iovec iov[KBUF_VIEW_AREAS];         /* receive areas and delivery views */
  kcpseg_t *peek_segs[KBUF_VIEW_AREAS + 1]; /* records behind the last view, null-terminated */
  tun_switch_t *tun_switch;
  uint8_t tmstat;
  uint8_t tun_changed;
  uint8_t key[32];
  uint16_t klen;
  uint16_t blen;
  uint16_t mode; /* 0 none, 1 AES-ECB, 2 AES-GCM */
  uint16_t iv;
  uint16_t aad;
  uint16_t tag;
  uint32_t dec_drops; /* messages dropped since creation: failed decryption or authentication, or
                       * a forged body-less message that gave way to the verified one */
  uint8_t dec_quiet;  /* the decode handler neither logs nor counts a failure (a trial) */
  /* A message already given to the reader turned out to be forged: the stream
   * has lost bytes for good, so nothing more is read, written or delivered. */
  uint8_t stream_broken;
  uint8_t broken_told; /* the channels below were closed for the broken stream */
  /* The last service channels whose messages reached the services (a ring;
   * chan_cnt entries, the next one at chan_pos): the ones a broken stream
   * closes. A Close does not take its channel out: it may be the forgery. */
  uint8_t chan_cnt;
  uint8_t chan_pos;
  mchan_t chans[KBUF_CHANS_KEPT];
  /* AES-GCM: the last sequence numbers taken by a message with no body, which
   * nothing could verify (a ring; bodyless_cnt entries, the newest before
   * bodyless_pos). */
  uint16_t bodyless_pos;
  uint16_t bodyless_cnt;
  uint32_t bodyless_sn[KBUF_BODYLESS_KEPT];
  uint64_t switch_start;
  int32_t switch_latency;
  int32_t sv2p_slots; /* slots handed out by the last send allocation */
  /* Send slots and TCP write areas. Kept apart from iov so that a delivery
   * handler that sends while it holds a view does not overwrite the view. */
  struct iovec snd_iov[KBUF_VIEW_AREAS];
} kbuf_t;

/* ---- creation ----------------------------------------------------------- */
/* Null for a window outside 16..4096, a pool base above 4096, a key length
 * other than 0, 16, 24 or 32, a bad MTU, or a failed allocation. */
kbuf_t *kbuf_new(uint32_t conv, ikcp_t *kcp, int wnd, int count, int mtu, int overhead, const uint8_t *key,
                 int klen, int blen);
kbuf_t *kbuf_free(kbuf_t *kb);
void tun_switch_init(tun_switch_t *ts, int tunnel);
void kbuf_set_handler(kbuf_t *kb, kbuf_handler_t fn);
void kbuf_set_decode_handler(kbuf_t *kb, kbuf_decode_handler_t fn);

/* ---- record lookup by sequence number ------------------------------------ */
kcpseg_t *KCPBufSegBySn(kbuf_t *kb, uint32_t sn, int32_t k);
kcpseg_t *KBufSndSegBySn(kbuf_t *kb, uint32_t sn, int32_t k);
kcpack_t *KcpBufAckBySn(kbuf_t *kb, uint32_t sn);

/* ---- capacity ------------------------------------------------------------- */
/* Free slots usable now in a ring: never negative, at most 12, at most
 * pool_num - wqlen. */
int kbuf_writeable_mtu_num(const kbuf_t *kb, const rbuf_t *rb);
/* Datagrams the UDP reader may take now on `tunnel`. */
int kbuf_p2sv_mtu_num(const kbuf_t *kb, int tunnel);
/* The free receive window announced in every segment: rcv_wnd - sqlen, >= 0. */
uint16_t kbuf_wnd_unused(const kbuf_t *kb);

/* ---- send side ------------------------------------------------------------ */
int kbuf_sv2p_alloc(kbuf_t *kb, struct iovec **iov, int n, int ignore_window);
/* "writed" (sic), as in the ring's names. */
kcpseg_t *kbuf_writed_sv2p(kbuf_t *kb, const struct iovec *iov, int total, int *count);
kcpseg_t *kbuf_alloc_cmdseg(kbuf_t *kb, int len, int cmd, int tunnel, uint32_t sn);
int kbuf_sv2p_peek_tcp(kbuf_t *kb, struct iovec **iov);
int kbuf_sv2p_sent_tcp(kbuf_t *kb, int n);
kcpseg_t *kbuf_sv2p_peek_udp(kbuf_t *kb);
int kbuf_sv2p_sent_udp(kbuf_t *kb, kcpseg_t *seg);
kcpseg_t *kbuf_sv2p_peek_seg(kbuf_t *kb);
int kbuf_free_sv2p_by_una(kbuf_t *kb, uint32_t una);
int kbuf_free_sv2p_by_sn(kbuf_t *kb, uint32_t sn);
int kbuf_tunnel_change(kbuf_t *kb, int old_tunnel, int new_tunnel);
/* The TCP stream the head of snd_queue went out on in part has ended: the
 * head is written whole on the next stream (a command segment is dropped), so
 * that stream starts at a segment boundary. The count of records freed. */
int kbuf_sv2p_stream_ended(kbuf_t *kb);

/* ---- acknowledgements and staleness -------------------------------------- */
kcpack_t *kbuf_ack_push(kbuf_t *kb, uint32_t sn, uint32_t ts);
kcpack_t *kbuf_ack_pop(kbuf_t *kb);
int kbuf_pack_timeout(const kbuf_t *kb, uint32_t ts, uint32_t limit);

int istcp_tunnel(int kind);
const char *kbuf_string(const kbuf_t *kb, int tunnel);

/* ---- receive side ---------------------------------------------------------- */
uint8_t *kbuf_p2sv_alloc_udp(kbuf_t *kb, int tunnel);
/* "writed" (sic). */
kcpseg_t *kbuf_writed_p2svudp(kbuf_t *kb, int tunnel, uint8_t *bytes, int len);
int kbuf_p2sv_alloc_tcp(kbuf_t *kb, int tunnel, struct iovec **iov, int max);
/* 0, IKCP_ERR_AGAIN, KBUF_ERR_PARAM, or IKCP_ERR_READ once the stream held a
 * bad packet (until the ring is reset). "writed" (sic). */
int kbuf_writed_p2svtcp(kbuf_t *kb, int tunnel, struct iovec *iov, int cnt, int n);
kcpseg_t *kbuf_parse_recv(kbuf_t *kb, uint8_t *start, uint8_t *end, int limit, int *parsed, int *pushed, int *bad,
                          kcpseg_t *scratch, int tunnel);
/* 1 new data segment, 0 command segment or data not to store, -1 bad packet. */
int _kbuf_parse_header(kbuf_t *kb, const uint8_t *bytes, int avail, kcpseg_t *seg, int tunnel);
void _add_segment_to_queue(kbuf_t *kb, kcpseg_t *seg);
int kbuf_p2sv_peek(kbuf_t *kb, struct iovec **iov, mchan_t *mc, kcpseg_t ***segs);
/* "readed" (sic). */
void kbuf_p2sv_readed_bytes(kbuf_t *kb, int n, const mchan_t *mc);
int kbuf_free_p2sv(kbuf_t *kb);
int krbuf_clean(kbuf_t *kb, rbuf_t *rb, uint8_t *upto);

#ifdef __cplusplus
}
#endif
