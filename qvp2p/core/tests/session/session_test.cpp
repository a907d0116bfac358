// The worker bodies of the session calls against the fakes: connect and
// refresh, accept, reconnect with its protection and mappings, sending,
// the speed limit, pausing a kind, mappings and forwarding, peer info.
#include <arpa/inet.h>

#include "session_test_util.h"

namespace {

using stest::hooks;

// Calls the worker functions of the session core directly, through stest helpers that wrap the
// arguments in a record and return the code left in its notice. Most tests look at the fakes,
// which note each call as a line of text such as "auth P 2/256/12/0/16", and at the fields of the
// context found by peer id. Two tests join a caller and a callee over the real transport and pump
// the fake clock until messages arrive. Dropped contexts are cleaned up by coctx_reap, so pool
// counts are read after it. The fixture resets the fakes before each test and checks at the end
// that no manager is left.
class session : public stest::fixture {};

TEST_F(session, ConnectPassesProtectionAndTokenAndRefreshes) {
  hooks h;
  ASSERT_EQ(0, stest::connect("P", &h));
  EXPECT_NE(std::string::npos, log().find("begin connect to P, opt=0, timeout=10s, aes=2/256/12/0/16"));
  EXPECT_EQ(1, tmfake::count("auth P 2/256/12/0/16"));
  EXPECT_EQ(1, tmfake::count("start_all P tok-1"));
  coctx_t *c = ctx("P");
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, c->role);
  EXPECT_EQ(1, c->own_version);
  EXPECT_EQ(0, c->peer_version);
  EXPECT_EQ(0, c->funnel.limit);

  // A refresh is a connect record with option 1 and no token, callbacks or protection. It needs an
  // existing session, so an unknown peer gets 2006.
  EXPECT_EQ(2006, stest::refresh("unknown"));
  EXPECT_NE(std::string::npos, log().find("remote:unknown not exist on refresh"));
  tmfake::g.refresh_ret = 2021;
  EXPECT_EQ(2021, stest::refresh("P"));
  tmfake::g.refresh_ret = 0;
  EXPECT_EQ(0, stest::refresh("P"));
  // The manager's own code comes back to the caller, and the failed refresh counts as well: 2021
  // and then 0 make two calls.
  EXPECT_EQ(2, tmfake::count("refresh P"));
  EXPECT_EQ(c, ctx("P")) << "a refresh keeps the context";
}

TEST_F(session, AcceptMakesACalleeWithItsServiceManager) {
  hooks h;
  ASSERT_EQ(0, stest::accept("C", &h));
  coctx_t *c = ctx("C");
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, c->role);
  ASSERT_NE(nullptr, c->svm);
  EXPECT_EQ(1, c->svm->role);
  // The service manager points at the session's own funnel rather than one of its own, so service
  // data and user messages fall under the same limit.
  EXPECT_EQ(&c->funnel, c->svm->funnel);
  EXPECT_EQ(c, c->svm->user_data);

  svmfake::g.fail_create = true;
  EXPECT_EQ(2003, stest::accept("D", &h));
  // A callee without a service manager is not kept: the failed accept leaves no session to be
  // found, and after the reap no reference to its id.
  EXPECT_EQ(nullptr, ctx("D"));
  EXPECT_NE(std::string::npos, log().find("svm create failed"));
  coctx_reap();
  EXPECT_EQ(0, pool_count("D"));
}

