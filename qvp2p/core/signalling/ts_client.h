#pragma once
/* Signalling client: the daemon's one connection "qvp_ts_connid" to the
 * signalling server (TCP, TLS when configured).
 *
 *   - ts_start makes the connection and arms the watchdog "qvp_check_timer"
 *     (every 2200 ms); the connection registers the local peer id with a
 *     RemoteCtlReq, carrying an RSA nonce when _qvs_key_pubkey_SIP is set.
 *   - An answer is accepted only with errcode 0 and, with a key configured,
 *     a proof that decrypts to the nonce's secret; then the state is
 *     QVCS_CONNECTED and "qvp_heartbeat_timer" sends HeartbeatReq at the
 *     interval the server asks for (nxt seconds, 0: 30 s, capped at 3600 s).
 *   - Every failure schedules a reconnect: 1100 ms after a reset, doubling up
 *     to 10000 ms until a registration; a refused or unproven registration
 *     waits max(1100, min(nxt, 600) s).
 *   - The watchdog restarts a connection that stays unregistered for more
 *     than 5 s past its start time.
 *
 * Only answers of the current connection count: the reader accepts the
 * signalling commands alone, and the registration and heartbeat handlers
 * ignore a frame of another connection.
 *
 * Everything runs on the worker thread. The life-cycle calls and
 * g_ts_rid are declared in qvtp_seams.h. */
#include <stdint.h>

#include "qvtp_seams.h"
#include "tcpsession.pb-c.h"
#include "tphnd.h"
#include "tunswap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QVP_ERR_TS_CLOSED 2016 /* the server closed the connection while sending */

#define TS_CONN_NAME "qvp_ts_connid"
#define TS_CHECK_PERIOD_MS 2200
#define TS_CHOKE_S 5
#define TS_DELAY_MIN_MS 1100
#define TS_DELAY_MAX_MS 10000
#define TS_HEARTBEAT_MS 30000
#define TS_NXT_MAX_S 3600     /* a heartbeat interval above this is capped */
#define TS_REFUSE_MAX_S 600   /* a refusal's wait above this is capped */
#define TS_RECV_LIMIT 2000
#define TS_IDLE_MS 300000
#define TS_DEFAULT_PORT 443

extern tphnd_t *p_ts_conn_hnd;
extern int32_t g_ts_conn_state;

/* Registration request (no state check: it is what registers). 0, or -1
 * after a failed pack or send (a restart is then scheduled). */
int ts_send_RemoteCtlReq(void);
/* 0; TP_ERR_NOTREADY while not registered; the send's result. */
int ts_send_HeartbeatReq(void);

/* Call-setup builders. Each fills the message from the session parameters
 * (caller and callee in that order in both roles; the flat fields and a
 * SwapAuthInfo with tmver 1 and punchver 0 unless given), packs it, sends it
 * and logs "send <Message>: <log text>, ret=%d". Requests take a new id
 * (g_ts_rid, read it right after the call); answers carry the rid given.
 * Results: 0 when the whole frame was handed to the connection;
 * TP_ERR_PARAM for a null record or a list with a negative count or a null
 * array; TP_ERR_NOTREADY while not registered (every builder except the two
 * LAN ones, which send in any state); -1 when packing fails; else the send's
 * result (QVP_ERR_TS_CLOSED and a restart when the server closed). The
 * candidate lists of the Tcp2p builders are copied for the send; the LAN
 * address lists are packed as they are. Worker thread only. */
int ts_send_MakeCallReq(const char *sdp, const tunswap_t *ts);
int ts_send_MakeCallResp(uint64_t rid, const char *sdp, const tunswap_t *ts, int errcode);
int ts_send_GetTsReq(const tunswap_t *ts);
int ts_send_GetTsResp(uint64_t rid, const tunswap_t *ts, const Tcpsession__TurnSrvInfo *tsinfo, int64_t sessionid,
                      int errcode);
int ts_send_Tcp2pMakeCallReq(uint32_t local_port_type, const Tcpsession__HostPortInfo *ports, int count,
                             const tunswap_t *ts, uint32_t punchver);
int ts_send_Tcp2pMakeCallResp(uint64_t rid, uint32_t local_port_type, const Tcpsession__HostPortInfo *ports, int count,
                              const tunswap_t *ts, int errcode, uint32_t punchver);
int ts_send_GetLanInfoReq(const tunswap_t *ts, Tcpsession__LanIpv4Addr **v4, int n4, Tcpsession__LanIpv6Addr **v6,
                          int n6);
int ts_send_GetLanInfoResp(uint64_t rid, const tunswap_t *ts, int errcode, Tcpsession__LanIpv4Addr **v4, int n4,
                           Tcpsession__LanIpv6Addr **v6, int n6);

#ifdef __cplusplus
}
#endif
