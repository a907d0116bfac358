#pragma once
// Service-manager fake of the session tests: managers whose channels are
// in-memory sources and sinks. Its svm_readv clips the areas to the
// session's rate limiter (coctx_send_allow) and charges what it read
// (coctx_send_charge), as the real service mapping does. Also the recording fake of the report
// client's service reports.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "coctx.h"
#include "qvp_meta.h"
#include "svm.h"

namespace svmfake {

struct mgr {
  svm_t svm{};
  std::vector<server_info_t> maps;
};

struct state {
  std::vector<std::string> calls;  // "create P 0", "map P 127.0.0.1:0 10.0.0.5:80 0", "delete_all P", ...
  bool fail_create = false;
  int map_ret = 0;
  int next_port = 40000;
  int extra_copies = 0;        // mappings beyond the manager's own reported by the deep copy
  int writev_ret = INT_MIN;    // INT_MIN: the sink takes everything
  std::vector<uint8_t> sink;   // bytes of SVB Data delivered (the first MiB)
  uint64_t sunk = 0;           // all bytes of SVB Data delivered
  int opens = 0, closes = 0, pauses = 0;
  const mchan_t *cur = nullptr;
  uint64_t source_read = 0;    // bytes the always-readable source gave
  std::vector<mgr *> live;
  // report client
  std::vector<std::string> reports;  // "map P port option", "fwd host port option"
};

extern state g;
void reset();
mgr *of(const std::string &peer);

}  // namespace svmfake
