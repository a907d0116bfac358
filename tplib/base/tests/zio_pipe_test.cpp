// Named timers and the wake-up pipe, on the library's loop turned by
// tp_update on the test thread. Timers run on a fake clock.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ct_clock.h"
#include "plat.h"
#include "sock.h"
#include "tp_pipe.h"
#include "tp_zio.h"
#include "tpconn.h"
#include "tphnd.h"

namespace {

// Turns the library's loop by hand and compares what the callbacks recorded with what each test
// expects. LibEnv starts the library once, and all tests share it. Timer tests move g_mono with
// advance(), whose loop pass lets due timers call back; pipe tests send datagrams and repeat
// passes with pump_until until on_datagram has stored enough. Datagrams are received on the test
// thread, so the stored messages need no lock, while sender threads share atomics or fill a vector
// of their own. g_wait_cap outlives a test, so it has to suit the next one.
std::atomic<uint64_t> g_mono{10'000'000};
uint64_t fake_mono() { return g_mono.load(); }
// A fixed offset from the monotonic clock, so both clocks move by the same step.
uint64_t fake_wall() { return 1'800'000'000'000ULL + g_mono.load(); }

// Longest real wait of one loop pass. 0 for timer tests, which move only the
// fake clock; a few ms for pipe tests, which wait for datagrams.
std::atomic<int> g_wait_cap{0};
// Returns the smaller of the two: with a cap of 5, a wait of 1000 becomes 5 and a wait of 2 stays.
// Without the cap a pass could sleep for a time worked out from the fake clock, which stands still
// meanwhile.
int wait_hook(evp_t *, int ms) {
  int cap = g_wait_cap.load();
  return ms < cap ? ms : cap;
}

class LibEnv : public testing::Environment {
 public:
  void SetUp() override {
    // The clock and the wait hook go in before tp_init, so the library starts on fake time and
    // does not see a jump later.
    ct_set_clock_source(fake_mono, fake_wall);
    evp_set_wait_hook(wait_hook);
    tp_init_params_t p{"zio_pipe_test", nullptr, 0, nullptr};
    ASSERT_EQ(0, tp_init(&p));
  }
  void TearDown() override {
    tp_uninit();
    evp_set_wait_hook(nullptr);
  }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership and
// deletes the object, so nothing here may delete it.
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new LibEnv);

// This is the time the loop last took over, not g_mono itself; it lags behind until tp_update has
// run.
uint64_t now_ms() { return g_cur_rel_time_ms.load(); }

void advance(uint64_t ms) {
  g_mono += ms;
  tp_update(0);
}

// Tests the predicate before each pass, so it returns at once if the condition already holds, and
// once more after the last pass. With a wait cap of 5 ms, 3000 passes wait at most about 15 s. The
// predicate may do work of its own, as in the storm test.
template <typename Pred>
bool pump_until(Pred pred, int max_passes = 3000) {
  for (int i = 0; i < max_passes; ++i) {
    if (pred()) return true;
    tp_update(0);
  }
  return pred();
}

// ---- timers -------------------------------------------------------------------

struct TimerCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  int32_t create_ms;
  int cb_refresh_ms;  // refreshed from its own callback; < 0: not
  int ext_at_ms;      // refreshed from outside at this time; < 0: not
  // Used only when ext_at_ms is not negative. A negative value here disarms the timer, as one in
  // create_ms creates it disarmed.
  int ext_ms;
  std::vector<uint64_t> fires;  // times after creation, within 5 s
};

struct TimerLog {
  uint64_t start;
  int cb_refresh_ms;
  std::vector<uint64_t> fires;
};

void on_timer(tphnd_t *h, void *u) {
  auto *log = static_cast<TimerLog *>(u);
  log->fires.push_back(now_ms() - log->start);
  if (log->cb_refresh_ms >= 0) {
    // A timer fires once per arming, so repetition comes from this call: refreshing by 1000 at
    // 1000 gives the next firing at 2000.
    EXPECT_EQ(0, tphnd_refresh(h, log->cb_refresh_ms));
  }
}

class TimerSchedule : public testing::TestWithParam<TimerCase> {};

