// Life cycle of the library, each case in a child process (one start per
// process): one start, concurrent starts, refused starts that do not use up
// the start, the start line, a failing initialisation, the stop, and qvp_exit
// before, during and after a run.
#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "fake_seams.h"
#include "logger.h"
#include "qvtp_internal.h"
#include "support/run_in_child.h"
#include "tp_settings.h"

namespace {

using core_test::count_of;
using core_test::slurp;

// Passes valid arguments, so that the only ground for refusal is that the library is not running.
// Used both after a normal stop and after a failed start, since the two must look the same to the
// caller.
void expect_posted_calls_not_started() {
  int32_t n = -1;
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvp_peer_count(&n));
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvp_sip_refresh());
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvp_destroy("peer1"));
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvp_pause_tunnel("peer1", TUNNEL_LAN));
}

TEST(ApiLifecycle, OneStartPerProcessAndNothingAfterTheStop) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("once");
  core_test::configure_and_start(log);
  // Kept in scope to be tried again after the stop: a start is refused with the same code while
  // the library runs and once it has ended.
  qvc_start_params_t again{"other"};
  EXPECT_EQ(QVP_ERR_INITED, qvc_start(&again));
  qvd_start_params_t callee{"callee", nullptr, nullptr};
  EXPECT_EQ(QVP_ERR_INITED, qvd_start(&callee));

  // Configuration and the report server are refused and change nothing.
  qvp_config_t c = core_test::config(log.c_str());
  c.stun_server.server_host = "10.7.7.7";
  EXPECT_EQ(QVP_ERR_INITED, qvp_configure_v2(&c));
  qvp_config_v1_t v1{"127.0.0.1", 1, nullptr, "10.7.7.7", 2, 0, 0, 0, nullptr};
  EXPECT_EQ(QVP_ERR_INITED, qvp_configure(&v1));
  qvp_server_t rpt{"10.8.8.8", 446, 0, nullptr, nullptr};
  EXPECT_EQ(QVP_ERR_INITED, qvp_set_report_server(&rpt));
  const char *stun = nullptr, *report = nullptr;
  // The store is read on the worker while the library runs. The lambda fills locals by reference,
  // so the checks below rely on run_on_worker returning only after it has run.
  core_test::run_on_worker([&] {
    stun = tp_settings_get("_qvs_key_host_STUN", nullptr);
    report = tp_settings_get("_qvs_key_host_RPT", nullptr);
  });
  EXPECT_STREQ("127.0.0.1", stun);
  EXPECT_EQ(nullptr, report);
  // Still one start of each after the two refused starts: a refusal must come before any part is
  // started a second time.
  EXPECT_EQ(1, fakes::g.ts_start.load());
  EXPECT_EQ(1, fakes::g.report_start.load());

  EXPECT_EQ(0, qvc_stop());
  EXPECT_EQ(QVTP_ENDED, g_qvtp_state.load());
  EXPECT_EQ(1, fakes::g.ts_stop.load());
  EXPECT_EQ(1, fakes::g.report_stop.load());
  EXPECT_EQ(1, fakes::g.tm_uninit.load());
  EXPECT_EQ(1, fakes::g.pctx_uninit.load());
  // Stopping is not repeatable, and the ended state is final: stops report "not inited" while
  // starts and configuration report "inited".
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvc_stop());
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvd_stop());
  EXPECT_EQ(QVP_ERR_INITED, qvc_start(&again));
  EXPECT_EQ(QVP_ERR_INITED, qvd_start(&callee));
  EXPECT_EQ(QVP_ERR_INITED, qvp_configure_v2(&c));
  expect_posted_calls_not_started();
  std::string text = slurp(log);
  // The text is matched exactly as the library logs it. A single hit also shows that the refused
  // second stop did not run the shutdown again.
  EXPECT_EQ(1u, count_of(text, "bye-bey!"));
  unlink(log.c_str());
}