TEST_F(session, ReconnectKeepsProtectionTokenAndMappings) {
  hooks h;
  ASSERT_EQ(0, stest::connect("P", &h));
  int p1 = 0, p2 = 0;
  ASSERT_EQ(0, stest::map("P", 0, "10.0.0.5", 80, &p1));
  ASSERT_EQ(0, stest::map("P", 8022, "10.0.0.6", 22, &p2));
  EXPECT_EQ(8022, p2);
  // Clearing both lists here leaves just the reconnect's calls to be counted and compared.
  tmfake::g.calls.clear();
  svmfake::g.calls.clear();
  std::vector<std::string> mapping_at_start;
  // Takes a copy of the service manager's calls at the moment the tunnels start. If it equals the
  // final list, every mapping was in place before the start and none was added later.
  tmfake::g.on_start_all = [&](const std::string &) { mapping_at_start = svmfake::g.calls; };
  // The reconnect record carries neither token nor protection settings, so what the fakes see
  // below can only come from the old session.
  ASSERT_EQ(0, stest::reconnect("P", &h));
  tmfake::g.on_start_all = nullptr;
  EXPECT_EQ(1, tmfake::count("auth P 2/256/12/0/16"));
  EXPECT_EQ(1, tmfake::count("start_all P tok-1"));
  // The old mappings go first, so that their ports are free again, and the
  // new ones listen on them before the tunnels start, whose listeners take
  // ports the system chooses.
  std::vector<std::string> want = {"delete_all P", "create P 0",
                                   "map P 127.0.0.1:" + std::to_string(p1) + " 10.0.0.5:80 0",
                                   "map P 127.0.0.1:8022 10.0.0.6:22 0"};
  EXPECT_EQ(want, svmfake::g.calls);
  EXPECT_EQ(want, mapping_at_start);
  EXPECT_NE(std::string::npos, log().find("remote_peerid: P restart service mapping on :8022"));
  coctx_reap();
  // The pool counts references to an id, not sessions, so a single session P can stand for 3.
  EXPECT_EQ(3, pool_count("P"));

  // More mappings than a reconnect carries.
  svmfake::g.extra_copies = 15;
  // Two real mappings and 15 extra copies make 17. One is reported as left out, so 16 are carried,
  // and the reconnect itself still succeeds.
  size_t mark = stest::log_mark();
  ASSERT_EQ(0, stest::reconnect("P", &h));
  EXPECT_NE(std::string::npos, stest::log_since(mark).find("remote_peerid: P 1 service mappings not carried"));
  svmfake::g.extra_copies = 0;

  // Without a session: no protection, no token.
  tmfake::g.calls.clear();
  // A reconnect to an unknown peer is no error, unlike a refresh: it makes a new session.
  ASSERT_EQ(0, stest::reconnect("Q", &h));
  EXPECT_EQ(1, tmfake::count("auth Q 0/0/0/0/0"));
  EXPECT_EQ(1, tmfake::count("start_all Q (null)"));

  // A failing start destroys the new context, and gives its mapping ports
  // back at once.
  tmfake::g.start_ret = 2020;
  EXPECT_EQ(2020, stest::reconnect("Q", &h));
  // Q had a session from the reconnect above. The failed one does not bring it back, so the peer
  // is unknown afterwards.
  EXPECT_EQ(nullptr, ctx("Q"));
  tmfake::g.start_ret = 0;
  ASSERT_EQ(0, stest::reconnect("P", &h));
  svmfake::g.calls.clear();
  tmfake::g.start_ret = 2020;
  EXPECT_EQ(2020, stest::reconnect("P", &h));
  EXPECT_EQ(nullptr, ctx("P"));
  // The reconnect begins by deleting the old mappings, so a lone "delete_all P" would prove
  // nothing. With at least two calls, the last one is a second delete, made after the start
  // failed.
  ASSERT_GE(svmfake::g.calls.size(), 2u);
  EXPECT_EQ("delete_all P", svmfake::g.calls.back());
  tmfake::g.start_ret = 0;
}

TEST_F(session, SendRefusals) {
  // An unknown peer and a session that is not ready give different codes, 2006 and 2020.
  EXPECT_EQ(2006, stest::send("nobody", "x", 1));
  hooks h;
  ASSERT_EQ(0, stest::connect("P", &h));
  EXPECT_EQ(2020, stest::send("P", "x", 1));  // not ready
}

