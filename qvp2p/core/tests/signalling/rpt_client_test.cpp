// Report client against qvtestsrv's listeners in the test's namespace: the
// queue and its limit, batches, every report builder's item as the server
// decodes it, the choice of server, and the connection's life. Flushes run on
// the fake clock (the period seam shortens them where a test waits for more
// than one); each test runs in a child of its own and turns the loop on its
// own thread, which is then the worker.
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pbp.h"
#include "qvtp_seams.h"
#include "rpt_client_internal.h"
#include "run_in_child.h"
#include "sock.h"
#include "tp_errors.h"
#include "ts_test_util.h"

namespace {

using namespace ts_test;
using nlohmann::json;

std::atomic<int> s_sendto_calls{0};
ssize_t counting_sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to, socklen_t tolen) {
  ++s_sendto_calls;
  return sendto(fd, buf, len, flags, to, tolen);
}

void unset(const char *key) { free(tp_settings_pop(key)); }

void set_server(const char *which, const char *host, int port, int tls = 0, const char *ca = nullptr) {
  auto key = [which](const char *what) { return std::string("_qvs_key_") + what + "_" + which; };
  for (const char *what : {"host", "port", "usetls", "certpath"}) unset(key(what).c_str());
  if (host) tp_settings_set(key("host").c_str(), host);
  tp_settings_set_int32(key("port").c_str(), port);
  tp_settings_set_int32(key("usetls").c_str(), tls);
  if (ca) tp_settings_set(key("certpath").c_str(), ca);
}

struct Reports : Client {
  Reports() : Client("rpt_client") {
    ct_update_curtime();
    core_test::use_fake_clock((g_cur_rel_time_ms.load() / 1000 + 100000) * 1000);
    EXPECT_EQ(0, qvp_report_start());
  }
  ~Reports() {
    qvp_report_stop();
    ct_set_clock_source(nullptr, nullptr);
  }
  // One flush: the fake clock passes the period.
  void flush(int period_ms = RPT_PERIOD_MS) {
    core_test::advance((uint64_t)period_ms + 1);
    tp_update(0);
  }
  void queue(int n, int first = 0) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(0, qvp_report_send_tunnel_destroy("nas-2", (uint32_t)(first + i + 1)));
  }
};

std::vector<json> reports_at(const QvTestSrv &srv) { return events_of(srv, "recv", QV_REPORT_REQ); }

TEST(RptClient, QueueLimitAndBatches) {
  RUN_IN_CHILD();
  Reports c;
  QvTestSrv srv({.report = true});
  set_server("RPT", "127.0.0.1", srv.report_port());
  // A flush with nothing queued opens nothing.
  c.flush();
  c.idle(200);
  EXPECT_EQ(0u, events_of(srv, "accept").size());
  EXPECT_EQ(nullptr, p_rpt_conn);
  // 49 reports arm nothing.
  c.queue(49);
  c.idle(300);
  EXPECT_EQ(0u, events_of(srv, "accept").size());
  EXPECT_EQ(49, rpt_test_queue_size());
  // The 50th flushes in the next pass; a 51st before it is refused and freed.
  c.queue(1, 49);
  EXPECT_NE(std::string::npos, c.text().find("rque.size=50, rpt now"));
  EXPECT_EQ(TP_ERR_NOMEM, qvp_report_send_tunnel_destroy("nas-2", 51));
  EXPECT_NE(std::string::npos, c.text().find("rque.size=50 full"));
  core_test::advance(1);
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 1; }));
  EXPECT_EQ(0, rpt_test_queue_size());
  json req = reports_at(srv)[0];
  EXPECT_EQ(50u, req["items"].size());
  const json &m = req["msg"];
  EXPECT_EQ(1u, m.value("sequenceID", 0u));
  EXPECT_EQ(0u, m.value("role", 9u));
  EXPECT_EQ("ts-local-1", m.value("pid", ""));
  EXPECT_EQ("8769", m.value("partnerid", ""));
  EXPECT_EQ(8888u, m.value("productid", 0u));
  EXPECT_EQ((uint32_t)getpid(), m.value("processid", 0u));
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(i + 1, req["items"][i]["msg"].value("kcpConv", 0u)) << i;
  // The answer closes the connection; 3 reports and a flush: one request of
  // 3, the next id.
  ASSERT_TRUE(c.pump([&] { return p_rpt_conn == nullptr; }));
  c.queue(3);
  c.flush();
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 2; }));
  EXPECT_EQ(3u, reports_at(srv)[1]["items"].size());
  EXPECT_EQ(2u, reports_at(srv)[1]["msg"].value("sequenceID", 0u));
  EXPECT_NE(std::string::npos, c.text().find("recv resp.err=0"));
}

