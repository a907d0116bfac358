#pragma once
/* The three NAT detections the NAT information detector starts, as NAT
 * traversal gives them (gateway detection: qvupnp_detect of tp_gwmap.h, where
 * result 0 means a UPnP gateway answered and 1..5 that none did). Until NAT
 * traversal defines the others, stand-ins answer
 * "cannot start" (the shared library) or a test's fakes record the starts and
 * fire the callbacks. Worker thread only. */
#include <stdint.h>

#include "tp_gwmap.h"
#include "tphnd.h"
#include "tp_nptt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NAT type detection: cb(natype 0..6, local address, mapped address, user
 * data) once the tests have run. 0 when started. */
typedef void (*tp_natype_cb)(int natype, const tphnd_addr_t *local, const tphnd_addr_t *mapped, void *user_data);
int tp_get_natype(const char *host, int port, tp_natype_cb cb, void *user_data);

/* NPTT handle (tp_nptt.h): probes the NAT's port behaviour and reports it
 * through the punch callback (port_type 1 host, 2 fixed, 3 symmetric, 0
 * failed). */

#ifdef __cplusplus
}
#endif
