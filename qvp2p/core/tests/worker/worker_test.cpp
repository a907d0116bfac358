// The worker under load: concurrent posters each get their own answer, a stop
// in the middle of a storm answers every caller, calls made on the worker run
// at once, and the frozen-loop watchdog restarts the signalling connection
// exactly when a pass or the gap between passes exceeds 10 s.
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "fake_seams.h"
#include "qvtp_internal.h"
#include "support/run_in_child.h"
#include "tp_settings.h"
#include "tp_zio.h"

extern char **environ;

namespace {

using clk = std::chrono::steady_clock;
using core_test::count_of;
using core_test::slurp;

// ---- concurrent posters ----

// Each thread alternates qvp_peer_count and qvp_peer_info("peer<t>"); the
// fake answers peer_info with errcode t, so a crossed answer shows.
void storm(int threads, int calls) {
  std::atomic<int> wrong{0}, post_failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::string id = "peer" + std::to_string(t + 1);
      for (int i = 0; i < calls; ++i) {
        int ret;
        if (i % 2) {
          qvp_peer_info_t info{};
          ret = qvp_peer_info(id.c_str(), &info);
          if (ret == 0 && info.errcode != t + 1) wrong++;
        } else {
          int32_t n = -1;
          ret = qvp_peer_count(&n);
          if (ret == 0 && n != 7) wrong++;
        }
        if (ret == QVP_ERR_POST) post_failed++;
        else if (ret != 0) wrong++;
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, post_failed.load());
}

TEST(ApiPosting, SixteenThreadsEachGetTheirOwnAnswers) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("storm");
  core_test::configure_and_start(log);
  storm(16, 2000);
  EXPECT_EQ(0, qvc_stop());
  unlink(log.c_str());
}

TEST(ApiPosting, LongGroupNameWithSlashes) {
  RUN_IN_CHILD({"GROUPID_APPNAME_FOR_QVP2P=grp/0123456789/abcdefghij/ABCDEFGHIJKLMN"});
  std::string log = core_test::log_path("group");
  core_test::configure_and_start(log);
  storm(16, 500);
  EXPECT_EQ(0, qvc_stop());
  unlink(log.c_str());
}

// The worker writes the caller's record only before it signals: a poster that
// returns at once and reuses its stack must see nothing written late.
__attribute__((noinline)) int post_once(int t) {
  qvp_peer_info_t info{};
  std::string id = "peer" + std::to_string(t);
  return qvp_peer_info(id.c_str(), &info) == 0 && info.errcode == t ? 0 : 1;
}

__attribute__((noinline)) int scribble(int seed) {
  volatile char buf[4096];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = (char)(seed + i);
  return buf[seed & 4095];
}

TEST(ApiPosting, APosterReusesItsStackAtOnce) {
  RUN_IN_CHILD({"ASAN_OPTIONS=detect_stack_use_after_return=1:halt_on_error=1:abort_on_error=1:detect_leaks=1"});
  std::string log = core_test::log_path("stack");
  core_test::configure_and_start(log);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 1; t <= 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        bad += post_once(t);
        scribble(i);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(0, qvc_stop());
  unlink(log.c_str());
}

// ---- stop under load ----

