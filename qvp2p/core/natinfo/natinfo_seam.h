#pragma once
/* The three NAT detections the NAT information detector starts, as NAT
 * traversal gives them: NAT type detection (tp_get_natype of tp_natype.h,
 * natype 0..6 to its callback), the NPTT handle's port probe (tp_nptt.h: the
 * punch callback's port_type 1 host, 2 fixed, 3 symmetric, 0 failed) and
 * gateway detection (qvupnp_detect of tp_gwmap.h, where result 0 means a UPnP
 * gateway answered and 1..5 that none did).
 *
 * The shared library and the daemon link NAT traversal itself (tplib::nat);
 * the unit tests link fakes of these entry points instead, which record the
 * starts and fire the callbacks. Worker thread only. */
#include <stdint.h>

#include "tp_gwmap.h"
#include "tp_natype.h"
#include "tp_nptt.h"
#include "tphnd.h"
