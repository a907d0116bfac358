#pragma once
/* Inside the session core: the library's life-cycle state, the post gate, the
 * process-wide words of the exported API, and the internal helpers.
 *
 * Threads and words:
 *   - g_qvtp_state, qvtp_thread_id, g_qvtp_exit, g_cur_netype and
 *     g_tunnel_paused are written from any thread and are relaxed atomics.
 *   - Everything else (roles, local peer id, hook slots, tunnel priority)
 *     belongs to the worker once it runs; before the start the configuring
 *     thread owns it.
 *   - A life-cycle mutex (qvtp_worker.cpp) serialises start, stop,
 *     configuration and qvp_exit made on other threads; the worker never
 *     takes it.
 *
 * Life cycle (g_qvtp_state):
 *   IDLE --start--> STARTING --worker reported 0--> STARTED --stop--> STOPPING
 *   --worker joined--> ENDED.   A worker that fails to initialise goes from
 *   STARTING to ENDED. A process starts the library once.
 *
 * Post gate (qvtp_post.cpp): a posted call enters the gate only while the
 * state is STARTED, and leaves it once it has its answer; the stop moves the
 * state away from STARTED under the gate's lock and then waits until no call
 * is inside, so no caller is left waiting on a worker that has gone.
 *
 * Codes: worker functions store positive internal codes in their notice (the
 * TP_ERR_ codes of tp_errors.h, or the negated QVP_ERR_ constants of
 * qvp2p_api.h); the exported calls return them negated. */
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "qvp2p_api.h"
#include "thread_msg.h"

/* ---- version and identity ---- */
#define QVTP_VERSION "2.0.1-6a2e7d540cd617e8"
#define QVTP_PRODUCT 8888
#define QVTP_PART_HI 0x87
#define QVTP_PART_LO 0x69

/* ---- limits ---- */
#define QVTP_MSG_MAX 16384     /* a user message is shorter than this */
#define QVTP_PEERID_MAX 63     /* characters of a peer id */
#define QVTP_TOKEN_MAX 1024    /* characters of an access token */
#define QVTP_SPEED_MAX 2147483647

/* ---- settings keys ---- */
#define QVS_KEY_LOCAL_NAME "__local_name__"
#define QVS_KEY_AES_SIZE "_qvs_key_aes_key_size__"
#define QVS_KEY_CALLME_CB "_qvs_key_callme_cb__"
#define QVS_KEY_CALLME_DATA "_qvs_key_callme_data__"
#define QVS_KEY_HOST_STUN "_qvs_key_host_STUN"
#define QVS_KEY_PORT_STUN "_qvs_key_port_STUN"
#define QVS_STUN_PORT_DEFAULT 3478

/* ---- life cycle ---- */
enum qvtp_state {
  QVTP_IDLE = 0,
  QVTP_STARTING = 1,
  QVTP_STARTED = 2,
  QVTP_STOPPING = 3,
  QVTP_ENDED = 4
};

extern std::atomic<int> g_qvtp_state;
extern std::atomic<pthread_t> qvtp_thread_id; /* the worker while its loop runs, else 0 */
extern std::atomic<bool> g_qvtp_exit;         /* release the store and logger when joined */
extern std::atomic<bool> g_qvtp_exiting;      /* the worker runs its exit steps */

/* ---- library words ---- */
extern int32_t g_local_role; /* 0 caller, 1 callee */
extern int32_t g_self_role;  /* 1 when callee */
extern char *g_local_peerid; /* the worker's copy of the local peer id */
extern std::atomic<uint8_t> g_cur_netype; /* 0 none, 1, 2 */
extern std::atomic<int32_t> g_qvtp_aes_size;
extern uint32_t g_proc_uptime_s; /* monotonic seconds of the first start */
extern std::atomic<bool> g_tunnel_paused[4];

/* True on the worker thread (also after a stop made on it). */
bool qvtp_on_worker(void);
/* The life-cycle lock; not on the worker. */
std::unique_lock<std::mutex> qvtp_life_lock(void);
/* Under the life-cycle lock: joins a worker that has ended (or is ending
 * after a stop made on it) and was not joined, and honours the exit mark. */
