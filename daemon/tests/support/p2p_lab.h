#pragma once
// The lab of one NAT matrix row for the daemon's end-to-end tests: the two
// homes (natlab matrix profiles), the servers in pub (signalling with TLS and
// a relay password, STUN or coturn's STUN, the TCP port probe, the relay
// emulator with TLS), the NAS side in host B (Python's HTTP server with a
// 16 MiB file, the tcpcheck echo, qvp_host --callee) and the daemon in host A
// driven with curl over its HTTP API. nft counters in A's namespace ("table
// inet carry") count the bytes A receives from B's public address by
// protocol and from the relay, which tells the kind that carries them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natlab.h"
#include "natlab_text.h"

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

namespace p2plab {

using clk = std::chrono::steady_clock;

const std::string kSigIp = "203.0.113.10";
const std::string kRelayIp = "203.0.113.12";
const std::string kUser = "admin:Mx4-secret-Pw-19";
const std::string kApi = "http://127.0.0.1:16880";
const std::string kToken = "tok-matrix-7";

// Kinds by the API's numbering.
enum kind { NPTU = 0, RELAY = 1, LAN = 2, NPTT = 3, ANY = -1 };
inline const char *kind_name(int k) {
  switch (k) {
    case NPTU: return "NPTU";
    case RELAY: return "RELAY";
    case LAN: return "LAN";
    case NPTT: return "NPTT";
  }
  return "any";
}
inline const char *kind_key(int k) {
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

inline bool kind_built(int k) {
  switch (k) {
    case NPTU: return P2P_HAVE_NPTU;
    case NPTT: return P2P_HAVE_NPTT;
    case RELAY: return P2P_HAVE_RELAY;
  }
  return true;
}

using natlab::slurp;

inline std::string sha256(const std::string &path) {
  std::string out;
  natlab::sh("sha256sum '" + path + "' | cut -d' ' -f1", &out);
  return out;
}

inline std::string random_hex(int n) {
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
  std::string paused;  // kinds paused globally before the session ("3" for NPTT)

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
      // turnserver --stun-only --no-tcp on .10 and .11, ports 3478 and 3479.
      l.start_coturn();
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

  // Each poll asks the daemon's API, so at most four times a second.
  bool wait_for(int ms, const std::function<bool()> &pred) { return natlab::wait_until(ms, pred, 250); }

  // Registered, then the session asked for.
  void connect(const setup &s) {
    ASSERT_TRUE(wait_for(15000, [&] {
      return api("/qvp/sipstate", false) == R"({"result":0,"state":1,"msg":"QVCS_CONNECTED"})";
    })) << slurp(daemon_log).substr(0, 4000);
    paused = s.pause;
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
        if (paused.find((char)('0' + k)) != std::string::npos) continue;  // paused: never starts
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

}  // namespace p2plab
