// Direct calls: configuration, report server, qvp_exit, version, network
// type, pause marks, tunnel priority, and the inner helpers.
#include <stdlib.h>
#include <string.h>

#include "ct_clock.h"
#include "ikcp_env.h"
#include "qvtp_internal.h"
#include "qvtp_seams.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "tphnd.h"

// Starts at 2, not 0, so that an application that never reports its network type is not refused by
// the network calls.
std::atomic<uint8_t> g_cur_netype{2};
std::atomic<int32_t> g_qvtp_aes_size{0};
// Indexed by tunnel kind, 0 to 3. Static storage starts as false, so no kind is paused at first.
std::atomic<bool> g_tunnel_paused[4];

namespace {

// The user data is handed back to fn untouched; a null fn marks an empty slot.
struct hook_slot {
  qvinner_hook_fn fn;
  void *user_data;
};
hook_slot g_hookers[4];

// Keeps null out of the %s arguments of the log lines.
const char *or_dash(const char *s) { return s ? s : "-"; }
// A public key given as PEM text rather than a path is not logged.
const char *pem_text(const char *s) { return !s ? "-" : strstr(s, "-----BEGIN") ? "<inline>" : s; }
bool has_text(const char *s) { return s && *s; }
bool aes_size_ok(int32_t bits) { return bits == 0 || bits == 128 || bits == 192 || bits == 256; }

// Stores one server under _qvs_key_<what>_<suffix>. The host first: when it
// cannot be stored nothing else is. 0 or the host's store error.
int store_server(const qvp_server_t *s, const char *suffix) {
  // The longest key built here, _qvs_key_certpath_STUN, takes 23 bytes with its terminator. A
  // longer suffix must still fit, since snprintf would cut the key and two keys could then
  // collide.
  char key[64];
  snprintf(key, sizeof key, "_qvs_key_host_%s", suffix);
  int ret = tp_settings_set(key, s->server_host);
  if (ret != 0) return ret;
  // An empty path or key is skipped rather than stored, so a value already held under that name
  // stays.
  if (has_text(s->certpath)) {
    snprintf(key, sizeof key, "_qvs_key_certpath_%s", suffix);
    tp_settings_set(key, s->certpath);
  }
  if (has_text(s->pubkey)) {
    snprintf(key, sizeof key, "_qvs_key_pubkey_%s", suffix);
    tp_settings_set(key, s->pubkey);
  }
  snprintf(key, sizeof key, "_qvs_key_port_%s", suffix);
  tp_settings_set_int32(key, s->port);
  snprintf(key, sizeof key, "_qvs_key_usetls_%s", suffix);
  tp_settings_set_int32(key, s->usetls);
  return 0;
}

// Returns positive internal codes, which the exported calls negate. The order matters: the store
// must exist before anything is written to it, and the logger is set before the remaining checks
// so that their warnings go to the configured log.
int qvtp_configure(const qvp_config_t *cfg) {
  ct_update_curtime();
  if (!cfg) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  int ret = tp_settings_init();
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "Error: ret = %d", ret);
    return ret;
  }
  // A level outside the known range does not fail the configuration; it turns logging off.
  if (cfg->log_level < LOGLEV_TRACE || cfg->log_level > LOGLEV_ERROR)
    tp_set_logger(LOGLEV_OFF, 100, 1, nullptr);
  else
    tp_set_logger(cfg->log_level, cfg->log_maxsize, 1, cfg->log_path);
  if (!has_text(cfg->sip_server.server_host)) {
    TPLOG(LOGLEV_WARN, "Warn:params->sip_server.server_host is null");
    return TP_ERR_PARAM;
  }
  if (!has_text(cfg->stun_server.server_host)) {
    TPLOG(LOGLEV_WARN, "Warn:params->stun_server.server_host is null");
    return TP_ERR_PARAM;
  }
  // All checks on both servers and the AES size come before the first server entry is written, so
  // a refused configuration leaves the stored servers as they were.
  for (const qvp_server_t *s : {&cfg->sip_server, &cfg->stun_server}) {
    if (s->usetls != 0 && s->usetls != 1) {
      TPLOG(LOGLEV_WARN, "Warn:usetls %d of %s is neither 0 nor 1", (int)s->usetls, s->server_host);
      return TP_ERR_PARAM;
    }
  }
  if (!aes_size_ok(cfg->aes_key_size)) {
    TPLOG(LOGLEV_WARN, "Warn:aes key size %d is not 0, 128, 192 or 256", (int)cfg->aes_key_size);
    return TP_ERR_PARAM;
  }
  // The size is kept twice: the atomic is read by qvc_connect on any thread, the settings entry is
  // for readers of the store.
  g_qvtp_aes_size.store(cfg->aes_key_size, std::memory_order_relaxed);
  qvinner_modify_default_aesize(cfg->aes_key_size);

  const qvp_server_t *stun = &cfg->stun_server, *sip = &cfg->sip_server;
  TPLOG(LOGLEV_DEBUG, "cfg STUN server: %s:%d, tls:%d, cert=%s, pem=%s", stun->server_host, (int)stun->port,
        (int)stun->usetls, or_dash(stun->certpath), pem_text(stun->pubkey));
  ret = store_server(stun, "STUN");
  // The caller gets a parameter error whatever the store answered; the store's own code appears
  // only in the log.
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "cfg stun_server: %s, fail:%d", stun->server_host, ret);
    return TP_ERR_PARAM;
  }
  TPLOG(LOGLEV_DEBUG, "cfg SIP server: %s:%d, tls:%d, cert=%s, pem=%s", sip->server_host, (int)sip->port,
        (int)sip->usetls, or_dash(sip->certpath), pem_text(sip->pubkey));
  ret = store_server(sip, "SIP");
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "cfg sip_server: %s, fail:%d", sip->server_host, ret);
    return TP_ERR_PARAM;
  }
  return 0;
}

