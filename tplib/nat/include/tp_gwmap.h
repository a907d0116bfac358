#pragma once
/* Gateway port mapping: NAT-PMP and UPnP requests that ask the home gateway
 * to forward a public port to a local one. Worker thread only. Results come
 * through the optional callbacks; callers that only hope for a mapping pass
 * none and do not wait. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct natpmp_info_s natpmp_info_t;
typedef void (*natpmp_cb)(int seqno, int result, void *user_data, natpmp_info_t *info);

typedef struct natpmp_params_s {
  uint16_t iport;    /* internal port, host order */
  uint16_t eport;    /* suggested external port; 0: iport */
  int proto;         /* 1 UDP, 2 TCP */
  uint32_t gw;       /* gateway IPv4, network order; 0: the default gateway */
  int lifetime;      /* seconds */
  natpmp_cb cb;
  void *user_data;
} natpmp_params_t;

typedef struct qvupnp_info_s qvupnp_info_t;
typedef void (*qvupnp_cb)(int seqno, int result, void *user_data, qvupnp_info_t *info);

typedef struct qvupnp_s {
  uint16_t iport;
  uint16_t eport; /* 0: iport */
  int proto;      /* 1 UDP, anything else TCP */
  qvupnp_cb cb;
  void *user_data;
} qvupnp_t;

/* The request's seqno (0 or more), or -1 ("invalid gateway: %u" when no
 * gateway is known, or when the socket or the send fail). */
int natpmp_add(natpmp_params_t *params);
/* Ends a request's local state; asks nothing of the gateway. */
int natpmp_del(natpmp_info_t *info);
/* 0 when the discovery datagram was sent, -1 otherwise. */
int qvupnp_add(qvupnp_t *params);
int qvupnp_detect(qvupnp_t *params);
int qvupnp_del(qvupnp_info_t *info);
/* The IPv4 default gateway in network order: 0, or -1 when none is known. */
int yk_dev_get_default_gateway(uint32_t *ip);

#ifdef __cplusplus
}
#endif
