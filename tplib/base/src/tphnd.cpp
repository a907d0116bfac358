// Transport handles: building and releasing them, the guard that lets a
// callback destroy its own handle, their I/O event and timers, and the generic
// operations that dispatch through the operation table.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ct_clock.h"
#include "sock.h"
#include "tp_log.h"
#include "tpconn.h"
#include "yk_util.h"

// Builds transport handles, runs their callbacks and sends generic calls to the functions of their
// kind. A handle and its guard counter share one allocation; releasing the handle frees what it
// holds and sets its kind to NIL, while the memory stays until the last guard is left. Generic
// operations first test handle and kind, then take the function from tphnd_funcs; sends and
// receives also keep atomic totals and failure counts. Interest in reading and writing is mirrored
// in evtype and can be paused by a timer that restores it. The guard, the event and the timers are
// plain fields, so they belong to the worker thread.
const char *const tpconn_type_string[TPCONN_TYPE_MAX + 1] = {
    "TCP", "UDP", "US", "NPTU", "NPTT", "ZIO", "PIPE", "MUDP", "TURN", "ADNS", "NATYPE", "MQTC", "NIL"};

// The record layout is part of the interface that C code and NAT traversal
// write directly.
static_assert(offsetof(tphnd_t, name) == 0);
// Only the relative order is checked, so a new field placed between two of these still compiles
// although it moves the offsets that other code was built with.
static_assert(offsetof(tphnd_t, kind) < offsetof(tphnd_t, state) &&
              offsetof(tphnd_t, state) < offsetof(tphnd_t, remote_host) &&
              offsetof(tphnd_t, remote_host) < offsetof(tphnd_t, bind_host) &&
              offsetof(tphnd_t, bind_host) < offsetof(tphnd_t, remote_port) &&
              offsetof(tphnd_t, remote_port) < offsetof(tphnd_t, bind_port) &&
              offsetof(tphnd_t, bind_port) < offsetof(tphnd_t, evtype) &&
              offsetof(tphnd_t, evtype) < offsetof(tphnd_t, fd) &&
              offsetof(tphnd_t, fd) < offsetof(tphnd_t, p_ioet) &&
              offsetof(tphnd_t, p_ioet) < offsetof(tphnd_t, timeout_ms) &&
              offsetof(tphnd_t, timeout_ms) < offsetof(tphnd_t, p_inbuf) &&
              offsetof(tphnd_t, p_outbuf) < offsetof(tphnd_t, p_refresh_et) &&
              offsetof(tphnd_t, p_wpause_et) < offsetof(tphnd_t, recv_cb) &&
              offsetof(tphnd_t, user_data) < offsetof(tphnd_t, created_ms) &&
              offsetof(tphnd_t, recv_fcnt) < offsetof(tphnd_t, priv),
              "tphnd_t field order");
// The counters that the pipe's senders update from other threads.
static_assert(alignof(tphnd_t) >= std::atomic_ref<uint64_t>::required_alignment);
// An aligned record is not enough: each field used through atomic_ref must also lie at a suitably
// aligned offset, or the access is undefined.
static_assert(offsetof(tphnd_t, tot_sent) % std::atomic_ref<uint64_t>::required_alignment == 0 &&
              offsetof(tphnd_t, last_send_ms) % std::atomic_ref<uint64_t>::required_alignment == 0 &&
              offsetof(tphnd_t, send_fcnt) % std::atomic_ref<uint32_t>::required_alignment == 0 &&
              offsetof(tphnd_t, fd) % std::atomic_ref<int32_t>::required_alignment == 0);

