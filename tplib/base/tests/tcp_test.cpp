// TCP handles on loopback: listeners, accepted connections, buffered clients
// and their failure paths. The loop runs on the test thread; its clock is the
// system clock plus an offset that tests move forward for idle time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "ct_clock.h"
#include "plat.h"
#include "tp_adns.h"
#include "tp_tcp.h"
#include "tpconn.h"

namespace {

// Drives TCP handles over real loopback sockets, advancing the loop only through tp_update.
// Handles are built by connect_to and listener; their callbacks append events, states and bytes to
// a peer, and the tests compare those records with what they expect. A peer must outlive the
// handles that report to it, so tests declare peers before the listener. Tests destroy their
// client handles themselves, while a listener destroys the accepted ones. The clock offset is
// shared by all tests and only grows, so no test may assume it starts at zero.
std::atomic<uint64_t> g_offset_ms{0};
uint64_t fake_mono() { return plat_mono_ms() + g_offset_ms.load(); }

class lib_env : public ::testing::Environment {
 public:
  void SetUp() override {
    // The clock source goes in before tp_init, so the library never starts on one clock and
    // continues on another.
    ct_set_clock_source(fake_mono, nullptr);
    tp_init_params_t p{};
    p.local_name = "tcp_test";
    ASSERT_EQ(tp_init(&p), 0);
  }
};
// The initialiser is what matters: it registers the environment before main runs. GoogleTest owns
// the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new lib_env);

// Tests the predicate before each pass, so a condition that already holds costs no pass, and once
// more at the end, so success on the last pass counts. The predicate can therefore run again after
// it was true, which matters when it has side effects. The limit counts passes, not time.
template <typename P>
bool pump_until(P pred, int passes = 300) {
  for (int i = 0; i < passes && !pred(); ++i) tp_update(0);
  return pred();
}

// Used after an expected event to give an unwanted second one the chance to show up.
void pump(int passes) {
  for (int i = 0; i < passes; ++i) tp_update(0);
}

// What one handle's callbacks saw. Buffered receivers drain at most
// `drain_max` bytes per call (0: everything) into `got`, and echo them when
// `echo` is set.
struct peer {
  std::vector<int> events;
  // Entry i is the state passed along with events[i].
  std::vector<int> states;
  std::vector<uint8_t> got;
  int drain_max = 0;
  bool echo = false;
  bool refresh_on_error = false;
  std::vector<tphnd_t *> accepted;  // for a listener
  peer *accepted_peer = nullptr;    // callbacks of accepted handles

  int count(int ev) const {
    int n = 0;
    for (int e : events) n += e == ev;
    return n;
  }

  static void conn_cb(tphnd_t *h, int ev, int state, void *ud) {
    auto *p = static_cast<peer *>(ud);
    // Accepted connections share their listener's user data: route them.
    if (p->accepted_peer && h->priv == nullptr) {
      // Events of the listening handle itself have a non-null priv and stay in the listener's own
      // peer; the others move to accepted_peer after the handle is noted here for later
      // destruction.
      if (ev == TPHND_EVT_CONNECTED) p->accepted.push_back(h);
      p = p->accepted_peer;
    }
    p->events.push_back(ev);
    p->states.push_back(state);
    if (ev == TPHND_EVT_ERROR && p->refresh_on_error) {
      EXPECT_EQ(tphnd_refresh(h, 10), 0);
    }
  }

