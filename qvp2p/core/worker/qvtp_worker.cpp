// The worker thread: start, initialisation, loop with the frozen-loop
// watchdog, stop and exit steps.
//
// Start and stop from other threads are serialised by s_life; the worker
// never takes it. The worker is joinable: whoever sees it end (the start call
// when its initialisation failed, the stop, or qvp_exit after a stop made on
// the worker) joins it and, when the exit mark is set, releases the settings
// store and the logger.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "ct_clock.h"
#include "ikcp_env.h"
#include "natinfo.h"
#include "qvtp_internal.h"
#include "qvtp_seams.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "yk_util.h"

std::atomic<int> g_qvtp_state{QVTP_IDLE};
std::atomic<pthread_t> qvtp_thread_id{0};
std::atomic<bool> g_qvtp_exit{false};
std::atomic<bool> g_qvtp_exiting{false};
int32_t g_local_role = 0;
int32_t g_self_role = 0;
char *g_local_peerid = nullptr;
uint32_t g_proc_uptime_s = 0;

namespace {

std::mutex s_life;
pthread_t s_join_tid{};     // the worker to join, valid while s_joinable
bool s_joinable = false;    // under s_life, or on the start path before the state leaves STARTING
std::atomic<qvtp_update_fn> s_update_fn{nullptr};
thread_local bool t_is_worker = false;
constexpr uint32_t k_frozen_s = 10;

// The start record, on the starter's stack until the worker signals.
struct start_rec {
  const char *local_peerid;
  int32_t role;
  qvd_callme_cb callme_cb;
  void *callme_data;
  pthread_t *join_tid;
  notice_t notice;
};

uint32_t now_s() { return g_cur_rel_time_s.load(std::memory_order_relaxed); }

// ---- initialisation ----

int qvtp_init_impl(const char *local_peerid, qvd_callme_cb cb, void *data) {
  if (!local_peerid) {
    TPLOG(LOGLEV_WARN, "Warn:tpi_param.local_name is null");
    return TP_ERR_PARAM;
  }
  const char *stun = tp_settings_get(QVS_KEY_HOST_STUN, nullptr);
  if (!stun) {
    TPLOG(LOGLEV_WARN, "Warn:tpi_param.stun_server_host is null");
    return TP_ERR_PARAM;
  }
  tp_init_params_t p{};
  p.local_name = local_peerid;
  p.stun_server_host = stun;
  p.stun_server_port = (uint32_t)tp_settings_get_int32(QVS_KEY_PORT_STUN, QVS_STUN_PORT_DEFAULT);
  int ret = tp_init(&p);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
    return ret;
  }
  free(g_local_peerid);
  g_local_peerid = yk_strdup(tp_settings_get(QVS_KEY_LOCAL_NAME, local_peerid));
  if (!g_local_peerid) {
    TPLOG(LOGLEV_ERROR, "Error:g_local_peerid is nil");
    return TP_ERR_NOMEM;
  }
  if (cb) {
    tp_settings_set_ptr(QVS_KEY_CALLME_CB, (void *)cb);
    tp_settings_set_ptr(QVS_KEY_CALLME_DATA, data);
  }
  TPLOG(LOGLEV_TRACE, "local_peerid=%s, local_version=%s, local_role=%d started", g_local_peerid, QVTP_VERSION,
        (int)g_local_role);
  return 0;
}

int qvtp_init(const char *local_peerid, qvd_callme_cb cb, void *data) {
  signal(SIGPIPE, SIG_IGN);
  g_self_role = g_local_role == 1 ? 1 : 0;
  qvtp_nat_register();
  int ret = qvtp_init_impl(local_peerid, cb, data);
  if (ret == 0) ret = tm_init(g_self_role, nullptr);
  if (ret == 0) {
    ret = pctx_sets_init();
    if (ret != 0) TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
  }
  if (ret == 0) {
    g_p2sv_handler = qvp_on_recv_msg_from_p2p;
    g_kcp_canwrite = qvp_on_kcp_canwrite;
    start_nat_info_detector();  // the worker runs without it when its timer cannot be made
    ret = thread_msg_init();
  }
  return ret;
}

