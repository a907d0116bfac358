// Throughput of buffered TCP handles: 64 MiB from a client handle to an
// accepted handle on loopback, the same through TLS to the in-process test
// server, and, as the reference of the same run, blocking send/recv over a
// loopback TCP socket pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/tls_server.h"
#include "tp_adns.h"
#include "tp_tcp.h"
#include "tphnd.h"

namespace {

constexpr uint64_t k_total = 64ull << 20;
constexpr int k_chunk = 64 * 1024;
// Tested before each write, so one more chunk may go in at exactly 1 MiB: the buffer can reach
// 1048576 + 65536 = 1114112 bytes.
constexpr int32_t k_backlog = 1 << 20;  // unsent bytes kept in the output buffer

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// One per side, passed as user_data. The callbacks write it and the loops around tp_update poll
// it.
struct counters {
  uint64_t received = 0;
  int connected = 0;
  int errors = 0;
  tphnd_t *accepted = nullptr;
};

void conn_cb(tphnd_t *h, int ev, int, void *ud) {
  auto *c = static_cast<counters *>(ud);
  if (ev == TPHND_EVT_CONNECTED) {
    ++c->connected;
    if (h->priv == nullptr) c->accepted = h;  // an accepted connection
  } else {
    // Every event other than connected counts as an error, which ends the waiting and pumping
    // loops.
    ++c->errors;
  }
}

// Takes the bytes from the handle's input buffer, not from the arguments: peek at the length,
// count it, drop it. Nothing is copied out, so the figure leaves out a consumer's own work.
void recv_cb(tphnd_t *h, const void *, int, void *ud) {
  auto *c = static_cast<counters *>(ud);
  uint8_t *p = nullptr;
  int32_t len = 0;
  if (tphnd_buff_peek_length(h, &p, &len) != 0) return;
  c->received += (uint64_t)len;
  tphnd_buff_drop_length(h, len);
}

// Keeps the client's output buffer fed until `done` says the far end has
// everything. Returns the seconds it took, or -1 on a failure.
template <typename Done>
double pump_through(tphnd_t *client, counters &cc, Done done) {
  std::vector<uint8_t> chunk(k_chunk, 0xa5);
  uint64_t queued = 0;
  auto t0 = clock_type::now();
  while (!done()) {
    while (queued < k_total) {
      // A handle without an output buffer counts as having nothing unsent.
      int32_t unsent = 0;
      if (client->p_outbuf) unsent = client->p_outbuf->len;
      if (unsent > k_backlog) break;
      // 64 MiB is exactly 1024 chunks of 64 KiB; the minimum keeps the total exact should either
      // constant change.
      int n = (int)std::min<uint64_t>(k_chunk, k_total - queued);
      // A partial send is treated as a failure, because queued assumes the whole chunk was taken.
      if (tphnd_send_msg(client, chunk.data(), n) != n) return -1;
      queued += (uint64_t)n;
    }
    // Queued data moves only when the loop turns, so filling stops at the backlog and each pass
    // gives the handles a chance to drain it.
    tp_update(0);
    if (cc.errors) return -1;
  }
  return seconds_since(t0);
}

tp_tcp_params_t params(counters *c) {
  tp_tcp_params_t t{};
  t.conn_cb = conn_cb;
  t.recv_cb = recv_cb;
  t.user_data = c;
  return t;
}

// Both ends run on this one thread and share its tp_update passes, so the time includes the
// sending and the receiving work.
double bench_handles() {
  counters server, client;
  tp_tcp_params_t l = params(&server);
  l.bind_host = "127.0.0.1";
  if (tp_tcp_start_server(&l) != 0) return -1;
  tp_tcp_params_t t = params(&client);
  t.remote_host = "127.0.0.1";
  // No port was asked for; the listener's parameters hold the bound one after the start.
  t.remote_port = l.bind_port;
  if (tp_tcp_create(&t) != 0) return -1;
  while (client.connected == 0 && client.errors == 0) tp_update(0);
  // Ends on bytes received, not bytes queued, so data still in buffers is not counted as
  // delivered.
  double s = pump_through(t.hnd, client, [&] { return server.received >= k_total; });
  tphnd_destroy(t.hnd);
  if (server.accepted) tphnd_destroy(server.accepted);
  tphnd_destroy(l.hnd);
  return s;
}

double bench_tls() {
  tls_test::options o = tls_test::tls_test_options();
  o.mode = tls_test::behaviour::sink;
  tls_test::server srv(o);
  uint32_t lo = inet_addr("127.0.0.1");
  // Puts the name in the resolver's cache, so the client can connect by a host name without a DNS
  // query.
  adc_push_cache("tls.test", &lo, 1, 3600);
  std::string ca = tls_test::fixture("ca.pem");
  counters client;
  tp_tcp_params_t t = params(&client);
  t.remote_host = "tls.test";
  t.remote_port = srv.port();
  t.use_tls = 1;
  // Verification stays on against the test CA, so the handshake does its normal certificate work.
  // The handshake itself ends before the timing starts.
  t.verify = 1;
  t.ca = ca.c_str();
  if (tp_tcp_create(&t) != 0) return -1;
  while (client.connected == 0 && client.errors == 0) tp_update(0);
  double s = pump_through(t.hnd, client, [&] { return srv.bytes_read() >= k_total; });
  tphnd_destroy(t.hnd);
  return s;
}

// Blocking send/recv between two connected loopback TCP sockets.
double bench_reference() {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose; getsockname writes the chosen port back into the address that
  // connect uses below.
  if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return -1;
  int wfd = socket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog completes the connection, so one thread can connect first and accept
  // afterwards.
  if (connect(wfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  int rfd = accept(lfd, nullptr, nullptr);
  close(lfd);
  auto t0 = clock_type::now();
  // Reading needs its own thread: with blocking sockets, a sender that also had to read would
  // stall once the socket buffers filled.
  std::thread reader([rfd] {
    std::vector<uint8_t> buf(k_chunk);
    uint64_t got = 0;
    while (got < k_total) {
      ssize_t n = recv(rfd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += (uint64_t)n;
    }
  });
  std::vector<uint8_t> chunk(k_chunk, 0xa5);
  for (uint64_t sent = 0; sent < k_total;) {
    ssize_t n = send(wfd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += (uint64_t)n;
  }
  // Joined before the clock is read, so the time runs until the reader has finished and not just
  // until the last send.
  reader.join();
  double s = seconds_since(t0);
  close(wfd);
  close(rfd);
  return s;
}

// A time of zero or less, such as the -1 of a failed run, prints as failed. The ratio is of
// speeds: 0.5 s against a reference of 0.25 s gives 128 against 256 MiB/s, so 0.50.
void line(const char *what, double s, double ref) {
  double mib = (double)(k_total >> 20);
  if (s <= 0) {
    printf("%-40s failed\n", what);
    return;
  }
  printf("%-40s %8.3f s  %9.1f MiB/s   reference %9.1f MiB/s   ratio %5.2f\n", what, s, mib / s, mib / ref,
         ref / s);
}

}  // namespace

int main() {
  tp_init_params_t p{};
  p.local_name = "tcp_bench";
  if (tp_init(&p) != 0) return 1;
  if (getenv("TPLIB_BENCH_LOG")) tp_set_logger(atoi(getenv("TPLIB_BENCH_LOG")), 0, 1, nullptr);
  // Measured first because both rows below are printed against it.
  double ref = bench_reference();
  printf("64 MiB each; reference: blocking send/recv over a loopback TCP socket pair (%.3f s)\n", ref);
  line("buffered TCP handle pair", bench_handles(), ref);
  line("buffered TLS client -> test server", bench_tls(), ref);
  return 0;
}
