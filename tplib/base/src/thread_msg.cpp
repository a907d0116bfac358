// The worker thread and calls posted to it from other threads.
//
// g_notify_hnd is read by posters and cleared by the worker's stop. A poster
// takes it under s_notify_lock and counts itself in s_senders while it sends,
// so thread_msg_uninit can wait until no poster still holds the handle before
// it destroys the pipe.
#include "thread_msg.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "plat.h"
#include "tp_log.h"
#include "tp_pipe.h"
#include "tpconn.h"

static_assert(sizeof(((notice_t *)nullptr)->sem_store) >= PLAT_SEM_STORAGE,
              "notice_t holds a platform semaphore");
static_assert(offsetof(notice_t, name) < offsetof(notice_t, sem) &&
              offsetof(notice_t, sem) < offsetof(notice_t, result) &&
              offsetof(notice_t, result) < offsetof(notice_t, sem_store),
              "notice_t: name, sem, result, then the semaphore's storage");

tphnd_t *g_notify_hnd = nullptr;

namespace {

constexpr size_t k_stack_wanted = 1024 * 1024;
constexpr size_t k_stack_floor = 65535;  // sizes above this are tried

std::mutex s_notify_lock;
std::condition_variable s_senders_gone;
int s_senders = 0;         // posters between taking g_notify_hnd and their send's end
pthread_t s_worker{};      // the thread that made the pipe
bool s_has_worker = false;
std::atomic<uint32_t> s_msgid{0};

std::atomic<thread_stacksize_fn> s_setstacksize{nullptr};

// The start record of a new thread, on the starter's stack until fn signals.
struct start_rec {
  thread_msg_fn fn;
  void *arg;
  void *zero;
};

void *thread_start(void *p) {
  auto *rec = static_cast<start_rec *>(p);
  thread_msg_fn fn = rec->fn;
  void *arg = rec->arg;
  fn(arg);  // the record may be gone once fn has signalled
  return nullptr;
}

// Runs one posted call. Anything but a 24-byte datagram with a function is
// dropped: the pipe runs code addresses it reads from a socket.
void on_notify(tphnd_t *, const void *data, int len, void *) {
  if (len != (int)sizeof(thread_msg_t)) {
    TPLOG(LOGLEV_WARN, "notify datagram of %d bytes dropped", len);
    return;
  }
  thread_msg_t m;
  memcpy(&m, data, sizeof m);
  if (!m.fn) {
    TPLOG(LOGLEV_WARN, "notify msgid %u without function dropped", (unsigned)m.msgid);
    return;
  }
  m.fn(m.arg);
}

// Takes the pipe for one send; null when there is none (or it is stopping),
// or when the caller is the worker, which would wait for itself.
tphnd_t *take_pipe() {
  std::lock_guard<std::mutex> g(s_notify_lock);
  if (!g_notify_hnd) return nullptr;
  if (s_has_worker && pthread_equal(s_worker, pthread_self())) return nullptr;
  ++s_senders;
  return g_notify_hnd;
}

void give_back_pipe() {
  std::lock_guard<std::mutex> g(s_notify_lock);
  if (--s_senders == 0) s_senders_gone.notify_all();
}

}  // namespace

// ---- threads --------------------------------------------------------------------

extern "C" void thread_set_stacksize_fn(thread_stacksize_fn fn) {
  s_setstacksize.store(fn, std::memory_order_release);
}

extern "C" int thread_new_routine(void *(*start)(void *), void *arg, pthread_t *out) {
  pthread_t tid{};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    int ret = pthread_create(&tid, nullptr, start, arg);
    if (ret == 0 && out) *out = tid;
    return ret;
  }
  size_t dflt = 0;
  if (pthread_attr_getstacksize(&attr, &dflt) == 0 && dflt < k_stack_wanted) {
    thread_stacksize_fn set = s_setstacksize.load(std::memory_order_acquire);
    if (!set) set = pthread_attr_setstacksize;
    size_t size = k_stack_wanted, tried = size;
    int ret = -1;
    for (; size > k_stack_floor; size /= 2) {
      tried = size;
      ret = set(&attr, size);
      if (ret == 0) break;
    }
    if (ret != 0) {
      printf("NOTE: set stacksize:%zu failed, ret=%d\n", tried, ret);
      fflush(stdout);
      pthread_attr_destroy(&attr);
      pthread_attr_init(&attr);  // the defaults again, whatever the refusals left
    }
  }
  int ret = pthread_create(&tid, &attr, start, arg);
  pthread_attr_destroy(&attr);
  if (ret == 0 && out) *out = tid;
  return ret;
}

