// A link-time fake of the tunnel library's exported calls, for the front
// end's unit tests and its fuzzer: every call is recorded as one text, and
// the results come from the fields below. Posted functions run at once.
#pragma once

#include <string>
#include <vector>

#include "qvp2p_api.h"

namespace fake_api {

struct State {
  std::vector<std::string> calls;  // "qvp_destroy nas", "qvc_refresh nas", ...
  int peer_info_ret = 0;
  qvp_peer_info_t peer_info{};
  int refresh_ret = 0;
  int connect_ret = 0;
  int mapping_port = 40000;  // given back when the request names port 0
  int sip_state = 1;
  qvc_connect_params_t last_connect{};
  std::string last_token;
};

State &state();
void reset();

}  // namespace fake_api
