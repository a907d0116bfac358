// SetPeerVariable packing and decoding. The message schema is not part of
// the library yet: nothing can be packed or decoded.
#include "qvp_meta.h"

extern "C" int qvp_meta_pack_SetPeerVariable(uint64_t, int32_t, int64_t, uint8_t **out, int *len) {
  if (out) *out = nullptr;
  if (len) *len = 0;
  return -1;
}

extern "C" int qvp_meta_decode_SetPeerVariable(const void *, int32_t *, int64_t *) { return -1; }
