#pragma once
/* Gateway port mapping: NAT-PMP requests straight at the default gateway,
 * UPnP IGD (SSDP discovery, device description, SOAP AddPortMapping), and a
 * detect-only form that tells whether a gateway answers the discovery.
 *
 * One-shot requests: one request each, no retransmission, no renewal and no
 * removal at the gateway (leases expire by themselves). A request that
 * started ends exactly once: cb (when given) gets the seqno, the result, the
 * user data and the state, then the state is freed; callbacks must not keep
 * it. Worker thread only (events on g_ctx's loop). */
#include <stdint.h>

#include "ev_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct natpmp_info_s natpmp_info_t;
/* result: the gateway's result code (0 mapped), 1 wrong version, 3 no
 * answer by the deadline or a socket error, 5 a malformed answer. */
typedef void (*natpmp_cb)(int seqno, int result, void *user_data, natpmp_info_t *info);

typedef struct natpmp_params_s {
  uint16_t iport;    /* internal port, host order */
  uint16_t eport;    /* suggested external port; 0: iport */
  int proto;         /* NAT-PMP opcode: 1 UDP, 2 TCP */
  uint32_t gw;       /* gateway IPv4, network order; 0: the default gateway */
  int lifetime;      /* seconds */
  natpmp_cb cb;      /* optional */
  void *user_data;
} natpmp_params_t;

struct natpmp_info_s {
  int seqno;
  int fd;
  et_t *et;
  uint16_t iport;
  uint16_t eport;    /* on success: the external port the gateway mapped */
  int proto;
  uint32_t gw;
  int lifetime;      /* on success: the lifetime the gateway granted */
  natpmp_cb cb;
  void *user_data;
};

typedef struct qvupnp_info_s qvupnp_info_t;
/* result: 0 found (detect) or mapped (add); 1 no usable discovery answer or
 * no connection to the gateway; 2 the AddPortMapping connection could not
 * start; 3 the description exchange failed; 4 no connection service in the
 * description; 5 AddPortMapping not sent, not answered or refused. */
typedef void (*qvupnp_cb)(int seqno, int result, void *user_data, qvupnp_info_t *info);

typedef struct qvupnp_s {
  uint16_t iport;
  uint16_t eport;    /* 0: iport */
  int proto;         /* 1 UDP, any other TCP */
  qvupnp_cb cb;      /* optional */
  void *user_data;
} qvupnp_t;

#define QVUPNP_BUF_SIZE 4096

struct qvupnp_info_s {
  int seqno;
  int ssdp_fd;       /* -1 when not open */
  int soap_fd;
  et_t *et;
  int state;         /* 0 discovering, 1 description, 2 AddPortMapping */
  int result;
  char buf[QVUPNP_BUF_SIZE];
  int blen;
  int detect;
  uint16_t iport;
  uint16_t eport;
  int proto;
  char *location;
  char *gwip;
  uint16_t gwport;
  char *path;
  char *ctrlurl;
  qvupnp_cb cb;
  void *user_data;
};

/* The IPv4 default gateway (network order). 0, or -1 when the routing table
 * cannot be read or has no default route. */
int yk_dev_get_default_gateway(uint32_t *ip);

/* Starts a NAT-PMP request: its seqno (0 or more), or -1 with nothing left
 * behind and no callback. */
int natpmp_add(natpmp_params_t *params);
/* Ends a request's local state; asks nothing of the gateway. */
void natpmp_del(natpmp_info_t *info);

/* 0 when the discovery datagram was sent, -1 otherwise (no callback). */
int qvupnp_add(qvupnp_t *params);
int qvupnp_detect(qvupnp_t *params);
void qvupnp_del(qvupnp_info_t *info);

#ifdef __cplusplus
}
#endif
