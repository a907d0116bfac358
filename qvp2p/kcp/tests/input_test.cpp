// Reading from tunnels and the command handler.
#include <gtest/gtest.h>

#include "ikcp_test_util.h"

namespace {

using kcptest::one_end;
using kcptest::seg_bytes;

// Feeds crafted segments into one transport, either through a fake tunnel and ikcp_read_tm or
// straight into ikcp_cmd_handler, and checks window, round-trip and queue state afterwards. Most
// tests first put the end into an agreed state by hand, since no handshake runs here. The sink and
// can-write callbacks are process globals: a test that sets one puts it back to null at its end.
// This sink takes nothing of a direct message and the full length of other kinds.
int refuse_direct(void *, const mchan_t *mc, const struct iovec *, int, int len) {
  return MCHAN_KIND(mc->flags) == MCHAN_DIRECT ? 0 : len;
}

// A one-segment user message of n body bytes with sequence number sn.
std::vector<uint8_t> user_push(const one_end &e, uint32_t sn, int n) {
  kcpseg_t s = e.peer_seg(IKCP_CMD_PUSH, sn, 0, 128, kcpfake::fclock::now() & 0xffffffff);
  // One byte more than the body, for the one-byte channel head: n = 10 makes a segment of 24 + 11
  // = 35 bytes.
  std::vector<uint8_t> body((size_t)n + 1, 0x33);
  body[0] = MCHAN_FLAGS(MCHAN_DIRECT, 0);
  return seg_bytes(s, body);
}

TEST(IkcpRead, TcpReaderStopsFiveBlocksBeyondTheWindow) {
  struct {
    int over;  // sqlen - rcv_wnd
    int want;
  } cases[] = {{5, IKCP_ERR_AGAIN}, {4, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.over);
    one_end e(1, 16);
    e.add_tcp(TUNNEL_LAN);
    e.agree(TUNNEL_LAN);
    // The refusing sink keeps the messages queued; were they consumed, sqlen could not climb to 16
    // + over. With over = 5 the queue holds 21 and the next read is refused, with 20 it still goes
    // through.
    g_p2sv_handler = refuse_direct;
    std::vector<uint8_t> all;
    for (int i = 0; i < 16 + c.over; ++i) {
      auto b = user_push(e, (uint32_t)i, 10);
      all.insert(all.end(), b.begin(), b.end());
    }
    e.feed_tcp(TUNNEL_LAN, all);
    while (e.tcp_in[TUNNEL_LAN]->buffered() > 0) ASSERT_GT(ikcp_read_tm(e.kcp, TUNNEL_LAN, e.sess.handles[2]), 0);
    ASSERT_EQ(e.kb()->sqlen, 16 + c.over);
    e.feed_tcp(TUNNEL_LAN, user_push(e, (uint32_t)(16 + c.over), 10));
    int r = ikcp_read_tm(e.kcp, TUNNEL_LAN, e.sess.handles[2]);
    if (c.want < 0) {
      EXPECT_EQ(r, c.want);
      // Bytes left in the link show that the reader stopped before reading, not after.
      EXPECT_GT(e.tcp_in[TUNNEL_LAN]->buffered(), 0u) << "read although the window was full";
    } else {
      EXPECT_GT(r, 0);
    }
    g_p2sv_handler = nullptr;
  }
}

TEST(IkcpRead, TcpDataTunnelNotAgreedReadsOneBlockAtATime) {
  one_end e(1);
  e.add_tcp(TUNNEL_LAN);
  e.kb()->data_tunnel = TUNNEL_LAN;
  e.kb()->tmstat = TMSTAT_WAITRSP;
  std::vector<uint8_t> all;
  for (int i = 0; i < 10; ++i) {
    auto b = user_push(e, (uint32_t)i, 1000);
    all.insert(all.end(), b.begin(), b.end());
  }
  // Ten segments of 1025 bytes are waiting, so a reader that took what it could get would return
  // far more than one block of 1400.
  e.feed_tcp(TUNNEL_LAN, all);
  int r = ikcp_read_tm(e.kcp, TUNNEL_LAN, e.sess.handles[2]);
  EXPECT_GT(r, 0);
  EXPECT_LE(r, IKCP_MTU);
}

TEST(IkcpRead, UdpSilenceRule) {
  // Junk alone for 61 s ends the tunnel.
  {
    one_end e(1);
    e.add_udp();
    ikcp_tunnel_connected(e.kcp, TUNNEL_NPTU);
    int r = 0;
    // The clock moves after the read, so the read at t = 61 happens 61 s after the tunnel came up.
    for (int t = 0; t <= 61 && r != IKCP_ERR_TIMEOUT; ++t) {
      std::vector<uint8_t> junk(40, 0xee);
      e.feed_udp(junk);
      r = e.read_udp();
      kcpfake::fclock::advance(1000);
    }
    EXPECT_EQ(r, IKCP_ERR_TIMEOUT);
  }
  // ACK-only traffic keeps it alive after a 105 stamped an hour ahead.
  {
    one_end e(1);
    e.add_udp();
    e.agree(TUNNEL_NPTU);
    ikcp_tunnel_connected(e.kcp, TUNNEL_NPTU);
    uint32_t ahead = (uint32_t)kcpfake::fclock::now() + 3600u * 1000u;
    e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_SWITCH_RESP, 0, 0, 128, ahead)));
    e.read_udp();
    // Without a stored peer clock sample the loop below would pass without testing the hour of
    // difference.
    ASSERT_NE(e.kb()->tun_switch->rmtts, 0u);
    // 240 steps of 500 ms make two minutes, well past the 61 s that ended the tunnel above. The
    // ACK times are on our clock, an hour behind the sampled peer clock, and must still count as
    // fresh.
    for (int t = 0; t < 240; ++t) {
      kcpfake::fclock::advance(500);
      e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_ACK, 0, 0, 128, (uint32_t)kcpfake::fclock::now())));
      ASSERT_NE(e.read_udp(), IKCP_ERR_TIMEOUT) << "at " << t;
    }
  }
}

