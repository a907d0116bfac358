// The establish acknowledgement of both roles, the AES set-up and the
// priority text.
#include "tm_test_util.h"

namespace {

using tmtest::hooks;

// Drives cb_tunnel_establish_ack directly with hand-made answers, so no network is involved. Each
// test gets a caller session through caller(), derives an answer that fits it and changes just the
// field under test.
class TmAck : public tmtest::fixture {
 protected:
  // A caller session with GCM-256 whose kinds are started; the LAN request
  // was sent with rid 5.
  tm_mgr_t *caller(hooks *h) {
    coctx_t *ctx = session("nas", 0, h);
    EXPECT_NE(nullptr, ctx);
    tm_mgr_t *tm = ctx->pmgr;
    EXPECT_EQ(0, tm_client_set_auth_info(tm, 2, 256, 12, 0, 16));
    EXPECT_EQ(0, tm_client_start_all(tm, "tok", 0));
    tm->rid[TUNNEL_LAN] = 5;
    return tm;
  }
  // The conversation number is copied from the session, so by default the answer belongs to the
  // current attempt. Role 0 marks the local side as the caller; the callee tests below use role 1.
  static tunswap_t answer(tm_mgr_t *tm, uint32_t eigen = 77, uint32_t wnd = 256) {
    tunswap_t a{};
    a.caller = const_cast<char *>("dev-1");
    a.callee = const_cast<char *>("nas");
    a.kcp_conv = tm->tunswap.kcp_conv;
    a.conv_eigen = eigen;
    a.kcp_wnd = wnd;
    a.role = 0;
    return a;
  }
  static int ack(uint64_t rid, int errcode, const tunswap_t &a, int kind = TUNNEL_LAN) {
    tm_tunnel_t *out = nullptr;
    return cb_tunnel_establish_ack(rid, kind, errcode, &a, &out);
  }
};

TEST_F(TmAck, CallerRefusesAnswersOfAnotherAttempt) {
  hooks h;
  tm_mgr_t *tm = caller(&h);
  coctx_t *ctx = pctx_sets_get("nas");
  tunswap_t a = answer(tm);
  // A stale answer must have no effect: there is no transport block, no eigen is stored and the
  // kind stays CONNECTING, so that the right answer can still be taken afterwards.
  EXPECT_EQ(TM_ERR_STALE, ack(6, 0, a)) << "kept rid 5, answer 6";
  tunswap_t b = a;
  b.kcp_conv += 1;
  EXPECT_EQ(TM_ERR_STALE, ack(5, 0, b)) << "another conversation";
  EXPECT_EQ(nullptr, ctx->kcp);
  EXPECT_EQ(0u, tm->tunswap.conv_eigen);
  EXPECT_EQ((uint32_t)TUNNEL_STATE_CONNECTING, tm->tunnels[TUNNEL_LAN]->state);
}

// 779 concerns a single kind, so LAN fails while the session and the other kinds go on. 311, 444
// and 666 end the whole session at once, which is why the LAN record itself is left in CONNECTING.
TEST_F(TmAck, CallerErrorCodes) {
  struct row {
    int errcode;
    bool ends_session;
  } rows[] = {{779, false}, {311, true}, {444, true}, {666, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.errcode);
    hooks h;
    tm_mgr_t *tm = caller(&h);
    EXPECT_EQ(r.errcode, ack(5, r.errcode, answer(tm)));
    EXPECT_EQ(r.ends_session ? (uint32_t)TUNNEL_STATE_CONNECTING : (uint32_t)TUNNEL_STATE_FAIL,
              tm->tunnels[TUNNEL_LAN]->state);
    if (r.ends_session) {
      EXPECT_EQ(r.errcode, tm_tunnel_errocde(tm));
      EXPECT_EQ((uint32_t)TM_STATE_DISCONNECTED, tm->tm_state);
      EXPECT_EQ(0, h.lost) << "the callback waits for the loop";
      pass();
      // The first pass of the loop delivers the callback, and the second shows that it is not
      // delivered twice.
      EXPECT_EQ(1, h.lost);
      pass();
      EXPECT_EQ(1, h.lost);
    } else {
      EXPECT_EQ(0, tm_tunnel_errocde(tm));
      EXPECT_EQ((uint32_t)TM_STATE_INIT, tm->tm_state) << "other kinds still connecting";
      EXPECT_EQ((uint32_t)TUNNEL_STATE_CONNECTING, tm->tunnels[TUNNEL_NPTT]->state);
    }
    // The session refers to h, which ends with this iteration. Destroying and reaping it here also
    // frees the name "nas" for the next row.
    _qvtp_destroy_impl("nas");
    coctx_reap();
  }
}

TEST_F(TmAck, CallerFirstValidAnswerMakesTheBlockOnce) {
  hooks h;
  tm_mgr_t *tm = caller(&h);
  coctx_t *ctx = pctx_sets_get("nas");
  EXPECT_EQ(0, ack(5, 0, answer(tm, 77)));
  ASSERT_NE(nullptr, ctx->kcp);
  ikcp_t *first = ctx->kcp;
  // 256 key bits give 32 bytes.
  EXPECT_EQ(32u, tm->tunswap.aeskey_len);
  EXPECT_EQ(77u, tm->tunswap.conv_eigen);
  // Repeating an answer with the same eigen is harmless and keeps the existing block. Eigen 78
  // after 77 means that the callee has made its session anew, so the old block no longer fits and
  // the session ends with 666.
  EXPECT_EQ(0, ack(5, 0, answer(tm, 77)));
  EXPECT_EQ(first, ctx->kcp) << "made once";
  // Another incarnation of the callee's session.
  EXPECT_EQ(TM_ERR_SESSION_RECREATED, ack(5, 0, answer(tm, 78)));
  EXPECT_EQ(666, tm_tunnel_errocde(tm));
  EXPECT_EQ((uint32_t)TM_STATE_DISCONNECTED, tm->tm_state);
  // A refresh returns the session to its state before the first answer: no block, eigen 0 and no
  // error, so the next answer can set the eigen again.
  EXPECT_EQ(0, tm_refresh(tm));
  EXPECT_EQ(nullptr, ctx->kcp);
  EXPECT_EQ(0u, tm->tunswap.conv_eigen);
  EXPECT_EQ(0, tm_tunnel_errocde(tm));
}

// An answer with window 0 gets the default of 512; other values are limited to 16..4096, so 8 is
// raised, 9000 is lowered and 300 stays.
TEST_F(TmAck, CallerWindowIsChecked) {
  struct row {
    uint32_t asked, kept;
  } rows[] = {{0, 512}, {8, 16}, {9000, 4096}, {300, 300}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.asked);
    hooks h;
    tm_mgr_t *tm = caller(&h);
    EXPECT_EQ(0, ack(5, 0, answer(tm, 9, r.asked)));
    EXPECT_EQ(r.kept, tm->tunswap.kcp_wnd);
    _qvtp_destroy_impl("nas");
    coctx_reap();
  }
}

