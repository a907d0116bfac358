// Byte rings: the slot rules, the three guards, and two seeded model tests
// (slot ring and stream ring) against a plain deque.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fake_env.h"
#include "ikcp_fmt.h"
#include "rbuf.h"
#include "ring_check.h"

namespace {

using kcpfake::rng;
using kcptest::expect_ring_consistent;

// Slots and datagrams in the 14,000-byte rings below take up to 1,400 bytes: 24 of header and
// 1,376 of payload.
constexpr int kMtu = 1400;

// Lets a ring be freed when a failed ASSERT returns early from a test.
struct ring_deleter {
  void operator()(rbuf_t *rb) const { rbuf_free(rb); }
};
using ring_ptr = std::unique_ptr<rbuf_t, ring_deleter>;

ring_ptr make_ring(int32_t size, int16_t mtu = kMtu) { return ring_ptr(rbuf_new(size, 0, mtu, IKCP_OVERHEAD)); }

// Puts the ring's positions where a case needs them.
void place(rbuf_t *rb, int32_t rpos, int32_t dlen) {
  // Sets the fields directly, so a case can start at any position without a history of writes.
  // dlen is needed beside rpos because a full ring and an empty one both have wpos equal to rpos.
  rb->rpos = rpos;
  rb->dlen = dlen;
  rb->wpos = (rpos + dlen) % rb->size;
  // With parse at the write end, all the held bytes count as parsed.
  rb->parse = rb->begin + rb->wpos;
}

// ---- the table of edge cases --------------------------------------------------

TEST(Rbuf, SlotAllocationOnAnEmptyRingAndAfterACommit) {
  ring_ptr rb = make_ring(14000);
  struct iovec iov[12];
  // Twelve are asked for, but 14,000 / 1,400 gives ten, so the ring limits the count and not the
  // array.
  ASSERT_EQ(rbuf_alloc_sv2p(rb.get(), iov, 12), 10);
  for (int i = 0; i < 10; ++i) {
    // The area handed out starts behind the header room, so the payload can be written first and
    // the header put before it later.
    EXPECT_EQ(iov[i].iov_base, rb->begin + i * kMtu + IKCP_OVERHEAD);
    EXPECT_EQ(iov[i].iov_len, (size_t)IKCP_MSS);
  }
  kcpseg_t seg{};
  seg.data = static_cast<uint8_t *>(iov[0].iov_base);
  seg.len = 100;
  ASSERT_EQ(rbuf_writed_sv2p(rb.get(), &iov[0], &seg), 0);
  // 24 header bytes plus 100 of payload. The commit takes what was used and not the whole slot, so
  // the next slot starts at 124 and not at 1,400.
  EXPECT_EQ(rb->dlen, 124);
  ASSERT_GE(rbuf_alloc_sv2p(rb.get(), iov, 1), 1);
  EXPECT_EQ(iov[0].iov_base, rb->begin + 124 + IKCP_OVERHEAD);
}

TEST(Rbuf, SlotsWrapToBeginWithAPad) {
  ring_ptr rb = make_ring(14000);
  place(rb.get(), 2800, 11100);  // wpos 13,900: 100 bytes before end
  struct iovec iov[12];
  // 2,900 bytes are free, but the 100 before the end can't hold a slot. The 2,800 from begin to
  // the read position give exactly two.
  ASSERT_EQ(rbuf_alloc_sv2p(rb.get(), iov, 12), 2);
  EXPECT_EQ(iov[0].iov_base, rb->begin + IKCP_OVERHEAD);
  kcpseg_t seg{};
  seg.data = static_cast<uint8_t *>(iov[0].iov_base);
  seg.len = 500;
  ASSERT_EQ(rbuf_writed_sv2p(rb.get(), &iov[0], &seg), 0);
  // The 100 skipped bytes are charged to the segment that made the ring wrap, so that freeing it
  // can return them.
  EXPECT_EQ(seg.pad, 100);
  EXPECT_EQ(rb->wpos, 24 + 500);
  EXPECT_EQ(rb->dlen, 11100 + 100 + 524);
  // Freeing it as the oldest after the bytes before it went gives back pad too.
  rbuf_readed(rb.get(), 11100);
  EXPECT_EQ(rbuf_free_seg(rb.get(), &seg), 1);
  EXPECT_EQ(rb->dlen, 0);
  EXPECT_EQ(seg.state, KSEG_IDLE);
}

// A segment has to begin at the write end, plus a pad if it wraps. Committing the second slot
// first would leave a hole of 1,400 bytes in the held range, so the call returns 1 and holds
// nothing.
TEST(Rbuf, SlotCommitRefusesASegmentNotWhereItsSlotIs) {
  ring_ptr rb = make_ring(14000);
  struct iovec iov[2];
  ASSERT_EQ(rbuf_alloc_sv2p(rb.get(), iov, 2), 2);
  kcpseg_t seg{};
  seg.data = static_cast<uint8_t *>(iov[1].iov_base);  // the second slot first
  seg.len = 10;
  EXPECT_EQ(rbuf_writed_sv2p(rb.get(), &iov[1], &seg), 1);
  EXPECT_EQ(rb->dlen, 0);
}

TEST(Rbuf, DatagramPlaces) {
  ring_ptr rb = make_ring(14000);
  // 1,700 bytes are free but split into 700 before the end and 1,000 at the front, and a datagram
  // needs 1,400 in one piece.
  place(rb.get(), 1000, 12300);  // wpos 13,300
  EXPECT_EQ(rbuf_alloc_p2svudp(rb.get()), nullptr) << "headNoSpace";
  // The write position is 13,300 again, but the front now has exactly 1,400 bytes, which is
  // enough.
  place(rb.get(), 1400, 11900);
  EXPECT_EQ(rbuf_alloc_p2svudp(rb.get()), rb->begin);
  place(rb.get(), 5000, 0);
  EXPECT_EQ(rbuf_alloc_p2svudp(rb.get()), rb->begin + 5000) << "tail";
  // The free bytes lie in one piece between write and read position, 4,000 to 5,000, with no other
  // end to try.
  place(rb.get(), 5000, 14000 - 1000);  // wpos 4,000, 1,000 free
  EXPECT_EQ(rbuf_alloc_p2svudp(rb.get()), nullptr) << "middNoSpace";
}

TEST(Rbuf, MemGetJoinsBytesAcrossTheEnd) {
  ring_ptr rb = make_ring(100, 50);
  // Each byte holds its own offset, so the result shows where it was read from.
  for (int i = 0; i < 100; ++i) rb->begin[i] = (uint8_t)i;
  uint8_t tmp[16] = {};
  // Five bytes are left before the end and eight come from begin. A wrapped range is joined in
  // tmp; a contiguous one is returned as a pointer into the ring, so the caller must use the
  // returned pointer and not tmp.
  uint8_t *v = rbuf_mem_get(rb.get(), rb->end - 5, tmp, 13);
  ASSERT_EQ(v, tmp);
  const uint8_t want[13] = {95, 96, 97, 98, 99, 0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(0, std::memcmp(tmp, want, 13));
  EXPECT_EQ(rbuf_mem_get(rb.get(), rb->begin + 10, tmp, 13), rb->begin + 10) << "contiguous: no copy";
}

TEST(Rbuf, CleanTailOnlyForTheLastSegment) {
  ring_ptr rb = make_ring(14000);
  struct iovec iov[2];
  kcpseg_t a{}, b{};
  ASSERT_EQ(rbuf_alloc_sv2p(rb.get(), iov, 1), 1);
  a.data = static_cast<uint8_t *>(iov[0].iov_base);
  // A full payload makes this segment 1,400 bytes long; the second takes 24 + 30 = 54 behind it.
  a.len = IKCP_MSS;
  ASSERT_EQ(rbuf_writed_sv2p(rb.get(), iov, &a), 0);
  ASSERT_EQ(rbuf_alloc_sv2p(rb.get(), iov, 1), 1);
  b.data = static_cast<uint8_t *>(iov[0].iov_base);
  b.len = 30;
  ASSERT_EQ(rbuf_writed_sv2p(rb.get(), iov, &b), 0);
  // A copy of the whole struct shows that a refused call changes no field, not just the length.
  rbuf_t before = *rb;
  EXPECT_EQ(rbuf_clean_tail(rb.get(), &a), 0);
  EXPECT_EQ(0, std::memcmp(&before, rb.get(), sizeof before));
  // Removing the last segment takes the write end back to where it began, so 1,454 held bytes
  // become 1,400.
  EXPECT_EQ(rbuf_clean_tail(rb.get(), &b), 1);
  EXPECT_EQ(rb->dlen, kMtu);
  EXPECT_EQ(rb->wpos, kMtu);
}

TEST(Rbuf, BackwardWrite) {
  ring_ptr rb = make_ring(14000);
  place(rb.get(), 13000, 2000);  // held bytes wrap: 13,000 .. 1,000
  // The current write position is a valid target and gives up zero bytes, which differs from the
  // -1 of a refusal.
  EXPECT_EQ(rbuf_write_backward(rb.get(), rb->begin + rb->wpos), 0);
  EXPECT_EQ(rb->dlen, 2000);
  EXPECT_EQ(rbuf_write_backward(rb.get(), rb->begin + 970), 30);
  EXPECT_EQ(rb->dlen, 1970);
  EXPECT_EQ(rb->wpos, 970);
  // This target lies on the other side of the ring's end. Of the 1,970 bytes held from 13,000 on,
  // the 500 up to 13,500 stay and 1,470 go.
  EXPECT_EQ(rbuf_write_backward(rb.get(), rb->begin + 13500), 1970 - 500);
  EXPECT_EQ(rb->dlen, 500);
  expect_ring_consistent(rb.get());
}

TEST(Rbuf, BackwardWriteGuardRefusesPointersOutsideTheHeldBytes) {
  ring_ptr rb = make_ring(14000);
  place(rb.get(), 13000, 2000);
  rbuf_t before = *rb;
  // The held bytes run from 13,000 over the end to 1,000, so 1,001 and 12,999 are the nearest
  // offsets outside them. The end pointer is refused too and is not taken as another name for
  // begin.
  for (uint8_t *p : {rb->begin + 1001, rb->begin + 5000, rb->begin + 12999, rb->end, rb->begin - 1,
                     static_cast<uint8_t *>(nullptr)}) {
    EXPECT_EQ(rbuf_write_backward(rb.get(), p), -1) << (void *)p;
    EXPECT_EQ(0, std::memcmp(&before, rb.get(), sizeof before));
  }
  rbuf_t *full = rb.get();
  // Read and write position are both 700 here, so the pointer could mean all or nothing. This call
  // takes it as the write end.
  place(full, 700, 14000);
  EXPECT_EQ(rbuf_write_backward(full, full->begin + 700), 0) << "full ring: the write end gives up nothing";
  EXPECT_EQ(full->dlen, 14000);
}

// The length runs from the given pointer to the write end. Pointers outside the held bytes give 0,
// the same as the write end itself, so a caller can't tell the two apart by the result.
TEST(Rbuf, ReadableLengthGuard) {
  ring_ptr rb = make_ring(14000);
  place(rb.get(), 3000, 0);
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin + 3000), 0) << "empty ring at the positions";
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin + 100), 0);
  place(rb.get(), 13000, 2000);
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin + rb->wpos), 0) << "parse at the write position";
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin + 13000), 2000);
  // Offset 500 is in the wrapped part, and the write position is 1,000.
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin + 500), 500);
  for (int32_t off : {1001, 6000, 12999}) EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin + off), 0) << off;
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin - 8), 0);
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->end + 8), 0);
  // On a full ring the shared position counts as the read end here, giving all 14,000 bytes, the
  // opposite of what rbuf_write_backward makes of it.
  place(rb.get(), 4200, 14000);
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin + 4200), 14000) << "full ring from rpos";
  EXPECT_EQ(rbuf_readable_len(rb.get(), rb->begin + 4300), 13900);
}

