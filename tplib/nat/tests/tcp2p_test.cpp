// TCP simultaneous-connect pairs: owner sessions of "conn.tcp2p.module"
// driven directly on loopback addresses of the test's namespace, against each
// other and against raw sockets that play the peer, a stray service or an
// echo decoy. The event module is wrapped to see every timer and descriptor
// the set registers; the fake clock drives the 10 s check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nat_internal.h"
#include "nat_test_env.h"
#include "natprobe_fixture.h"

namespace {

// Registered during static initialisation, so it is in place before any test runs. GoogleTest
// takes ownership of the environment and deletes it; nothing here may free it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("tcp2p_test"));
using nat_test::log_text;

// ---- the event module, wrapped: what the set keeps registered ----
std::set<std::string> g_timers;
// Both sets hold whatever is registered at this moment: a successful new adds an entry, a free
// removes it. TearDown requires them to be empty, and the last test reads their contents directly.
std::set<int> g_fds;
// The real module is called first and the descriptor is recorded only when it returns 0, so a
// failed registration is not later reported as a leak.
int w_event_new(loop_ev_t *i, int fd, uint32_t f, int t, loop_ev_io_cb cb, void *ud) {
  int r = loop_ev_module.event_new(i, fd, f, t, cb, ud);
  if (r == 0) g_fds.insert(fd);
  return r;
}
int w_event_free(loop_ev_t *i, int fd) {
  g_fds.erase(fd);
  return loop_ev_module.event_free(i, fd);
}
int w_timer_new(loop_ev_t *i, const char *n, int ms, loop_ev_timer_cb cb, void *ud) {
  int r = loop_ev_module.timer_new(i, n, ms, cb, ud);
  if (r == 0) g_timers.insert(n);
  return r;
}
int w_timer_free(loop_ev_t *i, const char *n) {
  g_timers.erase(n);
  return loop_ev_module.timer_free(i, n);
}
// Only the new and free entries are replaced; the others point straight at loop_ev_module. Each
// owner receives this table together with g_loop.inst, so the wrappers act on the same loop that
// tp_update drives.
const loop_ev_module_t g_wrapped = {"loop.ev.wrapped", loop_ev_module.init, loop_ev_module.run,
                                    loop_ev_module.exit, w_event_new,       loop_ev_module.event_update,
                                    w_event_free,        w_timer_new,       loop_ev_module.timer_restart,
                                    w_timer_free};

// The predicate is evaluated once more for the return value, so it must stay true and do no harm
// when called again after success. That is why the accept and read helpers first check whether
// they are already done.
template <typename P>
bool pump_until(P pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && std::chrono::steady_clock::now() < end) tp_update(0);
  return pred();
}
// The predicate never holds, so this runs for the full time while still turning the loop. A plain
// sleep would stop the sessions from making progress.
void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// Ports 21000..21999 never answer with RST (see SetUpTestSuite); others do.
constexpr uint16_t kPortA = 21001, kPortB = 21002;

// Wraps one session and counts its callbacks, so tests can poll plain fields instead of hooking
// events. The session keeps this object's address as user_data, so the object must stay where it
// was built; the destructor frees the session.
struct owner {
  session_t *s = nullptr;
  int connected = 0, down = 0;
  uint32_t reason = 0;
  std::string got;

  static void on_conn(session_t *, void *ud) { static_cast<owner *>(ud)->connected++; }
  static void on_down(session_t *s, void *ud) {
    auto *o = static_cast<owner *>(ud);
    o->down++;
    // The state carries the down flag and the reason together. Clearing the flag leaves a value
    // that compares directly with the SESSION_REASON_ constants.
    o->reason = s->state & ~(uint32_t)SESSION_STATE_DOWN;
  }
  static void on_read(session_t *s, void *ud) {
    auto *o = static_cast<owner *>(ud);
    char buf[256];
    // Reads until nothing more is returned, so a payload larger than the buffer is collected over
    // several rounds.
    int n;
    while ((n = session_recv(s, buf, sizeof buf)) > 0) o->got.append(buf, (size_t)n);
  }

