// The whole runtime base at once: a worker started like the daemon's, four
// threads posting calls that open verified TLS clients by name, move 64 KiB
// each way, refresh and destroy them, while the wake-up pipe is renewed every
// 100 ms and every line is logged at trace level into rotating files. Then a
// stop arrives while the other threads are still posting.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat.h"
#include "support/fake_dns.h"
#include "support/tls_server.h"
#include "thread_msg.h"
#include "tp_adns.h"
#include "tp_pipe.h"
#include "tp_settings.h"
#include "tp_tcp.h"
#include "tp_zio.h"
#include "tpconn.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t k_exchange = 64 * 1024;

int run_seconds() {
  const char *s = getenv("TOLVAN_SOAK_SECONDS");  // shorter local runs
  return s && atoi(s) > 0 ? atoi(s) : 60;
}

std::vector<uint8_t> pattern(size_t n, int salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(i * 31 + salt + (i >> 8));
  return v;
}

// ---- worker side: touched only on the worker ---------------------------------

struct session {
  tphnd_t *hnd = nullptr;
  int connected = 0;  // CONNECTED events
  bool failed = false;
  std::vector<uint8_t> got;
  std::vector<uint8_t> sent;
};

std::set<session *> g_sessions;
tphnd_t *g_renew_timer = nullptr;
bool g_stop = false;
uint16_t g_tls_port = 0;
std::string g_ca_file;

// Results the worker leaves for the test, read after it finished.
std::atomic<bool> g_worker_done{false};
std::string g_stun_ip;
int g_slots_left = -1;

void conn_cb(tphnd_t *, int ev, int, void *ud) {
  auto *s = static_cast<session *>(ud);
  if (ev == TPHND_EVT_CONNECTED)
    ++s->connected;
  else
    s->failed = true;
}

void recv_cb(tphnd_t *h, const void *, int, void *ud) {
  auto *s = static_cast<session *>(ud);
  uint8_t *p = nullptr;
  int32_t len = 0;
  if (tphnd_buff_peek_length(h, &p, &len) != 0) return;
  s->got.insert(s->got.end(), p, p + len);
  tphnd_buff_drop_length(h, len);
}

void on_renew(tphnd_t *timer, void *) {
  if (g_notify_hnd) tp_pipe_renew(g_notify_hnd);
  tphnd_refresh(timer, 100);
}

enum class op { open, status, send, check, refresh, destroy, stop };

struct call {
  notice_t notice;  // first: the posted function signals it
  op what;
  session *s = nullptr;
  int salt = 0;
};

void run_call(void *arg) {
  auto *c = static_cast<call *>(arg);
  int result = 0;
  switch (c->what) {
    case op::open: {
      auto *s = new session;
      tp_tcp_params_t t{};
      t.name = "integ";
      t.remote_host = "tls.test";
      t.remote_port = g_tls_port;
      t.conn_cb = conn_cb;
      t.recv_cb = recv_cb;
      t.user_data = s;
      t.use_tls = 1;
      t.verify = 1;
      t.ca = g_ca_file.c_str();
      result = tp_tcp_create(&t);
      if (result == 0) {
        s->hnd = t.hnd;
        g_sessions.insert(s);
        c->s = s;
      } else {
        delete s;
      }
      break;
    }
    case op::status:
      result = c->s->failed ? -1 : c->s->connected;
      break;
    case op::send:
      c->s->sent = pattern(k_exchange, c->salt);
      c->s->got.clear();
      result = tphnd_send_msg(c->s->hnd, c->s->sent.data(), (int)k_exchange);
      break;
    case op::check:
      result = c->s->got.size() < k_exchange ? 0 : (c->s->got == c->s->sent ? 1 : -1);
      break;
    case op::refresh:
      result = tphnd_refresh(c->s->hnd, 10);
      break;
    case op::destroy:
      result = tphnd_destroy(c->s->hnd);
      g_sessions.erase(c->s);
      delete c->s;
      break;
    case op::stop:
      g_stop = true;
      break;
  }
  c->notice.result = result;
  notice_post_signal(&c->notice);
}