  static void recv_cb(tphnd_t *h, const void *, int, void *ud) {
    auto *p = static_cast<peer *>(ud);
    if (p->accepted_peer && h->priv == nullptr) p = p->accepted_peer;
    uint8_t *data = nullptr;
    // len goes in as the limit and comes back as the number of bytes available at data. With
    // drain_max 1000 and 5000 bytes waiting, this call takes 1000 and leaves 4000 in the handle.
    int32_t len = p->drain_max;
    if (tphnd_buff_peek_length(h, &data, &len) != 0) return;
    p->got.insert(p->got.end(), data, data + len);
    if (p->echo) {
      EXPECT_EQ(tphnd_send_msg(h, data, len), len);
    }
    // The drop comes last, because the copy and the echo above still read through data.
    tphnd_buff_drop_length(h, len);
  }
};

tp_tcp_params_t params(peer *p, const char *host, uint32_t port) {
  tp_tcp_params_t t{};
  t.remote_host = host;
  t.remote_port = port;
  t.conn_cb = peer::conn_cb;
  t.recv_cb = peer::recv_cb;
  t.user_data = p;
  return t;
}

// A listener on 127.0.0.1 with a system-chosen port; accepted handles report
// to `server`.
struct listener {
  peer self;
  peer *server;
  tphnd_t *hnd = nullptr;
  uint32_t port = 0;
  // The bind port is left at 0; tp_tcp_start_server writes the chosen port and the new handle back
  // into t, where they are picked up.
  explicit listener(peer *s, uint32_t timeout_ms = 0) : server(s) {
    self.accepted_peer = s;
    tp_tcp_params_t t = params(&self, nullptr, 0);
    t.name = "srv";
    t.bind_host = "127.0.0.1";
    t.timeout_ms = timeout_ms;
    EXPECT_EQ(tp_tcp_start_server(&t), 0);
    hnd = t.hnd;
    port = t.bind_port;
  }
  // A test that destroys an accepted handle itself must also take it out of self.accepted, or it
  // would be destroyed twice here.
  ~listener() {
    for (tphnd_t *h : self.accepted) tphnd_destroy(h);
    tphnd_destroy(hnd);
  }
};

// Returns before the connection is made; the caller pumps the loop until CONNECTED or ERROR and
// destroys the handle.
tphnd_t *connect_to(peer *p, const char *host, uint32_t port, uint32_t timeout_ms = 0) {
  tp_tcp_params_t t = params(p, host, port);
  t.name = "cli";
  t.timeout_ms = timeout_ms;
  EXPECT_EQ(tp_tcp_create(&t), 0);
  return t.hnd;
}

// A port on 127.0.0.1 where nothing listens.
uint32_t closed_port() {
  // The socket is bound to learn an unused port but never listens, so a later connect there is
  // refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The first term alone repeats every 256 bytes; the second adds one per 512. Bytes 0 and 256 are
  // both 0, but byte 512 is 1, so data that is lost or moved by a whole block shows up in the
  // comparison.
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(i * 131 + (i >> 9));
  return v;
}

TEST(TcpTest, ListenerWritesItsPortAndNamesAcceptedConnections) {
  peer server, client;
  listener l(&server);
  ASSERT_NE(l.port, 0u);
  EXPECT_STREQ(tphnd_get_name(l.hnd), "TCP_srv");
  EXPECT_EQ(tphnd_state(l.hnd), TPHND_STATE_CONNECTED);
  tphnd_t *c = connect_to(&client, "127.0.0.1", l.port);
  // Waits for both ends, since the client and the listener may learn of the connection in
  // different passes.
  ASSERT_TRUE(pump_until([&] { return client.count(TPHND_EVT_CONNECTED) == 1 && l.self.accepted.size() == 1; }));
  char ip[48];
  tphnd_addr_t local{ip, 0};
  ASSERT_EQ(tphnd_addr(c, &local, nullptr), 0);
  std::string want = "TCP_apt_l127.0.0.1:" + std::to_string(l.port) + "_r127.0.0.1:" + std::to_string(local.port);
  EXPECT_EQ(tphnd_get_name(l.self.accepted[0]), want);
  EXPECT_EQ(server.events, std::vector<int>{TPHND_EVT_CONNECTED});
  EXPECT_EQ(tphnd_state(c), TPHND_STATE_CONNECTED);
  tphnd_destroy(c);
}

TEST(TcpTest, BytesAppendedBeforeTheConnectLeaveAfterIt) {
  peer server, client;
  listener l(&server);
  tphnd_t *c = connect_to(&client, "127.0.0.1", l.port);
  std::vector<uint8_t> data = pattern(3000);
  // No loop pass has run yet, so the send below can only be buffered.
  EXPECT_EQ(tphnd_state(c), TPHND_STATE_INIT);
  EXPECT_EQ(tphnd_send_msg(c, data.data(), (int)data.size()), 3000);
  ASSERT_TRUE(pump_until([&] { return server.got.size() >= 3000; }));
  EXPECT_EQ(server.got, data);
  tphnd_destroy(c);
}

TEST(TcpTest, MegabyteEchoThroughASlowConsumerIsExact) {
  peer server, client;
  server.echo = true;
  client.drain_max = 1000;  // leaves bytes behind: the crond and pause paths run
  listener l(&server);
  tphnd_t *c = connect_to(&client, "127.0.0.1", l.port);
  std::vector<uint8_t> data = pattern(1 << 20);
  size_t sent = 0;
  ASSERT_TRUE(pump_until(
      [&] {
        // Keeps unechoed data below 256 KiB plus one 16 KiB chunk, far under the 2 MiB output
        // limit, so every send must be taken whole. The predicate does the sending, interleaved
        // with the loop passes. At 1000 bytes per receive call the echo needs at least 1049 calls,
        // hence the larger pass limit.
        while (sent < data.size() && sent - client.got.size() < 256 * 1024) {
          size_t n = std::min<size_t>(16384, data.size() - sent);
          EXPECT_EQ(tphnd_send_msg(c, data.data() + sent, (int)n), (int)n);
          sent += n;
        }
        return client.got.size() >= data.size();
      },
      20000));
  EXPECT_TRUE(client.got == data);
  EXPECT_EQ(client.count(TPHND_EVT_ERROR), 0);
  tphnd_destroy(c);
}

TEST(TcpTest, OutputBufferRefusesBeyondTwoMegabytesAndTheCoreReportsEvery255th) {
  peer client;
  tphnd_t *c = connect_to(&client, "127.0.0.1", closed_port());  // never pumped: stays INIT
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  // 32 chunks of 64 KiB are exactly 2 MiB, so the buffer is full and a single further byte must
  // fail.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(tphnd_send_msg(c, chunk.data(), (int)chunk.size()), (int)chunk.size());
  uint8_t one = 1;
  // Calls the TCP layer directly, past the handle core, so this failure does not count towards the
  // 255 checked below.
  EXPECT_EQ(tp_tcp_send_msg(c, &one, 1), -TP_ERR_SEND);
  // Sent space counts as free again: the bound is on unsent bytes.
  ASSERT_EQ(ntbuf_drop_length(c->p_outbuf, 1 << 20), 0);
  // The drop freed 1 MiB, which 16 chunks of 64 KiB fill again to the byte.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(tphnd_send_msg(c, chunk.data(), (int)chunk.size()), (int)chunk.size());
  EXPECT_EQ(tp_tcp_send_msg(c, &one, 1), -TP_ERR_SEND);
  // The handle core turns every 255th consecutive failure into 0.
  for (int i = 1; i <= 254; ++i) ASSERT_EQ(tphnd_send_msg(c, &one, 1), -TP_ERR_SEND) << i;
  EXPECT_EQ(tphnd_send_msg(c, &one, 1), 0);
  EXPECT_EQ(tphnd_send_msg(c, &one, 1), -TP_ERR_SEND);
  tphnd_destroy(c);
}

TEST(TcpTest, RefusedConnectReportsErrorWithoutConnected) {
  peer client;
  tphnd_t *c = connect_to(&client, "127.0.0.1", closed_port());
  ASSERT_TRUE(pump_until([&] { return !client.events.empty(); }));
  pump(2);
  // Comparing the whole list also fails on a stray CONNECTED or a second ERROR.
  EXPECT_EQ(client.events, std::vector<int>{TPHND_EVT_ERROR});
  EXPECT_EQ(client.states, std::vector<int>{TPHND_STATE_FAILED});
  EXPECT_EQ(tphnd_state(c), TPHND_STATE_FAILED);
  tphnd_destroy(c);
}

TEST(TcpTest, AnswersAreTriedFromTheLast) {
  struct order_case {
    const char *what;
    const char *name;
    const char *b;        // the last answer, tried first
    bool want_connected;  // else ERROR, and A never tried
  };
  const order_case cases[] = {
      {"B cannot start: A connects", "order1.test", "255.255.255.255", true},
      {"B starts and is refused: A not tried", "order2.test", "127.0.0.2", false},
  };
  for (const auto &oc : cases) {
    SCOPED_TRACE(oc.what);
    peer server, client;
    listener l(&server);
    uint32_t ips[2] = {inet_addr("127.0.0.1"), inet_addr(oc.b)};
    // Fills the resolver cache so the name needs no DNS server. Each case has its own name, so the
    // answers of one cannot serve the other.
    ASSERT_EQ(adc_push_cache(oc.name, ips, 2, 3600), 0);
    tphnd_t *c = connect_to(&client, oc.name, l.port);
    ASSERT_TRUE(pump_until([&] { return !client.events.empty(); }));
    pump(2);
    if (oc.want_connected) {
      EXPECT_EQ(client.events, std::vector<int>{TPHND_EVT_CONNECTED});
      EXPECT_EQ(l.self.accepted.size(), 1u);
    } else {
      EXPECT_EQ(client.events, std::vector<int>{TPHND_EVT_ERROR});
      EXPECT_EQ(l.self.accepted.size(), 0u);
    }
    tphnd_destroy(c);
  }
}

TEST(TcpTest, IdleTimeOutRepeats) {
  peer server, client;
  listener l(&server);
  tphnd_t *c = connect_to(&client, "127.0.0.1", l.port, 200);
  ASSERT_TRUE(pump_until([&] { return client.count(TPHND_EVT_CONNECTED) == 1; }));
  for (int i = 1; i <= 3; ++i) {
    // One step past the 200 ms limit. Each round must bring a further time-out, which shows that
    // the timer is armed again after it fires.
    g_offset_ms.fetch_add(201);
    ASSERT_TRUE(pump_until([&] { return client.count(TPHND_EVT_TIMEOUT) >= i; }));
  }
  EXPECT_EQ(client.count(TPHND_EVT_ERROR), 0);
  tphnd_destroy(c);
}

TEST(TcpTest, RefreshAfterTheServerClosedConnectsAgain) {
  peer server, client;
  client.refresh_on_error = true;
  listener l(&server);
  tphnd_t *c = connect_to(&client, "127.0.0.1", l.port);
  ASSERT_TRUE(pump_until([&] { return l.self.accepted.size() == 1 && client.count(TPHND_EVT_CONNECTED) == 1; }));
  tphnd_destroy(l.self.accepted[0]);
  // The handle is gone, so the listener must not destroy it again; emptying the list also lets the
  // final size check count only the second connection.
  l.self.accepted.clear();
  ASSERT_TRUE(pump_until([&] { return client.count(TPHND_EVT_CONNECTED) == 2; }));
  EXPECT_EQ(client.count(TPHND_EVT_ERROR), 1);
  EXPECT_EQ(l.self.accepted.size(), 1u);
  EXPECT_EQ(tphnd_state(c), TPHND_STATE_CONNECTED);
  tphnd_destroy(c);
}

TEST(TcpTest, ShutDownListenerReportsOneErrorAndGoesQuiet) {
  peer server;
  listener l(&server);
  ASSERT_EQ(shutdown(l.hnd->fd, SHUT_RDWR), 0);
  ASSERT_TRUE(pump_until([&] { return !l.self.events.empty(); }));
  pump(3);
  EXPECT_EQ(l.self.events, std::vector<int>{TPHND_EVT_ERROR});
  EXPECT_EQ(l.self.states, std::vector<int>{TPHND_STATE_CONNECTED});
  // Without read interest the poller cannot report the dead socket on every pass, which is why the
  // extra passes added no second error.
  EXPECT_EQ(l.hnd->evtype & ET_READ, 0);
}

// In a child with a loop of its own: the parent's loop shares its poller with
// the child after fork.
TEST(TcpTest, ListenerAtTheFileLimitPausesAndAcceptsLater) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The new loop takes its start time from the cached clock, so that is refreshed first.
    ct_update_curtime();
    g_ctx.ev = ev_new(0, g_cur_rel_time_ms.load());
    peer server;
    int code = 0;
    {
      listener l(&server);
      // A plain blocking socket is enough: the kernel completes the connect from the listen
      // backlog, before the loop accepts anything.
      int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons((uint16_t)l.port);
      if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(10);
      struct rlimit old;
      getrlimit(RLIMIT_NOFILE, &old);
      int top = dup(0);  // the lowest free number; the limit makes it the last
      close(top);
      // If top is 9, only descriptors 0 to 8 are allowed and all are in use, so the accept finds
      // none. The hard limit is kept, so the soft one can be raised again below.
      struct rlimit tight = {(rlim_t)top, old.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &tight) != 0) _exit(11);
      tp_update(0);
      // The accept failed with EMFILE: read interest is paused, not spinning.
      if (!l.self.accepted.empty()) code = 12;
      if (l.hnd->evtype & ET_READ) code = 13;
      if (!l.self.events.empty()) code = 14;
      // The connection still waits in the backlog, so once descriptors are available the listener
      // must resume and accept it without a new connect.
      setrlimit(RLIMIT_NOFILE, &old);
      for (int i = 0; i < 50 && l.self.accepted.empty(); ++i) tp_update(0);
      if (code == 0 && l.self.accepted.size() != 1) code = 15;
      close(c);
    }
    // Leaves without returning into GoogleTest, which would run the remaining tests in the child
    // too. The exit code tells the parent which check failed; the inner block has already
    // destroyed the listener.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TcpTest, DescriptorReusedAfterADestroyIsNotClosedLater) {
  peer server, client;
  listener l(&server);
  tphnd_t *c = connect_to(&client, "127.0.0.1", l.port);
  ASSERT_TRUE(pump_until([&] { return client.count(TPHND_EVT_CONNECTED) == 1; }));
  int old_fd = c->fd;
  ASSERT_EQ(tphnd_refresh(c, 5), 0);  // closes now, reconnects later
  ASSERT_EQ(tphnd_destroy(c), 0);
  int fds[2];
  // New descriptors take the lowest free numbers, so one end of the pipe gets the number the
  // client just gave up. A late close by the library would then hit the pipe.
  ASSERT_EQ(pipe(fds), 0);
  pump(5);
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
  // Confirms that the number really was reused; otherwise the two checks above would prove
  // nothing.
  EXPECT_TRUE(fds[0] == old_fd || fds[1] == old_fd);
  close(fds[0]);
  close(fds[1]);
}

