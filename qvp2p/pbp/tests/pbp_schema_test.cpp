// The schema against known-answer bodies written from the wire rules
// (golden.h, made by gen_golden.py without protobuf-c).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "golden.h"
#include "pbp.h"
#include "pbp_support.h"

namespace {

using pbp_test::hex;

std::vector<uint8_t> pack(const ProtobufCMessage *m) { return pbp_test::packed(m); }

// Checks both directions separately: packing against the known bytes, and unpacking those same
// bytes rather than our own output. A mistake made alike in writing and reading therefore can't
// cancel itself out.
TEST(PbpSchema, EveryRowPacksToItsKnownBodyAndReadsBack) {
  for (const auto &r : golden::rows()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(hex(pack(r.make())), hex(r.body));
    ProtobufCMessage *m = protobuf_c_message_unpack(r.desc, nullptr, r.body.size(), r.body.data());
    // Must be an ASSERT, since r.check() reads the message.
    ASSERT_NE(m, nullptr);
    r.check(m);
    protobuf_c_message_free_unpacked(m, nullptr);
  }
}

TEST(PbpSchema, EveryMessageHasAFullRow) {
  const char *messages[] = {
      "RemoteCtlReq", "RemoteCtlResp", "HeartbeatReq", "HeartbeatResp", "SwapAuthInfo", "TurnSrvInfo",
      "MakeCallReq", "MakeCallResp", "GetTSReq", "GetTSResp", "HostPortInfo", "Tcp2pMakeCallReq",
      "Tcp2pMakeCallResp", "LanIpv4Addr", "LanIpv6Addr", "QVGetLanInfoReq", "QVGetLanInfoResp", "LanCheckingReq",
      "LanCheckingResp", "Tcp2pReportReq", "Tcp2pReportResp", "GetRandomRemoteReq", "GetRandomRemoteResp",
      "ReportReq", "ReportResp", "qvpReportData", "OnConnect", "OnTunnel", "OnDestroy", "OnServiceMap",
      "OnServiceFwd", "TrafficData", "OnTunnelTraffic", "SetPeerVariable", "GetPeerVariable", "SvbChannelEvent"};
  ASSERT_EQ(sizeof messages / sizeof messages[0], 36u);
  for (const char *m : messages) {
    SCOPED_TRACE(m);
    const auto &r = golden::full(m);
    EXPECT_EQ(std::string(r.message), m);
    EXPECT_EQ(std::string(r.desc->name), std::string("tcpsession.") + m);  // the .proto name
    EXPECT_EQ(std::string(r.desc->package_name), "tcpsession");
    // Two bytes hold no more than one key with a one-byte value, too little for a row meant to be
    // full.
    EXPECT_GT(r.body.size(), 2u);
  }
}

// A reader must also take the packed form of the repeated error codes: one
// length-delimited field 5 holding the four ten-byte varints.
TEST(PbpSchema, OnConnectErrcodesReadPackedAndUnpacked) {
  // A negative int32 is sign-extended to 64 bits before it is encoded, so it takes ten bytes.
  const std::vector<uint8_t> one = {0x99, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};  // -999
  // 0A 01 70 is field 1 with the text "p". 2A is field 5, length-delimited, and 40 is its length:
  // four values of ten bytes.
  std::vector<uint8_t> packed = {0x0A, 0x01, 0x70, 0x2A, 40};
  std::vector<uint8_t> unpacked = {0x0A, 0x01, 0x70};
  for (int i = 0; i < 4; ++i) {
    packed.insert(packed.end(), one.begin(), one.end());
    // The unpacked form repeats the key 28 (field 5, varint) before each value.
    unpacked.push_back(0x28);
    unpacked.insert(unpacked.end(), one.begin(), one.end());
  }
  for (const auto *body : {&packed, &unpacked}) {
    auto *m = tcpsession__on_connect__unpack(nullptr, body->size(), body->data());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->remotepid, "p");
    ASSERT_EQ(m->n_errcodes, 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(m->errcodes[i], -999);
    tcpsession__on_connect__free_unpacked(m, nullptr);
  }
  // And we write the unpacked form.
  Tcpsession__OnConnect oc = TCPSESSION__ON_CONNECT__INIT;
  int32_t codes[] = {-999, -999, -999, -999};
  oc.remotepid = const_cast<char *>("p");
  oc.n_errcodes = 4;
  oc.errcodes = codes;
  // The remaining fields are at their defaults and stay off the wire, so the hand-built input
  // serves as the expected output too.
  EXPECT_EQ(hex(pack(&oc.base)), hex(unpacked));
}

TEST(PbpSchema, TruncatedOrMistypedBodiesDoNotDecode) {
  const auto &r = golden::full("MakeCallReq");
  // Each cut has to fall inside a field: one that ends on a field boundary leaves a shorter but
  // valid body, which would decode. Keep this in mind for the halfway cut when the golden row
  // changes.
  for (size_t cut : {r.body.size() - 1, r.body.size() / 2, (size_t)1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(protobuf_c_message_unpack(r.desc, nullptr, cut, r.body.data()), nullptr);
  }
  // Field 2 (caller, a string) sent as a varint: a wire type the schema refuses.
  const uint8_t wrong_type[] = {0x10, 0x05};
  EXPECT_EQ(tcpsession__make_call_req__unpack(nullptr, sizeof wrong_type, wrong_type), nullptr);
}

}  // namespace
