#pragma once
/* TCP handles (kind TPCONN_TYPE_TCP): client connections to a host name with
 * optional TLS, listeners on IPv4 or IPv6, and the connections they accept.
 *
 * Everything runs on the worker thread and is reported through the handle's
 * two callbacks: conn_cb(handle, TPHND_EVT_*, TPHND_STATE_*, user_data) and,
 * for buffered handles, recv_cb(handle, null, 0, user_data) when the input
 * buffer holds data (read it with tphnd_buff_peek_length and
 * tphnd_buff_drop_length).
 *
 * Buffered handles have an 8 KiB input buffer, which is only ever filled to
 * its capacity: a framed message larger than that never completes in it, so
 * consumers keep their frames below 8 KiB or read unbuffered. The output
 * buffer grows to 2 MiB.
 *
 * TLS clients always verify the server's chain and host name (remote_host).
 * A server reached by an IP literal therefore fails: name servers by DNS
 * names. */
#include <stdint.h>
#include <sys/uio.h>

#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TP_TCP_BUF_SIZE 8192 /* input and first output buffer size */

typedef struct tp_tcp_params_s {
  const char *name;        /* the handle's name after "TCP_" */
  const char *remote_host; /* host name or address literal to connect to */
  uint32_t remote_port;
  const char *bind_host;   /* local address of a client, or where to listen */
  uint32_t bind_port;      /* 0: chosen by the system (a listener writes it back) */
  uint32_t timeout_ms;     /* idle time-out of the connection, none when 0 */
  tp_conn_cb conn_cb;      /* required */
  tp_recv_cb recv_cb;      /* required */
  void *user_data;
  uint8_t use_tls;         /* a TLS client connection */
  uint8_t verify;          /* informative: the peer is verified whatever it says */
  const char *ca;          /* CA file path or PEM text; null or "": platform roots */
  uint8_t no_buffer;       /* no input and output buffers */
  tphnd_t *hnd;            /* out: the handle */
} tp_tcp_params_t;

/* A client handle that resolves remote_host and connects; the outcome comes
 * through conn_cb. 0 with params->hnd set; TP_ERR_PARAM without params,
 * remote_host, conn_cb or recv_cb; TP_ERR_NOMEM; the resolver's error. */
int tp_tcp_create(tp_tcp_params_t *params);
/* A listener on bind_host:bind_port; its accepted connections are TCP handles
 * with the listener's callbacks, user data and time-out. 0 with params->hnd
 * set; TP_ERR_PARAM; TP_ERR_LISTEN when the socket cannot listen;
 * TP_ERR_NOMEM. */
int tp_tcp_start_server(tp_tcp_params_t *params);
int tp_tcp_start_server_ipv6(tp_tcp_params_t *params);
/* Follows (on) or unfollows (off, no pause) write readiness. 0;
 * TP_ERR_PARAM for a null handle or a kind beyond NIL; TP_ERR_NOTREADY
 * without an I/O event. */
int tp_tcp_set_write_event(tphnd_t *hnd, int on);

/* The TCP row of the operation table; use them through tphnd_send_msg and
 * the other generic operations. */
int tp_tcp_send_msg(tphnd_t *hnd, const void *data, int len);
int tp_tcp_recv_msg(tphnd_t *hnd, void *buf, int size);
int tp_tcp_send_msgv(tphnd_t *hnd, const struct iovec *iov, int count);
int tp_tcp_recv_msgv(tphnd_t *hnd, struct iovec *iov, int count);
int tp_tcp_refresh(tphnd_t *hnd, int ms);
int tp_tcp_destroy(tphnd_t *hnd);

#ifdef __cplusplus
}
#endif
