// Accuracy of the rate limiter against a simulated reader: an always-readable
// source read in 1 ms passes, each read gated by read_allow(1400) and as large
// as min(allowance, min(12, cwnd) x 1376) bytes, up to 64 reads per pass, the
// bytes leaked at once. Fake clock; 60 simulated seconds per case.
#include <stdint.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "funnel.h"

namespace {

struct sim_result {
  std::vector<int64_t> per_second;  // bytes read in each simulated second
  int32_t leak_speed;               // the funnel's last leak speed, B/ms
};

// Runs ms passes; idle_from..idle_to: the source has nothing (a pause).
sim_result simulate(qvp_funnel_t &f, int cwnd, int ms, int idle_from = -1, int idle_to = -1) {
  sim_result r;
  r.per_second.assign((size_t)(ms / 1000), 0);
  const int32_t chunk = std::min(12, cwnd) * 1376;
  for (int t = 0; t < ms; ++t) {
    core_test::advance(1);
    if (t >= idle_from && t < idle_to) continue;
    for (int i = 0; i < 64; ++i) {
      int32_t pause = 0;
      int32_t allow = qvp_funnel_read_allow(&f, 1400, &pause);
      if (allow <= 0) break;
      int32_t n = std::min(allow, chunk);
      qvp_funnel_infuse(&f, n);
      qvp_funnel_leak(&f, n);
      r.per_second[(size_t)(t / 1000)] += n;
    }
  }
  r.leak_speed = f.leak_speed;
  return r;
}

TEST(SessionFunnelSim, HoldsTheLimitForEveryRateAndWindow) {
  ct_update_curtime();
  core_test::use_fake_clock((g_cur_rel_time_ms.load() / 1000 + 200000) * 1000);
  for (int kib : {8, 16, 64, 100, 256, 1024, 4096, 10240}) {
    for (int cwnd : {12, 2}) {
      const int64_t limit = (int64_t)kib * 1024;
      qvp_funnel_t f;
      qvp_funnel_init(&f, limit);
      sim_result r = simulate(f, cwnd, 60000);
      int64_t last55 = 0;
      for (size_t s = 5; s < r.per_second.size(); ++s) last55 += r.per_second[s];
      double rate = (double)last55 / 55.0;
      EXPECT_NEAR(1.0, rate / (double)limit, 0.02) << kib << " KiB/s, cwnd " << cwnd;
      for (size_t s = 1; s < r.per_second.size(); ++s)
        EXPECT_LE(r.per_second[s], limit + 1400) << kib << " KiB/s, cwnd " << cwnd << ", second " << s;
      EXPECT_NEAR((double)limit / 1000.0, (double)r.leak_speed, 1.0) << kib << " KiB/s, cwnd " << cwnd;

      // After a 5 s pause the first second carries at most twice the limit.
      sim_result p = simulate(f, cwnd, 7000, 0, 5000);
      EXPECT_LE(p.per_second[5], 2 * limit) << kib << " KiB/s, cwnd " << cwnd;
      EXPECT_GE(p.per_second[5], limit) << kib << " KiB/s, cwnd " << cwnd;
    }
  }
  ct_set_clock_source(nullptr, nullptr);
}

}  // namespace
