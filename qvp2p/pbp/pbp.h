#pragma once
/* Framing of the daemon's control messages (package tcpsession, generated in
 * tcpsession.pb-c.h): the signalling and report connections, the first
 * exchange on a direct LAN connection and the meta messages between peers.
 *
 * Frame, every multi-byte value little-endian whatever the host order:
 *
 *   offset 0  4 bytes  length   body length + 2 (it counts version and command)
 *   offset 4  1 byte   version  PBP_VERSION in every frame we write; passed to
 *                               the handler as read, never tested
 *   offset 5  1 byte   command  QV_* below
 *   offset 6  length-2 bytes    the protobuf body of the command's message
 *
 * A length field below 2 or above PBP_LEN_MAX describes no frame: the reader
 * stops there with PBP_ERR_BROKEN, and what to do with such a stream (restart,
 * close, drop) is the caller's decision. Lengths are compared in unsigned
 * 64-bit arithmetic, so no length field can wrap.
 *
 * Threads: the handler table and static_buf are process-wide and unlocked;
 * pbp_unpack_buf, pbp_register_cmdhnd and formatters called with a null
 * buffer belong to the worker thread. The packers, the header calls,
 * pbp_cmdstring and formatters given their own buffer may run on any thread.
 */
#include <stdint.h>

#include "tcpsession.pb-c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMDHEAD_SIZE 6        /* bytes of the frame header */
#define PBP_VERSION 4         /* version byte of the frames we write */
#define PBP_CMD_MAX 153       /* entries of the handler table: commands 0..152 */
#define PBP_LEN_MAX 65532     /* largest length field: a frame of 64 KiB */
#define PBP_FRAME_MAX 8192    /* largest frame of a framed packer (report requests excepted) */
#define PBP_STRBUF_SIZE 1024  /* buffer size of the formatters, NUL included */
#define PBP_ERR_BROKEN (-1)   /* pbp_unpack_buf met a length field that describes no frame */

/* Commands; pbp_cmdstring gives these names as text. */
#define QV_REMOTECTL_REQ 9
#define QV_REMOTECTL_RESP 10
#define QV_MAKECALL_REQ 11
#define QV_MAKECALL_RESP 12
#define QV_HEARTBEAT_REQ 13
#define QV_HEARTBEAT_RESP 14
#define QV_GETTS_REQ 29
#define QV_GETTS_RESP 30
#define QV_REPORT_REQ 41
#define QV_REPORT_RESP 42
#define QV_TCP2P_MAKECALL_REQ 45
#define QV_TCP2P_MAKECALL_RESP 46
#define QV_TCP2P_REPORT_REQ 47
#define QV_TCP2P_REPORT_RESP 48
#define QV_GET_RANDOM_REMOTE_REQ 67
#define QV_GET_RANDOM_REMOTE_RESP 68
#define QV_GET_LAN_INFO_REQ 89
#define QV_GET_LAN_INFO_RESP 90
#define QV_SET_PEER_VARIABLE 103
#define QV_GET_PEER_VARIABLE 104
#define QV_SVB_CHANNEL_EVENT 105
#define QV_LANCHECKING_REQ 151
#define QV_LANCHECKING_RESP 152

/* A command handler: conn is the pointer given to pbp_unpack_buf, msg the
 * unpacked message of the command's type (freed when the handler returns:
 * copy what you keep), user_data the registered pointer, version the header's
 * version byte. */
typedef void (*pbp_cmdhnd_cb)(void *conn, void *msg, void *user_data, int version);

/* ---- Byte order ---- */

/* 1 on a little-endian host, 0 on a big-endian one. */
int get_endian(void);
/* Copy an n-byte value between host memory and the little-endian wire. */
void lbs_write(uint8_t *wire, const void *value, int n);
void lbs_read(void *value, const uint8_t *wire, int n);

/* ---- Header ---- */

/* Writes the header of a frame with body_size body bytes into buf. The
 * position after the header; null (logged) when size is below CMDHEAD_SIZE,
 * buf is null or body_size is outside 0..PBP_LEN_MAX-2. */
uint8_t *pbp_pack_header(int cmd, int version, int body_size, uint8_t *buf, int size);
/* Reads a header: the position of the body, with the command, version and
 * body size (length field - 2) stored; null when avail is below CMDHEAD_SIZE
 * or the length field is below 2 or above PBP_LEN_MAX. */
const uint8_t *pbp_unpack_header(int *cmd, int *version, int *body_size, const uint8_t *data, int avail);

/* ---- Reader and handler table ---- */