TEST_F(session, SendTakesTheLargestMessageAndRefusesOneMore) {
  stest::pair p;
  // An iv and an aad of 16 take 20 bytes more than the default 12 and 0, which lowers the largest
  // message from 16139 to 15899 bytes.
  p.up({2, 256, 16, 16, 16});
  coctx_t *b = ctx("peer-b");
  ASSERT_EQ(15899, ikcp_max_msg_len(b->kcp));
  std::string big(15899, 'q');
  // Remembers the next send number, so that the refused message can be shown not to have moved it.
  uint32_t nxt = b->kcp->kbuf->snd_nxt;
  EXPECT_EQ(-QVP_ERR_MSG_TOO_LONG, stest::send("peer-b", std::string(15900, 'r').data(), 15900));
  EXPECT_EQ(nxt, b->kcp->kbuf->snd_nxt) << "nothing was queued";
  ASSERT_EQ(0, stest::send("peer-b", big.data(), (int)big.size()));
  ASSERT_TRUE(stest::pair::run_until([&] { return p.callee_h.recv_n == 1; }, 3000));
  EXPECT_EQ(big, p.callee_h.last_recv);
  // The charge is the plain message length. It also shows that the refused 15900 bytes were not
  // charged, or the sum would be larger.
  EXPECT_EQ(15899, b->funnel.infused) << "the message was charged";
}

TEST_F(session, SpeedLimit) {
  hooks h;
  ASSERT_EQ(0, stest::connect("P", &h));
  qvtp_speed_rec_t r{"P", 102400, {}};
  EXPECT_EQ(0, stest::call(qvtp_set_speed_limit, r));
  EXPECT_NE(std::string::npos, log().find("funnel_rate_limit_update, peerid=P,speed=102400,ret=0"));
  EXPECT_EQ(102400, ctx("P")->funnel.limit);
  // The limit applies locally at once. sync stays 0 until the peer has been told, which leaves the
  // telling to a later send.
  EXPECT_EQ(0, ctx("P")->funnel.sync) << "not ready: not told";
  qvtp_speed_rec_t none{"nobody", 1, {}};
  EXPECT_EQ(2006, stest::call(qvtp_set_speed_limit, none));

  // The callee tells nothing and succeeds.
  ASSERT_EQ(0, stest::accept("C", &h));
  EXPECT_EQ(0, qvtp_send_speed_limit_via_meta(ctx("C"), 102400));
}

// Set before the session is ready: told with the first user message after,
// ahead of it; the callee tells nothing.
TEST_F(session, LimitToldWithTheFirstMessage) {
  stest::hooks hb, ha;
  // The steps of stest::pair::up are done by hand, because the limit has to be set after the
  // connect and before the link makes the session ready.
  tmfake::g.kcp_mode = true;
  ASSERT_EQ(0, stest::connect("peer-b", &hb));
  ASSERT_EQ(0, stest::accept("peer-a", &ha));
  qvtp_speed_rec_t r{"peer-b", 102400, {}};
  EXPECT_EQ(0, stest::call(qvtp_set_speed_limit, r));
  EXPECT_EQ(0, ctx("peer-b")->funnel.sync);
  tmfake::link(tmfake::of("peer-b"), tmfake::of("peer-a"), 3);
  ASSERT_TRUE(stest::pair::run_until([] { return stest::pair::agreed("peer-b") && stest::pair::agreed("peer-a"); },
                                     2000));
  // Starts at a value no limit has and is filled inside the receive callback. Reading the limit
  // after the wait could not tell which of the two arrived first.
  int32_t limit_at_recv = -1;
  ha.recv = [&](const void *, int) { limit_at_recv = ctx("peer-a")->funnel.limit; };
  ASSERT_EQ(0, stest::send("peer-b", "first", 5));
  // sync is set by the send itself, before the clock is pumped and anything can arrive.
  EXPECT_EQ(1, ctx("peer-b")->funnel.sync);
  ASSERT_TRUE(stest::pair::run_until([&] { return ha.recv_n == 1; }, 2000));
  EXPECT_EQ(102400, limit_at_recv) << "the limit arrived before the message";
  // The callee's own send tells nothing back.
  ASSERT_EQ(0, stest::send("peer-a", "reply", 5));
  ASSERT_TRUE(stest::pair::run_until([&] { return hb.recv_n == 1; }, 2000));
  EXPECT_EQ(102400, ctx("peer-b")->funnel.limit);
  EXPECT_EQ(102400, ctx("peer-a")->funnel.limit);
}

