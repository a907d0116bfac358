// The transport context and the library's entry points: start, loop passes,
// stop, logger, and the operation table with the NAT-traversal registrations.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "ct_clock.h"
#include "logger.h"
#include "tp_adns.h"
#include "tp_log.h"
#include "tp_pipe.h"
#include "tp_settings.h"
#include "tp_tcp.h"
#include "tp_zio.h"
#include "tpconn.h"
#include "yk_util.h"

tpctx_t g_ctx;
tphnd_funcs_t tphnd_funcs[TPCONN_TYPE_MAX];

namespace {

// A process makes its loop once; a later tp_init only stores settings.
bool s_ctx_made = false;
// tphnd_funcs has been filled: registrations from now on apply at once.
bool s_funcs_filled = false;

struct nat_row {
  bool set;
  tphnd_funcs_t row;
};
nat_row s_nat_rows[TPCONN_TYPE_MAX];

std::mutex s_logger_lock;
bool s_logger_open = false;

bool is_nat_kind(uint32_t kind) {
  return kind == TPCONN_TYPE_NPTU || kind == TPCONN_TYPE_NPTT || kind == TPCONN_TYPE_TURN;
}

// A present key is replaced, so that a later tp_init overwrites its values.
int store_text(const char *key, const char *text) {
  free(tp_settings_pop(key));
  return tp_settings_set(key, text);
}

int store_int32(const char *key, int32_t value) {
  free(tp_settings_pop(key));
  return tp_settings_set_int32(key, value);
}

void on_stun_resolved(tphnd_t *query, int n, tp_adns_result_t *results, void *) {
  if (n > 0 && results) {
    uint32_t addr;
    memcpy(&addr, &results[0].address, sizeof addr);  // IPv4: the first 4 bytes, network order
    char ip[16];
    yk_ipv4n_to_str(addr, ip);
    store_text("__stun_srv_ip__", ip);
    TPLOG(LOGLEV_TRACE, "parse stun.dns, n_results=%d, ipv4str:%s", n, ip);
  }
  tphnd_destroy(query);
}

// NAT traversal reads __stun_srv_ip__ and falls back to __stun_srv_host__
// until this has answered.
void start_stun_resolution(const char *host) {
  if (yk_valid_ipv4str(host)) {
    store_text("__stun_srv_ip__", host);
    return;
  }
  tp_adns_params_t q{};
  q.domain = host;
  q.cb = on_stun_resolved;
  q.user_data = nullptr;
  (void)tp_adns_query(&q);  // a failure leaves the name to NAT traversal's fallback
}

}  // namespace

// ---- operation table --------------------------------------------------------

extern "C" void tphnd_funcs_init(void) {
  // One row per handle kind; a null slot means the kind lacks the operation.
  // Kinds without a row here (UDP, US, MUDP, MQTC, NATYPE) have none; the
  // NAT-traversal kinds get the rows they registered, below.
  memset(tphnd_funcs, 0, sizeof tphnd_funcs);
  // TCP connections and listeners, plain or TLS:
  tphnd_funcs[TPCONN_TYPE_TCP] = {
      .send_msg = tp_tcp_send_msg,    // one message into the output buffer or the socket
      .recv_msg = tp_tcp_recv_msg,    // what the input buffer or the socket holds
      .send_msgv = tp_tcp_send_msgv,  // the same, gathered from areas
      .recv_msgv = tp_tcp_recv_msgv,  // the same, scattered into areas
      .refresh = tp_tcp_refresh,      // a client connects again after the given time
      .destroy = tp_tcp_destroy,      // closes and releases
  };
  // Named timers:
  tphnd_funcs[TPCONN_TYPE_ZIO] = {
      .send_msg = nullptr,         // none: a timer carries no data
      .recv_msg = nullptr,         // none
      .send_msgv = nullptr,        // none
      .recv_msgv = nullptr,        // none
      .refresh = tp_zio_restart,   // fires once after the given time
      .destroy = tp_zio_destroy,   // frees the timer, also from its own callback
  };
  // The wake-up pipe:
  tphnd_funcs[TPCONN_TYPE_PIPE] = {
      .send_msg = tp_pipe_notify,  // a short datagram from any thread wakes the worker
      .recv_msg = nullptr,         // none: datagrams reach the receive callback
      .send_msgv = nullptr,        // none
      .recv_msgv = nullptr,        // none
      .refresh = nullptr,          // none
      .destroy = tp_pipe_destroy,  // closes both sockets
  };
  // Name queries:
  tphnd_funcs[TPCONN_TYPE_ADNS] = {
      .send_msg = nullptr,         // none: tp_adns_query sends
      .recv_msg = nullptr,         // none: answers reach the query's callback
      .send_msgv = nullptr,        // none
      .recv_msgv = nullptr,        // none
      .refresh = nullptr,          // none
      .destroy = tp_adns_destroy,  // ends the query; no callback follows
  };
  for (uint32_t k = 0; k < TPCONN_TYPE_MAX; ++k)
    if (s_nat_rows[k].set) tphnd_funcs[k] = s_nat_rows[k].row;
  s_funcs_filled = true;
}

