// Tunnel switching by epochs, detect and command packets, and the repeats
// that recover lost switch segments.
#include <gtest/gtest.h>

#include "ikcp_test_util.h"
#include "two_ends.h"

namespace {

using kcptest::one_end;
using kcptest::parse_segs;
using kcptest::seg_bytes;

// Each UDP datagram is parsed by itself and the results are joined in order; TCP output is parsed
// as one run of bytes.
std::vector<kcpseg_t> cmds_on(one_end &e, int kind) {
  if (kind == TUNNEL_NPTU) {
    std::vector<kcpseg_t> v;
    for (auto &d : e.sent_udp())
      for (auto &s : parse_segs(d)) v.push_back(s);
    return v;
  }
  return parse_segs(e.sent_tcp(kind));
}

int count_cmd(const std::vector<kcpseg_t> &v, int cmd) {
  int n = 0;
  for (auto &s : v) n += s.cmd == cmd;
  return n;
}

// NPTT is the tunnel that has just connected, yet the switch goes to LAN, which was there already.
// The request is written on the chosen tunnel and not on the new one, and its sn carries the
// epoch, 1 for the first switch.
TEST(IkcpSwitch, CallerChoosesTheBestConnectedTunnel) {
  one_end e(0);
  e.add_udp();
  e.add_tcp(TUNNEL_LAN);
  e.agree(TUNNEL_NPTU);
  e.add_tcp(TUNNEL_NPTT);
  ikcp_tunnel_connected(e.kcp, TUNNEL_NPTT);
  EXPECT_EQ(e.kb()->data_tunnel, (uint32_t)TUNNEL_LAN);
  // The data tunnel is set as soon as the request is out; the status shows that the peer has not
  // agreed yet.
  EXPECT_EQ(e.kb()->tmstat, TMSTAT_WAITRSP);
  auto segs = cmds_on(e, TUNNEL_LAN);
  ASSERT_EQ(count_cmd(segs, IKCP_CMD_SWITCH_REQ), 1);
  EXPECT_EQ(segs[0].sn, 1u);
  EXPECT_TRUE(cmds_on(e, TUNNEL_NPTT).empty());
}

// Epoch 4 arrives while 5 is current. Its header still acknowledges data and updates the window,
// but status, tunnel and epoch stay and no answer goes out. This has to hold for both roles and
// both commands.
TEST(IkcpSwitch, StaleEpochChangesOnlyUnaAndWindow) {
  for (int role : {0, 1}) {
    for (int cmd : {IKCP_CMD_SWITCH_REQ, IKCP_CMD_SWITCH_RESP}) {
      SCOPED_TRACE(role * 1000 + cmd);
      one_end e(role);
      e.add_udp();
      e.add_tcp(TUNNEL_LAN);
      e.agree(TUNNEL_NPTU);
      e.kb()->tun_switch->epoch = 5;
      e.kb()->tun_switch->lastsend = kcpfake::fclock::now();
      // Sends the message with sn 0, so that the una of 1 in the stale segment has something to
      // acknowledge.
      ASSERT_GE(e.user_msg(10), 0);
      e.sent_udp();
      e.feed_tcp(TUNNEL_LAN, seg_bytes(e.peer_seg(cmd, 4, 1, 33, 1)));
      ikcp_read_tm(e.kcp, TUNNEL_LAN, e.sess.handles[TUNNEL_LAN]);
      EXPECT_EQ(e.kb()->snd_una, 1u);
      EXPECT_EQ(e.kb()->rmt_wnd, 33);
      EXPECT_EQ(e.kb()->tmstat, TMSTAT_OK);
      EXPECT_EQ(e.kb()->data_tunnel, (uint32_t)TUNNEL_NPTU);
      EXPECT_EQ(e.kb()->tun_switch->epoch, 5u);
      EXPECT_TRUE(cmds_on(e, TUNNEL_LAN).empty());
    }
  }
}

TEST(IkcpSwitch, CalleeWaitsForTheCallerAfterLosingItsDataTunnel) {
  one_end e(1);
  e.add_tcp(TUNNEL_LAN);
  e.add_tcp(TUNNEL_RELAY);
  e.agree(TUNNEL_LAN);
  e.kb()->tun_switch->epoch = 1;
  // The handle is cleared before the call, so the disconnect finds LAN without a connection.
  e.sess.handles[TUNNEL_LAN] = nullptr;
  ikcp_tunnel_disconnect(e.kcp, TUNNEL_LAN);
  // The callee doesn't pick RELAY by itself, though it is connected. It keeps the old tunnel
  // value, refuses user data with IKCP_ERR_AGAIN and stays silent until the caller's request names
  // the tunnel by arriving on it.
  EXPECT_EQ(e.kb()->tmstat, TMSTAT_WAITREQ);
  EXPECT_EQ(e.kb()->data_tunnel, (uint32_t)TUNNEL_LAN);
  EXPECT_EQ(e.user_msg(10), IKCP_ERR_AGAIN);
  EXPECT_TRUE(cmds_on(e, TUNNEL_RELAY).empty());
  e.feed_tcp(TUNNEL_RELAY, seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_REQ, 2, 0, 128, 1)));
  ikcp_read_tm(e.kcp, TUNNEL_RELAY, e.sess.handles[TUNNEL_RELAY]);
  // Answering is not the end of the switch: the callee waits for the caller's confirmation. Its
  // response repeats the epoch of the request, 2.
  EXPECT_EQ(e.kb()->tmstat, TMSTAT_WAITRSP);
  EXPECT_EQ(e.kb()->data_tunnel, (uint32_t)TUNNEL_RELAY);
  auto segs = cmds_on(e, TUNNEL_RELAY);
  ASSERT_EQ(count_cmd(segs, IKCP_CMD_SWITCH_RESP), 1);
  EXPECT_EQ(segs[0].sn, 2u);
}

