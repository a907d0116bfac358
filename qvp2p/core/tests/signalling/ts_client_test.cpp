// Signalling client against qvtestsrv in the test's namespace: registration
// with the nonce proof, the reconnect delays on the fake clock, and the
// receive rules on bytes fed without a socket. Each test runs in a child of
// its own (the transport library starts once per process) and turns the loop
// on the test's thread, which is then the worker.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "pbp.h"
#include "qvtp_internal.h"
#include "run_in_child.h"
#include "testbed_qvtestsrv.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_settings.h"
#include "ts_client_internal.h"
#include "tp_zio.h"
#include "ts_test_util.h"

namespace {

using namespace ts_test;

TEST(TsClient, RegistrationAcceptsOnlyAProvenAnswer) {
  RUN_IN_CHILD();
  Client c;
  const std::string pub = QvTestSrv::pki("sig_rsa.pub.pem");
  const std::string garbage = "/tmp/ts_client_garbage_" + std::to_string(getpid()) + ".pem";
  {
    FILE *f = fopen(garbage.c_str(), "w");
    fputs("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", f);
    fclose(f);
  }
  struct row {
    const char *proof;
    std::string key;
    int state;      // after the first answer
    bool nonce_fail;
  };
  const row rows[] = {
      {"good", pub, QVCS_CONNECTED, false},     {"wrong", pub, QVCS_FAIL, true},
      {"empty", pub, QVCS_FAIL, true},          {"short", pub, QVCS_FAIL, true},
      {"empty", "", QVCS_CONNECTED, false},     {"good", garbage, QVCS_FAIL, true},
      {"good", QvTestSrv::pki("sig_rsa.pkcs1.pub.pem"), QVCS_CONNECTED, false},
  };
  std::vector<std::string> nonces;
  QvTestSrv srv({.rsa_key = true});
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.proof) + " key=" + r.key);
    size_t regs = count_events(srv, "register");
    ASSERT_EQ("ok", srv.ctl(std::string("proof ") + r.proof));
    ASSERT_EQ("ok", srv.ctl("regnxt 0"));
    c.server(srv.sig_port(), r.key.empty() ? nullptr : r.key.c_str());
    size_t fails = core_test::count_of(c.text(), "rc.nonce fail");
    g_ts_conn_state = QVCS_INIT;
    ts_start();
    ASSERT_TRUE(c.pump([&] { return count_events(srv, "register") > regs && g_ts_conn_state != QVCS_INIT; }));
    EXPECT_EQ(r.state, g_ts_conn_state);
    EXPECT_EQ(fails + (r.nonce_fail ? 1 : 0), core_test::count_of(c.text(), "rc.nonce fail"));
    if (r.nonce_fail) {
      ASSERT_FALSE(c.delays().empty());
      EXPECT_EQ(1100, c.delays().back());  // max(nxt 0, 1.1 s)
    }
    if (r.key == pub) {
      ASSERT_NE(nullptr, p_twauth);
      EXPECT_EQ(256, p_twauth->nonce_len);
      nonces.emplace_back((const char *)p_twauth->nonce, (size_t)p_twauth->nonce_len);
    }
    if (r.state == QVCS_CONNECTED) {
      EXPECT_EQ(TS_HEARTBEAT_MS, g_ts_heartbeat_nxt);
    }
    if (r.key == garbage) {
      EXPECT_EQ(nullptr, p_twauth);
      EXPECT_NE(std::string::npos, c.text().find("pubkey set but unusable"));
      // Every further registration fails the same way, and none carries a nonce.
      for (size_t n = regs + 1; n <= regs + 5; ++n) {
        ASSERT_TRUE(c.pump([&] { return count_events(srv, "register") >= n || g_ts_conn_state == QVCS_CONNECTED; },
                           8000));
        ASSERT_NE(QVCS_CONNECTED, g_ts_conn_state);
      }
      auto all = events_of(srv, "register");
      for (size_t i = regs; i < all.size(); ++i) EXPECT_EQ("none", all[i].value("proof", "")) << all[i].dump();
    }
    ts_stop(1);
  }
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(nonces.end(), std::adjacent_find(nonces.begin(), nonces.end()));  // a fresh nonce each time
  unlink(garbage.c_str());
}