namespace {

// Relaxed order is enough because each counter, time and descriptor number stands alone; no other
// memory is published through them.
constexpr auto rlx = std::memory_order_relaxed;

// The guard counter lies directly in front of the record, in one allocation.
struct hnd_block {
  // Fills the first 4 bytes, so that guard ends at offset 8, where an 8-byte aligned record can
  // start. Without it the gap would fall between guard and record and the assertion below would
  // fail.
  int32_t pad;
  // 1 for the creation reference plus 100 for each guard entered. It is not atomic, so two threads
  // must not change it at once.
  int32_t guard;
  tphnd_t hnd;
};
static_assert(offsetof(hnd_block, hnd) == offsetof(hnd_block, guard) + sizeof(int32_t),
              "the guard sits just in front of the handle");

// Counts unnamed handles of all kinds together: an unnamed ZIO handle followed by an unnamed TCP
// handle gives ZIO_0 and TCP_1.
std::atomic<int32_t> s_name_seq{0};

// Steps back from the record to its allocation. It works only for records made by tpconn_info_new;
// for any other tphnd_t it would point at foreign memory.
hnd_block *block_of(const tphnd_t *h) {
  return reinterpret_cast<hnd_block *>(reinterpret_cast<uintptr_t>(h) - offsetof(hnd_block, hnd));
}

// Also false for a released handle whose memory a guard still holds, because release sets the kind
// to NIL. It cannot detect a handle whose memory is already gone.
bool valid(const tphnd_t *h) { return h && h->kind < TPCONN_TYPE_NIL; }

// The name is null once the handle is released, and a null must not reach a %s in the log lines.
const char *nm(const tphnd_t *h) { return h->name ? h->name : ""; }

void free_block(tphnd_t *h) {
  hnd_block *b = block_of(h);
  TPLOG(LOGLEV_TRACE, "mem:%p,safemem:%p, free succ", (void *)b, (void *)&b->guard);
  free(b);
}

// A host text copy: "" means no host.
bool copy_host(const char *src, char **dst) {
  *dst = nullptr;
  if (!src || !*src) return true;
  *dst = yk_strdup(src);
  // False only when the copy failed, so a null *dst together with true means that there is no
  // host.
  return *dst != nullptr;
}

template <typename T>
std::atomic_ref<T> aref(T &v) {
  // Gives atomic access to a field that stays a plain integer in the record, which keeps the
  // layout usable from C.
  return std::atomic_ref<T>(v);
}

template <typename T>
T aload(const T &v) {
  // The const is cast away because atomic_ref is made here for the plain type; the load itself
  // changes nothing.
  return std::atomic_ref<T>(const_cast<T &>(v)).load(rlx);
}

// Creates the timer on the slot's first use and restarts the same timer afterwards, in which case
// cb is not looked at. A slot must therefore be given the same callback each time.
int start_timer_slot(tphnd_t *h, et_t **slot, et_cb cb, int32_t ms) {
  // Must come before the slot is read: the public starters pass a null slot along with a null
  // handle.
  if (!h) return TP_ERR_PARAM;
  if (*slot) return et_start(*slot, ms) == 0 ? 0 : TP_ERR_NOMEM;
  *slot = etimer_create(g_ctx.ev, ET_ONESHOT, ms, cb, h);
  if (!*slot) {
    TPLOG(LOGLEV_ERROR, "create timer failed");
    return TP_ERR_NOMEM;
  }
  return 0;
}

void del_timer_slot(et_t **slot) {
  if (*slot) {
    et_del(*slot);
    *slot = nullptr;
  }
}

// The one-shot timer has fired but keeps its place in the slot, so the next pause restarts it
// instead of creating another.
void on_read_pause_end(et_t *, int, void *user_data, uint32_t) {
  auto *h = static_cast<tphnd_t *>(user_data);
  TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, will restore readevt", nm(h), h->fd);
  tpconn_readevt_follow(h);
}

void on_write_pause_end(et_t *, int, void *user_data, uint32_t) {
  auto *h = static_cast<tphnd_t *>(user_data);
  TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, will restore writevt", nm(h), h->fd);
  tpconn_writevt_follow(h);
}

// Shared by the read and write variants; `read` only picks the log text.
int evt_follow(tphnd_t *h, uint32_t bit, et_t *pause, bool read) {
  if (!h->p_ioet) return TP_ERR_NOTREADY;
  // With the bit already set the loop is not called, but a pending pause is still cancelled below.
  if (!(h->evtype & (int32_t)bit)) {
    int r = et_add(h->p_ioet, bit);
    if (r != 0) {
      if (read)
        TPLOG(LOGLEV_WARN, "name:%s, fd:%d, follow readevt.ret=%d", nm(h), h->fd, r);
      else
        TPLOG(LOGLEV_WARN, "name:%s, fd:%d, follow writevt.ret=%d", nm(h), h->fd, r);
      return r;
    }
    // Changed only after the loop accepted the event, so that evtype does not claim interest the
    // loop lacks.
    h->evtype |= (int32_t)bit;
  }
  // The interest is back, so the timer that would restore it has nothing left to do.
  if (pause) etimer_stop(pause);
  return 0;
}

// Drops one interest bit and leaves the others: with ET_READ and ET_WRITE set, dropping ET_READ
// leaves ET_WRITE. When the loop refuses, evtype and a pending pause stay as they were.
int evt_unfollow(tphnd_t *h, uint32_t bit, int32_t pause_ms, bool read) {
  if (!h->p_ioet) return TP_ERR_NOTREADY;
  int r = et_mod(h->p_ioet, ~bit);
  if (r != 0) {
    if (read)
      TPLOG(LOGLEV_WARN, "name:%s, fd:%d, unfollow readevt.ret=%d", nm(h), h->fd, r);
    else
      TPLOG(LOGLEV_WARN, "name:%s, fd:%d, unfollow writevt.ret=%d", nm(h), h->fd, r);
    return r;
  }
  h->evtype &= ~(int32_t)bit;
  et_t **slot = read ? &h->p_rpause_et : &h->p_wpause_et;
  // During a running pause this starts the time afresh: a pause of 500 ms followed by one of 200
  // ms ends 200 ms after the second call. If the timer cannot be started, the interest is already
  // dropped and only a follow brings it back.
  if (pause_ms > 0)
    return start_timer_slot(h, slot, read ? on_read_pause_end : on_write_pause_end, pause_ms);
  // Without this stop an earlier pause would turn the interest on again after the caller asked for
  // it to stay off.
  if (*slot) etimer_stop(*slot);
  return 0;
}

// Bookkeeping of the generic send and receive. A positive result moves the
// totals and clears the failure count. A failure counts; 0, and every 256th
// consecutive failure from the 255th on, is reported as 0 with a warning, so
// a caller that loops on negative results notices a lasting failure.
struct io_book {
  // References into the handle, so that the same helpers serve the send fields and the receive
  // fields.
  uint64_t &total;
  uint64_t &last_ms;
  uint32_t &fcnt;
};

// Returns true when the result is to be reported as 0; n is the new count.
bool count_failure(uint32_t &fcnt, int ret, uint32_t *n) {
  *n = aref(fcnt).fetch_add(1, rlx) + 1;
  // The low eight bits are all set at 255, 511, 767 and so on. The count goes on from there; only
  // a success clears it.
  return ret == 0 || (*n & 0xffu) == 0xffu;
}

uint64_t count_success(io_book b, int ret) {
  // fetch_add returns the old value, so ret is added once more for the new total. Reading the
  // field again could include bytes that another sender added meanwhile.
  uint64_t tot = aref(b.total).fetch_add((uint64_t)ret, rlx) + (uint64_t)ret;
  aref(b.last_ms).store(g_cur_rel_time_ms.load(rlx), rlx);
  aref(b.fcnt).store(0, rlx);
  return tot;
}

}  // namespace

