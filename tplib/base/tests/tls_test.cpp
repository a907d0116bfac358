// TLS clients against the in-process test server, reached by the name
// "tls.test" (cached to 127.0.0.1) and verified with the test CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/tls_server.h"
#include "tp_adns.h"
#include "tp_tcp.h"
#include "tp_tls.h"
#include "tpconn.h"
#include "testbed_support.h"

namespace {

using tolvan::testbed::slurp;

// Runs client handles against a loopback server and compares what they saw. The environment starts
// the library and puts the server's name in the address cache once, before the first test opens a
// client. From then on control lies in tp_update(0): pump_until repeats it until a condition
// holds, while the callbacks add events and received bytes to the client object that was passed as
// user data. A refused handshake must leave a single error event, and an accepted one is followed
// by a comparison of echoed bytes.
class lib_env : public ::testing::Environment {
 public:
  void SetUp() override {
    tp_init_params_t p{};
    p.local_name = "tls_test";
    ASSERT_EQ(tp_init(&p), 0);
    // inet_addr returns the address in network byte order, and the cache gets it in that form.
    uint32_t lo = inet_addr("127.0.0.1");
    ASSERT_EQ(adc_push_cache("tls.test", &lo, 1, 86400), 0);
  }
};
// Registration happens while globals are initialised, so it comes before the test run. GoogleTest
// then owns the object and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new lib_env);

// Checks the condition before each pass, so one that already holds costs no pass, and again at the
// end to catch what the last pass changed. The limit counts passes, not time. The condition is
// evaluated more than once and must not change anything.
template <typename P>
bool pump_until(P pred, int passes = 300) {
  for (int i = 0; i < passes && !pred(); ++i) tp_update(0);
  return pred();
}

// The open handle keeps this object's address as user data, so a client must stay where it is
// until its handle is destroyed.
struct client {
  std::vector<int> events;
  std::vector<uint8_t> got;
  tphnd_t *hnd = nullptr;

  static void conn_cb(tphnd_t *, int ev, int, void *ud) { static_cast<client *>(ud)->events.push_back(ev); }
  // Ignores the data arguments and takes the bytes from the handle's input buffer instead.
  static void recv_cb(tphnd_t *h, const void *, int, void *ud) {
    auto *c = static_cast<client *>(ud);
    uint8_t *p = nullptr;
    // A length of 0 asks for everything that is buffered.
    int32_t len = 0;
    if (tphnd_buff_peek_length(h, &p, &len) != 0) return;
    c->got.insert(c->got.end(), p, p + len);
    // Dropped after the copy, because p points into the buffer that this gives back.
    tphnd_buff_drop_length(h, len);
  }

  int open(const char *host, uint16_t port, const std::string *ca, uint8_t verify = 1) {
    tp_tcp_params_t t{};
    t.name = "tls";
    t.remote_host = host;
    t.remote_port = port;
    t.conn_cb = conn_cb;
    t.recv_cb = recv_cb;
    t.user_data = this;
    t.use_tls = 1;
    t.verify = verify;
    t.ca = ca ? ca->c_str() : nullptr;
    int ret = tp_tcp_create(&t);
    // The parameters started zeroed, so a create that sets no handle leaves null here and the
    // destructor does nothing.
    hnd = t.hnd;
    return ret;
  }
  bool settled() const { return !events.empty(); }
  ~client() {
    if (hnd) tphnd_destroy(hnd);
  }
};

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, with 255 at i = 36 and 6 at i = 37. The
// sequence repeats after 256 bytes, so data shifted by less than that does not match.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(i * 7 + 3);
  return v;
}

struct tls_case {
  const char *what;
  const char *cert;  // server certificate and key, fixture names
  const char *key;
  std::string ca;    // "" selects the platform roots
  uint8_t verify;
  bool tls10_only;
  const char *host;
  bool want_connected;
};