// Configuration is refused on the worker and once a worker has existed.
bool config_refused() {
  return qvtp_on_worker() || g_qvtp_state.load(std::memory_order_relaxed) != QVTP_IDLE;
}

}  // namespace

// ---- configuration ----

extern "C" int qvp_configure_v2(const qvp_config_t *cfg) {
  // This has to come before the lock, which the worker must never take: a thread holding it may be
  // waiting for the worker.
  if (qvtp_on_worker()) return QVP_ERR_INITED;
  auto lk = qvtp_life_lock();
  // The state is looked at under the lock, so that no start can slip in between this check and the
  // writes to the store.
  if (config_refused()) return QVP_ERR_INITED;
  return -qvtp_configure(cfg);
}

extern "C" int qvp_configure(const qvp_config_v1_t *v1) {
  if (qvtp_on_worker()) return QVP_ERR_INITED;
  auto lk = qvtp_life_lock();
  if (config_refused()) return QVP_ERR_INITED;
  // Null is passed on, so it gets the same log line and code as in qvp_configure_v2.
  if (!v1) return -qvtp_configure(nullptr);
  qvp_config_t cfg{};
  // The old structure has no TLS switch. A certificate path turns TLS on for the signalling
  // server, and the STUN server below goes without it.
  cfg.sip_server = {v1->sip_host, v1->sip_port, has_text(v1->sip_certpath) ? 1 : 0, v1->sip_certpath, nullptr};
  cfg.stun_server = {v1->stun_host, v1->stun_port, 0, nullptr, nullptr};
  cfg.aes_key_size = v1->aes_key_size;
  cfg.log_level = v1->log_level;
  cfg.log_maxsize = v1->log_maxsize;
  cfg.log_path = v1->log_path;
  int ret = qvtp_configure(&cfg);
  if (ret == 0 && !cfg.sip_server.usetls)
    TPLOG(LOGLEV_WARN, "cfg SIP server without TLS: session keys travel in clear");
  return -ret;
}

