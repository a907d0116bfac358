// Message intake, protection sizes, the flush entry and delivery.
#include <gtest/gtest.h>

#include "fake_services.h"
#include "ikcp_test_util.h"
#include "tp_log.h"

namespace {

using kcptest::one_end;
using kcptest::parse_segs;
using kcptest::seg_bytes;

// The 16-byte modes use the front of this array; bytes without an initializer are zero.
const uint8_t kKey[32] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba,
                          0xcb, 0xdc, 0xed, 0xfe, 0x0f, 1,    2,    3,    4,    5,    6};

struct aes_sizes {
  const char *name;
  int klen, mode, iv, aad, tag;
};
const aes_sizes kModes[] = {{"none", 0, 0, 0, 0, 0},
                            {"ecb", 16, 1, 0, 0, 0},
                            {"gcm12/0/16", 16, 2, 12, 0, 16},
                            {"gcm16/16/16", 32, 2, 16, 16, 16}};

struct msg_end : one_end {
  explicit msg_end(const aes_sizes &a = kModes[0], int role = 0)
      : one_end(role, 128, a.klen ? kKey : nullptr, a.klen) {
    // The sizes can be set only once the base has built kcp. EXPECT is used because ASSERT
    // contains a return with a value-like form that a constructor does not allow.
    if (a.mode == 2) {
      EXPECT_EQ(ikcp_set_aes_auth(kcp, 2, a.iv, a.aad, a.tag), 0);
    }
    add_udp();
    agree(TUNNEL_NPTU);
  }
  int msg(int kind, int n) {
    std::vector<uint8_t> b((size_t)n, 0x77);
    mchan_t mc{};
    mc.flags = MCHAN_FLAGS(kind, 0);
    return ikcp_sv2p_msg(kcp, &mc, nullptr, b.data(), n);
  }
};

TEST(IkcpMsg, MaxMessageLengthPerProtection) {
  // Each limit is 12 blocks, the first of them shorter by the message header. For gcm12/0/16 that
  // is 1344 + 11 * 1345 = 16139, and without protection 1375 + 11 * 1376 = 16511.
  const int want[] = {16511, 16484, 16139, 15899};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kModes[i].name);
    msg_end e(kModes[i]);
    EXPECT_EQ(ikcp_max_msg_len(e.kcp), want[i]);
  }
}

TEST(IkcpMsg, BlockCapacitiesAndExactFit) {
  const int cap0[] = {1375, 1359, 1344, 1324};
  // ECB adds at least one padding byte, so a block of 1376 carries 1375. The first block has 1375
  // bytes left after the header, which holds 85 cipher blocks or 1360 bytes, so 1359 of text. GCM
  // loses IV, AAD, tag and three more bytes: 1376 - 12 - 16 - 3 = 1345.
  const int cap[] = {1376, 1375, 1345, 1325};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kModes[i].name);
    msg_end e(kModes[i]);
    e.udp_out.close();  // nothing leaves: the queue shows the segments
    // The lengths sit on both sides of each border, so a capacity wrong by one byte changes a
    // segment count.
    struct {
      int len, segs;
    } cases[] = {{cap0[i], 1}, {cap0[i] + 1, 2}, {cap0[i] + cap[i], 2}, {cap0[i] + cap[i] + 1, 3}};
    for (const auto &c : cases) {
      uint32_t nxt = e.kb()->snd_nxt;
      ASSERT_EQ(e.msg(MCHAN_DIRECT, c.len), c.len);
      EXPECT_EQ(e.kb()->snd_nxt - nxt, (uint32_t)c.segs) << c.len;
    }
    // Exactly the granted blocks, and one byte more.
    int max = ikcp_max_msg_len(e.kcp);
    uint32_t nxt = e.kb()->snd_nxt;
    // A message that does not fit is refused whole, and snd_nxt shows that no part of it was
    // queued.
    EXPECT_EQ(e.msg(MCHAN_META, max + 1), IKCP_ERR_AGAIN);
    EXPECT_EQ(e.kb()->snd_nxt, nxt);
    EXPECT_EQ(e.msg(MCHAN_META, max), max);
    EXPECT_EQ(e.kb()->snd_nxt - nxt, 12u);
  }
}

