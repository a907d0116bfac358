// Service mapping between two managers over the fake transport, with real
// local sockets: limits, slots, the callee's targets, port 0, removal, the
// copy across a reconnect, and flow control with a destination that stalls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ct_clock.h"
#include "pidpool.h"
#include "svm_internal.h"
#include "svm_pair.h"
#include "svm_test_util.h"
#include "tcpsession.pb-c.h"
#include "tphnd.h"

namespace {

using svmpair::pair;
using namespace svmtest;

class Svm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tp_init_params_t p{"svm-test", nullptr, 0, nullptr};
    ASSERT_EQ(0, tp_init(&p));
  }
  void SetUp() override {
    qvp_pid_pool_reset();
    g_svfwd_service_host = nullptr;
    g_svfwd_service_port = 0;
    g_svfwd_service_nhost = 0;
    g_svfwd_service_nport = 0;
    g_on_svfwd_cb = nullptr;
  }
  int map(pair &p, int dst_port, int *bound, uint32_t dst_ip = loopback(), int listen_port = 0) {
    return svmap_start(p.caller.ctx.svm, loopback(), listen_port, dst_ip, dst_port, 0, bound);
  }
};

TEST_F(Svm, MappingLimits) {
  pair p;
  int bound = 0;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(0, map(p, 1000 + i, &bound)) << i;
  EXPECT_GT(bound, 0) << "port 0 reports the port bound";
  int again = 0;
  EXPECT_EQ(2003, map(p, 2000, &again)) << "a 17th mapping";
  svm_delete_dst_addr(p.caller.ctx.svm, loopback(), 1015, 0, 0);
  EXPECT_EQ(15, svm_srvinfo_num(p.caller.ctx.svm));
  EXPECT_EQ(2023, map(p, 1003, &again)) << "the same destination";
  EXPECT_EQ(svm_srvinfo_at(p.caller.ctx.svm, 3)->info.local_port, again);
  // The copy that carries mappings across a reconnect.
  server_info_t *copy = nullptr;
  int count = 0;
  ASSERT_EQ(0, yk_server_info_array_deep_copy(p.caller.ctx.svm, &copy, &count));
  EXPECT_EQ(15, count);
  EXPECT_EQ(1000, copy[0].dst_port);
  EXPECT_EQ(loopback(), copy[0].dst_ip);
  EXPECT_EQ(svm_srvinfo_at(p.caller.ctx.svm, 0)->info.local_port, copy[0].local_port);
  yk_server_info_array_free(copy, count);
}

TEST_F(Svm, ChannelsCarryDataBothWays) {
  echo_service echo;
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, echo.port, &port));
  std::vector<std::unique_ptr<client>> cs;
  const size_t sizes[] = {1, 1000, 65536, 1 << 20, 777777};
  for (int i = 0; i < 5; ++i) cs.push_back(std::make_unique<client>(port, i, sizes[i]));
  EXPECT_TRUE(p.run(
      [&] {
        for (auto &c : cs)
          if (!c->done) return false;
        return true;
      },
      20000));
  for (auto &c : cs) EXPECT_TRUE(c->ok);
  EXPECT_EQ(5, p.caller.opens);
  // Every closed channel removed the callee's target again.
  p.run([&] { return svm_srvinfo_num(p.callee.ctx.svm) == 0; }, 3000);
  EXPECT_EQ(0, svm_srvinfo_num(p.callee.ctx.svm));
}

TEST_F(Svm, CalleeOpens) {
  echo_service echo;
  pair p;
  mchan_t mc{};
  mc.host = loopback();
  mc.port = htons((uint16_t)echo.port);
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodOpen);
  EXPECT_EQ(2011, svm_open(&p.caller.ctx, &mc, nullptr, 0, 0)) << "an Open on the caller";
  // The filter refuses: no record, no socket.
  g_on_svfwd_cb = [](const char *, const char *, int, void *) { return 1; };
  EXPECT_EQ(QVP_ERR_SVC_REFUSED, svm_open(&p.callee.ctx, &mc, nullptr, 0, 0));
  EXPECT_EQ(0, svm_srvinfo_num(p.callee.ctx.svm));
  g_on_svfwd_cb = nullptr;
  // Port 0 without a forward service.
  mchan_t zero = mc;
  zero.host = 0;
  zero.port = 0;
  EXPECT_EQ(2005, svm_open(&p.callee.ctx, &zero, nullptr, 0, 0));
  EXPECT_EQ(0, svm_srvinfo_num(p.callee.ctx.svm));
}

