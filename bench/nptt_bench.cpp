// NPTT handle figures, in a network namespace the benchmark makes for itself
// (root): natprobe_server on three public-looking addresses, two handles
// punching to each other from 198.51.100.2, and outgoing RSTs of the punching
// ports dropped as a router that drops unsolicited SYNs would. Beside each
// figure, a reference measured in the same run:
//   - MB/s of 16 KiB writes through the connected pair, beside plain TCP
//     sockets between the same addresses;
//   - the probe time, beside three raw connects to the same listeners;
//   - the time from adding the peer's candidates to CONNECTED, beside one raw
//     connect.
//
//   nptt_bench [--smoke]
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "nat_internal.h"
#include "nptt_candidates.h"
#include "tp_nptt.h"
#include "tphnd.h"

namespace {

using clk = std::chrono::steady_clock;
double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

constexpr int kChunk = 16384;
const char *kLocal = "198.51.100.2";
const char *kServers[3][2] = {{"203.0.113.10", "3478"}, {"203.0.113.11", "3479"}, {"203.0.113.12", "3479"}};

int local_ip(char *out, int size) { return snprintf(out, (size_t)size, "%s", kLocal) > 0 ? 0 : -1; }
int no_ip6(char *, int) { return -1; }

struct peer {
  tphnd_t *h = nullptr;
  int punched = 0, connected = 0, errors = 0;
  std::vector<session_addr_t> cands;
  int version = 0;
};
void on_punch(tphnd_t *, natport_info_t *info, int, int version, void *ud) {
  auto *p = static_cast<peer *>(ud);
  p->punched = 1;
  p->version = version;
  p->cands = nat_test::nptt_candidates(info);
}
void on_conn(tphnd_t *, int ev, int, void *ud) {
  auto *p = static_cast<peer *>(ud);
  if (ev == TPHND_EVT_CONNECTED) p->connected = 1;
  if (ev == TPHND_EVT_ERROR) p->errors++;
}
void on_recv(tphnd_t *, const void *, int, void *) {}

bool create(peer *p, const char *name, int role) {
  tp_nptt_params_t prm{};
  prm.local_name = role ? "benchB" : "benchA";
  prm.name = name;
  prm.role = role;
  prm.conn_cb = on_conn;
  prm.recv_cb = on_recv;
  prm.punch_cb = on_punch;
  prm.user_data = p;
  if (tp_nptt_create(&prm) != 0) return false;
  p->h = prm.hnd;
  static const char key[] = "bench key";
  return tp_nptt_set_punch_key(p->h, key, (int)sizeof key - 1) == 0;
}

template <typename P>
bool pump(P pred, int ms) {
  auto end = clk::now() + std::chrono::milliseconds(ms);
  while (!pred() && clk::now() < end) tp_update(0);
  return pred();
}

// Blocking connect from the local address to ip:port; the descriptor or -1.
int raw_connect(const char *ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in l{}, r{};
  l.sin_family = r.sin_family = AF_INET;
  inet_pton(AF_INET, kLocal, &l.sin_addr);
  inet_pton(AF_INET, ip, &r.sin_addr);
  r.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&l), sizeof l) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&r), sizeof r) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// MB/s of 16 KiB writes: send_fn(buf, n) and recv_fn(buf, n) move bytes
// without blocking (<= 0: nothing now), poll turns the loop.
template <typename S, typename R, typename L>
double rate(long total, S send_fn, R recv_fn, L poll) {
  std::vector<char> out(kChunk, 'n'), in(kChunk);
  long sent = 0, got = 0;
  auto t0 = clk::now();
  auto end = t0 + std::chrono::seconds(60);
  while (got < total && clk::now() < end) {
    while (sent < total) {
      int n = send_fn(out.data(), (int)std::min<long>(kChunk, total - sent));
      if (n <= 0) break;
      sent += n;
    }
    poll();
    for (;;) {
      int n = recv_fn(in.data(), kChunk);
      if (n <= 0) break;
      got += n;
    }
  }
  return (double)got / 1e6 / (ms_since(t0) / 1000.0);
}

pid_t start_server() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<std::string> args = {TOLVAN_NATPROBE};
    for (auto &sv : kServers) {
      args.push_back("--listen");
      args.push_back(std::string(sv[0]) + ":" + sv[1]);
    }
    std::vector<char *> av;
    for (auto &a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[256];
  ssize_t r = read(fds[0], buf, sizeof buf);  // "natprobe_server ready ..."
  close(fds[0]);
  return r > 0 ? pid : -1;
}

}  // namespace

