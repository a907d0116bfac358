#pragma once
// Local services and clients of the service-mapping tests: an echo service
// on 127.0.0.1 (a thread per connection) and a client that writes a seeded
// pattern and checks every byte of the echo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace svmtest {

inline uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

inline int listen_local(int *port, int backlog = 256) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = loopback();
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind(fd, (sockaddr *)&sa, sizeof sa);
  listen(fd, backlog);
  socklen_t l = sizeof sa;
  getsockname(fd, (sockaddr *)&sa, &l);
  *port = ntohs(sa.sin_port);
  return fd;
}

inline int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = loopback();
  sa.sin_port = htons((uint16_t)port);
  if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint8_t pattern(int conn, size_t i) { return (uint8_t)((i * 131 + (size_t)conn * 7 + (i >> 11)) & 0xff); }

// An echo service on 127.0.0.1 (one thread per connection); a connection
// may start reading only after `stall_ms`, or with -1 only once `released`
// is set. The connection accepted while
// `sink_id` is set is a sink instead: it checks what arrives against that
// client's pattern and echoes nothing.
//
// With hold_ms, the service starts with a full accept queue (backlog 0 and
// one connection of its own that it does not accept), so connection
// attempts lose their SYNs; after hold_ms (never when negative) it takes
// that connection away and serves.
struct echo_service {
  int lfd = -1, port = 0, blocker = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> stall_ms{0};
  std::atomic<bool> released{false};
  std::atomic<int> accepted{0};
  std::atomic<int> sink_id{-1};
  std::atomic<size_t> sink_bytes{0};
  std::atomic<bool> sink_ok{true};
  std::atomic<bool> sink_done{false};
  std::thread th;
  std::vector<std::thread> conns;
  explicit echo_service(int hold_ms = 0) {
    lfd = listen_local(&port, hold_ms ? 0 : 256);
    if (hold_ms) blocker = connect_local(port);
    th = std::thread([this, hold_ms] {
      if (hold_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
        while (!stop && (hold_ms < 0 || std::chrono::steady_clock::now() < until))
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stop) return;
        int b = accept(lfd, nullptr, nullptr);
        if (b >= 0) close(b);
      }
      for (;;) {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
          if (stop) return;
          continue;
        }
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        int stall = stall_ms.exchange(0);
        int sink = sink_id.exchange(-1);
        accepted++;
        conns.emplace_back([this, fd, stall, sink] {
          if (stall < 0)
            while (!released && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          else if (stall)
            std::this_thread::sleep_for(std::chrono::milliseconds(stall));
          char buf[65536];
          for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (sink >= 0) {
              size_t at = sink_bytes;
              for (ssize_t i = 0; i < n; ++i)
                if ((uint8_t)buf[i] != pattern(sink, at + (size_t)i)) sink_ok = false;
              sink_bytes = at + (size_t)n;
              continue;
            }
            for (ssize_t off = 0; off < n;) {
              ssize_t w = send(fd, buf + off, (size_t)(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          if (sink >= 0) sink_done = true;
          close(fd);
        });
      }
    });
  }
  ~echo_service() {
    stop = true;
    th.join();
    close(lfd);
    if (blocker >= 0) close(blocker);
    for (auto &t : conns) t.join();
  }
};

// A client writing `bytes` of its pattern and verifying the echo.
struct client {
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  std::atomic<size_t> got{0};
  std::thread th;
  client(int port, int id, size_t bytes) {
    th = std::thread([=, this] {
      int fd = connect_local(port);
      if (fd < 0) {
        done = true;
        return;
      }
      std::thread w([=] {
        std::vector<uint8_t> buf(32768);
        for (size_t off = 0; off < bytes;) {
          size_t n = std::min(buf.size(), bytes - off);
          for (size_t i = 0; i < n; ++i) buf[i] = pattern(id, off + i);
          ssize_t s = send(fd, buf.data(), n, MSG_NOSIGNAL);
          if (s <= 0) return;
          off += (size_t)s;
        }
      });
      bool good = true;
      uint8_t buf[65536];
      size_t at = 0;
      while (at < bytes) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) good = good && buf[i] == pattern(id, at + (size_t)i);
        at += (size_t)n;
        got = at;
      }
      w.join();
      close(fd);
      ok = good && at == bytes;
      done = true;
    });
  }
  ~client() { th.join(); }
};

}  // namespace svmtest
