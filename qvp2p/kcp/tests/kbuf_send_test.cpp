// Segment store: creation, the send side, acknowledgements, the tunnel-change
// reset, and a seeded model of random operation sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_env.h"
#include "kbuf_test_util.h"
#include "kcp_mem.h"
#include "ring_check.h"

namespace {

using namespace kcptest;
using kcpfake::rng;

// ---- creation -------------------------------------------------------------------

struct size_case {
  int wnd;
  uint32_t pool;
  int32_t ring;
};

// 16 and 4096 are the ends of the accepted range, so the table covers the smallest and the largest
// store as well as two between them. A change to the sizing has to be matched in these rows by
// hand.
TEST(KbufNew, SizesFollowTheWindow) {
  // The rows fit pool = 2 * wnd + 256 + 8, where 256 is the count a store passes by default, and
  // ring = pool * 1400, one full packet for each record. For wnd 128 that is 256 + 264 = 520
  // records and 520 * 1400 = 728000 bytes.
  const size_case cases[] = {{128, 520, 728000}, {512, 1288, 1803200}, {16, 296, 414400}, {4096, 8456, 11838400}};
  for (const auto &c : cases) {
    SCOPED_TRACE("wnd " + std::to_string(c.wnd));
    store s(c.wnd);
    ASSERT_NE(s.kb, nullptr);
    EXPECT_EQ(s->pool_num, c.pool);
    for (int i = 0; i < IKCP_TUNNEL_NUM; ++i) {
      EXPECT_EQ(s->rings[i]->size, c.ring);
      EXPECT_EQ(s->rings[i]->id, i);
    }
    EXPECT_EQ(s->sndbuf_ring->size, c.ring);
    EXPECT_EQ(s->sndbuf_ring->id, IKCP_SNDBUF_ID);
    EXPECT_EQ(s->rcv_wnd, (uint32_t)c.wnd);
    EXPECT_EQ(s->snd_wnd, (uint32_t)c.wnd);
    EXPECT_EQ(s->rmt_wnd, c.wnd);
    EXPECT_EQ(s->cmdqlen, KBUF_CMDSEG_NUM);
    EXPECT_EQ(s->data_tunnel, (uint32_t)TUNNEL_NPANY);
    EXPECT_EQ(s->pack_timeout, 60000);
    EXPECT_EQ(s->mss, IKCP_MSS);
    EXPECT_EQ(s->tmstat, TMSTAT_INIT);
  }
}

// Refusal means a null store, not a clamped value: 15 and 4097 lie one step outside the window
// range. A key must be 0, 16, 24 or 32 bytes long, and a nonzero length needs the bytes too.
TEST(KbufNew, RefusesOutOfRangeWindowsAndKeys) {
  uint8_t key[40] = {1, 2, 3};
  struct refusal {
    const char *what;
    int wnd, klen;
    const uint8_t *key;
  };
  const refusal cases[] = {{"window 15", 15, 0, nullptr},  {"window 4097", 4097, 0, nullptr},
                           {"window -1", -1, 0, nullptr},  {"key 8", 128, 8, key},
                           {"key 33", 128, 33, key},       {"key 16 without bytes", 128, 16, nullptr}};
  for (const auto &c : cases) {
    kbuf_t *kb = kbuf_new(1, nullptr, c.wnd, 256, IKCP_MTU, IKCP_OVERHEAD, c.key, c.klen, 16);
    EXPECT_EQ(kb, nullptr) << c.what;
    // Here kb is null when the refusal works, and kbuf_free accepts null. Should a case wrongly
    // succeed, this call keeps the store from leaking into the live-block counts of later tests.
    kbuf_free(kb);
  }
  for (int klen : {0, 16, 24, 32}) {
    store s(128, 256, key, klen);
    ASSERT_NE(s.kb, nullptr) << klen;
    EXPECT_EQ(s->klen, klen);
    EXPECT_EQ(s->mode, klen ? 1 : 0);
    EXPECT_EQ(0, std::memcmp(s->key, key, (size_t)klen));
  }
  EXPECT_EQ(kbuf_free(nullptr), nullptr);
}

// Creation is repeated with the first allocation failing, then the second, and so on, until n is
// larger than the number of allocations and the store comes out whole. Every earlier round must
// return null and bring the live-block count back to its starting value.
TEST(KbufNew, EachFailingAllocationGivesNullAndLeaksNothing) {
  int64_t live = ikcp_mem_live_blocks();
  int failures = 0;
  for (uint64_t n = 1; n < 100; ++n) {
    ikcp_mem_fail_nth(n);
    kbuf_t *kb = kbuf_new(1, nullptr, 16, 16, IKCP_MTU, IKCP_OVERHEAD, nullptr, 0, 16);
    // The injected fault is disarmed before anything else runs, so it cannot hit an allocation
    // made after kbuf_new returned.
    ikcp_mem_fail_nth(0);
    if (kb) {
      kbuf_free(kb);
      break;
    }
    ++failures;
    EXPECT_EQ(ikcp_mem_live_blocks(), live) << "allocation " << n << " failed and something stayed";
  }
  // Without a lower bound the test would also pass if fault injection did nothing and the first
  // round succeeded.
  EXPECT_GE(failures, 10) << "every allocation of the store was tried";
  EXPECT_EQ(ikcp_mem_live_blocks(), live);
}

// The third argument is an offset added to the sn, so (0, -1) asks for the record just before
// sequence zero. It must differ from the records of sn 0 to pool_num - 1, or a lookup one step
// back from zero would land on a record that the first lap uses for something else.
TEST(KbufNew, RecordBeforeSequenceZeroIsNoFirstLapRecord) {
  store s(128);
  kcpseg_t *before = KCPBufSegBySn(s, 0, -1);
  kcpseg_t *sbefore = KBufSndSegBySn(s, 0, -1);
  for (uint32_t sn = 0; sn < s->pool_num; ++sn) {
    ASSERT_NE(KCPBufSegBySn(s, sn, 0), before) << sn;
    ASSERT_NE(KBufSndSegBySn(s, sn, 0), sbefore) << sn;
  }
  // Offset and sn are interchangeable: 5 + 0 and 4 + 1 name the same record.
  EXPECT_EQ(KCPBufSegBySn(s, 5, 0), KCPBufSegBySn(s, 4, 1));
}

// ---- send side --------------------------------------------------------------------

TEST(KbufSend, ServiceMessageIsCutIntoFullSlotsAndARest) {
  store s;
  // Both counters move together, so nothing is in flight and the first segment takes sn 40.
  // Starting away from zero shows that sn comes from snd_nxt and not from the slot index.
  s->snd_una = s->snd_nxt = 40;
  std::vector<uint8_t> body(3000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = (uint8_t)i;
  int count = 0;
  kcpseg_t *first = queue_msg(s, svb(SVBMethodData), body, false, &count);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(count, 3);
  std::vector<kcpseg_t *> q = list_segs(&s->snd_queue);
  ASSERT_EQ(q.size(), 3u);
  // The 9-byte channel header travels in front of the body, so 3009 bytes are cut as 1376 + 1376 +
  // 257. frg counts down 2, 1, 0, so the last piece is the one with 0.
  const uint32_t lens[] = {1376, 1376, 257};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(q[(size_t)i]->sn, 40u + (uint32_t)i);
    EXPECT_EQ(q[(size_t)i]->frg, 2 - i);
    EXPECT_EQ(q[(size_t)i]->len, lens[i]);
    EXPECT_EQ(q[(size_t)i]->state, KSEG_SNDQUE);
    EXPECT_EQ(q[(size_t)i]->cmd, IKCP_CMD_PUSH);
    EXPECT_EQ(q[(size_t)i]->mclen, 9);
    EXPECT_TRUE(mchan_eq(&q[(size_t)i]->mc, &q[0]->mc));
  }
  EXPECT_EQ(s->snd_nxt, 43u);
  EXPECT_EQ(s->que, 3);
  // Each segment also holds a 24-byte head in the ring, which gives 72 + 3009 = 3081 bytes.
  EXPECT_EQ(s->sndbuf_ring->dlen, 3 * 24 + 3009);
  // Index 256 of the last piece is byte 2 * 1376 + 256 = 3008 of the message, and taking off the 9
  // header bytes gives body[2999], the final byte.
  EXPECT_EQ(q[2]->data[256], body[2999]);
}

TEST(KbufSend, NoWindowRefusesDataButACommandIsQueued) {
  store s;
  // 15 - 10 = 5 segments in flight fill the remote window of 5 exactly, so there is no room for
  // one more data segment.
  s->snd_una = 10;
  s->snd_nxt = 15;
  s->rmt_wnd = 5;
  struct iovec *iov = nullptr;
  EXPECT_EQ(kbuf_sv2p_alloc(s, &iov, 1, 0), 0);
  EXPECT_GT(kbuf_sv2p_alloc(s, &iov, 1, 1), 0) << "opens and closes pass the window";
  // Command segments are taken from their own pool of KBUF_CMDSEG_NUM and do not ask the window,
  // so a full window cannot hold back a probe.
  kcpseg_t *cmd = kbuf_alloc_cmdseg(s, 2, IKCP_CMD_DETECT_REQ, TUNNEL_LAN, 0);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->state, KSEG_SNDQUE);
  EXPECT_EQ(cmd->tunnel, TUNNEL_LAN);
  EXPECT_EQ(s->cmdqlen, KBUF_CMDSEG_NUM - 1);
  EXPECT_EQ(s->que, 1);
}