TEST(Rbuf, DatagramCommitGuardCountsThePad) {
  ring_ptr rb = make_ring(14000);
  place(rb.get(), 1300, 12600);  // wpos 13,900; 1,400 bytes free, a datagram at begin needs 100 more
  kcpseg_t seg{};
  seg.data = rb->begin + IKCP_HEAD_LEN;
  seg.len = IKCP_MSS;
  rbuf_t before = *rb;
  // The datagram alone would fit: 24 + 1,376 = 1,400. With the 100 bytes of pad it needs 1,500,
  // and committing it would run over the oldest held bytes.
  EXPECT_EQ(rbuf_writed_p2svudp(rb.get(), &seg), 0);
  EXPECT_EQ(0, std::memcmp(&before, rb.get(), sizeof before));
  seg.len = IKCP_MSS - 100;
  // 24 + 1,276 + 100 of pad fills the ring exactly. The result counts the pad as well.
  EXPECT_EQ(rbuf_writed_p2svudp(rb.get(), &seg), 1400);
  EXPECT_EQ(seg.pad, 100);
  EXPECT_EQ(rb->dlen, 14000);
  expect_ring_consistent(rb.get());
}

TEST(Rbuf, IovecHelpers) {
  std::vector<uint8_t> mem(3 * IKCP_MSS);
  struct iovec iov[3];
  for (int i = 0; i < 3; ++i) iov[i] = {mem.data() + i * IKCP_MSS, (size_t)IKCP_MSS};
  // 1,500 bytes are one whole area of 1,376 and 124 of the second, so the third is dropped.
  EXPECT_EQ(iovec_shrink(iov, 3, 1500), 2);
  EXPECT_EQ(iov[1].iov_len, 124u);
  EXPECT_EQ(iovec_len(iov, 2), 1500);

  // The helpers edit the lengths in place, so the areas are set up again before the next case.
  for (int i = 0; i < 3; ++i) iov[i] = {mem.data() + i * IKCP_MSS, (size_t)IKCP_MSS};
  // Cuts the list at an address: the area that contains it ends there and later ones go.
  EXPECT_EQ(iovec_truncate(iov, 3, mem.data() + IKCP_MSS + 7), 2);
  EXPECT_EQ(iov[1].iov_len, 7u);
  EXPECT_EQ(iovec_truncate(iov, 2, mem.data()), 0) << "only an empty first area";
  uint8_t stack = 0;
  // An address in none of the areas gives 0 too, like a cut at the very start.
  EXPECT_EQ(iovec_truncate(iov, 2, &stack), 0);

  for (int i = 0; i < 3; ++i) iov[i] = {mem.data() + i * IKCP_MSS, (size_t)IKCP_MSS};
  std::vector<uint8_t> src(2000), dst(2000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)(i * 7);
  // Starting at offset 1,000, the copy touches all three areas: 376, 1,376 and 248 bytes.
  EXPECT_EQ(iovec_write(iov, 3, 1000, src.data(), 2000), 2000);
  EXPECT_EQ(iovec_read(iov, 3, 1000, dst.data(), 2000), 2000);
  EXPECT_EQ(src, dst);
  // Ten bytes remain from this offset and eleven are asked for. The call reports 0 and not a short
  // count.
  EXPECT_EQ(iovec_write(iov, 3, 3 * IKCP_MSS - 10, src.data(), 11), 0) << "past the areas";
  EXPECT_EQ(iovec_read(iov, 3, 3 * IKCP_MSS - 10, dst.data(), 11), 0);
}

