#pragma once
// Shared fixture of the signalling and report client tests: the test's own
// thread as the worker (tp_init, the globals of a started worker), a log file
// of its own, settings pointing at a qvtestsrv, and loop pumping.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "qvtp_internal.h"
#include "testbed_qvtestsrv.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "ts_client_internal.h"

namespace ts_test {

using tolvan::testbed::QvTestSrv;
using tolvan::testbed::QvTestSrvOptions;

struct Client {
  std::string log;
  explicit Client(const char *tag = "ts_client") : log(core_test::log_path(tag)) {
    tp_set_logger(LOGLEV_DEBUG, 16 * 1024 * 1024, 1, log.c_str());
    tp_init_params_t p{"ts-client-test", "127.0.0.1", 3478, nullptr};
    EXPECT_EQ(0, tp_init(&p));
    g_local_peerid = strdup("ts-local-1");
    g_local_role = 0;
    g_cur_netype = 1;
  }
  ~Client() {
    ts_stop(1);
    if (!::testing::Test::HasFailure()) unlink(log.c_str());
  }
  // The signalling server on 127.0.0.1:port: plain TCP, or TLS verified with
  // the CA file ca; optionally a nonce key.
  void server(uint16_t port, const char *pubkey = nullptr, const char *ca = nullptr) {
    for (const char *k : {"_qvs_key_host_SIP", "_qvs_key_port_SIP", "_qvs_key_usetls_SIP", "_qvs_key_pubkey_SIP",
                          "_qvs_key_certpath_SIP"})
      free(tp_settings_pop(k));
    tp_settings_set("_qvs_key_host_SIP", "127.0.0.1");
    tp_settings_set_int32("_qvs_key_port_SIP", port);
    tp_settings_set_int32("_qvs_key_usetls_SIP", ca ? 1 : 0);
    if (ca) tp_settings_set("_qvs_key_certpath_SIP", ca);
    if (pubkey) tp_settings_set("_qvs_key_pubkey_SIP", pubkey);
  }
  // Turns the loop until pred holds or real_ms have passed; pred is asked
  // after every pass (a pass waits for the next event or timer).
  bool pump(const std::function<bool()> &pred, int real_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
    while (std::chrono::steady_clock::now() < end) {
      tp_update(0);
      if (pred()) return true;
    }
    return false;
  }
  // Turns the loop for real_ms.
  void idle(int real_ms) {
    pump([] { return false; }, real_ms);
  }
  std::string text() const { return core_test::slurp(log); }
  // The delays of "refresh.delay:%d" in order.
  std::vector<int> delays() const {
    std::vector<int> out;
    std::string t = text();
    const std::string key = "refresh.delay:";
    for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1))
      out.push_back(atoi(t.c_str() + at + key.size()));
    return out;
  }
};

inline size_t count_events(const QvTestSrv &srv, const std::string &ev) {
  size_t n = 0;
  for (const auto &e : srv.events())
    if (e.value("ev", "") == ev) ++n;
  return n;
}

// Events ev (with cmd, when cmd >= 0) in order.
inline std::vector<nlohmann::json> events_of(const QvTestSrv &srv, const std::string &ev, int cmd = -1) {
  std::vector<nlohmann::json> out;
  for (const auto &e : srv.events())
    if (e.value("ev", "") == ev && (cmd < 0 || e.value("cmd", -1) == cmd)) out.push_back(e);
  return out;
}

}  // namespace ts_test