TEST_P(TimerSchedule, FiresAtTheExpectedTimes) {
  const TimerCase &c = GetParam();
  g_wait_cap = 0;
  tp_update(0);  // the loop's time catches up with the fake clock
  TimerLog log{now_ms(), c.cb_refresh_ms, {}};
  tp_zio_params_t p{"sched", c.create_ms, on_timer, &log, nullptr};
  ASSERT_EQ(0, tp_zio_create(&p));
  ASSERT_NE(nullptr, p.hnd);
  for (int t = 0; t < 5000; t += 10) {
    // The loop steps by 10, so ext_at_ms must be a multiple of 10 to be met, and a negative value
    // never is. The refresh comes before the step, so it counts from exactly t.
    if (t == c.ext_at_ms) {
      ASSERT_EQ(0, tphnd_refresh(p.hnd, c.ext_ms));
    }
    advance(10);
  }
  // The last step reaches 5000, which is why every_second includes a fifth firing.
  EXPECT_EQ(c.fires, log.fires);
  EXPECT_EQ(0, tphnd_destroy(p.hnd));
}

// A refresh replaces the pending time: lengthened_while_pending is refreshed at 500 by 1000 and
// fires at 1500 only, not at 1000 as well. zero_ms shows 10 because the first pass after creation
// follows a 10 ms step.
INSTANTIATE_TEST_SUITE_P(
    Zio, TimerSchedule,
    testing::Values(TimerCase{"once", 1000, -1, -1, 0, {1000}},
                    TimerCase{"every_second", 1000, 1000, -1, 0, {1000, 2000, 3000, 4000, 5000}},
                    TimerCase{"shortened_while_pending", 1000, -1, 0, 50, {50}},
                    TimerCase{"lengthened_while_pending", 1000, -1, 500, 1000, {1500}},
                    TimerCase{"refreshed_after_firing", 1000, -1, 2000, 300, {1000, 2300}},
                    TimerCase{"created_disarmed", -1, -1, -1, 0, {}},
                    TimerCase{"disarmed_while_pending", 1000, -1, 500, -1, {}},
                    TimerCase{"armed_after_disarmed_creation", -1, -1, 200, 300, {500}},
                    TimerCase{"zero_ms", 0, -1, -1, 0, {10}}),
    [](const testing::TestParamInfo<TimerCase> &i) { return std::string(i.param.name); });

struct DestroyingTimer {
  int fired = 0;
  // Starts at a value the test rejects, as does name_after, so a callback that never ran cannot
  // pass.
  int destroy_ret = -1;
  int refresh_after = -1;
  const char *name_after = "unset";
};

TEST(Zio, DestroyInsideItsOwnCallbackEndsIt) {
  g_wait_cap = 0;
  tp_update(0);
  DestroyingTimer d;
  auto cb = [](tphnd_t *h, void *u) {
    auto *dt = static_cast<DestroyingTimer *>(u);
    ++dt->fired;
    dt->destroy_ret = tphnd_destroy(h);
    // Still inside the callback: the handle is invalid, not freed.
    dt->refresh_after = tphnd_refresh(h, 10);
    dt->name_after = tphnd_get_name(h);
  };
  tp_zio_params_t p{"selfdestroy", 100, cb, &d, nullptr};
  ASSERT_EQ(0, tp_zio_create(&p));
  // Covers 5 s in steps of the timer's own period, which gives a surviving timer many chances to
  // fire again.
  for (int i = 0; i < 50; ++i) advance(100);
  EXPECT_EQ(1, d.fired);
  EXPECT_EQ(0, d.destroy_ret);
  EXPECT_EQ(TP_ERR_PARAM, d.refresh_after);
  EXPECT_EQ(nullptr, d.name_after);
}

TEST(Zio, CreateRefusesMissingParameters) {
  EXPECT_EQ(TP_ERR_PARAM, tp_zio_create(nullptr));
  // The handle starts as a non-null dummy that is never dereferenced, so the null check below
  // proves that a refused create clears it.
  tp_zio_params_t p{"nocb", 100, nullptr, nullptr, reinterpret_cast<tphnd_t *>(0x1)};
  EXPECT_EQ(TP_ERR_PARAM, tp_zio_create(&p));
  EXPECT_EQ(nullptr, p.hnd);
}

