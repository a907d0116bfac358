// The posted exported calls through the fakes: the order of the checks
// (started, network type, arguments), every argument rule, what reaches the
// worker, and the answers of the random-remote and connective-report
// requests. The tests that start the library run in a child each.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "fake_seams.h"
#include "ikcp_env.h"
#include "qvtp_internal.h"
#include "support/run_in_child.h"
#include "tp_errors.h"

namespace {

using core_test::count_of;
using core_test::slurp;
using core_test::run_on_worker;

// Drives the exported calls against fake seams and checks what they refuse, what they post to the
// worker and what comes back. k_calls wraps the posted calls in a common signature, so one loop
// can try a rule on all of them, and qvtp_post_count() tells a refusal before posting from an
// error returned by the worker. The answer test takes the id of a request from g_ts_rid and plays
// the server by calling the answer functions on the worker. Tests that start the library also stop
// it before reading the log.
qvp_peer_info_t g_info;
int32_t g_count;
// One byte above the limit, so a call with length QVTP_MSG_MAX still names memory that exists.
char g_msg[QVTP_MSG_MAX + 1];
// Shared by the add and delete rows, which overwrite remote_peerid on each call. The pointer may
// outlive the string it came from, so set it again before any new use.
qvc_mapping_t g_map{"peer1", 0, 80, "10.0.0.1"};

// AES mode 0 with zero sizes and a null token passes the checks, so a test can change just the
// field it is about.
qvc_connect_params_t connect_v2(const char *id) {
  return qvc_connect_params_t{id, nullptr, 10, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr};
}

// One call of every posted form, with arguments that pass every check.
struct call_row {
  const char *name;
  // Must agree with the library's own network check: the loop over refused calls visits only rows
  // marked true.
  bool network;  // refused with QVP_ERR_NO_NET while the network type is none
  int (*call)(const char *id);
};

// A row added here is picked up by the not-started, network, posting and peer id loops. Its
// arguments must be valid for "peer1", and a call without a peer id must also be named in
// takes_id.
const call_row k_calls[] = {
    {"qvp_sip_state", false, [](const char *) { return qvp_sip_state(&g_count); }},
    {"qvp_sip_refresh", false, [](const char *) { return qvp_sip_refresh(); }},
    {"qvp_peer_info", false, [](const char *id) { return qvp_peer_info(id, &g_info); }},
    {"qvp_peer_count", false, [](const char *) { return qvp_peer_count(&g_count); }},
    {"qvp_all_peers_info", false, [](const char *) { g_count = 1; return qvp_all_peers_info(&g_info, &g_count); }},
    {"qvp_get_random_remote", false, [](const char *) { return qvp_get_random_remote([](const char *, void *) {}, nullptr); }},
    {"qvp_connective_report", false,
     [](const char *id) {
       qvp_connective_report_t r{id, 1, 2, TUNNEL_NPTT, 1};
       return qvp_connective_report(&r);
     }},
    {"qvp_pause_tunnel", false, [](const char *id) { return qvp_pause_tunnel(id, TUNNEL_LAN); }},
    {"qvp_resume_tunnel", false, [](const char *id) { return qvp_resume_tunnel(id, TUNNEL_LAN); }},
    {"qvp_send_msg", true, [](const char *id) { return qvp_send_msg(id, g_msg, 100); }},
    {"qvp_send_msg2", true, [](const char *id) { return qvp_send_msg2(id, 0, g_msg, 100); }},
    {"qvp_destroy", false, [](const char *id) { return qvp_destroy(id); }},
    {"qvp_set_speed_limit", false,
     [](const char *id) {
       qvp_speed_limit_t l{id, 100};
       return qvp_set_speed_limit(&l);
     }},
    {"qvp_reset_local_peerid", false, [](const char *id) { return qvp_reset_local_peerid(id); }},
    {"qvd_accept", false,
     [](const char *id) {
       qvd_accept_params_t a{id, 10, nullptr, nullptr, nullptr, nullptr};
       return qvd_accept(&a);
     }},
    {"qvd_add_service_forward", false,
     [](const char *) {
       qvd_forward_t f{"10.0.0.2", 8080, nullptr, nullptr};
       return qvd_add_service_forward(&f);
     }},
    {"qvd_del_service_forward", false, [](const char *) { return qvd_del_service_forward(); }},
    {"qvc_connect", true,
     [](const char *id) {
       qvc_connect_v1_params_t c{id, "token", 10, nullptr, nullptr, nullptr, nullptr};
       return qvc_connect(&c);
     }},
    {"qvc_connect_v2", true,
     [](const char *id) {
       qvc_connect_params_t c = connect_v2(id);
       return qvc_connect_v2(&c);
     }},
    {"qvc_refresh", true, [](const char *id) { return qvc_refresh(id); }},
    {"qvc_reconnect", true,
     [](const char *id) {
       qvc_reconnect_params_t r{id, 0, 10, nullptr, nullptr, nullptr, nullptr};
       return qvc_reconnect(&r);
     }},
    {"qvc_add_service_mapping", false,
     [](const char *id) {
       g_map.remote_peerid = id;
       return qvc_add_service_mapping(&g_map);
     }},
    {"qvc_del_service_mapping", false,
     [](const char *id) {
       g_map.remote_peerid = id;
       return qvc_del_service_mapping(&g_map);
     }},
};

// Calls that take a peer id as their first argument.
bool takes_id(const call_row &c) {
  // These rows ignore the id passed to them, so a malformed one would not be refused and the peer
  // id loop would fail. Names are compared as text and must match the table exactly.
  static const char *const no_id[] = {"qvp_sip_state", "qvp_sip_refresh", "qvp_peer_count", "qvp_all_peers_info",
                                      "qvp_get_random_remote", "qvd_add_service_forward", "qvd_del_service_forward"};
  for (const char *n : no_id)
    if (!strcmp(n, c.name)) return false;
  return true;
}

TEST(ApiOrder, EveryPostedCallBeforeTheStartIsNotStarted) {
  for (const call_row &c : k_calls) EXPECT_EQ(QVP_ERR_NOT_INITED, c.call("peer1")) << c.name;
  // Before the start the started check comes first, also before the length
  // and the network type.
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvp_send_msg("peer1", g_msg, QVTP_MSG_MAX));
  qvp_set_netype(0);
  qvc_connect_params_t c = connect_v2("peer1");
  EXPECT_EQ(QVP_ERR_NOT_INITED, qvc_connect_v2(&c));
  // The network type is process-wide and this test runs without a child, so it is put back for
  // whatever runs next in the same process.
  qvp_set_netype(2);
}

