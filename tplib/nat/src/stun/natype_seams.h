#pragma once
// Seams of the NAT type detection for its tests. Worker thread only.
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
