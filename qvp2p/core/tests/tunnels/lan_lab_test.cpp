// The LAN kind between two library processes in one home: the caller runs in
// hA (a child of this test, so it can shorten the report period and look at
// its own namespace's sockets), the callee is qvp_host in hB (or a child
// with a hook when the case needs one), an outsider
// sits in hC, and the signalling and report server (qvtestsrv) runs on pub,
// reached through the home's NAT. Kinds 0, 1 and 3 are paused on both sides,
// so every session stands or falls with the LAN kind. One home serves every
// case; each case starts its own callee and caller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coctx.h"
#include "core_test_util.h"
#include "ikcp_fmt.h"
#include "natlab_gtest.h"
#include "natlab_text.h"
#include "pbp.h"
#include "qvp2p_api.h"
#include "rpt_client_internal.h"
#include "tcpsession.pb-c.h"
#include "tm_internal.h"
#include "tunnel_lan.h"
#include "testbed_support.h"

namespace {

using nlohmann::json;
using tolvan::testbed::mono_ms;

const char *kSigIp = "203.0.113.10";
const int kSigPort = 4430, kReportPort = 4431;

using natlab::slurp;

// The decoded event lines of the server with ev (and cmd when not 0).
std::vector<json> events(const std::string &log, const std::string &ev, int cmd = 0) {
  std::vector<json> out;
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("ev", "") != ev) continue;
    if (cmd && j.value("cmd", 0) != cmd) continue;
    out.push_back(j);
  }
  return out;
}

// The report items of one action received by the report listener.
std::vector<json> reports(const std::string &log, const std::string &action) {
  std::vector<json> out;
  for (const json &e : events(log, "recv", 41))
    for (const json &it : e.value("items", json::array()))
      if (it.value("action", "") == action) out.push_back(it.value("msg", json::object()));
  return out;
}

// TCP sockets of the calling process's namespace, from /proc/net/tcp and
// tcp6: listeners, and connections established to a remote address (hex as
// the kernel writes it, a prefix of the remote column).
struct tcp_counts {
  int listen = 0;
  int established = 0;
};
tcp_counts count_tcp(const std::vector<std::string> &remote_hex) {
  tcp_counts c;
  for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string sl, local, remote, st;
      l >> sl >> local >> remote >> st;
      if (st == "0A") ++c.listen;
      if (st != "01") continue;
      for (const std::string &h : remote_hex)
        if (remote.rfind(h, 0) == 0) ++c.established;
    }
  }
  return c;
}

// An address as /proc/net/tcp{,6} writes it (the bytes in 32-bit host-order
// words).
std::string proc_hex(const std::string &ip) {
  unsigned char b[16];
  int n = 0;
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) n = 4;
  else if (inet_pton(AF_INET6, ip.c_str(), b) == 1) n = 16;
  std::string out;
  char tmp[3];
  for (int w = 0; w < n; w += 4)
    for (int k = 3; k >= 0; --k) {
      snprintf(tmp, sizeof tmp, "%02X", b[w + k]);
      out += tmp;
    }
  return out;
}

// What the caller child saw.
struct caller_view {
  int kind = -1;              // the kind of the connected callback
  int max_listen = 0;         // listeners at most during set-up
  int max_est = 0;            // connections to hB at most during set-up
  int listen_unregistered = 0;  // listeners seen while not registered
  tcp_counts after;           // 1.5 s after the connected callback
  int latency = -1;           // LAN latency, when asked for
  bool parse(const std::string &out) {
    std::istringstream in(out);
    std::string word;
    bool seen = false;
    while (in >> word) {
      if (word == "kind") in >> kind, seen = true;
      else if (word == "max_listen") in >> max_listen;
      else if (word == "max_est") in >> max_est;
      else if (word == "listen_unregistered") in >> listen_unregistered;
      else if (word == "listen_after") in >> after.listen;
      else if (word == "est_after") in >> after.established;
      else if (word == "latency") in >> latency;
    }
    return seen;
  }
};

std::atomic<int> g_conned_kind{-1};
void on_conned(const char *, int kind, void *) { g_conned_kind = kind; }
void on_lost(const char *, int, void *) {}
void accept_call(const char *caller, const char *, void *) {
  qvd_accept_params_t a = {caller, 10, on_conned, on_lost, nullptr, nullptr};
  qvd_accept(&a);
}