TEST(ApiLifecycle, TwoConcurrentStartsGetOneWorker) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("race");
  core_test::configure(log);
  std::atomic<int> go{0};
  // Preset to a nonzero value, so a slot that was never written cannot pass for a successful
  // start.
  int results[2] = {1, 1};
  auto start = [&](int i) {
    // Both threads spin here until go is set, which brings their two calls as close together as
    // possible.
    while (go.load() == 0) {
    }
    qvc_start_params_t s{i ? "racer1" : "racer0"};
    results[i] = qvc_start(&s);
  };
  std::thread a(start, 0), b(start, 1);
  go = 1;
  a.join();
  b.join();
  // One winner gives 0 + QVP_ERR_INITED. The sum alone could also come from two other codes, so
  // the next check asks for a real 0.
  EXPECT_EQ(QVP_ERR_INITED, results[0] + results[1]) << results[0] << " " << results[1];
  EXPECT_TRUE(results[0] == 0 || results[1] == 0);
  EXPECT_EQ(1, fakes::g.tm_init.load());
  EXPECT_EQ(0, qvc_stop());
  unlink(log.c_str());
}

TEST(ApiLifecycle, RefusedStartsDoNotUseUpTheStart) {
  RUN_IN_CHILD();
  qvc_start_params_t s{"local-1"};
  EXPECT_EQ(QVP_ERR_PARAM, qvc_start(&s));  // nothing configured
  std::string log = core_test::log_path("refused");
  core_test::configure(log);
  qvd_start_params_t null_id{nullptr, nullptr, nullptr};
  EXPECT_EQ(QVP_ERR_PARAM, qvd_start(&null_id));
  EXPECT_EQ(QVP_ERR_PARAM, qvd_start(nullptr));
  qvd_start_params_t bad_id{"a/b", nullptr, nullptr};
  EXPECT_EQ(QVP_ERR_PARAM, qvd_start(&bad_id));
  qvc_start_params_t bad_caller{"a b"};
  EXPECT_EQ(QVP_ERR_PARAM, qvc_start(&bad_caller));
  // None of the refusals moved the state, which is why the valid start below can still succeed in
  // this process.
  EXPECT_EQ(QVTP_IDLE, g_qvtp_state.load());

  // Only its address matters: it is compared with the pointer that comes back from the store.
  static int callme_data;
  qvd_callme_cb cb = [](const char *, const char *, void *) {};
  qvd_start_params_t callee{"callee-1", cb, &callme_data};
  ASSERT_EQ(0, qvd_start(&callee));
  void *stored_cb = nullptr, *stored_data = nullptr;
  const char *name = nullptr;
  core_test::run_on_worker([&] {
    stored_cb = tp_settings_get_ptr("_qvs_key_callme_cb__", nullptr);
    stored_data = tp_settings_get_ptr("_qvs_key_callme_data__", nullptr);
    name = tp_settings_get("__local_name__", nullptr);
  });
  EXPECT_EQ((void *)cb, stored_cb);
  EXPECT_EQ(&callme_data, stored_data);
  EXPECT_STREQ("callee-1", name);
  EXPECT_EQ(1, g_self_role);
  EXPECT_EQ(0, qvd_stop());
  std::string text = slurp(log);
  EXPECT_EQ(1u, count_of(text, "with role: CALLEE"));
  unlink(log.c_str());
}

TEST(ApiLifecycle, StartLineAndRandomLocalPeerId) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("random_id");
  core_test::configure(log);
  // A caller may pass no parameters and gets a generated id, whereas qvd_start refuses null.
  ASSERT_EQ(0, qvc_start(nullptr));
  EXPECT_EQ(0, qvc_stop());
  std::string text = slurp(log);
  // "local_peerid=apl_" and 16 letters or digits.
  size_t at = text.find("local_peerid=apl_");
  ASSERT_NE(std::string::npos, at) << text;
  // 17 is the length of "local_peerid=apl_"; the 18 characters taken are the 16 random ones plus
  // the ", " that must follow, which proves the id is no longer than 16.
  std::string rnd = text.substr(at + 17, 18);
  ASSERT_EQ(18u, rnd.size());
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(isalnum((unsigned char)rnd[i])) << rnd;
  EXPECT_EQ(", ", rnd.substr(16));
  // "apl_qvtp.run at: <first start>/<now> with role: ..."
  at = text.find("apl_qvtp.run at: ");
  ASSERT_NE(std::string::npos, at) << text;
  // Skips the 17 characters of "apl_qvtp.run at: ". The digit loops cannot run past the text,
  // because indexing a std::string at its size yields a null character.
  size_t p = at + 17, digits1 = 0, digits2 = 0;
  while (isdigit((unsigned char)text[p])) ++p, ++digits1;
  EXPECT_EQ('/', text[p++]);
  while (isdigit((unsigned char)text[p])) ++p, ++digits2;
  EXPECT_LT(0u, digits1);
  EXPECT_LT(0u, digits2);
  // Compared to the end of the line, so a change to the version, product or network type values
  // must be made here too.
  const std::string rest = " with role: CALLER, ver:2.0.1-6a2e7d540cd617e8, prod:8888, part:8769, cur_netype:2\n";
  EXPECT_EQ(rest, text.substr(p, rest.size())) << text.substr(at, 160);
  EXPECT_EQ(1u, count_of(text, "sem_name="));
  unlink(log.c_str());
}