// ---- exit ----

void qvtp_uninit() {
  TPLOG(LOGLEV_INFO, "bye-bey!");
  tm_uninit();
  if (g_psets) {
    tp_settings_pop(QVS_KEY_CALLME_CB);
    tp_settings_pop(QVS_KEY_CALLME_DATA);
  }
  pctx_sets_uninit();
  g_p2sv_handler = nullptr;
  g_kcp_canwrite = nullptr;
  natinfo_stop();
  tp_uninit();
}

void exit_steps() {
  g_qvtp_exiting.store(true, std::memory_order_relaxed);
  qvtp_gate_close();
  thread_msg_uninit();  // drained calls answer "not started"
  qvtp_modules_stop();
  qvtp_answers_clear();
  qvtp_uninit();
  qvtp_thread_id.store(0, std::memory_order_relaxed);
}

void qvtp_thread_run(void *arg) {
  auto *rec = static_cast<start_rec *>(arg);
  ct_update_curtime();
  if (!g_proc_uptime_s) g_proc_uptime_s = now_s();
  // Copy all of the start record: it is gone once the notice is signalled.
  g_local_role = rec->role;
  qvd_callme_cb callme_cb = rec->callme_cb;
  void *callme_data = rec->callme_data;
  char idbuf[QVTP_PEERID_MAX + 1] = {0};
  if (rec->local_peerid) {
    strncpy(idbuf, rec->local_peerid, QVTP_PEERID_MAX);
  } else {
    memcpy(idbuf, "apl_", 4);
    yk_rand_string(0, idbuf + 4, 16);
  }
  TPLOG(LOGLEV_ERROR, "apl_qvtp.run at: %u/%u with role: %s, ver:%s, prod:%d, part:%02X%02X, cur_netype:%u",
        g_proc_uptime_s, now_s(), g_local_role == 1 ? "CALLEE" : "CALLER", QVTP_VERSION, QVTP_PRODUCT,
        QVTP_PART_HI, QVTP_PART_LO, (unsigned)g_cur_netype.load(std::memory_order_relaxed));
  *rec->join_tid = pthread_self();
  t_is_worker = true;
  qvtp_thread_id.store(pthread_self(), std::memory_order_relaxed);

  int ret = qvtp_init(idbuf, callme_cb, callme_data);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
    exit_steps();
    qvtp_call_done(&rec->notice, ret);
    return;
  }
  qvtp_gate_open();  // posted calls are accepted from here on
  qvtp_call_done(&rec->notice, 0);

  qvtp_modules_start();
  uint32_t prev_end = now_s();
  while (qvtp_thread_id.load(std::memory_order_relaxed)) qvtp_loop_pass(&prev_end);
  exit_steps();
}

// Ends the worker's wait for I/O at once: an empty call on the wake-up pipe,
// past the closed gate. A pipe already stopped refuses it, which is as good.
void wake_worker() {
  struct wake_rec {
    notice_t notice;
  } r{};
  thread_post_msg_to_thread(0, [](void *a) { notice_post_signal(&static_cast<wake_rec *>(a)->notice); }, &r,
                            &r.notice);
}

// Joins an ended worker and releases when asked. Under s_life.
void join_worker_locked() {
  if (!s_joinable) return;
  pthread_join(s_join_tid, nullptr);
  s_joinable = false;
  g_qvtp_state.store(QVTP_ENDED, std::memory_order_relaxed);
  if (g_qvtp_exit.exchange(false, std::memory_order_relaxed)) qvtp_release_store_and_logger();
}

