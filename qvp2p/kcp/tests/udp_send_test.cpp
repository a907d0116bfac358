// Sending over the UDP tunnel: retransmission timing, probes, acknowledgement
// packing and the window after a loss.
#include <gtest/gtest.h>

#include "ikcp_test_util.h"

namespace {

using kcptest::one_end;
using kcptest::parse_segs;
using kcptest::seg_bytes;

// Starts with the UDP tunnel agreed. Time moves only when a test sets the fake clock, so nothing
// is resent until a test advances it and flushes.
struct udp_end : one_end {
  udp_end() {
    add_udp();
    agree(TUNNEL_NPTU);
  }
  int flush() { return ikcp_write_tm(kcp, TUNNEL_NPTU); }
  // Data segments among the datagrams sent since the last call.
  int pushes() {
    // Reading the datagrams also drains them, so some tests call this just to forget earlier
    // traffic.
    int n = 0;
    for (auto &d : sent_udp())
      for (auto &s : parse_segs(d)) n += s.cmd == IKCP_CMD_PUSH;
    return n;
  }
  int last_pause() const { return sess.pauses.empty() ? -999 : sess.pauses.back().pause_ms; }
};

TEST(IkcpUdpSend, TimeoutRetransmissionsBackOff) {
  udp_end e;
  uint64_t t0 = kcpfake::fclock::now();
  ASSERT_GE(e.user_msg(100), 0);
  // user_msg transmits at once, without a flush, which makes t0 the moment of the first send.
  ASSERT_EQ(e.pushes(), 1);
  std::vector<uint64_t> at;
  // Steps one millisecond at a time so that at holds exact times: 67, 187, 427 and 907, the last
  // being the loop's upper bound.
  for (uint64_t t = 1; t <= 67 + 120 + 240 + 480 && at.size() < 4; ++t) {
    kcpfake::fclock::set(t0 + t);
    e.flush();
    if (e.pushes()) at.push_back(t);
  }
  ASSERT_EQ(at.size(), 4u);
  // The first timeout is 67; the gaps after it start at 120 and double.
  EXPECT_EQ(at[0], 67u);
  EXPECT_EQ(at[1] - at[0], 120u);
  EXPECT_EQ(at[2] - at[1], 240u);
  EXPECT_EQ(at[3] - at[2], 480u);
}

TEST(IkcpUdpSend, SegmentTimeoutIsCappedAndRespected) {
  udp_end e;
  ASSERT_GE(e.user_msg(100), 0);
  // No acknowledgement arrives in this test, so the segment stays in the send buffer and the
  // pointer remains usable throughout.
  kcpseg_t *seg = KBufSndSegBySn(e.kb(), 0, 0);
  for (int i = 0; i < 40; ++i) {
    kcpfake::fclock::set(seg->resendts);
    e.flush();
  }
  // One count for each flush of the loop; the initial send is not included.
  EXPECT_EQ(seg->xmit, 40u);
  // Doubling from 120 passes the cap at the tenth gap (120 * 512 = 61440), so the remaining rounds
  // run at 60000.
  EXPECT_EQ(seg->rto, 60000u);
  e.sent_udp();
  kcpfake::fclock::set(seg->resendts - 1);
  e.flush();
  EXPECT_EQ(e.pushes(), 0) << "resent before its time";
  kcpfake::fclock::set(seg->resendts);
  e.flush();
  EXPECT_EQ(e.pushes(), 1);
}

TEST(IkcpUdpSend, NoFastRetransmissionWhileFastresendIsZero) {
  for (uint32_t dups : {0u, 1u, 2u, 3u, 5u, 100u}) {
    SCOPED_TRACE(dups);
    udp_end e;
    ASSERT_GE(e.user_msg(100), 0);
    e.pushes();
    // The duplicate count is set by hand. Ten milliseconds is well below the first timeout of 67,
    // so a resend here could only be a fast one.
    KBufSndSegBySn(e.kb(), 0, 0)->fastack = dups;
    kcpfake::fclock::advance(10);
    e.flush();
    EXPECT_EQ(e.pushes(), 0);
    EXPECT_EQ(e.kcp->fastack_snd, 0u);
  }
}

TEST(IkcpUdpSend, ZeroWindowProbesBackOffAndStopWhenTheWindowOpens) {
  udp_end e;
  e.kb()->rmt_wnd = 0;
  uint64_t start = kcpfake::fclock::now();
  // This flush sees the closed window and schedules the first probe; ts_probe is read only after
  // it.
  e.flush();
  std::vector<uint64_t> gaps;
  uint64_t last = start;
  for (int i = 0; i < 12; ++i) {
    // ts_probe holds the low 32 bits of the clock. Subtracting in 32 bits and adding to the 64-bit
    // start survives a wrap: low bits 4294966296 and a ts_probe of 6000 still give 7000. The final
    // -1 stops just short of the deadline.
    kcpfake::fclock::set(start + (uint32_t)(e.kcp->ts_probe - (uint32_t)start) - 1);
    e.flush();
    for (auto &d : e.sent_udp())
      for (auto &s : parse_segs(d)) ASSERT_NE(s.cmd, IKCP_CMD_WASK) << "probe before its time";
    kcpfake::fclock::advance(1);
    e.flush();
    int wasks = 0;
    for (auto &d : e.sent_udp())
      for (auto &s : parse_segs(d)) wasks += s.cmd == IKCP_CMD_WASK;
    ASSERT_EQ(wasks, 1);
    gaps.push_back(kcpfake::fclock::now() - last);
    last = kcpfake::fclock::now();
  }
  // Each gap is 1.5 times the previous one until the cap of 120000, reached at the ninth, so
  // twelve rounds are enough to see it.
  EXPECT_EQ(gaps[0], 7000u);
  EXPECT_EQ(gaps[1], 10500u);
  EXPECT_EQ(gaps[2], 15750u);
  EXPECT_EQ(gaps.back(), 120000u);
  e.kb()->rmt_wnd = 5;
  // Ten minutes pass, five times the longest gap, so a probe timer left running would show.
  for (int i = 0; i < 10; ++i) {
    kcpfake::fclock::advance(60000);
    e.flush();
    for (auto &d : e.sent_udp())
      for (auto &s : parse_segs(d)) EXPECT_NE(s.cmd, IKCP_CMD_WASK);
  }
}

TEST(IkcpUdpSend, WaskIsAnsweredByAWinsWithoutData) {
  udp_end e;
  e.feed_udp(seg_bytes(e.peer_seg(IKCP_CMD_WASK, 0, 0, 128, 0)));
  e.read_udp();
  e.flush();
  auto sent = e.sent_udp();
  ASSERT_EQ(sent.size(), 1u);
  auto segs = parse_segs(sent[0]);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, IKCP_CMD_WINS);
  EXPECT_EQ(segs[0].len, 0u);
  EXPECT_EQ(segs[0].wnd, 128);
  // The pending answer must be cleared once sent, or later flushes would repeat the WINS.
  EXPECT_EQ(e.kcp->probe, 0u);
}

