#pragma once
/* Relay tunnel kind (TUNNEL_RELAY): the two peers meet through a TURN relay
 * over TCP (the TURN handle of tp_turn.h).
 *
 * Only the caller starts it: it sends GetTSReq (29) to the signalling
 * server, which picks a relay and a relay session id and forwards the
 * request with them to the callee. The callee answers GetTSResp (30) with
 * the same relay and session id, then opens its TURN handle; the caller
 * opens its own on the answer. The relay pairs the two connections and the
 * tunnel is up when the handle reports CONNECTED.
 *
 * The relay address reaches the caller inside the callee's answer, so it is
 * checked on both sides before any connection is made
 * (tcprelay_check_relay): a bad one fails this kind alone, with
 * "TURN:remote:%s bad relay %s:%u". The relay's user name is the local peer
 * id when the signalling server leaves it empty; the password is a run-time
 * value of the exchange, never stored or logged. TLS to the relay verifies
 * the relay's host name against the CA of the signalling configuration, else
 * the platform's bundle.
 *
 * A second answer for the attempt replaces the TURN handle. The replaced
 * handle stays open (its reads no longer followed) until the new one is
 * bound: the relay then swaps the new connection in for it. Closing it at
 * once would make the relay close the peer's side it was paired with.
 *
 * Worker thread only. */
#include <stdint.h>

#include "tm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TCPRELAY_IDLE_MS 720000
#define TCPRELAY_HOST_MAX 253

extern tm_hndset_t tcprelay_hndset;

int tunnel_tcprelay_init(const char *local_peerid, int role, tm_establish_ack_fn ack);
int tunnel_tcprelay_start(tm_start_params_t *params, tm_tunnel_t *tunnel, int kind, tm_mgr_t *tm);
int tunnel_tcprelay_stop(tm_tunnel_t *tunnel);

/* 0 when a relay named by the signalling exchange may be connected:
 * host non-empty, at most 253 printable characters without blanks, not an
 * unspecified, loopback, multicast, broadcast or link-local address literal
 * (IPv4, IPv6 or IPv4-mapped IPv6); port 1..65535. TP_ERR_PARAM otherwise. */
int tcprelay_check_relay(const char *host, uint32_t port);

/* Opens the tunnel's TURN handle to tsinfo (a Tcpsession__TurnSrvInfo) with
 * the session id of the exchange, replacing a handle the tunnel already has.
 * 0; TP_ERR_PARAM without tsinfo or for a relay that fails the check; or the
 * code of tp_turn_create. */
int tcprelay_create_conn(tm_tunnel_t *tunnel, const void *tsinfo, uint64_t sessionid);

#ifdef __cplusplus
}
#endif
