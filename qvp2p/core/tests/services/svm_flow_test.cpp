// Flow control of the service channels between two managers over the fake
// transport, with real local sockets: the flow-control responses, checked
// events, the session's pause and resume, destinations that connect late or
// never, and a Close that overtakes cached data.
//
// Destinations that lose SYNs are listeners whose accept queue is full; the
// 15-s limit is reached by moving the cached clock forward.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>

#include "ct_clock.h"
#include "ev_loop.h"
#include "pidpool.h"
#include "plat.h"
#include "svm_internal.h"
#include "svm_pair.h"
#include "svm_test_util.h"
#include "tcpsession.pb-c.h"
#include "tphnd.h"

namespace {

using svmpair::pair;
using namespace svmtest;

// The system's monotonic clock plus a jump the test may add (never less).
std::atomic<uint64_t> g_jump{0};
uint64_t jumping_mono() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000 + g_jump.load();
}

// The loop waits at most 20 ms, so that a jump of the clock is seen soon.
int short_wait(evp_t *, int ms) { return ms < 20 ? ms : 20; }

class SvmFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ct_set_clock_source(jumping_mono, nullptr);
    evp_set_wait_hook(short_wait);
    tp_init_params_t p{"svm-flow-test", nullptr, 0, nullptr};
    ASSERT_EQ(0, tp_init(&p));
  }
  void SetUp() override {
    qvp_pid_pool_reset();
    g_on_svfwd_cb = nullptr;
  }
  static int map(pair &p, int dst_port, int *bound) {
    return svmap_start(p.caller.ctx.svm, loopback(), 0, loopback(), dst_port, 0, bound);
  }
  // The callee's slot of the channel the caller opened first on mapping i.
  static srv_conn_t *callee_slot(pair &p, int dst_port) {
    svm_srv_t *si = server_info_search_dst(p.callee.ctx.svm, loopback(), htons((uint16_t)dst_port), nullptr);
    if (!si) return nullptr;
    for (auto &c : si->chans)
      if (c.sock) return &c;
    return nullptr;
  }
  static Tcpsession__SvbChannelEvent event_for(const srv_conn_t *slot, int epoch, int type, int evtype,
                                               int action = 0) {
    Tcpsession__SvbChannelEvent ev = TCPSESSION__SVB_CHANNEL_EVENT__INIT;
    ev.epoch = (uint32_t)epoch;
    ev.type = type;
    ev.evtype = (uint32_t)evtype;
    ev.action = (uint32_t)action;
    ev.host = slot->host;
    ev.port = slot->port;
    ev.chid = slot->chid;
    ev.chseq = slot->chseq;
    return ev;
  }
  static int32_t cached(const srv_conn_t *slot) {
    int32_t n = 0;
    if (slot && slot->cache) ntbuf_get_total_size(slot->cache, &n);
    return n;
  }
  static bool reading(tphnd_t *h) { return (h->evtype & ET_READ) != 0; }
  // One channel through a mapping to the echo service: the callee's slot,
  // once its destination is connected; *fd is the client.
  static srv_conn_t *one_channel(pair &p, const echo_service &echo, int *fd) {
    int port = 0;
    EXPECT_EQ(0, map(p, echo.port, &port));
    *fd = connect_local(port);
    srv_conn_t *slot = nullptr;
    p.run([&] { return (slot = callee_slot(p, echo.port)) && tphnd_state(slot->sock) == TPHND_STATE_CONNECTED; },
          5000);
    return slot && tphnd_state(slot->sock) == TPHND_STATE_CONNECTED ? slot : nullptr;
  }
};

// ---- responses and checked events ----

