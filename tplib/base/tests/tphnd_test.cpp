// Transport handles: naming, the guard, the operation table, the generic
// operations with their failure rule, buffers, readiness pauses and the
// library's start. The library is started once in this process (lazily); the
// start itself is tested in a child process.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ct_clock.h"
#include "plat.h"
#include "sock.h"
#include "support/fake_dns.h"
#include "support/run_in_child.h"
#include "tp_adns.h"
#include "tp_log.h"
#include "tp_nat_ops.h"
#include "tp_pipe.h"
#include "tp_settings.h"
#include "tp_zio.h"
#include "tpconn.h"
#include "tphnd.h"

namespace {

// Exercises handles on a clock that stands still until a test moves it. g_mono feeds both clock
// functions, and advance() adds to it and runs one loop pass, so a pause of 30 ms is tested by
// arithmetic instead of waiting. The tests that share the process call lib() first and also share
// the wait cap, the log file and the scripted operation row, so a case that changes one of these
// puts it back. The edge cases run from one table, and the two that call tp_init themselves are
// sent to a child process.
std::atomic<uint64_t> g_mono{20'000'000};
uint64_t fake_mono() { return g_mono.load(); }
// Wall time is the monotonic value plus a fixed offset, so the two move together: 20,000,000 gives
// 1,800,020,000,000.
uint64_t fake_wall() { return 1'800'000'000'000ULL + g_mono.load(); }
// The longest time in milliseconds that a loop pass may block. At 0 a pass returns at once, which
// suits tests where fake time would not move during a wait.
std::atomic<int> g_wait_cap{0};
// Returns the smaller of the wait asked for and the cap: with a cap of 5, a wait of 300 becomes 5
// and a wait of 2 stays 2.
int wait_hook(evp_t *, int ms) { return ms < g_wait_cap.load() ? ms : g_wait_cap.load(); }

std::string g_log_path;

// mkstemp writes the final name over the trailing XXXXXX inside the string, so the pattern must
// end with them. The file is created here and exists when the name is returned.
std::string make_temp(const char *pattern) {
  std::string p = pattern;
  int fd = mkstemp(p.data());
  if (fd >= 0) close(fd);
  return p;
}

// Reads the whole file anew on each call, so lines written since the last call are included. A
// file that cannot be opened gives an empty string.
std::string read_log() {
  std::ifstream f(g_log_path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Both callers install the clock before tp_init, so the library starts on fake time and sees no
// jump from the system clock.
void use_fake_clock() {
  ct_set_clock_source(fake_mono, fake_wall);
  evp_set_wait_hook(wait_hook);
}

// Starts the library in this process once, with the log in a file.
void lib() {
  static std::once_flag once;
  // A failed assertion only leaves the lambda, so a failed start still counts as done and is not
  // tried again by the next test.
  std::call_once(once, [] {
    use_fake_clock();
    g_log_path = make_temp("/tmp/tphnd_test_log_XXXXXX");
    // Registered after g_log_path was constructed, so at exit it runs before that string is
    // destroyed.
    atexit([] { unlink(g_log_path.c_str()); });
    tp_set_logger(LOGLEV_TRACE, 0, 0, g_log_path.c_str());
    tp_init_params_t p{"tphnd_test", nullptr, 0, nullptr};
    ASSERT_EQ(0, tp_init(&p));
  });
}

// The library's own time value, not g_mono. A change to g_mono shows here after a pass, which is
// why advance() runs one.
uint64_t now_ms() { return g_cur_rel_time_ms.load(); }

// The clock moves before the pass, so a timer that falls due by this step can fire within it.
void advance(uint64_t ms) {
  g_mono += ms;
  tp_update(0);
}

// A handle with just a name, a kind and user data: no hosts, no callbacks and no descriptor. The
// caller must release it.
tphnd_t *raw_handle(const char *name, uint32_t kind, void *user_data = nullptr) {
  return tpconn_info_new(name, kind, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, user_data, nullptr);
}

// ---- a NAT-traversal row of scripted results ------------------------------------

int g_script_ret = 0;
// The four scripted operations ignore their buffers and return g_script_ret, so a test sees what
// the generic layer makes of a given result.
int fake_send(tphnd_t *, const void *, int) { return g_script_ret; }
int fake_recv(tphnd_t *, void *, int) { return g_script_ret; }
int fake_sendv(tphnd_t *, const struct iovec *, int) { return g_script_ret; }
int fake_recvv(tphnd_t *, struct iovec *, int) { return g_script_ret; }
int g_fake_destroyed = 0;
// The destroy entry of a row has to release the handle itself; the counter proves that
// tphnd_destroy came through here.
int fake_destroy(tphnd_t *h) {
  ++g_fake_destroyed;
  tpconn_info_delete(h);
  return 0;
}
const tphnd_funcs_t k_fake_row{fake_send, fake_recv, fake_sendv, fake_recvv, nullptr, fake_destroy};

// ---- the edge cases of handles, as one table --------------------------------------

struct EdgeCase {
  const char *name;
  std::function<void()> run;
};

// A name becomes the kind, an underscore and the given text. Without a name a running number takes
// its place, and a kind that is NIL or out of range gives no handle at all.
void case_naming() {
  lib();
  tphnd_t *sip = tpconn_info_new("sip", TPCONN_TYPE_TCP, "", 5060, "0.0.0.0", 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
  ASSERT_NE(nullptr, sip);
  EXPECT_STREQ("TCP_sip", tphnd_get_name(sip));
  EXPECT_EQ(nullptr, sip->remote_host);  // "" is no host
  EXPECT_STREQ("0.0.0.0", sip->bind_host);
  EXPECT_EQ(-1, sip->fd);
  // A new handle that no handler is using has a guard value of 1.
  EXPECT_EQ(1, tpconn_guard_value(sip));
  tpconn_info_delete(sip);

  tphnd_t *a = raw_handle(nullptr, TPCONN_TYPE_ZIO);
  tphnd_t *b = raw_handle(nullptr, TPCONN_TYPE_ZIO);
  ASSERT_TRUE(a && b);
  int n = -1;
  // The number is read back instead of assumed, since handles made earlier in the process may have
  // used some. The next unnamed handle must have n + 1.
  ASSERT_EQ(1, sscanf(a->name, "ZIO_%d", &n));
  EXPECT_EQ("ZIO_" + std::to_string(n + 1), std::string(b->name));
  tpconn_info_delete(a);
  tpconn_info_delete(b);

  EXPECT_EQ(nullptr, raw_handle("nil", TPCONN_TYPE_NIL));
  EXPECT_EQ(nullptr, raw_handle("big", 200));
}

// Each field starts with a value that the checks reject, so a result the callback never stored
// cannot pass as a correct one.
struct SelfDestroy {
  int calls = 0;
  int destroy_ret = -1, send_after = 0, state_after = -1, refresh_after = 0;
  const char *name_after = "unset";
  void *user_after = &calls;
  int32_t guard_inside = 0;
};

void case_destroy_in_recv_cb() {
  lib();
  // Lets a pass block for up to 5 ms so that the datagram can arrive. The 200 passes below
  // therefore wait about one second at most.
  g_wait_cap = 5;
  SelfDestroy sd;
  auto cb = [](tphnd_t *h, const void *, int, void *u) {
    auto *s = static_cast<SelfDestroy *>(u);
    ++s->calls;
    // The handle is destroyed first and then used on purpose. This works only because the handler
    // around the callback holds a guard that keeps the memory; outside a handler h could not be
    // touched any more.
    s->destroy_ret = tphnd_destroy(h);
    s->guard_inside = tpconn_guard_value(h);
    s->send_after = tphnd_send_msg(h, "x", 1);
    s->state_after = tphnd_state(h);
    s->refresh_after = tphnd_refresh(h, 10);
    s->name_after = tphnd_get_name(h);
    s->user_after = tphnd_get_userdata(h);
  };
  tp_pipe_params_t p{"selfdestroy", cb, &sd, nullptr};
  ASSERT_EQ(0, tp_pipe_create(&p));
  // Both messages are sent before any pass runs, so the second is already waiting when the first
  // one's callback destroys the pipe.
  ASSERT_EQ(2, tphnd_send_msg(p.hnd, "hi", 2));
  ASSERT_EQ(2, tphnd_send_msg(p.hnd, "hi", 2));  // never delivered: the pipe is gone
  for (int i = 0; i < 200 && sd.calls == 0; ++i) tp_update(0);
  // Further passes give the second message a chance to be delivered wrongly; the call count must
  // stay at 1.
  for (int i = 0; i < 20; ++i) tp_update(0);
  // The cap is shared, and the tests on fake time expect passes that do not block.
  g_wait_cap = 0;
  EXPECT_EQ(1, sd.calls);
  EXPECT_EQ(0, sd.destroy_ret);
  EXPECT_GT(sd.guard_inside, 0);  // the handler still holds it
  EXPECT_EQ(-TP_ERR_PARAM, sd.send_after);
  EXPECT_EQ(0, sd.state_after);
  EXPECT_EQ(TP_ERR_PARAM, sd.refresh_after);
  EXPECT_EQ(nullptr, sd.name_after);
  EXPECT_EQ(nullptr, sd.user_after);
}

void case_missing_operations() {
  lib();
  tp_pipe_params_t pp{"noops", [](tphnd_t *, const void *, int, void *) {}, nullptr, nullptr};
  ASSERT_EQ(0, tp_pipe_create(&pp));
  tp_zio_params_t zp{"noops", 1000, [](tphnd_t *, void *) {}, nullptr, nullptr};
  ASSERT_EQ(0, tp_zio_create(&zp));
  char buf[8];
  struct iovec iov{buf, sizeof buf};
  // The sign depends on the operation: refresh returns the error code as it is, while the send and
  // receive calls return it negated, because their positive results are byte counts.
  EXPECT_EQ(TP_ERR_NOFUNC, tphnd_refresh(pp.hnd, 10));
  EXPECT_EQ(-TP_ERR_NOFUNC, tphnd_recv_msg(pp.hnd, buf, sizeof buf));
  EXPECT_EQ(-TP_ERR_NOFUNC, tphnd_send_msgv(pp.hnd, &iov, 1, 0));
  EXPECT_EQ(-TP_ERR_NOFUNC, tphnd_send_msg(zp.hnd, "x", 1));
  EXPECT_EQ(-TP_ERR_NOFUNC, tphnd_recv_msgv(zp.hnd, &iov, 1));
  EXPECT_EQ(0, tphnd_destroy(pp.hnd));
  EXPECT_EQ(0, tphnd_destroy(zp.hnd));
}

// A lasting failure is returned as it is 254 times, then as 0 on the 255th
// consecutive failure, and again on the 511th; one success starts the count
// again. Callers (the reliable transport, the session core) must read a 0
// there as "nothing moved or closed", whatever the kind's error was.
void case_failure_rule() {
  lib();
  // The row is emptied first so that the missing operation can be seen. The handle is created
  // before the real row is registered and still uses it afterwards, so a registration also reaches
  // existing handles.
  ASSERT_EQ(0, tphnd_funcs_register(TPCONN_TYPE_NPTU, nullptr));
  tphnd_t *h = raw_handle("rule", TPCONN_TYPE_NPTU);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(-TP_ERR_NOFUNC, tphnd_send_msg(h, "x", 1));  // no row registered yet
  ASSERT_EQ(0, tphnd_funcs_register(TPCONN_TYPE_NPTU, &k_fake_row));

  char buf[4];
  struct iovec iov{buf, sizeof buf};
  // The plain and vector forms share their counters: send and sendv use send_fcnt, recv and recvv
  // use recv_fcnt. Each round must therefore end with a success, or the next one would not start
  // from 0.
  const struct {
    const char *op;
    std::function<int()> call;
    uint32_t *fcnt;
    uint64_t *total;
  } ops[] = {
      {"send", [&] { return tphnd_send_msg(h, buf, 4); }, &h->send_fcnt, &h->tot_sent},
      {"recv", [&] { return tphnd_recv_msg(h, buf, 4); }, &h->recv_fcnt, &h->tot_recv},
      {"sendv", [&] { return tphnd_send_msgv(h, &iov, 1, 4); }, &h->send_fcnt, &h->tot_sent},
      {"recvv", [&] { return tphnd_recv_msgv(h, &iov, 1); }, &h->recv_fcnt, &h->tot_recv},
  };
  for (const auto &op : ops) {
    g_script_ret = 3;
    uint64_t before = *op.total;
    EXPECT_EQ(3, op.call()) << op.op;
    EXPECT_EQ(before + 3, *op.total) << op.op;
    g_script_ret = -2020;
    // 600 failures pass both special positions and show that there is no third one up to there.
    // The counter itself goes on rising through the zeros.
    for (uint32_t i = 1; i <= 600; ++i) {
      int want = (i == 255 || i == 511) ? 0 : -2020;
      ASSERT_EQ(want, op.call()) << op.op << " failure " << i;
      ASSERT_EQ(i, *op.fcnt) << op.op;
    }
    g_script_ret = 3;
    EXPECT_EQ(3, op.call()) << op.op;
    EXPECT_EQ(0u, *op.fcnt) << op.op;
    g_script_ret = -2020;
    // 254 failures come back unchanged, so the call after the loop is the 255th since the success.
    for (int i = 1; i < 255; ++i) ASSERT_EQ(-2020, op.call()) << op.op;
    EXPECT_EQ(0, op.call()) << op.op << ": the 255th again after a success";
    // This is failure 256, where the rule changes nothing, so the 0 is the row's own result. It
    // adds to the count and does not restart it.
    g_script_ret = 0;  // "nothing moved" is a failure too, reported as 0
    EXPECT_EQ(0, op.call()) << op.op;
    EXPECT_EQ(256u, *op.fcnt) << op.op;
    g_script_ret = 3;
    op.call();
  }
  // The clock does not move in this case, so the time stamped by the last send still equals the
  // current time.
  EXPECT_EQ(now_ms(), h->last_send_ms);
  int destroyed = g_fake_destroyed;
  EXPECT_EQ(0, tphnd_destroy(h));  // through the registered row
  EXPECT_EQ(destroyed + 1, g_fake_destroyed);
  // Rows are process-wide, so the fake one is taken out again.
  ASSERT_EQ(0, tphnd_funcs_register(TPCONN_TYPE_NPTU, nullptr));
}

// No buffer and an empty buffer are different errors. With data, a length of 0 or less asks for
// everything and a larger one is cut to what is there: with 100 bytes held, 40 gives 40, while -1
// and 300 both give 100.
void case_peek_table() {
  lib();
  tphnd_t *h = raw_handle("peek", TPCONN_TYPE_NATYPE);
  uint8_t *p = nullptr;
  int32_t len = 0;
  EXPECT_EQ(TP_ERR_NOBUF, tphnd_buff_peek_length(h, &p, &len));
  EXPECT_EQ(TP_ERR_NOBUF, tphnd_buff_drop_length(h, 1));
  h->p_inbuf = ntbuf_new(256);
  EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_peek_length(h, &p, &len));
  EXPECT_EQ(0, len);

  uint8_t data[100];
  // Each byte holds its own index, so after 40 bytes are dropped the first one left must read 40.
  for (int i = 0; i < 100; ++i) data[i] = (uint8_t)i;
  ASSERT_EQ(0, ntbuf_write_length(h->p_inbuf, data, 100));
  const struct {
    int32_t asked, ret, len;
  } rows[] = {{0, 0, 100}, {40, 0, 40}, {-1, 0, 100}, {100, 0, 100}, {300, 0, 100}};
  for (const auto &r : rows) {
    len = r.asked;
    p = nullptr;
    EXPECT_EQ(r.ret, tphnd_buff_peek_length(h, &p, &len)) << r.asked;
    EXPECT_EQ(r.len, len) << r.asked;
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, memcmp(p, data, (size_t)len)) << r.asked;
  }
  EXPECT_EQ(0, tphnd_buff_drop_length(h, 40));
  len = 0;
  ASSERT_EQ(0, tphnd_buff_peek_length(h, &p, &len));
  EXPECT_EQ(60, len);
  EXPECT_EQ(40, p[0]);
  EXPECT_EQ(0, tphnd_buff_drop_length(h, 0));  // all
  EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_drop_length(h, 1));
  // A failed peek also sets the length to 0, so 10 must not survive.
  len = 10;
  EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_peek_length(h, &p, &len));
  EXPECT_EQ(0, len);
  EXPECT_EQ(0, tphnd_destroy(h));
}

