// End to end: two transports over fake links, with loss, duplication,
// reordering, chunking, tunnel cuts and every protection mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "fake_env.h"
#include "ikcp_fmt.h"
#include "ikcp_internal.h"
#include "kcp_mem.h"
#include "two_ends.h"

using kcpharness::aes_cfg;
using kcpharness::tunnel_cfg;
using kcpharness::two_ends;

namespace {

const aes_cfg kNone{0, 0, 0, 0, 0, "none"};
const aes_cfg kEcb{16, 1, 0, 0, 0, "ecb128"};
const aes_cfg kGcm128{16, 2, 12, 0, 16, "gcm128"};
const aes_cfg kGcm256{32, 2, 16, 16, 16, "gcm256"};

struct link_case {
  const char *name;
  bool udp;
  double loss;
};

tunnel_cfg udp_link(double loss) {
  tunnel_cfg c;
  c.udp = true;
  c.dgram.loss_pct = loss;
  c.dgram.dup_pct = 1;
  c.dgram.reorder_depth = 8;
  c.dgram.delay_ms = 5;
  c.dgram.jitter_ms = 4;
  return c;
}

tunnel_cfg tcp_link() {
  tunnel_cfg c;
  c.udp = false;
  c.stream.read_min = 1;
  c.stream.read_max = 3000;
  c.stream.write_min = 1;
  c.stream.write_max = 5000;
  return c;
}

// Eight channels each way and user and meta messages interleaved.
void add_traffic(two_ends &h, uint64_t bytes_per_channel, int messages) {
  for (int from = 0; from < 2; ++from) {
    for (uint8_t ch = 1; ch <= 8; ++ch) h.add_channel(from, ch, bytes_per_channel + ch * 101);
    for (int m = 0; m < messages; ++m) {
      h.queue_message(from, MCHAN_DIRECT, (uint32_t)(1 + (m * 997) % 16000));
      h.queue_message(from, MCHAN_META, (uint32_t)(6 + (m * 331) % 1300));
    }
  }
}

void expect_clean_finish(two_ends &h, uint64_t limit_ms) {
  uint64_t t0 = kcpfake::fclock::now();
  bool done = h.run_until([&] { return h.traffic_done() || !h.errors().empty(); }, limit_ms);
  ASSERT_EQ(h.errors(), "");
  ASSERT_TRUE(done) << "traffic not done within " << limit_ms << " ms of fake time";
  uint64_t bytes = 0;
  for (int i = 0; i < 2; ++i)
    for (auto &s : h.end(i).sources) bytes += s.src->pos();
  ::testing::Test::RecordProperty("fake_ms", std::to_string(kcpfake::fclock::now() - t0));
  ::testing::Test::RecordProperty("bytes", std::to_string(bytes));
  if (std::getenv("QVP2P_KCP_VERBOSE")) std::fprintf(stderr, "fake %llu ms, %llu bytes\n", (unsigned long long)(kcpfake::fclock::now() - t0), (unsigned long long)bytes);
  ASSERT_GT(bytes, 0u);
  std::string why;
  bool q = h.run_until([&] { return h.quiet(&why); }, 30000);
  EXPECT_TRUE(q) << why;
}

struct e2e_case {
  link_case link;
  aes_cfg aes;
  int wnd;
};

class E2E : public ::testing::TestWithParam<e2e_case> {};

TEST_P(E2E, EveryByteArrivesInOrderAndTheSessionEndsQuiet) {
  const e2e_case &c = GetParam();
  uint64_t seed = kcpfake::test_seed(0xE2E0 + (uint64_t)(c.link.loss * 10) + (uint64_t)c.wnd + c.aes.klen);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  std::printf("%s\n", kcpfake::seed_note(seed).c_str());
  kcpfake::fclock::set(1000000);
  two_ends h(seed, c.wnd, c.aes);
  ASSERT_NE(h.caller().kcp, nullptr);
  int kind = c.link.udp ? TUNNEL_NPTU : TUNNEL_LAN;
  h.configure(kind, c.link.udp ? udp_link(c.link.loss) : tcp_link());
  add_traffic(h, 40000, 8);
  h.connect(kind);
  uint64_t allocs = ikcp_mem_alloc_calls();
  expect_clean_finish(h, c.link.loss >= 20 ? 1200000 : 300000);
  EXPECT_EQ(ikcp_mem_alloc_calls(), allocs) << "allocation after ikcp_create";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.end(i).kcp->kbuf->tmstat, TMSTAT_OK);
}