TEST_F(SvmFlow, OnlyTheResponseOfTheCurrentEpochSettlesARequest) {
  echo_service echo;
  pair p;
  int fd = -1;
  srv_conn_t *slot = one_channel(p, echo, &fd);
  ASSERT_NE(nullptr, slot);
  svm_t *svm = p.callee.ctx.svm;
  struct row {
    const char *what;
    int req_evtype, resp_epoch, resp_evtype;
    int32_t rstate;
  } rows[] = {
      {"pause answered", 0, 5, 0, 1},
      {"restore answered", 1, 5, 1, 0},
      {"restore, late pause response of the old epoch", 1, 4, 0, 2},
      {"restore, late restore response of the old epoch", 1, 4, 1, 2},
      {"pause, response of a later epoch", 0, 6, 0, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    slot->epoch = 5;
    slot->rstate = 0;
    svm_flow_request(svm, slot, r.req_evtype);
    ASSERT_EQ(2, slot->rstate) << "unanswered";
    uint64_t asked = slot->req_ms;
    Tcpsession__SvbChannelEvent ev = event_for(slot, r.resp_epoch, 1, r.resp_evtype);
    svm_recv_meta_SvbChannelEvent(nullptr, &ev, &p.callee.ctx, 1);
    EXPECT_EQ(r.rstate, slot->rstate);
    if (r.rstate == 2) {
      EXPECT_EQ(asked, slot->req_ms) << "still repeated by the timer";
    }
  }
  slot->rstate = 0;
  close(fd);
}

TEST_F(SvmFlow, BadEventsForALiveChannelChangeNothing) {
  echo_service echo;
  pair p;
  int fd = -1;
  srv_conn_t *slot = one_channel(p, echo, &fd);
  ASSERT_NE(nullptr, slot);
  slot->epoch = 3;
  svm_flow_request(p.callee.ctx.svm, slot, 1);
  int sent = p.callee.events_sent;
  struct row {
    const char *what;
    std::function<void(Tcpsession__SvbChannelEvent &)> spoil;
  } rows[] = {
      {"chid 128", [](Tcpsession__SvbChannelEvent &e) { e.chid = 128; }},
      {"action 1 (pause request)", [](Tcpsession__SvbChannelEvent &e) { e.action = 1; }},
      {"evtype 2", [](Tcpsession__SvbChannelEvent &e) { e.evtype = 2; }},
      {"type 2", [](Tcpsession__SvbChannelEvent &e) { e.type = 2; }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // As a pause request and as the response that would settle the restore.
    for (int type : {0, 1}) {
      Tcpsession__SvbChannelEvent ev = event_for(slot, 3, type, type == 0 ? 0 : 1);
      r.spoil(ev);
      svm_recv_meta_SvbChannelEvent(nullptr, &ev, &p.callee.ctx, 1);
      EXPECT_EQ(0, slot->paused);
      EXPECT_TRUE(reading(slot->sock));
      EXPECT_EQ(2, slot->rstate);
      EXPECT_EQ(sent, p.callee.events_sent) << "no response";
    }
  }
  // The same events unspoiled do act.
  Tcpsession__SvbChannelEvent ev = event_for(slot, 3, 0, 0);
  svm_recv_meta_SvbChannelEvent(nullptr, &ev, &p.callee.ctx, 1);
  EXPECT_EQ(1, slot->paused);
  EXPECT_FALSE(reading(slot->sock));
  EXPECT_EQ(sent + 1, p.callee.events_sent);
  slot->rstate = 0;
  close(fd);
}

// ---- the session's pause and resume ----

TEST_F(SvmFlow, SessionPauseAndResumeSwitchEveryListenerAndChannel) {
  echo_service echo1, echo2;
  pair p;
  int port1 = 0, port2 = 0;
  ASSERT_EQ(0, map(p, echo1.port, &port1));
  ASSERT_EQ(0, map(p, echo2.port, &port2));
  std::vector<int> fds = {connect_local(port1), connect_local(port1), connect_local(port2)};
  ASSERT_TRUE(p.run([&] { return p.caller.opens == 3 && echo1.accepted == 2 && echo2.accepted == 1; }, 5000));
  p.run(nullptr, 50);
  auto every = [&](bool on) {
    int n = 0;
    for (svmpair::side *s : {&p.caller, &p.callee})
      for (int i = 0; i < SVM_MAX_MAPPINGS; ++i) {
        svm_srv_t *si = svm_srvinfo_at(s->ctx.svm, i);
        if (!si) continue;
        if (si->listen) {
          EXPECT_EQ(on, reading(si->listen)) << "listener " << i;
          ++n;
        }
        for (auto &c : si->chans)
          if (c.sock) {
            EXPECT_EQ(on, reading(c.sock)) << "channel " << (int)c.chid;
            ++n;
          }
      }
    return n;
  };
  EXPECT_EQ(8, every(true)) << "two listeners, three channels on each side";
  svm_pause_channels(&p.caller.ctx);
  svm_pause_channels(&p.callee.ctx);
  EXPECT_EQ(8, every(false));
  // Paused: nothing moves and no new channel is opened.
  ASSERT_EQ(4, send(fds[0], "ping", 4, 0));
  int late = connect_local(port2);
  p.run(nullptr, 300);
  char buf[8];
  EXPECT_EQ(-1, recv(fds[0], buf, sizeof buf, MSG_DONTWAIT));
  EXPECT_EQ(3, p.caller.opens);
  svm_resume_channels(&p.caller.ctx);
  svm_resume_channels(&p.callee.ctx);
  EXPECT_EQ(8, every(true));
  EXPECT_TRUE(p.run([&] { return p.caller.opens == 4; }, 5000)) << "the waiting connection is accepted";
  EXPECT_TRUE(p.run([&] { return recv(fds[0], buf, sizeof buf, MSG_DONTWAIT) == 4; }, 5000)) << "the data moves";
  for (int fd : fds) close(fd);
  close(late);
}

// ---- destinations that connect late or never ----

TEST_F(SvmFlow, LateDestinationGetsEveryByteFromTheCache) {
  echo_service late(3000);  // its SYNs are lost until then; a retry after that connects
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, late.port, &port));
  auto t0 = std::chrono::steady_clock::now();
  client c(port, 5, 1u << 20);
  srv_conn_t *slot = nullptr;
  int32_t most = 0;
  EXPECT_TRUE(p.run(
      [&] {
        slot = callee_slot(p, late.port);
        if (slot && tphnd_state(slot->sock) != TPHND_STATE_CONNECTED) most = std::max(most, cached(slot));
        return c.done.load();
      },
      20000));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(c.ok) << "every byte, in order";
  EXPECT_GE(s, 2.9) << "the destination connected late";
  EXPECT_GE(most, SVM_CACHE_PAUSE_CONNECTING) << "the data waited in the cache";
  ASSERT_FALSE(p.callee.requests.empty());
  EXPECT_LT(p.callee.requests.front().epoch, 0) << "the cache asked the caller to pause";
  EXPECT_TRUE(p.run([&] { return p.callee.restore_reqs >= 1; }, 3000)) << "and to read again";
  EXPECT_EQ(1, late.accepted);
}

