// The transport's allocation function and its test hooks.
#include "kcp_mem.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<uint64_t> s_calls{0};
std::atomic<int64_t> s_live{0};
std::atomic<uint64_t> s_fail_at{0};  // absolute call number that fails; 0: none
}  // namespace

extern "C" void *ikcp_mem_alloc(size_t size) {
  // fetch_add returns the old count, so the added 1 makes call numbers start at 1.
  uint64_t call = s_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t fail = s_fail_at.load(std::memory_order_relaxed);
  if (fail != 0 && call == fail) return nullptr;
  // A size of 0 is raised to 1, so that null always means a failed allocation.
  void *p = std::calloc(1, size ? size : 1);
  if (p) s_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

extern "C" void ikcp_mem_free(void *p) {
  if (!p) return;
  s_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

extern "C" uint64_t ikcp_mem_alloc_calls(void) { return s_calls.load(std::memory_order_relaxed); }

extern "C" int64_t ikcp_mem_live_blocks(void) { return s_live.load(std::memory_order_relaxed); }

extern "C" void ikcp_mem_fail_nth(uint64_t n) {
  // Turns the relative n into an absolute call number: after 10 calls, n = 3 makes call 13 fail,
  // and calls after it succeed again.
  s_fail_at.store(n ? s_calls.load(std::memory_order_relaxed) + n : 0, std::memory_order_relaxed);
}
