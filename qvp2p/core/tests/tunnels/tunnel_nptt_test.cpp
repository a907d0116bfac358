// The TCP peer-to-peer kind between two library processes (qvp_host) in
// two homes behind port-preserving routers that drop unsolicited inbound
// flows: the caller "desk" on hA, the callee "nas" on hB with the tcpcheck
// echo on its loopback. The signalling server and the NAT port probe servers
// sit on pub. Every other kind is paused, so the session stands or falls on
// the punched TCP connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natlab_gtest.h"
#include "natlab_text.h"

namespace {

const std::string kSig = "203.0.113.10:4430";
const std::string kToken = "tok-7f3a9c2e51b04d68a1e0c4b7d93f2a6e";

using natlab::slurp;
using natlab::wait_line;
using natlab::wait_map;

// The lines of the event log with the given command received.
std::vector<std::string> events_of(const std::string &path, int cmd) {
  std::vector<std::string> out;
  std::istringstream lines(slurp(path));
  std::string line;
  const std::string want = "\"cmd\":" + std::to_string(cmd) + ",";
  while (std::getline(lines, line))
    if (line.find("\"ev\":\"recv\"") != std::string::npos && line.find(want) != std::string::npos)
      out.push_back(line);
  return out;
}

struct homes {
  natlab::lab l;
  natlab::host a, b;
  std::string events;
  explicit homes(const std::vector<std::string> &faults = {}) {
    auto hs = l.add_profile_hosts({{"A", natlab::profile::port_restricted}, {"B", natlab::profile::port_restricted}});
    a = hs[0];
    b = hs[1];
    events = l.path("events.log");
    std::vector<std::string> sig = {TOLVAN_QVTESTSRV, "--sig", kSig, "--events", events};
    for (const std::string &f : faults) {
      sig.push_back("--fault");
      sig.push_back(f);
    }
    l.spawn("qvtestsrv", l.pub_ns(), sig, "qvtestsrv: ready", 10000);
    l.spawn("natprobe", l.pub_ns(),
            {TOLVAN_NATPROBE, "--listen", l.pub_ip(10) + ":3478", "--listen", l.pub_ip(11) + ":3479", "--listen",
             l.pub_ip(10) + ":3479"},
            "natprobe_server ready", 5000);
    l.spawn("echo", b.ns, {TOLVAN_TCPCHECK, "serve", "--listen", "127.0.0.1:7000"}, "tcpcheck: serving", 10000);
  }
  // Callee and caller with the given kinds paused (every kind but NPTT by
  // default); the echo's mapped port (0 when the session never connected).
  int start_pair(const char *callee_bin = TOLVAN_QVP_HOST, const std::string &pause = "0,1,2") {
    l.spawn("callee", b.ns,
            {callee_bin, "--sip", kSig, "--stun", "203.0.113.10", "--callee", "--id", "nas", "--token", kToken,
             "--forward", "127.0.0.1:7000", "--pause", pause, "--seconds", "55", "--log", l.path("callee.log"),
             "--log-level", "0"},
            "qvp_host: start 0", 10000);
    const natlab::server &caller =
        l.spawn("caller", a.ns,
                {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--id", "desk", "--token", kToken,
                 "--pause", pause, "--aes", "2:256:12:0:16", "--map", "nas:127.0.0.1:7000", "--seconds", "55",
                 "--log", l.path("caller.log"), "--log-level", "0"},
                "qvp_host: start 0", 10000);
    return wait_map(caller.log_path, "127.0.0.1:7000", 25000);
  }
  natlab::result echo(int port, const std::string &bytes) {
    return l.exec(a.ns, {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(port), "--bytes", bytes},
                  30000);
  }
};

// Connects keyed (punch version 2 announced both ways), carries 4 MiB
// byte-exact, and neither log holds the session key or the token.
TEST(TunnelNptt, ConnectsKeyedAndEchoes) {
  NATLAB_REQUIRE();
  homes h;
  natlab::diag_on_failure diag{h.l};
  int port = h.start_pair();
  ASSERT_GT(port, 0) << slurp(h.l.get_server("caller").log_path) << slurp(h.l.path("caller.log"));
  natlab::result r = h.echo(port, "4194304");
  EXPECT_EQ(0, r.status) << r.out;

  std::vector<std::string> req = events_of(h.events, 45), resp = events_of(h.events, 46);
  ASSERT_FALSE(req.empty());
  ASSERT_FALSE(resp.empty());
  EXPECT_NE(std::string::npos, req[0].find("\"punchver\":2")) << req[0];
  EXPECT_NE(std::string::npos, resp[0].find("\"punchver\":2")) << resp[0];
  // Each side handed the peer's list to its handle with version 2.
  EXPECT_NE("", wait_line(h.l.path("caller.log"), {"NPTT:nptt_create_conn to nas succ, punchver 2"}, 0));
  EXPECT_NE("", wait_line(h.l.path("callee.log"), {"NPTT:nptt_create_conn to desk succ, punchver 2"}, 0));
  EXPECT_NE("", wait_line(h.l.get_server("caller").log_path, {"peer nas states 0/0/0/1 "}, 3000));

  // Secrets: the AES key (hex in the server's event) and the token appear
  // in neither library's log at level 0.
  std::string ev = req[0];
  size_t at = ev.find("\"aeskey\":\"");
  ASSERT_NE(std::string::npos, at) << ev;
  at += 10;
  std::string key_hex = ev.substr(at, ev.find('"', at) - at);
  ASSERT_EQ(64u, key_hex.size()) << ev;
  for (const char *log : {"caller.log", "callee.log"}) {
    std::string text = slurp(h.l.path(log));
    ASSERT_FALSE(text.empty()) << log;
    EXPECT_EQ(std::string::npos, text.find(kToken)) << log;
    std::string lower = text;
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    std::string key_lower = key_hex;
    for (char &c : key_lower) c = (char)tolower((unsigned char)c);
    EXPECT_EQ(std::string::npos, lower.find(key_lower)) << log;
  }
}

// A duplicated answer reaches the handle once; the tunnel connects and
// carries bytes.
TEST(TunnelNptt, DuplicatedAnswerStillConnects) {
  NATLAB_REQUIRE();
  homes h({"dup 46"});
  natlab::diag_on_failure diag{h.l};
  int port = h.start_pair();
  ASSERT_GT(port, 0) << slurp(h.l.path("caller.log"));
  // The caller received the answer twice and gave it to its handle once.
  std::string log = slurp(h.l.path("caller.log"));
  size_t answers = 0;
  for (size_t at = log.find("NPTT:recv Tcp2pMakeCallResp"); at != std::string::npos;
       at = log.find("NPTT:recv Tcp2pMakeCallResp", at + 1))
    ++answers;
  EXPECT_EQ(2u, answers);
  EXPECT_NE(std::string::npos, log.find(" already applied")) << log;
  natlab::result r = h.echo(port, "1048576");
  EXPECT_EQ(0, r.status) << r.out;
}

// An answer without authInfo (a callee that predates it) gives the caller's
// handle punch version 0, and the tunnel still connects.
TEST(TunnelNptt, AnswerWithoutAuthInfoConnectsUnkeyed) {
  NATLAB_REQUIRE();
  homes h;
  natlab::diag_on_failure diag{h.l};
  int port = h.start_pair(QVP_HOST_OLD_NPTT);
  ASSERT_GT(port, 0) << slurp(h.l.path("caller.log"));
  std::vector<std::string> resp = events_of(h.events, 46);
  ASSERT_FALSE(resp.empty());
  EXPECT_NE(std::string::npos, resp[0].find("\"authInfo\":null")) << resp[0];
  EXPECT_NE("", wait_line(h.l.path("caller.log"), {"NPTT:nptt_create_conn to nas succ, punchver 0"}, 0));
  natlab::result r = h.echo(port, "1048576");
  EXPECT_EQ(0, r.status) << r.out;
}

// A callee whose probe cannot reach the probe servers answers errcode -1
// without ports, and the caller's NPTT fails alone: the session stays
// connected on the UDP kind left running beside it and carries bytes.
TEST(TunnelNptt, CalleeProbeFailureFailsTheKind) {
  NATLAB_REQUIRE();
  homes h;
  natlab::diag_on_failure diag{h.l};
  h.l.start_stun_server();
  h.l.apply_ruleset("B",
                    "table ip @TABLE@_noprobe {\n"
                    "  chain noprobe {\n"
                    "    type filter hook forward priority -10; policy accept;\n"
                    "    ip daddr { 203.0.113.10, 203.0.113.11 } tcp dport { 3478, 3479 } reject with tcp reset\n"
                    "  }\n"
                    "}\n");
  int port = h.start_pair(TOLVAN_QVP_HOST, "1,2");
  std::string line = wait_line(h.events, {"\"ev\":\"recv\"", "\"cmd\":46,", "\"errcode\":-1"}, 30000);
  EXPECT_NE("", line) << slurp(h.events);
  EXPECT_EQ(std::string::npos, line.find("\"localPorts\":[{")) << line;
  // NPTU connected (1), NPTT failed (2), the session not lost (err=0).
  const std::string &out = h.l.get_server("caller").log_path;
  EXPECT_NE("", wait_line(out, {"peer nas states 1/0/0/2 ", " err=0"}, 20000)) << slurp(out);
  ASSERT_GT(port, 0) << slurp(h.l.path("caller.log"));
  natlab::result r = h.echo(port, "1048576");
  EXPECT_EQ(0, r.status) << r.out;
  // Never reported lost on the way.
  std::istringstream lines(slurp(out));
  for (std::string ln; std::getline(lines, ln);) {
    if (ln.find("peer nas states") == std::string::npos) continue;
    EXPECT_NE(std::string::npos, ln.find(" err=0")) << ln;
  }
}

}  // namespace
