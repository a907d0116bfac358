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

extern char **environ;

namespace qvch_test {

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DaemonProc {
 public:
  DaemonProc() {
    std::string t = "/tmp/qvchd-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = t;
  }
  ~DaemonProc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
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
    std::vector<std::string> all = {TOLVAN_DAEMON};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int r = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) pid_ = -1;
    return r == 0;
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return false;
    }
    return true;
  }

  int wait_exit(int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  // SIGTERM, then the status (-1: it did not end within timeout_ms).
  int stop(int timeout_ms = 10000) {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return wait_exit(timeout_ms);
  }

  std::string out() const { return slurp(path("stdout")); }
  std::string err() const { return slurp(path("stderr")); }
  std::string log(const std::string &name = "d.log") const { return slurp(path(name)); }

  // The port of the first "local server on: H:P" line of the log.
  int wait_listening(const std::string &log_name = "d.log", int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      std::string l = log(log_name);
      size_t at = l.find("local server on: ");
      if (at != std::string::npos) {
        size_t nl = l.find('\n', at);
        std::string line = l.substr(at, nl - at);
        size_t colon = line.rfind(':');
        if (nl != std::string::npos && colon != std::string::npos) {
          listen_line_ = line;
          return std::atoi(line.c_str() + colon + 1);
        }
      }
      if (!running()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return 0;
  }
  const std::string &listen_line() const { return listen_line_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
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
