// The signalling builders through qvtestsrv: a registered client sends each
// call setup, answer and query, and every field that qvtestsrv decodes must
// equal the record given. Then the same builders while not registered.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "natinfo.h"
#include "pbp.h"
#include "run_in_child.h"
#include "tp_errors.h"
#include "ts_test_util.h"

namespace {

using namespace ts_test;
using nlohmann::json;

// Writes each byte as two lower-case digits, high nibble first, so 0xa0 becomes "a0" and n = 0
// gives an empty string. The expected values rely on this being the form in which the server's
// events show byte fields.
std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

struct Fixture {
  uint8_t key[16];
  tunswap_t ts{};
  Tcpsession__TurnSrvInfo turn = TCPSESSION__TURN_SRV_INFO__INIT;
  std::vector<Tcpsession__HostPortInfo> ports;
  uint8_t v6ip[16];
  Tcpsession__LanIpv4Addr v4a = TCPSESSION__LAN_IPV4_ADDR__INIT, v4b = TCPSESSION__LAN_IPV4_ADDR__INIT;
  Tcpsession__LanIpv6Addr v6a = TCPSESSION__LAN_IPV6_ADDR__INIT;
  Tcpsession__LanIpv4Addr *v4[2] = {&v4a, &v4b};
  Tcpsession__LanIpv6Addr *v6[1] = {&v6a};

  Fixture() {
    // The comma puts both assignments in the loop. The key runs a0 to af and the address 20 to 2f,
    // so one arriving in the other's field shows as a mismatch.
    for (int i = 0; i < 16; ++i) key[i] = (uint8_t)(0xa0 + i), v6ip[i] = (uint8_t)(0x20 + i);
    ts.caller = const_cast<char *>("caller-pid-1");
    ts.callee = const_cast<char *>("callee-pid-2");
    ts.access_token = const_cast<char *>("token-secret-77");
    ts.aeskey = key;
    ts.aeskey_len = sizeof key;
    ts.kcp_conv = 0x12345678;
    ts.kcp_wnd = 512;
    ts.conv_eigen = 0xdeadbeef;
    ts.tmver = 1;
    ts.role = 1;
    ts.aes_mode = 2;
    ts.iv_size = 12;
    ts.aad_size = 16;
    ts.tag_size = 16;
    turn.host = const_cast<char *>("turn.test");
    turn.port = 3478;
    turn.username = const_cast<char *>("tu");
    turn.password = const_cast<char *>("tp");
    turn.tls = 1;
    // Odd entries get family 10 and an IPv6 address, even ones family 0 and none, while type
    // cycles through 0, 1, 2. Entry 3, for example, has family 10, port 40003 and type 0.
    for (uint32_t i = 0; i < 20; ++i) {
      Tcpsession__HostPortInfo h = TCPSESSION__HOST_PORT_INFO__INIT;
      h.family = i % 2 ? 10 : 0;
      h.protocol = 6;
      h.ip = 0x0100007f + i;
      h.port = 40000 + i;
      h.type = i % 3;
      if (h.family == 10) h.ipv6 = {16, v6ip};
      ports.push_back(h);
    }
    v4a.ip = 0x0a00000a;
    v4a.port = 0x5000;
    v4b.ip = 0x0b00000a;
    v4b.port = 0x5100;
    v6a.ip = {16, v6ip};
    v6a.port = 0x5200;
  }

