/* qvp_host: a host program of the tunnel library. It configures the library,
 * starts it in the caller role, connects the peers it is given (AES-GCM-256,
 * iv 12, aad 0, tag 16), prints the signalling state, the number of sessions
 * and one line per session once a second, and stops it.
 *
 *   qvp_host --sip HOST:PORT --stun HOST[:PORT] [--tls-ca FILE] [--pubkey FILE]
 *            [--report HOST:PORT [--report-tls]] [--id PEERID] [--log FILE]
 *            [--seconds N] [--connect PEER]...
 *
 * --tls-ca: TLS to the signalling server, verified with that CA file (the
 * server's certificate must name the host as given, IP literals included).
 * --pubkey: the signalling server's public key (PEM); the registration then
 * requires the server's proof. --report: the report server; --report-tls:
 * TLS to it, verified with the --tls-ca file.
 *
 * Exit status 0 when the configuration and the start succeeded, else 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qvp2p_api.h"

static void usage(void) {
  fprintf(stderr,
          "usage: qvp_host --sip HOST:PORT --stun HOST[:PORT] [--tls-ca FILE] [--pubkey FILE] "
          "[--report HOST:PORT [--report-tls]] [--id PEERID] [--log FILE] [--seconds N] [--connect PEER]...\n");
}

/* Splits "HOST[:PORT]" in place; the port stays dflt without ":". 0 on success. */
static int split_host_port(char *text, int32_t *port, int32_t dflt) {
  char *colon = strrchr(text, ':');
  *port = dflt;
  if (!colon) return dflt > 0 ? 0 : -1;
  *colon = '\0';
  char *end = NULL;
  long p = strtol(colon + 1, &end, 10);
  if (!*text || !end || *end || p < 1 || p > 65535) return -1;
  *port = (int32_t)p;
  return 0;
}

#define MAX_PEERS 16

/* One line per session. */
static void print_sessions(void) {
  qvp_peer_info_t infos[MAX_PEERS];
  int32_t count = MAX_PEERS;
  if (qvp_all_peers_info(infos, &count) != 0) return;
  for (int i = 0; i < count; ++i) {
    const qvp_peer_info_t *p = &infos[i];
    printf("qvp_host: peer %s states %d/%d/%d/%d send=%d recv=%d err=%d latency=%d/%d/%d/%d\n", p->remote_peerid,
           (int)p->state[0], (int)p->state[1], (int)p->state[2], (int)p->state[3], (int)p->send_speed,
           (int)p->recv_speed, (int)p->errcode, (int)p->latency[0], (int)p->latency[1], (int)p->latency[2],
           (int)p->latency[3]);
  }
}

int main(int argc, char **argv) {
  const char *connect_ids[MAX_PEERS];
  int npeers = 0;
  char *sip = NULL, *stun = NULL, *report = NULL;
  const char *ca = NULL, *id = NULL, *log = NULL, *pubkey = NULL;
  int report_tls = 0;
  long seconds = 5;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "--report-tls")) {
      report_tls = 1;
      continue;
    }
    if (!v) {
      usage();
      return 1;
    }
    if (!strcmp(a, "--sip")) sip = argv[++i];
    else if (!strcmp(a, "--stun")) stun = argv[++i];
    else if (!strcmp(a, "--tls-ca")) ca = argv[++i];
    else if (!strcmp(a, "--pubkey")) pubkey = argv[++i];
    else if (!strcmp(a, "--report")) report = argv[++i];
    else if (!strcmp(a, "--id")) id = argv[++i];
    else if (!strcmp(a, "--log")) log = argv[++i];
    else if (!strcmp(a, "--seconds")) seconds = strtol(argv[++i], NULL, 10);
    else if (!strcmp(a, "--connect") && npeers < MAX_PEERS) connect_ids[npeers++] = argv[++i];
    else {
      usage();
      return 1;
    }
  }
  int32_t sip_port = 0, stun_port = 0, report_port = 0;
  if (!sip || !stun || split_host_port(sip, &sip_port, 0) != 0 || split_host_port(stun, &stun_port, 3478) != 0 ||
      (report && split_host_port(report, &report_port, 0) != 0) || (report_tls && (!report || !ca)) ||
      seconds < 0) {
    usage();
    return 1;
  }

  char version[32];
  qvp_version(version);
  printf("qvp_host: library %s\n", version);

  qvp_config_t cfg = {
      {sip, sip_port, ca ? 1 : 0, ca, pubkey}, {stun, stun_port, 0, NULL, NULL}, 0, log ? 1 : 5, 0, log};
  int ret = qvp_configure_v2(&cfg);
  printf("qvp_host: configure %d\n", ret);
  if (ret != 0) return 1;
  if (report) {
    qvp_server_t rpt = {report, report_port, report_tls, report_tls ? ca : NULL, NULL};
    printf("qvp_host: report server %d\n", qvp_set_report_server(&rpt));
  }

  qvc_start_params_t start = {id};
  ret = qvc_start(&start);
  printf("qvp_host: start %d\n", ret);
  fflush(stdout);
  if (ret != 0) {
    qvp_exit();
    return 1;
  }

  for (int i = 0; i < npeers; ++i) {
    qvc_connect_params_t c = {connect_ids[i], NULL, 10, 2, 256, 12, 0, 16, NULL, NULL, NULL, NULL};
    printf("qvp_host: connect %s %d\n", connect_ids[i], qvc_connect_v2(&c));
  }
  fflush(stdout);

  for (long t = 1; t <= seconds; ++t) {
    struct timespec one = {1, 0};
    nanosleep(&one, NULL);
    int32_t state = -1, peers = -1;
    qvp_sip_state(&state);
    qvp_peer_count(&peers);
    printf("qvp_host: t=%ld sip_state=%d peers=%d\n", t, (int)state, (int)peers);
    if (peers > 0) print_sessions();
    fflush(stdout);
  }

  qvp_exit(); /* released by the stop */
  ret = qvc_stop();
  printf("qvp_host: stop %d\n", ret);
  return 0;
}
