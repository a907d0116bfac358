// lan_bench: the load of the LAN tunnel benchmark (bench/lan/run.sh).
//
//   lan_bench serve --listen IP:PORT
//       Each connection opens with one byte: 'O' one-way (4 more bytes give
//       a duration in ms; the service sends its pattern for that long and
//       closes), 'E' echo, 'R' round trips (64-byte request, echoed).
//   lan_bench run --connect IP:PORT --mode oneway|echo|rtt|first [--conns K]
//                 [--seconds S]
//       Prints one JSON line: {"mode":..., "conns":K, "mbps":M} with the
//       verified payload goodput in MB/s, or for rtt {"p50_us":..,
//       "p99_us":..}. first: 100 connections one after another, each timed
//       from its connect to the first echoed answer, as p50 and p99.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

bool parse_addr(const std::string &text, sockaddr_in *sa) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons((uint16_t)atoi(text.c_str() + colon + 1));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa->sin_addr) == 1;
}

// Loops because a stream send may take only part of the buffer. False means the connection failed,
// possibly after some of the bytes had already gone out.
bool send_all(int fd, const void *p, size_t n) {
  auto *b = static_cast<const uint8_t *>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= (size_t)w;
  }
  return true;
}

// False also covers a peer that closes before all n bytes have arrived, so a short message never
// counts as a whole one.
bool recv_all(int fd, void *p, size_t n) {
  auto *b = static_cast<uint8_t *>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= (size_t)r;
  }
  return true;
}

// Runs on its own detached thread and owns fd, closing it on each path. Any mode byte other than
// 'O' gets the echo loop, so 'E' and 'R' are served alike.
void serve_conn(int fd) {
  char mode = 0;
  if (recv(fd, &mode, 1, 0) != 1) {
    close(fd);
    return;
  }
  std::vector<char> buf(65536);
  if (mode == 'O') {
    uint32_t ms = 0;
    // The duration travels as the raw bytes of a uint32_t, so both ends must have the same byte
    // order.
    if (recv_all(fd, &ms, sizeof ms)) {
      std::fill(buf.begin(), buf.end(), (char)0x5a);
      auto end = clk::now() + std::chrono::milliseconds(ms);
      // The deadline is looked at only between 64 KiB blocks. The close that follows is what tells
      // the client that the stream has ended.
      while (clk::now() < end)
        if (!send_all(fd, buf.data(), buf.size())) break;
    }
  } else {
    // When the client shuts down its sending side, recv returns 0 only after everything before it
    // has been read and echoed, so no tail is lost.
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || !send_all(fd, buf.data(), (size_t)n)) break;
    }
  }
  close(fd);
}

int serve(const std::string &at) {
  sockaddr_in sa;
  if (!parse_addr(at, &sa)) return 2;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets a restarted service bind its port while old connections still linger in TIME_WAIT.
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, (sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 64) != 0) return 3;
  printf("lan_bench: serving %s\n", at.c_str());
  // Into a pipe or file stdout is fully buffered, and the accept loop never ends, so without the
  // flush a waiting script would not see this line.
  fflush(stdout);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd >= 0) std::thread(serve_conn, fd).detach();
  }
}

// The mode byte is already sent when this returns, so the caller's next bytes are the duration or
// payload. The caller must close the descriptor; -1 means nothing is left open.
int dial(const sockaddr_in &sa, char mode) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Without this, Nagle's algorithm could hold back the small request after the mode byte until
  // that byte is acknowledged, and the wait would show up in the timings.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (const sockaddr *)&sa, sizeof sa) != 0 || !send_all(fd, &mode, 1)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Payload bytes that came back (echo) or were counted by the server (one-way).
