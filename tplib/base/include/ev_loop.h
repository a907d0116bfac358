#pragma once
/* The daemon's event loop: one loop per process, turned by the worker thread.
 *
 * An event record (et_t) stands for a watched descriptor or for a pure timer.
 * Records are created, changed, fired and deleted on the loop's thread only;
 * nothing here takes a lock. Deadlines are counted in loop time (ev_t.now_ms),
 * a copy of the cached monotonic clock g_cur_rel_time_ms (ct_clock.h).
 *
 * One pass (ev_wait):
 *   1. fire the due timers, in deadline order, equal deadlines first in first
 *      out; a record fires at most once per pass, so a periodic timer with
 *      interval 0 fires once per pass instead of spinning;
 *   2. wait for readiness, 10 to 300 ms depending on the first deadline;
 *   3. refresh the clocks and deliver the readiness, ET_WRITE before ET_READ,
 *      each readiness postponing the record's idle deadline by its interval.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interest flags of a record, and the event passed to its callback. */
#define ET_TIMEOUT 0x1   /* flag: has a deadline;  event: the deadline passed */
#define ET_WRITE 0x2     /* flag: watch writability; event: writable */
#define ET_READ 0x4      /* flag: watch readability; event: readable (EOF too) */
#define ET_ERROR 0x8     /* event only: an error with no readiness */
#define ET_ONESHOT 0x400 /* flag: stop the record just before its callback */

typedef struct ev_s ev_t;
typedef struct et_s et_t;

/* cb(record, descriptor (-1 for a pure timer), user data, one ET_ event). */
typedef void (*et_cb)(et_t *et, int fd, void *user_data, uint32_t event);

/* A record's link into the loop's lists. Nodes belong to the loop and are
 * never freed while it lives: the node of a deleted record is handed to the
 * next record created (but never within the pass that deleted it). */
typedef struct et_node_s {
  struct et_node_s *next; /* circular list; a lone node points at itself */
  struct et_node_s *prev;
  int32_t busy;           /* 1 while a callback of the owner runs */
  et_t *owner;            /* null once the record was deleted */
  uint64_t fired_step;    /* the timer step in which the owner last fired */
} et_node_t;

struct et_s {
  ev_t *ev;
  int32_t fd;             /* -1 for a pure timer */
  uint32_t flags;         /* ET_ flags */
  int32_t is_io;          /* 1 descriptor record, 0 pure timer */
  int32_t active;         /* 1 started, 0 stopped */
  et_cb cb;
  void *user_data;
  uint64_t deadline_ms;   /* loop time at which it fires, 0 none */
  int32_t interval_ms;    /* period given at the last start, -1 none */
  et_node_t *node;
};

struct evp;       /* the readiness poller (internal) */
struct evp_event; /* one readiness record: poller bits and node pointer */

struct ev_s {
  struct evp *poller;
  int32_t max_events;
  struct evp_event *events; /* max_events readiness records */
  et_node_t idle;           /* head: free nodes */
  et_node_t timers;         /* head: ascending deadlines, FIFO among equals */
  uint64_t now_ms;          /* loop time */
  /* Bookkeeping of a pass. */
  et_node_t pending_free;   /* head: nodes freed during this pass */
  et_node_t fired;          /* head: fired this timer step and due again */
  uint64_t step;            /* number of the current timer step */
  int32_t in_pass;          /* 1 inside ev_wait */
  int32_t in_timer_step;    /* 1 while due timers are being fired */
};

/* Creates a loop with max_events readiness records (512 when <= 0) and loop
 * time now_ms. Null when memory or the poller cannot be had. */
ev_t *ev_new(int32_t max_events, uint64_t now_ms);
/* Closes the poller and frees the loop; delete its records first. */
void ev_del(ev_t *ev);
/* One pass; now_ms is the caller's freshly refreshed g_cur_rel_time_ms. The
 * third argument is not read. Returns 10; 0 for a null loop. */
int ev_wait(ev_t *ev, uint64_t now_ms, int32_t unused);
/* Returns 0 at once: the loop is turned only by ev_wait. */
int ev_loop(ev_t *ev);

/* A descriptor record for fd with any of ET_READ, ET_WRITE, ET_TIMEOUT and
 * ET_ONESHOT, registered and started with timeout_ms (see et_start). Null for
 * a null loop, a negative fd, short memory or a full poller. */
et_t *et_new(ev_t *ev, int fd, uint32_t flags, int32_t timeout_ms, et_cb cb, void *user_data);
/* A pure timer (fd -1, ET_TIMEOUT added) started with ms; with ET_ONESHOT it
 * fires once per start. Null for a null loop or short memory. */
et_t *etimer_create(ev_t *ev, uint32_t flags, int32_t ms, et_cb cb, void *user_data);
/* (Re)starts the record: registers a descriptor record, sets interval ms and,
 * with ET_TIMEOUT, the deadline now_ms + ms (none when ms < 0). Returns the
 * poller's result (0 for a timer), -1 for a null record. */
int et_start(et_t *et, int32_t ms);
/* Adds ET_READ and/or ET_WRITE interest to an active descriptor record. 0 and
 * nothing done for a timer or a stopped record; -1 for null. */
int et_add(et_t *et, uint32_t bits);
/* Keeps only the flags in mask (pass ~bits to drop bits). 0 and nothing done
 * for a timer or a stopped record; -1 for null. */
int et_mod(et_t *et, uint32_t mask);
/* Unregisters and frees the record; allowed inside its own callback. */
void et_del(et_t *et);
/* Stops the record: unregisters a descriptor, clears deadline and interval. */
void etimer_stop(et_t *et);
/* Moves an active ET_TIMEOUT record's deadline to now_ms + interval_ms.
 * 0; -1 for a null or stopped record. */
int et_refresh(et_t *et);

#ifdef __cplusplus
}
#endif