TEST(ApiOrder, AfterTheStartNetworkThenArgumentsThenPost) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("order");
  core_test::configure_and_start(log);

  // Network type none: the five network calls refuse before their arguments.
  qvp_set_netype(0);
  for (const call_row &c : k_calls) {
    if (!c.network) continue;
    EXPECT_EQ(QVP_ERR_NO_NET, c.call("peer1")) << c.name;
    // "a b" is a malformed peer id; getting the network code for it shows that the network check
    // comes before the argument check.
    EXPECT_EQ(QVP_ERR_NO_NET, c.call("a b")) << c.name;
  }
  // The length is too long as well, yet the network code wins here too.
  EXPECT_EQ(QVP_ERR_NO_NET, qvp_send_msg("peer1", g_msg, QVTP_MSG_MAX));
  // 7 is stored as 2, which also ends the refusals so that the loops below can reach the worker.
  qvp_set_netype(7);
  EXPECT_EQ(2, g_cur_netype.load());

  // Every call with good arguments reaches its worker function.
  for (const call_row &c : k_calls) {
    uint64_t before = qvtp_post_count();
    int ret = c.call("peer1");
    // Exactly one post for each call. The result itself may still be an error from the worker, so
    // only the two codes that mean a refusal before posting are ruled out.
    EXPECT_EQ(before + 1, qvtp_post_count()) << c.name;
    EXPECT_NE(QVP_ERR_PARAM, ret) << c.name;
    EXPECT_NE(QVP_ERR_NOT_INITED, ret) << c.name;
  }

  // Peer ids, for every call that takes one.
  std::string id63(63, 'a'), id64(64, 'a');
  const char *const bad_ids[] = {id64.c_str(), "", "a b", "a/b", "a\nb"};
  for (const call_row &c : k_calls) {
    if (!takes_id(c)) continue;
    uint64_t before = qvtp_post_count();
    for (const char *id : bad_ids) EXPECT_EQ(QVP_ERR_PARAM, c.call(id)) << c.name << " " << id;
    // Five refusals and no post: a bad id is stopped on the calling thread.
    EXPECT_EQ(before, qvtp_post_count()) << c.name;
    EXPECT_NE(QVP_ERR_PARAM, c.call(id63.c_str())) << c.name;
    EXPECT_NE(QVP_ERR_PARAM, c.call("Peer_1.x-Y")) << c.name;
  }
  EXPECT_EQ(QVP_ERR_PARAM, qvp_peer_info(nullptr, &g_info));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_destroy(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_reset_local_peerid(nullptr));
  // A null id pauses the kind for new sessions: a direct call.
  EXPECT_EQ(0, qvp_pause_tunnel(nullptr, TUNNEL_NPTU));
  EXPECT_EQ(0, qvp_resume_tunnel(nullptr, TUNNEL_NPTU));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_pause_tunnel("peer1", -1));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_resume_tunnel("a b", 4));  // the kind is checked first

  // Messages: below 16384 bytes posted; the rest refused before posting.
  struct msg_row {
    const void *data;
    int len;
    int code;
  };
  // -2006 is the worker's answer for a peer without a session, so it marks the one row that was
  // posted. Length 16383 passes, 16384 has its own code, and zero, negative and null data are
  // parameter errors.
  const msg_row msgs[] = {{g_msg, QVTP_MSG_MAX - 1, -2006}, {g_msg, QVTP_MSG_MAX, QVP_ERR_MSG_TOO_LONG},
                          {g_msg, 0, QVP_ERR_PARAM},        {g_msg, -1, QVP_ERR_PARAM},
                          {nullptr, 10, QVP_ERR_PARAM}};
  for (const msg_row &m : msgs) {
    uint64_t before = qvtp_post_count();
    EXPECT_EQ(m.code, qvp_send_msg("peer1", m.data, m.len)) << m.len;
    EXPECT_EQ(before + (m.code == -2006 ? 1 : 0), qvtp_post_count()) << m.len;
  }

  // Records and out-pointers.
  EXPECT_EQ(QVP_ERR_PARAM, qvp_sip_state(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_peer_count(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_peer_info("peer1", nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_get_random_remote(nullptr, nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_connective_report(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_set_speed_limit(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvd_accept(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvd_add_service_forward(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvc_connect(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvc_connect_v2(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvc_reconnect(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvc_add_service_mapping(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvc_del_service_mapping(nullptr));
  // Kind 4 is the first value past the four tunnel kinds 0 to 3.
  qvp_connective_report_t bad_kind{"peer1", 1, 2, 4, 1};
  EXPECT_EQ(QVP_ERR_PARAM, qvp_connective_report(&bad_kind));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_all_peers_info(nullptr, &g_count));
  // The count is read as the room in the array before it is written, so zero and negative values
  // are refused even with a valid array.
  for (int32_t n : {0, -1}) {
    g_count = n;
    EXPECT_EQ(QVP_ERR_PARAM, qvp_all_peers_info(&g_info, &g_count)) << n;
  }
  EXPECT_EQ(QVP_ERR_PARAM, qvp_all_peers_info(&g_info, nullptr));

  // Session listing: at most count records, count lowered to the sessions.
  fakes::g.peer_count = 2;
  qvp_peer_info_t infos[5];
  g_count = 5;
  ASSERT_EQ(0, qvp_all_peers_info(infos, &g_count));
  EXPECT_EQ(2, g_count);
  EXPECT_EQ(1, infos[1].errcode);
  // With 9 sessions and room for 5 the count stays 5 and the array is not overrun; qvp_peer_count
  // has no such cap and gives 9.
  fakes::g.peer_count = 9;
  g_count = 5;
  ASSERT_EQ(0, qvp_all_peers_info(infos, &g_count));
  EXPECT_EQ(5, g_count);
  ASSERT_EQ(0, qvp_peer_count(&g_count));
  EXPECT_EQ(9, g_count);

  // Ports and destinations.
  struct map_row {
    qvc_mapping_t m;
    bool ok;
  };
  // Ports run from 0 to 65535. A non-zero destination port needs a numeric IPv4 host, while port 0
  // leaves the host unread: "localhost" fails with port 80 and passes with port 0. Add and delete
  // apply the same rules.
  const map_row maps[] = {{{"peer1", 0, 80, "localhost"}, false},  {{"peer1", 70000, 0, nullptr}, false},
                          {{"peer1", -1, 0, nullptr}, false},      {{"peer1", 0, 65536, "10.0.0.1"}, false},
                          {{"peer1", 0, 80, nullptr}, false},      {{"peer1", 0, 0, "localhost"}, true},
                          {{"peer1", 8080, 80, "10.0.0.1"}, true}, {{"peer1", 0, 0, nullptr}, true}};
  for (const map_row &r : maps) {
    qvc_mapping_t m = r.m;
    EXPECT_EQ(r.ok, qvc_add_service_mapping(&m) != QVP_ERR_PARAM) << r.m.listen_port << " " << r.m.dst_port;
    EXPECT_EQ(r.ok, qvc_del_service_mapping(&m) != QVP_ERR_PARAM) << r.m.listen_port << " " << r.m.dst_port;
  }
  // A forward is stricter than a mapping: a host given with port 0 is refused.
  const qvd_forward_t fwds[] = {{"localhost", 80, nullptr, nullptr}, {"10.0.0.1", 70000, nullptr, nullptr},
                                {"10.0.0.1", 0, nullptr, nullptr}};
  for (const qvd_forward_t &f : fwds) EXPECT_EQ(QVP_ERR_PARAM, qvd_add_service_forward(&f)) << f.host << f.port;
  // Null host and port 0 are accepted together when a filter callback is supplied.
  qvd_forward_t filter_only{nullptr, 0, [](const char *, const char *, int, void *) { return 1; }, nullptr};
  EXPECT_EQ(0, qvd_add_service_forward(&filter_only));

  // AES parameters of the second-form connect.
  struct aes_row {
    int mode, bits, iv, aad, tag;
    bool ok;
  };
  // Each refused row differs from an accepted one in a single field, so a failure points at one
  // rule. In mode 2, for example, 256/12/16/16 passes, while an iv of 0, 8 or 17, an aad of 17 or
  // a tag of 8 each turns it into a parameter error.
  const aes_row aes[] = {{0, 0, 0, 0, 0, true},       {1, 128, 0, 0, 0, true},     {1, 100, 0, 0, 0, false},
                         {2, 256, 12, 16, 16, true},  {2, 128, 16, 0, 12, true},   {2, 256, 0, 16, 16, false},
                         {2, 256, 8, 16, 16, false},  {2, 256, 17, 16, 16, false}, {2, 256, 12, 16, 8, false},
                         {2, 256, 12, 17, 16, false}, {3, 256, 12, 16, 16, false}, {-1, 0, 0, 0, 0, false}};
  for (const aes_row &a : aes) {
    qvc_connect_params_t c = connect_v2("peer1");
    c.aes_mode = a.mode, c.aes_key_bits = a.bits, c.iv_size = a.iv, c.aad_size = a.aad, c.tag_size = a.tag;
    EXPECT_EQ(a.ok, qvc_connect_v2(&c) != QVP_ERR_PARAM) << a.mode << "/" << a.bits << "/" << a.iv << "/" << a.tag;
  }

  // Access tokens: at most 1024 printable characters.
  std::string t1024(1024, 'k'), t1025(1025, 'k');
  // A null token is allowed. The last two rows are short enough but hold a newline and the DEL
  // character, so they fail on content alone. Both connect forms must agree on every row.
  const std::pair<const char *, bool> tokens[] = {
      {nullptr, true}, {t1024.c_str(), true}, {t1025.c_str(), false}, {"tok\nen", false}, {"tok\x7f", false}};
  for (const auto &t : tokens) {
    qvc_connect_params_t c = connect_v2("peer1");
    c.access_token = t.first;
    EXPECT_EQ(t.second, qvc_connect_v2(&c) != QVP_ERR_PARAM);
    qvc_connect_v1_params_t c1{"peer1", t.first, 10, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(t.second, qvc_connect(&c1) != QVP_ERR_PARAM);
  }

  // Speed limits reach the worker in bytes per second, capped.
  const std::pair<int32_t, int32_t> speeds[] = {
      {3000000, 2147483647}, {-5, 0}, {0, 0}, {100, 102400}, {2097151, 2147482624}};
  for (const auto &s : speeds) {
    qvp_speed_limit_t l{"peer1", s.first};
    // There is no session, hence -2006, but the converted limit has reached the worker's function
    // by then and can be read from the fake.
    EXPECT_EQ(-2006, qvp_set_speed_limit(&l));
    EXPECT_EQ(s.second, fakes::g.last_speed.load()) << s.first;
  }

  // The priority order, stored on the worker while started.
  EXPECT_EQ(0, qvp_tunnel_priority("3120"));
  int first = -1;
  // The order is stored on the worker, so it is read there as well rather than from the test
  // thread.
  run_on_worker([&] { first = g_tunnel_priority[0]; });
  EXPECT_EQ(3, first);
  // All four digits must name a kind from 0 to 3; the 4 makes this order invalid.
  EXPECT_EQ(QVP_ERR_PARAM, qvp_tunnel_priority("0124"));

  // The signalling state maps anything but 1 and 2 to 0.
  for (const auto &s : {std::pair<int, int>{0, 0}, {1, 1}, {2, 2}, {5, 0}}) {
    fakes::g.ts_state = s.first;
    // Starts at a value the call does not produce, so an expected 0 has to be written by it.
    int32_t st = -1;
    ASSERT_EQ(0, qvp_sip_state(&st));
    EXPECT_EQ(s.second, st) << s.first;
  }
  EXPECT_EQ(0, qvc_stop());
  std::string text = slurp(log);
  // The refusals above number thirteen: six rows with two ids each, and the oversized message. The
  // check is a lower bound of one line per row.
  EXPECT_LE(6u, count_of(text, "cur netype is none, do nothing."));
  unlink(log.c_str());
}

// ---- random remote and connective report ----

struct answer_log {
  // Filled by on_remote and read without a lock, so look at it only after the posted call,
  // run_on_worker or qvc_stop that may add to it has returned.
  std::vector<std::pair<int, std::string>> got;  // (which query, id or "null")
};
answer_log g_answers;
// Global because a waiting request keeps a pointer to its tag until it is answered, dropped or
// ended by the stop. Each entry holds its own index, which identifies the request in the results.
int g_tag[20];

void on_remote(const char *id, void *ud) {
  g_answers.got.push_back({*static_cast<int *>(ud), id ? id : "null"});
}

TEST(ApiAnswers, EachAnswerReachesTheCallbackOfItsRequest) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("answers");
  core_test::configure_and_start(log);
  for (int i = 0; i < 20; ++i) g_tag[i] = i;

  ASSERT_EQ(0, qvp_get_random_remote(on_remote, &g_tag[1]));
  // g_ts_rid holds the id of the latest request only, so it has to be saved before the next call
  // replaces it.
  uint64_t rid1 = g_ts_rid;
  ASSERT_EQ(0, qvp_get_random_remote(on_remote, &g_tag[2]));
  uint64_t rid2 = g_ts_rid;
  ASSERT_EQ(0, qvp_get_random_remote(on_remote, &g_tag[3]));
  uint64_t rid3 = g_ts_rid;
  run_on_worker([&] {
    // Answered out of order on purpose: a queue that served the oldest request first would hand
    // "second" to tag 1.
    qvtp_on_random_remote_answer(rid2, 0, "second");
    qvtp_on_random_remote_answer(rid1, 0, "first");
    qvtp_on_random_remote_answer(rid1, 0, "again");   // answered already: ignored
    qvtp_on_random_remote_answer(9999, 0, "stray");  // unknown id: ignored
    // With a non-zero error code the callback gets null, although an id string came with the
    // answer.
    qvtp_on_random_remote_answer(rid3, 3, "refused");
  });
  std::vector<std::pair<int, std::string>> want{{2, "second"}, {1, "first"}, {3, "null"}};
  EXPECT_EQ(want, g_answers.got);

  // Seventeen waiting: the oldest is dropped with a null id.
  g_answers.got.clear();
  std::vector<uint64_t> rids;
  // At most sixteen requests wait. The seventeenth pushes out tag 0, whose callback runs at once
  // with null, which is why one result exists before any answer is given.
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(0, qvp_get_random_remote(on_remote, &g_tag[i]));
    rids.push_back(g_ts_rid);
  }
  ASSERT_EQ(1u, g_answers.got.size());
  EXPECT_EQ((std::pair<int, std::string>{0, "null"}), g_answers.got[0]);
  run_on_worker([&] {
    // The dropped request is gone from the list, so its late answer must not run the callback a
    // second time; the count of 2 below proves it.
    qvtp_on_random_remote_answer(rids[0], 0, "late");
    qvtp_on_random_remote_answer(rids[16], 0, "last");
  });
  EXPECT_EQ((std::pair<int, std::string>{16, "last"}), g_answers.got.back());
  EXPECT_EQ(2u, g_answers.got.size());

  // Reports: a failed answer names the peer of its own request.
  qvp_connective_report_t a{"peerA", 1, 2, TUNNEL_NPTT, 1}, b{"peerB", 2, 1, TUNNEL_NPTU, 0};
  ASSERT_EQ(0, qvp_connective_report(&a));
  uint64_t ra = g_ts_rid;
  ASSERT_EQ(0, qvp_connective_report(&b));
  uint64_t rb = g_ts_rid;
  run_on_worker([&] {
    // The later report is answered first, so the log line must take its peer name from the request
    // with that id.
    qvtp_on_connective_report_answer(rb, 7);
    qvtp_on_connective_report_answer(ra, 0);
    // A second answer for peerA finds no request, and so must not produce a failure line with its
    // name; the count of 0 at the end relies on this.
    qvtp_on_connective_report_answer(ra, 5);  // answered already
  });

  // Not registered: both calls fail and no callback ever runs.
  fakes::g.send_ret = TP_ERR_NOTREADY;
  // Emptied so that the final count covers only callbacks run from here on, including those of the
  // stop.
  g_answers.got.clear();
  EXPECT_EQ(-TP_ERR_NOTREADY, qvp_get_random_remote(on_remote, &g_tag[5]));
  EXPECT_EQ(-TP_ERR_NOTREADY, qvp_connective_report(&a));
  uint64_t stale = g_ts_rid;
  // If the refused request had been kept under the next id, "nobody" would land in the results and
  // fail the null check below.
  run_on_worker([&] { qvtp_on_random_remote_answer(stale + 1, 0, "nobody"); });
  EXPECT_EQ(0, qvc_stop());
  // The requests still waiting get a null id when the worker ends; the
  // refused one never got in.
  for (const auto &g : g_answers.got) EXPECT_EQ("null", g.second);
  // Seventeen requests less the one dropped and the one answered leave 15. Had the refused call
  // been queued too, there would be 16.
  EXPECT_EQ(15u, g_answers.got.size());

  std::string text = slurp(log);
  EXPECT_EQ(1u, count_of(text, "connective report failed, remote_name: peerB, errcode: 7")) << text;
  EXPECT_EQ(0u, count_of(text, "connective report failed, remote_name: peerA"));
  unlink(log.c_str());
}

}  // namespace
