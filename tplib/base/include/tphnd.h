#pragma once
/* Transport handles: one record for every connection-like object of the daemon
 * (TCP stream or listener, named timer, wake-up pipe, DNS query, and the
 * NAT-traversal links), the generic operations that dispatch through the
 * per-kind operation table, and the transport library's start, loop and
 * logger entry points.
 *
 * Everything here runs on the worker thread, with one exception: the wake-up
 * pipe's send (tphnd_send_msg on a PIPE handle) may come from any thread.
 * That is why the send bookkeeping fields are updated atomically.
 *
 * Results are 0 or the TP_ERR_ codes of tp_errors.h; send and receive return
 * them negated. */
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "ev_loop.h"
#include "ntbuf.h"
#include "tp_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handle kinds: index into the operation table and into tpconn_type_string,
 * whose text begins every handle name. UDP, US, MUDP and MQTC are never made. */
enum {
  TPCONN_TYPE_TCP = 0,
  TPCONN_TYPE_UDP = 1,
  TPCONN_TYPE_US = 2,
  TPCONN_TYPE_NPTU = 3,
  TPCONN_TYPE_NPTT = 4,
  TPCONN_TYPE_ZIO = 5,
  TPCONN_TYPE_PIPE = 6,
  TPCONN_TYPE_MUDP = 7,
  TPCONN_TYPE_TURN = 8,
  TPCONN_TYPE_ADNS = 9,
  TPCONN_TYPE_NATYPE = 10,
  TPCONN_TYPE_MQTC = 11,
  TPCONN_TYPE_NIL = 12 /* a destroyed handle */
};
#define TPCONN_TYPE_MAX TPCONN_TYPE_NIL

/* "TCP", "UDP", ..., "NIL", indexed by kind (13 entries). */
extern const char *const tpconn_type_string[TPCONN_TYPE_MAX + 1];

/* Handle states (tphnd_state, and the state argument of tp_conn_cb). */
enum {
  TPHND_STATE_INIT = 0,       /* created, not connected */
  TPHND_STATE_CONNECTING = 1, /* a TCP connect is in progress */
  TPHND_STATE_CONNECTED = 2,  /* connected (TLS may still run), accepted or listening */
  TPHND_STATE_FAILED = 3      /* name resolution or connect failed */
};

/* Connection events (the event argument of tp_conn_cb). */
enum {
  TPHND_EVT_CONNECTED = 0, /* connected (after TLS when on), or accepted */
  TPHND_EVT_TIMEOUT = 1,   /* no readiness for the handle's time-out */
  TPHND_EVT_ERROR = 2,     /* socket error, peer closed, resolution, connect or TLS failure */
  TPHND_EVT_READABLE = 3,  /* data can be read (handles without an input buffer) */
  TPHND_EVT_WRITABLE = 4   /* the socket takes data (connected, no output buffer) */
};

typedef struct tphnd_s tphnd_t;

/* conn_cb(handle, TPHND_EVT_*, TPHND_STATE_*, user_data). */
typedef void (*tp_conn_cb)(tphnd_t *hnd, int event, int state, void *user_data);
/* recv_cb(handle, data, length, user_data). Buffered TCP handles pass null
 * and 0 (the data waits in the input buffer); the pipe passes the datagram. */
typedef void (*tp_recv_cb)(tphnd_t *hnd, const void *data, int len, void *user_data);

/* The handle record. In the same allocation, just in front of it, lies the
 * guard counter (int32_t, 1 at creation): the memory is freed when the guard
 * falls to 0 or below, so a callback may destroy its own handle. */
