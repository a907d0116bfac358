#pragma once
// The logger of a test program that needs no runtime base: opened at TRACE
// into a private file that log_text() reads back, removed at the end.
//
// Include it once per test program, in the file that holds the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "logger.h"
#include "tp_log.h"

namespace nat_test_log {

inline std::string g_path;

inline std::string log_text() {
  std::ifstream in(g_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class env : public ::testing::Environment {
 public:
  explicit env(const char *name) : name_(name) {}
  void SetUp() override {
    g_path = "/tmp/tolvan_" + name_ + "_" + std::to_string(getpid()) + ".log";
    ASSERT_EQ(logger_init(LOGLEV_TRACE, 0, 0, g_path.c_str()), 0);
  }
  void TearDown() override {
    logger_uninit();
    unlink(g_path.c_str());
  }

 private:
  std::string name_;
};

}  // namespace nat_test_log