TEST_F(session, PeerLimitTable) {
  hooks h;
  ASSERT_EQ(0, stest::connect("P", &h));
  coctx_t *c = ctx("P");
  // Zero and negative values become 0, and values too large for 32 bits stop at 2147483647. A
  // plain cut of 2^40 to 32 bits would give 0 instead.
  struct row {
    int type;
    int64_t iv;
    int32_t limit;
  } rows[] = {{1, -5, 0}, {1, 0, 0}, {1, int64_t(1) << 40, 2147483647}, {1, 102400, 102400}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.iv);
    // Starting from 777 makes each row prove a change; a limit of 0 could otherwise be left over
    // from the row before.
    qvp_funnel_update(&c->funnel, 777);
    EXPECT_EQ(0, qvtp_apply_peer_limit(c, r.type, r.iv));
    EXPECT_EQ(r.limit, c->funnel.limit);
  }
  qvp_funnel_update(&c->funnel, 777);
  EXPECT_EQ(1, qvtp_apply_peer_limit(c, 2, 5));
  EXPECT_EQ(777, c->funnel.limit) << "type 2 changes nothing";
}

TEST_F(session, PauseAndResumeOneKind) {
  hooks h;
  ASSERT_EQ(0, stest::connect("P", &h));
  ASSERT_EQ(0, stest::accept("C", &h));
  // on = 1 expects a start and on = 0 a stop of that kind. A null call means that the tunnel
  // manager must not be reached, whether the code is 0 or 2006.
  struct row {
    const char *peer;
    int kind, on, code;
    const char *call;
  } rows[] = {
      {"P", 2, 0, 0, "stop_tunnel P 2"},  {"P", 3, 1, 0, "start_tunnel P 3"},
      {"C", 1, 0, 0, "stop_tunnel C 1"},  {"C", 1, 1, 0, nullptr},  // a callee starts nothing
      {"nobody", 0, 1, 2006, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.peer) + " " + std::to_string(r.kind) + " " + std::to_string(r.on));
    tmfake::g.calls.clear();
    // The record is scribbled over as soon as it is answered; the body works
    // from its copies.
    struct scribbled : qvtp_switch_rec_t {
      char id[64];
    } rec{};
    snprintf(rec.id, sizeof rec.id, "%s", r.peer);
    // The id sits inside the record, so overwriting the record destroys the id too. A pointer to
    // the table's literal would hide a late read.
    rec.remote_peerid = rec.id;
    rec.kind = r.kind;
    rec.on = r.on;
    notice_init_handle(&rec.notice);
    qvtp_switch_tunnel_onoff(&rec);
    EXPECT_EQ(r.code, rec.notice.result);
    notice_uninit_handle(&rec.notice);
    if (r.call) {
      // Compares the whole list, so a second call or one for another kind fails as well.
      EXPECT_EQ(std::vector<std::string>{r.call}, tmfake::g.calls);
    } else {
      EXPECT_TRUE(tmfake::g.calls.empty());
    }
  }
}

