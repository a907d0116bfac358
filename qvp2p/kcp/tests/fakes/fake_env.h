#pragma once
// Test side of ikcp_env.h: a seeded generator, the fake clock and a fake
// session (the opaque coctx) whose tunnel handles are fake link endpoints.
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ikcp_env.h"

namespace kcpfake {

// splitmix64: a fixed algorithm, so one seed replays the same run with any
// standard library.
class rng {
 public:
  explicit rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  // Uniform in [lo, hi].
  uint64_t range(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
  // Uniform in [0, 1).
  double unit() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance_pct(double pct) { return unit() * 100.0 < pct; }
  // An independent stream derived from this one's next value and a tag.
  rng fork(uint64_t tag) { return rng(next() ^ (tag * 0xD1B54A32D192ED03ull)); }

 private:
  uint64_t s_;
};

// The seed a test runs with: QVP2P_KCP_SEED when set, else the fallback.
uint64_t test_seed(uint64_t fallback);
// Text for SCOPED_TRACE, so a failing test prints how to replay it.
std::string seed_note(uint64_t seed);

// The fake clock drives the runtime base's cached monotonic clock.
namespace fclock {
void set(uint64_t ms);
void advance(uint64_t ms);
uint64_t now();
}  // namespace fclock

// A tunnel handle: one end of a fake link pair.
class endpoint {
 public:
  virtual ~endpoint() = default;
  // As tm_writev: bytes written, 0 closed, negative would block.
  virtual int writev(const struct iovec *iov, int cnt) = 0;
  // As tm_readv: bytes read, 0 closed, negative nothing there.
  virtual int readv(struct iovec *iov, int cnt) = 0;
};

struct pause_record {
  int kind;
  void *handle;
  int pause_ms;
  uint64_t at_ms;
};

class fake_services;

// The connect context handed to the transport as coctx.
class fake_session {
 public:
  std::string peer_id = "fakepeer";
  int role = 0;
  endpoint *handles[IKCP_TUNNEL_NUM] = {};
  int leak_ms = 0;
  std::vector<pause_record> pauses;
  fake_services *services = nullptr;

  void *coctx() { return this; }
  static fake_session *of(void *coctx) { return static_cast<fake_session *>(coctx); }
  // Whether write events of `handle` are followed at the current fake time:
  // the last pause for it has run out (a pause of 0 or less lasts until
  // resumed).
  bool write_followed(void *handle) const;
  // What ikcp_env_writevt_unfollow does: records the pause and stops
  // following until it runs out (pause_ms <= 0: until resumed).
  void pause_writes(int kind, void *handle, int pause_ms);
  void resume_writes(void *handle);

 private:
  std::vector<std::pair<void *, uint64_t>> follow_;  // handle, followed again from
};

}  // namespace kcpfake
