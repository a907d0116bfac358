#pragma once
// The runtime base's platform seam: clock reads, the OS random source and the
// readiness poller. A build for another OS replaces only plat_<os>.cpp.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

extern "C" {

// Clocks in milliseconds, 0 when the read fails. The monotonic clock is
// CLOCK_BOOTTIME, which keeps counting while the machine is suspended.
uint64_t plat_mono_ms(void);
uint64_t plat_wall_ms(void);

// Fills n bytes from the OS cryptographic source, looping over EINTR and short
// reads. 0, or -1 when the source fails for good (errno set).
int plat_random_bytes(void *buf, size_t n);
// Test seam: replaces the getrandom(2) call; null restores it.
typedef ssize_t (*plat_getrandom_fn)(void *buf, size_t n, unsigned int flags);
void plat_set_getrandom(plat_getrandom_fn fn);

// Readiness poller (level-triggered). Interest and readiness bits:
#define EVP_IN 1
#define EVP_OUT 4
#define EVP_ERR 8
// Operations of evp_ctl:
#define EVP_CTL_ADD 1
#define EVP_CTL_MOD 2
#define EVP_CTL_DEL 3
// Descriptors one poller can hold.
#define EVP_MAX_SLOTS 512

typedef struct evp_event {
  uint32_t events; // EVP_ bits
  void *data;      // the registrant's pointer
} evp_event_t;

typedef struct evp evp_t;

// A poller with EVP_MAX_SLOTS free slots; null when memory or epoll fails.
evp_t *evp_create(void);
// EVP_CTL_ADD takes the descriptor's slot if it has one (and modifies it), else
// the lowest free slot; -1 when all slots are used. MOD and DEL leave a
// descriptor without a slot alone (0). -1 for a null poller or a negative fd.
// The kernel's answers are not reported.
int evp_ctl(evp_t *p, int op, int fd, evp_event_t *ev);
// Waits at most timeout_ms and fills at most min(max, EVP_MAX_SLOTS) records;
// returns their number, -1 for a null poller or a failed wait.
int evp_wait(evp_t *p, evp_event_t *out, int max, int timeout_ms);
void evp_close(evp_t *p);

// Test seams. The hook sees every time-out asked of evp_wait and returns the
// one the kernel wait uses (0 polls without sleeping); null removes it.
typedef int (*evp_wait_hook_fn)(evp_t *p, int timeout_ms);
void evp_set_wait_hook(evp_wait_hook_fn fn);
// Slots in use.
int evp_slots_used(const evp_t *p);

// Unnamed, process-private semaphores in the caller's storage of
// PLAT_SEM_STORAGE bytes (8-byte aligned). Nothing is named in the system,
// so nothing is left behind and no other user can take the name first.
// Results: 0 or the system error number.
#define PLAT_SEM_STORAGE 32
int plat_sem_init(void *storage);     // value 0
int plat_sem_destroy(void *storage);
int plat_sem_post(void *storage);
int plat_sem_wait(void *storage);     // a wait interrupted by a signal is repeated

}  // extern "C"