TEST_F(SvmFlow, DestinationThatNeverConnectsIsClosedAfterFifteenSeconds) {
  echo_service dead(-1);
  echo_service echo;
  pair p;
  int dead_port = 0, port = 0;
  ASSERT_EQ(0, map(p, dead.port, &dead_port));
  ASSERT_EQ(0, map(p, echo.port, &port));
  client stuck(dead_port, 6, 65536);
  srv_conn_t *slot = nullptr;
  ASSERT_TRUE(p.run([&] { return (slot = callee_slot(p, dead.port)) != nullptr; }, 5000));
  uint64_t opened = slot->open_ms;
  // Another channel carries data meanwhile; the clock runs 10 times faster
  // than the wall.
  client moving(port, 7, 8u << 20);
  uint64_t closed_at = 0;
  size_t moved_before_close = 0;
  auto last = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.run(
      [&] {
        auto now = std::chrono::steady_clock::now();
        if (now - last >= std::chrono::milliseconds(20)) {
          g_jump += 180;
          last = now;
        }
        if (!closed_at && !p.callee.close_errs.empty()) {
          closed_at = g_cur_rel_time_ms.load();
          moved_before_close = moving.got;
        }
        return stuck.done && moving.done;
      },
      20000));
  ASSERT_EQ(1u, p.callee.close_errs.size());
  EXPECT_EQ(QVP_ERR_SVC_BROKEN, p.callee.close_errs[0]) << "closed with -257";
  EXPECT_GE(closed_at - opened, (uint64_t)SVM_CONNECT_MAX_MS);
  EXPECT_LE(closed_at - opened, (uint64_t)SVM_CONNECT_MAX_MS + 2000);
  EXPECT_FALSE(stuck.ok) << "its client sees the end";
  EXPECT_TRUE(moving.ok) << "the other channel kept flowing";
  EXPECT_GT(moved_before_close, 0u);
  EXPECT_EQ(0, dead.accepted);
}

// ---- a Close that overtakes cached data ----

TEST_F(SvmFlow, CloseWithCachedDataDrainsAndFreesTheSlotAtOnce) {
  echo_service svc;
  svc.sink_id = 8;       // the first connection checks client 8's bytes
  svc.stall_ms = 2500;   // and reads nothing for 2.5 s
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, svc.port, &port));
  const size_t total = 1536u << 10;
  // Everything of the first channel, its Close included, reaches the callee
  // in one go: the data lands in the cache while the destination connects.
  p.callee.hold = true;
  std::thread writer([&] {
    int fd = connect_local(port);
    std::vector<uint8_t> buf(total);
    for (size_t i = 0; i < total; ++i) buf[i] = pattern(8, i);
    for (size_t off = 0; off < total;) {
      ssize_t n = send(fd, buf.data() + off, total - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += (size_t)n;
    }
    close(fd);
  });
  bool queued = p.run([&] { return p.caller.closes == 1; }, 10000);
  writer.join();
  ASSERT_TRUE(queued);
  EXPECT_EQ(total, p.callee.inbox_bytes);
  p.callee.hold = false;
  p.deliver(p.callee);
  ASSERT_EQ(1, svm_draining_count(p.callee.ctx.svm)) << "the Close found data in the cache";
  int32_t drained = 0;
  ntbuf_get_total_size(svm_impl(p.callee.ctx.svm)->drains->cache, &drained);
  EXPECT_EQ((int32_t)total, drained);
  // A new channel takes the same slot and works while the bytes of the first
  // are still on their way to the stalled destination (in the draining
  // cache, or already in the kernel's buffers of the draining socket).
  client next(port, 9, 256u << 10);
  int chid = -1;
  EXPECT_TRUE(p.run(
      [&] {
        if (srv_conn_t *slot = callee_slot(p, svc.port); slot && chid < 0) chid = slot->chid;
        return next.done.load();
      },
      10000));
  EXPECT_TRUE(next.ok);
  EXPECT_EQ(0, chid) << "the slot of the first channel";
  EXPECT_EQ(0u, svc.sink_bytes.load()) << "the destination still stalls";

  EXPECT_TRUE(p.run([&] { return svm_draining_count(p.callee.ctx.svm) == 0 && svc.sink_done; }, 15000));
  EXPECT_EQ(total, svc.sink_bytes.load()) << "the destination received every byte";
  EXPECT_TRUE(svc.sink_ok);
}

}  // namespace
