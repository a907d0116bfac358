#pragma once
/* Event module: descriptor events and named one-shot timers on the runtime
 * loop, for the session layer and the TCP punching code.
 *
 * Contract:
 *   - One instance serves the process; it runs on the thread that turns its
 *     loop (the worker), and nothing here takes a lock.
 *   - I/O events are keyed "evloop.event.fd.<fd>" and timers by their name in
 *     one dictionary, so there is at most one event per descriptor and one
 *     live timer per name; a timer name must not have the form of an event
 *     key.
 *   - A timer fires once after its ms and stays registered until it is freed
 *     by name (in its callback or earlier), which also frees the name.
 *   - Callbacks may free their own event or timer.
 *   - Time is the loop's, i.e. the cached clocks (ct_clock.h).
 *
 * Results are 0 or -1 unless said otherwise. */
#include <stdint.h>

#include "ev_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct loop_ev_s loop_ev_t;

/* Parameters of init: the peer id is not used; ev null makes the module
 * create (and later free) a loop of its own. */
typedef struct loop_ev_params_s {
  const char *peerid;
  ev_t *ev;
} loop_ev_params_t;

/* cb(fd, one ET_ event, user data). */
typedef void (*loop_ev_io_cb)(int fd, uint32_t events, void *user_data);
/* cb(timer name, user data). */
typedef void (*loop_ev_timer_cb)(const char *name, void *user_data);

/* The module's operations, in this order. */
typedef struct loop_ev_module_s {
  const char *name;
  int (*init)(loop_ev_t **inst, const loop_ev_params_t *params);
  int (*run)(loop_ev_t *inst);
  int (*exit)(loop_ev_t *inst);
  int (*event_new)(loop_ev_t *inst, int fd, uint32_t flags, int timeout_ms, loop_ev_io_cb cb, void *user_data);
  int (*event_update)(loop_ev_t *inst, int fd, uint32_t bits, int op);
  int (*event_free)(loop_ev_t *inst, int fd);
  int (*timer_new)(loop_ev_t *inst, const char *name, int ms, loop_ev_timer_cb cb, void *user_data);
  int (*timer_restart)(loop_ev_t *inst, const char *name, int ms);
  int (*timer_free)(loop_ev_t *inst, const char *name);
} loop_ev_module_t;

/* The module record and its operations, as sessions keep them. */
typedef struct loop_pair_s {
  loop_ev_t *inst;
  const loop_ev_module_t *module;
} loop_pair_t;

/* "loop.ev.module". */
extern const loop_ev_module_t loop_ev_module;
/* The process's pair: empty until its first user calls init with the
 * runtime's loop (g_ctx.ev). */
extern loop_pair_t g_loop;

/* Operations of event_update. */
#define LOOP_EV_OP_DEL 0
#define LOOP_EV_OP_ADD 1

int loop_ev_init(loop_ev_t **inst, const loop_ev_params_t *params);
/* One ev_loop call (which returns at once); the worker drives the loop. */
int loop_ev_run(loop_ev_t *inst);
/* Frees the events and timers still registered, the dictionary, the record,
 * and the loop when init created it. */
int loop_ev_exit(loop_ev_t *inst);
/* A watched descriptor with ET_READ / ET_WRITE / ET_TIMEOUT and an idle
 * time-out in ms. -1 when one exists for fd ("fd(%d) event save failed"). */
int loop_ev_event_new(loop_ev_t *inst, int fd, uint32_t flags, int timeout_ms, loop_ev_io_cb cb,
                      void *user_data);
/* op LOOP_EV_OP_ADD adds bits, LOOP_EV_OP_DEL removes them; -1 for another op
 * or an unknown descriptor. */
int loop_ev_event_update(loop_ev_t *inst, int fd, uint32_t bits, int op);
int loop_ev_event_free(loop_ev_t *inst, int fd);
/* A one-shot timer after ms. -1 when the name is in use ("timer(%s) save
 * failed"; the old timer stays). */
int loop_ev_timer_new(loop_ev_t *inst, const char *name, int ms, loop_ev_timer_cb cb, void *user_data);
int loop_ev_timer_restart(loop_ev_t *inst, const char *name, int ms);
int loop_ev_timer_free(loop_ev_t *inst, const char *name);
/* The runtime event watching fd, or null. */
et_t *event_loop_get_et(loop_ev_t *inst, int fd);

#ifdef __cplusplus
}
#endif
