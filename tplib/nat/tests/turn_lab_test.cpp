// TURN handles in the NAT lab: two NATed hosts bound through our relay
// emulator on pub, a 1 MiB stream echoed back byte for byte, over plain TCP
// and over TLS; and coturn, a real TURN server that refuses our
// ConnectionBind (over TCP and over TLS), which must end the handle with an
// error and never connect it. TLS uses the test PKI of
// testbed/qvtestsrv/pki.sh, whose relay certificate names the lab's relays.
//
// Each peer runs in a child inside its host's namespace (the runtime base
// keeps per-process state); results come back through the child's pipe.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logger.h"
#include "natlab.h"
#include "natlab_gtest.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "tp_turn.h"
#include "tphnd.h"
#include "testbed_support.h"

namespace {

using natlab::profile;
using natlab::say;
using tolvan::testbed::mono_ms;
using tolvan::testbed::slurp;

constexpr size_t k_total = 1u << 20;

struct peer_state {
  int connected = 0, errors = 0;
  std::vector<uint8_t> got;
};

void on_conn(tphnd_t *h, int ev, int, void *u) {
  auto *p = static_cast<peer_state *>(u);
  if (ev == TPHND_EVT_CONNECTED) ++p->connected;
  if (ev == TPHND_EVT_ERROR) ++p->errors;
  if (ev == TPHND_EVT_READABLE) {
    uint8_t buf[16384];
    int n;
    while ((n = tphnd_recv_msg(h, buf, sizeof buf)) > 0) p->got.insert(p->got.end(), buf, buf + n);
  }
}
void on_recv(tphnd_t *, const void *, int, void *) {}

uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 31 + (i >> 12)); }

std::string pki(const char *file) { return std::string(TOLVAN_QVTESTSRV_PKI) + "/" + file; }

// One peer: binds, then the caller sends 1 MiB and expects it back, the
// callee echoes it. Says "connected", "error" (with the time it took),
// "echo ok" or what went wrong, and "errcode=N" when the log has it.
// With tls, the handle verifies the relay with the test CA.
int turn_peer(int out, const std::string &log_path, const std::string &relay, int port, bool caller,
              uint64_t session, const char *user, const char *pass, bool tls = false) {
  logger_init(LOGLEV_DEBUG, 0, 0, log_path.c_str());
  tp_init_params_t ip{};
  ip.local_name = caller ? "caller" : "callee";
  if (tp_init(&ip) != 0) return 2;
  if (tls && tp_settings_set("_qvs_key_certpath_SIP", pki("ca.pem").c_str()) != 0) return 4;
  peer_state st;
  tp_turn_params_t tp{};
  tp.name = caller ? "caller" : "callee";
  tp.caller = caller ? 1 : 0;
  tp.turn_host = relay.c_str();
  tp.port = port;
  tp.turn_username = user;
  tp.turn_password = pass;
  tp.sessionid = session;
  tp.tls = tls ? 1 : 0;
  tp.idle_ms = 10000;
  tp.conn_cb = on_conn;
  tp.recv_cb = on_recv;
  tp.user_data = &st;
  long long t0 = mono_ms();
  if (tp_turn_create(&tp) != 0) return 3;
  while (!st.connected && !st.errors && mono_ms() - t0 < 10000) tp_update(0);
  if (st.errors) {
    say(out, "error ms=" + std::to_string(mono_ms() - t0) + " state=" + std::to_string(tphnd_state(tp.hnd)));
    std::string log = slurp(log_path);
    size_t at = log.find("recv connection_bind fail, errcode=");
    if (at != std::string::npos) say(out, log.substr(log.find("errcode=", at), 11));
    tphnd_destroy(tp.hnd);
    return 0;
  }
  if (!st.connected) {
    say(out, "no answer");
    return 0;
  }
  say(out, "connected");
  size_t sent = 0;
  std::vector<uint8_t> data(k_total);
  for (size_t i = 0; i < k_total; ++i) data[i] = pattern(i);
  long long end = mono_ms() + 30000;
  while (mono_ms() < end && !st.errors) {
    if (caller) {
      if (sent < k_total) {
        int n = tphnd_send_msg(tp.hnd, data.data() + sent, static_cast<int>(std::min<size_t>(32768, k_total - sent)));
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (st.got.size() >= k_total) break;
    } else {
      if (sent < st.got.size()) {
        int n = tphnd_send_msg(tp.hnd, st.got.data() + sent,
                               static_cast<int>(std::min<size_t>(32768, st.got.size() - sent)));
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (sent >= k_total) break;
    }
    tp_update(0);
  }
  if (caller) {
    say(out, st.got == data ? "echo ok" : "echo bad " + std::to_string(st.got.size()));
  } else {
    say(out, "echoed " + std::to_string(sent));
    long long linger = mono_ms() + 2000;  // let the relay take the tail
    while (mono_ms() < linger) tp_update(0);
  }
  tphnd_destroy(tp.hnd);
  return 0;
}

TEST(TurnLab, EmulatorPairsConeAndRandomHostsForAnEchoedMebibyte) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  std::string relay_ip = l.add_pub_addr(12);
  auto hosts = l.add_profile_hosts({{"a", profile::port_restricted}, {"b", profile::symmetric_random}});
  l.spawn("turn_relay", l.pub_ns(),
          {TOLVAN_TURN_RELAY, "--listen", relay_ip + ":3478", "--tls-listen", relay_ip + ":5349", "--tls-cert",
           pki("relay.pem"), "--tls-key", pki("relay.key"), "--log", l.path("relay.log")},
          "turn_relay ready", 5000);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    int port = tls ? 5349 : 3478;
    uint64_t session = tls ? 4243 : 4242;
    std::string la = l.path(tls ? "a_tls.log" : "a.log"), lb = l.path(tls ? "b_tls.log" : "b.log");
    auto callee = l.start(hosts[1].ns, 45000, [&](int out) {
      return turn_peer(out, lb, relay_ip, port, false, session, "b", "", tls);
    });
    auto caller = l.start(hosts[0].ns, 45000, [&](int out) {
      return turn_peer(out, la, relay_ip, port, true, session, "a", "", tls);
    });
    natlab::result rc = caller.wait();
    natlab::result re = callee.wait();
    EXPECT_NE(rc.out.find("echo ok"), std::string::npos) << rc.out;
    EXPECT_NE(re.out.find("echoed " + std::to_string(k_total)), std::string::npos) << re.out;
  }
  std::string rlog = slurp(l.path("relay.log"));
  // The relay saw both through their NATs: from the routers' WAN addresses.
  EXPECT_NE(rlog.find("\"source\":\"" + hosts[0].wan4 + ":"), std::string::npos) << rlog;
  EXPECT_NE(rlog.find("\"source\":\"" + hosts[1].wan4 + ":"), std::string::npos) << rlog;
  EXPECT_NE(rlog.find("\"tls\":1"), std::string::npos) << rlog;
  size_t pairs = 0;
  for (size_t at = 0; (at = rlog.find("\"event\":\"pair\"", at)) != std::string::npos; ++at) ++pairs;
  EXPECT_EQ(pairs, 2u);
}

