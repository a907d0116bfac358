// The worker thread and posted calls. Each test that needs a worker starts its
// own in a child process: the library starts once per process, and a worker's
// stop is final.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_in_child.h"
#include "thread_msg.h"
#include "tp_log.h"
#include "tp_pipe.h"
#include "tphnd.h"
#include "testbed_support.h"

namespace {

using tolvan::testbed::slurp;

// 40 characters with "/" in them: the name is cut inside the group.
#define GROUP40 "grp/0123456789/abcdefghij/ABCDEFGHIJKLMN"
static_assert(sizeof(GROUP40) == 41);

// ---- worker harness -----------------------------------------------------------

struct Worker {
  notice_t notice{};  // the start-up rendezvous, at the head of the record
  pthread_t tid{};
  std::atomic<bool> stop{false};
  std::atomic<int> renew_every_ms{0};
  std::atomic<int> renewals{0};
  std::promise<void> done;
};

void worker_main(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  thread_detach(0);
  w->tid = pthread_self();
  tp_init_params_t p{"thread_msg_test", nullptr, 0, nullptr};
  int ret = tp_init(&p);
  if (ret == 0) ret = thread_msg_init();
  w->notice.result = ret;
  notice_post_signal(&w->notice);  // w stays valid: the test waits for done
  if (ret == 0) {
    using clk = std::chrono::steady_clock;
    auto last = clk::now();
    while (!w->stop.load()) {
      tp_update(0);
      int every = w->renew_every_ms.load();
      if (every > 0 && clk::now() - last >= std::chrono::milliseconds(every)) {
        tp_pipe_renew(g_notify_hnd);
        ++w->renewals;
        last = clk::now();
      }
    }
    thread_msg_uninit();
    tp_uninit();
  }
  w->done.set_value();
}

// A call record with its notice at the head, as the session core keeps them.
struct Call {
  notice_t notice{};
  pthread_t worker{};
  int value = 0;
  bool ran = false;
  bool on_worker = false;
  char name[NOTICE_NAME_MAX + 1] = "";
};

void store_value(void *arg) {
  auto *c = static_cast<Call *>(arg);
  c->ran = true;
  c->on_worker = thread_is_target(c->worker) != 0;
  if (c->notice.name) snprintf(c->name, sizeof c->name, "%s", c->notice.name);
  c->notice.result = c->value;
  notice_post_signal(&c->notice);
}

class WorkerRun {
 public:
  WorkerRun() : done_(w_.done.get_future().share()) {
    alarm(60);  // a lost post would leave its poster waiting for ever
    int ret = thread_post_msg_to_new_thread(worker_main, &w_, &w_.notice);
    started_ = ret == 0 && w_.notice.result == 0;
  }
  ~WorkerRun() {
    if (started_ && !stopped_) stop();
  }
  bool started() const { return started_; }
  pthread_t tid() const { return w_.tid; }
  Worker &w() { return w_; }

  int post(Call &c) {
    c.worker = w_.tid;
    return thread_post_msg_to_thread(w_.tid, store_value, &c, &c.notice);
  }
  // Posts the stop and waits until the worker has left its loop, stopped the
  // pipe and ended the library.
  int stop() {
    struct StopCall {
      notice_t notice{};
      Worker *w;
    } sc{{}, &w_};
    auto fn = [](void *a) {
      auto *s = static_cast<StopCall *>(a);
      s->w->stop = true;
      s->notice.result = 0;
      notice_post_signal(&s->notice);
    };
    int ret = thread_post_msg_to_thread(w_.tid, fn, &sc, &sc.notice);
    wait_done();
    return ret;
  }
  // Waits until the worker has ended on its own.
  void wait_done() {
    done_.wait();
    stopped_ = true;
  }

