// Session layer on loopback: the plain TCP module and the transport-handle
// module, the session lifecycle and the generic list. The loop runs on the
// test thread; its clock is the system clock plus an offset that tests move
// forward for the idle time-out.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ct_clock.h"
#include "logger.h"
#include "nat_list.h"
#include "nat_session.h"
#include "plat.h"
#include "sock.h"
#include "tp_log.h"
#include "tpconn.h"
#include "nat_test_env.h"

namespace {

using nat_test::g_offset_ms;
using nat_test::log_text;
// Registered during static initialisation, which is before the tests run, so the environment is
// set up ahead of every test. GoogleTest takes ownership of the pointer, so nothing here deletes
// it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("session_test"));


// Checks pred before each loop pass, so a condition that already holds costs no pass, and once
// more at the end, so an event delivered by the last pass still counts. After a success pred is
// evaluated a second time for the return value, so it must not consume what it looks at.
template <typename P>
bool pump_until(P pred, int passes = 60) {
  for (int i = 0; i < passes && !pred(); ++i) tp_update(0);
  return pred();
}

// A plain listening socket on 127.0.0.1.
struct listener {
  int fd = -1;
  uint16_t port = 0;
  // Port 0 lets the system pick a free port. The number is then read back from the socket's own
  // name, in host order, ready for use as a session's remote port.
  listener() {
    EXPECT_EQ(sock_tcp_listen("127.0.0.1", 0, &fd), 0);
    ipaddr_t a;
    port = sock_addr_get_port(sock_sockname(fd, &a));
  }
  // The client side shares this thread, so a loop pass runs after each failed accept to let it
  // progress. Gives -1 after 100 tries; otherwise the caller owns the descriptor and has to close
  // it.
  int accept_one() {
    for (int i = 0; i < 100; ++i) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) return c;
      tp_update(0);
    }
    return -1;
  }
  ~listener() { close(fd); }
};

// A port with nobody listening.
uint16_t closed_port() {
  // The port number is copied into the return value before the destructor closes the socket, so
  // the caller gets a port that was valid a moment ago and now refuses connections.
  listener l;
  return l.port;
}

// What a session's handlers saw.
struct seen {
  int connected = 0, disconnected = 0, canread = 0, canwrite = 0;
  std::vector<uint8_t> data;
  // Copied inside the disconnect handler, because the session may already be released by the time
  // a test looks at the result.
  uint32_t down_state = 0;
  bool free_in_disconnected = false;
  bool alive_in_handler = false;
  static void on_connected(session_t *, void *ud) { ++static_cast<seen *>(ud)->connected; }
  // The state is saved before the optional session_free, so down_state is filled in whether or not
  // the handler gives the session up.
  static void on_disconnected(session_t *s, void *ud) {
    auto *p = static_cast<seen *>(ud);
    ++p->disconnected;
    p->down_state = s->state;
    if (p->free_in_disconnected) {
      EXPECT_EQ(session_free(s), 0);
      // Still usable until the handler returns.
      p->alive_in_handler = s->remote_name && strcmp(s->remote_name, "peer") == 0;
    }
  }
  static void on_canread(session_t *, void *ud) { ++static_cast<seen *>(ud)->canread; }
  static void on_canwrite(session_t *, void *ud) { ++static_cast<seen *>(ud)->canwrite; }
  // Appends, so several deliveries add up in data. A test that wants to see one single block has
  // to check the size as soon as data stops being empty.
  static void on_message(session_t *, const void *d, int len, void *ud) {
    auto *p = static_cast<seen *>(ud);
    p->data.insert(p->data.end(), (const uint8_t *)d, (const uint8_t *)d + len);
  }
};

// The handlers reach s through user_data, so s must outlive the session. A null local leaves the
// local address list empty. The result is null when session_new refuses an address text, and
// otherwise the caller frees the session.
session_t *make(const session_module_t *m, seen *s, const char *remote, uint32_t rport, const char *local = nullptr) {
  session_params_t p{};
  p.local_name = "me";
  p.remote_name = "peer";
  p.local_addr = local;
  p.remote_addr = remote;
  p.remote_port = rport;
  p.module = m;
  p.loop = g_loop;
  p.on_message = seen::on_message;
  p.on_connected = seen::on_connected;
  p.on_disconnected = seen::on_disconnected;
  p.on_canread = seen::on_canread;
  p.on_canwrite = seen::on_canwrite;
  p.user_data = s;
  return session_new(&p);
}

