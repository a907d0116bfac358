// The frame reader: splitting a byte stream into frames, dispatching through
// the handler table, and stopping at length fields that describe no frame.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "golden.h"
#include "pbp.h"
#include "pbp_support.h"

namespace {

using namespace pbp_test;

// The commands the reader decodes, with their message.
const std::map<int, const char *> k_decoded = {
    {QV_REMOTECTL_RESP, "RemoteCtlResp"},        {QV_MAKECALL_REQ, "MakeCallReq"},
    {QV_MAKECALL_RESP, "MakeCallResp"},          {QV_HEARTBEAT_RESP, "HeartbeatResp"},
    {QV_GETTS_REQ, "GetTSReq"},                  {QV_GETTS_RESP, "GetTSResp"},
    {QV_REPORT_REQ, "ReportReq"},                {QV_REPORT_RESP, "ReportResp"},
    {QV_TCP2P_MAKECALL_REQ, "Tcp2pMakeCallReq"}, {QV_TCP2P_MAKECALL_RESP, "Tcp2pMakeCallResp"},
    {QV_TCP2P_REPORT_REQ, "Tcp2pReportReq"},     {QV_TCP2P_REPORT_RESP, "Tcp2pReportResp"},
    {QV_GET_RANDOM_REMOTE_REQ, "GetRandomRemoteReq"}, {QV_GET_RANDOM_REMOTE_RESP, "GetRandomRemoteResp"},
    {QV_GET_LAN_INFO_REQ, "QVGetLanInfoReq"},    {QV_GET_LAN_INFO_RESP, "QVGetLanInfoResp"},
    {QV_SET_PEER_VARIABLE, "SetPeerVariable"},   {QV_GET_PEER_VARIABLE, "GetPeerVariable"},
    {QV_SVB_CHANNEL_EVENT, "SvbChannelEvent"},   {QV_LANCHECKING_REQ, "LanCheckingReq"},
    {QV_LANCHECKING_RESP, "LanCheckingResp"},
};

// Gives each test an empty handler table with one recorder registered in it. Tests build a byte
// stream with frame and cat, feed it to pbp_unpack_buf and compare the calls in rec with the ones
// rec.expect describes. The table is process-wide, so it is cleared again at the end; entries left
// behind would refer to a recorder that is gone with its fixture.
class PbpFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_table();
    rec.register_all();
  }
  void TearDown() override { clear_table(); }
  recorder rec;
  // The reader only hands conn on to the handlers, so the address of an int is enough to recognise
  // it in the recorded calls.
  int conn_ = 0;
  void *conn = &conn_;
};

// 0x08 and 0x10 are the tags of varint fields 1 and 2, and 0x1E is 30. With the header the frame
// has 10 bytes and a length field of 6.
const bytes hb_body = {0x08, 0x01, 0x10, 0x1E};  // HeartbeatResp {sequenceID 1, nxt 30}
// The error code is zigzag encoded: 0x0E is 14, which stands for 7.
const bytes rc_body = {0x08, 0x02, 0x10, 0x0E};  // RemoteCtlResp {sequenceID 2, errcode 7}

