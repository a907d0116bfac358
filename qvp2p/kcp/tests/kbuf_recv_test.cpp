// Receive side of the store: header judgement, UDP and TCP intake, ordering,
// decoding, delivery views and consumption; bad input; and property tests
// that carry seeded message streams over the fake stream and datagram links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_env.h"
#include "fake_links.h"
#include "fake_services.h"
#include "kbuf_test_util.h"
#include "kcp_mem.h"
#include "ring_check.h"

namespace {

using namespace kcptest;
using kcpfake::rng;
using bytes = std::vector<uint8_t>;

// Drives the receive store the way a tunnel reader does: ask it for room, put wire bytes there,
// commit them, then peek at what is deliverable and report how much was consumed. The early tests
// craft single segments and check queues, rings, acknowledgements and the recorded handler calls
// after each step. The property tests join a sending store, a fake link in each direction and fake
// services into one loop, and at the end require that all arrived and both stores are empty. Every
// segment carries this conversation number unless a test overrides it.
constexpr uint32_t kConv = 77;

// ---- building segments -------------------------------------------------------------

struct seg_spec {
  uint8_t cmd = IKCP_CMD_PUSH;
  uint32_t sn = 0;
  bytes payload;
  uint8_t frg = 0;
  uint32_t ts = 0;
  uint32_t una = 0;
  uint16_t wnd = 128;
  uint32_t conv = kConv;
  int32_t len = -1;  // the header's len when it must differ from the payload
};

bytes seg_bytes(const seg_spec &s) {
  kcpseg_t h{};
  h.conv = s.conv;
  h.cmd = s.cmd;
  h.frg = s.frg;
  h.wnd = s.wnd;
  h.ts = s.ts;
  h.sn = s.sn;
  h.una = s.una;
  // A len of 0 or more replaces the real size, so a header can promise more than follows it, such
  // as 100 over a payload of 50.
  h.len = s.len >= 0 ? (uint32_t)s.len : (uint32_t)s.payload.size();
  bytes out(24);
  encode_seg_head(out.data(), &h);
  out.insert(out.end(), s.payload.begin(), s.payload.end());
  return out;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes with_head(const mchan_t &mc, const bytes &body) {
  uint8_t h[16];
  // The head's size depends on the message: 1 byte for user and meta messages, 9 for service data,
  // 13 for a close. Segment sizes in the tests below build on these.
  int n = mchan_encode_head(h, &mc);
  bytes out(h, h + n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  // Neighbouring bytes differ by 13 modulo 256, so the sequence repeats only after 256 bytes and a
  // shifted or swapped piece shows up in a comparison. Seed 5 starts 5, 18, 31.
  for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(seed + i * 13);
  return b;
}

// ---- a receiving store with a recording command handler ----------------------------

struct seen_seg {
  uint8_t cmd;
  uint32_t sn;
  int tunnel;
  bytes payload;
};

struct recorder {
  std::vector<seen_seg> segs;
};

int record_handler(kcpseg_t *seg, int tunnel, ikcp_t *kcp, kbuf_t *) {
  // The pointer is really the recorder that rx put into the store, so no handler used with rx may
  // treat it as a control block.
  auto *rec = reinterpret_cast<recorder *>(kcp);
  // A command's payload comes in one piece; a data segment's may wrap the ring.
  bytes payload = seg->cmd == IKCP_CMD_PUSH ? bytes{} : bytes(seg->data, seg->data + seg->len);
  rec->segs.push_back({seg->cmd, seg->sn, tunnel, payload});
  return 0;
}

struct rx {
  // Declared before the store, so it is built first and destroyed last; the store keeps a pointer
  // to it.
  recorder log;
  store st;
  explicit rx(int wnd = 128, int count = 256, const uint8_t *key = nullptr, int klen = 0)
      : st(wnd, count, key, klen, kConv) {
    st->kcp = reinterpret_cast<ikcp_t *>(&log);
    kbuf_set_handler(st, record_handler);
    // UDP data is taken only on the agreed data tunnel. The TCP tests leave this as it is and feed
    // other rings.
    st->data_tunnel = TUNNEL_NPTU;
  }
  kbuf_t *kb() const { return st.kb; }
};

kcpseg_t *feed_udp(kbuf_t *kb, const bytes &dgram, int tunnel = TUNNEL_NPTU) {
  // Reserve, fill and commit must go in this order, and the datagram must fit in one block. The
  // result is the stored data record, or null when no data was stored, which is also the normal
  // outcome for a datagram of commands.
  uint8_t *place = kbuf_p2sv_alloc_udp(kb, tunnel);
  EXPECT_NE(place, nullptr);
  if (!place) return nullptr;
  std::memcpy(place, dgram.data(), dgram.size());
  return kbuf_writed_p2svudp(kb, tunnel, place, (int)dgram.size());
}

// Feeds stream bytes in reads of at most `chunk`; returns the last intake result.
int feed_tcp(kbuf_t *kb, const bytes &b, int tunnel = TUNNEL_LAN, size_t chunk = SIZE_MAX) {
  size_t at = 0;
  int rc = 0;
  while (at < b.size()) {
    struct iovec *iov = nullptr;
    // Room is asked for anew on each round, because a commit moves the write position and may use
    // up the areas handed out before. No areas means the ring is full.
    int n = kbuf_p2sv_alloc_tcp(kb, tunnel, &iov, 12);
    if (n == 0) return IKCP_ERR_AGAIN;
    size_t take = std::min({chunk, b.size() - at, (size_t)iovec_len(iov, n)});
    iovec_write(iov, n, 0, b.data() + at, (int64_t)take);
    rc = kbuf_writed_p2svtcp(kb, tunnel, iov, n, (int)take);
    // Stops at the first failing commit, so the bytes after a broken segment are never offered to
    // the ring.
    if (rc != 0) return rc;
    at += take;
  }
  return rc;
}

bytes view_bytes(kbuf_t *kb, mchan_t *mc = nullptr, int *areas = nullptr) {
  struct iovec *iov = nullptr;
  mchan_t m{};
  // Peeking consumes nothing, so the same view can be taken again. An empty result is ambiguous: 0
  // areas means that nothing is deliverable, 1 area that a message without a body is waiting.
  // Tests that care ask for the area count.
  int n = kbuf_p2sv_peek(kb, &iov, &m, nullptr);
  if (mc) *mc = m;
  if (areas) *areas = n;
  bytes out((size_t)iovec_len(iov, n));
  iovec_read(iov, n, 0, out.data(), (int64_t)out.size());
  return out;
}

std::vector<uint32_t> pending_acks(kbuf_t *kb) {
  std::vector<uint32_t> v;
  // The list is circular and its head is not an entry, so the walk ends when it is back at the
  // head. Each node sits inside its acknowledgement record, whose address is found by subtracting
  // the node's offset.
  for (kcp_link_t *l = kb->ack_list.next; l != &kb->ack_list; l = l->next)
    v.push_back(reinterpret_cast<kcpack_t *>(reinterpret_cast<char *>(l) - offsetof(kcpack_t, node))->sn);
  return v;
}

bytes data_seg(uint32_t sn, const bytes &payload, uint8_t frg = 0, uint32_t ts = 0) {
  seg_spec s;
  s.sn = sn;
  s.payload = payload;
  s.frg = frg;
  s.ts = ts;
  return seg_bytes(s);
}

bytes cmd_seg(uint8_t cmd, uint32_t sn = 0, uint32_t ts = 0, const bytes &payload = {}) {
  seg_spec s;
  s.cmd = cmd;
  s.sn = sn;
  s.ts = ts;
  s.payload = payload;
  return seg_bytes(s);
}

// ---- intake, ordering and views ----------------------------------------------------

TEST(KbufRecv, WindowBoundaryAtPlus256) {
  rx r;
  bytes msg = with_head(user_msg(), pattern(20, 1));
  // With rcv_nxt 0 and a window of 128, sn 128 + 256 = 384 is the last one taken and 385 the first
  // one refused.
  ASSERT_NE(feed_udp(r.kb(), data_seg(128 + 256, msg)), nullptr);
  EXPECT_EQ(pending_acks(r.kb()), std::vector<uint32_t>{384});
  EXPECT_EQ(feed_udp(r.kb(), data_seg(128 + 257, msg)), nullptr);
  EXPECT_EQ(pending_acks(r.kb()), std::vector<uint32_t>{384}) << "beyond the window: no acknowledgement";
  EXPECT_EQ(r.kb()->wqlen, 1);
  EXPECT_EQ(r.log.segs.size(), 2u) << "its una and window still reach the handler";
}

TEST(KbufRecv, UdpDuplicateStoredOnceAndAcknowledgedAgain) {
  rx r;
  bytes d = data_seg(3, with_head(user_msg(), pattern(40, 2)));
  ASSERT_NE(feed_udp(r.kb(), d), nullptr);
  EXPECT_EQ(feed_udp(r.kb(), d), nullptr);
  EXPECT_EQ(r.kb()->wqlen, 1);
  EXPECT_EQ(r.kb()->aqlen, 1) << "still pending: not queued twice";
  // Empties the pending list as if the acknowledgement had gone out. A further copy then means
  // that the peer may not have received it, so it must be queued once more.
  while (kbuf_ack_pop(r.kb())) {
  }
  EXPECT_EQ(feed_udp(r.kb(), d), nullptr);
  EXPECT_EQ(pending_acks(r.kb()), std::vector<uint32_t>{3});
  // 24 bytes of segment header, 1 of channel head and 40 of body: one copy only.
  EXPECT_EQ(r.kb()->rings[TUNNEL_NPTU]->dlen, 24 + 41) << "the duplicate committed nothing";
}

TEST(KbufRecv, ArrivalOrderFiveSevenSix) {
  rx r;
  // Both counters move together, since between them lie segments that are in order but not yet
  // consumed, and there are none at the start.
  r.kb()->rcv_nxt = r.kb()->rcv_qnxt = 5;
  mchan_t mc = svb(SVBMethodData);
  bytes p5 = with_head(mc, pattern(10, 5)), p6 = with_head(mc, pattern(10, 6)), p7 = with_head(mc, pattern(10, 7));
  feed_udp(r.kb(), data_seg(5, p5));
  EXPECT_EQ(r.kb()->rcv_qnxt, 6u);
  // Leaves a gap at 6, so 7 is stored but stays out of the delivery queue. When 6 arrives it takes
  // 7 along, and rcv_qnxt jumps from 6 to 8.
  feed_udp(r.kb(), data_seg(7, p7));
  EXPECT_EQ(r.kb()->rcv_qnxt, 6u);
  EXPECT_EQ(KCPBufSegBySn(r.kb(), 7, 0)->state, KSEG_RCVBUF);
  feed_udp(r.kb(), data_seg(6, p6));
  EXPECT_EQ(r.kb()->rcv_qnxt, 8u);
  std::vector<kcpseg_t *> q = queue_segs(r.kb());
  ASSERT_EQ(q.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(q[i]->sn, 5 + i);
    EXPECT_EQ(q[i]->state, KSEG_RCVQUE);
  }
  // Service data of one channel is offered as one run.
  bytes all = cat({pattern(10, 5), pattern(10, 6), pattern(10, 7)});
  EXPECT_EQ(view_bytes(r.kb()), all);
}

TEST(KbufRecv, KeepFragHoldsTheLastInOrderSegmentOfAnUnfinishedMessage) {
  rx r;
  mchan_t mc = svb(SVBMethodData, 4);
  bytes first = with_head(mc, pattern(100, 1));
  // frg counts the segments still to come: 2, 1, 0. Only this first one carries the channel head;
  // the others are bare bytes and take their head from the segment before them.
  feed_udp(r.kb(), data_seg(0, first, 2));
  bytes v = view_bytes(r.kb());
  EXPECT_EQ(v, pattern(100, 1));
  // Service data is handed out before its message is complete. The sequence moves on to 1, but the
  // record has to stay: releasing it now would lose the head that sn 1 still needs.
  kbuf_p2sv_readed_bytes(r.kb(), (int)v.size(), &mc);
  EXPECT_EQ(r.kb()->rcv_nxt, 1u);
  EXPECT_EQ(r.kb()->wqlen, 1) << "keep frag: the second segment must inherit its header";
  feed_udp(r.kb(), data_seg(1, pattern(50, 2), 1));
  EXPECT_EQ(r.kb()->wqlen, 2);
  kbuf_p2sv_readed_bytes(r.kb(), 50, &mc);
  EXPECT_EQ(r.kb()->wqlen, 1) << "the first goes once the second has arrived";
  EXPECT_EQ(wait_segs(r.kb())[0]->sn, 1u);
  kcpseg_t *third = feed_udp(r.kb(), data_seg(2, pattern(30, 3), 0));
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(mchan_eq(&third->mc, &mc)) << "the header travelled along the message";
  EXPECT_EQ(third->mclen, 0);
  // With frg 0 nothing follows that would need this head, so the last record goes as well and the
  // ring is empty.
  kbuf_p2sv_readed_bytes(r.kb(), 30, &mc);
  EXPECT_EQ(r.kb()->wqlen, 0);
  EXPECT_EQ(r.kb()->rings[TUNNEL_NPTU]->dlen, 0);
}

TEST(KbufRecv, HeaderStraddlingTheRingEndWaitsForItsBytes) {
  rx r;
  rbuf_t *rb = r.kb()->rings[TUNNEL_LAN];
  // An empty ring may start anywhere as long as read position, write position and parse pointer
  // agree. From here 10 header bytes fit before the ring's end and the other 14 go to its
  // beginning.
  rb->rpos = rb->wpos = rb->size - 10;
  rb->parse = rb->begin + rb->wpos;
  bytes payload = with_head(user_msg(), pattern(49, 9));
  bytes seg = data_seg(0, payload);
  bytes next = data_seg(1, with_head(user_msg(), pattern(5, 1)));
  ASSERT_EQ(feed_tcp(r.kb(), bytes(seg.begin(), seg.begin() + 10)), 0);
  for (size_t k = 10; k < 24; ++k) {  // 0 to 13 bytes at begin: the header is not whole
    ASSERT_EQ(feed_tcp(r.kb(), bytes{seg[k]}), 0);
    ASSERT_EQ(r.log.segs.size(), 0u) << k;
    ASSERT_EQ(rb->parse, rb->begin + rb->size - 10);
  }
  // The segment is 24 + 1 + 49 = 74 bytes long. This loop feeds bytes 24 to 72 and holds back the
  // last, so nothing may be stored yet.
  for (size_t k = 24; k + 1 < seg.size(); ++k) {  // the header is whole, the payload is not
    ASSERT_EQ(feed_tcp(r.kb(), bytes{seg[k]}), 0);
    ASSERT_EQ(r.kb()->wqlen, 0) << k;
  }
  ASSERT_EQ(feed_tcp(r.kb(), bytes{seg.back()}), 0);
  EXPECT_EQ(r.kb()->wqlen, 1) << "complete once its last byte is there";
  kcpseg_t *rec = KCPBufSegBySn(r.kb(), 0, 0);
  // The payload starts right behind the 14 header bytes that wrapped, so it lies in one piece at
  // the beginning of the ring.
  EXPECT_EQ(rec->data, rb->begin + 14);
  ASSERT_EQ(feed_tcp(r.kb(), next), 0);
  EXPECT_EQ(r.kb()->wqlen, 2) << "parsing goes on after it";
  EXPECT_EQ(view_bytes(r.kb()), pattern(49, 9));
  expect_ring_consistent(rb, parse_check::within_held);
}

TEST(KbufRecv, DataThenCloseOfOneChannelAreOfferedSeparately) {
  rx r;
  mchan_t data = svb(SVBMethodData, 3), close = svb(SVBMethodClose, 3);
  // The error code travels in the head and adds 4 bytes to the 9 of service data.
  close.err = 0xFFFFFEFF;
  feed_udp(r.kb(), data_seg(0, with_head(data, pattern(60, 4))));
  feed_udp(r.kb(), data_seg(1, with_head(close, {})));
  mchan_t mc{};
  int areas = 0;
  EXPECT_EQ(view_bytes(r.kb(), &mc, &areas), pattern(60, 4));
  EXPECT_TRUE(mchan_eq(&mc, &data));
  kbuf_p2sv_readed_bytes(r.kb(), 60, &mc);
  EXPECT_EQ(view_bytes(r.kb(), &mc, &areas), bytes{});
  EXPECT_EQ(areas, 1) << "a header-only message is still offered";
  EXPECT_EQ(MCHAN_METHOD(mc.flags), SVBMethodClose);
  EXPECT_EQ(mc.err, 0xFFFFFEFFu);
  // A message without a body is finished by reporting 0 bytes. Without this call the close would
  // stay at the front of the queue and rcv_nxt would stop at 1.
  kbuf_p2sv_readed_bytes(r.kb(), 0, &mc);
  EXPECT_EQ(r.kb()->sqlen, 0);
  EXPECT_EQ(r.kb()->rcv_nxt, 2u);
  EXPECT_EQ(r.kb()->wqlen, 0);
}

TEST(KbufRecv, PartialConsumptionResumesAtTheNextByte) {
  rx r;
  mchan_t mc = svb(SVBMethodData);
  bytes body = pattern(300, 8);
  feed_udp(r.kb(), data_seg(0, with_head(mc, body)));
  kbuf_p2sv_readed_bytes(r.kb(), 100, &mc);
  kcpseg_t *rec = KCPBufSegBySn(r.kb(), 0, 0);
  // The record remembers how far it was read and stays queued; rcv_nxt moves only once the whole
  // segment is consumed, so it is still 0 here.
  EXPECT_EQ(rec->off, 100);
  EXPECT_EQ(rec->state, KSEG_RCVQUE);
  EXPECT_EQ(view_bytes(r.kb()), bytes(body.begin() + 100, body.end()));
  EXPECT_EQ(r.kb()->rcv_nxt, 0u);
}

TEST(KbufRecv, AckOnlyDatagramCommitsNothingAndItsPlaceIsReused) {
  rx r;
  // Reserving a place does not advance the ring. As the datagram commits nothing, the same address
  // must come back on the next request.
  uint8_t *place = kbuf_p2sv_alloc_udp(r.kb(), TUNNEL_NPTU);
  bytes acks = cat({cmd_seg(IKCP_CMD_ACK, 1), cmd_seg(IKCP_CMD_ACK, 2), cmd_seg(IKCP_CMD_WASK)});
  EXPECT_EQ(feed_udp(r.kb(), acks), nullptr);
  EXPECT_EQ(r.log.segs.size(), 3u);
  EXPECT_EQ(r.kb()->rings[TUNNEL_NPTU]->dlen, 0);
  EXPECT_EQ(kbuf_p2sv_alloc_udp(r.kb(), TUNNEL_NPTU), place);
  EXPECT_EQ(r.kb()->rings[TUNNEL_NPTU]->parse, place);
}

TEST(KbufRecv, CommandPayloadThatWrapsReachesTheHandlerWhole) {
  rx r;
  rbuf_t *rb = r.kb()->rings[TUNNEL_RELAY];
  // Header and first 16 payload bytes fit before the end, the other 284 wrap. The recording
  // handler copies seg->len bytes from one pointer, so the store has to hand it a joined payload.
  rb->rpos = rb->wpos = rb->size - 40;
  rb->parse = rb->begin + rb->wpos;
  bytes meta = pattern(300, 6);
  ASSERT_EQ(feed_tcp(r.kb(), cmd_seg(IKCP_CMD_META, 0, 1, meta), TUNNEL_RELAY), 0);
  ASSERT_EQ(r.log.segs.size(), 1u);
  EXPECT_EQ(r.log.segs[0].payload, meta);
  EXPECT_EQ(r.log.segs[0].tunnel, TUNNEL_RELAY);
  EXPECT_EQ(rb->dlen, 0) << "a command at the write end is given back at once";
  expect_ring_consistent(rb, parse_check::within_held);
}

TEST(KbufRecv, StreamRingThatFillsTakesNoMoreAndResumesAfterDelivery) {
  rx r(16, 0);  // rings of 56,000 bytes
  rbuf_t *rb = r.kb()->rings[TUNNEL_NPTT];
  mchan_t mc = svb(SVBMethodData, 1);
  bytes stream, expect;
  // 41 segments of 1400 bytes are 57,400, more than the ring's 56,000. It can hold 55,999: 39
  // whole segments and 1399 bytes of sn 39.
  for (uint32_t sn = 0; sn < 41; ++sn) {
    bytes body = pattern(IKCP_MSS - 9, (uint8_t)sn);
    expect.insert(expect.end(), body.begin(), body.end());
    stream = cat({stream, data_seg(sn, with_head(mc, body))});
  }
  size_t at = 0;
  auto pump = [&] {
    for (;;) {
      struct iovec *iov = nullptr;
      int n = kbuf_p2sv_alloc_tcp(r.kb(), TUNNEL_NPTT, &iov, 12);
      // Ends on a full ring or at the end of the stream; a later call carries on at the same
      // offset, even in the middle of a segment.
      if (n == 0 || at == stream.size()) return;
      size_t take = std::min(stream.size() - at, (size_t)iovec_len(iov, n));
      iovec_write(iov, n, 0, stream.data() + at, (int64_t)take);
      ASSERT_EQ(kbuf_writed_p2svtcp(r.kb(), TUNNEL_NPTT, iov, n, (int)take), 0);
      at += take;
    }
  };
  pump();
  EXPECT_EQ(rb->dlen, rb->size - 1) << "one byte always stays free";
  EXPECT_EQ(r.kb()->wqlen, 39);
  bytes got;
  auto consume = [&](int max_bytes) {
    mchan_t m{};
    bytes v = view_bytes(r.kb(), &m);
    // Cutting the view short plays a slow service: only the kept bytes are recorded and reported,
    // and the rest has to come back in the next view.
    v.resize(std::min(v.size(), (size_t)max_bytes));
    got.insert(got.end(), v.begin(), v.end());
    kbuf_p2sv_readed_bytes(r.kb(), (int)v.size(), &m);
  };
  consume(IKCP_MSS - 9);
  // Consuming sn 0 frees exactly one block of 1400. The next pump fills it with the missing byte
  // of sn 39 and 1399 bytes of sn 40.
  EXPECT_EQ(rb->dlen, rb->size - 1 - IKCP_MTU);
  pump();
  EXPECT_EQ(r.kb()->wqlen, 39) << "sn 0 gone, sn 39 complete";
  while (got.size() < expect.size()) {
    size_t before = got.size();
    consume(5000);
    pump();
    // Fails the test when a round delivers nothing, instead of looping forever.
    ASSERT_GT(got.size(), before);
    ASSERT_NO_FATAL_FAILURE(expect_ring_consistent(rb, parse_check::within_held));
  }
  EXPECT_EQ(got, expect);
  EXPECT_EQ(rb->dlen, 0);
  EXPECT_EQ(r.kb()->wqlen, 0);
  expect_ring_consistent(rb, parse_check::within_held);
}

// ---- user messages are offered whole ------------------------------------------------

TEST(KbufView, TwoUserMessagesBackToBackGiveTwoViews) {
  rx r;
  feed_udp(r.kb(), data_seg(0, with_head(user_msg(), pattern(30, 1))));
  feed_udp(r.kb(), data_seg(1, with_head(user_msg(), pattern(40, 2))));
  mchan_t mc{};
  // User messages are never joined, unlike service data of one channel, so the view ends at the
  // first message's 30 bytes.
  EXPECT_EQ(view_bytes(r.kb(), &mc), pattern(30, 1));
  kbuf_p2sv_readed_bytes(r.kb(), 30, &mc);
  EXPECT_EQ(view_bytes(r.kb(), &mc), pattern(40, 2));
  kbuf_p2sv_readed_bytes(r.kb(), 40, &mc);
  EXPECT_EQ(r.kb()->rcv_nxt, 2u);
}

TEST(KbufView, TwelveSegmentMessageWrappingTheRingIsOneViewOnceComplete) {
  rx r;
  rbuf_t *rb = r.kb()->rings[TUNNEL_LAN];
  // Three blocks of 1400 fit into the last 5000 bytes. The fourth has 800 before the end, its
  // header and 776 payload bytes, and the remaining 600 wrap.
  rb->rpos = rb->wpos = rb->size - 5000;
  rb->parse = rb->begin + rb->wpos;
  // One byte short of 12 full payloads, leaving room for the channel head: 16,511 + 1 = 12 * 1376.
  bytes msg = pattern(12 * IKCP_MSS - 1, 3);
  bytes wire = with_head(meta_msg(), msg);
  std::vector<bytes> segs;
  for (int i = 0; i < 12; ++i) {
    bytes part(wire.begin() + i * IKCP_MSS, wire.begin() + std::min<size_t>((size_t)(i + 1) * IKCP_MSS, wire.size()));
    segs.push_back(data_seg((uint32_t)i, part, (uint8_t)(11 - i)));
  }
  for (int i = 0; i < 11; ++i) ASSERT_EQ(feed_tcp(r.kb(), segs[(size_t)i], TUNNEL_LAN, 700), 0);
  int areas = -1;
  EXPECT_EQ(view_bytes(r.kb(), nullptr, &areas), bytes{});
  EXPECT_EQ(areas, 0) << "not offered before its last segment is in order";
  ASSERT_EQ(feed_tcp(r.kb(), segs[11], TUNNEL_LAN), 0);
  mchan_t mc{};
  kcpseg_t **peek = nullptr;
  struct iovec *iov = nullptr;
  areas = kbuf_p2sv_peek(r.kb(), &iov, &mc, &peek);
  // Twelve segments, one of them cut in two by the ring's end.
  EXPECT_EQ(areas, 13);
  bytes got((size_t)iovec_len(iov, areas));
  iovec_read(iov, areas, 0, got.data(), (int64_t)got.size());
  EXPECT_EQ(got, msg);
  // The segment list ends with a null entry and has one entry per segment, so it counts 12 where
  // the areas count 13.
  int nseg = 0;
  while (peek[nseg]) ++nseg;
  EXPECT_EQ(nseg, 12);
  kbuf_p2sv_readed_bytes(r.kb(), (int)msg.size(), &mc);
  EXPECT_EQ(r.kb()->rcv_nxt, 12u);
  EXPECT_EQ(rb->dlen, 0);
}

TEST(KbufView, UserMessageWaitsForAMissingMiddleSegment) {
  rx r;
  bytes wire = with_head(user_msg(), pattern(3 * IKCP_MSS - 1, 5));
  auto part = [&](int i) {
    return data_seg((uint32_t)i, bytes(wire.begin() + i * IKCP_MSS, wire.begin() + (i + 1) * IKCP_MSS),
                    (uint8_t)(2 - i));
  };
  // The last part comes first and waits behind the gap. After part 0 the message has begun in
  // order but is still not offered, since a user message goes out whole or not at all.
  feed_udp(r.kb(), part(2));
  feed_udp(r.kb(), part(0));
  EXPECT_EQ(view_bytes(r.kb()), bytes{});
  feed_udp(r.kb(), part(1));
  EXPECT_EQ(view_bytes(r.kb()), pattern(3 * IKCP_MSS - 1, 5));
}

// ---- protected bodies ---------------------------------------------------------------

// Toy protection: bytes XOR a running key, then a 4-byte tag (the plaintext's
// sum). Decoding checks the tag and shortens the body by 4.
bytes toy_protect(const bytes &plain) {
  bytes out(plain);
  uint32_t sum = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    sum += plain[i];
    out[i] ^= (uint8_t)(0x5A + i);
  }
  // The sum is appended low byte first, the order in which toy_decode puts it together again.
  for (int k = 0; k < 4; ++k) out.push_back((uint8_t)(sum >> (8 * k)));
  return out;
}

int toy_decode(ikcp_t *, uint8_t *p, int len) {
  if (len < 4) return -1;
  int n = len - 4;
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) {
    // Works in place, so the buffer is changed even when the tag turns out wrong; running it a
    // second time over the same bytes would scramble them again.
    p[i] ^= (uint8_t)(0x5A + i);
    sum += p[i];
  }
  uint32_t tag = (uint32_t)p[n] | (uint32_t)p[n + 1] << 8 | (uint32_t)p[n + 2] << 16 | (uint32_t)p[n + 3] << 24;
  return tag == sum ? n : -1;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(KbufDecode, BodyWrappingTheRingIsDecodedAndCopiedBackAcrossTheEnd) {
  rx r(128, 256, kKey, 16);
  kbuf_set_decode_handler(r.kb(), toy_decode);
  rbuf_t *rb = r.kb()->rings[TUNNEL_NPTT];
  // Before the end fit the 24-byte header, the 9-byte channel head, which is not encrypted, and 67
  // bytes of the 504-byte protected body. The decoder needs one continuous buffer, so the body has
  // to be joined for it and the plaintext put back as 67 + 433 bytes.
  rb->rpos = rb->wpos = rb->size - 100;
  rb->parse = rb->begin + rb->wpos;
  mchan_t mc = svb(SVBMethodData, 2);
  bytes plain = pattern(500, 11);
  ASSERT_EQ(feed_tcp(r.kb(), data_seg(0, with_head(mc, toy_protect(plain)), 1), TUNNEL_NPTT), 0);
  kcpseg_t *rec = KCPBufSegBySn(r.kb(), 0, 0);
  EXPECT_EQ(rec->ulen, 500);
  EXPECT_EQ(rec->dec_fail, 0);
  int areas = 0;
  EXPECT_EQ(view_bytes(r.kb(), nullptr, &areas), plain);
  EXPECT_EQ(areas, 2) << "the plaintext lies across the ring's end";
  // A continuation segment is decoded whole (no channel header of its own).
  ASSERT_EQ(feed_tcp(r.kb(), data_seg(1, toy_protect(pattern(40, 1))), TUNNEL_NPTT), 0);
  EXPECT_EQ(KCPBufSegBySn(r.kb(), 1, 0)->ulen, 40);
}

TEST(KbufDecode, FailedDecodeTakesNoPlaceAndTheGenuineSegmentFillsIt) {
  rx r(128, 256, kKey, 16);
  kbuf_set_decode_handler(r.kb(), toy_decode);
  mchan_t mc = svb(SVBMethodData, 2);
  bytes forged = with_head(mc, pattern(64, 3));  // no valid toy tag
  // Over UDP: neither stored nor acknowledged; over TCP: its bytes stay in
  // the stream and nothing of it is queued.
  EXPECT_EQ(feed_udp(r.kb(), data_seg(0, forged)), nullptr);
  EXPECT_EQ(r.kb()->aqlen, 0);
  // Commits without an error: a body that does not decode leaves the stream usable, while the
  // malformed segments further down break it.
  ASSERT_EQ(feed_tcp(r.kb(), data_seg(0, forged), TUNNEL_NPTT), 0);
  EXPECT_EQ(r.kb()->rcv_qnxt, 0u);
  EXPECT_EQ(r.kb()->wqlen, 0);
  bytes plain = pattern(100, 9);
  ASSERT_EQ(feed_tcp(r.kb(), data_seg(0, with_head(mc, toy_protect(plain))), TUNNEL_NPTT), 0);
  // Sequence number 0 was still free after two failed attempts, so the genuine segment could take
  // it.
  EXPECT_EQ(r.kb()->rcv_qnxt, 1u);
  EXPECT_EQ(view_bytes(r.kb()), plain);
}

// An early segment of an ECB session (the one before it not there yet) that
// passes under both readings waits for its turn unverified and is not
// acknowledged; it is verified when its turn comes, and one that fails then
// leaves its place open for the genuine segment.
kbuf_t *g_late_kb = nullptr;
int fails_0xee_when_said(ikcp_t *, uint8_t *p, int len) {
  // While dec_quiet is set every body passes, so the same 0xEE body can pass on early arrival and
  // fail when it is decoded in its turn. The handler is not given the store, hence the global,
  // which must be set before anything is fed.
  if (!g_late_kb->dec_quiet && len > 0 && p[0] == 0xEE) return -1;
  return len;
}

TEST(KbufDecode, EarlyEcbSegmentPassingBothReadingsWaitsUnacknowledgedForItsTurn) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails in its turn" : "passes in its turn");
    rx r(128, 256, kKey, 16);
    ASSERT_EQ(r.kb()->mode, 1);
    g_late_kb = r.kb();
    kbuf_set_decode_handler(r.kb(), fails_0xee_when_said);
    mchan_t mc = svb(SVBMethodData, 2);
    bytes early = pattern(40, 1);
    early[0] = fails ? 0xEE : 0x11;
    // Stored, so a record comes back, although no acknowledgement is queued for it yet.
    ASSERT_NE(feed_udp(r.kb(), data_seg(1, with_head(mc, early))), nullptr);
    EXPECT_EQ(r.kb()->aqlen, 0) << "not verified yet: not acknowledged";
    EXPECT_EQ(KCPBufSegBySn(r.kb(), 1, 0)->opened, KSEG_OPEN_NOT);
    bytes first = pattern(30, 2);
    ASSERT_NE(feed_udp(r.kb(), data_seg(0, with_head(mc, first))), nullptr);
    if (!fails) {
      // The arrival of sn 0 gives sn 1 its turn within the same call, so both are in order and
      // acknowledged at once.
      EXPECT_EQ(r.kb()->rcv_qnxt, 2u);
      EXPECT_EQ(r.kb()->aqlen, 2) << "acknowledged once verified";
      bytes both = first;
      both.insert(both.end(), early.begin(), early.end());
      EXPECT_EQ(view_bytes(r.kb()), both);
      continue;
    }
    // The failed segment gave up its record and was never acknowledged, so a sender would still
    // send it again; the genuine copy below plays that resend.
    EXPECT_EQ(r.kb()->rcv_qnxt, 1u);
    EXPECT_EQ(r.kb()->aqlen, 1) << "only sn 0";
    EXPECT_EQ(r.kb()->wqlen, 1);
    EXPECT_EQ(view_bytes(r.kb()), first);
    bytes genuine = pattern(50, 3);
    ASSERT_NE(feed_udp(r.kb(), data_seg(1, with_head(mc, genuine))), nullptr);
    EXPECT_EQ(r.kb()->rcv_qnxt, 2u);
    EXPECT_EQ(r.kb()->aqlen, 2);
    bytes both = first;
    both.insert(both.end(), genuine.begin(), genuine.end());
    EXPECT_EQ(view_bytes(r.kb()), both);
  }
}