// ---- callee ----

hooks g_callee_hooks;
bool g_accept = true;
// Plays the application's part on an incoming call. Accepting means creating the session for the
// caller inside the callback; returning without one is how a call is turned down, which the
// acknowledgement sees as TM_ERR_NOT_ACCEPTED.
void callme(const char *caller, const char *, void *) {
  if (!g_accept) return;
  qvtp_connect_rec_t r{};
  r.remote_peerid = caller;
  r.role = 1;
  _create_connect_ctx(&r);
}

class TmAckCallee : public TmAck {
 protected:
  void SetUp() override {
    TmAck::SetUp();
    // RefusalsLeaveNoSession switches this off, so it is set again for each test.
    g_accept = true;
    tp_settings_set_ptr(QVS_KEY_CALLME_CB, reinterpret_cast<void *>(callme));
  }
  // Eigen 0 says that the caller has no incarnation of the callee's session yet, as on a first
  // request. Another value claims that such a session exists.
  static tunswap_t request(uint32_t conv, uint32_t eigen = 0) {
    tunswap_t q{};
    q.caller = const_cast<char *>("desk");
    q.callee = const_cast<char *>("dev-1");
    q.kcp_conv = conv;
    q.conv_eigen = eigen;
    q.kcp_wnd = 512;
    q.role = 1;
    return q;
  }
};

uint32_t zero_draw() { return 0; }

TEST_F(TmAckCallee, AcceptsAndChecksIncarnations) {
  g_tm_rand32 = zero_draw;
  EXPECT_EQ(0, ack(11, 0, request(100)));
  coctx_t *ctx = pctx_sets_get("desk");
  ASSERT_NE(nullptr, ctx);
  tm_mgr_t *tm = ctx->pmgr;
  // 0 already means "no incarnation known" in a request, so a session must not get it as its own
  // eigen.
  EXPECT_EQ(0x9E3779B9u, tm->tunswap.conv_eigen) << "a zero draw is replaced";
  ASSERT_NE(nullptr, ctx->kcp);
  EXPECT_EQ(11u, tm->rid[TUNNEL_LAN]);
  EXPECT_EQ(TM_ERR_EIGEN, ack(12, 0, request(100, 5))) << "same conv, another eigen";
  EXPECT_EQ(0, ack(12, 0, request(100, 0x9E3779B9u))) << "same conv, same eigen";
  // A new conversation resets the session.
  ikcp_t *old = ctx->kcp;
  // Planted so that the check after the new conversation proves that the reset also clears an old
  // error.
  tm->err_code = 780;
  EXPECT_EQ(0, ack(13, 0, request(101)));
  EXPECT_NE(nullptr, ctx->kcp);
  // The new block is recognised by its conversation number and not by its address, which an
  // allocator may hand out again.
  EXPECT_EQ(101u, ctx->kcp->kbuf->conv);
  (void)old;
  EXPECT_EQ(0, tm_tunnel_errocde(tm));
  EXPECT_EQ(101u, tm->tunswap.kcp_conv);
}