TEST(KbufSend, PartialTcpWriteResumesWithoutReencoding) {
  store s;
  kcpfake::fclock::set(1000);
  // A user message has a one-byte channel header, so 99 body bytes make a segment of 100, and 124
  // bytes on the wire with the head.
  kcpseg_t *seg = queue_msg(s, user_msg(), std::vector<uint8_t>(99, 0xAB));
  ASSERT_NE(seg, nullptr);
  ASSERT_EQ(seg->len, 100u);
  struct iovec *iov = nullptr;
  ASSERT_EQ(kbuf_sv2p_peek_tcp(s, &iov), 1);
  EXPECT_EQ(iov[0].iov_base, seg->data - 24);
  EXPECT_EQ(iov[0].iov_len, 124u);
  // The encoded head is saved so that the second peek can be compared with it byte for byte.
  uint8_t head[24];
  std::memcpy(head, seg->data - 24, 24);
  // The return value counts segments finished by this write. Ten bytes do not even cover the head,
  // so it is 0 and only off moves.
  EXPECT_EQ(kbuf_sv2p_sent_tcp(s, 10), 0);
  EXPECT_EQ(seg->off, 10);
  EXPECT_EQ(seg->state, KSEG_SNDQUE);
  // Clock and rcv_nxt both change here, so a head encoded again would differ from the saved one.
  // The receiver already holds its first 10 bytes, and mixing old and new bytes would corrupt the
  // stream.
  kcpfake::fclock::advance(500);
  s->rcv_nxt = 9;
  ASSERT_EQ(kbuf_sv2p_peek_tcp(s, &iov), 1);
  EXPECT_EQ(iov[0].iov_base, seg->data - 24 + 10);
  EXPECT_EQ(iov[0].iov_len, 114u);
  EXPECT_EQ(0, std::memcmp(head, seg->data - 24, 24)) << "the header that went out in part stays";
  // 124 - 10 = 114 bytes finish the segment. Only then does it move from snd_queue to snd_buf to
  // wait for its acknowledgement.
  EXPECT_EQ(kbuf_sv2p_sent_tcp(s, 114), 1);
  EXPECT_EQ(seg->state, KSEG_SNDBUF);
  EXPECT_EQ(s->buf, 1);
  EXPECT_EQ(s->que, 0);
}