// ---- bad input ----------------------------------------------------------------------

struct bad_case {
  const char *what;
  bytes input;
};

std::vector<bad_case> bad_inputs() {
  seg_spec too_long;
  too_long.payload = pattern(IKCP_MSS + 1, 1);
  seg_spec foreign;
  foreign.conv = kConv + 1;
  foreign.payload = with_head(user_msg(), pattern(10, 1));
  seg_spec short_first;  // a close needs 13 header bytes
  short_first.payload = with_head(svb(SVBMethodClose), {});
  // Five of 13 head bytes remain, and the segment's len says 5 too. The segment header is
  // consistent; only the channel head is cut off.
  short_first.payload.resize(5);
  seg_spec empty_push;
  empty_push.payload = {};
  return {{"len 1377", seg_bytes(too_long)},
          {"foreign conv", seg_bytes(foreign)},
          {"first segment shorter than its channel header", seg_bytes(short_first)},
          {"push with len 0", seg_bytes(empty_push)}};
}

TEST(KbufBad, UdpBadSegmentIsNeitherAcknowledgedNorStoredNorFreshening) {
  for (const auto &c : bad_inputs()) {
    SCOPED_TRACE(c.what);
    rx r;
    kcpfake::fclock::set(10000);
    // A marker that differs from the clock's 10000, so any refresh of the receive time would show.
    r.kb()->tun_switch->lastrecv = 1;
    EXPECT_EQ(feed_udp(r.kb(), c.input), nullptr);
    EXPECT_EQ(r.kb()->aqlen, 0);
    EXPECT_EQ(r.kb()->wqlen, 0);
    EXPECT_EQ(r.kb()->rcv_qnxt, 0u);
    EXPECT_EQ(r.kb()->rings[TUNNEL_NPTU]->dlen, 0);
    EXPECT_EQ(r.kb()->tun_switch->lastrecv, 1u);
  }
}

