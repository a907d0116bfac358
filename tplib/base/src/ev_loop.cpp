// Event loop: timer list, records and passes. See ev_loop.h.
#include "ev_loop.h"

#include <stddef.h>
#include <stdlib.h>

#include <memory>

#include "ct_clock.h"
#include "plat.h"

// The record layouts are part of the interface; keep their field order.
static_assert(offsetof(et_t, ev) < offsetof(et_t, fd) && offsetof(et_t, fd) < offsetof(et_t, flags) &&
                  offsetof(et_t, flags) < offsetof(et_t, is_io) && offsetof(et_t, is_io) < offsetof(et_t, active) &&
                  offsetof(et_t, active) < offsetof(et_t, cb) && offsetof(et_t, cb) < offsetof(et_t, user_data) &&
                  offsetof(et_t, user_data) < offsetof(et_t, deadline_ms) &&
                  offsetof(et_t, deadline_ms) < offsetof(et_t, interval_ms) &&
                  offsetof(et_t, interval_ms) < offsetof(et_t, node),
              "et_t field order");
static_assert(sizeof(et_t::fd) == 4 && sizeof(et_t::flags) == 4 && sizeof(et_t::is_io) == 4 &&
                  sizeof(et_t::active) == 4 && sizeof(et_t::deadline_ms) == 8 && sizeof(et_t::interval_ms) == 4,
              "et_t field sizes");
static_assert(offsetof(et_node_t, next) < offsetof(et_node_t, prev) &&
                  offsetof(et_node_t, prev) < offsetof(et_node_t, busy) &&
                  offsetof(et_node_t, busy) < offsetof(et_node_t, owner),
              "et_node_t field order");
static_assert(offsetof(ev_t, poller) < offsetof(ev_t, max_events) &&
                  offsetof(ev_t, max_events) < offsetof(ev_t, events) &&
                  offsetof(ev_t, events) < offsetof(ev_t, idle) && offsetof(ev_t, idle) < offsetof(ev_t, timers) &&
                  offsetof(ev_t, timers) < offsetof(ev_t, now_ms),
              "ev_t field order");