struct start_rec {
  notice_t notice;
};

void worker_main(void *arg) {
  auto *rec = static_cast<start_rec *>(arg);
  thread_detach(0);
  tp_init_params_t p{};
  p.local_name = "integration";
  p.stun_server_host = "stun.test";
  p.stun_server_port = 3478;
  int ret = tp_init(&p);
  if (ret == 0) ret = thread_msg_init();
  if (ret == 0) {
    tp_zio_params_t z{};
    z.name = "renew";
    z.timeout_ms = 100;
    z.timer_cb = on_renew;
    ret = tp_zio_create(&z);
    g_renew_timer = z.hnd;
  }
  rec->notice.result = ret;
  notice_post_signal(&rec->notice);  // rec is gone from here on
  if (ret != 0) {
    g_worker_done.store(true);
    return;
  }
  while (!g_stop) tp_update(0);
  // Posts still in the pipe run now; later ones are refused.
  thread_msg_uninit();
  for (session *s : g_sessions) {
    tphnd_destroy(s->hnd);
    delete s;
  }
  g_sessions.clear();
  tphnd_destroy(g_renew_timer);
  g_stun_ip = tp_settings_get("__stun_srv_ip__", "");
  g_slots_left = evp_slots_used(g_ctx.ev->poller);
  tp_uninit();
  g_worker_done.store(true);
}

// ---- posting side ---------------------------------------------------------------

struct poster_stats {
  int cycles = 0;
  int refused = 0;    // 2020 after the stop
  int unexpected = 0; // anything that should not happen while running
  std::string first_problem;
};

// 0 and the call's result, or the post's own failure.
int post(call &c, int *result) {
  c.notice = notice_t{};
  int ret = thread_post_msg_to_thread(0, run_call, &c, &c.notice);
  if (ret == 0) *result = c.notice.result;
  return ret;
}

