// Session rate limiter: known answers of the token bucket, the estimates, the
// averaging windows and the integer widths, on a fake clock.
#include <stdint.h>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "funnel.h"

namespace {

using core_test::advance;

class SessionFunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ct_update_curtime();
    // The cached clock never goes back: start well after the real one.
    core_test::use_fake_clock((g_cur_rel_time_ms.load() / 1000 + 100000) * 1000 + core_test::fake_ms % 1000);
  }
  void TearDown() override { ct_set_clock_source(nullptr, nullptr); }
  qvp_funnel_t f{};
};

TEST_F(SessionFunnel, TokenBucketKnownAnswers) {
  // Each row: limit, then (ms to advance, infuse before asking, expected allowance).
  struct step {
    uint64_t advance_ms;
    int32_t infuse;
    int32_t allowance;
  };
  struct row {
    int32_t limit;
    std::vector<step> steps;
  };
  const row rows[] = {
      {102400, {{3, 0, 307}, {0, 0, 307}, {0, 100, 207}, {4, 0, 616}}},
      {500, {{1, 0, 0}, {1, 0, 1}, {998, 0, 500}, {4000, 0, 500}}},
      {10000, {{1000, 0, 10000}, {0, 10000, 0}, {1, 0, 10}}},
      {0, {{0, 0, 2147483647}, {5, 1000000, 2147483647}}},
  };
  for (const row &r : rows) {
    qvp_funnel_init(&f, r.limit);
    for (const step &s : r.steps) {
      advance(s.advance_ms);
      if (s.infuse) qvp_funnel_infuse(&f, s.infuse);
      EXPECT_EQ(s.allowance, qvp_funnel_infuse_allow(&f)) << "limit " << r.limit << " after " << s.advance_ms;
    }
  }
}

TEST_F(SessionFunnel, ReadAllowSaysHowLongToPause) {
  qvp_funnel_init(&f, 102400);
  int32_t pause = -1;
  EXPECT_EQ(0, qvp_funnel_read_allow(&f, 1400, &pause));
  EXPECT_EQ(14, pause);
  advance(14);
  EXPECT_EQ(1433, qvp_funnel_read_allow(&f, 1400, &pause));
  EXPECT_EQ(0, pause);
  // In debt: the pause covers the debt and the read.
  qvp_funnel_infuse(&f, 50000);
  EXPECT_EQ(0, qvp_funnel_read_allow(&f, 1400, &pause));
  EXPECT_EQ((50000 - 1433 + 1400) * 1000 / 102400 + 1, pause);
  // A tiny limit never pauses less than 1 ms, and at most what the bucket can fill.
  qvp_funnel_init(&f, 1);
  EXPECT_EQ(0, qvp_funnel_read_allow(&f, 1, &pause));
  EXPECT_EQ(1000, pause);
  qvp_funnel_init(&f, 0);
  EXPECT_EQ(2147483647, qvp_funnel_read_allow(&f, 1400, &pause));
  EXPECT_EQ(0, pause);
}

