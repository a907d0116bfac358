#pragma once
/* NAT information detector: three facts about the local network that the
 * signalling client reports in its heartbeat (NAT type, NAT port type, UPnP
 * gateway present), each -1 until a detection reached a result.
 *
 * The timer "NATINFODT" fires 300,000 ms after the start and then every
 * 7,200,000 ms; each firing re-arms it first and then starts the three
 * detections in order: NAT type (tp_get_natype with the STUN server; skipped
 * without a STUN host), NAT port type (an NPTT probe handle, role callee) and
 * UPnP (qvupnp_detect). A detection that cannot start leaves its value as it
 * was. Results that count: NAT type 0..6; port type 1..3; UPnP 0 (gateway:
 * 1) and 1..5 (none: 0).
 *
 * At most one probe handle exists (p_nptype_hnd); it is destroyed through
 * natinfo_probe_destroy, by its punch callback, by any connection event, by a
 * new firing while it still runs, and by natinfo_stop.
 *
 * Worker thread only; the values are atomics so that tests may read them. */
#include <stdint.h>

#include <atomic>

#include "tphnd.h"

extern std::atomic<int32_t> g_local_natype;
extern std::atomic<int32_t> g_local_nptype;
extern std::atomic<int32_t> g_local_upnp;
extern tphnd_t *p_natinfo_zio;
extern tphnd_t *p_nptype_hnd;

#define NATINFO_FIRST_MS 300000
#define NATINFO_PERIOD_MS 7200000

/* Arms the timer for the first firing (creates it the first time). 0 or the
 * timer's error. */
int start_nat_info_detector(void);
/* Destroys the timer and a running probe; nulls both. */
void natinfo_stop(void);
/* Destroys the probe handle if there is one and nulls the pointer. */
void natinfo_probe_destroy(void);
/* The timer's body, also called by tests. */
void on_nat_info_detector_timer(tphnd_t *hnd, void *user_data);

/* Test seam: shortens the schedule; 0 restores the default of that value. */
void natinfo_set_schedule(int first_ms, int period_ms);
/* Test seam: every value back to -1. */
void natinfo_reset_values(void);
