// Cached clocks against a fake clock source.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "ct_clock.h"

namespace {

// The state behind the two fake clocks. It is atomic because the concurrent test reads and
// advances it from two threads at once.
std::atomic<uint64_t> g_mono{0};
std::atomic<uint64_t> g_wall{0};
std::atomic<int> g_wall_reads{0};
// When set, every monotonic read advances the fake clock by 1 ms.
std::atomic<bool> g_mono_ticks{false};

uint64_t fake_mono() {
  // fetch_add returns the value before the step, so adding 1 hands back the value this call
  // produced. Two threads therefore never get the same reading.
  if (g_mono_ticks.load()) return g_mono.fetch_add(1) + 1;
  return g_mono.load();
}

uint64_t fake_wall() {
  g_wall_reads.fetch_add(1);
  return g_wall.load();
}

// The cached values are globals that outlive a test. Zeroing them lets the next refresh count as a
// first one, whatever an earlier test left there.
void reset_cached() {
  g_cur_rel_time_ms = 0;
  g_cur_rel_time_s = 0;
  g_cur_abs_time_ms = 0;
  g_cur_abs_time_s = 0;
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any start above 0 will do: the cache begins at 0, and a refresh acts only when the monotonic
    // clock has advanced.
    g_mono = 1'000'000;
    g_wall = 0;
    g_wall_reads = 0;
    g_mono_ticks = false;
    reset_cached();
    ct_set_clock_source(fake_mono, fake_wall);
  }
  void TearDown() override {
    ct_set_clock_source(nullptr, nullptr);
    reset_cached();
  }
  // Moves the fake monotonic clock and refreshes.
  static void step(uint64_t ms) {
    g_mono += ms;
    ct_update_curtime();
  }
};

constexpr uint64_t k_freeze = 1'726'617'600'000ULL;  // 2024-09-18 00:00:00 UTC

TEST_F(ClockTest, BeforeTheDateEveryRefreshTakesTheWallClock) {
  struct Row {
    uint64_t wall;
  } rows[] = {{1'700'000'000'123}, {1'700'000'360'000}, {1'600'000'000'999}, {0}, {k_freeze - 1}};
  // The rows also step back and down to 0, and each value must still be taken as it is. Five steps
  // of 5 ms take the relative clock from 1,000,000 to 1,000,025 ms, which is still 1000 whole
  // seconds.
  for (const Row &r : rows) {
    g_wall = r.wall;
    step(5);
    EXPECT_EQ(g_cur_abs_time_ms.load(), r.wall);
    EXPECT_EQ(g_cur_abs_time_s.load(), (uint32_t)(r.wall / 1000));
  }
  EXPECT_EQ(g_wall_reads.load(), 5);
  EXPECT_EQ(g_cur_rel_time_ms.load(), 1'000'025u);
  EXPECT_EQ(g_cur_rel_time_s.load(), 1000u);
}

TEST_F(ClockTest, FromTheDateTheWallClockMovesOnlyWithTheMonotonicClock) {
  g_wall = k_freeze;  // reaching the date exactly is enough
  step(1);
  ASSERT_EQ(g_cur_abs_time_ms.load(), k_freeze);

  g_wall = k_freeze + 3'600'000;  // system time set an hour ahead
  step(5);
  EXPECT_EQ(g_cur_abs_time_ms.load(), k_freeze + 5);
  g_wall = k_freeze - 86'400'000;  // and a day back
  step(1234);
  EXPECT_EQ(g_cur_abs_time_ms.load(), k_freeze + 1239);
  EXPECT_EQ(g_cur_abs_time_s.load(), (uint32_t)((k_freeze + 1239) / 1000));
  // The single read is the one that reached the date. After it the time grows by monotonic steps
  // only, here 5 + 1234 = 1239 ms.
  EXPECT_EQ(g_wall_reads.load(), 1);
}

TEST_F(ClockTest, NothingMovesUnlessTheMonotonicClockAdvances) {
  g_wall = 1'700'000'000'000;
  step(1);
  uint64_t rel = g_cur_rel_time_ms, abs = g_cur_abs_time_ms;

  g_wall = 1'700'000'999'000;
  ct_update_curtime();  // same monotonic value
  g_mono -= 10;
  ct_update_curtime();  // backwards
  uint64_t saved = g_mono;
  g_mono = 0;
  ct_update_curtime();  // a failed read counts as 0
  g_mono = saved;

  EXPECT_EQ(g_cur_rel_time_ms.load(), rel);
  EXPECT_EQ(g_cur_abs_time_ms.load(), abs);
  EXPECT_EQ(g_wall_reads.load(), 1);
}

TEST_F(ClockTest, RelCurtimeRefreshesAndStores) {
  g_wall = k_freeze + 10;
  uint64_t out = 0;
  ct_rel_curtime_ms(&out);
  EXPECT_EQ(out, 1'000'000u);
  g_mono += 42;
  ct_rel_curtime_ms(&out);
  EXPECT_EQ(out, 1'000'042u);
  // The first call took the wall clock at 10 ms past the date, and the second added the 42 ms
  // step, which gives 52.
  EXPECT_EQ(g_cur_abs_time_ms.load(), k_freeze + 52);
}

// Two refreshing threads must not both add the same monotonic step to the
// wall clock.
TEST_F(ClockTest, ConcurrentRefreshesAddEachStepOnce) {
  // Starting past the date matters: only then is the absolute clock built by adding steps, which
  // is where a double add would show.
  g_wall = k_freeze + 1000;
  ct_update_curtime();
  uint64_t rel0 = g_cur_rel_time_ms, abs0 = g_cur_abs_time_ms;
  ASSERT_GE(abs0, k_freeze);

  g_mono_ticks = true;
  auto worker = [] {
    for (int i = 0; i < 100'000; ++i) ct_update_curtime();
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  g_mono_ticks = false;

  uint64_t rel = g_cur_rel_time_ms, abs = g_cur_abs_time_ms;
  EXPECT_EQ(abs - abs0, rel - rel0);
  // Two threads make 100,000 refreshes each, and each refresh reads the ticking clock once.
  EXPECT_EQ(rel - rel0, 200'000u);
  EXPECT_EQ(g_cur_abs_time_s.load(), (uint32_t)(abs / 1000));
  EXPECT_EQ(g_cur_rel_time_s.load(), (uint32_t)(rel / 1000));
}

TEST_F(ClockTest, NullSourceRestoresTheBootClock) {
  ct_set_clock_source(nullptr, nullptr);
  reset_cached();
  struct timespec a, b;
  clock_gettime(CLOCK_BOOTTIME, &a);
  ct_update_curtime();
  clock_gettime(CLOCK_BOOTTIME, &b);
  // Readings taken before and after the refresh bracket the cached value, so the test needs no
  // tolerance. Both are cut to whole milliseconds.
  uint64_t lo = (uint64_t)a.tv_sec * 1000 + (uint64_t)a.tv_nsec / 1'000'000;
  uint64_t hi = (uint64_t)b.tv_sec * 1000 + (uint64_t)b.tv_nsec / 1'000'000;
  EXPECT_GE(g_cur_rel_time_ms.load(), lo);
  EXPECT_LE(g_cur_rel_time_ms.load(), hi);
  EXPECT_GT(g_cur_abs_time_ms.load(), k_freeze);  // this machine's date
}

}  // namespace
