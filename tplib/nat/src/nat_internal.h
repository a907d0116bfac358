#pragma once
// Seams of NAT traversal for its tests. Worker thread only.
#include "sock.h"

extern "C" {

// How the NAT type detection lists the interface addresses
// (sock_list_ifaddr by default; null restores it).
typedef int (*natype_list_ifaddr_fn)(sock_ifaddr_cb cb, void *user);
void natype_set_list_ifaddr(natype_list_ifaddr_fn fn);

#define NATYPE_MAX_LOCAL 20
// The IPv4 interface addresses (up to max) the detection compares the mapped
// address with; their count.
int natype_gather_local(ipaddr_t *out, int max);
// 1 when mapped's IPv4 address is one of locals.
int natype_is_local(const ipaddr_t *locals, int n, const ipaddr_t *mapped);
// Detections started and not yet reported.
int natype_live_count(void);

}  // extern "C"

#include "tp_gwmap.h"

extern "C" {

// How gathering lists interface addresses and finds the default-route
// address (sock_list_ifaddr / sock_default_route_ip by default).
typedef int (*nat_list_ifaddr_fn)(sock_ifaddr_cb cb, void *user);
typedef ipaddr_t *(*nat_default_route_ip_fn)(ipaddr_t *a, int ipv6);
extern nat_list_ifaddr_fn g_nat_list_ifaddr;
extern nat_default_route_ip_fn g_nat_default_route_ip;

// The gateway entry points the UDP agent's mapping request reaches.
typedef struct nat_gwmap_hooks_s {
  int (*natpmp_add)(natpmp_params_t *params);
  int (*qvupnp_add)(qvupnp_t *params);
} nat_gwmap_hooks_t;
extern nat_gwmap_hooks_t g_nat_gwmap_hooks;

}  // extern "C"

#include "tphnd.h"
struct nptu_agent_s;

extern "C" {
// The agent of an NPTU handle (null for other kinds), for tests.
struct nptu_agent_s *tp_nptu_agent_of(tphnd_t *hnd);
}  // extern "C"
