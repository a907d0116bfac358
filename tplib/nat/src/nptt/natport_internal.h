#pragma once
// Seams of the NAT port probe for its tests. Worker thread only.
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
