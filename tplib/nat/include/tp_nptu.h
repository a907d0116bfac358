#pragma once
/* NPTU handle: a UDP link to one remote peer found by ICE-style hole
 * punching. The caller creates it, receives the local SDP text through
 * gather_cb, carries it to the peer, hands the peer's text over with
 * tp_nptu_add_remote_sdp and learns the outcome through conn_cb
 * (TPHND_EVT_CONNECTED, once, with state CONNECTED or FAILED). Data then goes
 * through the generic tphnd_ operations (the NPTU row of tp_nat_ops.h);
 * READABLE and WRITABLE arrive through conn_cb while connected. Worker
 * thread only; the handle may be destroyed inside any of its callbacks.
 *
 * The SDP texts carry the link's password and are never logged. */
#include <stdint.h>

#include "tp_nat_ops.h"
#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The peer's text was refused. */
#ifndef TP_ERR_SDP
#define TP_ERR_SDP 2009
#endif

/* text: the local SDP text, or null when it cannot be made. */
typedef void (*tp_nptu_gather_cb)(tphnd_t *hnd, const char *text, void *user_data);

typedef struct tp_nptu_params_s {
  const char *name;      /* the link's name; the handle is "NPTU_<name>" */
  const char *local_ip;  /* IPv4 address for the IPv4 socket, null: any */
  uint16_t local_port;   /* stored as the handle's bind port only */
  int32_t timeout_ms;    /* idle time-out of each socket's watch */
  int32_t controlling;   /* bit 0: start as the controlling agent */
  tp_conn_cb conn_cb;    /* the three callbacks are required */
  tp_recv_cb recv_cb;    /* never called: data arrival is READABLE */
  tp_nptu_gather_cb gather_cb;
  void *user_data;
  tphnd_t *hnd;          /* out: the handle (null when gather_cb destroyed it) */
} tp_nptu_params_t;

/* Registers every NAT-traversal row of the operation table. Idempotent; may
 * run before tp_init. 0, or the registration's error. */
int tp_nat_ops_register(void);

/* 0 with params->hnd set (gather_cb may already have run; when it destroyed
 * the handle, 0 with hnd null); TP_ERR_PARAM for a null params or a missing
 * callback; TP_ERR_NOMEM when the handle, its agent or both socket watches
 * cannot be made; else the timer's error. Nothing is left on failure. */
int tp_nptu_create(tp_nptu_params_t *params);
/* 0; TP_ERR_PARAM for a null text, a null handle or one of another kind;
 * TP_ERR_SDP when the text is refused. */
int tp_nptu_add_remote_sdp(tphnd_t *hnd, const char *remote_sdp);
/* 0 when the selected pair is IPv6; TP_ERR_NOMEM otherwise (also without a
 * selected pair); TP_ERR_PARAM for a null handle or one of another kind. */
int tp_nptu_punch_check_byipv6(tphnd_t *hnd);

#ifdef __cplusplus
}
#endif
