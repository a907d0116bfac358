// The UDP peer-to-peer kind between two library processes (qvp_host): the
// caller in hA and the callee in hB, each home behind a port-restricted
// router, the signalling server and the STUN server on pub. Every other kind
// is paused, so the session stands or falls with the NPTU handle. The
// signalling server's fault switches deliver call setups late, twice or out
// of turn.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dict.h"
#include "natlab_gtest.h"
#include "natlab_text.h"

namespace {

const std::string kSig = "203.0.113.10:4430";
const char *kToken = "tok-9f3c1e7a55d04b2b8e61c0ffee42d00d";

using natlab::count_of;
using natlab::slurp;
using natlab::wait_map;
using natlab::wait_text;

// The event lines of the signalling server with the given ev and cmd.
std::vector<std::string> events(const std::string &log, const std::string &ev, int cmd) {
  std::vector<std::string> out;
  std::istringstream lines(slurp(log));
  std::string line;
  const std::string want_ev = "\"ev\":\"" + ev + "\"", want_cmd = "\"cmd\":" + std::to_string(cmd) + ",";
  while (std::getline(lines, line))
    if (line.find(want_ev) != std::string::npos && line.find(want_cmd) != std::string::npos) out.push_back(line);
  return out;
}

// A string field of a JSON event line (no escapes in the fields read here
// except \r\n inside SDP texts, which stay as written).
std::string field(const std::string &line, const std::string &name) {
  const std::string key = "\"" + name + "\":\"";
  size_t p = line.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t e = line.find('"', p);
  return e == std::string::npos ? "" : line.substr(p, e - p);
}

struct udp_lab {
  natlab::lab l;
  natlab::host a, b;
  std::string events_log, ctl;
  explicit udp_lab(const std::vector<std::string> &faults = {}) {
    l.start_stun_server();
    std::vector<natlab::host> hs =
        l.add_profile_hosts({{"hA", natlab::profile::port_restricted}, {"hB", natlab::profile::port_restricted}});
    a = hs[0];
    b = hs[1];
    events_log = l.path("events.log");
    ctl = l.path("ctl.sock");
    std::vector<std::string> argv = {TOLVAN_QVTESTSRV, "--sig", kSig, "--events", events_log, "--ctl", ctl};
    for (const std::string &f : faults) {
      argv.push_back("--fault");
      argv.push_back(f);
    }
    l.spawn("qvtestsrv", l.pub_ns(), argv, "qvtestsrv: ready", 10000);
    l.spawn("echo", b.ns, {TOLVAN_TCPCHECK, "serve", "--listen", "127.0.0.1:7000"}, "tcpcheck: serving", 10000);
  }
  // The library's log of a host, and the host's own output.
  std::string log_of(const std::string &name) { return l.path(name + "_lib.log"); }
  std::string out_of(const std::string &name) { return l.get_server(name).log_path; }
  void start_callee(const std::string &token = kToken) {
    l.spawn("callee", b.ns,
            {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--callee", "--id", "nas", "--token", token,
             "--forward", "127.0.0.1:7000", "--pause", "1,2,3", "--seconds", "55", "--log", log_of("callee"),
             "--log-level", "0", "--log-size", "1073741824"},
            "qvp_host: start 0", 10000);
  }
  // The caller mapping the echo service; its mapped port (0 when none).
  int start_caller(const std::string &name = "caller", const std::string &token = kToken, int wait_ms = 25000,
                   const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--id", "desk",
                                     "--token", token, "--pause", "1,2,3", "--map", "nas:127.0.0.1:7000",
                                     "--seconds", "55", "--log", log_of(name), "--log-level", "0", "--log-size",
                                     "1073741824"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    l.spawn(name, a.ns, argv, "qvp_host: start 0", 10000);
    return wait_map(out_of(name), "127.0.0.1:7000", wait_ms);
  }
  natlab::result echo(int port, const std::string &bytes) {
    return l.exec(a.ns, {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(port), "--bytes", bytes},
                  40000);
  }
  // One fault switch through the server's control socket; its answer.
  std::string fault(const std::string &sw) { return natlab::control(ctl, sw); }
  bool nptu_socket_in_a() {
    std::string out;
    natlab::sh("ip netns exec " + a.ns + " cat /proc/net/udp", &out);
    // The handle's socket takes a port derived from its name.
    const char *name = "NPTU_nas";
    char port[16];
    snprintf(port, sizeof port, ":%04X ", 10000 + (dict_hash(name, (int)strlen(name)) & 0x7FFF));
    return out.find(port) != std::string::npos;
  }
};

// It connects over NPTU and carries 4 MiB byte-exact; neither side's log
// (level 0) holds a punching password, the session key or the token.
TEST(TunnelUdp2p, ConnectsAndKeepsSecretsOutOfTheLogs) {
  NATLAB_REQUIRE();
  udp_lab u;
  natlab::diag_on_failure diag{u.l};
  u.start_callee();
  int port = u.start_caller();
  ASSERT_GT(port, 0) << slurp(u.out_of("caller"));
  EXPECT_NE(std::string::npos, slurp(u.out_of("caller")).find("qvp_host: connected nas by 0"));
  natlab::result r = u.echo(port, "4194304");
  EXPECT_EQ(0, r.status) << r.out;

  u.l.stop("caller");
  u.l.stop("callee");
  std::vector<std::string> reqs = events(u.events_log, "recv", 11), resps = events(u.events_log, "recv", 12);
  ASSERT_FALSE(reqs.empty());
  ASSERT_FALSE(resps.empty());
  std::set<std::string> secrets = {kToken};
  // The value after "a=ice-pwd:" up to the escaped line end or the quote.
  for (const std::string &line : {reqs[0], resps[0]}) {
    const std::string tag = "a=ice-pwd:";
    size_t at = line.find(tag);
    ASSERT_NE(std::string::npos, at) << line;
    at += tag.size();
    size_t end = line.find_first_of("\\\"", at);
    ASSERT_GT(end, at) << line;
    secrets.insert(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  std::string key = field(reqs[0], "aeskey");
  ASSERT_EQ(64u, key.size()) << reqs[0];  // GCM-256
  secrets.insert(key);
  std::string upper = key;
  for (char &c : upper) c = (char)toupper((unsigned char)c);
  secrets.insert(upper);
  for (const char *side : {"caller", "callee"}) {
    std::string text = slurp(u.log_of(side));
    ASSERT_NE(std::string::npos, text.find("NPTU:")) << side;
    for (const std::string &s : secrets) EXPECT_EQ(std::string::npos, text.find(s)) << side << " logs " << s;
  }
}

// Signalling not registered yet: no NPTU socket before the registration, one
// retry timer re-armed meanwhile, and the request follows the registration.
TEST(TunnelUdp2p, WaitsForTheRegistration) {
  NATLAB_REQUIRE();
  udp_lab u;
  natlab::diag_on_failure diag{u.l};
  u.start_callee();
  ASSERT_TRUE(wait_text(u.out_of("callee"), "sip_state=1", 10000));
  ASSERT_EQ("ok", u.fault("withhold 3"));
  u.l.spawn("caller", u.a.ns,
            {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--id", "desk", "--token", kToken, "--pause",
             "1,2,3", "--map", "nas:127.0.0.1:7000", "--seconds", "55", "--log", u.log_of("caller"), "--log-level",
             "0", "--log-size", "1073741824", "--conn-timeout", "40"},
            "qvp_host: start 0", 10000);
  ASSERT_TRUE(wait_text(u.log_of("caller"), "NPTU:retry.", 3000)) << slurp(u.log_of("caller"));
  EXPECT_FALSE(u.nptu_socket_in_a());
  int port = wait_map(u.out_of("caller"), "127.0.0.1:7000", 30000);
  ASSERT_GT(port, 0) << slurp(u.out_of("caller"));
  EXPECT_TRUE(u.nptu_socket_in_a());
  natlab::result r = u.echo(port, "1048576");
  EXPECT_EQ(0, r.status) << r.out;
  u.l.stop("caller");
  std::string log = slurp(u.log_of("caller"));
  EXPECT_GE(count_of(log, "NPTU:retry."), 2u);
  EXPECT_EQ(1u, count_of(log, "name:ZIO_nptu_restart_timer, fd:-1, create succ, timeout=500"));
  EXPECT_EQ(1u, count_of(log, "restart by nptu, ret=0"));
  EXPECT_EQ(1u, count_of(log, "NPTU:try to connect remote:nas"));
  // The request reached the server after desk's registration.
  std::istringstream ev(slurp(u.events_log));
  int n = 0, regdesk = -1, req = -1;
  for (std::string line; std::getline(ev, line); ++n) {
    if (regdesk < 0 && line.find("\"ev\":\"register\"") != std::string::npos &&
        line.find("\"pid\":\"desk\"") != std::string::npos)
      regdesk = n;
    if (req < 0 && line.find("\"ev\":\"recv\"") != std::string::npos && line.find("\"cmd\":11,") != std::string::npos)
      req = n;
  }
  ASSERT_GE(regdesk, 0);
  ASSERT_GE(req, 0);
  EXPECT_LT(regdesk, req);
}

// Call setups delivered twice or out of turn do not break the tunnel.
struct fault_case {
  const char *name;
  std::vector<std::string> faults;
  bool second_caller;                      // a second caller process after the first
  std::vector<const char *> caller_lines;  // in the (last) caller's log
  std::vector<const char *> callee_lines;
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class TunnelUdp2pFaults : public ::testing::TestWithParam<fault_case> {};

TEST_P(TunnelUdp2pFaults, TunnelConnectsOnce) {
  NATLAB_REQUIRE();
  const fault_case &c = GetParam();
  udp_lab u(c.faults);
  natlab::diag_on_failure diag{u.l};
  u.start_callee();
  std::string name = "caller";
  if (c.second_caller) {
    ASSERT_GT(u.start_caller("caller1"), 0);
    u.l.stop("caller1");
    name = "caller2";
  }
  int port = u.start_caller(name);
  ASSERT_GT(port, 0) << slurp(u.out_of(name));
  natlab::result r = u.echo(port, "4194304");
  EXPECT_EQ(0, r.status) << r.out;
  u.l.stop(name);
  u.l.stop("callee");
  std::string caller = slurp(u.log_of(name)), callee = slurp(u.log_of("callee"));
  for (const char *line : c.caller_lines) EXPECT_NE(std::string::npos, caller.find(line)) << line;
  for (const char *line : c.callee_lines) EXPECT_NE(std::string::npos, callee.find(line)) << line;
  // One handle on each side, one connection.
  EXPECT_EQ(1u, count_of(caller, "NPTU:try to connect remote:nas"));
  EXPECT_EQ(1u, count_of(slurp(u.out_of(name)), "qvp_host: connected nas by 0"));
  EXPECT_EQ(c.second_caller ? 2u : 1u, count_of(callee, "NPTU:udp2p_create_conn to desk succ"));
}

INSTANTIATE_TEST_SUITE_P(
    Signalling, TunnelUdp2pFaults,
    ::testing::Values(fault_case{"dup", {"dup 11", "dup 12"}, false, {"already applied"}, {"NPTU:dup MakeCallReq rid"}},
                      fault_case{"replay", {"replay 12"}, true, {"NPTU:resp ack fail, connect from nas, ret=778"}, {}}),
    [](const ::testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

// A callee with another token answers 444 at once without a description, and
// the caller's session ends with 444.
TEST(TunnelUdp2p, OtherTokenIsRefusedWith444) {
  NATLAB_REQUIRE();
  udp_lab u;
  natlab::diag_on_failure diag{u.l};
  u.start_callee("another-token");
  u.start_caller("caller", kToken, 0);
  ASSERT_TRUE(wait_text(u.out_of("caller"), "qvp_host: lost nas", 20000)) << slurp(u.out_of("caller"));
  std::vector<std::string> resps = events(u.events_log, "recv", 12);
  ASSERT_EQ(1u, resps.size());
  EXPECT_NE(std::string::npos, resps[0].find("\"errcode\":444")) << resps[0];
  EXPECT_EQ("", field(resps[0], "calleeSDP")) << resps[0];
  EXPECT_EQ(std::string::npos, slurp(u.log_of("callee")).find("NPTU:udp2p_create_conn to desk succ"));
  EXPECT_FALSE(wait_text(u.out_of("caller"), "qvp_host: connected nas", 500));
  u.l.stop("caller");
  u.l.stop("callee");
  EXPECT_NE(std::string::npos, slurp(u.log_of("caller")).find("recv errcode=444"));
}

// The kind is paused globally while its answer is on the way: the answer
// gives 779 and changes nothing.
TEST(TunnelUdp2p, AnswerToAPausedKindIsRefused) {
  NATLAB_REQUIRE();
  udp_lab u({"delay 12 2000"});
  natlab::diag_on_failure diag{u.l};
  u.start_callee();
  u.start_caller("caller", kToken, 0, {"--pause-at", "800", "0"});
  ASSERT_TRUE(wait_text(u.out_of("caller"), "qvp_host: pause 0 0", 5000)) << slurp(u.out_of("caller"));
  ASSERT_TRUE(wait_text(u.log_of("caller"), "NPTU:resp ack fail, connect from nas, ret=779", 8000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  u.l.stop("caller");
  std::string log = slurp(u.log_of("caller"));
  EXPECT_EQ(1u, count_of(log, "NPTU:recv MakeCallResp"));
  EXPECT_EQ(std::string::npos, log.find("udp2p_add_remote_sdp failed"));
  EXPECT_EQ(std::string::npos, slurp(u.out_of("caller")).find("qvp_host: connected nas"));
}

}  // namespace