TEST(RptClient, EveryBuilderDecodes) {
  RUN_IN_CHILD();
  Reports c;
  QvTestSrv srv({.report = true});
  set_server("RPT", "127.0.0.1", srv.report_port());
  const uint32_t queued_at = g_cur_abs_time_s.load();  // the cached wall clock (fake: it follows the fake clock)
  const int32_t codes[4] = {-999, -999, -999, -999};
  const uint32_t traffic[4][3] = {{1, 2, 3}, {0x80000000u, 0x80000001u, 0xffffffffu}, {7, 8, 9}, {10, 11, 12}};
  ASSERT_EQ(0, qvp_report_send_tunnel_connect("nas-2", 32, 0, 77, codes, 4));
  ASSERT_EQ(0, qvp_report_send_tunnel_state("nas-2", 77, 1, 0, 1));
  ASSERT_EQ(0, qvp_report_send_tunnel_state("nas-2", 77, 1, 1, 0));
  ASSERT_EQ(0, qvp_report_send_tunnel_traffic("nas-2", traffic));
  ASSERT_EQ(0, qvp_report_send_tunnel_destroy("nas-2", 77));
  ASSERT_EQ(0, qvp_report_send_service_map("nas-2", -1, 0, 1));
  ASSERT_EQ(0, qvp_report_send_service_fwd("127.0.0.1", 8080, 0));
  EXPECT_EQ(0, qvp_report_send_service_fwd(nullptr, 8080, 0));
  EXPECT_EQ(7, rpt_test_queue_size());
  c.flush();
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 1; }));
  json items = reports_at(srv)[0]["items"];
  ASSERT_EQ(7u, items.size());
  auto td = [](uint32_t s, uint32_t a, uint32_t r) {
    return json{{"sendBytes", s}, {"actualSendBytes", a}, {"recvBytes", r}};
  };
  const std::pair<const char *, json> want[] = {
      {"onConnect", {{"remotePid", "nas-2"}, {"kcpRcvWnd", 0}, {"kcpConv", 77}, {"aes", 32},
                     {"errcodes", {-999, -999, -999, -999}}}},
      {"onTunnelState", {{"remotePid", "nas-2"}, {"kcpConv", 77}, {"tunnelType", 1}, {"tunnelState", 0}, {"byipv6", 1}}},
      {"onTunnelState", {{"remotePid", "nas-2"}, {"kcpConv", 77}, {"tunnelType", 1}, {"tunnelState", 1}, {"byipv6", 0}}},
      {"onTunnelTraffic", {{"remotePid", "nas-2"}, {"udptun", td(1, 2, 3)},
                           {"relaytun", td(0x80000000u, 0x80000001u, 0xffffffffu)}, {"lantun", td(7, 8, 9)},
                           {"npttun", td(10, 11, 12)}}},
      {"onDestroy", {{"remotePid", "nas-2"}, {"kcpConv", 77}}},
      {"onServiceMap", {{"opt", 1}, {"remote", "nas-2"}, {"port", -1}, {"kcpConv", 0}}},
      {"onServiceFwd", {{"opt", 0}, {"remote", "127.0.0.1"}, {"port", 8080}}},
  };
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].first, items[i].value("action", ""));
    EXPECT_EQ(queued_at, items[i].value("acTime", 0u));
    EXPECT_EQ(want[i].second, items[i]["msg"]) << items[i].dump();
  }
  // The four codes go as four unpacked field-5 keys.
  Tcpsession__OnConnect oc = TCPSESSION__ON_CONNECT__INIT;
  oc.remotepid = const_cast<char *>("nas-2");
  oc.n_errcodes = 4;
  oc.errcodes = const_cast<int32_t *>(codes);
  uint8_t *data = nullptr;
  int len = 0;
  ASSERT_EQ(0, pbp_pack_OnTunnelConnect(&oc, &data, &len));
  EXPECT_EQ(4, std::count(data, data + len, (uint8_t)0x28));
  free(data);
}

