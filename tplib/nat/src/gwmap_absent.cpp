// No gateway known: the port-mapping entry points answer as a host without a
// reachable NAT-PMP or UPnP gateway would.
#include "tp_gwmap.h"
#include "tp_log.h"

extern "C" int natpmp_add(natpmp_params_t *params) {
  TPLOG(LOGLEV_WARN, "invalid gateway: %u", params ? (unsigned)params->gw : 0u);
  return -1;
}

extern "C" int natpmp_del(natpmp_info_t *) { return -1; }
extern "C" int qvupnp_add(qvupnp_t *) { return -1; }
extern "C" int qvupnp_detect(qvupnp_t *) { return -1; }
extern "C" int qvupnp_del(qvupnp_info_t *) { return -1; }
extern "C" int yk_dev_get_default_gateway(uint32_t *) { return -1; }
