// Stand-in of gateway detection: cannot start.
#include "natinfo_seam.h"

extern "C" int qvupnp_detect(qvupnp_t *) { return -1; }
