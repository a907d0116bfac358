// The LAN kind's address lists, its first read on a connection and its
// checking messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pbp.h"
#include "tcpsession.pb-c.h"
#include "tm_test_util.h"
#include "tp_zio.h"
#include "tunnel_lan.h"

namespace {

// The struct starts zeroed, so is_ipv6 and the port stay 0, and inet_pton stores the address in
// network byte order, the form that lan_wire_ip4 is given below.
ipaddr_t v4(const char *ip) {
  ipaddr_t a{};
  inet_pton(AF_INET, ip, &a.address.ipv4);
  return a;
}
ipaddr_t v6(const char *ip) {
  ipaddr_t a{};
  a.is_ipv6 = 1;
  inet_pton(AF_INET6, ip, a.address.bytes);
  return a;
}
// The return builds a std::string from the text while buf is still alive, so callers may keep the
// result. 64 bytes hold the longest IPv6 text.
std::string text(const ipaddr_t &a) {
  char buf[64];
  return sock_addr_get_ip(&a, buf);
}

// Stands in for the system's interface list. The order of the rows matters, because the limits
// keep the earliest acceptable entries and OfferedAddresses checks them by index: tunnel and
// container names first, then eth0 with link-local addresses and three addresses of one /64, then
// two further prefixes.
int fake_ifaddrs(sock_ifaddr_cb cb, void *user) {
  const std::pair<const char *, ipaddr_t> rows[] = {
      {"docker0", v4("172.17.0.1")},    {"tun0", v4("10.8.0.1")},          {"tap1", v4("10.9.0.1")},
      {"utun3", v4("10.10.0.1")},       {"vtun0", v4("10.11.0.1")},        {"eth0", v4("192.168.1.5")},
      {"eth0", v4("169.254.3.3")},      {"eth0", v6("fe80::1")},           {"eth0", v6("2001:db8:1::1")},
      {"eth0", v6("2001:db8:1::2")},    {"eth0", v6("2001:db8:1::3")},     {"eth1", v6("2001:db8:2::1")},
      {"eth2", v6("2001:db8:3::1")},
  };
  for (const auto &r : rows) cb(r.first, &r.second, user);
  for (int i = 1; i <= 12; ++i) {
    // The address lives for one iteration, so the pointer given to cb is valid during the call and
    // not after it; a callback that keeps the address must copy it.
    ipaddr_t a = v4(("10.20.0." + std::to_string(i)).c_str());
    cb("eth3", &a, user);
  }
  return 0;
}

TEST(LanAddrs, OfferedAddresses) {
  lan_set_ifaddr_fn(fake_ifaddrs);
  lan_addrs_t out;
  lan_collect_addrs(htons(50000), htons(50001), &out);
  // Cleared before the first ASSERT, which leaves the test when it fails and would otherwise keep
  // the fake installed for later tests.
  lan_set_ifaddr_fn(nullptr);
  ASSERT_EQ(10, out.n4) << "the first 10";
  EXPECT_EQ("192.168.1.5", text(out.v4[0].a)) << "docker0, tun0, tap1, utun3 and vtun0 are never offered";
  EXPECT_EQ("10.20.0.9", text(out.v4[9].a));
  EXPECT_EQ(htons(50000), out.v4[0].a.port);
  // fe80::1 is skipped as link-local, 2001:db8:1::1 stands for its /64 so that ::2 and ::3 add
  // nothing, 2001:db8:2::1 is the second prefix, and 2001:db8:3::1 is over the limit.
  ASSERT_EQ(2, out.n6) << "one per /64 prefix, two at most";
  EXPECT_EQ(0, memcmp(v6("2001:db8:1::1").address.bytes, out.v6[0].a.address.bytes, 16));
  EXPECT_EQ(0, memcmp(v6("2001:db8:2::1").address.bytes, out.v6[1].a.address.bytes, 16));
  // The wire form of an IPv4 entry.
  EXPECT_EQ(83994816u, lan_wire_ip4(v4("192.168.1.5").address.ipv4));
  // 50000 is 0xC350. Stored in network order and read as a little-endian number it becomes 0x50C3,
  // which is 20675, so the wire carries the swapped value and not 50000.
  EXPECT_EQ(20675, lan_wire_port(htons(50000)));
}

// Feeds the parser 22 IPv4 entries, of which five have an unusable address, two an unusable port
// and 15 are good. The bad ones come first, so the result also shows that refused entries do not
// use up the ten places.
TEST(LanAddrs, ReceivedListsAreCleaned) {
  std::vector<Tcpsession__LanIpv4Addr> e4;
  auto add4 = [&](const char *ip, int port) {
    Tcpsession__LanIpv4Addr a = TCPSESSION__LAN_IPV4_ADDR__INIT;
    a.ip = lan_wire_ip4(v4(ip).address.ipv4);
    a.port = port;
    e4.push_back(a);
  };
  for (const char *bad : {"127.0.0.1", "0.0.0.0", "224.0.0.1", "255.255.255.255", "169.254.1.1"})
    add4(bad, lan_wire_port(htons(4000)));
  // A good address with a bad port: 0 cannot be connected to, and 70000 does not fit in 16 bits.
  // Cutting it to 16 bits instead of refusing it would give 4464.
  add4("192.168.1.9", 0);
  add4("192.168.1.9", 70000);
  for (int i = 1; i <= 15; ++i) add4(("192.168.7." + std::to_string(i)).c_str(), lan_wire_port(htons(4000)));
  // The pointers are taken once e4 is complete, because a later push_back could move its elements
  // and leave them dangling. p6 follows the same rule for e6.
  std::vector<void *> p4;
  for (auto &a : e4) p4.push_back(&a);
  std::vector<Tcpsession__LanIpv6Addr> e6;
  // Owns the address bytes that the e6 entries point to through ip.data, so it must outlive the
  // parse call and must not be resized once those pointers are taken.
  std::vector<std::vector<uint8_t>> bytes;
  for (const char *bad : {"::1", "fe80::1", "::ffff:127.0.0.1", "2001:db8:9::1"}) {
    ipaddr_t a = v6(bad);
    bytes.emplace_back(a.address.bytes, a.address.bytes + 16);
  }
  // The last address is an ordinary global one, so its length of 8 is the sole reason to refuse
  // it. The other three are refused for their value: loopback, link-local and an IPv4-mapped
  // loopback.
  bytes.back().resize(8);  // not 16 bytes long
  for (auto &b : bytes) {
    Tcpsession__LanIpv6Addr a = TCPSESSION__LAN_IPV6_ADDR__INIT;
    a.ip.data = b.data();
    a.ip.len = b.size();
    a.port = lan_wire_port(htons(4001));
    e6.push_back(a);
  }
  std::vector<void *> p6;
  for (auto &a : e6) p6.push_back(&a);
  lan_addrs_t out;
  lan_parse_addrs(p4.data(), (int)p4.size(), p6.data(), (int)p6.size(), &out);
  ASSERT_EQ(10, out.n4) << "15 valid entries give 10 attempts";
  EXPECT_EQ("192.168.7.1", text(out.v4[0].a));
  EXPECT_EQ(htons(4000), out.v4[0].a.port);
  EXPECT_EQ(0, out.n6);
}

// ---- the first read ----

int g_dispatched = 0;
void on_req(void *, void *, void *, int) { g_dispatched++; }

// Builds a complete packed frame and then overwrites byte 5, the command in the header. Passing
// another command therefore gives a well-formed frame whose body is still a LanCheckingReq.
std::vector<uint8_t> checking_req(int cmd = QV_LANCHECKING_REQ) {
  Tcpsession__LanCheckingReq m = TCPSESSION__LAN_CHECKING_REQ__INIT;
  m.sequenceid = 7;
  m.caller = (char *)"desk";
  m.callee = (char *)"nas";
  m.kcpconv = 99;
  uint8_t *out = nullptr;
  int len = 0;
  pbp_pack_LanCheckingReq(&m, &out, &len);
  // The packer allocates the buffer and leaves it to the caller, so the bytes are copied into the
  // vector before the buffer is freed.
  std::vector<uint8_t> v(out, out + len);
  free(out);
  v[5] = (uint8_t)cmd;
  return v;
}

// A connected stream pair that stands for one LAN connection: the tests write to fd[1] and hand
// fd[0] to lan_first_read. Both ends are closed when the scope ends.
struct sockpair {
  int fd[2];
  sockpair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~sockpair() {
    close(fd[0]);
    close(fd[1]);
  }
  // Sends the half-open range from..to, so put(f, 0, 10) followed by put(f, 10, f.size()) delivers
  // the frame once without overlap. A short write counts as a failure.
  void put(const std::vector<uint8_t> &b, size_t from, size_t to) {
    ASSERT_EQ((ssize_t)(to - from), write(fd[1], b.data() + from, to - from));
  }
};

class LanFirstRead : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dispatched = 0;
    pbp_register_cmdhnd(QV_LANCHECKING_REQ, on_req, nullptr);
  }
  // Removes the handler again, so that frames read by other tests do not reach on_req and its
  // counter.
  void TearDown() override { pbp_register_cmdhnd(QV_LANCHECKING_REQ, nullptr, nullptr); }
};

