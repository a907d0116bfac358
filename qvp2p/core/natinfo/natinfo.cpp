// NAT information detector: the "NATINFODT" timer and the three detections.
#include "natinfo.h"

#include "natinfo_seam.h"
#include "qvtp_internal.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "tp_zio.h"

// Periodically probes the local network and keeps the latest accepted results in three atomics. A
// timer callback starts three independent detections, whose callbacks later store a value only
// when the result is in range, so a failed round leaves the previous value standing. The port type
// probe is the one detection with a handle kept here, and its callbacks and the next firing all
// release it through the same function.
std::atomic<int32_t> g_local_natype{-1};
std::atomic<int32_t> g_local_nptype{-1};
std::atomic<int32_t> g_local_upnp{-1};
tphnd_t *p_natinfo_zio = nullptr;
tphnd_t *p_nptype_hnd = nullptr;

namespace {

std::atomic<int> s_first_ms{NATINFO_FIRST_MS};
std::atomic<int> s_period_ms{NATINFO_PERIOD_MS};

void on_natype_detect_result_cb(int natype, const tphnd_addr_t *, const tphnd_addr_t *, void *) {
  TPLOG(LOGLEV_TRACE, "natype.result=%d", natype);
  if (natype >= 0 && natype <= 6) g_local_natype.store(natype, std::memory_order_relaxed);
}

// Any connection event of the probe ends it.
void on_nptype_detect_conn_cb(tphnd_t *hnd, int event, int, void *) {
  TPLOG(LOGLEV_DEBUG, "nptype probe event %d", event);
  // The comparison keeps a late event of a replaced probe from destroying the current one.
  if (hnd == p_nptype_hnd) natinfo_probe_destroy();
}

void on_nptype_detect_recv_cb(tphnd_t *, const void *, int, void *) {}

void on_nptype_detect_result_cb(tphnd_t *hnd, natport_info_t *, int port_type, int, void *) {
  TPLOG(LOGLEV_TRACE, "nptype.result=%d", port_type);
  // A result outside 1..3, such as 0 or 4, keeps the old value, yet the probe is still ended
  // below.
  if (port_type >= 1 && port_type <= 3) g_local_nptype.store(port_type, std::memory_order_relaxed);
  if (hnd == p_nptype_hnd) natinfo_probe_destroy();
}

void on_upnp_detect_result_cb(int, int result, void *, qvupnp_info_t *) {
  TPLOG(LOGLEV_TRACE, "upnp.result=%d", result);
  // For example, 0 stores 1 and 3 stores 0, while 6 or -1 changes nothing.
  if (result == 0)
    g_local_upnp.store(1, std::memory_order_relaxed);
  else if (result >= 1 && result <= 5)
    g_local_upnp.store(0, std::memory_order_relaxed);
}

void start_detect_natype() {
  const char *host = tp_settings_get("_qvs_key_host_STUN", nullptr);
  if (!host) {
    TPLOG(LOGLEV_INFO, "natype detection skipped: no STUN server");
    return;
  }
  int port = tp_settings_get_int32("_qvs_key_port_STUN", QVS_STUN_PORT_DEFAULT);
  int ret = tp_get_natype(host, port, on_natype_detect_result_cb, nullptr);
  if (ret != 0) TPLOG(LOGLEV_DEBUG, "natype detection not started, ret=%d", ret);
}

void start_detect_nptype() {
  natinfo_probe_destroy();  // a probe of the last firing that is still running
  tp_nptt_params_t p{};
  p.local_name = g_local_peerid ? g_local_peerid : tp_settings_get(QVS_KEY_LOCAL_NAME, nullptr);
  p.name = "fakepeerid";
  p.role = 1;
  p.conn_cb = on_nptype_detect_conn_cb;
  p.recv_cb = on_nptype_detect_recv_cb;
  p.punch_cb = on_nptype_detect_result_cb;
  int ret = tp_nptt_create(&p);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "nptype detection not started, ret=%d", ret);
    return;
  }
  // Stored only on success; after a failure the pointer stays null from the destroy above.
  p_nptype_hnd = p.hnd;
}

void start_detect_upnp() {
  qvupnp_t req{};
  req.proto = 1;
  req.cb = on_upnp_detect_result_cb;
  int ret = qvupnp_detect(&req);
  if (ret != 0) TPLOG(LOGLEV_DEBUG, "upnp detection not started, ret=%d", ret);
}

}  // namespace

void natinfo_probe_destroy(void) {
  // The pointer is cleared before the destroy, so a callback arriving during it no longer matches
  // and cannot destroy the handle twice.
  tphnd_t *h = p_nptype_hnd;
  p_nptype_hnd = nullptr;
  if (h) tphnd_destroy(h);
}

void on_nat_info_detector_timer(tphnd_t *hnd, void *) {
  // With a null handle the detections run once and nothing is re-armed.
  if (hnd) tphnd_refresh(hnd, s_period_ms.load(std::memory_order_relaxed));
  start_detect_natype();
  start_detect_nptype();
  start_detect_upnp();
}

int start_nat_info_detector(void) {
  int first = s_first_ms.load(std::memory_order_relaxed);
  // A repeated start reuses the existing timer and restarts its first delay.
  if (p_natinfo_zio) return tphnd_refresh(p_natinfo_zio, first);
  tp_zio_params_t p{};
  p.name = "NATINFODT";
  p.timeout_ms = first;
  p.timer_cb = on_nat_info_detector_timer;
  int ret = tp_zio_create(&p);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "NATINFODT timer not created, ret=%d", ret);
    return ret;
  }
  p_natinfo_zio = p.hnd;
  return 0;
}

void natinfo_stop(void) {
  natinfo_probe_destroy();
  tphnd_t *t = p_natinfo_zio;
  p_natinfo_zio = nullptr;
  if (t) tphnd_destroy(t);
}

void natinfo_set_schedule(int first_ms, int period_ms) {
  // An armed timer keeps its delay: the first value is read at the next start, the period at the
  // next firing. For example, (50, 0) gives 50 ms and then 7,200,000 ms.
  s_first_ms.store(first_ms > 0 ? first_ms : NATINFO_FIRST_MS, std::memory_order_relaxed);
  s_period_ms.store(period_ms > 0 ? period_ms : NATINFO_PERIOD_MS, std::memory_order_relaxed);
}

void natinfo_reset_values(void) {
  // Running detections are not cancelled, so one may still store its result after the reset.
  g_local_natype.store(-1, std::memory_order_relaxed);
  g_local_nptype.store(-1, std::memory_order_relaxed);
  g_local_upnp.store(-1, std::memory_order_relaxed);
}