// A readable descriptor that stays readable (level-triggered) on a handle.
struct Watched {
  tphnd_t *h = nullptr;
  int fds[2] = {-1, -1};
  int reads = 0, writes = 0;
};

// The event's argument is the handle, and the handle's user data leads to the counters. The byte
// is never read, so the descriptor stays ready and is reported again in later passes.
void on_watched(et_t *, int, void *u, uint32_t ev) {
  auto *w = static_cast<Watched *>(static_cast<tphnd_t *>(u)->user_data);
  if (ev & ET_READ) ++w->reads;
  if (ev & ET_WRITE) ++w->writes;
}

// One byte keeps the read end readable, and a nearly empty pipe keeps the write end writable, so
// either end can be the watched one.
void watch(Watched &w, bool want_write) {
  ASSERT_EQ(0, pipe2(w.fds, O_NONBLOCK | O_CLOEXEC));
  ASSERT_EQ(1, write(w.fds[1], "r", 1));
  w.h = raw_handle("watched", TPCONN_TYPE_NATYPE, &w);
  ASSERT_EQ(0, tpconn_info_start_ioevent(w.h, want_write ? w.fds[1] : w.fds[0], on_watched));
  if (want_write) {
    // Watching starts with read interest and no write interest, so the write side has to turn one
    // on and the other off.
    ASSERT_EQ(0, tpconn_writevt_follow(w.h));
    ASSERT_EQ(0, tpconn_readevt_unfollow(w.h, 0));
  }
}

