/* qvp_host: a host program of the tunnel library. It configures the library,
 * starts it in the caller role (or, with --callee, in the callee role,
 * accepting every call), connects the peers it is given, prints the
 * signalling state, the number of sessions and one line per session once a
 * second, and stops it.
 *
 *   qvp_host --sip HOST:PORT --stun HOST[:PORT] [--tls-ca FILE] [--id PEERID]
 *            [--log FILE] [--log-level N] [--seconds N] [--connect PEER]... [--callee]
 *            [--forward HOST:PORT] [--map PEER:DSTHOST:DSTPORT]...
 *            [--pause K,K] [--aes 0|1|2] [--token TEXT] [--allow HOST:PORT]...
 *            [--pubkey FILE] [--report HOST:PORT [--report-tls]]
 *
 *   --callee             start with qvd_start and accept every call
 *   --forward HOST:PORT  the callee's forward target (the first one given);
 *                        its accept filter admits only the destinations
 *                        given with --forward
 *   --map P:H:PORT       once the session with P is connected, map a local
 *                        port to H:PORT on P's side (P is connected too)
 *   --allow HOST:PORT    one more destination of the accept filter
 *   --token TEXT         the callee accepts only calls whose access token
 *                        equals TEXT (compared in constant time); others are
 *                        left unaccepted, which reaches the caller as 444;
 *                        the caller sends TEXT as its access token
 *   --log-level N        the log file's level (0 trace .. 4 error; default 1)
 *   --conn-timeout S     a session not connected within S seconds ends
 *                        (default 10)
 *   --pause-at MS K,K    global pause marks set MS milliseconds after the
 *                        connects
 *   --log-size BYTES     the size at which the log file is rotated (0: the
 *                        library's default)
 *   --pubkey FILE        public key of the signalling server's nonce proof
 *   --report HOST:PORT   the report server; --report-tls: TLS to it, verified
 *                        with the --tls-ca file
 *   --seconds N          run N seconds; without it, until SIGTERM or SIGINT
 *   --pause K,K          global pause marks of tunnel kinds
 *   --refresh-on-lost    a lost session is refreshed from the lost callback
 *                        (the daemon's policy)
 *   --limit KIBPS        the rate limit of every mapped session, set with
 *                        its mapping
 *   --aes M[:BITS:IV:AAD:TAG]
 *                        0 none, 1 AES-ECB (128 bits unless given), 2 AES-GCM
 *                        (default 256 bits, iv 12, aad 0, tag 16)
 *
 * Signals: SIGTERM and SIGINT stop it; SIGUSR1 reconnects every peer of a
 * --map (its mappings come back on their ports), printing "qvp_host:
 * reconnect PEER RET"; SIGUSR2 removes every mapping of those peers,
 * printing "qvp_host: unmap PEER RET".
 *
 * Exit status 0 when the configuration and the start succeeded, else 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <arpa/inet.h>
#include <signal.h>
#include <stdatomic.h>

#include "qvp2p_api.h"

static void usage(void) {
  fprintf(stderr,
          "usage: qvp_host --sip HOST:PORT --stun HOST[:PORT] [--tls-ca FILE] [--id PEERID] [--log FILE] "
          "[--log-level N] [--log-size BYTES] [--conn-timeout S] [--pause-at MS K,K] "
          "[--seconds N] [--connect PEER]... [--callee] [--forward HOST:PORT] [--map PEER:DSTHOST:DSTPORT]... "
          "[--pause K,K] [--aes M[:BITS:IV:AAD:TAG]] [--limit KIBPS] [--refresh-on-lost] [--token TEXT] "
          "[--allow HOST:PORT]... [--pubkey FILE] [--report HOST:PORT [--report-tls]]\n");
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

/* Mappings asked for, added once their session is connected. */
typedef struct {
  char peer[64];
  char host[64];
  int32_t port;
  atomic_int connected;
  int added;
} map_req_t;
static map_req_t s_maps[MAX_PEERS];
static int s_nmaps;

/* The allow-list of the accept filter. */
static char s_fwd_host[MAX_PEERS][64];
static int32_t s_fwd_port[MAX_PEERS];
static int s_nfwd;