// ---- plain TCP module ---------------------------------------------------------

TEST(SessionTcp, ConnectsAndTransfers) {
  listener l;
  seen s;
  // Nothing has been accepted yet, and nothing needs to be: the kernel completes the handshake
  // from the listen queue, so the session can report connected before accept_one runs.
  session_t *ss = make(&session_tcp_module, &s, "127.0.0.1", l.port);
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(session_is_working(ss), -1);
  ASSERT_EQ(session_start(ss), 0);
  // The session counts as working from session_start on, while the connection is still being made,
  // and not only once it is connected.
  EXPECT_EQ(session_is_working(ss), 0);
  ASSERT_TRUE(pump_until([&] { return s.connected == 1; }));
  EXPECT_EQ(ss->state, (uint32_t)SESSION_STATE_CONNECTED);
  EXPECT_EQ(session_is_working(ss), 0);
  char want[64];
  snprintf(want, sizeof want, "session(peer) fd:%d connected", ss->fd);
  EXPECT_NE(log_text().find(want), std::string::npos);
  int peer = l.accept_one();
  ASSERT_GE(peer, 0);

  // recv: would block, then bytes, then closed.
  char buf[64];
  // The peer has written nothing so far, so this must be the would-block code. A plain 0 is kept
  // for a closed peer, which is checked further down.
  EXPECT_EQ(session_recv(ss, buf, sizeof buf), SESSION_ERR_AGAIN);
  ASSERT_EQ(write(peer, "hello", 5), 5);
  ASSERT_TRUE(pump_until([&] { return s.canread > 0; }));
  EXPECT_EQ(session_recv(ss, buf, sizeof buf), 5);
  EXPECT_EQ(session_send(ss, "world", 5), 5);
  EXPECT_EQ(read(peer, buf, sizeof buf), 5);
  struct iovec iov[2] = {{(void *)"ab", 2}, {(void *)"cd", 2}};
  EXPECT_EQ(session_writev(ss, iov, 2), 4);
  EXPECT_EQ(read(peer, buf, sizeof buf), 4);
  // send: fill the socket until it would block.
  std::vector<char> big(1 << 20, 'x');
  int r = 0;
  // Each call offers 1 MiB and the peer reads nothing, so the socket buffers fill up. Partial
  // sends give a positive count and the loop goes on; the first result that is zero or negative
  // ends it. The limit of 64 calls bounds the loop at 64 MiB.
  for (int i = 0; i < 64 && (r = session_send(ss, big.data(), (int)big.size())) > 0; ++i) {
  }
  EXPECT_EQ(r, SESSION_ERR_AGAIN);
  // The peer ends its side (a FIN, not a reset: it keeps our bytes unread).
  const int reads_before = s.canread;
  shutdown(peer, SHUT_WR);
  ASSERT_TRUE(pump_until([&] { return s.canread > reads_before; }));
  // The end of the stream shows up as a readable event followed by a read of 0. The plain TCP
  // module does not call on_disconnected for it, so the owner has to notice the 0 and stop the
  // session.
  EXPECT_EQ(session_recv(ss, buf, sizeof buf), 0);
  EXPECT_EQ(s.disconnected, 0);
  close(peer);
  EXPECT_EQ(session_stop(ss), 0);
  EXPECT_EQ(ss->state, (uint32_t)SESSION_STATE_STOPPED);
  EXPECT_EQ(ss->fd, -1);
  EXPECT_EQ(session_is_working(ss), -1);
  EXPECT_EQ(session_free(ss), 0);
}

