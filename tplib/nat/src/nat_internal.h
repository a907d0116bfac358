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

// ---- gateway port mapping ----------------------------------------------------
#include <stdint.h>

extern "C" {

// The routing table the default gateway is read from ("/proc/net/route" by
// default; null restores it).
void gw_set_route_path(const char *path);

// The 12-byte NAT-PMP mapping request into out; its length.
int natpmp_build_request(uint8_t out[12], int proto, uint16_t iport, uint16_t eport, uint32_t lifetime);

// Checks a NAT-PMP answer from the gateway to a request of opcode proto for
// iport. -1 when it is ignored (shorter than 8 bytes); else the result: 1
// wrong version, 5 wrong opcode or a success that is not 16 bytes or names
// another internal port, the gateway's result code otherwise. On success
// *eport and *lifetime get the mapping.
int natpmp_check_answer(const uint8_t *data, int len, int proto, uint16_t iport, uint16_t *eport,
                        uint32_t *lifetime);

}  // extern "C"