  // The authInfo object a builder must produce. Only punchver differs between rows: the Tcp2p
  // request passes 2, its answer 3, and the others expect 0. It is compared as a whole object, so
  // a surplus field inside it fails too.
  json auth(uint32_t punchver) const {
    return {{"kcpConv", ts.kcp_conv}, {"convEigen", ts.conv_eigen}, {"kcpwnd", ts.kcp_wnd},
            {"aesMode", ts.aes_mode}, {"ivSize", ts.iv_size},        {"aadSize", ts.aad_size},
            {"tagSize", ts.tag_size}, {"aeskey", hex(key, 16)},      {"access_token", ts.access_token},
            {"punchver", punchver},   {"tmver", 1}};
  }
  // Expects the first n entries in order; n must not exceed the 20 in ports. The request row sends
  // all 20 and the answer row 2, which shows that the builder follows the count it is given.
  json ports_json(int n) const {
    json a = json::array();
    for (int i = 0; i < n; ++i) {
      const auto &p = ports[(size_t)i];
      a.push_back({{"family", p.family}, {"protocol", p.protocol}, {"ip", p.ip}, {"port", p.port}, {"type", p.type},
                   {"ipv6", p.ipv6.len ? hex(v6ip, 16) : ""}});
    }
    return a;
  }
  // json::array fixes the outer level as an array, since nlohmann turns a brace list of key and
  // value pairs into an object.
  json v4_json() const {
    return json::array({{{"ip", v4a.ip}, {"port", v4a.port}}, {{"ip", v4b.ip}, {"port", v4b.port}}});
  }
  json v6_json() const { return json::array({{{"ip", hex(v6ip, 16)}, {"port", v6a.port}}}); }
};

// One builder call and what must arrive from it. checks_state marks the builders that return
// TP_ERR_NOTREADY unless registered; the LAN pair and the registration itself do not. Answers
// carry the id of the request they answer, hence given_rid.
struct Row {
  int cmd;
  const char *name;     // "send <name>: ... ret=0" in the log; null: not logged so
  bool checks_state;
  uint64_t given_rid;   // 0: the builder takes a new id
  std::function<int()> call;
  json want;            // fields of the decoded message at qvtestsrv
};

// The calls keep a pointer to f.ts and some a reference to f, so f must outlive the returned rows.
// The expected values are computed here, not at the send: g_proc_uptime_s must have its final
// value before this runs.
std::vector<Row> rows(Fixture &f) {
  tunswap_t *ts = &f.ts;
  const std::string key = hex(f.key, 16);
  // The Tcp2p rows name the peers from the sender's side: localPeerid is the caller in the request
  // and the callee in the answer. The session id 1 << 40 does not fit in 32 bits, so a truncated
  // one would arrive as 0. The LAN request must stay ahead of the LAN answer, because the
  // unregistered test expects their drops in that order.
  return {
      {QV_MAKECALL_REQ, "MakeCallReq", true, 0, [=] { return ts_send_MakeCallReq("udp-cands", ts); },
       {{"caller", "caller-pid-1"}, {"callee", "callee-pid-2"}, {"callerSDP", "udp-cands"},
        {"kcpConv", 0x12345678u}, {"aeskey", key}, {"convEigen", 0xdeadbeefu}, {"access_token", "token-secret-77"},
        {"kcpwnd", 512}, {"callerNatType", 0}, {"tsInfo", nullptr}, {"authInfo", f.auth(0)}}},
      {QV_MAKECALL_RESP, "MakeCallResp", true, 777, [=] { return ts_send_MakeCallResp(777, "udp-ans", ts, -5); },
       {{"errcode", -5}, {"callee", "callee-pid-2"}, {"calleeSDP", "udp-ans"}, {"caller", "caller-pid-1"},
        {"kcpConv", 0x12345678u}, {"convEigen", 0xdeadbeefu}, {"kcpwnd", 512}, {"authInfo", f.auth(0)}}},
      {QV_GETTS_REQ, "GetTsReq", true, 0, [=] { return ts_send_GetTsReq(ts); },
       {{"caller", "caller-pid-1"}, {"callee", "callee-pid-2"}, {"aeskey", key}, {"kcpConv", 0x12345678u},
        {"convEigen", 0xdeadbeefu}, {"access_token", "token-secret-77"}, {"kcpwnd", 512}, {"sessionid", 0},
        {"authInfo", f.auth(0)}}},
      {QV_GETTS_RESP, "GetTsResp", true, 778,
       [=, &f] { return ts_send_GetTsResp(778, ts, &f.turn, (int64_t)1 << 40, 3); },
       {{"errcode", 3}, {"caller", "caller-pid-1"}, {"callee", "callee-pid-2"},
        {"tsInfo", {{"host", "turn.test"}, {"port", 3478}, {"username", "tu"}, {"password", "tp"}, {"standby", ""},
                    {"tsid", ""}, {"tls", true}}},
        {"sessionid", (int64_t)1 << 40}, {"aeskey", ""}, {"role", 1}, {"kcpConv", 0x12345678u},
        {"convEigen", 0xdeadbeefu}, {"kcpwnd", 512}, {"authInfo", f.auth(0)}}},
      {QV_TCP2P_MAKECALL_REQ, "Tcp2pMakeCallReq", true, 0,
       [=, &f] { return ts_send_Tcp2pMakeCallReq(3, f.ports.data(), 20, ts, 2); },
       {{"localPeerid", "caller-pid-1"}, {"localPortType", 3}, {"localPorts", f.ports_json(20)},
        {"remotePeerid", "callee-pid-2"}, {"kcpConv", 0x12345678u}, {"convEigen", 0xdeadbeefu}, {"aeskey", key},
        {"access_token", "token-secret-77"}, {"kcpwnd", 512}, {"authInfo", f.auth(2)}}},
      {QV_TCP2P_MAKECALL_RESP, "Tcp2pMakeCallResp", true, 779,
       [=, &f] { return ts_send_Tcp2pMakeCallResp(779, 4, f.ports.data(), 2, ts, 0, 3); },
       {{"errcode", 0}, {"localPeerid", "callee-pid-2"}, {"localPortType", 4}, {"localPorts", f.ports_json(2)},
        {"remotePeerid", "caller-pid-1"}, {"kcpConv", 0x12345678u}, {"convEigen", 0xdeadbeefu}, {"kcpwnd", 512},
        {"authInfo", f.auth(3)}}},
      {QV_TCP2P_REPORT_REQ, "Tcp2pReportReq", true, 0,
       [] { return ts_send_Tcp2pReportReq("remote-x", 1, 2, 1, 3); },
       {{"localPeerid", "ts-local-1"}, {"remotePeerid", "remote-x"}, {"localPortType", 1}, {"remotePortType", 2},
        {"success", 1}, {"version", QVTP_VERSION}, {"tunnelType", 3}, {"partnerid", "8769"}, {"netType", 1}}},
      {QV_GET_RANDOM_REMOTE_REQ, "GetRandomRemoteReq", true, 0, [] { return ts_send_GetRandomRemoteReq("ak-1"); },
       {{"version", QVTP_VERSION}, {"access_key", "ak-1"}, {"local_natype", -1}, {"local_nptype", -1},
        {"local_upnp", -1}, {"rid", ""}, {"dl_speed", 0}, {"ul_speed", 0}, {"peercnt", 0}}},
      {QV_GET_LAN_INFO_REQ, "GetLanInfoReq", false, 0, [=, &f] { return ts_send_GetLanInfoReq(ts, f.v4, 2, f.v6, 1); },
       {{"caller", "caller-pid-1"}, {"callee", "callee-pid-2"}, {"v4addrs", f.v4_json()}, {"v6addrs", f.v6_json()},
        {"aeskey", key}, {"kcpConv", 0x12345678u}, {"convEigen", 0xdeadbeefu}, {"access_token", "token-secret-77"},
        {"kcpwnd", 512}, {"authInfo", f.auth(0)}}},
      {QV_GET_LAN_INFO_RESP, "GetLanInfoResp", false, 780,
       [=, &f] { return ts_send_GetLanInfoResp(780, ts, 6, f.v4, 2, f.v6, 1); },
       {{"caller", "caller-pid-1"}, {"callee", "callee-pid-2"}, {"v4addrs", f.v4_json()}, {"v6addrs", f.v6_json()},
        {"errcode", 6}, {"kcpConv", 0x12345678u}, {"convEigen", 0xdeadbeefu}, {"kcpwnd", 512},
        {"authInfo", f.auth(0)}}},
      {QV_HEARTBEAT_REQ, nullptr, true, 0, [] { return ts_send_HeartbeatReq(); },
       {{"natype", -1}, {"nptype", -1}, {"upnp", -1}, {"peercnt", 0},
        {"dl_num", 0}, {"cpucnt", 0}, {"mem_total", 0}, {"load_1min", 0}, {"dl_speed", 0}}},
      {QV_REMOTECTL_REQ, nullptr, false, 0, [] { return ts_send_RemoteCtlReq(); },
       {{"pid", "ts-local-1"}, {"ver", QVTP_VERSION}, {"selfid", (uint32_t)getpid()}, {"productid", 8888},
        {"partnerid", "8769"}, {"procuptime", g_proc_uptime_s}, {"local_role", 0}, {"nonce", ""}}},
  };
}

// The "recv" event of cmd with that sequenceID, waited for while the loop turns.
std::optional<json> received(Client &c, const QvTestSrv &srv, int cmd, uint64_t id) {
  // Stays empty if pump gives up before a match, which is why pump's own result is not looked at.
  std::optional<json> out;
  c.pump([&] {
    // Each turn scans the events from the start, and both cmd and id must match. The registration
    // row needs this, as the client's first registration is already there with id 1.
    for (const auto &e : events_of(srv, "recv", cmd))
      if (e["msg"].value("sequenceID", (uint64_t)0) == id) return out = e, true;
    return false;
  });
  return out;
}

TEST(TsBuilders, EveryFieldArrivesAsGiven) {
  RUN_IN_CHILD();
  Client c("ts_builders");
  // The heartbeat and random remote rows expect -1 for these three, so they are set before the
  // client starts.
  g_local_natype = -1;
  g_local_nptype = -1;
  g_local_upnp = -1;
  ct_update_curtime();
  // Places the value three seconds before the cached time just refreshed: 100 gives 97. At 3 or
  // less it becomes 0 instead of going below zero.
  g_proc_uptime_s = g_cur_rel_time_s.load() > 3 ? g_cur_rel_time_s.load() - 3 : 0;
  QvTestSrv srv;
  c.server(srv.sig_port());
  ts_start();
  // Without this wait the rows with checks_state would return TP_ERR_NOTREADY.
  ASSERT_TRUE(c.pump([&] { return g_ts_conn_state == QVCS_CONNECTED; }));
  auto reg = events_of(srv, "recv", QV_REMOTECTL_REQ);
  ASSERT_EQ(1u, reg.size());
  EXPECT_EQ(1u, reg[0]["msg"].value("sequenceID", 0u)) << "the first request of a process has id 1";
  // The defaults differ on purpose: with both fields absent this compares 0 with 1 and fails.
  EXPECT_GE(reg[0]["msg"].value("sysuptime", 0u), reg[0]["msg"].value("procuptime", 1u));

  Fixture f;
  for (const Row &r : rows(f)) {
    SCOPED_TRACE(r.name ? r.name : pbp_cmdstring(r.cmd));
    ASSERT_EQ(0, r.call());
    // Read before received() turns the loop, so that it is still the second the heartbeat was
    // built with.
    const uint32_t sent_at = g_cur_rel_time_s.load();
    // g_ts_rid holds the last id taken. It too is read before the loop turns, where another
    // request could take the next one.
    uint64_t id = r.given_rid ? r.given_rid : g_ts_rid;
    auto e = received(c, srv, r.cmd, id);
    ASSERT_TRUE(e.has_value()) << "no recv of " << r.cmd << " id " << id;
    const json &msg = (*e)["msg"];
    // Fields that want leaves out go unchecked. Each key in want must exist in the decoded
    // message, even when unset (tsInfo is null), because operator[] on a const json has no
    // fallback for a missing key.
    for (const auto &[k, v] : r.want.items()) EXPECT_EQ(v, msg[k]) << k;
    // This value is known only at the send, so it cannot stand in the row.
    if (r.cmd == QV_HEARTBEAT_REQ) {
      EXPECT_EQ(sent_at, msg.value("sysuptime", 0u));
    }
    if (r.name) {
      // The "send " prefix keeps MakeCallReq from matching the line of Tcp2pMakeCallReq. Each name
      // occurs once in the rows, so the first hit belongs to this row.
      std::string t = c.text(), head = std::string("send ") + r.name + ": ";
      size_t at = t.find(head);
      ASSERT_NE(std::string::npos, at);
      // Cut to one line so that a ret=0 from a later send cannot satisfy the check. If no newline
      // follows, substr simply takes the rest of the text.
      std::string line = t.substr(at, t.find('\n', at) - at);
      EXPECT_NE(std::string::npos, line.find(", ret=0")) << line;
    }
  }
  // The callee registers with its role.
  g_local_role = 1;
  // The registration row covered role 0; this sends the same request again with role 1.
  ASSERT_EQ(0, ts_send_RemoteCtlReq());
  auto e = received(c, srv, QV_REMOTECTL_REQ, g_ts_rid);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(1, (*e)["msg"].value("local_role", 0));
  g_local_role = 0;
  // Neither the token nor the key bytes reach the log.
  EXPECT_EQ(std::string::npos, c.text().find("token-secret-77"));
  // Has to follow the loop, when the log holds the sends of all rows. The key is looked for as one
  // run of hex, "a0a1" up to "af".
  EXPECT_EQ(std::string::npos, c.text().find(hex(f.key, 16)));
  // Request ids wrap from 0xfffffffe to 1.
  ts_test_set_rid(0xfffffffe);
  // The next id after 0xfffffffe is 1, so 0xffffffff and 0 are skipped. A null access key is
  // accepted.
  ASSERT_EQ(0, ts_send_GetRandomRemoteReq(nullptr));
  EXPECT_EQ(1u, g_ts_rid);
  // The first registration also had id 1; the command tells the two apart.
  EXPECT_TRUE(received(c, srv, QV_GET_RANDOM_REMOTE_REQ, 1).has_value());
}

TEST(TsBuilders, NotRegisteredOnlyTheLanExchangeGoes) {
  RUN_IN_CHILD();
  Client c("ts_builders_unreg");
  QvTestSrv srv;
  // Set before the client connects, so that its first registration already goes unanswered.
  ASSERT_EQ("ok", srv.ctl("withhold 10"));
  c.server(srv.sig_port());
  ts_start();
  // State 0: connected, registration sent and withheld.
  ASSERT_TRUE(c.pump([&] { return !events_of(srv, "recv", QV_REMOTECTL_REQ).empty(); }));
  ASSERT_EQ(QVCS_INIT, g_ts_conn_state);
  Fixture f;
  // QVCS_INIT comes first because the LAN frames need the open connection, which the restart for
  // QVCS_FAIL gives up.
  for (int state : {QVCS_INIT, QVCS_FAIL}) {
    SCOPED_TRACE(state);
    // The state is QVCS_FAIL as soon as this returns, and the rows run before the loop turns
    // again.
    if (state == QVCS_FAIL) ts_restart(1);
    ASSERT_EQ(state, g_ts_conn_state);
    for (const Row &r : rows(f)) {
      if (!r.checks_state) continue;
      SCOPED_TRACE(r.cmd);
      uint64_t rid = g_ts_rid;
      EXPECT_EQ(TP_ERR_NOTREADY, r.call());
      // The state is checked before an id is taken, so refused calls leave no gaps in the
      // numbering.
      EXPECT_EQ(rid, g_ts_rid) << "no id taken";
    }
    if (state == QVCS_INIT) {
      for (const Row &r : rows(f)) {
        if (r.checks_state || r.cmd == QV_REMOTECTL_REQ) continue;
        // 0 means only that the frame was accepted for sending: the server drops both of these.
        EXPECT_EQ(0, r.call()) << r.cmd;
      }
      auto lan_drops = [&] {
        std::vector<int> cmds;
        for (const auto &d : events_of(srv, "drop"))
          if (d.value("why", "") == "not registered") cmds.push_back(d.value("cmd", 0));
        return cmds;
      };
      // Waits for at least two drops, then compares the whole list, so an extra or reordered one
      // fails.
      ASSERT_TRUE(c.pump([&] { return lan_drops().size() >= 2; }));
      EXPECT_EQ((std::vector<int>{QV_GET_LAN_INFO_REQ, QV_GET_LAN_INFO_RESP}), lan_drops());
    }
    // Gives a frame that should not have been sent time to arrive before the check that none did.
    c.idle(100);
    // Only registrations and the LAN frames ever arrive.
    for (const auto &e : events_of(srv, "recv")) {
      int cmd = e.value("cmd", 0);
      EXPECT_TRUE(cmd == QV_REMOTECTL_REQ || cmd == QV_GET_LAN_INFO_REQ || cmd == QV_GET_LAN_INFO_RESP) << e.dump();
    }
  }
}

TEST(TsBuilders, BadArgumentsAreRefused) {
  RUN_IN_CHILD();
  Client c("ts_builders_args");
  // With the state set by hand no server is needed, and TP_ERR_NOTREADY cannot take the place of
  // the expected error.
  g_ts_conn_state = QVCS_CONNECTED;  // the arguments are checked first
  Fixture f;
  Tcpsession__LanIpv4Addr **no4 = nullptr;
  // The first four pass a null record. The others pass a valid one, so the refusal must come from
  // the array: null with a count of 2 or 1, or a negative count. In the last call the IPv4 list is
  // valid and only the IPv6 count of -3 is wrong.
  const std::function<int()> calls[] = {
      [] { return ts_send_MakeCallReq("x", nullptr); },
      [] { return ts_send_MakeCallResp(1, "x", nullptr, 0); },
      [] { return ts_send_GetTsReq(nullptr); },
      [] { return ts_send_GetTsResp(1, nullptr, nullptr, 0, 0); },
      [&] { return ts_send_Tcp2pMakeCallReq(0, nullptr, 2, &f.ts, 0); },
      [&] { return ts_send_Tcp2pMakeCallResp(1, 0, f.ports.data(), -1, &f.ts, 0, 0); },
      [&] { return ts_send_GetLanInfoReq(&f.ts, no4, 1, f.v6, 1); },
      [&] { return ts_send_GetLanInfoResp(1, &f.ts, 0, f.v4, 2, f.v6, -3); },
  };
  uint64_t rid = g_ts_rid;
  for (const auto &call : calls) EXPECT_EQ(TP_ERR_PARAM, call());
  // A refused call takes no id, just as when not registered.
  EXPECT_EQ(rid, g_ts_rid);
}

}  // namespace
