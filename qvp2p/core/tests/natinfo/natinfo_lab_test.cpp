// The NAT information detector of a started library against a real gateway:
// a host behind a router running miniupnpd, the detector's schedule
// shortened to 200 ms. The UPnP value becomes 1 while miniupnpd runs and 0
// at the next run once it stopped.
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "natinfo.h"
#include "natlab.h"
#include "natlab_gtest.h"
#include "qvp2p_api.h"
#include "testbed_support.h"

namespace {

bool wait_upnp(int value, int ms) {
  return tolvan::testbed::wait_until(ms, [value] { return g_local_upnp.load() == value; }, 20);
}

TEST(NatInfoLab, UpnpValueFollowsTheGateway) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", natlab::profile::port_restricted);
  l.start_miniupnpd("a");
  natlab::pipe_pair pp;
  std::string log = l.path("library.log");
  natlab::child c = l.start(h.ns, 30000, [&](int out) {
    natinfo_set_schedule(200, 200);
    qvp_config_t cfg = core_test::config(log.c_str());
    if (qvp_configure_v2(&cfg) != 0) return 2;
    qvc_start_params_t s{"natinfo-lab"};
    if (qvc_start(&s) != 0) return 3;
    natlab::say(out, wait_upnp(1, 5000) ? "upnp=1" : "upnp stayed " + std::to_string(g_local_upnp.load()));
    pp.send(1, "check");
    std::string line;
    if (!pp.recv(1, &line, 10000) || line != "stopped") return 4;
    natlab::say(out, wait_upnp(0, 5000) ? "upnp=0" : "upnp stayed " + std::to_string(g_local_upnp.load()));
    qvc_stop();
    return 0;
  });
  std::string line;
  ASSERT_TRUE(pp.recv(0, &line, 15000)) << "the library did not report";
  l.stop("miniupnpd");
  pp.send(0, "stopped");
  natlab::result r = c.wait();
  EXPECT_EQ(r.status, 0) << r.out << core_test::slurp(log);
  EXPECT_NE(r.out.find("upnp=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("upnp=0"), std::string::npos) << r.out;
}

}  // namespace
