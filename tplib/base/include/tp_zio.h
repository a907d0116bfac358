#pragma once
/* Named timers: a handle of kind TPCONN_TYPE_ZIO that calls its callback once
 * after its time-out. The owner arms it again with tphnd_refresh(handle, ms)
 * (usually from the callback) and ends it with tphnd_destroy, which is
 * allowed inside the callback. Worker thread only. */
#include <stdint.h>

#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* timer_cb(handle, user_data), on the worker each time the timer fires. */
typedef void (*tp_zio_cb)(tphnd_t *hnd, void *user_data);

typedef struct tp_zio_params_s {
  const char *name;
  int32_t timeout_ms;  /* first firing; negative: created disarmed */
  tp_zio_cb timer_cb;  /* required */
  void *user_data;
  tphnd_t *hnd;        /* out: the timer, null on failure */
} tp_zio_params_t;

/* 0 with params->hnd set; TP_ERR_PARAM without params or timer_cb;
 * TP_ERR_NOMEM when memory is short or the timer cannot be created. */
int tp_zio_create(tp_zio_params_t *params);
/* The refresh slot of the ZIO row: fire once after ms, replacing any pending
 * firing; a negative ms disarms it until the next refresh. 0 or TP_ERR_NOMEM. */
int tp_zio_restart(tphnd_t *hnd, int ms);
/* The destroy slot of the ZIO row: frees the timer's record and releases the
 * handle. 0. */
int tp_zio_destroy(tphnd_t *hnd);

#ifdef __cplusplus
}
#endif
