// End to end over the LAN tunnel: one home (router and LAN bridge) with the
// caller on hA, the callee and its services on hB and an outsider hC, the
// signalling server on pub, reached through the home's NAT. Each library is
// its own process (qvp_host). Real TCP services go through a mapped port:
// Python's HTTP server fetched with Debian's curl, and the tcpcheck echo.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natlab_gtest.h"
#include "natlab_text.h"

namespace {

using natlab::count_of;
using natlab::slurp;
using natlab::wait_map;

const std::string kSig = "203.0.113.10:4430";
const std::string kToken = "tok-e2e-6b1d9a0c4f7e4e2a9d53c1b7a8f0e6d2";

std::string sha256(const std::string &path) {
  std::string out;
  natlab::sh("sha256sum '" + path + "' | cut -d' ' -f1", &out);
  return out;
}

// The last LAN call-setup request (command 89) the signalling server
// received: its event line.
std::string last_lan_request(const std::string &events) {
  std::istringstream lines(slurp(events));
  std::string line, last;
  while (std::getline(lines, line))
    if (line.find("\"ev\":\"recv\"") != std::string::npos && line.find("\"cmd\":89,") != std::string::npos) last = line;
  return last;
}

// A field of the request's authInfo ("aeskey" as hex, numbers as text).
std::string auth_field(const std::string &line, const std::string &name) {
  size_t at = line.find("\"authInfo\":");
  if (at == std::string::npos) return "";
  at = line.find("\"" + name + "\":", at);
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  return line.substr(at, line.find_first_of(",}", at) - at);
}

std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What a capture of the TCP payloads between two LAN hosts found.
struct wire_seen {
  long long bytes = 0;
  int marker = 0, key = 0, token = 0;
};

// Captures, in the router's namespace (every port of the home bridge), the
// TCP payloads between ip_a and ip_b until stop_file exists, and counts the
// packets holding the marker text, the key and the token.
int capture(int out, const std::string &ip_a, const std::string &ip_b, const std::string &key,
            const std::string &stop_file) {
  int fd = natlab::packet_socket();
  if (fd < 0) return 2;
  in_addr a{}, b{};
  inet_pton(AF_INET, ip_a.c_str(), &a);
  inet_pton(AF_INET, ip_b.c_str(), &b);
  const std::string marker = "TOLVAN-MARKER-";
  wire_seen seen;
  std::vector<uint8_t> buf(1 << 17);
  auto has = [](const uint8_t *p, size_t n, const std::string &what) {
    return !what.empty() && std::search(p, p + n, what.begin(), what.end()) != p + n;
  };
  natlab::say(out, "capturing");
  while (access(stop_file.c_str(), F_OK) != 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 14 + 20 || buf[12] != 0x08 || buf[13] != 0x00) continue;
    const uint8_t *ip = buf.data() + 14;
    size_t ihl = (size_t)(ip[0] & 15) * 4, total = (size_t)ip[2] << 8 | ip[3];
    if (ip[9] != IPPROTO_TCP || total > (size_t)n - 14 || ihl + 20 > total) continue;
    in_addr src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    bool lan = (src.s_addr == a.s_addr && dst.s_addr == b.s_addr) || (src.s_addr == b.s_addr && dst.s_addr == a.s_addr);
    if (!lan) continue;
    const uint8_t *tcp = ip + ihl;
    size_t off = ihl + (size_t)(tcp[12] >> 4) * 4;
    if (off >= total) continue;
    const uint8_t *pay = ip + off;
    size_t len = total - off;
    seen.bytes += (long long)len;
    seen.marker += has(pay, len, marker);
    seen.key += has(pay, len, key);
    seen.token += has(pay, len, kToken);
  }
  close(fd);
  natlab::say(out, "bytes " + std::to_string(seen.bytes) + " marker " + std::to_string(seen.marker) + " key " +
                       std::to_string(seen.key) + " token " + std::to_string(seen.token));
  return 0;
}

wire_seen parse_seen(const std::string &out) {
  wire_seen w;
  size_t at = out.find("bytes ");
  if (at != std::string::npos)
    sscanf(out.c_str() + at, "bytes %lld marker %d key %d token %d", &w.bytes, &w.marker, &w.key, &w.token);
  return w;
}

