#pragma once
// Internal builders of transport handles, shared by every handle kind of the
// runtime base (timer, pipe, TCP, resolver) and by NAT traversal, which makes
// its own kinds with them and registers its events on g_ctx's loop.
//
// Worker thread only, except where a comment says otherwise.
#include <stdint.h>

#include "ev_loop.h"
#include "tphnd.h"

extern "C" {

// ---- transport context ----------------------------------------------------

// The process's one transport context: the worker's event loop, on which all
// handles and NAT traversal's own events are registered. ev is null before the
// first tp_init and after tp_uninit.
typedef struct tpctx_s {
  ev_t *ev;
} tpctx_t;

extern tpctx_t g_ctx;

// Library version logged by tp_init.
#define TPLIB_VERSION "2.0.1-00000000"
// Readiness entries of the loop.
#define TPCTX_MAX_EVENTS 512

// The steps behind tp_init, tp_uninit, tp_update and tp_run.
int tpctx_init(void);    // 0, or TP_ERR_NOMEM when the loop cannot be made
int tpctx_uninit(void);  // deletes the loop; 0
void tpctx_sched_once(void);
void tpctx_sched(void);

// ---- operation table --------------------------------------------------------

// One row per kind below TPCONN_TYPE_NIL.
extern tphnd_funcs_t tphnd_funcs[TPCONN_TYPE_MAX];

// Clears every row, fills the built-in rows (TCP, ZIO, PIPE, ADNS), then the
// rows registered with tphnd_funcs_register. Called by the first tp_init.
void tphnd_funcs_init(void);

// The rows that other sources of the runtime base define. The table refers
// to a kind's functions once that kind's source is part of the library.
int tp_tcp_send_msg(tphnd_t *hnd, const void *data, int len);
int tp_tcp_recv_msg(tphnd_t *hnd, void *buf, int size);
int tp_tcp_send_msgv(tphnd_t *hnd, const struct iovec *iov, int count);
int tp_tcp_recv_msgv(tphnd_t *hnd, struct iovec *iov, int count);
int tp_tcp_refresh(tphnd_t *hnd, int ms);
int tp_tcp_destroy(tphnd_t *hnd);
int tp_adns_destroy(tphnd_t *hnd);

// ---- building and releasing ------------------------------------------------

// A new handle: guard 1, fd -1, evtype 0, state INIT, created_ms now; host
// texts copied ("" stored as null). name null: "<kind>_<n>" with a running
// number of the process. Null for a kind of TPCONN_TYPE_NIL or more, when
// memory is short, or when the name cannot be copied (each logged).
tphnd_t *tpconn_info_new(const char *name, uint32_t kind, const char *remote_host,
                         int32_t remote_port, const char *bind_host, int32_t bind_port,
                         int32_t timeout_ms, tp_recv_cb recv_cb, tp_conn_cb conn_cb,
                         void *user_data, void *priv);
// Releases the handle: frees names and host texts, deletes the I/O event and
// the four timers, closes fd (fd -1 first), frees both buffers, clears priv,
// sets the kind to NIL and drops the creation reference of the guard; the
// memory goes when the guard is 0 or below. Nothing for null.
void tpconn_info_delete(tphnd_t *hnd);

// ---- guard ----------------------------------------------------------------
// An internal handler that calls a handle's callback and goes on using the
// handle afterwards holds the guard around the call:
//
//   tpconn_guard_enter(h);
//   h->conn_cb(h, ...);
//   if (!tpconn_guard_leave(h)) return;   // destroyed inside: memory gone
//
// A handler whose last action is the callback needs no guard.

void tpconn_guard_enter(tphnd_t *hnd);
// Returns 1 while the handle lives; 0 after it was destroyed meanwhile, in
// which case its memory has just been freed (or a holder further out keeps it
// and will free it) and the handle must not be touched again.
int tpconn_guard_leave(tphnd_t *hnd);
// The guard counter itself (tests and diagnostics).
int32_t tpconn_guard_value(const tphnd_t *hnd);

// conn_cb(h, event, state, user_data) under the guard; 1 when the handle
// still lives afterwards, 0 when the callback destroyed it (or there is no
// conn_cb: 1).
int tpconn_notify_conn(tphnd_t *hnd, int event, int state);
// recv_cb(h, data, len, user_data) under the guard; as above.
int tpconn_notify_recv(tphnd_t *hnd, const void *data, int len);

// ---- I/O event and timers -----------------------------------------------------

// Adopts fd and watches it on g_ctx's loop with cb (user data: the handle):
// ET_READ, plus ET_WRITE for kind TCP, plus ET_TIMEOUT with timeout_ms when
// timeout_ms > 0. An older I/O event is deleted first. The handle owns fd
// from here on, also when watching fails (its release closes it). 0;
// TP_ERR_PARAM for a null handle or fd < 0; TP_ERR_NOMEM when the event
// cannot be created.
int tpconn_info_start_ioevent(tphnd_t *hnd, int fd, et_cb cb);
// Deletes the I/O event, sets evtype 0 and empties both buffers; the socket
// stays open. 0.
int tpconn_info_stop_ioevent(tphnd_t *hnd);
// Starts the one-shot refresh / crond timer after ms with cb (user data: the
// handle); a running timer of the slot is restarted with ms and keeps its
// first callback. 0; TP_ERR_PARAM; TP_ERR_NOMEM.
int tpconn_info_start_refresh_timer(tphnd_t *hnd, et_cb cb, int32_t ms);
int tpconn_info_start_crond_timer(tphnd_t *hnd, et_cb cb, int32_t ms);
// Stops the slot's timer if there is one (it keeps its record). 0.
int tpconn_info_stop_refresh_timer(tphnd_t *hnd);
int tpconn_info_stop_crond_timer(tphnd_t *hnd);

// Add read / write interest and cancel the matching pause. 0 (also when the
// bit is there); TP_ERR_NOTREADY without an I/O event; the loop's error.
int tpconn_readevt_follow(tphnd_t *hnd);
int tpconn_writevt_follow(tphnd_t *hnd);
// Drop read / write interest; pause_ms > 0 brings it back after pause_ms,
// pause_ms <= 0 cancels a pending pause. 0 or the pause timer's error;
// TP_ERR_NOTREADY without an I/O event; the loop's error.
int tpconn_readevt_unfollow(tphnd_t *hnd, int32_t pause_ms);
int tpconn_writevt_unfollow(tphnd_t *hnd, int32_t pause_ms);

// ---- fields shared with other threads -------------------------------------
// A PIPE handle's fd is read by senders on other threads for their log lines
// while the worker renews the pair; these read and write it atomically.
int32_t tpconn_fd_load(const tphnd_t *hnd);
void tpconn_fd_store(tphnd_t *hnd, int32_t fd);

}  // extern "C"