extern "C" long thread_routine_id(void) { return (long)pthread_self(); }

extern "C" int thread_detach(pthread_t thread) { return pthread_detach(thread ? thread : pthread_self()); }

extern "C" int thread_is_target(pthread_t thread) {
  return thread != 0 && pthread_equal(thread, pthread_self()) ? 1 : 0;
}

extern "C" void notice_make_name(char *buf) {
  const char *group = getenv(NOTICE_GROUP_ENV);
  if (!group) group = NOTICE_GROUP_DEFAULT;
  snprintf(buf, NOTICE_NAME_MAX + 1, "%s/%ld", group, thread_routine_id());
}

// ---- semaphores ---------------------------------------------------------------

extern "C" int notice_init_handle(notice_t *n) {
  if (!n) return EINVAL;
  int ret = plat_sem_init(n->sem_store);
  n->sem = ret == 0 ? n->sem_store : nullptr;
  return ret;
}

extern "C" int notice_uninit_handle(notice_t *n) {
  if (!n || !n->sem) return 0;
  int ret = plat_sem_destroy(n->sem);
  n->sem = nullptr;
  return ret;
}

extern "C" int notice_post_signal(notice_t *n) {
  if (!n || !n->sem) return 0;
  return plat_sem_post(n->sem);
}

extern "C" int notice_wait_signal(notice_t *n) {
  if (!n || !n->sem) return EINVAL;
  return plat_sem_wait(n->sem);
}

// ---- posting --------------------------------------------------------------------

extern "C" int thread_msg_init(void) {
  {
    std::lock_guard<std::mutex> g(s_notify_lock);
    if (g_notify_hnd) return 0;
  }
  tp_pipe_params_t p{};
  p.name = "thread_notify";
  p.recv_msg_cb = on_notify;
  int ret = tp_pipe_create(&p);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "attach thread msg notify failed, ret=%d", ret);
    return ret;
  }
  std::lock_guard<std::mutex> g(s_notify_lock);
  g_notify_hnd = p.hnd;
  s_worker = pthread_self();
  s_has_worker = true;
  return 0;
}

extern "C" int thread_msg_uninit(void) {
  tphnd_t *h;
  {
    std::lock_guard<std::mutex> g(s_notify_lock);
    h = g_notify_hnd;
    g_notify_hnd = nullptr;  // later posts fail at once
  }
  if (!h) return 0;
  tp_pipe_close(h);  // posters waiting for room fail now
  {
    std::unique_lock<std::mutex> lk(s_notify_lock);
    s_senders_gone.wait(lk, [] { return s_senders == 0; });
  }
  // Every call that was sent runs: its poster waits for it.
  tp_pipe_drain(h);
  tphnd_destroy(h);
  std::lock_guard<std::mutex> g(s_notify_lock);
  s_has_worker = false;
  return 0;
}

extern "C" thread_msg_t *thread_msg_pop(void) { return nullptr; }

extern "C" int thread_post_msg_to_thread(pthread_t, thread_msg_fn fn, void *arg, notice_t *notice) {
  if (!notice) return EINVAL;
  char name[NOTICE_NAME_MAX + 1];
  notice_make_name(name);
  notice->name = name;
  int ret = notice_init_handle(notice);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    notice->name = nullptr;
    return ret;
  }
  thread_msg_t msg{fn, arg, s_msgid.fetch_add(1, std::memory_order_relaxed) + 1, 0};
  int rc = TP_ERR_SEND;
  if (tphnd_t *h = take_pipe()) {
    if (tphnd_send_msg(h, &msg, (int)sizeof msg) == (int)sizeof msg) rc = 0;
    give_back_pipe();
  }
  if (rc == 0) notice_wait_signal(notice);
  notice_uninit_handle(notice);
  notice->name = nullptr;
  return rc;
}

extern "C" int thread_post_msg_to_new_thread(thread_msg_fn fn, void *arg, notice_t *notice) {
  if (!notice) return EINVAL;
  char name[NOTICE_NAME_MAX + 1];
  notice_make_name(name);
  notice->name = name;
  TPLOG(LOGLEV_DEBUG, "sem_name=%s", name);
  int ret = notice_init_handle(notice);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    notice->name = nullptr;
    return ret;
  }
  start_rec rec{fn, arg, nullptr};
  pthread_t tid;
  ret = thread_new_routine(thread_start, &rec, &tid);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "thread_new_routine failed, ret=%d", ret);
    notice_uninit_handle(notice);
    notice->name = nullptr;
    return TP_ERR_THREAD;
  }
  notice_wait_signal(notice);
  notice_uninit_handle(notice);
  notice->name = nullptr;
  return 0;
}