// ---- building and releasing ------------------------------------------------

extern "C" tphnd_t *tpconn_info_new(const char *name, uint32_t kind, const char *remote_host,
                                    int32_t remote_port, const char *bind_host, int32_t bind_port,
                                    int32_t timeout_ms, tp_recv_cb recv_cb, tp_conn_cb conn_cb,
                                    void *user_data, void *priv) {
  // Must precede the lookup in tpconn_type_string and keeps a handle from being born with the kind
  // that marks released ones.
  if (kind >= TPCONN_TYPE_NIL) {
    TPLOG(LOGLEV_ERROR, "type is err: %d", (int)kind);
    return nullptr;
  }
  // Zeroed memory matters: null in the event, timer and buffer fields means not created, which
  // release and the timer starters rely on.
  auto *b = static_cast<hnd_block *>(calloc(1, sizeof(hnd_block)));
  if (!b) {
    TPLOG(LOGLEV_ERROR, "malloc error");
    return nullptr;
  }
  b->guard = 1;
  tphnd_t *h = &b->hnd;
  const char *kt = tpconn_type_string[kind];
  // The kind is put in front of a given name as well: name "a" with kind ZIO becomes "ZIO_a".
  h->name = name ? yk_fmtdup("%s_%s", kt, name)
                 : yk_fmtdup("%s_%d", kt, (int)s_name_seq.fetch_add(1, rlx));
  if (!h->name) {
    TPLOG(LOGLEV_DEBUG, "Error:pinfo->name is nil");
    free(b);
    return nullptr;
  }
  // If the first copy fails the second is not tried, and if the second fails only the first
  // exists. Freeing remote_host, which may be null, therefore covers both cases.
  if (!copy_host(remote_host, &h->remote_host) || !copy_host(bind_host, &h->bind_host)) {
    TPLOG(LOGLEV_ERROR, "malloc error");
    free(h->remote_host);
    free(h->name);
    free(b);
    return nullptr;
  }
  h->kind = kind;
  h->state = TPHND_STATE_INIT;
  h->remote_port = remote_port;
  h->bind_port = bind_port;
  h->fd = -1;
  h->timeout_ms = timeout_ms;
  h->recv_cb = recv_cb;
  h->conn_cb = conn_cb;
  h->user_data = user_data;
  h->priv = priv;
  h->created_ms = g_cur_rel_time_ms.load(rlx);
  TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, create succ", h->name, h->fd);
  return h;
}

