// The NAT information detector's port probe in a started library: hosts
// behind a router that keeps TCP ports (cone-drop) and one that maps every
// TCP connection to port 40000 (tcp-fixed), natprobe_server on the public
// side as the STUN host's TCP probe server, the detector's schedule shortened
// to 200 ms. The port type becomes 1 and 2, and no probe socket is left.
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "natinfo.h"
#include "natlab.h"
#include "natlab_gtest.h"
#include "qvp2p_api.h"
#include "testbed_support.h"

namespace {

using tolvan::testbed::mono_ms;

std::string read_profile(const std::string &name) {
  std::ifstream in(natlab::profiles_dir() + "/" + name + ".nft");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// TCP sockets of this namespace whose remote end is the probe server's
// address (hex as /proc/net/tcp writes it).
int sockets_to(const std::string &hex_ip) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  int n = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string sl, local, remote;
    l >> sl >> local >> remote;
    if (remote.rfind(hex_ip, 0) == 0) ++n;
  }
  return n;
}

TEST(NatInfoNpttLab, PortTypeFollowsTheRouter) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host c = l.add_profile_host("c", natlab::profile::port_restricted);
  natlab::host f = l.add_profile_host("f", natlab::profile::port_restricted);
  l.apply_ruleset("c", read_profile("cone-drop"));
  l.apply_ruleset("f", read_profile("tcp-fixed"));
  const std::string stun = l.pub_ip(10);
  l.spawn("natprobe", l.pub_ns(),
          {TOLVAN_NATPROBE, "--listen", stun + ":3478", "--listen", l.pub_ip(11) + ":3479", "--listen",
           stun + ":3479"},
          "natprobe_server ready", 5000);
  // 203.0.113.10 in /proc/net/tcp's little-endian hex.
  const std::string hex = "0A7100CB";
  for (const auto &[h, want] : {std::pair<natlab::host, int>{c, 1}, {f, 2}}) {
    std::string log = l.path("library-" + h.name + ".log");
    natlab::result r = l.run(h.ns, 20000, [&, want = want](int out) {
      natinfo_set_schedule(200, 200);
      qvp_config_t cfg = core_test::config(log.c_str());
      cfg.stun_server.server_host = stun.c_str();
      if (qvp_configure_v2(&cfg) != 0) return 2;
      qvc_start_params_t s{"natinfo-nptt-lab"};
      if (qvc_start(&s) != 0) return 3;
      long long t0 = mono_ms();
      while (g_local_nptype.load() != want && mono_ms() - t0 < 5000) usleep(20000);
      natlab::say(out, "nptype " + std::to_string(g_local_nptype.load()) + " after " +
                           std::to_string(mono_ms() - t0) + " ms");
      qvc_stop();
      natlab::say(out, "left " + std::to_string(sockets_to(hex)));
      return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << core_test::slurp(log);
    EXPECT_NE(r.out.find("nptype " + std::to_string(want) + " after"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("left 0"), std::string::npos) << "a probe socket is left\n" << r.out;
  }
}

}  // namespace
