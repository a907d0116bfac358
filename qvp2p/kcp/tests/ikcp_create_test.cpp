// The control block: window and key checks, AES parameters, allocation
// failure, and what is refused before any tunnel.
#include <gtest/gtest.h>

#include "ikcp_test_util.h"
#include "kcp_mem.h"
#include "tp_errors.h"

namespace {

using kcptest::one_end;

// Checks the control block by building it straight through ikcp_create and reading the fields of
// the block and its store. A case makes its own block and releases it, so cases share no block;
// what they do share is the process-wide allocation bookkeeping, which the allocation test reads
// as differences and has to disarm again. Only the last test uses the one_end harness, and it
// attaches no tunnel to it.
struct wnd_case {
  int given, wnd;
  uint32_t pool;
};

TEST(IkcpCreate, WindowIsMappedIntoItsRange) {
  const wnd_case cases[] = {{0, 128, 520}, {15, 16, 296}, {5000, 4096, 8456}, {512, 512, 1288}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given);
    ikcp_t *kcp = ikcp_create(9, c.given, nullptr, nullptr, 0, 16);
    ASSERT_NE(kcp, nullptr);
    EXPECT_EQ(kcp->kbuf->rcv_wnd, (uint32_t)c.wnd);
    EXPECT_EQ(kcp->kbuf->snd_wnd, (uint32_t)c.wnd);
    EXPECT_EQ(kcp->cwnd, (uint32_t)c.wnd);
    // In this table the pool is 2 * window + 264: a given 15 is raised to 16 and makes 296
    // records, 5000 is cut to 4096 and makes 8456.
    EXPECT_EQ(kcp->kbuf->pool_num, c.pool);
    EXPECT_EQ(kcp->kbuf->sndbuf_ring->size, (int32_t)(c.pool * IKCP_MTU));
    // The literal pins the receive ring in bytes: 1288 records of 1400 bytes.
    if (c.given == 512) {
      EXPECT_EQ(kcp->kbuf->rings[TUNNEL_LAN]->size, 1803200);
    }
    EXPECT_EQ(kcp->ssthresh, 10u);
    EXPECT_EQ(kcp->rx_rto, 60);
    EXPECT_EQ(kcp->nocwnd, 1);
    EXPECT_EQ(kcp->kbuf->data_tunnel, (uint32_t)TUNNEL_NPANY);
    ikcp_release(kcp);
  }
}

TEST(IkcpCreate, KeyLengthDecidesTheStartingMode) {
  const uint8_t key[32] = {1, 2, 3};
  struct {
    int klen;
    bool made;
    int mode;
  } cases[] = {{0, true, 0}, {16, true, 1}, {24, true, 1}, {32, true, 1}, {20, false, 0}, {8, false, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.klen);
    ikcp_t *kcp = ikcp_create(9, 0, nullptr, key, c.klen, 16);
    EXPECT_EQ(kcp != nullptr, c.made);
    if (kcp) {
      EXPECT_EQ(kcp->kbuf->mode, c.mode);
    }
    // Reached with null for key lengths 20 and 8, so this test also depends on ikcp_release taking
    // null.
    ikcp_release(kcp);
  }
}

TEST(IkcpCreate, AesParametersAreCheckedAndARefusalChangesNothing) {
  const uint8_t key[16] = {7};
  struct {
    const char *what;
    int klen, mode, iv, aad, tag, want;
  } cases[] = {
      {"mode 3", 16, 3, 12, 0, 16, TP_ERR_PARAM},   {"gcm without key", 0, 2, 12, 0, 16, TP_ERR_PARAM},
      {"iv 11", 16, 2, 11, 0, 16, TP_ERR_PARAM},    {"iv 17", 16, 2, 17, 0, 16, TP_ERR_PARAM},
      {"aad 17", 16, 2, 12, 17, 16, TP_ERR_PARAM},  {"tag 11", 16, 2, 12, 0, 11, TP_ERR_PARAM},
      {"tag 17", 16, 2, 12, 0, 17, TP_ERR_PARAM},   {"ecb without key", 0, 1, 0, 0, 0, TP_ERR_PARAM},
      {"gcm 12/0/16", 16, 2, 12, 0, 16, 0},         {"gcm 16/16/16", 16, 2, 16, 16, 16, 0},
      {"off", 16, 0, 0, 0, 0, 0},                   {"ecb", 16, 1, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ikcp_aes_params_check(c.mode, c.klen, c.iv, c.aad, c.tag), c.want);
    ikcp_t *kcp = ikcp_create(9, 0, nullptr, c.klen ? key : nullptr, c.klen, 16);
    ASSERT_NE(kcp, nullptr);
    // A shallow copy: its pointers are the live store's, so only plain values may be compared with
    // it.
    kbuf_t before = *kcp->kbuf;
    EXPECT_EQ(ikcp_set_aes_auth(kcp, c.mode, c.iv, c.aad, c.tag), c.want);
    if (c.want != 0) {
      EXPECT_EQ(kcp->kbuf->mode, before.mode);
      EXPECT_EQ(kcp->kbuf->iv, before.iv);
      EXPECT_EQ(kcp->kbuf->aad, before.aad);
      EXPECT_EQ(kcp->kbuf->tag, before.tag);
    } else {
      EXPECT_EQ(kcp->kbuf->mode, c.mode);
      EXPECT_EQ(kcp->kbuf->iv, c.mode == 2 ? c.iv : 0);
    }
    ikcp_release(kcp);
  }
}

TEST(IkcpCreate, EveryFailedAllocationGivesNullAndLeaksNothing) {
  int64_t base = ikcp_mem_live_blocks();
  uint64_t before = ikcp_mem_alloc_calls();
  ikcp_t *probe = ikcp_create(9, 16, nullptr, nullptr, 0, 16);
  ASSERT_NE(probe, nullptr);
  // The counter runs on for the whole process, so the cost of one successful create is a
  // difference; the loop then fails each of those allocations once.
  uint64_t total = ikcp_mem_alloc_calls() - before;
  ikcp_release(probe);
  ASSERT_GT(total, 5u);
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    ikcp_mem_fail_nth(n);
    EXPECT_EQ(ikcp_create(9, 16, nullptr, nullptr, 0, 16), nullptr);
    // Disarmed before anything else allocates, so that the failure stays within this one create.
    ikcp_mem_fail_nth(0);
    EXPECT_EQ(ikcp_mem_live_blocks(), base);
  }
}

TEST(IkcpCreate, ReleaseOfNullDoesNothing) { ikcp_release(nullptr); }

TEST(IkcpCreate, BeforeAnyTunnelNothingCanBeSent) {
  one_end e;
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(ikcp_send_cmd_pkg(e.kcp, IKCP_CMD_META, 4, b), IKCP_ERR_NOT_READY);
  EXPECT_EQ(ikcp_send_detect_pkg(e.kcp, TUNNEL_NPTU, IKCP_CMD_DETECT_REQ, 1), IKCP_ERR_NOT_READY);
  EXPECT_EQ(e.user_msg(4), IKCP_ERR_AGAIN);
  EXPECT_EQ(ikcp_tunnel_latency(e.kcp, TUNNEL_NPTU), -1);
  EXPECT_EQ(ikcp_write_tm(e.kcp, TUNNEL_NPTU), 0);
}

}  // namespace