TEST(TsClient, ReconnectDelaysDoubleUntilARegistration) {
  RUN_IN_CHILD();
  Client c;
  ct_update_curtime();
  core_test::use_fake_clock((g_cur_rel_time_ms.load() / 1000 + 100000) * 1000);
  QvTestSrv srv;
  ASSERT_EQ("ok", srv.ctl("reset on"));
  c.server(srv.sig_port());
  ts_start();
  // Each connection is reset: the delays are read from the log, and the fake
  // clock is moved by each delay to let the next connection go.
  for (size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(c.pump([&] { return c.delays().size() >= n; })) << n;
    core_test::advance((uint64_t)c.delays().back() + 1);
  }
  EXPECT_EQ((std::vector<int>{1100, 2200, 4400, 8800, 10000, 10000}), c.delays());
  // A registration starts the sequence again.
  ASSERT_EQ("ok", srv.ctl("reset off"));
  ASSERT_TRUE(c.pump([&] { return g_ts_conn_state == QVCS_CONNECTED; }));
  ASSERT_EQ("ok", srv.ctl("close"));
  ASSERT_TRUE(c.pump([&] { return c.delays().size() >= 7; }));
  EXPECT_EQ(1100, c.delays().back());
  // A refusal waits for the server's nxt: 20 s, 0 -> 1.1 s, huge -> 600 s.
  const std::pair<const char *, int> refusals[] = {{"refuse 7 20 1", 20000}, {"refuse 7 0 1", 1100},
                                                   {"refuse 7 5000000 1", 600000}};
  core_test::advance(1101);
  ASSERT_TRUE(c.pump([&] { return g_ts_conn_state == QVCS_CONNECTED; }));
  for (const auto &[sw, want] : refusals) {
    SCOPED_TRACE(sw);
    ASSERT_EQ("ok", srv.ctl(sw));
    ASSERT_EQ("ok", srv.ctl("close"));
    size_t before = c.delays().size();
    ASSERT_TRUE(c.pump([&] { return c.delays().size() > before; }));
    EXPECT_EQ(1100, c.delays().back());  // the closed connection
    core_test::advance(1101);
    ASSERT_TRUE(c.pump([&] { return c.delays().size() > before + 1; }));
    EXPECT_EQ(want, c.delays().back());  // the refusal
    EXPECT_EQ(QVCS_FAIL, g_ts_conn_state);
    core_test::advance((uint64_t)want - 1);
    tp_update(0);
    EXPECT_EQ(QVCS_FAIL, g_ts_conn_state);
    core_test::advance(2);
    ASSERT_TRUE(c.pump([&] { return g_ts_conn_state == QVCS_CONNECTED; }));
  }
  ct_set_clock_source(nullptr, nullptr);
}

std::vector<nlohmann::json> heartbeats(const QvTestSrv &srv) {
  std::vector<nlohmann::json> out;
  for (const auto &e : srv.events())
    if (e.value("ev", "") == "recv" && e.value("cmd", 0) == QV_HEARTBEAT_REQ) out.push_back(e);
  return out;
}

