#pragma once
/* Tunnel manager: one per peer session. It keeps the session parameters both
 * peers agree on in the call setup (tunswap_t), runs up to four tunnels to the
 * remote peer (one per kind: NPTU, RELAY, LAN, NPTT) through the kinds'
 * operation rows, validates every call-setup answer and request (the
 * establish acknowledgement), creates the session's reliable transport block
 * at the first valid one, turns the kinds' events into transport calls,
 * supervises the tunnels (health rounds every 2 s, detect probes, a traffic
 * report every 60 s) and keeps the session state and error code.
 *
 * The session core's connected and lost callbacks never run inside a frame of
 * the manager or of a kind: a state change is stored at once (and the service
 * channels paused or resumed at once), and the callbacks run from the
 * manager's 0 ms timer "tm_notify_timer", in the order of the changes. So a
 * callback may refresh, reconnect or destroy its own session. Only the
 * callee's incoming-call callback runs synchronously (the session must exist
 * when it returns).
 *
 * The contract of a kind (one tm_hndset_t row):
 *   - init(local id, role, ack) registers the call-setup handlers of its role
 *     with pbp_register_cmdhnd; a null init is skipped;
 *   - start(params, record, kind, manager) begins the tunnel; a row without
 *     start answers TP_ERR_NOFUNC (2011) to tm_client_start_tunnel;
 *   - stop(record) destroys the tunnel's handle, its retry timer and the kind
 *     data, and leaves the record;
 *   - a record's state changes only through tm_tunnel_set_state;
 *   - a kind reaches the manager only through the establish acknowledgement
 *     and the four notify entry points of the manager, and a notify call is
 *     the last thing a kind does with its record in a callback (the
 *     disconnect path stops the kind and frees its data);
 *   - while signalling is not registered a kind waits with
 *     tm_kind_wait_signalling.
 *
 * Everything runs on the worker thread; nothing is locked. */
#include <stdint.h>
#include <sys/uio.h>

#include "tphnd.h"
#include "tunswap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tm_mgr_s tm_mgr_t;

/* Session connected or lost: (remote peer id, tunnel kind, user data). */
typedef void (*tm_conn_cb)(const char *remote_peerid, int tunnel_kind, void *user_data);

/* ---- what the session core calls ---- */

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

/* ---- states and codes ---- */
#define TUNNEL_STATE_INIT 0
#define TUNNEL_STATE_CONNECTING 1
#define TUNNEL_STATE_CONNECTED 2
#define TUNNEL_STATE_FAIL 3
#define TUNNEL_STATE_NOTRUN 4 /* shown for a kind without a record */

#define TM_STATE_INIT 0
#define TM_STATE_CONNECTED 1
#define TM_STATE_DISCONNECTED 2

#define TM_ERR_KCP 222               /* the transport block cannot be created */
#define TM_ERR_311 311               /* an answer's errcode that ends the session */
#define TM_ERR_NOT_ACCEPTED 444      /* the callee did not accept the call */
#define TM_ERR_SESSION_RECREATED 666 /* the peer's session is another incarnation */
#define TM_ERR_EIGEN 777             /* same conversation, another eigen */
#define TM_ERR_STALE 778             /* an answer of another attempt: ignored */
#define TM_ERR_PAUSED 779            /* the kind is paused */
#define TM_ERR_ALL_DEAD 780          /* the last tunnel went down */
#define TM_ERR_HEALTH_DEAD 781       /* a health round found no working tunnel */
#define TM_START_PAUSED (-999)       /* start result of a paused kind */

#define TM_KINDS 4
#define TM_WND_DEFAULT 512
#define TM_HEALTH_FIRST_MS 4000
#define TM_HEALTH_PERIOD_MS 2000
#define TM_REPORT_PERIOD_MS 60000
#define TM_CONNECTING_MAX_MS 12000
#define TM_LOST_ROUNDS 8
#define TM_EIGEN_NONZERO 0x9E3779B9u /* replaces a zero eigen draw */
#define TM_VERSION 1

