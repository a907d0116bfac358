#pragma once
// The candidates a peer is sent, built from a punch callback's probe record
// as a tunnel's signalling does: mapping 0's local address and port first,
// then each further mapping's public address and port.
#include <stdio.h>

#include <vector>

#include "tp_nptt.h"

namespace nat_test {

inline std::vector<session_addr_t> nptt_candidates(const natport_info_t *info) {
  std::vector<session_addr_t> out;
  for (int i = 0; i < natport_info_count(info); i++) {
    const natport_map_t *m = natport_info_map(info, i);
    session_addr_t a{};
    snprintf(a.address, sizeof a.address, "%s", i == 0 ? m->local_ip : m->nat_ip);
    a.port = i == 0 ? m->local_port : m->nat_port;
    out.push_back(a);
  }
  return out;
}

}  // namespace nat_test
