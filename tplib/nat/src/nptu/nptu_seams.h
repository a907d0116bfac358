#pragma once
// Seams of the NPTU handle for its tests. Worker thread only.
#include "tphnd.h"
struct nptu_agent_s;

extern "C" {
// The agent of an NPTU handle (null for other kinds), for tests.
struct nptu_agent_s *tp_nptu_agent_of(tphnd_t *hnd);

}  // extern "C"