std::vector<e2e_case> e2e_cases() {
  std::vector<e2e_case> v;
  const link_case links[] = {{"udp0", true, 0}, {"udp1", true, 1}, {"udp5", true, 5}, {"udp20", true, 20},
                             {"tcp", false, 0}};
  const aes_cfg aes[] = {kNone, kEcb, kGcm128, kGcm256};
  for (const auto &l : links)
    for (const auto &a : aes)
      for (int w : {128, 512}) v.push_back({l, a, w});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Matrix, E2E, ::testing::ValuesIn(e2e_cases()), [](const auto &info) {
  const e2e_case &c = info.param;
  return std::string(c.link.name) + "_" + c.aes.name + "_w" + std::to_string(c.wnd);
});

// ---- beyond the matrix --------------------------------------------------------

struct E2EExtra : ::testing::Test {
  uint64_t seed = 0;
  void start(uint64_t fallback) {
    seed = kcpfake::test_seed(fallback);
    std::printf("%s\n", kcpfake::seed_note(seed).c_str());
    kcpfake::fclock::set(5000000);
  }
};

TEST_F(E2EExtra, SlowReaderClosesTheWindowWhichReopensWithNothingLost) {
  start(0x510E);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    two_ends h(seed, 128, kGcm128);
    int kind = udp ? TUNNEL_NPTU : TUNNEL_NPTT;
    h.configure(kind, udp ? udp_link(1) : tcp_link());
    h.add_channel(0, 1, 400000);  // the slow one
    h.add_channel(0, 2, 400000);  // flowing beside it
    h.connect(kind);
    // Channel 1's reader takes nothing for 20 s, then 500 bytes a call.
    auto &slow = h.callee().svc->sink(1);
    slow.pace.pause_until(kcpfake::fclock::now() + 20000);
    slow.pace.set_per_call(500);
    uint16_t min_wnd = 0xffff;
    bool done = h.run_until(
        [&] {
          min_wnd = std::min(min_wnd, h.caller().kcp->kbuf->rmt_wnd);
          return h.traffic_done() || !h.errors().empty();
        },
        600000);
    ASSERT_EQ(h.errors(), "");
    ASSERT_TRUE(done);
    // The sender stops once what it has in flight fills the announced free
    // window, which then stays at 0 or 1.
    EXPECT_LE(min_wnd, 1) << "the window never closed";
    std::string why;
    EXPECT_TRUE(h.run_until([&] { return h.quiet(&why); }, 30000)) << why;
  }
}

TEST_F(E2EExtra, SequenceNumbersCrossTheWrap) {
  start(0x3A9);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    two_ends h(seed, 128, kEcb);
    for (int i = 0; i < 2; ++i) ikcp_debug_start_seq(h.end(i).kcp, 0xFFFFFF00u);
    int kind = udp ? TUNNEL_NPTU : TUNNEL_RELAY;
    h.configure(kind, udp ? udp_link(5) : tcp_link());
    add_traffic(h, 60000, 8);
    h.connect(kind);
    expect_clean_finish(h, 600000);
    EXPECT_LT(h.caller().kcp->kbuf->snd_nxt, 0x10000u) << "did not wrap";
  }
}

// The only tunnel, a TCP one, is cut while one end's send queue stops in the
// middle of a segment; a new connection of the same kind comes up. The new
// stream starts at a segment boundary, so the switch segments on it must go
// out at once, and what the old stream never delivered is written again.
struct half_written_case {
  const char *name;
  int kind;
  int half;  // the end whose head segment is half written at the cut
};

class E2EReconnect : public ::testing::TestWithParam<half_written_case> {};

TEST_P(E2EReconnect, SameKindReconnectAfterAHalfWrittenSegmentCarriesOn) {
  const half_written_case &c = GetParam();
  uint64_t seed = kcpfake::test_seed(0x4EC0 + (uint64_t)c.kind * 3 + (uint64_t)c.half);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  std::printf("%s\n", kcpfake::seed_note(seed).c_str());
  kcpfake::fclock::set(7000000);
  two_ends h(seed, 128, kGcm128);
  h.configure(c.kind, tcp_link());
  h.connect(c.kind);
  // Segments of 1400 bytes go out in writes of 700: the head is half
  // written whenever a write stops.
  for (int from = 0; from < 2; ++from) h.set_write_budget(from, c.kind, 700, 700);
  // Data flows one way only: the other end writes nothing but short command
  // segments, which go out whole.
  for (uint8_t ch = 1; ch <= 8; ++ch) h.add_channel(c.half, ch, 300000 + ch * 101);
  for (int m = 0; m < 8; ++m) h.queue_message(c.half, MCHAN_DIRECT, (uint32_t)(1 + (m * 997) % 16000));
  auto half_written = [&](int i) {
    const kcpseg_t *head = kbuf_sv2p_peek_seg(h.end(i).kcp->kbuf);
    return head && head->off > 0;
  };
  auto received = [&] {
    uint64_t r = 0;
    for (auto &s : h.end(c.half).sources) r += h.end(1 - c.half).svc->sink(s.src->chan()).received();
    return r;
  };
  ASSERT_TRUE(h.run_until([&] { return received() > 300000 && half_written(c.half); }, 300000));
  ASSERT_FALSE(half_written(1 - c.half));
  h.disconnect(c.kind);
  // The outage outlasts every timer of the transport.
  h.run_until([] { return false; }, 20000);
  h.connect(c.kind);
  for (int from = 0; from < 2; ++from) h.set_write_budget(from, c.kind, 700, 700);
  ASSERT_TRUE(h.run_until(
      [&] {
        return h.caller().kcp->kbuf->tmstat == TMSTAT_OK && h.callee().kcp->kbuf->tmstat == TMSTAT_OK;
      },
      5000))
      << "the switch on the new connection never completed: caller "
      << tmstat_string(h.caller().kcp->kbuf->tmstat) << ", callee " << tmstat_string(h.callee().kcp->kbuf->tmstat);
  expect_clean_finish(h, 600000);
  EXPECT_EQ(h.ended_tunnels, 0) << "a stream lost its framing";
}