TEST(TurnLab, CoturnRefusesTheBindAndTheHandleFails) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  std::string ip = l.add_pub_addr(13);
  auto hosts = l.add_profile_hosts({{"a", profile::port_restricted}});
  std::ofstream(l.path("coturn.conf")).close();
  l.spawn("coturn", l.pub_ns(),
          {"turnserver", "-c", l.path("coturn.conf"), "--listening-ip=" + ip, "--listening-port=3478",
           "--tls-listening-port=5349", "--cert=" + pki("relay.pem"), "--pkey=" + pki("relay.key"),
           "--no-dtls", "--lt-cred-mech", "--user=ruser:rpass", "--realm=lab.test", "--userdb=" + l.path("turndb"),
           "--no-cli", "--log-file=stdout", "--pidfile=" + l.path("coturn.pid"), "--relay-threads=1"},
          "", 10000);
  // Wait for its TCP and TLS listeners.
  long long end = mono_ms() + 10000;
  std::string ss;
  auto listening = [&] { return ss.find(ip + ":3478") != std::string::npos && ss.find(ip + ":5349") != std::string::npos; };
  while (mono_ms() < end) {
    natlab::sh("ip netns exec " + l.pub_ns() + " ss -ltn", &ss);
    if (listening()) break;
    usleep(50000);
  }
  ASSERT_TRUE(listening()) << ss;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    std::string log = l.path(tls ? "a_tls.log" : "a.log");
    natlab::result r = l.run(hosts[0].ns, 20000, [&](int out) {
      return turn_peer(out, log, ip, tls ? 5349 : 3478, true, 99, "ruser", "rpass", tls);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("connected"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error ms="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("state=" + std::to_string(TPHND_STATE_FAILED)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("errcode=420"), std::string::npos) << r.out << slurp(log);
    size_t at = r.out.find("error ms=");
    if (at != std::string::npos) {
      EXPECT_LT(std::stoll(r.out.substr(at + 9)), 5000);
    }
  }
}

}  // namespace