/* ---- records ---- */
typedef struct tm_tunnel_s {
  tphnd_t *hnd;           /* the tunnel's handle (owned), or null */
  tphnd_t *restart_timer; /* retry timer while signalling is down (owned) */
  uint32_t state;         /* TUNNEL_STATE_* */
  uint32_t byipv6;
  tm_mgr_t *ptb;
  int32_t lost_cnt;
  uint8_t detect_cnt;
  uint64_t last_recv_ms, last_send_ms;
  uint64_t connecting_ms;
  uint64_t detect_ms;
  int32_t latency_ms; /* -1 until measured */
  void *kind_data;
} tm_tunnel_t;

/* The establish acknowledgement given to every kind: (rid, kind, errcode,
 * establish record, out record) -> 0 with the kind's record, or a code. */
typedef int (*tm_establish_ack_fn)(uint64_t rid, int kind, int errcode, const tunswap_t *est, tm_tunnel_t **out);
typedef void (*tm_notify_fn)(const char *remote_peerid, int kind, tm_mgr_t *tm);

typedef struct tm_start_params_s {
  tm_mgr_t *ptb;
} tm_start_params_t;

typedef struct tm_hndset_s {
  int (*init)(const char *local_peerid, int role, tm_establish_ack_fn ack);
  int (*uninit)(void);
  int (*start)(tm_start_params_t *params, tm_tunnel_t *tunnel, int kind, tm_mgr_t *tm);
  int (*stop)(tm_tunnel_t *tunnel);
  int (*send_msg)(tm_tunnel_t *tunnel, const void *data, int len); /* never called */
  int (*restart)(tm_tunnel_t *tunnel);                             /* never called */
  int (*health_check_hnd)(tm_tunnel_t *tunnel);                    /* never called */
} tm_hndset_t;

/* Traffic of one kind since the last report (64-bit; the report clips). */
typedef struct tm_traffic_s {
  uint64_t sent, actual_sent, received;
} tm_traffic_t;

/* One pending callback of "tm_notify_timer". */
typedef struct tm_note_s {
  int32_t state; /* TM_STATE_CONNECTED or TM_STATE_DISCONNECTED */
  int32_t kind;
} tm_note_t;
#define TM_NOTES_MAX 32

struct tm_mgr_s {
  int32_t refs; /* 1 at creation */
  const char *local_peerid;
  char *remote_peerid; /* a pool reference */
  tunswap_t tunswap;
  uint32_t local_port_type, remote_port_type;
  uint64_t rid[TM_KINDS];
  tm_notify_fn connected_notify, disconnect_notify, canread_notify, canwrite_notify;
  uint32_t tm_state;
  uint32_t state_s;
  uint32_t err_code;
  uint32_t conn_timeout_s;
  uint32_t start_s;
  tphnd_t *rpt_timer;
  uint64_t last_check_ms;
  tphnd_t *health_timer;
  tm_tunnel_t *tunnels[TM_KINDS];
  uint32_t started[TM_KINDS];
  tm_traffic_t traffic[TM_KINDS];
  tm_conn_cb conned_cb, disconn_cb;
  void *user_data;
  void *coctx;
  /* Deferred callbacks. */
  tphnd_t *notify_timer;
  tm_note_t notes[TM_NOTES_MAX];
  int32_t note_cnt;
  int32_t deleted;
};

/* ---- the kinds' rows ---- */
extern tm_hndset_t udp2p_hndset, tcprelay_hndset, tcplan_hndset, nptt_hndset;
extern tm_hndset_t g_thnds[TM_KINDS];

/* ---- library set-up (worker) ---- */
/* role 0 caller, 1 callee; order: a priority text or null. */
int tm_init(int role, const char *order);
int tm_uninit(void);
/* 0 when the first four characters are a permutation of "0123" (stored),
 * else TP_ERR_PARAM and nothing changes. */
int tm_tunnel_priority(const char *order);
extern int g_tunnel_priority[4];