void qvtp_join_ended_worker(void);

/* ---- posting ---- */

/* A worker function: runs fn(record) on the worker, stores its internal code
 * in the record's notice and signals it (qvtp_call_done). After the signal it
 * must not touch the record: it lives on the poster's stack. */
typedef void (*qvtp_worker_fn)(void *record);

/* Runs fn(record) on the worker. notice is the record's notice, zeroed.
 *   - not STARTED (or the gate closed): QVP_ERR_NOT_INITED;
 *   - on the worker: fn runs at once; its code, negated;
 *   - else posted: the notice's code, negated. A call that the worker drained
 *     while ending answers QVP_ERR_NOT_INITED without running fn; a post that
 *     fails while the library runs gives QVP_ERR_POST. */
int qvtp_post_function(qvtp_worker_fn fn, void *record, notice_t *notice);
/* Stores code in the notice and wakes its poster (nothing to wake on the
 * worker). The worker function's last touch of its record. */
void qvtp_call_done(notice_t *notice, int code);

/* Gate control, for the life cycle. qvtp_gate_open sets STARTED;
 * qvtp_gate_close moves STARTED to STOPPING and returns true when it did;
 * qvtp_gate_wait_empty waits until no posted call is inside. */
void qvtp_gate_open(void);
bool qvtp_gate_close(void);
void qvtp_gate_wait_empty(void);

/* Test counter: calls that passed their checks and reached
 * qvtp_post_function. */
uint64_t qvtp_post_count(void);

/* ---- worker ---- */

/* One pass of the worker's loop with the frozen-loop watchdog: refresh the
 * clocks; when more than 10 s passed since *prev_end, or the pass itself took
 * more than 10 s, log "maybe frozen" and restart the signalling connection.
 * *prev_end becomes the end of this pass (cached monotonic seconds). */
void qvtp_loop_pass(uint32_t *prev_end);
/* The event loop for ever, and one pass of it, on the calling thread. */
void qvtp_run(void);
int qvtp_update(void);
/* Test seam: the loop's pass function (tp_update by default; null restores). */
typedef int (*qvtp_update_fn)(int unused);
void qvtp_set_update_fn(qvtp_update_fn fn);
/* Restarts the signalling connection with its first delay; logs
 * "refresh ts server, ret = %d". */
int qvi_refresh(void);
/* Registers the NAT-traversal rows of the handle table; called by the worker
 * before tp_init. */
void qvtp_nat_register(void);
/* The other modules' start and stop, in one place (qvtp_modules.cpp). */
int qvtp_modules_start(void);
void qvtp_modules_stop(void);

/* ---- configuration and inner helpers (qvtp_config.cpp) ---- */
void qvinner_tm_pause_tunnel(int kind);
void qvinner_tm_restore_tunnel(int kind);
int qvinner_tm_tunnel_paused(int kind);
void qvinner_modify_default_aesize(int size);
typedef void (*qvinner_hook_fn)(int a, int b, int c, void *user_data);
void qvinner_set_msg_hooker(int slot, qvinner_hook_fn fn, void *user_data);
void qvinner_hook_msg(int slot, int a, int b, int c);
/* Releases the settings store and the logger (idempotent). */
void qvtp_release_store_and_logger(void);
/* Stores the tunnel priority order (already checked). Worker or not started. */
int qvtp_store_priority(const char *order);

/* ---- argument checks (qvp_api.cpp) ---- */
bool qvtp_peerid_ok(const char *id);

/* ---- answers of the signalling server (qvp_answers.cpp) ---- */
/* Pending GetRandomRemote and Tcp2pReport requests, keyed by request id. */
void qvtp_add_random_remote_request(uint64_t rid, qvp_remote_cb cb, void *user_data);
void qvtp_add_connective_report_request(uint64_t rid, const char *remote_peerid);
void qvtp_on_random_remote_answer(uint64_t rid, int errcode, const char *remote_peerid);
void qvtp_on_connective_report_answer(uint64_t rid, int errcode);
/* Forgets every pending request (their callbacks get a null id). */
void qvtp_answers_clear(void);
