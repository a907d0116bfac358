// The log formatters: exact texts, secrets kept out, peer text cleaned and
// every line bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "golden.h"
#include "pbp.h"

namespace {

// The generated structs hold plain char pointers, so literals lose their const here. Nothing may
// write through the result.
char *S(const char *s) { return const_cast<char *>(s); }

TEST(PbpString, ExactTexts) {
  // One buffer serves all the calls below, so each text is compared before the next call
  // overwrites it.
  char buf[PBP_STRBUF_SIZE];
  uint8_t key[32] = {0x5A};

  Tcpsession__MakeCallReq mc = TCPSESSION__MAKE_CALL_REQ__INIT;
  // Above 32 bits, so a narrower format would cut it. Likewise kcpconv, 4000000000, would turn
  // negative if printed as a signed 32-bit number.
  mc.sequenceid = 12345678901ULL;
  mc.caller = S("alice");
  mc.callee = S("nas-1");
  mc.kcpconv = 4000000000u;
  mc.conveigen = 7;
  mc.kcpwnd = 512;
  // The text shows the key by its length alone (ak=32), and the access token set below doesn't
  // appear at all.
  mc.aeskey = {sizeof key, key};
  mc.access_token = S("tok-secret");
  EXPECT_STREQ(pbp_MakeCallReq_string(&mc, buf),
               "{rid:12345678901, caller:alice, callee:nas-1, conv:4000000000, eigen:7, wnd:512, ak=32}");

  Tcpsession__GetTSResp ts = TCPSESSION__GET_TSRESP__INIT;
  ts.sequenceid = 9;
  ts.errcode = -3;
  ts.caller = S("alice");
  ts.callee = S("nas-1");
  ts.kcpconv = 1;
  ts.conveigen = 2;
  ts.kcpwnd = 3;
  // Decimal 4886718345. Cut to 32 bits it would read 591751049.
  ts.sessionid = 0x123456789LL;
  EXPECT_STREQ(pbp_GetTsResp_string(&ts, buf),
               "{rid:9, caller:alice, callee:nas-1, conv:1, eigen:2, wnd:3, errcode=-3, sid=4886718345}");

  Tcpsession__OnConnect oc = TCPSESSION__ON_CONNECT__INIT;
  // A negative, a zero and a positive code. A comma follows each one, the last included.
  int32_t codes[] = {-999, 0, 2005};
  oc.remotepid = S("nas-1");
  oc.aes = 2;
  oc.kcprcvwnd = 256;
  oc.kcpconv = 77;
  oc.n_errcodes = 3;
  oc.errcodes = codes;
  EXPECT_STREQ(pbp_OnConnect_string(&oc, buf),
               "{remotepid:nas-1, aes:2, kcprcvwnd:256, kcpconv:77, errcodes:{-999,0,2005,}}");

  Tcpsession__OnTunnelTraffic tt = TCPSESSION__ON_TUNNEL_TRAFFIC__INIT;
  // The relay part is deliberately left unset: an absent sub-message must print as zeros instead
  // of being skipped or dereferenced.
  Tcpsession__TrafficData udp = TCPSESSION__TRAFFIC_DATA__INIT, lan = TCPSESSION__TRAFFIC_DATA__INIT,
                          nptt = TCPSESSION__TRAFFIC_DATA__INIT;
  udp.sendbytes = 10;
  udp.actualsendbytes = 11;
  udp.recvbytes = 12;
  lan.recvbytes = 5;
  nptt.sendbytes = 99;
  tt.remotepid = S("nas-1");
  tt.udptun = &udp;
  tt.lantun = &lan;
  tt.npttun = &nptt;  // not shown
  EXPECT_STREQ(pbp_OnTunnelTraffic_string(&tt, buf),
               "{remotepid:nas-1, udp:{send:10,actual-send:11,recv:12}, relay:{send:0,actual-send:0,recv:0}, "
               "lan:{send:0,actual-send:0,recv:5}}");

  // The callee's answer: localPeerid is the callee, remotePeerid the caller.
  Tcpsession__Tcp2pMakeCallResp tr = TCPSESSION__TCP2P_MAKE_CALL_RESP__INIT;
  Tcpsession__HostPortInfo hp = TCPSESSION__HOST_PORT_INFO__INIT;
  // Both entries may point at the same port, because the text gives just their count.
  Tcpsession__HostPortInfo *ports[] = {&hp, &hp};
  tr.sequenceid = 4;
  tr.errcode = 0;
  tr.localpeerid = S("nas-1");
  tr.remotepeerid = S("alice");
  tr.localporttype = 2;
  tr.kcpconv = 5;
  tr.conveigen = 6;
  tr.kcpwnd = 128;
  tr.n_localports = 2;
  tr.localports = ports;
  EXPECT_STREQ(pbp_Tcp2pMakeCallResp_string(&tr, buf),
               "{rid:4, errcode:0, caller:alice, callee:nas-1, porttype:2, conv:5, eigen:6, wnd:128, ports(2)}");
}

TEST(PbpString, SecretsStayOut) {
  char buf[PBP_STRBUF_SIZE];
  uint8_t key[32];
  // A recognizable fill: if key bytes reached the text, they would show up as a run of K.
  std::memset(key, 'K', sizeof key);
  Tcpsession__SwapAuthInfo ai = TCPSESSION__SWAP_AUTH_INFO__INIT;
  ai.kcpconv = 1;
  ai.aesmode = 2;
  ai.aeskey = {sizeof key, key};
  ai.access_token = S("TOKEN-TEXT");
  ai.tmver = 1;
  // Copied into a string, so the searches below don't depend on buf staying unchanged.
  std::string s = pbp_SwapAuthInfo_string(&ai, buf);
  EXPECT_NE(s.find("key:32,"), std::string::npos) << s;
  EXPECT_EQ(s.find("TOKEN-TEXT"), std::string::npos) << s;
  EXPECT_EQ(s.find("KKKK"), std::string::npos) << s;
  char ptr[32];
  // The token is shown as its pointer value, which differs from run to run, so the expected text
  // is built here with the same %p format.
  std::snprintf(ptr, sizeof ptr, "token:%p,", (void *)ai.access_token);
  EXPECT_NE(s.find(ptr), std::string::npos) << s;

  Tcpsession__TurnSrvInfo tsi = TCPSESSION__TURN_SRV_INFO__INIT;
  tsi.host = S("relay.test");
  tsi.port = 3478;
  tsi.username = S("ruser");
  tsi.password = S("turn-password");
  // User, host and port are shown; the password is left out.
  EXPECT_STREQ(pbp_TsInfo_string(&tsi, buf), "ruser@relay.test:3478");

  // No formatter of a full message shows a key, token, password or nonce.
  const golden::row &mc = golden::full("MakeCallReq");
  auto *m = reinterpret_cast<const Tcpsession__MakeCallReq *>(mc.make());
  s = pbp_MakeCallReq_string(m, buf);
  // The golden row must carry a non-empty token: searching for an empty string finds it at
  // position 0, and the check would fail.
  EXPECT_EQ(s.find(m->access_token), std::string::npos);
}

TEST(PbpString, PeerTextIsCleanedAndBounded) {
  char buf[PBP_STRBUF_SIZE + 16];
  // The fill also leaves no terminator in the buffer, so the strlen below is right only if the
  // formatter writes its own.
  std::memset(buf, 0x7B, sizeof buf);  // canary after the 1024 bytes
  std::string long_pid(2000, 'p');
  Tcpsession__GetRandomRemoteResp rr = TCPSESSION__GET_RANDOM_REMOTE_RESP__INIT;
  rr.remotepeerid = long_pid.data();
  const char *out = pbp_GetRandomRemoteResp_string(&rr, buf);
  // 2000 characters are cut so that text and terminator fill the buffer exactly: 1023 + 1 = 1024.
  EXPECT_EQ(std::strlen(out), 1023u);
  for (size_t i = PBP_STRBUF_SIZE; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x7B) << i;

  // CR and LF would let a peer's name start what looks like a new log line. Replacement goes byte
  // by byte: CR and LF give two question marks, 7F gives one, and the two-byte UTF-8 letter gives
  // two.
  std::string forged = "alice\r\nE:0101000000.000:1:forged line\x7f\xc3\xa9";
  rr.remotepeerid = forged.data();
  EXPECT_STREQ(pbp_GetRandomRemoteResp_string(&rr, buf),
               "{rid:0, errcode:0, remote:alice??E:0101000000.000:1:forged line???}");

  Tcpsession__Tcp2pReportReq tp = TCPSESSION__TCP2P_REPORT_REQ__INIT;
  // The three texts carry a newline, a tab and a 01 byte, showing that each string of the message
  // is cleaned and not just the first.
  tp.localpeerid = S("a\nb");
  tp.remotepeerid = S("c\td");
  tp.version = S("2.0\x01");
  EXPECT_STREQ(pbp_Tcp2pReportReq_string(&tp, buf),
               "{rid:0, localpeerid:a?b, remotepeerid:c?d, localporttype:0, remoteporttype:0,success:0, "
               "version:2.0?, tunneltype:0}");
}

TEST(PbpString, ManyErrorCodesEndInDots) {
  char buf[PBP_STRBUF_SIZE];
  // Each code takes 12 characters with its comma, so the hundred would need 1200, while the list
  // may hold 127. At most ten whole codes fit.
  std::vector<int32_t> codes(100, -2147483647);
  Tcpsession__OnConnect oc = TCPSESSION__ON_CONNECT__INIT;
  oc.remotepid = S("nas-1");
  oc.n_errcodes = codes.size();
  oc.errcodes = codes.data();
  std::string s = pbp_OnConnect_string(&oc, buf);
  const std::string head = "{remotepid:nas-1, aes:0, kcprcvwnd:0, kcpconv:0, errcodes:{";
  // rfind at position 0 is a starts-with test. It must be an ASSERT, because the substr below
  // relies on the head being there.
  ASSERT_EQ(s.rfind(head, 0), 0u) << s;
  // Keeps what lies between the head and the closing "}}", which is the part with its own limit.
  std::string codes_text = s.substr(head.size(), s.size() - head.size() - 2);
  EXPECT_EQ(s.substr(s.size() - 2), "}}");
  EXPECT_LE(codes_text.size(), 127u);
  EXPECT_EQ(codes_text.substr(codes_text.size() - 3), "...");
  // The list is cut at its end: the first code is still whole.
  EXPECT_EQ(codes_text.rfind("-2147483647,", 0), 0u);

  // Codes that fill the text exactly are all shown, without dots.
  std::vector<int32_t> fit(127 / 4, -10);  // "-10," is 4 characters: 31 codes, 124 characters
  oc.n_errcodes = fit.size();
  oc.errcodes = fit.data();
  s = pbp_OnConnect_string(&oc, buf);
  EXPECT_EQ(s.find("..."), std::string::npos) << s;
}

// A null message gives the text "null" instead of a crash. A null buffer makes the formatter write
// to static_buf and return its address, so such a text must be used before that buffer is written
// again.
TEST(PbpString, NullMessageAndStaticBuffer) {
  char buf[PBP_STRBUF_SIZE];
  EXPECT_STREQ(pbp_ReportResp_string(nullptr, buf), "null");
  EXPECT_STREQ(pbp_TsInfo_string(nullptr, buf), "null");
  Tcpsession__ReportResp r = TCPSESSION__REPORT_RESP__INIT;
  r.errcode = -1;
  char *out = pbp_ReportResp_string(&r, nullptr);
  EXPECT_EQ(out, static_buf);
  EXPECT_STREQ(out, "{errcode:-1}");
}

// Every formatter on every full row: bounded, printable, no crash on absent
// sub-messages (the rows of the decoded defaults).
TEST(PbpString, EveryFormatterOnFullAndEmptyMessages) {
  char buf[PBP_STRBUF_SIZE];
  struct row {
    const char *message;
    // One common signature for formatters that each take their own message type; the lambda in ROW
    // casts back to it.
    char *(*run)(const ProtobufCMessage *, char *);
  };
#define ROW(msg, fn, type) \
  row { msg, [](const ProtobufCMessage *m, char *b) { return fn(reinterpret_cast<const type *>(m), b); } }
  const row rows[] = {
      ROW("MakeCallReq", pbp_MakeCallReq_string, Tcpsession__MakeCallReq),
      ROW("MakeCallResp", pbp_MakeCallResp_string, Tcpsession__MakeCallResp),
      ROW("GetTSReq", pbp_GetTsReq_string, Tcpsession__GetTSReq),
      ROW("GetTSResp", pbp_GetTsResp_string, Tcpsession__GetTSResp),
      ROW("TurnSrvInfo", pbp_TsInfo_string, Tcpsession__TurnSrvInfo),
      ROW("SwapAuthInfo", pbp_SwapAuthInfo_string, Tcpsession__SwapAuthInfo),
      ROW("LanCheckingReq", pbp_LanCheckingReq_string, Tcpsession__LanCheckingReq),
      ROW("LanCheckingResp", pbp_LanCheckingResp_string, Tcpsession__LanCheckingResp),
      ROW("QVGetLanInfoReq", pbp_QVGetLanInfoReq_string, Tcpsession__QVGetLanInfoReq),
      ROW("QVGetLanInfoResp", pbp_QVGetLanInfoResp_string, Tcpsession__QVGetLanInfoResp),
      ROW("SetPeerVariable", pbp_SetPeerVariable_string, Tcpsession__SetPeerVariable),
      ROW("GetPeerVariable", pbp_GetPeerVariable_string, Tcpsession__GetPeerVariable),
      ROW("ReportReq", pbp_ReportReq_string, Tcpsession__ReportReq),
      ROW("ReportResp", pbp_ReportResp_string, Tcpsession__ReportResp),
      ROW("OnConnect", pbp_OnConnect_string, Tcpsession__OnConnect),
      ROW("OnDestroy", pbp_OnDestroy_string, Tcpsession__OnDestroy),
      ROW("OnTunnel", pbp_OnTunnel_string, Tcpsession__OnTunnel),
      ROW("OnTunnelTraffic", pbp_OnTunnelTraffic_string, Tcpsession__OnTunnelTraffic),
      ROW("OnServiceMap", pbp_OnServiceMap_string, Tcpsession__OnServiceMap),
      ROW("OnServiceFwd", pbp_OnServiceFwd_string, Tcpsession__OnServiceFwd),
      ROW("Tcp2pMakeCallReq", pbp_Tcp2pMakeCallReq_string, Tcpsession__Tcp2pMakeCallReq),
      ROW("Tcp2pMakeCallResp", pbp_Tcp2pMakeCallResp_string, Tcpsession__Tcp2pMakeCallResp),
      ROW("Tcp2pReportReq", pbp_Tcp2pReportReq_string, Tcpsession__Tcp2pReportReq),
      ROW("Tcp2pReportResp", pbp_Tcp2pReportResp_string, Tcpsession__Tcp2pReportResp),
      ROW("GetRandomRemoteReq", pbp_GetRandomRemoteReq_string, Tcpsession__GetRandomRemoteReq),
      ROW("GetRandomRemoteResp", pbp_GetRandomRemoteResp_string, Tcpsession__GetRandomRemoteResp),
  };
  // Guards against rows being dropped or added unnoticed. A new formatter needs a row and a new
  // count.
  ASSERT_EQ(sizeof rows / sizeof rows[0], 26u);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.message);
    const golden::row &g = golden::full(r.message);
    // A body of zero bytes is valid and decodes to a message with all fields at their defaults:
    // empty strings, no sub-messages, no repeated entries.
    ProtobufCMessage *empty = protobuf_c_message_unpack(g.desc, nullptr, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    // The casts give both pointers one type, which the braced list needs.
    for (const ProtobufCMessage *m : {(const ProtobufCMessage *)g.make(), (const ProtobufCMessage *)empty}) {
      std::string s = r.run(m, buf);
      EXPECT_LT(s.size(), (size_t)PBP_STRBUF_SIZE);
      // Holds whether char is signed or not: a byte from 80 up is negative and fails the lower
      // bound, or is above 7E and fails the upper one.
      for (char c : s) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
    }
    // Unpacked with the default allocator, so it is freed with the same null allocator.
    protobuf_c_message_free_unpacked(empty, nullptr);
  }
}

}  // namespace