TEST_F(Svm, CalleeTargetGoesWithItsLastChannel) {
  pair p;
  int pa = 0, pb = 0;
  int la = listen_local(&pa), lb = listen_local(&pb);
  auto mc_for = [](int port, uint8_t chid, int method) {
    mchan_t mc{};
    mc.host = loopback();
    mc.port = htons((uint16_t)port);
    mc.chid = chid;
    mc.chseq = 1;
    mc.flags = MCHAN_FLAGS(MCHAN_SVB, method);
    return mc;
  };
  svm_t *svm = p.callee.ctx.svm;
  mchan_t a = mc_for(pa, 0, SVBMethodOpen), b0 = mc_for(pb, 0, SVBMethodOpen), b1 = mc_for(pb, 1, SVBMethodOpen);
  ASSERT_EQ(0, svm_open(&p.callee.ctx, &a, nullptr, 0, 0));
  ASSERT_EQ(0, svm_open(&p.callee.ctx, &b0, nullptr, 0, 0));
  ASSERT_EQ(0, svm_open(&p.callee.ctx, &b1, nullptr, 0, 0));
  ASSERT_EQ(2, svm_srvinfo_num(svm));
  ASSERT_NE(nullptr, svm_srvinfo_at(svm, 1));
  svm_close(&p.callee.ctx, &a, nullptr, 0, 0);
  EXPECT_EQ(1, svm_srvinfo_num(svm));
  EXPECT_EQ(nullptr, svm_srvinfo_at(svm, 0)) << "an empty slot before the other target";
  // The target behind the empty slot is still found, and goes with its last
  // channel.
  svm_close(&p.callee.ctx, &b0, nullptr, 0, 0);
  EXPECT_EQ(1, svm_srvinfo_num(svm)) << "one channel left";
  svm_close(&p.callee.ctx, &b1, nullptr, 0, 0);
  EXPECT_EQ(0, svm_srvinfo_num(svm));
  EXPECT_EQ(nullptr, svm_srvinfo_at(svm, 1));
  close(la);
  close(lb);
}

TEST_F(Svm, CopyKeepsAddressesPortsAndRules) {
  pair p;
  int port1 = 0, port2 = 0;
  ASSERT_EQ(0, svmap_start(p.caller.ctx.svm, loopback(), 0, htonl(0x0A000005), 8080, 3, &port1));
  ASSERT_EQ(0, svmap_start(p.caller.ctx.svm, loopback(), 0, htonl(0xC0A80102), 22, 9, &port2));
  svm_delete_dst_addr(p.caller.ctx.svm, htonl(0x0A000005), 8080, 0, 0);
  ASSERT_EQ(0, svmap_start(p.caller.ctx.svm, loopback(), 0, 0, 0, 4, &port1));  // port 0: the forward service
  server_info_t *copy = nullptr;
  int count = 0;
  ASSERT_EQ(0, yk_server_info_array_deep_copy(p.caller.ctx.svm, &copy, &count));
  ASSERT_EQ(2, count);
  // In slot order; the copy starts each again where it was.
  EXPECT_EQ(0u, copy[0].dst_ip);
  EXPECT_EQ(0, copy[0].dst_port);
  EXPECT_EQ(4, copy[0].rule);
  EXPECT_EQ(port1, copy[0].local_port);
  EXPECT_EQ(htonl(0xC0A80102), copy[1].dst_ip);
  EXPECT_EQ(22, copy[1].dst_port);
  EXPECT_EQ(9, copy[1].rule);
  EXPECT_EQ(port2, copy[1].local_port);
  EXPECT_EQ(loopback(), copy[1].local_ip);
  pair q;
  for (int i = 0; i < count; ++i) {
    int port = 0;
    ASSERT_EQ(0, svmap_start(q.caller.ctx.svm, copy[i].local_ip, 0, copy[i].dst_ip, copy[i].dst_port, copy[i].rule,
                             &port));
  }
  server_info_t *again = nullptr;
  int n = 0;
  ASSERT_EQ(0, yk_server_info_array_deep_copy(q.caller.ctx.svm, &again, &n));
  ASSERT_EQ(2, n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(copy[i].dst_ip, again[i].dst_ip);
    EXPECT_EQ(copy[i].dst_port, again[i].dst_port);
    EXPECT_EQ(copy[i].rule, again[i].rule);
  }
  yk_server_info_array_free(copy, count);
  yk_server_info_array_free(again, n);
}