// The response carries the current epoch while the status is already OK. The data tunnel follows
// to the one it arrived on, but no change is flagged and no new round starts.
TEST(IkcpSwitch, ResponseInTmokMovesTheTunnelWithoutAChange) {
  one_end e(1);
  e.add_tcp(TUNNEL_LAN);
  e.add_tcp(TUNNEL_RELAY);
  e.agree(TUNNEL_LAN);
  e.kb()->tun_switch->epoch = 1;
  e.feed_tcp(TUNNEL_RELAY, seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_RESP, 1, 0, 128, 1)));
  ikcp_read_tm(e.kcp, TUNNEL_RELAY, e.sess.handles[TUNNEL_RELAY]);
  EXPECT_EQ(e.kb()->data_tunnel, (uint32_t)TUNNEL_RELAY);
  EXPECT_EQ(e.kb()->tun_changed, 0);
  EXPECT_EQ(e.kb()->tmstat, TMSTAT_OK);
}

TEST(IkcpSwitch, DetectAndCommandPacketRules) {
  one_end e(0);
  e.add_udp();
  e.add_tcp(TUNNEL_LAN);
  e.agree(TUNNEL_LAN);
  // A busy TCP data tunnel refuses a detect.
  e.tcp_out[TUNNEL_LAN]->set_would_block(true);
  // The blocked stream leaves this message unsent, which makes the tunnel busy. A detect is then
  // refused with 0, and after ikcp_write_tm has written the rest the same call succeeds.
  ASSERT_GE(e.user_msg(10), 0);
  EXPECT_EQ(ikcp_send_detect_pkg(e.kcp, TUNNEL_LAN, IKCP_CMD_DETECT_REQ, 1), 0);
  e.tcp_out[TUNNEL_LAN]->set_would_block(false);
  ikcp_write_tm(e.kcp, TUNNEL_LAN);
  // 24 bytes of header and 2 of body.
  EXPECT_EQ(ikcp_send_detect_pkg(e.kcp, TUNNEL_LAN, IKCP_CMD_DETECT_REQ, 1), 26);
  // Directly on a tunnel that is not the data tunnel.
  EXPECT_EQ(ikcp_send_detect_pkg(e.kcp, TUNNEL_NPTU, IKCP_CMD_DETECT_REQ, 7), 26);
  auto d = cmds_on(e, TUNNEL_NPTU);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].cmd, IKCP_CMD_DETECT_REQ);
  EXPECT_EQ(ikcp_send_detect_pkg(e.kcp, TUNNEL_NPTT, IKCP_CMD_DETECT_REQ, 7), 0) << "no handle";
  // Command packets on a UDP data tunnel: below 1376 bytes only.
  e.agree(TUNNEL_NPTU);
  std::vector<uint8_t> big(1376, 1);
  EXPECT_EQ(ikcp_send_cmd_pkg(e.kcp, IKCP_CMD_META, 1376, big.data()), 0);
  // The largest body that passes makes a packet of 1,399 bytes; one more byte is refused with 0
  // and not split.
  EXPECT_EQ(ikcp_send_cmd_pkg(e.kcp, IKCP_CMD_META, 1375, big.data()), 1375 + 24);
}

