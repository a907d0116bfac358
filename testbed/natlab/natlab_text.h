#pragma once
// Reading what lab processes write while they run: whole files, counts,
// and polls (every 100 ms, up to a bound in ms) for a text, a line, a
// mapped port of qvp_host or any condition. Header-only, for the lab tests.
//
//   int port = natlab::wait_map(caller.log_path, "127.0.0.1:7000", 25000);
//   ASSERT_TRUE(natlab::wait_text(log, "qvp_host: connected nas", 20000)) << natlab::slurp(log);
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed_support.h"

namespace natlab {

// The whole file ("" when it cannot be read) and the bounded poll.
using tolvan::testbed::slurp;
using tolvan::testbed::wait_until;

// How often what occurs in text, without overlaps.
inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  if (what.empty()) return 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits until the file holds what.
inline bool wait_text(const std::string &path, const std::string &what, int ms) {
  return wait_until(ms, [&] { return slurp(path).find(what) != std::string::npos; });
}

// Waits until the file holds what at least count times.
inline bool wait_count(const std::string &path, const std::string &what, size_t count, int ms) {
  return wait_until(ms, [&] { return count_of(slurp(path), what) >= count; });
}

// Waits until one line of the file holds every one of parts; that line, or
// "".
inline std::string wait_line(const std::string &path, const std::vector<std::string> &parts, int ms) {
  std::string found;
  wait_until(ms, [&] {
    std::istringstream lines(slurp(path));
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const std::string &p : parts) all = all && line.find(p) != std::string::npos;
      if (all) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The local port qvp_host mapped to dst ("host:port") of peer nas, from its
// line "qvp_host: map nas 127.0.0.1:PORT -> DST"; 0 when none came in ms.
inline int wait_map(const std::string &log, const std::string &dst, int ms) {
  const std::string head = "qvp_host: map nas 127.0.0.1:";
  int port = 0;
  wait_until(ms, [&] {
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) {
      // The whole destination ends the line: 127.0.0.1:7000 is not 127.0.0.1:70001.
      const std::string tail = " -> " + dst;
      if (line.rfind(head, 0) != 0 || line.size() < tail.size() ||
          line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      port = std::stoi(line.substr(head.size()));
      return true;
    }
    return false;
  });
  return port;
}

// One line to a lab server's control socket (a UNIX stream socket, such as
// qvtestsrv's fault switches) and its one-line answer without the newline;
// "" when the socket cannot be reached or answers nothing within 5 s.
inline std::string control(const std::string &socket_path, const std::string &line) {
  sockaddr_un sa{};
  if (socket_path.size() >= sizeof sa.sun_path) return "";
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, socket_path.data(), socket_path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  const std::string msg = line + "\n";
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
    char buf[100];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace natlab
