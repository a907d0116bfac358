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
  // The array starts null, so the free below is harmless when the query allocates nothing. A
  // negative count is reported as 0: a count of -1 comes back as 0, while 3 stays 3.
  qvtp_allinfo_rec_t r{0, 0, nullptr, {}};
  qvtp_query_all_conninfo(&r);
  free(r.array);
  return std::max(r.count, 0);
}

// The generated message structs hold non-const char pointers, hence the cast. The result is
// borrowed, not copied, so the source string must outlive the packing and the logging of the
// message.
char *text_or_empty(const char *s) { return const_cast<char *>(s ? s : ""); }

// The returned data points into ts and must not be freed through the message. A null key, or a
// length of zero or less, gives an empty field, so a length never goes out without its bytes.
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
  // malloc leaves the struct uninitialised; init sets the descriptor and the defaults that
  // protobuf-c needs before any field is filled or packed.
  tcpsession__swap_auth_info__init(a);
  a->kcpconv = ts->kcp_conv;
  a->conveigen = ts->conv_eigen;
  a->kcpwnd = ts->kcp_wnd;
  a->aesmode = ts->aes_mode;
  a->ivsize = ts->iv_size;
  a->aadsize = ts->aad_size;
  a->tagsize = ts->tag_size;
  // The key and the token below are borrowed from ts, so one plain free of the struct releases all
  // that this function allocated. Calling the generated free function on it instead would try to
  // release the caller's memory too.
  a->aeskey = key_of(ts);
  a->access_token = text_or_empty(ts->access_token);
  a->punchver = punchver;
  a->tmver = 1;
  return a;
}

// Copies of count candidate records, packed as the message's repeated field;
// freed by free_ports. false when memory is short.
struct port_copies {
  // protobuf-c wants a repeated message field as an array of pointers, so the records sit in one
  // block and ptrs[i] points at recs[i]. Both blocks must live until the message has been packed
  // and logged.
  Tcpsession__HostPortInfo *recs = nullptr;
  Tcpsession__HostPortInfo **ptrs = nullptr;
};

