// Gateway port mapping in the NAT lab: a host behind a masquerading router
// that runs miniupnpd (nftables back end). Debian's natpmpc first vouches
// for the router; then our NAT-PMP requests must leave mappings that really
// forward traffic from pub to the host.
//
// Each request runs in a child inside the host's namespace (the runtime base
// keeps per-process state); results come back through the child's pipe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "logger.h"
#include "natlab.h"
#include "natlab_gtest.h"
#include "tp_gwmap.h"
#include "tp_log.h"
#include "tphnd.h"

namespace {

using natlab::profile;
using natlab::say;

long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string read_file(const std::string &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// miniupnpd on the router's LAN side, with its chains beside the NAT table.
void start_miniupnpd(natlab::lab &l, const natlab::router &r, bool igd_v1) {
  l.apply_ruleset(r.name, read_file(natlab::profiles_dir() + "/miniupnpd.nft"));
  std::ofstream(l.path("miniupnpd.conf"))
      << "ext_ifname=wan\nlistening_ip=lan\nhttp_port=5000\nenable_natpmp=yes\nenable_upnp=yes\n"
         "secure_mode=yes\next_ip=198.20.0.101\nupnp_table_name=filter\nupnp_nat_table_name=filter\n"
         "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
         "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
      << "force_igd_desc_v1=" << (igd_v1 ? "yes" : "no") << "\n"
      << "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n"
         "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n";
  l.spawn("miniupnpd", r.ns,
          {"miniupnpd", "-f", l.path("miniupnpd.conf"), "-P", l.path("miniupnpd.pid"), "-d"}, "", 5000);
  long long end = mono_ms() + 5000;
  std::string ss;
  while (mono_ms() < end) {
    natlab::sh("ip netns exec " + r.ns + " ss -lun", &ss);
    if (ss.find(":5351") != std::string::npos) return;
    usleep(50000);
  }
  throw natlab::error("miniupnpd did not bind 5351: " + ss);
}

struct pmp_outcome {
  int calls = 0, result = -99, eport = 0, lifetime = 0;
};

void on_pmp(int, int result, void *u, natpmp_info_t *info) {
  auto *o = static_cast<pmp_outcome *>(u);
  ++o->calls;
  o->result = result;
  o->eport = info->eport;
  o->lifetime = info->lifetime;
}

// A NAT-PMP request to the default gateway: "result=R eport=E lifetime=L".
int pmp_child(int out, const std::string &log, uint16_t iport, int proto) {
  logger_init(LOGLEV_DEBUG, 0, 0, log.c_str());
  tp_init_params_t ip{};
  ip.local_name = "gw";
  if (tp_init(&ip) != 0) return 2;
  pmp_outcome o;
  natpmp_params_t p{};
  p.iport = iport;
  p.proto = proto;
  p.lifetime = 60;
  p.cb = on_pmp;
  p.user_data = &o;
  if (natpmp_add(&p) < 0) {
    say(out, "start failed");
    return 0;
  }
  long long end = mono_ms() + 3000;
  while (!o.calls && mono_ms() < end) tp_update(0);
  say(out, "calls=" + std::to_string(o.calls) + " result=" + std::to_string(o.result) +
               " eport=" + std::to_string(o.eport) + " lifetime=" + std::to_string(o.lifetime));
  return 0;
}

// Listens on port (TCP or UDP) in the host; says what arrived, answers TCP.
int listener_child(int out, uint16_t port, bool tcp) {
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 2;
  if (tcp) listen(fd, 1);
  say(out, "listening");
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, 10000) != 1) return 3;
  int c = tcp ? accept(fd, nullptr, nullptr) : fd;
  char buf[64] = {0};
  pollfd pc{c, POLLIN, 0};
  if (poll(&pc, 1, 5000) != 1) return 4;
  ssize_t n = recv(c, buf, sizeof buf - 1, 0);
  say(out, std::string("got ") + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  if (tcp) send(c, "pong", 4, MSG_NOSIGNAL);
  usleep(200000);
  return 0;
}

// From pub: a TCP connection (or a datagram) to ip:port; says the answer.
int sender_child(int out, const std::string &ip, uint16_t port, bool tcp) {
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    say(out, "connect failed");
    return 0;
  }
  send(fd, "ping", 4, MSG_NOSIGNAL);
  if (!tcp) return 0;
  char buf[16] = {0};
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, 5000) == 1 && recv(fd, buf, sizeof buf - 1, 0) > 0) say(out, std::string("reply ") + buf);
  return 0;
}

TEST(GwmapLab, NatPmpMappingsForwardFromPub) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  start_miniupnpd(l, l.get_router("a"), true);
  const natlab::router &r = l.get_router("a");

  // The independent client vouches for the router first.
  natlab::result v = l.exec(h.ns, {"natpmpc", "-g", "192.168.1.1", "-a", "40009", "40009", "tcp", "60"}, 10000);
  ASSERT_EQ(v.status, 0) << "lab broken: natpmpc failed\n" << v.out;

  struct row {
    uint16_t port;
    int proto;
    bool tcp;
  } rows[] = {{40001, 2, true}, {40002, 1, false}};
  for (auto &rw : rows) {
    SCOPED_TRACE(rw.port);
    std::string log = l.path("pmp" + std::to_string(rw.port) + ".log");
    natlab::result res = l.run(h.ns, 10000, [&](int out) { return pmp_child(out, log, rw.port, rw.proto); });
    EXPECT_NE(res.out.find("calls=1 result=0 eport=" + std::to_string(rw.port) + " lifetime=60"), std::string::npos)
        << res.out;
    std::string rules;
    natlab::sh("ip netns exec " + r.ns + " nft list ruleset", &rules);
    EXPECT_NE(rules.find("dnat ip to 192.168.1.2:" + std::to_string(rw.port)), std::string::npos) << rules;

    natlab::child lis = l.start(h.ns, 15000, [&](int out) { return listener_child(out, rw.port, rw.tcp); });
    usleep(200000);
    natlab::result s = l.run(l.pub_ns(), 10000, [&](int out) { return sender_child(out, r.wan4, rw.port, rw.tcp); });
    natlab::result got = lis.wait();
    EXPECT_NE(got.out.find("got ping"), std::string::npos) << got.out;
    if (rw.tcp) {
      EXPECT_NE(s.out.find("reply pong"), std::string::npos) << s.out;
    }
  }
}

