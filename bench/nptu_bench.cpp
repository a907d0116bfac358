// NPTU handle throughput and connection time, in a network namespace the
// benchmark makes for itself (root), two handles on 10.200.0.1. Beside each
// figure: plain UDP sockets doing the same sendto/recvfrom in the same run.
//
//   nptu_bench [--smoke]
#include <arpa/inet.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "sock.h"
#include "tp_nptu.h"

namespace {

using clk = std::chrono::steady_clock;
// Payload bytes of each datagram, the same on both paths, so that the two rates compare like with
// like.
constexpr int kSize = 1200;
// Datagrams sent before the sender stops to let the receiver catch up. It bounds what is in
// flight: 32 of 1200 bytes are 38400 bytes.
constexpr int kBatch = 32;

double secs(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct side {
  tphnd_t *h = nullptr;
  std::string sdp;
  // 0 while waiting, 1 once connected, -1 when the event came with another state; either non-zero
  // value ends the wait in main.
  int connected = 0;
  long got = 0;
};

// Copies the text into the side, so nothing here depends on the library's pointer after the
// callback; null becomes an empty string.
void on_gather(tphnd_t *, const char *text, void *u) { static_cast<side *>(u)->sdp = text ? text : ""; }
void on_recv(tphnd_t *, const void *, int, void *) {}
void on_conn(tphnd_t *h, int ev, int state, void *u) {
  auto *s = static_cast<side *>(u);
  if (ev == TPHND_EVT_CONNECTED) s->connected = state == TPHND_STATE_CONNECTED ? 1 : -1;
  if (ev == TPHND_EVT_READABLE) {
    // Reads until nothing more comes, since one event may stand for several datagrams. The count
    // is what nptu_rate waits on.
    char buf[2048];
    while (tphnd_recv_msg(h, buf, sizeof(buf)) > 0) ++s->got;
  }
}

// The side's address becomes the callbacks' user data, so the side must stay in place as long as
// its handle. main uses the gathered text right after this returns, without turning the loop in
// between.
bool make(side *s, const char *name, int controlling) {
  tp_nptu_params_t p{};
  p.name = name;
  p.local_ip = "10.200.0.1";
  p.timeout_ms = 60000;
  p.controlling = controlling;
  p.conn_cb = on_conn;
  p.recv_cb = on_recv;
  p.gather_cb = on_gather;
  p.user_data = s;
  if (tp_nptu_create(&p) != 0 || !p.hnd) return false;
  s->h = p.hnd;
  return true;
}

// Datagrams per second through the handles, batches of kBatch awaited.
double nptu_rate(side &a, side &b, long n) {
  char buf[kSize];
  memset(buf, 0x5A, sizeof(buf));
  // The counter runs on for the life of the side, so the rate is taken from the difference.
  const long start = b.got;
  auto t0 = clk::now();
  long sent = 0;
  while (sent < n) {
    for (int i = 0; i < kBatch && sent < n; ++i)
      if (tphnd_send_msg(a.h, buf, kSize) == kSize) ++sent;
    // The wait is capped at 200 ms, so a lost datagram cannot hold the loop for good.
    auto until = clk::now() + std::chrono::milliseconds(200);
    while (b.got - start < sent && clk::now() < until) tp_update(0);
  }
  // Counts what arrived, not what was sent, so losses lower the figure.
  return (double)(b.got - start) / secs(t0, clk::now());
}

double plain_rate(long n) {
  int tx = -1, rx = -1;
  sock_udp_create("10.200.0.1", 0, &tx);
  sock_udp_create("10.200.0.1", 0, &rx);
  ipaddr_t to;
  // The receiver was bound to port 0, so the port the system chose has to be read back before
  // anything can be sent to it.
  sock_sockname(rx, &to);
  char buf[2048];
  memset(buf, 0x5A, sizeof(buf));
  long got = 0;
  auto t0 = clk::now();
  long sent = 0;
  while (sent < n) {
    for (int i = 0; i < kBatch && sent < n; ++i) {
      int s = 0, err = 0;
      if (sock_sendto2(tx, buf, kSize, &to, &s, &err) == 0) ++sent;
    }
    // Takes what is already queued and goes on at the first failed read, without a timed wait as
    // in nptu_rate.
    int len = 0, err = 0;
    while (got < sent && sock_recvfrom2(rx, buf, sizeof(buf), nullptr, &len, &err) == 0) ++got;
  }
  double r = (double)got / secs(t0, clk::now());
  sock_close_fd(tx);
  sock_close_fd(rx);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
  if (getuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "nptu_bench needs root for its own network namespace\n");
    return smoke ? 0 : 1;
  }
  if (system("ip link set lo up && ip addr add 10.200.0.1/32 dev lo") != 0) return 1;
  tp_init_params_t ip{};
  ip.local_name = "nptu_bench";
  if (tp_init(&ip) != 0) return 1;
  tp_update(0);
  side a, b;
  if (!make(&a, "bench_a", 1) || !make(&b, "bench_b", 0)) return 1;
  auto t0 = clk::now();
  tp_nptu_add_remote_sdp(b.h, a.sdp.c_str());
  tp_nptu_add_remote_sdp(a.h, b.sdp.c_str());
  while ((!a.connected || !b.connected) && secs(t0, clk::now()) < 10) tp_update(0);
  const double connect_ms = secs(t0, clk::now()) * 1000;
  // The loop also ends on -1 or after 10 s, so only 1 on both sides counts as success.
  if (a.connected != 1 || b.connected != 1) {
    fprintf(stderr, "handles did not connect\n");
    return 1;
  }
  const long n = smoke ? 2000 : 200000;
  const double plain = plain_rate(n);
  const double nptu = nptu_rate(a, b, n);
  printf("connect (text exchange to CONNECTED): %.1f ms\n", connect_ms);
  printf("%-34s %12.0f dgram/s %9.1f MB/s\n", "NPTU tphnd_send_msg/recv_msg", nptu, nptu * kSize / 1e6);
  printf("%-34s %12.0f dgram/s %9.1f MB/s\n", "reference: plain sendto/recvfrom", plain, plain * kSize / 1e6);
  tphnd_destroy(a.h);
  tphnd_destroy(b.h);
  return 0;
}
