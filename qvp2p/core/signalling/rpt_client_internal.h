#pragma once
/* Test seams of the report client. */
#include <stdint.h>

#include "rpt_client.h"
#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

extern tphnd_t *p_rpt_conn;
extern uint64_t g_rpt_rid;

/* The flush period from the next arming on (RPT_PERIOD_MS by default). */
void rpt_test_set_period_ms(int ms);
/* Reports queued. */
int rpt_test_queue_size(void);
/* The flush: opens the connection when reports wait. 0; QVP_ERR_NO_NET;
 * TP_ERR_PARAM when the chosen server is not to be contacted; the handle's
 * creation error. */
int rpt_start_connection(void);

#ifdef __cplusplus
}
#endif
