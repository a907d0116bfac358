// The relay tunnel between two library processes (qvp_host), caller "desk"
// on hA and callee "nas" on hB, each in a home behind a port-restricted
// router. On pub: the signalling server (qvtestsrv, TLS) naming the relay,
// and the relay: our emulator turn_relay, or coturn, which speaks standard
// TURN and refuses our ConnectionBind. The echo service on hB's loopback is
// reached through a mapped port on hA.
#include <gtest/gtest.h>
#include <stdio.h>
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
const std::string kToken = "tok-8f3a1c9e55d24b7aa0c1e2f3d4b5a697";

using natlab::count_of;
using natlab::slurp;
using natlab::wait_map;
using natlab::wait_text;

// The kinds' states of the last "peer nas states" line (NPTU, RELAY, LAN,
// NPTT); empty before the first.
std::vector<int> last_states(const std::string &out) {
  const std::string head = "peer nas states ";
  size_t at = out.rfind(head);
  if (at == std::string::npos) return {};
  std::vector<int> st(4);
  if (sscanf(out.c_str() + at + head.size(), "%d/%d/%d/%d", &st[0], &st[1], &st[2], &st[3]) != 4) return {};
  return st;
}

// Waits until the caller shows RELAY (index 1) in state want (peer info:
// 0 idle or connecting, 1 connected, 2 failed).
bool wait_relay_state(const std::string &out, int want, int ms) {
  return natlab::wait_until(
      ms,
      [&] {
        std::vector<int> st = last_states(slurp(out));
        return st.size() == 4 && st[1] == want;
      },
      200);
}