namespace {

// The loop's wait bounds: due timers fire within one pass of their deadline and
// the cached clocks move at least every 300 ms.
constexpr uint64_t k_min_wait_ms = 10;
constexpr uint64_t k_max_wait_ms = 300;

// ---- intrusive lists ------------------------------------------------------

void list_init(et_node_t *head) { head->next = head->prev = head; }
bool list_empty(const et_node_t *head) { return head->next == head; }
bool linked(const et_node_t *n) { return n->next != n; }

void unlink(et_node_t *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = n;
}

// Inserts n in front of pos.
void link_before(et_node_t *pos, et_node_t *n) {
  n->prev = pos->prev;
  n->next = pos;
  pos->prev->next = n;
  pos->prev = n;
}

void push_back(et_node_t *head, et_node_t *n) { link_before(head, n); }

// ---- nodes ----------------------------------------------------------------

et_node_t *node_take(ev_t *ev) {
  et_node_t *n;
  if (!list_empty(&ev->idle)) {
    n = ev->idle.next;
    unlink(n);
  } else {
    n = static_cast<et_node_t *>(calloc(1, sizeof(et_node_t)));
    if (!n) return nullptr;
    list_init(n);
  }
  n->busy = 0;
  n->owner = nullptr;
  n->fired_step = 0;
  return n;
}

// A node freed during a pass may still be named by a readiness record of that
// pass; it rejoins the idle list only when the pass ends, so a record created
// meanwhile cannot inherit the old descriptor's readiness.
void node_release(ev_t *ev, et_node_t *n) {
  if (linked(n)) unlink(n);
  n->owner = nullptr;
  n->busy = 0;
  push_back(ev->in_pass ? &ev->pending_free : &ev->idle, n);
}

void splice_all(et_node_t *from, et_node_t *to) {
  while (!list_empty(from)) {
    et_node_t *n = from->next;
    unlink(n);
    push_back(to, n);
  }
}

void free_list(et_node_t *head) {
  while (!list_empty(head)) {
    et_node_t *n = head->next;
    unlink(n);
    free(n);
  }
}

// ---- timer list -----------------------------------------------------------

// Places an unlinked node by its record's deadline: behind every node with an
// equal or earlier deadline. A record that already fired in the running timer
// step and is due again waits on the fired list for the next pass, so neither
// interval 0 nor a callback restarting timers with 0 ms can spin the step.
void timer_insert(ev_t *ev, et_node_t *n) {
  et_t *et = n->owner;
  if (!et || !et->active || et->deadline_ms == 0) return;
  if (ev->in_timer_step && n->fired_step == ev->step && et->deadline_ms <= ev->now_ms) {
    push_back(&ev->fired, n);
    return;
  }
  // Scan from the back: a new deadline is usually the latest.
  et_node_t *pos = ev->timers.prev;
  while (pos != &ev->timers && pos->owner->deadline_ms > et->deadline_ms) pos = pos->prev;
  link_before(pos->next, n);
}

void set_deadline(et_t *et, int32_t ms) {
  et->deadline_ms = ms < 0 ? 0 : et->ev->now_ms + (uint64_t)ms;
}

uint32_t poller_bits(uint32_t flags) {
  return ((flags & ET_READ) ? EVP_IN : 0u) | ((flags & ET_WRITE) ? EVP_OUT : 0u);
}

int poller_ctl(et_t *et, int op) {
  evp_event_t e{poller_bits(et->flags), et->node};
  return evp_ctl(et->ev->poller, op, et->fd, &e);
}

et_t *record_new(ev_t *ev, int fd, uint32_t flags, int32_t is_io, et_cb cb, void *user_data) {
  auto *et = static_cast<et_t *>(calloc(1, sizeof(et_t)));
  if (!et) return nullptr;
  et_node_t *n = node_take(ev);
  if (!n) {
    free(et);
    return nullptr;
  }
  n->owner = et;
  *et = et_t{ev, fd, flags, is_io, 0, cb, user_data, 0, -1, n};
  return et;
}

// Undoes record_new for a record that never got registered.
void record_drop(et_t *et) {
  node_release(et->ev, et->node);
  free(et);
}

void fire(et_t *et, uint32_t event) {
  if (et->cb) et->cb(et, et->fd, et->user_data, event);
}

void fire_due_timers(ev_t *ev) {
  ++ev->step;
  ev->in_timer_step = 1;
  while (!list_empty(&ev->timers)) {
    et_node_t *n = ev->timers.next;
    et_t *et = n->owner;
    if (!et->active || et->deadline_ms == 0 || et->deadline_ms > ev->now_ms) break;
    unlink(n);
    n->busy = 1;
    n->fired_step = ev->step;
    if (et->flags & ET_ONESHOT) etimer_stop(et);
    fire(et, ET_TIMEOUT);
    n->busy = 0;
    if (!n->owner) {
      node_release(ev, n);
    } else if (et->active && !linked(n)) {  // not restarted by its callback: re-arm
      set_deadline(et, et->interval_ms);
      timer_insert(ev, n);
    }
  }
  ev->in_timer_step = 0;
  while (!list_empty(&ev->fired)) {
    et_node_t *n = ev->fired.next;
    unlink(n);
    timer_insert(ev, n);
  }
}

int wait_ms(const ev_t *ev) {
  if (list_empty(&ev->timers)) return (int)k_max_wait_ms;
  const et_t *first = ev->timers.next->owner;
  if (!first->active || first->deadline_ms == 0) return (int)k_max_wait_ms;
  uint64_t d = first->deadline_ms > ev->now_ms ? first->deadline_ms - ev->now_ms : 0;
  if (d < k_min_wait_ms) d = k_min_wait_ms;
  if (d > k_max_wait_ms) d = k_max_wait_ms;
  return (int)d;
}

// Delivers in reverse order of the array, as the poller filled it.
void deliver(ev_t *ev, int count) {
  for (int i = count - 1; i >= 0; --i) {
    auto *n = static_cast<et_node_t *>(ev->events[i].data);
    uint32_t bits = ev->events[i].events;
    et_t *et = n ? n->owner : nullptr;
    if (!et) continue;  // deleted earlier in this pass
    n->busy = 1;
    if (et->flags & ET_ONESHOT) etimer_stop(et);
    if (bits & (EVP_IN | EVP_OUT)) {
      if (bits & EVP_OUT) fire(et, ET_WRITE);
      if (n->owner && (bits & EVP_IN)) fire(et, ET_READ);
      // Any readiness postpones the idle time-out by the full interval.
      if (n->owner) et_refresh(et);
    } else {
      fire(et, ET_ERROR);
    }
    n->busy = 0;
    if (!n->owner) node_release(ev, n);
  }
}

struct ev_free {
  void operator()(ev_t *ev) const {
    evp_close(ev->poller);
    free(ev->events);
    free_list(&ev->idle);
    free_list(&ev->pending_free);
    free(ev);
  }
};

}  // namespace

// ---- loop -----------------------------------------------------------------