TEST(KbufBad, TcpBadSegmentBreaksTheStreamUntilTheRingIsReset) {
  for (const auto &c : bad_inputs()) {
    SCOPED_TRACE(c.what);
    rx r;
    bytes good = data_seg(0, with_head(user_msg(), pattern(10, 1)));
    seg_spec follow;
    follow.sn = 1;
    follow.payload = with_head(user_msg(), pattern(10, 2));
    bytes in = c.input;
    // Shift the bad segment's sn behind the good one where it has one.
    kcpseg_t h{};
    decode_seg_head(in.data(), &h);
    // The good segment in front uses sn 0. Left at 0, the bad one could be taken for a duplicate
    // and would not test its own defect.
    h.sn = 1;
    encode_seg_head(in.data(), &h);
    EXPECT_EQ(feed_tcp(r.kb(), cat({good, in, seg_bytes(follow)})), IKCP_ERR_READ);
    EXPECT_EQ(r.kb()->wqlen, 1) << "the segment before it stays";
    int32_t dlen = r.kb()->rings[TUNNEL_LAN]->dlen;
    // Even a well-formed segment is refused now: a byte stream that has lost its segment
    // boundaries has no place to resume, so only resetting the ring ends the broken state.
    EXPECT_EQ(feed_tcp(r.kb(), seg_bytes(follow)), IKCP_ERR_READ) << "and stays broken";
    EXPECT_EQ(r.kb()->rings[TUNNEL_LAN]->dlen, dlen) << "taking nothing more";
    rbuf_reset(r.kb()->rings[TUNNEL_LAN]);
    EXPECT_EQ(r.kb()->rings[TUNNEL_LAN]->broken, 0);
  }
}