TEST(KbufSend, TcpWriteAcrossSegmentsAndCommands) {
  store s;
  for (int i = 0; i < 3; ++i) ASSERT_NE(queue_msg(s, svb(SVBMethodData), std::vector<uint8_t>(50)), nullptr);
  kcpseg_t *cmd = kbuf_alloc_cmdseg(s, 0, IKCP_CMD_WINS, TUNNEL_NPANY, 0);
  ASSERT_NE(cmd, nullptr);
  struct iovec *iov = nullptr;
  // One entry is offered for each queued segment, the three data segments and the command, in the
  // order they were queued.
  ASSERT_EQ(kbuf_sv2p_peek_tcp(s, &iov), 4);
  int32_t before = s->sndbuf_ring->dlen;
  // The whole stream at once: three data segments to snd_buf, the command
  // finished and, being the last bytes written, given back at once.
  EXPECT_EQ(kbuf_sv2p_sent_tcp(s, 3 * (24 + 59) + 24), 4);
  EXPECT_EQ(s->buf, 3);
  EXPECT_EQ(s->que, 0);
  EXPECT_EQ(s->cmdqlen, KBUF_CMDSEG_NUM);
  // The data bytes stay in the ring until they are acknowledged: 3 * 83 = 249 remain out of 273.
  EXPECT_EQ(s->sndbuf_ring->dlen, before - 24);
}

TEST(KbufSend, FreeingByUnaStopsAtTheFirstUnacknowledged) {
  store s;
  s->snd_una = s->snd_nxt = 10;
  for (int i = 0; i < 3; ++i) ASSERT_NE(queue_msg(s, svb(SVBMethodData), std::vector<uint8_t>(100)), nullptr);
  // A UDP send takes one whole segment from the head of the queue, so three rounds put sn 10, 11
  // and 12 in flight.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kbuf_sv2p_sent_udp(s, kbuf_sv2p_peek_udp(s)), 1);
  EXPECT_EQ(kbuf_sv2p_sent_udp(s, list_segs(&s->snd_buf)[0]), 0) << "not in sndque";
  // una names the next sn the peer expects, so 12 frees 10 and 11 but not 12 itself.
  EXPECT_EQ(kbuf_free_sv2p_by_una(s, 12), 2);
  std::vector<kcpseg_t *> left = list_segs(&s->snd_buf);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->sn, 12u);
  EXPECT_EQ(s->buf, 1);
  // What remains is one segment: 24 head bytes, 9 of channel header and 100 of body.
  EXPECT_EQ(s->sndbuf_ring->dlen, 24 + 109);
  EXPECT_EQ(KBufSndSegBySn(s, 10, 0)->state, KSEG_IDLE);
}

TEST(KbufSend, SelectiveAckMarksOnceAndRepeatChangesNothing) {
  store s;
  ASSERT_NE(queue_msg(s, svb(SVBMethodData), std::vector<uint8_t>(10)), nullptr);
  kcpseg_t *seg = kbuf_sv2p_peek_udp(s);
  // An acknowledgement for a segment still in snd_queue is ignored. Marking it here would take it
  // out of the send path although the peer cannot have received it.
  EXPECT_EQ(kbuf_free_sv2p_by_sn(s, 0), 0);
  EXPECT_EQ(seg->state, KSEG_SNDQUE) << "not written yet: not in flight";
  kbuf_sv2p_sent_udp(s, seg);
  kbuf_free_sv2p_by_sn(s, 0);
  EXPECT_EQ(seg->state, KSEG_ACK);
  // The whole record is copied, so the comparison after the repeat catches a change in any field
  // and not just in state.
  kcpseg_t copy = *seg;
  kbuf_free_sv2p_by_sn(s, 0);  // "repeat"
  EXPECT_EQ(0, std::memcmp(&copy, seg, sizeof copy));
  EXPECT_EQ(s->buf, 1) << "stays in snd_buf until una passes it";
  EXPECT_EQ(kbuf_free_sv2p_by_una(s, 1), 1);
}

TEST(KbufSend, CommandSegmentsRunOutAndBadOnesAreRefused) {
  store s;
  for (int i = 0; i < KBUF_CMDSEG_NUM; ++i) ASSERT_NE(kbuf_alloc_cmdseg(s, 0, IKCP_CMD_WINS, 4, 0), nullptr) << i;
  int32_t dlen = s->sndbuf_ring->dlen;
  // The order inside the allocation matters: with the command pool empty the call must fail before
  // ring space is committed, otherwise those bytes would belong to no segment.
  EXPECT_EQ(kbuf_alloc_cmdseg(s, 0, IKCP_CMD_WINS, 4, 0), nullptr) << "tunidx fail";
  EXPECT_EQ(s->sndbuf_ring->dlen, dlen) << "nothing committed for it";
  EXPECT_EQ(s->que, KBUF_CMDSEG_NUM);
  store t;
  EXPECT_EQ(kbuf_alloc_cmdseg(t, IKCP_MSS + 1, IKCP_CMD_META, 4, 0), nullptr);
  EXPECT_EQ(kbuf_alloc_cmdseg(t, 0, IKCP_CMD_PUSH, 4, 0), nullptr);
  EXPECT_EQ(kbuf_alloc_cmdseg(t, -1, IKCP_CMD_META, 4, 0), nullptr);
  // A payload of exactly one MSS is the largest allowed, and with its head it fills one MTU: 1376
  // + 24 = 1400. The three calls above are refused for being one byte too long, for carrying the
  // data command and for a negative length.
  EXPECT_NE(kbuf_alloc_cmdseg(t, IKCP_MSS, IKCP_CMD_META, 4, 0), nullptr);
  EXPECT_EQ(t->sndbuf_ring->dlen, IKCP_MTU);
}