// A count of zero or less succeeds and leaves both pointers null, which suits an empty repeated
// field. On false one of the two blocks may still be allocated, so the caller has to run
// free_ports in that case as well.
bool copy_ports(const Tcpsession__HostPortInfo *ports, int count, port_copies *out) {
  if (count <= 0) return true;
  out->recs = static_cast<Tcpsession__HostPortInfo *>(calloc((size_t)count, sizeof(Tcpsession__HostPortInfo)));
  out->ptrs = static_cast<Tcpsession__HostPortInfo **>(calloc((size_t)count, sizeof(Tcpsession__HostPortInfo *)));
  if (!out->recs || !out->ptrs) return false;
  for (int i = 0; i < count; ++i) {
    Tcpsession__HostPortInfo *c = &out->recs[i];
    // calloc's zeroes are not enough: without init the record has no descriptor and cannot be
    // packed. The fields are then assigned one by one, so anything they point to still belongs to
    // the caller's list.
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

// Clearing the pointers makes a second call harmless, and free accepts the null left by an empty
// list or a failed allocation.
void free_ports(port_copies *p) {
  free(p->recs);
  free(p->ptrs);
  p->recs = nullptr;
  p->ptrs = nullptr;
}

// Packs msg and hands the frame to the connection: -1 when packing fails,
// else the send's result.
template <class M>
int pack_and_send(const M *msg, int (*pack)(const M *, uint8_t **, int *)) {
  // M is deduced from both the message and the pack function, so pairing a message with the wrong
  // packer does not compile.
  uint8_t *frame = nullptr;
  int len = 0;
  if (pack(msg, &frame, &len) != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", -1);
    return -1;
  }
  return ts_send_frame(frame, len);
}

// Arguments every call-setup builder checks: the record, and a list that is
// either empty or given.
bool bad_list(const void *list, int count) { return count < 0 || (count > 0 && !list); }

// Builders that use this call it before taking a request id or allocating anything, so a refused
// send leaves nothing to undo.
int not_ready() { return g_ts_conn_state != QVCS_CONNECTED ? TP_ERR_NOTREADY : 0; }

}  // namespace

// The line every builder logs after sending, with the message's log text.
#define TS_LOG_SENT(kind, fmt, msg, ret) TPLOG(LOGLEV_INFO, "send " kind ": %s, ret=%d", fmt(&(msg), nullptr), ret)

extern "C" int ts_session_count(void) { return session_count(); }

// The session parameters travel twice, as flat fields and inside authinfo, so the request still
// carries the key and the token when authinfo could not be allocated.
extern "C" int ts_send_MakeCallReq(const char *sdp, const tunswap_t *ts) {
  if (!ts) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__MakeCallReq m = TCPSESSION__MAKE_CALL_REQ__INIT;
  m.sequenceid = ts_next_rid();
  m.caller = text_or_empty(ts->caller);
  m.callee = text_or_empty(ts->callee);
  m.callersdp = text_or_empty(sdp);
  m.kcpconv = ts->kcp_conv;
  m.aeskey = key_of(ts);
  m.conveigen = ts->conv_eigen;
  m.access_token = text_or_empty(ts->access_token);
  m.kcpwnd = ts->kcp_wnd;
  m.authinfo = new_auth_info(ts, 0);
  int ret = pack_and_send(&m, pbp_pack_MakeCallReq);
  // The formatter reads the message again, so this must stay ahead of the free of authinfo. It
  // also runs when packing or sending failed, with the error in ret.
  TS_LOG_SENT("MakeCallReq", pbp_MakeCallReq_string, m, ret);
  free(m.authinfo);
  return ret;
}

// The answer repeats the request's rid instead of taking a new one, so the two can be matched.
// Unlike in the request, the key and the token have no flat fields here and travel only in
// authinfo.
extern "C" int ts_send_MakeCallResp(uint64_t rid, const char *sdp, const tunswap_t *ts, int errcode) {
  if (!ts) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__MakeCallResp m = TCPSESSION__MAKE_CALL_RESP__INIT;
  m.sequenceid = rid;
  m.errcode = errcode;
  m.callee = text_or_empty(ts->callee);
  m.calleesdp = text_or_empty(sdp);
  m.caller = text_or_empty(ts->caller);
  m.kcpconv = ts->kcp_conv;
  m.conveigen = ts->conv_eigen;
  m.kcpwnd = ts->kcp_wnd;
  m.authinfo = new_auth_info(ts, 0);
  int ret = pack_and_send(&m, pbp_pack_MakeCallResp);
  TS_LOG_SENT("MakeCallResp", pbp_MakeCallResp_string, m, ret);
  free(m.authinfo);
  return ret;
}

// Filled like MakeCallReq but without a session description.
extern "C" int ts_send_GetTsReq(const tunswap_t *ts) {
  if (!ts) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__GetTSReq m = TCPSESSION__GET_TSREQ__INIT;
  m.sequenceid = ts_next_rid();
  m.caller = text_or_empty(ts->caller);
  m.callee = text_or_empty(ts->callee);
  m.aeskey = key_of(ts);
  m.kcpconv = ts->kcp_conv;
  m.conveigen = ts->conv_eigen;
  m.access_token = text_or_empty(ts->access_token);
  m.kcpwnd = ts->kcp_wnd;
  m.authinfo = new_auth_info(ts, 0);
  int ret = pack_and_send(&m, pbp_pack_GetTsReq);
  TS_LOG_SENT("GetTsReq", pbp_GetTsReq_string, m, ret);
  free(m.authinfo);
  return ret;
}

extern "C" int ts_send_GetTsResp(uint64_t rid, const tunswap_t *ts, const Tcpsession__TurnSrvInfo *tsinfo,
                                 int64_t sessionid, int errcode) {
  if (!ts) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  Tcpsession__GetTSResp m = TCPSESSION__GET_TSRESP__INIT;
  m.sequenceid = rid;
  m.errcode = errcode;
  m.caller = text_or_empty(ts->caller);
  m.callee = text_or_empty(ts->callee);
  // The server record is borrowed from the caller; the cast is there only because the generated
  // field is not const.
  m.tsinfo = const_cast<Tcpsession__TurnSrvInfo *>(tsinfo);
  m.sessionid = sessionid;
  m.role = ts->role;
  m.kcpconv = ts->kcp_conv;
  m.conveigen = ts->conv_eigen;
  m.kcpwnd = ts->kcp_wnd;
  m.authinfo = new_auth_info(ts, 0);
  int ret = pack_and_send(&m, pbp_pack_GetTsResp);
  TS_LOG_SENT("GetTsResp", pbp_GetTsResp_string, m, ret);
  free(m.authinfo);
  return ret;
}

extern "C" int ts_send_Tcp2pMakeCallReq(uint32_t local_port_type, const Tcpsession__HostPortInfo *ports, int count,
                                        const tunswap_t *ts, uint32_t punchver) {
  if (!ts || bad_list(ports, count)) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  port_copies pc;
  if (!copy_ports(ports, count, &pc)) {
    // The copy may have failed after one of its two allocations, so the partial result is released
    // before returning.
    free_ports(&pc);
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", TP_ERR_NOMEM);
    return TP_ERR_NOMEM;
  }
  Tcpsession__Tcp2pMakeCallReq m = TCPSESSION__TCP2P_MAKE_CALL_REQ__INIT;
  m.sequenceid = ts_next_rid();
  // The sender is always the local side: for a call from A to B the request has A as local and B
  // as remote, and the answer below has B as local and A as remote.
  m.localpeerid = text_or_empty(ts->caller);
  m.localporttype = local_port_type;
  m.n_localports = (size_t)std::max(count, 0);
  m.localports = pc.ptrs;
  m.remotepeerid = text_or_empty(ts->callee);
  m.kcpconv = ts->kcp_conv;
  m.conveigen = ts->conv_eigen;
  m.aeskey = key_of(ts);
  m.access_token = text_or_empty(ts->access_token);
  m.kcpwnd = ts->kcp_wnd;
  // The two Tcp2p call-setup builders pass on their caller's punchver; the other builders that
  // attach authinfo send 0.
  m.authinfo = new_auth_info(ts, punchver);
  int ret = pack_and_send(&m, pbp_pack_Tcp2pMakeCallReq);
  TS_LOG_SENT("Tcp2pMakeCallReq", pbp_Tcp2pMakeCallReq_string, m, ret);
  free(m.authinfo);
  free_ports(&pc);
  return ret;
}

extern "C" int ts_send_Tcp2pMakeCallResp(uint64_t rid, uint32_t local_port_type, const Tcpsession__HostPortInfo *ports,
                                         int count, const tunswap_t *ts, int errcode, uint32_t punchver) {
  if (!ts || bad_list(ports, count)) return TP_ERR_PARAM;
  if (int r = not_ready()) return r;
  port_copies pc;
  if (!copy_ports(ports, count, &pc)) {
    free_ports(&pc);
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", TP_ERR_NOMEM);
    return TP_ERR_NOMEM;
  }
  Tcpsession__Tcp2pMakeCallResp m = TCPSESSION__TCP2P_MAKE_CALL_RESP__INIT;
  m.sequenceid = rid;
  m.errcode = errcode;
  // The answering side is the callee, so the roles are swapped compared with the request.
  m.localpeerid = text_or_empty(ts->callee);
  m.localporttype = local_port_type;
  m.n_localports = (size_t)std::max(count, 0);
  m.localports = pc.ptrs;
  m.remotepeerid = text_or_empty(ts->caller);
  m.kcpconv = ts->kcp_conv;
  m.conveigen = ts->conv_eigen;
  m.kcpwnd = ts->kcp_wnd;
  m.authinfo = new_auth_info(ts, punchver);
  int ret = pack_and_send(&m, pbp_pack_Tcp2pMakeCallResp);
  TS_LOG_SENT("Tcp2pMakeCallResp", pbp_Tcp2pMakeCallResp_string, m, ret);
  free(m.authinfo);
  free_ports(&pc);
  return ret;
}

extern "C" int ts_send_Tcp2pReportReq(const char *remote, uint32_t local_port_type, uint32_t remote_port_type,
                                      uint32_t success, uint32_t kind) {
  if (int r = not_ready()) return r;
  char partner[8];
  // Two values padded to two hex digits each, so 0x0A and 0x1B give "0A1B". The message points at
  // this stack buffer, which therefore has to stay in scope until the log line is done.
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
  // Relaxed order is enough, as the value is only reported and no other data is read on the
  // strength of it.
  m.nettype = g_cur_netype.load(std::memory_order_relaxed);
  int ret = pack_and_send(&m, pbp_pack_Tcp2pReportReq);
  TS_LOG_SENT("Tcp2pReportReq", pbp_Tcp2pReportReq_string, m, ret);
  return ret;
}

extern "C" int ts_send_GetRandomRemoteReq(const char *access_key) {
  if (int r = not_ready()) return r;
  Tcpsession__GetRandomRemoteReq m = TCPSESSION__GET_RANDOM_REMOTE_REQ__INIT;
  m.sequenceid = ts_next_rid();
  m.version = const_cast<char *>(QVTP_VERSION);
  m.access_key = text_or_empty(access_key);
  // These three loads are independent, so the values may stem from different moments if another
  // thread updates them in between.
  m.local_natype = g_local_natype.load(std::memory_order_relaxed);
  m.local_nptype = g_local_nptype.load(std::memory_order_relaxed);
  m.local_upnp = g_local_upnp.load(std::memory_order_relaxed);
  // The clamp in session_count matters here: a count of -1 cast directly would be sent as
  // 4294967295.
  m.peercnt = (uint32_t)session_count();
  int ret = pack_and_send(&m, pbp_pack_GetRandomRemoteReq);
  TS_LOG_SENT("GetRandomRemoteReq", pbp_GetRandomRemoteReq_string, m, ret);
  return ret;
}

// The LAN exchange goes whatever the state: its answer decides only whether
// the peers share a network.
extern "C" int ts_send_GetLanInfoReq(const tunswap_t *ts, Tcpsession__LanIpv4Addr **v4, int n4,
                                     Tcpsession__LanIpv6Addr **v6, int n6) {
  // There is no connection check here, so the result in any state is whatever packing and
  // ts_send_frame return.
  if (!ts || bad_list(v4, n4) || bad_list(v6, n6)) return TP_ERR_PARAM;
  Tcpsession__QVGetLanInfoReq m = TCPSESSION__QVGET_LAN_INFO_REQ__INIT;
  m.sequenceid = ts_next_rid();
  m.caller = text_or_empty(ts->caller);
  m.callee = text_or_empty(ts->callee);
  m.n_v4addrs = (size_t)n4;
  // The caller's pointer arrays are used directly, without the copy made for port lists, and must
  // stay valid until the call returns. With a count of 0 the pointer is dropped, whatever the
  // caller passed.
  m.v4addrs = n4 > 0 ? v4 : nullptr;
  m.n_v6addrs = (size_t)n6;
  m.v6addrs = n6 > 0 ? v6 : nullptr;
  m.aeskey = key_of(ts);
  m.kcpconv = ts->kcp_conv;
  m.conveigen = ts->conv_eigen;
  m.access_token = text_or_empty(ts->access_token);
  m.kcpwnd = ts->kcp_wnd;
  m.authinfo = new_auth_info(ts, 0);
  int ret = pack_and_send(&m, pbp_pack_GetLanInfoReq);
  TS_LOG_SENT("GetLanInfoReq", pbp_QVGetLanInfoReq_string, m, ret);
  free(m.authinfo);
  return ret;
}

extern "C" int ts_send_GetLanInfoResp(uint64_t rid, const tunswap_t *ts, int errcode, Tcpsession__LanIpv4Addr **v4,
                                      int n4, Tcpsession__LanIpv6Addr **v6, int n6) {
  if (!ts || bad_list(v4, n4) || bad_list(v6, n6)) return TP_ERR_PARAM;
  Tcpsession__QVGetLanInfoResp m = TCPSESSION__QVGET_LAN_INFO_RESP__INIT;
  // As in the other answers, the id is the request's own, and the key and the token go only in
  // authinfo.
  m.sequenceid = rid;
  m.caller = text_or_empty(ts->caller);
  m.callee = text_or_empty(ts->callee);
  m.n_v4addrs = (size_t)n4;
  m.v4addrs = n4 > 0 ? v4 : nullptr;
  m.n_v6addrs = (size_t)n6;
  m.v6addrs = n6 > 0 ? v6 : nullptr;
  m.errcode = errcode;
  m.kcpconv = ts->kcp_conv;
  m.conveigen = ts->conv_eigen;
  m.kcpwnd = ts->kcp_wnd;
  m.authinfo = new_auth_info(ts, 0);
  int ret = pack_and_send(&m, pbp_pack_GetLanInfoResp);
  TS_LOG_SENT("GetLanInfoResp", pbp_QVGetLanInfoResp_string, m, ret);
  free(m.authinfo);
  return ret;
}