TEST(KbufBad, TcpSegmentBeyondTheWindowBreaksTheStream) {
  rx r;
  bytes far = data_seg(0 + 128 + 257, with_head(user_msg(), pattern(10, 1)));
  EXPECT_EQ(feed_tcp(r.kb(), far), IKCP_ERR_READ);
  EXPECT_EQ(r.kb()->wqlen, 0);
  // Differs from UDP, where una and window of a data segment beyond the window still reach the
  // handler. The limit is the same: sn 384 is taken, 385 is not.
  EXPECT_EQ(r.log.segs.size(), 0u);
  rx ok;
  EXPECT_EQ(feed_tcp(ok.kb(), data_seg(128 + 256, with_head(user_msg(), pattern(10, 1)))), 0);
  EXPECT_EQ(ok.kb()->wqlen, 1);
}

TEST(KbufBad, MixedDatagramsAreRefusedWhole) {
  const std::vector<std::pair<const char *, bytes>> cases = {
      {"data then ack", cat({data_seg(0, with_head(user_msg(), pattern(10, 1))), cmd_seg(IKCP_CMD_ACK, 4)})},
      {"ack then data", cat({cmd_seg(IKCP_CMD_ACK, 4), data_seg(0, with_head(user_msg(), pattern(10, 1)))})},
      {"two data", cat({data_seg(0, with_head(user_msg(), pattern(10, 1))), data_seg(1, with_head(user_msg(), {}))})},
      {"data and trailing bytes", cat({data_seg(0, with_head(user_msg(), pattern(10, 1))), bytes{1, 2, 3}})},
  };
  for (const auto &[what, dgram] : cases) {
    SCOPED_TRACE(what);
    rx r;
    r.kb()->tun_switch->lastrecv = 1;
    EXPECT_EQ(feed_udp(r.kb(), dgram), nullptr);
    // Holds for the case with the ACK in front too, so the datagram has to be judged to its end
    // before its first segment is handled.
    EXPECT_EQ(r.log.segs.size(), 0u) << "no segment of it handled";
    EXPECT_EQ(r.kb()->aqlen, 0);
    EXPECT_EQ(r.kb()->wqlen, 0);
    EXPECT_EQ(r.kb()->rings[TUNNEL_NPTU]->dlen, 0);
    EXPECT_EQ(r.kb()->tun_switch->lastrecv, 1u);
  }
}

