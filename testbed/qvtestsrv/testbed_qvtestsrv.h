// Test helper: runs qvtestsrv as a child process.
//
//   tolvan::testbed::QvTestSrv srv({.tls = true, .rsa_key = true});
//   srv.sig_port()              -> the signalling listener's port (127.0.0.1)
//   srv.report_port()           -> the report listener's port, 0 without one
//   srv.ctl("drop 13 1")        -> "ok" or "err <why>": one fault switch
//   srv.events()                -> the event log so far, one JSON object a line
//   srv.wait_event(pred)        -> the first event pred accepts (5 s at most)
//   srv.stop()                  -> SIGTERM; the exit status
//   QvTestSrv::pki("ca.pem")    -> a file of the test PKI (CTest fixture
//                                  qvtestsrv_pki; tests declare
//                                  FIXTURES_REQUIRED qvtestsrv_pki)
//   QvTestSrv::ensure_pki()     -> makes that PKI when it is missing (for
//                                  benchmarks run on their own)
//
// Use it in tests that run in their own network namespace (NETNS). Failures
// are reported through GoogleTest's ADD_FAILURE and leave the ports at 0.
// Every instance has its own temporary folder (events file, control socket),
// named with the test's pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testbed_support.h"

extern char **environ;

namespace tolvan::testbed {

struct QvTestSrvOptions {
  bool tls = false;                  // TLS on the signalling listener
  std::string cert = "sig.pem";      // PKI file names (or absolute paths)
  std::string key = "sig.key";
  bool report = false;               // a report listener
  bool report_tls = false;
  bool rsa_key = false;              // --rsa-key sig_rsa.pem
  std::vector<std::string> faults = {};  // --fault switches
  std::vector<std::string> extra = {};   // further arguments
};

class QvTestSrv {
 public:
  static std::string pki(const std::string &file) {
    return file.empty() || file[0] == '/' ? file : std::string(TOLVAN_QVTESTSRV_PKI) + "/" + file;
  }

  // For programs run outside CTest (the benchmarks): makes the test PKI in
  // dir with pki.sh when a file of it is missing. The tests' fixture makes it
  // afresh in every run instead. True when every file is there afterwards.
  static bool ensure_pki(const std::string &dir = TOLVAN_QVTESTSRV_PKI) {
    static const char *const kFiles[] = {"ca.pem", "sig.pem", "sig.key", "relay.pem", "relay.key", "sig_rsa.pem",
                                         "sig_rsa.pub.pem"};
    auto complete = [&dir] {
      for (const char *f : kFiles)
        if (access((dir + "/" + f).c_str(), R_OK) != 0) return false;
      return true;
    };
    if (complete()) return true;
    std::fprintf(stderr, "making the test PKI in %s (%s)\n", dir.c_str(), TOLVAN_QVTESTSRV_PKI_SH);
    ServerProcess pki_sh;
    if (!pki_sh.start({.argv = {TOLVAN_QVTESTSRV_PKI_SH, dir}, .out_path = "/dev/null"})) return false;
    if (pki_sh.wait_exit(std::numeric_limits<int>::max()) != 0 || pki_sh.signaled()) return false;
    return complete();
  }

  // Runs the program with args to its end; the exit status, -1 when it could
  // not run or was killed after timeout_ms.
  static int run_status(const std::vector<std::string> &args, int timeout_ms = 10000) {
    ProcessSpec spec{.argv = {TOLVAN_QVTESTSRV}, .out_path = "/dev/null", .err_path = "/dev/null"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    ServerProcess run;
    if (!run.start(spec)) return -1;
    const int status = run.wait_exit(timeout_ms);
    return status < 0 || run.signaled() ? -1 : status;
  }

  explicit QvTestSrv(const QvTestSrvOptions &o = {}) {
    std::string tmpl = "/tmp/qvtestsrv-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::vector<std::string> args = {TOLVAN_QVTESTSRV, "--sig", "127.0.0.1:0", "--events", events_path(),
                                     "--ctl", ctl_path()};
    if (o.report) args.insert(args.end(), {"--report", "127.0.0.1:0"});
    if (o.tls) args.insert(args.end(), {"--tls-cert", pki(o.cert), "--tls-key", pki(o.key)});
    if (o.report_tls) args.push_back("--report-tls");
    if (o.rsa_key) args.insert(args.end(), {"--rsa-key", pki("sig_rsa.pem")});
    for (const auto &f : o.faults) args.insert(args.end(), {"--fault", f});
    args.insert(args.end(), o.extra.begin(), o.extra.end());

    // Its standard error (sanitizer reports) stays the test's.
    if (!proc_.start({.argv = args, .out_path = dir_ + "/stdout"})) {
      ADD_FAILURE() << "cannot start " << TOLVAN_QVTESTSRV << ": " << proc_.error();
      return;
    }
    // "qvtestsrv: sig 127.0.0.1:P tls", "qvtestsrv: report ...", "qvtestsrv: ready".
    proc_.wait_ready("qvtestsrv: ready\n", kStartMs);
    const std::string text = proc_.log();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      char role[16], ip[64], mode[16];
      unsigned port;
      if (std::sscanf(line.c_str(), "qvtestsrv: %15s %63[^:]:%u %15s", role, ip, &port, mode) == 4)
        (std::string(role) == "sig" ? sig_port_ : report_port_) = (uint16_t)port;
    }
    if (text.find("qvtestsrv: ready\n") == std::string::npos) ADD_FAILURE() << "qvtestsrv did not start: " << text;
  }

  ~QvTestSrv() {
    stop();
    if (!dir_.empty()) {
      unlink(events_path().c_str());
      unlink(ctl_path().c_str());
      unlink((dir_ + "/stdout").c_str());
      rmdir(dir_.c_str());
    }
  }

  QvTestSrv(const QvTestSrv &) = delete;
  QvTestSrv &operator=(const QvTestSrv &) = delete;

  uint16_t sig_port() const { return sig_port_; }
  uint16_t report_port() const { return report_port_; }
  pid_t pid() const { return proc_.pid(); }

  // Sends one switch on the control socket; its answer without the newline.
  std::string ctl(const std::string &line) const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = ctl_path();
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
      const std::string req = line + "\n";
      if (write(fd, req.data(), req.size()) == (ssize_t)req.size()) {
        char buf[512];
        while (reply.find('\n') == std::string::npos) {
          struct pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 5000) <= 0) break;
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          reply.append(buf, (size_t)n);
        }
      }
    }
    close(fd);
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

  // Every complete line of the event log (a line being written is left for
  // the next call); a line that does not parse fails the test.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(events_path());
    std::stringstream all;
    all << f.rdbuf();
    std::string text = all.str();
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "event line is not JSON: " << line;
        continue;
      }
      out.push_back(j);
    }
    return out;
  }

  // Waits up to timeout_ms for an event that pred accepts.
  std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json &)> &pred,
                                           int timeout_ms = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      for (const auto &e : events())
        if (pred(e)) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // SIGTERM and wait; the exit status (-1 when it did not exit by itself).
  int stop() {
    if (proc_.pid() > 0 && proc_.stop(10000) < 0) proc_.kill_now();
    return proc_.signaled() ? -1 : proc_.status();
  }

  std::string events_path() const { return dir_ + "/events.jsonl"; }
  std::string ctl_path() const { return dir_ + "/ctl.sock"; }

 private:
  // How long the server may take to say it is ready on a loaded machine.
  static constexpr int kStartMs = 60000;

  ServerProcess proc_;
  uint16_t sig_port_ = 0, report_port_ = 0;
  std::string dir_;
};

}  // namespace tolvan::testbed