TEST_F(Svm, PortZeroReachesTheForwardService) {
  echo_service echo;
  static char host[] = "127.0.0.1";
  g_svfwd_service_host = host;
  g_svfwd_service_port = echo.port;
  g_svfwd_service_nhost = loopback();
  g_svfwd_service_nport = htons((uint16_t)echo.port);
  static std::string seen;
  g_on_svfwd_cb = [](const char *, const char *h, int port, void *) {
    seen = std::string(h) + ":" + std::to_string(port);
    return 0;
  };
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, 0, &port, 0));
  client c(port, 3, 300000);
  EXPECT_TRUE(p.run([&] { return c.done.load(); }, 10000));
  EXPECT_TRUE(c.ok);
  EXPECT_EQ("127.0.0.1:" + std::to_string(echo.port), seen);
}

TEST_F(Svm, RemovingAMappingClosesItsChannels) {
  echo_service echo;
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, echo.port, &port));
  int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(3, send(fd, "abc", 3, 0));
  char buf[8];
  p.run([&] { return recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 3; }, 5000);
  svm_delete_dst_addr(p.caller.ctx.svm, 0, 0, loopback(), port);
  EXPECT_EQ(1, p.caller.closes) << "Close 0 for the channel";
  p.run(nullptr, 50);
  EXPECT_EQ(0, recv(fd, buf, sizeof buf, 0)) << "the client sees EOF";
  close(fd);
  EXPECT_EQ(-1, connect_local(port)) << "the port refuses";
}

TEST_F(Svm, LastMappingGoneKeepsTheManagerDeleteAllFreesIt) {
  echo_service echo;
  pair p;
  int port1 = 0, port2 = 0;
  ASSERT_EQ(0, map(p, echo.port, &port1));
  ASSERT_EQ(0, map(p, 7, &port2));
  svm_t *caller = p.caller.ctx.svm;
  // By listener, then by destination: the manager stays and takes a new one.
  svm_delete_dst_addr(caller, 0, 0, loopback(), port2);
  svm_delete_dst_addr(caller, loopback(), echo.port, 0, 0);
  EXPECT_EQ(0, svm_srvinfo_num(caller));
  EXPECT_EQ(-1, connect_local(port1));
  ASSERT_EQ(0, map(p, echo.port, &port1));
  int fd = connect_local(port1);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(p.run([&] { return p.caller.opens == 1 && svm_srvinfo_num(p.callee.ctx.svm) == 1; }, 5000));

  // The callee also holds a draining socket: an Open whose destination is
  // still connecting, data in its cache, and the Close.
  int lport = 0;
  int lfd = listen_local(&lport);
  mchan_t mc{};
  mc.host = loopback();
  mc.port = htons((uint16_t)lport);
  mc.chid = 5;
  mc.chseq = 1;
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodOpen);
  ASSERT_EQ(0, svm_open(&p.callee.ctx, &mc, nullptr, 0, 0));
  uint8_t data[1000] = {};
  struct iovec iov = {data, sizeof data};
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  EXPECT_EQ((int)sizeof data, svm_writev(&p.callee.ctx, &mc, &iov, 1, (int)sizeof data));
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodClose);
  svm_close(&p.callee.ctx, &mc, nullptr, 0, 0);
  ASSERT_EQ(1, svm_draining_count(p.callee.ctx.svm));

  // All zero: every mapping, channel, draining socket and the timer go with
  // the manager (ASan sees a late timer or a leak).
  for (svmpair::side *s : {&p.caller, &p.callee}) {
    svm_delete_dst_addr(s->ctx.svm, 0, 0, 0, 0);
    s->ctx.svm = nullptr;
  }
  char buf[4];
  EXPECT_EQ(0, recv(fd, buf, sizeof buf, 0)) << "the channel's client sees EOF";
  EXPECT_EQ(-1, connect_local(port1)) << "the port refuses";
  p.run(nullptr, 1200);  // past the manager's 1 s timer
  close(fd);
  close(lfd);
}

