#ifndef QVP2P_API_H
#define QVP2P_API_H
/* The tunnel library's calling interface: the qvp_ general calls, the qvc_
 * calls of the caller role and the qvd_ calls of the callee role.
 *
 * Threads. Everything the library does runs on ONE worker thread, created by
 * qvc_start or qvd_start and ended by qvc_stop or qvd_stop.
 *   - "posted" calls may be made from any thread. On another thread the call
 *     is handed to the worker and the caller blocks until the worker has run
 *     it; on the worker (inside a library callback) it runs at once.
 *   - "direct" calls work on the calling thread: configuration, version,
 *     network type, tunnel priority and the global pause marks.
 * A process starts the library once: after a stop, every start and every
 * configuration call gives QVP_ERR_INITED.
 *
 * Results. 0 is success; failures are the negative codes below, or the
 * negated code of the layer that did the work. A posted call checks, in this
 * order: the library is started (else QVP_ERR_NOT_INITED, also while it starts
 * or stops); for qvp_send_msg, qvp_send_msg2, qvc_connect, qvc_connect_v2,
 * qvc_refresh and qvc_reconnect, the network type is not none (else
 * QVP_ERR_NO_NET); its arguments (else QVP_ERR_PARAM, or QVP_ERR_MSG_TOO_LONG
 * for a message of 16384 bytes or more); only then is it posted.
 *
 * Arguments. Bad arguments are refused on the calling thread with
 * QVP_ERR_PARAM and nothing is posted:
 *   - peer ids: 1 to 63 characters of A-Z a-z 0-9 . _ - (null refused, except
 *     the local id of qvc_start, where null means a random "apl_" id);
 *   - records and out-pointers: never null (qvc_start(NULL) excepted);
 *   - tunnel kinds: TUNNEL_NPTU .. TUNNEL_NPTT;
 *   - messages: non-null data, 1 to 16383 bytes;
 *   - ports: 0..65535; a mapping destination with a port other than 0 names
 *     dotted IPv4; a forward target is dotted IPv4 with port 1..65535;
 *   - access tokens: at most 1024 printable ASCII characters;
 *   - AES: mode 0 none, 1 ECB, 2 GCM; key bits 128, 192 or 256 for modes 1
 *     and 2; GCM iv 12..16, aad 0..16, tag 12..16 bytes.
 *
 * Lifetimes. Records passed in are read only during the call. The peer id and
 * data handed to a callback are valid only during that callback. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility: these calls are its exports. */
#if defined(__GNUC__)
#define QVP_EXPORT __attribute__((visibility("default")))
#else
#define QVP_EXPORT
#endif

/* ---- result codes ---- */
#define QVP_ERR_POST (-1602)         /* the call could not be posted to the worker */
#define QVP_ERR_NO_NET (-1603)       /* the network type is none; nothing was done */
#define QVP_ERR_NOMEM (-2003)        /* allocation failed */
#define QVP_ERR_NO_PEER (-2006)      /* no session with that remote peer id */
#define QVP_ERR_PARAM (-2013)        /* bad argument */
#define QVP_ERR_NOT_INITED (-2018)   /* the library is not started */
#define QVP_ERR_INITED (-2019)       /* the library is started, or was and has stopped */
#define QVP_ERR_SEND (-2020)         /* the session is not ready, or a message was not taken whole */
#define QVP_ERR_MSG_TOO_LONG (-2203) /* a user message of 16384 bytes or more */

/* ---- tunnel kinds (shared with the reliable transport) ---- */
#ifndef TUNNEL_NPTU
#define TUNNEL_NPTU 0  /* UDP peer-to-peer */
#define TUNNEL_RELAY 1 /* TCP through a TURN relay */
#define TUNNEL_LAN 2   /* direct TCP */
#define TUNNEL_NPTT 3  /* TCP peer-to-peer */
#define TUNNEL_NPANY 4 /* no data tunnel yet */
#endif

/* ---- records ---- */

/* One server of the configuration. certpath: CA file for TLS; pubkey: path of
 * a PEM public key file, or the PEM text itself. Both may be null. */
typedef struct {
  const char *server_host;
  int32_t port;
  int32_t usetls; /* 0 or 1 */
  const char *certpath;
  const char *pubkey;
} qvp_server_t;

typedef struct {
  qvp_server_t sip_server;  /* signalling server; host required */
  qvp_server_t stun_server; /* STUN server; host required */
  int32_t aes_key_size;     /* bits of first-form connects: 0, 128, 192, 256 */
  int32_t log_level;        /* 0..4; any other value turns logging off */
  int32_t log_maxsize;      /* bytes */
  const char *log_path;
} qvp_config_t;

