// Timers of the event loop, driven by a fake monotonic clock. The poller's wait
// hook records the time-out each pass asks for, moves the fake clock and lets
// the kernel wait return at once.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ct_clock.h"
#include "ev_loop.h"
#include "plat.h"

namespace {

// Starting well above zero keeps a timer due at once, whose deadline is 5000000, apart from one
// without a deadline, whose deadline_ms is 0.
constexpr uint64_t k_t0 = 5'000'000;

uint64_t g_mono = 0;
int g_step_ms = 10;  // fake time per pass
std::vector<int> g_asked;

uint64_t fake_mono() { return g_mono; }
// Wall time stands still, so the times a test sees come from the monotonic clock alone.
uint64_t fake_wall() { return 1'800'000'000'000ULL; }

int wait_hook(evp_t *, int timeout_ms) {
  g_asked.push_back(timeout_ms);
  // The clock moves during the wait, after the pass has run its due timers. Pass n therefore runs
  // timers at (n - 1) * step: with 10 ms steps the first pass is at 0 and the fifth at 40.
  g_mono += (uint64_t)g_step_ms;
  return 0;
}

struct Fire {
  std::string tag;
  uint64_t at;  // loop time since the start
  // Logs are compared as whole vectors, so the order, the times and the number of firings must all
  // match.
  bool operator==(const Fire &o) const { return tag == o.tag && at == o.at; }
};

// GoogleTest prints a Fire through this operator when a comparison fails, for example A@50.
std::ostream &operator<<(std::ostream &os, const Fire &f) { return os << f.tag << "@" << f.at; }

// A loop on the fake clock with named timers that log their firings.
class Rig {
 public:
  struct Timer {
    Rig *rig;
    std::string tag;
    // Whoever calls et_del on this record must set the pointer to null, because the destructor of
    // the rig deletes each record still held here.
    et_t *et = nullptr;
    int fires = 0;
    std::function<void(Timer &)> on_fire;
  };

  // Clock, step, hook and g_asked are globals, so only one Rig may live at a time. The order
  // matters: the fake source goes in before the refresh, and the refresh comes before ev_new, so
  // that the loop starts at k_t0 and logged times start at 0.
  explicit Rig(int step_ms) {
    g_mono = k_t0;
    g_step_ms = step_ms;
    g_asked.clear();
    g_asked.reserve(1024);
    g_cur_rel_time_ms = 0;
    g_cur_abs_time_ms = 0;
    ct_set_clock_source(fake_mono, fake_wall);
    evp_set_wait_hook(wait_hook);
    ct_update_curtime();
    ev = ev_new(0, g_cur_rel_time_ms);
  }

  ~Rig() {
    // Records go before the loop they were created on.
    for (Timer &t : timers)
      if (t.et) et_del(t.et);
    ev_del(ev);
    evp_set_wait_hook(nullptr);
    ct_set_clock_source(nullptr, nullptr);
    g_cur_rel_time_ms = 0;
    g_cur_abs_time_ms = 0;
  }

  Timer &add(const std::string &tag, uint32_t flags, int32_t ms, std::function<void(Timer &)> on_fire = {}) {
    timers.push_back(Timer{this, tag, nullptr, 0, std::move(on_fire)});
    Timer &t = timers.back();
    // The callback gets the address of the deque element as its user data, so a callback may
    // itself call add without upsetting the timer that is running.
    t.et = etimer_create(ev, flags, ms, on_timer, &t);
    return t;
  }

  // Finds the first timer with the tag, so a tag must be unique within a rig. A timer is still
  // found after its record was deleted; its et is then null.
  Timer &get(const std::string &tag) {
    for (Timer &t : timers)
      if (t.tag == tag) return t;
    throw std::runtime_error("no timer " + tag);
  }

  // One pass as the worker runs it: refresh the clocks, then ev_wait.
  void pass() {
    ct_update_curtime();
    // A failed assertion leaves only this function, so passes and the calling test carry on.
    ASSERT_EQ(ev_wait(ev, g_cur_rel_time_ms, 0), 10);
  }

  void passes(int n) {
    for (int i = 0; i < n; ++i) pass();
  }

  // Counts log entries, not Timer::fires, and adds up timers that share a tag.
  int fires_of(const std::string &tag) {
    int n = 0;
    for (const Fire &f : log)
      if (f.tag == tag) ++n;
    return n;
  }

  ev_t *ev = nullptr;
  std::deque<Timer> timers;  // stable addresses for the callbacks
  std::vector<Fire> log;