TEST(TsClient, HeartbeatFollowsTheServersInterval) {
  RUN_IN_CHILD();
  Client c;
  ct_update_curtime();
  core_test::use_fake_clock((g_cur_rel_time_ms.load() / 1000 + 100000) * 1000);
  QvTestSrv srv;
  ASSERT_EQ("ok", srv.ctl("regnxt 0"));
  ASSERT_EQ("ok", srv.ctl("hbnxt 2"));
  c.server(srv.sig_port());
  ts_start();
  ASSERT_TRUE(c.pump([&] { return g_ts_conn_state == QVCS_CONNECTED; }));
  EXPECT_EQ(TS_HEARTBEAT_MS, g_ts_heartbeat_nxt);
  core_test::advance(29990);
  for (int i = 0; i < 5; ++i) tp_update(0);
  EXPECT_EQ(0u, heartbeats(srv).size());
  core_test::advance(20);
  ASSERT_TRUE(c.pump([&] { return heartbeats(srv).size() == 1 && g_ts_heartbeat_nxt == 2000; }));
  nlohmann::json hb = heartbeats(srv)[0];
  EXPECT_EQ(g_cur_rel_time_s.load(), hb["msg"].value("sysuptime", 0u)) << hb.dump();
  EXPECT_EQ(-1, hb["msg"].value("natype", 0)) << hb.dump();
  EXPECT_EQ(-1, hb["msg"].value("upnp", 0)) << hb.dump();
  EXPECT_EQ(-1, hb["msg"].value("nptype", 0)) << hb.dump();
  EXPECT_EQ(0, hb["msg"].value("peercnt", 9)) << hb.dump();
  core_test::advance(2001);
  ASSERT_TRUE(c.pump([&] { return heartbeats(srv).size() == 2; }));
  // An interval above an hour is capped.
  ASSERT_EQ("ok", srv.ctl("hbnxt 4000000"));
  core_test::advance(2001);
  ASSERT_TRUE(c.pump([&] { return heartbeats(srv).size() == 3 && g_ts_heartbeat_nxt == 3600000; }));
  EXPECT_NE(std::string::npos, c.text().find("nxt 4000000 above 3600, capped"));
  core_test::advance(299000);
  for (int i = 0; i < 5; ++i) tp_update(0);
  EXPECT_EQ(3u, heartbeats(srv).size());
  // Nothing is sent while not registered.
  g_ts_conn_state = QVCS_FAIL;
  EXPECT_EQ(TP_ERR_NOTREADY, ts_send_HeartbeatReq());
  c.idle(100);
  EXPECT_EQ(3u, heartbeats(srv).size());
  ct_set_clock_source(nullptr, nullptr);
}

// A RemoteCtlResp frame with errcode 0.
std::vector<uint8_t> remote_ctl_resp(uint32_t nxt) {
  Tcpsession__RemoteCtlResp m = TCPSESSION__REMOTE_CTL_RESP__INIT;
  m.sequenceid = 1;
  m.nxt = nxt;
  size_t n = tcpsession__remote_ctl_resp__get_packed_size(&m);
  std::vector<uint8_t> f(CMDHEAD_SIZE + n);
  pbp_pack_header(QV_REMOTECTL_RESP, PBP_VERSION, (int)n, f.data(), (int)f.size());
  tcpsession__remote_ctl_resp__pack(&m, f.data() + CMDHEAD_SIZE);
  return f;
}

TEST(TsClient, ReceiveRulesAndAnswersOfOtherConnections) {
  RUN_IN_CHILD();
  Client c;
  c.server(1);  // nothing listens: the handle exists, no answer comes
  ts_start();
  void *cur = p_ts_conn_hnd;
  ASSERT_NE(nullptr, cur);
  g_ts_conn_state = QVCS_INIT;
  std::vector<uint8_t> ok = remote_ctl_resp(7);
  // Answers from anywhere but the current connection change nothing.
  int dummy;
  EXPECT_EQ((int)ok.size(), ts_recv_bytes(&dummy, ok.data(), (int)ok.size()));
  EXPECT_EQ(QVCS_INIT, g_ts_conn_state);
  for (pbp_cmdset_t set : {pbp_set_lan(0), pbp_set_lan(1), pbp_set_report(), pbp_set_meta()}) {
    int left = -1;
    EXPECT_EQ(0, pbp_unpack_buf_in(cur, ok.data(), (int)ok.size(), &left, &set));
    EXPECT_EQ(0, left);
    EXPECT_EQ(QVCS_INIT, g_ts_conn_state);
  }
  EXPECT_NE(std::string::npos, c.text().find("stale conn:"));
  EXPECT_NE(std::string::npos, c.text().find("not allowed here"));
  // Streams: garbage below the limit waits, above it or a broken header restarts.
  struct row {
    std::vector<uint8_t> data;
    int want;
  };
  std::vector<uint8_t> len1 = {1, 0, 0, 0, 4, 10}, len70k = {0x70, 0x11, 0x01, 0, 4, 10};
  std::vector<uint8_t> partial = {0x00, 0x08, 0, 0, 4, 10};  // announces 2046 body bytes
  std::vector<uint8_t> g1999 = partial, g2500 = partial;
  g1999.resize(1999, 0xab);
  std::vector<uint8_t> big = {0xa0, 0x0f, 0, 0, 4, 10};  // announces 3998 body bytes
  big.resize(2500, 0xab);
  const row rows[] = {{len1, -1}, {len70k, -1}, {g1999, 0}, {big, -1}};
  for (const row &r : rows) EXPECT_EQ(r.want, ts_recv_bytes(cur, r.data.data(), (int)r.data.size())) << r.data.size();
  // The current connection's answer registers, with the capped heartbeat.
  EXPECT_EQ((int)ok.size(), ts_recv_bytes(cur, ok.data(), (int)ok.size()));
  EXPECT_EQ(QVCS_CONNECTED, g_ts_conn_state);
  EXPECT_EQ(7000, g_ts_heartbeat_nxt);
  std::vector<uint8_t> capped = remote_ctl_resp(4000000);
  ts_recv_bytes(cur, capped.data(), (int)capped.size());
  EXPECT_EQ(3600000, g_ts_heartbeat_nxt);
  EXPECT_NE(std::string::npos, c.text().find("nxt 4000000 above 3600, capped"));
  // Request ids wrap from 0xfffffffe to 1.
  ts_test_set_rid(0xfffffffe);
  EXPECT_EQ(1u, ts_next_rid());
}