// The other end is worked out before the destroy, because the handle's fd cannot be read after it.
void unwatch(Watched &w) {
  // The handle closes the descriptor it watches; the other end is ours.
  int other = w.h->fd == w.fds[0] ? w.fds[1] : w.fds[0];
  EXPECT_EQ(0, tphnd_destroy(w.h));
  close(other);
}

void case_unfollow_pause() {
  lib();
  g_wait_cap = 0;
  // The same three situations run for both directions; the lambdas below pick the matching calls
  // and counter.
  for (bool write_side : {false, true}) {
    SCOPED_TRACE(write_side ? "write" : "read");
    auto count = [&](Watched &w) { return write_side ? w.writes : w.reads; };
    auto unfollow = [&](Watched &w, int ms) {
      return write_side ? tphnd_writevt_unfollow(w.h, ms) : tphnd_readevt_unfollow(w.h, ms);
    };
    auto follow = [&](Watched &w) { return write_side ? tphnd_writevt_follow(w.h) : tphnd_readevt_follow(w.h); };

    // Unfollowed for 30 ms: nothing, then the interest comes back by itself.
    Watched w;
    watch(w, write_side);
    // Shows that events do arrive, so the silence that follows is due to the unfollow.
    tp_update(0);
    ASSERT_GT(count(w), 0);
    ASSERT_EQ(0, unfollow(w, 30));
    int before = count(w);
    advance(10);
    advance(10);
    EXPECT_EQ(before, count(w));
    // The third step reaches 30 ms. The pause has to end and the event be reported within this
    // single pass.
    advance(10);
    EXPECT_GT(count(w), before);
    EXPECT_TRUE(w.h->evtype & (write_side ? ET_WRITE : ET_READ));
    unwatch(w);

    // Followed again within the 30 ms: back at once, and the pause never fires.
    Watched w2;
    watch(w2, write_side);
    ASSERT_EQ(0, unfollow(w2, 30));
    advance(10);
    before = count(w2);
    ASSERT_EQ(0, follow(w2));
    // Just 11 of the 30 ms have passed, so an event now comes from the follow and not from the
    // pause running out.
    advance(1);
    EXPECT_GT(count(w2), before);
    et_t *pause = write_side ? w2.h->p_wpause_et : w2.h->p_rpause_et;
    ASSERT_NE(nullptr, pause);
    EXPECT_EQ(0, pause->active);
    unwatch(w2);

    // Unfollowed without a pause: off until followed, and a pending pause is
    // cancelled.
    Watched w3;
    watch(w3, write_side);
    ASSERT_EQ(0, unfollow(w3, 30));
    // A pause of 0 means no automatic return, and it replaces the 30 ms pause still pending. The
    // 500 ms that follow would have been ample for that one to fire.
    ASSERT_EQ(0, unfollow(w3, 0));
    before = count(w3);
    for (int i = 0; i < 10; ++i) advance(50);
    EXPECT_EQ(before, count(w3));
    unwatch(w3);
  }
  // No descriptor was ever attached to this handle, so there is no interest to change.
  tphnd_t *bare = raw_handle("bare", TPCONN_TYPE_NATYPE);
  EXPECT_EQ(TP_ERR_NOTREADY, tphnd_readevt_follow(bare));
  EXPECT_EQ(TP_ERR_NOTREADY, tphnd_writevt_unfollow(bare, 10));
  EXPECT_EQ(0, tphnd_destroy(bare));
}

