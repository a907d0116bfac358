// The NAT matrix end to end: for a pair of matrix profiles (testbed/natlab),
// the daemon on the caller's host "A" (the desk, driven with curl over its
// HTTP API) and qvp_host --callee on "B" (the NAS) set up a session through
// the lab's servers in pub. The session must end on the kind the NATs allow
// first in the order LAN, NPTT, NPTU, RELAY, and bytes verify through mapped
// ports. nft counters in A's namespace tell which path carries them.
//
// Built twice: p2p_matrix_test (labels daemon, natlab) runs the rows of the
// default run; p2p_natmatrix_test (label natmatrix) runs the other rows of
// the table. scripts/test.sh runs both; its --quick leaves natmatrix out.
// A row whose kinds are not built in this tree is skipped with that reason.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natlab_gtest.h"
#include "support/p2p_lab.h"

#ifndef P2P_MATRIX_ALL
#define P2P_MATRIX_ALL 0
#endif

namespace {

using namespace p2plab;

#if !P2P_MATRIX_ALL
// Looks for the tcpcheck marker text in pub (every frame its bridge carries)
// while fn runs.
bool marker_on_wire(natlab::lab &l, const std::function<void()> &fn) {
  const std::string stop = l.path("capture.stop");
  natlab::child cap = l.start(l.pub_ns(), 90000, [stop](int out) {
    int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (s < 0) return 3;
    sockaddr_ll sl{};
    sl.sll_family = AF_PACKET;
    sl.sll_protocol = htons(ETH_P_ALL);
    sl.sll_ifindex = 0;  // every port of the bridge: bridged frames never reach br0 itself
    if (bind(s, (sockaddr *)&sl, sizeof sl) != 0) return 3;
    natlab::say(out, "capturing");
    static char buf[65536];
    const char *needle = "TOLVAN-MARKER-";
    bool found = false;
    while (!found && access(stop.c_str(), F_OK) != 0) {
      pollfd pf{s, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n > 0 && memmem(buf, (size_t)n, needle, strlen(needle))) found = true;
    }
    natlab::say(out, found ? "found" : "clean");
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fn();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(stop) << "\n";
  natlab::result r = cap.wait();
  return r.out.find("found") != std::string::npos;
}
#endif

struct row {
  const char *caller;
  const char *callee;
  int expected;  // ANY for the rows the NATs leave open
  bool default_run;
};

// Which kind a session ends on for each pair of profiles. "caller" is the
// daemon's host. The NATs decide: LAN only between hosts that reach each
// other's interface addresses; NPTT when both TCP mappings are predictable;
// NPTU when one side learns the other's port from its check (or by guessed
// ports); the relay always.
const row kRows[] = {
    {"same-lan", "same-lan", LAN, true},
    {"no-nat", "no-nat", LAN, false},
    {"port-restricted", "port-restricted", NPTT, true},
    {"port-restricted", "sequential", NPTT, true},
    {"no-nat", "port-restricted", NPTT, false},
    {"port-restricted", "no-nat", NPTT, false},
    {"full-cone", "restricted", NPTT, false},
    {"full-cone", "symmetric", NPTU, true},
    {"restricted", "symmetric", NPTU, false},
    {"symmetric", "full-cone", NPTU, false},
    {"symmetric", "symmetric", RELAY, true},
    {"port-restricted", "symmetric", RELAY, false},
    {"sequential", "symmetric", RELAY, false},
    {"no-nat", "symmetric", ANY, false},
    {"sequential", "sequential", ANY, false},
};

// The kind a row ends on must be built here (a kind of higher priority that
// is not built never starts, as if it had failed).
std::string missing_kinds(int expected) {
  if (expected == ANY) {
    for (int k : kOrder)
      if (!kind_built(k)) return kind_name(k);
    return "";
  }
  return kind_built(expected) ? "" : kind_name(expected);
}

// Runs one row: settles, then fetches 16 MiB and echoes 8 MiB over two
// connections through mapped ports, and proves the carrier by the counters.
void run_row(const row &rw, const setup &s) {
  NATLAB_REQUIRE();
  std::string miss = missing_kinds(rw.expected);
  if (!miss.empty()) GTEST_SKIP() << "kinds not built in this tree: " << miss;
  auto t0 = clk::now();
  matrix_lab m(s);
  natlab::diag_on_failure diag{m.l};
  m.connect(s);
  if (::testing::Test::HasFatalFailure()) return;
  int got = m.settle(rw.expected, 45000);
  ASSERT_NE(-1, got) << "expected " << kind_name(rw.expected) << ": " << m.api("/qvp/peerinfo?remote_peerid=nas", false)
                     << "\n" << slurp(m.daemon_log).substr(0, 6000);
  int http = m.map("127.0.0.1%3A8080"), echo = m.map("127.0.0.1%3A7000");
  ASSERT_GT(http, 0);
  ASSERT_GT(echo, 0);
  counters before = m.read_counters();
  const std::string out = m.l.path("got.bin");
  natlab::result r = m.l.exec(m.mp.caller.ns,
                              {"curl", "-s", "-S", "--max-time", "60", "-o", out,
                               "http://127.0.0.1:" + std::to_string(http) + "/file.bin"},
                              65000);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(sha256(m.file), sha256(out));
  counters after = m.read_counters();
  r = m.l.exec(m.mp.caller.ns,
               {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo), "--bytes", "8388608",
                "--conns", "2"},
               60000);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0, m.peerinfo().value("errcode", -1));

  counters d;
  d.udp_peer = after.udp_peer - before.udp_peer;
  d.tcp_peer = after.tcp_peer - before.tcp_peer;
  d.tcp_relay = after.tcp_relay - before.tcp_relay;
  const long long MiB = 1 << 20;
  if (got != LAN) {
    // The carrier's class holds the download, the others next to nothing.
    EXPECT_GE(d.of(got), 16 * MiB) << d.text();
    for (int k : {NPTU, NPTT, RELAY}) {
      if (k == got) continue;
      EXPECT_LT(d.of(k), MiB) << kind_name(k) << ": " << d.text();
    }
  }
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  std::cout << "matrix: " << rw.caller << " -> " << rw.callee << " expected " << kind_name(rw.expected) << " seen "
            << kind_name(got) << " " << d.text() << " " << (int)secs << " s" << std::endl;
}

class Matrix : public ::testing::TestWithParam<row> {};

TEST_P(Matrix, EndsOnItsKindAndBytesVerify) {
  const row &rw = GetParam();
  setup s;
  s.caller = rw.caller;
  s.callee = rw.callee;
  run_row(rw, s);
}

std::vector<row> rows_of_this_run() {
  std::vector<row> v;
  for (const row &r : kRows)
    if (r.default_run != (bool)P2P_MATRIX_ALL) v.push_back(r);  // each row in one program
  return v;
}

std::string row_name(const ::testing::TestParamInfo<row> &info) {
  std::string n = std::string(info.param.caller) + "_" + info.param.callee;
  for (char &c : n)
    if (c == '-') c = '_';
  return n;
}

#if P2P_MATRIX_ALL
INSTANTIATE_TEST_SUITE_P(p2p_matrix_all, Matrix, ::testing::ValuesIn(rows_of_this_run()), row_name);
#else
INSTANTIATE_TEST_SUITE_P(p2p_matrix, Matrix, ::testing::ValuesIn(rows_of_this_run()), row_name);
#endif

#if !P2P_MATRIX_ALL
// STUN answered by coturn: with NPTT paused the port-restricted pair ends on
// NPTU, whose candidates came from Debian's STUN server.
TEST(p2p_matrix_stun, CoturnStunPortRestrictedEndsOnNptu) {
  row rw{"port-restricted", "port-restricted", NPTU, true};
  if (!P2P_HAVE_NPTU) GTEST_SKIP() << "kinds not built in this tree: NPTU";
  setup s;
  s.caller = rw.caller;
  s.callee = rw.callee;
  s.coturn_stun = true;
  s.pause = "3";
  NATLAB_REQUIRE();
  auto t0 = clk::now();
  matrix_lab m(s);
  natlab::diag_on_failure diag{m.l};
  m.connect(s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(NPTU, m.settle(ANY, 45000)) << m.api("/qvp/peerinfo?remote_peerid=nas", false);
  int echo = m.map("127.0.0.1%3A7000");
  ASSERT_GT(echo, 0);
  const long long udp0 = m.read_counters().udp_peer;
  natlab::result r = m.l.exec(m.mp.caller.ns,
                              {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo), "--bytes",
                               "8388608", "--conns", "2"},
                              60000);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_GE(m.read_counters().udp_peer - udp0, 16LL << 20) << m.read_counters().text();
  std::cout << "matrix: port-restricted -> port-restricted (coturn STUN, NPTT paused) expected NPTU "
            << (int)std::chrono::duration<double>(clk::now() - t0).count() << " s" << std::endl;
}

// Protection on the wire: the marker text never crosses pub under GCM-256 or
// ECB-128, and does without AES, for each of NPTT, NPTU and RELAY between
// port-restricted homes (the other kinds paused globally), and for LAN
// between two open hosts (whose direct path crosses pub).
struct protection_row {
  int carrier;
  const char *aes;
  bool visible;
};

class Protection : public ::testing::TestWithParam<protection_row> {};

TEST_P(Protection, MarkerOnTheWireOnlyWithoutAes) {
  const protection_row &p = GetParam();
  NATLAB_REQUIRE();
  if (!kind_built(p.carrier)) GTEST_SKIP() << "kinds not built in this tree: " << kind_name(p.carrier);
  setup s;
  s.caller = s.callee = p.carrier == LAN ? "no-nat" : "port-restricted";
  s.aes = p.aes;
  for (int k : {LAN, NPTT, NPTU, RELAY})
    if (k != p.carrier) s.pause += std::to_string(k);
  matrix_lab m(s);
  natlab::diag_on_failure diag{m.l};
  m.connect(s);
  if (HasFatalFailure()) return;
  ASSERT_EQ(1, [&] {
    int st = 0;
    m.wait_for(45000, [&] { return (st = m.peerinfo().value(kind_key(p.carrier), 0)) == 1; });
    return st;
  }()) << m.api("/qvp/peerinfo?remote_peerid=nas", false);
  int echo = m.map("127.0.0.1%3A7000");
  ASSERT_GT(echo, 0);
  natlab::result r;
  bool seen = marker_on_wire(m.l, [&] {
    r = m.l.exec(m.mp.caller.ns,
                 {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo), "--bytes", "1048576",
                  "--marker"},
                 60000);
  });
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(p.visible, seen) << kind_name(p.carrier) << " " << p.aes;
}

const protection_row kProtection[] = {
    {LAN, "aesmode=2&aeskey=256", false},   {LAN, "aesmode=0", true},
    {NPTT, "aesmode=2&aeskey=256", false}, {NPTT, "aesmode=1&aeskey=128", false}, {NPTT, "aesmode=0", true},
    {NPTU, "aesmode=2&aeskey=256", false}, {NPTU, "aesmode=1&aeskey=128", false}, {NPTU, "aesmode=0", true},
    {RELAY, "aesmode=2&aeskey=256", false}, {RELAY, "aesmode=1&aeskey=128", false}, {RELAY, "aesmode=0", true},
};

std::string protection_name(const ::testing::TestParamInfo<protection_row> &info) {
  std::string a = info.param.aes;
  std::string mode = a.find("aesmode=2") == 0 ? "gcm256" : a.find("aesmode=1") == 0 ? "ecb128" : "none";
  return std::string(kind_name(info.param.carrier)) + "_" + mode;
}

INSTANTIATE_TEST_SUITE_P(p2p_matrix_wire, Protection, ::testing::ValuesIn(kProtection), protection_name);
#endif

}  // namespace