// Frees the handle's resources at once, but the record itself only when nobody holds it. Called
// inside one guarded callback it takes the guard from 101 to 100; tpconn_guard_leave then reaches
// 0 and frees the memory.
extern "C" void tpconn_info_delete(tphnd_t *h) {
  // A second release of a handle kept by a guard would drop a reference that
  // the holder still counts on.
  if (!h || h->kind >= TPCONN_TYPE_NIL) return;
  TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, safedel", nm(h), h->fd);
  free(h->name);
  h->name = nullptr;
  free(h->remote_host);
  h->remote_host = nullptr;
  free(h->bind_host);
  h->bind_host = nullptr;
  // The event goes before the descriptor is closed, so that the loop does not keep watching a
  // number the system may hand out again.
  if (h->p_ioet) {
    et_del(h->p_ioet);
    h->p_ioet = nullptr;
  }
  h->evtype = 0;
  // fd is -1 before the close, so that nothing closes the number again once
  // another thread may have reused it.
  int fd = h->fd;
  tpconn_fd_store(h, -1);
  if (fd >= 0) sock_close_fd(fd);
  del_timer_slot(&h->p_refresh_et);
  del_timer_slot(&h->p_crond_et);
  del_timer_slot(&h->p_rpause_et);
  del_timer_slot(&h->p_wpause_et);
  ntbuf_del(&h->p_inbuf);
  ntbuf_del(&h->p_outbuf);
  // Cleared, not freed: the owner of priv must take the pointer before this call and free it
  // afterwards, as tp_zio_destroy does.
  h->priv = nullptr;
  h->kind = TPCONN_TYPE_NIL;
  // Without a guard 1 becomes 0 and the memory goes here, so h must not be touched after this
  // line.
  if (--block_of(h)->guard <= 0) free_block(h);
}

// ---- guard ----------------------------------------------------------------

extern "C" void tpconn_guard_enter(tphnd_t *h) { block_of(h)->guard += 100; }

// A handle that survives its callback goes 1, 101, 1 and yields 1. Destroyed inside two nested
// guards it goes 201, 200, then 100 at the inner leave, which yields 0 without freeing; the outer
// leave reaches 0 and frees.
extern "C" int tpconn_guard_leave(tphnd_t *h) {
  hnd_block *b = block_of(h);
  b->guard -= 100;
  if (b->guard <= 0) {
    free_block(h);
    return 0;
  }
  // The memory still exists here, but the handle may have been released while a guard further out
  // holds it; the kind tells.
  return h->kind < TPCONN_TYPE_NIL ? 1 : 0;
}

extern "C" int32_t tpconn_guard_value(const tphnd_t *h) { return block_of(h)->guard; }

