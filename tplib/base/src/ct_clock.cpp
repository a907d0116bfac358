// Cached clocks. See ct_clock.h.
#include "ct_clock.h"

#include <mutex>

#include "plat.h"

// C code sees these words as _Atomic integers of the same size.
static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(std::atomic<uint64_t>) == 8);
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);

std::atomic<uint64_t> g_cur_rel_time_ms{0};
std::atomic<uint32_t> g_cur_rel_time_s{0};
std::atomic<uint64_t> g_cur_abs_time_ms{0};
std::atomic<uint32_t> g_cur_abs_time_s{0};

namespace {

std::atomic<ct_clock_fn> s_mono_fn{nullptr};
std::atomic<ct_clock_fn> s_wall_fn{nullptr};

// Two threads refreshing at once would both add the same monotonic step to the
// wall clock; one short lock keeps read-compare-update whole. After start-up
// only the worker refreshes, so the lock is uncontended.
std::mutex s_refresh_lock;

uint64_t read_mono() {
  ct_clock_fn fn = s_mono_fn.load(std::memory_order_acquire);
  return fn ? fn() : plat_mono_ms();
}

uint64_t read_wall() {
  ct_clock_fn fn = s_wall_fn.load(std::memory_order_acquire);
  return fn ? fn() : plat_wall_ms();
}

}  // namespace

extern "C" void ct_update_curtime(void) {
  std::lock_guard<std::mutex> g(s_refresh_lock);
  constexpr auto rlx = std::memory_order_relaxed;

  uint64_t t = read_mono();
  uint64_t rel = g_cur_rel_time_ms.load(rlx);
  if (rel >= t) return;  // nothing moves unless the monotonic clock advanced

  // Once the cached wall clock has reached 2024-09-18 it follows the monotonic
  // clock only, so later changes of the system time do not reach it. On any
  // machine of today's date this means the system wall clock is read once.
  uint64_t abs = g_cur_abs_time_ms.load(rlx);
  if (abs >= CT_WALL_FREEZE_MS)
    abs += t - rel;
  else
    abs = read_wall();

  g_cur_abs_time_ms.store(abs, rlx);
  g_cur_abs_time_s.store((uint32_t)(abs / 1000), rlx);
  g_cur_rel_time_ms.store(t, rlx);
  g_cur_rel_time_s.store((uint32_t)(t / 1000), rlx);
}

extern "C" void ct_rel_curtime_ms(uint64_t *out) {
  ct_update_curtime();
  if (out) *out = g_cur_rel_time_ms.load(std::memory_order_relaxed);
}

extern "C" void ct_set_clock_source(ct_clock_fn mono_ms, ct_clock_fn wall_ms) {
  std::lock_guard<std::mutex> g(s_refresh_lock);
  s_mono_fn.store(mono_ms, std::memory_order_release);
  s_wall_fn.store(wall_ms, std::memory_order_release);
}
