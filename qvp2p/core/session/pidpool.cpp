// Peer-id pool.
#include "pidpool.h"

#include <string.h>

#include "tp_log.h"

// Hands out pointers into a fixed table, so holders of the same id share one text and give it back
// by that very pointer. Taking a reference searches for a live match while noting the best free
// entry; releasing one stamps the entry with a running counter, which later decides which
// unreferenced entry is reused.
qvp_pid_t g_pids[QVP_PID_POOL_SIZE];
int16_t g_pid_releases = 0;

namespace {

// Releases since the entry's own, modulo 2^16: larger is released earlier,
// also after the counter has wrapped.
uint16_t released_ago(const qvp_pid_t &e) { return (uint16_t)((uint16_t)g_pid_releases - (uint16_t)e.age); }

}  // namespace

extern "C" char *qvp_pid_ref(const char *id) {
  if (!id) return nullptr;
  int chosen = -1;
  for (int i = 0; i < QVP_PID_POOL_SIZE; ++i) {
    qvp_pid_t &e = g_pids[i];
    if (e.pid[0] == 0) {
      TPLOG(LOGLEV_TRACE, "matched blank peerid[%d]", i);
      chosen = i;
      // Entries are filled in order, so no live match can lie beyond the first blank one.
      break;
    }
    if (e.ref_count > 0) {
      if (strncmp(e.pid, id, QVP_PID_LEN - 1) == 0) {
        e.ref_count++;
        e.age = 0;
        TPLOG(LOGLEV_TRACE, "matched exist peerid[%d] %s", i, e.pid);
        return e.pid;
      }
      continue;
    }
    // With the counter wrapped to 2, an age of 65534 counts as 4 releases ago and beats an age of
    // 1.
    if (chosen < 0 || released_ago(e) > released_ago(g_pids[chosen])) chosen = i;
  }
  if (chosen < 0) {
    TPLOG(LOGLEV_ERROR, "fatal error, peerid pool is full");
    return nullptr;
  }
  qvp_pid_t &e = g_pids[chosen];
  char old[QVP_PID_LEN];
  // Saved for the log line only, before the text is overwritten.
  memcpy(old, e.pid, sizeof old);
  size_t n = strnlen(id, QVP_PID_LEN - 1);
  memcpy(e.pid, id, n);
  memset(e.pid + n, 0, QVP_PID_LEN - n);
  e.ref_count = 1;
  e.age = 0;
  TPLOG(LOGLEV_TRACE, "generate new peerid, old_pid=%s, new_pid=%s", old, e.pid);
  return e.pid;
}

extern "C" void qvp_pid_unref(const char *entry) {
  if (!entry) return;
  for (qvp_pid_t &e : g_pids) {
    if (entry != e.pid) continue;
    if (e.ref_count > 0) e.ref_count--;
    e.age = g_pid_releases;
    g_pid_releases = (int16_t)(uint16_t)((uint16_t)g_pid_releases + 1);
    TPLOG(LOGLEV_DEBUG, "unref peerid(%s), ref_count=%d", e.pid, e.ref_count);
    return;
  }
}

extern "C" void qvp_pid_pool_reset(void) {
  memset(g_pids, 0, sizeof g_pids);
  g_pid_releases = 0;
}