// The callee's hook: a detect request on the LAN tunnel right behind its
// checking answer, in the same write. Its count is the one the callee's
// record expects once connected (50), and its send time is noted there.
const uint8_t kEarlyCount = 50;
int early_detect(const tunswap_t *ts, uint8_t *out, int cap) {
  if (cap < IKCP_HEAD_LEN + 2) return 0;
  kcpseg_t s{};
  s.conv = ts->kcp_conv;
  s.cmd = IKCP_CMD_DETECT_REQ;
  s.wnd = (uint16_t)(ts->kcp_wnd ? ts->kcp_wnd : 512);
  s.len = 2;
  uint8_t *p = encode_seg_head(out, &s);
  p[0] = TUNNEL_LAN;
  p[1] = kEarlyCount;
  coctx_t *ctx = pctx_sets_get(ts->caller);
  if (ctx && ctx->pmgr && ctx->pmgr->tunnels[TUNNEL_LAN]) ctx->pmgr->tunnels[TUNNEL_LAN]->detect_ms = tm_now_ms();
  return IKCP_HEAD_LEN + 2;
}

class LanLab : public ::testing::Test {
 protected:
  static natlab::lab *l;
  static natlab::host a, b, c;
  static std::string events_log, ctl;
  static int n;  // cases run: names of callee and caller processes

  static void SetUpTestSuite() {
    if (!natlab::skip_reason().empty()) return;
    l = new natlab::lab();
    l->add_router("home", natlab::profile::port_restricted);
    a = l->add_host("hA", "home", true);
    b = l->add_host("hB", "home", true);
    c = l->add_host("hC", "home");
    events_log = l->path("events.log");
    ctl = l->path("ctl.sock");
    const std::string sig = std::string(kSigIp) + ":" + std::to_string(kSigPort);
    const std::string rpt = std::string(kSigIp) + ":" + std::to_string(kReportPort);
    l->spawn("qvtestsrv", l->pub_ns(),
             {TOLVAN_QVTESTSRV, "--sig", sig, "--report", rpt, "--events", events_log, "--ctl", ctl},
             "qvtestsrv: ready", 10000);
  }
  static void TearDownTestSuite() {
    delete l;
    l = nullptr;
  }
  void SetUp() override {
    if (!natlab::skip_reason().empty()) GTEST_SKIP() << natlab::skip_reason();
    ASSERT_NE(nullptr, l);
    ++n;
    // Every case begins with clean switches, an empty event log and no rule.
    ASSERT_EQ("ok", fault("clear"));
    natlab::sh("ip netns exec " + a.ns + " nft delete table inet lanlab 2>/dev/null");
    mark_ = slurp(events_log).size();
  }
  void TearDown() override {
    if (!l) return;
    if (::testing::Test::HasFailure()) std::cout << l->diagnostics();
    for (const std::string &s : {"callee" + std::to_string(n)}) {
      try {
        l->stop(s);
      } catch (const natlab::error &) {
      }
    }
  }

  // The server's events of this case only.
  std::string case_events() {
    std::string all = slurp(events_log);
    std::string path = l->path("events" + std::to_string(n) + ".log");
    std::ofstream(path) << all.substr(std::min(mark_, all.size()));
    return path;
  }

  // One fault switch through the server's control socket; its answer.
  static std::string fault(const std::string &sw) { return natlab::control(ctl, sw); }

  // hA drops TCP of one family to hB ("ip" or "ip6").
  void drop_in_a(const std::string &family) {
    const std::string peer = family == "ip" ? b.ip4 : b.ip6;
    const std::string rules = "nft add table inet lanlab; "
                              "nft add chain inet lanlab out '{ type filter hook output priority 0; }'; "
                              "nft add rule inet lanlab out " + family + " daddr " + peer + " tcp flags syn drop; "
                              "nft add rule inet lanlab out " + family + " daddr " + peer + " tcp flags syn,ack drop";
    ASSERT_EQ(0, natlab::sh("ip netns exec " + a.ns + " sh -c \"" + rules + "\""));
  }

  std::string callee_log() { return l->path("callee" + std::to_string(n) + "_lib.log"); }
  std::string caller_log() { return l->path("caller" + std::to_string(n) + "_lib.log"); }

