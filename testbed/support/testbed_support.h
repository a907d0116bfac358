// The helpers every test program that runs a server shares: a clock, whole
// files, bounded polls, and a server process that lives for one scope.
//
//   tolvan::testbed::ServerProcess srv;
//   srv.start({.argv = {TOLVAN_QVTESTSRV, "--sig", "127.0.0.1:0"},
//              .env = {"QV_DEBUG=1"}, .out_path = dir + "/srv.log"});
//   srv.wait_ready("qvtestsrv: ready", 10000) -> true once the log holds the
//                                                line; false when the server
//                                                ended first or the bound passed
//   srv.log()                                 -> what it wrote so far
//   srv.stop()                                -> SIGTERM; its exit status
//   (end of scope)                            -> SIGKILL when still running;
//                                                the log file stays
//
// A server is started with fork and exec, so that it can enter a named
// network namespace first (ProcessSpec::netns); the child calls only what is
// safe between the two. Exit statuses are the exit code, 128 + the signal
// for a killed process, -1 for one still running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvan::testbed {

// Milliseconds of the monotonic clock.
long long mono_ms();

// The whole file; "" when it cannot be read.
std::string slurp(const std::string &path);

// Polls pred every every_ms until it holds (true) or ms have passed
// (false); pred is asked at least once, and once more at the end.
bool wait_until(int ms, const std::function<bool()> &pred, int every_ms = 100);

// How one server process is started.
struct ProcessSpec {
  std::vector<std::string> argv = {};  // argv[0]: a path, or a name looked up in PATH
  std::vector<std::string> env = {};   // "NAME=VALUE", set over the test's environment
  std::string out_path = {};           // standard output, truncated; "": the test's
  std::string err_path = {};           // standard error; "": the test's; == out_path: the same file
  std::string cwd = {};                // "": the test's working folder
  std::string netns = {};              // a named network namespace (/run/netns) to enter; "": none
  bool own_group = false;         // a process group of its own
};

class ServerProcess {
 public:
  ServerProcess() = default;
  // A server still running is killed (SIGKILL) and reaped; its files stay.
  ~ServerProcess();
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  // Starts the process; false when it could not be started (error() says
  // why). A process that cannot enter its namespace or exec ends with 120 or
  // 127.
  bool start(const ProcessSpec &spec);

  // Waits until the file at path (default: the standard output's) holds
  // text. False when the process ended first or ms passed.
  bool wait_ready(const std::string &text, int ms, const std::string &path = "");
  // Waits until a whole line of that file holds text; the first such line
  // without its newline, "" when the process ended first or ms passed.
  std::string wait_line(const std::string &text, int ms, const std::string &path = "");

  // Reaps the process when it has ended; true while it runs.
  bool running();
  // The exit status once it ended within ms; -1 while it still runs.
  int wait_exit(int ms);
  // SIGTERM, then wait_exit(ms).
  int stop(int ms = 10000);
  // SIGKILL and reap; the exit status.
  int kill_now();
  // Forgets the process and leaves it running (kept for a look by hand).
  void release() { pid_ = -1; }

  pid_t pid() const { return pid_; }
  // The exit status of the ended process, -1 before.
  int status() const { return status_; }
  // Whether the ended process was killed by a signal.
  bool signaled() const { return signaled_; }
  const std::string &error() const { return error_; }
  const std::string &log_path() const { return spec_.out_path; }
  // What the process wrote to its standard output file so far.
  std::string log() const { return slurp(spec_.out_path); }

 private:
  ProcessSpec spec_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool signaled_ = false;
  std::string error_;
};

}  // namespace tolvan::testbed
