// Health rounds, detect packets, the traffic report and the deferred session
// callbacks, with callbacks that refresh or destroy their own session.
#include "tm_test_util.h"

namespace {

using tmtest::advance;
using tmtest::hooks;

std::vector<std::vector<int32_t>> g_connect_reports;
std::vector<std::vector<uint32_t>> g_traffic_reports;

// Copies the four results, since the pointer is not known to outlast the call. A report without
// results is kept as an empty vector, so it still counts.
int rep_connect(const char *, int, int, uint32_t, const int32_t *results) {
  g_connect_reports.emplace_back(results ? std::vector<int32_t>(results, results + 4) : std::vector<int32_t>{});
  return 0;
}
// Flattens the table row by row, so value i of kind k is found at k * 3 + i.
int rep_traffic(const char *, const uint32_t t[4][3]) {
  std::vector<uint32_t> v;
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 3; ++i) v.push_back(t[k][i]);
  g_traffic_reports.push_back(v);
  return 0;
}

class TmHealth : public tmtest::fixture {
 protected:
  // With the other three kinds unable to start, the fate of the LAN tunnel alone decides the fate
  // of the session.
  void SetUp() override {
    tmtest::fixture::SetUp();
    // Only the LAN row can start.
    for (int k : {TUNNEL_NPTU, TUNNEL_RELAY, TUNNEL_NPTT}) g_thnds[k].start = nullptr;
    g_connect_reports.clear();
    g_traffic_reports.clear();
    g_tm_report.connect = rep_connect;
    g_tm_report.traffic = rep_traffic;
  }
  // Undoes the pauses of the test that pauses each kind; they are set per kind and not per
  // session, so they would carry over to later tests.
  void TearDown() override {
    for (int k = 0; k < 4; ++k) qvinner_tm_restore_tunnel(k);
    tmtest::fixture::TearDown();
  }
  // A started caller session (connect time-out 30 s) with its transport
  // block, the LAN tunnel CONNECTED when asked.
  tm_mgr_t *started(hooks *h, bool connected) {
    coctx_t *ctx = session("nas", 0, h);
    tm_mgr_t *tm = ctx->pmgr;
    tm->conn_timeout_s = 30;
    EXPECT_EQ(0, tm_client_start_all(tm, "tok", 0));
    tunswap_t a{};
    a.caller = const_cast<char *>("dev-1");
    a.callee = const_cast<char *>("nas");
    a.kcp_conv = tm->tunswap.kcp_conv;
    a.conv_eigen = 5;
    a.role = 0;
    tm_tunnel_t *out = nullptr;
    // No request number was stored for LAN here, so the answer carries 0. Accepting it creates the
    // transport block but leaves the tunnel CONNECTING; the notification below is what connects
    // it.
    EXPECT_EQ(0, cb_tunnel_establish_ack(0, TUNNEL_LAN, 0, &a, &out));
    if (connected) _tm_connected_notify("nas", TUNNEL_LAN, tm);
    return tm;
  }
  // Moves the test clock and then calls the timer's handler directly, so a round takes no real
  // time and sees exactly the given interval.
  static void round(tm_mgr_t *tm, uint64_t after_ms = TM_HEALTH_PERIOD_MS) {
    advance(after_ms);
    on_health_check_timer(tm->health_timer, tm);
  }
};

TEST_F(TmHealth, ConnectingForTwelveSecondsIsTheLimit) {
  hooks h;
  tm_mgr_t *tm = started(&h, false);
  tm_tunnel_t *lan = tm->tunnels[TUNNEL_LAN];
  ASSERT_EQ((uint32_t)TUNNEL_STATE_CONNECTING, lan->state);
  // The limit is exclusive: the first round sees 12000 ms and keeps the tunnel, and 1 ms more
  // fails it. The session's 30 s time-out is far off, so the end with 780 comes from the last kind
  // being dead.
  round(tm, 12000);
  EXPECT_EQ((uint32_t)TUNNEL_STATE_CONNECTING, lan->state) << "12000 ms is healthy";
  round(tm, 1);
  EXPECT_EQ((uint32_t)TUNNEL_STATE_FAIL, lan->state) << "12001 ms is dead";
  EXPECT_EQ(780, tm_tunnel_errocde(tm));
  EXPECT_EQ((uint32_t)TM_STATE_DISCONNECTED, tm->tm_state);
}