struct home {
  natlab::lab l;
  natlab::host a, b, c;
  std::string file, events;
  home() {
    l.add_router("home", natlab::profile::port_restricted);
    a = l.add_host("hA", "home");
    b = l.add_host("hB", "home");
    c = l.add_host("hC", "home");
    events = l.path("events.log");
    l.spawn("qvtestsrv", l.pub_ns(), {TOLVAN_QVTESTSRV, "--sig", kSig, "--events", events},
            "qvtestsrv: ready", 10000);
    file = natlab::serve_random_file(l, b.ns, 64L << 20);
    l.spawn("echo", b.ns, {TOLVAN_TCPCHECK, "serve", "--listen", "127.0.0.1:7000"}, "tcpcheck: serving", 10000);
  }
  // Callee on hB and caller on hA mapping both services; the two mapped
  // ports (http, echo).
  std::pair<int, int> start_pair(const std::string &tag, const std::string &aes,
                                 const std::vector<std::string> &caller_extra = {}) {
    l.spawn("callee" + tag, b.ns,
            {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--callee", "--id", "nas", "--forward",
             "127.0.0.1:8080", "--forward", "127.0.0.1:7000", "--pause", "0,1,3", "--token", kToken, "--seconds",
             "80", "--log",
             l.path("callee" + tag + ".log")},
            "qvp_host: start 0", 10000);
    std::vector<std::string> argv = {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--id", "desk",
                                     "--pause", "0,1,3", "--token", kToken, "--aes", aes, "--map",
                                     "nas:127.0.0.1:8080", "--map",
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
  // True once no connection of the echo service on hB (127.0.0.1:7000) is
  // established or in close-wait, within 3 s.
  bool service_conns_gone() {
    for (int i = 0; i < 30; ++i) {
      std::string out;
      natlab::sh("ip netns exec " + b.ns + " cat /proc/net/tcp", &out);
      std::istringstream lines(out);
      int open = 0;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream l(line);
        std::string sl, local, remote, st;
        l >> sl >> local >> remote >> st;
        if (local == "0100007F:1B58" && (st == "01" || st == "08")) ++open;
      }
      if (open == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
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
    // On the wire: the marker stream shows on the LAN connection only
    // without AES; the session key and the token never do.
    {
      const std::string key = unhex(auth_field(last_lan_request(h.events), "aeskey"));
      EXPECT_EQ(k.arg[0] == '0' ? 0u : k.arg[2] == '2' ? 32u : 16u, key.size()) << last_lan_request(h.events);
      const std::string stop = h.l.path(std::string("stop_capture_") + k.name);
      const std::string ip_a = h.a.ip4, ip_b = h.b.ip4;
      natlab::child cap = h.l.start(h.l.get_router("home").ns, 60000, [&](int out) {
        return capture(out, ip_a, ip_b, key, stop);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      natlab::result r = h.tcpcheck(echo, {"--bytes", "1048576", "--marker"});
      EXPECT_EQ(0, r.status) << r.out;
      natlab::sh("touch '" + stop + "'");
      natlab::result c = cap.wait();
      ASSERT_EQ(0, c.status) << c.out;
      wire_seen w = parse_seen(c.out);
      EXPECT_GE(w.bytes, 2 * 1048576) << c.out;
      if (k.arg[0] == '0') EXPECT_GT(w.marker, 0) << c.out;
      else EXPECT_EQ(0, w.marker) << c.out;
      EXPECT_EQ(0, w.key) << c.out;
      EXPECT_EQ(0, w.token) << c.out;
    }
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
    // Clients that closed made the service see EOF: it closed its side of
    // every connection (none left established or waiting to close).
    EXPECT_TRUE(h.service_conns_gone()) << "the echo service still holds a connection";
    h.stop_pair(k.name);
  }
}

// The LAN path breaks during an echo; the lost callback refreshes, as the
// daemon's policy does, and the tunnel comes back with the echo whole. Then
// a reconnect brings the mappings back on their ports with the same AES
// mode, and deleting the mappings ends an open channel and closes the ports.
TEST(E2eLan, LossRefreshReconnectAndUnmap) {
  NATLAB_REQUIRE();
  home h;
  natlab::diag_on_failure diag{h.l};
  auto [http, echo] = h.start_pair("loss", "2:128:12:0:16",
                                   {"--refresh-on-lost", "--map", "nas:0.0.0.0:0", "--map", "nas:127.0.0.1:7001"});
  ASSERT_GT(echo, 0);
  const std::string caller_log = h.l.get_server("callerloss").log_path;
  // A mapping without destination reaches the callee's forward service.
  int fwd = wait_map(caller_log, "0.0.0.0:0", 5000);
  ASSERT_GT(fwd, 0);
  std::string got = h.l.path("got_fwd");
  natlab::result c = h.l.exec(
      h.a.ns, {"curl", "-s", "-S", "-o", got, "http://127.0.0.1:" + std::to_string(fwd) + "/big.bin"}, 60000);
  EXPECT_EQ(0, c.status) << c.out;
  EXPECT_EQ(sha256(h.file), sha256(got));
  // A destination the callee's filter refuses is never connected.
  int refused = wait_map(caller_log, "127.0.0.1:7001", 5000);
  ASSERT_GT(refused, 0);
  c = h.tcpcheck(refused, {"--bytes", "1000"}, 3000);  // no echo ever comes
  EXPECT_NE(0, c.status) << c.out;
  EXPECT_NE(std::string::npos, slurp(h.l.get_server("calleeloss").log_path).find("qvp_host: refused 127.0.0.1:7001"));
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

  // Reconnect: a new session, the mappings on their old ports.
  const natlab::server &caller = h.l.get_server("callerloss");
  const size_t conned = count_of(slurp(caller_log), "qvp_host: connected nas by 2");
  const std::string before = last_lan_request(h.events);
  ASSERT_EQ(0, kill(caller.pid, SIGUSR1));
  ASSERT_TRUE(natlab::wait_count(caller_log, "qvp_host: reconnect nas 0", 1, 5000)) << slurp(caller_log);
  ASSERT_TRUE(natlab::wait_count(caller_log, "qvp_host: connected nas by 2", conned + 1, 20000)) << slurp(caller_log);
  const std::string after = last_lan_request(h.events);
  EXPECT_NE(before, after) << "a new call setup";
  for (const char *f : {"aesMode", "ivSize", "aadSize", "tagSize"})
    EXPECT_EQ(auth_field(before, f), auth_field(after, f)) << f;
  EXPECT_EQ("2", auth_field(after, "aesMode"));
  EXPECT_EQ(32u, auth_field(after, "aeskey").size()) << "GCM-128 again";
  EXPECT_NE(auth_field(before, "aeskey"), auth_field(after, "aeskey"));
  r = h.tcpcheck(echo, {"--bytes", "4194304", "--conns", "2", "--seed", "13"});
  EXPECT_EQ(0, r.status) << r.out;
  c = h.l.exec(h.a.ns, {"curl", "-s", "-S", "-o", got, "http://127.0.0.1:" + std::to_string(fwd) + "/big.bin"},
               60000);
  EXPECT_EQ(0, c.status) << c.out;
  EXPECT_EQ(sha256(h.file), sha256(got));
  unlink(got.c_str());

  // Mappings deleted: a channel open on one sees EOF, the ports refuse.
  natlab::child open = h.l.start_exec(h.a.ns,
                                      {TOLVAN_TCPCHECK, "run", "--connect", "127.0.0.1:" + std::to_string(echo),
                                       "--bytes", "16777216", "--mode", "stall"},
                                      30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(0, kill(caller.pid, SIGUSR2));
  ASSERT_TRUE(natlab::wait_count(caller_log, "qvp_host: unmap nas 0", 1, 5000)) << slurp(caller_log);
  r = open.wait();
  EXPECT_NE(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"eof\":true")) << r.out;
  for (int port : {echo, http, fwd, refused}) {
    r = h.tcpcheck(port, {"--bytes", "1"}, 5000);
    EXPECT_NE(0, r.status) << port;
    EXPECT_NE(std::string::npos, r.out.find("\"received\":0,\"verified\":false,\"bad_offset\":-1,\"eof\":false"))
        << port << " refuses connections: " << r.out;
  }
  h.stop_pair("loss");
}

}  // namespace