/* Reads every complete frame of data[0..len) and calls the handler of each
 * command that is decoded and has one; frames without a handler, of an
 * undecoded command (9 and 13: the daemon is never the server) or whose body
 * does not decode are logged and skipped. *left gets the bytes at the end
 * that wait for the rest of a frame; the caller drops len - *left bytes and
 * keeps the rest. Returns 0, or PBP_ERR_BROKEN at a length field below 2 or
 * above PBP_LEN_MAX: the frames before it were dispatched and *left counts
 * from the broken header. A handler may change the table; the next frame
 * sees the change. */
int pbp_unpack_buf(void *conn, const uint8_t *data, int len, int *left);
/* Which commands a connection may carry. A frame of a command outside the
 * set is consumed, logged "conn:%p cmd=%u not allowed here" and skipped, so
 * that no connection runs the handlers of another kind of connection. */
typedef struct {
  uint64_t bits[3];
} pbp_cmdset_t;
void pbp_cmdset_add(pbp_cmdset_t *set, int cmd);
int pbp_cmdset_has(const pbp_cmdset_t *set, int cmd);
/* pbp_unpack_buf limited to the commands of allowed (null: every command;
 * pbp_unpack_buf is this with null). */
int pbp_unpack_buf_in(void *conn, const uint8_t *data, int len, int *left, const pbp_cmdset_t *allowed);
/* The set of each kind of connection. role 0 caller, 1 callee.
 *   signalling: 10, 14, 48, 68 and the call-setup answers (caller: 12, 30,
 *               46, 90) or requests (callee: 11, 29, 45, 89);
 *   report: 42;  lan: 152 (caller) or 151 (callee);  meta: 103 and 105. */
pbp_cmdset_t pbp_set_signalling(int role);
pbp_cmdset_t pbp_set_report(void);
pbp_cmdset_t pbp_set_lan(int role);
pbp_cmdset_t pbp_set_meta(void);
/* Sets the handler and user data of cmd; a null cb clears it. Commands
 * outside 0..PBP_CMD_MAX-1 are ignored. Returns 0. */
int pbp_register_cmdhnd(int cmd, pbp_cmdhnd_cb cb, void *user_data);
/* "QV_REMOTECTL_REQ" ... for the commands above, "QV_UNKNOWN_CMD" otherwise. */
const char *pbp_cmdstring(int cmd);

/* ---- Packers ----
 * Framed packers: 0 with *out a malloc'd frame (header + body; the caller
 * frees it) of *len bytes; -1 for a null argument, a message of another type,
 * a body of zero bytes (every field at its default: nothing to send), a frame
 * above PBP_FRAME_MAX (pbp_pack_ReportReq: above PBP_LEN_MAX + 4), memory
 * short or a pack size mismatch. On failure *out is null and *len 0. */
int pbp_pack_RemoteCtlReq(const Tcpsession__RemoteCtlReq *msg, uint8_t **out, int *len);
int pbp_pack_HeartbeatReq(const Tcpsession__HeartbeatReq *msg, uint8_t **out, int *len);
int pbp_pack_MakeCallReq(const Tcpsession__MakeCallReq *msg, uint8_t **out, int *len);
int pbp_pack_MakeCallResp(const Tcpsession__MakeCallResp *msg, uint8_t **out, int *len);
int pbp_pack_GetTsReq(const Tcpsession__GetTSReq *msg, uint8_t **out, int *len);
int pbp_pack_GetTsResp(const Tcpsession__GetTSResp *msg, uint8_t **out, int *len);
int pbp_pack_ReportReq(const Tcpsession__ReportReq *msg, uint8_t **out, int *len);
int pbp_pack_Tcp2pMakeCallReq(const Tcpsession__Tcp2pMakeCallReq *msg, uint8_t **out, int *len);
int pbp_pack_Tcp2pMakeCallResp(const Tcpsession__Tcp2pMakeCallResp *msg, uint8_t **out, int *len);
int pbp_pack_Tcp2pReportReq(const Tcpsession__Tcp2pReportReq *msg, uint8_t **out, int *len);
int pbp_pack_GetRandomRemoteReq(const Tcpsession__GetRandomRemoteReq *msg, uint8_t **out, int *len);
int pbp_pack_GetLanInfoReq(const Tcpsession__QVGetLanInfoReq *msg, uint8_t **out, int *len);
int pbp_pack_GetLanInfoResp(const Tcpsession__QVGetLanInfoResp *msg, uint8_t **out, int *len);
int pbp_pack_SetPeerVariable(const Tcpsession__SetPeerVariable *msg, uint8_t **out, int *len);
int pbp_pack_SvbChannelEvent(const Tcpsession__SvbChannelEvent *msg, uint8_t **out, int *len);
int pbp_pack_LanCheckingReq(const Tcpsession__LanCheckingReq *msg, uint8_t **out, int *len);
int pbp_pack_LanCheckingResp(const Tcpsession__LanCheckingResp *msg, uint8_t **out, int *len);

