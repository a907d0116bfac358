#pragma once
/* Gateway port mapping: one-shot NAT-PMP and UPnP IGD requests that ask the
 * local Internet gateway to forward an external port to a local one, and the
 * IPv4 default gateway of the host. Each request is sent once, waits a short
 * time, is never retransmitted, renewed or removed; its outcome goes to the
 * optional callback. Worker thread only.
 *
 * Every request that started (result 0 or more) ends exactly once: cb (when
 * given) gets the seqno, the result, user_data and the request's state, then
 * the state is freed; the callback must not keep it. A request that cannot
 * start returns -1, leaves nothing behind and calls no callback. */
#include <stdint.h>

#include "ev_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

struct natpmp_info_s;
/* result: the gateway's result code; 1 wrong version; 5 wrong opcode; 3 no
 * answer within 500 ms or a socket error. */
typedef void (*natpmp_cb)(int seqno, int result, void *user_data, struct natpmp_info_s *info);

typedef struct natpmp_params_s {
  uint16_t iport;    /* internal port, host order */
  uint16_t eport;    /* suggested external port, host order; 0: iport */
  int proto;         /* NAT-PMP opcode: 1 UDP, 2 TCP */
  uint32_t gw;       /* gateway IPv4, network order; 0: the default gateway */
  int lifetime;      /* seconds */
  natpmp_cb cb;      /* optional */
  void *user_data;
} natpmp_params_t;

typedef struct natpmp_info_s {
  int seqno;
  int fd;
  et_t *et;
  uint16_t iport;
  uint16_t eport;
  int proto;
  uint32_t gw;
  int lifetime;
  natpmp_cb cb;
  void *user_data;
} natpmp_info_t;

struct qvupnp_info_s;
/* result: 0 answered; 1 no discovery or description connection; 2 mapping
 * connection failed to start; 3 failure before the mapping request; 4 no
 * control URL; 5 mapping request unsent or unanswered. */
typedef void (*qvupnp_cb)(int seqno, int result, void *user_data, struct qvupnp_info_s *info);

typedef struct qvupnp_s {
  uint16_t iport;    /* internal port, host order */
  uint16_t eport;    /* external port, host order; 0: iport */
  int proto;         /* 1 UDP, anything else TCP */
  qvupnp_cb cb;      /* optional */
  void *user_data;
} qvupnp_t;

#define QVUPNP_BUF_SIZE 4096

typedef struct qvupnp_info_s {
  int seqno;
  int ssdp_fd;
  int soap_fd;
  et_t *et;
  int state;         /* 0 discovering, 1 description, 2 adding the mapping */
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
} qvupnp_info_t;

/* The IPv4 default gateway in *ip (network order): 0; -1 when the routing
 * table cannot be read or has no default route. */
int yk_dev_get_default_gateway(uint32_t *ip);

/* Starts a NAT-PMP mapping request: its seqno (0 or more), or -1 ("invalid
 * gateway: %u" when no gateway is known). */
int natpmp_add(natpmp_params_t *params);
/* Ends a request's local state; asks nothing of the gateway. */
void natpmp_del(natpmp_info_t *info);

/* Starts discovery, description and AddPortMapping: 0 when the discovery
 * datagram was sent, else -1. */
int qvupnp_add(qvupnp_t *params);
/* Discovery only (ports and protocol unused); same results. */
int qvupnp_detect(qvupnp_t *params);
/* Ends a request's local state. */
void qvupnp_del(qvupnp_info_t *info);

#ifdef __cplusplus
}
#endif
