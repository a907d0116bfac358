// The NPTU handle on the worker loop: creation errors, kind checks, the
// operation row's results before and after connecting, events, release
// inside callbacks, and that no secret reaches the log. Two handles on
// 10.200.0.1 in the test's namespace, real time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "nat_test_env.h"
#include "nptu_agent.h"
#include "tp_errors.h"
#include "tp_nptu.h"
#include "tp_zio.h"

using nat_test::log_text;

namespace {

// Runs at static initialisation, before main, so the environment is registered before any test
// starts. GoogleTest takes ownership of the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("nptu_handle"));

// Drives the worker loop until done() holds or max_ms passes. The condition is tested before each
// tp_update and once more after the deadline, so an event delivered by the last update still
// counts.
bool pump(const std::function<bool()> &done, int max_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    tp_update(0);
  }
  return done();
}

// The count includes ".", ".." and the descriptor opendir itself holds, so it is too high by a
// constant. Compare two calls; do not read one alone.
int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Passed to the callbacks as user_data, so it must outlive its handle.
struct peer {
  tphnd_t *h = nullptr;
  std::string sdp;
  int gathered = 0;
  std::vector<std::pair<int, int>> events;  // (event, state)
  std::vector<std::string> got;
  bool destroy_on_connected = false;
  bool destroy_on_readable = false;
  bool destroy_on_gather = false;
  bool read_on_readable = true;
};

void on_gather(tphnd_t *h, const char *text, void *u) {
  auto *p = static_cast<peer *>(u);
  ++p->gathered;
  p->sdp = text ? text : "";
  // The handle is taken from the argument, because make sets p->h after tp_nptu_create returns and
  // it is still null here.
  if (p->destroy_on_gather) {
    EXPECT_EQ(tphnd_destroy(h), 0);
  }
}
void on_conn(tphnd_t *h, int ev, int state, void *u) {
  auto *p = static_cast<peer *>(u);
  p->events.emplace_back(ev, state);
  if (ev == TPHND_EVT_CONNECTED && p->destroy_on_connected) {
    EXPECT_EQ(tphnd_destroy(h), 0);
    // Clearing h tells the test that the handle is gone, and the return keeps this callback from
    // touching it again.
    p->h = nullptr;
    return;
  }
  if (ev == TPHND_EVT_READABLE) {
    if (p->destroy_on_readable) {
      EXPECT_EQ(tphnd_destroy(h), 0);
      p->h = nullptr;
      return;
    }
    // Leaves the datagrams queued, so the test can read them itself and check each return value.
    if (!p->read_on_readable) return;
    char buf[2048];
    int n;
    while ((n = tphnd_recv_msg(h, buf, sizeof(buf))) > 0) p->got.emplace_back(buf, (size_t)n);
  }
}
// Must still be supplied, since creation refuses a null recv_cb; data is read in on_conn on
// READABLE instead.
void on_recv(tphnd_t *, const void *, int, void *) { ADD_FAILURE() << "recv_cb is never called"; }

tp_nptu_params_t params(peer *p, const char *name, int controlling, int timeout_ms = 60000) {
  tp_nptu_params_t prm{};
  prm.name = name;
  prm.local_ip = "10.200.0.1";
  prm.timeout_ms = timeout_ms;
  prm.controlling = controlling;
  prm.conn_cb = on_conn;
  prm.recv_cb = on_recv;
  prm.gather_cb = on_gather;
  prm.user_data = p;
  return prm;
}

// The ASSERTs leave just this helper: after a failed creation the test goes on with p->h null.
void make(peer *p, const char *name, int controlling, int timeout_ms = 60000) {
  tp_nptu_params_t prm = params(p, name, controlling, timeout_ms);
  ASSERT_EQ(tp_nptu_create(&prm), 0);
  ASSERT_NE(prm.hnd, nullptr);
  p->h = prm.hnd;
}

