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

evp_t *evp_create(void);
int evp_ctl(evp_t *p, int op, int fd, evp_event_t *ev);
int evp_wait(evp_t *p, evp_event_t *out, int max, int timeout_ms);
void evp_close(evp_t *p);

}  // extern "C"