// Records 100..109 delivered but still held behind 110, which arrived first
// and was not consumed; sn 140 maps onto the record of sn 100.
void hold_delivered_records(rx &r, int tunnel) {
  kbuf_t *kb = r.kb();
  kb->rcv_nxt = kb->rcv_qnxt = 100;
  mchan_t a = svb(SVBMethodData, 1), b = svb(SVBMethodData, 2);
  auto feed = [&](const bytes &d) {
    if (tunnel == TUNNEL_NPTU)
      feed_udp(kb, d);
    else
      ASSERT_EQ(feed_tcp(kb, d, tunnel), 0);
  };
  // Arrives first and so lies in front of the others in the ring. Being on another channel, it is
  // not part of the run consumed below, and its bytes keep the ten behind it from being released.
  feed(data_seg(110, with_head(b, pattern(10, 1))));
  for (uint32_t sn = 100; sn < 110; ++sn) feed(data_seg(sn, with_head(a, pattern(10, 2))));
  // Ten bodies of 10 bytes, all of channel 1.
  kbuf_p2sv_readed_bytes(kb, 100, &a);
  ASSERT_EQ(kb->rcv_nxt, 110u);
  ASSERT_EQ(kb->wqlen, 11);
  // The store has 40 records and a sequence number picks its record modulo 40, so 140 and 100
  // share one.
  ASSERT_EQ(KCPBufSegBySn(kb, 140, 0), KCPBufSegBySn(kb, 100, 0));
  // Clears the acknowledgements of the setup, so that a count of 0 later speaks only about sn 140.
  while (kbuf_ack_pop(kb)) {
  }
}

TEST(KbufBad, SegmentWhoseRecordAnotherSnHolds) {
  {
    rx r(16, 0);
    hold_delivered_records(r, TUNNEL_NPTU);
    EXPECT_EQ(feed_udp(r.kb(), data_seg(140, with_head(svb(SVBMethodData, 1), pattern(10, 3)))), nullptr);
    EXPECT_EQ(r.kb()->aqlen, 0) << "dropped: not acknowledged";
    EXPECT_EQ(KCPBufSegBySn(r.kb(), 140, 0)->sn, 100u) << "the held record is untouched";
    EXPECT_EQ(r.kb()->wqlen, 11);
  }
  {
    rx r(16, 0);
    hold_delivered_records(r, TUNNEL_NPTT);
    // A datagram can simply be dropped and sent again, but the bytes of a stream will not come a
    // second time, so the same clash is an error here.
    EXPECT_EQ(feed_tcp(r.kb(), data_seg(140, with_head(svb(SVBMethodData, 1), pattern(10, 3))), TUNNEL_NPTT),
              IKCP_ERR_READ);
    EXPECT_EQ(KCPBufSegBySn(r.kb(), 140, 0)->sn, 100u);
  }
}

