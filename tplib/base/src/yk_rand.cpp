// The two random generators of the yk_ set.
//
// yk_rand_bytes and yk_rand_string draw from the OS cryptographic source: keys,
// IVs, nonces, ICE credentials and the random local peer id come from them, so
// their seed arguments have no effect. When the source fails for good the
// process aborts: a caller never sees weak or uninitialised bytes, and there is
// no fallback to the seeded generator.
//
// yk_srand/yk_rand are a seeded linear congruential generator for values that
// need no secrecy (the first local port guess).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "plat.h"
#include "yk_util.h"

namespace {

// 0 until first seeded. Used from the worker thread only; relaxed atomic
// accesses keep an unexpected second caller from being undefined behaviour.
std::atomic<uint32_t> s_rseed{0};

constexpr char k_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned k_alphabet_len = sizeof(k_alphabet) - 1;  // 62
// Bytes at or above this (4 × 62) are redrawn, so that the modulo is unbiased.
constexpr unsigned k_accept_below = 256 / k_alphabet_len * k_alphabet_len;  // 248
static_assert(k_alphabet_len == 62 && k_accept_below == 248);

void fill_or_abort(void *buf, size_t n) {
  if (plat_random_bytes(buf, n) == 0) return;
  // Fail closed: no caller tests the result, and weak keys must never be used.
  fprintf(stderr, "yk_rand: cryptographic random source failed: %s\n", strerror(errno));
  abort();
}

}  // namespace

extern "C" void yk_srand(uint32_t seed) {
  if (seed != 0) {
    s_rseed.store(seed, std::memory_order_relaxed);
  } else if (s_rseed.load(std::memory_order_relaxed) == 0) {
    s_rseed.store((uint32_t)time(nullptr), std::memory_order_relaxed);
  }
}

extern "C" int yk_rand(void) {
  const uint32_t x = s_rseed.load(std::memory_order_relaxed) * 1103515245u + 12345u;
  s_rseed.store(x, std::memory_order_relaxed);
  return (int)((x >> 16) & 0x7FFF);
}

extern "C" int yk_rand_bytes(uint32_t /*seed*/, void *buf, int n) {
  if (n <= 0) return 0;
  if (!buf) return -1;
  fill_or_abort(buf, (size_t)n);
  return 0;
}

extern "C" int yk_rand_string(uint32_t /*seed*/, char *buf, int n) {
  if (n <= 0) return 0;
  if (!buf) return -1;
  uint8_t pool[256];
  size_t avail = 0, next = 0;
  for (int i = 0; i < n;) {
    if (next == avail) {
      // About 1/31 of the bytes are redrawn: ask for a little more than needed.
      const size_t want = (size_t)(n - i) + (size_t)(n - i) / 16 + 8;
      avail = want < sizeof(pool) ? want : sizeof(pool);
      next = 0;
      fill_or_abort(pool, avail);
    }
    const uint8_t b = pool[next++];
    if (b < k_accept_below) buf[i++] = k_alphabet[b % k_alphabet_len];
  }
  explicit_bzero(pool, sizeof(pool));
  return 0;
}