// Finished commands leave their bytes in the ring as a gap until a later kbuf_free_sv2p_by_una
// gives them back, and that call does so only once the gap has reached one MSS.
TEST(KbufSend, LeftoverCommandBytesAreGivenBackFromOneMss) {
  struct leftover_case {
    std::vector<int> lens;  // command payloads written in one go; the last is given back at once
    int32_t left;
  };
  // A payload of 976 takes 1000 bytes with its head. Two of them leave 2000, above 1376, so all
  // are given back; one leaves 1000, below it, so they stay.
  const leftover_case cases[] = {{{976, 976, 0}, 0}, {{976, 0}, 1000}};
  for (const auto &c : cases) {
    store s;
    int total = 0;
    for (int len : c.lens) {
      ASSERT_NE(kbuf_alloc_cmdseg(s, len, IKCP_CMD_META, 4, 0), nullptr);
      total += 24 + len;
    }
    struct iovec *iov = nullptr;
    ASSERT_EQ(kbuf_sv2p_peek_tcp(s, &iov), (int)c.lens.size());
    ASSERT_EQ(kbuf_sv2p_sent_tcp(s, total), (int)c.lens.size());
    EXPECT_EQ(s->sndbuf_ring->dlen, total - 24 - c.lens.back());
    // No data was sent, so una 0 frees no segment and the result is 0 in both cases. The call is
    // made for its second effect, giving back the gap.
    EXPECT_EQ(kbuf_free_sv2p_by_una(s, 0), 0);
    EXPECT_EQ(s->sndbuf_ring->dlen, c.left);
  }
}

// ---- tunnel change ------------------------------------------------------------------

TEST(KbufTunnelChange, UnacknowledgedDataGoesBackInOrderAndAcksAreDropped) {
  store s;
  s->snd_una = s->snd_nxt = 10;
  for (int i = 0; i < 3; ++i) ASSERT_NE(queue_msg(s, svb(SVBMethodData), std::vector<uint8_t>(30)), nullptr);
  // Only sn 10 and 11 are sent; 12 stays in snd_queue. The retransmission fields get nonzero
  // values so that the reset below can be seen.
  for (int i = 0; i < 2; ++i) {
    kcpseg_t *seg = kbuf_sv2p_peek_udp(s);
    kbuf_sv2p_sent_udp(s, seg);
    seg->xmit = 3;
    seg->rto = 200;
    seg->resendts = 99;
    seg->fastack = 1;
  }
  // sn 11 is acknowledged selectively but una has not passed it. It still goes back into the queue
  // with sn 10, since the tunnel change returns everything left in snd_buf.
  kbuf_free_sv2p_by_sn(s, 11);
  kbuf_ack_push(s, 5, 1);
  kbuf_ack_push(s, 6, 1);
  EXPECT_EQ(kbuf_tunnel_change(s, TUNNEL_NPTU, TUNNEL_LAN), 0) << "no completed switch: nothing happens";
  EXPECT_EQ(s->buf, 2);
  // tun_changed is the trigger for the reset, and the call clears it. That is why the same call
  // does nothing before this line and nothing again at the end.
  s->tun_changed = 1;
  EXPECT_EQ(kbuf_tunnel_change(s, TUNNEL_NPTU, TUNNEL_LAN), 2);
  EXPECT_EQ(s->tun_changed, 0);
  std::vector<kcpseg_t *> q = list_segs(&s->snd_queue);
  ASSERT_EQ(q.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The returned segments must come in front of 12, which was waiting already. Appending them
    // behind it would send 12, 10, 11.
    EXPECT_EQ(q[i]->sn, 10 + i);
    EXPECT_EQ(q[i]->state, KSEG_SNDQUE);
    EXPECT_EQ(q[i]->off, 0);
    EXPECT_EQ(q[i]->xmit, 0u);
    EXPECT_EQ(q[i]->rto, 0u);
    EXPECT_EQ(q[i]->resendts, 0u);
    EXPECT_EQ(q[i]->fastack, 0u);
  }
  EXPECT_EQ(s->buf, 0);
  EXPECT_EQ(s->que, 3);
  EXPECT_EQ(s->aqlen, 0);
  EXPECT_EQ(kbuf_ack_pop(s), nullptr);
  EXPECT_EQ(kbuf_tunnel_change(s, TUNNEL_NPTU, TUNNEL_LAN), 0) << "a second call changes nothing";
}