// Caller's text to the callee, then the callee's back; both connected.
void connect_pair(peer &a, peer &b) {
  // Both texts must already be in sdp. They are, because without a STUN server on_gather runs
  // inside tp_nptu_create, before make returns.
  ASSERT_EQ(tp_nptu_add_remote_sdp(b.h, a.sdp.c_str()), 0);
  ASSERT_EQ(tp_nptu_add_remote_sdp(a.h, b.sdp.c_str()), 0);
  // Waits for one event on each side whatever its state, so a test that needs success has to check
  // the state itself.
  ASSERT_TRUE(pump([&] { return a.events.size() >= 1 && b.events.size() >= 1; }, 5000));
}

TEST(NptuHandle, CreationErrorsInOrderAllocateNothing) {
  peer p;
  struct row { const char *what; std::function<void(tp_nptu_params_t &)> spoil; const char *line; };
  // The first two rows clear two callbacks at once. The expected line names the one that must be
  // checked first, which fixes the order gather_cb, conn_cb, recv_cb.
  std::vector<row> rows = {
      {"gather_cb", [](tp_nptu_params_t &x) { x.gather_cb = nullptr; x.conn_cb = nullptr; }, "Warn:params->gather_cb is null"},
      {"conn_cb", [](tp_nptu_params_t &x) { x.conn_cb = nullptr; x.recv_cb = nullptr; }, "Warn:params->conn_cb is null"},
      {"recv_cb", [](tp_nptu_params_t &x) { x.recv_cb = nullptr; }, "Warn:params->recv_cb is null"},
  };
  int fds = open_fds();
  EXPECT_EQ(tp_nptu_create(nullptr), TP_ERR_PARAM);
  EXPECT_NE(log_text().find("Warn:params is null"), std::string::npos);
  for (auto &r : rows) {
    tp_nptu_params_t prm = params(&p, "bad", 1);
    r.spoil(prm);
    EXPECT_EQ(tp_nptu_create(&prm), TP_ERR_PARAM) << r.what;
    EXPECT_EQ(prm.hnd, nullptr);
    EXPECT_NE(log_text().find(r.line), std::string::npos) << r.what;
  }
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(p.gathered, 0);
}

TEST(NptuHandle, GatherCallbackRunsInsideCreateAndMayDestroy) {
  peer p;
  make(&p, "early", 1);
  EXPECT_EQ(p.gathered, 1) << "no STUN server: the text is ready before create returns";
  EXPECT_NE(p.sdp.find("a=end-of-candidates\r\n"), std::string::npos);
  EXPECT_EQ(tphnd_state(p.h), TPHND_STATE_CONNECTING);
  EXPECT_EQ(tphnd_destroy(p.h), 0);

  int fds = open_fds();
  peer q;
  q.destroy_on_gather = true;
  tp_nptu_params_t prm = params(&q, "gone", 1);
  EXPECT_EQ(tp_nptu_create(&prm), 0);
  // Destroying inside the callback still counts as a successful creation, so a zero return does
  // not promise a handle; hnd has to be tested as well.
  EXPECT_EQ(prm.hnd, nullptr);
  EXPECT_EQ(q.gathered, 1);
  EXPECT_EQ(open_fds(), fds) << "both sockets closed";
}

