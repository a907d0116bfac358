#pragma once
/* The wake-up pipe: a handle of kind TPCONN_TYPE_PIPE over a pair of loopback
 * UDP sockets connected to each other. Any thread sends short datagrams into
 * it (tphnd_send_msg); the worker receives them through the handle's receive
 * callback. A datagram carries at most TP_PIPE_MSG_MAX bytes; a longer one
 * arrives cut to that size. Only datagrams from the pipe's own writing socket
 * reach the callback.
 *
 * Every datagram whose send succeeded reaches the callback exactly once while
 * the pipe lives, also across a renewal of the socket pair. At most
 * TP_PIPE_INFLIGHT_MAX datagrams wait unread: a sender on another thread
 * waits for room, and gets a failure when the pipe is closed meanwhile; the
 * worker itself never waits and fails at once when the pipe is full.
 *
 * The handle's priv points at the socket pair (a sock_upair_t leads the
 * private record); its fd is the pair's reading socket.
 *
 * Creation, renewal, closing and destruction happen on the worker. */
#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TP_PIPE_MSG_MAX 32
#define TP_PIPE_INFLIGHT_MAX 128
#define TP_PIPE_RCVBUF (1024 * 1024)

typedef struct tp_pipe_params_s {
  const char *name;
  tp_recv_cb recv_msg_cb; /* required */
  void *user_data;
  tphnd_t *hnd;           /* out */
} tp_pipe_params_t;

/* 0 with params->hnd set; TP_ERR_PARAM without params or recv_msg_cb;
 * TP_ERR_NOMEM when memory is short; -1 when the sockets cannot be made; the
 * event error when the reading socket cannot be watched. */
int tp_pipe_create(tp_pipe_params_t *params);
/* The send slot of the PIPE row, callable from any thread while the handle
 * lives: len when sent; -1 on failure (no sockets, closed, full on the
 * worker, or the system refused it). */
int tp_pipe_notify(tphnd_t *hnd, const void *data, int len);
/* The destroy slot of the PIPE row: closes both sockets, releases the handle
 * and frees the pair record. No sender may still be inside tp_pipe_notify. 0. */
int tp_pipe_destroy(tphnd_t *hnd);

/* Replaces the socket pair, as a receive error does: the datagrams still
 * queued on the old pair are read first and delivered after the new pair is
 * watched. 0; -1 when the new pair cannot be made (the pipe then stays
 * without sockets and every send fails); TP_ERR_PARAM for a handle that is
 * not a pipe. Worker only. */
int tp_pipe_renew(tphnd_t *hnd);
/* Refuses every later send and wakes the senders waiting for room, which then
 * fail. TP_ERR_PARAM for a handle that is not a pipe, else 0. */
int tp_pipe_close(tphnd_t *hnd);
/* Reads every datagram still queued and delivers it to the receive callback.
 * Meant after tp_pipe_close, before the destroy. 0; TP_ERR_PARAM. */
int tp_pipe_drain(tphnd_t *hnd);

#ifdef __cplusplus
}
#endif