 private:
  Worker w_;
  std::shared_future<void> done_;
  bool started_ = false;
  bool stopped_ = false;
};

std::set<std::string> shm_semaphores() {
  std::set<std::string> out;
  if (DIR *d = opendir("/dev/shm")) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, "sem.", 4) == 0) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// ---- semaphores and names -------------------------------------------------------

TEST(Notice, ZeroedNoticeSignalsNothing) {
  // A posted function run directly on the worker signals a notice that has
  // no semaphore: nothing happens.
  notice_t n{};
  EXPECT_EQ(0, notice_post_signal(&n));
  EXPECT_EQ(EINVAL, notice_wait_signal(&n));
  EXPECT_EQ(0, notice_uninit_handle(&n));

  ASSERT_EQ(0, notice_init_handle(&n));
  EXPECT_NE(nullptr, n.sem);
  EXPECT_EQ(0, notice_post_signal(&n));
  EXPECT_EQ(0, notice_wait_signal(&n));
  EXPECT_EQ(0, notice_uninit_handle(&n));
  EXPECT_EQ(nullptr, n.sem);
  EXPECT_EQ(nullptr, thread_msg_pop());
}

struct NameCase {
  const char *label;
  const char *group;  // null: variable unset
};

class SemName : public testing::TestWithParam<NameCase> {};