// Latency is the time from the switch request to its first response, and -1 as long as there is
// none.
TEST(IkcpSwitch, LatencyComesFromTheFirstResponse) {
  one_end e(0);
  e.add_udp();
  ikcp_tunnel_connected(e.kcp, TUNNEL_NPTU);
  ASSERT_EQ(e.kb()->tmstat, TMSTAT_WAITRSP);
  EXPECT_EQ(ikcp_tunnel_latency(e.kcp, TUNNEL_NPTU), -1);
  kcpfake::fclock::advance(30);
  e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_RESP, 1, 0, 128, 1)));
  e.read_udp();
  EXPECT_EQ(ikcp_tunnel_latency(e.kcp, TUNNEL_NPTU), 30);
  kcpfake::fclock::advance(20);
  // The repeated response comes 50 ms after the request. Taking it would turn the 30 into 50, so a
  // repeat must not overwrite the value.
  e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_RESP, 1, 0, 128, 1)));
  e.read_udp();
  EXPECT_EQ(ikcp_tunnel_latency(e.kcp, TUNNEL_NPTU), 30);
  EXPECT_EQ(ikcp_tunnel_latency(e.kcp, TUNNEL_LAN), -1);
}

TEST(IkcpSwitch, ForgedEpochsAndReflectedRequestsAreIgnored) {
  // The callee ignores an epoch of 0xFFFFFFFF: it is behind, serially.
  {
    one_end e(1);
    e.add_udp();
    e.agree(TUNNEL_NPTU);
    e.kb()->tun_switch->epoch = 3;
    // Epochs are compared by their signed difference: 0xFFFFFFFF - 3 is -4, so this is an old
    // epoch and not a huge new one. Accepting it would leave the callee with a number that the
    // caller's next epochs could hardly pass.
    e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_REQ, 0xFFFFFFFFu, 0, 128, 1)));
    e.read_udp();
    EXPECT_EQ(e.kb()->tun_switch->epoch, 3u);
    EXPECT_EQ(e.kb()->tmstat, TMSTAT_OK);
    EXPECT_EQ(count_cmd(cmds_on(e, TUNNEL_NPTU), IKCP_CMD_SWITCH_RESP), 0);
    // A later real switch still works.
    e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_REQ, 4, 0, 128, 1)));
    e.read_udp();
    EXPECT_EQ(e.kb()->tun_switch->epoch, 4u);
  }
  // The caller ignores any 104, and a 105 of another epoch.
  {
    one_end e(0);
    e.add_udp();
    e.agree(TUNNEL_NPTU);
    e.kb()->tun_switch->epoch = 3;
    // Covers the current epoch, the next one and one behind. Requests go from caller to callee, so
    // the caller acts on none of them, whatever the number.
    for (uint32_t sn : {3u, 4u, 0xFFFFFFFFu})
      e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_REQ, sn, 0, 128, 1)));
    e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_RESP, 9, 0, 128, 1)));
    e.read_udp();
    EXPECT_EQ(e.kb()->tmstat, TMSTAT_OK);
    EXPECT_EQ(e.kb()->tun_switch->epoch, 3u);
    EXPECT_TRUE(cmds_on(e, TUNNEL_NPTU).empty());
  }
}