// The exported API's service forward queues onServiceFwd with option 0 when
// it starts and 1 when it stops (the worker functions of qvd_start_service_
// forward and qvd_stop_service_forward, run on this worker thread).
TEST(RptClient, ServiceForwardStartIsZeroStopIsOne) {
  RUN_IN_CHILD();
  Reports c;
  QvTestSrv srv({.report = true});
  set_server("RPT", "127.0.0.1", srv.report_port());
  qvtp_forward_rec_t start{"127.0.0.1", 8080, nullptr, nullptr, {}};
  qvd_start_service_forward(&start);
  EXPECT_EQ(0, start.notice.result);
  qvtp_forward_rec_t stop{};
  qvd_stop_service_forward(&stop);
  EXPECT_EQ(0, stop.notice.result);
  // A stop with no forward set queues nothing.
  qvd_stop_service_forward(&stop);
  EXPECT_EQ(2, rpt_test_queue_size());
  c.flush();
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 1; }));
  json items = reports_at(srv)[0]["items"];
  ASSERT_EQ(2u, items.size()) << items.dump();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("onServiceFwd", items[i].value("action", ""));
    EXPECT_EQ((json{{"opt", i}, {"remote", "127.0.0.1"}, {"port", 8080}}), items[i]["msg"]) << items[i].dump();
  }
}

TEST(RptClient, ServerChoice) {
  RUN_IN_CHILD();
  Reports c;
  QvTestSrv srv({.tls = true, .report = true, .report_tls = true});
  const std::string ca = QvTestSrv::pki("ca.pem");
  sock_set_sendto_fn(counting_sendto);
  struct row {
    const char *name;
    std::function<void()> settings;
    const char *role;  // the listener that must receive the reports; null: none
  };
  const row rows[] = {
      {"report server", [&] {
         set_server("RPT", "127.0.0.1", srv.report_port(), 1, ca.c_str());
         set_server("SIP", "127.0.0.1", srv.sig_port(), 1, ca.c_str());
       }, "report"},
      {"report port 0", [&] { set_server("RPT", "127.0.0.1", 0); }, "sig"},
      {"no report server", [&] { set_server("RPT", nullptr, 0); }, "sig"},
      {"neither", [&] { set_server("SIP", nullptr, 0); }, nullptr},
  };
  int first = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    r.settings();
    size_t accepts = events_of(srv, "accept").size(), reports = reports_at(srv).size();
    c.queue(2, first);
    first += 2;
    s_sendto_calls = 0;
    c.flush();
    if (r.role) {
      ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() > reports; }));
      auto acc = events_of(srv, "accept");
      ASSERT_GT(acc.size(), accepts);
      EXPECT_EQ(r.role, acc.back().value("role", ""));
      int conn = acc.back().value("conn", 0);
      EXPECT_EQ(conn, reports_at(srv).back().value("conn", -1));
      bool tls_ok = false;
      for (const auto &e : events_of(srv, "tls"))
        if (e.value("conn", 0) == conn) tls_ok = e.value("ok", false);
      EXPECT_TRUE(tls_ok);
      ASSERT_TRUE(c.pump([&] { return p_rpt_conn == nullptr; }));
      EXPECT_EQ(0, rpt_test_queue_size());
    } else {
      c.idle(300);
      EXPECT_EQ(accepts, events_of(srv, "accept").size());
      EXPECT_EQ(nullptr, p_rpt_conn);
      EXPECT_EQ(0, s_sendto_calls.load()) << "the resolver was asked";
      EXPECT_EQ(2, rpt_test_queue_size());
      EXPECT_NE(std::string::npos, c.text().find("no report server, 2 reports wait"));
    }
  }
  sock_set_sendto_fn(nullptr);
  // The built-in default is the same reserved name, and so is any name under
  // it, in any case, with or without the final dot.
  for (const char *host : {QVP_RPT_DEFAULT_HOST, "REPORT.Example.INVALID.", "invalid", "x.invalid"}) {
    set_server("RPT", host, 446);
    EXPECT_EQ(TP_ERR_PARAM, rpt_start_connection()) << host;
  }
  set_server("RPT", "127.0.0.1", srv.report_port());
  EXPECT_EQ(0, rpt_start_connection());
  EXPECT_NE(nullptr, p_rpt_conn);
}