  // An owner with one local address and the given candidates, started.
  owner(int role, const char *ip, uint16_t port, const std::vector<std::pair<std::string, uint16_t>> &remotes,
        uint32_t version, const std::string &key = "", bool start = true) {
    session_params_t sp{};
    // Role 0 is the caller and role 1 the callee. The names are mirrored, so each owner's remote
    // name is the other's local name.
    sp.local_name = role ? "callee" : "caller";
    sp.remote_name = role ? "caller" : "callee";
    sp.role = role;
    sp.module = &session_tcp2p_module;
    sp.pair_module = &session_tcp_module;
    sp.loop = {g_loop.inst, &g_wrapped};
    sp.on_connected = on_conn;
    sp.on_disconnected = on_down;
    sp.on_canread = on_read;
    sp.user_data = this;
    s = session_new(&sp);
    EXPECT_NE(s, nullptr);
    session_add_local_addr(s, ip, port);
    for (const auto &[rip, rport] : remotes) session_add_remote_addr(s, rip.c_str(), rport);
    // Version and key are set on the finished session but before session_start. An empty key means
    // tcp2p_set_key is not called at all, as in the version 0 and 1 rows.
    s->punch_version = version;
    if (!key.empty()) {
      EXPECT_EQ(tcp2p_set_key(s, key.data(), (int)key.size()), 0);
    }
    if (start) session_start(s);
  }
  ~owner() {
    if (s) session_free(s);
  }
  // The remote port of the selected pair.
  uint16_t selected_port() const {
    // Asks the kernel which peer the session's descriptor is connected to, which shows the pair
    // chosen among several candidates. Yields 0 when there is no descriptor or it is not
    // connected, a value no test uses as a port.
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (s->fd < 0 || getpeername(s->fd, reinterpret_cast<sockaddr *>(&a), &l) != 0) return 0;
    return ntohs(a.sin_port);
  }
};

// ---- raw sockets playing the other end ----
int listener(const char *ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  // Several tests listen on the same port in turn, such as 22002. Without this option, connections
  // left in TIME_WAIT by an earlier test could make bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
// Accepts while pumping the loop; -1 after ms.
int accept_pumped(int lfd, int ms = 3000) {
  int fd = -1;
  pump_until(
      [&] {
        if (fd < 0) fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        return fd >= 0;
      },
      ms);
  return fd;
}
// Reads exactly n bytes while pumping the loop.
std::string read_pumped(int fd, size_t n, int ms = 3000) {
  std::string got;
  pump_until(
      [&] {
        char buf[64];
        if (got.size() >= n) return true;
        // The request is capped at the bytes still missing, so anything beyond n stays in the
        // socket. On timeout the result is shorter than n, which is why callers check its size
        // before using it.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), MSG_DONTWAIT);
        if (r > 0) got.append(buf, (size_t)r);
        return got.size() >= n;
      },
      ms);
  return got;
}

// Ends a raw socket with an RST, as a lost peer does.
void rst_close(int fd) {
  // Lingering switched on with a time of zero makes close drop the connection with an RST instead
  // of the usual FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The top byte is cast before the shift because it would otherwise be shifted as a signed int, and
// a value of 0x80 or more would reach the sign bit. Bytes D4 C3 B2 A1 give 0xA1B2C3D4.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// The packets as the protocol defines them, computed here independently
// (mbed TLS's HMAC-SHA1 called directly).
std::string expected_packet(uint32_t version, int role, const std::string &key, uint32_t w0, uint32_t peer_w0) {
  // Both layouts start with w0 and are 24 bytes long. Version 1 fills bytes 4 to 19 and leaves the
  // last four zero; version 2 puts 16 MAC bytes there and the number 2 at the end.
  uint8_t out[24] = {};
  put_le32(out, w0);
  if (version == 1) {
    const uint32_t m[4] = {0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du, 0x27D4EB2Fu};
    const uint32_t a[4] = {0x165667B1u, 0xD3A2646Cu, 0xFD7046C5u, 0xB55A4F09u};
    // Each word is w0 times a constant plus another, modulo 2^32. For w0 = 1 the first is
    // 0x9E3779B1 + 0x165667B1 = 0xB48DE162, stored as 62 E1 8D B4. Neither role nor key enters, so
    // caller and callee packets have the same form.
    for (int i = 0; i < 4; i++) put_le32(out + 4 + 4 * i, w0 * m[i] + a[i]);
  } else {
    std::string in = "nptt";
    // The role byte makes a caller's MAC differ from a callee's, so an echoed packet does not
    // verify as an answer. The caller's input is 4 + 1 + 4 = 9 bytes; the callee's has 13, because
    // it adds the caller's w0 and so ties the answer to that one packet.
    in.push_back((char)role);
    uint8_t w[4];
    put_le32(w, w0);
    in.append((const char *)w, 4);
    if (role == 1) {
      put_le32(w, peer_w0);
      in.append((const char *)w, 4);
    }
    uint8_t mac[20];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), (const uint8_t *)key.data(), key.size(),
                    (const uint8_t *)in.data(), in.size(), mac);
    // SHA-1 yields 20 bytes, of which the first 16 are kept: 4 + 16 + 4 fills the packet.
    memcpy(out + 4, mac, 16);
    put_le32(out + 20, 2);
  }
  return std::string((const char *)out, 24);
}

