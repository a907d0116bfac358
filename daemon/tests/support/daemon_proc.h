// Test helper: runs tolvanQvp2p_pro as a child process with a config.ini
// written into a temporary folder of its own, and talks HTTP to it.
//
//   DaemonProc d;                       // the folder /tmp/qvchd-<pid>-XXXXXX
//   d.write("config.ini", text);        // any file of the folder (mode 0600)
//   d.start({"-c", d.path("config.ini")});
//   d.wait_listening()                  -> the port of "local server on: H:P", 0 on failure
//   d.wait_exit(ms)                     -> the exit status, -1 when still running
//   d.out(), d.err(), d.log()           -> standard output, standard error, the log
//   d.stop()                            -> SIGTERM; the exit status
//   curl(args)                          -> Debian's curl: headers and body
//   raw_http(port, bytes)               -> what a plain socket reads until EOF
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed_support.h"

extern char **environ;

namespace qvch_test {

using tolvan::testbed::slurp;

class DaemonProc {
 public:
  DaemonProc() {
    std::string t = "/tmp/qvchd-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = t;
  }
  ~DaemonProc() {
    proc_.kill_now();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DaemonProc(const DaemonProc &) = delete;
  DaemonProc &operator=(const DaemonProc &) = delete;

  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void write(const std::string &name, const std::string &text, mode_t mode = 0600) const {
    { std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text; }
    chmod(path(name).c_str(), mode);
  }

  // Starts the program with args (argv[1..]) in the folder given as cwd
  // (default "/", as a service manager does).
  bool start(const std::vector<std::string> &args, const std::string &cwd = "/") {
    tolvan::testbed::ProcessSpec spec{.argv = {TOLVAN_DAEMON}, .out_path = path("stdout"),
                                      .err_path = path("stderr"), .cwd = cwd};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return proc_.start(spec);
  }

  pid_t pid() const { return proc_.pid(); }
  bool running() { return proc_.running(); }
  int wait_exit(int timeout_ms = 10000) { return proc_.wait_exit(timeout_ms); }
  // SIGTERM, then the status (-1: it did not end within timeout_ms).
  int stop(int timeout_ms = 10000) { return proc_.stop(timeout_ms); }

  std::string out() const { return slurp(path("stdout")); }
  std::string err() const { return slurp(path("stderr")); }
  std::string log(const std::string &name = "d.log") const { return slurp(path(name)); }

  // The port of the first "local server on: H:P" line of the log.
  int wait_listening(const std::string &log_name = "d.log", int timeout_ms = 10000) {
    std::string line = proc_.wait_line("local server on: ", timeout_ms, path(log_name));
    if (line.empty()) return 0;
    listen_line_ = line.substr(line.find("local server on: "));
    return std::atoi(listen_line_.c_str() + listen_line_.rfind(':') + 1);
  }
  const std::string &listen_line() const { return listen_line_; }

 private:
  std::string dir_;
  tolvan::testbed::ServerProcess proc_;
  std::string listen_line_;
};

// Runs Debian's curl (silent, headers included) and returns its standard
// output; *status gets its exit status when given.
inline std::string curl(const std::vector<std::string> &args, int *status = nullptr) {
  std::vector<std::string> all = {"/usr/bin/curl", "-s", "-i", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  if (r == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(p[0]);
  return out;
}

inline int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until EOF or timeout_ms of silence; *eof tells which.
inline std::string read_all(int fd, int timeout_ms = 5000, bool *eof = nullptr) {
  std::string out;
  char buf[4096];
  if (eof) *eof = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    out.append(buf, (size_t)n);
  }
  return out;
}

// Sends bytes on a new connection and returns all it reads until EOF.
inline std::string raw_http(int port, const std::string &bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  (void)!::write(fd, bytes.data(), bytes.size());
  std::string out = read_all(fd);
  close(fd);
  return out;
}

// The body of a reply read whole ("" without one).
inline std::string body_of(const std::string &reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

inline int status_of(const std::string &reply) {
  int s = 0;
  std::sscanf(reply.c_str(), "HTTP/1.1 %d", &s);
  return s;
}

}  // namespace qvch_test