TEST_F(session, MappingsAndForward) {
  hooks h;
  ASSERT_EQ(0, stest::connect("P", &h));
  EXPECT_EQ(2006, stest::map("nobody", 0, "10.0.0.5", 80));
  int port = 0;
  ASSERT_EQ(0, stest::map("P", 0, "10.0.0.5", 80, &port));
  EXPECT_EQ(40000, port) << "the bound port is written back";
  EXPECT_EQ(1, svmfake::g.pauses) << "not ready: the session's channels pause";
  EXPECT_NE(std::string::npos, log().find("remote_peerid: P start service mapping on :40000"));
  ASSERT_EQ(0, stest::map("P", 0, "10.0.0.6", 81));
  EXPECT_EQ((std::vector<std::string>{"map P 40000 0 conv 0", "map P 40001 0 conv 0"}), svmfake::g.reports)
      << "a start reports option 0 and no conversation";
  // The manager's code is passed on, and the failed mapping leaves nothing behind: deleting one of
  // the two good ones below leaves exactly 1.
  svmfake::g.map_ret = 2101;
  EXPECT_EQ(2101, stest::map("P", 0, "10.0.0.7", 82));
  svmfake::g.map_ret = 0;

  // Delete one, then all (no port, no destination): the manager goes.
  qvc_mapping_t one{"P", 40000, 80, "10.0.0.5"};
  qvtp_mapping_rec_t r1{&one, {}};
  EXPECT_EQ(0, stest::call(qvc_stop_service_mapping, r1));
  ASSERT_NE(nullptr, svmfake::of("P"));
  EXPECT_EQ(1u, svmfake::of("P")->maps.size());
  qvc_mapping_t all{"P", 0, 0, nullptr};
  qvtp_mapping_rec_t r2{&all, {}};
  EXPECT_EQ(0, stest::call(qvc_stop_service_mapping, r2));
  EXPECT_EQ(nullptr, ctx("P")->svm);
  EXPECT_TRUE(svmfake::g.live.empty());
  // Stopping everything again succeeds although the manager is already gone.
  EXPECT_EQ(0, stest::call(qvc_stop_service_mapping, r2));
  EXPECT_EQ("map P -1 1", svmfake::g.reports.back().substr(0, 10)) << "a stop: option 1; no service manager: port -1";
  ASSERT_EQ(0, stest::map("P", 0, "10.0.0.5", 80));
  EXPECT_NE(nullptr, ctx("P")->svm) << "a later mapping makes a new manager";

  // Forward: host and port, then the filter alone; the stop keeps the filter.
  auto filter = [](const char *, const char *, int, void *) { return 0; };
  qvtp_forward_rec_t f1{"192.168.1.9", 8080, nullptr, nullptr, {}};
  EXPECT_EQ(0, stest::call(qvd_start_service_forward, f1));
  EXPECT_STREQ("192.168.1.9", g_svfwd_service_host);
  EXPECT_EQ(8080, g_svfwd_service_port);
  // Host and port are also kept in network byte order, and both forms have to agree.
  EXPECT_EQ(inet_addr("192.168.1.9"), g_svfwd_service_nhost);
  EXPECT_EQ(htons(8080), g_svfwd_service_nport);
  EXPECT_EQ("fwd 192.168.1.9 8080 0", svmfake::g.reports.back()) << "a start reports option 0";
  int tag = 5;
  // A null host with port 0 sets the filter and its user data and leaves the address from f1 in
  // place.
  qvtp_forward_rec_t f2{nullptr, 0, filter, &tag, {}};
  EXPECT_EQ(0, stest::call(qvd_start_service_forward, f2));
  EXPECT_STREQ("192.168.1.9", g_svfwd_service_host);
  qvtp_forward_rec_t stop{nullptr, 0, nullptr, nullptr, {}};
  EXPECT_EQ(0, stest::call(qvd_stop_service_forward, stop));
  EXPECT_EQ(nullptr, g_svfwd_service_host);
  EXPECT_EQ(0, g_svfwd_service_port);
  // The plus turns the lambda, which captures nothing, into a plain function pointer that can be
  // compared with the stored one.
  EXPECT_EQ(+filter, g_on_svfwd_cb);
  EXPECT_EQ(&tag, g_svfwd_cb_user_data);
  // The host and port are already cleared here, so the report has to carry the values from before
  // the stop.
  EXPECT_EQ("fwd 192.168.1.9 8080 1", svmfake::g.reports.back()) << "the stop reports option 1 and names what stopped";
}