struct tcp2p : ::testing::Test {
  static void SetUpTestSuite() {
    // Like routers that drop unsolicited SYNs: the owners' ports never
    // answer with RST, so a caller's early SYN waits for the callee's.
    std::string t = "tcp2p" + std::to_string(getpid());
    // A closed port answers a SYN with RST and ACK set, and the rule drops just that combination.
    // Ports in the 22000s lie outside the range and still refuse. Derived fixtures run this again
    // in the same process, which works because nft's add accepts an existing table and chain.
    ASSERT_EQ(system(("nft add table inet " + t + " && nft 'add chain inet " + t +
                      " out { type filter hook output priority 0; }' && nft 'add rule inet " + t +
                      " out oifname lo tcp sport 21000-21999 tcp flags & (rst | ack) == (rst | ack) drop'")
                         .c_str()),
              0);
  }
  // The log is shared by all tests, so its length at the start marks where this test's own lines
  // begin.
  size_t log_from = 0;
  void SetUp() override { log_from = log_text().size(); }
  // What this test logged.
  std::string test_log() const { return log_text().substr(log_from); }
  // Runs after the test body has returned, when its local owners are already destroyed. The short
  // pump gives late callbacks a chance to show up before the sets are checked.
  void TearDown() override {
    pump_for(50);
    // The message is only evaluated when the expectation fails, so begin() is dereferenced only on
    // a set that has an element.
    EXPECT_TRUE(g_timers.empty()) << "a timer of the set survived: " << *g_timers.begin();
    EXPECT_TRUE(g_fds.empty()) << "a pair's descriptor is still watched";
    // Clearing keeps one test's leftovers from failing the tests after it.
    g_timers.clear();
    g_fds.clear();
  }
};

// ---- selection by version, owner against owner ----

struct version_row {
  uint32_t version;
  const char *key_a, *key_b;
};
class tcp2p_versions : public tcp2p, public ::testing::WithParamInterface<version_row> {};

TEST_P(tcp2p_versions, both_ends_select_one_pair) {
  const version_row &v = GetParam();
  owner a(0, "127.0.0.11", kPortA, {{"127.0.0.12", kPortB}}, v.version, v.key_a);
  owner b(1, "127.0.0.12", kPortB, {{"127.0.0.11", kPortA}}, v.version, v.key_b);
  ASSERT_TRUE(pump_until([&] { return a.connected == 1; })) << log_text();
  if (v.version == 0) {
    // The callee selects the pair that becomes readable: the caller's first
    // payload, which it then reads through the owner.
    EXPECT_EQ(b.connected, 0);
    // In version 0 the caller is connected without any exchange of packets, so the callee stays at
    // zero until this payload arrives.
    ASSERT_EQ(session_send(a.s, "first", 5), 5);
    ASSERT_TRUE(pump_until([&] { return b.connected == 1; }));
    ASSERT_TRUE(pump_until([&] { return b.got == "first"; }));
  } else {
    ASSERT_TRUE(pump_until([&] { return b.connected == 1; }));
    ASSERT_EQ(session_send(a.s, "after", 5), 5);
    ASSERT_TRUE(pump_until([&] { return b.got == "after"; })) << "nothing of the packet is left in the stream";
  }
  EXPECT_EQ(a.selected_port(), kPortB);
  EXPECT_EQ(b.selected_port(), kPortA);
  EXPECT_EQ(a.down + b.down, 0);
}

INSTANTIATE_TEST_SUITE_P(v, tcp2p_versions,
                         ::testing::Values(version_row{0, "", ""}, version_row{1, "", ""},
                                           version_row{2, "shared key", "shared key"}),
                         [](const auto &i) { return "v" + std::to_string(i.param.version); });

