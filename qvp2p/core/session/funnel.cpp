// Session rate limiter: token bucket for the sending side, windowed rates.
#include "funnel.h"

#include <string.h>

#include "ct_clock.h"
#include "tp_log.h"

namespace {

// Paces what a session takes from local sources with a token bucket and measures its byte rates.
// Asking for the allowance first fills the bucket for the time gone by; the reader then shortens
// its read to it and charges what it took. That charge lowers the tokens and raises the level,
// which bytes written to a tunnel lower again. The four charging calls also feed the window
// counters, and maxima kept from those can feed the wait estimates. Time comes from a cached
// clock, so calls between two of its updates see no time pass.
constexpr int64_t k_max = QVP_FUNNEL_UNLIMITED;

uint64_t now_ms() { return g_cur_rel_time_ms.load(std::memory_order_relaxed); }

int32_t clamp32(int64_t v) { return (int32_t)(v < 0 ? 0 : v > k_max ? k_max : v); }

// Counters saturate rather than wrap.
void add_sat(int32_t &counter, int32_t bytes) { counter = clamp32((int64_t)counter + bytes); }

// Emptying the bucket and restarting its fill time keeps credit earned under the old limit from
// being spent under the new one. Below 1000 bytes per second the rate rounds to 0, which estimate
// answers with 30 ms.
void set_limit(qvp_funnel_t *f, int64_t limit) {
  f->limit = clamp32(limit);
  f->rate = f->limit ? f->limit / 1000 : (int32_t)k_max;
  f->tokens = 0;
  f->fill_ms = now_ms();
}

// Adds the milli-bytes of the time since the last fill, up to one second's worth.
void fill(qvp_funnel_t *f) {
  uint64_t now = now_ms();
  if (now <= f->fill_ms) return;
  int64_t cap = (int64_t)f->limit * 1000;
  // Two seconds fill the bucket from the deepest debt: no longer gap matters.
  uint64_t elapsed = now - f->fill_ms > 2000 ? 2000 : now - f->fill_ms;
  f->fill_ms = now;
  // Bytes per second times milliseconds gives milli-bytes without a remainder to lose: 10 ms at a
  // limit of 100000 add 1000000, which is 1000 bytes.
  int64_t t = f->tokens + (int64_t)elapsed * f->limit;
  f->tokens = t > cap ? cap : t;
}

int32_t estimate(int32_t r, int32_t n) {
  if (r <= 0) return 30;
  // With r in bytes per millisecond, 11200 bytes at 1000 wait 11 ms; at 100 they would wait 112,
  // which is cut to 80.
  if (r >= n || n / r < 5) return 5;
  int32_t e = n / r;
  return e > 80 ? 80 : e;
}

}  // namespace

extern "C" int qvp_funnel_init(qvp_funnel_t *f, int64_t limit) {
  memset(f, 0, sizeof *f);
  uint64_t now = now_ms();
  f->last_infuse_ms = f->last_leak_ms = f->window_ms = now;
  set_limit(f, limit);
  return 0;
}

extern "C" int qvp_funnel_update(qvp_funnel_t *f, int64_t limit) {
  set_limit(f, limit);
  // Compares with the new limit, so it must follow set_limit; a limit of 0 leaves the level as it
  // is.
  if (f->limit && f->level > f->limit) f->level = f->limit;
  f->max_infuse_speed = f->max_leak_speed = f->max_recv_speed = 0;
  return 0;
}

extern "C" int32_t qvp_funnel_infuse_allow(qvp_funnel_t *f) {
  if (!f->limit) return (int32_t)k_max;
  fill(f);
  // The division drops a fraction of a byte, but the tokens keep it for the next call: 1999 gives
  // 1 now.
  f->allowance = f->tokens > 0 ? clamp32(f->tokens / 1000) : 0;
  return f->allowance;
}

extern "C" int qvp_funnel_infuse(qvp_funnel_t *f, int32_t bytes) {
  if (bytes <= 0) return 0;
  uint64_t now = now_ms();
  f->last_infuse_ms = now;
  add_sat(f->infused, bytes);
  int64_t level = (int64_t)f->level + bytes;
  f->level = f->limit && level > f->limit ? f->limit : clamp32(level);
  f->allowance = f->allowance > bytes ? f->allowance - bytes : 0;
  if (f->limit) {
    // A user message may leave at most one second of debt.
    int64_t t = f->tokens - (int64_t)bytes * 1000, floor = -(int64_t)f->limit * 1000;
    f->tokens = t < floor ? floor : t;
  }
  qvp_funnel_speed_update(f, now);
  return 0;
}