/* First form: TLS to the signalling server exactly when sip_certpath is given. */
typedef struct {
  const char *sip_host;
  int32_t sip_port;
  const char *sip_certpath;
  const char *stun_host;
  int32_t stun_port;
  int32_t aes_key_size;
  int32_t log_level;
  int32_t log_maxsize;
  const char *log_path;
} qvp_config_v1_t;

/* Session connected or lost: (remote peer id, tunnel kind, user data). */
typedef void (*qvp_conn_cb)(const char *remote_peerid, int tunnel_kind, void *user_data);
/* User message received: (remote peer id, 0, data, length, user data). */
typedef void (*qvp_recv_cb)(const char *remote_peerid, int zero, const void *data, int len, void *user_data);

typedef struct {
  const char *remote_peerid;
  const char *access_token; /* may be null */
  int32_t timeout;          /* seconds */
  int32_t aes_mode;         /* 0 none, 1 AES-ECB, 2 AES-GCM */
  int32_t aes_key_bits;     /* 128, 192, 256 (modes 1 and 2) */
  int32_t iv_size;          /* GCM: 12..16 */
  int32_t aad_size;         /* GCM: 0..16 */
  int32_t tag_size;         /* GCM: 12..16 */
  qvp_conn_cb conned_cb;
  qvp_conn_cb disconn_cb;
  qvp_recv_cb recv_cb;
  void *user_data;
} qvc_connect_params_t;

/* First form: AES-ECB with the configured key size when it is above 0. */
typedef struct {
  const char *remote_peerid;
  const char *access_token;
  int32_t timeout;
  qvp_conn_cb conned_cb;
  qvp_conn_cb disconn_cb;
  qvp_recv_cb recv_cb;
  void *user_data;
} qvc_connect_v1_params_t;

/* listen_port: in, 0 for any free port; out, the bound port (1..65535).
 * dst_port 0: no destination given (dst_host is then not read). */
typedef struct {
  const char *remote_peerid;
  int32_t listen_port;
  int32_t dst_port;
  const char *dst_host;
} qvc_mapping_t;

/* remote_peerid is the session's pooled id text: the library may later reuse
 * that entry for another peer, so a caller on another thread copies it at
 * once. state: per kind 0 idle or connecting, 1 connected, 2 failed. Speeds
 * in KiB/s over the last completed window; latency in ms, -1 for none. */
typedef struct {
  const char *remote_peerid;
  int32_t state[4];
  int32_t send_speed;
  int32_t recv_speed;
  int32_t errcode;
  int32_t latency[4];
} qvp_peer_info_t;

/* speed in KiB/s; 0 or less is unlimited. */
typedef struct {
  const char *remote_peerid;
  int32_t speed;
} qvp_speed_limit_t;

typedef struct {
  const char *local_peerid; /* null: a random "apl_" id */
} qvc_start_params_t;

/* An incoming call: (caller's peer id, access token, user data). */
typedef void (*qvd_callme_cb)(const char *caller_peerid, const char *access_token, void *user_data);

typedef struct {
  const char *local_peerid; /* required */
  qvd_callme_cb callme_cb;
  void *callme_data;
} qvd_start_params_t;

typedef struct {
  const char *remote_peerid;
  int32_t timeout;
  qvp_conn_cb conned_cb;
  qvp_conn_cb disconn_cb;
  qvp_recv_cb recv_cb;
  void *user_data;
} qvd_accept_params_t;

typedef struct {
  const char *remote_peerid;
  int32_t unused; /* not read */
  int32_t timeout;
  qvp_conn_cb conned_cb;
  qvp_conn_cb disconn_cb;
  qvp_recv_cb recv_cb;
  void *user_data;
} qvc_reconnect_params_t;

/* Accept filter of forwarded channels: 0 lets the channel through, non-zero
 * refuses it. */
typedef int (*qvd_filter_cb)(const char *remote_peerid, const char *dst_host, int dst_port, void *user_data);

/* host null: only the filter is set. */
typedef struct {
  const char *host;
  int32_t port;
  qvd_filter_cb filter_cb;
  void *filter_data;
} qvd_forward_t;

typedef struct {
  const char *remote_peerid;
  int32_t remote_port_type;
  int32_t local_port_type;
  int32_t tunnel_kind;
  int32_t success;
} qvp_connective_report_t;

/* A random remote peer: its id, or null when the server refused. */
typedef void (*qvp_remote_cb)(const char *remote_peerid, void *user_data);

