#pragma once
/* What the session core calls in the tunnel manager: one manager per session,
 * created with the session's connect context and its connected and lost
 * callbacks. The manager creates the session's reliable transport block at
 * the first valid call-setup answer and stores it in the context's kcp.
 *
 * Codes are 0 or the internal TP_ERR_ codes. Worker thread only. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tm_mgr_s tm_mgr_t;

/* Session connected or lost: (remote peer id, tunnel kind, user data). */
typedef void (*tm_conn_cb)(const char *remote_peerid, int tunnel_kind, void *user_data);

/* A manager for the pooled remote_peerid (it takes its own pool reference);
 * null when it cannot be made. */
tm_mgr_t *tm_create_new(const char *remote_peerid, int conn_timeout_s, tm_conn_cb conned_cb,
                        tm_conn_cb disconn_cb, void *user_data, void *coctx);
/* Protection of the session's transport: mode 0 none, 1 AES-ECB, 2 AES-GCM,
 * key bits, and the GCM iv, aad and tag sizes. 0 or TP_ERR_PARAM. */
int tm_client_set_auth_info(tm_mgr_t *tm, int mode, int bits, int iv, int aad, int tag);
/* Starts every tunnel kind that is not paused; token may be null. */
int tm_client_start_all(tm_mgr_t *tm, const char *token, uint32_t conv);
int tm_client_start_tunnel(tm_mgr_t *tm, int kind);
int tm_client_stop_tunnel(tm_mgr_t *tm, int kind);
/* Starts the session's call setup again. */
int tm_refresh(tm_mgr_t *tm);
/* Non-zero when a data tunnel is agreed. */
int tm_ready(tm_mgr_t *tm);
/* out[0] the state of the kind (0 idle, 1 connecting, 2 connected, 3 failed),
 * out[1] its latency in ms. 0, or TP_ERR_NOTREADY when the kind has no
 * record. */
int tm_tunnel_get_status(tm_mgr_t *tm, int kind, int32_t out[2]);
/* The session's last error code (0 none). */
int tm_tunnel_errocde(tm_mgr_t *tm);
/* Ends the manager and returns its pool reference. */
void tm_delete(tm_mgr_t *tm);

#ifdef __cplusplus
}
#endif
