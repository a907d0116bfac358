#pragma once
/* One byte's way through a session, from a mapped port to the peer's service:
 *   1. A local client writes to its connection on the mapped port (a channel
 *      socket of the service manager, services/). The socket's readable event
 *      reaches qvp_msg_sv_canread_cb (session/qvtp_p2p.cpp), which asks the
 *      session's rate limiter first: coctx_send_allow. Without room the socket
 *      pauses for the limiter's wait; with room the transport reads it.
 *   2. The transport (ikcp_sv2p_msg) reads the socket straight into its send
 *      ring through svm_readv, which shortens the read to the limiter's
 *      allowance and charges what it read: coctx_send_charge. The session
 *      core consults the limiter through these two calls only; user messages
 *      (qvtp_send_msg) are charged the same way without being held back.
 *   3. The transport's segments leave over the current tunnel through tm_writev
 *      (tunnels/tm_io.cpp), which counts them as leaked.
 *   4. On the peer the tunnel's readable event calls ikcp_read_tm, which reads
 *      through tm_readv (counted as input), reassembles, and hands each channel
 *      message to qvp_on_recv_msg_from_p2p; svm_writev writes it to the
 *      socket towards the service (counted as received).
 * The service's answer takes the same way back to the client on the mapped
 * port. When the transport regains send room (qvp_on_kcp_canwrite) it reads
 * the current channel at once only in an unlimited session; a limited one
 * waits for its sockets' readable events, paced by step 1.
 *
 * Connect contexts: one per remote peer, kept in the dictionary pctx_sets
 * under the remote peer id, with the session's tunnel manager, reliable
 * transport block, service manager and rate limiter.
 *
 * Destruction is deferred. Removing a context (destroy, a second connect to
 * the same peer, reconnect, reset of the local peer id, a failed start) pops
 * it from the dictionary at once, so a new connect gets a fresh context, marks
 * it dead and puts it on the graveyard; the 0 ms timer "coctx_reaper" frees it
 * at the top of a later pass of the loop, where no frame of the session is on
 * the stack. Until then a dead context stays whole: the transport's handlers
 * consume what it delivers without handing it on, the service callbacks
 * answer -403, and no user callback runs. So any callback of a session (the
 * tunnel manager's connected and lost callbacks, recv_cb) may destroy,
 * refresh or reconnect its own session.
 *
 * Worker thread only; no lock. */
#include <stdint.h>

#include "funnel.h"
#include "ikcp.h"
#include "qvp2p_api.h"
#include "qvtp_seams.h"
#include "svm.h"
#include "tm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QVTP_ERR_PEER (-QVP_ERR_NO_PEER) /* 2006: no session with that peer */

typedef struct coctx_s {
  int32_t role;            /* 0 caller, 1 callee */
  char *remote_peerid;     /* a pool reference */
  tm_mgr_t *pmgr;          /* owned */
  int32_t own_version;     /* 1 */
  int32_t peer_version;    /* set by the tunnel manager */
  svm_t *svm;              /* owned; null until the first mapping or the accept */
  ikcp_t *kcp;             /* owned; made by the tunnel manager */
  qvp_recv_cb recv_cb;
  void *user_data;
  qvp_funnel_t funnel;
  /* The rest of the connect record, for the callbacks and a reconnect. */
  qvp_conn_cb conned_cb;
  qvp_conn_cb disconn_cb;
  int32_t timeout;
  int32_t aes_mode, aes_key_bits, iv_size, aad_size, tag_size;
  char *access_token;      /* own copy, or null */
  int32_t dead;            /* removed; waits for the reaper */
  int32_t rekey;           /* a reconnect for a new key is scheduled */
  struct coctx_s *grave_next;
} coctx_t;

/* ---- dictionary ---- */
/* 0, or TP_ERR_NOMEM. */
int pctx_sets_init(void);
/* Frees every context of the dictionary, then the graveyard, then the
 * dictionary. */
void pctx_sets_uninit(void);
int pctx_sets_set(const char *id, coctx_t *ctx);
/* The live context of id, or null. */
coctx_t *pctx_sets_get(const char *id);
coctx_t *pctx_sets_pop(const char *id);
int pctx_sets_peers_cnt(void);
/* The next entry at or after pos and the position after it; -1 at the end
 * or for a negative pos. */
int pctx_sets_iter_cursor(int pos, const char **id, coctx_t **ctx);

/* ---- contexts ---- */
/* A new context for the record (replacing an existing one of the same id),
 * stored in the dictionary; null on failure (nothing kept). */
coctx_t *_create_connect_ctx(const qvtp_connect_rec_t *rec);
/* Frees the context and all it owns, in order: mappings and service manager,
 * tunnel manager, transport block, pool reference, token, context. */