TEST_F(PbpFrame, ReaderTable) {
  const bytes hb = frame(QV_HEARTBEAT_RESP, hb_body);
  const bytes rc = frame(QV_REMOTECTL_RESP, rc_body);
  struct row {
    const char *what;
    bytes input;
    std::vector<call> want;
    int result;
    int left;
  };
  // hb and rc are 10 bytes each. In the third row 8 bytes of rc arrive, the header and two of its
  // four body bytes, so 8 are left. In the last row 65532 is the largest valid length, so the
  // reader waits and leaves all 6 + 100 bytes. Skipped frames leave nothing behind, since they are
  // consumed like dispatched ones.
  std::vector<row> rows = {
      {"no byte", {}, {}, 0, 0},
      {"five bytes of a header", bytes(hb.begin(), hb.begin() + 5), {}, 0, 5},
      {"a frame and a header with part of its body", cat({hb, bytes(rc.begin(), rc.begin() + 8)}),
       {rec.expect(14, "HeartbeatResp", hb_body, conn)}, 0, 8},
      {"two frames and three bytes", cat({hb, rc, bytes(hb.begin(), hb.begin() + 3)}),
       {rec.expect(14, "HeartbeatResp", hb_body, conn), rec.expect(10, "RemoteCtlResp", rc_body, conn)}, 0, 3},
      {"empty body: every field at its default", frame(QV_REMOTECTL_RESP, {}),
       {rec.expect(10, "RemoteCtlResp", {}, conn)}, 0, 0},
      {"version byte as read", frame(QV_HEARTBEAT_RESP, hb_body, 7),
       {rec.expect(14, "HeartbeatResp", hb_body, conn, 7)}, 0, 0},
      {"13 is not decoded, 200 has no entry", cat({frame(QV_HEARTBEAT_REQ, {0x08, 0x01}), frame(200, {1, 2}), rc}),
       {rec.expect(10, "RemoteCtlResp", rc_body, conn)}, 0, 0},
      {"9 is not decoded either", cat({frame(QV_REMOTECTL_REQ, {0x08, 0x01}), hb}),
       {rec.expect(14, "HeartbeatResp", hb_body, conn)}, 0, 0},
      {"a body that does not decode is skipped", cat({frame(QV_HEARTBEAT_RESP, {0x08}), rc}),
       {rec.expect(10, "RemoteCtlResp", rc_body, conn)}, 0, 0},
      {"length 65532 waits for its body", cat({hb, frame(QV_REPORT_REQ, {}, 4, 65532), bytes(100, 0)}),
       {rec.expect(14, "HeartbeatResp", hb_body, conn)}, 0, 106},
  };
  // Both sides of the valid range: 1 is just below it and 65533 just above, while 0xFFFFFFFF would
  // be -1 if read as signed. Of 30 bytes the first 10 are dispatched and 20 stay, the broken frame
  // and rc, which must not be reached although it is valid.
  for (int64_t broken : {0LL, 1LL, 65533LL, 0x7FFFFFFFLL, 0xFFFFFFFFLL}) {
    rows.push_back({"broken length", cat({hb, frame(QV_HEARTBEAT_RESP, hb_body, 4, broken), rc}),
                    {rec.expect(14, "HeartbeatResp", hb_body, conn)}, PBP_ERR_BROKEN,
                    (int)(hb_body.size() + 6 + rc.size())});
  }
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    SCOPED_TRACE(hex(r.input));
    rec.calls.clear();
    // A value no row expects, so a reader that forgets to set left fails the test.
    int left = -5;
    EXPECT_EQ(pbp_unpack_buf(conn, r.input.data(), (int)r.input.size(), &left), r.result);
    EXPECT_EQ(left, r.left);
    EXPECT_EQ(rec.calls, r.want);
  }
}

TEST_F(PbpFrame, FramesWithoutHandlerAreSkipped) {
  // Drops what SetUp registered. The heartbeat answer is still a decoded command but now has no
  // handler, which differs from the rows above whose commands are not decoded.
  clear_table();
  pbp_register_cmdhnd(QV_REMOTECTL_RESP, recorder::handler, &rec.slots[QV_REMOTECTL_RESP]);
  const bytes in = cat({frame(QV_HEARTBEAT_RESP, hb_body), frame(QV_REMOTECTL_RESP, rc_body)});
  int left = -1;
  EXPECT_EQ(pbp_unpack_buf(conn, in.data(), (int)in.size(), &left), 0);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(rec.calls, std::vector<call>{rec.expect(10, "RemoteCtlResp", rc_body, conn)});
}

TEST_F(PbpFrame, RegistrationOutsideTheTableIsIgnored) {
  clear_table();
  // PBP_CMD_MAX is the first number past the table. 200 and 255 fit the command byte and can
  // arrive in a frame; negative numbers can only come from a caller.
  for (int cmd : {-1, -100, PBP_CMD_MAX, 200, 255}) EXPECT_EQ(pbp_register_cmdhnd(cmd, recorder::handler, &rec), 0);
  const bytes in = cat({frame(QV_HEARTBEAT_RESP, hb_body), frame(255, {}), frame(200, {})});
  int left = -1;
  EXPECT_EQ(pbp_unpack_buf(conn, in.data(), (int)in.size(), &left), 0);
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(rec.calls.empty());
}