extern "C" ev_t *ev_new(int32_t max_events, uint64_t now_ms) {
  std::unique_ptr<ev_t, ev_free> ev(static_cast<ev_t *>(calloc(1, sizeof(ev_t))));
  if (!ev) return nullptr;
  list_init(&ev->idle);
  list_init(&ev->timers);
  list_init(&ev->pending_free);
  list_init(&ev->fired);
  ev->max_events = max_events > 0 ? max_events : EVP_MAX_SLOTS;  // one record per poller slot
  ev->now_ms = now_ms;
  ev->events = static_cast<evp_event *>(calloc((size_t)ev->max_events, sizeof(evp_event_t)));
  if (!ev->events) return nullptr;
  ev->poller = evp_create();
  if (!ev->poller) return nullptr;
  return ev.release();
}

extern "C" void ev_del(ev_t *ev) {
  if (ev) ev_free{}(ev);
}

extern "C" int ev_loop(ev_t *) { return 0; }

extern "C" int ev_wait(ev_t *ev, uint64_t now_ms, int32_t) {
  if (!ev) return 0;
  ev->in_pass = 1;
  ev->now_ms = now_ms;
  fire_due_timers(ev);
  int n = evp_wait(ev->poller, ev->events, ev->max_events, wait_ms(ev));
  uint64_t t = 0;
  ct_rel_curtime_ms(&t);
  ev->now_ms = t;
  if (n > 0) deliver(ev, n);
  ev->in_pass = 0;
  splice_all(&ev->pending_free, &ev->idle);
  return 10;
}

// ---- records --------------------------------------------------------------

extern "C" et_t *et_new(ev_t *ev, int fd, uint32_t flags, int32_t timeout_ms, et_cb cb, void *user_data) {
  if (!ev || fd < 0) return nullptr;
  et_t *et = record_new(ev, fd, flags, 1, cb, user_data);
  if (!et) return nullptr;
  if (et_start(et, timeout_ms) != 0) {
    record_drop(et);
    return nullptr;
  }
  return et;
}

extern "C" et_t *etimer_create(ev_t *ev, uint32_t flags, int32_t ms, et_cb cb, void *user_data) {
  if (!ev) return nullptr;
  et_t *et = record_new(ev, -1, flags | ET_TIMEOUT, 0, cb, user_data);
  if (!et) return nullptr;
  et_start(et, ms);
  return et;
}

extern "C" int et_start(et_t *et, int32_t ms) {
  if (!et) return -1;
  et_node_t *n = et->node;
  if (linked(n)) unlink(n);
  int r = 0;
  if (et->is_io) {
    // An active record already owns its descriptor's slot; the add reuses it.
    r = poller_ctl(et, EVP_CTL_ADD);
    if (r != 0) {
      et->active = 0;
      et->deadline_ms = 0;
      return r;
    }
  }
  et->active = 1;
  et->interval_ms = ms;
  if (et->flags & ET_TIMEOUT) {
    set_deadline(et, ms);
    timer_insert(et->ev, n);
  } else {
    et->deadline_ms = 0;
  }
  return r;
}

extern "C" int et_add(et_t *et, uint32_t bits) {
  if (!et) return -1;
  if (!et->is_io || !et->active) return 0;
  et->flags |= bits & (ET_READ | ET_WRITE);
  int r = poller_ctl(et, EVP_CTL_MOD);
  if (r != 0) r = poller_ctl(et, EVP_CTL_ADD);
  return r;
}

extern "C" int et_mod(et_t *et, uint32_t mask) {
  if (!et) return -1;
  if (!et->is_io || !et->active) return 0;
  et->flags &= mask;
  if (!(et->flags & ET_TIMEOUT) && et->deadline_ms != 0) {  // no deadline without ET_TIMEOUT
    if (linked(et->node)) unlink(et->node);
    et->deadline_ms = 0;
  }
  return poller_ctl(et, EVP_CTL_MOD);
}

extern "C" void etimer_stop(et_t *et) {
  if (!et) return;
  if (et->is_io && et->active) poller_ctl(et, EVP_CTL_DEL);
  et->active = 0;
  if (linked(et->node)) unlink(et->node);
  if (et->flags & ET_TIMEOUT) {
    et->deadline_ms = 0;
    et->interval_ms = -1;
  }
}

extern "C" int et_refresh(et_t *et) {
  if (!et || !et->active) return -1;
  if (et->flags & ET_TIMEOUT) {
    if (linked(et->node)) unlink(et->node);
    set_deadline(et, et->interval_ms);
    timer_insert(et->ev, et->node);
  }
  return 0;
}

extern "C" void et_del(et_t *et) {
  if (!et) return;
  ev_t *ev = et->ev;
  et_node_t *n = et->node;
  if (et->is_io && et->active) poller_ctl(et, EVP_CTL_DEL);
  if (linked(n)) unlink(n);
  n->owner = nullptr;
  // Inside the record's own callback the loop still holds the node; it goes
  // back once the callback has returned.
  if (!n->busy) node_release(ev, n);
  free(et);
}