TEST_F(TmHealth, SilentTunnelIsProbedSevenTimesThenDead) {
  hooks h;
  tm_mgr_t *tm = started(&h, true);
  tm_tunnel_t *lan = tm->tunnels[TUNNEL_LAN];
  ASSERT_EQ((uint32_t)TUNNEL_STATE_CONNECTED, lan->state);
  for (int i = 1; i <= 7; ++i) {
    round(tm);
    ASSERT_EQ((uint32_t)TUNNEL_STATE_CONNECTED, lan->state) << "round " << i;
    EXPECT_EQ(i, lan->detect_cnt);
  }
  // One byte resets the count.
  lan->last_recv_ms = g_cur_rel_time_ms.load();
  // One millisecond after the reception the tunnel is not silent, so lost_cnt returns to 0. Seven
  // more silent rounds are then survived, and the eighth is fatal.
  round(tm, 1);
  EXPECT_EQ(0, lan->lost_cnt);
  for (int i = 1; i <= 7; ++i) round(tm);
  EXPECT_EQ((uint32_t)TUNNEL_STATE_CONNECTED, lan->state);
  round(tm);
  EXPECT_EQ((uint32_t)TUNNEL_STATE_FAIL, lan->state) << "dead in the 8th round";
  EXPECT_EQ((uint32_t)TM_STATE_DISCONNECTED, tm->tm_state);
}

TEST_F(TmHealth, ReceivedButNotSentIsProbed) {
  hooks h;
  tm_mgr_t *tm = started(&h, true);
  tm_tunnel_t *lan = tm->tunnels[TUNNEL_LAN];
  // The steps of round() are written out because the receive time must be set after the clock
  // moves and before the handler runs. Fresh reception with an old send time still causes a probe;
  // both fresh cause none.
  advance(TM_HEALTH_PERIOD_MS);
  lan->last_recv_ms = g_cur_rel_time_ms.load();
  on_health_check_timer(tm->health_timer, tm);
  EXPECT_EQ(1, lan->detect_cnt);
  advance(TM_HEALTH_PERIOD_MS);
  lan->last_recv_ms = lan->last_send_ms = g_cur_rel_time_ms.load();
  on_health_check_timer(tm->health_timer, tm);
  EXPECT_EQ(1, lan->detect_cnt) << "both ways: left alone";
}

TEST_F(TmHealth, EveryKindPausedEndsTheSessionAtTheFirstRound) {
  for (int k = 0; k < 4; ++k) qvinner_tm_pause_tunnel(k);
  hooks h;
  coctx_t *ctx = session("nas", 0, &h);
  tm_mgr_t *tm = ctx->pmgr;
  // Pausing must come before the start, which then reports -999 for each kind. The session is not
  // ended here but in the first health round, with 781 in place of the 780 for tunnels that died.
  EXPECT_EQ(TM_START_PAUSED, tm_client_start_all(tm, nullptr, 0));
  ASSERT_EQ(1u, g_connect_reports.size());
  EXPECT_EQ((std::vector<int32_t>{-999, -999, -999, -999}), g_connect_reports[0]);
  advance(TM_HEALTH_FIRST_MS);
  on_health_check_timer(tm->health_timer, tm);
  EXPECT_EQ(781, tm_tunnel_errocde(tm));
  EXPECT_EQ((uint32_t)TM_STATE_DISCONNECTED, tm->tm_state);
  pass();
  EXPECT_EQ(1, h.lost);
}

TEST_F(TmHealth, ReconnectAfterAllDeadCallsConnectedAgain) {
  hooks h;
  tm_mgr_t *tm = started(&h, true);
  pass();
  EXPECT_EQ(1, h.conned);
  _tm_disconnect_notify("nas", TUNNEL_LAN, tm);
  EXPECT_EQ(780, tm_tunnel_errocde(tm));
  // Callbacks wait for the loop, so a pass is needed after each change before its counter can be
  // read. The later reconnection makes the session ready again and must give a second connected
  // callback.
  pass();
  EXPECT_EQ(1, h.lost);
  _tm_connected_notify("nas", TUNNEL_LAN, tm);
  EXPECT_TRUE(tm_ready(tm));
  pass();
  EXPECT_EQ(2, h.conned);
}

