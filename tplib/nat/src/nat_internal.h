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

#include "tphnd.h"
struct nptu_agent_s;

extern "C" {
// The agent of an NPTU handle (null for other kinds), for tests.
struct nptu_agent_s *tp_nptu_agent_of(tphnd_t *hnd);

}  // extern "C"

// ---- NAT port probe (natport_codec.cpp, natport.cpp) ----
#include <stddef.h>
#include <stdint.h>

#include "nat_session.h"
#include "natport.h"

extern "C" {

#define NPT_VERSION_TEXT "1.0.42"
#define NPT_REC_VERSION 1
#define QV_NPT_PORT_REQ 43
#define QV_NPT_PORT_RESP 44
#define NPT_HEADER_SIZE 6
#define NPT_MAX_RECORD 8192   // the TCP handle's input buffer
#define NPT_SEND_BUF 1024
#define NPT_SLOTS 64
#define NPT_PROBE_MAPS 4      // mappings held while probing
#define NPT_GUESS_MAPS 33     // after a symmetric prediction
#define NPT_MAX_TAG 256

typedef struct natport_s {
  char *peerid;
  int32_t type;
  char last_ip[46];  // empty until a step succeeded
  uint16_t last_port;
  uint32_t last_rtt;
} natport_t;

typedef void (*natport_port_cb)(natport_info_t *info, int result, void *user_data);

typedef struct npt_client_s npt_client_t;

struct natport_info_s {
  char *peerid;
  char local_ip[46];
  uint32_t local_port;
  char version[16];
  natport_t *np;
  natport_port_cb cb;
  void *user_data;
  npt_client_t *client;
  uint64_t seq;
  int32_t error;
  natport_map_t *maps;
  int32_t map_cap;
  int32_t count;
  int32_t next;
  int32_t clean;
  char *tag;
  char *srv_host;
  uint32_t srv_port;
  bool first_srv_private;  // the configured first server is itself private
  uint64_t send_time;
  int32_t steps;
  int32_t step;
  int32_t retries;
  int32_t refcount;
  uint32_t serial;  // makes the shortcut timer's name unique
};

typedef struct natport_info_params_s {
  const char *name;
  const char *version;
  const char *srv_host;
  uint32_t srv_port;
  natport_port_cb cb;
  void *user_data;
  int32_t steps;
} natport_info_params_t;

// -- codec and request client --
// Request record (header + qvNatPortReq of info's mappings 0..count-1) built
// at the end of buf; its start in *out. Bytes, or -1 ("encode body failed",
// "encode header failed").
int natport_encode_request(const natport_info_t *info, uint8_t *buf, int size, uint8_t **out);
// Unpacks a qvNatPortResp body into info, with the field checks; 0 or -1.
int natport_decode_resp(natport_info_t *info, const uint8_t *body, size_t len);
// Callback of a slot: (result, record type, user data, extra).
typedef void (*npt_client_cb)(int result, int type, void *user_data, void *extra);
// sp null: a client without a connection (tests feed natport_client_input).
npt_client_t *npt_client_new(const session_params_t *sp, int slots);
int npt_client_start(npt_client_t *c, const session_params_t *sp);
int npt_client_free(npt_client_t *c);
int npt_client_set_callback(npt_client_t *c, int type, void *user_data, uint32_t count, npt_client_cb cb,
                            void *extra);
int npt_client_send(npt_client_t *c, int type, const natport_info_t *info);
// The session's message handler: appends a received block and dispatches a
// whole record.
void npt_client_input(npt_client_t *c, const void *data, int len);
session_t *npt_client_session(npt_client_t *c);
uint64_t natport_next_sequence(void);
// IPv4 classes (numeric value): RFC 1918 and 100.64/10; unspecified,
// loopback, multicast, broadcast and link-local.
int npt_v4_private(uint32_t v);
int npt_v4_unusable(uint32_t v);

// -- prediction (natport.cpp) --
natport_t *natport_new(const char *peerid);
int natport_free(natport_t *np);
natport_t *natport_global(void);
natport_info_t *natport_info_new(natport_t *np, const natport_info_params_t *p);
int natport_info_free(natport_info_t *info);
int natport_start_if_non_npt1(natport_info_t *info);
int natport_start(natport_info_t *info);
uint32_t natport_get_local_port(const char *name, int shift);
// The named handle's port carried a connection: the next probe record for
// that name (natport_info_new) takes the rolling port instead of its own.
void natport_mark_port_spent(const char *name);
int natport_calc_type(const natport_info_t *info);
// Symmetric prediction on the three steps' mappings; -1 when memory fails.
int natport_guess_symmetric_port(natport_info_t *info);

// Seams.
typedef uint16_t (*natport_rand16_fn)(void);
void natport_set_rand16(natport_rand16_fn fn);  // null: yk_rand_bytes
// The rolling port: 0 means "not started" (the next call seeds it).
void natport_set_rolling_port(uint32_t port);
uint32_t natport_get_rolling_port(void);
typedef int (*natport_local_ip_fn)(char *out, int size);  // dotted IPv4 text
void natport_set_local_ip(natport_local_ip_fn fn);        // null: default route
// The IPv6 address of the default route ("" when none).
typedef int (*natport_local_ip6_fn)(char *out, int size);
void natport_set_local_ip6(natport_local_ip6_fn fn);
uint32_t nptt_failure_count(void);
void nptt_set_failure_count(uint32_t n);

}  // extern "C"

