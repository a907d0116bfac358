// The IPv4 default gateway from Linux's routing table (/proc/net/route of the
// caller's network namespace): among the lines with destination and mask 0
// and the flags RTF_UP and RTF_GATEWAY, the lowest metric, the first among
// equals (the route the kernel uses).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "nat_internal.h"
#include "tp_gwmap.h"
#include "tp_log.h"

namespace {

constexpr unsigned k_rtf_up = 0x1;
constexpr unsigned k_rtf_gateway = 0x2;
std::string g_route_path = "/proc/net/route";

bool hex32(const char *s, uint32_t *out) {
  if (!s || !*s || strlen(s) > 8) return false;
  char *end = nullptr;
  unsigned long v = strtoul(s, &end, 16);
  if (*end != 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

extern "C" void gw_set_route_path(const char *path) { g_route_path = path ? path : "/proc/net/route"; }

extern "C" int yk_dev_get_default_gateway(uint32_t *ip) {
  FILE *f = fopen(g_route_path.c_str(), "r");
  if (!f) {
    TPLOG(LOGLEV_WARN, "cannot read %s", g_route_path.c_str());
    return -1;
  }
  char line[512];
  bool found = false;
  unsigned long best_metric = 0;
  uint32_t best_gw = 0;
  bool header = true;
  while (fgets(line, sizeof line, f)) {
    if (header) {  // "Iface Destination Gateway Flags ..."
      header = false;
      if (strncmp(line, "Iface", 5) == 0) continue;
    }
    char iface[64], dst[64], gw[64], flags[64], refcnt[64], use[64], metric[64], mask[64];
    if (sscanf(line, "%63s %63s %63s %63s %63s %63s %63s %63s", iface, dst, gw, flags, refcnt, use, metric,
               mask) != 8)
      continue;
    uint32_t d, g, fl, m;
    if (!hex32(dst, &d) || !hex32(gw, &g) || !hex32(flags, &fl) || !hex32(mask, &m)) continue;
    char *end = nullptr;
    unsigned long met = strtoul(metric, &end, 10);
    if (*end != 0) continue;
    if (d != 0 || m != 0 || (fl & (k_rtf_up | k_rtf_gateway)) != (k_rtf_up | k_rtf_gateway) || g == 0) continue;
    if (!found || met < best_metric) {
      found = true;
      best_metric = met;
      best_gw = g;
    }
  }
  fclose(f);
  if (!found) return -1;
  // The file prints the address's network-order bytes as a host-order
  // (little-endian) number: the value read back is the network-order word.
  if (ip) *ip = best_gw;
  return 0;
}