TEST_F(tcp2p, different_keys_never_select) {
  owner a(0, "127.0.0.11", kPortA, {{"127.0.0.12", kPortB}}, 2, "key one");
  owner b(1, "127.0.0.12", kPortB, {{"127.0.0.11", kPortA}}, 2, "key two");
  pump_for(400);
  EXPECT_EQ(a.connected + b.connected, 0);
  // Steps just past the 10 s check without waiting. The offset is only ever added to, never reset,
  // so tests move it by relative amounts.
  nat_test::g_offset_ms += 10001;
  ASSERT_TRUE(pump_until([&] { return a.down && b.down; }));
}

// ---- the packets on the wire, against a raw peer ----

struct wire_row {
  uint32_t version;
  bool split;  // the 24 bytes in two segments 20 ms apart
};
class tcp2p_wire : public tcp2p, public ::testing::WithParamInterface<wire_row> {};

TEST_P(tcp2p_wire, caller_and_callee_packets) {
  const wire_row &w = GetParam();
  const std::string key = "wire key";
  // The caller's packet, and our answer as the callee.
  int lfd = listener("127.0.0.12", 22002);
  ASSERT_GE(lfd, 0);
  {
    owner a(0, "127.0.0.11", kPortA, {{"127.0.0.12", 22002}}, w.version, key);
    int fd = accept_pumped(lfd);
    ASSERT_GE(fd, 0);
    std::string pkt = read_pumped(fd, 24);
    ASSERT_EQ(pkt.size(), 24u);
    // The session chooses its own first word, so it is read from the packet and the other 20 bytes
    // are recomputed from it.
    uint32_t w0 = le32((const uint8_t *)pkt.data());
    EXPECT_EQ(pkt, expected_packet(w.version, 0, key, w0, 0));
    std::string answer = expected_packet(w.version, 1, key, 0xA1B2C3D4u, w0);
    if (w.split) {
      // Twenty bytes hold w0 and the whole MAC but not the final version word. The caller must
      // wait for all 24 before it selects the pair.
      ASSERT_EQ(send(fd, answer.data(), 20, 0), 20);
      pump_for(20);
      EXPECT_EQ(a.connected, 0);
      ASSERT_EQ(send(fd, answer.data() + 20, 4, 0), 4);
    } else {
      ASSERT_EQ(send(fd, answer.data(), 24, 0), 24);
    }
    EXPECT_TRUE(pump_until([&] { return a.connected == 1; }));
    rst_close(fd);
    EXPECT_TRUE(pump_until([&] { return a.down == 1; }));
  }
  // The callee's answer to our caller packet.
  {
    owner b(1, "127.0.0.11", kPortB, {{"127.0.0.12", 22002}}, w.version, key);
    int fd = accept_pumped(lfd);
    ASSERT_GE(fd, 0);
    const uint32_t ours = 0x01020304u;
    std::string pkt = expected_packet(w.version, 0, key, ours, 0);
    ASSERT_EQ(send(fd, pkt.data(), 24, 0), 24);
    std::string answer = read_pumped(fd, 24);
    ASSERT_EQ(answer.size(), 24u);
    // The callee's first word is again taken from its answer, while ours is passed as the peer's
    // word. Version 2 mixes it into the MAC; version 1 ignores it.
    EXPECT_EQ(answer, expected_packet(w.version, 1, key, le32((const uint8_t *)answer.data()), ours));
    EXPECT_TRUE(pump_until([&] { return b.connected == 1; }));
    rst_close(fd);
    EXPECT_TRUE(pump_until([&] { return b.down == 1; }));
  }
  close(lfd);
}

INSTANTIATE_TEST_SUITE_P(v, tcp2p_wire,
                         ::testing::Values(wire_row{1, false}, wire_row{2, false}, wire_row{2, true}),
                         [](const auto &i) {
                           return "v" + std::to_string(i.param.version) + (i.param.split ? "_split" : "");
                         });

