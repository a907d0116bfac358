#pragma once
/* NAT type detection: the classic tests of RFC 3489 against a STUN server
 * that answers CHANGE-REQUEST from a second address and port.
 *
 * Contract:
 *   - Worker thread only; one detection per call, each with its own handle
 *     (kind TPCONN_TYPE_NATYPE) and its own UDP socket, so calls may overlap.
 *   - Tests: I (no flags, to the server), II (change IP and port), I' (no
 *     flags, to the CHANGED-ADDRESS of test I's answer), III (change port).
 *     Each test sends at most five requests, each with a fresh random id,
 *     and waits 500 ms after each one on a one-shot timer that ignored
 *     datagrams do not move; a detection ends within 10.5 s of the server's
 *     address being known.
 *   - A datagram answers the test in progress only when it decodes, carries
 *     the id of one of that test's requests, is a success response and comes
 *     from the address the test asks for. An error response with such an id,
 *     or a success to test II or III from the server's own address, ends the
 *     detection with NATYPE_UNKNOWN.
 *   - The callback runs exactly once per started detection; afterwards the
 *     handle and its socket are gone. */
#include <stdint.h>

#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NATYPE_UNKNOWN (-1) /* not measured; keep the previous value */
#define NATYPE_OPEN_INTERNET 0
#define NATYPE_FULL_CONE 1
#define NATYPE_RESTRICTED_CONE 2
#define NATYPE_PORT_RESTRICTED_CONE 3
#define NATYPE_SYMMETRIC 4
#define NATYPE_BLOCKED 5
#define NATYPE_SYMMETRIC_FIREWALL 6

#define NATYPE_DEFAULT_PORT 3478
#define NATYPE_WAIT_MS 500
#define NATYPE_MAX_SENDS 5

/* natype: NATYPE_*; local: ip null, port the detection socket's port;
 * mapped: dotted text or "0.0.0.0", port or 0. Both are valid during the call
 * only. */
typedef void (*tp_natype_cb)(int natype, const tphnd_addr_t *local, const tphnd_addr_t *mapped,
                             void *user_data);

/* Starts one detection against host (name or literal) and port (<= 0:
 * 3478). 0; TP_ERR_PARAM without host or cb; TP_ERR_NOMEM (2003) when the
 * handle, its state or the lookup cannot be made. On failure cb is never
 * called. */
int tp_get_natype(const char *host, int port, tp_natype_cb cb, void *user_data);
/* "Open Internet", ..., "Symmetric Firewall"; "unknown" for any other value. */
const char *tp_natype_tostring(int natype);

#ifdef __cplusplus
}
#endif