// ---- seeded model tests --------------------------------------------------------

struct slot_model_seg {
  // data points into the ring and pad is set by the commit. Both are needed later to find where
  // the segment starts and how much it holds.
  kcpseg_t seg;
  std::vector<uint8_t> payload;
};

// Slot ring: allocation, commits, freeing of the oldest, backward writes and
// views, checked against a deque of the held bytes after every step.
TEST(RbufModel, SlotRingAgainstADeque) {
  uint64_t seed = kcpfake::test_seed(0x51075);
  // Puts the seed's note on every failure below.
  SCOPED_TRACE(kcpfake::seed_note(seed));
  rng r(seed);
  constexpr int32_t kSize = 14000;
  ring_ptr rb = make_ring(kSize);
  // Header and pad bytes are counted but not compared, as the test doesn't write them.
  std::deque<int> model;  // held bytes: payload value, or -1 for header room and pad
  std::deque<slot_model_seg> segs;
  bool saw_full_alloc = false, saw_empty = false;

  for (int step = 0; step < 20000; ++step) {
    int op = (int)r.below(10);
    if (op < 5) {  // allocate up to 3 slots and commit a message into them
      struct iovec iov[3];
      int want = (int)r.range(1, 3);
      int got = rbuf_alloc_sv2p(rb.get(), iov, want);
      if (got == 0) saw_full_alloc = true;
      for (int i = 0; i < got; ++i) {
        int32_t s = (int32_t)(static_cast<uint8_t *>(iov[i].iov_base) - rb->begin) - IKCP_OVERHEAD;
        ASSERT_GE(s, 0);
        ASSERT_LE(s + kMtu, kSize) << "a slot never wraps";
        for (int32_t o : {s, s + kMtu - 1}) {
          // Distance from the read position going forward; kSize is added to keep the remainder
          // from going negative. With rpos 2,800 and dlen 11,100, offset 0 gives 11,200, which is
          // free.
          int32_t d = (o - rb->rpos + kSize) % kSize;
          ASSERT_GE(d, rb->dlen) << "slot overlaps held bytes at " << o;
        }
      }
      int use = got ? (int)r.range(1, got) : 0;
      for (int i = 0; i < use; ++i) {
        slot_model_seg m{};
        m.seg.data = static_cast<uint8_t *>(iov[i].iov_base);
        // All but the last must fill their slot. A shorter one would move the write end to a place
        // before the next slot, and that commit would be refused.
        m.seg.len = (i + 1 < use) ? IKCP_MSS : (uint32_t)r.range(1, IKCP_MSS);
        m.payload.resize(m.seg.len);
        for (auto &b : m.payload) b = (uint8_t)r.next();
        std::memcpy(m.seg.data, m.payload.data(), m.seg.len);
        int32_t old_w = rb->wpos, old_d = rb->dlen;
        ASSERT_EQ(rbuf_writed_sv2p(rb.get(), &iov[i], &m.seg), 0) << "step " << step;
        // Goes back over header and pad to the segment's first byte. A slot at begin with a pad of
        // 100 gives -100, which the next line turns into 13,900, the old write end.
        int32_t start = (int32_t)(m.seg.data - rb->begin) - IKCP_HEAD_LEN - m.seg.pad;
        ASSERT_EQ((start + kSize) % kSize, old_w) << "segment starts at the old write end";
        ASSERT_EQ(rb->dlen, old_d + m.seg.pad + IKCP_HEAD_LEN + (int32_t)m.seg.len);
        for (int k = 0; k < m.seg.pad + IKCP_HEAD_LEN; ++k) model.push_back(-1);
        for (uint8_t b : m.payload) model.push_back(b);
        segs.push_back(std::move(m));
      }
    } else if (op < 8) {  // free the oldest
      if (segs.empty()) continue;
      slot_model_seg &m = segs.front();
      // Worked out before the call, since freeing changes the segment.
      int32_t n = m.seg.pad + IKCP_HEAD_LEN + (int32_t)m.seg.len;
      ASSERT_EQ(rbuf_free_seg(rb.get(), &m.seg), 1) << "step " << step;
      for (int k = 0; k < n; ++k) model.pop_front();
      segs.pop_front();
      if (segs.empty()) saw_empty = true;
    } else if (op == 8) {  // give up the newest segments by moving the write end back
      if (segs.empty()) continue;
      size_t j = (size_t)r.range(1, segs.size());
      const kcpseg_t &first_gone = segs[segs.size() - j].seg;
      // The new write end is the start of the oldest segment given up, before its pad, so the pad
      // goes back as well.
      uint8_t *wend = rb->begin + ((first_gone.data - rb->begin) - IKCP_HEAD_LEN - first_gone.pad + kSize) % kSize;
      int32_t drop = 0;
      for (size_t k = segs.size() - j; k < segs.size(); ++k)
        drop += segs[k].seg.pad + IKCP_HEAD_LEN + (int32_t)segs[k].seg.len;
      ASSERT_EQ(rbuf_write_backward(rb.get(), wend), drop);
      for (int32_t k = 0; k < drop; ++k) model.pop_back();
      segs.resize(segs.size() - j);
      // A pointer beyond the held bytes is refused and changes nothing.
      if (rb->dlen < kSize - 1) {
        rbuf_t before = *rb;
        // Picks an offset strictly between write and read position. The condition above makes sure
        // there is at least one.
        uint8_t *outside = rb->begin + (rb->wpos + 1 + (int32_t)r.below((uint64_t)(kSize - rb->dlen - 1))) % kSize;
        ASSERT_EQ(rbuf_write_backward(rb.get(), outside), -1);
        ASSERT_EQ(0, std::memcmp(&before, rb.get(), sizeof before));
      }
    } else {  // views of the held bytes
      struct iovec v[2];
      int n = rbuf_readable(rb.get(), v, 2);
      ASSERT_EQ(iovec_len(v, n), (int64_t)model.size());
      size_t k = 0;
      for (int a = 0; a < n; ++a)
        for (size_t b = 0; b < v[a].iov_len; ++b, ++k)
          if (model[k] >= 0) {
            ASSERT_EQ(static_cast<uint8_t *>(v[a].iov_base)[b], model[k]) << "byte " << k;
          }
      for (const auto &m : segs) {
        ASSERT_TRUE(rbuf_readable_area(rb.get(), m.seg.data));
        // On a full ring the end of the newest segment is also the read position, so the two
        // lengths would be ambiguous.
        if (rb->dlen < kSize) {
          // Bytes before the pointer and bytes after it must add up to all that is held.
          int32_t fwd = rbuf_read_forward(rb.get(), m.seg.data + m.seg.len);
          ASSERT_EQ(rbuf_readable_len(rb.get(), m.seg.data + m.seg.len), (int32_t)model.size() - fwd);
        }
      }
    }
    ASSERT_EQ((size_t)rb->dlen, model.size());
    expect_ring_consistent(rb.get());
    // The ASSERTs in expect_ring_consistent return from that function alone, so the loop has to
    // stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Shows that the random steps did reach a ring without room and an empty one.
  EXPECT_TRUE(saw_full_alloc);
  EXPECT_TRUE(saw_empty);
}

// Stream ring (the TCP side): free areas, commits of any size, reads at the
// read end, views from a parse pointer, shrinking the write end.
TEST(RbufModel, StreamRingAgainstADeque) {
  uint64_t seed = kcpfake::test_seed(0x57e4);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  rng r(seed);
  // A size that is no multiple of the mtu, so areas are split at uneven places.
  constexpr int32_t kSize = 997;
  ring_ptr rb = make_ring(kSize, 100);
  std::deque<uint8_t> model;
  uint8_t next = 0;
  // Stays between 0 and model.size().
  size_t parse_at = 0;  // model index of rb->parse
  int full = 0, empty = 0;

  for (int step = 0; step < 30000; ++step) {
    int op = (int)r.below(8);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " before " + rbuf_desc(rb.get()) +
                 " parse_at " + std::to_string(parse_at) + " held " + std::to_string(model.size()));
    if (op < 3) {  // write into the free areas and commit
      struct iovec v[2];
      int n = rbuf_wirteable(rb.get(), v, 2);
      int64_t room = iovec_len(v, n);
      // Unlike slots, the stream areas cover every free byte, in up to two pieces.
      ASSERT_EQ(room, kSize - rb->dlen);
      if (room == 0) continue;
      int64_t w = r.chance_pct(20) ? room : (int64_t)r.range(1, (uint64_t)room);
      if (w == room && parse_at == model.size() && parse_at > 0) --w;  // see the full-ring note at the parse step
      // With one byte of room the line above can leave nothing to write.
      if (w == 0) continue;
      std::vector<uint8_t> bytes((size_t)w);
      for (auto &b : bytes) b = next++;
      ASSERT_EQ(iovec_write(v, n, 0, bytes.data(), w), w);
      // iovec_write just copies; the bytes count as held from this commit on.
      ASSERT_EQ(rbuf_writed(rb.get(), (int32_t)w), (int32_t)w);
      model.insert(model.end(), bytes.begin(), bytes.end());
      struct iovec un[2];
      int cnt = 0;
      rbuf_correct_iov(rb.get(), rb->parse, v, &cnt, un);
      if (rb->dlen < kSize || parse_at < model.size()) {
        ASSERT_EQ(iovec_len(un, cnt), (int64_t)(model.size() - parse_at));
      }
    } else if (op < 5) {  // give back parsed bytes at the read end
      // At most the parsed bytes, as the read end must not pass the parse pointer.
      int32_t k = (int32_t)r.below(parse_at + 1);
      ASSERT_EQ(rbuf_readed(rb.get(), k), k);
      for (int32_t i = 0; i < k; ++i) model.pop_front();
      // The pointer itself stays in place. Its index falls because the front of the model moved.
      parse_at -= (size_t)k;
    } else if (op == 5) {  // parse forward and view from the parse pointer
      size_t adv = (size_t)r.below(model.size() - parse_at + 1);
      // On a full ring a pointer at the write end is also the read position
      // and reads as the whole ring; the store never fills a stream ring.
      if (rb->dlen == kSize && parse_at + adv == model.size()) continue;
      parse_at += adv;
      // The raw sum can pass the end: offset 990 plus 20 is 1,010 and must become 13 for the views
      // below to match.
      rbuf_parse_update(rb.get(), rb->parse + adv, "model");
      struct iovec v[2];
      int n = rbuf_readable_peek(rb.get(), rb->parse, v, 2);
      ASSERT_EQ(iovec_len(v, n), (int64_t)(model.size() - parse_at));
      ASSERT_EQ(rbuf_readable_len(rb.get(), rb->parse), (int32_t)(model.size() - parse_at));
      std::vector<uint8_t> got((size_t)iovec_len(v, n));
      iovec_read(v, n, 0, got.data(), (int64_t)got.size());
      ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + (long)parse_at));
      if (!got.empty()) {
        uint8_t tmp[64];
        // Limited to tmp, which has to hold the joined bytes if the range wraps.
        int32_t m = (int32_t)std::min<size_t>(got.size(), sizeof tmp);
        uint8_t *c = rbuf_mem_get(rb.get(), rb->parse, tmp, m);
        ASSERT_EQ(0, std::memcmp(c, got.data(), (size_t)m));
      }
    } else if (op == 6) {  // shrink the unparsed write end
      // At most the unparsed bytes, so the write end can't fall behind the parse pointer.
      int32_t k = (int32_t)r.below(model.size() - parse_at + 1);
      ASSERT_EQ(rbuf_shrink(rb.get(), k), k);
      for (int32_t i = 0; i < k; ++i) model.pop_back();
    } else {  // lengths from pointers inside and outside the held bytes
      int32_t off = (int32_t)r.below(kSize);
      int32_t d = (off - rb->rpos + kSize) % kSize;
      // A full ring counts from the read position right round, so d = 0 gives 997. Otherwise the
      // bytes beyond d remain, and a pointer past the write end gives 0.
      int32_t want = (rb->dlen == kSize) ? kSize - d : (d <= rb->dlen ? rb->dlen - d : 0);
      if (rb->dlen == 0) want = 0;
      ASSERT_EQ(rbuf_readable_len(rb.get(), rb->begin + off), want) << "offset " << off;
    }
    ASSERT_EQ((size_t)rb->dlen, model.size());
    expect_ring_consistent(rb.get());
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "step " << step << " op " << op << " " << rbuf_desc(rb.get()) << " parse_at " << parse_at;
      return;
    }
    full += rb->dlen == kSize;
    empty += rb->dlen == 0;
  }
  EXPECT_GT(full, 0);
  EXPECT_GT(empty, 0);
}

}  // namespace