int main(int argc, char **argv) {
  const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
  if (getuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    printf("nptt_bench: needs root for its own network namespace; skipped\n");
    return smoke ? 0 : 1;
  }
  std::string setup = "ip link set lo up";
  for (const char *a : {kLocal, kServers[0][0], kServers[1][0], kServers[2][0]})
    setup += std::string(" && ip addr add ") + a + "/32 dev lo";
  // The punching ports (10000..42767) never answer with RST: a router that
  // drops unsolicited SYNs.
  setup += " && nft add table inet nb && nft 'add chain inet nb out { type filter hook output priority 0; }'"
           " && nft 'add rule inet nb out oifname lo tcp sport 10000-42767 tcp flags & (rst | ack) == (rst | ack)"
           " drop'";
  if (system(setup.c_str()) != 0) {
    printf("nptt_bench: namespace set-up failed\n");
    return 1;
  }
  pid_t srv = start_server();
  if (srv < 0) {
    printf("nptt_bench: natprobe_server did not start\n");
    return 1;
  }
  natport_set_local_ip(local_ip);
  natport_set_local_ip6(no_ip6);
  tp_init_params_t ip{};
  ip.local_name = "nptt_bench";
  ip.stun_server_host = kServers[0][0];
  ip.stun_server_port = 3478;
  if (tp_init(&ip) != 0) return 1;
  tp_update(0);
  int status = 0;

  // Probe time, beside three raw connects to the same listeners.
  const int probes = smoke ? 2 : 20;
  double probe_ms = 0, raw_ms = 0;
  for (int i = 0; i < probes; i++) {
    if (natport_global()) natport_global()->last_ip[0] = 0;  // no shortcut: ask the server
    peer p;
    auto t0 = clk::now();
    if (!create(&p, "probe", 1) || !pump([&] { return p.punched != 0; }, 5000)) {
      printf("nptt_bench: probe %d failed\n", i);
      status = 1;
    }
    probe_ms += ms_since(t0);
    tphnd_destroy(p.h);
    t0 = clk::now();
    for (auto &sv : kServers) {
      int fd = raw_connect(sv[0], (uint16_t)atoi(sv[1]));
      if (fd >= 0) close(fd);
    }
    raw_ms += ms_since(t0);
  }
  printf("%-40s %10.2f ms    %-30s %10.2f ms\n", "probe (3 steps)", probe_ms / probes,
         "three raw connects", raw_ms / probes);

  // Two handles to each other, in a tunnel's call order.
  if (natport_global()) natport_global()->last_ip[0] = 0;
  peer a, b;
  if (!create(&a, "benchB", 0) || !pump([&] { return a.punched != 0; }, 5000) || !create(&b, "benchA", 1) ||
      tp_nptt_add_remote_addr(b.h, a.cands.data(), (int)a.cands.size(), a.version) != 0 ||
      !pump([&] { return b.punched != 0; }, 5000)) {
    printf("nptt_bench: the handles did not start\n");
    return 1;
  }
  auto t0 = clk::now();
  tp_nptt_add_remote_addr(a.h, b.cands.data(), (int)b.cands.size(), b.version);
  if (!pump([&] { return a.connected && b.connected; }, 15000)) {
    printf("nptt_bench: no pair was selected\n");
    return 1;
  }
  double conn_ms = ms_since(t0);
  t0 = clk::now();
  int raw = raw_connect(kServers[0][0], 3478);
  double raw_conn_ms = ms_since(t0);
  if (raw >= 0) close(raw);
  printf("%-40s %10.2f ms    %-30s %10.2f ms\n", "candidates added to CONNECTED", conn_ms, "one raw connect",
         raw_conn_ms);

  const long total = smoke ? (8L << 20) : (512L << 20);
  double nptt = rate(
      total, [&](const char *d, int n) { return tphnd_send_msg(a.h, d, n); },
      [&](char *d, int n) { return tphnd_recv_msg(b.h, d, n); }, [] { tp_update(0); });

  // Plain TCP sockets between the same addresses.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  inet_pton(AF_INET, kLocal, &la.sin_addr);
  socklen_t ll = sizeof la;
  bind(lfd, reinterpret_cast<sockaddr *>(&la), sizeof la);
  listen(lfd, 1);
  getsockname(lfd, reinterpret_cast<sockaddr *>(&la), &ll);
  int cfd = raw_connect(kLocal, ntohs(la.sin_port));
  int sfd = accept(lfd, nullptr, nullptr);
  fcntl(cfd, F_SETFL, O_NONBLOCK);
  fcntl(sfd, F_SETFL, O_NONBLOCK);
  double plain = rate(
      total, [&](const char *d, int n) { return (int)send(cfd, d, (size_t)n, MSG_NOSIGNAL); },
      [&](char *d, int n) { return (int)recv(sfd, d, (size_t)n, 0); }, [] {});
  close(cfd);
  close(sfd);
  close(lfd);
  printf("%-40s %10.1f MB/s  %-30s %10.1f MB/s\n", "16 KiB writes through the NPTT pair", nptt,
         "plain TCP, same addresses", plain);

  tphnd_destroy(a.h);
  tphnd_destroy(b.h);
  tp_uninit();
  kill(srv, SIGTERM);
  waitpid(srv, nullptr, 0);
  return status;
}