// Returns the settings as text in a fixed order, so one comparison covers them together. A missing
// value shows as "-" or -1 and cannot be mistaken for a stored one.
std::vector<std::string> settings_snapshot() {
  return {tp_settings_get("__local_name__", "-"), tp_settings_get("__local_passwd__", "-"),
          tp_settings_get("__stun_srv_host__", "-"),
          std::to_string(tp_settings_get_int32("__stun_srv_port__", -1)),
          tp_settings_get("__stun_srv_ip__", "-"), tp_settings_get("__ca_pem__", "-")};
}

// The library's start, in a fresh process: argument checks, what is stored,
// the literal STUN server, the NAT row registered before the start, and a
// second start that only replaces settings.
void case_second_tp_init() {
  use_fake_clock();
  g_log_path = make_temp("/tmp/tphnd_test_init_XXXXXX");
  tp_set_logger(LOGLEV_TRACE, 0, 0, g_log_path.c_str());
  // Registered before the start, and the check on this row after tp_init shows that the start does
  // not overwrite it. The TCP row is not open to registration.
  ASSERT_EQ(0, tphnd_funcs_register(TPCONN_TYPE_TURN, &k_fake_row));
  EXPECT_EQ(TP_ERR_PARAM, tphnd_funcs_register(TPCONN_TYPE_TCP, &k_fake_row));

  EXPECT_EQ(TP_ERR_PARAM, tp_init(nullptr));
  // The server is valid here and just the name is missing, so the name alone causes the refusal.
  // Neither failed start may leave a loop behind.
  tp_init_params_t none{nullptr, "1.2.3.4", 1, nullptr};
  EXPECT_EQ(TP_ERR_PARAM, tp_init(&none));
  EXPECT_EQ(nullptr, g_ctx.ev);

  tp_init_params_t first{"peer-1", "1.2.3.4", 3478, "-----BEGIN CERTIFICATE-----"};
  ASSERT_EQ(0, tp_init(&first));
  ev_t *loop = g_ctx.ev;
  ASSERT_NE(nullptr, loop);
  // The local name is also stored as the password. The server was given as a literal address, so
  // its IP setting is filled at once without a resolver.
  EXPECT_EQ((std::vector<std::string>{"peer-1", "peer-1", "1.2.3.4", "3478", "1.2.3.4",
                                      "-----BEGIN CERTIFICATE-----"}),
            settings_snapshot());
  EXPECT_EQ(fake_send, tphnd_funcs[TPCONN_TYPE_TURN].send_msg);
  EXPECT_EQ(nullptr, tphnd_funcs[TPCONN_TYPE_NPTU].send_msg);
  EXPECT_EQ(tp_pipe_notify, tphnd_funcs[TPCONN_TYPE_PIPE].send_msg);
  EXPECT_EQ(tp_zio_restart, tphnd_funcs[TPCONN_TYPE_ZIO].refresh);
  // Registered after the start: applies at once.
  ASSERT_EQ(0, tphnd_funcs_register(TPCONN_TYPE_NPTT, &k_fake_row));
  EXPECT_EQ(fake_recv, tphnd_funcs[TPCONN_TYPE_NPTT].recv_msg);

  tp_init_params_t second{"peer-2", "5.6.7.8", 9, nullptr};
  ASSERT_EQ(0, tp_init(&second));
  EXPECT_EQ(loop, g_ctx.ev);
  // Name, password, host and port are replaced. The IP keeps the first server's value, and a null
  // CA leaves the stored text in place.
  EXPECT_EQ((std::vector<std::string>{"peer-2", "peer-2", "5.6.7.8", "9", "1.2.3.4",
                                      "-----BEGIN CERTIFICATE-----"}),
            settings_snapshot());

  tp_uninit();
  EXPECT_EQ(nullptr, g_ctx.ev);
  // The logger lets go of the file before it is read and removed.
  tp_reset_logger();
  std::string log = read_log();
  unlink(g_log_path.c_str());
  for (const char *line : {"tp_init:", " Warn:params is null\n", " Warn:params->local_name is null\n",
                           " Warn:params->ca_pem is stored but not used\n",
                           " init done, version=2.0.1-00000000, local_name=peer-1\n"})
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  // The CA text and the STUN port are settings, never log text.
  EXPECT_EQ(std::string::npos, log.find("BEGIN CERTIFICATE"));
}