TEST(Zio, NamedAfterTheKindAndHasNoSend) {
  tp_zio_params_t p{"beat", 1000, [](tphnd_t *, void *) {}, nullptr, nullptr};
  ASSERT_EQ(0, tp_zio_create(&p));
  EXPECT_STREQ("ZIO_beat", tphnd_get_name(p.hnd));
  // A successful send returns a byte count, so the error comes back negated.
  EXPECT_EQ(-TP_ERR_NOFUNC, tphnd_send_msg(p.hnd, "x", 1));
  EXPECT_EQ(0, tphnd_destroy(p.hnd));
}

// ---- pipe -------------------------------------------------------------------------

struct Received {
  std::vector<std::vector<uint8_t>> msgs;
};

void on_datagram(tphnd_t *, const void *data, int len, void *u) {
  auto *r = static_cast<Received *>(u);
  auto *p = static_cast<const uint8_t *>(data);
  // Copies the bytes into a vector per datagram, which keeps message boundaries and does not rely
  // on data after the callback returns.
  r->msgs.emplace_back(p, p + len);
}

class Pipe : public testing::Test {
 protected:
  void SetUp() override {
    g_wait_cap = 5;
    tp_pipe_params_t p{"test", on_datagram, &rx, nullptr};
    ASSERT_EQ(0, tp_pipe_create(&p));
    h = p.hnd;
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and h is then still null.
    if (h) {
      EXPECT_EQ(0, tphnd_destroy(h));
    }
    g_wait_cap = 0;
  }
  // Refers to the live pair inside the handle, which a renewal changes. Tests that compare before
  // and after must take a copy first.
  const sock_upair_t &pair() const { return *static_cast<const sock_upair_t *>(h->priv); }
  // Counts everything stored since the last clear, not just new arrivals: with five messages
  // present, pump_for(6) waits for one more.
  bool pump_for(size_t n) {
    return pump_until([&] { return rx.msgs.size() >= n; });
  }
  static std::vector<uint8_t> bytes(int n, uint8_t first) {
    std::vector<uint8_t> v((size_t)n);
    for (int i = 0; i < n; ++i) v[(size_t)i] = (uint8_t)(first + i);
    return v;
  }

  Received rx;
  tphnd_t *h = nullptr;
};

TEST_F(Pipe, CreateRefusesMissingParameters) {
  EXPECT_EQ(TP_ERR_PARAM, tp_pipe_create(nullptr));
  tp_pipe_params_t p{"nocb", nullptr, nullptr, nullptr};
  EXPECT_EQ(TP_ERR_PARAM, tp_pipe_create(&p));
  EXPECT_EQ(nullptr, p.hnd);
  EXPECT_STREQ("PIPE_test", tphnd_get_name(h));
  EXPECT_EQ(TPHND_STATE_INIT, tphnd_state(h));
  EXPECT_EQ(pair().rfd, h->fd);
}

TEST_F(Pipe, DatagramsArriveWholeUpTo32Bytes) {
  const struct {
    int sent, received;
  } cases[] = {{24, 24}, {1, 1}, {32, 32}, {40, 32}};
  for (const auto &c : cases) {
    rx.msgs.clear();
    std::vector<uint8_t> m = bytes(c.sent, (uint8_t)c.sent);
    // The send reports all 40 bytes of the longest case although the receiver gets 32. The
    // remaining 8 are dropped and do not arrive as a second message.
    ASSERT_EQ(c.sent, tphnd_send_msg(h, m.data(), c.sent));
    ASSERT_TRUE(pump_for(1)) << c.sent;
    ASSERT_EQ(1u, rx.msgs.size()) << c.sent;
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + c.received), rx.msgs[0]) << c.sent;
  }
  EXPECT_EQ(24u + 1 + 32 + 40, h->tot_sent);
}

TEST_F(Pipe, DatagramFromAnotherSocketNeverArrives) {
  int other = -1;
  ASSERT_EQ(0, sock_udp_create("127.0.0.1", 0, &other));
  int sent = 0, err = 0;
  // The kernel may refuse it outright; either way it must not arrive.
  sock_sendto2(other, "intruder", 8, &pair().raddr, &sent, &err);
  // Sent after the foreign datagram, so once this one is in, the other has had its chance to
  // arrive first. The extra passes below catch a late one.
  ASSERT_EQ(5, tphnd_send_msg(h, "valid", 5));
  ASSERT_TRUE(pump_for(1));
  for (int i = 0; i < 20; ++i) tp_update(0);
  ASSERT_EQ(1u, rx.msgs.size());
  EXPECT_EQ(std::vector<uint8_t>({'v', 'a', 'l', 'i', 'd'}), rx.msgs[0]);
  close(other);
}

