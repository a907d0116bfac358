// Fuzz target of the frame reader. The input (after its first byte) is read
// as a stream twice: whole, and cut at a point taken from the first byte and
// fed as a caller does (keep what is left, append the rest). Every decoded
// command has a handler that runs the formatters of its message (report items
// included) and records the call; both ways must give the same calls, result
// and remainder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pbp.h"

namespace {

// One handler invocation, kept as plain values so that calls from the two readings can be compared
// after their messages are freed.
struct call {
  int cmd;
  int version;
  std::vector<uint8_t> body;  // the message packed again
  bool operator==(const call &) const = default;
};

// Points at the list of the reading in progress. It must be set before pbp_unpack_buf runs,
// because the handler appends through it.
std::vector<call> *g_calls;
// Scratch buffer shared by the formatters; each call overwrites the text of the one before.
char g_text[PBP_STRBUF_SIZE];

// Unchecked cast: the caller must pair the command or action with the right message type.
template <typename T>
const T *as(const void *m) {
  return static_cast<const T *>(m);
}

// The item's data bytes are a packed message of their own, and the action string selects its type.
// An unknown action is ignored.
void format_report_item(const Tcpsession__QvpReportData *d) {
  // Building a std::string from a null pointer is undefined, so an item without an action stops
  // here.
  if (!d->action) return;
  const std::string action = d->action;
  // Unpacks the inner bytes, formats the result and frees it. Bytes that don't decode give null
  // and are skipped, which is normal for fuzzed input.
  auto run = [&](const ProtobufCMessageDescriptor *desc, auto fmt) {
    ProtobufCMessage *m = protobuf_c_message_unpack(desc, nullptr, d->data.len, d->data.data);
    if (!m) return;
    fmt(m);
    protobuf_c_message_free_unpacked(m, nullptr);
  };
  if (action == "onConnect")
    run(&tcpsession__on_connect__descriptor,
        [](const void *m) { pbp_OnConnect_string(as<Tcpsession__OnConnect>(m), g_text); });
  else if (action == "onTunnelState")
    run(&tcpsession__on_tunnel__descriptor,
        [](const void *m) { pbp_OnTunnel_string(as<Tcpsession__OnTunnel>(m), g_text); });
  else if (action == "onTunnelTraffic")
    run(&tcpsession__on_tunnel_traffic__descriptor,
        [](const void *m) { pbp_OnTunnelTraffic_string(as<Tcpsession__OnTunnelTraffic>(m), g_text); });
  else if (action == "onDestroy")
    run(&tcpsession__on_destroy__descriptor,
        [](const void *m) { pbp_OnDestroy_string(as<Tcpsession__OnDestroy>(m), g_text); });
  else if (action == "onServiceMap")
    run(&tcpsession__on_service_map__descriptor,
        [](const void *m) { pbp_OnServiceMap_string(as<Tcpsession__OnServiceMap>(m), g_text); });
  else if (action == "onServiceFwd")
    run(&tcpsession__on_service_fwd__descriptor,
        [](const void *m) { pbp_OnServiceFwd_string(as<Tcpsession__OnServiceFwd>(m), g_text); });
}

// The casts rely on the reader having decoded each command with the matching descriptor of its
// command table. Nested messages such as tsinfo are passed on without a null check, so the
// formatters also meet absent ones.
void format(int cmd, const void *m) {
  switch (cmd) {
    case QV_MAKECALL_REQ: {
      auto *x = as<Tcpsession__MakeCallReq>(m);
      pbp_MakeCallReq_string(x, g_text);
      pbp_TsInfo_string(x->tsinfo, g_text);
      pbp_SwapAuthInfo_string(x->authinfo, g_text);
      break;
    }
    case QV_MAKECALL_RESP:
      pbp_MakeCallResp_string(as<Tcpsession__MakeCallResp>(m), g_text);
      pbp_SwapAuthInfo_string(as<Tcpsession__MakeCallResp>(m)->authinfo, g_text);
      break;
    case QV_GETTS_REQ:
      pbp_GetTsReq_string(as<Tcpsession__GetTSReq>(m), g_text);
      pbp_TsInfo_string(as<Tcpsession__GetTSReq>(m)->tsinfo, g_text);
      break;
    case QV_GETTS_RESP:
      pbp_GetTsResp_string(as<Tcpsession__GetTSResp>(m), g_text);
      pbp_TsInfo_string(as<Tcpsession__GetTSResp>(m)->tsinfo, g_text);
      break;
    case QV_REPORT_REQ: {
      auto *x = as<Tcpsession__ReportReq>(m);
      pbp_ReportReq_string(x, g_text);
      // Report items are opaque bytes to the reader, so their contents are decoded and formatted
      // only here.
      for (size_t i = 0; i < x->n_rptdatas; ++i) format_report_item(x->rptdatas[i]);
      break;
    }
    case QV_REPORT_RESP: pbp_ReportResp_string(as<Tcpsession__ReportResp>(m), g_text); break;
    case QV_TCP2P_MAKECALL_REQ: pbp_Tcp2pMakeCallReq_string(as<Tcpsession__Tcp2pMakeCallReq>(m), g_text); break;
    case QV_TCP2P_MAKECALL_RESP: pbp_Tcp2pMakeCallResp_string(as<Tcpsession__Tcp2pMakeCallResp>(m), g_text); break;
    case QV_TCP2P_REPORT_REQ: pbp_Tcp2pReportReq_string(as<Tcpsession__Tcp2pReportReq>(m), g_text); break;
    case QV_TCP2P_REPORT_RESP: pbp_Tcp2pReportResp_string(as<Tcpsession__Tcp2pReportResp>(m), g_text); break;
    case QV_GET_RANDOM_REMOTE_REQ:
      pbp_GetRandomRemoteReq_string(as<Tcpsession__GetRandomRemoteReq>(m), g_text);
      break;
    case QV_GET_RANDOM_REMOTE_RESP:
      pbp_GetRandomRemoteResp_string(as<Tcpsession__GetRandomRemoteResp>(m), g_text);
      break;
    case QV_GET_LAN_INFO_REQ: pbp_QVGetLanInfoReq_string(as<Tcpsession__QVGetLanInfoReq>(m), g_text); break;
    case QV_GET_LAN_INFO_RESP: pbp_QVGetLanInfoResp_string(as<Tcpsession__QVGetLanInfoResp>(m), g_text); break;
    case QV_SET_PEER_VARIABLE: pbp_SetPeerVariable_string(as<Tcpsession__SetPeerVariable>(m), g_text); break;
    case QV_GET_PEER_VARIABLE: pbp_GetPeerVariable_string(as<Tcpsession__GetPeerVariable>(m), g_text); break;
    case QV_LANCHECKING_REQ: pbp_LanCheckingReq_string(as<Tcpsession__LanCheckingReq>(m), g_text); break;
    case QV_LANCHECKING_RESP: pbp_LanCheckingResp_string(as<Tcpsession__LanCheckingResp>(m), g_text); break;
    default: break;  // 10, 14 and 105 have no formatter
  }
  // The text and its terminator must fit in the buffer; abort makes the fuzzer record the input.
  if (std::strlen(g_text) >= PBP_STRBUF_SIZE) std::abort();
}

// The command number arrives through user_data, since the callback has no parameter for it. The
// reader frees msg as soon as this returns, so the record keeps a packed copy and no pointer into
// the message.
void handler(void *, void *msg, void *user_data, int version) {
  const int cmd = (int)(intptr_t)user_data;
  auto *m = static_cast<const ProtobufCMessage *>(msg);
  // The vector is sized first because protobuf_c_message_pack writes that many bytes without
  // checking the room.
  call c{cmd, version, std::vector<uint8_t>(protobuf_c_message_get_packed_size(m))};
  protobuf_c_message_pack(m, c.body.data());
  format(cmd, msg);
  g_calls->push_back(std::move(c));
}

// What one way of reading produced. left counts the unread bytes up to the end of the whole
// stream, so that both ways measure from the same end.
struct outcome {
  std::vector<call> calls;
  int result = 0;
  int left = 0;
  bool operator==(const outcome &) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The handler table is global and outlives a single input, so a static initialiser fills it once
  // per process. Registering each number below PBP_CMD_MAX also covers commands that the reader
  // doesn't decode.
  static bool registered = [] {
    for (int cmd = 0; cmd < PBP_CMD_MAX; ++cmd) pbp_register_cmdhnd(cmd, handler, (void *)(intptr_t)cmd);
    return true;
  }();
  (void)registered;
  // The first byte is needed to choose the cut. The upper limit still leaves room for several
  // frames or one of nearly full length.
  if (size < 1 || size > (size_t)PBP_LEN_MAX * 2) return 0;
  const size_t n = size - 1;
  const std::vector<uint8_t> stream(data + 1, data + size);
  // Falls in 0..n, both ends included, so one part may be empty. A first byte of 3 with n = 100
  // gives 771 % 101 = 64. The factor 257 lets a single byte reach cuts far beyond 255.
  const size_t cut = n ? (size_t)data[0] * 257 % (n + 1) : 0;