struct tphnd_s {
  char *name;          /* "<kind text>_<name>", owned by the handle */
  uint32_t kind;       /* TPCONN_TYPE_* */
  uint32_t state;      /* TPHND_STATE_* */
  char *remote_host;   /* heap copies, or null */
  char *bind_host;
  int32_t remote_port; /* host order */
  int32_t bind_port;
  int32_t evtype;      /* ET_READ / ET_WRITE / ET_TIMEOUT asked of p_ioet */
  int32_t fd;          /* the handle's socket, -1 for none */
  et_t *p_ioet;        /* the event watching fd, or null */
  int32_t timeout_ms;  /* idle time-out of p_ioet, none when <= 0 */
  ntbuf_t *p_inbuf;    /* input and output buffers, or null */
  ntbuf_t *p_outbuf;
  et_t *p_refresh_et;  /* one-shot timers, created when first needed */
  et_t *p_crond_et;
  et_t *p_rpause_et;   /* restores read interest after a pause */
  et_t *p_wpause_et;   /* restores write interest after a pause */
  tp_recv_cb recv_cb;
  tp_conn_cb conn_cb;
  void *user_data;
  uint64_t created_ms; /* values of g_cur_rel_time_ms */
  uint64_t last_recv_ms;
  uint64_t last_send_ms;
  uint64_t tot_sent;   /* byte totals */
  uint64_t tot_recv;
  uint32_t send_fcnt;  /* consecutive failed sends / receives */
  uint32_t recv_fcnt;
  void *priv;          /* the kind's private record */
};

/* One row of the operation table; a null slot means the kind lacks it. */
typedef int (*tphnd_send_msg_fn)(tphnd_t *hnd, const void *data, int len);
typedef int (*tphnd_recv_msg_fn)(tphnd_t *hnd, void *buf, int size);
typedef int (*tphnd_send_msgv_fn)(tphnd_t *hnd, const struct iovec *iov, int count);
typedef int (*tphnd_recv_msgv_fn)(tphnd_t *hnd, struct iovec *iov, int count);
typedef int (*tphnd_refresh_fn)(tphnd_t *hnd, int ms);
typedef int (*tphnd_destroy_fn)(tphnd_t *hnd);

typedef struct tphnd_funcs_s {
  tphnd_send_msg_fn send_msg;
  tphnd_recv_msg_fn recv_msg;
  tphnd_send_msgv_fn send_msgv;
  tphnd_recv_msgv_fn recv_msgv;
  tphnd_refresh_fn refresh;
  tphnd_destroy_fn destroy;
} tphnd_funcs_t;

/* Registers the row of a NAT-traversal kind (TPCONN_TYPE_NPTU, _NPTT or
 * _TURN; TP_ERR_PARAM for any other). NAT traversal calls it before tp_init,
 * which applies the registered rows after the built-in ones; a registration
 * after tp_init applies at once. The row is copied; null clears the kind's
 * registration. Call it on the thread that starts the library or on the
 * worker, never while other threads send. */
int tphnd_funcs_register(uint32_t kind, const tphnd_funcs_t *row);

/* Parameters of tp_init. */
typedef struct tp_init_params_s {
  const char *local_name;       /* required */
  const char *stun_server_host; /* name or IPv4 literal, or null */
  uint32_t stun_server_port;
  const char *ca_pem;           /* only stored (under __ca_pem__), never read */
} tp_init_params_t;

/* Address of one end of a handle's socket (tphnd_addr). */
typedef struct tphnd_addr_s {
  char *ip;      /* the caller's buffer, at least 48 bytes */
  uint32_t port; /* host order */
} tphnd_addr_t;

/* ---- Start, loop and logger of the transport library ---- */

/* Stores the local name and the STUN server in the settings store; the first
 * time in the process also creates the event loop, starts the STUN server's
 * resolution and fills the operation table. 0; TP_ERR_PARAM without params or
 * local_name; the settings store's error; TP_ERR_NOMEM when the loop cannot be
 * created. A process starts the library once: a later tp_init only stores. */
int tp_init(const tp_init_params_t *params);
/* One pass of the loop: refreshes the cached clocks and waits for, then runs,
 * the due timers and ready handles. The argument is not used. Returns 10. */
int tp_update(int unused);
/* Passes for ever on the calling thread. */
void tp_run(void);
/* Deletes the event loop (destroy every handle first) and ends the settings
 * store. 0. */
int tp_uninit(void);
/* The first call of the process opens the logger (a level outside 0..4 turns
 * logging off); later calls do nothing until tp_reset_logger. 0. */
int tp_set_logger(int level, int maxsize, int maxcount, const char *path);
/* Closes the logger if tp_set_logger opened it. 0. */
int tp_reset_logger(void);