int qvtp_start(const char *local_peerid, int32_t role, qvd_callme_cb cb, void *data) {
  if (qvtp_on_worker()) return QVP_ERR_INITED;
  std::lock_guard<std::mutex> g(s_life);
  if (g_qvtp_state.load(std::memory_order_relaxed) != QVTP_IDLE) return QVP_ERR_INITED;
  if (local_peerid && !qvtp_peerid_ok(local_peerid)) return QVP_ERR_PARAM;
  if (!g_psets || !tp_settings_get(QVS_KEY_HOST_STUN, nullptr)) {
    TPLOG(LOGLEV_WARN, "Warn:tpi_param.stun_server_host is null");
    return QVP_ERR_PARAM;
  }
  ct_update_curtime();
  g_qvtp_state.store(QVTP_STARTING, std::memory_order_relaxed);
  start_rec rec{local_peerid, role, cb, data, &s_join_tid, {}};
  int ret = thread_post_msg_to_new_thread(
      [](void *a) { qvtp_thread_run(a); }, &rec, &rec.notice);
  if (ret != 0) {
    g_qvtp_state.store(QVTP_ENDED, std::memory_order_relaxed);
    return -ret;
  }
  s_joinable = true;
  if (rec.notice.result != 0) {
    join_worker_locked();
    return -rec.notice.result;
  }
  return 0;
}

int qvtp_stop() {
  if (qvtp_on_worker()) {
    if (!qvtp_gate_close()) return QVP_ERR_NOT_INITED;
    qvtp_thread_id.store(0, std::memory_order_relaxed);  // the loop ends after this pass
    return 0;
  }
  std::lock_guard<std::mutex> g(s_life);
  if (!qvtp_gate_close()) {
    join_worker_locked();  // a worker that stopped itself
    return QVP_ERR_NOT_INITED;
  }
  qvtp_gate_wait_empty();
  qvtp_thread_id.store(0, std::memory_order_relaxed);
  wake_worker();
  join_worker_locked();
  return 0;
}

}  // namespace

bool qvtp_on_worker(void) { return t_is_worker; }

void qvtp_set_update_fn(qvtp_update_fn fn) { s_update_fn.store(fn, std::memory_order_relaxed); }

int qvi_refresh(void) {
  int ret = ts_restart(1);
  TPLOG(LOGLEV_INFO, "refresh ts server, ret = %d", ret);
  return ret;
}

void qvtp_run(void) { tp_run(); }
int qvtp_update(void) { return tp_update(0); }

void qvtp_loop_pass(uint32_t *prev_end) {
  ct_update_curtime();
  uint32_t begin = now_s();
  if (begin - *prev_end > k_frozen_s && begin > *prev_end) {
    TPLOG(LOGLEV_WARN, "maybe frozen, auto refresh, begin: %u, end:%u", begin, *prev_end);
    qvi_refresh();
  }
  qvtp_update_fn fn = s_update_fn.load(std::memory_order_relaxed);
  (fn ? fn : tp_update)(0);
  ct_update_curtime();
  uint32_t end = now_s();
  if (end - begin > k_frozen_s && end > begin) {
    TPLOG(LOGLEV_WARN, "maybe frozen, auto refresh, begin: %u, end:%u", begin, end);
    qvi_refresh();
  }
  *prev_end = end;
}

void qvtp_join_ended_worker(void) { join_worker_locked(); }

// ---- exported ----

extern "C" int qvc_start(const qvc_start_params_t *params) {
  return qvtp_start(params ? params->local_peerid : nullptr, 0, nullptr, nullptr);
}

extern "C" int qvd_start(const qvd_start_params_t *params) {
  if (qvtp_on_worker()) return QVP_ERR_INITED;
  if (g_qvtp_state.load(std::memory_order_relaxed) != QVTP_IDLE) return QVP_ERR_INITED;
  if (!params || !params->local_peerid) {
    TPLOG(LOGLEV_WARN, "Warn:local_peerid is null");
    return QVP_ERR_PARAM;
  }
  return qvtp_start(params->local_peerid, 1, params->callme_cb, params->callme_data);
}

extern "C" int qvc_stop(void) { return qvtp_stop(); }
extern "C" int qvd_stop(void) { return qvtp_stop(); }

std::unique_lock<std::mutex> qvtp_life_lock(void) { return std::unique_lock<std::mutex>(s_life); }
