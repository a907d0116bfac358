// The daemon end to end: a NAT lab home with the daemon on hA (the desk) and
// a callee, qvp_host, on hB (the NAS) with Python's HTTP server and the
// tcpcheck echo; the signalling server on pub with TLS (verified by name)
// and the nonce proof. Every request is Debian's curl inside hA.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natlab_gtest.h"
#include "natlab_text.h"

namespace {

using clk = std::chrono::steady_clock;

const std::string kSigIp = "203.0.113.10";
const std::string kSig = kSigIp + ":4430";
const std::string kUser = "admin:Zq8-secret-Pw-77";
const std::string kApi = "http://127.0.0.1:16880";

using natlab::slurp;

std::string sha256(const std::string &path) {
  std::string out;
  natlab::sh("sha256sum '" + path + "' | cut -d' ' -f1", &out);
  return out;
}

struct desk_home {
  natlab::lab l;
  natlab::host a, b;
  std::string file, pki, daemon_log;
  pid_t daemon_pid = -1;
  int callees = 0;

  desk_home() {
    l.add_router("home", natlab::profile::port_restricted);
    a = l.add_host("hA", "home");
    b = l.add_host("hB", "home");
    pki = l.path("pki");
    if (natlab::sh(std::string(TOLVAN_PKI_SH) + " '" + pki + "' " + kSigIp + " >/dev/null 2>&1") != 0)
      throw natlab::error("pki.sh failed");
    l.spawn("qvtestsrv", l.pub_ns(),
            {TOLVAN_QVTESTSRV, "--sig", kSig, "--tls-cert", pki + "/sig.pem", "--tls-key", pki + "/sig.key",
             "--rsa-key", pki + "/sig_rsa.pem", "--events", l.path("events.log")},
            "qvtestsrv: ready", 10000);
    file = l.path("www/file.bin");
    natlab::sh("mkdir -p '" + l.path("www") + "' && head -c 67108864 /dev/urandom > '" + file + "'");
    l.spawn("http", b.ns,
            {"python3", "-u", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", l.path("www")},
            "Serving HTTP", 10000);
    l.spawn("echo", b.ns, {TOLVAN_TCPCHECK, "serve", "--listen", "127.0.0.1:7000"}, "tcpcheck: serving", 10000);

    std::ofstream(l.path("auth")) << kUser << "\n";
    chmod(l.path("auth").c_str(), 0600);
    daemon_log = l.path("desk.log");
    std::ofstream(l.path("config.ini"))
        << "[local]\npeerid = desk\nlisten = 127.0.0.1:16880\nrefresh = 1\nauthfile = auth\n\n"
        << "[stun]\naddr = " << kSigIp << ":3479\n\n"
        << "[sip]\naddr = " << kSig << "\ntls = 1\ncert = pki/ca.pem\npubkey = pki/sig_rsa.pub.pem\n\n"
        << "[log]\nlev = 0\npath = desk.log\n";
    daemon_pid = l.spawn("daemon", a.ns, {TOLVAN_DAEMON, "-c", l.path("config.ini")}, "", 10000).pid;
    for (auto end = clk::now() + std::chrono::seconds(10); clk::now() < end;) {
      if (slurp(daemon_log).find("local server on: 127.0.0.1:16880") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw natlab::error("the daemon did not listen: " + slurp(l.get_server("daemon").log_path));
  }

  const natlab::server &start_callee() {
    std::string name = "callee" + std::to_string(++callees);
    return l.spawn(name, b.ns,
                   {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", kSigIp, "--tls-ca", pki + "/ca.pem", "--pubkey",
                    pki + "/sig_rsa.pub.pem", "--callee", "--id", "nas", "--token", "tok-1", "--forward",
                    "127.0.0.1:8080", "--allow", "127.0.0.1:7000", "--pause", "0,1,3", "--log",
                    l.path(name + ".lib.log")},
                   "qvp_host: start 0", 10000);
  }

  // The body of an API request made with curl in hA.
  std::string api(const std::string &path, bool auth = true) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10"};
    if (auth) argv.insert(argv.end(), {"-u", kUser});
    argv.push_back(kApi + path);
    return l.exec(a.ns, argv, 15000).out;
  }
  nlohmann::json api_json(const std::string &path, bool auth = true) {
    auto j = nlohmann::json::parse(api(path, auth), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }

  // Polls pred every 250 ms until it holds or ms pass.
  bool wait_for(int ms, const std::function<bool()> &pred) { return tolvan::testbed::wait_until(ms, pred, 250); }

  bool daemon_alive() { return kill(daemon_pid, 0) == 0; }

  int map(const std::string &dst, int listen_port = 0) {
    std::string q = "/qvc/mapping/add?remote_peerid=nas&dst_addr=" + dst;
    if (listen_port) q += "&listen_port=" + std::to_string(listen_port);
    auto j = api_json(q);
    return j.value("result", -1) == 0 ? j.value("listen_port", 0) : 0;
  }

  natlab::result fetch(int port, const std::string &out, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "-o", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/file.bin");
    return l.exec(a.ns, argv, 60000);
  }

  // Connected by LAN.
  bool lan_up() { return api_json("/qvp/peerinfo?remote_peerid=nas", false).value("lan", 0) == 1; }
};

TEST(DaemonE2e, RegistrationTokenDataAndRemoval) {
  NATLAB_REQUIRE();
  desk_home h;
  natlab::diag_on_failure diag{h.l};
  h.start_callee();

  // Registration: TLS verified by name and the nonce proven.
  EXPECT_TRUE(h.wait_for(10000, [&] {
    return h.api("/qvp/sipstate", false) == R"({"result":0,"state":1,"msg":"QVCS_CONNECTED"})";
  })) << slurp(h.daemon_log).substr(0, 4000);

  // A wrong token: the callee leaves the call unaccepted, the policy ends the session.
  EXPECT_EQ(R"({"result":0,"msg":"succ"})",
            h.api("/qvc/connect/add?remote_peerid=nas&access_token=other&aesmode=2&aeskey=256"));
  EXPECT_TRUE(h.wait_for(15000, [&] {
    return h.api_json("/qvp/peerinfo?remote_peerid=nas", false).value("result", 0) == -2006;
  }));
  EXPECT_NE(std::string::npos, slurp(h.daemon_log).find("errcode=444"));

  // Session and data.
  EXPECT_EQ(R"({"result":0,"msg":"succ"})",
            h.api("/qvc/connect/add?remote_peerid=nas&access_token=tok-1&aesmode=2&aeskey=256"));
  ASSERT_TRUE(h.wait_for(15000, [&] { return h.lan_up(); })) << h.api("/qvp/peerinfo?remote_peerid=nas", false);
  int http = h.map("127.0.0.1%3A8080"), echo = h.map("127.0.0.1%3A7000");
  ASSERT_GT(http, 0);
  ASSERT_GT(echo, 0);
  const std::string got = h.l.path("got.bin");
  natlab::result r = h.fetch(http, got);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(sha256(h.file), sha256(got));
  r = h.l.exec(h.a.ns,
               {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo), "--bytes", "16777216",
                "--conns", "4"},
               60000);
  EXPECT_EQ(0, r.status) << r.out;

  // Removal: an open channel sees EOF, and the mapped ports refuse.
  natlab::child slow = h.l.start_exec(
      h.a.ns, {"curl", "-s", "-S", "--limit-rate", "1M", "-o", got, "http://127.0.0.1:" + std::to_string(http) + "/file.bin"},
      60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(R"({"result":0,"msg":"succ"})", h.api("/qvc/connect/del?remote_peerid=nas"));
  auto t0 = clk::now();
  natlab::result rs = slow.wait();
  EXPECT_NE(0, rs.status) << "the transfer ended short";
  // At 1 MB/s the whole file would take about a minute: ending well before
  // that is the removal, with room for a slow sanitizer run.
  EXPECT_LT(clk::now() - t0, std::chrono::seconds(30));
  for (int port : {http, echo}) {
    natlab::result c = h.l.exec(h.a.ns, {"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/"}, 10000);
    EXPECT_EQ(7, c.status) << "port " << port << " refuses: " << c.out;
  }

  // Neither log holds the session key, the token or the password.
  std::vector<std::string> keys;
  std::ifstream ev(h.l.path("events.log"));
  for (std::string line; std::getline(ev, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("msg") || !j["msg"].contains("authInfo")) continue;
    std::string k = j["msg"]["authInfo"].value("aeskey", std::string());
    if (!k.empty()) keys.push_back(k);
  }
  EXPECT_FALSE(keys.empty());
  for (const std::string &log : {slurp(h.daemon_log), slurp(h.l.path("callee1.lib.log"))}) {
    for (const std::string &secret : std::vector<std::string>{"tok-1", "Zq8-secret-Pw-77"})
      EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    for (const std::string &k : keys) EXPECT_EQ(std::string::npos, log.find(k)) << "session key " << k;
  }
  EXPECT_TRUE(h.daemon_alive());
}

TEST(DaemonE2e, CalleeKilledMidTransferThenConnectAgain) {
  NATLAB_REQUIRE();
  desk_home h;
  natlab::diag_on_failure diag{h.l};
  pid_t callee = h.start_callee().pid;
  ASSERT_TRUE(h.wait_for(10000, [&] {
    return h.api("/qvp/sipstate", false) == R"({"result":0,"state":1,"msg":"QVCS_CONNECTED"})";
  }));
  EXPECT_EQ(R"({"result":0,"msg":"succ"})",
            h.api("/qvc/connect/add?remote_peerid=nas&access_token=tok-1&aesmode=2&aeskey=256"));
  ASSERT_TRUE(h.wait_for(15000, [&] { return h.lan_up(); }));
  int http = h.map("127.0.0.1%3A8080");
  ASSERT_GT(http, 0);

  const std::string got = h.l.path("got.bin");
  natlab::child slow = h.l.start_exec(
      h.a.ns, {"curl", "-s", "-S", "--limit-rate", "4M", "-o", got, "http://127.0.0.1:" + std::to_string(http) + "/file.bin"},
      60000);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(0, kill(callee, SIGKILL));
  natlab::result rs = slow.wait();
  EXPECT_NE(0, rs.status) << "the transfer ended short";

  // The daemon keeps running; the session is lost with 780 or 781 and the
  // policy refreshes it. The refresh starts the session's connection again
  // at once (errcode back to 0), so peerinfo shows the code only in the
  // moment before it; the policy's log line records it.
  bool seen = false;
  EXPECT_TRUE(h.wait_for(25000, [&] {
    EXPECT_EQ(R"({"result":0,"version":"2.0.1-6a2e7d540cd617e8"})", h.api("/qvp/version", false));
    auto info = h.api_json("/qvp/peerinfo?remote_peerid=nas", false);
    int code = info.value("errcode", 0);
    EXPECT_EQ(0, info.value("result", -1)) << "the session stays while it is refreshed";
    EXPECT_TRUE(code == 0 || code == 780 || code == 781) << code;
    std::string log = slurp(h.daemon_log);
    seen = seen || code == 780 || code == 781;
    return seen || log.find("errcode=780, refresh ret=0") != std::string::npos ||
           log.find("errcode=781, refresh ret=0") != std::string::npos;
  })) << "no refresh of the lost session";
  EXPECT_TRUE(h.daemon_alive());

  // A restarted callee answers with 666: the session ends.
  h.start_callee();
  EXPECT_TRUE(h.wait_for(45000, [&] {
    return h.api_json("/qvp/peerinfo?remote_peerid=nas", false).value("result", 0) == -2006;
  })) << h.api("/qvp/peerinfo?remote_peerid=nas", false);
  EXPECT_TRUE(h.daemon_alive());

  // Connect and map again, on the same port.
  EXPECT_EQ(R"({"result":0,"msg":"succ"})",
            h.api("/qvc/connect/add?remote_peerid=nas&access_token=tok-1&aesmode=2&aeskey=256"));
  ASSERT_TRUE(h.wait_for(15000, [&] { return h.lan_up(); }));
  EXPECT_EQ(http, h.map("127.0.0.1%3A8080", http));
  natlab::result r = h.fetch(http, got);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(sha256(h.file), sha256(got));
}

}  // namespace