// ---- TCP simultaneous-connect pairs (session_tcp2p.cpp) ----
extern "C" {

// "conn.tcp2p.module": the owner session of an NPTT handle.
extern const session_module_t session_tcp2p_module;

#define TCP2P_VALID_LEN 24
#define TCP2P_MAX_KEY 64
// The key of the keyed validity packets (version 2); 0, -1 for a session
// without a pair set or a key of another length than 1..64.
int tcp2p_set_key(session_t *owner, const void *key, int len);
int tcp2p_has_key(session_t *owner);
// Validity packets. role 0: the caller's packet (peer_nonce unused); role 1:
// the callee's answer to the caller's nonce.
void tcp2p_make_valid(uint32_t version, int role, const uint8_t *key, int key_len, uint32_t w0,
                      uint32_t peer_nonce, uint8_t out[TCP2P_VALID_LEN]);
// 1 when pkt is a good packet of that version and role.
int tcp2p_check_valid(uint32_t version, int role, const uint8_t *key, int key_len, const uint8_t *pkt,
                      uint32_t my_nonce);
// Pairs of the owner's set, for the tests.
int tcp2p_pair_count(session_t *owner);

// The NPTT handle reaches the gateway through g_nat_gwmap_hooks too.

}  // extern "C"

// ---- TURN bind answer (turn_client.cpp) ----
extern "C" {

#define TURN_ANSWER_MAX 512
// The reader of the relay's answer to the ConnectionBind request: bytes of
// the stream are appended to buf (fill), as many as turn_answer_want asks
// for, then turn_answer_step decides.
typedef struct turn_answer_s {
  uint8_t tid[12];  // the request's transaction id
  uint8_t buf[TURN_ANSWER_MAX];
  uint32_t fill;
} turn_answer_t;

enum {
  TURN_ANS_MORE = 0,        // more bytes wanted
  TURN_ANS_BOUND = 1,       // a success response with our transaction id
  TURN_ANS_REFUSED = 2,     // an error response with our id: *errcode
  TURN_ANS_DROPPED = 3,     // a message of another method, dropped
  TURN_ANS_UNEXPECTED = 4,  // a ConnectionBind request or another id, dropped (*msg_class)
  TURN_ANS_TOO_LARGE = -1,  // a header announcing more than TURN_ANSWER_MAX bytes
  TURN_ANS_UNDECODABLE = -2,
};
// The bytes buf should hold before the next step (at most TURN_ANSWER_MAX).
uint32_t turn_answer_want(const turn_answer_t *a);
// Decides on the bytes held; a whole message is taken out of buf (the bytes
// after it stay).
int turn_answer_step(turn_answer_t *a, uint32_t *errcode, uint16_t *msg_class);

}  // extern "C"