static void on_conned(const char *peer, int kind, void *user_data) {
  (void)user_data;
  printf("qvp_host: connected %s by %d\n", peer, kind);
  fflush(stdout);
  for (int i = 0; i < s_nmaps; ++i)
    if (!strcmp(s_maps[i].peer, peer)) atomic_store(&s_maps[i].connected, 1);
}

static int s_refresh_on_lost;

static void on_lost(const char *peer, int kind, void *user_data) {
  (void)user_data;
  printf("qvp_host: lost %s by %d\n", peer, kind);
  if (s_refresh_on_lost) printf("qvp_host: refresh %s %d\n", peer, qvc_refresh(peer));
  fflush(stdout);
}

static const char *s_token; /* --token, or null: every call is accepted */
static volatile sig_atomic_t s_stop, s_reconnect, s_unmap;

static void on_stop_signal(int sig) {
  if (sig == SIGUSR1) s_reconnect = 1;
  else if (sig == SIGUSR2) s_unmap = 1;
  else s_stop = 1;
}

/* Reconnects (SIGUSR1) or unmaps (SIGUSR2) each peer of a --map once. */
static void on_map_signals(long conn_timeout) {
  int reconnect = s_reconnect, unmap = s_unmap;
  s_reconnect = s_unmap = 0;
  for (int i = 0; i < s_nmaps; ++i) {
    int first = 1;
    for (int j = 0; j < i; ++j)
      if (!strcmp(s_maps[j].peer, s_maps[i].peer)) first = 0;
    if (!first) continue;
    if (reconnect) {
      qvc_reconnect_params_t rp = {s_maps[i].peer, 0, (int32_t)conn_timeout, on_conned, on_lost, NULL, NULL};
      printf("qvp_host: reconnect %s %d\n", s_maps[i].peer, qvc_reconnect(&rp));
    }
    if (unmap) {
      qvc_mapping_t all = {s_maps[i].peer, 0, 0, NULL};
      printf("qvp_host: unmap %s %d\n", s_maps[i].peer, qvc_del_service_mapping(&all));
    }
  }
  fflush(stdout);
}

/* Equal texts, in a time that depends only on the given token's length. */
static int token_ok(const char *got) {
  size_t want_len = strlen(s_token), got_len = strlen(got);
  unsigned diff = (unsigned)(want_len ^ got_len);
  for (size_t i = 0; i < want_len; ++i) diff |= (unsigned char)s_token[i] ^ (unsigned char)(i < got_len ? got[i] : 0);
  return diff == 0;
}

/* Runs on the library's worker: accepts the call at once, or leaves a call
 * with the wrong token unaccepted. */
static void on_callme(const char *caller, const char *token, void *user_data) {
  (void)user_data;
  if (s_token && !token_ok(token ? token : "")) {
    printf("qvp_host: refuse %s\n", caller);
    fflush(stdout);
    return;
  }
  printf("qvp_host: accept %s\n", caller);
  fflush(stdout);
  qvd_accept_params_t a = {caller, 10, on_conned, on_lost, NULL, NULL};
  qvd_accept(&a);
}

/* The accept filter: only the forward target (0 admits). */
static int on_filter(const char *peer, const char *host, int port, void *user_data) {
  (void)peer;
  (void)user_data;
  for (int i = 0; i < s_nfwd; ++i)
    if (strcmp(host, s_fwd_host[i]) == 0 && port == s_fwd_port[i]) return 0;
  printf("qvp_host: refused %s:%d\n", host, port);
  fflush(stdout);
  return 1;
}

