// The fakes themselves: links, services, the call-out implementations, and the
// C view of the transport's headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_env.h"
#include "fake_links.h"
#include "fake_services.h"
#include "kbuf.h"

// Drives the fake links, services and call-outs directly and checks the properties that tests
// built on them rely on: a seed repeats its run, rates and reorder depth hold, streams keep their
// order, and sinks notice a damaged byte. Time moves only when a test moves the fake clock, which
// is shared, so tests that depend on it set it first. The function declared here has C linkage and
// reports struct sizes and offsets, which the last test compares with the C++ ones.
extern "C" size_t env_header_c_sizes(int which);

namespace {

using namespace kcpfake;
using bytes = std::vector<uint8_t>;

bytes counter_dgram(uint32_t i) {
  // Lengths run from 4 to 53 bytes, so the index always fits and a 64-byte buffer takes any of
  // them; i = 57 gives 11 bytes.
  bytes b(4 + i % 50);
  std::memcpy(b.data(), &i, 4);
  return b;
}

// index comes from the payload and seq from the link, so a duplicate repeats its index under a seq
// of its own.
struct delivery {
  uint32_t index;
  uint64_t seq;
  uint64_t at;
};

std::vector<delivery> run_link(uint64_t seed, dgram_params p, int count) {
  // The same start time for each run makes the recorded delivery times comparable.
  fclock::set(1000);
  dgram_link link(seed, p);
  std::vector<delivery> out;
  uint8_t buf[64];
  for (int i = 0; i < count; ++i) {
    bytes d = counter_dgram((uint32_t)i);
    link.send(d.data(), d.size());
    // One millisecond passes per three sends, so several datagrams share a send time and jitter
    // can mix them.
    if (i % 3 == 0) fclock::advance(1);
    int n;
    while ((n = link.recv(buf, sizeof buf)) > 0) {
      uint32_t idx;
      std::memcpy(&idx, buf, 4);
      out.push_back({idx, link.last_seq(), fclock::now()});
    }
  }
  // Lets delayed datagrams come out after the last send; the bound ends the loop even if something
  // stays queued.
  for (int t = 0; t < 1000 && link.pending(); ++t) {
    fclock::advance(1);
    while (link.recv(buf, sizeof buf) > 0) {
      uint32_t idx;
      std::memcpy(&idx, buf, 4);
      out.push_back({idx, link.last_seq(), fclock::now()});
    }
  }
  return out;
}

TEST(FakeDgramLink, SameSeedSameDeliverySequence) {
  dgram_params p;
  p.loss_pct = 10;
  p.dup_pct = 10;
  p.reorder_depth = 4;
  p.jitter_ms = 3;
  auto a = run_link(42, p, 3000);
  auto b = run_link(42, p, 3000);
  auto c = run_link(43, p, 3000);
  // Must stop the test on failure, because the loop below indexes b by the size of a.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].index, b[i].index) << i;
    ASSERT_EQ(a[i].at, b[i].at) << i;
  }
  bool differs = a.size() != c.size();
  // Runs only when the sizes are equal, which keeps c[i] in range.
  for (size_t i = 0; !differs && i < a.size(); ++i) differs = a[i].index != c[i].index;
  EXPECT_TRUE(differs) << "another seed gives another run";
}

