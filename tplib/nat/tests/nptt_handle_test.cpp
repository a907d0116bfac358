// NPTT handles: creation checks, kinds, the candidate list, the operation
// row, and two handles in one namespace that probe against natprobe_server
// and punch to each other with punch versions 0, 1 and 2.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "nat_internal.h"
#include "nat_test_env.h"
#include "natprobe_fixture.h"
#include "nptt_candidates.h"
#include "tp_errors.h"
#include "tp_gwmap.h"
#include "tp_nptt.h"
#include "tp_zio.h"
#include "tpconn.h"
#include "yk_hash.h"
#include <fcntl.h>

namespace {

// The tests drive real NPTT handles over loopback, where the fixture supplies the addresses, a
// packet filter and a fresh probe server for each test. A peer owns one handle and records what
// its callbacks report, while pump_until() turns the library's loop in the same thread. No
// signalling channel exists: a test waits for a peer's punch callback, then hands its candidates
// and version to the other peer itself. The last test needs no handles and checks the validation
// packets byte by byte.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("nptt_handle_test"));
using nat_test::log_text;
using nat_test::probe_server;

// Fixes the local address to one that the fixture adds to lo, so the probes do not depend on the
// machine's interfaces.
int ns_local_ip(char *out, int size) { return snprintf(out, (size_t)size, "198.51.100.2") > 0 ? 0 : -1; }
// Reports failure each time, so a probe gets no local IPv6 address.
int no_ip6(char *, int) { return -1; }

// Turns the loop until pred holds or ms of real time have passed.
template <typename P>
bool pump_until(P pred, int ms = 20000) {
  // The limit runs on the steady clock, so a test that moves g_offset_ms does not shorten its own
  // wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && std::chrono::steady_clock::now() < end) tp_update(0);
  // Tested once more after the loop, so a condition met in the last pass before the limit still
  // counts.
  return pred();
}

// The handle keeps a pointer to this object as its user data, so a peer must stay at its address
// while the handle lives. The destructor destroys a handle that is still set.
struct peer {
  tphnd_t *h = nullptr;
  int punches = 0;
  int port_type = -1;
  int version = -1;
  std::vector<session_addr_t> cands;
  int connected = 0, errors = 0, readable = 0;
  std::string got;
  bool destroy_in_punch = false;

  static void punch(tphnd_t *h, natport_info_t *info, int type, int ver, void *ud) {
    auto *p = static_cast<peer *>(ud);
    p->punches++;
    p->port_type = type;
    p->version = ver;
    p->cands = nat_test::nptt_candidates(info);
    // The candidates are copied out above before the handle goes, as info may not outlive it.
    // Clearing h keeps the destructor from destroying the handle a second time.
    if (p->destroy_in_punch) {
      tphnd_destroy(h);
      p->h = nullptr;
    }
  }
  static void conn(tphnd_t *h, int ev, int, void *ud) {
    auto *p = static_cast<peer *>(ud);
    if (ev == TPHND_EVT_CONNECTED) p->connected++;
    if (ev == TPHND_EVT_ERROR) p->errors++;
    // Reads until nothing is left, so a payload longer than the buffer, or one spread over several
    // events, still ends up whole in got.
    if (ev == TPHND_EVT_READABLE) {
      p->readable++;
      char buf[4096];
      int n;
      while ((n = tphnd_recv_msg(h, buf, sizeof buf)) > 0) p->got.append(buf, (size_t)n);
    }
  }
  // Does nothing, but must be there because creation refuses a null recv_cb. The payload is read
  // in conn() instead.
  static void recv(tphnd_t *, const void *, int, void *) {}