TEST(IkcpSwitch, ReconnectedTcpKindParsesItsNewStreamCleanly) {
  one_end e(1);
  e.add_tcp(TUNNEL_LAN);
  e.agree(TUNNEL_LAN);
  kcpseg_t s = e.peer_seg(IKCP_CMD_PUSH, 0, 0, 128, 1);
  std::vector<uint8_t> body(500, 0x21);
  body[0] = MCHAN_FLAGS(MCHAN_DIRECT, 0);
  auto whole = seg_bytes(s, body);
  // 200 of 524 bytes: the header is complete, but the body isn't, so the bytes stay in the ring.
  e.feed_tcp(TUNNEL_LAN, std::vector<uint8_t>(whole.begin(), whole.begin() + 200));
  ikcp_read_tm(e.kcp, TUNNEL_LAN, e.sess.handles[TUNNEL_LAN]);
  e.sess.handles[TUNNEL_LAN] = nullptr;
  ikcp_tunnel_disconnect(e.kcp, TUNNEL_LAN);
  // The disconnect has to empty the ring. If the 200 bytes stayed, the new stream's first header
  // would be taken for the rest of the old body.
  EXPECT_EQ(e.kb()->rings[TUNNEL_LAN]->dlen, 0);
  e.add_tcp(TUNNEL_LAN);
  ikcp_tunnel_connected(e.kcp, TUNNEL_LAN);
  e.feed_tcp(TUNNEL_LAN, whole);
  EXPECT_GT(ikcp_read_tm(e.kcp, TUNNEL_LAN, e.sess.handles[TUNNEL_LAN]), 0);
  // The whole segment is received as sn 0, so the next one expected is 1.
  EXPECT_EQ(e.kb()->rcv_qnxt, 1u);
  EXPECT_EQ(e.kb()->rings[TUNNEL_LAN]->broken, 0);
}

TEST(IkcpSwitch, HalfWrittenSegmentOfALostStreamHoldsNothingBackOnTheNextConnection) {
  for (int role : {0, 1}) {
    SCOPED_TRACE(role == 0 ? "caller" : "callee");
    one_end e(role);
    e.add_tcp(TUNNEL_LAN);
    e.agree(TUNNEL_LAN);
    e.kb()->tun_switch->epoch = 3;
    // A 1000-byte message goes out 300 bytes deep when the stream is lost.
    e.tcp_out[TUNNEL_LAN]->set_write_budget(300, 300);
    // The segment is 1,025 bytes: 24 of header, one of channel flags and 1,000 of message. The
    // stream takes 300, which leaves 725 unsent.
    ASSERT_GT(e.user_msg(1000), 0);
    ASSERT_EQ(e.sent_tcp(TUNNEL_LAN).size(), 300u);
    e.sess.handles[TUNNEL_LAN] = nullptr;
    ikcp_tunnel_disconnect(e.kcp, TUNNEL_LAN);
    // A new connection of the same kind: its stream starts with the switch
    // segment, written at once.
    e.add_tcp(TUNNEL_LAN);
    ikcp_tunnel_connected(e.kcp, TUNNEL_LAN);
    // The caller opens the new round by itself in ikcp_tunnel_connected. The callee speaks once
    // the request of epoch 4 has arrived.
    if (role == 1) {
      e.feed_tcp(TUNNEL_LAN, seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_REQ, 4, 0, 128, 1)));
      ikcp_read_tm(e.kcp, TUNNEL_LAN, e.sess.handles[TUNNEL_LAN]);
    }
    auto first = parse_segs(e.sent_tcp(TUNNEL_LAN));
    // Exactly one segment: the 725 bytes left over must not go out ahead of the switch segment or
    // behind it, because the peer's new stream would read them as a header.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].cmd, role == 0 ? IKCP_CMD_SWITCH_REQ : IKCP_CMD_SWITCH_RESP);
    EXPECT_EQ(first[0].sn, 4u);
    // Once agreed, the message goes out whole, from its header.
    e.feed_tcp(TUNNEL_LAN, seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_RESP, 4, 0, 128, 1)));
    ikcp_read_tm(e.kcp, TUNNEL_LAN, e.sess.handles[TUNNEL_LAN]);
    ASSERT_EQ(e.kb()->tmstat, TMSTAT_OK);
    auto segs = parse_segs(e.sent_tcp(TUNNEL_LAN));
    std::vector<kcpseg_t> data;
    for (auto &s : segs)
      if (s.cmd == IKCP_CMD_PUSH) data.push_back(s);
    ASSERT_EQ(data.size(), 1u);
    // The message keeps its sn and is written again from its first byte; the 300 bytes that went
    // to the lost stream don't count.
    EXPECT_EQ(data[0].sn, 0u);
    EXPECT_EQ(data[0].len, 1001u);
  }
}