TEST(NptuHandle, KindsAndTexts) {
  tp_zio_params_t zp{};
  zp.name = "notnptu";
  zp.timeout_ms = -1;
  zp.timer_cb = [](tphnd_t *, void *) {};
  // A valid handle of another kind, so the refusals below come from its type and not from a null
  // pointer.
  ASSERT_EQ(tp_zio_create(&zp), 0);
  peer p;
  make(&p, "kinds", 1);
  const char *text = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n";
  EXPECT_EQ(tp_nptu_add_remote_sdp(zp.hnd, text), TP_ERR_PARAM);
  EXPECT_NE(log_text().find("invalid session type:5"), std::string::npos);
  EXPECT_EQ(tp_nptu_add_remote_sdp(nullptr, text), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptu_add_remote_sdp(p.h, nullptr), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptu_punch_check_byipv6(zp.hnd), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptu_punch_check_byipv6(nullptr), TP_ERR_PARAM);
  EXPECT_EQ(tp_nptu_add_remote_sdp(p.h, "a=ice-ufrag:abcd\r\n"), TP_ERR_SDP);
  // A 68-character ufrag with the same password as the valid text above: the ufrag's length alone
  // causes the refusal.
  EXPECT_EQ(tp_nptu_add_remote_sdp(p.h, (std::string("a=ice-ufrag:") + std::string(68, 'u') +
                                         "\r\na=ice-pwd:0123456789abcdefghijkl\r\n").c_str()),
            TP_ERR_SDP);
  EXPECT_EQ(tp_nptu_punch_check_byipv6(p.h), TP_ERR_NOMEM) << "no selected pair";
  EXPECT_EQ(tphnd_destroy(zp.hnd), 0);
  EXPECT_EQ(tphnd_destroy(p.h), 0);
}

