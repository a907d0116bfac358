// Failover end to end: a session between two port-restricted homes carries a
// slow echo on NPTT, with NPTU and RELAY connected beside it. Router A then
// drops TCP to and from B's public address (the relay stays reachable): the
// echo moves to UDP. Then it drops UDP too: the echo moves to the relay. Both
// rules go, NPTT is resumed for the session and the echo comes back to TCP.
// Through it all the echo verifies every byte, in order, none missing and none
// twice, and the session is never reported lost.
//
// Without the UDP kind built the TCP cut moves the echo straight to the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "natlab_gtest.h"
#include "support/p2p_lab.h"

namespace {

using namespace p2plab;

// Adds (or removes) a rule in router A that drops proto to and from peer.
void cut(matrix_lab &m, const std::string &proto, bool on) {
  const std::string rns = m.l.get_router(m.mp.caller.router).ns;
  const std::string table = "cut_" + proto;
  natlab::result r;
  if (on) {
    const std::string f = m.l.path(table + ".nft");
    std::ofstream(f) << "table ip " << table << " {\n  chain cut {\n"
                     << "    type filter hook forward priority -5; policy accept;\n"
                     << "    ip daddr " << m.mp.callee.wan4 << " meta l4proto " << proto << " drop\n"
                     << "    ip saddr " << m.mp.callee.wan4 << " meta l4proto " << proto << " drop\n  }\n}\n";
    r = m.l.exec(rns, {"nft", "-f", f}, 10000);
  } else {
    r = m.l.exec(rns, {"nft", "delete", "table", "ip", table}, 10000);
  }
  ASSERT_EQ(0, r.status) << r.out;
}

TEST(p2p_failover, NpttToUdpToRelayAndBackWithEveryByte) {
  NATLAB_REQUIRE();
  if (!P2P_HAVE_NPTT || !P2P_HAVE_RELAY) GTEST_SKIP() << "kinds not built in this tree: NPTT and RELAY needed";
  setup s;
  s.caller = s.callee = "port-restricted";
  matrix_lab m(s);
  natlab::diag_on_failure diag{m.l};
  m.connect(s);
  if (HasFatalFailure()) return;

  // On NPTT, with the kinds below it connected as well.
  ASSERT_EQ(NPTT, m.settle(NPTT, 45000)) << m.api("/qvp/peerinfo?remote_peerid=nas", false);
  ASSERT_TRUE(m.wait_for(30000, [&] {
    auto j = m.peerinfo();
    return j.value("relay", 0) == 1 && (!P2P_HAVE_NPTU || j.value("nptu", 0) == 1);
  })) << m.api("/qvp/peerinfo?remote_peerid=nas", false);
  int echo = m.map("127.0.0.1%3A7000");
  ASSERT_GT(echo, 0);
  ASSERT_EQ(0, m.api_json("/qvp/limit/speed?remote_peerid=nas&speed_kbps=1024").value("result", -1));

  natlab::child run = m.l.start_exec(
      m.mp.caller.ns,
      {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo), "--bytes", "33554432"}, 140000);
  auto t0 = clk::now();
  auto secs = [&] { return (int)std::chrono::duration<double>(clk::now() - t0).count(); };

  // The echo flows in class k: it grows by 256 KiB within 30 s. The session
  // is never lost meanwhile.
  bool lost = false;
  auto flows_on = [&](int k) {
    long long base = m.read_counters().of(k);
    return m.wait_for(30000, [&] {
      if (m.peerinfo().value("errcode", 0) != 0) lost = true;
      return m.read_counters().of(k) - base >= 256 * 1024;
    });
  };

  EXPECT_TRUE(flows_on(NPTT)) << m.read_counters().text();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  cut(m, "tcp", true);
  const int second = P2P_HAVE_NPTU ? NPTU : RELAY;
  EXPECT_TRUE(flows_on(second)) << kind_name(second) << ": " << m.read_counters().text();
  std::cout << "failover: TCP cut, echo on " << kind_name(second) << " at " << secs() << " s" << std::endl;
  if (P2P_HAVE_NPTU) {
    cut(m, "udp", true);
    EXPECT_TRUE(flows_on(RELAY)) << m.read_counters().text();
    std::cout << "failover: UDP cut, echo on RELAY at " << secs() << " s" << std::endl;
    cut(m, "udp", false);
  }
  cut(m, "tcp", false);
  EXPECT_EQ(0, m.api_json("/qvc/tunnel/operate?tunnel=3&action=resume&remote_peerid=nas").value("result", -1));
  EXPECT_TRUE(m.wait_for(30000, [&] { return m.peerinfo().value("nptt", 0) == 1; }))
      << m.api("/qvp/peerinfo?remote_peerid=nas", false);
  EXPECT_TRUE(flows_on(NPTT)) << m.read_counters().text();
  std::cout << "failover: rules removed, NPTT resumed, echo on NPTT at " << secs() << " s" << std::endl;

  natlab::result r = run.wait();
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"verified\":true")) << r.out;
  EXPECT_FALSE(lost) << "the session was reported lost";
  EXPECT_EQ(0, m.peerinfo().value("errcode", -1));
}

}  // namespace
