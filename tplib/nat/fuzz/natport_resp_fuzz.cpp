// Fuzz target of the NAT port probe's answer path: the request client's
// reassembly and dispatch, and the answer decoder with its field checks. The
// input after its first byte is one connection's received bytes; they are fed
// whole, then, to a fresh record, as two blocks cut inside the first record at
// a point taken from the first byte. Both ways must report the same first outcome with the same
// mappings (the probe ends the connection at its first outcome, so what a
// later block would start is never read).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "nat_internal.h"

namespace {

int fixed_local_ip(char *out, int size) { return snprintf(out, (size_t)size, "192.168.1.2") > 0 ? 0 : -1; }

struct outcome {
  int first = -1;  // result * 1000 + record type of the first call
  std::vector<natport_map_t> maps;
};

void on_cb(int result, int type, void *user_data, void *extra) {
  auto *o = static_cast<outcome *>(extra);
  if (o->first >= 0) return;
  o->first = result * 1000 + type;
  auto *info = static_cast<const natport_info_t *>(user_data);
  for (int i = 0; i < natport_info_count(info); i++) o->maps.push_back(*natport_info_map(info, i));
}

outcome run(natport_t *np, const uint8_t *data, size_t size, size_t cut) {
  outcome o;
  natport_info_params_t p{};
  p.name = "NPTT_peerB";
  p.version = NPT_VERSION_TEXT;
  p.srv_host = "203.0.113.10";
  p.srv_port = 3478;
  p.steps = 3;
  natport_info_t *info = natport_info_new(np, &p);
  npt_client_t *c = npt_client_new(nullptr, NPT_SLOTS);
  if (!info || !c) abort();
  npt_client_set_callback(c, QV_NPT_PORT_RESP, info, 1, on_cb, &o);
  if (cut > 0) npt_client_input(c, data, (int)cut);
  if (size > cut) npt_client_input(c, data + cut, (int)(size - cut));
  npt_client_free(c);
  natport_info_free(info);
  return o;
}

bool same(const outcome &a, const outcome &b) {
  if (a.first != b.first || a.maps.size() != b.maps.size()) return false;
  for (size_t i = 0; i < a.maps.size(); i++)
    if (memcmp(&a.maps[i], &b.maps[i], sizeof a.maps[i]) != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static natport_t *np = [] {
    natport_set_local_ip(fixed_local_ip);
    return natport_new("peerA");
  }();
  const uint8_t *stream = data + 1;
  size_t len = size - 1;
  if (len > 16384) return 0;
  outcome whole = run(np, stream, len, len);
  // Cut inside the first record (or its header): bytes after a whole record
  // start the next one when they come in a later block; the probe has ended
  // the connection by then.
  size_t first_end = len;
  if (len >= NPT_HEADER_SIZE) {
    uint64_t l = (uint64_t)stream[0] | (uint64_t)stream[1] << 8 | (uint64_t)stream[2] << 16 |
                 (uint64_t)stream[3] << 24;
    uint64_t end = l + 4 < NPT_HEADER_SIZE ? NPT_HEADER_SIZE : l + 4;
    if (end < first_end) first_end = (size_t)end;
  }
  // A cut right behind a whole record would make the rest a record of its own.
  const size_t range = first_end < len ? first_end : len + 1;
  outcome split = run(np, stream, len, data[0] % range);
  if (!same(whole, split)) {
    fprintf(stderr, "natport_resp_fuzz: whole and cut answers differ\n");
    abort();
  }
  return 0;
}
