#pragma once
/* Public face of the reliable tunnel transport: wire constants, command
 * numbers, tunnel kinds, result codes, the channel header every message starts
 * with, and the segment record as the session core's urgent callback sees it.
 *
 * Wire byte order: every multi-byte header field is little-endian; only the
 * IPv4 address and port inside a channel header travel in network order. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sizes ------------------------------------------------------------- */
#define IKCP_HEAD_LEN 24   /* segment header */
#define IKCP_MTU 1400      /* largest segment a session builds, header included */
#define IKCP_OVERHEAD 24   /* header room reserved in front of each payload */
#define IKCP_MSS 1376      /* IKCP_MTU - IKCP_OVERHEAD: largest payload */
#define IKCP_AES_BLOCK 16  /* ECB block size */
#define IKCP_MCHAN_MAXLEN 13 /* longest wire channel header */
#define IKCP_MSG_MAX_SEGS 12 /* most segments (send slots) one message takes */

/* ---- commands (the cmd byte) ------------------------------------------- */
#define IKCP_CMD_PUSH 81
#define IKCP_CMD_ACK 82
#define IKCP_CMD_WASK 83
#define IKCP_CMD_WINS 84
#define IKCP_CMD_UNA 101
#define IKCP_CMD_DETECT_REQ 102
#define IKCP_CMD_DETECT_RESP 103
#define IKCP_CMD_SWITCH_REQ 104
#define IKCP_CMD_SWITCH_RESP 105
#define IKCP_CMD_META 106
#define IKCP_CMD_URGENT_107 107

/* ---- tunnel kinds (indexes everywhere; the session core shares them) ---- */
#ifndef TUNNEL_NPTU
#define TUNNEL_NPTU 0  /* UDP peer-to-peer */
#define TUNNEL_RELAY 1 /* TCP through a TURN relay */
#define TUNNEL_LAN 2   /* direct TCP */
#define TUNNEL_NPTT 3  /* TCP peer-to-peer */
#define TUNNEL_NPANY 4 /* no data tunnel yet */
#endif
#define IKCP_TUNNEL_NUM 4
#define IKCP_SNDBUF_ID 9 /* ring id of the send ring ("SndBuf") */

/* ---- result codes (negative, beside byte counts) ------------------------ */
#define IKCP_ERR_UNKNOWN_CMD (-3) /* command handler met an unknown command */
#define IKCP_ERR_READ (-400)      /* tunnel or service connection closed, or a broken stream */
#define IKCP_ERR_AGAIN (-401)     /* nothing can be done now; retry on a later event */
#define IKCP_ERR_TIMEOUT (-402)   /* a UDP tunnel delivered nothing acceptable for too long */
#define IKCP_ERR_NOT_READY (-403) /* no agreed data tunnel */

/* ---- channel header ----------------------------------------------------- */
/* Kinds (bits 2-4 of flags). */
#define MCHAN_INIT 0
#define MCHAN_DIRECT 1 /* user message between the two API users */
#define MCHAN_SVB 2    /* service channel */
#define MCHAN_META 3   /* meta message: one framed signalling message */
/* Methods (bits 0-1 of flags), meaningful for MCHAN_SVB. */
#define SVBMethodData 0
#define SVBMethodClose 1
#define SVBMethodOpen 2

#define MCHAN_FLAGS(kind, method) ((uint8_t)((((kind) & 7) << 2) | ((method) & 3)))
#define MCHAN_KIND(flags) (((flags) >> 2) & 7)
#define MCHAN_METHOD(flags) ((flags) & 3)
#define MCHAN_SHORT_BIT 0x10 /* bit 4: a one-byte header whatever the kind */

typedef struct mchan_s {
  uint32_t host;  /* IPv4 address of the service end, network order */
  uint16_t port;  /* its port, network order */
  uint8_t chid;   /* channel number */
  uint8_t chseq;  /* channel sequence number */
  uint32_t err;   /* close reason; only for SVBMethodClose */
  uint8_t flags;  /* bits 0-1 method, bits 2-4 kind */
  uint8_t rule;   /* forwarding rule; only for SVBMethodOpen */
} mchan_t;

/* Writes the wire header; returns its length (1 to 13). */
int mchan_encode_head(uint8_t *out, const mchan_t *mc);
/* Reads a wire header of at most avail bytes; returns its length, or 255 when
 * avail is too short. Fields the wire form does not carry stay untouched. */
