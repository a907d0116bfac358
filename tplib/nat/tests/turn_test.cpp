// TURN handle against the relay emulator (testbed/turnrelay) on 127.0.0.1,
// in the test's own network namespace: creation checks, the ConnectionBind
// request as the relay logged it, binding and a 1 MiB stream each way (plain
// and TLS), the relay's misbehaviours, results before the bind, destruction
// from inside the handle's callbacks, and the relay's certificate checked
// against the configured CA (the test PKI of testbed/qvtestsrv/pki.sh).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nat_test_env.h"
#include "tp_nat_ops.h"
#include "tp_settings.h"
#include "testbed_support.h"
#include "tp_turn.h"

namespace {

// Runs TURN handles in this process against a relay emulator started as a child process, and
// checks both ends of the conversation. A test starts a relay, fills in parameters that point at a
// peer, creates the handle, then advances the library through tp_update until a condition holds.
// Callback events end up in the peer's counters and byte buffer; the relay's view is read back
// from its JSON log, and error texts from the library's log. The CA setting, the library log and
// the descriptor table are shared by the whole process, so tests restore the first and compare the
// last before and after.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("turn_test"));

using clk = std::chrono::steady_clock;

// The condition is tested before the deadline, so one that already holds returns true without an
// update, and one met by the last update still counts even if the time has just run out.
bool pump_until(const std::function<bool()> &pred, int ms = 5000) {
  auto end = clk::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (clk::now() > end) return false;
    tp_update(0);
  }
  return true;
}

// Unlike pump_until this has no early exit. It serves checks that something does not happen, where
// the library needs time to do it wrongly.
void pump_for(int ms) {
  auto end = clk::now() + std::chrono::milliseconds(ms);
  while (clk::now() < end) tp_update(0);
}

std::string pki(const char *file) { return std::string(TOLVAN_QVTESTSRV_PKI) + "/" + file; }

// The CA the TLS handles verify the relay with; null: none configured.
void set_ca(const char *file) {
  // The old value is popped and freed first, so a null file really leaves no CA behind from an
  // earlier case.
  free(tp_settings_pop("_qvs_key_certpath_SIP"));
  if (file) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(tp_settings_set("_qvs_key_certpath_SIP", pki(file).c_str()), 0);
  }
}