TEST(FakeDgramLink, RatesAndReorderDepthHoldOverManyDatagrams) {
  uint64_t seed = test_seed(0xfa4e);
  SCOPED_TRACE(seed_note(seed));
  struct rate_case {
    double loss, dup;
    int depth;
  };
  for (const rate_case &rc : {rate_case{10, 7, 5}, rate_case{1, 25, 0}, rate_case{30, 0, 12}}) {
    dgram_params p;
    p.loss_pct = rc.loss;
    p.dup_pct = rc.dup;
    p.reorder_depth = rc.depth;
    p.jitter_ms = 2;
    // Well above the 200000 entries that 100000 sends with one duplicate each could queue, so no
    // send is refused for a full queue.
    p.max_queue = 1 << 20;
    fclock::set(1);
    dgram_link link(seed, p);
    constexpr int kCount = 100000;
    // A Fenwick tree, which keeps both adding and counting logarithmic. The highest sequence
    // number, 199999, lands in slot 200000 after the shift to 1-based slots.
    std::vector<uint32_t> fenwick(2 * kCount + 2, 0);  // delivered link sequence numbers
    auto add = [&](uint64_t i) {
      // i & (0 - i) is the lowest set bit. Slot 0 has none and would never advance, hence the ++i;
      // sequence number 5 updates slots 6, 8, 16 and so on.
      for (++i; i < fenwick.size(); i += i & (0 - i)) fenwick[i]++;
    };
    auto upto = [&](uint64_t i) {  // delivered with sequence number <= i
      uint32_t s = 0;
      // Clears the lowest set bit at each step: for 5 it sums slots 6 and 4, then stops at 0.
      for (++i; i > 0; i -= i & (0 - i)) s += fenwick[i];
      return s;
    };
    uint64_t delivered = 0, worst = 0;
    uint8_t buf[64];
    auto drain = [&] {
      while (link.recv(buf, sizeof buf) > 0) {
        uint64_t s = link.last_seq();
        // Must come before add(s), so that the datagram is not counted itself. If 0, 2 and 3 are
        // out and 1 arrives now, delivered is 3, upto(1) is 1 and the result is 2.
        uint64_t overtaken = delivered - upto(s);  // later-sent datagrams already delivered
        worst = std::max(worst, overtaken);
        add(s);
        ++delivered;
      }
    };
    for (int i = 0; i < kCount; ++i) {
      bytes d = counter_dgram((uint32_t)i);
      ASSERT_GT(link.send(d.data(), d.size()), 0);
      // Draining only after every fourth send lets datagrams pile up, which gives reordering
      // something to choose from.
      if (i % 4 == 0) {
        fclock::advance(1);
        drain();
      }
    }
    for (int t = 0; t < 100 && link.pending(); ++t) {
      fclock::advance(1);
      drain();
    }
    SCOPED_TRACE("loss " + std::to_string(rc.loss) + " dup " + std::to_string(rc.dup));
    EXPECT_EQ(link.pending(), 0u);
    // The tolerance is in percentage points. At 30 percent loss over 100000 sends the standard
    // deviation is about 0.145 points, so 0.5 is more than three of them.
    EXPECT_NEAR(100.0 * (double)link.lost / kCount, rc.loss, 0.5);
    // Duplication is measured against the datagrams that survived loss: with 10 percent loss and 7
    // percent duplication, about 6300 of 90000.
    EXPECT_NEAR(100.0 * (double)link.duplicated / (double)(kCount - link.lost), rc.dup, 0.5);
    EXPECT_EQ(delivered, kCount - link.lost + link.duplicated);
    EXPECT_LE(worst, (uint64_t)rc.depth);
    EXPECT_LE(link.max_overtaken, (uint32_t)rc.depth);
    if (rc.depth > 0 && rc.depth <= 5) {  // deeper settings need more datagrams ready at once
      EXPECT_EQ(worst, (uint64_t)rc.depth) << "the depth is reached, not only respected";
    }
  }
}

TEST(FakeDgramLink, DelayWholeDatagramsAndClosing) {
  fclock::set(100);
  dgram_params p;
  p.delay_ms = 5;
  dgram_link link(1, p);
  bytes d = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(link.send(d.data(), d.size()), 6);
  uint8_t small[4], big[16];
  // Sent at 100 with a delay of 5, the datagram is due at 105; this stops at 104.
  fclock::advance(4);
  EXPECT_EQ(link.recv(big, sizeof big), -1) << "not before its delay";
  fclock::advance(1);
  EXPECT_EQ(link.recv(small, sizeof small), -2) << "a datagram is taken whole or not at all";
  // Also shows that the failed read before it left the datagram queued.
  EXPECT_EQ(link.recv(big, sizeof big), 6);
  EXPECT_EQ(0, std::memcmp(big, d.data(), 6));
  link.close();
  EXPECT_EQ(link.send(d.data(), d.size()), 0);
  // Gives 0 and not -1 because the link is now both closed and empty.
  EXPECT_EQ(link.recv(big, sizeof big), 0);
}

