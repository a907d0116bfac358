// The packers: one framed packer per command the system sends, and the report
// payload packers whose bodies become report items. See pbp.h.
#include <cstdint>
#include <cstdlib>

#include "pbp.h"
#include "tp_log.h"

namespace {

// Turns protobuf-c messages into malloc'd buffers: a complete frame with its header, or a bare
// body for a report item. The two macros further down generate one C function per message type;
// the framed ones go through pack_framed, the payload ones straight to pack_message, which does
// all the work. It clears the outputs, checks and measures the message, allocates once, then
// packs. The outputs are set only after packing has succeeded, so a failure never hands out a
// partly filled buffer. The calls share no state.
void clear_out(uint8_t **out, int *len) {
  if (out) *out = nullptr;
  if (len) *len = 0;
}

// Computes, refuses, allocates and packs; header_room is CMDHEAD_SIZE for a
// framed message and 0 for a report payload. Results: 0, -1 nothing to send
// or too large, -2 memory short, -3 size mismatch.
int pack_message(const ProtobufCMessage *msg, const ProtobufCMessageDescriptor *desc, int cmd, const char *name,
                 int header_room, uint64_t max_total, uint8_t **out, int *len) {
  // Runs before the checks so that each failure exit below leaves null and 0. For the same reason
  // clear_out tests each pointer on its own: one of them may be the null argument.
  clear_out(out, len);
  if (!msg || !out || !len) {
    TPLOG(LOGLEV_DEBUG, "Error:%s: null argument", name);
    return -1;
  }
  // Must come before protobuf-c touches the message, because the library walks the fields through
  // this descriptor. A zeroed struct that was never initialised has a null descriptor and is
  // refused here.
  if (msg->descriptor != desc) {
    TPLOG(LOGLEV_DEBUG, "Error:%s: not a message of this type", name);
    return -1;
  }
  const size_t rlen = protobuf_c_message_get_packed_size(msg);
  // For a payload the total would otherwise be 0, and malloc(0) may return null, which would be
  // reported as -2, memory short.
  if (rlen == 0) {
    TPLOG(LOGLEV_DEBUG, "Error:rlen <= 0 is true");
    return -1;
  }
  // max_total counts the header. A report body of 65530 bytes gives 65536, exactly PBP_LEN_MAX +
  // 4, and its length field is 65530 + 2 = 65532, the largest allowed.
  const uint64_t total = (uint64_t)rlen + (uint64_t)header_room;
  if (total > max_total) {
    TPLOG(LOGLEV_DEBUG, "Error:frame %d above %d", total > INT32_MAX ? INT32_MAX : (int)total, (int)max_total);
    return -1;
  }
  auto *rbuf = static_cast<uint8_t *>(std::malloc((size_t)total));
  if (!rbuf) {
    TPLOG(LOGLEV_DEBUG, "Error:rbuf is nil");
    return -2;
  }
  // The result needs no test: the buffer has room for the header, and the limit above keeps rlen
  // at or below PBP_LEN_MAX - 2.
  if (header_room) pbp_pack_header(cmd, PBP_VERSION, (int)rlen, rbuf, header_room);
  // The buffer was sized by the earlier measuring pass, so the message must not change between the
  // two calls.
  if (protobuf_c_message_pack(msg, rbuf + header_room) != rlen) {
    TPLOG(LOGLEV_DEBUG, "Error:%s: packed size differs from %d", name, (int)rlen);
    std::free(rbuf);
    return -3;
  }
  *out = rbuf;
  *len = (int)total;
  TPLOG(LOGLEV_DEBUG, "pack: %s, %d, pkt.len=%d", name, cmd, (int)total);
  return 0;
}

// max_frame includes the six header bytes: PBP_FRAME_MAX of 8192 leaves 8186 for the body.
int pack_framed(const ProtobufCMessage *msg, const ProtobufCMessageDescriptor *desc, int cmd, const char *name,
                uint64_t max_frame, uint8_t **out, int *len) {
  // Framed packers report every failure as -1.
  return pack_message(msg, desc, cmd, name, CMDHEAD_SIZE, max_frame, out, len) == 0 ? 0 : -1;
}

}  // namespace

// Frames must complete in a buffered handle's 8 KiB input buffer; report
// batches go to a server with buffers of its own and may fill a 64 KiB frame.
#define PBP_FRAMED(fn, type, desc, cmd, name, max)                     \
  extern "C" int fn(const type *msg, uint8_t **out, int *len) {        \
    return pack_framed(msg ? &msg->base : nullptr, &desc, cmd, name, max, out, len); \
  }

// Unlike the framed packers, these pass -2 and -3 on to the caller. Command 0 appears only in the
// log line, since no header is written.
#define PBP_PAYLOAD(fn, type, desc, name)                              \
  extern "C" int fn(const type *msg, uint8_t **out, int *len) {        \
    return pack_message(msg ? &msg->base : nullptr, &desc, 0, name, 0, PBP_LEN_MAX, out, len); \
  }

