// Event module: descriptor events and named one-shot timers in one dictionary
// on the runtime loop.
#include "loop_ev.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ct_clock.h"
#include "dict.h"
#include "tp_log.h"
#include "yk_util.h"

// Registers callbacks on the event loop and keeps one heap record per registration, found again by
// a string key: the descriptor number put into text, or the timer's own name. A firing event
// reaches on_io or on_timer with the record as its user data, and these pass control to the
// caller's callback. Creation inserts the record only after its event exists; freeing takes the
// key out first and then deletes event and record. own_ev tells whether init made the loop itself,
// since exit may delete it only then.
struct loop_ev_s {
  ev_t *ev;
  dict_t *dict;
  int own_ev;
};

namespace {

// Records in the dictionary: both kinds begin with their kind word.
enum rec_kind { k_io = 1, k_timer = 2 };

struct io_rec {
  // Must stay the first member here and in timer_rec: free_any and the find functions read this
  // int before they know which record they hold.
  int kind;
  loop_ev_t *inst;
  int fd;
  uint32_t flags;
  et_t *et;
  loop_ev_io_cb cb;
  void *user_data;
};

struct timer_rec {
  int kind;
  loop_ev_t *inst;
  char *name;
  et_t *et;
  loop_ev_timer_cb cb;
  void *user_data;
};

// Descriptor 7 becomes "evloop.event.fd.7". The prefix has 16 characters and an int at most 11, so
// the text and its terminator fit in 32.
struct fd_key {
  char text[32];
  explicit fd_key(int fd) { snprintf(text, sizeof text, "evloop.event.fd.%d", fd); }
};

void on_io(et_t *, int fd, void *ud, uint32_t event) {
  auto *r = static_cast<io_rec *>(ud);
  r->cb(fd, event, r->user_data);  // may free r
}

void on_timer(et_t *, int, void *ud, uint32_t) {
  auto *r = static_cast<timer_rec *>(ud);
  r->cb(r->name, r->user_data);  // may free r
}

void free_io(io_rec *r) {
  if (r->et) et_del(r->et);
  free(r);
}

// Also takes half-built records: et is still null when the timer could not be created.
void free_timer(timer_rec *r) {
  if (r->et) et_del(r->et);
  free(r->name);
  free(r);
}

void free_any(void *p) {
  if (*static_cast<int *>(p) == k_io)
    free_io(static_cast<io_rec *>(p));
  else
    free_timer(static_cast<timer_rec *>(p));
}

// Null for an unknown name and also for a key that belongs to a descriptor record, as both kinds
// share one key space.
timer_rec *find_timer(loop_ev_t *inst, const char *name) {
  auto *r = static_cast<timer_rec *>(dict_pull(inst->dict, name, nullptr));
  return r && r->kind == k_timer ? r : nullptr;
}

io_rec *find_io(loop_ev_t *inst, int fd) {
  fd_key key(fd);
  auto *r = static_cast<io_rec *>(dict_pull(inst->dict, key.text, nullptr));
  return r && r->kind == k_io ? r : nullptr;
}

}  // namespace

// The entries are positional, so their order has to follow the fields of loop_ev_module_t.
const loop_ev_module_t loop_ev_module = {
    "loop.ev.module",      loop_ev_init,      loop_ev_run,         loop_ev_exit,          loop_ev_event_new,
    loop_ev_event_update,  loop_ev_event_free, loop_ev_timer_new, loop_ev_timer_restart, loop_ev_timer_free,
};

loop_pair_t g_loop = {nullptr, nullptr};

extern "C" int loop_ev_init(loop_ev_t **inst, const loop_ev_params_t *params) {
  if (!inst) return -1;
  auto *l = static_cast<loop_ev_t *>(calloc(1, sizeof(loop_ev_t)));
  if (!l) return -1;
  l->ev = params ? params->ev : nullptr;
  if (!l->ev) {
    uint64_t now = 0;
    ct_rel_curtime_ms(&now);
    l->ev = ev_new(1024, now);
    l->own_ev = 1;
  }
  l->dict = dict_new();
  if (!l->ev || !l->dict) {
    // Only a loop made here is deleted; one passed in by the caller stays untouched on failure.
    if (l->own_ev && l->ev) ev_del(l->ev);
    if (l->dict) dict_del(l->dict);
    free(l->dict);
    free(l);
    return -1;
  }
  *inst = l;
  return 0;
}

extern "C" int loop_ev_run(loop_ev_t *inst) {
  if (!inst) return -1;
  return ev_loop(inst->ev);
}

extern "C" int loop_ev_exit(loop_ev_t *inst) {
  if (!inst) return -1;
  // Records go before the loop, because free_any still calls et_del on events that belong to it.
  dict_del2(inst->dict, free_any);
  free(inst->dict);  // dict_del2 empties the table; the record is ours to free
  if (inst->own_ev) ev_del(inst->ev);
  free(inst);
  return 0;
}

