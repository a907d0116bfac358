// The signalling client through the shared library's exported calls against
// qvtestsrv: state, refresh, random remote query and connective report, and
// the host example. Each start runs in a child of its own (one start per
// process), in the test's network namespace; waits are in real time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qvp2p_api.h"
#include "run_in_child.h"
#include "testbed_qvtestsrv.h"
#include "testbed_support.h"

namespace {

using tolvan::testbed::QvTestSrv;
using nlohmann::json;
using clk = std::chrono::steady_clock;

std::string log_path(const char *tag) {
  return "/tmp/qvp2p_ts_api_" + std::string(tag) + "_" + std::to_string(getpid()) + ".log";
}

bool wait_for(const std::function<bool()> &pred, int ms = 5000) { return tolvan::testbed::wait_until(ms, pred, 10); }

int32_t sip_state() {
  int32_t st = -1;
  EXPECT_EQ(0, qvp_sip_state(&st));
  return st;
}

size_t count(const QvTestSrv &srv, const char *ev, int cmd = -1) {
  size_t n = 0;
  for (const auto &e : srv.events())
    if (e.value("ev", "") == ev && (cmd < 0 || e.value("cmd", -1) == cmd)) ++n;
  return n;
}

std::atomic<int> s_answers{0};
std::string s_remote;
void on_remote(const char *remote, void *) {
  s_remote = remote ? remote : "(null)";
  ++s_answers;
}

TEST(TsApi, StateRefreshAndQueriesThroughTheExportedCalls) {
  RUN_IN_CHILD();
  QvTestSrv srv;
  ASSERT_EQ("ok", srv.ctl("withhold 30"));
  std::string log = log_path("state");
  qvp_config_t c{};
  c.sip_server = {"127.0.0.1", srv.sig_port(), 0, nullptr, nullptr};
  c.stun_server = {"127.0.0.1", 3478, 0, nullptr, nullptr};
  c.log_level = 2;
  c.log_maxsize = 4 * 1024 * 1024;
  c.log_path = log.c_str();
  ASSERT_EQ(0, qvp_configure_v2(&c));
  qvc_start_params_t s{"api-local-1"};
  ASSERT_EQ(0, qvc_start(&s));
  qvp_set_netype(2);
  unlink(log.c_str());
  // Connected, the registration withheld: 0, and the queries are refused.
  ASSERT_TRUE(wait_for([&] { return count(srv, "recv", 9) == 1; }));
  EXPECT_EQ(0, sip_state());
  EXPECT_EQ(-2021, qvp_get_random_remote(on_remote, nullptr));
  qvp_connective_report_t rep{"nas-5", 2, 1, 3, 1};
  EXPECT_EQ(-2021, qvp_connective_report(&rep));
  // A refresh: a new connection 1.1 s later, which registers.
  ASSERT_EQ("ok", srv.ctl("clear"));
  auto t0 = clk::now();
  ASSERT_EQ(0, qvp_sip_refresh());
  ASSERT_TRUE(wait_for([&] { return count(srv, "accept") == 2; }));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
  EXPECT_GE(waited, 1050);
  EXPECT_LT(waited, 3000);
  ASSERT_TRUE(wait_for([&] { return sip_state() == 1; }));
  EXPECT_EQ(1u, count(srv, "register"));
  // The random remote from the server.
  ASSERT_EQ("ok", srv.ctl("random nas-77"));
  ASSERT_EQ(0, qvp_get_random_remote(on_remote, nullptr));
  ASSERT_TRUE(wait_for([] { return s_answers.load() == 1; }));
  EXPECT_EQ("nas-77", s_remote);
  // The connective report with the record's fields and the network type.
  ASSERT_EQ(0, qvp_connective_report(&rep));
  ASSERT_TRUE(wait_for([&] { return count(srv, "recv", 47) == 1; }));
  json m;
  for (const auto &e : srv.events())
    if (e.value("ev", "") == "recv" && e.value("cmd", 0) == 47) m = e["msg"];
  EXPECT_EQ("api-local-1", m.value("localPeerid", ""));
  EXPECT_EQ("nas-5", m.value("remotePeerid", ""));
  EXPECT_EQ(1u, m.value("localPortType", 0u));
  EXPECT_EQ(2u, m.value("remotePortType", 0u));
  EXPECT_EQ(1u, m.value("success", 0u));
  EXPECT_EQ(3u, m.value("tunnelType", 0u));
  EXPECT_EQ("8769", m.value("partnerid", ""));
  EXPECT_EQ(2u, m.value("netType", 0u));
  EXPECT_EQ(0, qvc_stop());
}

// Runs args with standard output into a string; the exit status (-1 when it
// could not start or was killed).
int run(const std::vector<std::string> &args, std::string *out) {
  const std::string out_path = log_path("run_out");
  tolvan::testbed::ServerProcess host;
  if (!host.start({.argv = args, .out_path = out_path})) return -1;
  const int status = host.wait_exit(std::numeric_limits<int>::max());
  *out += tolvan::testbed::slurp(out_path);
  unlink(out_path.c_str());
  return host.signaled() ? -1 : status;
}

TEST(TsApi, HostExampleRegisters) {
  QvTestSrv srv({.tls = true, .report = true, .rsa_key = true});
  std::string out;
  const std::string port = std::to_string(srv.sig_port());
  ASSERT_EQ(0, run({TOLVAN_QVP_HOST, "--sip", "127.0.0.1:" + port, "--stun", "127.0.0.1", "--seconds", "3", "--tls-ca",
                    QvTestSrv::pki("ca.pem"), "--pubkey", QvTestSrv::pki("sig_rsa.pub.pem"), "--report",
                    "127.0.0.1:" + std::to_string(srv.report_port())},
                   &out));
  EXPECT_NE(std::string::npos, out.find("qvp_host: report server 0\n")) << out;
  EXPECT_NE(std::string::npos, out.find("qvp_host: t=2 sip_state=1 peers=0\n")) << out;
  bool good = false;
  for (const auto &e : srv.events())
    if (e.value("ev", "") == "register") good = e.value("proof", "") == "good";
  EXPECT_TRUE(good);
}

TEST(TsApi, HostExamplePlain) {
  QvTestSrv srv;
  std::string out;
  ASSERT_EQ(0, run({TOLVAN_QVP_HOST, "--sip", "127.0.0.1:" + std::to_string(srv.sig_port()), "--stun", "127.0.0.1",
                    "--seconds", "3"},
                   &out));
  EXPECT_NE(std::string::npos, out.find("qvp_host: t=2 sip_state=1 peers=0\n")) << out;
}

}  // namespace