TEST(TsClient, DelayBounds) {
  const std::pair<uint32_t, int32_t> hb[] = {{0, 30000}, {1, 1000}, {3600, 3600000}, {3601, 3600000},
                                             {4294968, 3600000}, {0xffffffffu, 3600000}};
  for (auto [nxt, ms] : hb) EXPECT_EQ(ms, ts_heartbeat_ms(nxt)) << nxt;
  const std::pair<uint32_t, int32_t> rf[] = {{0, 1100}, {1, 1100}, {2, 2000}, {600, 600000}, {4294968, 600000}};
  for (auto [nxt, ms] : rf) EXPECT_EQ(ms, ts_refuse_delay_ms(nxt)) << nxt;
}

// Fake-clock helpers: the fake clock in ms since the test's start.
// A timer that is always due keeps each pass of the loop short (a pass
// otherwise waits in real time for the next fake deadline, up to 300 ms).
struct FakeClock {
  uint64_t t0;
  tphnd_t *ticker = nullptr;
  static void tick(tphnd_t *h, void *) { tphnd_refresh(h, 1); }
  FakeClock() {
    ct_update_curtime();
    core_test::use_fake_clock((g_cur_rel_time_ms.load() / 1000 + 100000) * 1000);
    t0 = core_test::fake_ms.load();
    tp_zio_params_t z{"test_ticker", 1, tick, nullptr, nullptr};
    EXPECT_EQ(0, tp_zio_create(&z));
    ticker = z.hnd;
  }
  ~FakeClock() {
    if (ticker) tphnd_destroy(ticker);
    ct_set_clock_source(nullptr, nullptr);
  }
  uint64_t elapsed() const { return core_test::fake_ms.load() - t0; }
  // Moves the clock in steps of step_ms, turning the loop after each, until
  // pred holds or limit_ms have passed.
  bool run_until(Client &c, const std::function<bool()> &pred, uint64_t limit_ms, uint64_t step_ms = 100) {
    for (uint64_t moved = 0; moved <= limit_ms; moved += step_ms) {
      for (int i = 0; i < 2; ++i) tp_update(0);
      if (pred()) return true;
      core_test::advance(step_ms);
    }
    (void)c;
    return false;
  }
};