INSTANTIATE_TEST_SUITE_P(Outage, E2EReconnect,
                         ::testing::Values(half_written_case{"lan_caller", TUNNEL_LAN, 0},
                                           half_written_case{"lan_callee", TUNNEL_LAN, 1},
                                           half_written_case{"relay_caller", TUNNEL_RELAY, 0},
                                           half_written_case{"nptt_callee", TUNNEL_NPTT, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Bulk flows on one tunnel while the data tunnel moves away and back.
struct switch_case {
  const char *name;
  int first, second;  // first is preferred; cut it, then connect it again
  double loss;
  const char *drop;   // "", "104" or "105": the link drops exactly that segment once
};

class E2ESwitch : public ::testing::TestWithParam<switch_case> {};

TEST_P(E2ESwitch, DataArrivesByteExactAcrossTheMoves) {
  const switch_case &c = GetParam();
  uint64_t seed = kcpfake::test_seed(0x5A17C + (uint64_t)c.first * 7 + (uint64_t)c.loss);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  std::printf("%s\n", kcpfake::seed_note(seed).c_str());
  kcpfake::fclock::set(9000000);
  two_ends h(seed, 128, kGcm128);
  for (int k : {c.first, c.second}) h.configure(k, k == TUNNEL_NPTU ? udp_link(c.loss) : tcp_link());
  h.connect(c.second);
  h.connect(c.first);
  // Segments of 1400 bytes go out in writes of 700: the head is half
  // written whenever a write stops.
  if (c.first != TUNNEL_NPTU) {
    for (int from = 0; from < 2; ++from) h.set_write_budget(from, c.first, 700, 700);
  }
  int dropped = 0;
  bool armed = false;  // the drop hits the switch back to the first tunnel
  int drop_cmd = c.drop[0] ? std::atoi(c.drop) : 0;
  h.drop_filter = [&](int, int kind, const uint8_t *p, size_t n) {
    if (!armed || kind != c.first || !drop_cmd || dropped || n < IKCP_HEAD_LEN || p[4] != drop_cmd) return false;
    ++dropped;
    return true;
  };
  add_traffic(h, 300000, 8);
  auto received = [&] {
    uint64_t r = 0;
    for (int i = 0; i < 2; ++i)
      for (auto &s : h.end(1 - i).sources) r += h.end(i).svc->sink(s.src->chan()).received();
    return r;
  };
  ASSERT_TRUE(h.run_until([&] { return received() > 600000; }, 300000));
  EXPECT_EQ(h.caller().kcp->kbuf->data_tunnel, (uint32_t)c.first);
  h.disconnect(c.first);
  ASSERT_TRUE(h.run_until([&] { return received() > 1500000 || h.traffic_done(); }, 300000));
  EXPECT_EQ(h.caller().kcp->kbuf->data_tunnel, (uint32_t)c.second);
  armed = true;
  h.connect(c.first);
  if (c.first != TUNNEL_NPTU) {
    for (int from = 0; from < 2; ++from) h.set_write_budget(from, c.first, 700, 700);
  }
  expect_clean_finish(h, 600000);
  EXPECT_EQ(h.caller().kcp->kbuf->data_tunnel, (uint32_t)c.first);
  EXPECT_EQ(h.ended_tunnels, 0) << "a stream lost its framing";
  if (drop_cmd) {
    EXPECT_EQ(dropped, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, E2ESwitch,
                         ::testing::Values(switch_case{"lan_relay", TUNNEL_LAN, TUNNEL_RELAY, 0, ""},
                                           switch_case{"lan_nptu_loss5", TUNNEL_LAN, TUNNEL_NPTU, 5, ""},
                                           switch_case{"nptu_relay_drop104", TUNNEL_NPTU, TUNNEL_RELAY, 0, "104"},
                                           switch_case{"nptu_relay_drop105", TUNNEL_NPTU, TUNNEL_RELAY, 0, "105"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