 private:
  static void on_timer(et_t *et, int fd, void *ud, uint32_t event) {
    auto *t = static_cast<Timer *>(ud);
    EXPECT_EQ(et, t->et);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(event, (uint32_t)ET_TIMEOUT);
    // A timer that keeps firing within one step would hang the pass: stop it
    // so that the test fails instead.
    if (++t->fires > 1000) {
      ADD_FAILURE() << t->tag << " fires again and again";
      // Returning right after the stop skips on_fire, which might start the timer again.
      etimer_stop(et);
      return;
    }
    // Logging comes first because on_fire may delete the record or start others. t belongs to the
    // rig and not to et, so it outlives an et_del.
    t->rig->log.push_back({t->tag, t->rig->ev->now_ms - k_t0});
    if (t->on_fire) t->on_fire(*t);
  }
};

// The state left both by etimer_stop and by a one-shot that fired without a restart. A deadline of
// 0 alone does not prove it: an active timer created with -1 ms has that too.
void expect_stopped(const et_t *et) {
  EXPECT_EQ(et->active, 0);
  EXPECT_EQ(et->deadline_ms, 0u);
  EXPECT_EQ(et->interval_ms, -1);
}

// A deadline is met by the first pass at or after it, and the last pass runs at (passes - 1) *
// step_ms. With 30 ms steps a 100 ms interval fires at 120; the next deadline is 220, met at 240,
// then 340, met at 360.
struct TimerCase {
  const char *name;
  int step_ms;  // fake time per pass
  int passes;
  std::function<void(Rig &)> setup;
  std::vector<Fire> want;
  // Optional. It runs before the log is compared, so firings it causes belong in want.
  std::function<void(Rig &)> check;
};

TEST(EvTimer, FiringOrderAndRestarts) {
  const TimerCase cases[] = {
      {"0 ms fires in the first timer step", 10, 3,
       [](Rig &r) { r.add("A", ET_ONESHOT, 0); }, {{"A", 0}}, {}},
      {"a negative time never fires until started again", 50, 6,
       [](Rig &r) {
         r.add("A", ET_ONESHOT, -1);
         r.add("P", 0, -1);
         // B starts A with 0 ms at 100, and A still fires in that same pass.
         r.add("B", ET_ONESHOT, 100, [&r](Rig::Timer &) { et_start(r.get("A").et, 0); });
       },
       {{"B", 100}, {"A", 100}},
       [](Rig &r) {
         EXPECT_EQ(r.get("P").et->active, 1);
         EXPECT_EQ(r.get("P").et->deadline_ms, 0u);
       }},
      {"earlier deadlines first", 10, 5,
       [](Rig &r) {
         // Created out of order, so that only the deadlines can produce A, B, C.
         r.add("C", ET_ONESHOT, 30);
         r.add("A", ET_ONESHOT, 10);
         r.add("B", ET_ONESHOT, 20);
       },
       {{"A", 10}, {"B", 20}, {"C", 30}}, {}},
      {"equal deadlines in insertion order", 50, 4,
       [](Rig &r) {
         r.add("A", ET_ONESHOT, 100);
         r.add("B", ET_ONESHOT, 100);
         r.add("C", ET_ONESHOT, 100);
       },
       {{"A", 100}, {"B", 100}, {"C", 100}}, {}},
      {"a restart goes behind an equal deadline", 50, 4,
       [](Rig &r) {
         r.add("A", ET_ONESHOT, 100);
         r.add("B", ET_ONESHOT, 100);
         // The loop time has not moved, so the new deadline is again 100; only the place in the
         // queue changes.
         et_start(r.get("A").et, 100);
       },
       {{"B", 100}, {"A", 100}}, {}},
      {"a one-shot restarted by its callback fires after the new time", 10, 20,
       [](Rig &r) {
         r.add("A", ET_ONESHOT, 50, [](Rig::Timer &t) {
           // Without this condition the firing at 120 would restart A as well and add a third one
           // at 190, the time of the twentieth pass.
           if (t.fires == 1) et_start(t.et, 70);
         });
       },
       {{"A", 50}, {"A", 120}}, [](Rig &r) { expect_stopped(r.get("A").et); }},
      {"a one-shot not restarted stays stopped and keeps its record", 10, 10,
       [](Rig &r) { r.add("A", ET_ONESHOT, 20); }, {{"A", 20}, {"A", 100}},
       [](Rig &r) {
         expect_stopped(r.get("A").et);
         // The record still works.
         et_start(r.get("A").et, 0);
         // Ten passes have left the clock at 100, so this eleventh pass logs A at 100.
         r.pass();
       }},
      {"a periodic timer counts from the pass in which it fired", 30, 13,
       [](Rig &r) { r.add("P", 0, 100); }, {{"P", 120}, {"P", 240}, {"P", 360}}, {}},
      {"a periodic timer on exact steps", 25, 9, [](Rig &r) { r.add("P", 0, 50); },
       {{"P", 50}, {"P", 100}, {"P", 150}, {"P", 200}}, {}},
      {"a record deleted by an earlier callback of the step does not fire", 10, 8,
       [](Rig &r) {
         r.add("A", ET_ONESHOT, 50, [&r](Rig::Timer &) {
           Rig::Timer &b = r.get("B");
           // B is due in this very step, so the loop must drop a record that it was about to fire.
           et_del(b.et);
           b.et = nullptr;
         });
         r.add("B", ET_ONESHOT, 50);
       },
       {{"A", 50}}, {}},
      {"a periodic timer deleting itself fires once", 10, 8,
       [](Rig &r) {
         r.add("P", 0, 20, [](Rig::Timer &t) {
           // The eight passes run to 70, so an interval armed again after the deletion would show
           // up at 40 and 60.
           et_del(t.et);
           t.et = nullptr;
         });
       },
       {{"P", 20}}, {}},
      {"a periodic timer stopping itself fires once", 10, 8,
       [](Rig &r) { r.add("P", 0, 20, [](Rig::Timer &t) { etimer_stop(t.et); }); }, {{"P", 20}},
       [](Rig &r) { expect_stopped(r.get("P").et); }},
      {"a timer created with 0 ms in a callback fires in the same step", 10, 6,
       [](Rig &r) {
         r.add("A", ET_ONESHOT, 30, [&r](Rig::Timer &) { r.add("N", ET_ONESHOT, 0); });
       },
       {{"A", 30}, {"N", 30}}, {}},
  };

  for (const TimerCase &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.step_ms);
    c.setup(r);
    r.passes(c.passes);
    if (c.check) c.check(r);
    EXPECT_EQ(r.log, c.want);
  }
}