TEST(IkcpSwitch, CompletedChangeGivesUpTheOldStreamsUnparsedTail) {
  for (int responses : {1, 2}) {
    // With two responses, the second finds the status already OK and must leave the result as it
    // is.
    SCOPED_TRACE(responses);
    one_end e(1);
    e.add_udp();
    e.add_tcp(TUNNEL_RELAY);
    e.agree(TUNNEL_RELAY);
    e.kb()->tun_switch->epoch = 4;
    // The peer gave up a segment half written on RELAY.
    std::vector<uint8_t> body(400, 0x21);
    body[0] = MCHAN_FLAGS(MCHAN_DIRECT, 0);
    auto seg = seg_bytes(e.peer_seg(IKCP_CMD_PUSH, 0, 0, 128, 1), body);
    // 100 of 424 bytes, so the parser holds them and waits for a rest that will not come.
    e.feed_tcp(TUNNEL_RELAY, std::vector<uint8_t>(seg.begin(), seg.begin() + 100));
    ikcp_read_tm(e.kcp, TUNNEL_RELAY, e.sess.handles[TUNNEL_RELAY]);
    ASSERT_EQ(e.kb()->rings[TUNNEL_RELAY]->dlen, 100);
    // The switch to NPTU completes; a repeated 105 may come in the same read.
    e.kb()->tmstat = TMSTAT_WAITRSP;
    e.kb()->data_tunnel = TUNNEL_NPTU;
    for (int i = 0; i < responses; ++i) e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_RESP, 4, 0, 128, 1)));
    e.read_udp();
    EXPECT_EQ(e.kb()->tmstat, TMSTAT_OK);
    // If these bytes stayed, a later switch back to RELAY would append new segments to them and
    // misread the stream.
    EXPECT_EQ(e.kb()->rings[TUNNEL_RELAY]->dlen, 0) << "the old stream's tail was kept";
    EXPECT_EQ(e.kcp->ok_tunnel, TUNNEL_NPTU);
  }
}

// ---- recovery of lost switch segments, end to end -------------------------------

struct switch_h : ::testing::Test {
  std::unique_ptr<kcpharness::two_ends> h;
  // Per sender and command: times and epochs of switch segments written.
  struct sent {
    // 0 is the caller and 1 the callee, the same numbers as for end() and drop_nth.
    int from, cmd;
    uint32_t epoch;
    uint64_t at;
  };
  std::vector<sent> log;
  void SetUp() override {
    // The fake clock is set before the two ends are made, so each test starts from the same time.
    kcpfake::fclock::set(20000000);
    h = std::make_unique<kcpharness::two_ends>(kcpfake::test_seed(0x5117), 128, kcpharness::aes_cfg{});
    kcpharness::tunnel_cfg u;
    u.dgram.delay_ms = 3;
    h->configure(TUNNEL_NPTU, u);
    kcpharness::tunnel_cfg t;
    t.udp = false;
    h->configure(TUNNEL_RELAY, t);
    h->configure(TUNNEL_LAN, t);
    // Records segments as they are written, so one that the drop filter then loses is in the log
    // as well, and its repeat can be timed from it.
    h->write_tap = [this](int from, int, const struct iovec *iov, int cnt) {
      // A piece shorter than a header can't be decoded.
      if (cnt < 1 || iov[0].iov_len < IKCP_HEAD_LEN) return;
      kcpseg_t s{};
      decode_seg_head(static_cast<const uint8_t *>(iov[0].iov_base), &s);
      if (s.cmd == IKCP_CMD_SWITCH_REQ || s.cmd == IKCP_CMD_SWITCH_RESP)
        log.push_back({from, s.cmd, s.sn, kcpfake::fclock::now()});
    };
  }
  // The status is checked along with the tunnel, since data_tunnel already changes while a switch
  // is under way. Both ends must agree on the same kind.
  bool both_ok(int kind) {
    for (int i = 0; i < 2; ++i) {
      const kbuf_t *kb = h->end(i).kcp->kbuf;
      if (kb->tmstat != TMSTAT_OK || kb->data_tunnel != (uint32_t)kind) return false;
    }
    return true;
  }
  // Drops the n-th (1-based) switch segment `cmd` sent by `from`.
  void drop_nth(int from, int cmd, int nth, int *count) {
    // Copies the pointer and not the counter, so the caller's int has to live as long as the
    // harness runs. Segments before and after the n-th pass through and are still counted.
    h->drop_filter = [=](int f, int, const uint8_t *p, size_t n) {
      if (f != from || n < IKCP_HEAD_LEN || p[4] != cmd) return false;
      return ++*count == nth;
    };
  }
  std::vector<sent> of(int from, int cmd) {
    std::vector<sent> v;
    for (auto &s : log)
      if (s.from == from && s.cmd == cmd) v.push_back(s);
    return v;
  }
};

