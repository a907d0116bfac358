#pragma once
// Shared fixture of the session tests: the real session core between the
// tunnel-manager, service-manager, framing and report fakes, called directly
// on the test thread (it plays the worker), with the log in a file of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "coctx.h"
#include "fake_env.h"
#include "ikcp_env.h"
#include "core_test_util.h"
#include "fake_seams.h"
#include "kbuf.h"
#include "logger.h"
#include "pidpool.h"
#include "svm_fake.h"
#include "tm_fake.h"
#include "tp_log.h"

namespace stest {

// What a test's callbacks do; the session's user data.
struct hooks {
  std::function<void(int kind)> conned, lost;
  std::function<void(const void *data, int len)> recv;
  int conned_n = 0, lost_n = 0, recv_n = 0;
  std::vector<int> recv_lens;
  std::string last_recv;
};

inline void on_conned(const char *, int kind, void *ud) {
  auto *h = static_cast<hooks *>(ud);
  h->conned_n++;
  if (h->conned) h->conned(kind);
}
inline void on_lost(const char *, int kind, void *ud) {
  auto *h = static_cast<hooks *>(ud);
  h->lost_n++;
  if (h->lost) h->lost(kind);
}
inline void on_recv(const char *, int, const void *data, int len, void *ud) {
  auto *h = static_cast<hooks *>(ud);
  h->recv_n++;
  h->recv_lens.push_back(len);
  h->last_recv.assign(static_cast<const char *>(data), (size_t)len);
  if (h->recv) h->recv(data, len);
}

// Runs a worker function on a record and returns its code.
template <typename Rec>
int call(void (*fn)(void *), Rec &r) {
  notice_init_handle(&r.notice);
  fn(&r);
  int code = r.notice.result;
  notice_uninit_handle(&r.notice);
  return code;
}

struct aes {
  int mode = 2, bits = 256, iv = 12, aad = 0, tag = 16;
};

inline int connect(const char *peer, hooks *h, aes a = {}, const char *token = "tok-1", int timeout = 10,
                   int option = 0) {
  qvtp_connect_rec_t r{};
  r.remote_peerid = peer;
  r.access_token = token;
  r.timeout = timeout;
  r.option = option;
  r.aes_mode = a.mode, r.aes_key_bits = a.bits, r.iv_size = a.iv, r.aad_size = a.aad, r.tag_size = a.tag;
  r.conned_cb = on_conned, r.disconn_cb = on_lost, r.recv_cb = on_recv, r.user_data = h;
  return call(qvtp_connect, r);
}
inline int refresh(const char *peer) { return connect(peer, nullptr, {0, 0, 0, 0, 0}, nullptr, 0, 1); }
inline int accept(const char *peer, hooks *h) {
  qvtp_connect_rec_t r{};
  r.remote_peerid = peer;
  r.role = 1;
  r.conned_cb = on_conned, r.disconn_cb = on_lost, r.recv_cb = on_recv, r.user_data = h;
  return call(qvtp_accept, r);
}
inline int reconnect(const char *peer, hooks *h) {
  qvtp_reconnect_rec_t r{peer, 10, on_conned, on_lost, on_recv, h, {}};
  return call(qvtp_reconnect, r);
}
inline int destroy(const char *peer) {
  qvtp_peer_rec_t r{peer, {}};
  return call(qvtp_destroy, r);
}
inline int send(const char *peer, const void *data, int len) {
  qvtp_send_rec_t r{peer, data, len, {}};
  return call(qvtp_send_msg, r);
}
inline int map(const char *peer, int listen_port, const char *dst, int dst_port, int *bound = nullptr) {
  qvc_mapping_t m{peer, listen_port, dst_port, dst};
  qvtp_mapping_rec_t r{&m, {}};
  int ret = call(qvc_start_service_mapping, r);
  if (bound) *bound = m.listen_port;
  return ret;
}

// The log of this process, from a mark on.
inline std::string &log_path() {
  static std::string p = core_test::log_path("session");
  return p;
}
inline size_t log_mark() {
  struct stat st {};
  return stat(log_path().c_str(), &st) == 0 ? (size_t)st.st_size : 0;
}
inline std::string log_since(size_t mark) {
  std::ifstream in(log_path());
  in.seekg((std::streamoff)mark);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole process logs at info level into its own file (the lines the
// tests look for are at info level or above).
class env : public ::testing::Environment {
 public:
  void SetUp() override {
    logger_init(LOGLEV_INFO, 256 * 1024 * 1024, 1, log_path().c_str());
    loglev = LOGLEV_INFO;
  }
  void TearDown() override {
    logger_uninit();
    if (!getenv("QVP2P_KEEP_LOG")) unlink(log_path().c_str());
  }
};

class fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qvp_pid_pool_reset();
    tmfake::reset();
    svmfake::reset();
    fakes::reset();
    ASSERT_EQ(0, pctx_sets_init());
    g_p2sv_handler = qvp_on_recv_msg_from_p2p;
    g_kcp_canwrite = qvp_on_kcp_canwrite;
    kcpfake::fclock::set(1000000);
    mark_ = log_mark();
  }
  void TearDown() override {
    pctx_sets_uninit();
    EXPECT_TRUE(tmfake::g.live.empty()) << "a tunnel manager was not deleted";
    EXPECT_TRUE(svmfake::g.live.empty()) << "a service manager was not deleted";
    tmfake::reset();
    svmfake::reset();
  }
  std::string log() const { return log_since(mark_); }
  coctx_t *ctx(const char *peer) { return pctx_sets_get(peer); }
  // The pool's count of the id, or -1.
  static int pool_count(const char *id) {
    for (const qvp_pid_t &e : g_pids)
      if (e.pid[0] && strcmp(e.pid, id) == 0 && e.ref_count > 0) return e.ref_count;
    return 0;
  }
  size_t mark_ = 0;
};

}  // namespace stest

namespace stest {
inline ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new env);
}  // namespace stest

#include "ikcp_fmt.h"

namespace stest {

// Two sessions of one process over the real transport: the caller's context
// (remote "peer-b") and the callee's (remote "peer-a"), GCM by default, their
// blocks joined over a fake LAN link. pump() drives both on the fake clock.
struct pair {
  hooks caller_h, callee_h;
  tmfake::mgr *caller = nullptr, *callee = nullptr;

  // Sets up and waits until both transports agree on the tunnel.
  void up(aes a = {}, uint64_t seed = 7) {
    tmfake::g.kcp_mode = true;
    ASSERT_EQ(0, connect("peer-b", &caller_h, a));
    ASSERT_EQ(0, accept("peer-a", &callee_h));
    caller = tmfake::of("peer-b");
    callee = tmfake::of("peer-a");
    ASSERT_TRUE(caller && callee);
    tmfake::link(caller, callee, seed);
    for (int i = 0; i < 2000 && !(agreed("peer-b") && agreed("peer-a")); ++i) tmfake::pump(1);
    ASSERT_TRUE(agreed("peer-b") && agreed("peer-a"));
  }
  static bool agreed(const char *peer) {
    coctx_t *c = pctx_sets_get(peer);
    return c && c->kcp && c->kcp->kbuf->tmstat == TMSTAT_OK;
  }
  // Pumps until pred holds or ms of fake time passed.
  static bool run_until(const std::function<bool()> &pred, uint64_t ms) {
    for (uint64_t t = 0; t < ms; ++t) {
      if (pred()) return true;
      tmfake::pump(1);
    }
    return pred();
  }
};

}  // namespace stest