TEST_F(Svm, TheHundredTwentyNinthClientIsRefused) {
  echo_service echo;
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, echo.port, &port));
  std::vector<int> fds;
  for (int i = 0; i < 128; ++i) fds.push_back(connect_local(port));
  p.run([&] { return p.caller.opens == 128; }, 5000);
  EXPECT_EQ(128, p.caller.opens);
  int extra = connect_local(port);
  char buf[4];
  p.run(nullptr, 200);
  EXPECT_EQ(0, recv(extra, buf, sizeof buf, 0)) << "refused and closed";
  // The others still move data.
  ASSERT_EQ(2, send(fds[77], "hi", 2, 0));
  EXPECT_TRUE(p.run([&] { return recv(fds[77], buf, sizeof buf, MSG_DONTWAIT) == 2; }, 5000));
  close(extra);
  for (int fd : fds) close(fd);
}

TEST_F(Svm, SlotReuseGivesANewSequence) {
  echo_service echo;
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, echo.port, &port));
  int fd = connect_local(port);
  p.run([&] { return p.caller.opens == 1; }, 5000);
  svm_srv_t *si = svm_srvinfo_at(p.caller.ctx.svm, 0);
  uint8_t first = si->chans[0].chseq;
  close(fd);
  p.run([&] { return si->chans[0].sock == nullptr; }, 5000);
  fd = connect_local(port);
  p.run([&] { return p.caller.opens == 2; }, 5000);
  EXPECT_EQ((uint8_t)(first + 1), si->chans[0].chseq);
  // Data and Close with the old sequence are ignored; data counted as taken.
  mchan_t old{};
  old.host = si->chans[0].host;
  old.port = si->chans[0].port;
  old.chid = 0;
  old.chseq = first;
  old.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  uint8_t junk[5] = {1, 2, 3, 4, 5};
  struct iovec iov = {junk, 5};
  EXPECT_EQ(5, svm_writev(&p.caller.ctx, &old, &iov, 1, 5));
  EXPECT_EQ(0, svm_close(&p.caller.ctx, &old, nullptr, 0, 0));
  EXPECT_NE(nullptr, si->chans[0].sock);
  close(fd);
}

TEST_F(Svm, BadChannelEventsChangeNothing) {
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, 9, &port));
  struct row {
    uint32_t chid, evtype, action;
  } rows[] = {{128, 0, 0}, {0, 0, 1}, {0, 2, 0}};
  for (const row &r : rows) {
    Tcpsession__SvbChannelEvent ev = TCPSESSION__SVB_CHANNEL_EVENT__INIT;
    ev.chid = r.chid;
    ev.evtype = r.evtype;
    ev.action = r.action;
    ev.host = loopback();
    ev.port = htons(9);
    svm_recv_meta_SvbChannelEvent(nullptr, &ev, &p.caller.ctx, 1);
    EXPECT_EQ(0, p.caller.events_sent) << "no response";
  }
}

