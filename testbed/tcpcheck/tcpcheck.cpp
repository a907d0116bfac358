// tcpcheck: an echo service and a client that verifies every byte it gets
// back, for tests of TCP carried through tunnels.
//
//   tcpcheck serve --listen IP:PORT [--rcvbuf BYTES] [--stall-ms MS]
//       Echoes every connection. One that opens with the byte 'S' is echoed
//       only after MS ms (default 4000); one that opens with 'C' is closed
//       after 16 bytes. Prints "tcpcheck: serving IP:PORT" when ready.
//   tcpcheck run --connect IP:PORT --bytes N [--conns K] [--seed S]
//                [--mode echo|stall|close] [--marker]
//       K connections at once (sizes from --bytes, or a comma list giving
//       one size per connection). Each writes a seeded stream while reading
//       the echo, closes after the whole echo arrived, and prints one JSON
//       line: {"conn":i,"bytes":N,"verified":true,"bad_offset":-1,
//       "seconds":S,"mbps":M}. close mode expects EOF before the echo ends.
//       --marker makes the stream the 64-byte text "TOLVAN-MARKER-..."
//       repeated. Exit 0 when every connection verified.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kMarker[] = "TOLVAN-MARKER-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM\n";  // 64 bytes
// 64 characters and the closing NUL; stream_byte() relies on the 64 when it wraps the offset.
static_assert(sizeof(kMarker) == 65, "marker is 64 bytes");

bool parse_addr(const std::string &text, sockaddr_in *sa) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons((uint16_t)atoi(text.c_str() + colon + 1));
  // inet_pton takes dotted IPv4 only, so a host name or an empty address fails.
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa->sin_addr) == 1;
}

// The byte at offset i of stream (seed, conn).
inline uint8_t stream_byte(uint64_t seed, int conn, uint64_t i, bool marker, uint8_t first) {
  // A nonzero first replaces byte 0 with the letter that picks the server's behaviour. Writer and
  // reader both come through here, so the letter verifies like any other byte.
  if (i == 0 && first) return first;
  if (marker) return (uint8_t)kMarker[i % 64];
  // Each 8 bytes share one mixed word: offset 19 uses word 2 and its byte 3, a shift of 24. The
  // value depends on the arguments alone, so the reader can check any offset without keeping what
  // was sent.
  uint64_t x = (i / 8) * 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull) ^ ((uint64_t)conn << 32);
  x ^= x >> 31;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 29;
  return (uint8_t)(x >> ((i % 8) * 8));
}

void echo_conn(int fd, int stall_ms) {
  char buf[65536];
  bool first = true;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (first) {
      first = false;
      // Nothing is read during the sleep, so the client's data fills the receive buffer and TCP
      // flow control then holds the sender back.
      if (buf[0] == 'S') std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
      // The first recv may bring fewer than 16 bytes; then only those are echoed before the close.
      if (buf[0] == 'C') {
        // Close after 16 bytes.
        send(fd, buf, n < 16 ? (size_t)n : 16, MSG_NOSIGNAL);
        break;
      }
    }
    ssize_t off = 0;
    // send may take only part of the data. While it blocks, this thread does not read either, so a
    // client has to read as it writes.
    while (off < n) {
      ssize_t w = send(fd, buf + off, (size_t)(n - off), MSG_NOSIGNAL);
      if (w <= 0) {
        close(fd);
        return;
      }
      off += w;
    }
    total += (uint64_t)n;
  }
  close(fd);
}

int serve(const std::string &listen_at, int rcvbuf, int stall_ms) {
  sockaddr_in sa;
  if (!parse_addr(listen_at, &sa)) return 2;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, so that accepted connections inherit the size.
  if (rcvbuf > 0) setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(ls, (sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 256) != 0) {
    perror("tcpcheck: listen");
    return 3;
  }
  // Printed once listen has succeeded, so a client that waits for the line can connect. The flush
  // matters because stdout to a file is buffered and the accept loop does not end.
  printf("tcpcheck: serving %s\n", listen_at.c_str());
  fflush(stdout);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    // The detached thread owns fd; echo_conn() closes it on each way out.
    std::thread(echo_conn, fd, stall_ms).detach();
  }
}

// Filled by one run_one() thread and read by run() after the join, so it needs no lock. bad is the
// offset of the first wrong byte, -1 for none; ok stays false when the connect fails.
struct conn_result {
  uint64_t bytes = 0;
  uint64_t got = 0;
  int64_t bad = -1;
  double seconds = 0;
  bool eof_early = false;
  bool ok = false;
};

