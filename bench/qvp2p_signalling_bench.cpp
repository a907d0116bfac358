// Signalling client against qvtestsrv: the time from a refresh to the
// registered state over plain TCP, TLS, and TLS with the nonce proof, beside
// the runtime base's bare TLS handshake to the same server and one nonce made
// alone; and report items packed and handed to the report connection per
// second beside the report builders alone. Prints, never asserts.
//
//   qvp2p_signalling_bench [--count N]   (N registrations per row, default 20;
//                                          run in a namespace: in-netns.sh; the
//                                          test PKI is made when missing)
//
// The bench's thread is the library's worker. The refresh's fixed reconnect
// delay (1100 ms) is passed on a fake clock, so the figures are the connect,
// handshake and registration alone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ct_clock.h"
#include "qvtp_internal.h"
#include "rpt_client_internal.h"
#include "testbed_qvtestsrv.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "tp_tcp.h"
#include "ts_client_internal.h"
#include "twauth.h"

extern char **environ;

namespace {

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

// qvtestsrv as a child; the ports from its start lines.
struct Server {
  pid_t pid = -1;
  int sig = 0, report = 0;
  explicit Server(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {TOLVAN_QVTESTSRV, "--sig", "127.0.0.1:0", "--report", "127.0.0.1:0",
                                     "--events", "/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[256];
    while (text.find("qvtestsrv: ready\n") == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, (size_t)n);
    }
    close(out[0]);
    for (size_t at = 0; (at = text.find("qvtestsrv: ", at)) != std::string::npos; ++at) {
      char role[16];
      unsigned port;
      if (sscanf(text.c_str() + at, "qvtestsrv: %15s 127.0.0.1:%u", role, &port) == 2)
        (std::string(role) == "sig" ? sig : report) = (int)port;
    }
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::atomic<uint64_t> s_fake_ms{0};
uint64_t fake_mono() { return s_fake_ms.load(); }

void set(const char *key, const char *text) {
  free(tp_settings_pop(key));
  if (text) tp_settings_set(key, text);
}
void set_int(const char *key, int v) {
  free(tp_settings_pop(key));
  tp_settings_set_int32(key, v);
}

bool pump(const std::function<bool()> &pred, double limit_ms = 10000) {
  auto t0 = clk::now();
  while (ms_since(t0) < limit_ms) {
    tp_update(0);
    if (pred()) return true;
  }
  return false;
}

struct Stats {
  double median = 0, p95 = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, (size_t)((double)v.size() * 0.95))]};
}

void row(const char *what, const std::vector<double> &v) {
  Stats s = stats(v);
  printf("  %-44s median %8.2f ms   p95 %8.2f ms   (n=%zu)\n", what, s.median, s.p95, v.size());
}

// n registrations: each a refresh, the fake clock past the delay, then the
// loop turned until the state is 1 again.
std::vector<double> registrations(int port, const char *ca, const char *pubkey, int n, int *failed) {
  set("_qvs_key_host_SIP", "127.0.0.1");
  set_int("_qvs_key_port_SIP", port);
  set_int("_qvs_key_usetls_SIP", ca ? 1 : 0);
  set("_qvs_key_certpath_SIP", ca);
  set("_qvs_key_pubkey_SIP", pubkey);
  ts_start();
  if (!pump([] { return g_ts_conn_state == QVCS_CONNECTED; })) ++*failed;
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = clk::now();
    ts_restart(1);
    s_fake_ms += TS_DELAY_MIN_MS + 1;
    ct_update_curtime();
    if (!pump([] { return g_ts_conn_state == QVCS_CONNECTED; })) {
      ++*failed;
      continue;
    }
    out.push_back(ms_since(t0));
  }
  ts_stop(1);
  return out;
}

// The runtime base alone: a TLS client handle to the server, until connected.
std::atomic<int> s_tls_state{0};
void bare_conn_cb(tphnd_t *, int event, int state, void *) {
  if (event == TPHND_EVT_CONNECTED && state == TPHND_STATE_CONNECTED) s_tls_state = 1;
  else if (event != TPHND_EVT_CONNECTED || state == TPHND_STATE_FAILED) s_tls_state = -1;
}
void bare_recv_cb(tphnd_t *, const void *, int, void *) {}

