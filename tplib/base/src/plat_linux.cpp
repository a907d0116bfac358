// Linux platform layer: clocks, getrandom and the epoll poller.
#include "plat.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>

// ---- clocks ---------------------------------------------------------------

namespace {

uint64_t read_clock_ms(clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return 0;
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

}  // namespace

extern "C" uint64_t plat_mono_ms(void) { return read_clock_ms(CLOCK_BOOTTIME); }
extern "C" uint64_t plat_wall_ms(void) { return read_clock_ms(CLOCK_REALTIME); }

// ---- random source --------------------------------------------------------

namespace {

ssize_t sys_getrandom(void *buf, size_t n, unsigned int flags) { return getrandom(buf, n, flags); }

std::atomic<plat_getrandom_fn> s_getrandom{sys_getrandom};

}  // namespace

extern "C" void plat_set_getrandom(plat_getrandom_fn fn) {
  s_getrandom.store(fn ? fn : sys_getrandom, std::memory_order_release);
}

extern "C" int plat_random_bytes(void *buf, size_t n) {
  plat_getrandom_fn fn = s_getrandom.load(std::memory_order_acquire);
  auto *p = static_cast<unsigned char *>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = fn(p + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {  // a source that gives nothing would loop for ever
      errno = EIO;
      return -1;
    }
    done += (size_t)r;
  }
  return 0;
}

// ---- epoll poller ---------------------------------------------------------
