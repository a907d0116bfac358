// Gateway port mapping while the build has no gateway client: no gateway is
// known, so every request is refused at once and nothing is left behind.
#include "tp_gwmap.h"
#include "tp_log.h"

extern "C" {

int yk_dev_get_default_gateway(uint32_t *ip) {
  (void)ip;
  return -1;
}

int natpmp_add(natpmp_params_t *params) {
  uint32_t gw = params ? params->gw : 0;
  TPLOG(LOGLEV_WARN, "invalid gateway: %u", (unsigned)gw);
  return -1;
}

void natpmp_del(natpmp_info_t *info) { (void)info; }

int qvupnp_add(qvupnp_t *params) {
  (void)params;
  return -1;
}

int qvupnp_detect(qvupnp_t *params) {
  (void)params;
  return -1;
}

void qvupnp_del(qvupnp_info_t *info) { (void)info; }

}  // extern "C"