extern "C" int tpconn_notify_conn(tphnd_t *h, int event, int state) {
  if (!h->conn_cb) return 1;
  tpconn_guard_enter(h);
  h->conn_cb(h, event, state, h->user_data);
  return tpconn_guard_leave(h);
}

extern "C" int tpconn_notify_recv(tphnd_t *h, const void *data, int len) {
  if (!h->recv_cb) return 1;
  tpconn_guard_enter(h);
  h->recv_cb(h, data, len, h->user_data);
  return tpconn_guard_leave(h);
}

// ---- I/O event and timers -----------------------------------------------------

extern "C" int32_t tpconn_fd_load(const tphnd_t *h) { return aload(h->fd); }

extern "C" void tpconn_fd_store(tphnd_t *h, int32_t fd) { aref(h->fd).store(fd, rlx); }

// The descriptor is stored before the event is created, so a failure leaves a handle that owns fd,
// has no event and has evtype 0.
extern "C" int tpconn_info_start_ioevent(tphnd_t *h, int fd, et_cb cb) {
  if (!h || fd < 0) {
    TPLOG(LOGLEV_ERROR, "invalid fd=%d", fd);
    return TP_ERR_PARAM;
  }
  // Only the old event is removed. The descriptor it watched is not closed here, so a caller that
  // replaces one by another must have dealt with the old one.
  if (h->p_ioet) {
    et_del(h->p_ioet);
    h->p_ioet = nullptr;
  }
  h->evtype = 0;
  tpconn_fd_store(h, fd);
  uint32_t flags = ET_READ;
  if (h->kind == TPCONN_TYPE_TCP) flags |= ET_WRITE;
  if (h->timeout_ms > 0) flags |= ET_TIMEOUT;
  // A TCP handle with timeout_ms 5000 asks for read, write and timeout with 5000; a PIPE handle
  // with 0 asks for read only and passes -1.
  et_t *et = et_new(g_ctx.ev, fd, flags, h->timeout_ms > 0 ? h->timeout_ms : -1, cb, h);
  if (!et) {
    TPLOG(LOGLEV_ERROR, "create et failed");
    return TP_ERR_NOMEM;
  }
  h->p_ioet = et;
  h->evtype = (int32_t)flags;
  return 0;
}

// The timers are left alone. A pause that ends after this finds no I/O event, so its follow
// returns TP_ERR_NOTREADY and changes nothing.
extern "C" int tpconn_info_stop_ioevent(tphnd_t *h) {
  if (!h) return 0;
  if (h->p_ioet) {
    et_del(h->p_ioet);
    h->p_ioet = nullptr;
  }
  h->evtype = 0;
  ntbuf_clear(h->p_inbuf);
  ntbuf_clear(h->p_outbuf);
  return 0;
}

extern "C" int tpconn_info_start_refresh_timer(tphnd_t *h, et_cb cb, int32_t ms) {
  // The address of a field must not be formed from a null handle; the helper rejects the null
  // before it uses the slot.
  return start_timer_slot(h, h ? &h->p_refresh_et : nullptr, cb, ms);
}

extern "C" int tpconn_info_start_crond_timer(tphnd_t *h, et_cb cb, int32_t ms) {
  return start_timer_slot(h, h ? &h->p_crond_et : nullptr, cb, ms);
}

extern "C" int tpconn_info_stop_refresh_timer(tphnd_t *h) {
  if (h && h->p_refresh_et) etimer_stop(h->p_refresh_et);
  return 0;
}

extern "C" int tpconn_info_stop_crond_timer(tphnd_t *h) {
  if (h && h->p_crond_et) etimer_stop(h->p_crond_et);
  return 0;
}

// This and the three functions below test for null only. A released handle that a guard still
// holds has no I/O event and gets TP_ERR_NOTREADY.
extern "C" int tpconn_readevt_follow(tphnd_t *h) {
  if (!h) return TP_ERR_PARAM;
  return evt_follow(h, ET_READ, h->p_rpause_et, true);
}

extern "C" int tpconn_writevt_follow(tphnd_t *h) {
  if (!h) return TP_ERR_PARAM;
  return evt_follow(h, ET_WRITE, h->p_wpause_et, false);
}