// A STUN server given by name is stored as a name at once; its address
// follows when the resolver answers.
void case_stun_name_resolved() {
  // System clocks here: the passes below must really wait for the answer.
  fake_dns::server dns;
  fake_dns::answer a;
  a.a = {"10.20.30.40"};
  dns.set("stun.tolvan.test", a);
  // The resolver has to be pointed at the fake server before tp_init, which starts the lookup.
  ASSERT_EQ(0, tp_adns_set_servers(dns.spec().c_str()));

  tp_init_params_t p{"peer-1", "stun.tolvan.test", 3479, nullptr};
  ASSERT_EQ(0, tp_init(&p));
  EXPECT_STREQ("stun.tolvan.test", tp_settings_get("__stun_srv_host__", "-"));
  EXPECT_EQ(3479, tp_settings_get_int32("__stun_srv_port__", -1));
  // No pass has run yet, so the answer cannot have been handled and the address must still be
  // unset.
  EXPECT_STREQ("-", tp_settings_get("__stun_srv_ip__", "-"));

  // Bounded by passes, not by time: each pass waits at most 300 ms for I/O.
  for (int i = 0; i < 100 && !tp_settings_get("__stun_srv_ip__", nullptr); ++i) tp_update(0);
  EXPECT_STREQ("10.20.30.40", tp_settings_get("__stun_srv_ip__", "-"));
  EXPECT_EQ(1u, dns.query_count("stun.tolvan.test"));
  tp_uninit();
}

class HandleEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(HandleEdge, Behaves) {
  const std::string name = GetParam().name;
  // These two cases start and stop the library with their own settings, which would disturb the
  // one that lib() keeps running. The names must match the table below, or a case would run in the
  // shared process.
  if (name == "second_tp_init" || name == "stun_name_resolved") RUN_IN_CHILD();
  GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Tphnd, HandleEdge,
                         testing::Values(EdgeCase{"naming", case_naming},
                                         EdgeCase{"destroy_in_recv_cb", case_destroy_in_recv_cb},
                                         EdgeCase{"missing_operations", case_missing_operations},
                                         EdgeCase{"failure_rule_255_511", case_failure_rule},
                                         EdgeCase{"peek_table", case_peek_table},
                                         EdgeCase{"unfollow_pause", case_unfollow_pause},
                                         EdgeCase{"second_tp_init", case_second_tp_init},
                                         EdgeCase{"stun_name_resolved", case_stun_name_resolved}),
                         [](const testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

// ---- invalid handles ------------------------------------------------------------------

// Every operation on a null handle, or on a destroyed one whose memory a
// handler's guard still keeps, is refused without touching anything.
TEST(Tphnd, InvalidHandlesAreRefused) {
  lib();
  int marker = 0;
  tphnd_t *dead = raw_handle("dead", TPCONN_TYPE_NATYPE, &marker);
  ASSERT_NE(nullptr, dead);
  // The guard keeps the record after the destroy, so the loop below can pass a dead handle without
  // reading freed memory.
  tpconn_guard_enter(dead);  // as a handler around a callback
  EXPECT_EQ(0, tphnd_destroy(dead));
  EXPECT_EQ((uint32_t)TPCONN_TYPE_NIL, dead->kind);
  // An idle live handle has the value 1; this destroyed one, with a single guard held, has 100.
  EXPECT_EQ(100, tpconn_guard_value(dead));

  for (tphnd_t *h : {static_cast<tphnd_t *>(nullptr), dead}) {
    SCOPED_TRACE(h ? "destroyed" : "null");
    char buf[8];
    struct iovec iov{buf, sizeof buf};
    uint8_t *p = nullptr;
    // Starts at 5 so that the check after the peek shows it was set to 0 even on refusal.
    int32_t len = 5;
    tphnd_addr_t a{buf, 1};
    EXPECT_EQ(-TP_ERR_PARAM, tphnd_send_msg(h, "x", 1));
    EXPECT_EQ(-TP_ERR_PARAM, tphnd_recv_msg(h, buf, 8));
    EXPECT_EQ(-TP_ERR_PARAM, tphnd_send_msgv(h, &iov, 1, 0));
    EXPECT_EQ(-TP_ERR_PARAM, tphnd_recv_msgv(h, &iov, 1));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_refresh(h, 10));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_destroy(h));
    EXPECT_EQ(0, tphnd_state(h));
    EXPECT_EQ(nullptr, tphnd_get_name(h));
    EXPECT_EQ(nullptr, tphnd_get_userdata(h));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_rename(h, "x", &marker));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_addr(h, &a, &a));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_readevt_follow(h));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_writevt_follow(h));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_readevt_unfollow(h, 5));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_writevt_unfollow(h, 5));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_peek_length(h, &p, &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_drop_length(h, 1));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_peek_free_length(h, &p, &len));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_post_length(h, 1));
    EXPECT_EQ(TP_ERR_PARAM, tphnd_dump_info(h, "x"));
  }
  // A result of 0 means that the handle is gone, so it must not be used after this.
  EXPECT_EQ(0, tpconn_guard_leave(dead));  // frees it
}