// The name text is "<group>/<thread id>" cut to 30 characters, and the start of
// a new thread logs it.
TEST_P(SemName, BuiltFromGroupAndThreadIdAndLogged) {
  const NameCase &c = GetParam();
  RUN_IN_CHILD({c.group ? std::string(NOTICE_GROUP_ENV "=") + c.group : std::string(NOTICE_GROUP_ENV)});
  char log_path[] = "/tmp/thread_msg_log_XXXXXX";
  int fd = mkstemp(log_path);
  ASSERT_GE(fd, 0);
  close(fd);
  tp_set_logger(LOGLEV_DEBUG, 0, 0, log_path);

  std::string expected = std::string(c.group ? c.group : "gid.qvp2p") + "/" + std::to_string(thread_routine_id());
  if (expected.size() > NOTICE_NAME_MAX) expected.resize(NOTICE_NAME_MAX);
  char name[NOTICE_NAME_MAX + 1];
  notice_make_name(name);
  EXPECT_EQ(expected, name);

  Call c0;
  auto fn = [](void *a) {
    auto *call = static_cast<Call *>(a);
    thread_detach(0);
    call->notice.result = 5;
    notice_post_signal(&call->notice);
  };
  ASSERT_EQ(0, thread_post_msg_to_new_thread(fn, &c0, &c0.notice));
  EXPECT_EQ(5, c0.notice.result);
  EXPECT_EQ(nullptr, c0.notice.sem);
  tp_reset_logger();
  std::string log = slurp(log_path);
  unlink(log_path);
  EXPECT_NE(std::string::npos, log.find(" sem_name=" + expected + "\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(ThreadMsg, SemName,
                         testing::Values(NameCase{"default_prefix", nullptr}, NameCase{"group_40", GROUP40}),
                         [](const testing::TestParamInfo<NameCase> &i) { return std::string(i.param.label); });

// ---- posting ------------------------------------------------------------------------

TEST(ThreadMsg, PostWithoutPipeFailsAtOnce) {
  RUN_IN_CHILD();
  alarm(5);  // a post that waited would hang the test
  Call c;
  c.value = 3;
  EXPECT_EQ(TP_ERR_SEND, thread_post_msg_to_thread(0, store_value, &c, &c.notice));
  EXPECT_FALSE(c.ran);
  EXPECT_EQ(nullptr, c.notice.sem);
  alarm(0);
}

TEST(ThreadMsg, PostRunsOnTheWorkerAndReturnsItsResult) {
  RUN_IN_CHILD({NOTICE_GROUP_ENV});
  WorkerRun run;
  ASSERT_TRUE(run.started());
  Call c;
  c.value = 7;
  EXPECT_EQ(0, run.post(c));
  EXPECT_TRUE(c.ran);
  EXPECT_TRUE(c.on_worker);
  EXPECT_EQ(7, c.notice.result);
  EXPECT_EQ("gid.qvp2p/" + std::to_string(thread_routine_id()), std::string(c.name));
  EXPECT_EQ(nullptr, c.notice.sem);
  EXPECT_EQ(nullptr, c.notice.name);

  // A posted call that posts again would wait for itself: refused.
  struct Nested {
    notice_t notice{};
    int inner = -1;
  } n;
  auto nested = [](void *a) {
    auto *r = static_cast<Nested *>(a);
    Call inner;
    r->inner = thread_post_msg_to_thread(0, store_value, &inner, &inner.notice);
    notice_post_signal(&r->notice);
  };
  EXPECT_EQ(0, thread_post_msg_to_thread(run.tid(), nested, &n, &n.notice));
  EXPECT_EQ(TP_ERR_SEND, n.inner);

  EXPECT_EQ(0, run.stop());
  Call late;
  EXPECT_EQ(TP_ERR_SEND, run.post(late));
  EXPECT_FALSE(late.ran);
}

TEST(ThreadMsg, MalformedDatagramsRunNothing) {
  RUN_IN_CHILD();
  WorkerRun run;
  ASSERT_TRUE(run.started());
  static std::atomic<int> ran{0};
  auto bump = [](void *) { ++ran; };
  thread_msg_t m{bump, nullptr, 1, 0};
  uint8_t buf[32] = {};
  memcpy(buf, &m, sizeof m);
  // Straight onto the pipe, as a stray writer would: 23 and 25 bytes around a
  // valid call, and a well-formed message without a function.
  EXPECT_EQ(23, tphnd_send_msg(g_notify_hnd, buf, 23));
  EXPECT_EQ(25, tphnd_send_msg(g_notify_hnd, buf, 25));
  thread_msg_t null_fn{nullptr, nullptr, 2, 0};
  EXPECT_EQ(24, tphnd_send_msg(g_notify_hnd, &null_fn, 24));
  // The pipe keeps order, so once this call ran the three were handled.
  Call c;
  c.value = 1;
  EXPECT_EQ(0, run.post(c));
  EXPECT_EQ(0, ran.load());
}

struct StormCase {
  const char *label;
  const char *group;
};

class PostStorm : public testing::TestWithParam<StormCase> {};

// 8 threads x 2,000 posts: each call runs on the worker and each poster finds
// its own result. No semaphore appears in /dev/shm.
TEST_P(PostStorm, EveryPosterGetsItsOwnResult) {
  const StormCase &sc = GetParam();
  RUN_IN_CHILD({sc.group ? std::string(NOTICE_GROUP_ENV "=") + sc.group : std::string(NOTICE_GROUP_ENV)});
  const std::set<std::string> shm_before = shm_semaphores();
  WorkerRun run;
  ASSERT_TRUE(run.started());
  constexpr int k_threads = 8, k_posts = 2000;
  std::vector<int> bad(k_threads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < k_threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < k_posts; ++i) {
        Call c;
        c.value = t * 10000 + i;
        if (run.post(c) != 0 || !c.on_worker || c.notice.result != t * 10000 + i) ++bad[(size_t)t];
      }
    });
  }
  for (auto &t : ts) t.join();
  for (int t = 0; t < k_threads; ++t) EXPECT_EQ(0, bad[(size_t)t]) << "thread " << t;
  EXPECT_EQ(shm_before, shm_semaphores());
  EXPECT_EQ(0, run.stop());
}

INSTANTIATE_TEST_SUITE_P(ThreadMsg, PostStorm,
                         testing::Values(StormCase{"default_group", nullptr},
                                         StormCase{"group_40_with_slash", GROUP40}),
                         [](const testing::TestParamInfo<StormCase> &i) { return std::string(i.param.label); });

