// Makes a qvp_host build whose TCP peer-to-peer answers look like those of a
// peer that predates authInfo (no authInfo, punch version 0).
#include "tunnel_nptt.h"

namespace {
[[maybe_unused]] const int installed = (nptt_set_old_callee(1), 0);
}  // namespace
