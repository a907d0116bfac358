// nat_probe: what TCP hole punching will face behind this host's router. Runs
// one NPTT probe in the caller role against a NAT port probe server and
// prints the local punching address, each step's public address, port and
// round trip, the port type and the candidates a peer would be sent.
//
//   nat_probe --server IP[:PORT] [--name NAME] [--local-name ID]
//
// Exit status 0 when the probe succeeded, 1 when it failed, 2 for bad usage.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "nat_internal.h"
#include "tp_log.h"
#include "tp_nptt.h"
#include "tphnd.h"

namespace {

long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct result {
  bool done = false;
  bool ok = false;
  int shown = 0;  // step lines printed
};

void on_punch(tphnd_t *, natport_info_t *info, int type, int, void *ud) {
  auto *r = static_cast<result *>(ud);
  r->done = true;
  if (!info || type == NPTYPE_UNKNOWN) {
    printf("nat_probe: probe failed\n");
    return;
  }
  r->ok = true;
  // The last step ended in the same pass as the probe: its answer is the
  // process's last public address.
  if (const natport_t *np = natport_global(); np && r->shown < 3)
    printf("nat_probe: step %d public %s:%u rtt %u ms\n", r->shown + 1, np->last_ip, np->last_port, np->last_rtt);
  printf("nat_probe: port type %s (%d)\n", natport_type_string(type), type);
  for (int i = 0; i < natport_info_count(info); i++) {
    const natport_map_t *m = natport_info_map(info, i);
    if (i == 0)
      printf("nat_probe: candidate %s:%u (local)\n", m->local_ip, m->local_port);
    else
      printf("nat_probe: candidate %s:%u\n", m->nat_ip, m->nat_port);
  }
}
void on_conn(tphnd_t *, int, int, void *) {}
void on_recv(tphnd_t *, const void *, int, void *) {}

int usage() {
  fprintf(stderr, "usage: nat_probe --server IP[:PORT] [--name NAME] [--local-name ID]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string server, name = "nat_probe", local_name = "nat_probe";
  int port = 3478;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--server") {
      server = argv[++i];
      size_t c = server.rfind(':');
      if (c != std::string::npos) {
        char *end = nullptr;
        long p = strtol(server.c_str() + c + 1, &end, 10);
        if (*end || p < 1 || p > 65535) return usage();
        port = (int)p;
        server.resize(c);
      }
    } else if (a == "--name") {
      name = argv[++i];
    } else if (a == "--local-name") {
      local_name = argv[++i];
    } else {
      return usage();
    }
  }
  if (server.empty()) return usage();

  tp_init_params_t ip{};
  ip.local_name = local_name.c_str();
  ip.stun_server_host = server.c_str();
  ip.stun_server_port = port;
  if (tp_init(&ip) != 0) {
    fprintf(stderr, "nat_probe: the transport library did not start\n");
    return 1;
  }
  tp_update(0);
  // A probe alone: nobody will connect to a predicted port, so the gateway is
  // asked for no mapping.
  g_nat_gwmap_hooks = {nullptr, nullptr};
  result r;
  tp_nptt_params_t p{};
  p.local_name = local_name.c_str();
  p.name = name.c_str();
  p.role = 0;
  p.conn_cb = on_conn;
  p.recv_cb = on_recv;
  p.punch_cb = on_punch;
  p.user_data = &r;
  if (tp_nptt_create(&p) != 0 || !p.hnd) {
    printf("nat_probe: the probe did not start\n");
    tp_uninit();
    return 1;
  }
  // The steps, read from the probe record as they complete (a restart after
  // a failed step begins again at step 1).
  int &shown = r.shown;
  bool local_shown = false;
  for (long long end = mono_ms() + 15000; !r.done && mono_ms() < end;) {
    tp_update(0);
    auto *s = static_cast<session_t *>(p.hnd->priv);
    auto *info = s ? static_cast<natport_info_t *>(s->probe) : nullptr;
    if (!info) continue;
    if (!local_shown && info->local_ip[0]) {
      printf("nat_probe: local %s:%u\n", info->local_ip, info->local_port);
      local_shown = true;
    }
    if (info->step < shown) shown = 0;
    for (; shown < info->step && shown < info->count; shown++) {
      const natport_map_t &m = info->maps[shown];
      printf("nat_probe: step %d public %s:%u rtt %u ms\n", shown + 1, m.nat_ip, m.nat_port, m.rtt);
    }
  }
  if (!r.done) printf("nat_probe: no answer within 15 s\n");
  tphnd_destroy(p.hnd);
  tp_uninit();
  return r.ok ? 0 : 1;
}