extern "C" int32_t qvp_funnel_read_allow(qvp_funnel_t *f, int32_t want, int32_t *pause_ms) {
  int32_t allow = qvp_funnel_infuse_allow(f);
  if (!f->limit || allow >= want) {
    if (pause_ms) *pause_ms = 0;
    return allow;
  }
  // Rounded up, so the wait is long enough: wanting 1400 bytes with 400000 tokens at a limit of
  // 100000 leaves 1000000 missing, which takes 10 ms.
  int64_t missing = (int64_t)want * 1000 - f->tokens;
  int64_t pause = (missing + f->limit - 1) / f->limit;
  if (pause_ms) *pause_ms = pause < 1 ? 1 : clamp32(pause);
  return 0;
}

extern "C" int qvp_funnel_clip_iov(qvp_funnel_t *f, struct iovec *iov, int iovcnt) {
  return qvp_funnel_clip_to(iov, iovcnt, qvp_funnel_infuse_allow(f));
}

extern "C" int qvp_funnel_clip_to(struct iovec *iov, int iovcnt, int64_t room) {
  int n = 0;
  for (; n < iovcnt && room > 0; ++n) {
    // Changes the caller's areas in place: two of 1000 bytes with room for 1400 become 1000 and
    // 400, and the count stays 2.
    if ((int64_t)iov[n].iov_len > room) iov[n].iov_len = (size_t)room;
    room -= (int64_t)iov[n].iov_len;
  }
  return n;
}

extern "C" int32_t qvp_funnel_leak_allow(qvp_funnel_t *f) {
  uint64_t elapsed = now_ms() - f->last_leak_ms;
  // After more than a second without a leak the whole level may go; before that, credit grows by
  // rate for each millisecond since the last leak.
  if (elapsed > 1000) return f->level;
  int64_t credit = (int64_t)elapsed * f->rate;
  return credit < f->level ? (int32_t)credit : f->level;
}

extern "C" int qvp_funnel_leak(qvp_funnel_t *f, int32_t bytes) {
  if (bytes <= 0) return 0;
  uint64_t now = now_ms();
  f->last_leak_ms = now;
  add_sat(f->leaked, bytes);
  f->level = f->level > bytes ? f->level - bytes : 0;
  qvp_funnel_speed_update(f, now);
  return 0;
}

extern "C" int qvp_funnel_input(qvp_funnel_t *f, int32_t bytes) {
  if (bytes > 0) add_sat(f->input, bytes);
  qvp_funnel_speed_update(f, now_ms());
  return 0;
}

extern "C" int qvp_funnel_recv(qvp_funnel_t *f, int32_t bytes) {
  if (bytes > 0) add_sat(f->received, bytes);
  qvp_funnel_speed_update(f, now_ms());
  return 0;
}

extern "C" int32_t qvp_funnel_leak_estimate(qvp_funnel_t *f, int32_t bytes) {
  return estimate(f->limit ? f->rate : f->max_leak_speed, bytes);
}

extern "C" int32_t qvp_funnel_recv_estimate(qvp_funnel_t *f, int32_t bytes) {
  return estimate(f->max_recv_speed, bytes);
}

extern "C" void qvp_funnel_speed_update(qvp_funnel_t *f, uint64_t now) {
  // The first test keeps the unsigned subtraction from wrapping when now lies before the window
  // start.
  if (now < f->window_ms || now - f->window_ms < QVP_FUNNEL_WINDOW_MS) return;
  uint64_t elapsed = now - f->window_ms;
  f->window_ms = now;
  // Divides by the real length of the window, so 300000 bytes over 3000 ms give 100 per
  // millisecond, and an idle stretch lowers the speed.
  f->infuse_speed = (int32_t)(f->infused / elapsed);
  f->leak_speed = (int32_t)(f->leaked / elapsed);
  f->input_speed = (int32_t)(f->input / elapsed);
  f->recv_speed = (int32_t)(f->received / elapsed);
  f->infused = f->leaked = f->input = f->received = 0;
  if (f->infuse_speed > f->max_infuse_speed) f->max_infuse_speed = f->infuse_speed;
  if (f->leak_speed > f->max_leak_speed) f->max_leak_speed = f->leak_speed;
  if (f->recv_speed > f->max_recv_speed) f->max_recv_speed = f->recv_speed;
}

extern "C" void qvp_funnel_speed_show(const qvp_funnel_t *f, const char *label) {
  auto kib = [](int32_t bytes_per_ms) { return (int)((int64_t)bytes_per_ms * 1000 / 1024); };
  TPLOG(LOGLEV_DEBUG, "%s p2p.send: %d/%d, p2p.recv:%d, svm.send: %d/%d, svm.recv: %d kbps", label ? label : "-",
        kib(f->leak_speed), kib(f->max_leak_speed), kib(f->input_speed), kib(f->recv_speed), kib(f->max_recv_speed),
        kib(f->infuse_speed));
}
