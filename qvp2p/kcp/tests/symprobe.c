/* Probe for the symbol check: needs one declared call-out (allowed) and one
 * session-core function that ikcp_env.h does not declare (refused). */
#include "ikcp_env.h"

int tm_session_secret(void *coctx);

int symprobe_use(void *coctx) { return tm_role(coctx) + tm_session_secret(coctx); }