TEST_F(Pipe, SpuriousReadinessKeepsThePair) {
  const sock_upair_t before = pair();
  // The handler runs with nothing queued, as after a readiness someone else
  // consumed.
  h->p_ioet->cb(h->p_ioet, h->fd, h, ET_READ);
  EXPECT_EQ(before.rfd, pair().rfd);
  EXPECT_EQ(before.wfd, pair().wfd);
  EXPECT_EQ(0, sock_ipv4addr_comp(&before.raddr, &pair().raddr));
  ASSERT_EQ(3, tphnd_send_msg(h, "abc", 3));
  EXPECT_TRUE(pump_for(1));
}

TEST_F(Pipe, RenewalGivesNewPortsAndKeepsQueuedDatagrams) {
  const sock_upair_t before = pair();
  for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(1, tphnd_send_msg(h, &i, 1));
  // Nothing read yet: the renewal must hand all five over, in order.
  ASSERT_EQ(0, tp_pipe_renew(h));
  EXPECT_NE(sock_addr_get_port(&before.raddr), sock_addr_get_port(&pair().raddr));
  EXPECT_NE(sock_addr_get_port(&before.waddr), sock_addr_get_port(&pair().waddr));
  EXPECT_EQ(pair().rfd, h->fd);
  // No tp_update ran since the sends, so all five were delivered from within tp_pipe_renew.
  ASSERT_EQ(5u, rx.msgs.size());
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(std::vector<uint8_t>{i}, rx.msgs[i]);

  ASSERT_EQ(2, tphnd_send_msg(h, "ok", 2));
  ASSERT_TRUE(pump_for(6));
  for (int i = 0; i < 20; ++i) tp_update(0);
  EXPECT_EQ(6u, rx.msgs.size());
}

TEST_F(Pipe, WorkerNeverWaitsForRoom) {
  // The test thread made the pipe, so it is the pipe's worker: a full pipe
  // fails at once instead of waiting for itself.
  uint8_t b = 7;
  for (int i = 0; i < TP_PIPE_INFLIGHT_MAX; ++i) ASSERT_EQ(1, tphnd_send_msg(h, &b, 1)) << i;
  EXPECT_EQ(-1, tphnd_send_msg(h, &b, 1));
  ASSERT_TRUE(pump_for(TP_PIPE_INFLIGHT_MAX));
  EXPECT_EQ(1, tphnd_send_msg(h, &b, 1));
  EXPECT_TRUE(pump_for(TP_PIPE_INFLIGHT_MAX + 1));
}

TEST_F(Pipe, SenderWaitsForRoomAndCloseReleasesIt) {
  // More than the bound plus the 40 places freed later, so the sender is still waiting when the
  // pipe is closed.
  constexpr int k_total = TP_PIPE_INFLIGHT_MAX + 200;
  std::atomic<int> sent{0}, last_ret{1};
  std::thread sender([&] {
    for (int i = 0; i < k_total; ++i) {
      uint8_t b = (uint8_t)i;
      int r = tphnd_send_msg(h, &b, 1);
      last_ret = r;
      if (r != 1) return;
      ++sent;
    }
  });
  // With nobody reading, the sender stops at the bound.
  while (sent.load() < TP_PIPE_INFLIGHT_MAX) std::this_thread::yield();
  // Gives a sender that does not wait the time to overshoot the bound, which the exact count would
  // then show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(TP_PIPE_INFLIGHT_MAX, sent.load());
  // Reading 40 makes room for 40 more, and the sender waits again.
  ASSERT_TRUE(pump_for(40));
  // Each datagram read frees one place, so this total holds only if the passes above stop at
  // exactly 40.
  const int total = TP_PIPE_INFLIGHT_MAX + 40;
  while (sent.load() < total) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(total, sent.load());
  // Closing wakes it with a failure.
  ASSERT_EQ(0, tp_pipe_close(h));
  // Joining has to follow the close: before it, the sender waits for room that nobody makes.
  sender.join();
  EXPECT_EQ(total, sent.load());
  EXPECT_EQ(-1, last_ret.load());
  // Closing keeps what was queued, and the drain delivers it; with the 40 read earlier that makes
  // up the total.
  ASSERT_EQ(0, tp_pipe_drain(h));
  EXPECT_EQ((size_t)total, rx.msgs.size());
  for (int i = 0; i < total; ++i) EXPECT_EQ(std::vector<uint8_t>{(uint8_t)i}, rx.msgs[(size_t)i]);
  EXPECT_EQ(-1, tphnd_send_msg(h, "x", 1));
}