void qvp_connect_ctx_free(coctx_t *ctx);
/* Removes the context of id (deferred free); 0 also when there was none. */
int _qvtp_destroy_impl(const char *id);
/* Removes ctx (already popped or not) and hands it to the reaper. */
void coctx_bury(coctx_t *ctx);
/* Frees the graveyard and runs scheduled reconnects: what the reaper timer
 * does at the top of a pass. Tests call it as "the next pass". */
void coctx_reap(void);
/* Contexts waiting on the graveyard. */
int coctx_graveyard_count(void);
/* Schedules a reconnect of ctx's session from the reaper's timer (a spent
 * GCM key). */
void coctx_schedule_rekey(coctx_t *ctx);

/* The session core's connected and lost callbacks given to the tunnel
 * manager; user data is the context. They call the user's callbacks only
 * while the context is alive. */
void coctx_on_conned(const char *remote_peerid, int kind, void *ctx);
void coctx_on_lost(const char *remote_peerid, int kind, void *ctx);

/* ---- rate limit of the sending side ---- */
/* Bytes that may be taken from a local source now: the whole allowance when
 * it covers want (want 0: whatever it is), else 0 with *pause_ms (when not
 * null) the milliseconds until it does. */
static inline int32_t coctx_send_allow(coctx_t *ctx, int32_t want, int32_t *pause_ms) {
  return qvp_funnel_read_allow(&ctx->funnel, want, pause_ms);
}
/* Charges bytes taken from a local source (service sockets, user messages). */
static inline void coctx_send_charge(coctx_t *ctx, int32_t bytes) { qvp_funnel_infuse(&ctx->funnel, bytes); }

/* ---- session helpers (qvtp_session.cpp, qvtp_p2p.cpp) ---- */
/* Tells the peer the limit (SetPeerVariable as a meta message). */
int qvtp_send_speed_limit_via_meta(coctx_t *ctx, int64_t bytes_per_s);
/* The limit a SetPeerVariable of this type and value asks for: type 1 sets
 * the funnel limit (iv <= 0 unlimited, capped at 2^31-1); other types are
 * ignored. 0 when applied, 1 when ignored. */
int qvtp_apply_peer_limit(coctx_t *ctx, int type, int64_t iv);
/* After a send or read answered -403 while the session is ready: when the
 * GCM key is spent, logs once and schedules a reconnect for a new key. */
void qvtp_check_spent_key(coctx_t *ctx);
/* The reconnect body for a live context's own parameters. */
int qvtp_reconnect_ctx(const char *id, const qvtp_reconnect_rec_t *rec);

/* Callbacks given to the service manager. */
int qvp_msg_sv_action_cb(const char *remote_peerid, void *sock, server_info_t *si, const mchan_t *mc,
                         void *user_data, const uint8_t *data, int len);
int qvp_msg_sv_canread_cb(const char *remote_peerid, void *sock, server_info_t *si, const mchan_t *mc,
                          void *user_data);
int qvp_msg_sv_canwrite_cb(const char *remote_peerid, void *sock, server_info_t *si, const mchan_t *mc,
                           void *user_data);
int qvp_msg_p2p_to_user(coctx_t *ctx, const mchan_t *mc, const struct iovec *iov, int iovcnt, int len);
int qvp_msg_p2p_to_meta(coctx_t *ctx, const mchan_t *mc, const struct iovec *iov, int iovcnt, int len);

/* How a channel socket's reading or write watching pauses (ms > 0: for that
 * long; 0: until followed again). Tests replace them. */
typedef int (*qvp_sock_pause_fn)(void *sock, int ms);
extern qvp_sock_pause_fn qvp_sock_read_pause;
extern qvp_sock_pause_fn qvp_sock_write_pause;

/* Forward target of the callee. */
extern char *g_svfwd_service_host;
extern int32_t g_svfwd_service_port;
extern uint32_t g_svfwd_service_nhost;
extern uint16_t g_svfwd_service_nport;
extern qvd_filter_cb g_on_svfwd_cb;
extern void *g_svfwd_cb_user_data;

#ifdef __cplusplus
}
#endif

/* ---- report client (service reports) ---- */
#ifdef __cplusplus
extern "C" {
#endif
/* option 1 start, 0 stop. 0, or TP_ERR_NOMEM. */
int qvp_report_send_service_map(const char *remote_peerid, int port, uint32_t conv, int option);
/* A null host queues nothing and gives 0. */
int qvp_report_send_service_fwd(const char *host, int port, int option);
#ifdef __cplusplus
}
#endif
