#pragma once
/* TCP peer-to-peer tunnel kind (TUNNEL_NPTT): a TCP connection through both
 * NATs made by simultaneous connects.
 *
 * Each side creates an NPTT handle, which probes its own NAT's port
 * behaviour and reports its local and predicted public candidates through
 * the punch callback. The caller sends its list in Tcp2pMakeCallReq (45)
 * once its probe is done; the callee creates its handle when the request
 * arrives, hands the caller's list to it at once and answers with its own
 * list in Tcp2pMakeCallResp (46) once its probe is done. The handle connects
 * pairs until one TCP connection stands.
 *
 * Safe forms:
 *   - the validity packet of the punched connections is keyed (punch
 *     version 2): right after creating its handle each side gives it the
 *     SHA-256 of the session's AES key bytes, the access token text and the
 *     conversation id as 4 little-endian bytes; a session without key and
 *     token still has one, from the conversation id alone, which keeps out
 *     strangers and self-connections but not whoever saw the call setup;
 *   - a received candidate list is bounded (NPTT_MAX_REMOTE entries are
 *     looked at) and each entry is checked (family 0 or 10, port 1..65535,
 *     a 16-byte IPv6 address, a non-zero IPv4 address) before the handle
 *     checks the addresses themselves;
 *   - no log line shows the key, the token or the AES key: the messages are
 *     logged through their formatters.
 *
 * Worker thread only. */
#include <stdint.h>

#include "natport.h"
#include "nat_session.h"
#include "tcpsession.pb-c.h"
#include "tm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NPTT_MAX_REMOTE 16     /* received entries turned into records */
#define NPTT_MAX_LOCAL 16      /* entries of our own list */
#define NPTT_PUNCH_KEY_LEN 32

extern tm_hndset_t nptt_hndset;

int tunnel_nptt_init(const char *local_peerid, int role, tm_establish_ack_fn ack);
int tunnel_nptt_uninit(void);
int tunnel_nptt_start(tm_start_params_t *params, tm_tunnel_t *tunnel, int kind, tm_mgr_t *tm);
int tunnel_nptt_stop(tm_tunnel_t *tunnel);

/* ---- candidate lists ---- */

/* Our list from a probe record: the first mapping's local address and port,
 * then every further mapping's public address and port; family 10 for an
 * address text with ':' (16 bytes in ipv6, pointing into v6[i]), else 0 with
 * the network-order address bytes read as a little-endian number in ip.
 * Returns the number of entries (at most max). */
int nptt_build_ports(const natport_info_t *probe, Tcpsession__HostPortInfo *out, uint8_t (*v6)[16], int max);

/* The peer's list turned into records for the handle, in the message's
 * order: at most NPTT_MAX_REMOTE entries are looked at (more are logged
 * once), bad entries are skipped with a log line. Returns the number of
 * records written to out (room for NPTT_MAX_REMOTE). */
int nptt_parse_ports(const char *remote, Tcpsession__HostPortInfo *const *ports, int count, session_addr_t *out);

/* ---- the punch key ---- */

/* SHA-256 of key bytes ‖ token text ‖ conv (4 bytes, little-endian); key and
 * token may be null. */
void nptt_punch_key(const uint8_t *key, uint32_t key_len, const char *token, uint32_t conv,
                    uint8_t out[NPTT_PUNCH_KEY_LEN]);

/* The establish record and the peer's punch version of a received request
 * (callee) or answer (caller): from authInfo when present, else the
 * message's own fields and version 0. Pointers borrowed from the message. */
int nptt_record_of_req(const Tcpsession__Tcp2pMakeCallReq *m, tunswap_t *est);
int nptt_record_of_resp(const Tcpsession__Tcp2pMakeCallResp *m, tunswap_t *est);

/* ---- test seams ---- */
typedef int (*nptt_set_key_fn)(tphnd_t *hnd, const void *key, int len);
void nptt_set_key_seam(nptt_set_key_fn fn); /* null: tp_nptt_set_punch_key */
/* Non-zero: the callee answers without authInfo and runs punch version 0,
 * as a peer that predates authInfo (test builds of the callee). */
void nptt_set_old_callee(int on);
/* Gives the handle the punch key of the session parameters (caller: the
 * manager's; callee: the request's record); the seam's or the handle's
 * result. */
int nptt_give_punch_key(tphnd_t *hnd, const tunswap_t *ts);

#ifdef __cplusplus
}
#endif
