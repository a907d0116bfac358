// Two sessions of one process over the real transport (GCM-256 12/0/16),
// joined by the tunnel-manager fake over a fake LAN link and driven on the
// fake clock: user messages both ways, the largest message, service data at
// the session's limit, and a spent GCM key.
#include "session_test_util.h"

namespace {

using stest::hooks;

class session_kcp : public stest::fixture {
 protected:
  void SetUp() override {
    stest::fixture::SetUp();
    p_.up();
  }
  stest::pair p_;
};

std::string pattern(int len, int salt) {
  std::string s((size_t)len, '\0');
  for (int i = 0; i < len; ++i) s[(size_t)i] = (char)(i * 7 + salt);
  return s;
}

TEST_F(session_kcp, UserMessagesWholeBothWays) {
  ASSERT_EQ(16139, ikcp_max_msg_len(ctx("peer-b")->kcp));
  EXPECT_EQ(-QVP_ERR_MSG_TOO_LONG, stest::send("peer-b", pattern(16140, 0).data(), 16140));
  EXPECT_EQ(-QVP_ERR_MSG_TOO_LONG, stest::send("peer-a", pattern(16140, 0).data(), 16140));
  const int sizes[] = {1, 1376, 1377, 16139};
  // Enough rounds that the rings wrap and messages are joined from two areas.
  std::vector<std::string> sent_b, sent_a;
  for (int round = 0; round < 12; ++round) {
    for (int len : sizes) {
      std::string m1 = pattern(len, round), m2 = pattern(len, round + 100);
      // The caller's context is keyed by its remote ("peer-b"), the callee's
      // by "peer-a".
      ASSERT_TRUE(stest::pair::run_until([&] { return stest::send("peer-b", m1.data(), len) == 0; }, 2000));
      ASSERT_TRUE(stest::pair::run_until([&] { return stest::send("peer-a", m2.data(), len) == 0; }, 2000));
      sent_b.push_back(m1);
      sent_a.push_back(m2);
      std::string got_callee, got_caller;
      p_.callee_h.recv = [&](const void *d, int n) { got_callee.assign(static_cast<const char *>(d), (size_t)n); };
      p_.caller_h.recv = [&](const void *d, int n) { got_caller.assign(static_cast<const char *>(d), (size_t)n); };
      ASSERT_TRUE(stest::pair::run_until([&] { return !got_callee.empty() && !got_caller.empty(); }, 3000))
          << "round " << round << " len " << len;
      EXPECT_EQ(m1, got_callee);
      EXPECT_EQ(m2, got_caller);
    }
  }
  EXPECT_EQ(48, p_.callee_h.recv_n);
  EXPECT_EQ(48, p_.caller_h.recv_n);
}

// The channel socket of the service manager: readable always, reading
// paused for what the session core asks.
uint64_t s_paused_until = 0;
int pause_reads(void *, int ms) {
  s_paused_until = kcpfake::fclock::now() + (uint64_t)(ms > 0 ? ms : 0);
  return 0;
}

TEST_F(session_kcp, ServiceDataArrivesAtTheLimit) {
  qvp_sock_pause_fn old = qvp_sock_read_pause;
  qvp_sock_read_pause = pause_reads;
  for (int kib : {64, 1024}) {
    SCOPED_TRACE(kib);
    qvtp_speed_rec_t r{"peer-b", kib * 1024, {}};
    ASSERT_EQ(0, stest::call(qvtp_set_speed_limit, r));
    coctx_t *b = ctx("peer-b");
    mchan_t mc{};
    mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
    mc.chid = 1;
    // Settle, then measure 30 simulated seconds.
    uint64_t start_sunk = 0;
    uint64_t t0 = kcpfake::fclock::now();
    s_paused_until = 0;
    for (uint64_t t = 0; t < 31000; ++t) {
      if (t == 1000) start_sunk = svmfake::g.sunk;
      if (kcpfake::fclock::now() >= s_paused_until) qvp_msg_sv_canread_cb("peer-b", nullptr, nullptr, &mc, b);
      tmfake::pump(1);
    }
    double rate = (double)(svmfake::g.sunk - start_sunk) / 30.0;
    double want = kib * 1024.0;
    std::printf("limit %d KiB/s: %.0f bytes/s over 30 s (%.2f %%)\n", kib, rate, 100.0 * (rate - want) / want);
    EXPECT_NEAR(want, rate, want * 0.05);
    EXPECT_EQ(kib * 1024, ctx("peer-a")->funnel.limit) << "the peer applies the same limit";
    EXPECT_GT(kcpfake::fclock::now(), t0);
  }
  qvp_sock_read_pause = old;
}

TEST_F(session_kcp, SpentGcmKeyReconnectsOnceForANewKey) {
  coctx_t *old = ctx("peer-b");
  old->kcp->gcm_blocks = 1ull << 32;
  size_t mark = stest::log_mark();
  EXPECT_EQ(2020, stest::send("peer-b", "x", 1));
  EXPECT_EQ(2020, stest::send("peer-b", "y", 1));
  std::string lines = stest::log_since(mark);
  EXPECT_EQ(1u, core_test::count_of(lines, "gcm key spent after"));
  EXPECT_EQ(1, tmfake::count("create peer-b"));
  tmfake::g.calls.clear();
  coctx_reap();  // the timer's pass
  coctx_t *now = ctx("peer-b");
  ASSERT_NE(nullptr, now);
  EXPECT_NE(old, now);
  EXPECT_EQ(1, tmfake::count("create peer-b"));
  EXPECT_EQ(1, tmfake::count("auth peer-b 2/256/12/0/16"));
  EXPECT_EQ(1, tmfake::count("start_all peer-b tok-1"));
  coctx_reap();
  EXPECT_EQ(1, tmfake::count("create peer-b")) << "one reconnect";
  // The new session gets a new block with a new key and carries messages.
  tmfake::link(tmfake::of("peer-b"), tmfake::of("peer-a"), 99);
  ASSERT_TRUE(stest::pair::run_until([] { return stest::pair::agreed("peer-b") && stest::pair::agreed("peer-a"); },
                                     2000));
  EXPECT_EQ(0u, ctx("peer-b")->kcp->gcm_blocks);
  ASSERT_EQ(0, stest::send("peer-b", "after", 5));
  ASSERT_TRUE(stest::pair::run_until([&] { return p_.callee_h.last_recv == "after"; }, 2000));
}

}  // namespace
