#pragma once
// Shared helpers of the session core's tests: a configuration with IP-literal
// servers and a log file of its own, reading that log, and a fake monotonic
// clock.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ct_clock.h"
#include "qvp2p_api.h"
#include "testbed_support.h"

namespace core_test {

using tolvan::testbed::slurp;

// A log file of this process; removed by the caller when it wants.
inline std::string log_path(const char *tag) {
  return "/tmp/qvp2p_core_" + std::string(tag) + "_" + std::to_string(getpid()) + ".log";
}

inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Servers as IP literals: nothing is resolved, nothing leaves the namespace.
inline qvp_config_t config(const char *log, int level = 0) {
  qvp_config_t c{};
  c.sip_server = {"127.0.0.1", 9443, 0, nullptr, nullptr};
  c.stun_server = {"127.0.0.1", 3478, 0, nullptr, nullptr};
  c.log_level = level;
  c.log_maxsize = 4 * 1024 * 1024;
  c.log_path = log;
  return c;
}

// Configures with config(log) and expects success.
inline void configure(const std::string &log) {
  qvp_config_t c = config(log.c_str());
  ASSERT_EQ(0, qvp_configure_v2(&c));
}

// Configures and starts in the caller role.
inline void configure_and_start(const std::string &log, const char *id = "local-test") {
  configure(log);
  qvc_start_params_t s{id};
  ASSERT_EQ(0, qvc_start(&s));
}

// ---- fake monotonic clock ----
inline std::atomic<uint64_t> fake_ms{1000000};
inline uint64_t fake_mono() { return fake_ms.load(); }
inline void use_fake_clock(uint64_t start_ms) {
  fake_ms = start_ms;
  ct_set_clock_source(fake_mono, nullptr);
  ct_update_curtime();
}
inline void advance(uint64_t ms) {
  fake_ms += ms;
  ct_update_curtime();
}

}  // namespace core_test

#include <functional>

#include "qvtp_internal.h"

namespace core_test {

// Runs fn on the worker (posted like an exported call) and returns the post's
// result.
inline int run_on_worker(const std::function<void()> &fn) {
  struct rec {
    const std::function<void()> *fn;
    notice_t notice;
  } r{&fn, {}};
  return qvtp_post_function(
      [](void *a) {
        auto *p = static_cast<rec *>(a);
        (*p->fn)();
        qvtp_call_done(&p->notice, 0);
      },
      &r, &r.notice);
}

}  // namespace core_test