TEST(NptuHandle, RowBeforeAndAfterConnecting) {
  peer a, b;
  make(&a, "row_a", 1);
  make(&b, "row_b", 0);
  char buf[2048];
  iovec one{buf, sizeof(buf)};
  char x[3] = "xy";
  // Both entries start at x, so they carry "xy" and "x", 2 + 1 = 3 bytes.
  iovec out[2] = {{x, 2}, {x, 1}};
  // The send and receive calls return byte counts, so they report errors negated; tphnd_refresh
  // returns its code as it is.
  EXPECT_EQ(tphnd_send_msg(a.h, "x", 1), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_recv_msg(a.h, buf, sizeof(buf)), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_send_msgv(a.h, out, 2, 0), -TP_ERR_SEND);
  EXPECT_NE(log_text().find("conn not ready"), std::string::npos);
  EXPECT_EQ(tphnd_recv_msgv(a.h, &one, 1), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_refresh(a.h, 10), TP_ERR_NOFUNC);

  // Has to be set before connecting; otherwise on_conn would drain the datagrams before the test
  // reads them.
  a.read_on_readable = false;
  connect_pair(a, b);
  ASSERT_EQ(a.events, (std::vector<std::pair<int, int>>{{TPHND_EVT_CONNECTED, TPHND_STATE_CONNECTED}}));
  ASSERT_EQ(b.events, (std::vector<std::pair<int, int>>{{TPHND_EVT_CONNECTED, TPHND_STATE_CONNECTED}}));
  EXPECT_EQ(tp_nptu_punch_check_byipv6(a.h), TP_ERR_NOMEM) << "an IPv4 pair";

  EXPECT_EQ(tphnd_recv_msg(a.h, buf, sizeof(buf)), -TP_ERR_SEND) << "nothing to read";
  // Once connected, the two calls differ on an empty queue: the vector form gives plain -1,
  // whereas before connecting it gave -TP_ERR_SEND like the single form.
  EXPECT_EQ(tphnd_recv_msgv(a.h, &one, 1), -1);
  EXPECT_EQ(tphnd_send_msg(b.h, "hello", 5), 5);
  EXPECT_EQ(tphnd_send_msgv(b.h, out, 2, 0), 3);
  ASSERT_TRUE(pump([&] { return a.events.size() >= 2; }, 2000));
  EXPECT_EQ(a.events[1].first, TPHND_EVT_READABLE);
  EXPECT_EQ(tphnd_recv_msg(a.h, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  char b1[8], b2[8], b3[8];
  iovec three[3] = {{b1, 8}, {b2, 8}, {b3, 8}};
  // The result counts bytes, not datagrams: "xy" lands in b1 and "x" in b2, so 2 + 1 = 3, and b3
  // stays unused.
  EXPECT_EQ(tphnd_recv_msgv(a.h, three, 3), 3) << "one datagram per buffer";
  EXPECT_EQ(std::string(b1, 2) + std::string(b2, 1), "xyx");
  EXPECT_EQ(tphnd_recv_msgv(a.h, three, 3), -1);

  // Write interest on the selected pair's socket gives WRITABLE.
  const size_t before = a.events.size();
  EXPECT_EQ(tphnd_writevt_follow(a.h), 0);
  ASSERT_TRUE(pump([&] { return a.events.size() > before; }, 2000));
  EXPECT_EQ(a.events.back().first, TPHND_EVT_WRITABLE);
  EXPECT_EQ(tphnd_writevt_unfollow(a.h, 0), 0);
  EXPECT_EQ(tphnd_destroy(a.h), 0);
  EXPECT_EQ(tphnd_destroy(b.h), 0);
}

TEST(NptuHandle, DestroyInsideConnectedAndReadable) {
  for (bool on_readable : {false, true}) {
    int fds = open_fds();
    peer a, b;
    make(&a, "dst_a", 1);
    make(&b, "dst_b", 0);
    // One of the two flags is set in each round, so a is destroyed once, at a known event.
    a.destroy_on_connected = !on_readable;
    a.destroy_on_readable = on_readable;
    connect_pair(a, b);
    if (on_readable) {
      ASSERT_NE(a.h, nullptr);
      EXPECT_EQ(tphnd_send_msg(b.h, "bye", 3), 3);
      ASSERT_TRUE(pump([&] { return a.h == nullptr; }, 2000));
    }
    EXPECT_EQ(a.h, nullptr);
    EXPECT_EQ(tphnd_destroy(b.h), 0);
    // The condition never holds, so this just runs the loop for 50 ms before the descriptors are
    // counted.
    pump([] { return false; }, 50);
    EXPECT_EQ(open_fds(), fds) << "every socket closed";
  }
}

TEST(NptuHandle, FailureIsAnnouncedOnceAndSilenceTimesOut) {
  peer a;
  make(&a, "lonely", 1, 1500);
  // A peer that never answers.
  std::string text = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
                     "a=candidate:1 1 UDP 0 10.200.0.1 9 typ host\r\na=end-of-candidates\r\n";
  ASSERT_EQ(tp_nptu_add_remote_sdp(a.h, text.c_str()), 0);
  ASSERT_TRUE(pump([&] { return !a.events.empty(); }, 3000));
  // Failure arrives as a CONNECTED event whose state is FAILED; the event code alone does not mean
  // success.
  EXPECT_EQ(a.events[0], std::make_pair((int)TPHND_EVT_CONNECTED, (int)TPHND_STATE_FAILED));
  ASSERT_TRUE(pump([&] { return a.events.size() >= 2; }, 3000));
  EXPECT_EQ(a.events[1].first, TPHND_EVT_TIMEOUT);
  // A repeated announcement within these 400 ms would show up as a third event.
  pump([] { return false; }, 400);
  EXPECT_EQ(a.events.size(), 2u) << "CONNECTED exactly once";
  EXPECT_NE(log_text().find("et4.timeout"), std::string::npos);
  EXPECT_EQ(tphnd_destroy(a.h), 0);
}

TEST(NptuHandle, NoSecretInTheLog) {
  peer a, b;
  make(&a, "sec_a", 1);
  make(&b, "sec_b", 0);
  connect_pair(a, b);
  const std::string log = log_text();
  for (peer *p : {&a, &b}) {
    // priv points to a slot that holds the agent pointer, hence the double indirection. The
    // password is read from the live agent, so this has to come before the destroys.
    nptu_agent_t *ag = *static_cast<nptu_agent_t **>(p->h->priv);
    EXPECT_EQ(log.find(ag->local.pwd), std::string::npos);
    EXPECT_EQ(log.find(p->sdp), std::string::npos);
    EXPECT_EQ(log.find("a=ice-pwd"), std::string::npos);
  }
  EXPECT_EQ(tphnd_destroy(a.h), 0);
  EXPECT_EQ(tphnd_destroy(b.h), 0);
}

}  // namespace