extern "C" int tphnd_funcs_register(uint32_t kind, const tphnd_funcs_t *row) {
  if (!is_nat_kind(kind)) {
    TPLOG(LOGLEV_WARN, "kind %u takes no registered row", (unsigned)kind);
    return TP_ERR_PARAM;
  }
  s_nat_rows[kind].set = row != nullptr;
  s_nat_rows[kind].row = row ? *row : tphnd_funcs_t{};
  if (s_funcs_filled) tphnd_funcs[kind] = s_nat_rows[kind].row;
  return 0;
}

// ---- context ------------------------------------------------------------------

extern "C" int tpctx_init(void) {
  ct_update_curtime();
  g_ctx.ev = ev_new(TPCTX_MAX_EVENTS, g_cur_rel_time_ms.load(std::memory_order_relaxed));
  return g_ctx.ev ? 0 : TP_ERR_NOMEM;
}

extern "C" int tpctx_uninit(void) {
  ev_del(g_ctx.ev);
  g_ctx.ev = nullptr;
  return 0;
}

extern "C" void tpctx_sched_once(void) {
  ct_update_curtime();
  ev_wait(g_ctx.ev, g_cur_rel_time_ms.load(std::memory_order_relaxed), 0);
}

extern "C" void tpctx_sched(void) {
  for (;;) tpctx_sched_once();
}

// ---- entry points -------------------------------------------------------------

extern "C" int tp_init(const tp_init_params_t *params) {
  if (!params) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  if (!params->local_name) {
    TPLOG(LOGLEV_WARN, "Warn:params->local_name is null");
    return TP_ERR_PARAM;
  }
  int ret = tp_settings_init();
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    return ret;
  }

  // __local_passwd__ holds the public peer id: nothing reads it as a secret.
  const char *stun = params->stun_server_host;
  bool has_stun = stun && *stun;
  bool has_ca = params->ca_pem && *params->ca_pem;
  ret = store_text("__local_name__", params->local_name);
  if (ret == 0) ret = store_text("__local_passwd__", params->local_name);
  if (ret == 0 && has_stun) ret = store_text("__stun_srv_host__", stun);
  if (ret == 0 && has_stun) ret = store_int32("__stun_srv_port__", (int32_t)params->stun_server_port);
  if (ret == 0 && has_ca) {
    ret = store_text("__ca_pem__", params->ca_pem);
    // Nothing reads the stored CA: TLS clients take theirs from their own
    // parameters. Say so rather than ignore it silently.
    TPLOG(LOGLEV_WARN, "Warn:params->ca_pem is stored but not used");
  }
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    return ret;
  }

  if (s_ctx_made) return 0;
  ret = tpctx_init();
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "tpctx_init failed, ret=%d", ret);
    return TP_ERR_NOMEM;
  }
  s_ctx_made = true;
  TPLOG(LOGLEV_ERROR, "init done, version=%s, local_name=%s", TPLIB_VERSION, params->local_name);
  // The table first: the resolver's query is a handle of the table's kinds.
  tphnd_funcs_init();
  if (has_stun) start_stun_resolution(stun);
  return 0;
}

extern "C" int tp_update(int) {
  tpctx_sched_once();
  return 10;
}

extern "C" void tp_run(void) { tpctx_sched(); }

extern "C" int tp_uninit(void) {
  tpctx_uninit();
  tp_settings_uninit();
  return 0;
}

extern "C" int tp_set_logger(int level, int maxsize, int maxcount, const char *path) {
  std::lock_guard<std::mutex> g(s_logger_lock);
  if (s_logger_open) return 0;
  if (level < LOGLEV_TRACE || level > LOGLEV_ERROR) level = LOGLEV_OFF;
  logger_init(level, maxsize, maxcount, path);
  s_logger_open = true;
  return 0;
}

extern "C" int tp_reset_logger(void) {
  std::lock_guard<std::mutex> g(s_logger_lock);
  if (s_logger_open) logger_uninit();
  s_logger_open = false;
  return 0;
}