TEST(TsClient, WatchdogRestartsAConnectionThatStaysUnregistered) {
  RUN_IN_CHILD();
  Client c;
  FakeClock clk;
  QvTestSrv srv;
  ASSERT_EQ("ok", srv.ctl("silent on"));
  c.server(srv.sig_port());
  ts_start();
  ASSERT_TRUE(c.pump([&] { return count_events(srv, "accept") == 1; }));
  // The first check after 5 s restarts it, with the first delay.
  ASSERT_TRUE(clk.run_until(c, [&] { return core_test::count_of(c.text(), "choked!") == 1; }, 10000));
  EXPECT_GT(clk.elapsed(), 5000u);
  EXPECT_EQ((std::vector<int>{1100}), c.delays());
  ASSERT_TRUE(clk.run_until(c, [&] { return count_events(srv, "accept") == 2; }, 3000));
  EXPECT_GT(clk.elapsed(), 5000u + 1100u);
}

TEST(TsClient, NoNetworkThenTheWatchdogsOwnConnection) {
  RUN_IN_CHILD();
  Client c;
  FakeClock clk;
  QvTestSrv srv;
  ASSERT_EQ("ok", srv.ctl("silent on"));
  c.server(srv.sig_port());
  g_cur_netype = 0;
  EXPECT_EQ(QVP_ERR_NO_NET, ts_start());
  EXPECT_EQ(nullptr, p_ts_conn_hnd);
  EXPECT_EQ(1u, core_test::count_of(c.text(), "cur netype is none, do nothing."));
  // The watchdog tries again at every check once 5 s have passed.
  ASSERT_TRUE(clk.run_until(c, [&] { return core_test::count_of(c.text(), "cur netype is none") == 3; }, 12000));
  uint64_t second = clk.elapsed();
  ASSERT_TRUE(clk.run_until(c, [&] { return core_test::count_of(c.text(), "cur netype is none") == 4; }, 5000));
  EXPECT_NEAR(2200.0, (double)(clk.elapsed() - second), 100.0);
  EXPECT_EQ(nullptr, p_ts_conn_hnd);
  EXPECT_EQ(0u, count_events(srv, "accept"));
  // The network is back: the watchdog makes the connection itself (the start
  // time stays), and since it does not register, restarts it one check later.
  g_cur_netype = 1;
  ASSERT_TRUE(clk.run_until(c, [&] { return p_ts_conn_hnd != nullptr; }, 3000));
  uint64_t made = clk.elapsed();
  ASSERT_TRUE(c.pump([&] { return count_events(srv, "accept") == 1; }));
  ASSERT_TRUE(clk.run_until(c, [&] { return !c.delays().empty(); }, 5000));
  EXPECT_NEAR(2200.0, (double)(clk.elapsed() - made), 100.0);
  EXPECT_EQ(1100, c.delays().back());
  // A restart with the server answering again registers.
  ASSERT_EQ("ok", srv.ctl("silent off"));
  g_cur_netype = 0;
  ts_restart(1);
  EXPECT_EQ(nullptr, p_ts_conn_hnd);
  g_cur_netype = 1;
  ts_restart(1);
  ASSERT_TRUE(clk.run_until(c, [&] { return g_ts_conn_state == QVCS_CONNECTED; }, 10000));
}

TEST(TsClient, ReceiveRulesOnTheServersStream) {
  RUN_IN_CHILD();
  Client c;
  FakeClock clk;
  QvTestSrv srv;
  ASSERT_EQ("ok", srv.ctl("regnxt 100"));
  c.server(srv.sig_port());
  ts_start();
  ASSERT_TRUE(c.pump([&] { return g_ts_conn_state == QVCS_CONNECTED; }));
  // 1999 bytes that never complete a frame wait: 30 s later all is as it was.
  tphnd_t *conn = p_ts_conn_hnd;
  ASSERT_EQ("ok", srv.ctl("garbage 1999"));
  ASSERT_TRUE(c.pump([&] { return core_test::count_of(c.text(), "ts.peek.size=1999") > 0; }));
  ASSERT_FALSE(clk.run_until(c, [&] { return !c.delays().empty(); }, 30000, 1000));
  EXPECT_EQ(conn, p_ts_conn_hnd);
  EXPECT_EQ(QVCS_CONNECTED, g_ts_conn_state);
  // 2500 bytes restart it at once, with the delay reset.
  ASSERT_EQ("ok", srv.ctl("close"));
  ASSERT_TRUE(clk.run_until(c, [&] { return g_ts_conn_state == QVCS_CONNECTED; }, 5000));
  g_ts_refresh_delay_ms = 8800;
  size_t before = c.delays().size();
  ASSERT_EQ("ok", srv.ctl("garbage 2500"));
  ASSERT_TRUE(c.pump([&] { return c.delays().size() > before; }));
  EXPECT_EQ(1100, c.delays().back());
  EXPECT_NE(std::string::npos, c.text().find("recv pkt error, size="));
}

