// The NAT matrix end to end: for a pair of matrix profiles (testbed/natlab),
// the daemon on the caller's host "A" (the desk, driven with curl over its
// HTTP API) and qvp_host --callee on "B" (the NAS) set up a session through
// the lab's servers in pub. The session must end on the kind the NATs allow
// first in the order LAN, NPTT, NPTU, RELAY, and bytes verify through mapped
// ports. nft counters in A's namespace tell which path carries them.
//
// Built twice: p2p_matrix_test (labels daemon, natlab) runs the rows of the
// default run; p2p_natmatrix_test (label natmatrix) runs the whole table.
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

#ifndef P2P_MATRIX_ALL
#define P2P_MATRIX_ALL 0
#endif
// Kinds built in this tree (from CMake: which kind files exist).
#ifndef P2P_HAVE_NPTU
#define P2P_HAVE_NPTU 0
#endif
#ifndef P2P_HAVE_NPTT
#define P2P_HAVE_NPTT 0
#endif
#ifndef P2P_HAVE_RELAY
#define P2P_HAVE_RELAY 0
#endif

namespace {

using clk = std::chrono::steady_clock;

const std::string kSigIp = "203.0.113.10";
const std::string kRelayIp = "203.0.113.12";
const std::string kUser = "admin:Mx4-secret-Pw-19";
const std::string kApi = "http://127.0.0.1:16880";
const std::string kToken = "tok-matrix-7";

// Kinds by the API's numbering.
enum kind { NPTU = 0, RELAY = 1, LAN = 2, NPTT = 3, ANY = -1 };
const char *kind_name(int k) {
  switch (k) {
    case NPTU: return "NPTU";
    case RELAY: return "RELAY";
    case LAN: return "LAN";
    case NPTT: return "NPTT";
  }
  return "any";
}
const char *kind_key(int k) {
  switch (k) {
    case NPTU: return "nptu";
    case RELAY: return "relay";
    case LAN: return "lan";
    case NPTT: return "nptt";
  }
  return "";
}
// Priority order of the caller.
const int kOrder[] = {LAN, NPTT, NPTU, RELAY};

bool kind_built(int k) {
  switch (k) {
    case NPTU: return P2P_HAVE_NPTU;
    case NPTT: return P2P_HAVE_NPTT;
    case RELAY: return P2P_HAVE_RELAY;
  }
  return true;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string sha256(const std::string &path) {
  std::string out;
  natlab::sh("sha256sum '" + path + "' | cut -d' ' -f1", &out);
  return out;
}

std::string random_hex(int n) {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < n; i++) s += "0123456789abcdef"[rd() % 16];
  return s;
}

struct counters {
  long long udp_peer = 0, tcp_peer = 0, tcp_relay = 0;
  long long of(int k) const { return k == NPTU ? udp_peer : k == RELAY ? tcp_relay : tcp_peer; }
  std::string text() const {
    return "udp_peer=" + std::to_string(udp_peer) + " tcp_peer=" + std::to_string(tcp_peer) +
           " tcp_relay=" + std::to_string(tcp_relay);
  }
};

struct setup {
  std::string caller, callee;
  bool coturn_stun = false;  // turnserver --stun-only in place of stun_server
  std::string aes = "aesmode=2&aeskey=256";
  std::string pause;  // kinds the caller pauses globally ("3" for NPTT)
};

// One matrix row's lab: the servers in pub, the callee in B, the daemon in A.
struct matrix_lab {
  natlab::lab l;
  natlab::matrix_pair mp;
  std::string pki, file, daemon_log, turn_pass;
  pid_t daemon_pid = -1;

