// NAT type detection without a network: the local-address check through the
// interface-list seam, the printed names, and the start's argument errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "nat_internal.h"
#include "sock.h"
#include "tp_errors.h"
#include "tp_natype.h"

namespace {

// The interface list the seam gives: text addresses of any family.
std::vector<std::string> g_ifaces;

int fake_list(sock_ifaddr_cb cb, void *user) {
  int ret = 0;
  for (const std::string &t : g_ifaces) {
    ipaddr_t a{};
    sock_set_addr(&a, t.c_str(), 0);
    ret = cb("eth0", &a, user);
  }
  return ret;
}

struct seam {
  seam() { natype_set_list_ifaddr(fake_list); }
  ~seam() { natype_set_list_ifaddr(nullptr); }
};

TEST(NatypeLocal, OnlyIpv4InterfaceAddressesCount) {
  seam s;
  ipaddr_t mapped{};
  sock_set_addr(&mapped, "203.0.113.50", 40000);
  struct row {
    const char *what;
    std::vector<std::string> ifaces;
    int local;
  } rows[] = {
      // 2001:db8:: begins with the bytes 20 01 0d b8; cb00:7132:: with
      // cb 00 71 32, i.e. 203.0.113.50.
      {"IPv6 whose first four bytes are the mapped address", {"cb00:7132::1", "192.168.1.2"}, 0},
      {"the same IPv4 address", {"fe80::1", "203.0.113.50"}, 1},
      {"another IPv4 address", {"203.0.113.51"}, 0},
      {"no interfaces", {}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_ifaces = r.ifaces;
    ipaddr_t locals[NATYPE_MAX_LOCAL];
    int n = natype_gather_local(locals, NATYPE_MAX_LOCAL);
    EXPECT_EQ(natype_is_local(locals, n, &mapped), r.local);
  }
  // At most the limit is gathered.
  g_ifaces.assign(30, "10.0.0.1");
  ipaddr_t locals[NATYPE_MAX_LOCAL];
  EXPECT_EQ(natype_gather_local(locals, NATYPE_MAX_LOCAL), NATYPE_MAX_LOCAL);
}

TEST(NatypeNames, EveryValue) {
  struct row {
    int natype;
    const char *name;
  } rows[] = {
      {-1, "unknown"},
      {NATYPE_OPEN_INTERNET, "Open Internet"},
      {NATYPE_FULL_CONE, "Full cone NAT"},
      {NATYPE_RESTRICTED_CONE, "Restricted cone NAT"},
      {NATYPE_PORT_RESTRICTED_CONE, "Port Restricted Cone NAT"},
      {NATYPE_SYMMETRIC, "Symmetric NAT"},
      {NATYPE_BLOCKED, "Blocked"},
      {NATYPE_SYMMETRIC_FIREWALL, "Symmetric Firewall"},
      {7, "unknown"},
  };
  for (const row &r : rows) EXPECT_STREQ(tp_natype_tostring(r.natype), r.name) << r.natype;
}

void never(int, const tphnd_addr_t *, const tphnd_addr_t *, void *) { ADD_FAILURE() << "callback"; }

TEST(NatypeStart, MissingArgumentsAreRefused) {
  EXPECT_EQ(tp_get_natype(nullptr, 3478, never, nullptr), TP_ERR_PARAM);
  EXPECT_EQ(tp_get_natype("", 3478, never, nullptr), TP_ERR_PARAM);
  EXPECT_EQ(tp_get_natype("203.0.113.10", 3478, nullptr, nullptr), TP_ERR_PARAM);
  EXPECT_EQ(natype_live_count(), 0);
}

}  // namespace