// Four threads send while the worker renews the pair every 5 ms: every
// datagram whose send succeeded arrives exactly once, and nothing else.
TEST_F(Pipe, StormAcrossRenewalsDeliversEachSentDatagramOnce) {
  constexpr int k_threads = 4;
  struct Msg {
    uint32_t thread, seq;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  // Sized before the threads start, and each thread appends only to its own entry. The lists are
  // read after the joins, so no lock is needed.
  std::vector<std::vector<uint32_t>> succeeded(k_threads);
  std::vector<std::thread> senders;
  for (int t = 0; t < k_threads; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t seq = 0; !stop.load(); ++seq) {
        Msg m{(uint32_t)t, seq};
        // A failed send still uses up its number, which leaves a gap that must stay empty on the
        // receiving side.
        if (tphnd_send_msg(h, &m, sizeof m) == (int)sizeof m) succeeded[(size_t)t].push_back(seq);
      }
      ++finished;
    });
  }

  std::vector<std::vector<uint8_t>> seen(k_threads);
  size_t delivered = 0, foreign = 0;
  auto take = [&] {
    for (const auto &d : rx.msgs) {
      Msg m;
      if (d.size() != sizeof m) {
        ++foreign;
        continue;
      }
      memcpy(&m, d.data(), sizeof m);
      if (m.thread >= (uint32_t)k_threads) {
        ++foreign;
        continue;
      }
      auto &v = seen[m.thread];
      // Grows the counters up to this number, with zeros for those not seen yet.
      if (v.size() <= m.seq) v.resize(m.seq + 1, 0);
      ++v[m.seq];
      ++delivered;
    }
    rx.msgs.clear();
  };

  using clk = std::chrono::steady_clock;
  const auto end = clk::now() + std::chrono::seconds(2);
  auto last_renewal = clk::now();
  int renewals = 0;
  // Waits on the counter instead of joining, because senders may be blocked on a full pipe and
  // need these passes to make room before they can notice stop.
  while (finished.load() < k_threads) {
    if (clk::now() >= end) stop = true;
    tp_update(0);
    take();
    // The second condition forces a renewal on the first pass, so at least one happens however the
    // timing falls.
    if (clk::now() - last_renewal >= std::chrono::milliseconds(5) || renewals == 0) {
      // Datagrams the renewal hands over stay in rx.msgs until the next take().
      ASSERT_EQ(0, tp_pipe_renew(h));
      ++renewals;
      last_renewal = clk::now();
    }
  }
  for (auto &s : senders) s.join();

  size_t expected = 0;
  for (const auto &v : succeeded) expected += v.size();
  ASSERT_TRUE(pump_until([&] {
    take();
    // Accepts more than expected so that duplicates end the wait too; the equality below then
    // reports them.
    return delivered >= expected;
  }));
  for (int i = 0; i < 50; ++i) tp_update(0);
  take();

  EXPECT_EQ(0u, foreign);
  EXPECT_EQ(expected, delivered);
  for (size_t t = 0; t < k_threads; ++t) {
    const auto &ok = succeeded[t];
    // The longer of the two, so that a lost final datagram shows. If 0 and 2 succeeded, want is 1,
    // 0, 1, and seen is padded with zeros to the same length.
    size_t n = std::max(seen[t].size(), ok.empty() ? 0 : (size_t)ok.back() + 1);
    std::vector<uint8_t> want(n, 0);
    for (uint32_t s : ok) want[s] = 1;
    seen[t].resize(n, 0);
    EXPECT_EQ(want, seen[t]) << "thread " << t;
  }
  std::printf("pipe storm: %zu datagrams, %d renewals\n", delivered, renewals);
}

}  // namespace
