#pragma once
// Seams of the TCP simultaneous-connect pairs for their tests. Worker thread only.
#include <stdint.h>

#include "nat_session.h"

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