TEST(ApiLifecycle, FailedInitialisationJoinsTheWorkerAndEndsTheLibrary) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("init_fail");
  core_test::configure(log);
  // The fake makes initialisation fail on the worker. The caller sees QVP_ERR_NOMEM, while the raw
  // 2003 appears only in the log.
  fakes::g.tm_init_ret = 2003;
  qvc_start_params_t s{"local-1"};
  EXPECT_EQ(QVP_ERR_NOMEM, qvc_start(&s));
  EXPECT_EQ(QVTP_ENDED, g_qvtp_state.load());
  EXPECT_EQ(0u, (unsigned long)qvtp_thread_id.load());
  EXPECT_EQ(0, fakes::g.ts_start.load());
  // The fake works again, so the next refusal can only come from the ended state: a failed
  // initialisation uses up the one start.
  fakes::g.tm_init_ret = 0;
  EXPECT_EQ(QVP_ERR_INITED, qvc_start(&s));
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvc_stop());
  expect_posted_calls_not_started();
  std::string text = slurp(log);
  EXPECT_EQ(1u, count_of(text, "Error: ret = 2003"));
  unlink(log.c_str());
}

TEST(ApiLifecycle, ExitBeforeTheStartReleasesTheStore) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("exit_before");
  core_test::configure(log);
  qvp_exit();
  qvp_exit();  // idempotent
  // With no run in progress the store is released at once, not at a later stop.
  EXPECT_EQ(nullptr, g_psets);
  qvc_start_params_t s{"local-1"};
  // The same answer as for a library that was never configured, and not QVP_ERR_INITED: the start
  // is still available.
  EXPECT_EQ(QVP_ERR_PARAM, qvc_start(&s));
  core_test::configure(log);  // the store is new: its keys are free again
  ASSERT_EQ(0, qvc_start(&s));
  EXPECT_EQ(0, qvc_stop());
  unlink(log.c_str());
}

TEST(ApiLifecycle, ExitWhileStartedReleasesAtTheStop) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("exit_during");
  core_test::configure_and_start(log);
  qvp_exit();
  // While the library runs, qvp_exit only raises this flag; qvc_stop carries out the release and
  // clears it.
  EXPECT_TRUE(g_qvtp_exit.load());
  EXPECT_GT(logfd, 2);  // still open while the library runs
  int32_t n;
  EXPECT_EQ(0, qvp_peer_count(&n));
  EXPECT_EQ(0, qvc_stop());
  EXPECT_FALSE(g_qvtp_exit.load());
  EXPECT_EQ(-1, logfd);
  EXPECT_EQ(nullptr, g_psets);
  std::string text = slurp(log);
  // The farewell line must reach the log before the release closes its descriptor.
  EXPECT_EQ(1u, count_of(text, "bye-bey!"));
  unlink(log.c_str());
}

TEST(ApiLifecycle, ExitOnTheWorkerOnlyAsksForTheRelease) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("exit_worker");
  core_test::configure_and_start(log);
  // Called from the worker itself, the exit must return with the log still open; the release waits
  // for the qvc_stop made on the test's thread.
  core_test::run_on_worker([] { qvp_exit(); });
  EXPECT_TRUE(g_qvtp_exit.load());
  EXPECT_GT(logfd, 2);
  EXPECT_EQ(0, qvc_stop());
  EXPECT_EQ(-1, logfd);
  unlink(log.c_str());
}

}  // namespace