int s_send_result = 0;
int fake_send(tphnd_t *, const void *, int) { return s_send_result; }

TEST(TsClient, SendingFailures) {
  RUN_IN_CHILD();
  Client c;
  QvTestSrv srv;
  c.server(srv.sig_port());
  ts_start();
  ASSERT_TRUE(c.pump([&] { return g_ts_conn_state == QVCS_CONNECTED; }));
  ts_test_set_send_fn(fake_send);
  // A full output buffer: the error, and the connection stays.
  s_send_result = -2020;
  EXPECT_EQ(-2020, ts_send_HeartbeatReq());
  EXPECT_EQ(QVCS_CONNECTED, g_ts_conn_state);
  EXPECT_TRUE(c.delays().empty());
  EXPECT_NE(std::string::npos, c.text().find("send cmd fail:-2020/"));
  // Nothing taken: the server closed; a restart with the first delay.
  g_ts_refresh_delay_ms = 4400;
  s_send_result = 0;
  EXPECT_EQ(QVP_ERR_TS_CLOSED, ts_send_HeartbeatReq());
  EXPECT_NE(std::string::npos, c.text().find("remote closed. try restart"));
  EXPECT_EQ((std::vector<int>{1100}), c.delays());
  EXPECT_EQ(QVCS_FAIL, g_ts_conn_state);
  ts_test_set_send_fn(nullptr);
}

TEST(TsClient, ConnectRefusedCountsAsAFailure) {
  RUN_IN_CHILD();
  Client c;
  FakeClock clk;
  c.server(1);  // nothing listens on port 1 in the namespace
  ts_start();
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(c.pump([&] { return c.delays().size() >= n; })) << n;
    core_test::advance((uint64_t)c.delays().back() + 1);
  }
  EXPECT_EQ((std::vector<int>{1100, 2200, 4400}), c.delays());
}

// TLS with the fixture's CA and the IP literal as the server's name: only the
// right certificate registers; the others fail the handshake at every attempt
// and the server never reads a frame.
TEST(TsClient, TlsVerifiesTheServer) {
  RUN_IN_CHILD();
  Client c;
  FakeClock clk;
  const std::string ca = QvTestSrv::pki("ca.pem");
  const std::pair<const char *, bool> rows[] = {{"sig", true}, {"other", false}, {"expired", false}, {"self", false}};
  for (const auto &[name, ok] : rows) {
    SCOPED_TRACE(name);
    QvTestSrv srv({.tls = true, .cert = std::string(name) + ".pem", .key = std::string(name) + ".key"});
    c.server(srv.sig_port(), nullptr, ca.c_str());
    g_ts_refresh_delay_ms = TS_DELAY_MIN_MS;
    uint64_t from = clk.elapsed();
    ts_start();
    if (ok) {
      ASSERT_TRUE(c.pump([&] { return g_ts_conn_state == QVCS_CONNECTED; }));
    } else {
      EXPECT_FALSE(clk.run_until(c, [&] { return g_ts_conn_state == QVCS_CONNECTED; }, 10000, 250));
      EXPECT_GE(clk.elapsed() - from, 10000u);
      c.pump([&] { return events_of(srv, "tls").size() >= count_events(srv, "accept"); }, 3000);
      auto tls = events_of(srv, "tls");
      EXPECT_GE(tls.size(), 2u);
      for (const auto &e : tls) EXPECT_FALSE(e.value("ok", true)) << e.dump();
      EXPECT_EQ(tls.size(), count_events(srv, "accept"));
      EXPECT_EQ(0u, events_of(srv, "recv").size());
    }
    ts_stop(1);
  }
}

}  // namespace