TEST_F(tcp2p, reflected_caller_packet_is_refused_in_v2) {
  int lfd = listener("127.0.0.12", 22002);
  ASSERT_GE(lfd, 0);
  owner a(0, "127.0.0.11", kPortA, {{"127.0.0.12", 22002}}, 2, "k");
  int fd = accept_pumped(lfd);
  ASSERT_GE(fd, 0);
  std::string pkt = read_pumped(fd, 24);
  ASSERT_EQ(send(fd, pkt.data(), pkt.size(), 0), 24);  // an echo
  // The only candidate has failed, so the owner goes down without the clock being moved.
  ASSERT_TRUE(pump_until([&] { return a.down == 1; }));
  EXPECT_EQ(a.connected, 0);
  EXPECT_NE(test_log().find("recv incorrect pkt"), std::string::npos);
  close(fd);
  close(lfd);
}

// ---- strays and decoys fail only their own pair ----

TEST_F(tcp2p, stray_services_fail_alone) {
  struct stray {
    uint16_t port;
    std::string says;
    bool closes;
  };
  // The first stray sends a full-length packet with wrong contents, the second stops at 10 of 24
  // bytes. Together they cover the content check and the early end of stream.
  const stray strays[] = {{22011, std::string(24, 'G'), false}, {22012, "0123456789", true}};
  std::vector<int> lfds;
  for (const stray &s : strays) lfds.push_back(listener("127.0.0.12", s.port));
  owner a(0, "127.0.0.11", kPortA, {{"127.0.0.12", 22011}, {"127.0.0.12", 22012}, {"127.0.0.12", kPortB}}, 2, "k");
  std::vector<int> fds;
  for (size_t i = 0; i < lfds.size(); i++) {
    int fd = accept_pumped(lfds[i]);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, strays[i].says.data(), strays[i].says.size(), 0), (ssize_t)strays[i].says.size());
    // Only the sending side is closed, so the owner sees the end of the stream while the
    // descriptor stays valid for the cleanup below.
    if (strays[i].closes) shutdown(fd, SHUT_WR);
    fds.push_back(fd);
  }
  // Both strays fail before the peer is there; the set lives on.
  ASSERT_TRUE(pump_until([&] {
    std::string log = test_log();
    return log.find("recv incorrect pkt") != std::string::npos &&
           log.find("recv unknown pkt: 10/24") != std::string::npos;
  })) << "the garbage, and 10 bytes then closed";
  EXPECT_EQ(a.down, 0);
  // Started only after both strays have failed. Until then the third candidate, port 21002, stays
  // silent instead of refusing, so that pair is still pending.
  owner b(1, "127.0.0.12", kPortB, {{"127.0.0.11", kPortA}}, 2, "k");
  ASSERT_TRUE(pump_until([&] { return a.connected == 1 && b.connected == 1; })) << log_text();
  pump_for(100);
  EXPECT_EQ(a.selected_port(), kPortB);
  EXPECT_EQ(a.down, 0);
  for (int fd : fds) close(fd);
  for (int fd : lfds) close(fd);
}

TEST_F(tcp2p, echo_decoy_beside_the_real_peer) {
  nat_test::probe_server decoy({"--listen", "127.0.0.13:22030", "--echo", "127.0.0.13:22031"});
  ASSERT_TRUE(decoy.ok());
  // Both owners are destroyed at the end of each round, which frees their fixed ports for the next
  // version.
  for (uint32_t version : {2u, 1u}) {
    owner a(0, "127.0.0.11", kPortA, {{"127.0.0.13", 22031}, {"127.0.0.12", kPortB}}, version, "decoy key");
    owner b(1, "127.0.0.12", kPortB, {{"127.0.0.11", kPortA}}, version, "decoy key");
    ASSERT_TRUE(pump_until([&] { return a.connected == 1; }));
    if (version == 2) {
      EXPECT_EQ(a.selected_port(), kPortB) << "never the decoy";
      ASSERT_TRUE(pump_until([&] { return b.connected == 1; }));
      EXPECT_EQ(tcp2p_pair_count(a.s), 2);
    } else {
      // A reflected keyless packet is a valid packet: whichever answered
      // first wins. Recorded, not asserted.
      std::cout << "[ v1 ] selected " << (a.selected_port() == kPortB ? "the peer" : "the decoy") << "\n";
    }
  }
  bool logged = false;
  for (const std::string &l : decoy.lines()) logged |= l.find("\"first24\"") != std::string::npos;
  EXPECT_TRUE(logged) << "the decoy saw the caller's packet";
}

