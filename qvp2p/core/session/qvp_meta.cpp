// SetPeerVariable packing and decoding.
#include "qvp_meta.h"

// Packs a SetPeerVariable into a framed buffer that the caller receives through out, and reads
// type and value back from an unpacked one.
extern "C" int qvp_meta_pack_SetPeerVariable(uint64_t sequence_id, int32_t type, int64_t iv, uint8_t **out,
                                             int *len) {
  Tcpsession__SetPeerVariable m = TCPSESSION__SET_PEER_VARIABLE__INIT;
  m.sequenceid = sequence_id;
  m.type = type;
  m.iv = iv;
  return pbp_pack_SetPeerVariable(&m, out, len);
}

extern "C" int qvp_meta_decode_SetPeerVariable(const void *msg, int32_t *type, int64_t *iv) {
  const auto *m = static_cast<const Tcpsession__SetPeerVariable *>(msg);
  // Checked before the casted fields are read; on failure the outputs stay untouched.
  if (!m || m->base.descriptor != &tcpsession__set_peer_variable__descriptor) return -1;
  *type = m->type;
  *iv = m->iv;
  return 0;
}
