// UPnP IGD requests are not available in this build: every request fails to
// start (-1, no callback).
#include "tp_gwmap.h"
#include "tp_log.h"

extern "C" int qvupnp_add(qvupnp_t *) {
  TPLOG(LOGLEV_DEBUG, "upnp: no gateway support");
  return -1;
}
extern "C" int qvupnp_detect(qvupnp_t *) {
  TPLOG(LOGLEV_DEBUG, "upnp: no gateway support");
  return -1;
}
extern "C" void qvupnp_del(qvupnp_info_t *) {}
