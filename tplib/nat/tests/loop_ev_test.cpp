// Event module on g_ctx's loop: named one-shot timers, descriptor events and
// their updates, on a fake clock turned by tp_update.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ct_clock.h"
#include "logger.h"
#include "loop_ev.h"
#include "plat.h"
#include "tp_log.h"
#include "tpconn.h"
#include "nat_test_env.h"

namespace {

using nat_test::g_offset_ms;
using nat_test::log_text;
// Drives timers and descriptor events on the shared loop g_loop.inst by moving a fake clock and
// running tp_update by hand. Callbacks only record what they received, or free their own
// registration, and the tests read the records afterwards. All but the last test share one loop,
// so each must free its names and descriptors or a later registration may be refused.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("loop_ev_test"));

// Each pass uses a zero wait, so the test never sleeps.
void pump(int passes) {
  for (int i = 0; i < passes; ++i) tp_update(0);
}

// Moves the fake clock on by ms and lets the loop run.
void advance(uint64_t ms) {
  // The clock moves before the passes, so that they see the new time and timers now due can fire.
  g_offset_ms += ms;
  pump(3);
}


struct timer_probe {
  std::vector<std::string> fired;
  bool free_in_callback = false;
  static void cb(const char *name, void *ud) {
    auto *p = static_cast<timer_probe *>(ud);
    // Stored as a string of its own before the timer is freed below, so the record does not depend
    // on the lifetime of name.
    p->fired.push_back(name);
    if (p->free_in_callback) {
      EXPECT_EQ(loop_ev_timer_free(g_loop.inst, name), 0);
    }
  }
};

struct io_probe {
  std::vector<uint32_t> events;
  // Counts callbacks that carry the bit, as one callback can report several bits at once.
  int count(uint32_t bit) const {
    int n = 0;
    for (uint32_t e : events) n += (e & bit) != 0;
    return n;
  }
  static void cb(int, uint32_t ev, void *ud) { static_cast<io_probe *>(ud)->events.push_back(ev); }
};

struct pair_fds {
  int fd[2];
  // Non-blocking and connected to each other: a byte written to fd[1] makes fd[0] readable, and
  // fd[0] is writable from the start.
  pair_fds() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~pair_fds() {
    close(fd[0]);
    close(fd[1]);
  }
};

TEST(LoopEvTimer, SecondTimerOfALiveNameIsRefusedAndTheFirstFiresOnce) {
  timer_probe first, second;
  ASSERT_EQ(loop_ev_timer_new(g_loop.inst, "pair.timer.dup", 10000, timer_probe::cb, &first), 0);
  EXPECT_EQ(loop_ev_timer_new(g_loop.inst, "pair.timer.dup", 5000, timer_probe::cb, &second), -1);
  EXPECT_NE(log_text().find("timer(pair.timer.dup) save failed"), std::string::npos);
  // At 6 s the refused timer of 5 s would have fired, so this step proves it was not armed. The
  // first fires at the step to 12 s, and 20 s more show that it does not repeat.
  advance(6000);
  EXPECT_TRUE(first.fired.empty());
  advance(6000);
  advance(20000);
  EXPECT_EQ(first.fired, std::vector<std::string>{"pair.timer.dup"});
  EXPECT_TRUE(second.fired.empty());
  // Succeeds because a fired timer stays registered under its name until freed.
  EXPECT_EQ(loop_ev_timer_free(g_loop.inst, "pair.timer.dup"), 0);
}

TEST(LoopEvTimer, FiredTimerStaysUntilFreedByName) {
  struct row {
    const char *what;
    bool free_in_callback;
  } rows[] = {{"freed afterwards", false}, {"freed in its callback", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    timer_probe p;
    p.free_in_callback = r.free_in_callback;
    ASSERT_EQ(loop_ev_timer_new(g_loop.inst, "probe.timer.1", 10, timer_probe::cb, &p), 0);
    advance(20);
    ASSERT_EQ(p.fired.size(), 1u);
    if (!r.free_in_callback) {
      // Still registered: the name is taken until it is freed.
      EXPECT_EQ(loop_ev_timer_new(g_loop.inst, "probe.timer.1", 10, timer_probe::cb, &p), -1);
      EXPECT_EQ(loop_ev_timer_free(g_loop.inst, "probe.timer.1"), 0);
    }
    // Fails in both rows: the name was freed either just above or inside the callback, and a
    // second free must report that.
    EXPECT_EQ(loop_ev_timer_free(g_loop.inst, "probe.timer.1"), -1);
    // The name can be used again.
    ASSERT_EQ(loop_ev_timer_new(g_loop.inst, "probe.timer.1", 10, timer_probe::cb, &p), 0);
    EXPECT_EQ(loop_ev_timer_free(g_loop.inst, "probe.timer.1"), 0);
  }
  EXPECT_EQ(loop_ev_timer_free(g_loop.inst, "never.made"), -1);
  EXPECT_EQ(loop_ev_timer_new(g_loop.inst, nullptr, 10, timer_probe::cb, nullptr), -1);
  EXPECT_EQ(loop_ev_timer_new(nullptr, "x", 10, timer_probe::cb, nullptr), -1);
}

TEST(LoopEvTimer, RestartMovesTheDeadline) {
  timer_probe p;
  ASSERT_EQ(loop_ev_timer_new(g_loop.inst, "probe.restart", 10000, timer_probe::cb, &p), 0);
  advance(6000);
  // Restarted at 6 s, the deadline moves from 10 s to 16 s. The timer is therefore silent at 12 s
  // and fires by 18 s.
  ASSERT_EQ(loop_ev_timer_restart(g_loop.inst, "probe.restart", 10000), 0);
  advance(6000);
  EXPECT_TRUE(p.fired.empty());
  advance(6000);
  EXPECT_EQ(p.fired.size(), 1u);
  EXPECT_EQ(loop_ev_timer_restart(g_loop.inst, "missing", 10), -1);
  EXPECT_EQ(loop_ev_timer_free(g_loop.inst, "probe.restart"), 0);
}

TEST(LoopEvIo, OneEventPerDescriptor) {
  pair_fds s;
  io_probe a, b;
  ASSERT_EQ(loop_ev_event_new(g_loop.inst, s.fd[0], ET_READ, 0, io_probe::cb, &a), 0);
  EXPECT_EQ(loop_ev_event_new(g_loop.inst, s.fd[0], ET_READ, 0, io_probe::cb, &b), -1);
  EXPECT_NE(log_text().find("event save failed"), std::string::npos);
  // The first one still works.
  ASSERT_EQ(write(s.fd[1], "x", 1), 1);
  pump(3);
  // At least one, because unread data may be reported again on later passes.
  EXPECT_GE(a.count(ET_READ), 1);
  EXPECT_TRUE(b.events.empty());
  et_t *et = event_loop_get_et(g_loop.inst, s.fd[0]);
  ASSERT_NE(et, nullptr);
  EXPECT_EQ(et->fd, s.fd[0]);
  EXPECT_EQ(loop_ev_event_free(g_loop.inst, s.fd[0]), 0);
  EXPECT_EQ(event_loop_get_et(g_loop.inst, s.fd[0]), nullptr);
  EXPECT_EQ(loop_ev_event_free(g_loop.inst, s.fd[0]), -1);
  ASSERT_EQ(loop_ev_event_new(g_loop.inst, s.fd[0], ET_READ, 0, io_probe::cb, &b), 0);
  pump(3);
  EXPECT_GE(b.count(ET_READ), 1);
  EXPECT_EQ(loop_ev_event_free(g_loop.inst, s.fd[0]), 0);
}

TEST(LoopEvIo, UpdateAddsAndRemovesWriteInterest) {
  pair_fds s;
  io_probe p;
  ASSERT_EQ(loop_ev_event_new(g_loop.inst, s.fd[0], ET_READ, 0, io_probe::cb, &p), 0);
  pump(3);
  // The socket is already writable, so zero shows that readiness is reported only for the interest
  // asked for.
  EXPECT_EQ(p.count(ET_WRITE), 0);
  struct row {
    int op;
    int result;
    bool writable_after;
  } rows[] = {{LOOP_EV_OP_ADD, 0, true}, {LOOP_EV_OP_DEL, 0, false}, {2, -1, false}};
  // The rows build on each other: write interest is added, then removed, and the unknown operation
  // 2 must leave it removed.
  for (const row &r : rows) {
    SCOPED_TRACE(r.op);
    EXPECT_EQ(loop_ev_event_update(g_loop.inst, s.fd[0], ET_WRITE, r.op), r.result);
    pump(2);  // a readiness already reported in this pass may still arrive
    p.events.clear();
    pump(3);
    EXPECT_EQ(p.count(ET_WRITE) > 0, r.writable_after);
  }
  // No event is registered for this descriptor, so there is nothing to update.
  EXPECT_EQ(loop_ev_event_update(g_loop.inst, 9999, ET_WRITE, LOOP_EV_OP_ADD), -1);
  EXPECT_EQ(loop_ev_event_free(g_loop.inst, s.fd[0]), 0);
}

// Nothing is written to the pair, so the timeout is the only event. The 10 s limit is not reached
// at 6 s but is at 12 s, and the free inside the callback keeps it from coming again in the next
// 20 s.
TEST(LoopEvIo, IdleTimeoutAndFreeInsideCallback) {
  pair_fds s;
  struct probe {
    int timeouts = 0;
    static void cb(int fd, uint32_t ev, void *ud) {
      auto *p = static_cast<probe *>(ud);
      if (ev & ET_TIMEOUT) {
        ++p->timeouts;
        EXPECT_EQ(loop_ev_event_free(g_loop.inst, fd), 0);
      }
    }
  } p;
  ASSERT_EQ(loop_ev_event_new(g_loop.inst, s.fd[0], ET_READ | ET_TIMEOUT, 10000, probe::cb, &p), 0);
  advance(6000);
  EXPECT_EQ(p.timeouts, 0);
  advance(6000);
  advance(20000);
  EXPECT_EQ(p.timeouts, 1);
  EXPECT_EQ(event_loop_get_et(g_loop.inst, s.fd[0]), nullptr);
}

TEST(LoopEvInit, OwnLoopCreatedAndFreed) {
  loop_ev_t *own = nullptr;
  ASSERT_EQ(loop_ev_init(&own, nullptr), 0);
  ASSERT_NE(own, nullptr);
  timer_probe p;
  // Records still registered at exit are released with the module.
  EXPECT_EQ(loop_ev_timer_new(own, "left.behind", 1000, timer_probe::cb, &p), 0);
  pair_fds s;
  io_probe io;
  EXPECT_EQ(loop_ev_event_new(own, s.fd[0], ET_READ, 0, io_probe::cb, &io), 0);
  EXPECT_EQ(loop_ev_run(own), 0);
  EXPECT_EQ(loop_ev_exit(own), 0);
  EXPECT_EQ(loop_ev_init(nullptr, nullptr), -1);
  EXPECT_STREQ(loop_ev_module.name, "loop.ev.module");
}

}  // namespace
