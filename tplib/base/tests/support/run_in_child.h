#pragma once
// Runs one test's body in a fresh process. Some things happen once per
// process (the transport library's start, the worker's stop), so a test that
// needs them from the beginning re-executes this program with a filter naming
// only itself; the child runs the body, the parent checks the child's result.
//
//   TEST(Suite, Name) {
//     RUN_IN_CHILD();          // or RUN_IN_CHILD({"VAR=value", "UNSET_ME"})
//     ... body, run in the child only ...
//   }
//
// The child is started with posix_spawn and exec, never a bare fork, so a
// parent that already runs threads (a worker, sanitizer helpers) is no problem.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace tolvan_test {

inline constexpr const char *k_child_env = "TOLVAN_TEST_CHILD";
inline constexpr const char *k_child_mark_env = "TOLVAN_TEST_CHILD_MARK";

inline std::string current_test_name() {
  const testing::TestInfo *i = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(i->test_suite_name()) + "." + i->name();
}

// True in the child made for the running test. It also leaves the mark that
// tells the parent the body really ran (a filter that matched nothing would
// make the child pass without running anything).
inline bool in_child() {
  const char *v = getenv(k_child_env);
  if (!v || current_test_name() != v) return false;
  if (const char *mark = getenv(k_child_mark_env)) {
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  return true;
}

// Runs the current test in a child with extra "NAME=value" entries in its
// environment; an entry "NAME" without "=" removes the variable. Returns "" when the child ran the body and passed, else what
// went wrong.
inline std::string run_current_test_in_child(const std::vector<std::string> &extra_env = {}) {
  const std::string name = current_test_name();
  char mark[] = "/tmp/tolvan_child_XXXXXX";
  int mfd = mkstemp(mark);
  if (mfd < 0) return "mkstemp failed";
  close(mfd);
  unlink(mark);

  auto overridden = [&](const char *entry) {
    static const char *const dropped[] = {"GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=", "GTEST_OUTPUT=",
                                          "TOLVAN_TEST_CHILD=", "TOLVAN_TEST_CHILD_MARK="};
    for (const char *d : dropped)
      if (strncmp(entry, d, strlen(d)) == 0) return true;
    for (const std::string &e : extra_env) {
      std::string key = e.substr(0, e.find('=')) + "=";
      if (strncmp(entry, key.c_str(), key.size()) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  for (const std::string &e : extra_env)
    if (e.find('=') != std::string::npos) env.push_back(e);
  env.push_back(std::string(k_child_env) + "=" + name);
  env.push_back(std::string(k_child_mark_env) + "=" + mark);

  std::string filter = "--gtest_filter=" + name;
  std::string exe = "/proc/self/exe";
  std::vector<char *> argv{exe.data(), filter.data(), nullptr};
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return "posix_spawn failed";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "waitpid failed";
  }
  struct stat st;
  bool ran = stat(mark, &st) == 0;
  unlink(mark);
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed, exit status " + std::to_string(WEXITSTATUS(status));
  if (!ran) return "child did not run the test body";
  return "";
}

}  // namespace tolvan_test

#define RUN_IN_CHILD(...)                                                                      \
  do {                                                                                         \
    if (!::tolvan_test::in_child()) {                                                          \
      std::string child_result_ = ::tolvan_test::run_current_test_in_child(__VA_ARGS__);      \
      ASSERT_EQ("", child_result_) << ::tolvan_test::current_test_name();                      \
      return;                                                                                  \
    }                                                                                          \
  } while (0)