// The plain release, used by NATYPE handles: everything the handle held goes.
TEST(Tphnd, NatypeDestroyIsThePlainRelease) {
  lib();
  // The last argument is a made-up pointer. The release has to clear it without following or
  // freeing it, since there is no memory behind it.
  tphnd_t *h = tpconn_info_new("probe", TPCONN_TYPE_NATYPE, "stun.test", 3478, "", 0, 500, nullptr, nullptr,
                               nullptr, reinterpret_cast<void *>(0x1234));
  ASSERT_NE(nullptr, h);
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  // From here the handle owns the read end and closes it on release; the write end stays with the
  // test.
  ASSERT_EQ(0, tpconn_info_start_ioevent(h, fds[0], on_watched));
  EXPECT_EQ(ET_READ | ET_TIMEOUT, h->evtype);  // no write interest but for TCP
  ASSERT_EQ(0, tpconn_info_start_crond_timer(h, [](et_t *, int, void *, uint32_t) {}, 1000));
  h->p_inbuf = ntbuf_new(16);
  tpconn_guard_enter(h);  // keeps the record readable after the release
  EXPECT_EQ(0, tphnd_destroy(h));
  EXPECT_EQ(nullptr, h->name);
  EXPECT_EQ(nullptr, h->remote_host);
  EXPECT_EQ(-1, h->fd);
  EXPECT_EQ(nullptr, h->p_ioet);
  EXPECT_EQ(nullptr, h->p_crond_et);
  EXPECT_EQ(nullptr, h->p_inbuf);
  EXPECT_EQ(nullptr, h->priv);
  EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));  // closed once, by the release
  EXPECT_EQ(0, tpconn_guard_leave(h));
  close(fds[1]);
}

TEST(Tphnd, DestroyInsideConnectionCallback) {
  lib();
  struct Seen {
    int events = 0;
    int destroy_ret = -1;
  } seen;
  auto cb = [](tphnd_t *h, int event, int state, void *u) {
    auto *s = static_cast<Seen *>(u);
    ++s->events;
    EXPECT_EQ(TPHND_EVT_ERROR, event);
    EXPECT_EQ(TPHND_STATE_FAILED, state);
    s->destroy_ret = tphnd_destroy(h);
  };
  tphnd_t *h = tpconn_info_new("conn", TPCONN_TYPE_NATYPE, nullptr, 0, nullptr, 0, 0, nullptr, cb, &seen,
                               nullptr);
  ASSERT_NE(nullptr, h);
  // The return value tells the caller whether the handle outlived its callback: 0 means it was
  // destroyed and must not be touched, 1 means it is still there.
  EXPECT_EQ(0, tpconn_notify_conn(h, TPHND_EVT_ERROR, TPHND_STATE_FAILED));  // gone afterwards
  EXPECT_EQ(1, seen.events);
  EXPECT_EQ(0, seen.destroy_ret);

  tphnd_t *alive = tpconn_info_new("conn2", TPCONN_TYPE_NATYPE, nullptr, 0, nullptr, 0, 0, nullptr,
                                   [](tphnd_t *, int, int, void *) {}, nullptr, nullptr);
  EXPECT_EQ(1, tpconn_notify_conn(alive, TPHND_EVT_CONNECTED, TPHND_STATE_CONNECTED));
  // The guard taken around the callback has been given back, so the value is 1 again.
  EXPECT_EQ(1, tpconn_guard_value(alive));
  EXPECT_EQ(0, tphnd_destroy(alive));
}

// ---- buffers, rename, address, dump -------------------------------------------------------

TEST(Tphnd, OutputBufferCommitsOnlyWhatFits) {
  lib();
  Watched w;
  watch(w, false);
  uint8_t *p = nullptr;
  int32_t room = 0;
  EXPECT_EQ(TP_ERR_NOBUF, tphnd_buff_peek_free_length(w.h, &p, &room));
  EXPECT_EQ(TP_ERR_NOBUF, tphnd_buff_post_length(w.h, 1));
  w.h->p_outbuf = ntbuf_new(64);
  ASSERT_EQ(0, tphnd_buff_peek_free_length(w.h, &p, &room));
  ASSERT_EQ(64, room);
  // p points at the free tail inside the buffer. Bytes written there do not count until they are
  // posted.
  memset(p, 'a', 10);
  const int32_t evtype = w.h->evtype;
  ASSERT_FALSE(evtype & ET_WRITE);
  // Beyond the free tail: refused, nothing committed, no write interest.
  EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_post_length(w.h, 65));
  EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_post_length(w.h, -1));
  EXPECT_EQ(0, w.h->p_outbuf->len);
  EXPECT_EQ(evtype, w.h->evtype);
  // Committing data also turns on write interest, so the loop would send it. No pass runs in this
  // test, so the buffer just fills: 10, then the remaining 54, which makes 64.
  EXPECT_EQ(0, tphnd_buff_post_length(w.h, 10));
  EXPECT_EQ(10, w.h->p_outbuf->len);
  EXPECT_TRUE(w.h->evtype & ET_WRITE);
  ASSERT_EQ(0, tphnd_buff_peek_free_length(w.h, &p, &room));
  EXPECT_EQ(54, room);
  EXPECT_EQ(0, tphnd_buff_post_length(w.h, 54));
  EXPECT_EQ(TP_ERR_PARAM, tphnd_buff_post_length(w.h, 1));
  EXPECT_EQ(64, w.h->p_outbuf->len);
  unwatch(w);
}