TEST(KbufBad, FirstSegmentKnownShortOnlyLaterIsMarkedFailed) {
  rx r;
  // sn 1 arrives before sn 0, so whether it begins a message is not known yet.
  bytes short_close = with_head(svb(SVBMethodClose), {});
  short_close.resize(6);
  // It was stored before its fault could be known. Once sn 0 with frg 0 shows that sn 1 begins a
  // message, its 6 bytes prove too few for the 13-byte head.
  ASSERT_NE(feed_udp(r.kb(), data_seg(1, short_close)), nullptr);
  feed_udp(r.kb(), data_seg(0, with_head(user_msg(), pattern(10, 1)), 0));
  kcpseg_t *rec = KCPBufSegBySn(r.kb(), 1, 0);
  EXPECT_EQ(rec->dec_fail, 1);
  EXPECT_EQ(rec->ulen, 0);
  mchan_t mc{};
  EXPECT_EQ(view_bytes(r.kb(), &mc), pattern(10, 1));
  kbuf_p2sv_readed_bytes(r.kb(), 10, &mc);
  int areas = 0;
  EXPECT_EQ(view_bytes(r.kb(), &mc, &areas), bytes{}) << "no byte of it, and none outside it";
  // The failed message keeps its place as one empty area, so the reader can still step over it and
  // the queue does not stall.
  EXPECT_EQ(areas, 1);
}

TEST(KbufStale, StaleDataIsNeitherAcknowledgedNorStored) {
  rx r;
  kcpfake::fclock::set(200000);
  r.kb()->tun_switch->rmtts = 50000;
  r.kb()->tun_switch->locts = 100000;
  r.kb()->tun_switch->lastrecv = 7;
  // The peer's clock is estimated as its sample plus the time since then: 50000 + (200000 -
  // 100000) = 150000. A segment 60001 ms older than that is stale, one of exactly 60000 ms is
  // still fresh.
  bytes d = data_seg(0, with_head(user_msg(), pattern(10, 1)), 0, 50000 + 100000 - 60001);
  EXPECT_EQ(feed_udp(r.kb(), d), nullptr);
  EXPECT_EQ(r.kb()->aqlen, 0);
  EXPECT_EQ(r.kb()->wqlen, 0);
  EXPECT_EQ(r.log.segs.size(), 0u);
  EXPECT_EQ(r.kb()->tun_switch->lastrecv, 7u);
  bytes fresh = data_seg(0, with_head(user_msg(), pattern(10, 1)), 0, 50000 + 100000 - 60000);
  EXPECT_NE(feed_udp(r.kb(), fresh), nullptr);
  EXPECT_EQ(r.kb()->aqlen, 1);
  EXPECT_EQ(r.kb()->tun_switch->lastrecv, 200000u);
}

TEST(KbufStale, AckOnlyDatagramsRefreshDespiteAPeerClockAnHourAhead) {
  rx r;
  // A 105 sampled the peer's clock one hour ahead of ours.
  kcpfake::fclock::set(10000);
  // Two minutes later the peer's clock is reckoned at 3,730,000, so data stamped 3,729,000 is one
  // second old. An ACK echoes our own time, about 130,000, and compared with the peer's clock it
  // would look an hour old.
  r.kb()->tun_switch->rmtts = 3600000 + 10000;
  r.kb()->tun_switch->locts = 10000;
  kcpfake::fclock::set(130000);  // two minutes later
  const std::vector<std::pair<const char *, bytes>> fresh = {
      {"acks echoing our clock", cat({cmd_seg(IKCP_CMD_ACK, 1, 129990), cmd_seg(IKCP_CMD_ACK, 2, 129995)})},
      {"window probe", cmd_seg(IKCP_CMD_WASK)},
      {"window notice of the flush", cmd_seg(IKCP_CMD_WINS)},
      {"window notice with the peer clock", cmd_seg(IKCP_CMD_WINS, 0, 3600000 + 130000)},
      {"data with the peer clock", data_seg(0, with_head(user_msg(), pattern(5, 1)), 0, 3600000 + 129000)},
  };
  for (const auto &[what, dgram] : fresh) {
    SCOPED_TRACE(what);
    r.kb()->tun_switch->lastrecv = 0;
    // Moves the clock for each case, so the time expected differs from the one the case before it
    // left.
    kcpfake::fclock::advance(10);
    feed_udp(r.kb(), dgram);
    EXPECT_EQ(r.kb()->tun_switch->lastrecv, kcpfake::fclock::now());
  }
  // Our own clock in a segment that must carry the peer's is stale.
  r.kb()->tun_switch->lastrecv = 0;
  feed_udp(r.kb(), cmd_seg(IKCP_CMD_DETECT_REQ, 0, 130000, {0, 1}));
  EXPECT_EQ(r.kb()->tun_switch->lastrecv, 0u);
}

TEST(KbufStale, JunkDatagramsDoNotRefresh) {
  rx r;
  kcpfake::fclock::set(5000);
  seg_spec truncated;
  truncated.cmd = IKCP_CMD_META;
  truncated.payload = pattern(50, 1);
  // The header claims 100 bytes where 50 follow, so the segment runs past the end of its datagram.
  truncated.len = 100;
  const std::vector<std::pair<const char *, bytes>> junk = {
      {"10 bytes", pattern(10, 1)},
      {"foreign conv header", [] {
         seg_spec s;
         s.cmd = IKCP_CMD_ACK;
         s.conv = 1;
         return seg_bytes(s);
       }()},
      {"truncated segment", seg_bytes(truncated)},
      {"ack and trailing bytes", cat({cmd_seg(IKCP_CMD_ACK, 1), bytes{9, 9}})},
  };
  for (const auto &[what, dgram] : junk) {
    SCOPED_TRACE(what);
    r.kb()->tun_switch->lastrecv = 3;
    feed_udp(r.kb(), dgram);
    EXPECT_EQ(r.kb()->tun_switch->lastrecv, 3u);
  }
}

TEST(KbufRecv, DataOnAUdpTunnelThatIsNotTheDataTunnelIsDroppedUnacknowledged) {
  rx r;
  // Agreeing on another tunnel makes this UDP data unwelcome. It is not acknowledged, so the
  // sender keeps it and can send it again.
  r.kb()->data_tunnel = TUNNEL_LAN;
  EXPECT_EQ(feed_udp(r.kb(), data_seg(0, with_head(user_msg(), pattern(10, 1)))), nullptr);
  EXPECT_EQ(r.kb()->aqlen, 0);
  EXPECT_EQ(r.kb()->wqlen, 0);
}

// ---- property tests over the fake links ------------------------------------------------

// The acknowledgement side of a command handler, as far as the store needs
// one: una frees the send side, ACK marks one segment, wnd is the peer's
// window.
int peer_handler(kcpseg_t *seg, int, ikcp_t *, kbuf_t *kb) {
  if (seg->cmd == IKCP_CMD_ACK) {
    // The signed difference keeps the order right when sequence numbers wrap. Only snd_una up to
    // snd_nxt - 1 may be marked; an older ACK or one for something never sent is ignored.
    int32_t d = (int32_t)(seg->sn - kb->snd_una);
    if (d >= 0 && (int32_t)(seg->sn - kb->snd_nxt) < 0) kbuf_free_sv2p_by_sn(kb, seg->sn);
  }
  // una may move forward only and never past snd_nxt, so a reordered older segment cannot pull
  // snd_una back.
  if ((int32_t)(seg->una - kb->snd_una) > 0 && (int32_t)(seg->una - kb->snd_nxt) <= 0) {
    kb->snd_una = seg->una;
    kbuf_free_sv2p_by_una(kb, seg->una);
  } else if (seg->cmd != IKCP_CMD_PUSH && kb->buf > 0) {
    kbuf_free_sv2p_by_una(kb, kb->snd_una);
  }
  kb->rmt_wnd = seg->wnd;
  return 0;
}

// One planned message stream of the sender.
struct plan_stream {
  int kind = MCHAN_SVB;          // MCHAN_DIRECT, MCHAN_META or MCHAN_SVB
  uint8_t chid = 0;              // service channels
  int phase = 0;                 // service channels: 0 open, 1 data, 2 close, 3 done
  std::vector<uint32_t> lens;    // messages: lengths, in order
  size_t next = 0;               // messages: next to queue
  kcpfake::service_source *src = nullptr;
  uint64_t total = 0;
  bool done() const { return kind == MCHAN_SVB ? phase == 3 : next == lens.size(); }
};

