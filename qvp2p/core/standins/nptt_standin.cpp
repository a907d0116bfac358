// Stand-in of the NPTT handle: no probe can start.
#include "natinfo_seam.h"

extern "C" int tp_nptt_create(tp_nptt_params_t *params) {
  if (params) params->hnd = nullptr;
  return -1;
}