TEST_F(tcp2p, own_address_is_no_candidate) {
  // A TCP socket that connects to its own bound address and port can complete the handshake with
  // itself. In version 0 that alone would count as a connected caller, so the pair must be skipped
  // when candidates are added.
  owner a(0, "127.0.0.11", kPortA, {{"127.0.0.11", kPortA}}, 0);
  EXPECT_EQ(tcp2p_pair_count(a.s), 0);
  EXPECT_NE(test_log().find("skip self pair 127.0.0.11:21001"), std::string::npos);
  pump_for(200);
  EXPECT_EQ(a.connected, 0) << "no TCP self-connect";
  nat_test::g_offset_ms += 10001;
  ASSERT_TRUE(pump_until([&] { return a.down == 1; }));
}

// ---- timing ----

TEST_F(tcp2p, refused_peer_is_reached_by_the_retries) {
  // Port 22040 has no listener yet and lies outside the silent range, so the first attempts get an
  // RST. The listener opened 100 ms later can only be reached by a retry.
  owner a(0, "127.0.0.11", kPortA, {{"127.0.0.12", 22040}}, 0);
  pump_for(100);
  int lfd = listener("127.0.0.12", 22040);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(pump_until([&] { return a.connected == 1; }));
  EXPECT_NE(test_log().find("refused, retry again"), std::string::npos);
  close(lfd);
  // The result is not checked: this only gives the owner up to half a second to notice the closed
  // listener.
  pump_until([&] { return a.down == 1; }, 500);
}

TEST_F(tcp2p, no_candidate_goes_down_after_ten_seconds) {
  owner a(0, "127.0.0.11", kPortA, {}, 1);
  // The fake clock runs on top of the real one: leave a loaded machine two
  // real seconds before the limit.
  nat_test::g_offset_ms += 8000;
  pump_for(50);
  EXPECT_EQ(a.down, 0);
  // 8000 + 2001 = 10001 ms of offset, plus the real time spent, passes the limit that 8000 plus
  // about 50 did not.
  nat_test::g_offset_ms += 2001;
  ASSERT_TRUE(pump_until([&] { return a.down == 1; }));
  EXPECT_EQ(a.reason, (uint32_t)SESSION_REASON_ETIMEDOUT);
}

TEST_F(tcp2p, losing_the_selected_pair_ends_the_owner) {
  int l1 = listener("127.0.0.12", 22051), l2 = listener("127.0.0.12", 22052);
  owner a(0, "127.0.0.11", kPortA, {{"127.0.0.12", 22051}, {"127.0.0.12", 22052}}, 0);
  int f1 = accept_pumped(l1), f2 = accept_pumped(l2);
  ASSERT_GE(f1, 0);
  ASSERT_GE(f2, 0);
  ASSERT_TRUE(pump_until([&] { return a.connected == 1; }));
  // f1 was accepted on port 22051 and f2 on 22052, so the selected remote port tells which raw
  // socket to reset.
  int sel = a.selected_port() == 22051 ? f1 : f2;
  rst_close(sel);
  ASSERT_TRUE(pump_until([&] { return a.down == 1; }));
  EXPECT_EQ(a.reason, (uint32_t)SESSION_REASON_ERROR) << "the other pair is still open";
  close(sel == f1 ? f2 : f1);
  close(l1);
  close(l2);
}

// The owner is held by pointer so that it can be destroyed in the middle of the test and the sets
// inspected straight afterwards.
TEST_F(tcp2p, closing_the_owner_cancels_timers_and_retries) {
  // A callee: the start delay, the check, and a retry after a refusal.
  auto b = std::make_unique<owner>(1, "127.0.0.12", kPortB, std::vector<std::pair<std::string, uint16_t>>{
                                                                {"127.0.0.11", 22060}, {"127.0.0.11", kPortA}},
                                   1);
  EXPECT_EQ(g_timers.size(), 2u) << "delay and check";
  // Port 22060 refuses and leads to the retry, while port 21001 stays silent and keeps its
  // descriptor watched. The count is two again once the start delay has gone and the retry timer
  // stands beside the check.
  ASSERT_TRUE(pump_until([&] { return g_timers.size() == 2 && test_log().find("refused, retry again") !=
                                                                   std::string::npos; }));
  EXPECT_FALSE(g_fds.empty()) << "the pair to the silent candidate";
  b.reset();
  // Checked before the loop turns again, so freeing the session must itself release every timer
  // and descriptor.
  EXPECT_TRUE(g_timers.empty());
  EXPECT_TRUE(g_fds.empty());
  pump_for(100);  // a retry would fire now
}

}  // namespace
