// The fakes' seed and clock: shared by the transport's fakes and by the
// session core's tests that carry tunnels over the fake links.
#include <cstdlib>

#include "ct_clock.h"
#include "fake_env.h"

namespace kcpfake {

uint64_t test_seed(uint64_t fallback) {
  const char *env = std::getenv("QVP2P_KCP_SEED");
  if (env && *env) return std::strtoull(env, nullptr, 0);
  return fallback;
}

std::string seed_note(uint64_t seed) {
  return "seed " + std::to_string(seed) + " (replay with QVP2P_KCP_SEED=" + std::to_string(seed) + ")";
}

namespace fclock {
void set(uint64_t ms) {
  g_cur_rel_time_ms.store(ms, std::memory_order_relaxed);
  g_cur_rel_time_s.store((uint32_t)(ms / 1000), std::memory_order_relaxed);
}
void advance(uint64_t ms) { set(now() + ms); }
uint64_t now() { return g_cur_rel_time_ms.load(std::memory_order_relaxed); }
}  // namespace fclock

}  // namespace kcpfake