TEST_F(SessionFunnel, ClipIovShortensTheReadToTheAllowance) {
  char a[1000], b[1000], c[1000];
  struct row {
    uint64_t advance_ms;
    int count;
    size_t lens[3];
  };
  // 100,000 B/s: 100 bytes per ms.
  const row rows[] = {{0, 0, {1000, 1000, 1000}},  {5, 1, {500, 1000, 1000}},
                      {15, 2, {1000, 500, 1000}}, {30, 3, {1000, 1000, 1000}}};
  for (const row &r : rows) {
    qvp_funnel_init(&f, 100000);
    advance(r.advance_ms);
    struct iovec iov[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    EXPECT_EQ(r.count, qvp_funnel_clip_iov(&f, iov, 3)) << r.advance_ms;
    for (int i = 0; i < r.count; ++i) EXPECT_EQ(r.lens[i], iov[i].iov_len) << r.advance_ms << " " << i;
  }
  qvp_funnel_init(&f, 0);
  struct iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
  EXPECT_EQ(2, qvp_funnel_clip_iov(&f, iov, 2));
  EXPECT_EQ(sizeof b, iov[1].iov_len);
}

TEST_F(SessionFunnel, LevelAndDebtStayWithinOneSecond) {
  qvp_funnel_init(&f, 10000);
  qvp_funnel_infuse(&f, 50000);
  EXPECT_EQ(10000, f.level);
  EXPECT_EQ(-10000000, f.tokens);
  advance(1000);
  EXPECT_EQ(0, qvp_funnel_infuse_allow(&f));  // the debt is paid first
  advance(500);
  EXPECT_EQ(5000, qvp_funnel_infuse_allow(&f));
  advance(100000);
  EXPECT_EQ(10000, qvp_funnel_infuse_allow(&f));
}

TEST_F(SessionFunnel, LeakAllowFollowsRateAndLevel) {
  qvp_funnel_init(&f, 102400);  // rate 102 B/ms
  qvp_funnel_infuse(&f, 5000);
  advance(10);
  EXPECT_EQ(1020, qvp_funnel_leak_allow(&f));
  qvp_funnel_leak(&f, 1000);
  EXPECT_EQ(4000, f.level);
  advance(100);
  EXPECT_EQ(4000, qvp_funnel_leak_allow(&f));
  advance(2000);
  EXPECT_EQ(4000, qvp_funnel_leak_allow(&f));
  qvp_funnel_leak(&f, 9000);
  EXPECT_EQ(0, f.level);
}

TEST_F(SessionFunnel, Estimates) {
  struct row {
    int32_t limit, max_leak, max_recv, bytes, leak_ms, recv_ms;
  };
  const row rows[] = {
      {0, 0, 0, 11200, 30, 30},     {0, 100, 0, 11200, 80, 30},  {0, 100, 100, 400, 5, 5},
      {0, 100, 100, 600, 6, 6},     {0, 100, 100, 50, 5, 5},     {102400, 0, 0, 1400, 13, 30},
      {102400, 0, 0, 102400, 80, 30}, {500, 0, 0, 1400, 30, 30},
  };
  for (const row &r : rows) {
    qvp_funnel_init(&f, r.limit);
    f.max_leak_speed = r.max_leak;
    f.max_recv_speed = r.max_recv;
    EXPECT_EQ(r.leak_ms, qvp_funnel_leak_estimate(&f, r.bytes)) << r.limit << "/" << r.max_leak << "/" << r.bytes;
    EXPECT_EQ(r.recv_ms, qvp_funnel_recv_estimate(&f, r.bytes)) << r.limit << "/" << r.max_recv << "/" << r.bytes;
  }
}

TEST_F(SessionFunnel, WindowsCloseOnAChargeAfterTwoSeconds) {
  qvp_funnel_init(&f, 0);
  advance(1999);
  qvp_funnel_infuse(&f, 5000);
  qvp_funnel_leak(&f, 5000);
  qvp_funnel_input(&f, 5000);
  qvp_funnel_recv(&f, 5000);
  EXPECT_EQ(0, f.infuse_speed);
  EXPECT_EQ(0, f.leak_speed);
  advance(501);  // 2500 ms after the window start
  qvp_funnel_recv(&f, 0);
  EXPECT_EQ(2, f.infuse_speed);  // 5000 / 2500
  EXPECT_EQ(2, f.leak_speed);
  EXPECT_EQ(2, f.input_speed);
  EXPECT_EQ(2, f.recv_speed);
  EXPECT_EQ(2, f.max_leak_speed);
  EXPECT_EQ(0, f.leaked);
  // Below 1000 B/s the speeds read 0 (bytes per ms, integer division).
  advance(2000);
  qvp_funnel_leak(&f, 1999);
  EXPECT_EQ(0, f.leak_speed);
  EXPECT_EQ(2, f.max_leak_speed);

  // update keeps the counters, speeds and level and clears the maxima.
  qvp_funnel_leak(&f, 10);
  f.level = 7000;
  f.input_speed = 3;
  qvp_funnel_update(&f, 5000);
  EXPECT_EQ(5000, f.limit);
  EXPECT_EQ(5, f.rate);
  EXPECT_EQ(5000, f.level);  // clamped to the new limit
  EXPECT_EQ(10, f.leaked);
  EXPECT_EQ(3, f.input_speed);
  EXPECT_EQ(0, f.max_leak_speed);
  EXPECT_EQ(0, f.max_recv_speed);
  EXPECT_EQ(0, f.max_infuse_speed);
  EXPECT_EQ(0, qvp_funnel_infuse_allow(&f));  // the bucket starts empty
}

TEST_F(SessionFunnel, WideValuesNeverWrap) {
  qvp_funnel_init(&f, 0);
  f.level = 1000000;
  advance(500);
  EXPECT_EQ(1000000, qvp_funnel_leak_allow(&f));  // 500 ms x 2^31-1 in 64 bits
  for (int i = 0; i < 3; ++i) qvp_funnel_infuse(&f, 1000000000);
  EXPECT_EQ(2147483647, f.level);
  EXPECT_EQ(2147483647, f.infused);
  qvp_funnel_init(&f, (int64_t)1 << 40);
  EXPECT_EQ(2147483647, f.limit);
  qvp_funnel_init(&f, -5);
  EXPECT_EQ(0, f.limit);
  qvp_funnel_init(&f, 2147483647);
  advance(5000);
  EXPECT_EQ(2147483647, qvp_funnel_infuse_allow(&f));
  qvp_funnel_update(&f, 1000);
  advance(3);
  EXPECT_EQ(3, qvp_funnel_infuse_allow(&f));
  EXPECT_LE(0, f.allowance);
}

}  // namespace
