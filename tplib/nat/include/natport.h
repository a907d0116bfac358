#pragma once
/* NAT port probe results: the port behaviour of the NAT in front of the
 * punching port and the mappings (local address and port, public address and
 * port, rtt) found by a probe.
 *
 * Contract:
 *   - A natport_info_t is owned by the NPTT handle that probes; the punch
 *     callback sees it only during the call. Its layout is private; read it
 *     with natport_info_count and natport_info_map.
 *   - Mapping 0 holds the local address and the local port the punched
 *     connections leave from; mappings 1 and later the public candidates. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NPTYPE_UNKNOWN 0
#define NPTYPE_HOST 1
#define NPTYPE_FIXED 2
#define NPTYPE_SYMMETRIC 3

/* "unknown", "host", "fixed", "symmetric"; "unknown" for any other value. */
const char *natport_type_string(int type);

typedef struct natport_map_s {
  char local_ip[46];
  uint32_t local_port;
  char nat_ip[46];
  uint32_t nat_port;
  uint32_t rtt;
} natport_map_t;

typedef struct natport_info_s natport_info_t;

/* The mappings in use; 0 for null. */
int natport_info_count(const natport_info_t *info);
/* Mapping i, or null outside 0..count - 1. */
const natport_map_t *natport_info_map(const natport_info_t *info, int i);

#ifdef __cplusplus
}
#endif
