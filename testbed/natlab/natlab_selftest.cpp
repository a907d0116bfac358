// Checks the NAT lab itself: Debian's stun client classifies every profile as
// it should against stund and against our stun_server, the restricted cone
// passes its direct probe, the routers' input drop prevents a port clash,
// two labs run side by side, and a non-root run skips.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "natlab.h"
#include "natlab_gtest.h"

namespace {

using natlab::profile;


const profile k_all[] = {profile::open,            profile::full_cone,        profile::restricted_cone,
                         profile::port_restricted, profile::symmetric_random, profile::symmetric_seq2,
                         profile::udp_blocked,     profile::firewall};

// Prints the lab's diagnostics when the test failed.
using natlab::diag_on_failure;

// The referee in every profile's host, all at once; the restricted cone gets
// the direct probe instead when the client is not reliable there.
void check_matrix(natlab::lab &l, bool probe_restricted) {
  struct row {
    profile p;
    natlab::host h;
    natlab::child c;
  };
  std::vector<std::pair<std::string, profile>> want;
  for (profile p : k_all) want.push_back({natlab::profile_name(p), p});
  std::vector<natlab::host> hosts = l.add_profile_hosts(want);
  std::vector<row> rows;
  for (size_t i = 0; i < hosts.size(); ++i) rows.push_back({k_all[i], hosts[i], {}});
  for (row &r : rows) {
    if (natlab::referee_expectation(r.p).reliable) r.c = l.start_exec(r.h.ns, {"stun", l.pub_ip(10)}, 25000);
  }
  for (row &r : rows) {
    SCOPED_TRACE(natlab::profile_name(r.p));
    natlab::referee_row want = natlab::referee_expectation(r.p);
    if (!want.reliable) {
      if (probe_restricted) {
        EXPECT_EQ(natlab::restricted_cone_probe(l, r.h), "");
      }
      continue;
    }
    natlab::result res = r.c.wait();
    ASSERT_FALSE(res.timed_out) << res.out;
    std::string primary;
    std::istringstream in(res.out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Primary: ", 0) == 0) primary = line.substr(9);
    EXPECT_EQ(primary.rfind(want.primary, 0), 0u) << "lab broken: referee said [" << primary << "]\n" << res.out;
    EXPECT_EQ(res.status, want.status) << "lab broken: referee said [" << primary << "]";
  }
}

TEST(NatlabSelftest, RefereeAgainstStundInEveryProfile) {
  NATLAB_REQUIRE();
  natlab::lab l;
  diag_on_failure d{l};
  l.start_stund();
  check_matrix(l, true);
}

TEST(NatlabSelftest, RefereeAgainstOurStunServer) {
  NATLAB_REQUIRE();
  natlab::lab l;
  diag_on_failure d{l};
  l.start_stun_server();
  check_matrix(l, false);
}

// A request's source as the stun_server logged it.
std::vector<std::string> logged_sources(const std::string &log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  std::string ms, src;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    ls >> ms >> src;
    out.push_back(src);
  }
  return out;
}

// RFC 3489 Binding request with CHANGE-REQUEST flags (own framing).
std::string binding(int flags, int seq) {
  std::string m = {0, 1, 0, (char)(flags ? 8 : 0), 'S', 'T', 'U', 'N'};
  for (int i = 0; i < 12; ++i) m.push_back((char)(seq * 16 + i));
  if (flags) m += std::string{0, 3, 0, 4, 0, 0, 0, (char)flags};
  return m;
}

// Test II's answer from the other IP and port reaches the router before test
// I' goes there. Without the input drop it leaves a conntrack entry and test
// I' leaves from another port; with it the port is kept.
TEST(NatlabSelftest, InputDropKeepsThePortOfTestIPrime) {
  NATLAB_REQUIRE();
  struct row {
    bool input_drop;
    bool same_port;
  } rows[] = {{true, true}, {false, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.input_drop ? "with input drop" : "without input drop");
    natlab::options o;
    o.router_input_drop = r.input_drop;
    natlab::lab l(o);
    diag_on_failure d{l};
    l.start_stun_server();
    natlab::host h = l.add_profile_host("pr", profile::port_restricted);
    const std::string primary = l.pub_ip(10), other = l.pub_ip(11);
    natlab::result res = l.run(h.ns, 10000, [&](int) -> int {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      auto send = [&](const std::string &ip, int port, const std::string &m) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
        sendto(fd, m.data(), m.size(), 0, (sockaddr *)&sa, sizeof sa);
      };
      send(primary, 3478, binding(0, 1));  // test I
      usleep(200000);
      send(primary, 3478, binding(6, 2));  // test II: answered from the other IP and port
      usleep(300000);
      send(other, 3479, binding(0, 3));  // test I'
      usleep(300000);
      return 0;
    });
    ASSERT_EQ(res.status, 0);
    std::vector<std::string> src = logged_sources(l.path("stun_server.requests"));
    ASSERT_EQ(src.size(), 3u);
    EXPECT_EQ(src[0], src[1]);
    EXPECT_EQ(src[2] == src[0], r.same_port) << src[0] << " then " << src[2];
  }
}