extern "C" int tpconn_readevt_unfollow(tphnd_t *h, int32_t pause_ms) {
  if (!h) return TP_ERR_PARAM;
  return evt_unfollow(h, ET_READ, pause_ms, true);
}

extern "C" int tpconn_writevt_unfollow(tphnd_t *h, int32_t pause_ms) {
  if (!h) return TP_ERR_PARAM;
  return evt_unfollow(h, ET_WRITE, pause_ms, false);
}

// ---- generic operations ---------------------------------------------------------

extern "C" int tphnd_send_msg(tphnd_t *h, const void *data, int len) {
  // Error codes are negated in the send and receive functions, because a positive result is a
  // number of bytes. The other operations return the codes unchanged.
  if (!valid(h)) return -TP_ERR_PARAM;
  tphnd_send_msg_fn fn = tphnd_funcs[h->kind].send_msg;
  if (!fn) return -TP_ERR_NOFUNC;
  int ret = fn(h, data, len);
  if (ret > 0) {
    uint64_t tot = count_success({h->tot_sent, h->last_send_ms, h->send_fcnt}, ret);
    TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, send msg[%d/%d] succ, tot_sent=%llu", nm(h), tpconn_fd_load(h),
          ret, len, (unsigned long long)tot);
    return ret;
  }
  uint32_t n;
  // A lasting -1 is passed on 254 times and becomes 0 on the 255th failure in a row; a result of 0
  // is counted and logged each time.
  if (count_failure(h->send_fcnt, ret, &n)) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, send msg[%d/%d] fail:%s, tot_fcnt:%d", nm(h), tpconn_fd_load(h), ret,
          len, sock_strerr(-1, eb), (int)n);
    return 0;
  }
  return ret;
}

extern "C" int tphnd_recv_msg(tphnd_t *h, void *buf, int size) {
  if (!valid(h)) return -TP_ERR_PARAM;
  tphnd_recv_msg_fn fn = tphnd_funcs[h->kind].recv_msg;
  if (!fn) return -TP_ERR_NOFUNC;
  int ret = fn(h, buf, size);
  if (ret > 0) {
    // Receiving has its own total, time and failure count, so a successful receive does not clear
    // a run of send failures.
    uint64_t tot = count_success({h->tot_recv, h->last_recv_ms, h->recv_fcnt}, ret);
    TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, recv msg[%d/%d] succ, tot_recv=%llu", nm(h), tpconn_fd_load(h), ret,
          size, (unsigned long long)tot);
    return ret;
  }
  uint32_t n;
  if (count_failure(h->recv_fcnt, ret, &n)) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, recv msg[%d/%d] fail:%s, tot_fcnt:%d", nm(h), tpconn_fd_load(h), ret,
          size, sock_strerr(-1, eb), (int)n);
    return 0;
  }
  return ret;
}

extern "C" int tphnd_send_msgv(tphnd_t *h, const struct iovec *iov, int count, int total) {
  if (!valid(h)) return -TP_ERR_PARAM;
  tphnd_send_msgv_fn fn = tphnd_funcs[h->kind].send_msgv;
  if (!fn) return -TP_ERR_NOFUNC;
  // The total serves the log lines only and does not limit what is sent; 0 lets it be summed from
  // the pieces.
  if (total == 0) total = sock_msgv_size(iov, count);
  int ret = fn(h, iov, count);
  if (ret > 0) {
    uint64_t tot = count_success({h->tot_sent, h->last_send_ms, h->send_fcnt}, ret);
    TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, send msgv.cnt=%d, .size=%d/%d succ, tot_sent=%llu", nm(h),
          tpconn_fd_load(h), count, ret, total, (unsigned long long)tot);
    return ret;
  }
  uint32_t n;
  if (count_failure(h->send_fcnt, ret, &n)) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, send msgv.cnt=%d, .size=%d/%d fail:%s, tot_fcnt:%d", nm(h),
          tpconn_fd_load(h), count, ret, total, sock_strerr(-1, eb), (int)n);
    return 0;
  }
  return ret;
}

