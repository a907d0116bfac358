#pragma once
/* UDP peer-to-peer tunnel kind (TUNNEL_NPTU): an NPTU handle on each side
 * punches a UDP path to the other, after the two SDP texts went through the
 * signalling server (MakeCallReq from the caller, MakeCallResp from the
 * callee; each carries the session parameters for the establish
 * acknowledgement).
 *
 * Caller: the start waits (timer "nptu_restart_timer", 500 ms) while
 * signalling is not registered, then creates the handle; the request goes
 * out when the handle has gathered its candidates, and the answer's text is
 * given to the handle. Callee: an accepted request creates the handle with
 * the caller's text; the answer goes out when gathering is done.
 *
 * A signalling server that delivers a call setup twice does not break the
 * tunnel:
 *   - callee: a request with the sequence id and conversation of the one the
 *     record is CONNECTING or CONNECTED for is a duplicate; the answer is
 *     sent again when it was sent, else the request is ignored
 *     ("NPTU:dup MakeCallReq rid %llu"); the handle in use is kept;
 *   - caller: an answer for a request whose answer the handle already has is
 *     ignored ("NPTU:answer rid %llu already applied").
 *
 * The SDP texts carry the punching checks' password: no log line of this
 * kind shows an SDP text, a key or a token (messages go through the
 * framing's formatters). Worker thread only. */
#include <stdint.h>

#include "tm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UDP2P_TIMEOUT_MS 60000
#define UDP2P_RETRY_TIMER "nptu_restart_timer"

extern tm_hndset_t udp2p_hndset;

int tunnel_udp2p_init(const char *local_peerid, int role, tm_establish_ack_fn ack);
int tunnel_udp2p_start(tm_start_params_t *params, tm_tunnel_t *tunnel, int kind, tm_mgr_t *tm);
int tunnel_udp2p_stop(tm_tunnel_t *tunnel);
/* Creates the tunnel's NPTU handle (controlling on the caller), replacing
 * one it may hold: 0 or the code of tp_nptu_create. */
int udp2p_create_conn(tm_tunnel_t *tunnel);

#ifdef __cplusplus
}
#endif