// A handler that clears its own command: the next frame of it finds none,
// while the frames of other commands still arrive.
TEST_F(PbpFrame, HandlerChangesTheTableDuringDispatch) {
  // The reader has to look in the table again for each frame. If it worked from a copy made at the
  // start, the second heartbeat would show up as a third call.
  rec.extra = [](recorder &, int cmd, const ProtobufCMessage *) {
    if (cmd == QV_HEARTBEAT_RESP) pbp_register_cmdhnd(QV_HEARTBEAT_RESP, nullptr, nullptr);
  };
  const bytes hb = frame(QV_HEARTBEAT_RESP, hb_body);
  const bytes in = cat({hb, frame(QV_REMOTECTL_RESP, rc_body), hb});
  int left = -1;
  EXPECT_EQ(pbp_unpack_buf(conn, in.data(), (int)in.size(), &left), 0);
  EXPECT_EQ(rec.calls, (std::vector<call>{rec.expect(14, "HeartbeatResp", hb_body, conn),
                                         rec.expect(10, "RemoteCtlResp", rc_body, conn)}));
}

TEST_F(PbpFrame, EveryDecodedCommandReachesItsHandlerWithItsMessage) {
  // Passed as user data: it tells the handler which message to expect and counts the calls.
  struct seen {
    int calls = 0;
    const char *message = nullptr;
  } s;
  for (const auto &[cmd, message] : k_decoded) {
    SCOPED_TRACE(pbp_cmdstring(cmd));
    // Leaves the current command as the only one with a handler, so a frame dispatched under a
    // wrong number is not counted.
    clear_table();
    s = {0, message};
    // The lambda must capture nothing, or it would not convert to the plain function pointer the
    // table stores. Its state therefore travels through ud.
    pbp_register_cmdhnd(
        cmd,
        [](void *, void *msg, void *ud, int) {
          auto *st = static_cast<seen *>(ud);
          ++st->calls;
          // Compared inside the handler because the message is freed as soon as the handler
          // returns.
          golden::full(st->message).check(static_cast<const ProtobufCMessage *>(msg));
        },
        &s);
    const bytes f = frame(cmd, golden::full(message).body);
    int left = -1;
    EXPECT_EQ(pbp_unpack_buf(conn, f.data(), (int)f.size(), &left), 0);
    EXPECT_EQ(left, 0);
    // Without this count a handler that never ran would pass, as its comparison would never be
    // made.
    EXPECT_EQ(s.calls, 1);
  }
  // The 23 named commands less 9 and 13, which the reader does not decode.
  EXPECT_EQ(k_decoded.size(), 21u);
}

// Fed as a caller does (keep what is left, append the next bytes), every cut
// of a stream gives the same handler calls as the stream in one piece.
TEST_F(PbpFrame, SplitAtEveryPointGivesTheSameCalls) {
  const bytes mk = golden::full("MakeCallReq").body;
  // Mixes a long body, an empty one and an unusual version byte, so that cuts fall in headers, in
  // bodies and between frames.
  const bytes stream = cat({frame(QV_MAKECALL_REQ, mk), frame(QV_REMOTECTL_RESP, {}), frame(QV_HEARTBEAT_RESP,
                                                                                            hb_body, 9)});
  int left = -1;
  ASSERT_EQ(pbp_unpack_buf(conn, stream.data(), (int)stream.size(), &left), 0);
  ASSERT_EQ(left, 0);
  const std::vector<call> whole = rec.calls;
  // Guards the loop below, which would prove nothing if both sides were empty.
  ASSERT_EQ(whole.size(), 3u);

  // Includes both ends: at cut 0 the first piece is empty, at the full size the second one is. The
  // reader must then accept a length of 0.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    rec.calls.clear();
    bytes pending;
    for (const auto &[from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, stream.size()}}) {
      pending.insert(pending.end(), stream.begin() + (long)from, stream.begin() + (long)to);
      ASSERT_EQ(pbp_unpack_buf(conn, pending.data(), (int)pending.size(), &left), 0);
      // Drops the consumed bytes and keeps the last left ones. Cut at 3, the first call leaves all
      // 3 and nothing is erased. Keeping a consumed frame would dispatch it twice.
      pending.erase(pending.begin(), pending.end() - left);
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(rec.calls, whole);
  }
}