TEST(IkcpMsg, SmallGrantTakesExactlyItsSpace) {
  msg_end e;
  e.udp_out.close();
  e.kb()->rmt_wnd = 2;  // two blocks may be granted
  // Two blocks hold 1375 + 1376 = 2751 bytes; 2752 would need a third.
  EXPECT_EQ(e.msg(MCHAN_DIRECT, 1375 + 1376 + 1), IKCP_ERR_AGAIN);
  EXPECT_EQ(e.kb()->snd_nxt, 0u);
  EXPECT_EQ(e.msg(MCHAN_DIRECT, 1375 + 1376), 1375 + 1376);
  EXPECT_EQ(e.kb()->snd_nxt, 2u);
}

TEST(IkcpMsg, EcbPadsToTheNextBlock) {
  // A text that already fills a cipher block gains a whole block of padding, so 16 becomes 32,
  // while 15 needs one byte. An empty body stays empty. The 1 added below is the channel header,
  // which is outside the padded part.
  for (auto [plain, wire] : {std::pair{16, 32}, std::pair{15, 16}, std::pair{0, 0}, std::pair{1, 16}}) {
    msg_end e(kModes[1]);
    e.udp_out.close();
    ASSERT_EQ(e.msg(MCHAN_DIRECT, plain), plain);
    EXPECT_EQ(KBufSndSegBySn(e.kb(), 0, 0)->len, (uint32_t)(1 + wire)) << plain;
  }
}

// Using an IV twice under one key breaks GCM, so a message cut into three blocks (1344, 1345 and
// 311 bytes) needs three of them.
TEST(IkcpMsg, EveryGcmBlockHasItsOwnIv) {
  msg_end e(kModes[2]);
  e.udp_out.close();
  ASSERT_EQ(e.msg(MCHAN_DIRECT, 3000), 3000);
  ASSERT_EQ(e.kb()->snd_nxt, 3u);
  std::vector<std::vector<uint8_t>> ivs;
  for (uint32_t sn = 0; sn < 3; ++sn) {
    kcpseg_t *s = KBufSndSegBySn(e.kb(), sn, 0);
    const uint8_t *end = s->data + s->len;
    // The block ends with the IV length, and the 12 IV bytes stand just before it.
    ASSERT_EQ(end[-1], 12);
    ivs.emplace_back(end - 13, end - 1);
  }
  EXPECT_NE(ivs[0], ivs[1]);
  EXPECT_NE(ivs[1], ivs[2]);
  EXPECT_NE(ivs[0], ivs[2]);
}

TEST(IkcpMsg, OpensAndClosesPassAZeroWindowUpToTheInFlightCap) {
  msg_end e;
  e.kb()->rmt_wnd = 0;
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodOpen);
  mc.chid = 3;
  EXPECT_EQ(e.msg(MCHAN_DIRECT, 10), IKCP_ERR_AGAIN) << "data waits for the window";
  int queued = 0;
  // An open or close without a body returns 0 on success. The bound of 10000 ends the loop should
  // the cap fail to hold.
  while (ikcp_sv2p_msg(e.kcp, &mc, nullptr, nullptr, 0) == 0 && queued < 10000) {
    ++queued;
    mc.flags = MCHAN_FLAGS(MCHAN_SVB, queued % 2 ? SVBMethodClose : SVBMethodOpen);
  }
  EXPECT_EQ(queued, (int)e.kb()->pool_num - 2);
  EXPECT_LT(e.kb()->snd_nxt - e.kb()->snd_una, e.kb()->pool_num - 1);
}

TEST(IkcpMsg, WriteEntryOnOtherTunnels) {
  msg_end e;
  e.add_tcp(TUNNEL_LAN);
  // The data tunnel is NPTU, so a write event on LAN has nothing to send and must not leave write
  // interest on.
  EXPECT_EQ(ikcp_write_tm(e.kcp, TUNNEL_LAN), 0);
  EXPECT_FALSE(e.sess.write_followed(e.sess.handles[TUNNEL_LAN]));
  e.kb()->data_tunnel = TUNNEL_NPANY;
  EXPECT_EQ(ikcp_write_tm(e.kcp, TUNNEL_NPTU), 0);
}

