// The packers: header and body of every framed command, the bare bodies of
// the report payloads, and the refusals (nothing to send, too large, null).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "golden.h"
#include "pbp.h"
#include "pbp_support.h"

namespace {

using namespace pbp_test;

using packer = int (*)(const ProtobufCMessage *, uint8_t **, int *);

// Gives each packer the one signature the table needs. The lambda captures nothing, so it converts
// to a plain function pointer, and the cast relies on the ProtobufCMessage base being the first
// member of each generated struct. The cast also hides a wrong message type from the compiler.
#define PACKER(fn, type) [](const ProtobufCMessage *m, uint8_t **o, int *l) { return fn((const type *)m, o, l); }

struct packer_row {
  const char *fn;
  // Key for golden::full(), in the spelling of the schema, which can differ from fn: GetTsReq
  // packs a GetTSReq.
  const char *message;
  int cmd;  // 0: a report payload, without header
  packer pack;
};

// Seventeen framed commands, then six report payloads with cmd 0. A new packer needs a row here
// and a new count in the first test.
const packer_row k_packers[] = {
    {"RemoteCtlReq", "RemoteCtlReq", 9, PACKER(pbp_pack_RemoteCtlReq, Tcpsession__RemoteCtlReq)},
    {"HeartbeatReq", "HeartbeatReq", 13, PACKER(pbp_pack_HeartbeatReq, Tcpsession__HeartbeatReq)},
    {"MakeCallReq", "MakeCallReq", 11, PACKER(pbp_pack_MakeCallReq, Tcpsession__MakeCallReq)},
    {"MakeCallResp", "MakeCallResp", 12, PACKER(pbp_pack_MakeCallResp, Tcpsession__MakeCallResp)},
    {"GetTsReq", "GetTSReq", 29, PACKER(pbp_pack_GetTsReq, Tcpsession__GetTSReq)},
    {"GetTsResp", "GetTSResp", 30, PACKER(pbp_pack_GetTsResp, Tcpsession__GetTSResp)},
    {"ReportReq", "ReportReq", 41, PACKER(pbp_pack_ReportReq, Tcpsession__ReportReq)},
    {"Tcp2pMakeCallReq", "Tcp2pMakeCallReq", 45, PACKER(pbp_pack_Tcp2pMakeCallReq, Tcpsession__Tcp2pMakeCallReq)},
    {"Tcp2pMakeCallResp", "Tcp2pMakeCallResp", 46,
     PACKER(pbp_pack_Tcp2pMakeCallResp, Tcpsession__Tcp2pMakeCallResp)},
    {"Tcp2pReportReq", "Tcp2pReportReq", 47, PACKER(pbp_pack_Tcp2pReportReq, Tcpsession__Tcp2pReportReq)},
    {"GetRandomRemoteReq", "GetRandomRemoteReq", 67,
     PACKER(pbp_pack_GetRandomRemoteReq, Tcpsession__GetRandomRemoteReq)},
    {"GetLanInfoReq", "QVGetLanInfoReq", 89, PACKER(pbp_pack_GetLanInfoReq, Tcpsession__QVGetLanInfoReq)},
    {"GetLanInfoResp", "QVGetLanInfoResp", 90, PACKER(pbp_pack_GetLanInfoResp, Tcpsession__QVGetLanInfoResp)},
    {"SetPeerVariable", "SetPeerVariable", 103, PACKER(pbp_pack_SetPeerVariable, Tcpsession__SetPeerVariable)},
    {"SvbChannelEvent", "SvbChannelEvent", 105, PACKER(pbp_pack_SvbChannelEvent, Tcpsession__SvbChannelEvent)},
    {"LanCheckingReq", "LanCheckingReq", 151, PACKER(pbp_pack_LanCheckingReq, Tcpsession__LanCheckingReq)},
    {"LanCheckingResp", "LanCheckingResp", 152, PACKER(pbp_pack_LanCheckingResp, Tcpsession__LanCheckingResp)},
    {"OnTunnelConnect", "OnConnect", 0, PACKER(pbp_pack_OnTunnelConnect, Tcpsession__OnConnect)},
    {"OnTunnelState", "OnTunnel", 0, PACKER(pbp_pack_OnTunnelState, Tcpsession__OnTunnel)},
    {"OnTunnelDestroy", "OnDestroy", 0, PACKER(pbp_pack_OnTunnelDestroy, Tcpsession__OnDestroy)},
    {"OnTunnelTraffic", "OnTunnelTraffic", 0, PACKER(pbp_pack_OnTunnelTraffic, Tcpsession__OnTunnelTraffic)},
    {"OnServiceMap", "OnServiceMap", 0, PACKER(pbp_pack_OnServiceMap, Tcpsession__OnServiceMap)},
    {"OnServiceFwd", "OnServiceFwd", 0, PACKER(pbp_pack_OnServiceFwd, Tcpsession__OnServiceFwd)},
};

// Runs a packer and takes over its buffer.
struct result {
  int rc;
  bytes out;
  bool out_null;
};
// Seeds out with a non-null pointer and len with -1, so a packer that fails without resetting them
// is noticed.
result run(packer p, const ProtobufCMessage *m) {
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  int len = -1;
  // Braced initializers are evaluated left to right, so out_null sees the pointer as the packer
  // left it.
  result r{p(m, &out, &len), {}, out == nullptr};
  if (out && r.rc == 0) r.out.assign(out, out + len);
  // On success the caller owns a malloc buffer. On failure there is nothing to free, and out may
  // still hold the seed value.
  if (r.rc == 0) std::free(out);
  if (r.rc != 0) {
    EXPECT_EQ(len, 0);
  }
  return r;
}

TEST(PbpPack, EveryPackerGivesHeaderAndKnownBody) {
  ASSERT_EQ(sizeof k_packers / sizeof k_packers[0], 23u);
  for (const auto &p : k_packers) {
    SCOPED_TRACE(p.fn);
    const auto &g = golden::full(p.message);
    result r = run(p.pack, g.make());
    ASSERT_EQ(r.rc, 0);
    // Both sides go through hex so that a mismatch prints readable bytes.
    EXPECT_EQ(hex(r.out), hex(p.cmd ? frame(p.cmd, g.body, PBP_VERSION) : g.body));
    // Refusals: a null message or output, and a message of another type.
    EXPECT_EQ(run(p.pack, nullptr).rc, -1);
    uint8_t *out = nullptr;
    EXPECT_EQ(p.pack(g.make(), nullptr, nullptr), -1);
    EXPECT_EQ(p.pack(g.make(), &out, nullptr), -1);
    EXPECT_EQ(out, nullptr);
    // The foreign message has to differ in type from the row's own. Since PACKER casts the type
    // away, the packer itself must refuse it at run time.
    const ProtobufCMessage *other = golden::full(std::string(p.message) == "ReportResp" ? "OnDestroy" : "ReportResp")
                                        .make();
    result wrong = run(p.pack, other);
    EXPECT_EQ(wrong.rc, -1);
    EXPECT_TRUE(wrong.out_null);
  }
}

// 04000000 is the little-endian length 4, counting version, command and the two body bytes. Then
// come version 04, command 0D (13), and the body: key 08 (field 1, varint) with value 01.
TEST(PbpPack, HeartbeatFrameExactly) {
  Tcpsession__HeartbeatReq hb = TCPSESSION__HEARTBEAT_REQ__INIT;
  hb.sequenceid = 1;
  uint8_t *out = nullptr;
  int len = 0;
  ASSERT_EQ(pbp_pack_HeartbeatReq(&hb, &out, &len), 0);
  EXPECT_EQ(hex(bytes(out, out + len)), "04000000040D0801");
  std::free(out);
}

// A length over 255 spills into the second byte, which a one-digit length such as the heartbeat's
// can't show. The body is 405 bytes, so the length field holds 407 (0x197, sent as 97 01 00 00)
// and the whole frame is 411 bytes.
TEST(PbpPack, LengthAbove255IsLittleEndian) {
  std::string sdp(400, 'c');
  Tcpsession__MakeCallReq mc = TCPSESSION__MAKE_CALL_REQ__INIT;
  mc.sequenceid = 3;
  // The message only borrows the text, so sdp must outlive the pack call.
  mc.callersdp = sdp.data();
  uint8_t *out = nullptr;
  int len = 0;
  ASSERT_EQ(pbp_pack_MakeCallReq(&mc, &out, &len), 0);
  // Body: 08 03, then 1A, the two-byte varint 400, and the text.
  const uint32_t body = 2 + 1 + 2 + 400;
  ASSERT_EQ(len, (int)body + 6);
  EXPECT_EQ(hex(bytes(out, out + 6)), "970100" "00040B");  // 0x197 = body + 2
  std::free(out);
}

TEST(PbpPack, NothingToSendAndTooLarge) {
  // Every field at its default: an empty body is nothing to send.
  Tcpsession__SetPeerVariable zero = TCPSESSION__SET_PEER_VARIABLE__INIT;
  // Non-null and -1 at the start prove that the refusal itself clears both outputs.
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  int len = -1;
  EXPECT_EQ(pbp_pack_SetPeerVariable(&zero, &out, &len), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0);
  Tcpsession__OnDestroy od = TCPSESSION__ON_DESTROY__INIT;
  EXPECT_EQ(pbp_pack_OnTunnelDestroy(&od, &out, &len), -1);

  // A MakeCallReq whose frame is exactly 8192 bytes goes; one byte more does not.
  struct row {
    size_t sdp;
    int rc;
  };
  // Body = 1 key + 2 length bytes + sdp; frame = body + 6.
  for (const row &r : {row{8192 - 6 - 3, 0}, row{8192 - 6 - 3 + 1, -1}, row{60000, -1}}) {
    SCOPED_TRACE(r.sdp);
    std::string sdp(r.sdp, 's');
    Tcpsession__MakeCallReq mc = TCPSESSION__MAKE_CALL_REQ__INIT;
    mc.callersdp = sdp.data();
    result res = run(PACKER(pbp_pack_MakeCallReq, Tcpsession__MakeCallReq), &mc.base);
    EXPECT_EQ(res.rc, r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(res.out.size(), 8192u);
    }
  }

  // Report batches may fill a 64 KiB frame, and no more.
  for (const row &r : {row{20000, 0}, row{65536 - 6 - 4, 0}, row{65536 - 6 - 4 + 1, -1}}) {
    SCOPED_TRACE(r.sdp);
    std::vector<uint8_t> data(r.sdp, 0xAB);
    Tcpsession__ReportReq rr = TCPSESSION__REPORT_REQ__INIT;
    rr.data.data = data.data();
    rr.data.len = data.size();
    result res = run(PACKER(pbp_pack_ReportReq, Tcpsession__ReportReq), &rr.base);
    EXPECT_EQ(res.rc, r.rc);
  }
}

}  // namespace
