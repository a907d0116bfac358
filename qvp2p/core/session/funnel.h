#pragma once
/* Session rate limiter: one per session, on the sending side, plus four byte
 * rates that the peer info reports.
 *
 * Sending is gated by an exact token bucket: tokens (milli-bytes) grow by
 * limit per millisecond of the cached monotonic clock, up to one second's
 * worth, and every infused byte takes 1000 of them. A reader asks
 * qvp_funnel_read_allow before it reads and qvp_funnel_clip_iov shortens its
 * read to what the bucket holds, so the long-run rate is the limit exactly.
 * The level (bytes infused and not yet leaked) and the estimates pace the
 * transport's flushes.
 *
 * Rates are bytes per millisecond over windows of at least 2000 ms; a window
 * closes only when some byte is charged. All times are g_cur_rel_time_ms.
 * Worker thread only; no allocation. */
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVP_FUNNEL_UNLIMITED 2147483647
#define QVP_FUNNEL_WINDOW_MS 2000

typedef struct qvp_funnel_s {
  int32_t limit;            /* bytes per second, 0 unlimited; 0..2^31-1 */
  int32_t level;            /* infused, not yet leaked: [0, limit] or [0, 2^31-1] */
  int32_t rate;             /* limit / 1000, or 2^31-1 unlimited; read by the estimates */
  int32_t allowance;        /* last infuse allowance computed */
  int32_t infused;          /* current window's counters and last completed speeds */
  int32_t infuse_speed;
  int32_t max_infuse_speed;
  int32_t leaked;
  int32_t leak_speed;
  int32_t max_leak_speed;
  int32_t input;
  int32_t input_speed;
  int32_t received;
  int32_t recv_speed;
  int32_t max_recv_speed;
  int32_t sync;             /* the limit has been told to the peer */
  uint64_t last_infuse_ms;
  uint64_t last_leak_ms;
  uint64_t window_ms;       /* window start */
  int64_t tokens;           /* milli-bytes, [-limit*1000, limit*1000] */
  uint64_t fill_ms;         /* last fill of the bucket */
} qvp_funnel_t;

/* Zeroes the record, sets the limit (clamped to 0..2^31-1) with an empty
 * bucket, the times to now. 0. */
int qvp_funnel_init(qvp_funnel_t *f, int64_t limit);
/* New limit; keeps counters, speeds and level (clamped to the new limit),
 * clears the three maxima, starts the bucket empty. 0. */
int qvp_funnel_update(qvp_funnel_t *f, int64_t limit);
/* Bytes that may be infused now: 2^31-1 unlimited, else whole bytes of
 * tokens (0 when in debt). Stored in allowance. */
int32_t qvp_funnel_infuse_allow(qvp_funnel_t *f);
/* Charges bytes taken from a local source. 0. */
int qvp_funnel_infuse(qvp_funnel_t *f, int32_t bytes);
/* Whether a read of want bytes may go now: the allowance with *pause_ms 0, or
 * 0 with *pause_ms the milliseconds until it may (at least 1). */
int32_t qvp_funnel_read_allow(qvp_funnel_t *f, int32_t want, int32_t *pause_ms);
/* Shortens the areas so that their total is at most the allowance; returns
 * the new count (0 when nothing is allowed). */
int qvp_funnel_clip_iov(qvp_funnel_t *f, struct iovec *iov, int iovcnt);
/* The same for a given room in bytes (an allowance already asked for). */
int qvp_funnel_clip_to(struct iovec *iov, int iovcnt, int64_t room);
/* Bytes that may leak now. */
int32_t qvp_funnel_leak_allow(qvp_funnel_t *f);
/* Charges bytes written to a tunnel. 0. */
int qvp_funnel_leak(qvp_funnel_t *f, int32_t bytes);
/* Charges bytes read from a tunnel. 0. */
int qvp_funnel_input(qvp_funnel_t *f, int32_t bytes);
/* Charges bytes delivered to local services or the user. 0. */
int qvp_funnel_recv(qvp_funnel_t *f, int32_t bytes);
/* Milliseconds to wait before sending / reading that many bytes (5..80, or
 * 30 with nothing measured). */
int32_t qvp_funnel_leak_estimate(qvp_funnel_t *f, int32_t bytes);
int32_t qvp_funnel_recv_estimate(qvp_funnel_t *f, int32_t bytes);
/* Closes the window when 2000 ms have passed since its start. */
void qvp_funnel_speed_update(qvp_funnel_t *f, uint64_t now);
/* Logs the speeds in KiB/s at debug level. */
void qvp_funnel_speed_show(const qvp_funnel_t *f, const char *label);

#ifdef __cplusplus
}
#endif