std::vector<double> bare_tls(int port, const char *ca, int n, int *failed) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    s_tls_state = 0;
    tp_tcp_params_t p{};
    p.name = "bench_tls";
    p.remote_host = "127.0.0.1";
    p.remote_port = (uint32_t)port;
    p.timeout_ms = 10000;
    p.conn_cb = bare_conn_cb;
    p.recv_cb = bare_recv_cb;
    p.use_tls = 1;
    p.verify = 1;
    p.ca = ca;
    auto t0 = clk::now();
    if (tp_tcp_create(&p) != 0 || !pump([] { return s_tls_state.load() != 0; }) || s_tls_state.load() != 1) {
      ++*failed;
    } else {
      out.push_back(ms_since(t0));
    }
    if (p.hnd) tphnd_destroy(p.hnd);
  }
  return out;
}

std::vector<double> nonces(const char *pubkey, int n, int *failed) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = clk::now();
    twauth_t *tw = twauth_new(32, 16, pubkey);
    int r = tw ? twauth_generate_nonce(tw, nullptr, 0) : -1;
    double ms = ms_since(t0);
    twauth_del(tw);
    if (r != 0) ++*failed;
    else out.push_back(ms);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  int count = 20;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--count") && i + 1 < argc) count = atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: %s [--count N]   (as root: scripts/in-netns.sh %s)\n", argv[0], argv[0]);
      return 2;
    }
  }
  if (count < 1) count = 1;
  const std::string pki = TOLVAN_QVTESTSRV_PKI;
  // Run on its own, without the tests' fixture: the PKI is made here.
  if (!tolvan::testbed::QvTestSrv::ensure_pki(pki)) {
    fprintf(stderr, "cannot make the test PKI in %s\n", pki.c_str());
    return 1;
  }
  const std::string ca = pki + "/ca.pem", pub = pki + "/sig_rsa.pub.pem";
  Server plain({}), tls({"--tls-cert", pki + "/sig.pem", "--tls-key", pki + "/sig.key", "--rsa-key",
                         pki + "/sig_rsa.pem"});
  if (plain.sig <= 0 || tls.sig <= 0 || plain.report <= 0) {
    fprintf(stderr, "qvtestsrv did not start (run in a namespace: scripts/in-netns.sh)\n");
    return 1;
  }

  tp_set_logger(LOGLEV_OFF, 0, 0, nullptr);
  tp_init_params_t ip{"signalling-bench", "127.0.0.1", 3478, nullptr};
  if (tp_init(&ip) != 0) return 1;
  ct_update_curtime();
  s_fake_ms = g_cur_rel_time_ms.load();
  ct_set_clock_source(fake_mono, nullptr);
  ct_update_curtime();
  g_local_peerid = strdup("bench-local");
  g_cur_netype = 1;

  int failed = 0;
  printf("signalling: refresh to registered (reconnect delay excluded), %d each\n", count);
  row("plain TCP", registrations(plain.sig, nullptr, nullptr, count, &failed));
  row("TLS", registrations(tls.sig, ca.c_str(), nullptr, count, &failed));
  row("TLS with the nonce proof", registrations(tls.sig, ca.c_str(), pub.c_str(), count, &failed));
  printf("references in the same run\n");
  row("runtime base: bare TLS handshake", bare_tls(tls.sig, ca.c_str(), count, &failed));
  row("twauth_new + twauth_generate_nonce", nonces(pub.c_str(), count, &failed));

  // Reports: 50 per batch, each batch over a new connection that closes at
  // the answer; beside the builders alone.
  set("_qvs_key_host_RPT", "127.0.0.1");
  set_int("_qvs_key_port_RPT", plain.report);
  qvp_report_start();
  const uint32_t traffic[4][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  const int batches = std::max(2, count);
  double queue_ms = 0, total_ms = 0;
  for (int b = 0; b < batches; ++b) {
    auto t0 = clk::now();
    for (int i = 0; i < RPT_QUEUE_MAX; ++i)
      if (qvp_report_send_tunnel_traffic("bench-remote", traffic) != 0) ++failed;
    queue_ms += ms_since(t0);
    s_fake_ms += 2;  // the full queue's flush is due in the next pass
    ct_update_curtime();
    if (!pump([] { return p_rpt_conn != nullptr; }) || !pump([] { return p_rpt_conn == nullptr; })) ++failed;
    total_ms += ms_since(t0);
  }
  qvp_report_stop();
  const double items = (double)batches * RPT_QUEUE_MAX;
  printf("reports: %d batches of %d\n", batches, RPT_QUEUE_MAX);
  printf("  %-44s %10.0f items/s\n", "built, queued, sent (a connection per batch)", items / (total_ms / 1000.0));
  printf("  %-44s %10.0f items/s\n", "reference: built and queued only", items / (queue_ms / 1000.0));

  ct_set_clock_source(nullptr, nullptr);
  printf("failed: %d\n", failed);
  return failed == 0 ? 0 : 1;
}