// Struct, descriptor and command must belong together. A wrong descriptor makes the packer refuse
// its own messages, but a wrong command still packs and gives the receiver a body under another
// message's number.
PBP_FRAMED(pbp_pack_RemoteCtlReq, Tcpsession__RemoteCtlReq, tcpsession__remote_ctl_req__descriptor,
           QV_REMOTECTL_REQ, "remote_ctl_req", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_HeartbeatReq, Tcpsession__HeartbeatReq, tcpsession__heartbeat_req__descriptor,
           QV_HEARTBEAT_REQ, "heartbeat_req", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_MakeCallReq, Tcpsession__MakeCallReq, tcpsession__make_call_req__descriptor,
           QV_MAKECALL_REQ, "make_call_req", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_MakeCallResp, Tcpsession__MakeCallResp, tcpsession__make_call_resp__descriptor,
           QV_MAKECALL_RESP, "make_call_resp", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_GetTsReq, Tcpsession__GetTSReq, tcpsession__get_tsreq__descriptor,
           QV_GETTS_REQ, "get_tsreq", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_GetTsResp, Tcpsession__GetTSResp, tcpsession__get_tsresp__descriptor,
           QV_GETTS_RESP, "get_tsresp", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_ReportReq, Tcpsession__ReportReq, tcpsession__report_req__descriptor,
           QV_REPORT_REQ, "report_req", (uint64_t)PBP_LEN_MAX + 4)
PBP_FRAMED(pbp_pack_Tcp2pMakeCallReq, Tcpsession__Tcp2pMakeCallReq, tcpsession__tcp2p_make_call_req__descriptor,
           QV_TCP2P_MAKECALL_REQ, "tcp2p_make_call_req", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_Tcp2pMakeCallResp, Tcpsession__Tcp2pMakeCallResp, tcpsession__tcp2p_make_call_resp__descriptor,
           QV_TCP2P_MAKECALL_RESP, "tcp2p_make_call_resp", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_Tcp2pReportReq, Tcpsession__Tcp2pReportReq, tcpsession__tcp2p_report_req__descriptor,
           QV_TCP2P_REPORT_REQ, "tcp2p_report_req", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_GetRandomRemoteReq, Tcpsession__GetRandomRemoteReq, tcpsession__get_random_remote_req__descriptor,
           QV_GET_RANDOM_REMOTE_REQ, "get_random_remote_req", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_GetLanInfoReq, Tcpsession__QVGetLanInfoReq, tcpsession__qvget_lan_info_req__descriptor,
           QV_GET_LAN_INFO_REQ, "qvget_lan_info_req", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_GetLanInfoResp, Tcpsession__QVGetLanInfoResp, tcpsession__qvget_lan_info_resp__descriptor,
           QV_GET_LAN_INFO_RESP, "qvget_lan_info_resp", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_SetPeerVariable, Tcpsession__SetPeerVariable, tcpsession__set_peer_variable__descriptor,
           QV_SET_PEER_VARIABLE, "set_peer_variable", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_SvbChannelEvent, Tcpsession__SvbChannelEvent, tcpsession__svb_channel_event__descriptor,
           QV_SVB_CHANNEL_EVENT, "svb_channel_event", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_LanCheckingReq, Tcpsession__LanCheckingReq, tcpsession__lan_checking_req__descriptor,
           QV_LANCHECKING_REQ, "lan_checking_req", PBP_FRAME_MAX)
PBP_FRAMED(pbp_pack_LanCheckingResp, Tcpsession__LanCheckingResp, tcpsession__lan_checking_resp__descriptor,
           QV_LANCHECKING_RESP, "lan_checking_resp", PBP_FRAME_MAX)

PBP_PAYLOAD(pbp_pack_OnTunnelConnect, Tcpsession__OnConnect, tcpsession__on_connect__descriptor, "on_connect")
PBP_PAYLOAD(pbp_pack_OnTunnelState, Tcpsession__OnTunnel, tcpsession__on_tunnel__descriptor, "on_tunnel")
PBP_PAYLOAD(pbp_pack_OnTunnelDestroy, Tcpsession__OnDestroy, tcpsession__on_destroy__descriptor, "on_destroy")
PBP_PAYLOAD(pbp_pack_OnTunnelTraffic, Tcpsession__OnTunnelTraffic, tcpsession__on_tunnel_traffic__descriptor,
            "on_tunnel_traffic")
PBP_PAYLOAD(pbp_pack_OnServiceMap, Tcpsession__OnServiceMap, tcpsession__on_service_map__descriptor,
            "on_service_map")
PBP_PAYLOAD(pbp_pack_OnServiceFwd, Tcpsession__OnServiceFwd, tcpsession__on_service_fwd__descriptor,
            "on_service_fwd")