uint64_t one_conn(const sockaddr_in &sa, char mode, double seconds) {
  int fd = dial(sa, mode);
  if (fd < 0) return 0;
  // Same byte as the service's pattern. As all payload bytes are equal, the check works wherever
  // recv happens to split the stream.
  std::vector<uint8_t> buf(65536, 0x5a);
  auto end = clk::now() + std::chrono::duration<double>(seconds);
  uint64_t result = 0;
  if (mode == 'O') {
    // The service sends for the time asked (half-close is not carried
    // through a tunnel, so the direction is the service's).
    uint32_t ms = (uint32_t)(seconds * 1000);
    // 2.5 seconds goes out as 2500. The loop below has no deadline of its own and runs until the
    // service closes.
    send_all(fd, &ms, sizeof ms);
    std::vector<uint8_t> in(65536);
    bool bad = false;
    for (;;) {
      ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) bad = bad || in[(size_t)i] != 0x5a;
      result += (uint64_t)n;
    }
    if (bad) result = 0;
  } else {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    // Sending needs its own thread: if one thread sent everything before reading, the echoed data
    // would fill the socket buffers and both ends would block in send.
    std::thread w([&] {
      while (!stop && clk::now() < end) {
        if (!send_all(fd, buf.data(), buf.size())) break;
        sent += buf.size();
      }
      // Makes the service's recv return 0 and close, which in turn ends the reader below. Without
      // it the reader would wait forever once the echo has drained.
      shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> in(65536);
    for (;;) {
      ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (in[(size_t)i] != 0x5a) stop = true;
      // Only returned bytes count, so each echoed byte is counted once, not once per direction.
      result += (uint64_t)n;
    }
    // The writer uses fd and this function's locals by reference, so it must finish before the
    // close and the return.
    w.join();
    if (stop) result = 0;  // a corrupted echo counts nothing
  }
  close(fd);
  return result;
}

// Returns 0 after printing a result, 1 when nothing could be measured and 2 for a bad address.
int run(const std::string &to, const std::string &mode, int conns, double seconds) {
  sockaddr_in sa;
  if (!parse_addr(to, &sa)) return 2;
  if (mode == "rtt") {
    int fd = dial(sa, 'R');
    if (fd < 0) return 1;
    uint8_t req[64] = {1};
    std::vector<double> us;
    auto end = clk::now() + std::chrono::duration<double>(seconds);
    // The sample cap can end a run on a fast link before the time is up.
    while (clk::now() < end && us.size() < 20000) {
      auto t0 = clk::now();
      if (!send_all(fd, req, sizeof req) || !recv_all(fd, req, sizeof req)) break;
      us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    }
    close(fd);
    if (us.empty()) return 1;
    std::sort(us.begin(), us.end());
    // Percentiles are picked by index from the sorted samples: with 200 of them, p50 is entry 100
    // and p99 entry 198.
    printf("{\"mode\":\"rtt\",\"n\":%zu,\"p50_us\":%.0f,\"p99_us\":%.0f}\n", us.size(), us[us.size() / 2],
           us[us.size() * 99 / 100]);
    return 0;
  }
  if (mode == "first") {
    std::vector<double> us;
    for (int i = 0; i < 100; ++i) {
      uint8_t req[64] = {1};
      // The clock starts before dial, so connection setup and the mode byte are part of the
      // sample. A failed attempt adds no sample and shows as a smaller n.
      auto t0 = clk::now();
      int fd = dial(sa, 'R');
      if (fd < 0) continue;
      if (send_all(fd, req, sizeof req) && recv_all(fd, req, sizeof req))
        us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
      close(fd);
    }
    if (us.empty()) return 1;
    std::sort(us.begin(), us.end());
    // With all 100 samples present, p99 is entry 99, the slowest one.
    printf("{\"mode\":\"first\",\"n\":%zu,\"p50_us\":%.0f,\"p99_us\":%.0f}\n", us.size(), us[us.size() / 2],
           us[us.size() * 99 / 100]);
    return 0;
  }
  char m = mode == "oneway" ? 'O' : 'E';
  // Sized before the threads start, so each writes its own slot without a lock; the slots are read
  // only after the joins.
  std::vector<uint64_t> got((size_t)conns);
  std::vector<std::thread> th;
  auto t0 = clk::now();
  for (int i = 0; i < conns; ++i) th.emplace_back([&, i] { got[(size_t)i] = one_conn(sa, m, seconds); });
  for (auto &t : th) t.join();
  // Measured time, not the time asked for, as it also includes connecting and draining.
  // 1,250,000,000 bytes in 5 seconds prints 250.0.
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  uint64_t total = 0;
  for (uint64_t g : got) total += g;
  printf("{\"mode\":\"%s\",\"conns\":%d,\"mbps\":%.1f}\n", mode.c_str(), conns, (double)total / secs / 1e6);
  return total > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 2;
  std::string cmd = argv[1], at, mode = "echo";
  int conns = 1;
  double seconds = 5;
  // Options come in name and value pairs; a last name without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen" || a == "--connect") at = argv[i + 1];
    else if (a == "--mode") mode = argv[i + 1];
    else if (a == "--conns") conns = atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = atof(argv[i + 1]);
  }
  if (cmd == "serve" && !at.empty()) return serve(at);
  if (cmd == "run" && !at.empty() && conns > 0) return run(at, mode, conns, seconds);
  fprintf(stderr, "usage: lan_bench serve --listen IP:PORT | run --connect IP:PORT --mode oneway|echo|rtt|first "
                  "[--conns K] [--seconds S]\n");
  return 2;
}
