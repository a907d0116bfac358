// gw_map: asks the local Internet gateway what the daemon's gateway requests
// ask it, and prints what came back. One request per run.
//
//   gw_map --gateway                 the IPv4 default gateway
//   gw_map --detect                  whether a UPnP gateway answers discovery
//   gw_map --natpmp|--upnp --tcp|--udp --iport N [--eport N] [--lifetime S]
//                                    one mapping request (UPnP leases are
//                                    always 60 s; --lifetime is NAT-PMP's)
//
// Exit status 0 when the result was 0, else 1 (2 for a usage error).
// Mappings are requested once and never renewed: they expire by themselves.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "tp_gwmap.h"
#include "tphnd.h"

namespace {

struct outcome {
  bool done = false;
  int result = -1;
};

void on_natpmp(int seqno, int result, void *user, natpmp_info_t *info) {
  auto *o = static_cast<outcome *>(user);
  printf("gw_map: natpmp seqno=%d result=%d eport=%u lifetime=%d\n", seqno, result, info ? info->eport : 0,
         info ? info->lifetime : 0);
  o->done = true;
  o->result = result;
}

void on_upnp(int seqno, int result, void *user, qvupnp_info_t *info) {
  auto *o = static_cast<outcome *>(user);
  if (info && info->detect)
    printf("gw_map: upnp detect result=%d\n", result);
  else
    printf("gw_map: upnp seqno=%d result=%d\n", seqno, result);
  o->done = true;
  o->result = result;
}

long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int usage() {
  fprintf(stderr,
          "usage: gw_map --gateway\n"
          "       gw_map --detect\n"
          "       gw_map --natpmp|--upnp --tcp|--udp --iport N [--eport N] [--lifetime S]\n");
  return 2;
}

// A port 1..65535, or -1.
long port_arg(const char *s) {
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  return (end == s || *end || v < 1 || v > 65535) ? -1 : v;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode;
  int proto = 0;  // 1 UDP, 2 TCP
  long iport = 0, eport = 0, lifetime = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--gateway" || a == "--detect" || a == "--natpmp" || a == "--upnp") {
      if (!mode.empty()) return usage();
      mode = a.substr(2);
    } else if (a == "--tcp") {
      proto = 2;
    } else if (a == "--udp") {
      proto = 1;
    } else if (a == "--iport" && has_value) {
      if ((iport = port_arg(argv[++i])) < 0) return usage();
    } else if (a == "--eport" && has_value) {
      if ((eport = port_arg(argv[++i])) < 0) return usage();
    } else if (a == "--lifetime" && has_value) {
      char *end = nullptr;
      lifetime = strtol(argv[++i], &end, 10);
      if (*end || lifetime < 0 || lifetime > 86400) return usage();
    } else {
      return usage();
    }
  }
  if (mode.empty()) return usage();
  if ((mode == "natpmp" || mode == "upnp") && (!proto || !iport)) return usage();

  if (mode == "gateway") {
    uint32_t gw = 0;
    if (yk_dev_get_default_gateway(&gw) != 0) {
      printf("gw_map: no default gateway\n");
      return 1;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &gw, ip, sizeof ip);
    printf("gw_map: default gateway %s\n", ip);
    return 0;
  }

  tp_init_params_t ip{};
  ip.local_name = "gw_map";
  if (tp_init(&ip) != 0) {
    fprintf(stderr, "gw_map: the transport library did not start\n");
    return 1;
  }
  outcome o;
  int ret;
  if (mode == "natpmp") {
    natpmp_params_t p{};
    p.iport = static_cast<uint16_t>(iport);
    p.eport = static_cast<uint16_t>(eport);
    p.proto = proto;
    p.lifetime = static_cast<int>(lifetime);
    p.cb = on_natpmp;
    p.user_data = &o;
    ret = natpmp_add(&p);
  } else {
    qvupnp_t p{};
    p.iport = static_cast<uint16_t>(iport);
    p.eport = static_cast<uint16_t>(eport);
    p.proto = proto;
    p.cb = on_upnp;
    p.user_data = &o;
    ret = mode == "detect" ? qvupnp_detect(&p) : qvupnp_add(&p);
  }
  if (ret < 0) {
    printf("gw_map: %s request not started (no gateway or no route)\n", mode.c_str());
    tp_uninit();
    return 1;
  }
  // Every request ends by itself within a few seconds (its deadlines).
  long long end = mono_ms() + 15000;
  while (!o.done && mono_ms() < end) tp_update(10);
  tp_uninit();
  return o.done && o.result == 0 ? 0 : 1;
}
