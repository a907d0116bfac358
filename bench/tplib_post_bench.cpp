// Posted calls: round trips per second of thread_post_msg_to_thread (a 24-byte
// datagram on the wake-up pipe, the worker's loop pass, the call, the
// semaphore) from 1 and 8 posting threads, beside a plain hand-off to a worker
// thread through a mutex and condition variables. Prints, never asserts.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "thread_msg.h"
#include "tphnd.h"

namespace {

// ---- the library's worker ---------------------------------------------------------

struct Worker {
  // Filled with the startup result and posted whether startup worked or failed, so the starting
  // thread can tell the two apart.
  notice_t notice{};
  pthread_t tid{};
  std::atomic<bool> stop{false};
  // Set as the worker's last use of this struct. Main waits on it in place of a join, because the
  // struct lives on main's stack.
  std::promise<void> done;
};

void worker_main(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  thread_detach(0);
  w->tid = pthread_self();
  tp_init_params_t p{"tplib_post_bench", nullptr, 0, nullptr};
  int ret = tp_init(&p);
  if (ret == 0) ret = thread_msg_init();
  // The result is stored before the signal, since the poster reads it as soon as it wakes.
  w->notice.result = ret;
  notice_post_signal(&w->notice);
  if (ret == 0) {
    while (!w->stop.load(std::memory_order_relaxed)) tp_update(0);
    // Taken down in the reverse order of the setup, and only when both setup steps succeeded.
    thread_msg_uninit();
    tp_uninit();
  }
  w->done.set_value();
}

struct Call {
  notice_t notice{};
  int value;
};

void answer(void *arg) {
  auto *c = static_cast<Call *>(arg);
  c->notice.result = c->value;
  notice_post_signal(&c->notice);
}

struct StopCall {
  notice_t notice{};
  Worker *w;
};

// Runs on the worker inside tp_update, so the loop sees the flag at its next test and the relaxed
// load there is enough.
void stop_worker(void *arg) {
  auto *s = static_cast<StopCall *>(arg);
  s->w->stop = true;
  notice_post_signal(&s->notice);
}

// ---- the reference: a mutex and condition-variable hand-off ------------------

struct Request {
  // Each request has its own mutex and condition variable, so an answer wakes only the caller that
  // waits for it.
  void (*fn)(Request *);
  int value = 0;
  int result = 0;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
};

class PlainWorker {
 public:
  PlainWorker() : th_([this] { run(); }) {}
  ~PlainWorker() {
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    th_.join();
  }
  // The queue holds a bare pointer to the caller's request. That works because this call does not
  // return until the request is done.
  void call(Request &r) {
    {
      std::lock_guard<std::mutex> g(mu_);
      q_.push_back(&r);
    }
    cv_.notify_one();
    std::unique_lock<std::mutex> lk(r.mu);
    // The predicate covers an answer that arrives before the wait starts, as well as spurious
    // wake-ups.
    r.cv.wait(lk, [&] { return r.done; });
  }

 private:
  void run() {
    for (;;) {
      Request *r;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return quit_ || !q_.empty(); });
        // An empty queue after the wait means quit_ is set. Requests still queued at that moment
        // are answered first.
        if (q_.empty()) return;
        r = q_.front();
        q_.pop_front();
      }
      // Called with mu_ released, so other threads can queue requests meanwhile.
      r->fn(r);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request *> q_;
  bool quit_ = false;
  // Declared last so that the mutex, condition variable and queue exist before the thread starts
  // using them.
  std::thread th_;
};

void plain_answer(Request *r) {
  r->result = r->value;
  // The notify stays under the lock: once the caller can see done it may return and destroy the
  // request, condition variable included.
  std::lock_guard<std::mutex> g(r->mu);
  r->done = true;
  r->cv.notify_one();
}

// Runs per_thread calls on each of `threads` threads; returns the elapsed ns
// and counts the calls whose answer was wrong.
template <typename One>
double run_threads(int threads, long per_thread, One one, long *wrong) {
  std::atomic<long> bad{0};
  double ns = bench::time_ns([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        // Values differ between threads, so an answer delivered to the wrong call is noticed:
        // thread 3, call 5 sends 3000005. The largest here, 7009999, fits an int.
        for (long i = 0; i < per_thread; ++i)
          if (!one((int)(t * 1000000 + i))) ++bad;
      });
    for (auto &t : ts) t.join();
  });
  *wrong = bad.load();
  return ns;
}

void line(int threads, long calls, double ours_ns, double ref_ns, long wrong) {
  double ours = calls / (ours_ns / 1e9), ref = calls / (ref_ns / 1e9);
  std::printf("%d thread%s  %8ld calls   posted %10.0f/s   mutex+condvar %10.0f/s   ratio %5.2f%s\n", threads,
              threads == 1 ? " " : "s", calls, ours, ref, ref > 0 ? ours / ref : 0.0,
              wrong ? "   (WRONG ANSWERS)" : "");
}

}  // namespace

int main() {
  std::printf("-- posted calls: round trips per second --\n");
  Worker w;
  if (thread_post_msg_to_new_thread(worker_main, &w, &w.notice) != 0 || w.notice.result != 0) {
    std::printf("the worker did not start (ret %d); nothing measured\n", w.notice.result);
    return 1;
  }
  PlainWorker plain;

  auto posted = [&](int v) {
    Call c;
    c.value = v;
    return thread_post_msg_to_thread(w.tid, answer, &c, &c.notice) == 0 && c.notice.result == v;
  };
  auto handed = [&](int v) {
    Request r;
    r.fn = plain_answer;
    r.value = v;
    plain.call(r);
    return r.result == v;
  };

  // A short warm-up of both paths, not measured.
  long wrong = 0;
  run_threads(1, 2000, posted, &wrong);
  run_threads(1, 2000, handed, &wrong);

  // The totals are 40000 calls for one thread and 80000 for eight.
  const struct {
    int threads;
    long per_thread;
  } runs[] = {{1, 40000}, {8, 10000}};
  for (const auto &r : runs) {
    long wrong_ours = 0, wrong_ref = 0;
    double ours = run_threads(r.threads, r.per_thread, posted, &wrong_ours);
    double ref = run_threads(r.threads, r.per_thread, handed, &wrong_ref);
    line(r.threads, r.threads * r.per_thread, ours, ref, wrong_ours + wrong_ref);
  }

  StopCall sc{{}, &w};
  // The worker must still be looping to answer this, so the stop is itself a posted call, and only
  // then does main wait for the teardown.
  thread_post_msg_to_thread(w.tid, stop_worker, &sc, &sc.notice);
  w.done.get_future().wait();
  return 0;
}