// Eight posters call in a loop; a watchdog aborts when any call takes 2 s.
// stop() ends the library; every result is 0, -2006 or -2018, and after the
// stop every call is -2018.
void stop_under_load(const std::function<void()> &stop) {
  constexpr int n = 8;
  std::atomic<int64_t> call_began[n];
  std::atomic<bool> stopped{false}, done{false};
  std::atomic<int> bad{0}, after_stop_bad{0}, calls{0};
  for (auto &b : call_began) b = 0;
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now().time_since_epoch()).count();
  };
  std::thread watchdog([&] {
    while (!done) {
      for (auto &b : call_began) {
        int64_t began = b.load();
        if (began && now_ms() - began > 2000) {
          fprintf(stderr, "a call hung for 2 s\n");
          abort();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < n; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        bool was_stopped = stopped.load();
        call_began[t] = now_ms();
        int32_t cnt;
        qvp_peer_info_t info;
        int ret = i % 3 == 0   ? qvp_peer_count(&cnt)
                  : i % 3 == 1 ? qvp_destroy("peer1")
                               : qvp_peer_info("nobody", &info);
        call_began[t] = 0;
        calls++;
        if (ret != 0 && ret != -2006 && ret != QVP_ERR_NOT_INITED) bad++;
        if (was_stopped) {
          if (ret != QVP_ERR_NOT_INITED) after_stop_bad++;
          if (i > 20) break;
        }
        if (was_stopped && ret == QVP_ERR_NOT_INITED) {
          for (int k = 0; k < 3; ++k) {
            int32_t c;
            if (qvp_peer_count(&c) != QVP_ERR_NOT_INITED) after_stop_bad++;
          }
          break;
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop();
  stopped = true;
  for (auto &t : ts) t.join();
  done = true;
  watchdog.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(0, after_stop_bad.load());
  EXPECT_LT(100, calls.load());
}

TEST(ApiStopUnderLoad, StopFromAnotherThreadAnswersEveryCaller) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("stop_load");
  core_test::configure_and_start(log);
  stop_under_load([] { EXPECT_EQ(0, qvc_stop()); });
  EXPECT_EQ(QVTP_ENDED, g_qvtp_state.load());
  std::string text = slurp(log);
  EXPECT_EQ(0u, count_of(text, "post thread msg failed"));
  unlink(log.c_str());
}

TEST(ApiStopUnderLoad, StopFromThePostedBodyThenExitJoins) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("stop_worker");
  core_test::configure_and_start(log);
  stop_under_load([] {
    int code = -1;
    EXPECT_EQ(0, core_test::run_on_worker([&] { code = qvc_stop(); }));
    EXPECT_EQ(0, code);
  });
  EXPECT_NE(QVTP_STARTED, g_qvtp_state.load());
  qvp_exit();  // joins the worker that stopped itself, and releases
  EXPECT_EQ(QVTP_ENDED, g_qvtp_state.load());
  EXPECT_EQ(nullptr, g_psets);
  qvc_start_params_t s{"again"};
  EXPECT_EQ(QVP_ERR_INITED, qvc_start(&s));
  std::string text = slurp(log);
  EXPECT_EQ(0u, count_of(text, "post thread msg failed"));
  unlink(log.c_str());
}

// ---- calls made on the worker ----

TEST(ApiReentrancy, CallsOnTheWorkerRunAtOnce) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("reentry");
  core_test::configure_and_start(log);
  auto deadline = clk::now() + std::chrono::seconds(2);

  // A posted body.
  int body_ret = 1;
  int32_t n = -1;
  ASSERT_EQ(0, core_test::run_on_worker([&] { body_ret = qvp_peer_count(&n); }));
  EXPECT_EQ(0, body_ret);
  EXPECT_EQ(7, n);

  // A timer callback.
  static std::atomic<int> timer_ret{1};
  static tphnd_t *timer = nullptr;
  core_test::run_on_worker([] {
    tp_zio_params_t p{};
    p.name = "reentry";
    p.timeout_ms = 10;
    p.timer_cb = [](tphnd_t *, void *) {
      timer_ret = qvp_destroy("peer1");
    };
    ASSERT_EQ(0, tp_zio_create(&p));
    timer = p.hnd;
  });
  while (timer_ret.load() == 1 && clk::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(0, timer_ret.load());
  core_test::run_on_worker([] { tphnd_destroy(timer); });

  // A session callback of the fakes.
  static std::atomic<int> session_ret{1};
  core_test::run_on_worker([] {
    fakes::g.on_session_call = [] {
      int32_t st;
      session_ret = qvp_sip_state(&st);
    };
  });
  EXPECT_EQ(0, qvp_destroy("peer2"));
  EXPECT_EQ(0, session_ret.load());
  EXPECT_LT(clk::now(), deadline);
  core_test::run_on_worker([] { fakes::g.on_session_call = nullptr; });
  EXPECT_EQ(0, qvc_stop());
  unlink(log.c_str());
}

// ---- watchdog ----

std::atomic<uint64_t> g_pass_ms{0};
int fake_update(int) {
  core_test::advance(g_pass_ms.load());
  return 10;
}

TEST(ApiWatchdog, RestartsWhenAPassOrAGapExceedsTenSeconds) {
  struct row {
    const char *what;
    uint64_t start_ms;  // within the second: 0 or 500
    uint64_t gap_ms;   // before the last pass
    uint64_t pass_ms;  // each pass
    int passes;
    int restarts;
  };
  const row rows[] = {
      {"60 s between two passes", 0, 60000, 0, 1, 1},
      {"a pass of 11 s", 0, 0, 11000, 1, 1},
      {"a pass of exactly 10 s", 0, 0, 10000, 1, 0},
      {"a 10.9 s pass across a second boundary", 500, 0, 10900, 1, 1},
      {"20 steps of 1 s", 0, 0, 1000, 20, 0},
      {"a gap of exactly 10 s", 0, 10000, 0, 1, 0},
  };
  qvtp_set_update_fn(fake_update);
  // The cached clock never goes back: every row starts well after the last.
  ct_update_curtime();
  uint64_t base = (g_cur_rel_time_ms.load() / 1000 + 1000) * 1000;
  for (const row &r : rows) {
    core_test::use_fake_clock(base + r.start_ms);
    base += 1000000;
    fakes::g.ts_restart = 0;
    uint32_t prev_end = g_cur_rel_time_s.load();
    core_test::advance(r.gap_ms);
    g_pass_ms = r.pass_ms;
    for (int i = 0; i < r.passes; ++i) qvtp_loop_pass(&prev_end);
    EXPECT_EQ(r.restarts, fakes::g.ts_restart.load()) << r.what;
    EXPECT_EQ(g_cur_rel_time_s.load(), prev_end) << r.what;
  }
  qvtp_set_update_fn(nullptr);
  ct_set_clock_source(nullptr, nullptr);
}

// A process stopped for 11 s: its clock (CLOCK_BOOTTIME) counts the stop, so
// its loop restarts the signalling connection once.
TEST(ApiWatchdog, AStoppedProcessRestartsTheSignallingOnce) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("sigstop");
  core_test::configure_and_start(log);
  std::string script = "sleep 0.5; kill -STOP " + std::to_string(getpid()) + "; sleep 11; kill -CONT " +
                       std::to_string(getpid());
  const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(0, posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a few passes after the stop
  EXPECT_EQ(0, qvc_stop());
  std::string text = slurp(log);
  EXPECT_EQ(1u, count_of(text, "maybe frozen, auto refresh, begin: ")) << text;
  EXPECT_EQ(1u, count_of(text, "refresh ts server, ret = ")) << text;
  EXPECT_EQ(1, fakes::g.ts_restart.load());
  unlink(log.c_str());
}

}  // namespace