TEST(IkcpUdpSend, AcknowledgementsArePackedIntoDatagrams) {
  // An acknowledgement is a bare 24-byte header: 30 make 720 bytes and 58 make 1392. A 59th would
  // need 1416, so 60 split into 58 and 2.
  struct {
    int acks;
    std::vector<size_t> sizes;
  } cases[] = {{30, {720}}, {58, {1392}}, {60, {1392, 48}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.acks);
    udp_end e;
    for (int i = 0; i < c.acks; ++i) kbuf_ack_push(e.kb(), (uint32_t)i, (uint32_t)(1000 + i));
    // Calls the acknowledgement writer directly, so no other segment can share the datagrams and
    // change their sizes.
    _ikcp_write_tm_udp_ack(e.kcp, e.sess.handles[0], TUNNEL_NPTU, 0);
    auto sent = e.sent_udp();
    ASSERT_EQ(sent.size(), c.sizes.size());
    // Runs on across datagrams, which proves that the split neither loses, repeats nor reorders an
    // entry.
    uint32_t next = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].size(), c.sizes[i]);
      for (auto &s : parse_segs(sent[i])) {
        EXPECT_EQ(s.cmd, IKCP_CMD_ACK);
        EXPECT_EQ(s.sn, next);
        EXPECT_EQ(s.ts, 1000 + next);
        ++next;
      }
    }
    EXPECT_EQ(e.kb()->aqlen, 0);
  }
}

TEST(IkcpUdpSend, AcknowledgementsBelowUnaAreDroppedButTheFirst) {
  udp_end e;
  // With una at 10, sn 3, 4 and 5 are already covered by it. Only 3 is kept, as the first entry; 5
  // sits between 12 and 13 to show that each entry is judged by itself.
  e.kb()->rcv_nxt = e.kb()->rcv_qnxt = 10;
  for (uint32_t sn : {3u, 4u, 12u, 5u, 13u}) kbuf_ack_push(e.kb(), sn, sn);
  _ikcp_write_tm_udp_ack(e.kcp, e.sess.handles[0], TUNNEL_NPTU, 0);
  auto sent = e.sent_udp();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint32_t> sns;
  for (auto &s : parse_segs(sent[0])) sns.push_back(s.sn);
  EXPECT_EQ(sns, (std::vector<uint32_t>{3, 12, 13}));
}

TEST(IkcpUdpSend, LossHalvesTheFlushWindowIntoThePause) {
  struct {
    uint16_t rmt_wnd;
    // Half the remote window, but at least 2: 128 gives 64, while 3 and 2 both halve to 1 and are
    // raised to 2.
    uint32_t ssthresh;
  } cases[] = {{128, 64}, {3, 2}, {2, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rmt_wnd);
    udp_end e;
    ASSERT_GE(e.user_msg(100), 0);
    EXPECT_EQ(e.last_pause(), 10) << "creation pace";
    e.kb()->rmt_wnd = c.rmt_wnd;
    // Exactly the first timeout, so the flush resends the segment and treats it as a loss: cwnd
    // drops to 1.
    kcpfake::fclock::advance(67);
    e.flush();
    EXPECT_EQ(e.kcp->cwnd, 1u);
    EXPECT_EQ(e.kcp->ssthresh, c.ssthresh);
    // The pause in milliseconds takes the value of ssthresh, replacing the 10 seen before the
    // loss.
    EXPECT_EQ(e.last_pause(), (int)c.ssthresh);
  }
}

TEST(IkcpUdpSend, NotAgreedSendsNothingAndPauses800) {
  udp_end e;
  e.kb()->tmstat = TMSTAT_WAITRSP;
  e.kb()->tun_switch->lastsend = kcpfake::fclock::now();  // no switch segment due
  EXPECT_EQ(e.flush(), 0);
  EXPECT_EQ(e.last_pause(), 800);
  EXPECT_TRUE(e.sent_udp().empty());
}

}  // namespace