TEST(IkcpMsg, UserMessageAfterALossStillFindsItsBlocks) {
  msg_end e(kModes[2]);
  e.kb()->rmt_wnd = 128;
  // The congestion window limits transmission, not intake: a message of the maximum size still
  // gets its 12 blocks with cwnd at 1.
  e.kcp->cwnd = 1;  // as a timeout leaves it
  EXPECT_EQ(e.msg(MCHAN_DIRECT, 16139), 16139);
  EXPECT_EQ(e.kb()->snd_nxt, 12u);
}

TEST(IkcpMsg, ShortServiceReadCommitsOnlyTheBlocksUsed) {
  struct {
    size_t budget;
    uint32_t segs, last_len;
  } cases[] = {{1, 1, 9 + 1}, {1377, 2, 10}, {1367, 1, 1376}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.budget);
    msg_end e;
    e.kb()->rmt_wnd = 128;
    e.udp_out.close();
    kcpfake::fake_services svc(5);
    auto &src = svc.add_source(7, 100000);
    src.set_budget(c.budget, c.budget);
    mchan_t mc{};
    mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
    mc.chid = 7;
    EXPECT_EQ(ikcp_sv2p_msg(e.kcp, &mc, &src, nullptr, 0), (int)c.budget);
    EXPECT_EQ(e.kb()->snd_nxt, c.segs);
    EXPECT_EQ(KBufSndSegBySn(e.kb(), c.segs - 1, 0)->len, c.last_len);
    // The unused slots were not committed: the ring holds the used ones.
    int32_t want = 0;
    for (uint32_t sn = 0; sn < c.segs; ++sn) want += (int32_t)KBufSndSegBySn(e.kb(), sn, 0)->len + IKCP_HEAD_LEN;
    EXPECT_EQ(e.kb()->sndbuf_ring->dlen, want);
  }
}

TEST(IkcpMsg, GcmKeyIsRetiredAfter2To32Blocks) {
  msg_end e(kModes[2]);
  e.kb()->rmt_wnd = 128;
  // One block is left before 2^32. The first message uses it, and both later ones are refused,
  // with the log flag at 1.
  e.kcp->gcm_blocks = (1ull << 32) - 1;
  EXPECT_EQ(e.msg(MCHAN_DIRECT, 100), 100);
  EXPECT_EQ(e.msg(MCHAN_DIRECT, 100), IKCP_ERR_NOT_READY);
  EXPECT_EQ(e.msg(MCHAN_DIRECT, 100), IKCP_ERR_NOT_READY);
  EXPECT_EQ(e.kcp->gcm_spent_logged, 1);
}

// ---- delivery -------------------------------------------------------------------

std::vector<uint8_t> svb_data_push(const one_end &e, uint32_t sn, int n) {
  // The body is allocated with room for the 9 header bytes, which are then encoded over its start.
  std::vector<uint8_t> body((size_t)n + 9, 0x44);
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  mc.chid = 2;
  mchan_encode_head(body.data(), &mc);
  return seg_bytes(e.peer_seg(IKCP_CMD_PUSH, sn, 0, 128, (uint32_t)kcpfake::fclock::now()), body);
}

// The handler is a plain function without access to the test's locals, so its result and the
// length it saw go through globals.
int g_handler_result = 0;
int g_handler_len = 0;
int fixed_handler(void *, const mchan_t *, const struct iovec *, int, int len) {
  g_handler_len = len;
  // 1000 stands for a claim of 7 bytes more than were offered; other values are returned as they
  // are.
  return g_handler_result == 1000 ? len + 7 : g_handler_result;
}