// Plans three service channels and two message streams from the seeded generator, and offers at
// most one message to the store per step(). It keeps references to the store and the generator,
// which must outlive it. The order of random draws is part of a run: an extra draw anywhere
// changes everything after it for the same seed.
class sender {
 public:
  sender(kbuf_t *kb, kcpfake::fake_services &svc, uint64_t seed, rng &r) : kb_(kb), seed_(seed), r_(r) {
    for (int c = 1; c <= 3; ++c) {
      plan_stream s;
      s.kind = MCHAN_SVB;
      s.chid = (uint8_t)c;
      s.total = r.range(20000, 50000);
      s.src = &svc.add_source((uint32_t)c, s.total);
      s.src->set_budget(1, 5000);
      streams_.push_back(s);
    }
    for (int kind : {MCHAN_DIRECT, MCHAN_META}) {
      plan_stream s;
      s.kind = kind;
      s.lens = {1, 12 * IKCP_MSS - 1};
      for (int i = 0; i < 10; ++i) s.lens.push_back((uint32_t)r.range(1, 12 * IKCP_MSS - 1));
      // Moves the longest message, 16,511 bytes, to the end and a random length into its place.
      // Both extremes, 1 and 12 full segments, thus occur with every seed.
      std::swap(s.lens[1], s.lens.back());
      streams_.push_back(s);
    }
  }

  bool done() const {
    return std::all_of(streams_.begin(), streams_.end(), [](const plan_stream &s) { return s.done(); });
  }
  const plan_stream &stream(size_t i) const { return streams_[i]; }
  size_t streams() const { return streams_.size(); }

  // Tries to queue the next message of a random stream; a stream that failed
  // keeps the turn, so long messages are not starved by short ones.
  void step() {
    if (done()) return;
    // done() was checked above, so at least one stream has work left and the search ends.
    if (turn_ < 0 || streams_[(size_t)turn_].done()) {
      do turn_ = (int)r_.below(streams_.size());
      while (streams_[(size_t)turn_].done());
    }
    if (try_queue(streams_[(size_t)turn_])) turn_ = -1;
  }

 private:
  bool try_queue(plan_stream &s) {
    if (s.kind != MCHAN_SVB) {
      mchan_t mc{};
      mc.flags = MCHAN_FLAGS(s.kind, 0);
      uint32_t len = s.lens[s.next];
      bytes body(len);
      // The bytes follow from seed, kind, index and position, so contents can be checked on
      // arrival without keeping a copy.
      for (uint32_t i = 0; i < len; ++i) body[i] = kcpfake::message_byte(seed_, s.kind, s.next, i);
      if (!queue_msg(kb_, mc, body)) return false;
      s.next++;
      return true;
    }
    mchan_t mc = svb(s.phase == 0 ? SVBMethodOpen : s.phase == 2 ? SVBMethodClose : SVBMethodData, s.chid);
    if (s.phase != 1) {
      // Open and close carry a head only. The phase moves on only after queueing worked, so a full
      // store just means another try later.
      if (!queue_msg(kb_, mc, {}, true)) return false;
      s.phase++;
      return true;
    }
    struct iovec *iov = nullptr;
    int got = kbuf_sv2p_alloc(kb_, &iov, (int)r_.range(1, 12), 0);
    if (got == 0) return false;
    struct iovec room[IKCP_MSG_MAX_SEGS];
    // The areas are copied because the first is shortened by the 9-byte head. The store must get
    // its own areas back unchanged, with the full length of 9 + n.
    std::copy(iov, iov + got, room);
    room[0].iov_base = static_cast<uint8_t *>(room[0].iov_base) + 9;
    room[0].iov_len -= 9;
    int n = svm_readv(nullptr, &mc, s.src, room, got);
    if (n <= 0) {
      // Nothing was read, so nothing is committed and the reserved areas are just left. A source
      // that has ended moves the channel on to its close.
      if (s.src->done()) s.phase = 2;
      return false;
    }
    mchan_encode_head(static_cast<uint8_t *>(iov[0].iov_base), &mc);
    int count = 0;
    EXPECT_NE(kbuf_writed_sv2p(kb_, iov, 9 + n, &count), nullptr);
    if (s.src->done()) s.phase = 2;
    return true;
  }

  kbuf_t *kb_;
  uint64_t seed_;
  rng &r_;
  std::vector<plan_stream> streams_;
  int turn_ = -1;
};

// Hands deliverable messages to the fake services as the session core would.
void deliver(kbuf_t *kb, kcpfake::fake_services &svc) {
  // Bounded, so that one call delivers at most 64 views and the links get their turn again.
  for (int i = 0; i < 64; ++i) {
    struct iovec *iov = nullptr;
    mchan_t mc{};
    int n = kbuf_p2sv_peek(kb, &iov, &mc, nullptr);
    if (n == 0) return;
    int len = (int)iovec_len(iov, n);
    int kind = MCHAN_KIND(mc.flags);
    int taken = svc.deliver(&mc, iov, n, len);
    // User and meta bodies are never empty here, so 0 taken means that the sink refused; the
    // message stays queued for a later round. The same goes for service data, but for an open or
    // close 0 is the normal result and must be reported, or the queue would stop there.
    if ((kind == MCHAN_DIRECT || kind == MCHAN_META) && taken == 0) return;
    if (kind == MCHAN_SVB && MCHAN_METHOD(mc.flags) == SVBMethodData && taken == 0) return;
    kbuf_p2sv_readed_bytes(kb, taken, &mc);
  }
}

void expect_drained(kbuf_t *kb, const char *who) {
  SCOPED_TRACE(who);
  // Releases consumed records that are still held, so that what the checks find left over is a
  // real leftover.
  kbuf_free_p2sv(kb);
  EXPECT_EQ(kb->wqlen, 0);
  EXPECT_EQ(kb->sqlen, 0);
  EXPECT_EQ(kb->que, 0);
  EXPECT_EQ(kb->buf, 0);
  EXPECT_EQ(kb->cmdqlen, KBUF_CMDSEG_NUM);
  EXPECT_EQ(kb->rcv_nxt, kb->rcv_qnxt);
  for (int i = 0; i < IKCP_TUNNEL_NUM; ++i) {
    EXPECT_EQ(kb->rings[i]->dlen, 0) << "ring " << i;
    SCOPED_TRACE("ring " + std::to_string(i));
    expect_ring_consistent(kb->rings[i], parse_check::within_held);
  }
  EXPECT_EQ(kb->sndbuf_ring->dlen, 0);
  expect_ring_consistent(kb->sndbuf_ring);
  for (int a = 0; a < 2; ++a)
    for (uint32_t i = 0; i < kb->pool_num; ++i) {
      const kcpseg_t &r = kb->rcv_segs[a][i];
      const kcpseg_t &s = kb->snd_segs[a][i];
      ASSERT_EQ(r.state, KSEG_IDLE) << "receive record " << a << ":" << i;
      // An idle record's list node points to itself, so a record still linked into the waiting
      // list fails on the next line.
      ASSERT_TRUE(r.wait_node.next == &r.wait_node);
      ASSERT_EQ(s.state, KSEG_IDLE) << "send record " << a << ":" << i;
    }
}

void expect_all_arrived(const sender &tx, kcpfake::fake_services &svc) {
  EXPECT_EQ(svc.first_error(), "");
  for (size_t i = 0; i < tx.streams(); ++i) {
    const plan_stream &s = tx.stream(i);
    if (s.kind == MCHAN_SVB) {
      EXPECT_EQ(svc.sink(s.chid).received(), s.total) << "channel " << (int)s.chid;
      EXPECT_EQ(svc.sink(s.chid).opens, 1);
      EXPECT_EQ(svc.sink(s.chid).closes, 1);
    } else {
      // Equal lengths in equal order rule out a lost, repeated or swapped message; the sinks' own
      // error report covers the rest.
      EXPECT_EQ(svc.messages(s.kind).lengths(), s.lens) << "kind " << s.kind;
    }
  }
}

std::vector<uint64_t> property_seeds(std::initializer_list<uint64_t> defaults) {
  // With the variable set, the property tests run once with the seed from the environment instead
  // of their defaults, which is how a failing run is repeated.
  if (getenv("QVP2P_KCP_SEED")) return {kcpfake::test_seed(0)};
  return defaults;
}

