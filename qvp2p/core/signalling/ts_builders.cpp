// Builders of the messages the signalling connection carries for the tunnel
// kinds and the exported API: call setups and their answers, LAN address
// exchanges, tunnel attempt reports and random remote queries. See
// ts_client.h for the contract.
#include <stdio.h>
#include <stdlib.h>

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

char *text_or_empty(const char *s) { return const_cast<char *>(s ? s : ""); }

ProtobufCBinaryData key_of(const tunswap_t *ts) {
  ProtobufCBinaryData k{0, nullptr};
  if (ts->aeskey && ts->aeskey_len > 0) {
    k.len = ts->aeskey_len;
    k.data = ts->aeskey;
  }
  return k;
}

// The session parameters as one SwapAuthInfo, allocated for this send (null
// when memory is short: the message then goes with its flat fields alone).
Tcpsession__SwapAuthInfo *new_auth_info(const tunswap_t *ts, uint32_t punchver) {
  auto *a = static_cast<Tcpsession__SwapAuthInfo *>(malloc(sizeof(Tcpsession__SwapAuthInfo)));
  if (!a) {
    TPLOG(LOGLEV_WARN, "authInfo cannot be allocated, sent without it");
    return nullptr;
  }
  tcpsession__swap_auth_info__init(a);
  a->kcpconv = ts->kcp_conv;
  a->conveigen = ts->conv_eigen;
  a->kcpwnd = ts->kcp_wnd;
  a->aesmode = ts->aes_mode;
  a->ivsize = ts->iv_size;
  a->aadsize = ts->aad_size;
  a->tagsize = ts->tag_size;
  a->aeskey = key_of(ts);
  a->access_token = text_or_empty(ts->access_token);
  a->punchver = punchver;
  a->tmver = 1;
  return a;
}

// Copies of count candidate records, packed as the message's repeated field;
// freed by free_ports. false when memory is short.
struct port_copies {
  Tcpsession__HostPortInfo *recs = nullptr;
  Tcpsession__HostPortInfo **ptrs = nullptr;
};

bool copy_ports(const Tcpsession__HostPortInfo *ports, int count, port_copies *out) {
  if (count <= 0) return true;
  out->recs = static_cast<Tcpsession__HostPortInfo *>(calloc((size_t)count, sizeof(Tcpsession__HostPortInfo)));
  out->ptrs = static_cast<Tcpsession__HostPortInfo **>(calloc((size_t)count, sizeof(Tcpsession__HostPortInfo *)));
  if (!out->recs || !out->ptrs) return false;
  for (int i = 0; i < count; ++i) {
    Tcpsession__HostPortInfo *c = &out->recs[i];
    tcpsession__host_port_info__init(c);
    c->family = ports[i].family;
    c->protocol = ports[i].protocol;
    c->ip = ports[i].ip;
    c->port = ports[i].port;
    c->type = ports[i].type;
    c->ipv6 = ports[i].ipv6;
    out->ptrs[i] = c;
  }
  return true;
}

void free_ports(port_copies *p) {
  free(p->recs);
  free(p->ptrs);
  p->recs = nullptr;
  p->ptrs = nullptr;
}

// Packs msg, hands the frame to the connection and logs "send <name>: <the
// message's log text>, ret=%d": -1 when packing fails, else the send's result.
// The message's authInfo, if any, is freed afterwards.
template <class M>
int send_logged(M *msg, const char *name, int (*pack)(const M *, uint8_t **, int *), char *(*fmt)(const M *, char *)) {
  uint8_t *frame = nullptr;
  int len = 0;
  int ret = -1;
  if (pack(msg, &frame, &len) != 0) TPLOG(LOGLEV_DEBUG, "Error: ret = %d", -1);
  else ret = ts_send_frame(frame, len);
  TPLOG(LOGLEV_INFO, "send %s: %s, ret=%d", name, fmt(msg, nullptr), ret);
  if constexpr (requires { msg->authinfo; }) {
    free(msg->authinfo);
    msg->authinfo = nullptr;
  }
  return ret;
}

// The session parameters every call setup carries: the window, conversation
// and eigen values, and the same together as authInfo.
template <class M>
void set_session(M *m, const tunswap_t *ts, uint32_t punchver) {
  m->kcpconv = ts->kcp_conv;
  m->conveigen = ts->conv_eigen;
  m->kcpwnd = ts->kcp_wnd;
  m->authinfo = new_auth_info(ts, punchver);
}

// Both peer ids, caller first, in the messages that name them so.
template <class M>
void set_peers(M *m, const tunswap_t *ts) {
  m->caller = text_or_empty(ts->caller);
  m->callee = text_or_empty(ts->callee);
}