TEST(IkcpDeliver, HandlerResultsAreClampedToWhatWasOffered) {
  // A negative result counts as nothing taken and an excessive one as everything offered. Only the
  // excessive claim empties the queue.
  struct {
    int result;
    int sqlen_after;
  } cases[] = {{-5, 1}, {1000, 0}, {0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.result);
    msg_end e(kModes[0], 1);
    g_p2sv_handler = fixed_handler;
    g_handler_result = c.result;
    e.feed_udp(svb_data_push(e, 0, 300));
    e.read_udp();
    EXPECT_EQ(g_handler_len, 300);
    EXPECT_EQ(e.kb()->sqlen, c.sqlen_after);
    // rcv_nxt moves when the segment is consumed, not when it arrives, so it is 0 while the
    // segment waits and 1 afterwards.
    EXPECT_EQ(e.kb()->rcv_nxt, (uint32_t)(1 - c.sqlen_after));
    g_p2sv_handler = nullptr;
  }
}

std::vector<int> g_offered;
int overclaiming_handler(void *, const mchan_t *, const struct iovec *, int, int len) {
  g_offered.push_back(len);
  return g_offered.size() == 1 ? len + 7 : len;
}

TEST(IkcpDeliver, OverclaimedResultNeverEatsBytesThatWereNotOffered) {
  msg_end e(kModes[0], 1);
  // Without a handler nothing is delivered during the read, so all twelve pieces are in the queue
  // before the first dispatch.
  g_p2sv_handler = nullptr;
  // Twelve pieces of one channel: a view stops at eleven areas, so the
  // twelfth is queued but not offered.
  for (uint32_t sn = 0; sn < 12; ++sn) e.feed_udp(svb_data_push(e, sn, 100));
  e.read_udp();
  ASSERT_EQ(e.kb()->sqlen, 12);
  g_offered.clear();
  g_p2sv_handler = overclaiming_handler;
  ikcp_p2sv_dispatch(e.kcp);
  ikcp_p2sv_dispatch(e.kcp);
  ASSERT_EQ(g_offered.size(), 2u);
  EXPECT_EQ(g_offered[0], 1100);
  // If the claim of 1107 were not cut to 1100, seven bytes of the twelfth piece would be lost and
  // this offer would be 93.
  EXPECT_EQ(g_offered[1], 100);
  g_p2sv_handler = nullptr;
}

TEST(IkcpDeliver, ConsumptionOnUdpWithNoAckPendingSendsOneWins) {
  msg_end e(kModes[0], 1);
  g_p2sv_handler = fixed_handler;
  g_handler_result = 0;
  e.feed_udp(svb_data_push(e, 0, 300));
  e.read_udp();
  e.kb()->rmt_wnd = 128;
  // The pending ACK is sent first, so the later consumption has no acknowledgement left to carry
  // the new window and needs a WINS of its own.
  ikcp_write_tm(e.kcp, TUNNEL_NPTU);  // the ACK goes
  auto acks = e.sent_udp();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(parse_segs(acks[0])[0].cmd, IKCP_CMD_ACK);
  g_handler_result = 1000;
  ikcp_p2sv_dispatch(e.kcp);
  auto sent = e.sent_udp();
  ASSERT_EQ(sent.size(), 1u);
  auto segs = parse_segs(sent[0]);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, IKCP_CMD_WINS);
  EXPECT_EQ(segs[0].una, 1u);
  g_p2sv_handler = nullptr;
}

std::vector<int> g_lengths;
int record_handler(void *, const mchan_t *, const struct iovec *, int, int len) {
  g_lengths.push_back(len);
  return len;
}

TEST(IkcpDeliver, TwoUserMessagesBackToBackArriveAsTwo) {
  msg_end e(kModes[0], 1);
  g_p2sv_handler = record_handler;
  g_lengths.clear();
  std::vector<uint8_t> all;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> body(101, 0x10);
    body[0] = MCHAN_FLAGS(MCHAN_DIRECT, 0);
    auto b = seg_bytes(e.peer_seg(IKCP_CMD_PUSH, (uint32_t)i, 0, 128, 1), body);
    e.feed_udp(b);
  }
  e.read_udp();
  // Each segment is a complete message of 101 bytes with a one-byte header. Joining them would
  // give a single call instead of two calls with 100.
  EXPECT_EQ(g_lengths, (std::vector<int>{100, 100}));
  g_p2sv_handler = nullptr;
}

}  // namespace