TEST(PbpHeader, PackAndUnpack) {
  uint8_t buf[CMDHEAD_SIZE] = {};
  // Three refusals, each just outside its limit: a buffer one byte short, a negative body size,
  // and 65531 body bytes where 65530 is the most.
  EXPECT_EQ(pbp_pack_header(QV_HEARTBEAT_REQ, PBP_VERSION, 2, buf, 5), nullptr);
  EXPECT_EQ(pbp_pack_header(QV_HEARTBEAT_REQ, PBP_VERSION, -1, buf, 6), nullptr);
  EXPECT_EQ(pbp_pack_header(QV_HEARTBEAT_REQ, PBP_VERSION, PBP_LEN_MAX - 1, buf, 6), nullptr);
  EXPECT_EQ(pbp_pack_header(QV_HEARTBEAT_REQ, PBP_VERSION, 300, buf, 6), buf + 6);
  // 300 + 2 is 302, or 0x012E, written with the low byte first; then version 4 and command 13.
  EXPECT_EQ(hex(bytes(buf, buf + 6)), "2E010000040D");

  int cmd = -1, ver = -1, bsize = -1;
  EXPECT_EQ(pbp_unpack_header(&cmd, &ver, &bsize, buf, 5), nullptr);
  EXPECT_EQ(pbp_unpack_header(&cmd, &ver, &bsize, buf, 6), buf + 6);
  EXPECT_EQ(cmd, QV_HEARTBEAT_REQ);
  EXPECT_EQ(ver, PBP_VERSION);
  EXPECT_EQ(bsize, 300);
  for (int64_t broken : {0LL, 1LL, 65533LL, 0xFFFFFFFFLL}) {
    // The frame is exactly one header long, so a null result must come from the length field and
    // not from too few bytes.
    const bytes f = frame(1, {}, 4, broken);
    EXPECT_EQ(pbp_unpack_header(&cmd, &ver, &bsize, f.data(), 6), nullptr) << broken;
  }
}

TEST(PbpHeader, ByteOrder) {
  EXPECT_EQ(get_endian(), 1);  // the build machines are little-endian
  uint8_t wire[4];
  uint32_t v = 0x11223344, back = 0;
  lbs_write(wire, &v, 4);
  // The lowest byte, 0x44, comes first on the wire.
  EXPECT_EQ(hex(bytes(wire, wire + 4)), "44332211");
  lbs_read(&back, wire, 4);
  EXPECT_EQ(back, v);
}

TEST(PbpNames, CommandNames) {
  // Uses literal numbers instead of the QV_ constants, so that changing a constant, and with it
  // the wire format, makes the test fail.
  const std::map<int, std::string> names = {
      {9, "QV_REMOTECTL_REQ"},        {10, "QV_REMOTECTL_RESP"},       {11, "QV_MAKECALL_REQ"},
      {12, "QV_MAKECALL_RESP"},       {13, "QV_HEARTBEAT_REQ"},        {14, "QV_HEARTBEAT_RESP"},
      {29, "QV_GETTS_REQ"},           {30, "QV_GETTS_RESP"},           {41, "QV_REPORT_REQ"},
      {42, "QV_REPORT_RESP"},         {45, "QV_TCP2P_MAKECALL_REQ"},   {46, "QV_TCP2P_MAKECALL_RESP"},
      {47, "QV_TCP2P_REPORT_REQ"},    {48, "QV_TCP2P_REPORT_RESP"},    {67, "QV_GET_RANDOM_REMOTE_REQ"},
      {68, "QV_GET_RANDOM_REMOTE_RESP"}, {89, "QV_GET_LAN_INFO_REQ"},  {90, "QV_GET_LAN_INFO_RESP"},
      {103, "QV_SET_PEER_VARIABLE"},  {104, "QV_GET_PEER_VARIABLE"},   {105, "QV_SVB_CHANNEL_EVENT"},
      {151, "QV_LANCHECKING_REQ"},    {152, "QV_LANCHECKING_RESP"},
  };
  ASSERT_EQ(names.size(), 23u);
  for (const auto &[cmd, name] : names) EXPECT_EQ(pbp_cmdstring(cmd), name);
  // Covers numbers below, between and above the named commands; 153 is the first one past the
  // handler table.
  for (int cmd : {0, 8, 106, 153, 255, -1}) EXPECT_STREQ(pbp_cmdstring(cmd), "QV_UNKNOWN_CMD") << cmd;
}

}  // namespace