// Data and commands are treated differently when the stream breaks in mid-segment: data is rewound
// to offset 0 and encoded anew, while a command already begun is dropped.
TEST(KbufTunnelChange, PartlyWrittenHeadIsSentAgainWholeWithANewHeader) {
  store s;
  kcpfake::fclock::set(5000);
  kcpseg_t *cmd = kbuf_alloc_cmdseg(s, 40, IKCP_CMD_META, TUNNEL_NPANY, 0);
  ASSERT_NE(cmd, nullptr);
  struct iovec *iov = nullptr;
  ASSERT_EQ(kbuf_sv2p_peek_tcp(s, &iov), 1);
  ASSERT_EQ(kbuf_sv2p_sent_tcp(s, 7), 0);
  ASSERT_EQ(cmd->off, 7);
  kcpseg_t *data = queue_msg(s, user_msg(), std::vector<uint8_t>(200, 1));
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(kbuf_sv2p_peek_tcp(s, &iov), 2);
  // The command takes 64 bytes, of which 7 are out. The remaining 57 finish it and 10 more reach
  // into the data head, so one segment is counted as finished.
  ASSERT_EQ(kbuf_sv2p_sent_tcp(s, 64 - 7 + 10), 1);  // the command whole, the data head up to off 10
  ASSERT_EQ(data->off, 10);
  // A second command that went out only in part when the tunnel changes.
  kcpseg_t *cmd2 = kbuf_alloc_cmdseg(s, 10, IKCP_CMD_META, TUNNEL_NPANY, 0);
  ASSERT_NE(cmd2, nullptr);
  uint32_t ts_first = data->ts;
  // A later clock and a new rcv_nxt make the fresh head different from the one written in part. On
  // the new tunnel nobody has seen those 10 bytes, so the head can carry the current time and una.
  kcpfake::fclock::advance(77);
  s->rcv_nxt = 3;
  s->tun_changed = 1;
  kbuf_tunnel_change(s, TUNNEL_NPTT, TUNNEL_LAN);
  EXPECT_EQ(data->off, 0);
  EXPECT_EQ(cmd2->state, KSEG_SNDQUE) << "a command not yet begun stays queued";
  ASSERT_EQ(kbuf_sv2p_peek_tcp(s, &iov), 2);
  EXPECT_EQ(iov[0].iov_base, data->data - 24);
  EXPECT_EQ(iov[0].iov_len, data->len + 24);
  kcpseg_t h{};
  decode_seg_head(data->data - 24, &h);
  EXPECT_EQ(h.ts, ts_first + 77);
  EXPECT_EQ(h.una, 3u);
  EXPECT_EQ(h.sn, data->sn);
  EXPECT_EQ(h.len, data->len);

  // Now the command at the head is the one written in part.
  store t;
  kcpseg_t *c = kbuf_alloc_cmdseg(t, 40, IKCP_CMD_META, TUNNEL_NPANY, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(queue_msg(t, user_msg(), std::vector<uint8_t>(5)), nullptr);
  ASSERT_EQ(kbuf_sv2p_peek_tcp(t, &iov), 2);
  // 12 of the command's 64 bytes are written, so it is the begun segment when the tunnel changes.
  kbuf_sv2p_sent_tcp(t, 12);
  t->tun_changed = 1;
  kbuf_tunnel_change(t, TUNNEL_RELAY, TUNNEL_LAN);
  EXPECT_EQ(t->cmdqlen, KBUF_CMDSEG_NUM) << "the partly written command is back in the pool";
  EXPECT_EQ(t->que, 1);
  ASSERT_EQ(kbuf_sv2p_peek_tcp(t, &iov), 1);
  EXPECT_EQ(list_segs(&t->snd_queue)[0]->cmd, IKCP_CMD_PUSH);
}

TEST(KbufTunnelChange, OldTcpRingGivesUpItsPartialSegment) {
  store s;
  rbuf_t *rb = s->rings[TUNNEL_LAN];
  // The ring holds 500 received bytes, of which 300 have been parsed; the last 200 are the start
  // of a segment whose rest would have come over the old connection. The change cuts the ring back
  // to the parse point.
  rbuf_writed(rb, 500);
  rb->parse = rb->begin + 300;
  s->tun_changed = 1;
  kbuf_tunnel_change(s, TUNNEL_LAN, TUNNEL_NPTU);
  EXPECT_EQ(rb->dlen, 300);
  EXPECT_EQ(rb->wpos, 300);
  rbuf_t *nr = s->rings[TUNNEL_NPTT];
  // The same state is built on another ring, but this time the tunnel is both the old and the new
  // one, so its stream goes on and the 200 bytes must stay.
  rbuf_writed(nr, 500);
  nr->parse = nr->begin + 300;
  s->tun_changed = 1;
  kbuf_tunnel_change(s, TUNNEL_NPTT, TUNNEL_NPTT);
  EXPECT_EQ(nr->dlen, 500) << "the new data tunnel's stream is never rewound";
}

// ---- faults of the windows and the commit -------------------------------------------

// Checks that every live send record is found by its own sn.
void expect_records_by_sn(kbuf_t *kb) {
  // A mismatch or a repeated sn means that two live segments share one record. Commands are
  // skipped because the lookup by sn is for data. An ASSERT here returns only from this helper, so
  // callers test HasFatalFailure afterwards.
  std::set<uint32_t> seen;
  for (kcp_link_t *head : {&kb->snd_queue, &kb->snd_buf})
    for (kcpseg_t *seg : list_segs(head)) {
      if (seg->cmd != IKCP_CMD_PUSH) continue;
      ASSERT_EQ(KBufSndSegBySn(kb, seg->sn, 0), seg) << "sn " << seg->sn;
      ASSERT_TRUE(seen.insert(seg->sn).second) << "sn " << seg->sn << " twice";
    }
}

TEST(KbufWindow, HugeRemoteWindowNeverReusesALiveRecord) {
  uint64_t seed = kcpfake::test_seed(0xB16);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  rng r(seed);
  store s(16, 0);  // pool of 40 records
  // The peer offers far more than the 40 records could carry, so only the local limits can keep sn
  // n and sn n + 40 from being live together.
  s->rmt_wnd = 65535;
  int queued = 0;
  for (int step = 0; step < 5000; ++step) {
    if (queue_msg(s, user_msg(), {}) != nullptr) ++queued;
    while (kcpseg_t *seg = kbuf_sv2p_peek_udp(s)) kbuf_sv2p_sent_udp(s, seg);
    if (r.chance_pct(30)) {  // the peer acknowledges some of what is in flight
      // una moves by 0 up to the whole distance in flight, which includes the edge cases of no
      // progress and everything acknowledged.
      uint32_t inflight = s->snd_nxt - s->snd_una;
      s->snd_una += (uint32_t)r.below(inflight + 1);
      kbuf_free_sv2p_by_una(s, s->snd_una);
    }
    uint32_t inflight = s->snd_nxt - s->snd_una;
    ASSERT_LT(inflight, s->pool_num - 1);
    ASSERT_LE(inflight, s->snd_wnd) << "the data window is the smaller of ours and the peer's";
    expect_records_by_sn(s);
    if (HasFatalFailure()) return;
  }
  // This guards against a run in which the window stayed shut and the checks above had nothing to
  // look at.
  EXPECT_GT(queued, 1000);
}

TEST(KbufWindow, OpensAndClosesAtZeroRemoteWindowStopAtTheCap) {
  store s(16, 0);
  s->rmt_wnd = 0;
  int queued = 0;
  // 100 attempts are more than the cap, so the loop has to end by refusal. Nothing is
  // acknowledged, so every segment sent stays in snd_buf and counts as in flight.
  for (int i = 0; i < 100; ++i) {
    mchan_t mc = svb(i % 2 ? SVBMethodClose : SVBMethodOpen, (uint8_t)i);
    if (queue_msg(s, mc, {}, true) == nullptr) break;
    ++queued;
    kbuf_sv2p_sent_udp(s, kbuf_sv2p_peek_udp(s));
  }
  // With 40 records the cap is 38 segments in flight, even for messages that ignore the window.
  EXPECT_EQ(queued, (int)s->pool_num - 2);
  EXPECT_EQ(s->snd_nxt - s->snd_una, s->pool_num - 2);
  EXPECT_EQ(queue_msg(s, user_msg(), {}, false), nullptr);
  expect_records_by_sn(s);
}

TEST(KbufWindow, PartWayCommitFailureLeavesTheRingAsItWas) {
  store s;
  ASSERT_NE(queue_msg(s, svb(SVBMethodData), std::vector<uint8_t>(10)), nullptr);
  // Ring length, write position and next sn are noted after one good message, so the failures
  // below have a state other than empty to return to.
  int32_t dlen = s->sndbuf_ring->dlen, wpos = s->sndbuf_ring->wpos;
  uint32_t nxt = s->snd_nxt;
  struct iovec *iov = nullptr;
  ASSERT_EQ(kbuf_sv2p_alloc(s, &iov, 3, 0), 3);
  uint8_t head[16];
  mchan_t mc = svb(SVBMethodData);
  mchan_encode_head(head, &mc);
  iovec_write(iov, 1, 0, head, 9);
  iov[1].iov_len = 0;  // an empty slot in the middle: the message cannot be accounted
  // The first slot can be accounted before the empty one stops the commit, so the work done for it
  // has to be undone. The idle state checked below shows that its record was released too.
  EXPECT_EQ(kbuf_writed_sv2p(s, iov, 2 * IKCP_MSS, nullptr), nullptr);
  EXPECT_EQ(s->sndbuf_ring->dlen, dlen);
  EXPECT_EQ(s->sndbuf_ring->wpos, wpos);
  EXPECT_EQ(s->snd_nxt, nxt);
  EXPECT_EQ(s->que, 1);
  EXPECT_EQ(KBufSndSegBySn(s, nxt, 0)->state, KSEG_IDLE);
  // More bytes than the slots hold fails the same way.
  ASSERT_EQ(kbuf_sv2p_alloc(s, &iov, 2, 0), 2);
  iovec_write(iov, 1, 0, head, 9);
  // Two slots hold 2752 bytes, while 4128 are claimed.
  EXPECT_EQ(kbuf_writed_sv2p(s, iov, 3 * IKCP_MSS, nullptr), nullptr);
  EXPECT_EQ(s->sndbuf_ring->dlen, dlen);
  // And a commit without an allocation before it.
  EXPECT_EQ(kbuf_writed_sv2p(s, iov, 10, nullptr), nullptr);
  EXPECT_EQ(s->sndbuf_ring->dlen, dlen);
}

TEST(KbufWindow, CountersNearTheWrapCarryHundredsOfSegments) {
  uint64_t seed = kcpfake::test_seed(0x3a9);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  rng r(seed);
  store s(64, 0);
  // The first sn is 0xFFFFFF69, so sequence zero comes after 151 segments, and the 600 segments of
  // the loop lie on both sides of the wrap.
  s->snd_una = s->snd_nxt = 0xFFFFFFFFu - 150;
  uint32_t start = s->snd_nxt;
  std::set<uint32_t> acked_by_sn;
  // Unsigned subtraction gives the right count across the wrap. The loop can go past 600 by up to
  // 3, since a message of 3 * 1376 + 1 bytes takes four segments.
  while (s->snd_nxt - start < 600) {
    int len = (int)r.range(0, 3 * IKCP_MSS);
    // The result is ignored on purpose: with a full window nothing is queued, and the loop goes on
    // until an acknowledgement makes room.
    queue_msg(s, user_msg(), std::vector<uint8_t>((size_t)len, 7));
    while (kcpseg_t *seg = kbuf_sv2p_peek_udp(s)) kbuf_sv2p_sent_udp(s, seg);
    expect_records_by_sn(s);
    if (HasFatalFailure()) return;
    if (r.chance_pct(50)) {
      uint32_t inflight = s->snd_nxt - s->snd_una;
      // One sn in flight is marked before una moves, so una passes over marked and unmarked
      // segments alike. The guard is needed because a draw below zero has no valid result.
      if (inflight > 0) kbuf_free_sv2p_by_sn(s, s->snd_una + (uint32_t)r.below(inflight));
      s->snd_una += (uint32_t)r.below(inflight + 1);
      kbuf_free_sv2p_by_una(s, s->snd_una);
    }
  }
  EXPECT_LT(s->snd_nxt, start) << "the counter wrapped";
  // Acknowledging everything must leave the ring empty; a byte left over would mean that the
  // accounting drifted somewhere along the way.
  s->snd_una = s->snd_nxt;
  kbuf_free_sv2p_by_una(s, s->snd_una);
  EXPECT_EQ(s->buf, 0);
  EXPECT_EQ(s->sndbuf_ring->dlen, 0);
}

// ---- acknowledgements and staleness --------------------------------------------------

TEST(KbufAck, PendingAcknowledgementsKeepTheirOwnSn) {
  store s(16, 0);
  EXPECT_NE(kbuf_ack_push(s, 3, 100), nullptr);
  // The repeat returns the pending record and leaves its timestamp at 100, as the pop below shows.
  EXPECT_NE(kbuf_ack_push(s, 3, 200), nullptr);
  EXPECT_EQ(s->aqlen, 1) << "an sn already pending is not queued twice";
  // The pool has 40 records, so sn 60 falls on the record of sn 20. Overwriting it would lose the
  // acknowledgement of 20, so the push fails until 20 has been popped.
  uint32_t collide = 20 + s->pool_num;  // the same ack record as sn 20
  EXPECT_NE(kbuf_ack_push(s, 20, 1), nullptr);
  EXPECT_EQ(kbuf_ack_push(s, collide, 2), nullptr) << "record held by another sn";
  EXPECT_EQ(s->aqlen, 2);
  kcpack_t *a = kbuf_ack_pop(s);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sn, 3u);
  EXPECT_EQ(a->ts, 100u);
  a = kbuf_ack_pop(s);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sn, 20u);
  EXPECT_EQ(kbuf_ack_pop(s), nullptr);
  EXPECT_NE(kbuf_ack_push(s, collide, 2), nullptr) << "free again once sent";
}

