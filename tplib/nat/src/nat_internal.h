#pragma once
// Seams of NAT traversal for its tests, one header per kind under src/.
// Worker thread only.
#include "natype_seams.h"
#include "gwmap_internal.h"
#include "nptu_seams.h"
#include "natport_internal.h"
#include "tcp2p_internal.h"
#include "turn_internal.h"
