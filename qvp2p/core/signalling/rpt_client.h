#pragma once
/* Report client: short event reports of the session core, queued (at most
 * RPT_QUEUE_MAX) and delivered in batches over a connection of their own,
 * "qvp_rpt_connid", opened only when a flush finds reports waiting.
 *
 *   - Every builder packs its report message and queues it with its action
 *     text and the wall clock in seconds; 0 when queued, TP_ERR_NOMEM when
 *     the message cannot be packed, memory is short or the queue is full (the
 *     newest report is the one dropped).
 *   - The timer "qvp_rpt_timer" flushes every 60 s, and in the next loop pass
 *     when the queue fills. A flush with reports waiting opens the connection;
 *     on connecting every queued report is sent (a ReportReq of up to 50 items
 *     per frame) and leaves the queue. The first data received, a failure or
 *     30 s without traffic closes it. A flush while it is open does nothing.
 *   - The server: the report settings (_qvs_key_*_RPT) when host and a port
 *     above 0 are set; else the signalling server's with its TLS settings;
 *     else QVP_RPT_DEFAULT_HOST:446 without TLS. A chosen host under the
 *     reserved domain ".invalid" is never resolved or contacted: the reports
 *     wait.
 *   - Reports are best-effort: a batch handed to a connection that fails
 *     afterwards is lost.
 *
 * Everything runs on the worker thread. qvp_report_start and qvp_report_stop
 * are declared in qvtp_seams.h; qvp_report_stop also closes the connection
 * and frees the reports still queued. */
#include <stdint.h>

#include "qvtp_seams.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QVP_RPT_DEFAULT_HOST "report.qvp2p.invalid" /* the built-in default: never contacted */
#define QVP_RPT_DEFAULT_PORT 446
#define RPT_QUEUE_MAX 50   /* queued reports, and items per batch */
#define RPT_PERIOD_MS 60000
#define RPT_IDLE_MS 30000
#define RPT_CONN_NAME "qvp_rpt_connid"
#define RPT_TIMER_NAME "qvp_rpt_timer"

/* Action texts of the report items. */
extern const char *const g_act_onconnect;    /* "onConnect" */
extern const char *const g_act_ontunstate;   /* "onTunnelState" */
extern const char *const g_act_ontuntraffic; /* "onTunnelTraffic" */
extern const char *const g_act_ondestroy;    /* "onDestroy" */
extern const char *const g_act_onsvmap;      /* "onServiceMap" */
extern const char *const g_act_onsvfwd;      /* "onServiceFwd" */

/* A session's tunnels were started (caller: one start result per tunnel kind
 * in errcodes) or accepted (callee: no codes). */
int qvp_report_send_tunnel_connect(const char *remote_peerid, uint32_t aes_key_len, int32_t kcp_rcv_wnd,
                                   uint32_t conv, const int32_t *errcodes, int count);
/* A tunnel connected (state 0) or went down (state 1). */
int qvp_report_send_tunnel_state(const char *remote_peerid, uint32_t conv, int32_t tunnel_kind, int32_t state,
                                 int32_t by_ipv6);
/* Traffic of a session: per tunnel kind in the order NPTU, RELAY, LAN, NPTT,
 * the bytes sent, actually sent and received. */
int qvp_report_send_tunnel_traffic(const char *remote_peerid, const uint32_t traffic[4][3]);
/* A session's tunnel manager ended. */
int qvp_report_send_tunnel_destroy(const char *remote_peerid, uint32_t conv);
/* A service mapping started (option 0) or stopped (option 1); port -1 when
 * the session had no service channel manager. */
int qvp_report_send_service_map(const char *remote_peerid, int port, uint32_t conv, int option);
/* A service forward started (option 0) or stopped (option 1). A null host
 * queues nothing and gives 0. */
int qvp_report_send_service_fwd(const char *host, int port, int option);
/* The queuing step of the builders: takes data (malloc'd) over in every
 * case. 0 or TP_ERR_NOMEM. */
int qvp_report_push_queue(const char *action, uint8_t *data, int len);

#ifdef __cplusplus
}
#endif
