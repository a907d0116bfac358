#pragma once
// natprobe_server started from a test inside its namespace, with its JSON log
// read back. The namespace gets public-looking addresses on lo.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace nat_test {

// Adds an address to lo once per process.
inline void add_lo_addr(const std::string &cidr) {
  std::string cmd = "ip addr add " + cidr + " dev lo 2>/dev/null";
  if (system(cmd.c_str()) != 0) { /* already there */ }
}

struct probe_server {
  pid_t pid = -1;
  std::string log_path;

  explicit probe_server(const std::vector<std::string> &args) {
    static int n = 0;
    log_path = "/tmp/tolvan_natprobe_" + std::to_string(getpid()) + "_" + std::to_string(++n) + ".jsonl";
    unlink(log_path.c_str());
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<std::string> all = {NATPROBE_SERVER};
      all.insert(all.end(), args.begin(), args.end());
      all.push_back("--log");
      all.push_back(log_path);
      std::vector<char *> av;
      for (auto &a : all) av.push_back(a.data());
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
    close(fds[1]);
    char buf[256];
    ssize_t r = read(fds[0], buf, sizeof buf - 1);  // "natprobe_server ready ..."
    close(fds[0]);
    if (r <= 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~probe_server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    unlink(log_path.c_str());
  }
  bool ok() const { return pid > 0; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The text of "key":"value" or the number of "key":n in a JSON line.
inline std::string json_field(const std::string &line, const std::string &key) {
  std::string k = "\"" + key + "\":";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  if (line[p] == '"') {
    size_t e = line.find('"', p + 1);
    return line.substr(p + 1, e - p - 1);
  }
  size_t e = line.find_first_of(",}", p);
  return line.substr(p, e - p);
}

}  // namespace nat_test