// The relay emulator, started with the given extra arguments; cert (a file of
// the test PKI) adds a TLS listener with that certificate.
class relay {
 public:
  // Port 0 lets the system choose free ports, so the real ones are known only from the ready line.
  // The checks are EXPECT because gtest's ASSERT macros cannot be used in a constructor.
  explicit relay(std::vector<std::string> args, const char *cert = nullptr) {
    static int seq = 0;
    // The pid separates concurrent test processes, and the counter separates relays within one
    // process.
    log_ = "/tmp/turn_relay_" + std::to_string(getpid()) + "_" + std::to_string(++seq) + ".log";
    // A leftover log under the same name would add its old events to what lines() returns.
    unlink(log_.c_str());
    std::vector<std::string> all = {TOLVAN_TURN_RELAY, "--listen", "127.0.0.1:0", "--log", log_};
    if (cert) {
      std::string key = pki(cert);
      // Swaps the last four characters, so "relay.pem" gives "relay.key"; cert must therefore end
      // in a four-character extension.
      key.replace(key.size() - 4, 4, ".key");
      all.insert(all.end(), {"--tls-listen", "127.0.0.1:0", "--tls-cert", pki(cert), "--tls-key", key});
    }
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_TRUE(proc_.start({.argv = all, .out_path = log_ + ".out"})) << proc_.error();
    // "turn_relay ready 127.0.0.1:P[ tls 127.0.0.1:T]"
    const std::string line = proc_.wait_line("turn_relay ready", 60000);
    if (line.rfind("turn_relay ready", 0) == 0) {
      const char *colon = strchr(line.c_str() + 16, ':');
      if (colon) port_ = atoi(colon + 1);
      const char *tls = strstr(line.c_str(), " tls ");
      if (tls && (colon = strchr(tls, ':'))) tls_port_ = atoi(colon + 1);
    }
    EXPECT_GT(port_, 0) << "relay did not start: " << proc_.log();
    if (cert) {
      EXPECT_GT(tls_port_, 0) << "relay without its TLS listener";
    }
  }
  ~relay() {
    // The process is stopped before its files are removed, so it is no longer writing to them.
    proc_.stop();
    unlink(log_.c_str());
    unlink((log_ + ".out").c_str());
  }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  // The port of the TLS listener with tls, else the plain one.
  int port(bool tls) const { return tls ? tls_port_ : port_; }
  // Reads the whole log again on each call, so a test can poll it inside pump_until and see the
  // count grow. Events come back in the order they were logged.
  std::vector<std::string> lines(const char *event) const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    std::string l;
    std::string key = std::string("\"event\":\"") + event + "\"";
    while (std::getline(in, l))
      if (l.find(key) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  tolvan::testbed::ServerProcess proc_;
  int port_ = 0, tls_port_ = 0;
  std::string log_;
};

// One TURN handle and what its callback saw.
struct peer {
  // Null means there is no handle to destroy: either none was created or the callback has already
  // destroyed it.
  tphnd_t *h = nullptr;
  int connected = 0, errors = 0, readable = 0, last_state = -1;
  std::vector<uint8_t> got;
  int destroy_on = -1;  // event on which the callback destroys the handle
  // Reading comes before the optional destroy, because hh must not be used once tphnd_destroy has
  // been called on it.
  void on_event(tphnd_t *hh, int ev, int st) {
    last_state = st;
    if (ev == TPHND_EVT_CONNECTED) ++connected;
    if (ev == TPHND_EVT_ERROR) ++errors;
    if (ev == TPHND_EVT_READABLE) {
      ++readable;
      uint8_t buf[16384];
      // Reads until nothing more is returned, so data larger than the buffer is collected within
      // one READABLE event.
      int n;
      while ((n = tphnd_recv_msg(hh, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    }
    if (ev == destroy_on) {
      tphnd_destroy(hh);
      // Keeps the destructor from destroying the handle a second time, and is the signal the
      // destroy tests wait for.
      h = nullptr;
    }
  }
  // Tests declare the relay before its peers, so handles are destroyed while their relay is still
  // running.
  ~peer() {
    if (h) tphnd_destroy(h);
  }
};

// The user pointer is the peer's own address, so a peer must not be moved or copied while its
// handle lives.
void peer_cb(tphnd_t *h, int ev, int st, void *u) { static_cast<peer *>(u)->on_event(h, ev, st); }
// Does nothing, since data is pulled in on_event, but it has to exist: creation fails when recv_cb
// is null.
void recv_cb(tphnd_t *, const void *, int, void *) {}

tp_turn_params_t params(peer &p, int port, bool caller, uint64_t session,
                        const char *user = "peer-a", const char *pass = "s3cr3t-pw") {
  tp_turn_params_t tp{};
  tp.name = caller ? "caller" : "callee";
  tp.caller = caller ? 1 : 0;
  tp.turn_host = "127.0.0.1";
  tp.port = port;
  tp.turn_username = user;
  tp.turn_password = pass;
  tp.sessionid = session;
  tp.idle_ms = 10000;
  tp.tls = 0;
  tp.conn_cb = peer_cb;
  tp.recv_cb = recv_cb;
  tp.user_data = &p;
  return tp;
}

// Takes the port and the tls flag from the same argument, so a TLS handle cannot be pointed at the
// plain listener or the reverse.
tp_turn_params_t params_tls(peer &p, const relay &r, bool tls, bool caller, uint64_t session) {
  tp_turn_params_t tp = params(p, r.port(tls), caller, session);
  tp.tls = tls ? 1 : 0;
  return tp;
}

// tp is a private copy that receives the new handle. p.h is set only after creation returns, and
// stays null if creation fails.
void start(peer &p, tp_turn_params_t tp) {
  ASSERT_EQ(tp_turn_create(&tp), 0);
  p.h = tp.hnd;
}

// Counts open descriptors below 1024, including those the process already had, so only the
// difference between two calls means something.
int open_fds() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// The attributes of a logged request: {"type":T,"len":L,"value":"V"} in order.
struct logged_attr {
  int type;
  std::string value;
};

// Walks the line from one "type" key to the next, continuing after each value's closing quote.
// {"type":96,"len":2,"value":"00a0"} yields 96 (0x0060) and "00a0". Types must be logged in
// decimal for atoi, and a line without "attrs" gives an empty list.
std::vector<logged_attr> attrs_of(const std::string &line) {
  std::vector<logged_attr> out;
  const std::string key = "{\"type\":";
  size_t at = line.find("\"attrs\":[");
  while (at != std::string::npos && (at = line.find(key, at)) != std::string::npos) {
    at += key.size();
    int type = atoi(line.c_str() + at);
    size_t v = line.find("\"value\":\"", at);
    if (v == std::string::npos) break;
    v += 9;
    size_t e = line.find('"', v);
    out.push_back({type, line.substr(v, e - v)});
    at = e;
  }
  return out;
}

// Keeps order and duplicates, so comparing the result with a list also checks the order on the
// wire.
std::vector<int> attr_types(const std::string &line) {
  std::vector<int> t;
  for (auto &a : attrs_of(line)) t.push_back(a.type);
  return t;
}

// The marker text tells a missing attribute from one that is present with an empty value.
std::string attr_value(const std::string &line, int type) {
  for (auto &a : attrs_of(line))
    if (a.type == type) return a.value;
  return "<absent>";
}

// A STUN transaction id is 12 bytes, hence 24 hex digits.
std::string tid_of(const std::string &line) {
  size_t at = line.find("\"tid\":\"");
  return at == std::string::npos ? "" : line.substr(at + 7, 24);
}

TEST(TurnCreate, MissingParametersFailAndLeaveNothing) {
  peer p;
  struct row {
    const char *what;
    std::function<void(tp_turn_params_t &)> spoil;
    const char *line;
  } rows[] = {
      {"no host", [](tp_turn_params_t &t) { t.turn_host = nullptr; }, "params->turn_host is null"},
      {"no conn_cb", [](tp_turn_params_t &t) { t.conn_cb = nullptr; }, "params->conn_cb is null"},
      {"no recv_cb", [](tp_turn_params_t &t) { t.recv_cb = nullptr; }, "params->recv_cb is null"},
  };
  // Taken before any attempt, so one comparison at the end covers all the failed creations
  // together.
  int fds = open_fds();
  EXPECT_EQ(tp_turn_create(nullptr), TP_ERR_PARAM);
  EXPECT_NE(nat_test::log_text().find("params is null"), std::string::npos);
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Each row begins with complete parameters and spoils a single field, so the failure can only
    // come from that field.
    tp_turn_params_t tp = params(p, 1, true, 1);
    r.spoil(tp);
    EXPECT_EQ(tp_turn_create(&tp), TP_ERR_PARAM);
    EXPECT_EQ(tp.hnd, nullptr);
    EXPECT_NE(nat_test::log_text().find(r.line), std::string::npos);
  }
  EXPECT_EQ(open_fds(), fds);
}

TEST(TurnWire, RequestCarriesSessionModeIdsAndCredentials) {
  // The relay logs requests but never answers, which keeps both handles unbound for the I/O checks
  // further down.
  relay r({"--script", "silent"});
  peer a, b;
  start(a, params(a, r.port(), true, 0x0102030405060708ull));
  start(b, params(b, r.port(), false, 0, "", ""));
  ASSERT_TRUE(pump_until([&] { return r.lines("request").size() == 2; }));
  auto reqs = r.lines("request");
  // The two requests may arrive in either order, so the caller's is recognised by its session id,
  // which is logged as hex with the high byte first.
  const std::string &ra = reqs[0].find("0102030405060708") != std::string::npos ? reqs[0] : reqs[1];
  const std::string &rb = &ra == &reqs[0] ? reqs[1] : reqs[0];

  // The type is logged in decimal: 11 is 0x000b, the ConnectionBind request.
  EXPECT_NE(ra.find("\"type\":11,"), std::string::npos);
  EXPECT_NE(ra.find("\"fingerprint\":\"ok\""), std::string::npos);
  EXPECT_EQ(attr_types(ra), (std::vector<int>{0x0050, 0x0060, 0x8100, 0x8101, 0x8022, 0x0006, 0x0007,
                                              0x8028}));
  EXPECT_EQ(attr_value(ra, 0x0050), "0102030405060708");
  EXPECT_EQ(attr_value(ra, 0x0060), "00a0");
  EXPECT_EQ(attr_value(ra, 0x8100), "38373639");  // "8769"
  EXPECT_EQ(attr_value(ra, 0x8101), "22b8");
  EXPECT_EQ(attr_value(ra, 0x8022), "6e707475");  // "nptu"
  // Values are logged as hex bytes; these spell "peer-a", the default user in params().
  EXPECT_EQ(attr_value(ra, 0x0006), "706565722d61");

  // Session id 0 and empty credentials: no 0x0050, USERNAME or PASSWORD.
  EXPECT_EQ(attr_types(rb), (std::vector<int>{0x0060, 0x8100, 0x8101, 0x8022, 0x8028}));
  EXPECT_EQ(attr_value(rb, 0x0060), "00a1");
  EXPECT_NE(rb.find("\"fingerprint\":\"ok\""), std::string::npos);

  // Transaction ids are random.
  EXPECT_EQ(tid_of(ra).size(), 24u);
  EXPECT_NE(tid_of(ra), tid_of(rb));

  // Before the bind: -2020 for I/O, 2011 for refresh.
  uint8_t buf[8] = {0};
  struct iovec iov = {buf, sizeof buf};
  EXPECT_EQ(tphnd_send_msg(a.h, buf, sizeof buf), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_recv_msg(a.h, buf, sizeof buf), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_send_msgv(a.h, &iov, 1, 0), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_recv_msgv(a.h, &iov, 1), -TP_ERR_SEND);
  EXPECT_EQ(tphnd_refresh(a.h, 10), TP_ERR_NOFUNC);

  // The password never reaches the log; the clear-text warning came once.
  std::string log = nat_test::log_text();
  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos);
  size_t first = log.find("the relay password travels in clear");
  ASSERT_NE(first, std::string::npos);
  // Another handle with a password gives the library a fresh occasion to warn, and the search from
  // just past the first warning would find a repeat.
  peer c;
  start(c, params(c, r.port(), true, 9));
  pump_for(50);
  log = nat_test::log_text();
  EXPECT_EQ(log.find("the relay password travels in clear", first + 1), std::string::npos);
}

class TurnBindTls : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { set_ca(GetParam() ? "ca.pem" : nullptr); }
  // The setting outlives the test, so it is cleared to keep later tests from inheriting this CA.
  void TearDown() override { set_ca(nullptr); }
};

TEST_P(TurnBindTls, OneMebibyteEachWayByteExact) {
  const bool tls = GetParam();
  // The relay gets a certificate in both modes and so has both listeners; the parameter only
  // decides which one the handles use.
  relay r({}, "relay.pem");
  peer a, b;
  start(a, params_tls(a, r, tls, true, 77));
  start(b, params_tls(b, r, tls, false, 77));
  ASSERT_TRUE(pump_until([&] { return a.connected && b.connected; }));
  EXPECT_EQ(tphnd_state(a.h), TPHND_STATE_CONNECTED);
  // The relay's log is written by another process and may lag behind the handles, so the pair
  // event is waited for.
  ASSERT_TRUE(pump_until([&] { return r.lines("pair").size() == 1; }));
  for (auto &l : r.lines("request")) EXPECT_NE(l.find(tls ? "\"tls\":1" : "\"tls\":0"), std::string::npos) << l;

  const size_t total = 1u << 20;
  std::vector<uint8_t> da(total), db(total);
  for (size_t i = 0; i < total; ++i) {
    // The two directions carry different data, starting 1, 8, 15 and 5, 18, 31, so bytes delivered
    // to the wrong side would show.
    da[i] = static_cast<uint8_t>(i * 7 + 1);
    db[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  size_t sa = 0, sb = 0;
  auto end = clk::now() + std::chrono::seconds(20);
  // Loops on bytes received, not sent. A send may take only part of the data or none, so the
  // offsets advance by what was accepted and the rest is offered again after the next update.
  while ((a.got.size() < total || b.got.size() < total) && clk::now() < end) {
    if (sa < total) {
      int n = tphnd_send_msg(a.h, da.data() + sa, static_cast<int>(std::min<size_t>(65536, total - sa)));
      if (n > 0) sa += static_cast<size_t>(n);
    }
    if (sb < total) {
      // This side sends through the vector call, so the test covers both send functions.
      struct iovec iov = {db.data() + sb, std::min<size_t>(65536, total - sb)};
      int n = tphnd_send_msgv(b.h, &iov, 1, 0);
      if (n > 0) sb += static_cast<size_t>(n);
    }
    tp_update(0);
  }
  EXPECT_EQ(a.errors + b.errors, 0);
  ASSERT_EQ(b.got.size(), total);
  ASSERT_EQ(a.got.size(), total);
  EXPECT_TRUE(b.got == da);
  EXPECT_TRUE(a.got == db);
}

// The bytes after the answer, in the same write (one TLS record under TLS).
TEST_P(TurnBindTls, TrailingBytesReachTheUserOnNextReadable) {
  relay r({"--script", "trailing=100"}, "relay.pem");
  peer p;
  start(p, params_tls(p, r, GetParam(), false, 6));
  ASSERT_TRUE(pump_until([&] { return p.connected == 1; }));
  ASSERT_TRUE(pump_until([&] { return p.got.size() >= 100; }));
  // The wait accepts 100 or more, and this check then rejects any surplus.
  ASSERT_EQ(p.got.size(), 100u);
  // The filler runs through the alphabet and starts over: byte 25 is 'z', byte 26 is 'a' again,
  // byte 99 is 'v'.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p.got[static_cast<size_t>(i)], 'a' + i % 26);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TurnBindTls, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "tls" : "plain"; });

// The relay's certificate against the configured CA: only the test CA with
// the relay's own certificate binds; every other case fails before any
// request reaches the relay.
TEST(TurnTls, RelayCertificateIsVerified) {
  struct row {
    const char *what;
    const char *cert;  // served by the relay
    const char *ca;    // _qvs_key_certpath_SIP, null: none (Debian's bundle)
    bool binds;
  } rows[] = {
      {"test CA", "relay.pem", "ca.pem", true},
      {"wrong name", "other.pem", "ca.pem", false},
      {"unrelated CA", "relay.pem", "other_ca.pem", false},
      {"no CA setting", "relay.pem", nullptr, false},
  };
  for (auto &rw : rows) {
    SCOPED_TRACE(rw.what);
    set_ca(rw.ca);
    relay r({}, rw.cert);
    peer a, b;
    start(a, params_tls(a, r, true, true, 31));
    start(b, params_tls(b, r, true, false, 31));
    // Each handle must reach its own outcome; waiting for just one could judge the other too
    // early.
    ASSERT_TRUE(pump_until([&] { return (a.connected || a.errors) && (b.connected || b.errors); }));
    if (rw.binds) {
      EXPECT_EQ(a.connected + b.connected, 2);
      EXPECT_EQ(r.lines("request").size(), 2u);
    } else {
      EXPECT_EQ(a.connected + b.connected, 0);
      EXPECT_EQ(a.errors + b.errors, 2);
      EXPECT_EQ(a.last_state, TPHND_STATE_FAILED);
      // Gives a late request time to reach the log before its absence is checked.
      pump_for(50);
      EXPECT_TRUE(r.lines("request").empty());
    }
  }
  set_ca(nullptr);
}

// What the relay does to the answer, and how the handle ends.
TEST(TurnBind, RelayMisbehaviours) {
  struct row {
    std::vector<std::string> script;
    bool binds;
    int idle_ms;
    const char *line;
  } rows[] = {
      {{"bytewise=10"}, true, 10000, nullptr},
      {{"oversize"}, false, 10000, nullptr},
      {{"error=486"}, false, 10000, "recv connection_bind fail, errcode=486"},
      {{"other-method"}, true, 10000, nullptr},
      {{"request-first"}, true, 10000, "recv unexpected connection_bind, class=0000"},
      {{"wrong-tid"}, true, 10000, "recv unexpected connection_bind, class=0100"},
      {{"close"}, false, 10000, nullptr},
      {{"silent"}, false, 500, "timeout or error"},
      {{"wait-pair"}, false, 10000, nullptr},  // no partner: never answered
  };
  for (auto &rw : rows) {
    SCOPED_TRACE(rw.script[0]);
    std::vector<std::string> args;
    // Every script entry becomes its own --script option.
    for (auto &s : rw.script) args.insert(args.end(), {"--script", s});
    relay r(args);
    peer p;
    tp_turn_params_t tp = params(p, r.port(), true, 5);
    tp.idle_ms = rw.idle_ms;
    // Started before creation, so the measured time covers at least the whole idle period.
    auto t0 = clk::now();
    start(p, tp);
    // For wait-pair the expected result is no event at all, so 700 ms is enough, well below the
    // handle's 10000 ms idle limit. The handle is then destroyed while still waiting.
    bool done = pump_until([&] { return p.connected || p.errors; }, rw.script[0] == "wait-pair" ? 700 : 5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
    if (rw.script[0] == "wait-pair") {
      EXPECT_FALSE(done);
      continue;
    }
    ASSERT_TRUE(done);
    if (rw.binds) {
      // Rows that bind after a stray message show that the handle logs it, ignores it and still
      // accepts the proper answer, reporting one connect and no error.
      EXPECT_EQ(p.connected, 1);
      EXPECT_EQ(p.errors, 0);
    } else {
      EXPECT_EQ(p.connected, 0);
      EXPECT_EQ(p.errors, 1);
      EXPECT_EQ(p.last_state, TPHND_STATE_FAILED);
    }
    // The silent relay must not make the handle give up before its idle time has passed.
    if (rw.idle_ms == 500) {
      EXPECT_GE(ms, 500);
    }
    if (rw.line) {
      EXPECT_NE(nat_test::log_text().find(rw.line), std::string::npos);
    }
  }
}

TEST(TurnBind, WrongCredentialsAreRefused) {
  relay r({"--user", "peer-a", "--pass", "other"});
  peer p;
  start(p, params(p, r.port(), true, 8));
  ASSERT_TRUE(pump_until([&] { return p.errors == 1; }));
  EXPECT_NE(nat_test::log_text().find("errcode=401"), std::string::npos);
  auto req = r.lines("request");
  // A single logged request shows that the handle had not retried by the time it reported the
  // refusal.
  ASSERT_EQ(req.size(), 1u);
  // The relay logs a verdict in place of the password it received.
  EXPECT_EQ(attr_value(req[0], 0x0007), "differs");
}

TEST(TurnDestroy, InsideCallbackOnEachEventLeavesNoDescriptor) {
  struct row {
    const char *what;
    std::vector<std::string> args;
    int event;
  } rows[] = {
      {"connected", {}, TPHND_EVT_CONNECTED},
      {"readable", {"--script", "trailing=10"}, TPHND_EVT_READABLE},
      {"error", {"--script", "error=403"}, TPHND_EVT_ERROR},
  };
  for (auto &rw : rows) {
    SCOPED_TRACE(rw.what);
    relay r(rw.args);
    // Counted after the relay has started, so descriptors held for the child process are part of
    // the baseline.
    int fds = open_fds();
    peer p;
    p.destroy_on = rw.event;
    start(p, params(p, r.port(), true, 3));
    // h is also null before start() runs, so this wait means something only after the handle has
    // been created.
    ASSERT_TRUE(pump_until([&] { return p.h == nullptr; }));
    pump_for(20);
    EXPECT_EQ(open_fds(), fds);
  }
}

TEST(TurnDestroy, UnreachableRelayFails) {
  relay r({});
  int port = r.port();
  peer p;
  {
    relay gone({});
    // The port is copied before the block ends and stops that relay, leaving a port that was valid
    // a moment ago but has no listener.
    port = gone.port();
  }
  start(p, params(p, port, true, 1));
  ASSERT_TRUE(pump_until([&] { return p.errors == 1; }));
  EXPECT_EQ(p.connected, 0);
}

}  // namespace