// Polls a posted predicate until it is true; false on a refused post or a
// bound of polls (a stalled connection).
bool wait_for(call &c, op what, int want, poster_stats &st, bool *refused) {
  for (int i = 0; i < 20000; ++i) {
    c.what = what;
    int r = 0;
    int ret = post(c, &r);
    if (ret != 0) {
      *refused = true;
      return false;
    }
    if (r == want) return true;
    if (r < 0) {
      st.first_problem = "poll result " + std::to_string(r);
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  st.first_problem = "poll did not settle";
  return false;
}

// One client's life; false once the stop refused a post (or on a problem,
// which is counted).
bool one_cycle(int salt, poster_stats &st) {
  call c;
  int r = 0;
  bool refused = false;
  auto problem = [&](const char *what, int v) {
    if (refused) return;
    ++st.unexpected;
    if (st.first_problem.empty()) st.first_problem = std::string(what) + " " + std::to_string(v);
  };
  auto step = [&](op what) {
    c.what = what;
    int ret = post(c, &r);
    if (ret != 0) refused = true;
    return ret == 0;
  };
  c.salt = salt;
  if (!step(op::open)) {  // the stop may refuse any post, the first one too
    ++st.refused;
    return false;
  }
  if (r != 0) {
    problem("open", r);
    return true;
  }
  bool ok = wait_for(c, op::status, 1, st, &refused);
  if (ok && step(op::send) && r != (int)k_exchange) problem("send", r);
  if (ok && !refused) ok = wait_for(c, op::check, 1, st, &refused);
  if (ok && step(op::refresh) && r != 0) problem("refresh", r);
  if (ok && !refused) ok = wait_for(c, op::status, 2, st, &refused);
  if (!ok && !refused) problem("cycle", 0);
  if (!refused && step(op::destroy) && r != 0) problem("destroy", r);
  if (refused) {
    ++st.refused;
    return false;
  }
  ++st.cycles;
  return true;
}

// ^[TDIWE]:[0-9]{10}\.[0-9]{3}:[0-9]+:
bool is_log_line(const std::string &l) {
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (i >= l.size() || l[i] < '0' || l[i] > '9') return false;
    return true;
  };
  if (l.size() < 17 || std::string("TDIWE").find(l[0]) == std::string::npos || l[1] != ':') return false;
  if (!digits(2, 10) || l[12] != '.' || !digits(13, 3) || l[16] != ':') return false;
  size_t i = 17;
  while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
  return i > 17 && i < l.size() && l[i] == ':';
}

std::vector<std::string> log_files(const std::string &dir) {
  std::vector<std::string> v;
  DIR *d = opendir(dir.c_str());
  if (!d) return v;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') v.push_back(dir + "/" + e->d_name);
  closedir(d);
  return v;
}

TEST(BaseIntegrationTest, ThreadsPostTlsSessionsWhileThePipeRenewsUntilAStop) {
  char tmpl[] = "/tmp/tplib_integ_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(tp_set_logger(0, 64 * 1024, 3, (dir + "/tplib.log").c_str()), 0);

  fake_dns::server dns;
  fake_dns::answer lo;
  lo.a = {"127.0.0.1"};
  dns.set("stun.test", lo);
  dns.set("tls.test", lo);
  ASSERT_EQ(tp_adns_set_servers(dns.spec().c_str()), 0);
  tls_test::server srv(tls_test::tls_test_options());
  g_tls_port = srv.port();
  g_ca_file = tls_test::fixture("ca.pem");

  start_rec rec{};
  ASSERT_EQ(thread_post_msg_to_new_thread(worker_main, &rec, &rec.notice), 0);
  ASSERT_EQ(rec.notice.result, 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run_seconds());
  std::atomic<int> posters_finished{0};
  std::vector<poster_stats> stats(4);
  std::vector<std::thread> posters;
  for (int t = 1; t < 4; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; one_cycle(t * 1000 + i, stats[(size_t)t]); ++i) {
      }
      posters_finished.fetch_add(1);
    });
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) ASSERT_TRUE(one_cycle(i, stats[0]));

  // The stop arrives while the other three are still posting. Their sessions
  // in flight are destroyed by it, so a handshake it cuts short on the
  // server is expected; every handshake before it must have succeeded.
  const int failed_before_stop = srv.handshakes_failed();
  call stop;
  stop.what = op::stop;
  int r = -1;
  EXPECT_EQ(post(stop, &r), 0);
  const auto bound = std::chrono::steady_clock::now() + 5s;
  while (posters_finished.load() < 3 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(posters_finished.load(), 3) << "a poster did not return within 5 s of the stop";
  for (auto &t : posters) t.join();
  while (!g_worker_done.load()) std::this_thread::sleep_for(5ms);

  int cycles = 0;
  for (size_t t = 0; t < stats.size(); ++t) {
    SCOPED_TRACE("poster " + std::to_string(t));
    EXPECT_EQ(stats[t].unexpected, 0) << stats[t].first_problem;
    EXPECT_GT(stats[t].cycles, 0);
    cycles += stats[t].cycles;
    if (t > 0) {
      EXPECT_EQ(stats[t].refused, 1);
    }
  }
  EXPECT_GT(cycles, 4);
  EXPECT_EQ(g_stun_ip, "127.0.0.1");
  EXPECT_EQ(g_slots_left, 0) << "handles or events were left on the loop";
  EXPECT_EQ(failed_before_stop, 0);
  tp_adns_set_servers(nullptr);

  ASSERT_EQ(tp_reset_logger(), 0);
  std::vector<std::string> files = log_files(dir);
  EXPECT_GE(files.size(), 2u);  // rotated at least once
  EXPECT_LE(files.size(), 3u);
  for (const std::string &f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.empty()) continue;
    EXPECT_EQ(all.back(), '\n') << f;
    size_t start = 0, bad = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (!is_log_line(line) && bad++ < 3) ADD_FAILURE() << f << ": " << line;
      start = end + 1;
    }
    unlink(f.c_str());
  }
  rmdir(dir.c_str());
}

}  // namespace
