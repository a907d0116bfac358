// Sending over a TCP tunnel: partial writes, write events, forced command
// segments and the byte stream itself.
#include <gtest/gtest.h>

#include "ikcp_test_util.h"

namespace {

using kcptest::one_end;
using kcptest::parse_segs;

// Queues and writes on the LAN tunnel, which the constructor marks as agreed; without that,
// unforced writes are refused.
struct tcp_end : one_end {
  explicit tcp_end(kcpfake::stream_params p = whole_writes()) {
    add_tcp(TUNNEL_LAN, p);
    agree(TUNNEL_LAN);
  }
  void *hnd() { return sess.handles[TUNNEL_LAN]; }
  // -999 stands for "no pause recorded" and can't be confused with -1, which a test below expects
  // as a real value.
  int last_pause() const { return sess.pauses.empty() ? -999 : sess.pauses.back().pause_ms; }
};

TEST(IkcpTcpSend, WriteStoppingInTheThirdOfFiveSegmentsResumesThere) {
  tcp_end e;
  // The socket blocks while messages are queued, so user_msg can't drain the queue before the
  // budget is set.
  e.tcp_out[TUNNEL_LAN]->set_would_block(true);
  for (int i = 0; i < 5; ++i) ASSERT_GE(e.user_msg(99), 0);  // 124 bytes each on the wire
  ASSERT_EQ(e.kb()->que, 5);
  e.tcp_out[TUNNEL_LAN]->set_would_block(false);
  // Room for 298 bytes: two whole segments (248) and the first 50 bytes of the third.
  e.tcp_out[TUNNEL_LAN]->set_write_budget(124 * 2 + 50, 124 * 2 + 50);
  int offered = 0;
  int r = _ikcp_write_tm_tcp(e.kcp, e.hnd(), TUNNEL_LAN, &offered, 0);
  EXPECT_EQ(offered, 5 * 124);
  EXPECT_EQ(r, 124 * 2 + 50);
  // Only fully written segments move from que to buf. The half-written sn 2 stays queued, and its
  // off of 50 marks where the next write starts.
  EXPECT_EQ(e.kb()->que, 3);
  EXPECT_EQ(e.kb()->buf, 2);
  EXPECT_EQ(KBufSndSegBySn(e.kb(), 2, 0)->off, 50);
  e.tcp_out[TUNNEL_LAN]->set_write_budget(SIZE_MAX, SIZE_MAX);
  r = _ikcp_write_tm_tcp(e.kcp, e.hnd(), TUNNEL_LAN, &offered, 0);
  // 3 * 124 - 50 = 322: the 50 bytes already written are not offered again.
  EXPECT_EQ(offered, 3 * 124 - 50);
  EXPECT_EQ(r, offered);
  auto stream = e.sent_tcp(TUNNEL_LAN);
  // Both writes are parsed as one stream; resending or skipping any bytes of segment 2 would break
  // the framing here.
  auto segs = parse_segs(stream);
  ASSERT_EQ(segs.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(segs[i].sn, i);
}

TEST(IkcpTcpSend, EmptyQueueStopsFollowingWriteEvents) {
  tcp_end e;
  int offered = 0;
  // With nothing queued the write reports AGAIN, and the pause of -1 ends write events, which
  // would otherwise keep firing on a writable socket.
  EXPECT_EQ(_ikcp_write_tm_tcp(e.kcp, e.hnd(), TUNNEL_LAN, &offered, 0), IKCP_ERR_AGAIN);
  EXPECT_EQ(e.last_pause(), -1);
  EXPECT_FALSE(e.sess.write_followed(e.hnd()));
}

TEST(IkcpTcpSend, NotAgreedPausesUnforcedWritesButForcedDetectGoesOut) {
  tcp_end e;
  e.sess.role = 1;
  e.kb()->tmstat = TMSTAT_WAITRSP;
  int offered = 0;
  EXPECT_EQ(_ikcp_write_tm_tcp(e.kcp, e.hnd(), TUNNEL_LAN, &offered, 0), IKCP_ERR_AGAIN);
  EXPECT_EQ(e.last_pause(), 2000);
  kcpseg_t *seg = kbuf_alloc_cmdseg(e.kb(), 2, IKCP_CMD_DETECT_REQ, TUNNEL_LAN, 0);
  ASSERT_NE(seg, nullptr);
  seg->data[0] = TUNNEL_LAN;
  seg->data[1] = 3;
  // The last argument forces the write past the agreement check. 26 is the 24-byte header plus the
  // two data bytes set above.
  EXPECT_EQ(_ikcp_write_tm_tcp(e.kcp, e.hnd(), TUNNEL_LAN, &offered, 1), 26);
  auto segs = parse_segs(e.sent_tcp(TUNNEL_LAN));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, IKCP_CMD_DETECT_REQ);
  // cmdqlen is back at its full count, so the written command segment has returned to its pool.
  EXPECT_EQ(e.kb()->cmdqlen, KBUF_CMDSEG_NUM);
}

TEST(IkcpTcpSend, CommandSegmentsAreNeverSentAgainAfterATunnelChange) {
  tcp_end e;
  e.add_tcp(TUNNEL_RELAY);
  ASSERT_GE(e.user_msg(50), 0);
  uint8_t meta[10] = {};
  ASSERT_GT(ikcp_send_cmd_pkg(e.kcp, IKCP_CMD_META, 10, meta), 0);
  ASSERT_NE(kbuf_alloc_cmdseg(e.kb(), 0, IKCP_CMD_WINS, TUNNEL_LAN, 0), nullptr);
  ikcp_write_tm(e.kcp, TUNNEL_LAN);
  e.sent_tcp(TUNNEL_LAN);
  EXPECT_EQ(e.kb()->cmdqlen, KBUF_CMDSEG_NUM);
  // The switch completes on RELAY: only the unacknowledged data goes again.
  e.kb()->tun_changed = 1;
  // Of the three segments queued for LAN (data, META, WINS), only the data may reappear on RELAY.
  kbuf_tunnel_change(e.kb(), TUNNEL_LAN, TUNNEL_RELAY);
  e.agree(TUNNEL_RELAY);
  ikcp_write_tm(e.kcp, TUNNEL_RELAY);
  auto segs = parse_segs(e.sent_tcp(TUNNEL_RELAY));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, IKCP_CMD_PUSH);
  EXPECT_EQ(e.kb()->cmdqlen, KBUF_CMDSEG_NUM);
}

