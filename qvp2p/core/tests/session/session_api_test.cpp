// Sessions through the exported calls of the shared library (without a
// signalling server no tunnel ever connects).
// Each case runs in its own child process (one start per process), in a
// network namespace of its own.
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvp2p_api.h"
#include "support/run_in_child.h"

namespace {

// Drives the library through its exported C calls in the order an application needs: configure,
// start as caller or callee, work with sessions, stop. The helpers cover configuring, starting a
// caller and one connect with fixed protection settings. A session exists once connect or accept
// has returned 0, with or without a tunnel, and later calls find it by its peer id. The tests
// check return codes and read the sessions back through the peer count and the peer info.
std::string log_path(const char *tag) {
  return "/tmp/qvp2p_session_api_" + std::string(tag) + "_" + std::to_string(getpid()) + ".log";
}

// A failing ASSERT_EQ leaves only this helper, not the test: the failure is recorded, but the
// caller still goes on to its start call.
void configure(const std::string &log) {
  qvp_config_t c{};
  c.sip_server = {"127.0.0.1", 9443, 0, nullptr, nullptr};
  c.stun_server = {"127.0.0.1", 3478, 0, nullptr, nullptr};
  c.log_level = 2;
  c.log_maxsize = 4 * 1024 * 1024;
  c.log_path = log.c_str();
  ASSERT_EQ(0, qvp_configure_v2(&c));
}

void start_caller(const char *tag) {
  std::string log = log_path(tag);
  configure(log);
  qvc_start_params_t s{"local-api"};
  ASSERT_EQ(0, qvc_start(&s));
  unlink(log.c_str());  // the file stays open; nothing is left behind
}

// The code tells whether the session was taken on, not whether a tunnel came up. Fields not set
// here stay zero through the {} initialiser.
int connect(const char *peer) {
  qvc_connect_params_t p{};
  p.remote_peerid = peer;
  p.access_token = "token";
  p.timeout = 10;
  p.aes_mode = 2;
  p.aes_key_bits = 256;
  p.iv_size = 12;
  p.aad_size = 0;
  p.tag_size = 16;
  return qvc_connect_v2(&p);
}

TEST(SessionApi, CallerSessionsThroughTheExportedCalls) {
  RUN_IN_CHILD();
  start_caller("caller");
  EXPECT_EQ(0, connect("peer-a"));
  // A second connect to a known peer succeeds without adding a session, which is why the count
  // below is 2 and not 3.
  EXPECT_EQ(0, connect("peer-a"));
  EXPECT_EQ(0, connect("peer-b"));
  int32_t n = -1;
  ASSERT_EQ(0, qvp_peer_count(&n));
  EXPECT_EQ(2, n);

  qvp_peer_info_t infos[5];
  // The fill makes an entry the call does not write stand out: it would hold 0x5a bytes instead of
  // the expected 0 and -1.
  memset(infos, 0x5a, sizeof infos);
  // The count goes both ways: room for 5 entries in, 2 filled entries out. With room for 1 further
  // down, the call still returns 0 and fills one.
  int32_t count = 5;
  ASSERT_EQ(0, qvp_all_peers_info(infos, &count));
  ASSERT_EQ(2, count);
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ids.insert(infos[i].remote_peerid);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(0, infos[i].state[k]);
      EXPECT_EQ(-1, infos[i].latency[k]);
    }
    EXPECT_EQ(0, infos[i].errcode);
  }
  EXPECT_EQ((std::set<std::string>{"peer-a", "peer-b"}), ids);
  count = 1;
  ASSERT_EQ(0, qvp_all_peers_info(infos, &count));
  EXPECT_EQ(1, count);

  // Sending needs a ready tunnel and is refused. The limit, the pause and the mapping below need
  // only the session, so they succeed on the same peer.
  EXPECT_EQ(QVP_ERR_SEND, qvp_send_msg("peer-a", "hi", 2));
  qvp_speed_limit_t lim{"peer-a", 100};
  EXPECT_EQ(0, qvp_set_speed_limit(&lim));
  EXPECT_EQ(0, qvp_pause_tunnel("peer-a", 2));
  EXPECT_EQ(0, qvp_resume_tunnel("peer-a", 2));
  qvc_mapping_t m{"peer-a", 0, 80, "10.0.0.5"};
  EXPECT_EQ(0, qvc_add_service_mapping(&m));
  EXPECT_GT(m.listen_port, 0) << "the bound port is written back";
  EXPECT_EQ(0, qvp_destroy("peer-a"));
  qvp_peer_info_t one{};
  EXPECT_EQ(QVP_ERR_NO_PEER, qvp_peer_info("peer-a", &one));
  EXPECT_EQ(0, qvp_peer_info("peer-b", &one));
  EXPECT_STREQ("peer-b", one.remote_peerid);
  EXPECT_EQ(0, qvc_refresh("peer-b"));
  EXPECT_EQ(QVP_ERR_NO_PEER, qvc_refresh("peer-a"));
  qvc_reconnect_params_t rc{"peer-b", 0, 10, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(0, qvc_reconnect(&rc));

  EXPECT_EQ(0, qvp_reset_local_peerid("local-new"));
  // peer-b was still a session up to here, so a count of 0 shows that changing the local id ends
  // the existing sessions.
  ASSERT_EQ(0, qvp_peer_count(&n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, qvc_stop());
}

TEST(SessionApi, PoolOf128Sessions) {
  RUN_IN_CHILD();
  start_caller("pool");
  for (int i = 0; i < 128; ++i) ASSERT_EQ(0, connect(("peer-" + std::to_string(i)).c_str())) << i;
  EXPECT_EQ(QVP_ERR_NOMEM, connect("peer-128"));
  int32_t n = -1;
  ASSERT_EQ(0, qvp_peer_count(&n));
  EXPECT_EQ(128, n);
  // One destroy must make room for the very next connect: 128 - 1 + 1 gives 128 again.
  EXPECT_EQ(0, qvp_destroy("peer-40"));
  EXPECT_EQ(0, connect("peer-128"));
  ASSERT_EQ(0, qvp_peer_count(&n));
  EXPECT_EQ(128, n);
  EXPECT_EQ(0, qvc_stop());
}

TEST(SessionApi, CalleeAccepts) {
  RUN_IN_CHILD();
  std::string log = log_path("callee");
  configure(log);
  qvd_start_params_t s{"local-callee", nullptr, nullptr};
  ASSERT_EQ(0, qvd_start(&s));
  unlink(log.c_str());
  // The forward names no peer and is set before any session exists; the accept comes after it.
  qvd_forward_t fwd{"127.0.0.1", 8080, nullptr, nullptr};
  EXPECT_EQ(0, qvd_add_service_forward(&fwd));
  qvd_accept_params_t a{"peer-c", 10, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(0, qvd_accept(&a));
  int32_t n = -1;
  ASSERT_EQ(0, qvp_peer_count(&n));
  EXPECT_EQ(1, n);
  qvp_peer_info_t info{};
  EXPECT_EQ(0, qvp_peer_info("peer-c", &info));
  EXPECT_EQ(0, qvd_del_service_forward());
  EXPECT_EQ(0, qvd_stop());
}

// The pause record lives on the poster's stack, which is scribbled over as
// soon as the call returns.
TEST(SessionApi, PauseFromAThreadWhoseStackIsReused) {
  // Under ASan, a late read of the poster's frame is reported.
  RUN_IN_CHILD({"ASAN_OPTIONS=detect_stack_use_after_return=1:halt_on_error=1:abort_on_error=1:detect_leaks=1"});
  start_caller("switch");
  ASSERT_EQ(0, connect("peer-s"));
  // Odd rounds pause and even ones resume, and i % 4 has the same parity as i. So kinds 1 and 3
  // are paused, kinds 0 and 2 resumed: round 5 pauses kind 1, round 6 resumes kind 2.
  for (int i = 0; i < 50; ++i) {
    std::thread t([i] {
      EXPECT_EQ(0, i % 2 ? qvp_pause_tunnel("peer-s", i % 4) : qvp_resume_tunnel("peer-s", i % 4));
      // volatile keeps the compiler from dropping writes that nobody reads.
      volatile char scribble[4096];
      for (size_t k = 0; k < sizeof scribble; ++k) scribble[k] = (char)0xee;
    });
    t.join();
  }
  int32_t n = -1;
  EXPECT_EQ(0, qvp_peer_count(&n));
  EXPECT_EQ(0, qvc_stop());
}

TEST(SessionApi, EightThreadsConnectQueryAndDestroy) {
  RUN_IN_CHILD();
  start_caller("threads");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      // The eight threads make 200 sessions in all, more than the 128 that fit at once. It works
      // because each thread destroys its session before the next connect, so at most 8 are alive.
      for (int i = 0; i < 25; ++i) {
        std::string peer = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(0, connect(peer.c_str()));
        qvp_peer_info_t info{};
        EXPECT_EQ(0, qvp_peer_info(peer.c_str(), &info));
        int32_t n = 0;
        EXPECT_EQ(0, qvp_peer_count(&n));
        // Other threads come and go, so the exact count is unknown, but this thread's own session
        // is still there.
        EXPECT_GE(n, 1);
        EXPECT_EQ(0, qvp_destroy(peer.c_str()));
      }
    });
  }
  for (auto &t : ts) t.join();
  int32_t n = -1;
  ASSERT_EQ(0, qvp_peer_count(&n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, qvc_stop());
}

}  // namespace