TEST(RptClient, ConnectionLife) {
  RUN_IN_CHILD();
  Reports c;
  QvTestSrv srv({.report = true});
  // A refused connection keeps the items; the next flush delivers them.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(0, bind(closed, (sockaddr *)&a, sizeof a));
  ASSERT_EQ(0, getsockname(closed, (sockaddr *)&a, &al));
  close(closed);  // nothing listens there
  set_server("RPT", "127.0.0.1", ntohs(a.sin_port));
  c.queue(3);
  c.flush();
  ASSERT_TRUE(c.pump([&] { return p_rpt_conn == nullptr; }));
  EXPECT_EQ(3, rpt_test_queue_size());
  set_server("RPT", "127.0.0.1", srv.report_port());
  c.flush();
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 1; }));
  EXPECT_EQ(3u, reports_at(srv)[0]["items"].size());
  ASSERT_TRUE(c.pump([&] { return p_rpt_conn == nullptr; }));

  // The first byte of the answer closes the connection.
  ASSERT_EQ("ok", srv.ctl("split 41 1000"));
  c.queue(1);
  c.flush();
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 2 && p_rpt_conn == nullptr; }));
  int conn = reports_at(srv)[1].value("conn", 0);
  auto closes = [&] {
    std::vector<json> out;
    for (const auto &e : events_of(srv, "close"))
      if (e.value("conn", 0) == conn) out.push_back(e);
    return out;
  };
  ASSERT_TRUE(c.pump([&] { return !closes().empty(); }));
  for (const auto &e : events_of(srv, "send"))
    EXPECT_NE(conn, e.value("conn", 0)) << "the rest of the answer went out before the close";
  ASSERT_EQ("ok", srv.ctl("clear"));

  // A silent server: the batch goes, the connection stays open; reports
  // queued meanwhile wait through a flush, the connection times out after
  // 30 s, and the next flush delivers them.
  rpt_test_set_period_ms(10000);
  ASSERT_EQ("ok", srv.ctl("silent on"));
  c.queue(2);
  c.flush(RPT_PERIOD_MS);
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 3; }));
  ASSERT_NE(nullptr, p_rpt_conn);
  c.queue(3);
  c.flush(10000);
  c.idle(200);
  EXPECT_EQ(3, rpt_test_queue_size());
  EXPECT_EQ(3u, reports_at(srv).size());
  core_test::advance(RPT_IDLE_MS - 10000);
  ASSERT_TRUE(c.pump([&] { return p_rpt_conn == nullptr; }));
  EXPECT_NE(std::string::npos, c.text().find("connection timeout"));
  ASSERT_EQ("ok", srv.ctl("silent off"));
  c.flush(10000);
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 4; }));
  EXPECT_EQ(3u, reports_at(srv)[3]["items"].size());
  ASSERT_TRUE(c.pump([&] { return p_rpt_conn == nullptr; }));

  // Stop with a connection open and 7 reports queued frees both.
  ASSERT_EQ("ok", srv.ctl("silent on"));
  c.queue(1);
  c.flush(10000);
  ASSERT_TRUE(c.pump([&] { return reports_at(srv).size() == 5; }));
  c.queue(7);
  ASSERT_NE(nullptr, p_rpt_conn);
  qvp_report_stop();
  EXPECT_EQ(nullptr, p_rpt_conn);
  EXPECT_EQ(0, rpt_test_queue_size());
  EXPECT_NE(std::string::npos, c.text().find("7 reports dropped at stop"));
}

TEST(RptClient, NoNetworkKeepsTheReports) {
  RUN_IN_CHILD();
  Reports c;
  set_server("RPT", "127.0.0.1", 1);
  c.queue(2);
  g_cur_netype = 0;
  EXPECT_EQ(QVP_ERR_NO_NET, rpt_start_connection());
  EXPECT_EQ(nullptr, p_rpt_conn);
  EXPECT_EQ(2, rpt_test_queue_size());
}

}  // namespace