struct upnp_outcome {
  int calls = 0, result = -99;
};

void on_upnp(int, int result, void *u, qvupnp_info_t *) {
  auto *o = static_cast<upnp_outcome *>(u);
  ++o->calls;
  o->result = result;
}

// A UPnP add (or detect): "calls=C result=R ms=T".
int upnp_child(int out, const std::string &log, uint16_t iport, int proto, bool detect) {
  logger_init(LOGLEV_DEBUG, 0, 0, log.c_str());
  tp_init_params_t ip{};
  ip.local_name = "gw";
  if (tp_init(&ip) != 0) return 2;
  upnp_outcome o;
  qvupnp_t p{};
  p.iport = iport;
  p.proto = proto;
  p.cb = on_upnp;
  p.user_data = &o;
  long long t0 = mono_ms();
  if ((detect ? qvupnp_detect(&p) : qvupnp_add(&p)) != 0) {
    say(out, "start failed");
    return 0;
  }
  while (!o.calls && mono_ms() - t0 < 10000) tp_update(0);
  say(out, "calls=" + std::to_string(o.calls) + " result=" + std::to_string(o.result) +
               " ms=" + std::to_string(mono_ms() - t0));
  return 0;
}

TEST(GwmapLab, UpnpAddAndDetectAgainstMiniupnpd) {
  NATLAB_REQUIRE();
  for (bool v1 : {true, false}) {
    SCOPED_TRACE(v1 ? "IGDv1 description" : "IGDv2 description");
    natlab::lab l;
    natlab::diag_on_failure d{l};
    natlab::host h = l.add_profile_host("a", profile::port_restricted);
    const natlab::router &r = l.get_router("a");
    start_miniupnpd(l, r, v1);
    natlab::result v = l.exec(h.ns, {"upnpc", "-a", "192.168.1.2", "40008", "40008", "UDP", "60"}, 15000);
    ASSERT_EQ(v.status, 0) << "lab broken: upnpc failed\n" << v.out;

    std::string log = l.path("upnp.log");
    natlab::result res = l.run(h.ns, 15000, [&](int out) { return upnp_child(out, log, 40003, 2, false); });
    EXPECT_NE(res.out.find("calls=1 result=0"), std::string::npos) << res.out << read_file(log);
    natlab::result list = l.exec(h.ns, {"upnpc", "-l"}, 15000);
    EXPECT_NE(list.out.find("40003->192.168.1.2:40003 'qvupnpmp'"), std::string::npos) << list.out;

    natlab::child lis = l.start(h.ns, 15000, [&](int out) { return listener_child(out, 40003, true); });
    usleep(200000);
    natlab::result s = l.run(l.pub_ns(), 10000, [&](int out) { return sender_child(out, r.wan4, 40003, true); });
    EXPECT_NE(lis.wait().out.find("got ping"), std::string::npos);
    EXPECT_NE(s.out.find("reply pong"), std::string::npos) << s.out;

    // Port 80 is outside the allow rule: refused with 606, no rule left.
    std::string log80 = l.path("upnp80.log");
    natlab::result r80 = l.run(h.ns, 15000, [&](int out) { return upnp_child(out, log80, 80, 2, false); });
    EXPECT_NE(r80.out.find("calls=1 result=5"), std::string::npos) << r80.out;
    EXPECT_NE(read_file(log80).find("upnp add refused, status=500, upnp.err=606"), std::string::npos);
    std::string rules;
    natlab::sh("ip netns exec " + r.ns + " nft list ruleset", &rules);
    EXPECT_EQ(rules.find("192.168.1.2:80\n"), std::string::npos) << rules;

    std::string logd = l.path("detect.log");
    natlab::result det = l.run(h.ns, 15000, [&](int out) { return upnp_child(out, logd, 0, 1, true); });
    EXPECT_NE(det.out.find("calls=1 result=0"), std::string::npos) << det.out;
  }
}

TEST(GwmapLab, DetectWithoutGatewayEndsAtTheDeadline) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  std::string log = l.path("detect.log");
  natlab::result det = l.run(h.ns, 15000, [&](int out) { return upnp_child(out, log, 0, 1, true); });
  ASSERT_NE(det.out.find("calls=1 result=1"), std::string::npos) << det.out;
  long long ms = std::stoll(det.out.substr(det.out.find("ms=") + 3));
  EXPECT_GE(ms, 1200);
  EXPECT_LT(ms, 5000);
}

TEST(GwmapLab, NoDefaultRouteNoRequest) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  natlab::host h = l.add_profile_host("a", profile::port_restricted);
  natlab::sh("ip -n " + h.ns + " route del default");
  std::string log = l.path("noroute.log");
  natlab::result res = l.run(h.ns, 10000, [&](int out) {
    uint32_t ip = 0;
    say(out, "gateway=" + std::to_string(yk_dev_get_default_gateway(&ip)));
    return pmp_child(out, log, 40001, 2);
  });
  EXPECT_NE(res.out.find("gateway=-1"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("start failed"), std::string::npos) << res.out;
  EXPECT_NE(read_file(log).find("invalid gateway: 0"), std::string::npos);
}

}  // namespace