TEST_F(Svm, StalledDestinationPausesOnlyItsChannel) {
  echo_service echo;
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, echo.port, &port));
  // The destination reads nothing until the second channel has completed,
  // however long that takes on a busy machine.
  echo.stall_ms = -1;
  client slow(port, 1, 8u << 20);
  p.run([&] { return echo.accepted == 1; }, 3000);
  client quick(port, 2, 4u << 20);
  // The requests the callee sent for the stalled channel (the first one
  // opened), a request sent again (same epoch) once. On a starved machine the
  // other channel's destination may fall behind too and pause its own.
  auto requests = [&] {
    std::vector<int64_t> ev;
    for (const auto &r : p.callee.requests)
      if (r.chid == 0 && (ev.empty() || ev.back() != r.epoch))
        ev.push_back(r.epoch);
    return ev;
  };
  int32_t cache_max = 0;
  auto watch = [&] {
    for (int i = 0; i < SVM_MAX_MAPPINGS; ++i)
      if (svm_srv_t *si = svm_srvinfo_at(p.callee.ctx.svm, i))
        for (auto &c : si->chans)
          if (c.cache) {
            int32_t n = 0;
            ntbuf_get_total_size(c.cache, &n);
            cache_max = std::max(cache_max, n);
          }
  };
  EXPECT_TRUE(p.run(
      [&] {
        watch();
        return quick.done.load();
      },
      10000));
  EXPECT_TRUE(quick.ok) << "the second channel completes during the stall";
  EXPECT_FALSE(slow.done) << "the stalled channel is still waiting";
  // The pause comes once the kernel's buffers toward the destination are
  // full; on a busy machine the slow client may not have sent that much yet
  // when the quick channel completes.
  EXPECT_TRUE(p.run(
      [&] {
        watch();
        return !requests().empty();
      },
      10000))
      << "the stalled channel asks for a pause";
  // The stall pauses the channel: after four would-blocks in a row the
  // receiver caches and asks for one pause. While the destination reads
  // nothing, the kernel's socket buffers may still take the cache; a drained
  // cache is freed with a restore request, and the next four would-blocks
  // pause again. So the requests alternate, pause first, each with the epoch
  // after the one before it. A request sent again because its response was
  // late keeps its epoch and is the same request.
  std::vector<int64_t> during = requests();
  EXPECT_TRUE(!during.empty() && during[0] < 0) << "the first request is a pause";
  for (size_t i = 1; i < during.size(); ++i) {
    EXPECT_NE(during[i - 1] < 0, during[i] < 0) << "request " << i << " alternates";
    EXPECT_EQ(std::llabs(during[i - 1]) + 1, std::llabs(during[i])) << "request " << i << " takes the next epoch";
  }
  echo.released = true;
  EXPECT_TRUE(p.run(
      [&] {
        watch();
        return slow.done.load();
      },
      20000));
  EXPECT_TRUE(slow.ok);
  EXPECT_LE(cache_max, 2 << 20);
  // Each drain is followed by exactly one restore request, with an epoch
  // above its pause. (A destination that is still slow once it reads may
  // take a second short pause and restore; on a busy machine that restore
  // can come after the client has read everything.) A request repeated
  // because its response was late keeps its epoch and counts once.
  p.run(
      [&] {
        std::vector<int64_t> ev = requests();
        return !ev.empty() && ev.size() % 2 == 0 && ev.back() > 0;
      },
      5000);
  EXPECT_GE(p.callee.restore_reqs, 1) << "a restore after the drain";
  std::vector<int64_t> ev = requests();
  ASSERT_EQ(0u, ev.size() % 2) << "requests come in pairs";
  for (size_t i = 0; i + 1 < ev.size(); i += 2) {
    EXPECT_LT(ev[i], 0) << "request " << i << " is a pause";
    EXPECT_EQ(-ev[i] + 1, ev[i + 1]) << "request " << i + 1 << " restores with the next epoch";
  }
}

TEST_F(Svm, DroppedRestoreIsSentAgain) {
  echo_service echo;
  pair p;
  int port = 0;
  ASSERT_EQ(0, map(p, echo.port, &port));
  echo.stall_ms = 1500;
  p.callee.drop_restores = 1;
  client slow(port, 1, 6u << 20);
  EXPECT_TRUE(p.run([&] { return slow.done.load(); }, 20000));
  EXPECT_TRUE(slow.ok) << "the channel flows again";
  ASSERT_GE(p.callee.restore_reqs, 2);
  EXPECT_LE(p.callee.restore_ms[1] - p.callee.restore_ms[0], 2000u) << "sent again within 2 s";
}

}  // namespace