  outcome whole, split;
  g_calls = &whole.calls;
  whole.result = pbp_unpack_buf(nullptr, stream.data(), (int)n, &whole.left);

  g_calls = &split.calls;
  std::vector<uint8_t> pending(stream.begin(), stream.begin() + (long)cut);
  split.result = pbp_unpack_buf(nullptr, pending.data(), (int)pending.size(), &split.left);
  // Take two 10-byte frames cut at 14: the first read uses 10 and leaves 4, the tail plus the
  // other 6 bytes form the second frame, and the next read leaves 0.
  if (split.result == 0) {
    // Keep the unread tail, append the rest, read again.
    pending.erase(pending.begin(), pending.end() - split.left);
    pending.insert(pending.end(), stream.begin() + (long)cut, stream.end());
    // Overwrites result and left, while the calls are added to those of the first part, giving
    // totals that match one whole reading.
    split.result = pbp_unpack_buf(nullptr, pending.data(), (int)pending.size(), &split.left);
  } else {
    // A broken stream ends there; the bytes after the cut were never read.
    split.left += (int)(n - cut);
  }
  // The lists are locals, so the global pointer must not outlive this function.
  g_calls = nullptr;
  if (!(whole == split)) std::abort();
  // Checked apart from the comparison, because both readings could agree on the same wrong
  // remainder.
  if (whole.left < 0 || (size_t)whole.left > n) std::abort();
  return 0;
}
