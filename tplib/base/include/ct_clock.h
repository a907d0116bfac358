#pragma once
/* Cached clocks of the daemon. Every subsystem reads these words instead of
 * asking the system; the worker's loop refreshes them at the start of each pass
 * and after each wait for I/O.
 *
 *   g_cur_rel_time_ms / _s : monotonic clock (CLOCK_BOOTTIME, so it keeps
 *                            counting while the machine sleeps)
 *   g_cur_abs_time_ms / _s : wall clock, ms since the Unix epoch
 *
 * All four are 0 until the first refresh and are relaxed atomics: a reader on
 * any thread sees a whole value. */
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
extern std::atomic<uint64_t> g_cur_rel_time_ms;
extern std::atomic<uint32_t> g_cur_rel_time_s;
extern std::atomic<uint64_t> g_cur_abs_time_ms;
extern std::atomic<uint32_t> g_cur_abs_time_s;
extern "C" {
#else
#include <stdatomic.h>
extern _Atomic uint64_t g_cur_rel_time_ms;
extern _Atomic uint32_t g_cur_rel_time_s;
extern _Atomic uint64_t g_cur_abs_time_ms;
extern _Atomic uint32_t g_cur_abs_time_s;
#endif

/* Once the cached wall clock has reached this value (2024-09-18 00:00:00 UTC)
 * it is no longer read from the system but advanced with the monotonic clock. */
#define CT_WALL_FREEZE_MS 1726617600000ULL

/* A clock source: milliseconds, 0 when the read fails. */
typedef uint64_t (*ct_clock_fn)(void);

/* Refreshes the four cached clocks; callable from any thread. */
void ct_update_curtime(void);
/* Refreshes the clocks and stores g_cur_rel_time_ms in *out. */
void ct_rel_curtime_ms(uint64_t *out);

/* Test seam: replaces the system clocks (monotonic and wall, in ms). A null
 * function restores the system clock it stands for. */
void ct_set_clock_source(ct_clock_fn mono_ms, ct_clock_fn wall_ms);

#ifdef __cplusplus
}
#endif