extern "C" int qvp_set_report_server(const qvp_server_t *srv) {
  if (qvtp_on_worker()) return QVP_ERR_INITED;
  auto lk = qvtp_life_lock();
  if (config_refused()) return QVP_ERR_INITED;
  if (!srv) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return QVP_ERR_PARAM;
  }
  TPLOG(LOGLEV_DEBUG, "cfg RPT server: %s:%d, tls:%d, cert=%s, pem=%s", or_dash(srv->server_host), (int)srv->port,
        (int)srv->usetls, or_dash(srv->certpath), pem_text(srv->pubkey));
  int ret = tp_settings_init();
  // With a host the whole server is stored. Without one the stored host stays and only the other
  // fields are updated.
  if (ret == 0 && has_text(srv->server_host)) {
    ret = store_server(srv, "RPT");
  } else if (ret == 0) {
    if (has_text(srv->certpath)) ret = tp_settings_set("_qvs_key_certpath_RPT", srv->certpath);
    if (has_text(srv->pubkey)) tp_settings_set("_qvs_key_pubkey_RPT", srv->pubkey);
    tp_settings_set_int32("_qvs_key_port_RPT", srv->port);
    tp_settings_set_int32("_qvs_key_usetls_RPT", srv->usetls);
  }
  if (ret != 0) TPLOG(LOGLEV_WARN, "cfg rpt_server: %s, fail:%d", or_dash(srv->server_host), ret);
  // A store error has been logged above but does not reach the caller, who gets 0 for any non-null
  // server.
  return 0;
}

void qvtp_release_store_and_logger(void) {
  tp_settings_uninit();
  tp_reset_logger();
}

// Releases the store and the logger, at once or later. On the worker it can only leave the mark,
// because that thread can neither take the lock nor join itself. While the library is started,
// both are still in use and the stop does the release.
extern "C" void qvp_exit(void) {
  if (qvtp_on_worker()) {
    g_qvtp_exit.store(true, std::memory_order_relaxed);
    return;
  }
  auto lk = qvtp_life_lock();
  int state = g_qvtp_state.load(std::memory_order_relaxed);
  if (state == QVTP_STARTED) {
    g_qvtp_exit.store(true, std::memory_order_relaxed);  // the stop releases
    return;
  }
  g_qvtp_exit.store(true, std::memory_order_relaxed);
  qvtp_join_ended_worker();  // releases and clears the mark when it joined
  // The exchange keeps the release to one place. If the join above released, it also cleared the
  // mark, and this reads false. If there was no worker to join, the mark is still true, so the
  // release happens here.
  if (g_qvtp_exit.exchange(false, std::memory_order_relaxed)) qvtp_release_store_and_logger();
}

// ---- direct calls ----

extern "C" int qvp_version(char *buf) {
  if (!buf) return QVP_ERR_PARAM;
  // sizeof includes the terminator, so buf needs 23 bytes for the present version, while the
  // returned length is 22.
  memcpy(buf, QVTP_VERSION, sizeof QVTP_VERSION);
  return (int)strlen(QVTP_VERSION);
}

extern "C" void qvp_set_netype(int netype) {
  // Values other than 0 and 1 count as 2, so 5 and -1 both become 2 and only an exact 0 blocks the
  // network calls.
  uint8_t v = netype == 0 ? 0 : netype == 1 ? 1 : 2;
  // exchange reads the old value and writes the new one in a single step, so the logged pair is
  // right even when two threads set the type together.
  uint8_t old = g_cur_netype.exchange(v, std::memory_order_relaxed);
  TPLOG(LOGLEV_INFO, "cur.netype changed %u to %u", (unsigned)old, (unsigned)v);
}

namespace {

struct priority_rec {
  // Four digits and a terminator; the record is zeroed first, so copying four characters leaves a
  // proper string.
  char order[5];
  notice_t notice;
};

void qvtp_priority_body(void *arg) {
  auto *r = static_cast<priority_rec *>(arg);
  char order[5];
  memcpy(order, r->order, sizeof order);
  // The store call is an argument and so finishes before the notice is signalled, after which the
  // record may be gone.
  qvtp_call_done(&r->notice, qvtp_store_priority(order));
}

}  // namespace