TEST(KbufProperty, TcpStreamInRandomChunks) {
  for (uint64_t seed : property_seeds({0x7c91, 0x51dd, 0x2e40})) {
    SCOPED_TRACE(kcpfake::seed_note(seed));
    rng r(seed);
    kcpfake::fclock::set(1000);
    store a(16, 16, nullptr, 0, kConv), b(16, 16, nullptr, 0, kConv);
    for (kbuf_t *kb : {a.kb, b.kb}) {
      kbuf_set_handler(kb, peer_handler);
      kb->data_tunnel = TUNNEL_NPTT;
    }
    // Counted after both stores exist, so the comparison at the end covers the transfer alone.
    uint64_t allocs = ikcp_mem_alloc_calls();
    kcpfake::fake_services svc(seed);
    for (int c = 1; c <= 3; ++c) {
      svc.sink((uint32_t)c).pace.set_random(true);
    }
    svc.messages(MCHAN_DIRECT).pace.set_random(true);
    svc.messages(MCHAN_META).pace.set_random(true);
    kcpfake::stream_link ab(r.next(), {1, 3000, 1, 3000}), ba(r.next(), {1, 3000, 1, 3000});
    sender tx(a.kb, svc, seed, r);
    uint32_t notified = 0;
    int rounds = 0;
    for (; rounds < 400000; ++rounds) {
      kcpfake::fclock::advance(1);
      // Every 2000 rounds channel 1 stops reading for 300 ms, which is 300 rounds, so data piles
      // up and the window has to hold the sender back.
      if (rounds % 2000 == 1000) svc.sink(1).pace.pause_until(kcpfake::fclock::now() + 300);  // a slow reader
      for (int k = 0; k < 3; ++k) tx.step();
      // a -> b
      struct iovec *iov = nullptr;
      if (int n = kbuf_sv2p_peek_tcp(a.kb, &iov)) {
        int w = ab.write(iov, n);
        // Only the bytes the link took are reported. A write may end in the middle of a segment,
        // and the next peek has to continue exactly there.
        if (w > 0) kbuf_sv2p_sent_tcp(a.kb, w);
      }
      for (int k = 0; k < 4; ++k) {
        int n = kbuf_p2sv_alloc_tcp(b.kb, TUNNEL_NPTT, &iov, 12);
        if (n == 0) break;
        int got = ab.read(iov, n);
        if (got <= 0) break;
        ASSERT_EQ(kbuf_writed_p2svtcp(b.kb, TUNNEL_NPTT, iov, n, got), 0);
      }
      deliver(b.kb, svc);
      // b -> a: a window notice whenever b's services moved rcv_nxt
      if (b->rcv_nxt != notified && b->que == 0) {
        ASSERT_NE(kbuf_alloc_cmdseg(b.kb, 0, IKCP_CMD_WINS, TUNNEL_NPANY, 0), nullptr);
        notified = b->rcv_nxt;
      }
      if (int n = kbuf_sv2p_peek_tcp(b.kb, &iov)) {
        int w = ba.write(iov, n);
        if (w > 0) kbuf_sv2p_sent_tcp(b.kb, w);
      }
      for (int k = 0; k < 4; ++k) {
        int n = kbuf_p2sv_alloc_tcp(a.kb, TUNNEL_NPTT, &iov, 12);
        if (n == 0) break;
        int got = ba.read(iov, n);
        if (got <= 0) break;
        ASSERT_EQ(kbuf_writed_p2svtcp(a.kb, TUNNEL_NPTT, iov, n, got), 0);
      }
      // Both directions must be empty, links included; a segment still under way would make the
      // drained checks fail or go unseen.
      if (tx.done() && a->que == 0 && a->buf == 0 && b->sqlen == 0 && b->que == 0 && ab.buffered() == 0 &&
          ba.buffered() == 0)
        break;
    }
    ASSERT_LT(rounds, 400000) << "the transfer did not finish";
    expect_all_arrived(tx, svc);
    expect_drained(a.kb, "sender");
    expect_drained(b.kb, "receiver");
    EXPECT_EQ(ikcp_mem_alloc_calls(), allocs) << "no allocation after kbuf_new";
  }
}

TEST(KbufProperty, DatagramsWithLossDuplicatesAndReordering) {
  for (uint64_t seed : property_seeds({0x0dd5, 0x9a1e})) {
    SCOPED_TRACE(kcpfake::seed_note(seed));
    rng r(seed);
    kcpfake::fclock::set(1000);
    store a(16, 16, nullptr, 0, kConv), b(16, 16, nullptr, 0, kConv);
    for (kbuf_t *kb : {a.kb, b.kb}) {
      kbuf_set_handler(kb, peer_handler);
      kb->data_tunnel = TUNNEL_NPTU;
    }
    uint64_t allocs = ikcp_mem_alloc_calls();
    kcpfake::fake_services svc(seed);
    for (int c = 1; c <= 3; ++c) svc.sink((uint32_t)c).pace.set_random(true);
    svc.messages(MCHAN_DIRECT).pace.set_random(true);
    kcpfake::dgram_params p;
    p.loss_pct = 3;
    p.dup_pct = 5;
    p.reorder_depth = 6;
    p.delay_ms = 2;
    p.jitter_ms = 4;
    kcpfake::dgram_link ab(r.next(), p), ba(r.next(), p);
    sender tx(a.kb, svc, seed, r);
    uint64_t last_wins = 0;
    int rounds = 0;
    for (; rounds < 400000; ++rounds) {
      kcpfake::fclock::advance(1);
      uint64_t now = kcpfake::fclock::now();
      for (int k = 0; k < 3; ++k) tx.step();
      // a: first transmissions, then retransmissions of what is unacknowledged
      while (kcpseg_t *seg = kbuf_sv2p_peek_udp(a.kb)) {
        // The encoded header lies in the 24 bytes right before the payload, so header and payload
        // go out as one piece.
        ASSERT_GT(ab.send(seg->data - 24, seg->len + 24), 0);
        seg->resendts = now + 40;
        kbuf_sv2p_sent_udp(a.kb, seg);
      }
      for (kcpseg_t *seg : list_segs(&a->snd_buf)) {
        // Segments already acknowledged out of order have another state and are not sent again;
        // the others wait 40 ms between attempts.
        if (seg->state != KSEG_SNDBUF || seg->resendts > now) continue;
        seg->ts = (uint32_t)now;
        // A resend must carry the present una and window rather than those of the first attempt,
        // so the header is encoded again in place.
        seg->una = a->rcv_nxt;
        seg->wnd = kbuf_wnd_unused(a.kb);
        encode_seg_head(seg->data - 24, seg);
        ab.send(seg->data - 24, seg->len + 24);
        seg->resendts = now + 40;
      }
      // b: read what has arrived, deliver, acknowledge
      while (ab.has_ready()) {
        uint8_t *place = kbuf_p2sv_alloc_udp(b.kb, TUNNEL_NPTU);
        // Without room the datagram stays in the link and is read in a later round, after delivery
        // has freed some.
        if (!place) break;
        int n = ab.recv(place, IKCP_MTU);
        if (n <= 0) break;
        kbuf_writed_p2svudp(b.kb, TUNNEL_NPTU, place, n);
      }
      deliver(b.kb, svc);
      uint8_t pkt[IKCP_MTU];
      int at = 0;
      while (kcpack_t *ack = kbuf_ack_pop(b.kb)) {
        // 58 acknowledgements of 24 bytes make 1392; one more would exceed 1400, so the packet is
        // sent and a new one begun.
        if (at + 24 > IKCP_MTU) {
          ba.send(pkt, (size_t)at);
          at = 0;
        }
        kcpseg_t h{};
        h.conv = kConv;
        h.cmd = IKCP_CMD_ACK;
        h.sn = ack->sn;
        h.ts = ack->ts;
        h.una = b->rcv_nxt;
        h.wnd = kbuf_wnd_unused(b.kb);
        encode_seg_head(pkt + at, &h);
        at += 24;
      }
      // Repeats una and window even when there is nothing to acknowledge. Lost ACKs, or a window
      // that opened only after the last ACK, would otherwise leave the sender waiting.
      if (at == 0 && now - last_wins >= 20) {  // a window notice now and then
        kcpseg_t h{};
        h.conv = kConv;
        h.cmd = IKCP_CMD_WINS;
        h.ts = (uint32_t)now;
        h.una = b->rcv_nxt;
        h.wnd = kbuf_wnd_unused(b.kb);
        encode_seg_head(pkt, &h);
        at = 24;
        last_wins = now;
      }
      if (at > 0) ba.send(pkt, (size_t)at);
      // a: acknowledgements
      while (ba.has_ready()) {
        uint8_t *place = kbuf_p2sv_alloc_udp(a.kb, TUNNEL_NPTU);
        ASSERT_NE(place, nullptr);
        int n = ba.recv(place, IKCP_MTU);
        if (n <= 0) break;
        // Null is success here: these datagrams hold only ACKs and window notices, so no data
        // record can result.
        ASSERT_EQ(kbuf_writed_p2svudp(a.kb, TUNNEL_NPTU, place, n), nullptr);
      }
      if (tx.done() && a->que == 0 && a->buf == 0 && b->sqlen == 0 && ab.pending() == 0) break;
    }
    ASSERT_LT(rounds, 400000) << "the transfer did not finish";
    // Shows that the link really duplicated and reordered, so that a pass is not owed to an
    // undisturbed run.
    EXPECT_GT(ab.duplicated, 0u);
    EXPECT_GT(ab.max_overtaken, 0u);
    expect_all_arrived(tx, svc);
    expect_drained(a.kb, "sender");
    expect_drained(b.kb, "receiver");
    EXPECT_EQ(ikcp_mem_alloc_calls(), allocs) << "no allocation after kbuf_new";
  }
}

}  // namespace