extern "C" int loop_ev_event_new(loop_ev_t *inst, int fd, uint32_t flags, int timeout_ms, loop_ev_io_cb cb,
                                 void *user_data) {
  if (!inst || fd < 0 || !cb) return -1;
  auto *r = static_cast<io_rec *>(calloc(1, sizeof(io_rec)));
  if (!r) {
    TPLOG(LOGLEV_DEBUG, "fd(%d) event alloc failed", fd);
    return -1;
  }
  *r = io_rec{k_io, inst, fd, flags, nullptr, cb, user_data};
  fd_key key(fd);
  // Tested before et_new, so a second registration of the same descriptor fails without disturbing
  // the event of the first.
  if (dict_pull(inst->dict, key.text, nullptr)) {
    TPLOG(LOGLEV_DEBUG, "fd(%d) event save failed", fd);
    free(r);
    return -1;
  }
  r->et = et_new(inst->ev, fd, flags, timeout_ms, on_io, r);
  if (!r->et) {
    TPLOG(LOGLEV_DEBUG, "fd(%d) event new failed", fd);
    free(r);
    return -1;
  }
  if (dict_push(inst->dict, key.text, r) != DICT_OK) {
    TPLOG(LOGLEV_DEBUG, "fd(%d) event save failed", fd);
    // The event exists by now and points to r, so it has to be deleted together with the record.
    free_io(r);
    return -1;
  }
  return 0;
}

extern "C" int loop_ev_event_update(loop_ev_t *inst, int fd, uint32_t bits, int op) {
  if (!inst) return -1;
  io_rec *r = find_io(inst, fd);
  if (!r) return -1;
  int ret;
  // Adding passes the bits themselves; removing passes their complement, so bits 0x4 reach et_mod
  // as 0xFFFFFFFB.
  if (op == LOOP_EV_OP_ADD)
    ret = et_add(r->et, bits);
  else if (op == LOOP_EV_OP_DEL)
    ret = et_mod(r->et, ~bits);
  else
    return -1;
  if (ret != 0) return -1;
  r->flags = r->et->flags;
  return 0;
}

extern "C" int loop_ev_event_free(loop_ev_t *inst, int fd) {
  if (!inst) return -1;
  fd_key key(fd);
  auto *r = static_cast<io_rec *>(dict_pull(inst->dict, key.text, nullptr));
  if (!r || r->kind != k_io) return -1;
  dict_pop(inst->dict, key.text);
  free_io(r);
  return 0;
}

// A timer that has fired keeps its record: the name stays taken until loop_ev_timer_free, and
// loop_ev_timer_restart can arm it again with the same callback and user data.
extern "C" int loop_ev_timer_new(loop_ev_t *inst, const char *name, int ms, loop_ev_timer_cb cb, void *user_data) {
  if (!inst || !name || !cb) return -1;
  auto *r = static_cast<timer_rec *>(calloc(1, sizeof(timer_rec)));
  if (!r) {
    TPLOG(LOGLEV_DEBUG, "timer(%s) alloc failed", name);
    return -1;
  }
  *r = timer_rec{k_timer, inst, yk_strdup(name), nullptr, cb, user_data};
  if (!r->name) {
    TPLOG(LOGLEV_DEBUG, "timer(%s) alloc failed", name);
    free(r);
    return -1;
  }
  if (dict_pull(inst->dict, name, nullptr)) {
    TPLOG(LOGLEV_DEBUG, "timer(%s) save failed", name);
    free_timer(r);
    return -1;
  }
  r->et = etimer_create(inst->ev, ET_ONESHOT | ET_TIMEOUT, ms, on_timer, r);
  if (!r->et) {
    TPLOG(LOGLEV_DEBUG, "timer(%s) create failed", name);
    free_timer(r);
    return -1;
  }
  if (dict_push(inst->dict, name, r) != DICT_OK) {
    TPLOG(LOGLEV_DEBUG, "timer(%s) save failed", name);
    free_timer(r);
    return -1;
  }
  return 0;
}

extern "C" int loop_ev_timer_restart(loop_ev_t *inst, const char *name, int ms) {
  if (!inst || !name) return -1;
  timer_rec *r = find_timer(inst, name);
  if (!r) {
    TPLOG(LOGLEV_DEBUG, "timer(%s) is not exist", name);
    return -1;
  }
  if (et_start(r->et, ms) != 0) {
    TPLOG(LOGLEV_DEBUG, "timer(%s) restat failed", name);
    return -1;
  }
  return 0;
}

extern "C" int loop_ev_timer_free(loop_ev_t *inst, const char *name) {
  if (!inst || !name) return -1;
  timer_rec *r = find_timer(inst, name);
  if (!r) {
    TPLOG(LOGLEV_DEBUG, "timer(%s) is not exist", name);
    return -1;
  }
  // The key is removed while name is still readable: a callback may pass the string it was given,
  // which is r->name and dies in free_timer.
  dict_pop(inst->dict, name);
  free_timer(r);
  return 0;
}

// The event stays owned by its record, so the pointer is dead once loop_ev_event_free has run for
// this descriptor.
extern "C" et_t *event_loop_get_et(loop_ev_t *inst, int fd) {
  if (!inst) return nullptr;
  io_rec *r = find_io(inst, fd);
  return r ? r->et : nullptr;
}
