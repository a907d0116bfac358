// TURN handle throughput and bind time, in namespaces the benchmark makes
// for itself (the NAT lab; root): turn_relay on pub between two open hosts.
// Beside each throughput figure: a direct TCP connection between the same
// two hosts in the same run. TLS uses the test PKI (testbed/qvtestsrv/pki.sh).
//
//   turn_bench [--smoke] [--relay TURN_RELAY] [--pki DIR]
// (by default the build's turn_relay and test PKI; the PKI is made with
// pki.sh when missing, so the benchmark runs without the tests' fixture)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "natlab.h"
#include "testbed_qvtestsrv.h"
#include "tp_settings.h"
#include "tp_turn.h"
#include "tphnd.h"

namespace {

constexpr size_t k_write = 16384;
constexpr uint16_t k_direct_port = 40100;

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// The receiving side's figure: "ms=<first byte to last>".
std::string figure(double first, double last) { return "ms=" + std::to_string(last - first); }

double ms_of(const std::string &out) {
  size_t at = out.find("ms=");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + 3);
}

// ---- direct TCP ----

int direct_receiver(int out, size_t total) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(k_direct_port);
  if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0) return 2;
  natlab::say(out, "listening");
  int c = accept(ls, nullptr, nullptr);
  if (c < 0) return 3;
  std::vector<char> buf(65536);
  size_t got = 0;
  double first = 0;
  while (got < total) {
    ssize_t n = recv(c, buf.data(), buf.size(), 0);
    if (n <= 0) return 4;
    if (!got) first = now_ms();
    got += static_cast<size_t>(n);
  }
  natlab::say(out, figure(first, now_ms()));
  return 0;
}

int direct_sender(const std::string &ip, size_t total) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(k_direct_port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  for (int i = 0; i < 100 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0; ++i) {
    close(fd);
    usleep(20000);
    fd = socket(AF_INET, SOCK_STREAM, 0);
  }
  std::vector<char> data(k_write, 'x');
  for (size_t sent = 0; sent < total;) {
    ssize_t n = send(fd, data.data(), std::min(k_write, total - sent), MSG_NOSIGNAL);
    if (n <= 0) return 2;
    sent += static_cast<size_t>(n);
  }
  usleep(200000);
  close(fd);
  return 0;
}

// ---- through the relay ----

struct turn_side {
  int connected = 0, errors = 0;
  size_t got = 0;
  double first = 0, last = 0;
};

void on_conn(tphnd_t *h, int ev, int, void *u) {
  auto *s = static_cast<turn_side *>(u);
  if (ev == TPHND_EVT_CONNECTED) ++s->connected;
  if (ev == TPHND_EVT_ERROR) ++s->errors;
  if (ev == TPHND_EVT_READABLE) {
    static char buf[65536];
    int n;
    while ((n = tphnd_recv_msg(h, buf, sizeof buf)) > 0) {
      if (!s->got) s->first = now_ms();
      s->got += static_cast<size_t>(n);
      s->last = now_ms();
    }
  }
}
void on_recv(tphnd_t *, const void *, int, void *) {}

// One TURN peer. The caller says "bind=<ms from create to CONNECTED>" and
// sends total bytes in 16 KiB writes; the callee receives them and says the
// figure.
int turn_peer(int out, const std::string &relay, int port, bool tls, const std::string &ca, bool caller,
              uint64_t session, size_t total) {
  tp_init_params_t ip{};
  ip.local_name = caller ? "bench-caller" : "bench-callee";
  if (tp_init(&ip) != 0) return 2;
  if (tls) tp_settings_set("_qvs_key_certpath_SIP", ca.c_str());
  turn_side s;
  tp_turn_params_t p{};
  p.name = ip.local_name;
  p.caller = caller;
  p.turn_host = relay.c_str();
  p.port = port;
  p.sessionid = session;
  p.tls = tls;
  p.idle_ms = 30000;
  p.conn_cb = on_conn;
  p.recv_cb = on_recv;
  p.user_data = &s;
  double t0 = now_ms();
  if (tp_turn_create(&p) != 0) return 3;
  while (!s.connected && !s.errors && now_ms() - t0 < 10000) tp_update(0);
  if (!s.connected) return 4;
  double bound = now_ms() - t0;
  double end = now_ms() + 60000;
  if (caller) {
    natlab::say(out, "bind=" + std::to_string(bound));
    // The callee started first; give it time to bind, so that the relay
    // pairs before the stream comes (it holds only 4 MiB for a partner).
    double settle = now_ms() + 300;
    while (now_ms() < settle) tp_update(0);
    std::vector<char> data(k_write, 'y');
    size_t sent = 0;
    while (sent < total && !s.errors && now_ms() < end) {
      int n = tphnd_send_msg(p.hnd, data.data(), static_cast<int>(std::min(k_write, total - sent)));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      // Wait for room the way a writer following write readiness would (the
      // loop's own wait may last until its next timer).
      pollfd pf{p.hnd->fd, POLLOUT, 0};
      poll(&pf, 1, 50);
    }
    double linger = now_ms() + 1000;  // let the relay take the tail
    while (now_ms() < linger) tp_update(0);
  } else {
    while (s.got < total && !s.errors && now_ms() < end) tp_update(0);
    if (s.got >= total) natlab::say(out, figure(s.first, s.last));
  }
  tphnd_destroy(p.hnd);
  return 0;
}

