#pragma once
// Shared between the tunnel manager's source files.
#include "coctx.h"
#include "tm.h"

uint64_t tm_now_ms();
uint32_t tm_now_s();
coctx_t *tm_ctx(tm_mgr_t *tm);
// The disconnect path of one kind; kind 4 or more only ends the session.
void _tm_disconnect_notify_impl(tm_mgr_t *tm, int kind);
// Stores the session state; pauses or resumes the channels at once and
// queues the callback for "tm_notify_timer".
void _tm_update_tmstate(tm_mgr_t *tm, int kind, uint32_t state);
// Creates or resets the kind's record (state INIT). 0 or TP_ERR_NOMEM.
int _tm_tunnel_ctx_create(tm_mgr_t *tm, int kind);
// Stops every kind, frees every record (no report).
void tunnels_stop(tm_mgr_t *tm);
bool _tm_check_all_tunnels_dead(tm_mgr_t *tm);
void tm_log_states(tm_mgr_t *tm);
// Drops one reference; frees the manager at 0.
void tm_unref(tm_mgr_t *tm);
// The window a peer asked for, checked: 0 keeps cur, else 16..4096.
uint32_t tm_checked_wnd(tm_mgr_t *tm, uint32_t asked, uint32_t cur);
// Timers of the health round and the traffic report (tm_health.cpp).
void on_health_check_timer(tphnd_t *hnd, void *user_data);
void on_tm_rpt_timer(tphnd_t *hnd, void *user_data);
