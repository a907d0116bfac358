#pragma once
/* LAN tunnel kind (TUNNEL_LAN): the two peers connect directly over TCP.
 *
 * Each side opens two listeners (IPv4, IPv6) on system-chosen ports and tells
 * the other, through the signalling server, its usable interface addresses
 * with those ports (QVGetLanInfoReq / QVGetLanInfoResp). Both sides then try
 * every address of the other at once and accept on their own listeners. On
 * each connection the caller sends LanCheckingReq as the first message and
 * the callee answers LanCheckingResp; the first connection whose check
 * succeeds becomes the tunnel, and every other attempt and both listeners
 * are closed.
 *
 * The checking exchange has no cryptography, so:
 *   - the checking messages carry no key and no token;
 *   - a connection accepted on a listener is checked only when its source is
 *     an address the peer advertised in this call setup (the caller holds
 *     the connections it accepts before the answer arrives: nothing is sent
 *     on them and they are not read);
 *   - received address lists are limited (10 IPv4, 2 IPv6) and cleaned of
 *     unspecified, loopback, multicast, broadcast, link-local and
 *     IPv4-mapped entries and of bad ports;
 *   - attempts bind an address this side advertised, so the other side's
 *     source check sees an address it was told about;
 *   - the first read takes exactly one checking frame (MSG_PEEK), so
 *     transport bytes written right behind it stay in the socket;
 *   - a checking message not taken whole by one send ends the attempt;
 *   - LAN connections dispatch only the checking command of their role.
 *
 * Worker thread only. */
#include <stdint.h>

#include "sock.h"
#include "tm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LAN_MAX_V4 10
#define LAN_MAX_V6 2
#define LAN_FIRST_PKT_MAX 512
#define LAN_TCP_TIMEOUT_MS 60000

extern tm_hndset_t tcplan_hndset;

int tunnel_tcplan_init(const char *local_peerid, int role, tm_establish_ack_fn ack);
int tunnel_tcplan_uninit(void);
int tunnel_tcplan_start(tm_start_params_t *params, tm_tunnel_t *tunnel, int kind, tm_mgr_t *tm);
int tunnel_tcplan_stop(tm_tunnel_t *tunnel);

/* ---- address lists ---- */
typedef struct lan_addr_s {
  ipaddr_t a; /* address and port (network order) */
} lan_addr_t;

typedef struct lan_addrs_s {
  lan_addr_t v4[LAN_MAX_V4];
  int n4;
  lan_addr_t v6[LAN_MAX_V6];
  int n6;
} lan_addrs_t;

/* The offered addresses of this host with the listeners' ports (network
 * order): interfaces up and not loopback, without docker*, tun*, tap*,
 * utun*, vtun*; no local or link-local address; IPv6 one per /64. */
void lan_collect_addrs(uint16_t port4, uint16_t port6, lan_addrs_t *out);
/* A received list (v4: Tcpsession__LanIpv4Addr **, v6:
 * Tcpsession__LanIpv6Addr **), cleaned; skipped entries are logged. */
void lan_parse_addrs(void *const *v4, int n4, void *const *v6, int n6, lan_addrs_t *out);
/* Wire form of one IPv4 entry: the address bytes and the port bytes, both in
 * network order, read as little-endian numbers. */
uint32_t lan_wire_ip4(uint32_t nip);
int32_t lan_wire_port(uint16_t nport);

/* ---- the first read on a connection ----
 * 1: a checking frame was consumed and dispatched (conn is handed to the
 * handlers); 0: wait for more; -1: the attempt is to be destroyed.
 * expect_cmd is 151 on the callee, 152 on the caller. */
int lan_first_read(int fd, void *conn, int expect_cmd, int role);

/* ---- checking messages ----
 * Written whole in one send on the connection: 0, 2003 (packing) or 2020
 * (not taken whole: the attempt is to be destroyed). Neither carries the
 * session key or the access token. */
int lan_client_send_checking(tphnd_t *hnd, tm_tunnel_t *tunnel);
int lan_send_LanCheckingResp(uint64_t rid, tphnd_t *hnd, const tunswap_t *ts, int errcode);

/* ---- test seams ---- */
typedef int (*lan_ifaddr_fn)(sock_ifaddr_cb cb, void *user);
void lan_set_ifaddr_fn(lan_ifaddr_fn fn); /* null: sock_list_ifaddr */
typedef int (*lan_send_fn)(tphnd_t *hnd, const void *data, int len);
void lan_set_send_fn(lan_send_fn fn);     /* null: tphnd_send_msg */
/* Bytes written behind the callee's LanCheckingResp in the same send: fn
 * fills at most cap bytes for the session (its tunswap) and returns how
 * many. Null: nothing. */
typedef int (*lan_resp_tail_fn)(const tunswap_t *ts, uint8_t *out, int cap);
void lan_set_resp_tail_fn(lan_resp_tail_fn fn);

#ifdef __cplusplus
}
#endif
