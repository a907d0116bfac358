/*
 * Runs a server as a child process with its output sent to files, and follows it by polling.
 * start() prepares descriptors, arguments and environment, then forks; the waits reread the whole
 * output file about every 10 ms and ask running() whether the child has ended. They share pid_:
 * while it is positive there is a child to reap, and reaping stores status_ and signaled_ before
 * setting it to -1. start() comes first, since the waits take their default file from spec_.
 */
#include "testbed_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace tolvan::testbed {

long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_until(int ms, const std::function<bool()> &pred, int every_ms) {
  const long long end = mono_ms() + ms;
  for (;;) {
    if (pred()) return true;
    if (mono_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
}

namespace {

int status_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // SIGTERM (15) gives 143. An exit code of 143 looks the same here; signaled_ tells the two
  // apart.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// The test's environment with the server's own entries set over it.
std::vector<std::string> merged_env(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string &x : extra) {
    const size_t eq = x.find('=');
    // The '=' stays in name, so "A=1" replaces "A=0" but leaves "AB=0" alone.
    const std::string name = x.substr(0, eq == std::string::npos ? x.size() : eq + 1);
    bool replaced = false;
    for (std::string &e : env) {
      if (e.compare(0, name.size(), name) == 0) {
        // There is no break, so duplicates of a name are overwritten too and the child finds the
        // new value whichever it reads.
        e = x;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(x);
  }
  return env;
}

int open_out(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

}  // namespace

ServerProcess::~ServerProcess() {
  if (pid_ > 0) kill_now();
}

bool ServerProcess::start(const ProcessSpec &spec) {
  // A child that has ended but was not yet reaped still counts as running here; running() or a
  // wait clears it.
  if (pid_ > 0) {
    error_ = "already running";
    return false;
  }
  if (spec.argv.empty()) {
    error_ = "no program";
    return false;
  }
  spec_ = spec;
  status_ = -1;
  signaled_ = false;
  error_.clear();

  // Everything the child needs is made here: after fork it only duplicates
  // descriptors, enters the namespace and the folder, and execs.
  std::vector<std::string> env = merged_env(spec.env);
  // Both arrays point into the strings of spec_.argv and env, which must stay unchanged until the
  // fork.
  std::vector<char *> argv, envp;
  for (const std::string &a : spec_.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = -1, err_fd = -1, ns_fd = -1;
  auto close_all = [&] {
    for (int fd : {in_fd, out_fd, err_fd, ns_fd})
      if (fd >= 0) close(fd);
  };
  if (!spec.out_path.empty() && (out_fd = open_out(spec.out_path)) < 0) {
    // The message is built before close_all(), whose close calls may change errno.
    error_ = "cannot open " + spec.out_path + ": " + strerror(errno);
    close_all();
    return false;
  }
  if (!spec.err_path.empty() && spec.err_path != spec.out_path && (err_fd = open_out(spec.err_path)) < 0) {
    error_ = "cannot open " + spec.err_path + ": " + strerror(errno);
    close_all();
    return false;
  }
  // dup shares one file offset, so the two streams append to each other; a second open would start
  // at 0 and overwrite.
  if (!spec.err_path.empty() && spec.err_path == spec.out_path) err_fd = dup(out_fd);
  if (!spec.netns.empty() && (ns_fd = open(("/run/netns/" + spec.netns).c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    error_ = "no network namespace " + spec.netns;
    close_all();
    return false;
  }
  // A relative path with a slash is resolved after the chdir, so against cwd.
  const bool by_path = spec_.argv[0].find('/') != std::string::npos;

  // Puts the test's buffered output ahead of the child's when both write to the same stream.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork failed: ") + strerror(errno);
    close_all();
    return false;
  }
  if (pid == 0) {
    if (spec_.own_group) setpgid(0, 0);
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(120);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (!spec_.cwd.empty() && chdir(spec_.cwd.c_str()) != 0) _exit(120);
    if (by_path)
      execve(argv[0], argv.data(), envp.data());
    else
      execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec failed. start() returns true all the same, and the failure shows as
    // exit status 127.
    _exit(127);
  }
  close_all();
  pid_ = pid;
  return true;
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // waitpid gives 0 while the child runs. Success consumes the status, so it must be stored now.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = status_of(st);
    signaled_ = WIFSIGNALED(st);
    pid_ = -1;
    return false;
  }
  return true;
}

namespace {

// The first whole line of text that holds part; "" when none does.
std::string line_with(const std::string &text, const std::string &part) {
  const size_t at = text.find(part);
  // For "a\nb port 4\n" and "port", at is 4, nl 10 and begin 2, which gives "b port 4".
  const size_t nl = at == std::string::npos ? at : text.find('\n', at);
  if (nl == std::string::npos) return "";
  const size_t prev = text.rfind('\n', at);
  const size_t begin = prev == std::string::npos ? 0 : prev + 1;
  return text.substr(begin, nl - begin);
}

}  // namespace

bool ServerProcess::wait_ready(const std::string &text, int ms, const std::string &path) {
  const std::string &file = path.empty() ? spec_.out_path : path;
  bool found = false;
  // What the process wrote just before it ended still counts.
  wait_until(
      ms,
      [&] {
        // Asked before the file is read: in the other order, text written between the read and the
        // exit would be missed.
        const bool ended = !running();
        found = slurp(file).find(text) != std::string::npos;
        return found || ended;
      },
      10);
  return found;
}

std::string ServerProcess::wait_line(const std::string &text, int ms, const std::string &path) {
  const std::string &file = path.empty() ? spec_.out_path : path;
  std::string line;
  wait_until(
      ms,
      [&] {
        const bool ended = !running();
        line = line_with(slurp(file), text);
        return !line.empty() || ended;
      },
      10);
  return line;
}

int ServerProcess::wait_exit(int ms) {
  if (!wait_until(ms, [this] { return !running(); }, 10)) return -1;
  return status_;
}

int ServerProcess::stop(int ms) {
  // When ms passes, pid_ is kept, so kill_now() or the destructor can still end the child.
  if (pid_ > 0) kill(pid_, SIGTERM);
  return wait_exit(ms);
}

int ServerProcess::kill_now() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    // Blocks until the child is gone. If it had already ended by itself, its own status is stored,
    // not 137.
    if (waitpid(pid_, &st, 0) == pid_) {
      status_ = status_of(st);
      signaled_ = WIFSIGNALED(st);
    }
    pid_ = -1;
  }
  return status_;
}

}  // namespace tolvan::testbed