TEST(KbufAck, StalenessComparesTheTwoIntervals) {
  store s;
  struct stale_case {
    uint32_t rmtts, locts, now, ts;
    bool stale;
  };
  // Only the difference between the two intervals counts. In the third row the local clock moved
  // 65001 - 5000 = 60001 ms and the remote one 0, which is above 60000; the second row gives
  // exactly 60000 and is not stale.
  const stale_case cases[] = {
      {1000, 5000, 65000, 61000, false},   // both intervals 60 s
      {1000, 5000, 65000, 1000, false},    // remote stands still: 60 s apart, exactly the limit
      {1000, 5000, 65001, 1000, true},     // one millisecond more
      {1000, 5000, 5000, 61001, true},     // remote ran ahead
      {3601000, 5000, 65000, 3661000, false},                     // a peer clock one hour ahead
      {0xFFFFF000u, 100, 100 + 30000, 0xFFFFF000u + 30000, false}, // the remote clock wraps
      {0x80000000u, 0, 0, 0, true},        // the largest distance stays defined
  };

  for (const auto &c : cases) {
    s->tun_switch->rmtts = c.rmtts;
    s->tun_switch->locts = c.locts;
    kcpfake::fclock::set(c.now);
    uint32_t r = c.ts - c.rmtts, l = c.now - c.locts;
    // Magnitudes are taken in unsigned arithmetic because 0x80000000 has no positive counterpart
    // in int32_t. Here 0u - 0x80000000 stays 0x80000000, which is far above the limit.
    r = (int32_t)r < 0 ? 0u - r : r;
    l = (int32_t)l < 0 ? 0u - l : l;
    bool want = (r > l ? r - l : l - r) > 60000;
    EXPECT_EQ(want, c.stale) << "case table is consistent";
    EXPECT_EQ(kbuf_pack_timeout(s, c.ts, 60000) != 0, c.stale) << c.ts;
  }
}

