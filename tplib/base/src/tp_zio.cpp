// Named timers: a ZIO handle whose crond slot holds a one-shot timer.
#include "tp_zio.h"

#include <stdlib.h>

#include "tp_log.h"
#include "tpconn.h"

namespace {

struct zio_rec {
  tp_zio_cb timer_cb;
  void *user_data;
};

// The loop stops the one-shot timer before this runs; it fires again only
// when refreshed. Guarded, so that the callback may destroy the handle and
// still find it invalid (not freed) afterwards.
void on_zio_timer(et_t *, int, void *user_data, uint32_t events) {
  auto *h = static_cast<tphnd_t *>(user_data);
  auto *rec = static_cast<zio_rec *>(h->priv);
  TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, beg, events=%d", h->name, h->fd, (int)events);
  if (!rec || !rec->timer_cb) return;
  tpconn_guard_enter(h);
  rec->timer_cb(h, rec->user_data);
  tpconn_guard_leave(h);
}

}  // namespace

extern "C" int tp_zio_create(tp_zio_params_t *params) {
  if (!params) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  params->hnd = nullptr;
  if (!params->timer_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->timer_cb is null");
    return TP_ERR_PARAM;
  }
  auto *rec = static_cast<zio_rec *>(calloc(1, sizeof(zio_rec)));
  if (!rec) {
    TPLOG(LOGLEV_DEBUG, "Error:prmt is nil");
    return TP_ERR_NOMEM;
  }
  rec->timer_cb = params->timer_cb;
  rec->user_data = params->user_data;
  tphnd_t *h = tpconn_info_new(params->name, TPCONN_TYPE_ZIO, nullptr, 0, nullptr, 0, params->timeout_ms,
                               nullptr, nullptr, nullptr, rec);
  if (!h) {
    TPLOG(LOGLEV_ERROR, "Error:pinfo is nil");
    free(rec);
    return TP_ERR_NOMEM;
  }
  int ret = tpconn_info_start_crond_timer(h, on_zio_timer, params->timeout_ms);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    free(rec);
    tpconn_info_delete(h);
    return ret;
  }
  params->hnd = h;
  TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, create succ, timeout=%d", h->name, h->fd, (int)params->timeout_ms);
  return 0;
}

extern "C" int tp_zio_restart(tphnd_t *h, int ms) {
  if (!h || h->kind != TPCONN_TYPE_ZIO) return TP_ERR_PARAM;
  return tpconn_info_start_crond_timer(h, on_zio_timer, ms);
}

extern "C" int tp_zio_destroy(tphnd_t *h) {
  if (!h || h->kind != TPCONN_TYPE_ZIO) return TP_ERR_PARAM;
  void *rec = h->priv;
  tpconn_info_delete(h);  // its timer goes with it, also from inside the timer's callback
  free(rec);
  return 0;
}
