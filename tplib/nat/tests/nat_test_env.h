#pragma once
// Test environment shared by the event module and session tests: the
// transport library started on the test thread with a fake clock (the system
// clock plus g_offset_ms, which tests move forward), g_loop on g_ctx's loop,
// and the logger writing to a private file that log_text() reads back.
//
// Include it once per test program, in the file that holds the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "ct_clock.h"
#include "logger.h"
#include "loop_ev.h"
#include "plat.h"
#include "tp_log.h"
#include "tpconn.h"

namespace nat_test {

inline std::atomic<uint64_t> g_offset_ms{0};
inline uint64_t fake_mono() { return plat_mono_ms() + g_offset_ms.load(); }
inline std::string g_log_path;

class lib_env : public ::testing::Environment {
 public:
  explicit lib_env(const char *name) : name_(name) {}
  void SetUp() override {
    g_log_path = "/tmp/tolvan_" + name_ + "_" + std::to_string(getpid()) + ".log";
    ASSERT_EQ(logger_init(LOGLEV_TRACE, 0, 0, g_log_path.c_str()), 0);
    ct_set_clock_source(fake_mono, nullptr);
    tp_init_params_t p{};
    p.local_name = name_.c_str();
    ASSERT_EQ(tp_init(&p), 0);
    loop_ev_params_t lp{nullptr, g_ctx.ev};
    ASSERT_EQ(loop_ev_init(&g_loop.inst, &lp), 0);
    g_loop.module = &loop_ev_module;
  }
  void TearDown() override {
    loop_ev_exit(g_loop.inst);
    g_loop = {nullptr, nullptr};
    logger_uninit();
    if (!getenv("NAT_KEEP_LOG")) unlink(g_log_path.c_str());
  }

 private:
  std::string name_;
};

// Everything logged so far.
inline std::string log_text() {
  std::ifstream in(g_log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nat_test