TEST(IkcpTcpSend, ByteAtATimeWritesGiveTheSameStream) {
  std::vector<uint8_t> streams[2];
  for (int way = 0; way < 2; ++way) {
    kcpfake::stream_params p;
    // The second round accepts one byte per write, so each segment, header included, is resumed at
    // every possible offset.
    p.write_min = p.write_max = way == 0 ? SIZE_MAX : 1;
    tcp_end e(p);
    e.tcp_out[TUNNEL_LAN]->set_would_block(true);
    for (int n : {1, 500, 1375, 1376, 4000, 7})
      ASSERT_GE(e.user_msg(n), 0);
    e.tcp_out[TUNNEL_LAN]->set_would_block(false);
    // The bound turns a stalled queue into a failed assertion instead of an endless loop; the
    // payload is 7259 bytes, so even one byte per call ends far below it.
    for (int i = 0; i < 100000 && e.kb()->que > 0; ++i) ikcp_write_tm(e.kcp, TUNNEL_LAN);
    ASSERT_EQ(e.kb()->que, 0);
    streams[way] = e.sent_tcp(TUNNEL_LAN);
  }
  EXPECT_EQ(streams[0].size(), streams[1].size());
  EXPECT_TRUE(streams[0] == streams[1]);
}

}  // namespace