// Puts n one-block user messages in flight on an agreed UDP tunnel.
void in_flight(one_end &e, int n) {
  e.add_udp();
  e.agree(TUNNEL_NPTU);
  for (int i = 0; i < n; ++i) ASSERT_GE(e.user_msg(100), 0);
  // Only throws the sent datagrams away; the intake has already sent them, which the buf check
  // confirms.
  e.sent_udp();
  ASSERT_EQ(e.kb()->buf, n);
}

TEST(IkcpCommands, AckTable) {
  struct {
    const char *what;
    uint32_t sn;
    int32_t age;  // now - ts
    bool marks, samples;
  } cases[] = {{"future ts", 1, -50, true, false},
               {"sn == snd_nxt", 4, 20, false, true},
               {"sn below snd_una", 0xffffffff, 20, false, true},
               {"in flight", 2, 20, true, true},
               {"ts 2^31-1 old", 2, 0x7fffffff, true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    one_end e;
    in_flight(e, 4);
    kbuf_t *kb = e.kb();
    int32_t rto = e.kcp->rx_rto;
    // Unsigned subtraction, so age -50 gives a time 50 ms ahead. In flight are sn 0 to 3, and una
    // 1 frees sn 0, which is why the cases that expect a mark use sn 1 or 2.
    kcpseg_t s = e.peer_seg(IKCP_CMD_ACK, c.sn, 1, 77, (uint32_t)kcpfake::fclock::now() - (uint32_t)c.age);
    EXPECT_EQ(ikcp_cmd_handler(&s, TUNNEL_NPTU, e.kcp, kb), 0);
    int marked = 0;
    for (uint32_t i = 0; i < 4; ++i) marked += KBufSndSegBySn(kb, i, 0)->state == KSEG_ACK;
    EXPECT_EQ(marked, c.marks ? 1 : 0);
    EXPECT_EQ(e.kcp->rx_srtt != 0, c.samples);
    if (!c.samples) {
      EXPECT_EQ(e.kcp->rx_rto, rto);
    }
    EXPECT_EQ(kb->snd_una, 1u) << "una of the ack still counts";
    EXPECT_EQ(kb->rmt_wnd, 77) << "wnd of the ack still counts";
  }
}

TEST(IkcpCommands, RoundTripEstimateStaysInItsBounds) {
  struct {
    int32_t rtt;
    int lo, hi;
  } cases[] = {{1000, 800, 800}, {0, 100, 100}, {30, 100, 800}};
  for (const auto &c : cases) {
    one_end e;
    // Twenty equal samples let the smoothed value settle. The timeout starts at 60, below the
    // floor, so samples of 0 have to lift it to 100.
    for (int i = 0; i < 20; ++i) ikcp_update_ack(e.kcp, c.rtt);
    EXPECT_GE(e.kcp->rx_rto, c.lo) << c.rtt;
    EXPECT_LE(e.kcp->rx_rto, c.hi) << c.rtt;
  }
}

TEST(IkcpCommands, UnaIsUsedOnlyWithinWhatWasSent) {
  struct {
    const char *what;
    uint32_t una;
    uint32_t snd_una_after;
    int buf_after;
  } cases[] = {{"at snd_una", 0, 0, 4}, {"below snd_una", 0xfffffff0u, 0, 4}, {"inside", 3, 3, 1},
               {"at snd_nxt", 4, 4, 0}, {"above snd_nxt", 5, 0, 4}, {"far above", 0x80000000u, 0, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    one_end e;
    in_flight(e, 4);
    // With snd_una 0 and snd_nxt 4 only una 1 to 4 may free anything; 0xfffffff0 counts as 16
    // behind, not far ahead.
    kcpseg_t s = e.peer_seg(IKCP_CMD_WINS, 0, c.una, 9, 0);
    ikcp_cmd_handler(&s, TUNNEL_NPTU, e.kcp, e.kb());
    EXPECT_EQ(e.kb()->snd_una, c.snd_una_after);
    EXPECT_EQ(e.kb()->buf, c.buf_after);
    EXPECT_EQ(e.kb()->rmt_wnd, 9);
  }
}

TEST(IkcpCommands, WaskSetsTheProbeBitEvenAtZeroWindow) {
  one_end e;
  kcpseg_t s = e.peer_seg(IKCP_CMD_WASK, 0, 0, 0, 0);
  ikcp_cmd_handler(&s, TUNNEL_NPTU, e.kcp, e.kb());
  EXPECT_EQ(e.kb()->rmt_wnd, 0);
  EXPECT_TRUE(e.kcp->probe & IKCP_ASK_TELL);
}

int g_canwrite_calls = 0;
int g_canwrite_freed = 0;
void count_canwrite(void *, int freed) {
  ++g_canwrite_calls;
  g_canwrite_freed = freed;
}

TEST(IkcpCommands, CanWriteOnlyWhenAnMtuWasFreed) {
  one_end e;
  in_flight(e, 3);
  g_kcp_canwrite = count_canwrite;
  g_canwrite_calls = 0;
  // Freeing one 125-byte segment: below one MTU.
  e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_WINS, 0, 1, 128, 1)));
  e.read_udp();
  EXPECT_EQ(g_canwrite_calls, 0);
  for (int i = 0; i < 2; ++i) ASSERT_GE(e.user_msg(1300), 0);
  // Frees two segments of 125 bytes and two of 1325, 2900 bytes in one go, which is above one MTU.
  e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_WINS, 0, 5, 128, 1)));
  e.read_udp();
  EXPECT_EQ(g_canwrite_calls, 1);
  EXPECT_GE(g_canwrite_freed, IKCP_MTU);
  g_kcp_canwrite = nullptr;
}