TEST(TlsTest, HandshakeOutcomes) {
  const std::string ca_file = tls_test::fixture("ca.pem");
  const std::string ca_pem = slurp(ca_file);
  // An empty read would turn the PEM text row into a platform roots row, since an empty string
  // selects those.
  ASSERT_NE(ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  const tls_case cases[] = {
      {"CA as a file path", "tls_test.pem", "tls_test_key.pem", ca_file, 1, false, "tls.test", true},
      {"CA as PEM text", "tls_test.pem", "tls_test_key.pem", ca_pem, 1, false, "tls.test", true},
      {"platform roots reject the test CA", "tls_test.pem", "tls_test_key.pem", "", 1, false, "tls.test", false},
      {"certificate of another name", "other_test.pem", "other_test_key.pem", ca_file, 1, false, "tls.test", false},
      {"self-signed certificate", "self_signed.pem", "self_signed_key.pem", ca_file, 1, false, "tls.test", false},
      {"unreadable path, invalid PEM", "tls_test.pem", "tls_test_key.pem", "/nonexistent/ca.pem", 1, false,
       "tls.test", false},
      {"verify 0 still verifies", "self_signed.pem", "self_signed_key.pem", ca_file, 0, false, "tls.test", false},
      {"TLS 1.0-only server", "tls_test.pem", "tls_test_key.pem", ca_file, 1, true, "tls.test", false},
      {"IP literal fails closed", "tls_test.pem", "tls_test_key.pem", ca_file, 1, false, "127.0.0.1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tls_test::options o;
    o.cert = tls_test::fixture(c.cert);
    o.key = tls_test::fixture(c.key);
    o.tls10_only = c.tls10_only;
    // Each row has its own server, so the handshake count starts afresh. The client is declared
    // after it and is therefore destroyed first.
    tls_test::server srv(o);
    client cl;
    // Opening succeeds in the refused rows too; the refusal arrives later as an event.
    ASSERT_EQ(cl.open(c.host, srv.port(), c.ca.empty() ? nullptr : &c.ca, c.verify), 0);
    ASSERT_TRUE(pump_until([&] { return cl.settled(); }));
    if (!c.want_connected) {
      EXPECT_EQ(cl.events, std::vector<int>{TPHND_EVT_ERROR});
      EXPECT_EQ(srv.handshakes_done(), 0);
      continue;
    }
    EXPECT_EQ(cl.events, std::vector<int>{TPHND_EVT_CONNECTED});
    // A TLS record carries at most 16384 bytes of plaintext, so 20000 bytes need at least two
    // records each way.
    std::vector<uint8_t> data = pattern(20000);
    EXPECT_EQ(tphnd_send_msg(cl.hnd, data.data(), (int)data.size()), (int)data.size());
    ASSERT_TRUE(pump_until([&] { return cl.got.size() >= data.size(); }));
    EXPECT_TRUE(cl.got == data);
  }
}

TEST(TlsTest, RecordLargerThanTheInputBufferArrivesWhole) {
  tls_test::options o = tls_test::tls_test_options();
  o.mode = tls_test::behaviour::one_record_then_silence;
  tls_test::server srv(o);
  const std::string ca = tls_test::fixture("ca.pem");
  client cl;
  ASSERT_EQ(cl.open("tls.test", srv.port(), &ca), 0);
  // 12 KiB in one record; the 8 KiB buffer takes part of it and mbed TLS
  // keeps the rest while the socket stays quiet.
  ASSERT_TRUE(pump_until([&] { return cl.got.size() >= (size_t)tls_test::k_record_bytes; }));
  EXPECT_EQ(cl.got, pattern(tls_test::k_record_bytes));
  EXPECT_EQ(cl.events, std::vector<int>{TPHND_EVT_CONNECTED});
}

TEST(TlsTest, DataAppendedBeforeTheHandshakeLeavesAfterIt) {
  tls_test::server srv(tls_test::tls_test_options());
  const std::string ca = tls_test::fixture("ca.pem");
  client cl;
  ASSERT_EQ(cl.open("tls.test", srv.port(), &ca), 0);
  std::vector<uint8_t> data = pattern(3000);
  // No pass has run since open, so the handshake cannot be complete, yet the full length is
  // accepted.
  ASSERT_EQ(tphnd_send_msg(cl.hnd, data.data(), (int)data.size()), 3000);
  ASSERT_TRUE(pump_until([&] { return cl.got.size() >= data.size(); }));
  EXPECT_EQ(cl.got, data);
  EXPECT_EQ(cl.events, std::vector<int>{TPHND_EVT_CONNECTED});
}

TEST(TlsTest, PlatformBundleIsParsedOncePerProcess) {
  tp_tls_set_bundle_path(nullptr);  // forget earlier parses
  // The counter runs on through the process, so the difference is what counts: two clients, one
  // parse.
  int before = tp_tls_bundle_parse_count();
  tls_test::server srv(tls_test::tls_test_options());
  client a, b;
  ASSERT_EQ(a.open("tls.test", srv.port(), nullptr), 0);
  ASSERT_EQ(b.open("tls.test", srv.port(), nullptr), 0);
  ASSERT_TRUE(pump_until([&] { return a.settled() && b.settled(); }));
  EXPECT_EQ(a.events, std::vector<int>{TPHND_EVT_ERROR});
  EXPECT_EQ(b.events, std::vector<int>{TPHND_EVT_ERROR});
  EXPECT_EQ(tp_tls_bundle_parse_count() - before, 1);
}

TEST(TlsTest, UnreadableBundleFallsBackToTheCertificateFolder) {
  tp_tls_set_bundle_path("/nonexistent/bundle.crt");
  tls_test::server srv(tls_test::tls_test_options());
  client cl;
  ASSERT_EQ(cl.open("tls.test", srv.port(), nullptr), 0);
  ASSERT_TRUE(pump_until([&] { return cl.settled(); }));
  EXPECT_EQ(cl.events, std::vector<int>{TPHND_EVT_ERROR});  // still not trusted, still verified
  // The path is a process-wide setting and would otherwise carry over into later tests.
  tp_tls_set_bundle_path(nullptr);
}

TEST(TlsTest, RefreshRunsANewHandshake) {
  tls_test::server srv(tls_test::tls_test_options());
  const std::string ca = tls_test::fixture("ca.pem");
  client cl;
  ASSERT_EQ(cl.open("tls.test", srv.port(), &ca), 0);
  ASSERT_TRUE(pump_until([&] { return cl.settled(); }));
  ASSERT_EQ(tphnd_refresh(cl.hnd, 5), 0);
  // Events accumulate, so the second handshake shows as a second entry.
  ASSERT_TRUE(pump_until([&] { return cl.events.size() == 2; }));
  EXPECT_EQ(cl.events, (std::vector<int>{TPHND_EVT_CONNECTED, TPHND_EVT_CONNECTED}));
  // The client can see the server's last flight before the server thread
  // has counted its own handshake as done.
  ASSERT_TRUE(pump_until([&] { return srv.handshakes_done() == 2; }));
  std::vector<uint8_t> data = pattern(1000);
  EXPECT_EQ(tphnd_send_msg(cl.hnd, data.data(), (int)data.size()), 1000);
  ASSERT_TRUE(pump_until([&] { return cl.got.size() >= data.size(); }));
  EXPECT_EQ(cl.got, data);
}

}  // namespace
