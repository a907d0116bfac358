// Linux platform layer: clocks, getrandom and the epoll poller.
#include "plat.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "tp_log.h"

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

// One slot per watched descriptor. The kernel registration follows the slot's
// bits: bits 0 means no registration at all, because a registered descriptor
// whose peer reset keeps reporting ERR|HUP on every wait even with no interest,
// and the loop would spin.

namespace {

struct evp_slot {
  int fd;          // -1 when free
  uint32_t bits;   // EVP_IN / EVP_OUT interest
  void *data;
  bool in_kernel;  // registered with epoll right now
};

std::atomic<evp_wait_hook_fn> s_wait_hook{nullptr};

// The kernel event carries the slot and its descriptor, so that a record
// reaches the slot's current data and an event of a freed slot is dropped.
uint64_t slot_key(uint32_t idx, int fd) { return ((uint64_t)(uint32_t)fd << 32) | idx; }

uint32_t kernel_bits(uint32_t bits) {
  uint32_t k = 0;
  if (bits & EVP_IN) k |= EPOLLIN | EPOLLRDHUP;
  if (bits & EVP_OUT) k |= EPOLLOUT;
  return k;  // level-triggered: no EPOLLET
}

}  // namespace

struct evp {
  int epfd;
  int used;      // slots in use
  int high;      // one past the highest slot ever used; bounds the scans
  evp_slot slots[EVP_MAX_SLOTS];
  struct epoll_event kev[EVP_MAX_SLOTS];
};

namespace {

int find_slot(const evp_t *p, int fd) {
  for (int i = 0; i < p->high; ++i)
    if (p->slots[i].fd == fd) return i;
  return -1;
}

int free_slot(const evp_t *p) {
  for (int i = 0; i < EVP_MAX_SLOTS; ++i)
    if (p->slots[i].fd < 0) return i;
  return -1;
}

// Brings the kernel registration of slot i in line with its bits.
void sync_kernel(evp_t *p, int i) {
  evp_slot &s = p->slots[i];
  uint32_t want = kernel_bits(s.bits);
  if (want == 0) {
    if (s.in_kernel && epoll_ctl(p->epfd, EPOLL_CTL_DEL, s.fd, nullptr) != 0 && errno != EBADF &&
        errno != ENOENT)
      TPLOG(LOGLEV_WARN, "epoll del fd %d: errno %d", s.fd, errno);
    s.in_kernel = false;
    return;
  }
  struct epoll_event e{};
  e.events = want;
  e.data.u64 = slot_key((uint32_t)i, s.fd);
  int op = s.in_kernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int r = epoll_ctl(p->epfd, op, s.fd, &e);
  // The descriptor may have been closed and its number reused since the last
  // change (the kernel dropped the old registration), or registered already.
  if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) r = epoll_ctl(p->epfd, EPOLL_CTL_ADD, s.fd, &e);
  else if (r != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) r = epoll_ctl(p->epfd, EPOLL_CTL_MOD, s.fd, &e);
  if (r != 0) TPLOG(LOGLEV_WARN, "epoll register fd %d: errno %d", s.fd, errno);
  s.in_kernel = (r == 0);
}

}  // namespace

extern "C" evp_t *evp_create(void) {
  auto *p = static_cast<evp_t *>(calloc(1, sizeof(evp_t)));
  if (!p) return nullptr;
  p->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (p->epfd < 0) {
    free(p);
    return nullptr;
  }
  for (auto &s : p->slots) s.fd = -1;
  return p;
}

extern "C" void evp_close(evp_t *p) {
  if (!p) return;
  close(p->epfd);
  free(p);
}

extern "C" int evp_ctl(evp_t *p, int op, int fd, evp_event_t *ev) {
  if (!p || fd < 0) return -1;
  int i = find_slot(p, fd);
  switch (op) {
    case EVP_CTL_ADD:
      if (!ev) return -1;
      // A descriptor has one slot: a second add modifies it, so no stale slot
      // keeps a data pointer that a later record could inherit.
      if (i < 0) {
        i = free_slot(p);
        if (i < 0) return -1;
        p->slots[i] = evp_slot{fd, 0, nullptr, false};
        ++p->used;
        if (i >= p->high) p->high = i + 1;
      }
      break;
    case EVP_CTL_MOD:
      if (!ev) return -1;
      if (i < 0) return 0;
      break;
    case EVP_CTL_DEL:
      if (i < 0) return 0;
      p->slots[i].bits = 0;
      sync_kernel(p, i);
      p->slots[i] = evp_slot{-1, 0, nullptr, false};
      --p->used;
      return 0;
    default:
      return -1;
  }
  p->slots[i].bits = ev->events & (EVP_IN | EVP_OUT);
  p->slots[i].data = ev->data;
  sync_kernel(p, i);
  return 0;
}

extern "C" int evp_wait(evp_t *p, evp_event_t *out, int max, int timeout_ms) {
  if (!p || !out || max <= 0) return -1;
  if (evp_wait_hook_fn hook = s_wait_hook.load(std::memory_order_acquire)) timeout_ms = hook(p, timeout_ms);
  int n = epoll_wait(p->epfd, p->kev, max < EVP_MAX_SLOTS ? max : EVP_MAX_SLOTS, timeout_ms);
  if (n < 0) return -1;
  int k = 0;
  for (int j = 0; j < n; ++j) {
    uint64_t key = p->kev[j].data.u64;
    uint32_t idx = (uint32_t)key;
    if (idx >= EVP_MAX_SLOTS || p->slots[idx].fd != (int)(uint32_t)(key >> 32)) continue;
    const evp_slot &s = p->slots[idx];
    uint32_t e = p->kev[j].events;
    // A hang-up or error counts as readiness of whatever the record waits for,
    // so that its read or write meets the error or the end of file.
    bool in = (s.bits & EVP_IN) && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR));
    bool wr = (s.bits & EVP_OUT) && (e & (EPOLLOUT | EPOLLHUP | EPOLLERR));
    if (!in && !wr) continue;
    uint32_t bits = (in ? EVP_IN : 0) | (wr ? EVP_OUT : 0);
    if (e & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) bits |= EVP_ERR;
    out[k].events = bits;
    out[k].data = s.data;
    ++k;
  }
  return k;
}

extern "C" void evp_set_wait_hook(evp_wait_hook_fn fn) { s_wait_hook.store(fn, std::memory_order_release); }

extern "C" int evp_slots_used(const evp_t *p) { return p ? p->used : 0; }

// ---- semaphores -----------------------------------------------------------

#include <semaphore.h>

static_assert(sizeof(sem_t) <= PLAT_SEM_STORAGE && alignof(sem_t) <= 8, "sem_t fits the storage");

extern "C" int plat_sem_init(void *storage) {
  return sem_init(static_cast<sem_t *>(storage), 0, 0) == 0 ? 0 : errno;
}

extern "C" int plat_sem_destroy(void *storage) {
  return sem_destroy(static_cast<sem_t *>(storage)) == 0 ? 0 : errno;
}

extern "C" int plat_sem_post(void *storage) {
  return sem_post(static_cast<sem_t *>(storage)) == 0 ? 0 : errno;
}

extern "C" int plat_sem_wait(void *storage) {
  while (sem_wait(static_cast<sem_t *>(storage)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}