TEST(FakeStreamLink, RandomSplitsKeepEveryByteInOrder) {
  uint64_t seed = test_seed(0x5731);
  SCOPED_TRACE(seed_note(seed));
  rng r(seed);
  // Writes take 1 to 700 bytes and reads return at most 1 to 300, so chunks of up to 900 are often
  // taken only in part.
  stream_link link(seed, {1, 700, 1, 300});
  bytes sent, got;
  std::vector<size_t> read_sizes;
  for (int round = 0; round < 3000; ++round) {
    bytes chunk((size_t)r.range(1, 900));
    for (auto &b : chunk) b = (uint8_t)r.next();
    // A one-byte chunk makes the first area empty, so zero-length areas are covered too.
    struct iovec v[2] = {{chunk.data(), chunk.size() / 2}, {chunk.data() + chunk.size() / 2, chunk.size() - chunk.size() / 2}};
    int w = link.write(v, 2);
    ASSERT_GT(w, 0);
    ASSERT_LE(w, 700);
    // Only the w bytes taken belong to the stream; the rest of the chunk is dropped, not retried.
    sent.insert(sent.end(), chunk.begin(), chunk.begin() + w);
    uint8_t a[200], b[200];
    struct iovec rv[2] = {{a, sizeof a}, {b, sizeof b}};
    int n = link.read(rv, 2);
    if (n > 0) {
      read_sizes.push_back((size_t)n);
      // Reads above 200 bytes spill into the second area: stream byte 250 of a read is b[50].
      for (int i = 0; i < n; ++i) got.push_back(i < 200 ? a[i] : b[i - 200]);
    }
  }
  uint8_t rest[400];
  struct iovec rv = {rest, sizeof rest};
  int n;
  while ((n = link.read(&rv, 1)) > 0) got.insert(got.end(), rest, rest + n);
  EXPECT_EQ(n, -1) << "nothing there, not closed";
  EXPECT_EQ(got, sent);
  size_t distinct = 0;
  // Counts changes between neighbouring reads, not different sizes overall.
  for (size_t i = 1; i < read_sizes.size(); ++i) distinct += read_sizes[i] != read_sizes[i - 1];
  EXPECT_GT(distinct, read_sizes.size() / 2) << "reads are split at varying points";
}

TEST(FakeStreamLink, BudgetsWouldBlockAndCut) {
  stream_link link(9, {});
  bytes data(100, 7);
  struct iovec v = {data.data(), data.size()};
  link.set_write_budget(3, 3);
  EXPECT_EQ(link.write(&v, 1), 3);
  link.set_would_block(true);
  EXPECT_EQ(link.write(&v, 1), -1);
  link.set_would_block(false);
  link.set_write_budget(1, SIZE_MAX);
  link.cut_at(50);
  // Starts from the 3 bytes taken above, since the cut point is an offset from the start of the
  // stream; 47 more fit before it.
  int total = 3;
  for (int w; (w = link.write(&v, 1)) > 0;) total += w;
  EXPECT_EQ(total, 50) << "nothing from the cut point on";
  EXPECT_EQ(link.write(&v, 1), 0);
  uint8_t buf[100];
  struct iovec rv = {buf, sizeof buf};
  int got = 0;
  for (int n; (n = link.read(&rv, 1)) > 0;) got += n;
  EXPECT_EQ(got, 50);
  EXPECT_EQ(link.read(&rv, 1), 0) << "after the cut reads give 0";
}