  explicit matrix_lab(const setup &s) {
    mp = l.add_matrix_pair(s.caller, s.callee);
    l.add_pub_addr(12);
    pki = l.path("pki");
    if (natlab::sh(std::string(TOLVAN_PKI_SH) + " '" + pki + "' " + kSigIp + " >/dev/null 2>&1") != 0)
      throw natlab::error("pki.sh failed");
    turn_pass = random_hex(24);
    l.spawn("qvtestsrv", l.pub_ns(),
            {TOLVAN_QVTESTSRV, "--sig", kSigIp + ":4430", "--tls-cert", pki + "/sig.pem", "--tls-key",
             pki + "/sig.key", "--rsa-key", pki + "/sig_rsa.pem", "--events", l.path("events.log"), "--turn",
             kRelayIp + ":3478", "--turn-pass", turn_pass},
            "qvtestsrv: ready", 10000);
    if (s.coturn_stun) {
      l.spawn("coturn_stun", l.pub_ns(),
              {"turnserver", "--stun-only", "--no-tcp", "--listening-ip=203.0.113.10", "--listening-ip=203.0.113.11",
               "--listening-port=3478", "--alt-listening-port=3479", "--no-cli", "--log-file=stdout",
               "--pidfile=" + l.path("coturn.pid")},
              "", 5000);
      l.wait_udp_bound(l.pub_ns(), {"203.0.113.10:3478", "203.0.113.11:3479"}, 10000);
    } else {
      l.start_stun_server();
    }
    l.spawn("natprobe", l.pub_ns(),
            {TOLVAN_NATPROBE, "--listen", "203.0.113.10:3478", "--listen", "203.0.113.11:3479", "--listen",
             "203.0.113.10:3479", "--log", l.path("natprobe.log")},
            "natprobe_server ready", 5000);
    l.spawn("turn_relay", l.pub_ns(),
            {TOLVAN_TURN_RELAY, "--listen", kRelayIp + ":3478", "--tls-listen", kRelayIp + ":5349", "--tls-cert",
             pki + "/relay.pem", "--tls-key", pki + "/relay.key", "--log", l.path("relay.log")},
            "turn_relay ready", 5000);

    // The NAS: a web server and the echo on its loopback, and the callee.
    file = l.path("www/file.bin");
    natlab::sh("mkdir -p '" + l.path("www") + "' && head -c 16777216 /dev/urandom > '" + file + "'");
    l.spawn("http", mp.callee.ns,
            {"python3", "-u", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", l.path("www")},
            "Serving HTTP", 10000);
    l.spawn("echo", mp.callee.ns, {TOLVAN_TCPCHECK, "serve", "--listen", "127.0.0.1:7000"}, "tcpcheck: serving",
            10000);
    l.spawn("callee", mp.callee.ns,
            {TOLVAN_QVP_HOST, "--sip", kSigIp + ":4430", "--stun", kSigIp, "--tls-ca", pki + "/ca.pem", "--pubkey",
             pki + "/sig_rsa.pub.pem", "--callee", "--id", "nas", "--token", kToken, "--forward", "127.0.0.1:8080",
             "--allow", "127.0.0.1:7000", "--log", l.path("callee.lib.log")},
            "qvp_host: start 0", 10000);

    // The desk.
    std::ofstream(l.path("auth")) << kUser << "\n";
    chmod(l.path("auth").c_str(), 0600);
    daemon_log = l.path("desk.log");
    std::ofstream(l.path("config.ini"))
        << "[local]\npeerid = desk\nlisten = 127.0.0.1:16880\nrefresh = 1\nauthfile = auth\n\n"
        << "[stun]\naddr = " << kSigIp << ":3478\n\n"
        << "[sip]\naddr = " << kSigIp << ":4430\ntls = 1\ncert = pki/ca.pem\npubkey = pki/sig_rsa.pub.pem\n\n"
        << "[log]\nlev = 0\npath = desk.log\n";
    daemon_pid = l.spawn("daemon", mp.caller.ns, {TOLVAN_DAEMON, "-c", l.path("config.ini")}, "", 10000).pid;
    if (!wait_for(10000, [&] { return slurp(daemon_log).find("local server on: 127.0.0.1:16880") != std::string::npos; }))
      throw natlab::error("the daemon did not listen: " + slurp(l.get_server("daemon").log_path));

    // Bytes A receives from B's public address, by protocol, and from the relay.
    const std::string peer = mp.callee.wan4;
    std::ofstream(l.path("carry.nft"))
        << "table inet carry {\n  counter udp_peer {}\n  counter tcp_peer {}\n  counter tcp_relay {}\n"
        << "  chain in {\n    type filter hook input priority -10; policy accept;\n"
        << "    ip saddr " << peer << " meta l4proto udp counter name udp_peer\n"
        << "    ip saddr " << peer << " meta l4proto tcp counter name tcp_peer\n"
        << "    ip saddr " << kRelayIp << " meta l4proto tcp counter name tcp_relay\n  }\n}\n";
    natlab::result r = l.exec(mp.caller.ns, {"nft", "-f", l.path("carry.nft")}, 10000);
    if (r.status != 0) throw natlab::error("carry counters: " + r.out);
  }

  std::string api(const std::string &path, bool auth = true) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10"};
    if (auth) argv.insert(argv.end(), {"-u", kUser});
    argv.push_back(kApi + path);
    return l.exec(mp.caller.ns, argv, 15000).out;
  }
  nlohmann::json api_json(const std::string &path, bool auth = true) {
    auto j = nlohmann::json::parse(api(path, auth), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  nlohmann::json peerinfo() { return api_json("/qvp/peerinfo?remote_peerid=nas", false); }

  bool wait_for(int ms, const std::function<bool()> &pred) {
    for (auto end = clk::now() + std::chrono::milliseconds(ms); clk::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return pred();
  }

  // Registered, then the session asked for.
  void connect(const setup &s) {
    ASSERT_TRUE(wait_for(15000, [&] {
      return api("/qvp/sipstate", false) == R"({"result":0,"state":1,"msg":"QVCS_CONNECTED"})";
    })) << slurp(daemon_log).substr(0, 4000);
    for (char c : s.pause) {
      if (c < '0' || c > '3') continue;
      ASSERT_EQ(0, api_json(std::string("/qvc/tunnel/operate?tunnel=") + c + "&action=pause").value("result", -1));
    }
    ASSERT_EQ(R"({"result":0,"msg":"succ"})",
              api("/qvc/connect/add?remote_peerid=nas&access_token=" + kToken + "&" + s.aes));
  }

  // The kind carrying: the expected one connected and every kind of higher
  // priority failed (ANY: the first connected kind once those above it
  // failed). -1 at the deadline.
  int settle(int expected, int ms) {
    int seen = -1;
    wait_for(ms, [&] {
      auto j = peerinfo();
      for (int k : kOrder) {
        if (!kind_built(k)) continue;  // never started, never fails
        int st = j.value(kind_key(k), 0);
        if (st == 1 && (expected == ANY || expected == k)) {
          seen = k;
          return true;
        }
        if (st != 2) return false;  // a kind above still connecting (or carrying)
      }
      return false;
    });
    return seen;
  }

  int map(const std::string &dst) {
    auto j = api_json("/qvc/mapping/add?remote_peerid=nas&dst_addr=" + dst);
    return j.value("result", -1) == 0 ? j.value("listen_port", 0) : 0;
  }

  counters read_counters() {
    counters c;
    natlab::result r = l.exec(mp.caller.ns, {"nft", "-j", "list", "counters", "table", "inet", "carry"}, 10000);
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("nftables")) return c;
    for (auto &e : j["nftables"]) {
      if (!e.contains("counter")) continue;
      auto &ct = e["counter"];
      long long b = ct.value("bytes", 0LL);
      std::string n = ct.value("name", std::string());
      if (n == "udp_peer") c.udp_peer = b;
      else if (n == "tcp_peer") c.tcp_peer = b;
      else if (n == "tcp_relay") c.tcp_relay = b;
    }
    return c;
  }
};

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
    if (P2P_MATRIX_ALL || r.default_run) v.push_back(r);
  return v;
}

std::string row_name(const ::testing::TestParamInfo<row> &info) {
  std::string n = std::string(info.param.caller) + "_" + info.param.callee;
  for (char &c : n)
    if (c == '-') c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Nat, Matrix, ::testing::ValuesIn(rows_of_this_run()), row_name);

#if !P2P_MATRIX_ALL
// STUN answered by coturn: with NPTT paused the port-restricted pair ends on
// NPTU, whose candidates came from Debian's STUN server.
TEST(MatrixStun, CoturnStunPortRestrictedEndsOnNptu) {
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
  natlab::result r = m.l.exec(m.mp.caller.ns,
                              {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo), "--bytes",
                               "8388608", "--conns", "2"},
                              60000);
  EXPECT_EQ(0, r.status) << r.out;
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

INSTANTIATE_TEST_SUITE_P(Wire, Protection, ::testing::ValuesIn(kProtection), protection_name);
#endif

}  // namespace
