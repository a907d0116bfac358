#pragma once
/* The operations of the NAT-traversal handle kinds. NAT traversal defines
 * them and registers them as the NPTU, NPTT and TURN rows of the operation
 * table with tphnd_funcs_register before tp_init; the generic tphnd_
 * operations dispatch to them. Until they are registered those kinds answer
 * like a kind without operations (-TP_ERR_NOFUNC, and the plain release on
 * destroy).
 *
 * All of them run on the worker thread. "Connected" means the handle's state
 * is TPHND_STATE_CONNECTED; otherwise the I/O operations give -TP_ERR_SEND. */
#include <sys/uio.h>

#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- NPTU: UDP hole-punched peer link ---- */

/* One user message on the selected candidate pair: len when sent; 0 when the
 * agent cannot take it now or the handle has no agent; -2020 on any other
 * failure. */
int tp_nptu_send_msg(tphnd_t *hnd, const void *data, int len);
/* Lets the agent read its socket; the user bytes placed in buf; -2020 when it
 * placed none. */
int tp_nptu_recv_msg(tphnd_t *hnd, void *buf, int size);
/* Each entry as one message until one fails: the bytes of the entries sent,
 * -1 when none was. Not connected: logged, -2020. */
int tp_nptu_send_msgv(tphnd_t *hnd, const struct iovec *iov, int count);
/* Fills the entries in turn until one receives nothing: the total, -1 when
 * nothing was received. */
int tp_nptu_recv_msgv(tphnd_t *hnd, struct iovec *iov, int count);
/* Destroys the agent and its socket events, then releases the handle. 0. */
int tp_nptu_destroy(tphnd_t *hnd);

/* ---- NPTT: TCP hole-punched peer link ---- */

/* One send on the selected connection: bytes taken; 0 peer closed; -2020
 * would block or failed; -1 without a connection. */
int tp_nptt_send_msg(tphnd_t *hnd, const void *data, int len);
/* One receive: bytes read; 0 peer closed; -2020 nothing now or failed; -1
 * without a connection. */
int tp_nptt_recv_msg(tphnd_t *hnd, void *buf, int size);
/* One gathered send / scattered receive: bytes moved; -1 would block; 0 peer
 * closed or failure; -1 without a connection. */
int tp_nptt_send_msgv(tphnd_t *hnd, const struct iovec *iov, int count);
int tp_nptt_recv_msgv(tphnd_t *hnd, struct iovec *iov, int count);
/* Frees the probe information and the punched connection, clears the
 * handle's I/O event and fd (they belong to the connection), then releases
 * the handle. 0. */
int tp_nptt_destroy(tphnd_t *hnd);

/* ---- TURN: relayed link ---- */

/* The generic operation on the relay's data-channel TCP handle, with its
 * results. */
int tp_turn_send_msg(tphnd_t *hnd, const void *data, int len);
int tp_turn_recv_msg(tphnd_t *hnd, void *buf, int size);
int tp_turn_send_msgv(tphnd_t *hnd, const struct iovec *iov, int count);
int tp_turn_recv_msgv(tphnd_t *hnd, struct iovec *iov, int count);
/* Clears the handle's I/O event and fd (the relay's TCP handle owns them),
 * deletes the relay channel and releases the handle. 0. */
int tp_turn_destroy(tphnd_t *hnd);

#ifdef __cplusplus
}
#endif