double mbps(size_t bytes, double ms) { return ms > 0 ? bytes / 1048576.0 / (ms / 1000.0) : 0; }

}  // namespace

int main(int argc, char **argv) {
  bool smoke = false;
  std::string relay_bin = TOLVAN_TURN_RELAY, pki = TOLVAN_QVTESTSRV_PKI;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") smoke = true;
    else if (a == "--relay" && i + 1 < argc) relay_bin = argv[++i];
    else if (a == "--pki" && i + 1 < argc) pki = argv[++i];
    else {
      fprintf(stderr,
              "usage: turn_bench [--smoke] [--relay TURN_RELAY] [--pki DIR]\n"
              "  as root; the default PKI (%s) is made with testbed/qvtestsrv/pki.sh when missing\n",
              TOLVAN_QVTESTSRV_PKI);
      return 2;
    }
  }
  std::string why = natlab::skip_reason();
  if (!why.empty()) {
    printf("turn_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  // Run on its own, without the tests' fixture: the PKI is made here.
  if (pki == TOLVAN_QVTESTSRV_PKI && !tolvan::testbed::QvTestSrv::ensure_pki(pki)) {
    fprintf(stderr, "turn_bench: cannot make the test PKI in %s\n", pki.c_str());
    return 1;
  }
  const size_t total = smoke ? (4u << 20) : (64u << 20);
  try {
    natlab::lab l;
    std::string relay_ip = l.add_pub_addr(12);
    natlab::host a = l.add_host("a", "", false, natlab::profile::open);
    natlab::host b = l.add_host("b", "", false, natlab::profile::open);
    l.spawn("turn_relay", l.pub_ns(),
            {relay_bin, "--listen", relay_ip + ":3478", "--tls-listen", relay_ip + ":5349", "--tls-cert",
             pki + "/relay.pem", "--tls-key", pki + "/relay.key"},
            "turn_relay ready", 5000);
    printf("turn_bench: %zu MiB in %zu-byte writes, hosts %s -> %s, relay %s\n", total >> 20, k_write,
           a.ip4.c_str(), b.ip4.c_str(), relay_ip.c_str());

    natlab::child dr = l.start(b.ns, 60000, [&](int out) { return direct_receiver(out, total); });
    natlab::result ds = l.run(a.ns, 60000, [&](int) { return direct_sender(b.ip4, total); });
    natlab::result drr = dr.wait();
    double direct_ms = ms_of(drr.out);
    if (ds.status != 0 || direct_ms < 0) {
      fprintf(stderr, "turn_bench: direct TCP failed: %s %s\n", drr.out.c_str(), ds.out.c_str());
      return 1;
    }
    uint64_t session = 1000;
    for (bool tls : {false, true}) {
      int port = tls ? 5349 : 3478;
      ++session;
      natlab::child callee = l.start(b.ns, 90000, [&](int out) {
        return turn_peer(out, relay_ip, port, tls, pki + "/ca.pem", false, session, total);
      });
      natlab::result caller = l.run(a.ns, 90000, [&](int out) {
        return turn_peer(out, relay_ip, port, tls, pki + "/ca.pem", true, session, total);
      });
      natlab::result rc = callee.wait();
      double ms = ms_of(rc.out);
      size_t at = caller.out.find("bind=");
      if (ms < 0 || at == std::string::npos) {
        fprintf(stderr, "turn_bench: TURN %s failed: caller %s callee %s\n", tls ? "TLS" : "TCP",
                caller.out.c_str(), rc.out.c_str());
        return 1;
      }
      printf("%-28s %8.1f MB/s   direct TCP %8.1f MB/s   ratio %5.2f\n",
             tls ? "TURN over TLS, 16 KiB writes" : "TURN over TCP, 16 KiB writes", mbps(total, ms),
             mbps(total, direct_ms), direct_ms / ms);
      printf("%-28s %8.1f ms (tp_turn_create to CONNECTED)\n", tls ? "TURN over TLS, bind" : "TURN over TCP, bind",
             atof(caller.out.c_str() + at + 5));
    }
  } catch (const natlab::error &e) {
    fprintf(stderr, "turn_bench: lab: %s\n", e.what());
    return 1;
  }
  return 0;
}
