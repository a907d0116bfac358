// Stand-in of the signalling client: never registered. The state stays
// QVCS_INIT, requests cannot be sent (TP_ERR_NOTREADY), the rest does nothing.
#include "qvtp_seams.h"
#include "tp_errors.h"

uint64_t g_ts_rid = 0;

extern "C" int ts_start(void) { return 0; }
extern "C" int ts_stop(int) { return 0; }
extern "C" int ts_restart(int) { return 0; }
extern "C" int ts_conn_state(void) { return QVCS_INIT; }
extern "C" int ts_get_state(void) { return QVCS_INIT; }
extern "C" int ts_send_GetRandomRemoteReq(const char *) { return TP_ERR_NOTREADY; }
extern "C" int ts_send_Tcp2pReportReq(const char *, int, int, int, int) { return TP_ERR_NOTREADY; }
