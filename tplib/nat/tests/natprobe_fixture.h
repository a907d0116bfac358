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

#include "testbed_support.h"

namespace nat_test {

// Adds an address to lo once per process.
inline void add_lo_addr(const std::string &cidr) {
  std::string cmd = "ip addr add " + cidr + " dev lo 2>/dev/null";
  if (system(cmd.c_str()) != 0) { /* already there */ }
}

struct probe_server {
  pid_t pid = -1;
  std::string log_path;
  tolvan::testbed::ServerProcess proc_;

  explicit probe_server(const std::vector<std::string> &args) {
    static int n = 0;
    log_path = "/tmp/tolvan_natprobe_" + std::to_string(getpid()) + "_" + std::to_string(++n) + ".jsonl";
    unlink(log_path.c_str());
    std::vector<std::string> all = {TOLVAN_NATPROBE};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--log");
    all.push_back(log_path);
    // "natprobe_server ready ..."
    if (proc_.start({.argv = all, .out_path = log_path + ".out"}) &&
        !proc_.wait_line("natprobe_server ready", 60000).empty())
      pid = proc_.pid();
    else
      proc_.stop();
  }
  ~probe_server() {
    proc_.stop();
    unlink(log_path.c_str());
    unlink((log_path + ".out").c_str());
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
