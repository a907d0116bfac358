#pragma once
// Seams of the gateway port mapping for its tests. Worker thread only.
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

extern "C" {

// The LOCATION of an SSDP answer from sender (network order) into loc:
// 0 when the answer has at least 15 bytes, a "HTTP/1.1 200" status line and
// a LOCATION "http://<sender's dotted address>[:port]/path" with a port of 1
// to 65535 and a printable path without blanks; else -1, with why.
int qvssdp_discover_parse(const char *ans, int len, uint32_t sender, char *loc, int loc_size, const char **why);
// Splits a checked location: host text, port (80 when absent), path ("/" when
// absent). 0, or -1.
int qvupnp_split_location(const char *loc, char *host, int host_size, uint16_t *port, char *path, int path_size);
// The first connection service (WANIPConnection:1, :2, WANPPPConnection:1)
// of a description and its trimmed control URL reduced to a path: 0; 4 none
// or a URL with blanks or control characters; 5 a URL longer than ctrl_size.
int qvsoap_parse_control_url(const char *desc, int len, char *svc, int svc_size, char *ctrl, int ctrl_size);
// A complete HTTP response held in data (closed: the connection ended):
// 1 complete, with *status and the body (de-chunked) in body/body_len (at most
// body_size); 0 more is needed; -1 malformed or too large.
int gw_http_response(const char *data, int len, int closed, int *status, char *body, int body_size, int *body_len);
// The SOAP AddPortMapping answer: 0 with status 200 and no <s:Fault>, else 5.
int qvsoap_add_result(int status, const char *body, int body_len, int *upnp_err);

}  // extern "C"

#include <string>
// The request texts of the UPnP exchanges.
std::string qvssdp_msearch_text();
std::string qvupnp_get_request(const char *path, const char *host, uint16_t port);
std::string qvupnp_add_request(const char *ctrl, const char *host, uint16_t port, const char *svc, uint16_t eport,
                               int proto, uint16_t iport, const char *client);

#include "tp_gwmap.h"

extern "C" {

// How gathering lists interface addresses and finds the default-route
// address (sock_list_ifaddr / sock_default_route_ip by default).
typedef int (*nat_list_ifaddr_fn)(sock_ifaddr_cb cb, void *user);
typedef ipaddr_t *(*nat_default_route_ip_fn)(ipaddr_t *a, int ipv6);
extern nat_list_ifaddr_fn g_nat_list_ifaddr;
extern nat_default_route_ip_fn g_nat_default_route_ip;

// The gateway entry points the NPTU and NPTT handles reach (tests replace them).
typedef struct nat_gwmap_hooks_s {
  int (*natpmp_add)(natpmp_params_t *params);
  int (*qvupnp_add)(qvupnp_t *params);
} nat_gwmap_hooks_t;
extern nat_gwmap_hooks_t g_nat_gwmap_hooks;

}  // extern "C"