extern "C" int tphnd_recv_msgv(tphnd_t *h, struct iovec *iov, int count) {
  if (!valid(h)) return -TP_ERR_PARAM;
  tphnd_recv_msgv_fn fn = tphnd_funcs[h->kind].recv_msgv;
  if (!fn) return -TP_ERR_NOFUNC;
  int ret = fn(h, iov, count);
  if (ret > 0) {
    uint64_t tot = count_success({h->tot_recv, h->last_recv_ms, h->recv_fcnt}, ret);
    TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, recv msgv.cnt=%d, .size=%d succ, tot_recv=%llu", nm(h),
          tpconn_fd_load(h), count, ret, (unsigned long long)tot);
    return ret;
  }
  uint32_t n;
  if (count_failure(h->recv_fcnt, ret, &n)) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, recv msgv.cnt=%d, .size=%d fail:%s, tot_fcnt:%d", nm(h),
          tpconn_fd_load(h), count, ret, sock_strerr(-1, eb), (int)n);
    return 0;
  }
  return ret;
}

extern "C" int tphnd_refresh(tphnd_t *h, int ms) {
  if (!valid(h)) return TP_ERR_PARAM;
  tphnd_refresh_fn fn = tphnd_funcs[h->kind].refresh;
  if (!fn) return TP_ERR_NOFUNC;
  int ret = fn(h, ms);
  if (ret != 0) TPLOG(LOGLEV_WARN, "name:%s, fd:%d, refresh[%d] failed, ret=%d", nm(h), h->fd, ms, ret);
  return ret;
}

// A kind's own destroy function has to release the handle itself, as tp_zio_destroy does along
// with its private record. Without one the handle is simply released, and priv is not freed. The
// function's result is not passed on.
extern "C" int tphnd_destroy(tphnd_t *h) {
  if (!valid(h)) return TP_ERR_PARAM;
  tphnd_destroy_fn fn = tphnd_funcs[h->kind].destroy;
  if (fn)
    fn(h);
  else
    tpconn_info_delete(h);
  return 0;
}

// 0 is also the answer for a null or released handle.
extern "C" int tphnd_state(tphnd_t *h) { return valid(h) ? (int)h->state : 0; }

// The new name replaces the whole old one, without the kind in front: "ZIO_a" renamed to "b" is
// just "b". user_data is replaced even when name is null, so a caller that only renames must pass
// the current value again. When the copy fails the old name stays and the result is still 0.
extern "C" int tphnd_rename(tphnd_t *h, const char *name, void *user_data) {
  if (!valid(h)) return TP_ERR_PARAM;
  if (name) {
    char *copy = yk_strdup(name);
    if (copy) {
      TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, rename to %s", nm(h), h->fd, copy);
      free(h->name);
      h->name = copy;
    }
  }
  h->user_data = user_data;
  return 0;
}

// The text belongs to the handle: a rename or a release frees it, so a caller that needs it longer
// must copy it.
extern "C" const char *tphnd_get_name(tphnd_t *h) { return valid(h) ? h->name : nullptr; }

extern "C" void *tphnd_get_userdata(tphnd_t *h) { return valid(h) ? h->user_data : nullptr; }

// Either side may be null when it is not wanted, and so may its ip pointer; the port is then
// filled in alone.
extern "C" int tphnd_addr(tphnd_t *h, tphnd_addr_t *local, tphnd_addr_t *remote) {
  if (!valid(h)) return TP_ERR_PARAM;
  ipaddr_t a;
  if (local) {
    sock_sockname(h->fd, &a);
    if (local->ip) sock_addr_get_ip(&a, local->ip);
    local->port = sock_addr_get_port(&a);
  }
  if (remote) {
    sock_peername(h->fd, &a);
    if (remote->ip) sock_addr_get_ip(&a, remote->ip);
    remote->port = sock_addr_get_port(&a);
  }
  return 0;
}

extern "C" int tphnd_readevt_follow(tphnd_t *h) {
  return valid(h) ? tpconn_readevt_follow(h) : TP_ERR_PARAM;
}

extern "C" int tphnd_writevt_follow(tphnd_t *h) {
  return valid(h) ? tpconn_writevt_follow(h) : TP_ERR_PARAM;
}