TEST_F(TmAckCallee, RefusalsLeaveNoSession) {
  // Calls are still accepted at this point, so the refusal comes from the eigen alone: 9 names a
  // session that this side does not have.
  EXPECT_EQ(TM_ERR_SESSION_RECREATED, ack(1, 0, request(100, 9))) << "an eigen without a session";
  EXPECT_EQ(nullptr, pctx_sets_get("desk"));
  g_accept = false;
  EXPECT_EQ(TM_ERR_NOT_ACCEPTED, ack(1, 0, request(100)));
  EXPECT_EQ(nullptr, pctx_sets_get("desk"));
}

TEST_F(TmAckCallee, PeerAesParametersAreChecked) {
  static uint8_t key[32] = {1};
  struct row {
    const char *what;
    uint32_t mode, klen, iv, aad, tag;
  } rows[] = {
      {"gcm iv 8", 2, 16, 8, 0, 16},     {"gcm aad 17", 2, 16, 12, 17, 16}, {"gcm tag 17", 2, 16, 12, 0, 17},
      {"mode 3", 3, 16, 12, 0, 16},      {"20-byte key", 1, 20, 0, 0, 0},   {"ecb without key", 1, 0, 0, 0, 0},
  };
  // Each row spoils one parameter and must give 2013. A session may remain after a refusal, but
  // without a transport block. The valid request after the loop uses the same caller and
  // conversation, so earlier refusals must not stand in its way.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tunswap_t q = request(200);
    q.aes_mode = r.mode;
    q.aeskey = key;
    q.aeskey_len = r.klen;
    q.iv_size = r.iv;
    q.aad_size = r.aad;
    q.tag_size = r.tag;
    EXPECT_EQ(2013, ack(1, 0, q));
    coctx_t *ctx = pctx_sets_get("desk");
    EXPECT_TRUE(!ctx || !ctx->kcp) << "no block";
  }
  tunswap_t ok = request(200);
  ok.aes_mode = 2, ok.aeskey = key, ok.aeskey_len = 16, ok.iv_size = 12, ok.aad_size = 0, ok.tag_size = 16;
  EXPECT_EQ(0, ack(1, 0, ok));
  ASSERT_NE(nullptr, pctx_sets_get("desk"));
  EXPECT_NE(nullptr, pctx_sets_get("desk")->kcp);
}

// ---- AES set-up and priority ----

TEST_F(TmAck, AuthInfoTable) {
  hooks h;
  coctx_t *ctx = session("nas", 0, &h);
  tm_mgr_t *tm = ctx->pmgr;
  struct row {
    int mode, bits, iv, aad, tag, ret;
    uint32_t klen;
  } rows[] = {
      {0, 256, 12, 0, 16, 0, 0},     {1, 128, 99, 99, 99, 0, 16}, {2, 256, 12, 0, 11, 2013, 0},
      {2, 256, 12, 0, 17, 2013, 0},  {2, 256, 8, 0, 16, 2013, 0}, {1, 100, 0, 0, 0, 2013, 0},
      {2, 192, 16, 16, 12, 0, 24},
  };
  // All rows share one session, so a refusal is tested on top of an earlier success: mode 1 leaves
  // a 16-byte key, and the next row with tag 11 must bring both the key length and the mode back
  // to 0. Mode 1 ignores the three sizes, hence the accepted 99s.
  for (const row &r : rows) {
    SCOPED_TRACE(r.mode * 1000 + r.tag);
    EXPECT_EQ(r.ret, tm_client_set_auth_info(tm, r.mode, r.bits, r.iv, r.aad, r.tag));
    EXPECT_EQ(r.klen, tm->tunswap.aeskey_len);
    EXPECT_EQ(r.ret == 0 ? (uint32_t)r.mode : 0u, tm->tunswap.aes_mode);
  }
}

TEST_F(TmAck, PriorityMustBeAPermutation) {
  // Each digit is a kind and its position is the rank, so "2301" becomes {2, 3, 0, 1}. The bad
  // texts repeat a kind, name kind 4, contain a letter or are too short, and each must leave this
  // order untouched.
  ASSERT_EQ(0, tm_tunnel_priority("2301"));
  for (const char *bad : {"0000", "0124", "2x01", "012"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(2013, tm_tunnel_priority(bad));
    EXPECT_EQ((std::vector<int>{2, 3, 0, 1}), std::vector<int>(g_tunnel_priority, g_tunnel_priority + 4));
  }
}

}  // namespace