// The key and token, which only the requests carry as flat fields.
template <class M>
void set_secrets(M *m, const tunswap_t *ts) {
  m->aeskey = key_of(ts);
  m->access_token = text_or_empty(ts->access_token);
}

// The candidate list of a Tcp2p message, as copies; TP_ERR_NOMEM.
template <class M>
int set_ports(M *m, const Tcpsession__HostPortInfo *ports, int count, port_copies *pc) {
  if (!copy_ports(ports, count, pc)) {
    free_ports(pc);
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", TP_ERR_NOMEM);
    return TP_ERR_NOMEM;
  }
  m->n_localports = (size_t)std::max(count, 0);
  m->localports = pc->ptrs;
  return 0;
}

// The LAN address lists of the two LAN messages, packed as they are.
template <class M>
void set_lan_lists(M *m, Tcpsession__LanIpv4Addr **v4, int n4, Tcpsession__LanIpv6Addr **v6, int n6) {
  m->n_v4addrs = (size_t)n4;
  m->v4addrs = n4 > 0 ? v4 : nullptr;
  m->n_v6addrs = (size_t)n6;
  m->v6addrs = n6 > 0 ? v6 : nullptr;
}

// Arguments every call-setup builder checks: the record, and a list that is
// either empty or given.
bool bad_list(const void *list, int count) { return count < 0 || (count > 0 && !list); }

int not_ready() { return g_ts_conn_state != QVCS_CONNECTED ? TP_ERR_NOTREADY : 0; }

}  // namespace

extern "C" int ts_session_count(void) { return session_count(); }

extern "C" int ts_send_MakeCallReq(const char *sdp, const tunswap_t *ts) {
  if (!ts) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__MakeCallReq m = TCPSESSION__MAKE_CALL_REQ__INIT;
  m.sequenceid = ts_next_rid();
  set_peers(&m, ts);
  m.callersdp = text_or_empty(sdp);
  set_secrets(&m, ts);
  set_session(&m, ts, 0);
  return send_logged(&m, "MakeCallReq", pbp_pack_MakeCallReq, pbp_MakeCallReq_string);
}

extern "C" int ts_send_MakeCallResp(uint64_t rid, const char *sdp, const tunswap_t *ts, int errcode) {
  if (!ts) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__MakeCallResp m = TCPSESSION__MAKE_CALL_RESP__INIT;
  m.sequenceid = rid;
  m.errcode = errcode;
  set_peers(&m, ts);
  m.calleesdp = text_or_empty(sdp);
  set_session(&m, ts, 0);
  return send_logged(&m, "MakeCallResp", pbp_pack_MakeCallResp, pbp_MakeCallResp_string);
}

extern "C" int ts_send_GetTsReq(const tunswap_t *ts) {
  if (!ts) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__GetTSReq m = TCPSESSION__GET_TSREQ__INIT;
  m.sequenceid = ts_next_rid();
  set_peers(&m, ts);
  set_secrets(&m, ts);
  set_session(&m, ts, 0);
  return send_logged(&m, "GetTsReq", pbp_pack_GetTsReq, pbp_GetTsReq_string);
}

extern "C" int ts_send_GetTsResp(uint64_t rid, const tunswap_t *ts, const Tcpsession__TurnSrvInfo *tsinfo,
                                 int64_t sessionid, int errcode) {
  if (!ts) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__GetTSResp m = TCPSESSION__GET_TSRESP__INIT;
  m.sequenceid = rid;
  m.errcode = errcode;
  set_peers(&m, ts);
  m.tsinfo = const_cast<Tcpsession__TurnSrvInfo *>(tsinfo);
  m.sessionid = sessionid;
  m.role = ts->role;
  set_session(&m, ts, 0);
  return send_logged(&m, "GetTsResp", pbp_pack_GetTsResp, pbp_GetTsResp_string);
}

extern "C" int ts_send_Tcp2pMakeCallReq(uint32_t local_port_type, const Tcpsession__HostPortInfo *ports, int count,
                                        const tunswap_t *ts, uint32_t punchver) {
  if (!ts || bad_list(ports, count)) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__Tcp2pMakeCallReq m = TCPSESSION__TCP2P_MAKE_CALL_REQ__INIT;
  port_copies pc;
  if (int r = set_ports(&m, ports, count, &pc)) return r;
  m.sequenceid = ts_next_rid();
  m.localpeerid = text_or_empty(ts->caller);
  m.localporttype = local_port_type;
  m.remotepeerid = text_or_empty(ts->callee);
  set_secrets(&m, ts);
  set_session(&m, ts, punchver);
  int ret = send_logged(&m, "Tcp2pMakeCallReq", pbp_pack_Tcp2pMakeCallReq, pbp_Tcp2pMakeCallReq_string);
  free_ports(&pc);
  return ret;
}