void run_one(const sockaddr_in &sa, int idx, uint64_t bytes, uint64_t seed, const std::string &mode, bool marker,
             conn_result *r) {
  r->bytes = bytes;
  auto t0 = std::chrono::steady_clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (const sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return;
  }
  uint8_t first = mode == "stall" ? 'S' : mode == "close" ? 'C' : 0;
  std::atomic<bool> write_done{false};
  // Writes in a thread of its own: sending everything before reading would block both sides once
  // the socket buffers are full.
  std::thread writer([&] {
    std::vector<uint8_t> buf(65536);
    uint64_t off = 0;
    while (off < bytes) {
      size_t n = (size_t)std::min<uint64_t>(buf.size(), bytes - off);
      for (size_t i = 0; i < n; ++i) buf[i] = stream_byte(seed, idx, off + i, marker, first);
      size_t sent = 0;
      while (sent < n) {
        ssize_t w = send(fd, buf.data() + sent, n - sent, MSG_NOSIGNAL);
        // A failed send is not reported here; the verdict comes from what the reader receives.
        if (w <= 0) {
          write_done = true;
          return;
        }
        sent += (size_t)w;
      }
      off += n;
    }
    write_done = true;
  });
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0;
  while (got < bytes) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      // A receive error, such as a reset, counts as an early end too.
      r->eof_early = true;
      break;
    }
    // Only the first mismatch is kept, as an offset in the whole stream: i = 10 with got = 65536
    // gives 65546. Reading goes on after it, so got still counts everything received.
    for (ssize_t i = 0; i < n; ++i)
      if (r->bad < 0 && buf[(size_t)i] != stream_byte(seed, idx, got + (uint64_t)i, marker, first))
        r->bad = (int64_t)(got + (uint64_t)i);
    got += (uint64_t)n;
  }
  // The writer may be blocked in send; the shutdown makes that call fail, so the join can return.
  if (mode == "close") shutdown(fd, SHUT_RDWR);
  // The writer uses fd and this function's variables by reference, so it must end before the
  // descriptor is closed.
  writer.join();
  close(fd);
  r->got = got;
  r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // bytes has to exceed what the server returns: if all of a 10-byte stream came back, eof_early
  // would stay false and the connection would fail.
  if (mode == "close")
    r->ok = r->eof_early && r->bad < 0 && got <= 16;
  else
    r->ok = got == bytes && r->bad < 0;
}

int run(const std::string &to, const std::string &sizes, int conns, uint64_t seed, const std::string &mode,
        bool marker) {
  sockaddr_in sa;
  if (!parse_addr(to, &sa)) return 2;
  std::vector<uint64_t> each;
  size_t at = 0;
  // "100,,200" gives 100 and 200, as empty items are skipped. With a trailing comma, at equals the
  // size, and substr still accepts that.
  while (at <= sizes.size()) {
    size_t comma = sizes.find(',', at);
    std::string one = sizes.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!one.empty()) each.push_back(strtoull(one.c_str(), nullptr, 10));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (each.empty()) return 2;
  // One size is repeated for each connection; with a list, its length sets the number and conns is
  // ignored.
  if (each.size() == 1 && conns > 1) each.assign((size_t)conns, each[0]);
  // Sized before the threads start, because each holds a pointer to its element and growth would
  // move them.
  std::vector<conn_result> res(each.size());
  std::vector<std::thread> th;
  for (size_t i = 0; i < each.size(); ++i)
    th.emplace_back(run_one, std::cref(sa), (int)i, each[i], seed, std::cref(mode), marker, &res[i]);
  for (auto &t : th) t.join();
  bool all = true;
  for (size_t i = 0; i < res.size(); ++i) {
    const conn_result &r = res[i];
    // Millions of bytes, not bits, per second: 5000000 bytes in 2 s print as 2.50. The time
    // includes the connect and any stall.
    double mbps = r.seconds > 0 ? (double)r.got / r.seconds / 1e6 : 0;
    printf("{\"conn\":%zu,\"bytes\":%llu,\"received\":%llu,\"verified\":%s,\"bad_offset\":%lld,\"eof\":%s,"
           "\"seconds\":%.3f,\"mbps\":%.2f}\n",
           i, (unsigned long long)r.bytes, (unsigned long long)r.got, r.ok ? "true" : "false", (long long)r.bad,
           r.eof_early ? "true" : "false", r.seconds, mbps);
    all = all && r.ok;
  }
  fflush(stdout);
  return all ? 0 : 1;
}

void usage() {
  fprintf(stderr,
          "usage: tcpcheck serve --listen IP:PORT [--rcvbuf BYTES] [--stall-ms MS]\n"
          "       tcpcheck run --connect IP:PORT --bytes N[,N...] [--conns K] [--seed S] [--mode echo|stall|close] "
          "[--marker]\n");
}

}  // namespace

int main(int argc, char **argv) {
  // The sends already pass MSG_NOSIGNAL; this also keeps a closed pipe on stdout from killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string cmd = argv[1];
  std::string listen_at, to, sizes, mode = "echo";
  int rcvbuf = 0, stall_ms = 4000, conns = 1;
  uint64_t seed = 1;
  bool marker = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Tested before the value check, since it takes no value and may be the last argument.
    if (a == "--marker") {
      marker = true;
      continue;
    }
    if (!v) {
      usage();
      return 2;
    }
    ++i;
    if (a == "--listen") listen_at = v;
    else if (a == "--rcvbuf") rcvbuf = atoi(v);
    else if (a == "--stall-ms") stall_ms = atoi(v);
    else if (a == "--connect") to = v;
    else if (a == "--bytes") sizes = v;
    else if (a == "--conns") conns = atoi(v);
    else if (a == "--seed") seed = strtoull(v, nullptr, 10);
    else if (a == "--mode") mode = v;
    else {
      usage();
      return 2;
    }
  }
  if (cmd == "serve" && !listen_at.empty()) return serve(listen_at, rcvbuf, stall_ms);
  // The mode is checked here because run_one() would handle an unknown one as echo.
  if (cmd == "run" && !to.empty() && !sizes.empty() && (mode == "echo" || mode == "stall" || mode == "close"))
    return run(to, sizes, conns, seed, mode, marker);
  usage();
  return 2;
}
