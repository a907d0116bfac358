// Event loop: one ev_wait pass over 500 idle descriptors, beside a bare
// epoll_wait on the same descriptors. One extra writable descriptor is watched
// by both, so that neither wait sleeps: the figures are the cost of a pass
// (timers, clock refresh, readiness mapping and delivery) against the kernel
// call alone.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "ct_clock.h"
#include "ev_loop.h"

namespace {

constexpr int k_idle = 500;
constexpr long k_passes = 20000;

void raise_fd_limit(rlim_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rl.rlim_cur = want < rl.rlim_max ? want : rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

void on_ready(et_t *, int, void *ud, uint32_t) { ++*static_cast<long *>(ud); }

}  // namespace

void bench_evloop() {
  std::printf("-- event loop --\n");
  raise_fd_limit(4096);

  std::vector<int> fds;
  for (int i = 0; i < k_idle + 1; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      std::printf("socketpair failed after %d pairs; event loop section skipped\n", i);
      for (int fd : fds) close(fd);
      return;
    }
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
  }
  int kick = fds[2 * k_idle];  // always writable

  ct_update_curtime();
  ev_t *ev = ev_new(0, g_cur_rel_time_ms);
  if (!ev) {
    std::printf("ev_new failed; event loop section skipped\n");
    for (int fd : fds) close(fd);
    return;
  }
  long delivered = 0;
  std::vector<et_t *> recs;
  for (int i = 0; i < k_idle; ++i) recs.push_back(et_new(ev, fds[2 * i], ET_READ | ET_TIMEOUT, 60000, on_ready, &delivered));
  recs.push_back(et_new(ev, kick, ET_WRITE, -1, on_ready, &delivered));

  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < k_idle; ++i) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = (uint64_t)i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[2 * i], &e);
  }
  epoll_event e{};
  e.events = EPOLLOUT;
  e.data.u64 = k_idle;
  epoll_ctl(ep, EPOLL_CTL_ADD, kick, &e);
  std::vector<epoll_event> out(512);

  // Warm up both, then measure.
  for (int i = 0; i < 1000; ++i) {
    ct_update_curtime();
    ev_wait(ev, g_cur_rel_time_ms, 0);
    epoll_wait(ep, out.data(), (int)out.size(), 10);
  }
  long got = 0;
  double ours = bench::time_ns([&] {
    for (long i = 0; i < k_passes; ++i) {
      ct_update_curtime();
      ev_wait(ev, g_cur_rel_time_ms, 0);
    }
  });
  double ref = bench::time_ns([&] {
    for (long i = 0; i < k_passes; ++i) got += epoll_wait(ep, out.data(), (int)out.size(), 10);
  });
  bench::keep(got);
  bench::keep(delivered);
  bench::report("ev_wait pass, 500 idle fds (+1 ready)", "epoll_wait", ours, ref, k_passes);

  close(ep);
  for (et_t *r : recs) et_del(r);
  ev_del(ev);
  for (int fd : fds) close(fd);
}
