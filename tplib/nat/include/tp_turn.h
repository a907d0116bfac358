#pragma once
/* TURN handles (kind TPCONN_TYPE_TURN): a byte stream to the remote peer
 * through a relay server. One TCP connection to the relay (TLS when asked),
 * bound with one STUN ConnectionBind request carrying the session id and the
 * side of the pairing; once the relay confirms the bind, the connection
 * carries the peer's stream unchanged.
 *
 * Use the handle through the generic operations (tphnd_send_msg, ...; the
 * row of tp_nat_ops.h): before the bind they give -2020, after it the result
 * of the same operation on the relay connection. tphnd_refresh gives 2011.
 *
 * Events to conn_cb: TPHND_EVT_CONNECTED once bound; TPHND_EVT_ERROR with
 * TPHND_STATE_FAILED on every failure (the user destroys the handle);
 * READABLE (only once bound) and WRITABLE of the relay connection. Peer bytes
 * that came right behind the bind answer (under TLS, in the same record) are
 * kept, handed out first, and announced by a READABLE just after CONNECTED;
 * read until the receive gives no more bytes.
 *
 * The bind answer counts only when it is a response of method ConnectionBind
 * with the request's transaction id; any other message is dropped. Empty
 * credentials are allowed and leave their attributes out. The password is
 * never logged. Worker thread only. */
#include <stdint.h>

#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tp_turn_params_s {
  const char *name;
  uint8_t caller;            /* bit 0: calling peer (passive mode 160, else 161) */
  const char *turn_host;     /* required */
  int port;
  const char *turn_username; /* null or "" leaves USERNAME out */
  const char *turn_password; /* null or "" leaves PASSWORD out */
  uint64_t sessionid;        /* 0 leaves the session id out */
  uint8_t tls;               /* bit 0: TLS to the relay */
  int idle_ms;               /* idle time-out of the relay connection */
  tp_conn_cb conn_cb;        /* required */
  tp_recv_cb recv_cb;        /* required; never called */
  void *user_data;
  tphnd_t *hnd;              /* out */
} tp_turn_params_t;

/* Creates the handle and starts the relay connection. 0 with hnd set;
 * TP_ERR_PARAM without params, turn_host, conn_cb or recv_cb; TP_ERR_NOMEM.
 * On failure nothing is left behind. */
int tp_turn_create(tp_turn_params_t *params);

#ifdef __cplusplus
}
#endif