// A hold call keeps the worker busy; the flag tells the test it is running.
struct Hold {
  notice_t notice{};
  std::atomic<bool> *started;
  int ms;
  std::atomic<bool> *stop_after;  // null, or the worker's stop flag to raise first
};

void hold_worker(void *a) {
  auto *h = static_cast<Hold *>(a);
  if (h->stop_after) h->stop_after->store(true);
  h->started->store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(h->ms));
  h->notice.result = 0;
  notice_post_signal(&h->notice);
}

// 300 threads post at once while the worker is held for 200 ms: more than the
// pipe holds unread, so most wait for room; all of them get their result.
TEST(ThreadMsg, ThreeHundredPostersWhileTheWorkerIsBusy) {
  RUN_IN_CHILD();
  WorkerRun run;
  ASSERT_TRUE(run.started());
  std::atomic<bool> held{false};
  Hold hold{{}, &held, 200, nullptr};
  int hold_ret = -1;
  std::thread holder([&] { hold_ret = thread_post_msg_to_thread(run.tid(), hold_worker, &hold, &hold.notice); });
  while (!held.load()) std::this_thread::yield();

  constexpr int k_threads = 300;
  std::vector<int> rets(k_threads, -1), results(k_threads, -1);
  std::vector<std::thread> ts;
  for (int t = 0; t < k_threads; ++t) {
    ts.emplace_back([&, t] {
      Call c;
      c.value = 1000 + t;
      rets[(size_t)t] = run.post(c);
      results[(size_t)t] = c.notice.result;
    });
  }
  for (auto &t : ts) t.join();
  holder.join();
  EXPECT_EQ(0, hold_ret);
  for (int t = 0; t < k_threads; ++t) {
    EXPECT_EQ(0, rets[(size_t)t]) << t;
    EXPECT_EQ(1000 + t, results[(size_t)t]) << t;
  }
  EXPECT_EQ(0, run.stop());
}

// 4 threads post for 5 s while the worker renews the pair every 20 ms: no post
// is lost across a renewal.
TEST(ThreadMsg, PostsSurviveRenewals) {
  RUN_IN_CHILD();
  WorkerRun run;
  ASSERT_TRUE(run.started());
  run.w().renew_every_ms = 20;
  constexpr int k_threads = 4;
  std::atomic<bool> stop{false};
  std::vector<int> posts(k_threads, 0), bad(k_threads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < k_threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        Call c;
        c.value = t * 1000000 + i;
        if (run.post(c) != 0 || c.notice.result != t * 1000000 + i) ++bad[(size_t)t];
        ++posts[(size_t)t];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto &t : ts) t.join();
  for (int t = 0; t < k_threads; ++t) {
    EXPECT_EQ(0, bad[(size_t)t]) << "thread " << t;
    EXPECT_GT(posts[(size_t)t], 0) << "thread " << t;
  }
  EXPECT_EQ(0, run.stop());
  EXPECT_GT(run.w().renewals.load(), 0);
}