/* ---- queries ---- */
int tm_tun_valid(int kind);
/* The kind's global pause mark, or (tm not null) the kind not started. */
int tm_tun_paused(tm_mgr_t *tm, int kind);
const char *tunnel_state_string(int state);

/* ---- for the kinds ---- */
int cb_tunnel_establish_ack(uint64_t rid, int kind, int errcode, const tunswap_t *est, tm_tunnel_t **out);
void _tm_connected_notify(const char *remote_peerid, int kind, tm_mgr_t *tm);
void _tm_disconnect_notify(const char *remote_peerid, int kind, tm_mgr_t *tm);
void _tm_canread_notify(const char *remote_peerid, int kind, tm_mgr_t *tm);
void _tm_canwrite_notify(const char *remote_peerid, int kind, tm_mgr_t *tm);
/* Logs "tunnel:%d state changed %d to %d remote %s"; CONNECTING sets
 * connecting_ms. */
void tm_tunnel_set_state(tm_tunnel_t *tunnel, uint32_t state);
/* Re-arms (or creates) the tunnel's retry timer for 500 ms while signalling
 * is not registered; returns 1 when it waits, 0 when signalling is up. */
int tm_kind_wait_signalling(tm_tunnel_t *tunnel, const char *timer_name, void (*cb)(tphnd_t *, void *));
/* The arguments every kind's start checks first: 0, or TP_ERR_PARAM with the
 * missing one logged. */
int tm_kind_check_start(const tm_start_params_t *params, const tm_tunnel_t *tunnel);
/* The branch every kind's handle callback shares once the handle may carry
 * bytes: readable -> canread and writable -> canwrite while the tunnel is
 * connected, a time-out or an error -> disconnect (the kind logs it first).
 * Returns 1 when it notified tm, 0 when the event is left to the kind (not
 * connected yet, or another event). The tunnel is read only for readable and
 * writable: on a time-out or an error it may already be gone. */
int tm_kind_conn_event(tm_mgr_t *tm, const tm_tunnel_t *tunnel, int kind, int event);
/* A call setup without authInfo (an older peer) carries its token and key
 * flat; with key_means_ecb a key selects AES-ECB. Pointers are borrowed. */
void tm_kind_take_flat_auth(tunswap_t *est, char *access_token, uint8_t *key, size_t key_len, int key_means_ecb);
/* Fills an establish record from a received SwapAuthInfo (a
 * Tcpsession__SwapAuthInfo; borrowed pointers). */
void tunnel_p2pcmd_swap_to_tunswap(const void *swap_auth_info, tunswap_t *est);
/* The kind of the record (index in its manager), -1 when not found. */
int tm_tunnel_kind(const tm_tunnel_t *tunnel);
/* The session's connect context of the manager. */
void *tm_coctx(tm_mgr_t *tm);

/* The transport's urgent callback (commands 102, 103, 106). */
struct ikcp_t;
struct kcpseg_s;
int tm_on_recv_urgent_pkt(struct ikcp_t *kcp, struct kcpseg_s *seg, void *coctx);

/* ---- reports (the report client; replaceable for tests) ---- */
typedef struct tm_report_ops_s {
  /* results: the four start results (caller), or null (callee) */
  int (*connect)(const char *remote, int aeskey_len, int wnd, uint32_t conv, const int32_t *results);
  int (*tunnel)(const char *remote, uint32_t conv, int kind, int state, int byipv6);
  int (*destroy)(const char *remote, uint32_t conv);
  /* traffic: sent, actual sent and received of each kind, clipped to 32 bits */
  int (*traffic)(const char *remote, const uint32_t traffic[4][3]);
} tm_report_ops_t;
extern tm_report_ops_t g_tm_report;

/* Test seam: the random source of the callee's eigen (null: yk_rand_bytes). */
typedef uint32_t (*tm_rand32_fn)(void);
extern tm_rand32_fn g_tm_rand32;

#ifdef __cplusplus
}
#endif