/* Report payload packers: the body alone (the data of one report item).
 * 0; -1 null argument, other type, empty body or a body above PBP_LEN_MAX
 * (it could never travel in a report); -2 memory short; -3 pack size
 * mismatch. On failure *out is null and *len 0. */
int pbp_pack_OnTunnelConnect(const Tcpsession__OnConnect *msg, uint8_t **out, int *len);
int pbp_pack_OnTunnelState(const Tcpsession__OnTunnel *msg, uint8_t **out, int *len);
int pbp_pack_OnTunnelDestroy(const Tcpsession__OnDestroy *msg, uint8_t **out, int *len);
int pbp_pack_OnTunnelTraffic(const Tcpsession__OnTunnelTraffic *msg, uint8_t **out, int *len);
int pbp_pack_OnServiceMap(const Tcpsession__OnServiceMap *msg, uint8_t **out, int *len);
int pbp_pack_OnServiceFwd(const Tcpsession__OnServiceFwd *msg, uint8_t **out, int *len);

/* ---- Log formatters ----
 * One line of at most PBP_STRBUF_SIZE - 1 characters into buf (at least
 * PBP_STRBUF_SIZE bytes), or into static_buf when buf is null (worker thread
 * only). Text taken from the message has every byte outside 0x20..0x7E
 * written as '?'. Keys, tokens, passwords and nonces appear as lengths (the
 * token as its address) only. A null message gives "null". Returns the
 * text. */
extern char static_buf[PBP_STRBUF_SIZE];

char *pbp_MakeCallReq_string(const Tcpsession__MakeCallReq *msg, char *buf);
char *pbp_MakeCallResp_string(const Tcpsession__MakeCallResp *msg, char *buf);
char *pbp_GetTsReq_string(const Tcpsession__GetTSReq *msg, char *buf);
char *pbp_GetTsResp_string(const Tcpsession__GetTSResp *msg, char *buf);
char *pbp_TsInfo_string(const Tcpsession__TurnSrvInfo *msg, char *buf);
char *pbp_SwapAuthInfo_string(const Tcpsession__SwapAuthInfo *msg, char *buf);
char *pbp_LanCheckingReq_string(const Tcpsession__LanCheckingReq *msg, char *buf);
char *pbp_LanCheckingResp_string(const Tcpsession__LanCheckingResp *msg, char *buf);
char *pbp_QVGetLanInfoReq_string(const Tcpsession__QVGetLanInfoReq *msg, char *buf);
char *pbp_QVGetLanInfoResp_string(const Tcpsession__QVGetLanInfoResp *msg, char *buf);
char *pbp_SetPeerVariable_string(const Tcpsession__SetPeerVariable *msg, char *buf);
char *pbp_GetPeerVariable_string(const Tcpsession__GetPeerVariable *msg, char *buf);
char *pbp_ReportReq_string(const Tcpsession__ReportReq *msg, char *buf);
char *pbp_ReportResp_string(const Tcpsession__ReportResp *msg, char *buf);
char *pbp_OnConnect_string(const Tcpsession__OnConnect *msg, char *buf);
char *pbp_OnDestroy_string(const Tcpsession__OnDestroy *msg, char *buf);
char *pbp_OnTunnel_string(const Tcpsession__OnTunnel *msg, char *buf);
char *pbp_OnTunnelTraffic_string(const Tcpsession__OnTunnelTraffic *msg, char *buf);
char *pbp_OnServiceMap_string(const Tcpsession__OnServiceMap *msg, char *buf);
char *pbp_OnServiceFwd_string(const Tcpsession__OnServiceFwd *msg, char *buf);
char *pbp_Tcp2pMakeCallReq_string(const Tcpsession__Tcp2pMakeCallReq *msg, char *buf);
char *pbp_Tcp2pMakeCallResp_string(const Tcpsession__Tcp2pMakeCallResp *msg, char *buf);
char *pbp_Tcp2pReportReq_string(const Tcpsession__Tcp2pReportReq *msg, char *buf);
char *pbp_Tcp2pReportResp_string(const Tcpsession__Tcp2pReportResp *msg, char *buf);
char *pbp_GetRandomRemoteReq_string(const Tcpsession__GetRandomRemoteReq *msg, char *buf);
char *pbp_GetRandomRemoteResp_string(const Tcpsession__GetRandomRemoteResp *msg, char *buf);

#ifdef __cplusplus
}
#endif
