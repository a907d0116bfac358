// Stand-in of the signalling framing: registers nothing, and reading frames
// consumes everything and dispatches nothing.
#include "qvp_meta.h"

extern "C" int pbp_register_cmdhnd(int, pbp_cmdhnd_cb, void *) { return 0; }

extern "C" int pbp_unpack_buf(void *, const uint8_t *, int, int *left) {
  if (left) *left = 0;
  return 0;
}
