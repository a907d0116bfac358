#pragma once
/* Test seams of the signalling client. */
#include <stdint.h>

#include "ts_client.h"
#include "twauth.h"

#ifdef __cplusplus
extern "C" {
#endif

extern twauth_t *p_twauth;
extern int32_t g_ts_refresh_delay_ms;
extern int32_t g_ts_heartbeat_nxt;
extern uint32_t g_ts_start_time_s;

/* Sets the id of the last request: the next one is id + 1 (1 after
 * 0xfffffffe). */
void ts_test_set_rid(uint64_t rid);
/* The receive step of the connection on data[0..len) as if it came on conn:
 * the bytes consumed, or -1 when the stream is to be restarted. */
int ts_recv_bytes(void *conn, const uint8_t *data, int len);
/* Hands a packed frame (malloc'd; freed here) to the connection: 0 when all
 * of it was taken; QVP_ERR_TS_CLOSED when none was (a restart follows); else
 * the send's result. */
int ts_send_frame(uint8_t *frame, int len);
/* The call that hands frames to the connection (tphnd_send_msg; null
 * restores it). */
typedef int (*ts_send_fn)(tphnd_t *hnd, const void *data, int len);
void ts_test_set_send_fn(ts_send_fn fn);
/* Number of peer sessions. */
int ts_session_count(void);
/* The next request id (1 after 0xfffffffe). */
uint64_t ts_next_rid(void);
/* Heartbeat interval for a server's nxt, and a refusal's reconnect delay. */
int32_t ts_heartbeat_ms(uint32_t nxt);
int32_t ts_refuse_delay_ms(uint32_t nxt);

#ifdef __cplusplus
}
#endif
