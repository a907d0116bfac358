// Random deliveries into live and dead contexts: random kinds and methods,
// random piece splits and lengths up to 20,000 bytes. Every result lies in
// [0, total]; the sanitizers report nothing. Bounded by a count; the seed is
// printed (replay with QVP2P_KCP_SEED).
#include "qvp_meta.h"
#include "session_test_util.h"

namespace {

using stest::hooks;

class p2p_mutation : public stest::fixture {};

TEST_F(p2p_mutation, RandomDeliveriesStayInBounds) {
  uint64_t seed = kcpfake::test_seed(0x5e55105);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  std::printf("p2p_mutation %s\n", kcpfake::seed_note(seed).c_str());
  kcpfake::rng rng(seed);
  hooks h;
  h.recv = [](const void *data, int len) {
    // Touch every byte handed over: a read past the data shows under ASan.
    uint8_t x = 0;
    for (int i = 0; i < len; ++i) x = (uint8_t)(x ^ static_cast<const uint8_t *>(data)[i]);
    volatile uint8_t sink = x;
    (void)sink;
  };
  ASSERT_EQ(0, stest::connect("live", &h));
  ASSERT_EQ(0, stest::connect("dead", &h));
  coctx_t *live = ctx("live");
  coctx_t *dead = ctx("dead");
  ASSERT_EQ(0, stest::destroy("dead"));
  std::vector<uint8_t> pool(20000);
  for (auto &b : pool) b = (uint8_t)rng.next();
  const int kDeliveries = 100000;
  int live_calls = 0;
  for (int n = 0; n < kDeliveries; ++n) {
    svmfake::g.writev_ret = rng.chance_pct(20) ? (int)rng.range(0, 40000) - 20000 : INT_MIN;
    svmfake::g.sink.clear();
    int total = rng.chance_pct(5) ? (int)rng.range(16380, 20000) : (int)rng.range(0, 20000);
    int pieces = (int)rng.range(1, 12);
    std::vector<struct iovec> iov;
    int at = 0;
    for (int i = 0; i < pieces && at < total; ++i) {
      int len = i == pieces - 1 ? total - at : (int)rng.range(0, total - at);
      // Each piece is its own allocation so that reading past it shows.
      iov.push_back({nullptr, (size_t)len});
      at += len;
    }
    std::vector<std::vector<uint8_t>> bufs;
    for (auto &v : iov) {
      bufs.emplace_back(pool.begin(), pool.begin() + (long)v.iov_len);
      v.iov_base = bufs.back().data();
    }
    mchan_t mc{};
    mc.flags = (uint8_t)rng.below(256);
    if (MCHAN_KIND(mc.flags) == MCHAN_META && rng.chance_pct(50) && at >= 6) {
      // A plausible frame header in front: the reader gets past it.
      uint32_t flen = (uint32_t)rng.range(0, (uint64_t)at);
      uint8_t *p0 = static_cast<uint8_t *>(iov[0].iov_base);
      if (iov[0].iov_len >= 6) {
        memcpy(p0, &flen, 4);
        p0[4] = 4;
        p0[5] = (uint8_t)(rng.chance_pct(50) ? QV_SET_PEER_VARIABLE : QV_SVB_CHANNEL_EVENT);
      }
    }
    coctx_t *c = rng.chance_pct(25) ? dead : live;
    if (c == live) ++live_calls;
    int got = qvp_on_recv_msg_from_p2p(c, &mc, iov.data(), (int)iov.size(), at);
    ASSERT_GE(got, 0) << "delivery " << n;
    ASSERT_LE(got, at) << "delivery " << n;
    if (c == dead) {
      ASSERT_EQ(at, got) << "a dead context consumes everything";
    }
  }
  EXPECT_GT(live_calls, kDeliveries / 2);
  EXPECT_GT(h.recv_n, 0);
  for (int len : h.recv_lens) EXPECT_LT(len, QVTP_MSG_MAX);
}

}  // namespace
