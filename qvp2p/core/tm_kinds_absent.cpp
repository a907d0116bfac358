// The row of the tunnel kind this build does not have yet (UDP
// peer-to-peer): every slot empty, so the manager skips its init and answers
// TP_ERR_NOFUNC to its start.
#include "tm.h"

extern "C" {
tm_hndset_t udp2p_hndset = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}
