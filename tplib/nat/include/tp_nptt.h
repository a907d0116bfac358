#pragma once
/* NPTT handles: a TCP link to one peer made by hole punching.
 *
 * Contract:
 *   - Worker thread only. tp_nptt_create probes the NAT's port behaviour and
 *     reports it once through punch_cb(handle, probe or null, port type,
 *     punch version, user data); the probe record is valid only during that
 *     call, and a failed probe gives null and type 0. The caller sends the
 *     candidates to the peer and hands the peer's back with
 *     tp_nptt_add_remote_addr; the caller role (0) connects at once, the
 *     callee (1) 60 ms after its own punch callback.
 *   - Once a pair is selected the handle is CONNECTED (conn_cb with
 *     TPHND_EVT_CONNECTED) and is used through tphnd_send_msg and its
 *     siblings; a failed pair set, or the loss of the selected pair, gives
 *     TPHND_EVT_ERROR. A handle is never reconnected: destroy it.
 *   - Punch versions: 0 no validity packet, 1 the keyless packet, 2 the
 *     packet keyed with tp_nptt_set_punch_key. Both ends run the lower of
 *     what they announce, 2 only when both have keys. */
#include <stdint.h>

#include "nat_session.h"
#include "natport.h"
#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tp_nptt_punch_cb)(tphnd_t *hnd, natport_info_t *probe, int port_type, int punch_version,
                                 void *user_data);
typedef struct {
  const char *local_name;
  const char *name;
  int timeout;
  int role;
  tp_conn_cb conn_cb;
  tp_recv_cb recv_cb;
  tp_nptt_punch_cb punch_cb;
  void *user_data;
  tphnd_t *hnd; /* out */
} tp_nptt_params_t;

/* 0 with params->hnd set; 2013 when params, conn_cb, recv_cb or punch_cb are
 * missing (nothing allocated); -1 when the handle, its session or its probe
 * cannot be made or started (everything released). */
int tp_nptt_create(tp_nptt_params_t *params);
/* Takes up to 40 of the peer's candidates (others logged and ignored; bad,
 * loopback, unspecified, multicast, broadcast and link-local ones dropped)
 * and the peer's punch version; the caller starts connecting. 0; 2013 for a
 * null handle or one of another kind. */
int tp_nptt_add_remote_addr(tphnd_t *hnd, const session_addr_t *addrs, int count, int punch_version);
/* 0 when the selected pair's socket has an IPv6 local address with a port;
 * 2003 otherwise; 2013 for a null handle or one of another kind. */
int tp_nptt_punch_check_byipv6(tphnd_t *hnd);
/* The key of punch version 2: 1 to 64 bytes, copied. Call it before the punch
 * callback. 0; 2013 for another kind, a null key or a length out of range. */
int tp_nptt_set_punch_key(tphnd_t *hnd, const void *key, int len);

#ifdef __cplusplus
}
#endif