extern "C" int ts_send_Tcp2pMakeCallResp(uint64_t rid, uint32_t local_port_type, const Tcpsession__HostPortInfo *ports,
                                         int count, const tunswap_t *ts, int errcode, uint32_t punchver) {
  if (!ts || bad_list(ports, count)) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__Tcp2pMakeCallResp m = TCPSESSION__TCP2P_MAKE_CALL_RESP__INIT;
  port_copies pc;
  if (int r = set_ports(&m, ports, count, &pc)) return r;
  m.sequenceid = rid;
  m.errcode = errcode;
  m.localpeerid = text_or_empty(ts->callee);
  m.localporttype = local_port_type;
  m.remotepeerid = text_or_empty(ts->caller);
  set_session(&m, ts, punchver);
  int ret = send_logged(&m, "Tcp2pMakeCallResp", pbp_pack_Tcp2pMakeCallResp, pbp_Tcp2pMakeCallResp_string);
  free_ports(&pc);
  return ret;
}

extern "C" int ts_send_Tcp2pReportReq(const char *remote, uint32_t local_port_type, uint32_t remote_port_type,
                                      uint32_t success, uint32_t kind) {
  if (int r = not_ready()) return r;
  char partner[8];
  snprintf(partner, sizeof partner, "%02X%02X", QVTP_PART_HI, QVTP_PART_LO);
  Tcpsession__Tcp2pReportReq m = TCPSESSION__TCP2P_REPORT_REQ__INIT;
  m.sequenceid = ts_next_rid();
  m.localpeerid = text_or_empty(g_local_peerid);
  m.remotepeerid = text_or_empty(remote);
  m.localporttype = local_port_type;
  m.remoteporttype = remote_port_type;
  m.success = success;
  m.version = const_cast<char *>(QVTP_VERSION);
  m.tunneltype = kind;
  m.partnerid = partner;
  m.nettype = g_cur_netype.load(std::memory_order_relaxed);
  return send_logged(&m, "Tcp2pReportReq", pbp_pack_Tcp2pReportReq, pbp_Tcp2pReportReq_string);
}

extern "C" int ts_send_GetRandomRemoteReq(const char *access_key) {
  if (int r = not_ready()) return r;
  Tcpsession__GetRandomRemoteReq m = TCPSESSION__GET_RANDOM_REMOTE_REQ__INIT;
  m.sequenceid = ts_next_rid();
  m.version = const_cast<char *>(QVTP_VERSION);
  m.access_key = text_or_empty(access_key);
  m.local_natype = g_local_natype.load(std::memory_order_relaxed);
  m.local_nptype = g_local_nptype.load(std::memory_order_relaxed);
  m.local_upnp = g_local_upnp.load(std::memory_order_relaxed);
  m.peercnt = (uint32_t)session_count();
  return send_logged(&m, "GetRandomRemoteReq", pbp_pack_GetRandomRemoteReq, pbp_GetRandomRemoteReq_string);
}

// The LAN exchange goes whatever the state: its answer decides only whether
// the peers share a network.
extern "C" int ts_send_GetLanInfoReq(const tunswap_t *ts, Tcpsession__LanIpv4Addr **v4, int n4,
                                     Tcpsession__LanIpv6Addr **v6, int n6) {
  if (!ts || bad_list(v4, n4) || bad_list(v6, n6)) return TP_ERR_PARAM;
  Tcpsession__QVGetLanInfoReq m = TCPSESSION__QVGET_LAN_INFO_REQ__INIT;
  m.sequenceid = ts_next_rid();
  set_peers(&m, ts);
  set_lan_lists(&m, v4, n4, v6, n6);
  set_secrets(&m, ts);
  set_session(&m, ts, 0);
  return send_logged(&m, "GetLanInfoReq", pbp_pack_GetLanInfoReq, pbp_QVGetLanInfoReq_string);
}

extern "C" int ts_send_GetLanInfoResp(uint64_t rid, const tunswap_t *ts, int errcode, Tcpsession__LanIpv4Addr **v4,
                                      int n4, Tcpsession__LanIpv6Addr **v6, int n6) {
  if (!ts || bad_list(v4, n4) || bad_list(v6, n6)) return TP_ERR_PARAM;
  Tcpsession__QVGetLanInfoResp m = TCPSESSION__QVGET_LAN_INFO_RESP__INIT;
  m.sequenceid = rid;
  set_peers(&m, ts);
  set_lan_lists(&m, v4, n4, v6, n6);
  m.errcode = errcode;
  set_session(&m, ts, 0);
  return send_logged(&m, "GetLanInfoResp", pbp_pack_GetLanInfoResp, pbp_QVGetLanInfoResp_string);
}
