// Fuzz target of the signalling client's receive step. The input (after its
// first byte) is what the server sent on the current connection; it is read
// as the connection's callback reads it, in two pieces cut at a point taken
// from the first byte (the unread tail is kept and the rest appended). The
// registration and heartbeat handlers and the query answers run on whatever
// decodes; the first byte's low bit picks the role, and with it the commands
// the connection accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pbp.h"
#include "qvtp_internal.h"
#include "tp_settings.h"
#include "ts_client_internal.h"

namespace {

void on_remote(const char *remote, void *) {
  if (remote && std::strlen(remote) > PBP_LEN_MAX) std::abort();
}

// The library's worker state without a worker: the loop exists, a connection
// handle is current (to a port where nothing answers; the loop never turns).
bool start_client() {
  tp_init_params_t p{"ts-recv-fuzz", "127.0.0.1", 3478, nullptr};
  if (tp_init(&p) != 0) std::abort();
  g_local_peerid = strdup("fuzz-local");
  g_cur_netype = 1;
  tp_settings_set("_qvs_key_host_SIP", "127.0.0.1");
  tp_settings_set_int32("_qvs_key_port_SIP", 1);
  ts_start();
  return true;
}

// Reads data as the connection's callback does: the bytes consumed, or -1
// for a restart.
int feed(std::vector<uint8_t> &pending) {
  if (pending.empty()) return 0;
  int used = ts_recv_bytes(p_ts_conn_hnd, pending.data(), (int)pending.size());
  if (used < -1 || used > (int)pending.size()) std::abort();
  if (used > 0) pending.erase(pending.begin(), pending.begin() + used);
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = start_client();
  (void)started;
  if (size < 1 || size > (size_t)PBP_LEN_MAX * 2) return 0;
  if (!p_ts_conn_hnd) std::abort();  // a restart keeps the handle
  g_local_role = data[0] & 1;
  g_ts_conn_state = QVCS_INIT;
  for (uint64_t rid = 1; rid <= 3; ++rid) {
    qvtp_add_random_remote_request(rid, on_remote, nullptr);
    qvtp_add_connective_report_request(rid, "fuzz-remote");
  }
  const size_t n = size - 1;
  const size_t cut = n ? (size_t)data[0] * 257 % (n + 1) : 0;
  std::vector<uint8_t> pending(data + 1, data + 1 + cut);
  int used = feed(pending);
  if (used >= 0) {
    pending.insert(pending.end(), data + 1 + cut, data + size);
    used = feed(pending);
  }
  if (used < 0) ts_restart(1);
  const int32_t st = g_ts_conn_state;
  if (st != QVCS_INIT && st != QVCS_CONNECTED && st != QVCS_FAIL) std::abort();
  if (g_ts_heartbeat_nxt < 1000 || g_ts_heartbeat_nxt > TS_NXT_MAX_S * 1000) std::abort();
  qvtp_answers_clear();
  return 0;
}