TEST_F(session, PeerInfo) {
  hooks h;
  for (const char *p : {"a1", "b2", "c3"}) ASSERT_EQ(0, stest::connect(p, &h));
  tmfake::mgr *m = tmfake::of("b2");
  // tm state -> record state: 2 -> 1, 3 -> 2, others 0; kind 3 has no record.
  int32_t states[3] = {2, 3, 4};
  // Only kinds 0 to 2 get a status, with latencies 10, 20 and 30. Kind 2 shows that a latency is
  // reported even where the state comes out as 0; kind 3 reads 0 and -1.
  for (int k = 0; k < 3; ++k) m->has_status[k] = true, m->state[k] = states[k], m->latency[k] = 10 * (k + 1);
  m->errcode = 781;
  coctx_t *c = ctx("b2");
  c->funnel.leak_speed = 2048;  // bytes per millisecond
  c->funnel.input_speed = 1024;
  qvp_peer_info_t info{};
  qvtp_conninfo_rec_t q{"b2", &info, {}};
  ASSERT_EQ(0, stest::call(qvtp_query_conninfo, q));
  EXPECT_STREQ("b2", info.remote_peerid);
  EXPECT_EQ(1, info.state[0]);
  EXPECT_EQ(2, info.state[1]);
  EXPECT_EQ(0, info.state[2]);
  EXPECT_EQ(0, info.state[3]);
  EXPECT_EQ(10, info.latency[0]);
  EXPECT_EQ(30, info.latency[2]);
  EXPECT_EQ(-1, info.latency[3]);
  EXPECT_EQ(781, info.errcode);
  // 2048 bytes per millisecond are 2,048,000 bytes per second, and divided by 1024 that is 2000.
  // The leak side is reported as sending, the input side as receiving.
  EXPECT_EQ(2000, info.send_speed);  // KiB/s
  EXPECT_EQ(1000, info.recv_speed);
  // A second read in the same window: the speeds were taken.
  ASSERT_EQ(0, stest::call(qvtp_query_conninfo, q));
  EXPECT_EQ(0, info.send_speed);
  EXPECT_EQ(0, info.recv_speed);
  qvtp_conninfo_rec_t none{"zz", &info, {}};
  EXPECT_EQ(2006, stest::call(qvtp_query_conninfo, none));

  // All sessions in dictionary order.
  qvtp_allinfo_rec_t all{1, 0, nullptr, {}};
  ASSERT_EQ(0, stest::call(qvtp_query_all_conninfo, all));
  ASSERT_EQ(3, all.count);
  std::vector<std::string> order;
  const char *id = nullptr;
  coctx_t *x = nullptr;
  // The walk starts at 0, hands each returned position to the next call and ends on a negative
  // one. It gives the order the array is compared with.
  for (int pos = pctx_sets_iter_cursor(0, &id, &x); pos >= 0; pos = pctx_sets_iter_cursor(pos, &id, &x))
    order.emplace_back(id);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(order[(size_t)i], all.array[i].remote_peerid);
  // The call allocates the array and the caller has to free it. With a first field of 0, as below,
  // it returns the count alone and there is nothing to free.
  free(all.array);
  qvtp_allinfo_rec_t count_only{0, 0, nullptr, {}};
  ASSERT_EQ(0, stest::call(qvtp_query_all_conninfo, count_only));
  EXPECT_EQ(3, count_only.count);
  EXPECT_EQ(nullptr, count_only.array);
}

}  // namespace