TEST_F(TmHealth, DetectResponsesMeasureOnlyTheirOwnCount) {
  hooks h;
  tm_mgr_t *tm = started(&h, true);
  coctx_t *ctx = pctx_sets_get("nas");
  tm_tunnel_t *lan = tm->tunnels[TUNNEL_LAN];
  lan->detect_cnt = 9;
  lan->detect_ms = g_cur_rel_time_ms.load();
  advance(35);
  // The payload is the kind followed by the probe's count. seg keeps pointing at this array, so
  // changing a byte alters the next packet. Count 8 does not belong to probe 9 and is ignored;
  // count 9 gives the 35 ms since detect_ms.
  uint8_t body[2] = {TUNNEL_LAN, 8};
  kcpseg_t seg{};
  seg.cmd = IKCP_CMD_DETECT_RESP;
  seg.data = body;
  seg.len = 2;
  tm_on_recv_urgent_pkt(ctx->kcp, &seg, ctx);
  EXPECT_EQ(-1, lan->latency_ms) << "another count";
  body[1] = 9;
  tm_on_recv_urgent_pkt(ctx->kcp, &seg, ctx);
  EXPECT_EQ(35, lan->latency_ms);
  body[0] = TUNNEL_NPTT;  // no record
  tm_on_recv_urgent_pkt(ctx->kcp, &seg, ctx);
  body[0] = 4;  // not a kind
  tm_on_recv_urgent_pkt(ctx->kcp, &seg, ctx);
  EXPECT_EQ(35, lan->latency_ms);
}

TEST_F(TmHealth, TrafficReportClipsAndWaitsForConnected) {
  hooks h;
  tm_mgr_t *tm = started(&h, false);
  tm->traffic[TUNNEL_LAN].sent = 1000;
  on_tm_rpt_timer(tm->rpt_timer, tm);
  EXPECT_TRUE(g_traffic_reports.empty()) << "not connected";
  EXPECT_EQ(1000u, tm->traffic[TUNNEL_LAN].sent) << "still counting";
  _tm_connected_notify("nas", TUNNEL_LAN, tm);
  // 5 * 2^30 is 5368709120, which is more than the 32-bit report can hold, so it is clipped to
  // 4294967295 and not wrapped to 1073741824. After the report the counter starts from 0.
  tm->traffic[TUNNEL_LAN].sent = 5ull << 30;
  tm->traffic[TUNNEL_LAN].received = 7;
  on_tm_rpt_timer(tm->rpt_timer, tm);
  ASSERT_EQ(1u, g_traffic_reports.size());
  EXPECT_EQ(4294967295u, g_traffic_reports[0][TUNNEL_LAN * 3]);
  EXPECT_EQ(7u, g_traffic_reports[0][TUNNEL_LAN * 3 + 2]);
  EXPECT_EQ(0u, tm->traffic[TUNNEL_LAN].sent);
}

// ---- callbacks that refresh or destroy their own session ----

using tmtest::destroy_own;
using tmtest::refresh_own;

TEST_F(TmHealth, LostCallbackMayRefreshOrDestroyItsSession) {
  struct row {
    const char *what;
    void (*action)(hooks *);
    int cause;  // 0 dead verdict in a health round, 1 an answer with 444
  } rows[] = {{"refresh after a dead round", refresh_own, 0},
              {"destroy after a dead round", destroy_own, 0},
              {"refresh after 444", refresh_own, 1},
              {"destroy after 444", destroy_own, 1}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    hooks h;
    h.peer = "nas";
    // Set before the session starts, so that the lost callback acts on the very session that is
    // calling it.
    h.on_lost = r.action;
    tm_mgr_t *tm = started(&h, true);
    if (r.cause == 0) {
      // Seven silent rounds are survived and the eighth gives the dead verdict.
      for (int i = 0; i < 8; ++i) round(tm);
    } else {
      tunswap_t a{};
      a.callee = const_cast<char *>("nas");
      a.role = 0;
      tm_tunnel_t *out = nullptr;
      EXPECT_EQ(444, cb_tunnel_establish_ack(0, TUNNEL_LAN, 444, &a, &out));
    }
    // Running the callback inside the health round or the acknowledgement would let it destroy the
    // session while that code still uses it, so it has to wait for the next pass.
    EXPECT_EQ(0, h.lost) << "not inside the frames that caused it";
    pass();
    EXPECT_EQ(1, h.lost);
    tmtest::expect_refreshed_or_gone("nas", r.action == refresh_own);
    // Clears up after the refresh rows, whose session still exists. In the destroy rows it is
    // already gone, so this call has nothing left to end.
    _qvtp_destroy_impl("nas");
    coctx_reap();
  }
}

}  // namespace