extern "C" int tphnd_readevt_unfollow(tphnd_t *h, int pause_ms) {
  return valid(h) ? tpconn_readevt_unfollow(h, pause_ms) : TP_ERR_PARAM;
}

extern "C" int tphnd_writevt_unfollow(tphnd_t *h, int pause_ms) {
  return valid(h) ? tpconn_writevt_unfollow(h, pause_ms) : TP_ERR_PARAM;
}

// ---- buffers ----------------------------------------------------------------

extern "C" int tphnd_buff_peek_length(tphnd_t *h, uint8_t **p, int32_t *len) {
  if (len && (!valid(h) || !p)) *len = 0;
  if (!valid(h) || !p || !len) return TP_ERR_PARAM;
  if (!h->p_inbuf) return TP_ERR_NOBUF;
  // *len goes in as the length asked for and comes back as the length found. The bytes are taken
  // out separately, with tphnd_buff_drop_length.
  int n = ntbuf_peek_length(h->p_inbuf, p, *len);
  if (n <= 0) {
    *len = 0;
    return TP_ERR_PARAM;
  }
  *len = n;
  return 0;
}

extern "C" int tphnd_buff_drop_length(tphnd_t *h, int32_t n) {
  if (!valid(h)) return TP_ERR_PARAM;
  if (!h->p_inbuf) return TP_ERR_NOBUF;
  return ntbuf_drop_length(h->p_inbuf, n) == 0 ? 0 : TP_ERR_PARAM;
}

// First half of writing without a copy: the caller fills the space that *p points to, then commits
// the bytes with tphnd_buff_post_length.
extern "C" int tphnd_buff_peek_free_length(tphnd_t *h, uint8_t **p, int32_t *len) {
  if (!valid(h) || !p || !len) return TP_ERR_PARAM;
  if (!h->p_outbuf) return TP_ERR_NOBUF;
  return ntbuf_peek_free_length(h->p_outbuf, p, len) == 0 ? 0 : TP_ERR_PARAM;
}

extern "C" int tphnd_buff_post_length(tphnd_t *h, int32_t n) {
  if (!valid(h)) return TP_ERR_PARAM;
  ntbuf_t *b = h->p_outbuf;
  if (!b) return TP_ERR_NOBUF;
  // Only bytes inside the block may be committed: a larger n would send heap
  // memory beyond it with the next flush.
  int64_t room = (int64_t)b->capacity - b->roff - b->len;
  if (n < 0 || n > room) {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, post_length %d beyond free %lld", nm(h), h->fd, (int)n,
          (long long)room);
    return TP_ERR_PARAM;
  }
  // The result is not checked: without an I/O event the bytes are still committed to the buffer.
  tpconn_writevt_follow(h);
  // The null source stands for bytes that the caller has already put in place.
  return ntbuf_write_length(b, nullptr, n) == 0 ? 0 : TP_ERR_PARAM;
}

// The counters, the two last times and the descriptor are loaded atomically because pipe senders
// may change them meanwhile. The event mask prints as three characters: read and write without a
// timeout gives "rw-".
extern "C" int tphnd_dump_info(tphnd_t *h, const char *text) {
  if (!valid(h)) return TP_ERR_PARAM;
  TPLOG(LOGLEV_WARN,
        "name:%s, fd:%d, tot:{w:%llu, r:%llu, wf:%d, rf:%d}, tm: {ct:%llu, dt:%llu, wt:%llu, rt:%llu}, "
        "ev:{t:%c%c%c, s:%d}, %s",
        nm(h), tpconn_fd_load(h), (unsigned long long)aload(h->tot_sent), (unsigned long long)aload(h->tot_recv),
        (int)aload(h->send_fcnt), (int)aload(h->recv_fcnt), (unsigned long long)h->created_ms,
        (unsigned long long)g_cur_rel_time_ms.load(rlx), (unsigned long long)aload(h->last_send_ms),
        (unsigned long long)aload(h->last_recv_ms), (h->evtype & ET_READ) ? 'r' : '-',
        (h->evtype & ET_WRITE) ? 'w' : '-', (h->evtype & ET_TIMEOUT) ? 't' : '-', (int)h->state,
        text ? text : ".");
  return 0;
}