// The parts of the lab that later tests build on: IPv6 hosts routed without
// NAT, extra public addresses, extra router rulesets, and spawned servers.
TEST(NatlabSelftest, Ipv6ExtraAddressesRulesetsAndSpawn) {
  NATLAB_REQUIRE();
  natlab::lab l;
  diag_on_failure d{l};
  l.add_router("a", profile::port_restricted);
  natlab::host v6 = l.add_host("v6", "a", true);
  natlab::host v4 = l.add_host("v4", "a");
  const std::string extra = l.add_pub_addr(12);
  ASSERT_FALSE(v6.ip6.empty());
  EXPECT_EQ(v4.ip6, "");
  EXPECT_EQ(v6.ip4, "192.168.1.2");
  EXPECT_EQ(v4.ip4, "192.168.1.3");
  // A UDP echo of the sender's address on the extra IPv4 address and on
  // pub's IPv6 address (python3 is one of the project's packages).
  const char *echo =
      "import socket,sys\n"
      "fam=socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
      "s=socket.socket(fam,socket.SOCK_DGRAM); s.bind((sys.argv[1],4000))\n"
      "print('echo ready',flush=True)\n"
      "while True:\n"
      "  d,a=s.recvfrom(100); s.sendto(a[0].encode(),a)\n";
  l.spawn("echo4", l.pub_ns(), {"python3", "-c", echo, extra}, "echo ready", 10000);
  l.spawn("echo6", l.pub_ns(), {"python3", "-c", echo, "2001:db8:ff::10"}, "echo ready", 10000);
  auto ask = [&](const natlab::host &h, const std::string &ip) {
    natlab::result r = l.run(h.ns, 5000, [ip](int out) -> int {
      const bool six = ip.find(':') != std::string::npos;
      int fd = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
      sockaddr_storage ss{};
      socklen_t len;
      if (six) {
        auto *a = (sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(4000);
        inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        len = sizeof *a;
      } else {
        auto *a = (sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons(4000);
        inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        len = sizeof *a;
      }
      timeval tv{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (int i = 0; i < 3; ++i) {
        if (sendto(fd, "?", 1, 0, (sockaddr *)&ss, len) != 1) continue;
        char buf[100];
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n > 0) {
          natlab::say(out, std::string(buf, (size_t)n));
          return 0;
        }
      }
      return 1;
    });
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "(no answer)";
  };
  // IPv4 goes out through masquerade, IPv6 with the host's own address.
  EXPECT_EQ(ask(v4, extra), l.get_router("a").wan4);
  EXPECT_EQ(ask(v6, "2001:db8:ff::10"), v6.ip6);
  EXPECT_EQ(ask(v4, "2001:db8:ff::10"), "(no answer)");  // no IPv6 route
  // An extra ruleset in the router: UDP to the extra address is dropped.
  l.apply_ruleset("a", "table ip @TABLE@ {\n  chain extra {\n    type filter hook forward priority 0; policy accept;\n"
                       "    ip daddr " + extra + " udp dport 4000 drop\n  }\n}\n");
  EXPECT_EQ(ask(v4, extra), "(no answer)");
  l.stop("echo4");
  EXPECT_EQ(l.get_server("echo4").pid, -1);
}

// Two test processes each make a lab at the same time; both pass.
TEST(NatlabSelftest, TwoLabsSideBySide) {
  NATLAB_REQUIRE();
  pid_t pids[2];
  for (pid_t &pid : pids) {
    fflush(nullptr);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 1;
      try {
        natlab::lab l;
        l.start_stund();
        natlab::host h = l.add_profile_host("pr", profile::port_restricted);
        natlab::referee_answer a = natlab::referee(l, h, l.pub_ip(10));
        rc = a.status == 0x17 ? 0 : 2;
      } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
      }
      _exit(rc);
    }
  }
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
}

// Not root: the lab refuses with a reason and a test skips with it.
TEST(NatlabSelftest, NonRootSkipsWithReason) {
  NATLAB_REQUIRE();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    execl(self, self, "--gtest_filter=NatlabSelftest.RefereeAgainstStundInEveryProfile", (char *)nullptr);
    _exit(4);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)got);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 4) GTEST_SKIP() << "the test program is not reachable as nobody";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("[  SKIPPED ]"), std::string::npos) << out;
  EXPECT_NE(out.find("needs root"), std::string::npos) << out;
}

}  // namespace