int qvtp_store_priority(const char *order) { return tm_tunnel_priority(order); }

extern "C" int qvp_tunnel_priority(const char *order) {
  // A null or short order changes nothing and still answers 0. Only the first four characters are
  // checked.
  if (!order || strnlen(order, 4) < 4) return 0;
  bool seen[4] = {false, false, false, false};
  for (int i = 0; i < 4; ++i) {
    int k = order[i] - '0';
    // Four digits from 0 to 3 without a repeat must be a full permutation: 2013 passes, while 0012
    // fails at its second 0.
    if (k < 0 || k > 3 || seen[k]) {
      TPLOG(LOGLEV_WARN, "Warn:tunnel priority %.4s is not an order of 0123", order);
      return QVP_ERR_PARAM;
    }
    seen[k] = true;
  }
  // The worker owns the priority and stores it directly, since it must not take the lock.
  if (qvtp_on_worker()) return -qvtp_store_priority(order);
  auto lk = qvtp_life_lock();
  if (g_qvtp_state.load(std::memory_order_relaxed) == QVTP_STARTED) {
    priority_rec r{};
    memcpy(r.order, order, 4);
    // Waiting for the worker with the lock held cannot deadlock, because the worker never takes
    // it. Holding it also keeps the library from being stopped by another thread meanwhile.
    return qvtp_post_function(qvtp_priority_body, &r, &r.notice);
  }
  return -qvtp_store_priority(order);
}

// ---- inner helpers ----

void qvinner_tm_pause_tunnel(int kind) {
  if (kind >= 0 && kind < 4) g_tunnel_paused[kind].store(true, std::memory_order_relaxed);
}

void qvinner_tm_restore_tunnel(int kind) {
  if (kind >= 0 && kind < 4) g_tunnel_paused[kind].store(false, std::memory_order_relaxed);
}

// A kind outside 0 to 3 reads as not paused, matching the setters, which ignore it.
int qvinner_tm_tunnel_paused(int kind) {
  return kind >= 0 && kind < 4 && g_tunnel_paused[kind].load(std::memory_order_relaxed) ? 1 : 0;
}

// Names six kinds, two more than can be paused. The result is a static string that must not be
// freed.
extern "C" const char *qvinner_tunnel_string(int kind) {
  static const char *const names[] = {"NPTU", "RELAY", "LAN", "NPTT", "NPAny", "SndBuf"};
  return kind >= 0 && kind < 6 ? names[kind] : "BadTunnelType";
}

void qvinner_modify_default_aesize(int size) {
  // Without an open store there is nothing to change, so the call does nothing; an unsupported
  // size is ignored the same way.
  if (!aes_size_ok(size) || !g_psets) return;
  // The entry is taken out before the new one is written, and the popped value then belongs to
  // this function, which frees it.
  free(tp_settings_pop(QVS_KEY_AES_SIZE));
  tp_settings_set_int32(QVS_KEY_AES_SIZE, size);
}

void qvinner_set_msg_hooker(int slot, qvinner_hook_fn fn, void *user_data) {
  if (slot < 0 || slot > 3) {
    TPLOG(LOGLEV_WARN, "hook slot %d is not 0..3", slot);
    return;
  }
  // Replaces what the slot held; passing a null fn empties it. The two fields are plain words, so
  // once the worker runs, this belongs on the worker.
  g_hookers[slot] = {fn, user_data};
}

// The hook runs at once on the calling thread. An empty or unknown slot is skipped without a log
// line.
void qvinner_hook_msg(int slot, int a, int b, int c) {
  if (slot < 0 || slot > 3 || !g_hookers[slot].fn) return;
  g_hookers[slot].fn(a, b, c, g_hookers[slot].user_data);
}
