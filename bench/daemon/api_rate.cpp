// Requests per second of the daemon's control API: K clients, each making one
// request per connection (connect, write, read to EOF, close) for S seconds.
// With --bare the same cycle runs against a trivial listener of this process
// (reads the request head, writes a fixed reply, closes), the reference.
//
//   api_rate --port P --path /qvp/version [--clients K] [--seconds S] [--name N]
//   api_rate --bare [--clients K] [--seconds S]
// Prints one JSON line: {"name":N,"clients":K,"requests":R,"seconds":S,"rps":X,"errors":E}.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One cycle; true when a "200" reply arrived whole.
bool one_request(int port, const std::string &req) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  bool ok = write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[2048];
  for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return ok && got.compare(0, 12, "HTTP/1.1 200") == 0;
}

// The reference listener: one thread, one connection at a time.
int bare_listener(std::atomic<bool> *stop) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  listen(fd, 128);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  int port = ntohs(sa.sin_port);
  std::thread([fd, stop] {
    static const char reply[] =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 11\r\n\r\n{\"result\":0}";
    while (!stop->load()) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[2048];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    }
    close(fd);
  }).detach();
  return port;
}

}  // namespace

int main(int argc, char **argv) {
  int port = 0, clients = 1;
  double seconds = 5;
  std::string path = "/qvp/version", name;
  bool bare = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--bare") {
      bare = true;
    } else if (v && a == "--port") {
      port = std::atoi(argv[++i]);
    } else if (v && a == "--path") {
      path = argv[++i];
    } else if (v && a == "--clients") {
      clients = std::atoi(argv[++i]);
    } else if (v && a == "--seconds") {
      seconds = std::atof(argv[++i]);
    } else if (v && a == "--name") {
      name = argv[++i];
    } else {
      std::fprintf(stderr, "usage: api_rate (--port P [--path PATH] | --bare) [--clients K] [--seconds S] [--name N]\n");
      return 2;
    }
  }
  std::atomic<bool> stop{false};
  if (bare) {
    port = bare_listener(&stop);
    if (name.empty()) name = "bare_tcp_cycle";
  }
  if (port <= 0 || clients < 1 || seconds <= 0) return 2;
  if (name.empty()) name = path;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::atomic<long> done{0}, errors{0};
  auto t0 = std::chrono::steady_clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k)
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) (one_request(port, req) ? done : errors).fetch_add(1);
    });
  for (auto &t : threads) t.join();
  stop.store(true);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"name\":\"%s\",\"clients\":%d,\"requests\":%ld,\"seconds\":%.2f,\"rps\":%.0f,\"errors\":%ld}\n",
              name.c_str(), clients, done.load(), took, static_cast<double>(done.load()) / took, errors.load());
  return errors.load() == 0 ? 0 : 1;
}
