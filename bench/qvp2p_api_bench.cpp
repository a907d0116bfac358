// Exported calls of the tunnel library: posted calls (qvp_peer_count) per
// second from 1 and 8 threads, each beside the runtime base's bare posted call
// of an empty function to the same worker in the same run; and a direct call
// (qvp_set_netype) beside a relaxed atomic store. Prints, never asserts.
//
//   qvp2p_api_bench [--seconds S]     (S per row, default 1; run in a namespace)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "qvp2p_api.h"
#include "thread_msg.h"

namespace {

struct EmptyCall {
  notice_t notice{};
};

void empty_body(void *arg) {
  auto *c = static_cast<EmptyCall *>(arg);
  c->notice.result = 0;
  notice_post_signal(&c->notice);
}

// Calls one() on `threads` threads for `seconds`; returns calls made and the
// elapsed ns, and counts the calls that failed.
template <typename One>
long run_for(int threads, double seconds, One one, double *ns, long *failed) {
  std::atomic<long> calls{0}, bad{0};
  std::atomic<bool> stop{false};
  *ns = bench::time_ns([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        long n = 0, b = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if (one() != 0) ++b;
          ++n;
        }
        calls += n;
        bad += b;
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts) t.join();
  });
  *failed += bad.load();
  return calls.load();
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; ++i)
    if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[++i]);

  qvp_config_t cfg{};
  cfg.sip_server = {"127.0.0.1", 9443, 0, nullptr, nullptr};
  cfg.stun_server = {"127.0.0.1", 3478, 0, nullptr, nullptr};
  cfg.log_level = 5;
  if (qvp_configure_v2(&cfg) != 0) return 1;
  qvc_start_params_t start{"api-bench"};
  if (qvc_start(&start) != 0) {
    fprintf(stderr, "qvp2p_api_bench: start failed (run it in a network namespace as root)\n");
    return 1;
  }

  printf("qvp2p_api_bench: %.1f s per row\n", seconds);
  long failed = 0;
  for (int threads : {1, 8}) {
    double ours_ns = 0, ref_ns = 0;
    long ours = run_for(threads, seconds, [] {
      int32_t n;
      return qvp_peer_count(&n);
    }, &ours_ns, &failed);
    long ref = run_for(threads, seconds, [] {
      EmptyCall c;
      return thread_post_msg_to_thread(0, empty_body, &c, &c.notice);
    }, &ref_ns, &failed);
    printf("%-44s %10.0f calls/s   %-22s %10.0f calls/s   ratio %5.2f\n",
           threads == 1 ? "qvp_peer_count, 1 thread" : "qvp_peer_count, 8 threads", ours / (ours_ns / 1e9),
           "bare posted call", ref / (ref_ns / 1e9), ref ? (double)ours / (double)ref * ref_ns / ours_ns : 0.0);
  }

  const long n = 2000000;
  std::atomic<uint8_t> word{2};
  double direct = bench::time_ns([&] {
    for (long i = 0; i < n; ++i) qvp_set_netype(2);
  });
  double store = bench::time_ns([&] {
    for (long i = 0; i < n; ++i) word.store((uint8_t)(i & 1 ? 2 : 1), std::memory_order_relaxed);
  });
  bench::report("qvp_set_netype (direct)", "relaxed atomic store", direct, store, n);

  int ret = qvc_stop();
  printf("qvp2p_api_bench: stop %d, failed calls %ld\n", ret, failed);
  return ret == 0 && failed == 0 ? 0 : 1;
}
