// End to end over the LAN tunnel: one home (router and LAN bridge) with the
// caller on hA, the callee and its services on hB and an outsider hC, the
// signalling server on pub, reached through the home's NAT. Each library is
// its own process (qvp_host). Real TCP services go through a mapped port:
// Python's HTTP server fetched with Debian's curl, and the tcpcheck echo.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natlab_gtest.h"

namespace {

const std::string kSig = "203.0.113.10:4430";

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string sha256(const std::string &path) {
  std::string out;
  natlab::sh("sha256sum '" + path + "' | cut -d' ' -f1", &out);
  return out;
}

// The mapped port of DST in a caller's output, waiting up to ms.
int wait_map(const std::string &log, const std::string &dst, int ms) {
  const std::string head = "qvp_host: map nas 127.0.0.1:";
  for (int waited = 0; waited < ms; waited += 100) {
    std::istringstream lines(slurp(log));
    std::string line;
    while (std::getline(lines, line)) {
      size_t arrow = line.find(" -> " + dst);
      if (line.rfind(head, 0) == 0 && arrow != std::string::npos && arrow + 4 + dst.size() == line.size())
        return std::stoi(line.substr(head.size(), arrow - head.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

struct home {
  natlab::lab l;
  natlab::host a, b, c;
  std::string file;
  home() {
    l.add_router("home", natlab::profile::port_restricted);
    a = l.add_host("hA", "home");
    b = l.add_host("hB", "home");
    c = l.add_host("hC", "home");
    l.spawn("qvtestsrv", l.pub_ns(), {TOLVAN_QVTESTSRV, "--sig", kSig, "--events", l.path("events.log")},
            "qvtestsrv: ready", 10000);
    file = l.path("www/big.bin");
    natlab::sh("mkdir -p '" + l.path("www") + "' && head -c 67108864 /dev/urandom > '" + file + "'");
    l.spawn("http", b.ns, {"python3", "-u", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory",
                           l.path("www")},
            "Serving HTTP", 10000);
    l.spawn("echo", b.ns, {TOLVAN_TCPCHECK, "serve", "--listen", "127.0.0.1:7000"}, "tcpcheck: serving", 10000);
  }
  // Callee on hB and caller on hA mapping both services; the two mapped
  // ports (http, echo).
  std::pair<int, int> start_pair(const std::string &tag, const std::string &aes,
                                 const std::vector<std::string> &caller_extra = {}) {
    l.spawn("callee" + tag, b.ns,
            {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--callee", "--id", "nas", "--forward",
             "127.0.0.1:8080", "--forward", "127.0.0.1:7000", "--pause", "0,1,3", "--seconds", "80", "--log",
             l.path("callee" + tag + ".log")},
            "qvp_host: start 0", 10000);
    std::vector<std::string> argv = {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--id", "desk",
                                     "--pause", "0,1,3", "--aes", aes, "--map", "nas:127.0.0.1:8080", "--map",
                                     "nas:127.0.0.1:7000", "--seconds", "80", "--log",
                                     l.path("caller" + tag + ".log")};
    argv.insert(argv.end(), caller_extra.begin(), caller_extra.end());
    const natlab::server &caller = l.spawn("caller" + tag, a.ns, argv, "qvp_host: start 0", 10000);
    int http = wait_map(caller.log_path, "127.0.0.1:8080", 20000);
    int echo = wait_map(caller.log_path, "127.0.0.1:7000", 5000);
    return {http, echo};
  }
  void stop_pair(const std::string &tag) {
    l.stop("caller" + tag);
    l.stop("callee" + tag);
  }
  natlab::result tcpcheck(int port, const std::vector<std::string> &extra, int deadline_ms = 60000) {
    std::vector<std::string> argv = {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return l.exec(a.ns, argv, deadline_ms);
  }
};

struct aes_case {
  const char *name;
  const char *arg;
};

TEST(E2eLan, ServicesThroughMappedPortsUnderEachProtection) {
  NATLAB_REQUIRE();
  home h;
  natlab::diag_on_failure diag{h.l};
  const std::string want = sha256(h.file);
  const aes_case cases[] = {
      {"none", "0"}, {"ecb128", "1:128"}, {"gcm128", "2:128:12:0:16"}, {"gcm256", "2:256:16:16:16"}};
  for (const aes_case &k : cases) {
    SCOPED_TRACE(k.name);
    auto [http, echo] = h.start_pair(k.name, k.arg);
    ASSERT_GT(http, 0) << slurp(h.l.get_server(std::string("caller") + k.name).log_path);
    ASSERT_GT(echo, 0);
    // Debian's curl fetches the 64 MiB file through the tunnel.
    std::string got = h.l.path(std::string("got_") + k.name);
    natlab::result r = h.l.exec(h.a.ns,
                                {"curl", "-s", "-S", "-o", got, "http://127.0.0.1:" + std::to_string(http) + "/big.bin"},
                                60000);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(want, sha256(got));
    unlink(got.c_str());
    // 64 MiB echoed and verified in both directions.
    r = h.tcpcheck(echo, {"--bytes", "67108864"});
    EXPECT_EQ(0, r.status) << r.out;
    // Eight connections of mixed sizes at once.
    r = h.tcpcheck(echo, {"--bytes", "1,1024,65536,1048576,3145728,777777,2097152,5242880", "--seed", "7"});
    EXPECT_EQ(0, r.status) << r.out;
    // A stalled service does not hold back another channel.
    natlab::child stall = h.l.start_exec(h.a.ns,
                                         {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo),
                                          "--bytes", "16777216", "--mode", "stall"},
                                         60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r = h.tcpcheck(echo, {"--bytes", "4194304", "--seed", "3"});
    EXPECT_EQ(0, r.status) << r.out;
    int st = 0;
    EXPECT_EQ(0, waitpid(stall.pid(), &st, WNOHANG)) << "the 4 MiB echo waited for the stalled channel";
    natlab::result rs = stall.wait();
    EXPECT_EQ(0, rs.status) << rs.out;
    // A service that closes gives the client EOF.
    r = h.tcpcheck(echo, {"--bytes", "65536", "--mode", "close"});
    EXPECT_EQ(0, r.status) << r.out;
    h.stop_pair(k.name);
  }
}

// The LAN path breaks during an echo; the lost callback refreshes, as the
// daemon's policy does, and the tunnel comes back with the echo whole.
TEST(E2eLan, TunnelLossAndRefresh) {
  NATLAB_REQUIRE();
  home h;
  natlab::diag_on_failure diag{h.l};
  auto [http, echo] = h.start_pair("loss", "2:128:12:0:16", {"--refresh-on-lost"});
  ASSERT_GT(echo, 0);
  const std::string caller_log = h.l.get_server("callerloss").log_path;
  natlab::child run = h.l.start_exec(h.a.ns,
                                     {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo),
                                      "--bytes", "16777216", "--seed", "11"},
                                     90000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string drop = "nft add table inet e2edrop; "
                           "nft add chain inet e2edrop out '{ type filter hook output priority 0; }'; "
                           "nft add chain inet e2edrop in '{ type filter hook input priority 0; }'; "
                           "nft add rule inet e2edrop out ip daddr " + h.b.ip4 + " drop; "
                           "nft add rule inet e2edrop in ip saddr " + h.b.ip4 + " drop";
  ASSERT_EQ(0, natlab::sh("ip netns exec " + h.a.ns + " sh -c \"" + drop + "\""));
  bool lost = false;
  for (int i = 0; i < 400 && !lost; ++i) {
    lost = slurp(caller_log).find("qvp_host: lost nas") != std::string::npos;
    if (!lost) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(lost) << "the session is DISCONNECTED";
  EXPECT_NE(std::string::npos, slurp(caller_log).find("qvp_host: refresh nas 0"));
  ASSERT_EQ(0, natlab::sh("ip netns exec " + h.a.ns + " nft delete table inet e2edrop"));
  natlab::result r = run.wait();
  EXPECT_EQ(0, r.status) << r.out;
  // The mapping kept its port.
  r = h.tcpcheck(echo, {"--bytes", "1048576", "--seed", "12"});
  EXPECT_EQ(0, r.status) << r.out;
  h.stop_pair("loss");
}

}  // namespace
