// Builders of the signalling requests that the exported API sends: tunnel
// attempt reports and random remote queries.
#include <stdlib.h>
#include <stdio.h>

#include <algorithm>

#include "natinfo.h"
#include "pbp.h"
#include "qvtp_internal.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "ts_client_internal.h"

namespace {

int session_count() {
  qvtp_allinfo_rec_t r{0, 0, nullptr, {}};
  qvtp_query_all_conninfo(&r);
  free(r.array);
  return std::max(r.count, 0);
}

}  // namespace

extern "C" int ts_session_count(void) { return session_count(); }

extern "C" int ts_send_Tcp2pReportReq(const char *remote_peerid, int local_port_type, int remote_port_type,
                                      int success, int tunnel_kind) {
  if (g_ts_conn_state != QVCS_CONNECTED) return TP_ERR_NOTREADY;
  char partner[8];
  snprintf(partner, sizeof partner, "%02X%02X", QVTP_PART_HI, QVTP_PART_LO);
  Tcpsession__Tcp2pReportReq m = TCPSESSION__TCP2P_REPORT_REQ__INIT;
  m.sequenceid = ts_next_rid();
  m.localpeerid = g_local_peerid ? g_local_peerid : (char *)"";
  m.remotepeerid = remote_peerid ? (char *)remote_peerid : (char *)"";
  m.localporttype = (uint32_t)local_port_type;
  m.remoteporttype = (uint32_t)remote_port_type;
  m.success = (uint32_t)success;
  m.version = (char *)QVTP_VERSION;
  m.tunneltype = (uint32_t)tunnel_kind;
  m.partnerid = partner;
  m.nettype = g_cur_netype.load(std::memory_order_relaxed);
  uint8_t *frame = nullptr;
  int len = 0;
  if (pbp_pack_Tcp2pReportReq(&m, &frame, &len) != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", -1);
    return -1;
  }
  int ret = ts_send_frame(frame, len);
  TPLOG(LOGLEV_INFO, "send Tcp2pReportReq: %s, ret=%d", pbp_Tcp2pReportReq_string(&m, nullptr), ret);
  return ret;
}

extern "C" int ts_send_GetRandomRemoteReq(const char *access_key) {
  if (g_ts_conn_state != QVCS_CONNECTED) return TP_ERR_NOTREADY;
  Tcpsession__GetRandomRemoteReq m = TCPSESSION__GET_RANDOM_REMOTE_REQ__INIT;
  m.sequenceid = ts_next_rid();
  m.version = (char *)QVTP_VERSION;
  m.access_key = access_key ? (char *)access_key : (char *)"";
  m.local_natype = g_local_natype.load(std::memory_order_relaxed);
  m.local_nptype = g_local_nptype.load(std::memory_order_relaxed);
  m.local_upnp = g_local_upnp.load(std::memory_order_relaxed);
  m.peercnt = (uint32_t)session_count();
  uint8_t *frame = nullptr;
  int len = 0;
  if (pbp_pack_GetRandomRemoteReq(&m, &frame, &len) != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", -1);
    return -1;
  }
  int ret = ts_send_frame(frame, len);
  TPLOG(LOGLEV_INFO, "send GetRandomRemoteReq: %s, ret=%d", pbp_GetRandomRemoteReq_string(&m, nullptr), ret);
  return ret;
}
