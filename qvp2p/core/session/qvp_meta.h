#pragma once
/* Meta messages between the two ends of a session: framed control messages
 * (SetPeerVariable, SvbChannelEvent) carried by the reliable transport as
 * kind MCHAN_META. */
#include <stdint.h>

#include "pbp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QVP_CMD_SET_PEER_VARIABLE QV_SET_PEER_VARIABLE
#define QVP_CMD_SVB_CHANNEL_EVENT QV_SVB_CHANNEL_EVENT

/* SetPeerVariable {sequenceID, type, iv} with its frame, in a malloc'd
 * buffer: 0, or -1 when it cannot be packed. */
int qvp_meta_pack_SetPeerVariable(uint64_t sequence_id, int32_t type, int64_t iv, uint8_t **out, int *len);
/* The type and iv of an unpacked SetPeerVariable: 0, or -1. */
int qvp_meta_decode_SetPeerVariable(const void *msg, int32_t *type, int64_t *iv);

/* Handler of command 103 for a session (user data: its context). */
void meta_recv_SetPeerVariable(void *conn, void *msg, void *user_data, int version);

#ifdef __cplusplus
}
#endif
