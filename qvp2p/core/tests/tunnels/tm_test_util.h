#pragma once
// Fixture of the tunnel-manager tests: the real manager and session core on
// the test thread (it plays the worker), the runtime base's loop for the
// manager's timers, a fake clock, and fake tunnel kinds in every row.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "coctx.h"
#include "ct_clock.h"
#include "ikcp.h"
#include "kbuf.h"
#include "pidpool.h"
#include "qvtp_internal.h"
#include "tm_internal.h"
#include "tp_settings.h"
#include "tphnd.h"

namespace tmtest {

inline std::atomic<uint64_t> g_now{5000000};
inline uint64_t fake_mono() { return g_now.load(); }
inline uint64_t fake_wall() { return 1700000000000ull + g_now.load(); }
inline void advance(uint64_t ms) {
  g_now += ms;
  ct_update_curtime();
}

// What the fake kinds saw.
struct kinds_log {
  int starts[4] = {};
  int stops[4] = {};
  int start_ret = 0;
};
inline kinds_log g_kinds;

inline int fake_start(tm_start_params_t *, tm_tunnel_t *t, int kind, tm_mgr_t *) {
  g_kinds.starts[kind]++;
  if (g_kinds.start_ret != 0) return g_kinds.start_ret;
  tm_tunnel_set_state(t, TUNNEL_STATE_CONNECTING);
  return 0;
}
inline int fake_stop(tm_tunnel_t *t) {
  int kind = tm_tunnel_kind(t);
  if (kind >= 0) g_kinds.stops[kind]++;
  if (t->hnd) tphnd_destroy(t->hnd);
  t->hnd = nullptr;
  return 0;
}

// Session callbacks: counts, and an optional action.
struct hooks {
  int conned = 0, lost = 0;
  std::vector<int> lost_kinds;
  void (*on_lost)(hooks *) = nullptr;
  std::string peer;
};
inline void on_conned(const char *, int, void *ud) { static_cast<hooks *>(ud)->conned++; }
inline void on_lost(const char *, int kind, void *ud) {
  auto *h = static_cast<hooks *>(ud);
  h->lost++;
  h->lost_kinds.push_back(kind);
  if (h->on_lost) h->on_lost(h);
}

// Lost callbacks that refresh or destroy their own session, as the daemon's
// lost-session policy does, and what the test sees afterwards.
inline void refresh_own(hooks *h) {
  coctx_t *ctx = pctx_sets_get(h->peer.c_str());
  if (ctx) tm_refresh(ctx->pmgr);
}
inline void destroy_own(hooks *h) { _qvtp_destroy_impl(h->peer.c_str()); }
inline void expect_refreshed_or_gone(const char *peer, bool refreshed) {
  coctx_t *ctx = pctx_sets_get(peer);
  if (!refreshed) {
    EXPECT_EQ(nullptr, ctx);
    return;
  }
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ((uint32_t)TM_STATE_INIT, ctx->pmgr->tm_state);
  EXPECT_EQ((uint32_t)TUNNEL_STATE_CONNECTING, ctx->pmgr->tunnels[TUNNEL_LAN]->state);
}

class fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ct_set_clock_source(fake_mono, fake_wall);
    ct_update_curtime();
    tp_init_params_t p{"dev-1", nullptr, 0, nullptr};
    ASSERT_EQ(0, tp_init(&p));
    static char local[] = "dev-1";
    g_local_peerid = local;
  }
  void SetUp() override {
    qvp_pid_pool_reset();
    ASSERT_EQ(0, pctx_sets_init());
    g_kinds = kinds_log{};
    tm_hndset_t fake = {nullptr, nullptr, fake_start, fake_stop, nullptr, nullptr, nullptr};
    for (auto &row : g_thnds) row = fake;
    for (int k = 0; k < 4; ++k) qvinner_tm_restore_tunnel(k);
    g_tm_report = tm_report_ops_t{nullptr, nullptr, nullptr, nullptr};
    g_tm_rand32 = nullptr;
  }
  void TearDown() override {
    pctx_sets_uninit();
    coctx_reap();
  }
  // A session of the given role with the fake callbacks.
  coctx_t *session(const char *peer, int role, hooks *h) {
    qvtp_connect_rec_t r{};
    r.remote_peerid = peer;
    r.role = role;
    r.timeout = 10;
    r.conned_cb = on_conned;
    r.disconn_cb = on_lost;
    r.user_data = h;
    coctx_t *ctx = _create_connect_ctx(&r);
    // The manager calls the session core's callbacks, which call these.
    if (ctx) {
      ctx->conned_cb = reinterpret_cast<qvp_conn_cb>(on_conned);
      ctx->disconn_cb = reinterpret_cast<qvp_conn_cb>(on_lost);
      ctx->user_data = h;
    }
    return ctx;
  }
  // One pass of the loop: the deferred callbacks run.
  static void pass() { tp_update(0); }
};

}  // namespace tmtest