TEST_F(switch_h, LostRequestIsSentAgainAfter800msWithTheSameEpoch) {
  int n = 0;
  drop_nth(0, IKCP_CMD_SWITCH_REQ, 1, &n);
  h->connect(TUNNEL_NPTU);
  ASSERT_TRUE(h->run_until([&] { return both_ok(TUNNEL_NPTU); }, 10000));
  auto reqs = of(0, IKCP_CMD_SWITCH_REQ);
  ASSERT_GE(reqs.size(), 2u);
  // The repeat belongs to the same switch. A new epoch would make a late answer to the first
  // request look stale.
  EXPECT_EQ(reqs[1].epoch, reqs[0].epoch);
  EXPECT_GE(reqs[1].at - reqs[0].at, 800u);
}

// To the caller a lost response looks just like a lost request, so it repeats the request. The
// callee must answer that duplicate again although it has seen the epoch, or the caller would wait
// forever.
TEST_F(switch_h, LostResponseOfTheCalleeIsRecoveredByTheRepeatedRequest) {
  int n = 0;
  drop_nth(1, IKCP_CMD_SWITCH_RESP, 1, &n);
  h->connect(TUNNEL_NPTU);
  ASSERT_TRUE(h->run_until([&] { return both_ok(TUNNEL_NPTU); }, 10000));
  EXPECT_GE(of(0, IKCP_CMD_SWITCH_REQ).size(), 2u);
  EXPECT_GE(of(1, IKCP_CMD_SWITCH_RESP).size(), 2u);
}

// The caller confirms with a response segment of its own, and the callee isn't OK until it
// arrives. The caller is already OK and can't see the loss, so it repeats the confirmation until
// it hears from the callee.
TEST_F(switch_h, LostConfirmationIsRepeatedUntilTheCalleeIsHeard) {
  int n = 0;
  drop_nth(0, IKCP_CMD_SWITCH_RESP, 1, &n);
  h->connect(TUNNEL_NPTU);
  ASSERT_TRUE(h->run_until([&] { return both_ok(TUNNEL_NPTU); }, 10000));
  EXPECT_GE(of(0, IKCP_CMD_SWITCH_RESP).size(), 2u);
  // Once the callee's own traffic arrives the repeats stop.
  h->queue_message(1, MCHAN_DIRECT, 100);
  h->run_until([&] { return h->traffic_done(); }, 5000);
  size_t before = of(0, IKCP_CMD_SWITCH_RESP).size();
  // The condition is never true, so this just lets 10 seconds pass on the harness.
  h->run_until([] { return false; }, 10000);
  EXPECT_EQ(of(0, IKCP_CMD_SWITCH_RESP).size(), before);
  // The repeats are bounded too: at most eleven confirmations in all.
  EXPECT_LE(before, 11u);
}

TEST_F(switch_h, DataTunnelLostMidSwitchStartsANewEpoch) {
  h->connect(TUNNEL_RELAY);
  ASSERT_TRUE(h->run_until([&] { return both_ok(TUNNEL_RELAY); }, 10000));
  // Every switch segment on LAN is lost: the caller stays in tmwaitrsp.
  h->drop_filter = [](int, int kind, const uint8_t *p, size_t n) {
    return kind == TUNNEL_LAN && n >= IKCP_HEAD_LEN && (p[4] == IKCP_CMD_SWITCH_REQ || p[4] == IKCP_CMD_SWITCH_RESP);
  };
  h->connect(TUNNEL_LAN);
  // Shorter than the 800 ms before a repeat, and long enough to see the caller waiting.
  h->run_until([] { return false; }, 300);
  ASSERT_EQ(h->caller().kcp->kbuf->tmstat, TMSTAT_WAITRSP);
  uint32_t epoch = h->caller().kcp->kbuf->tun_switch->epoch;
  h->disconnect(TUNNEL_LAN);
  ASSERT_TRUE(h->run_until([&] { return both_ok(TUNNEL_RELAY); }, 10000));
  // Falling back to RELAY is a new switch, although the ends had agreed on that tunnel before. The
  // callee never received the LAN epoch, so its own number jumps by two; a newer epoch need not be
  // the next one.
  EXPECT_EQ(h->caller().kcp->kbuf->tun_switch->epoch, epoch + 1);
  EXPECT_EQ(h->callee().kcp->kbuf->tun_switch->epoch, epoch + 1);
}

}  // namespace