TEST(FakeServices, SourceBudgetAndDryness) {
  fake_services svc(5);
  service_source &src = svc.add_source(3, 1000);
  src.set_budget(10, 10);
  bytes buf(400);
  struct iovec v = {buf.data(), buf.size()};
  EXPECT_EQ(src.readv(&v, 1), 10);
  src.set_dry(true);
  EXPECT_EQ(src.readv(&v, 1), -1);
  src.set_dry(false);
  // An upper bound of 0 switches the budget off, so the next reads fill the whole 400-byte area.
  src.set_budget(0, 0);
  EXPECT_EQ(src.readv(&v, 1), 400);
  EXPECT_EQ(src.readv(&v, 1), 400);
  EXPECT_EQ(src.readv(&v, 1), 190);
  EXPECT_EQ(src.readv(&v, 1), 0) << "end of stream";
  // The reads before the last one with data took 10 + 400 + 400 bytes, so buf now begins at stream
  // offset 810.
  for (size_t i = 0; i < 190; ++i) ASSERT_EQ(buf[i], stream_byte(5, 3, 810 + i));
}

TEST(FakeServices, SinkCatchesAFlippedMissingOrDuplicatedByte) {
  auto stream = [](uint64_t from, uint64_t n) {
    bytes b;
    for (uint64_t i = from; i < from + n; ++i) b.push_back(stream_byte(8, 2, i));
    return b;
  };
  struct fault {
    const char *what;
    bytes data;
  };
  bytes good = stream(0, 200);
  bytes flipped = good;
  flipped[77] ^= 0x10;
  bytes missing = good;
  // All later bytes move up by one. Some may match their new place by chance, but one mismatch
  // among the remaining 122 is enough.
  missing.erase(missing.begin() + 77);
  bytes doubled = good;
  doubled.insert(doubled.begin() + 77, doubled[77]);
  for (const fault &f : {fault{"flipped", flipped}, fault{"missing", missing}, fault{"duplicated", doubled}}) {
    stream_sink sink(8, 2, 1);
    // The three variants agree up to byte 77, so an error here would be a false alarm. The second
    // call then also shows that the position carries over between calls.
    sink.check(f.data.data(), 77);
    EXPECT_TRUE(sink.ok()) << f.what;
    sink.check(f.data.data() + 77, f.data.size() - 77);
    EXPECT_FALSE(sink.ok()) << f.what;
  }
  stream_sink ok(8, 2, 1);
  ok.check(good.data(), good.size());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.received(), 200u);

  message_sink msgs(8, MCHAN_DIRECT, 1);
  bytes m0, m1;
  for (uint32_t i = 0; i < 30; ++i) m0.push_back(message_byte(8, MCHAN_DIRECT, 0, i));
  for (uint32_t i = 0; i < 5; ++i) m1.push_back(message_byte(8, MCHAN_DIRECT, 1, i));
  struct iovec v0[2] = {{m0.data(), 10}, {m0.data() + 10, 20}};
  EXPECT_EQ(msgs.take(v0, 2, 30), 30);
  // Damages only the last byte; the message is still taken and its length recorded, and the fault
  // shows only in ok().
  m1[4] ^= 1;
  struct iovec v1 = {m1.data(), 5};
  EXPECT_EQ(msgs.take(&v1, 1, 5), 5);
  EXPECT_EQ(msgs.lengths(), (std::vector<uint32_t>{30, 5}));
  EXPECT_FALSE(msgs.ok());
}

