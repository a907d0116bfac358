// The two session-core callbacks the transport calls through; the session
// core installs them when it starts.
#include "ikcp_env.h"

extern "C" {
ikcp_p2sv_handler_t g_p2sv_handler = nullptr;
ikcp_canwrite_t g_kcp_canwrite = nullptr;
}