// Interval 0, or callbacks restarting timers with 0 ms, would fire again and
// again within one step: the loop time does not move, so the pass would never
// return. Each record fires once per pass instead, and a timer newly started
// with 0 ms still fires in the step that started it.
TEST(EvTimer, ZeroTimeFiresOncePerPass) {
  struct Case {
    const char *name;
    std::function<void(Rig &)> setup;
    std::vector<std::string> tags;  // each fires once per pass
  } cases[] = {
      {"periodic with interval 0", [](Rig &r) { r.add("Z", 0, 0); }, {"Z"}},
      {"one-shot restarting itself with 0 ms",
       [](Rig &r) { r.add("S", ET_ONESHOT, 0, [](Rig::Timer &t) { et_start(t.et, 0); }); }, {"S"}},
      {"periodic restarting itself with 0 ms",
       [](Rig &r) { r.add("S", 0, 0, [](Rig::Timer &t) { et_start(t.et, 0); }); }, {"S"}},
      {"two timers restarting each other with 0 ms",
       [](Rig &r) {
         // Each restarts the other, so a guard against self-restarts alone would not end the pass.
         // Y, started by X, still fires in this pass, while X, started by Y, has fired already and
         // waits for the next.
         r.add("X", ET_ONESHOT, 0, [&r](Rig::Timer &) { et_start(r.get("Y").et, 0); });
         r.add("Y", ET_ONESHOT, 0, [&r](Rig::Timer &) { et_start(r.get("X").et, 0); });
       },
       {"X", "Y"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(7);
    c.setup(r);
    for (int pass = 1; pass <= 4; ++pass) {
      r.pass();
      // Checked after every pass, so two firings in one pass cannot make up for none in another.
      for (const std::string &tag : c.tags) EXPECT_EQ(r.fires_of(tag), pass) << tag;
      EXPECT_EQ(g_asked.back(), 10);  // due again: the shortest wait
    }
  }
}

// Holding back Z, which has already fired in the pass, must not hold back N, which is started in
// it: the pass at 20 logs Z, A and N once each.
TEST(EvTimer, ZeroTimeStartedInCallbackFiresBesideAZeroInterval) {
  Rig r(10);
  r.add("Z", 0, 0);
  r.add("A", ET_ONESHOT, 20, [&r](Rig::Timer &) { r.add("N", ET_ONESHOT, 0); });
  r.passes(4);
  EXPECT_EQ(r.fires_of("Z"), 4);
  EXPECT_EQ(r.fires_of("N"), 1);
  std::vector<Fire> at20;
  for (const Fire &f : r.log)
    if (f.at == 20) at20.push_back(f);
  EXPECT_EQ(at20, (std::vector<Fire>{{"Z", 20}, {"A", 20}, {"N", 20}}));
}

// The wait is the time to the earliest deadline, kept within 10 to 300 ms: 3 becomes 10, 120 stays
// and 1000 becomes 300. Without a deadline it is 300.
TEST(EvTimer, WaitAskedOfThePoller) {
  struct Case {
    const char *name;
    std::function<void(Rig &)> setup;
    int want_ms;
  } cases[] = {
      {"empty loop", [](Rig &) {}, 300},
      {"first timer due in 3 ms", [](Rig &r) { r.add("A", ET_ONESHOT, 3); }, 10},
      {"first timer due in 120 ms", [](Rig &r) { r.add("A", ET_ONESHOT, 120); }, 120},
      {"first timer due in 1000 ms", [](Rig &r) { r.add("A", ET_ONESHOT, 1000); }, 300},
      {"the earliest of several",
       [](Rig &r) {
         r.add("A", 0, 200);
         r.add("B", ET_ONESHOT, 120);
         r.add("C", ET_ONESHOT, 250);
       },
       120},
      {"only a stopped timer", [](Rig &r) { etimer_stop(r.add("A", 0, 50).et); }, 300},
      {"only a timer without deadline", [](Rig &r) { r.add("A", 0, -1); }, 300},
      {"overdue: fired this pass and due again", [](Rig &r) { r.add("Z", 0, 0); }, 10},
      {"overdue: restarted with 0 ms by its callback",
       [](Rig &r) { r.add("S", ET_ONESHOT, 0, [](Rig::Timer &t) { et_start(t.et, 0); }); }, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(1);
    c.setup(r);
    r.pass();
    // The constructor emptied g_asked, so one entry shows that a pass waits exactly once.
    ASSERT_EQ(g_asked.size(), 1u);
    EXPECT_EQ(g_asked[0], c.want_ms);
  }
}

TEST(EvTimer, NodesAreRecycled) {
  Rig r(10);
  et_t *a = r.add("A", 0, 100).et;
  // Kept for comparing addresses only; it must not be dereferenced after et_del.
  et_node_t *node = a->node;
  et_del(a);
  r.get("A").et = nullptr;
  // The next record takes the freed node instead of allocating one.
  EXPECT_EQ(r.add("B", 0, 100).et->node, node);
  // B now holds the recycled node, so C must get a different one.
  EXPECT_NE(r.add("C", 0, 100).et->node, node);
}

TEST(EvTimer, NullArguments) {
  // On null, ev_wait and ev_loop return 0, creating calls return null, calls that change a record
  // return -1, and the void ones just return.
  EXPECT_EQ(ev_wait(nullptr, 0, 0), 0);
  EXPECT_EQ(ev_loop(nullptr), 0);
  EXPECT_EQ(etimer_create(nullptr, 0, 10, nullptr, nullptr), nullptr);
  EXPECT_EQ(et_new(nullptr, 0, ET_READ, 10, nullptr, nullptr), nullptr);
  EXPECT_EQ(et_start(nullptr, 0), -1);
  EXPECT_EQ(et_add(nullptr, ET_READ), -1);
  EXPECT_EQ(et_mod(nullptr, ~0u), -1);
  EXPECT_EQ(et_refresh(nullptr), -1);
  et_del(nullptr);
  etimer_stop(nullptr);
  ev_del(nullptr);

  // A negative array size falls back to 512, while 16 below is kept as given. The second argument
  // becomes the loop time.
  ev_t *ev = ev_new(-1, 77);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->max_events, 512);
  EXPECT_EQ(ev->now_ms, 77u);
  EXPECT_EQ(ev_loop(ev), 0);
  // With -1 ms the timer has no deadline, so the null callback is not called. ET_TIMEOUT is set
  // although the flags passed are 0.
  et_t *t = etimer_create(ev, 0, -1, nullptr, nullptr);
  EXPECT_EQ(t->fd, -1);
  EXPECT_EQ(t->is_io, 0);
  EXPECT_EQ(t->flags, (uint32_t)ET_TIMEOUT);
  EXPECT_EQ(et_add(t, ET_READ), 0);  // no effect on a timer
  EXPECT_EQ(t->flags, (uint32_t)ET_TIMEOUT);
  etimer_stop(t);
  EXPECT_EQ(et_refresh(t), -1);  // stopped
  et_del(t);
  ev_del(ev);
  ev = ev_new(16, 0);
  EXPECT_EQ(ev->max_events, 16);
  ev_del(ev);
}

}  // namespace