// ---- a seeded model of random operation sequences ------------------------------------

void check_store(kbuf_t *kb) {
  // Each counter is kept apart from its list, so a path that moves a segment without adjusting
  // both shows up here.
  ASSERT_EQ(list_len(&kb->snd_queue), kb->que);
  ASSERT_EQ(list_len(&kb->snd_buf), kb->buf);
  ASSERT_EQ(list_len(&kb->cmdseg_free), kb->cmdqlen);
  ASSERT_EQ(list_len(&kb->ack_list), kb->aqlen);
  for (kcpseg_t *seg : list_segs(&kb->snd_queue)) ASSERT_EQ(seg->state, KSEG_SNDQUE);
  for (kcpseg_t *seg : list_segs(&kb->snd_buf)) ASSERT_TRUE(seg->state == KSEG_SNDBUF || seg->state == KSEG_ACK);
  for (kcpseg_t *seg : list_segs(&kb->cmdseg_free)) ASSERT_EQ(seg->state, KSEG_IDLE);
  int live_cmds = 0;
  for (kcp_link_t *head : {&kb->snd_queue, &kb->snd_buf})
    for (kcpseg_t *seg : list_segs(head)) live_cmds += seg->cmd != IKCP_CMD_PUSH;
  // Commands are either free or in one of the two send lists, so the sum is constant. A smaller
  // sum means that one was lost, a larger one that it is in two places.
  ASSERT_EQ(live_cmds + kb->cmdqlen, KBUF_CMDSEG_NUM);
  // Idle send records are in no list.
  for (int a = 0; a < 2; ++a)
    for (uint32_t i = 0; i < kb->pool_num; ++i) {
      kcpseg_t *seg = &kb->snd_segs[a][i];
      // A record whose node points to itself is unlinked. An idle record still in a list could be
      // handed out again and break that list.
      if (seg->state == KSEG_IDLE) {
        ASSERT_TRUE(seg->node.next == &seg->node);
      }
    }
  // Live segments lie in the held bytes without overlapping, in ring order;
  // the rest of dlen is gaps (finished command bytes not given back yet).
  rbuf_t *rb = kb->sndbuf_ring;
  std::vector<std::pair<int32_t, int32_t>> spans;  // forward offset from rpos of the slot start, its length
  for (kcp_link_t *head : {&kb->snd_queue, &kb->snd_buf})
    for (kcpseg_t *seg : list_segs(head)) {
      int32_t start = (int32_t)((seg->data - rb->begin) - 24 - seg->pad);
      // The remainder is negative when the slot lies before rpos, so size is added and the
      // remainder taken again. With size 5000, rpos 1000 and start 200, -800 becomes 4200.
      int32_t fwd = ((start - rb->rpos) % rb->size + rb->size) % rb->size;
      spans.emplace_back(fwd, seg->pad + 24 + (int32_t)seg->len);
    }
  std::sort(spans.begin(), spans.end());
  // The walk goes from rpos through the held bytes. Spans (0, 100) and (150, 50) with dlen 230
  // give live = 150 and gaps = 50 + 30 = 80.
  int32_t at = 0, live = 0, gaps = 0;
  for (auto [fwd, n] : spans) {
    ASSERT_GE(fwd, at) << "live segments overlap";
    gaps += fwd - at;
    live += n;
    at = fwd + n;
  }
  ASSERT_LE(at, rb->dlen);
  gaps += rb->dlen - at;
  ASSERT_EQ(rb->dlen, live + gaps);
  expect_ring_consistent(rb);
}

