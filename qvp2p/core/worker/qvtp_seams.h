#pragma once
/* Seams: what the exported API and the worker call in the modules beside
 * them (signalling client, report client, tunnel manager, peer sessions).
 *
 * Each function here is defined exactly once in a link: by its module, or by
 * a test's fake (test targets only; nothing that ships links a fake).
 *
 * Everything here runs on the worker thread.
 *
 * Worker functions of the session calls (qvtp_connect ... qvtp_reset_local_
 * peerid) take their posted-call record, copy what they keep, store their
 * internal code with qvtp_call_done(&rec->notice, code) and then never touch
 * the record again. Text pointers in a record are the caller's and valid only
 * until that signal. */
#include <stdint.h>
#include <sys/uio.h>

#include "ikcp.h"
#include "qvp2p_api.h"
#include "thread_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- signalling client ---- */
#define QVCS_INIT 0      /* a new connection is being made */
#define QVCS_CONNECTED 1 /* registered */
#define QVCS_FAIL 2      /* a reconnect is scheduled */

/* Id of the last signalling request built; read right after a successful
 * send to match its answer. */
extern uint64_t g_ts_rid;

int ts_start(void);
/* all 1: also the watchdog timer. */
int ts_stop(int all);
/* reset non-zero: back to the first delay. */
int ts_restart(int reset);
/* The state (QVCS_*), after the choke check. */
int ts_conn_state(void);
/* The state for qvp_sip_state. */
int ts_get_state(void);
/* TP_ERR_NOTREADY while not registered. */
int ts_send_GetRandomRemoteReq(const char *access_key);
int ts_send_Tcp2pReportReq(const char *remote_peerid, uint32_t local_port_type, uint32_t remote_port_type,
                           uint32_t success, uint32_t tunnel_kind);

/* ---- report client ---- */
int qvp_report_start(void);
int qvp_report_stop(void);

/* ---- tunnel manager ---- */
/* role 0 caller, 1 callee; order: a checked priority text or null. */
int tm_init(int role, const char *order);
int tm_uninit(void);
/* Stores order[i] - '0' into g_tunnel_priority[i] for i 0..3 (the caller has
 * checked that the text is a permutation of "0123"). */
int tm_tunnel_priority(const char *order);

/* ---- peer sessions ---- */
/* The peer dictionary. pctx_sets_init: 0 or TP_ERR_NOMEM. */
int pctx_sets_init(void);
void pctx_sets_uninit(void);

/* The transport's two handlers into the session core. */
int qvp_on_recv_msg_from_p2p(void *coctx, const mchan_t *mc, const struct iovec *iov, int iovcnt, int len);
void qvp_on_kcp_canwrite(void *coctx, int freed);

/* Posted-call records. */
typedef struct {
  const char *remote_peerid;
  const char *access_token;
  int32_t timeout;
  int32_t role;   /* 0 caller, 1 callee */
  int32_t option; /* 0 new session, 1 refresh the existing one */
  int32_t aes_mode;
  int32_t aes_key_bits;
  int32_t iv_size;
  int32_t aad_size;
  int32_t tag_size;
  qvp_conn_cb conned_cb;
  qvp_conn_cb disconn_cb;
  qvp_recv_cb recv_cb;
  void *user_data;
  notice_t notice;
} qvtp_connect_rec_t; /* qvtp_connect, qvtp_accept */

typedef struct {
  const char *remote_peerid;
  int32_t timeout;
  qvp_conn_cb conned_cb;
  qvp_conn_cb disconn_cb;
  qvp_recv_cb recv_cb;
  void *user_data;
  notice_t notice;
} qvtp_reconnect_rec_t;

typedef struct {
  const char *peerid; /* the remote peer (destroy) or the new local id (reset) */
  notice_t notice;
} qvtp_peer_rec_t;

typedef struct {
  const char *remote_peerid;
  const void *data;
  int32_t len; /* 1..16383 */
  notice_t notice;
} qvtp_send_rec_t;

typedef struct {
  const char *remote_peerid;
  int32_t bytes_per_s; /* 0 unlimited, else 1..2147483647 */
  notice_t notice;
} qvtp_speed_rec_t;

typedef struct {
  const char *remote_peerid;
  int32_t kind; /* 0..3 */
  int32_t on;   /* 1 resume, 0 pause */
  notice_t notice;
} qvtp_switch_rec_t;

typedef struct {
  qvc_mapping_t *mapping; /* listen_port is written back by the start */
  notice_t notice;
} qvtp_mapping_rec_t;

typedef struct {
  const char *host; /* null: only the filter (start); ignored by the stop */
  int32_t port;
  qvd_filter_cb filter_cb;
  void *filter_data;
  notice_t notice;
} qvtp_forward_rec_t;

typedef struct {
  const char *remote_peerid;
  qvp_peer_info_t *info; /* filled on success */
  notice_t notice;
} qvtp_conninfo_rec_t;

typedef struct {
  int32_t want_array;     /* 1: also return the records */
  int32_t count;          /* out: number of sessions */
  qvp_peer_info_t *array; /* out: malloc'd, count records, freed by the poster */
  notice_t notice;
} qvtp_allinfo_rec_t;

void qvtp_connect(void *rec);              /* qvtp_connect_rec_t */
void qvtp_accept(void *rec);               /* qvtp_connect_rec_t */
void qvtp_reconnect(void *rec);            /* qvtp_reconnect_rec_t */
void qvtp_destroy(void *rec);              /* qvtp_peer_rec_t */
void qvtp_send_msg(void *rec);             /* qvtp_send_rec_t */
void qvtp_set_speed_limit(void *rec);      /* qvtp_speed_rec_t */
void qvtp_switch_tunnel_onoff(void *rec);  /* qvtp_switch_rec_t */
void qvc_start_service_mapping(void *rec); /* qvtp_mapping_rec_t */
void qvc_stop_service_mapping(void *rec);  /* qvtp_mapping_rec_t */
void qvd_start_service_forward(void *rec); /* qvtp_forward_rec_t */
void qvd_stop_service_forward(void *rec);  /* qvtp_forward_rec_t */
void qvtp_query_conninfo(void *rec);       /* qvtp_conninfo_rec_t */
void qvtp_query_all_conninfo(void *rec);   /* qvtp_allinfo_rec_t */
void qvtp_reset_local_peerid(void *rec);   /* qvtp_peer_rec_t */

#ifdef __cplusplus
}
#endif