TEST(IkcpCommands, UnknownCommandIsSkippedAndTheRestIsHandled) {
  one_end e;
  e.add_udp();
  e.agree(TUNNEL_NPTU);
  kcpseg_t odd = e.peer_seg(99, 0, 0, 50, 0);
  EXPECT_EQ(ikcp_cmd_handler(&odd, TUNNEL_NPTU, e.kcp, e.kb()), IKCP_ERR_UNKNOWN_CMD);
  EXPECT_EQ(e.kb()->rmt_wnd, 128) << "an unknown command takes no common step";
  auto d = seg_bytes(odd);
  auto w = seg_bytes(e.peer_seg(IKCP_CMD_WINS, 0, 0, 42, 1));
  // Both segments share one datagram, so a window of 42 proves that parsing went on past the
  // unknown one.
  d.insert(d.end(), w.begin(), w.end());
  e.feed_udp(d);
  e.read_udp();
  EXPECT_EQ(e.kb()->rmt_wnd, 42);
}

int g_urgent_calls = 0;
int count_urgent(ikcp_t *, kcpseg_t *, void *) { return ++g_urgent_calls; }

TEST(IkcpCommands, UrgentSegmentsReachTheCallbackOnlyWhenOneIsSet) {
  one_end e;
  kcpseg_t s = e.peer_seg(IKCP_CMD_META, 0, 0, 128, 0);
  uint8_t body[2] = {0, 1};
  s.data = body;
  s.len = 2;
  g_urgent_calls = 0;
  EXPECT_EQ(ikcp_cmd_handler(&s, TUNNEL_NPTU, e.kcp, e.kb()), 0);  // none set: skipped
  ikcp_set_urgent(e.kcp, count_urgent);
  for (int cmd : {IKCP_CMD_DETECT_REQ, IKCP_CMD_DETECT_RESP, IKCP_CMD_META, IKCP_CMD_URGENT_107}) {
    s.cmd = (uint8_t)cmd;
    ikcp_cmd_handler(&s, TUNNEL_NPTU, e.kcp, e.kb());
  }
  // Four, not five: the call made before the callback was set must not have been counted.
  EXPECT_EQ(g_urgent_calls, 4);
}

}  // namespace