TEST_F(LanFirstRead, SplitFrameWaitsForTheRest) {
  sockpair sp;
  auto f = checking_req();
  sp.put(f, 0, 10);
  // Ten bytes are less than one frame: 0 tells the caller to keep the connection and call again,
  // and the handler must not have run. Once the rest has arrived the same call gives 1 and
  // dispatches once.
  EXPECT_EQ(0, lan_first_read(sp.fd[0], nullptr, QV_LANCHECKING_REQ, 1));
  EXPECT_EQ(0, g_dispatched);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sp.put(f, 10, f.size());
  EXPECT_EQ(1, lan_first_read(sp.fd[0], nullptr, QV_LANCHECKING_REQ, 1));
  EXPECT_EQ(1, g_dispatched);
}

TEST_F(LanFirstRead, BytesBehindTheFrameStayInTheSocket) {
  sockpair sp;
  auto f = checking_req();
  std::vector<uint8_t> both = f;
  for (int i = 0; i < 100; ++i) both.push_back((uint8_t)i);
  sp.put(both, 0, both.size());
  EXPECT_EQ(1, lan_first_read(sp.fd[0], nullptr, QV_LANCHECKING_REQ, 1));
  uint8_t rest[200];
  // The buffer is larger than the 100 bytes expected, so surplus bytes would show in the count.
  // MSG_DONTWAIT makes recv fail instead of hanging if the first read took them. Values 0 and 99
  // at the ends show that nothing was lost or shifted.
  ASSERT_EQ(100, recv(sp.fd[0], rest, sizeof rest, MSG_DONTWAIT));
  EXPECT_EQ(0, rest[0]);
  EXPECT_EQ(99, rest[99]);
}