/* "PEER:HOST:PORT". 0 on success. */
static int parse_map(const char *text, map_req_t *m) {
  const char *a = strchr(text, ':');
  const char *b = a ? strrchr(text, ':') : NULL;
  if (!a || b == a || (size_t)(a - text) >= sizeof m->peer || (size_t)(b - a - 1) >= sizeof m->host) return -1;
  memcpy(m->peer, text, (size_t)(a - text));
  m->peer[a - text] = '\0';
  memcpy(m->host, a + 1, (size_t)(b - a - 1));
  m->host[b - a - 1] = '\0';
  char *end = NULL;
  long p = strtol(b + 1, &end, 10);
  if (!*m->peer || !end || *end || p < 0 || p > 65535) return -1;
  m->port = (int32_t)p;
  return 0;
}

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
  char *sip = NULL, *stun = NULL;
  const char *ca = NULL, *id = NULL, *log = NULL;
  int log_level = 1;
  long log_size = 0;
  long conn_timeout = 10;
  long pause_at = 0;
  const char *pause_later = NULL;
  long seconds = -1; /* until a stop signal */
  const char *pubkey = NULL;
  char *report = NULL;
  int report_tls = 0;
  long limit = 0;
  int callee = 0, aes = 2, bits = 0, iv = 12, aad = 0, tag = 16;
  const char *pause = NULL;
  char *forward[MAX_PEERS];
  int nforward = 0;
  char *allow[MAX_PEERS];
  int nallow = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "--report-tls")) {
      report_tls = 1;
      continue;
    }
    if (!strcmp(a, "--callee")) {
      callee = 1;
      continue;
    }
    if (!strcmp(a, "--refresh-on-lost")) {
      s_refresh_on_lost = 1;
      continue;
    }
    if (!v) {
      usage();
      return 1;
    }
    if (!strcmp(a, "--sip")) sip = argv[++i];
    else if (!strcmp(a, "--stun")) stun = argv[++i];
    else if (!strcmp(a, "--tls-ca")) ca = argv[++i];
    else if (!strcmp(a, "--id")) id = argv[++i];
    else if (!strcmp(a, "--log")) log = argv[++i];
    else if (!strcmp(a, "--log-level")) log_level = (int)strtol(argv[++i], NULL, 10);
    else if (!strcmp(a, "--log-size")) log_size = strtol(argv[++i], NULL, 10);
    else if (!strcmp(a, "--conn-timeout")) conn_timeout = strtol(argv[++i], NULL, 10);
    else if (!strcmp(a, "--pause-at") && i + 2 < argc) {
      pause_at = strtol(argv[++i], NULL, 10);
      pause_later = argv[++i];
    }
    else if (!strcmp(a, "--seconds")) seconds = strtol(argv[++i], NULL, 10);
    else if (!strcmp(a, "--connect") && npeers < MAX_PEERS) connect_ids[npeers++] = argv[++i];
    else if (!strcmp(a, "--forward") && nforward + nallow < MAX_PEERS) forward[nforward++] = argv[++i];
    else if (!strcmp(a, "--allow") && nforward + nallow < MAX_PEERS) allow[nallow++] = argv[++i];
    else if (!strcmp(a, "--token")) s_token = argv[++i];
    else if (!strcmp(a, "--pubkey")) pubkey = argv[++i];
    else if (!strcmp(a, "--report")) report = argv[++i];
    else if (!strcmp(a, "--pause")) pause = argv[++i];
    else if (!strcmp(a, "--limit")) limit = strtol(argv[++i], NULL, 10);
    else if (!strcmp(a, "--aes")) {
      if (sscanf(argv[++i], "%d:%d:%d:%d:%d", &aes, &bits, &iv, &aad, &tag) < 1) aes = -1;
    }
    else if (!strcmp(a, "--map") && s_nmaps < MAX_PEERS && npeers < MAX_PEERS &&
             parse_map(argv[i + 1], &s_maps[s_nmaps]) == 0) {
      connect_ids[npeers++] = s_maps[s_nmaps++].peer;
      ++i;
    } else {
      usage();
      return 1;
    }
  }
  int32_t sip_port = 0, stun_port = 0, report_port = 0;
  if (!sip || !stun || split_host_port(sip, &sip_port, 0) != 0 || split_host_port(stun, &stun_port, 3478) != 0 ||
      (report && split_host_port(report, &report_port, 0) != 0) || (report_tls && (!report || !ca)) ||
      seconds < -1 || aes < 0 || aes > 2) {
    usage();
    return 1;
  }

  char version[32];
  qvp_version(version);
  printf("qvp_host: library %s\n", version);

  qvp_config_t cfg = {{sip, sip_port, ca ? 1 : 0, ca, pubkey}, {stun, stun_port, 0, NULL, NULL}, 0,
                      log ? log_level : 5, (int32_t)log_size, log};
  int ret = qvp_configure_v2(&cfg);
  printf("qvp_host: configure %d\n", ret);
  if (ret != 0) return 1;
  if (report) {
    qvp_server_t rpt = {report, report_port, report_tls, report_tls ? ca : NULL, NULL};
    printf("qvp_host: report server %d\n", qvp_set_report_server(&rpt));
  }

  for (const char *k = pause; k && *k; ++k)
    if (*k >= '0' && *k <= '3') qvp_pause_tunnel(NULL, *k - '0');
  if (callee) {
    qvd_start_params_t ds = {id ? id : "qvp_host", on_callme, NULL};
    ret = qvd_start(&ds);
  } else {
    qvc_start_params_t start = {id};
    ret = qvc_start(&start);
  }
  printf("qvp_host: start %d\n", ret);
  for (int k = 0; k < nallow; ++k) forward[nforward + k] = allow[k];
  for (int f = 0; ret == 0 && f < nforward + nallow; ++f) {
    int32_t fport = 0;
    struct in_addr probe;
    if (split_host_port(forward[f], &fport, 0) != 0 || strlen(forward[f]) >= sizeof s_fwd_host[0] ||
        inet_pton(AF_INET, forward[f], &probe) != 1) {
      usage();
      ret = 1;
      break;
    }
    strcpy(s_fwd_host[s_nfwd], forward[f]);
    s_fwd_port[s_nfwd++] = fport;
    if (f == 0 && nforward > 0) {
      qvd_forward_t fwd = {s_fwd_host[0], fport, on_filter, NULL};
      printf("qvp_host: forward %s:%d %d\n", s_fwd_host[0], (int)fport, qvd_add_service_forward(&fwd));
    }
  }
  if (ret == 0 && nforward == 0 && nallow > 0) {
    qvd_forward_t fwd = {NULL, 0, on_filter, NULL}; /* the filter alone */
    printf("qvp_host: filter %d\n", qvd_add_service_forward(&fwd));
  }
  fflush(stdout);
  if (ret != 0) {
    qvp_exit();
    return 1;
  }

  for (int i = 0; i < npeers; ++i) {
    qvc_connect_params_t c = {connect_ids[i], s_token, (int32_t)conn_timeout, aes, bits ? bits : aes == 1 ? 128 : 256, iv, aad, tag, on_conned, on_lost,
                              NULL, NULL};
    printf("qvp_host: connect %s %d\n", connect_ids[i], qvc_connect_v2(&c));
  }
  if (pause_later) {
    struct timespec wait = {pause_at / 1000, (pause_at % 1000) * 1000000L};
    nanosleep(&wait, NULL);
    for (const char *k = pause_later; *k; ++k)
      if (*k >= '0' && *k <= '3') printf("qvp_host: pause %c %d\n", *k, qvp_pause_tunnel(NULL, *k - '0'));
  }
  fflush(stdout);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGUSR1, &sa, NULL);
  sigaction(SIGUSR2, &sa, NULL);
  for (long t = 1; (seconds < 0 || t <= seconds) && !s_stop; ++t) {
    struct timespec one = {1, 0};
    nanosleep(&one, NULL);
    if (s_reconnect || s_unmap) on_map_signals(conn_timeout);
    for (int m = 0; m < s_nmaps; ++m) {
      map_req_t *r = &s_maps[m];
      if (r->added || !atomic_load(&r->connected)) continue;
      qvc_mapping_t mp = {r->peer, 0, r->port, r->host};
      int mret = qvc_add_service_mapping(&mp);
      r->added = 1;
      if (mret == 0 && limit > 0) {
        qvp_speed_limit_t lim = {r->peer, (int32_t)limit};
        printf("qvp_host: limit %s %ld KiB/s %d\n", r->peer, limit, qvp_set_speed_limit(&lim));
      }
      if (mret == 0)
        printf("qvp_host: map %s 127.0.0.1:%d -> %s:%d\n", r->peer, (int)mp.listen_port, r->host, (int)r->port);
      else
        printf("qvp_host: map %s failed %d\n", r->peer, mret);
    }
    int32_t state = -1, peers = -1;
    qvp_sip_state(&state);
    qvp_peer_count(&peers);
    printf("qvp_host: t=%ld sip_state=%d peers=%d\n", t, (int)state, (int)peers);
    if (peers > 0) print_sessions();
    fflush(stdout);
  }

  qvp_exit(); /* released by the stop */
  ret = callee ? qvd_stop() : qvc_stop();
  printf("qvp_host: stop %d\n", ret);
  return 0;
}