TEST(Tphnd, RenameAndAddress) {
  lib();
  int ud = 0;
  tp_pipe_params_t pp{"addr", [](tphnd_t *, const void *, int, void *) {}, nullptr, nullptr};
  ASSERT_EQ(0, tp_pipe_create(&pp));
  tphnd_t *h = pp.hnd;
  EXPECT_EQ(0, tphnd_rename(h, "renamed", &ud));
  EXPECT_STREQ("renamed", tphnd_get_name(h));  // taken as it is, no prefix
  EXPECT_EQ(&ud, tphnd_get_userdata(h));
  // A null name keeps the old name, but null user data does replace the old pointer.
  EXPECT_EQ(0, tphnd_rename(h, nullptr, nullptr));
  EXPECT_STREQ("renamed", tphnd_get_name(h));
  EXPECT_EQ(nullptr, tphnd_get_userdata(h));

  // The pipe keeps its socket pair in priv. The local address is that of the reading socket and
  // the remote one that of the writing socket, both on loopback.
  const sock_upair_t *pair = static_cast<const sock_upair_t *>(h->priv);
  char lip[48] = "", rip[48] = "";
  tphnd_addr_t local{lip, 0}, remote{rip, 0};
  ASSERT_EQ(0, tphnd_addr(h, &local, &remote));
  EXPECT_STREQ("127.0.0.1", lip);
  EXPECT_EQ(sock_addr_get_port(&pair->raddr), local.port);
  EXPECT_STREQ("127.0.0.1", rip);
  EXPECT_EQ(sock_addr_get_port(&pair->waddr), remote.port);
  EXPECT_EQ(0, tphnd_destroy(h));
}

TEST(Tphnd, DumpInfoWritesOneExactLine) {
  lib();
  // Brings the library's time up to date, so the creation time in the handle equals the value
  // saved next.
  tp_update(0);
  const uint64_t created = now_ms();
  tphnd_t *h = raw_handle("dump", TPCONN_TYPE_NATYPE);
  advance(250);
  // Each field gets a value of its own, so two swapped fields would change the line.
  h->tot_sent = 1234;
  h->tot_recv = 56;
  h->send_fcnt = 3;
  h->recv_fcnt = 4;
  h->last_send_ms = created + 100;
  h->last_recv_ms = created + 200;
  h->evtype = ET_READ | ET_TIMEOUT;
  h->state = TPHND_STATE_CONNECTED;
  EXPECT_EQ(0, tphnd_dump_info(h, "hello"));
  // The second dump changes the interest from read and timeout, printed as r-t, to write alone,
  // printed as -w-. Its null message is printed as a single dot.
  h->evtype = ET_WRITE;
  EXPECT_EQ(0, tphnd_dump_info(h, nullptr));
  EXPECT_EQ(0, tphnd_destroy(h));

  // Looks for the text between a space and a line end, so nothing may follow it. It then goes back
  // to the start of that line, or of the file if there is no earlier line break, and checks that
  // the line begins with W: and names the function.
  auto expect_line = [&](const std::string &tail) {
    std::string log = read_log();
    std::string prefix = ":tphnd_dump_info:";
    size_t at = log.find(" " + tail + "\n");
    ASSERT_NE(std::string::npos, at) << tail << "\n" << log;
    size_t bol = log.rfind('\n', at);
    bol = bol == std::string::npos ? 0 : bol + 1;
    std::string head = log.substr(bol, at - bol);
    EXPECT_EQ(0u, head.find("W:")) << head;
    EXPECT_NE(std::string::npos, head.find(prefix)) << head;
  };
  const std::string t = std::to_string(created);
  expect_line("name:NATYPE_dump, fd:-1, tot:{w:1234, r:56, wf:3, rf:4}, tm: {ct:" + t +
              ", dt:" + std::to_string(created + 250) + ", wt:" + std::to_string(created + 100) +
              ", rt:" + std::to_string(created + 200) + "}, ev:{t:r-t, s:2}, hello");
  expect_line("name:NATYPE_dump, fd:-1, tot:{w:1234, r:56, wf:3, rf:4}, tm: {ct:" + t +
              ", dt:" + std::to_string(created + 250) + ", wt:" + std::to_string(created + 100) +
              ", rt:" + std::to_string(created + 200) + "}, ev:{t:-w-, s:2}, .");
}

}  // namespace