TEST(FakeServices, SlowReaderTakesKBytesOrNothingForAWhile) {
  fclock::set(1000);
  stream_sink sink(1, 1, 3);
  bytes data;
  for (uint64_t i = 0; i < 100; ++i) data.push_back(stream_byte(1, 1, i));
  struct iovec v = {data.data(), data.size()};
  sink.pace.set_per_call(7);
  EXPECT_EQ(sink.take(&v, 1, 100), 7);
  sink.pace.pause_until(1500);
  EXPECT_EQ(sink.take(&v, 1, 100), 0);
  // The pause ends at exactly this time, not one millisecond later.
  fclock::set(1500);
  // take does not move the areas, so the caller steps past the 7 bytes already taken.
  v.iov_base = data.data() + 7;
  EXPECT_EQ(sink.take(&v, 1, 93), 7);
  EXPECT_TRUE(sink.ok());
}

TEST(FakeEnv, CallOutsReachTheEndpointsAndRecordPauses) {
  fclock::set(2000);
  fake_session s;
  s.peer_id = "peer-9";
  s.role = 1;
  s.leak_ms = 33;
  // ab carries writes and ba feeds reads, so a write on this endpoint does not come back to it.
  dgram_link ab(1, {}), ba(2, {});
  dgram_endpoint end(&ab, &ba);
  s.handles[TUNNEL_NPTU] = &end;
  EXPECT_EQ(tm_hnd(TUNNEL_NPTU, s.coctx()), &end);
  EXPECT_EQ(tm_hnd(TUNNEL_LAN, s.coctx()), nullptr);
  EXPECT_EQ(tm_role(s.coctx()), 1);
  uint8_t d[3] = {1, 2, 3};
  struct iovec v = {d, 3};
  EXPECT_EQ(tm_writev(s.coctx(), TUNNEL_NPTU, &end, &v, 1, 3), 3);
  EXPECT_EQ(ab.pending(), 1u);
  EXPECT_EQ(tm_readv(s.coctx(), TUNNEL_NPTU, &end, &v, 1), -1) << "nothing arrived on the way back";
  EXPECT_EQ(ikcp_env_leak_estimate(s.coctx(), 8 * IKCP_MTU), 33);
  EXPECT_STREQ(ikcp_env_peer_id(s.coctx()), "peer-9");
  EXPECT_STREQ(qvinner_tunnel_string(TUNNEL_NPTT), "NPTT");
  EXPECT_STREQ(qvinner_tunnel_string(TUNNEL_NPANY), "NPAny");
  EXPECT_EQ(g_tunnel_priority[0], TUNNEL_LAN);

  EXPECT_TRUE(s.write_followed(&end));
  ikcp_env_writevt_unfollow(s.coctx(), TUNNEL_NPTU, &end, 10);
  ASSERT_EQ(s.pauses.size(), 1u);
  EXPECT_EQ(s.pauses[0].at_ms, 2000u);
  EXPECT_EQ(s.pauses[0].pause_ms, 10);
  EXPECT_FALSE(s.write_followed(&end));
  // The pause was set at 2000 for 10 ms, so it runs out at 2010.
  fclock::advance(10);
  EXPECT_TRUE(s.write_followed(&end)) << "followed again when the pause runs out";
  ikcp_env_writevt_unfollow(s.coctx(), TUNNEL_NPTU, &end, -1);
  fclock::advance(100000);
  EXPECT_FALSE(s.write_followed(&end)) << "until resumed";
  s.resume_writes(&end);
  EXPECT_TRUE(s.write_followed(&end));
}

TEST(HeaderForC, LayoutsAgreeBetweenCAndCxx) {
  EXPECT_EQ(env_header_c_sizes(0), sizeof(mchan_t));
  EXPECT_EQ(env_header_c_sizes(1), sizeof(kcpseg_t));
  // The offset is checked as well because equal sizes alone do not prove that fields sit in the
  // same place.
  EXPECT_EQ(env_header_c_sizes(2), offsetof(kcpseg_t, mc));
  EXPECT_EQ(env_header_c_sizes(3), sizeof(kbuf_t));
  EXPECT_EQ(env_header_c_sizes(4), sizeof(rbuf_t));
  EXPECT_EQ(env_header_c_sizes(5), offsetof(kbuf_t, snd_iov));
}

}  // namespace