// The stop comes while the pipe is full and more posters wait for room: the
// calls already sent still run (their posters get 0 and their result), the
// waiting posters get TP_ERR_SEND, and nobody hangs.
TEST(ThreadMsg, StopRunsSentCallsAndFailsTheRest) {
  RUN_IN_CHILD();
  WorkerRun run;
  ASSERT_TRUE(run.started());
  alarm(20);  // every poster must return
  std::atomic<bool> held{false};
  // The worker raises its own stop flag, then stays busy while the posters
  // fill the pipe; it leaves its loop right after this call.
  Hold hold{{}, &held, 200, &run.w().stop};
  int hold_ret = -1;
  std::thread holder([&] { hold_ret = thread_post_msg_to_thread(run.tid(), hold_worker, &hold, &hold.notice); });
  while (!held.load()) std::this_thread::yield();

  constexpr int k_threads = 200;
  std::vector<int> rets(k_threads, -1);
  std::vector<char> ran(k_threads, 0), right(k_threads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < k_threads; ++t) {
    ts.emplace_back([&, t] {
      Call c;
      c.value = 500 + t;
      rets[(size_t)t] = run.post(c);
      ran[(size_t)t] = c.ran;
      right[(size_t)t] = c.notice.result == 500 + t;
    });
  }
  for (auto &t : ts) t.join();
  holder.join();
  run.wait_done();
  EXPECT_EQ(0, hold_ret);

  int ok = 0, refused = 0;
  for (int t = 0; t < k_threads; ++t) {
    if (rets[(size_t)t] == 0) {
      ++ok;
      EXPECT_TRUE(ran[(size_t)t] && right[(size_t)t]) << t;
    } else {
      ++refused;
      EXPECT_EQ(TP_ERR_SEND, rets[(size_t)t]) << t;
      EXPECT_FALSE(ran[(size_t)t]) << t;
    }
  }
  // The pipe holds at most 128 unread calls, and the worker ran nothing after
  // the hold but what it drained.
  EXPECT_LE(ok, TP_PIPE_INFLIGHT_MAX);
  EXPECT_GE(refused, k_threads - TP_PIPE_INFLIGHT_MAX);
  Call late;
  EXPECT_EQ(TP_ERR_SEND, run.post(late));
  alarm(0);
}

// ---- thread start ------------------------------------------------------------------

struct StackProbe {
  notice_t notice{};
  size_t stack = 0;
};

void probe_stack(void *a) {
  auto *p = static_cast<StackProbe *>(a);
  thread_detach(0);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &p->stack);
    pthread_attr_destroy(&attr);
  }
  notice_post_signal(&p->notice);
}

std::vector<size_t> g_refused_sizes;
int refuse_every_size(pthread_attr_t *, size_t size) {
  g_refused_sizes.push_back(size);
  return EINVAL;
}

TEST(ThreadStart, SmallDefaultStackIsRaisedToOneMiB) {
  RUN_IN_CHILD();
  pthread_attr_t dflt;
  ASSERT_EQ(0, pthread_attr_init(&dflt));
  ASSERT_EQ(0, pthread_attr_setstacksize(&dflt, 512 * 1024));
  ASSERT_EQ(0, pthread_setattr_default_np(&dflt));
  pthread_attr_destroy(&dflt);

  StackProbe p;
  ASSERT_EQ(0, thread_post_msg_to_new_thread(probe_stack, &p, &p.notice));
  EXPECT_EQ(1024u * 1024u, p.stack);
}

TEST(ThreadStart, RefusedSizesFallBackToDefaults) {
  RUN_IN_CHILD();
  // Below 1 MiB, so that sizes are asked for; not much below, because
  // ThreadSanitizer starts no thread with default attributes under ~900 KiB.
  constexpr size_t k_default = 960 * 1024;
  pthread_attr_t dflt;
  ASSERT_EQ(0, pthread_attr_init(&dflt));
  ASSERT_EQ(0, pthread_attr_setstacksize(&dflt, k_default));
  ASSERT_EQ(0, pthread_setattr_default_np(&dflt));
  pthread_attr_destroy(&dflt);
  thread_set_stacksize_fn(refuse_every_size);

  StackProbe p;
  testing::internal::CaptureStdout();
  int ret = thread_post_msg_to_new_thread(probe_stack, &p, &p.notice);
  std::string out = testing::internal::GetCapturedStdout();
  thread_set_stacksize_fn(nullptr);
  ASSERT_EQ(0, ret);
  EXPECT_EQ((std::vector<size_t>{1048576, 524288, 262144, 131072, 65536}), g_refused_sizes);
  EXPECT_EQ("NOTE: set stacksize:65536 failed, ret=22\n", out);
  EXPECT_EQ(k_default, p.stack);  // the process default
}

}  // namespace
