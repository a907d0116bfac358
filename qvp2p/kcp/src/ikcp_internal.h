#pragma once
/* Internals shared by the parts of the control block: the command and decode
 * handlers, the two senders, switching, intake helpers and test seams. */
#include <stdint.h>
#include <sys/uio.h>

#include "ikcp.h"
#include "ikcp_env.h"
#include "kbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IKCP_RTT_SAMPLE_MAX 60000 /* round-trip samples above this are not taken */
#define IKCP_SEG_RTO_MAX 60000    /* a segment's timeout stops doubling here */
#define IKCP_RTO_MAX 800          /* rx_rto cap */
#define IKCP_PROBE_INIT 7000
#define IKCP_PROBE_LIMIT 120000
#define IKCP_UDP_WAIT_MS 800      /* write pause of a UDP data tunnel not yet agreed */
#define IKCP_TCP_WAIT_MS 2000     /* write pause of a TCP data tunnel not yet agreed */
#define IKCP_SWITCH_RETRY_MS 800  /* pace of repeated switch segments */
#define IKCP_CONFIRM_REPEATS 10   /* most repeats of the caller's confirming 105 */
#define IKCP_DETECT_LEN 26
#define IKCP_GCM_BLOCK_LIMIT (1ull << 32) /* blocks one GCM key may protect with random ivs */
#define QVP_ERR_SVC_BROKEN (-257)         /* close reason of a channel whose data failed decryption */

/* The GCM iv and aad bytes come from here (the cryptographic generator);
 * tests replace it to replay known answers. Returns 0 on success. */
typedef int (*ikcp_rand_fn)(void *buf, int n);
extern ikcp_rand_fn ikcp_aes_rand;

/* Reading and commands. */
int _ikcp_read_tm_tcp(ikcp_t *kcp, int kind, void *handle);
int _ikcp_read_tm_udp(ikcp_t *kcp, int kind, void *handle);
int ikcp_cmd_handler(kcpseg_t *seg, int kind, ikcp_t *kcp, kbuf_t *kb);
int _ikcp_decode_handler(ikcp_t *kcp, uint8_t *payload, int len);
void ikcp_update_ack(ikcp_t *kcp, int32_t rtt);
void ikcp_parse_fastack(ikcp_t *kcp, uint32_t sn);
void ikcp_parse_ack(ikcp_t *kcp, uint32_t sn);

/* Senders. */
int _ikcp_write_tm_udp(ikcp_t *kcp, void *handle, int kind);
int _ikcp_write_tm_udp_ack(ikcp_t *kcp, void *handle, int kind, int notify);
int _ikcp_write_tm_tcp(ikcp_t *kcp, void *handle, int kind, int *offered, int force);

/* Switching. */
void ikcp_tunnel_change(ikcp_t *kcp, int kind);
void _ikcp_tunnel_change_caller(ikcp_t *kcp, int kind);
void _ikcp_tunnel_change_callee(ikcp_t *kcp, int kind);
int ikcp_send_tunnel_change(ikcp_t *kcp, int kind, int cmd);
/* Repeats a switch segment that may have been lost; run at every entry. */
void ikcp_switch_retry(ikcp_t *kcp);
void ikcp_on_switch_req(ikcp_t *kcp, kcpseg_t *seg, int kind);
void ikcp_on_switch_resp(ikcp_t *kcp, kcpseg_t *seg, int kind);

/* Intake and delivery. */
int ikcp_block_capacity(const kbuf_t *kb, int memlen);
void _ikcp_encode_iov_prepare(ikcp_t *kcp, struct iovec *iov, size_t *saved, int n);
int _ikcp_encode_iov_do(ikcp_t *kcp, struct iovec *iov, const size_t *saved, int n, int total);
int ikcp_p2sv_dispatch_once(ikcp_t *kcp, int *done);
/* Once the stream is broken: closes every service channel the stream carried
 * lately towards the services with QVP_ERR_SVC_BROKEN (once). */
void ikcp_close_broken_channels(ikcp_t *kcp);

/* Test seam: starts every sequence counter of a fresh session at sn. */
void ikcp_debug_start_seq(ikcp_t *kcp, uint32_t sn);

#ifdef __cplusplus
}

#include "tp_log.h"

/* Every line about a session starts with its peer, conversation and role. */
#define KLOG(kcp, level, fmt, ...)                                                                       \
  TPLOG(level, "%s %d role %d " fmt, ikcp_env_peer_id((kcp)->coctx), (int)(kcp)->kbuf->conv, \
        tm_role((kcp)->coctx), ##__VA_ARGS__)

namespace ikcp_detail {
// Counts the callbacks into the session core under way (release must not
// happen inside one).
struct cb_guard {
  ikcp_t *k;
  explicit cb_guard(ikcp_t *kcp) : k(kcp) { ++k->cb_depth; }
  ~cb_guard() { --k->cb_depth; }
  cb_guard(const cb_guard &) = delete;
  cb_guard &operator=(const cb_guard &) = delete;
};
inline const char *tt_name(int kind) {
  const char *s = qvinner_tunnel_string(kind);
  return s ? s : "?";
}
}  // namespace ikcp_detail
#endif
