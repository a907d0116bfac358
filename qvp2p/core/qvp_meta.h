#pragma once
/* Meta messages between the two ends of a session: framed signalling
 * messages carried by the reliable transport (kind MCHAN_META), and the
 * framing calls the session core uses to read them.
 *
 * Until the message schema exists, SetPeerVariable can neither be packed
 * nor decoded: qvp_meta_pack_SetPeerVariable gives -1 (so telling a limit
 * fails with 2020 and the sync flag stays clear) and the decoder gives -1. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVP_CMD_SET_PEER_VARIABLE 103
#define QVP_CMD_SVB_CHANNEL_EVENT 105

/* Handler of one framed command: (connection, message, user data, version). */
typedef void (*pbp_cmdhnd_cb)(void *conn, void *msg, void *user_data, int version);
/* Sets the handler and user data of a command; a null handler clears it. 0. */
int pbp_register_cmdhnd(int cmd, pbp_cmdhnd_cb cb, void *user_data);
/* Reads every complete frame of data and calls the handlers; *left gets the
 * bytes at the end that wait for the rest of a frame. 0. */
int pbp_unpack_buf(void *conn, const uint8_t *data, int len, int *left);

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