int mchan_decode_head(const uint8_t *in, int avail, mchan_t *mc);
/* Wire length that flags announce (1, 9, 10 or 13). */
int mchan_head_len(uint8_t flags);
void mchan_assign(mchan_t *dst, const mchan_t *src);
/* Same channel: chid, chseq, host and port equal. */
int chanukmapsrv_eq(const mchan_t *a, const mchan_t *b);
/* Same stream of deliverable bytes: same channel and same flags byte. */
int mchan_eq(const mchan_t *a, const mchan_t *b);
/* Log describers (rotating static buffers; log lines only). */
const char *mchan_string(const mchan_t *mc);
const char *svb_method_str(int method);

/* ---- segment record ----------------------------------------------------- */
/* Intrusive list link; a link that points to itself is in no list. */
typedef struct kcp_link_s {
  struct kcp_link_s *prev;
  struct kcp_link_s *next;
} kcp_link_t;

/* Segment states. */
#define KSEG_IDLE 0   /* "segidle" */
#define KSEG_SNDQUE 1 /* "sndque" */
#define KSEG_SNDBUF 2 /* "sndbuf" */
#define KSEG_RCVQUE 3 /* "rcvque" */
#define KSEG_RCVBUF 4 /* "rcvbuf" */
#define KSEG_ACK 5    /* "segack" */

typedef struct kcpseg_s {
  kcp_link_t node;       /* snd_queue, snd_buf or cmdseg_free */
  kcp_link_t wait_node;  /* rcv_wait */
  kcp_link_t queue_node; /* rcv_queue */
  uint8_t *data;         /* first payload byte, inside a ring (or a local copy for a command) */
  uint32_t conv;
  uint32_t ts;
  uint32_t sn;
  uint32_t una;
  uint32_t len;
  uint16_t wnd;
  uint8_t cmd;
  uint8_t frg;
  uint64_t resendts; /* next retransmission time, ms */
  uint32_t rto;
  uint32_t fastack;
  uint32_t xmit;
  uint16_t pad;   /* bytes left empty at the ring end before this slot */
  uint16_t off;   /* send: bytes written to the tunnel; receive: user bytes delivered */
  uint8_t state;  /* KSEG_* */
  uint8_t mclen;  /* channel header length at the payload start (first segment) */
  mchan_t mc;     /* channel header of the message */
  uint8_t tunnel; /* receive: ring that holds the payload; command: the tunnel it concerns */
  uint8_t delivered;
  uint16_t ulen;     /* receive: user bytes after the channel header, after decryption */
  uint8_t dec_fail;  /* receive: an unprotected first segment had no valid channel header */
  uint8_t opened;    /* receive, protected session: KSEG_OPEN_* once the body was verified */
} kcpseg_t;

/* How the body of a received segment of a protected session was verified and
 * decrypted: not yet, as a continuation (no channel header) or as the first
 * segment of a message (its plain channel header in front of the body). */
#define KSEG_OPEN_NOT 0
#define KSEG_OPEN_CONT 1
#define KSEG_OPEN_FIRST 2

/* ---- control block ------------------------------------------------------ */
typedef struct ikcp_t ikcp_t;
struct kbuf_s;

/* Receives the command segments that belong to the session core (102, 103,
 * 106, 107) as they are parsed; the result is not used. */
typedef int (*ikcp_urgent_t)(ikcp_t *kcp, kcpseg_t *seg, void *coctx);

