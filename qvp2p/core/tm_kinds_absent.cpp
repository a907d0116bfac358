// The rows of the tunnel kinds this build does not have yet (relay, TCP
// peer-to-peer): every slot empty, so the manager
// skips their init and answers TP_ERR_NOFUNC to their start.
#include "tm.h"

extern "C" {
tm_hndset_t tcprelay_hndset = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
tm_hndset_t nptt_hndset = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}