  void start_callee() {
    const std::string sig = std::string(kSigIp) + ":" + std::to_string(kSigPort);
    const std::string name = "callee" + std::to_string(n);
    l->spawn(name, b.ns,
             {TOLVAN_QVP_HOST, "--sip", sig, "--stun", kSigIp, "--callee", "--id", "nas", "--forward",
              "127.0.0.1:7000", "--pause", "0,1,3", "--seconds", "60", "--log", callee_log(), "--log-level", "0"},
             "qvp_host: start 0", 10000);
    for (int i = 0; i < 100 && slurp(l->get_server(name).log_path).find("sip_state=1") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The caller in hA: configures with a 300-ms report period, registers as
  // "desk", calls "nas" and watches its namespace's TCP sockets until the
  // session is connected and 1.5 s after that.
  natlab::child start_caller(int deadline_ms = 40000, bool want_latency = false) {
    const std::string log = caller_log();
    std::vector<std::string> peer_hex = {proc_hex(b.ip4)};
    if (!b.ip6.empty()) peer_hex.push_back(proc_hex(b.ip6));
    return l->start(a.ns, deadline_ms, [log, peer_hex, want_latency](int out) {
      qvp_config_t cfg = core_test::config(log.c_str(), 0);
      cfg.sip_server = {kSigIp, kSigPort, 0, nullptr, nullptr};
      cfg.stun_server = {kSigIp, 3478, 0, nullptr, nullptr};
      cfg.log_maxsize = 256 * 1024 * 1024;
      if (qvp_configure_v2(&cfg) != 0) return 2;
      rpt_test_set_period_ms(300);
      qvp_server_t rpt = {kSigIp, kReportPort, 0, nullptr, nullptr};
      if (qvp_set_report_server(&rpt) != 0) return 3;
      for (int k : {0, 1, 3}) qvp_pause_tunnel(nullptr, k);
      qvc_start_params_t s{"desk"};
      if (qvc_start(&s) != 0) return 4;
      qvc_connect_params_t cp = {"nas", nullptr, 30, 0, 0, 12, 0, 16, on_conned, on_lost, nullptr, nullptr};
      if (qvc_connect_v2(&cp) != 0) return 5;
      caller_view v;
      long long conned_at = 0;
      for (long long t0 = mono_ms(); mono_ms() - t0 < 35000;) {
        int32_t sip = -1;
        qvp_sip_state(&sip);
        tcp_counts now = count_tcp(peer_hex);
        v.max_listen = std::max(v.max_listen, now.listen);
        v.max_est = std::max(v.max_est, now.established);
        if (sip != 1) v.listen_unregistered = std::max(v.listen_unregistered, now.listen);
        if (g_conned_kind >= 0 && !conned_at) conned_at = mono_ms();
        if (conned_at && mono_ms() - conned_at >= 1500) break;
        usleep(1000);
      }
      v.kind = g_conned_kind;
      v.after = count_tcp(peer_hex);
      // The first probe of a health round measures it (a few seconds in).
      for (long long t0 = mono_ms(); want_latency && v.latency < 0 && mono_ms() - t0 < 9000; usleep(5000)) {
        qvp_peer_info_t info[2];
        int32_t cnt = 2;
        if (qvp_all_peers_info(info, &cnt) == 0 && cnt > 0) v.latency = info[0].latency[TUNNEL_LAN];
      }
      natlab::say(out, "kind " + std::to_string(v.kind) + " max_listen " + std::to_string(v.max_listen) +
                           " max_est " + std::to_string(v.max_est) + " listen_unregistered " +
                           std::to_string(v.listen_unregistered) + " listen_after " + std::to_string(v.after.listen) +
                           " est_after " + std::to_string(v.after.established) + " latency " +
                           std::to_string(v.latency));
      usleep(700 * 1000);  // the reports of the set-up reach the server
      qvc_stop();
      return 0;
    });
  }

  // The callee run by the test in hB, with the early-bytes hook; it stops
  // once the file done exists.
  natlab::child start_hooked_callee(const std::string &done) {
    const std::string log = callee_log(), ready = l->path("callee_ready" + std::to_string(n));
    natlab::child ch = l->start(b.ns, 40000, [log, ready, done](int out) {
      qvp_config_t cfg = core_test::config(log.c_str(), 0);
      cfg.sip_server = {kSigIp, kSigPort, 0, nullptr, nullptr};
      cfg.stun_server = {kSigIp, 3478, 0, nullptr, nullptr};
      cfg.log_maxsize = 256 * 1024 * 1024;
      if (qvp_configure_v2(&cfg) != 0) return 2;
      for (int k : {0, 1, 3}) qvp_pause_tunnel(nullptr, k);
      lan_set_resp_tail_fn(early_detect);
      qvd_start_params_t ds = {"nas", accept_call, nullptr};
      if (qvd_start(&ds) != 0) return 3;
      int32_t sip = 0;
      for (int i = 0; i < 500 && sip != 1; ++i, usleep(20000)) qvp_sip_state(&sip);
      std::ofstream(ready) << "ready\n";
      for (long long t0 = mono_ms(); access(done.c_str(), F_OK) != 0 && mono_ms() - t0 < 30000;) usleep(20000);
      natlab::say(out, "conned " + std::to_string(g_conned_kind.load()));
      qvd_stop();
      return 0;
    });
    for (int i = 0; i < 150 && access(ready.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ch;
  }

  caller_view finish(natlab::child &ch) {
    natlab::result r = ch.wait();
    caller_view v;
    EXPECT_EQ(0, r.status) << r.out << slurp(caller_log());
    EXPECT_TRUE(v.parse(r.out)) << r.out;
    return v;
  }

  size_t mark_ = 0;
};

natlab::lab *LanLab::l = nullptr;
natlab::host LanLab::a, LanLab::b, LanLab::c;
std::string LanLab::events_log, LanLab::ctl;
int LanLab::n = 0;

// Over IPv4 (IPv6 dropped in hA): connected by LAN, the two directions both
// connect, one connection is left and no listener; the report server hears
// onConnect with LAN started and the paused kinds, and onTunnelState with
// state 0 over IPv4.
TEST_F(LanLab, ConnectsAndKeepsOneConnection) {
  drop_in_a("ip6");
  start_callee();
  // The callee's attempts reach hA before the answer does, and are held
  // there; the caller's own attempts follow the answer.
  ASSERT_EQ("ok", fault("delay 90 500"));
  natlab::child ch = start_caller();
  caller_view v = finish(ch);
  EXPECT_EQ(2, v.kind) << "connected by LAN";
  EXPECT_GE(v.max_listen, 2) << "IPv4 and IPv6 listeners during the set-up";
  EXPECT_EQ(1, v.after.established) << "exactly one connection carries the tunnel";
  EXPECT_EQ(0, v.after.listen) << "both listeners are closed";
  // Both directions connected: hA accepted hB's attempt (held until the
  // answer), and made its own attempt to hB after the answer; one of them
  // became the tunnel.
  std::string log = slurp(caller_log());
  size_t accepted = log.find("accept new conn"), answer = log.find("LAN:recv GetLanInfoResp");
  ASSERT_NE(std::string::npos, accepted) << log;
  EXPECT_NE(std::string::npos, log.find("from " + b.ip4 + ":", accepted));
  EXPECT_LT(accepted, answer);
  EXPECT_NE(std::string::npos, log.find("TCP_lanv4_nas_0", answer)) << "hA's own attempt";
  EXPECT_NE(std::string::npos, log.find("--> " + b.ip4 + ":")) << log;

  std::string ev = case_events();
  std::vector<json> conn = reports(ev, "onConnect");
  ASSERT_FALSE(conn.empty()) << slurp(ev);
  std::vector<int> codes = conn[0].value("errcodes", std::vector<int>{});
  ASSERT_EQ(4u, codes.size()) << conn[0].dump();
  EXPECT_EQ(0, codes[2]) << "LAN started";
  for (int k : {0, 1, 3}) EXPECT_EQ(-999, codes[k]) << "kind " << k << " is paused";
  std::vector<json> tun = reports(ev, "onTunnelState");
  ASSERT_FALSE(tun.empty()) << slurp(ev);
  EXPECT_EQ(2, tun[0].value("tunnelType", -1));
  EXPECT_EQ(0, tun[0].value("tunnelState", -1));
  EXPECT_EQ(0, tun[0].value("byipv6", -1));
  EXPECT_EQ(conn[0].value("kcpConv", 0u), tun[0].value("kcpConv", 1u));
}

// With IPv4 TCP to hB dropped in hA, the tunnel comes up over IPv6.
TEST_F(LanLab, ComesUpOverIpv6) {
  ASSERT_FALSE(b.ip6.empty());
  drop_in_a("ip");
  start_callee();
  natlab::child ch = start_caller();
  caller_view v = finish(ch);
  EXPECT_EQ(2, v.kind);
  EXPECT_EQ(1, v.after.established);
  EXPECT_EQ(0, v.after.listen);
  std::vector<json> tun = reports(case_events(), "onTunnelState");
  ASSERT_FALSE(tun.empty());
  EXPECT_EQ(0, tun[0].value("tunnelState", -1));
  EXPECT_EQ(1, tun[0].value("byipv6", -1));
}

// Signalling held back: no LAN listener in hA before the registration, and
// the tunnel comes up after it. The listeners live from the request until a
// connection is checked, a few milliseconds when nothing waits; the answer
// is held for a second, and the caller checks no connection before it, so
// the sampler sees them whatever the load.
TEST_F(LanLab, WaitsForTheRegistration) {
  drop_in_a("ip6");
  start_callee();
  ASSERT_EQ("ok", fault("withhold 3"));
  ASSERT_EQ("ok", fault("delay 90 1000"));
  natlab::child ch = start_caller(60000);
  caller_view v = finish(ch);
  EXPECT_EQ(2, v.kind);
  EXPECT_EQ(0, v.listen_unregistered) << "a LAN listener before the registration";
  EXPECT_GE(v.max_listen, 1);
  EXPECT_EQ(1, v.after.established);
  std::string log = slurp(caller_log());
  EXPECT_NE(std::string::npos, log.find("LAN:retry.")) << "the kind waited for signalling";
}

// Connects to target on each port, sends bytes on each connection, and
// watches them for up to 10 s: says how many connected, the bytes received
// and how many were closed by the other side.
int intrude(int out, const std::string &target, const std::vector<int> &ports, const std::vector<uint8_t> &bytes) {
  std::vector<int> fds;
  for (int port : ports) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, target.c_str(), &sa.sin_addr);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
      close(fd);
      continue;
    }
    if (send(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size()) natlab::say(out, "send failed");
    fds.push_back(fd);
  }
  size_t got = 0, closed = 0;
  for (long long start = mono_ms(); closed < fds.size() && mono_ms() - start < 10000;) {
    for (int &fd : fds) {
      if (fd < 0) continue;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      char buf[512];
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        got += (size_t)r;
        continue;
      }
      close(fd);
      fd = -1;
      ++closed;
    }
  }
  natlab::say(out, "conns " + std::to_string(fds.size()) + " got " + std::to_string(got) + " closed " +
                       std::to_string(closed));
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return 0;
}

// A checking message in its frame.
template <typename M>
std::vector<uint8_t> framed(const M &m, int (*pack)(const M *, uint8_t **, int *)) {
  uint8_t *frame = nullptr;
  int len = 0;
  if (pack(&m, &frame, &len) != 0) return {};
  std::vector<uint8_t> out(frame, frame + len);
  free(frame);
  return out;
}

// The ports of a received address list (wire form: bytes swapped).
std::vector<int> v4_ports(const json &msg) {
  std::vector<int> ports;
  for (const json &e : msg.value("v4addrs", json::array())) {
    int w = e.value("port", 0);
    ports.push_back(((w & 0xff) << 8) | ((w >> 8) & 0xff));
  }
  return ports;
}

// While the callee's answer is held back for 3 s:
//   - an outsider in hC connects to each listening port of hA and plays the
//     callee, with a checking answer built from the request seen at the
//     server. It receives nothing, and its connection is closed once the
//     answer arrives.
//   - a process in hA (an advertised address) connects to each listening
//     port of hB and plays the caller with a stale conversation id. The
//     callee ignores it: no answer; the connection is closed with the
//     attempts once the tunnel is up.
// The tunnel comes up between hA and hB.
TEST_F(LanLab, OutsiderAndStaleRequestGetNothing) {
  drop_in_a("ip6");
  start_callee();
  ASSERT_EQ("ok", fault("delay 90 3000"));
  natlab::child ch = start_caller();
  // The request and the answer as the server saw them.
  json req, resp;
  for (int i = 0; i < 100 && resp.is_null(); ++i) {
    std::vector<json> q = events(case_events(), "recv", 89), r = events(case_events(), "recv", 90);
    if (!q.empty()) req = q[0].value("msg", json::object());
    if (!r.empty()) resp = r[0].value("msg", json::object());
    if (resp.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(req.is_null());
  ASSERT_FALSE(resp.is_null());
  std::vector<int> ports_a = v4_ports(req), ports_b = v4_ports(resp);
  ASSERT_FALSE(ports_a.empty()) << req.dump();
  ASSERT_FALSE(ports_b.empty()) << resp.dump();
  const uint32_t conv = req.value("kcpConv", 0u);
  Tcpsession__LanCheckingResp fr = TCPSESSION__LAN_CHECKING_RESP__INIT;
  fr.sequenceid = req.value("sequenceID", (uint64_t)0);
  fr.caller = (char *)"desk";
  fr.callee = (char *)"nas";
  fr.kcpconv = conv;
  fr.conveigen = req.value("convEigen", 0u);
  fr.kcpwnd = 512;
  const std::vector<uint8_t> fake_resp = framed(fr, pbp_pack_LanCheckingResp);
  Tcpsession__LanCheckingReq sr = TCPSESSION__LAN_CHECKING_REQ__INIT;
  sr.sequenceid = fr.sequenceid;
  sr.caller = fr.caller;
  sr.callee = fr.callee;
  sr.kcpconv = conv - 1;
  sr.conveigen = resp.value("convEigen", 0u);
  sr.kcpwnd = 512;
  const std::vector<uint8_t> stale_req = framed(sr, pbp_pack_LanCheckingReq);
  ASSERT_FALSE(fake_resp.empty());
  ASSERT_FALSE(stale_req.empty());
  const std::string ip_a = a.ip4, ip_b = b.ip4;
  natlab::child stale =
      l->start(a.ns, 15000, [&](int out) { return intrude(out, ip_b, ports_b, stale_req); });
  natlab::result o = l->run(c.ns, 15000, [&](int out) { return intrude(out, ip_a, ports_a, fake_resp); });
  natlab::result st = stale.wait();
  caller_view v = finish(ch);
  const std::string all_a = std::to_string(ports_a.size()), all_b = std::to_string(ports_b.size());
  EXPECT_EQ(0, o.status) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("conns " + all_a + " got 0 closed " + all_a)) << o.out;
  EXPECT_EQ(0, st.status) << st.out;
  EXPECT_NE(std::string::npos, st.out.find("conns " + all_b + " got 0 closed " + all_b)) << st.out;
  EXPECT_EQ(2, v.kind) << "the tunnel comes up with hB";
  EXPECT_EQ(1, v.after.established);
  // The outsider was held until the answer arrived, then dropped.
  std::string log = slurp(caller_log());
  size_t answer = log.find("LAN:recv GetLanInfoResp"), dropped = log.find("from unadvertised " + c.ip4);
  ASSERT_NE(std::string::npos, dropped) << log;
  EXPECT_LT(answer, dropped);
  EXPECT_NE(std::string::npos, log.find("--> " + b.ip4 + ":"));
  // The callee read the stale request and ignored it.
  EXPECT_NE(std::string::npos,
            slurp(callee_log()).find("LAN:recv err conv: " + std::to_string(conv - 1) + "," + std::to_string(conv)))
      << slurp(callee_log());
}

// Early transport bytes: the callee writes a detect request in the same
// write as its checking answer. The caller's first read leaves it for the
// transport, which reads it as a detect request; the stream stays in step,
// so the caller's own probe is answered and it measures the latency.
//
// The transport sends no detect packet on a data tunnel whose switch is
// still pending, so the early request itself is read but not answered (the
// caller's switch is under way when it arrives).
TEST_F(LanLab, EarlyTransportBytesReachTheTransport) {
  drop_in_a("ip6");
  const std::string done = l->path("done" + std::to_string(n));
  natlab::child callee = start_hooked_callee(done);
  natlab::child ch = start_caller(60000, true);
  caller_view v = finish(ch);
  natlab::sh("touch '" + done + "'");
  natlab::result r = callee.wait();
  EXPECT_EQ(0, r.status) << r.out << slurp(callee_log());
  EXPECT_EQ(2, v.kind);
  EXPECT_NE(std::string::npos, r.out.find("conned 2")) << r.out;
  EXPECT_GE(v.latency, 0) << "the callee answered the caller's probe\n" << slurp(caller_log());
  EXPECT_EQ(1, v.after.established);
  EXPECT_NE(std::string::npos, slurp(caller_log()).find("recv detect tt LAN cnt " + std::to_string(kEarlyCount)))
      << "the early bytes were read by the transport";
}

}  // namespace