TEST(SessionTcp, FailuresGiveTheirReason) {
  listener l;
  struct row {
    const char *what;
    uint16_t port;
    // Zero marks a row whose failure comes from the connect itself, so the test neither waits for
    // a connection nor accepts one.
    uint64_t idle_ms;  // fake time moved on after connecting
    uint32_t state;
  } rows[] = {
      {"refused", closed_port(), 0, SESSION_STATE_DOWN | SESSION_REASON_REFUSED},
      {"idle established connection", l.port, 61000, SESSION_STATE_DOWN | SESSION_REASON_TIMEOUT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    seen s;
    session_t *ss = make(&session_tcp_module, &s, "127.0.0.1", r.port);
    ASSERT_EQ(session_start(ss), 0);
    int peer = -1;
    if (r.idle_ms) {
      ASSERT_TRUE(pump_until([&] { return s.connected == 1; }));
      peer = l.accept_one();
      // Only the loop's clock jumps, so 61 seconds of idleness pass without sleeping. The offset
      // is added to and not put back, so the clock does not run backwards for later tests.
      g_offset_ms += r.idle_ms;
    }
    ASSERT_TRUE(pump_until([&] { return s.disconnected == 1; }));
    // The value combines the DOWN state with a reason, so comparing the whole word checks both at
    // once.
    EXPECT_EQ(s.down_state, r.state);
    EXPECT_EQ(session_is_working(ss), -1);
    // A failed session has already given up its descriptor by itself, without a call to
    // session_stop.
    EXPECT_EQ(ss->fd, -1);
    // No second report of the same failure.
    for (int i = 0; i < 3; ++i) tp_update(0);
    EXPECT_EQ(s.disconnected, 1);
    if (peer >= 0) close(peer);
    session_free(ss);
  }
}

// IPv6 pairs take the session's IPv6 local address, or an IPv6 first local
// address.
TEST(SessionTcp, Ipv6Pairs) {
  int lfd = -1;
  ASSERT_EQ(sock_tcp_listen_ipv6("::1", 0, &lfd), 0);
  ipaddr_t a;
  const uint16_t port = sock_addr_get_port(sock_sockname(lfd, &a));
  struct row {
    const char *what;
    const char *local;
    const char *local6;
  } rows[] = {{"embedded IPv6 local", nullptr, "::1"}, {"IPv6 first local", "::1", nullptr}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    seen s;
    session_t *ss = make(&session_tcp_module, &s, "::1", port, r.local);
    // The IPv6 local address goes in before session_start, because the start needs a local address
    // that fits the IPv6 remote one; InvalidAddresses shows the start failing without it.
    if (r.local6) {
      ASSERT_EQ(session_add_local_addr6(ss, r.local6, 0), 0);
    }
    ASSERT_EQ(session_start(ss), 0);
    ASSERT_TRUE(pump_until([&] { return s.connected == 1; }));
    int c = ::accept(lfd, nullptr, nullptr);
    EXPECT_GE(c, 0);
    if (c >= 0) close(c);
    session_free(ss);
  }
  close(lfd);
}

// A dropped SYN with one retry ends in ETIMEDOUT after about 3 s.
TEST(SessionTcp, TimedOutConnect) {
  // The sysctl and the rule belong to the test's own namespace only.
  const char *in_netns = getenv("TOLVAN_IN_NETNS");
  if (!in_netns || strcmp(in_netns, "1") != 0) GTEST_SKIP() << "changes sysctls: run it through scripts/in-netns.sh";
  // With one retry the kernel sends a SYN, repeats it after about 1 s and gives up about 2 s
  // later, which makes the 3 s in total.
  ASSERT_EQ(system("sysctl -qw net.ipv4.tcp_syn_retries=1"), 0);
  // The process id in the table name keeps two runs in the same namespace from touching each
  // other's rules.
  const std::string table = "session_test_" + std::to_string(getpid());
  const std::string rules = "nft add table inet " + table + " && nft add chain inet " + table +
                            " out '{ type filter hook output priority 0; }' && nft add rule inet " + table +
                            " out tcp dport 9 tcp flags syn drop";
  // The rule drops the SYN on its way out, so the client hears nothing at all. Without it, port 9
  // would normally answer with a reset and the session would end as refused.
  ASSERT_EQ(system(rules.c_str()), 0);
  seen s;
  session_t *ss = make(&session_tcp_module, &s, "127.0.0.1", 9);
  // Measured on the monotonic clock and not on the loop's movable one, because the kernel's retry
  // timer runs in real time.
  const uint64_t t0 = plat_mono_ms();
  ASSERT_EQ(session_start(ss), 0);
  ASSERT_TRUE(pump_until([&] { return s.disconnected == 1; }, 200));
  const uint64_t took = plat_mono_ms() - t0;
  // This reason comes from the kernel's connect error. It differs from SESSION_REASON_TIMEOUT,
  // which the idle connection in FailuresGiveTheirReason ends with.
  EXPECT_EQ(s.down_state, (uint32_t)(SESSION_STATE_DOWN | SESSION_REASON_ETIMEDOUT));
  // The lower bound shows that the retry took place, since a single SYN would be given up after
  // about 1 s. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, 2500u);
  EXPECT_LE(took, 8000u);
  session_free(ss);
  system(("nft delete table inet " + table).c_str());
}

// ---- transport-handle module -------------------------------------------------------

TEST(SessionTp, ConnectDeliversBufferedBlockAndReportsClose) {
  listener l;
  seen s;
  session_t *ss = make(&session_tp_module, &s, "127.0.0.1", l.port);
  ASSERT_EQ(session_start(ss), 0);
  int peer = l.accept_one();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(pump_until([&] { return s.connected == 1; }));
  EXPECT_EQ(ss->state, (uint32_t)SESSION_STATE_CONNECTED);
  // Success is 0 with this module, whereas the plain TCP module returns the number of bytes sent.
  EXPECT_EQ(session_send(ss, "ping", 4), 0);
  char buf[16];
  // MSG_PEEK leaves the bytes in the queue, which matters because pump_until evaluates the
  // condition again after it first holds. MSG_DONTWAIT keeps the call from blocking the thread
  // that also has to run the loop.
  ASSERT_TRUE(pump_until([&] { return recv(peer, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK) == 4; }));
  // Three writes before the client's loop runs arrive as one block.
  std::string chunk(100, 'a');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(write(peer, chunk.data(), 100), 100);
  // The loop stands still during the sleep, so the 3 x 100 bytes gather in the client's socket
  // before its next read.
  usleep(20000);
  ASSERT_TRUE(pump_until([&] { return !s.data.empty(); }));
  EXPECT_EQ(s.data.size(), 300u);
  close(peer);
  ASSERT_TRUE(pump_until([&] { return s.disconnected == 1; }));
  // A close by the peer gives DOWN with no reason added, unlike the refused connect in the next
  // test.
  EXPECT_EQ(s.down_state, (uint32_t)SESSION_STATE_DOWN);
  EXPECT_EQ(session_free(ss), 0);
}

// The same refused port that gives SESSION_REASON_REFUSED with the plain TCP module is reported as
// the more general SESSION_REASON_SOCKET here.
TEST(SessionTp, RefusedConnect) {
  seen s;
  session_t *ss = make(&session_tp_module, &s, "127.0.0.1", closed_port());
  ASSERT_EQ(session_start(ss), 0);
  ASSERT_TRUE(pump_until([&] { return s.disconnected == 1; }));
  EXPECT_EQ(s.down_state, (uint32_t)(SESSION_STATE_DOWN | SESSION_REASON_SOCKET));
  EXPECT_EQ(session_is_working(ss), -1);
  EXPECT_EQ(session_free(ss), 0);
}

// ---- lifecycle ---------------------------------------------------------------------

TEST(SessionLifecycle, StartAgainAfterFailureAndStop) {
  listener l;
  seen s;
  session_t *ss = make(&session_tcp_module, &s, "127.0.0.1", closed_port());
  ASSERT_EQ(session_start(ss), 0);
  ASSERT_TRUE(pump_until([&] { return s.disconnected == 1; }));
  EXPECT_EQ(session_is_working(ss), -1);
  // Point it at the listener and start again.
  list_clear(ss->remote_addrs);
  ASSERT_EQ(session_add_remote_addr(ss, "127.0.0.1", l.port), 0);
  ASSERT_EQ(session_start(ss), 0);
  EXPECT_EQ(session_is_working(ss), 0);
  ASSERT_TRUE(pump_until([&] { return s.connected == 1; }));
  // Keep the number now: session_stop sets ss->fd to -1, and the fcntl check below needs the old
  // value to show that the descriptor was closed.
  int fd = ss->fd;
  EXPECT_EQ(session_stop(ss), 0);
  EXPECT_EQ(ss->state, (uint32_t)SESSION_STATE_STOPPED);
  EXPECT_EQ(session_is_working(ss), -1);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_EQ(session_free(ss), 0);
}

// The handler frees the session while the library is still in the middle of calling it, so the
// release has to wait until the handler returns. The test calls no session_free of its own, as
// that would be a second one.
TEST(SessionLifecycle, HandlerMayFreeItsOwnSession) {
  seen s;
  s.free_in_disconnected = true;
  session_t *ss = make(&session_tcp_module, &s, "127.0.0.1", closed_port());
  ASSERT_EQ(session_start(ss), 0);
  // From here on only s, which lives on the test's stack, may be read; ss may already be gone.
  ASSERT_TRUE(pump_until([&] { return s.disconnected == 1; }));
  EXPECT_TRUE(s.alive_in_handler);
  EXPECT_NE(log_text().find("session(peer) freed"), std::string::npos);
  // ASan reports a leak or a use after free if the release went wrong.
}

TEST(SessionLifecycle, InvalidAddresses) {
  seen s;
  struct row {
    const char *what;
    const char *local;
    const char *remote;
    const char *local6;
  } rows[] = {
      {"IPv6 remote, IPv4 local", "127.0.0.1", "::1", nullptr},
      {"IPv6 remote, empty local", nullptr, "::1", nullptr},
      {"IPv6 remote, IPv4 text as IPv6 local", nullptr, "::1", "127.0.0.1"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    session_t *ss = make(&session_tcp_module, &s, r.remote, 9, r.local);
    ASSERT_NE(ss, nullptr);
    if (r.local6) {
      ASSERT_EQ(session_add_local_addr6(ss, r.local6, 0), 0);
    }
    // Creating the session and adding the addresses both succeed. The mismatch of families is
    // found only when session_start looks for a local and remote pair, so even the IPv4 text
    // stored as an IPv6 local address gets this far.
    EXPECT_EQ(session_start(ss), -1);
    EXPECT_NE(log_text().find("invalid"), std::string::npos);
    session_free(ss);
  }
  // Address texts: 45 characters are taken, 46 refused everywhere.
  const std::string t45(45, '1'), t46(46, '1');
  session_t *ss = make(&session_tcp_module, &s, "127.0.0.1", 9);
  // Forty-five ones are not an address, yet they are accepted: adding checks the length and not
  // the syntax. 45 is the longest text form of an IPv6 address.
  EXPECT_EQ(session_add_local_addr(ss, t45.c_str(), 1), 0);
  EXPECT_EQ(session_add_local_addr(ss, t46.c_str(), 1), -1);
  EXPECT_EQ(session_add_remote_addr(ss, t46.c_str(), 1), -1);
  EXPECT_EQ(session_add_local_addr6(ss, t46.c_str(), 1), -1);
  EXPECT_EQ(session_add_remote_addr(ss, nullptr, 1), -1);
  // Only the 45-character text is in the list. The refused ones left no entry, and neither did the
  // null local address passed to make.
  EXPECT_EQ(list_size(ss->local_addrs), 1);
  session_free(ss);
  // An overlong text makes session_new itself fail, so there is no half-built session to free.
  EXPECT_EQ(make(&session_tcp_module, &s, t46.c_str(), 9), nullptr);
  EXPECT_EQ(make(&session_tcp_module, &s, "127.0.0.1", 9, t46.c_str()), nullptr);
  // Remote family from the text.
  ss = make(&session_tcp_module, &s, "::1", 9);
  // 10 is AF_INET6 on Linux; make passes only the text, so the family was worked out from it.
  EXPECT_EQ(static_cast<session_addr_t *>(list_front(ss->remote_addrs))->family, 10u);
  session_free(ss);
  EXPECT_EQ(session_free(nullptr), -1);
  EXPECT_EQ(session_start(nullptr), -1);
  EXPECT_EQ(session_is_working(nullptr), -1);
}

// ---- list --------------------------------------------------------------------------

std::vector<int> freed;
// Only notes the value. The elements point into an array on the test's stack, so there is no
// memory to give back.
void record_free(void *e) { freed.push_back(*static_cast<int *>(e)); }

// The lambda has no captures so that it converts to a plain function pointer; the output vector
// travels through ud instead. Returning 0 keeps the walk going.
std::vector<int> contents(list_t *l) {
  std::vector<int> out;
  list_foreach(l, [](void *e, void *ud) {
    static_cast<std::vector<int> *>(ud)->push_back(*static_cast<int *>(e));
    return 0;
  }, &out);
  return out;
}

TEST(NatList, Operations) {
  int v[6] = {0, 1, 2, 3, 4, 5};
  freed.clear();
  list_t *l = list_new(record_free);
  struct step {
    const char *what;
    std::function<void()> op;
    std::vector<int> after;
    // Everything freed since the start of the test, in order, and not only by this step.
    std::vector<int> freed_after;
  } steps[] = {
      {"push back", [&] { list_push_back(l, &v[1]); list_push_back(l, &v[2]); }, {1, 2}, {}},
      {"push front", [&] { list_push_front(l, &v[0]); }, {0, 1, 2}, {}},
      {"pop back frees", [&] { EXPECT_EQ(list_pop_back(l), nullptr); }, {0, 1}, {2}},
      {"pop front frees", [&] { EXPECT_EQ(list_pop_front(l), nullptr); }, {1}, {2, 0}},
      {"remove", [&] { list_push_back(l, &v[3]); EXPECT_EQ(list_remove(l, &v[1]), 0); }, {3}, {2, 0, 1}},
      {"remove absent", [&] { EXPECT_EQ(list_remove(l, &v[5]), -1); }, {3}, {2, 0, 1}},
      {"clear frees", [&] { list_push_back(l, &v[4]); list_clear(l); }, {}, {2, 0, 1, 3, 4}},
      {"pop empty", [&] { EXPECT_EQ(list_pop_front(l), nullptr); }, {}, {2, 0, 1, 3, 4}},
  };
  // The steps share one list, so their order matters. From {0, 1, 2}, pop back frees 2, pop front
  // frees 0, removing v[1] frees 1, and the clear frees 3 and 4, which gives {2, 0, 1, 3, 4}. With
  // a free function set, pop hands the element to it and returns null.
  for (const step &s : steps) {
    SCOPED_TRACE(s.what);
    s.op();
    EXPECT_EQ(contents(l), s.after);
    EXPECT_EQ(list_size(l), (int)s.after.size());
    EXPECT_EQ(freed, s.freed_after);
  }
  // Cursor walk.
  for (int i = 0; i < 3; ++i) list_push_back(l, &v[i]);
  std::vector<int> walk;
  // list_next takes only the list, so the position is kept inside the list and two such walks
  // cannot overlap. Nested walks go through list_foreach, as in the next test.
  for (void *e = list_front(l); e; e = list_next(l)) walk.push_back(*static_cast<int *>(e));
  EXPECT_EQ(walk, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(*static_cast<int *>(list_back(l)), 2);
  EXPECT_EQ(list_next(l), nullptr);
  // Forget what the steps freed, so that the check below sees only what list_free releases, from
  // front to back.
  freed.clear();
  list_free(l);
  EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));
  // Without a free function pop gives the element.
  list_t *plain = list_new(nullptr);
  list_push_back(plain, &v[4]);
  EXPECT_EQ(list_pop_back(plain), &v[4]);
  list_free(plain);
}

TEST(NatList, NestedWalksAndRemovalDuringAWalk) {
  int v[4] = {0, 1, 2, 3};
  list_t *l = list_new(nullptr);
  for (int &x : v) list_push_back(l, &x);
  // Every pair once.
  struct ctx {
    list_t *l;
    // Value the outer walk is at, left here so that the inner callback can form a pair with it.
    int outer;
    std::vector<std::pair<int, int>> pairs;
    bool remove_outer_current;
  } c{l, -1, {}, false};
  auto outer = [](void *e, void *ud) -> int {
    auto *c = static_cast<ctx *>(ud);
    c->outer = *static_cast<int *>(e);
    list_foreach(c->l, [](void *e2, void *ud2) -> int {
      auto *c2 = static_cast<ctx *>(ud2);
      int inner = *static_cast<int *>(e2);
      // Recorded before the removal below, so the pair (1, 1) is still noted when element 1 takes
      // itself out.
      c2->pairs.push_back({c2->outer, inner});
      // The inner walk removes the outer walk's current element.
      if (c2->remove_outer_current && inner == c2->outer && c2->outer == 1) list_remove(c2->l, e2);
      return 0;
    }, c);
    return 0;
  };
  list_foreach(l, outer, &c);
  // Four outer elements times four inner ones: both orders of a pair and each element with itself
  // are counted.
  EXPECT_EQ(c.pairs.size(), 16u);
  c.pairs.clear();
  c.remove_outer_current = true;
  list_foreach(l, outer, &c);
  // Outer visits 0, 1 (removed during its own inner walk), 2, 3; no element
  // is lost or visited twice.
  std::vector<int> outers;
  // Runs of equal first values collapse into one entry, which turns the list of pairs back into
  // the sequence of outer visits.
  for (auto &p : c.pairs)
    if (outers.empty() || outers.back() != p.first) outers.push_back(p.first);
  EXPECT_EQ(outers, (std::vector<int>{0, 1, 2, 3}));
  int after_removal = 0;
  // Counts pairs in which outer 2 or 3 still met element 1. Any such pair would mean that the
  // removed element was still reachable by a later walk.
  for (auto &p : c.pairs) after_removal += (p.first >= 2 && p.second == 1);
  EXPECT_EQ(after_removal, 0);
  EXPECT_EQ(contents(l), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(list_size(l), 3);
  // Stopping early gives the callback's value.
  EXPECT_EQ(list_foreach(l, [](void *, void *) { return 7; }, nullptr), 7);
  list_free(l);
}

}  // namespace