/* One session's sender state. Times in ms of the cached monotonic clock. */
struct ikcp_t {
  uint32_t ssthresh;   /* slow-start threshold; also the pause between UDP flushes */
  int32_t rx_rttval;   /* smoothed round-trip deviation */
  int32_t rx_srtt;     /* smoothed round-trip time; 0 before the first sample */
  int32_t rx_rto;      /* retransmission timeout of new segments */
  int32_t rx_minrto;   /* lower bound of rx_rto */
  int32_t interval;    /* lower bound of the variance term */
  int32_t nodelay;     /* back-off mode: 0 normal, 1 and 2 fast */
  uint32_t ts_probe;   /* time of the next window probe */
  uint32_t probe_wait; /* current window-probe interval */
  uint32_t probe;      /* IKCP_ASK_SEND | IKCP_ASK_TELL */
  uint32_t dead_link;  /* retransmissions at which the link is logged dead */
  uint32_t incr;       /* congestion-avoidance byte counter */
  uint32_t cwnd;       /* congestion window; also the most blocks a message may take */
  struct kbuf_s *kbuf; /* the segment store, owned */
  void *coctx;         /* the owning connect context, borrowed */
  int32_t fastresend;  /* duplicate acks that trigger a fast retransmission; <= 0 off */
  int32_t fastlimit;   /* fast retransmission only while xmit <= this; <= 0 no limit */
  int32_t nocwnd;      /* 1: only the send and remote windows limit sending */
  ikcp_urgent_t urgent;
  uint32_t new_snd;
  uint32_t rto_snd;
  uint32_t fastack_snd;
  uint32_t flush_count;
  /* Added after the fields every side of the protocol shares. */
  uint64_t gcm_blocks;     /* blocks protected with the session's GCM key */
  uint8_t gcm_spent_logged;
  uint8_t confirm_left;    /* caller: repeats of its confirming 105 still allowed */
  uint8_t ok_tunnel;       /* data tunnel of the last agreed period */
  int32_t cb_depth;        /* callbacks into the session core under way */
};

#define IKCP_ASK_SEND 1 /* ask the peer for its window (83) */
#define IKCP_ASK_TELL 2 /* tell the peer our window (84) */

/* ---- entry points (worker thread only) ----------------------------------- */
/* wnd 0 means 128; other windows are moved into 16..4096. klen 0, 16, 24 or
 * 32 (anything else gives null); blen is the cipher block size (16). */
ikcp_t *ikcp_create(uint32_t conv, int wnd, void *coctx, const uint8_t *key, int klen, int blen);
/* Must not be called from inside a transport callback. Null is accepted. */
void ikcp_release(ikcp_t *kcp);
/* 0, or TP_ERR_PARAM (2013) with nothing changed. Mode 0 none, 1 AES-ECB
 * (needs a key), 2 AES-GCM (needs a key, iv 12..16, aad 0..16, tag 12..16). */
int ikcp_set_aes_auth(ikcp_t *kcp, int mode, int iv, int aad, int tag);
/* The check of ikcp_set_aes_auth, for the session core's own entry points. */
int ikcp_aes_params_check(int mode, int klen, int iv, int aad, int tag);
void ikcp_set_urgent(ikcp_t *kcp, ikcp_urgent_t fn);
uint32_t ikcp_set_conv(ikcp_t *kcp, uint32_t conv);
void ikcp_tunnel_connected(ikcp_t *kcp, int kind);
void ikcp_tunnel_disconnect(ikcp_t *kcp, int kind);
int ikcp_send_detect_pkg(ikcp_t *kcp, int kind, int cmd, int cnt);
int ikcp_send_cmd_pkg(ikcp_t *kcp, int cmd, int dlen, const uint8_t *data);
int ikcp_tunnel_latency(ikcp_t *kcp, int kind);
int ikcp_sv2p_msg(ikcp_t *kcp, const mchan_t *mc, void *svc_handle, const uint8_t *data, int dlen);
int ikcp_write_tm(ikcp_t *kcp, int kind);
int ikcp_read_tm(ikcp_t *kcp, int kind, void *handle);
int ikcp_p2sv_dispatch(ikcp_t *kcp);
/* Largest user or meta message body that can ever be taken: a 1-byte header
 * and 12 blocks at the session's capacities. */
int ikcp_max_msg_len(const ikcp_t *kcp);
/* The session's MTU, the most one datagram or segment carries. */
int ikcp_mtu(const ikcp_t *kcp);
/* The conversation id (0 for a null block). */
uint32_t ikcp_conv(const ikcp_t *kcp);

#ifdef __cplusplus
}

static_assert(sizeof(mchan_t) == 16, "mchan_t layout");
static_assert(__builtin_offsetof(mchan_t, err) == 8, "mchan_t layout");
static_assert(__builtin_offsetof(mchan_t, flags) == 12, "mchan_t layout");
#if __SIZEOF_POINTER__ == 8
static_assert(__builtin_offsetof(kcpseg_t, data) == 48, "kcpseg_t layout");
static_assert(__builtin_offsetof(kcpseg_t, resendts) == 80, "kcpseg_t layout");
#endif
#endif
