#pragma once
/* The worker thread and calls posted to it from other threads.
 *
 * A posting thread hands fn(arg) to the worker as one 24-byte datagram on the
 * wake-up pipe "thread_notify" and waits on the semaphore of its notice_t
 * until fn has stored its result there and signalled. Posted functions run on
 * the worker; after notice_post_signal they must not touch the record, which
 * lives on the poster's stack.
 *
 * The semaphores are unnamed and live inside notice_t: no system object is
 * named, created in /dev/shm or left behind. The per-thread name text is still
 * built for log lines. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*thread_msg_fn)(void *arg);

/* One posted call as it travels on the wake-up pipe. */
typedef struct thread_msg_s {
  thread_msg_fn fn; /* run on the worker as fn(arg) */
  void *arg;        /* the caller's call record */
  uint32_t msgid;   /* running count of posted messages, from 1; informative */
  uint32_t pad;     /* not read */
} thread_msg_t;

#ifdef __cplusplus
static_assert(sizeof(thread_msg_t) == 24, "thread_msg_t travels as 24 bytes");
static_assert(offsetof(thread_msg_t, fn) == 0, "thread_msg_t: fn at 0");
static_assert(offsetof(thread_msg_t, arg) == 8, "thread_msg_t: arg at 8");
static_assert(offsetof(thread_msg_t, msgid) == 16, "thread_msg_t: msgid at 16");
#else
_Static_assert(sizeof(thread_msg_t) == 24, "thread_msg_t travels as 24 bytes");
_Static_assert(offsetof(thread_msg_t, fn) == 0, "thread_msg_t: fn at 0");
_Static_assert(offsetof(thread_msg_t, arg) == 8, "thread_msg_t: arg at 8");
_Static_assert(offsetof(thread_msg_t, msgid) == 16, "thread_msg_t: msgid at 16");
#endif

/* Bytes of semaphore storage inside notice_t. */
#define NOTICE_SEM_STORAGE 32

/* The rendezvous of one waiting caller. Start it zeroed: a call run directly
 * on the worker then signals nothing. */
typedef struct notice_s {
  const char *name; /* "<group>/<thread id>", valid while a post waits on it */
  void *sem;        /* the semaphore (inside sem_store), null when none */
  int32_t result;   /* written by the posted function before it signals */
  uint64_t sem_store[NOTICE_SEM_STORAGE / 8];
} notice_t;

/* Longest semaphore name text, terminator excluded. */
#define NOTICE_NAME_MAX 30
/* Environment variable naming the group prefix, and its default. */
#define NOTICE_GROUP_ENV "GROUPID_APPNAME_FOR_QVP2P"
#define NOTICE_GROUP_DEFAULT "gid.qvp2p"

/* The wake-up pipe, null while there is none. Written on the worker; other
 * threads reach it only through thread_post_msg_to_thread. */
extern tphnd_t *g_notify_hnd;

/* ---- Threads ---- */

/* Creates a joinable thread running start(arg) with a stack of at least
 * 1 MiB when the default is smaller (halved while refused, not below 64 KiB;
 * then the default attributes after a NOTE line on standard output). The
 * thread library's result; *out gets the thread. */
int thread_new_routine(void *(*start)(void *), void *arg, pthread_t *out);
/* The calling thread's id as an integer (also in the semaphore name). */
long thread_routine_id(void);
/* Detaches thread, or the calling thread when thread is 0. */
int thread_detach(pthread_t thread);
/* True when thread is not 0 and is the calling thread. */
int thread_is_target(pthread_t thread);

/* Test seam: replaces pthread_attr_setstacksize in thread_new_routine; null
 * restores it. */
typedef int (*thread_stacksize_fn)(pthread_attr_t *attr, size_t size);
void thread_set_stacksize_fn(thread_stacksize_fn fn);

/* Writes "<group>/<thread id>" for the calling thread, cut to
 * NOTICE_NAME_MAX characters, into buf (NOTICE_NAME_MAX + 1 bytes). */
void notice_make_name(char *buf);

/* ---- Semaphores (0 or the system error number) ---- */

/* A fresh semaphore of value 0 in the notice's storage. */
int notice_init_handle(notice_t *notice);
/* Destroys it; sem becomes null. 0 without a semaphore. */
int notice_uninit_handle(notice_t *notice);
/* Wakes the waiter. 0 and nothing done without a semaphore (a call run
 * directly on the worker). */
int notice_post_signal(notice_t *notice);
/* Waits until signalled; a wait interrupted by a signal is repeated. EINVAL
 * without a semaphore. */
int notice_wait_signal(notice_t *notice);

/* ---- Posting ---- */

/* Creates the wake-up pipe on the worker (its event joins the worker's loop).
 * 0, or the pipe's error. */
int thread_msg_init(void);
/* Stops the pipe: later posts get TP_ERR_SEND at once and posters waiting for
 * room are woken with it; every call already sent is run; then the pipe is
 * destroyed. Worker only. 0. */
int thread_msg_uninit(void);
/* Always null: posted calls arrive only through the wake-up pipe. */
thread_msg_t *thread_msg_pop(void);
/* Runs fn(arg) on the worker and returns once fn has signalled notice.
 * 0 when the call ran; TP_ERR_SEND when it could not be sent (nothing ran:
 * no pipe, a pipe being stopped, or a call from the worker itself, which
 * would wait for itself); or the semaphore's error. thread names the worker
 * and is not needed. */
int thread_post_msg_to_thread(pthread_t thread, thread_msg_fn fn, void *arg, notice_t *notice);
/* Starts a thread running fn(arg) and returns once fn has signalled notice.
 * 0; TP_ERR_THREAD when the thread cannot be created; or the semaphore's
 * error. */
int thread_post_msg_to_new_thread(thread_msg_fn fn, void *arg, notice_t *notice);

#ifdef __cplusplus
}
#endif