TEST(KbufModel, RandomOperationSequencesKeepTheStoreConsistent) {
  uint64_t seed = kcpfake::test_seed(0x90de1);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  rng r(seed);
  store s(16, 8);
  // Sequence zero is 256 segments away, so a long run takes the counter through the wrap.
  s->snd_una = s->snd_nxt = 0xFFFFFF00u;
  kcpfake::fclock::set(1);
  // The count is taken after the store has been built, so the comparison at the end covers only
  // the operations.
  int64_t allocs = ikcp_mem_alloc_calls();
  for (int step = 0; step < 20000; ++step) {
    int op = (int)r.below(12);
    // The remote window changes before each operation and is zero about one time in ten, so sends
    // are refused at times and segments in flight can exceed a window that has just shrunk.
    s->rmt_wnd = (uint16_t)(r.chance_pct(10) ? 0 : r.range(1, 64));
    switch (op) {
      case 0:
      case 1: {  // a user message of up to 12 segments
        // The longest body plus its one-byte header is exactly 12 * 1376 bytes, which still fits
        // in 12 segments.
        queue_msg(s, user_msg(), std::vector<uint8_t>((size_t)r.range(0, 12 * IKCP_MSS - 1), 3));
        break;
      }
      case 2: queue_msg(s, svb(SVBMethodData), std::vector<uint8_t>((size_t)r.range(1, 3000), 4)); break;
      case 3: queue_msg(s, svb(r.chance_pct(50) ? SVBMethodOpen : SVBMethodClose), {}, true); break;
      case 4: kbuf_alloc_cmdseg(s, (int)r.range(0, 30), IKCP_CMD_WINS, 4, 0); break;
      case 5: {  // a TCP write of part of what is offered
        struct iovec *iov = nullptr;
        int n = kbuf_sv2p_peek_tcp(s, &iov);
        // The length runs from 0 to all that is offered, so writes end inside heads, inside bodies
        // and on segment borders.
        if (n) kbuf_sv2p_sent_tcp(s, (int)r.below((uint64_t)iovec_len(iov, n) + 1));
        break;
      }
      case 6: {  // a UDP send of the head
        kcpseg_t *seg = kbuf_sv2p_peek_udp(s);
        // A segment begun by a TCP write has off above 0 and must be finished as a stream; a
        // datagram would carry it whole.
        if (seg && seg->off == 0) kbuf_sv2p_sent_udp(s, seg);
        break;
      }
      case 7:
      case 8: {  // the peer's una moves
        uint32_t written = 0;  // the peer can acknowledge only what was written
        for (kcpseg_t *seg : list_segs(&s->snd_buf))
          if (seg->cmd == IKCP_CMD_PUSH) written = seg->sn - s->snd_una + 1;
        // With una 100 and 104 the last sn in snd_buf, written is 5 and una moves by 0 to 5. Going
        // further would acknowledge segments still in the queue.
        s->snd_una += (uint32_t)r.below(written + 1);
        kbuf_free_sv2p_by_una(s, s->snd_una);
        break;
      }
      // The sn may lie beyond what was sent, in which case the call must change nothing.
      case 9: kbuf_free_sv2p_by_sn(s, s->snd_una + (uint32_t)r.below(20)); break;
      case 10:
        if (r.chance_pct(50))
          kbuf_ack_push(s, (uint32_t)r.below(200), 1);
        else
          kbuf_ack_pop(s);
        break;
      case 11:
        s->tun_changed = (uint8_t)r.chance_pct(70);
        kbuf_tunnel_change(s, (int)r.below(4), (int)r.below(4));
        break;
    }
    ASSERT_LT(s->snd_nxt - s->snd_una, s->pool_num - 1);
    check_store(s);
    expect_records_by_sn(s);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "step " << step << " op " << op;
      return;
    }
  }
  EXPECT_EQ(ikcp_mem_alloc_calls(), (uint64_t)allocs) << "nothing allocated after kbuf_new";
}

}  // namespace