TEST(TcpTest, UnbufferedHandlesReadAndWriteThemselves) {
  peer server, client;
  server.echo = true;
  listener l(&server);
  tp_tcp_params_t t = params(&client, "127.0.0.1", l.port);
  t.no_buffer = 1;
  ASSERT_EQ(tp_tcp_create(&t), 0);
  tphnd_t *c = t.hnd;
  char buf[16];
  EXPECT_EQ(tphnd_recv_msg(c, buf, sizeof buf), -TP_ERR_SEND);  // not connected yet
  EXPECT_EQ(tp_tcp_set_write_event(c, 1), TP_ERR_NOTREADY);     // no I/O event yet
  ASSERT_TRUE(pump_until([&] { return client.count(TPHND_EVT_CONNECTED) == 1; }));
  EXPECT_EQ(tp_tcp_set_write_event(c, 1), 0);
  ASSERT_TRUE(pump_until([&] { return client.count(TPHND_EVT_WRITABLE) >= 1; }));
  // Switched off again because a connected socket with room to send stays writable and would keep
  // reporting it.
  EXPECT_EQ(tp_tcp_set_write_event(c, 0), 0);
  EXPECT_EQ(tphnd_send_msg(c, "hello", 5), 5);
  // READABLE only announces data for an unbuffered handle; the bytes stay in the socket until the
  // test receives them.
  ASSERT_TRUE(pump_until([&] { return client.count(TPHND_EVT_READABLE) >= 1; }));
  EXPECT_EQ(tphnd_recv_msg(c, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(tphnd_recv_msg(c, buf, sizeof buf), -TP_ERR_SEND);  // nothing more now
  EXPECT_EQ(tp_tcp_set_write_event(nullptr, 1), TP_ERR_PARAM);
  tphnd_destroy(c);
}

TEST(TcpTest, MissingParametersAreRefused) {
  peer p;
  EXPECT_EQ(tp_tcp_create(nullptr), TP_ERR_PARAM);
  EXPECT_EQ(tp_tcp_start_server(nullptr), TP_ERR_PARAM);
  struct missing_case {
    const char *what;
    tp_tcp_params_t t;
  };
  tp_tcp_params_t base = params(&p, "127.0.0.1", 1);
  tp_tcp_params_t no_host = base, no_conn = base, no_recv = base;
  no_host.remote_host = nullptr;
  no_conn.conn_cb = nullptr;
  no_recv.recv_cb = nullptr;
  for (auto &c : {missing_case{"host", no_host}, missing_case{"conn_cb", no_conn},
                  missing_case{"recv_cb", no_recv}}) {
    SCOPED_TRACE(c.what);
    // The list elements are const, and tp_tcp_create takes a pointer to parameters it may write,
    // so each case works on a copy.
    tp_tcp_params_t t = c.t;
    EXPECT_EQ(tp_tcp_create(&t), TP_ERR_PARAM);
    EXPECT_EQ(t.hnd, nullptr);
  }
  tp_tcp_params_t busy = params(&p, nullptr, 0);
  // The required callbacks are set, so the refusal comes from the bind and gives TP_ERR_LISTEN
  // instead of TP_ERR_PARAM.
  busy.bind_host = "192.0.2.1";  // not an address of this namespace
  EXPECT_EQ(tp_tcp_start_server(&busy), TP_ERR_LISTEN);
}

}  // namespace