/* ---- configuration (direct; before the start only, else QVP_ERR_INITED) ----
 * The values stay in the settings store for the life of the process, which
 * refuses keys it holds: a second configuration gives QVP_ERR_PARAM unless
 * qvp_exit released the store in between. */
QVP_EXPORT int qvp_configure(const qvp_config_v1_t *cfg);
QVP_EXPORT int qvp_configure_v2(const qvp_config_t *cfg);
/* Always 0 before the start (a failure to store is logged). */
QVP_EXPORT int qvp_set_report_server(const qvp_server_t *srv);
/* Releases the settings store and the logger: at once when the library is not
 * running, else when it stops. On the worker it only asks for the release. */
QVP_EXPORT void qvp_exit(void);

/* ---- direct calls, any thread ---- */
/* Writes the version text and its terminator into buf, which holds at least
 * 32 bytes; returns the text's length. */
QVP_EXPORT int qvp_version(char *buf);
/* 0 none (the network calls then give QVP_ERR_NO_NET), 1, or 2 for any other
 * value. */
QVP_EXPORT void qvp_set_netype(int netype);
/* order: the first four characters, a permutation of "0123", give the tunnel
 * kinds the caller prefers, highest first. Null or shorter: 0, no change. */
QVP_EXPORT int qvp_tunnel_priority(const char *order);
/* remote_peerid null: sets or clears the global pause mark of the kind (new
 * sessions do not start it); with a peer id: posted, for that session. */
QVP_EXPORT int qvp_pause_tunnel(const char *remote_peerid, int kind);
QVP_EXPORT int qvp_resume_tunnel(const char *remote_peerid, int kind);

/* ---- posted calls ---- */
/* *state: 1 registered, 2 reconnect scheduled, 0 otherwise. */
QVP_EXPORT int qvp_sip_state(int32_t *state);
QVP_EXPORT int qvp_sip_refresh(void);
/* QVP_ERR_NO_PEER when there is no session. */
QVP_EXPORT int qvp_peer_info(const char *remote_peerid, qvp_peer_info_t *info);
QVP_EXPORT int qvp_peer_count(int32_t *count);
/* *count in: room in infos (above 0); out: records filled. */
QVP_EXPORT int qvp_all_peers_info(qvp_peer_info_t *infos, int32_t *count);
/* cb runs later on the worker with the answer; the result is the request's. */
QVP_EXPORT int qvp_get_random_remote(qvp_remote_cb cb, void *user_data);
QVP_EXPORT int qvp_connective_report(const qvp_connective_report_t *report);
QVP_EXPORT int qvp_send_msg(const char *remote_peerid, const void *data, int len);
QVP_EXPORT int qvp_send_msg2(const char *remote_peerid, int unused, const void *data, int len);
/* 0 also when there was no session. */
QVP_EXPORT int qvp_destroy(const char *remote_peerid);
QVP_EXPORT int qvp_set_speed_limit(const qvp_speed_limit_t *limit);
QVP_EXPORT int qvp_reset_local_peerid(const char *new_peerid);

/* ---- callee role ---- */
/* Starts the worker as callee. QVP_ERR_INITED when started or stopped
 * before; QVP_ERR_PARAM without an id, or before a configuration. */
QVP_EXPORT int qvd_start(const qvd_start_params_t *params);
/* From another thread: waits for the calls in flight, ends and joins the
 * worker. On the worker: asks the worker to end and returns at once. */
QVP_EXPORT int qvd_stop(void);
QVP_EXPORT int qvd_accept(const qvd_accept_params_t *params);
QVP_EXPORT int qvd_add_service_forward(const qvd_forward_t *fwd);
QVP_EXPORT int qvd_del_service_forward(void);

/* ---- caller role ---- */
QVP_EXPORT int qvc_start(const qvc_start_params_t *params);
QVP_EXPORT int qvc_stop(void);
QVP_EXPORT int qvc_connect(const qvc_connect_v1_params_t *params);
QVP_EXPORT int qvc_connect_v2(const qvc_connect_params_t *params);
QVP_EXPORT int qvc_refresh(const char *remote_peerid);
QVP_EXPORT int qvc_reconnect(const qvc_reconnect_params_t *params);
/* Writes the bound port back into mapping->listen_port. */
QVP_EXPORT int qvc_add_service_mapping(qvc_mapping_t *mapping);
/* A record that names no listen port and no complete destination removes
 * every mapping of the session. */
QVP_EXPORT int qvc_del_service_mapping(const qvc_mapping_t *mapping);

#ifdef __cplusplus
}
#endif

#endif /* QVP2P_API_H */