/* ---- Generic handle operations ----
 * A handle is valid when it is not null and its kind is below TPCONN_TYPE_NIL.
 * Invalid handles give TP_ERR_PARAM (-TP_ERR_PARAM for send and receive); a
 * kind without the operation gives TP_ERR_NOFUNC (negated likewise). */

/* Positive: bytes taken; 0: nothing sent or the peer closed (also returned on
 * every 256th consecutive failure from the 255th on, with a warning); below
 * 0: the kind's error. */
int tphnd_send_msg(tphnd_t *hnd, const void *data, int len);
/* Positive: bytes read; 0: closed (and the 255th failure rule); below 0: the
 * kind's error or nothing to read. */
int tphnd_recv_msg(tphnd_t *hnd, void *buf, int size);
/* total: the caller's sum of the iov lengths, for log lines (0: computed). */
int tphnd_send_msgv(tphnd_t *hnd, const struct iovec *iov, int count, int total);
int tphnd_recv_msgv(tphnd_t *hnd, struct iovec *iov, int count);
/* TCP client: reconnect after ms; timer: fire once after ms. */
int tphnd_refresh(tphnd_t *hnd, int ms);
/* The kind's destroy, or the plain release. Allowed inside the handle's own
 * callbacks. 0 or TP_ERR_PARAM. */
int tphnd_destroy(tphnd_t *hnd);
/* The state; 0 for an invalid handle. */
int tphnd_state(tphnd_t *hnd);
/* With a name, the handle's name becomes a copy of it as given (no kind
 * prefix; the old name stays when the copy fails); user_data is always set. */
int tphnd_rename(tphnd_t *hnd, const char *name, void *user_data);
/* Null for an invalid handle. */
const char *tphnd_get_name(tphnd_t *hnd);
void *tphnd_get_userdata(tphnd_t *hnd);
/* Fills the local and/or remote end of the handle's socket. 0 or TP_ERR_PARAM. */
int tphnd_addr(tphnd_t *hnd, tphnd_addr_t *local, tphnd_addr_t *remote);

/* Follow / unfollow read or write readiness. With pause_ms > 0 the interest
 * comes back by itself after pause_ms; with pause_ms <= 0 a pending pause is
 * cancelled. 0; TP_ERR_PARAM; TP_ERR_NOTREADY without an I/O event; the
 * loop's error. */
int tphnd_readevt_follow(tphnd_t *hnd);
int tphnd_writevt_follow(tphnd_t *hnd);
int tphnd_readevt_unfollow(tphnd_t *hnd, int pause_ms);
int tphnd_writevt_unfollow(tphnd_t *hnd, int pause_ms);

/* Input buffer: points *p at the unread bytes and sets *len to how many may
 * be read there (at most *len, all when *len <= 0). 0; TP_ERR_PARAM when
 * nothing is unread (*len 0) or the handle is invalid; TP_ERR_NOBUF without
 * an input buffer. Nothing is consumed. */
int tphnd_buff_peek_length(tphnd_t *hnd, uint8_t **p, int32_t *len);
/* Consumes n unread bytes (all when n <= 0). 0; TP_ERR_PARAM; TP_ERR_NOBUF. */
int tphnd_buff_drop_length(tphnd_t *hnd, int32_t n);
/* Output buffer: the free tail for writing in place. 0; TP_ERR_PARAM;
 * TP_ERR_NOBUF. */
int tphnd_buff_peek_free_length(tphnd_t *hnd, uint8_t **p, int32_t *len);
/* Commits n bytes written into the free tail and asks for write readiness so
 * that they go out. n beyond the free tail (or below 0) gives TP_ERR_PARAM
 * and commits nothing. 0; TP_ERR_PARAM; TP_ERR_NOBUF. */
int tphnd_buff_post_length(tphnd_t *hnd, int32_t n);

/* Logs one warning line with the handle's counters, times, events, state and
 * text ("." when null). 0; TP_ERR_PARAM, and nothing logged, for an invalid
 * handle. */
int tphnd_dump_info(tphnd_t *hnd, const char *text);

#ifdef __cplusplus
}
#endif