TEST_F(LanFirstRead, WrongCommandOrNoFrameDestroys) {
  {
    sockpair sp;
    auto f = checking_req(QV_REMOTECTL_RESP);
    sp.put(f, 0, f.size());
    EXPECT_EQ(-1, lan_first_read(sp.fd[0], nullptr, QV_LANCHECKING_REQ, 1)) << "a frame of command 10";
  }
  {
    sockpair sp;
    std::vector<uint8_t> junk(600, 0x41);
    sp.put(junk, 0, junk.size());
    EXPECT_EQ(-1, lan_first_read(sp.fd[0], nullptr, QV_LANCHECKING_REQ, 1)) << "600 bytes without a frame";
  }
  {
    sockpair sp;
    close(sp.fd[1]);
    // The destructor closes fd[1] once more. Putting a fresh descriptor in the slot keeps it from
    // closing a number that is already closed or that something else has reused.
    sp.fd[1] = open("/dev/null", O_RDONLY);
    EXPECT_EQ(-1, lan_first_read(sp.fd[0], nullptr, QV_LANCHECKING_REQ, 1)) << "closed";
  }
  EXPECT_EQ(0, g_dispatched);
}

}  // namespace

// ---- checking messages ----

namespace {

std::vector<uint8_t> g_sent;
// -1 makes capture report the full length as sent. Any value from 0 up is returned as it is, which
// imitates a transport that took just part of the message.
int g_send_ret = -1;
int capture(tphnd_t *, const void *d, int len) {
  g_sent.assign(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + len);
  return g_send_ret < 0 ? len : g_send_ret;
}
void nop_timer(tphnd_t *, void *) {}

// An empty needle counts as absent. Without the n > 0 test std::search would report it at the very
// start of any non-empty message.
bool contains(const std::vector<uint8_t> &hay, const void *needle, size_t n) {
  auto *p = static_cast<const uint8_t *>(needle);
  return n > 0 && std::search(hay.begin(), hay.end(), p, p + n) != hay.end();
}

class LanChecking : public tmtest::fixture {};

TEST_F(LanChecking, NoKeyOrTokenAndWholeOrNothing) {
  tmtest::hooks h;
  coctx_t *ctx = session("nas", 0, &h);
  tm_mgr_t *tm = ctx->pmgr;
  ASSERT_EQ(0, tm_client_set_auth_info(tm, 2, 256, 12, 0, 16));
  ASSERT_EQ(0, tm_client_start_all(tm, "secret-token-123", 0));
  tm->tunswap.conv_eigen = 4242;
  tp_zio_params_t zp{"dummy", -1, nop_timer, nullptr, nullptr};
  ASSERT_EQ(0, tp_zio_create(&zp));
  lan_set_send_fn(capture);
  g_send_ret = -1;
  // The request goes to capture and not to a connection, so g_sent holds the exact bytes that
  // would have left. Each further send replaces them.
  ASSERT_EQ(0, lan_client_send_checking(zp.hnd, tm->tunnels[TUNNEL_LAN]));
  int cmd = 0, ver = 0, body = 0;
  const uint8_t *b = pbp_unpack_header(&cmd, &ver, &body, g_sent.data(), (int)g_sent.size());
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(QV_LANCHECKING_REQ, cmd);
  Tcpsession__LanCheckingReq *m = tcpsession__lan_checking_req__unpack(nullptr, (size_t)body, b);
  ASSERT_NE(nullptr, m);
  // The key and the token have a place both in the message itself and in its authinfo, so both are
  // checked. The AES mode and sizes further down must still travel, since they match what
  // tm_client_set_auth_info was given.
  EXPECT_EQ(0u, m->aeskey.len);
  EXPECT_STREQ("", m->access_token);
  ASSERT_NE(nullptr, m->authinfo);
  EXPECT_EQ(0u, m->authinfo->aeskey.len);
  EXPECT_STREQ("", m->authinfo->access_token);
  EXPECT_EQ(tm->tunswap.kcp_conv, m->kcpconv);
  EXPECT_EQ(4242u, m->conveigen);
  EXPECT_EQ(512u, m->kcpwnd);
  EXPECT_EQ(2u, m->authinfo->aesmode);
  EXPECT_EQ(12u, m->authinfo->ivsize);
  EXPECT_EQ(16u, m->authinfo->tagsize);
  tcpsession__lan_checking_req__free_unpacked(m, nullptr);
  // Searches the raw bytes as well, which finds a secret that ended up in any other field. 16 is
  // the length of the token text.
  EXPECT_FALSE(contains(g_sent, "secret-token-123", 16));
  EXPECT_FALSE(contains(g_sent, tm->tunswap.aeskey, tm->tunswap.aeskey_len));
  // The answer of the callee likewise.
  ASSERT_EQ(0, lan_send_LanCheckingResp(7, zp.hnd, &tm->tunswap, 0));
  b = pbp_unpack_header(&cmd, &ver, &body, g_sent.data(), (int)g_sent.size());
  ASSERT_NE(nullptr, b);
  Tcpsession__LanCheckingResp *r = tcpsession__lan_checking_resp__unpack(nullptr, (size_t)body, b);
  ASSERT_NE(nullptr, r);
  ASSERT_NE(nullptr, r->authinfo);
  EXPECT_EQ(0u, r->authinfo->aeskey.len);
  EXPECT_STREQ("", r->authinfo->access_token);
  tcpsession__lan_checking_resp__free_unpacked(r, nullptr);
  EXPECT_FALSE(contains(g_sent, tm->tunswap.aeskey, tm->tunswap.aeskey_len));
  // A message not taken whole.
  g_send_ret = 10;
  // capture still records the whole message but reports 10 bytes taken. Both senders must turn
  // such a partial send into error 2020 and not into success.
  EXPECT_EQ(2020, lan_client_send_checking(zp.hnd, tm->tunnels[TUNNEL_LAN]));
  EXPECT_EQ(2020, lan_send_LanCheckingResp(7, zp.hnd, &tm->tunswap, 0));
  lan_set_send_fn(nullptr);
  tphnd_destroy(zp.hnd);
}

}  // namespace