  // Role 0 is the caller and role 1 the callee; name is the peer to reach, not the handle's own
  // name. The key is set before the loop turns again, so the punch callback already reports
  // version 2 for a handle with a key and version 1 for one without.
  int create(const char *name, int role, const char *key = nullptr) {
    tp_nptt_params_t p{};
    p.local_name = role ? "peerB" : "peerA";
    p.name = name;
    p.role = role;
    p.conn_cb = conn;
    p.recv_cb = recv;
    p.punch_cb = punch;
    p.user_data = this;
    int ret = tp_nptt_create(&p);
    h = p.hnd;
    if (ret == 0 && key) tp_nptt_set_punch_key(h, key, (int)strlen(key));
    return ret;
  }
  ~peer() {
    if (h) tphnd_destroy(h);
  }
};

struct nptt : ::testing::Test {
  // The punching suite inherits this, so it runs once for each of the two suites. The second run
  // does no harm: the addresses are already there, nft accepts adding an existing table or chain,
  // and a repeated rule drops the same packets.
  static void SetUpTestSuite() {
    nat_test::add_lo_addr("198.51.100.2/32");
    nat_test::add_lo_addr("203.0.113.10/32");
    nat_test::add_lo_addr("203.0.113.11/32");
    nat_test::add_lo_addr("203.0.113.12/32");
    // Like a router that drops unsolicited SYNs: on lo a SYN to a port whose
    // socket has not started yet would otherwise meet an RST at once, and
    // two sides in one namespace would never open simultaneously.
    std::string t = "nptt" + std::to_string(getpid());
    // The rule matches segments with both RST and ACK set, which is how TCP answers a SYN to a
    // closed port. A plain RST still passes. The process id in the table name keeps concurrent
    // runs from sharing a table.
    ASSERT_EQ(system(("nft add table inet " + t + " && nft 'add chain inet " + t +
                      " out { type filter hook output priority 0; }' && nft 'add rule inet " + t +
                      " out oifname lo tcp flags & (rst | ack) == (rst | ack) drop'")
                         .c_str()),
              0);
    tp_init_params_t ip{};
    ip.local_name = "nptt_handle_test";
    // Must match the first address the probe server listens on in SetUp.
    ip.stun_server_host = "203.0.113.10";
    ip.stun_server_port = 3478;
    tp_init(&ip);
  }
  std::unique_ptr<probe_server> srv;
  void SetUp() override {
    // Replaced before a test creates its first handle, and put back in TearDown.
    natport_set_local_ip(ns_local_ip);
    natport_set_local_ip6(no_ip6);
    srv = std::make_unique<probe_server>(std::vector<std::string>{
        "--listen", "203.0.113.10:3478", "--listen", "203.0.113.11:3479", "--listen", "203.0.113.12:3479"});
    ASSERT_TRUE(srv->ok());
    if (natport_global()) natport_global()->last_ip[0] = 0;  // probe the server each time
  }
  void TearDown() override {
    natport_set_local_ip(nullptr);
    natport_set_local_ip6(nullptr);
  }
};

// Each step fills in one more callback, so the next call gets as far as the next check: conn_cb,
// then recv_cb, then punch_cb. A refused call must leave hnd null.
TEST_F(nptt, creation_checks) {
  tp_nptt_params_t p{};
  EXPECT_EQ(tp_nptt_create(nullptr), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptt_create(&p), TP_ERR_PARAM);
  EXPECT_NE(log_text().find("Warn:params is null"), std::string::npos);
  EXPECT_NE(log_text().find("Warn:params->conn_cb is null"), std::string::npos);
  p.conn_cb = peer::conn;
  EXPECT_EQ(tp_nptt_create(&p), TP_ERR_PARAM);
  EXPECT_NE(log_text().find("Warn:params->recv_cb is null"), std::string::npos);
  p.recv_cb = peer::recv;
  EXPECT_EQ(tp_nptt_create(&p), TP_ERR_PARAM);
  EXPECT_NE(log_text().find("Warn:params->punch_cb is null"), std::string::npos);
  EXPECT_EQ(p.hnd, nullptr);
}

TEST_F(nptt, other_kinds_are_refused) {
  EXPECT_EQ(tp_nptt_add_remote_addr(nullptr, nullptr, 0, 1), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptt_punch_check_byipv6(nullptr), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptt_set_punch_key(nullptr, "k", 1), TP_ERR_PARAM);
  // A valid handle of another kind has no punching session behind it, so these calls must refuse
  // it by its type.
  tphnd_t *other = tpconn_info_new("other", TPCONN_TYPE_ZIO, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                   nullptr);
  ASSERT_NE(other, nullptr);
  session_addr_t a{};
  EXPECT_EQ(tp_nptt_add_remote_addr(other, &a, 1, 1), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptt_punch_check_byipv6(other), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptt_set_punch_key(other, "k", 1), TP_ERR_PARAM);
  tpconn_info_delete(other);
}

TEST_F(nptt, key_lengths_and_punch_versions) {
  peer a, b;
  ASSERT_EQ(a.create("peerB", 0), 0);
  ASSERT_EQ(b.create("peerA", 0, "k"), 0);
  EXPECT_EQ(tp_nptt_set_punch_key(a.h, "k", 0), TP_ERR_PARAM);
  std::string k65(65, 'k');
  EXPECT_EQ(tp_nptt_set_punch_key(a.h, k65.data(), 65), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptt_set_punch_key(a.h, nullptr, 4), TP_ERR_PARAM);
  ASSERT_TRUE(pump_until([&] { return a.punches && b.punches; }));
  // Also shows that the three refused keys left no trace: with a key the handle would report
  // version 2, as b does.
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(b.version, 2);
  EXPECT_EQ(a.port_type, NPTYPE_HOST);
}

TEST_F(nptt, candidate_list_is_bounded_and_checked) {
  peer a;
  ASSERT_EQ(a.create("peerB", 1), 0);  // callee: adding starts nothing
  std::vector<session_addr_t> list;
  const char *bad[] = {"0.0.0.0", "127.0.0.1", "224.0.0.1", "255.255.255.255", "169.254.1.1", "fe80::1", "::1",
                       "1.2.3"};
  for (const char *t : bad) {
    session_addr_t x{};
    snprintf(x.address, sizeof x.address, "%s", t);
    x.port = 4000;
    list.push_back(x);
  }
  for (uint32_t port : {0u, 70000u}) {
    session_addr_t x{};
    snprintf(x.address, sizeof x.address, "198.51.100.9");
    x.port = port;
    list.push_back(x);
  }
  for (int i = 0; i < 45; i++) {
    session_addr_t x{};
    snprintf(x.address, sizeof x.address, "198.51.100.%d", 20 + i);
    x.port = 5000;
    list.push_back(x);
  }
  ASSERT_EQ(tp_nptt_add_remote_addr(a.h, list.data(), (int)list.size(), 1), 0);
  auto *s = static_cast<session_t *>(a.h->priv);
  // Of 55 entries the first 10 are invalid and 45 are good. Exactly 40 remain, so invalid entries
  // take no place in the list; otherwise 30 would be left.
  EXPECT_EQ(list_size(s->remote_addrs), 40);
  EXPECT_NE(log_text().find("add sdp.invalid: 127.0.0.1:4000"), std::string::npos);
  EXPECT_NE(log_text().find("add sdp.invalid: fe80::1:4000"), std::string::npos);
  EXPECT_EQ(tcp2p_pair_count(s), 0) << "the callee starts after its probe";
}

TEST_F(nptt, row_before_connection) {
  peer a;
  ASSERT_EQ(a.create("peerB", 0), 0);
  char buf[8];
  iovec v{buf, sizeof buf};
  // The loop has not turned since creation, so the handle can't be connected. The four transfer
  // calls return the error negated, which keeps it apart from a byte count, while tphnd_refresh
  // returns it as a positive value.
  EXPECT_EQ(tphnd_send_msg(a.h, "x", 1), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_recv_msg(a.h, buf, sizeof buf), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_send_msgv(a.h, &v, 1, 0), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_recv_msgv(a.h, &v, 1), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_refresh(a.h, 10), TP_ERR_NOFUNC);
}

TEST_F(nptt, punch_callback_that_destroys_its_handle) {
  int fds_before = 0;
  // fcntl returns -1 for a closed descriptor, so each open one adds 1. The probe server is already
  // running here, so what the fixture holds open is in both counts.
  for (int fd = 0; fd < 1024; fd++) fds_before += fcntl(fd, F_GETFD) != -1;
  {
    peer a;
    a.destroy_in_punch = true;
    ASSERT_EQ(a.create("fakepeerid", 1), 0);
    ASSERT_TRUE(pump_until([&] { return a.punches == 1; }));
    EXPECT_EQ(a.h, nullptr);
    // Further passes after the destruction give deferred work a chance to touch the dead handle or
    // to release its descriptors before they are counted.
    for (int i = 0; i < 10; i++) tp_update(0);
  }
  int fds_after = 0;
  for (int fd = 0; fd < 1024; fd++) fds_after += fcntl(fd, F_GETFD) != -1;
  EXPECT_EQ(fds_after, fds_before);
}

// The gateway hooks, recording.
std::vector<natpmp_params_t> g_pmp;
std::vector<qvupnp_t> g_upnp;
// Stores a copy of the request so that the test can inspect it after the call, and returns 0
// without contacting a gateway.
int rec_pmp(natpmp_params_t *p) {
  g_pmp.push_back(*p);
  return 0;
}
int rec_upnp(qvupnp_t *p) {
  g_upnp.push_back(*p);
  return 0;
}

// After more than ten failures every probe is reported symmetric and the
// gateway is asked to map the punching port; a selected pair ends that.
TEST_F(nptt, failure_count_degrades_the_type_until_a_pair_is_selected) {
  nat_gwmap_hooks_t saved = g_nat_gwmap_hooks;
  g_nat_gwmap_hooks = {rec_pmp, rec_upnp};
  g_pmp.clear();
  g_upnp.clear();
  nptt_set_failure_count(11);
  {
    peer a;
    ASSERT_EQ(a.create("peerB", 0), 0);
    ASSERT_TRUE(pump_until([&] { return a.punches == 1; }));
    EXPECT_EQ(a.port_type, NPTYPE_SYMMETRIC);
    ASSERT_EQ(g_pmp.size(), 1u);
    ASSERT_EQ(g_upnp.size(), 1u);
    ASSERT_GE(a.cands.size(), 2u);
    // The first candidate carries the local port of mapping 0 and the second the public port of
    // mapping 1. The gateway must be asked to join exactly these two.
    const uint32_t local = a.cands[0].port, pub = a.cands[1].port;
    EXPECT_EQ(g_pmp[0].iport, local);
    EXPECT_EQ(g_pmp[0].eport, pub);
    EXPECT_EQ(g_pmp[0].proto, 2) << "TCP";
    EXPECT_EQ(g_pmp[0].lifetime, 60);
    EXPECT_EQ(g_pmp[0].cb, nullptr);
    EXPECT_EQ(g_upnp[0].iport, local);
    EXPECT_EQ(g_upnp[0].eport, pub);
    EXPECT_EQ(g_upnp[0].proto, 2);
    EXPECT_EQ(g_upnp[0].cb, nullptr);
    // The shortcut's last mapping is IPv4: no IPv6 local address.
    EXPECT_EQ(static_cast<session_t *>(a.h->priv)->local_addr6.address[0], 0);
  }
  {
    // Forgets the earlier probe, so the new handle asks the server again instead of reusing its
    // result.
    if (natport_global()) natport_global()->last_ip[0] = 0;
    peer a, b;
    ASSERT_EQ(a.create("peerB", 0, "k"), 0);
    ASSERT_TRUE(pump_until([&] { return a.punches == 1; }));
    ASSERT_EQ(b.create("peerA", 1, "k"), 0);
    ASSERT_EQ(tp_nptt_add_remote_addr(b.h, a.cands.data(), (int)a.cands.size(), a.version), 0);
    ASSERT_TRUE(pump_until([&] { return b.punches == 1; }));
    ASSERT_EQ(tp_nptt_add_remote_addr(a.h, b.cands.data(), (int)b.cands.size(), b.version), 0);
    ASSERT_TRUE(pump_until([&] { return a.connected && b.connected; }));
    EXPECT_EQ(nptt_failure_count(), 0u) << "a selected pair resets the count";
  }
  {
    if (natport_global()) natport_global()->last_ip[0] = 0;
    peer a;
    ASSERT_EQ(a.create("peerB", 0), 0);
    ASSERT_TRUE(pump_until([&] { return a.punches == 1; }));
    EXPECT_EQ(a.port_type, NPTYPE_HOST) << "the real type again";
  }
  g_nat_gwmap_hooks = saved;
}

// Caller a and callee b in the order of a tunnel's signalling.
struct punch_case {
  // A null key means that none is set. An announced version of 0 or more replaces the one from the
  // punch callback in what the other side is told, which is how the "v0" row gets version 0
  // although the handle itself reports another.
  const char *what;
  const char *key_a, *key_b;
  int announce_a, announce_b;  // -1: the punch callback's version
  bool connects;
};

class punching : public nptt, public ::testing::WithParamInterface<punch_case> {};

TEST_P(punching, two_handles) {
  const punch_case &c = GetParam();
  peer a, b;
  ASSERT_EQ(a.create("peerB", 0, c.key_a), 0);
  ASSERT_TRUE(pump_until([&] { return a.punches == 1; }));
  ASSERT_FALSE(a.cands.empty());
  ASSERT_EQ(b.create("peerA", 1, c.key_b), 0);
  // The version travels with the candidates: b is told what a speaks, and later a is told what b
  // speaks. In "v1_one_key" a announces 2 and b announces 1, and the two must still connect.
  int va = c.announce_a >= 0 ? c.announce_a : a.version;
  ASSERT_EQ(tp_nptt_add_remote_addr(b.h, a.cands.data(), (int)a.cands.size(), va), 0);
  ASSERT_TRUE(pump_until([&] { return b.punches == 1; }));
  int vb = c.announce_b >= 0 ? c.announce_b : b.version;
  ASSERT_EQ(tp_nptt_add_remote_addr(a.h, b.cands.data(), (int)b.cands.size(), vb), 0);
  if (!c.connects) {
    // Half a second of real time in which a wrong key could show up as a connection; the result is
    // ignored because the next line checks the counts.
    pump_until([&] { return a.connected + b.connected > 0; }, 500);
    EXPECT_EQ(a.connected + b.connected, 0);
    // Moves the tests' clock offset ahead by just over ten seconds, so that both handles report
    // their error without a wait of that length.
    nat_test::g_offset_ms += 10001;
    EXPECT_TRUE(pump_until([&] { return a.errors && b.errors; }));
    return;
  }
  // In version 0 the callee selects the pair on which the caller's first
  // payload arrives.
  ASSERT_TRUE(pump_until([&] { return a.connected && (b.connected || vb == 0); }));
  EXPECT_EQ(a.h->state, (uint32_t)TPHND_STATE_CONNECTED);
  EXPECT_EQ(tp_nptt_punch_check_byipv6(a.h), TP_ERR_NOMEM) << "an IPv4 pair";
  EXPECT_EQ(nptt_failure_count(), 0u);
  std::string msg = "hello through the punched pair";
  // The caller must send first: in version 0 the callee has no selected pair until this payload
  // arrives, so its connected count is checked afterwards and its reply comes last.
  EXPECT_EQ(tphnd_send_msg(a.h, msg.data(), (int)msg.size()), (int)msg.size());
  ASSERT_TRUE(pump_until([&] { return b.got.size() >= msg.size(); }));
  EXPECT_EQ(b.got, msg);
  EXPECT_EQ(b.connected, 1);
  iovec v{msg.data(), msg.size()};
  EXPECT_EQ(tphnd_send_msgv(b.h, &v, 1, 0), (int)msg.size());
  ASSERT_TRUE(pump_until([&] { return a.got.size() >= msg.size(); }));
  EXPECT_EQ(a.got, msg);
  EXPECT_EQ(tphnd_refresh(a.h, 10), TP_ERR_NOFUNC);
  // The next handle for the same peer probes from another local port: the
  // address pair just used may still sit in the NATs on the way.
  peer again;
  // Created while a and b still hold their connection, with the same name, role and key as a, so
  // the port is what should differ.
  ASSERT_EQ(again.create("peerB", 0, c.key_a), 0);
  ASSERT_TRUE(pump_until([&] { return again.punches == 1; }));
  ASSERT_FALSE(again.cands.empty());
  EXPECT_NE(again.cands[0].port, a.cands[0].port);
}

// The last row is the one where both sides have a key and the keys differ, and the one that must
// not connect.
INSTANTIATE_TEST_SUITE_P(
    versions, punching,
    ::testing::Values(punch_case{"v2", "secret", "secret", -1, -1, true},
                      punch_case{"v1", nullptr, nullptr, -1, -1, true},
                      punch_case{"v1_one_key", "secret", nullptr, -1, -1, true},
                      punch_case{"v0", nullptr, nullptr, 0, 0, true},
                      punch_case{"v2_wrong_key", "secret", "other", -1, -1, false}),
    [](const auto &i) { return std::string(i.param.what); });

TEST(tcp2p_valid, packets_as_on_the_wire) {
  uint8_t key[] = {1, 2, 3, 4, 5};
  uint8_t pkt[TCP2P_VALID_LEN];
  // Version 1: w_i = w0 * M_i + A_i, w5 = 0.
  tcp2p_make_valid(1, 0, nullptr, 0, 7, 0, pkt);
  // Reads the little-endian word i of the packet. The top byte is cast first because shifting an
  // int by 24 could reach its sign bit. The packet is captured by reference, so the lambda also
  // sees later contents.
  auto w = [&](int i) { return pkt[4 * i] | pkt[4 * i + 1] << 8 | pkt[4 * i + 2] << 16 | (uint32_t)pkt[4 * i + 3] << 24; };
  EXPECT_EQ(w(0), 7u);
  // Unsigned arithmetic wraps at 32 bits, as the packet words do: for w0 = 7 the first derived
  // word is 0x69DABB88.
  EXPECT_EQ(w(1), 7u * 0x9E3779B1u + 0x165667B1u);
  EXPECT_EQ(w(4), 7u * 0x27D4EB2Fu + 0xB55A4F09u);
  EXPECT_EQ(w(5), 0u);
  EXPECT_EQ(tcp2p_check_valid(1, 0, nullptr, 0, pkt, 0), 1);
  // Version 2, caller: HMAC-SHA1(key, "nptt" 00 w0).
  tcp2p_make_valid(2, 0, key, 5, 0x11223344, 0, pkt);
  // Nine bytes: four letters, one zero byte and the nonce with its lowest byte first, so
  // 0x11223344 is written as 44 33 22 11.
  uint8_t in[9] = {'n', 'p', 't', 't', 0, 0x44, 0x33, 0x22, 0x11};
  uint8_t mac[20];
  hmac_sha1(in, 9, key, 5, mac);
  // The HMAC has 20 bytes, but the packet has room for the first 16, in words 1 to 4. Word 5
  // carries the version, where version 1 leaves 0.
  EXPECT_EQ(memcmp(pkt + 4, mac, 16), 0);
  EXPECT_EQ(w(5), 2u);
  EXPECT_EQ(tcp2p_check_valid(2, 0, key, 5, pkt, 0), 1);
  uint8_t other[] = {9};
  EXPECT_EQ(tcp2p_check_valid(2, 0, other, 1, pkt, 0), 0) << "another key";
  // Callee's answer binds the caller's nonce: a reflected caller packet fails.
  EXPECT_EQ(tcp2p_check_valid(2, 1, key, 5, pkt, 0x11223344), 0);
  // The callee's packet has its own nonce in word 0 and is computed over the caller's nonce as
  // well. The checker must therefore pass the nonce it sent, and a value off by one already fails.
  tcp2p_make_valid(2, 1, key, 5, 0x55667788, 0x11223344, pkt);
  EXPECT_EQ(tcp2p_check_valid(2, 1, key, 5, pkt, 0x11223344), 1);
  EXPECT_EQ(tcp2p_check_valid(2, 1, key, 5, pkt, 0x11223345), 0) << "an answer to another nonce";
}

}  // namespace
