// Posting exported calls to the worker, behind the post gate.
//
// The gate's lock guards the moves into and out of QVTP_STARTED and the count
// of calls inside. A poster enters only while the state is STARTED and stays
// inside until it has its answer; the stop moves the state away under the
// lock and then waits for the count to reach 0, so every caller that got in
// is answered by a running worker, and none gets in afterwards.
#include <condition_variable>
#include <mutex>

#include "qvtp_internal.h"
#include "tp_errors.h"
#include "tp_log.h"

namespace {

std::mutex s_gate_lock;
std::condition_variable s_gate_empty;
int s_inside = 0;
std::atomic<uint64_t> s_post_count{0};

bool gate_enter() {
  std::lock_guard<std::mutex> g(s_gate_lock);
  if (g_qvtp_state.load(std::memory_order_relaxed) != QVTP_STARTED) return false;
  ++s_inside;
  return true;
}

void gate_leave() {
  std::lock_guard<std::mutex> g(s_gate_lock);
  if (--s_inside == 0) s_gate_empty.notify_all();
}

// What travels on the wake-up pipe: the call, on the poster's stack.
struct trampoline_rec {
  qvtp_worker_fn fn;
  void *record;
  notice_t *notice;
};

// Runs on the worker. Calls drained while the worker ends answer "not
// started" without running their body.
void trampoline(void *arg) {
  auto *t = static_cast<trampoline_rec *>(arg);
  if (g_qvtp_exiting.load(std::memory_order_relaxed)) {
    qvtp_call_done(t->notice, -QVP_ERR_NOT_INITED);
    return;
  }
  t->fn(t->record);
}

}  // namespace

void qvtp_gate_open(void) {
  std::lock_guard<std::mutex> g(s_gate_lock);
  g_qvtp_state.store(QVTP_STARTED, std::memory_order_relaxed);
}

bool qvtp_gate_close(void) {
  std::lock_guard<std::mutex> g(s_gate_lock);
  if (g_qvtp_state.load(std::memory_order_relaxed) != QVTP_STARTED) return false;
  g_qvtp_state.store(QVTP_STOPPING, std::memory_order_relaxed);
  return true;
}

void qvtp_gate_wait_empty(void) {
  std::unique_lock<std::mutex> lk(s_gate_lock);
  s_gate_empty.wait(lk, [] { return s_inside == 0; });
}

uint64_t qvtp_post_count(void) { return s_post_count.load(std::memory_order_relaxed); }

void qvtp_call_done(notice_t *notice, int code) {
  notice->result = code;
  notice_post_signal(notice);
}

int qvtp_post_function(qvtp_worker_fn fn, void *record, notice_t *notice) {
  s_post_count.fetch_add(1, std::memory_order_relaxed);
  if (g_qvtp_state.load(std::memory_order_relaxed) != QVTP_STARTED) return QVP_ERR_NOT_INITED;
  if (qvtp_on_worker()) {
    fn(record);
    return -notice->result;
  }
  if (!gate_enter()) return QVP_ERR_NOT_INITED;
  trampoline_rec t{fn, record, notice};
  int ret = thread_post_msg_to_thread(qvtp_thread_id.load(std::memory_order_relaxed), trampoline, &t, notice);
  gate_leave();
  if (ret != 0) {
    if (g_qvtp_state.load(std::memory_order_relaxed) != QVTP_STARTED) return QVP_ERR_NOT_INITED;
    TPLOG(LOGLEV_ERROR, "post thread msg failed, ret=%d", ret);
    return QVP_ERR_POST;
  }
  return -notice->result;
}