struct relay_lab {
  natlab::lab l;
  natlab::host a, b;
  std::string relay_ip, pki, pass;
  relay_lab() {
    relay_ip = l.add_pub_addr(12);
    auto hosts = l.add_profile_hosts({{"A", natlab::profile::port_restricted}, {"B", natlab::profile::port_restricted}});
    a = hosts[0];
    b = hosts[1];
    // The test PKI with the signalling server's lab address, made once per
    // build by the CTest fixture (here when run by hand).
    pki = TOLVAN_RELAY_PKI;
    if (access((pki + "/relay.pem").c_str(), R_OK) != 0) {
      pki = l.path("pki");
      if (natlab::sh(std::string(TOLVAN_PKI_SH) + " '" + pki + "' 203.0.113.10 >/dev/null 2>&1") != 0)
        throw natlab::error("pki.sh failed");
    }
    pass = "rp-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-Zq7";
    l.spawn("echo", b.ns, {TOLVAN_TCPCHECK, "serve", "--listen", "127.0.0.1:7000"}, "tcpcheck: serving", 10000);
  }
  std::string p(const char *file) const { return pki + "/" + file; }
  // The signalling server naming relay (IP:PORT) with the given extras.
  void start_sig(const std::string &relay, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {TOLVAN_QVTESTSRV, "--sig", kSig, "--tls-cert", p("sig.pem"), "--tls-key",
                                     p("sig.key"), "--events", l.path("events.log"), "--turn", relay,
                                     "--turn-pass", pass};
    argv.insert(argv.end(), extra.begin(), extra.end());
    l.spawn("qvtestsrv", l.pub_ns(), argv, "qvtestsrv: ready", 10000);
  }
  void start_relay(const char *cert = "relay.pem", const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {TOLVAN_TURN_RELAY, "--listen", relay_ip + ":3478", "--tls-listen",
                                     relay_ip + ":5349", "--tls-cert", p(cert), "--tls-key",
                                     p(std::string(cert).replace(std::string(cert).size() - 3, 3, "key").c_str()),
                                     "--log", l.path("relay.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    l.spawn("turn_relay", l.pub_ns(), argv, "turn_relay ready", 5000);
  }
  // Callee and caller with the given pause marks; the caller's output path.
  std::string start_pair(const std::string &pause) {
    l.spawn("callee", b.ns,
            {TOLVAN_QVP_HOST, "--sip", kSig, "--tls-ca", p("ca.pem"), "--stun", "203.0.113.10", "--callee", "--id",
             "nas", "--token", kToken, "--forward", "127.0.0.1:7000", "--allow", "127.0.0.1:7000", "--pause", pause,
             "--seconds", "55", "--log", l.path("callee.log")},
            "qvp_host: start 0", 10000);
    const natlab::server &caller =
        l.spawn("caller", a.ns,
                {TOLVAN_QVP_HOST, "--sip", kSig, "--tls-ca", p("ca.pem"), "--stun", "203.0.113.10", "--id", "desk",
                 "--token", kToken, "--aes", "2:256:12:0:16", "--pause", pause, "--map", "nas:127.0.0.1:7000",
                 "--seconds", "55", "--log", l.path("caller.log")},
                "qvp_host: start 0", 10000);
    return caller.log_path;
  }
  natlab::result echo(int port, const char *bytes) {
    return l.exec(a.ns, {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(port), "--bytes", bytes},
                  30000);
  }
  // Relay and signalling server naming relay (IP:PORT), the pair with every
  // kind but RELAY paused, and 4 MiB echoed through the mapped port once the
  // session is on the relay.
  void relay_echo(const std::string &relay, const std::vector<std::string> &sig_extra = {}) {
    start_relay();
    start_sig(relay, sig_extra);
    std::string out = start_pair("0,2,3");
    ASSERT_TRUE(wait_text(out, "qvp_host: connected nas by 1", 20000)) << slurp(out);
    int port = wait_map(out, "127.0.0.1:7000", 5000);
    ASSERT_GT(port, 0);
    natlab::result e = echo(port, "4194304");
    EXPECT_EQ(0, e.status) << e.out << slurp(l.path("relay.log"));
  }
  // The "msg" object of the first event of ev ("send"/"recv") with cmd.
  std::string event_msg(const std::string &ev, int cmd) {
    std::istringstream lines(slurp(l.path("events.log")));
    std::string line;
    while (std::getline(lines, line))
      if (line.find("\"ev\":\"" + ev + "\"") != std::string::npos &&
          line.find("\"cmd\":" + std::to_string(cmd) + ",") != std::string::npos)
        return line.substr(line.find("\"msg\":"));
    return "";
  }
};

// One field of a JSON object text, as written ("..." or a number or {...}).
std::string field(const std::string &obj, const std::string &name) {
  size_t at = obj.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  if (obj[at] == '{') return obj.substr(at, obj.find('}', at) - at + 1);
  size_t end = obj.find_first_of(",}", obj[at] == '"' ? obj.find('"', at + 1) : at);
  return obj.substr(at, end - at);
}

std::string hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Plain TCP to the relay: the session is carried by RELAY and the echo is
// byte-exact. The relay saw one bind per side with the peer ids as user
// names, passive modes 160 and 161 and one session id; the callee echoed the
// server's relay and session id; no secret reached either log.
TEST(RelayLab, PlainRelayCarriesTheSession) {
  NATLAB_REQUIRE();
  relay_lab r;
  natlab::diag_on_failure diag{r.l};
  r.relay_echo(r.relay_ip + ":3478");
  if (HasFatalFailure()) return;

  std::string rlog = slurp(r.l.path("relay.log"));
  EXPECT_EQ(2u, count_of(rlog, "\"event\":\"request\"")) << rlog;
  EXPECT_EQ(1u, count_of(rlog, "{\"type\":6,\"len\":4,\"value\":\"" + hex("desk") + "\"}")) << rlog;
  EXPECT_EQ(1u, count_of(rlog, "{\"type\":6,\"len\":3,\"value\":\"" + hex("nas") + "\"}")) << rlog;
  EXPECT_EQ(1u, count_of(rlog, "{\"type\":96,\"len\":2,\"value\":\"00a0\"}")) << rlog;
  EXPECT_EQ(1u, count_of(rlog, "{\"type\":96,\"len\":2,\"value\":\"00a1\"}")) << rlog;
  EXPECT_EQ(1u, count_of(rlog, "\"event\":\"pair\"")) << rlog;
  const std::string sid_head = "{\"type\":80,\"len\":8,\"value\":\"";
  size_t sid_at = rlog.find(sid_head);
  ASSERT_NE(std::string::npos, sid_at) << rlog;
  std::string sid = rlog.substr(sid_at, sid_head.size() + 18);  // 16 hex digits and "}
  EXPECT_EQ(2u, count_of(rlog, sid)) << "one session id for both binds";

  // The callee's answer carries the forwarded request's relay and session id.
  std::string fwd = r.event_msg("send", 29), ans = r.event_msg("recv", 30);
  ASSERT_FALSE(fwd.empty());
  ASSERT_FALSE(ans.empty());
  EXPECT_FALSE(field(fwd, "tsInfo").empty()) << fwd;
  EXPECT_EQ(field(fwd, "tsInfo"), field(ans, "tsInfo"));
  EXPECT_EQ(field(fwd, "sessionid"), field(ans, "sessionid"));
  EXPECT_NE("0", field(fwd, "sessionid"));

  // Secrets: the relay password, the token and the session key (as hex and
  // raw) appear in neither log.
  r.l.stop("caller");
  r.l.stop("callee");
  std::string key = field(field(fwd, "authInfo"), "aeskey");
  if (key.empty()) key = field(fwd, "aeskey");
  ASSERT_GE(key.size(), 2u);
  key = key.substr(1, key.size() - 2);  // unquoted hex
  std::string raw;
  for (size_t i = 0; i + 1 < key.size(); i += 2) raw += (char)std::stoi(key.substr(i, 2), nullptr, 16);
  std::string upper = key;
  for (char &c : upper) c = (char)toupper((unsigned char)c);
  for (const char *who : {"caller.log", "callee.log"}) {
    std::string log = slurp(r.l.path(who)) + slurp(r.l.get_server(std::string(who) == "caller.log" ? "caller" : "callee").log_path);
    SCOPED_TRACE(who);
    EXPECT_FALSE(log.empty());
    for (const std::string &secret : {r.pass, kToken, key, upper, raw})
      EXPECT_EQ(std::string::npos, log.find(secret)) << "a secret of " << secret.size() << " chars is in the log";
  }
}

// TLS to the relay, verified with the CA of the signalling configuration.
TEST(RelayLab, TlsRelayCarriesTheSession) {
  NATLAB_REQUIRE();
  relay_lab r;
  natlab::diag_on_failure diag{r.l};
  r.relay_echo(r.relay_ip + ":5349", {"--turn-tls"});
  if (HasFatalFailure()) return;
  std::string rlog = slurp(r.l.path("relay.log"));
  EXPECT_EQ(2u, count_of(rlog, "\"tls\":1")) << rlog;
}

// The signalling server sends the answer twice: the caller replaces its first
// TURN handle ("is exist"), the relay pairs the second bind, and the session
// works on the relay.
TEST(RelayLab, DuplicatedAnswerReplacesTheHandle) {
  NATLAB_REQUIRE();
  relay_lab r;
  natlab::diag_on_failure diag{r.l};
  r.relay_echo(r.relay_ip + ":3478", {"--fault", "dup 30"});
  if (HasFatalFailure()) return;
  EXPECT_NE(std::string::npos, slurp(r.l.path("caller.log")).find("is exist, remote_name=nas"));
  std::string rlog = slurp(r.l.path("relay.log"));
  EXPECT_EQ(2u, count_of(rlog, "{\"type\":96,\"len\":2,\"value\":\"00a0\"}")) << rlog;
  EXPECT_GE(count_of(rlog, "\"event\":\"pair\""), 1u) << rlog;
}

// RELAY fails alone: the other kinds keep running (NPTU is not paused), the
// session is not ended by the relay's failure, and the reason is in the log.
struct fail_case {
  const char *name;
  const char *relay;           // what the signalling server names
  std::vector<std::string> sig_extra;
  const char *cert;            // relay's certificate
  std::vector<std::string> relay_extra;
  bool coturn;
  const char *caller_line;     // in the caller's log
  bool callee_too;             // the callee logs the same
};

void PrintTo(const fail_case &c, std::ostream *os) { *os << c.name; }

class RelayFails : public testing::TestWithParam<fail_case> {};

TEST_P(RelayFails, OnlyTheRelayKindFails) {
  NATLAB_REQUIRE();
  const fail_case &c = GetParam();
  relay_lab r;
  natlab::diag_on_failure diag{r.l};
  // The UDP kind, left running, gathers through the lab's STUN server.
  r.l.start_stun_server();
  std::string relay = std::string(c.relay).replace(0, 3, "203.0.113");
  if (c.coturn) {
    std::string ip = r.l.add_pub_addr(13);
    std::ofstream(r.l.path("coturn.conf")).close();
    r.l.spawn("coturn", r.l.pub_ns(),
              {"turnserver", "-c", r.l.path("coturn.conf"), "--listening-ip=" + ip, "--listening-port=3478",
               "--no-dtls", "--no-tls", "--lt-cred-mech", "--user=desk:" + r.pass, "--user=nas:" + r.pass,
               "--realm=lab.test", "--userdb=" + r.l.path("turndb"), "--no-cli", "--log-file=stdout",
               "--pidfile=" + r.l.path("coturn.pid"), "--relay-threads=1"},
              "", 10000);
    std::string ss;
    for (int i = 0; i < 200 && ss.find(ip + ":3478") == std::string::npos; ++i) {
      natlab::sh("ip netns exec " + r.l.pub_ns() + " ss -ltn", &ss);
      usleep(50000);
    }
  } else {
    r.start_relay(c.cert, c.relay_extra);
  }
  if (std::string(c.relay).rfind("127.", 0) == 0) relay = c.relay;
  // A listener on each host's loopback at the named port, to see that no
  // connection is made there.
  for (const natlab::host *h : {&r.a, &r.b})
    r.l.spawn(std::string("lo_") + h->name, h->ns,
              {"python3", "-u", "-c",
               "import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
               "s.bind(('127.0.0.1',3478))\ns.listen()\nprint('listening',flush=True)\n"
               "while True:\n  c,a=s.accept()\n  print('accepted',a,flush=True)\n"},
              "listening", 20000);
  r.start_sig(relay, c.sig_extra);
  std::string out = r.start_pair("2,3");
  ASSERT_TRUE(wait_relay_state(out, 2, 25000)) << slurp(out);
  EXPECT_TRUE(wait_text(r.l.path("caller.log"), c.caller_line, 2000)) << slurp(r.l.path("caller.log"));
  if (c.callee_too) {
    EXPECT_TRUE(wait_text(r.l.path("callee.log"), c.caller_line, 5000)) << slurp(r.l.path("callee.log"));
  }
  for (const natlab::host *h : {&r.a, &r.b})
    EXPECT_EQ(std::string::npos, slurp(r.l.get_server(std::string("lo_") + h->name).log_path).find("accepted"));
  std::string text = slurp(out);
  EXPECT_EQ(std::string::npos, text.find("qvp_host: connected nas by 1")) << text;
  if (slurp(r.l.path("caller.log")).find("tunnel:0 state changed") != std::string::npos) {
    // The UDP kind exists in this build: the session carries on over it.
    EXPECT_TRUE(wait_text(out, "qvp_host: connected nas by 0", 30000)) << text;
    int port = wait_map(out, "127.0.0.1:7000", 5000);
    ASSERT_GT(port, 0);
    natlab::result e = r.echo(port, "1048576");
    EXPECT_EQ(0, e.status) << e.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayFails,
    testing::Values(
        fail_case{"RelayAnswers486", "pub.12:3478", {}, "relay.pem", {"--script", "error=486"}, false,
                  "recv connection_bind fail, errcode=486", true},
        fail_case{"CertificateForAnotherName", "pub.12:5349", {"--turn-tls"}, "other.pem", {}, false,
                  "relay connect, type=2,error", true},
        fail_case{"LoopbackRelay", "127.0.0.1:3478", {}, "relay.pem", {}, false, "bad relay 127.0.0.1:3478", true},
        fail_case{"Coturn", "pub.13:3478", {}, "relay.pem", {}, true, "recv connection_bind fail, errcode=420", true}),
    [](const testing::TestParamInfo<fail_case> &i) { return std::string(i.param.name); });

}  // namespace
