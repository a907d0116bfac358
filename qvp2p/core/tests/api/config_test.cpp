// Configuration calls and the other direct calls: what is refused, what is
// stored under which settings key, the log lines, the version text, the
// network type, the tunnel priority and the inner helpers. Each test that
// configures runs in a child: the settings store and the logger belong to the
// process.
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
#include "tp_log.h"
#include "tp_settings.h"

// Calls the exported functions directly and reads their effects back from the settings store, the
// globals they set and the text of a log file. config() supplies a valid record, and a test
// changes just the fields it is about. Where one child configures more than once, qvp_exit() comes
// between the rounds, because keys still held make the next configuration fail. Log lines that
// must be present are looked for after qvp_exit(). The ApiDirect tests need no configuration and
// run in the test process itself.
extern "C" int api_header_c_records(void);

namespace {

using core_test::config;
using core_test::count_of;
using core_test::slurp;

// The fallback is nullptr, so a missing key is told apart from one that holds an empty string.
bool stored(const char *key) { return tp_settings_get(key, nullptr) != nullptr; }

TEST(ApiHeaderC, RecordsInitialisePositionallyAsC) { EXPECT_EQ(0, api_header_c_records()); }

// One way to spoil a valid record. The edit is a plain function pointer, so the lambdas in the
// table must not capture.
struct refused_row {
  const char *what;
  void (*edit)(qvp_config_t &);
};

// Each row spoils a single field, so the refusal can be put down to that field alone.
TEST(ApiConfig, RefusesBadRecordsAndStoresNothing) {
  RUN_IN_CHILD();
  EXPECT_EQ(QVP_ERR_PARAM, qvp_configure_v2(nullptr));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_configure(nullptr));
  const refused_row rows[] = {
      {"no SIP host", [](qvp_config_t &c) { c.sip_server.server_host = nullptr; }},
      {"empty SIP host", [](qvp_config_t &c) { c.sip_server.server_host = ""; }},
      {"no STUN host", [](qvp_config_t &c) { c.stun_server.server_host = nullptr; }},
      {"SIP usetls 2", [](qvp_config_t &c) { c.sip_server.usetls = 2; }},
      {"STUN usetls -1", [](qvp_config_t &c) { c.stun_server.usetls = -1; }},
      {"AES key size 100", [](qvp_config_t &c) { c.aes_key_size = 100; }},
  };
  for (const refused_row &r : rows) {
    // A fresh record for each row keeps one edit from leaking into the next. Level 5 lies outside
    // 0 to 4, so no log is written and the null path does not matter.
    qvp_config_t c = config(nullptr, 5);
    r.edit(c);
    EXPECT_EQ(QVP_ERR_PARAM, qvp_configure_v2(&c)) << r.what;
    // STUN is stored before SIP, so a bad SIP host found only while storing would leave this key
    // behind. Its absence shows that the whole record is checked before the first write.
    EXPECT_FALSE(stored("_qvs_key_host_STUN")) << r.what;
    EXPECT_FALSE(stored("_qvs_key_host_SIP")) << r.what;
    // Ends the round, so that a key found in a later row can't come from an earlier one.
    qvp_exit();
  }
  // The same record without an edit is accepted, so the refusals above come from the edits and not
  // from the base values.
  qvp_config_t good = config(nullptr, 5);
  EXPECT_EQ(0, qvp_configure_v2(&good));
}

TEST(ApiConfig, StoresStunThenSipAndRefusesASecondConfiguration) {
  RUN_IN_CHILD();
  qvp_config_t c = config(nullptr, 5);
  // The two servers differ in host, port and TLS flag, so a value stored under the other server's
  // key would be noticed.
  c.sip_server = {"10.1.2.3", 8443, 1, "/etc/ca.pem", "/etc/sip.pub"};
  c.stun_server = {"10.1.2.4", 3479, 0, nullptr, nullptr};
  c.aes_key_size = 192;
  ASSERT_EQ(0, qvp_configure_v2(&c));
  EXPECT_STREQ("10.1.2.4", tp_settings_get("_qvs_key_host_STUN", nullptr));
  EXPECT_EQ(3479, tp_settings_get_int32("_qvs_key_port_STUN", -1));
  EXPECT_EQ(0, tp_settings_get_int32("_qvs_key_usetls_STUN", -1));
  // A null path leaves its key out altogether; it isn't stored as an empty string.
  EXPECT_FALSE(stored("_qvs_key_certpath_STUN"));
  EXPECT_FALSE(stored("_qvs_key_pubkey_STUN"));
  EXPECT_STREQ("10.1.2.3", tp_settings_get("_qvs_key_host_SIP", nullptr));
  EXPECT_EQ(8443, tp_settings_get_int32("_qvs_key_port_SIP", -1));
  EXPECT_EQ(1, tp_settings_get_int32("_qvs_key_usetls_SIP", -1));
  EXPECT_STREQ("/etc/ca.pem", tp_settings_get("_qvs_key_certpath_SIP", nullptr));
  EXPECT_STREQ("/etc/sip.pub", tp_settings_get("_qvs_key_pubkey_SIP", nullptr));
  EXPECT_EQ(192, g_qvtp_aes_size.load());
  EXPECT_EQ(192, tp_settings_get_int32("_qvs_key_aes_key_size__", -1));

  // The store refuses keys it holds: the second configuration fails at the
  // STUN host, as it always has.
  EXPECT_EQ(QVP_ERR_PARAM, qvp_configure_v2(&c));

  // STUN is stored first: with a SIP host already present the STUN keys are
  // in and the call fails at SIP.
  qvp_exit();
  // The store is started by hand so that a SIP host can be planted before qvp_configure_v2 runs.
  ASSERT_EQ(0, tp_settings_init());
  ASSERT_EQ(0, tp_settings_set("_qvs_key_host_SIP", "10.9.9.9"));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_configure_v2(&c));
  EXPECT_STREQ("10.1.2.4", tp_settings_get("_qvs_key_host_STUN", nullptr));
  // The planted value survives: a refused write leaves the old value in place.
  EXPECT_STREQ("10.9.9.9", tp_settings_get("_qvs_key_host_SIP", nullptr));
}

// This record has no TLS field. The SIP flag follows from sip_certpath: a path gives 1, null gives
// 0. The STUN flag is 0 even while SIP uses TLS.
TEST(ApiConfig, FirstFormUsesTlsExactlyWithACaAndWarnsWithout) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("first_form");
  qvp_config_v1_t v1{"127.0.0.1", 9443, "/etc/ca.pem", "127.0.0.1", 3478, 128, 0, 1 << 20, log.c_str()};
  ASSERT_EQ(0, qvp_configure(&v1));
  EXPECT_EQ(1, tp_settings_get_int32("_qvs_key_usetls_SIP", -1));
  EXPECT_EQ(0, tp_settings_get_int32("_qvs_key_usetls_STUN", -1));
  EXPECT_FALSE(stored("_qvs_key_pubkey_SIP"));
  EXPECT_EQ(128, g_qvtp_aes_size.load());
  EXPECT_EQ(0u, count_of(slurp(log), "travel in clear"));
  qvp_exit();

  // Only the certificate path changes between the rounds, so the flag and the warning can depend
  // on nothing else in the record.
  v1.sip_certpath = nullptr;
  ASSERT_EQ(0, qvp_configure(&v1));
  EXPECT_EQ(0, tp_settings_get_int32("_qvs_key_usetls_SIP", -1));
  qvp_exit();
  std::string text = slurp(log);
  EXPECT_EQ(1u, count_of(text, "cfg SIP server without TLS: session keys travel in clear")) << text;
  EXPECT_NE(std::string::npos, text.find("W:")) << text;
  unlink(log.c_str());
}

// A level out of range isn't refused as a bad key size is: the call succeeds, and although a path
// was given, the log file isn't even created.
TEST(ApiConfig, LogLevelOutsideZeroToFourTurnsLoggingOff) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("level7");
  qvp_config_t c = config(log.c_str(), 7);
  ASSERT_EQ(0, qvp_configure_v2(&c));
  EXPECT_EQ(LOGLEV_OFF, loglev);
  EXPECT_EQ(-1, access(log.c_str(), F_OK));
}

TEST(ApiConfig, TracesNeverPrintNullAndHideInlineKeys) {
  RUN_IN_CHILD();
  std::string log = core_test::log_path("nulls");
  qvp_config_t c = config(log.c_str(), 0);
  // The field holds the PEM text itself here, not a path. The log must show a placeholder for it,
  // and the search for a piece of the key body below proves that the text did not get through.
  c.sip_server.pubkey = "-----BEGIN PUBLIC KEY-----\nMIIBIjAN\n-----END PUBLIC KEY-----\n";
  ASSERT_EQ(0, qvp_configure_v2(&c));
  // A null host is accepted here with 0, unlike in qvp_configure_v2, which refuses a SIP or STUN
  // server without one.
  qvp_server_t rpt{nullptr, 446, 0, nullptr, nullptr};
  EXPECT_EQ(0, qvp_set_report_server(&rpt));
  qvp_server_t rpt2{"127.0.0.1", 446, 0, nullptr, nullptr};
  EXPECT_EQ(0, qvp_set_report_server(&rpt2));
  EXPECT_EQ(0, qvp_set_report_server(&rpt2));  // present keys: logged, still 0
  EXPECT_EQ(QVP_ERR_PARAM, qvp_set_report_server(nullptr));
  EXPECT_EQ(446, tp_settings_get_int32("_qvs_key_port_RPT", -1));
  qvp_exit();
  std::string text = slurp(log);
  // glibc prints a null string argument as "(null)". The null host and paths passed above must be
  // replaced before formatting, and the server lines below show a dash in their place.
  EXPECT_EQ(0u, count_of(text, "(null)")) << text;
  EXPECT_EQ(1u, count_of(text, "cfg SIP server: 127.0.0.1:9443, tls:0, cert=-, pem=<inline>")) << text;
  EXPECT_EQ(1u, count_of(text, "cfg STUN server: 127.0.0.1:3478, tls:0, cert=-, pem=-")) << text;
  EXPECT_EQ(0u, count_of(text, "MIIBIjAN")) << text;
  // Both calls with rpt2 return 0, so this line in the log is what tells the repeat from the call
  // that stored the keys.
  EXPECT_EQ(1u, count_of(text, "cfg rpt_server: 127.0.0.1, fail:")) << text;
  unlink(log.c_str());
}

TEST(ApiDirect, VersionWritesItsTextAndNothingBeyond) {
  char buf[64];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(22, qvp_version(buf));
  EXPECT_STREQ("2.0.1-6a2e7d540cd617e8", buf);
  // The text takes indexes 0 to 21 and its terminator index 22, so the filler must be intact from
  // 23 on. The returned 22 leaves the terminator out.
  for (size_t i = 23; i < sizeof buf; ++i) EXPECT_EQ('x', buf[i]) << i;
  EXPECT_EQ(QVP_ERR_PARAM, qvp_version(nullptr));
}

// Values outside 0 to 2 are not refused: 7 and -1 are both stored as 2.
TEST(ApiDirect, NetworkTypeStoresZeroOneOrTwo) {
  const int rows[][2] = {{0, 0}, {1, 1}, {2, 2}, {7, 2}, {-1, 2}};
  for (const auto &r : rows) {
    qvp_set_netype(r[0]);
    EXPECT_EQ(r[1], g_cur_netype.load()) << r[0];
  }
}

// Only the first four characters count, so "01234" acts as "0123". "0000" repeats a kind and
// "0124" names a kind that doesn't exist, and both are refused. A short or null order is no error:
// it returns 0 and changes nothing.
TEST(ApiDirect, TunnelPriorityTakesOnlyPermutationsOfFourKinds) {
  struct row {
    const char *order;
    int code;
    int first;  // g_tunnel_priority[0] afterwards; -1: unchanged
  };
  const row rows[] = {{"0123", 0, 0},  {"3210", 0, 3},  {"01234", 0, 0}, {"0000", QVP_ERR_PARAM, -1},
                      {"0124", QVP_ERR_PARAM, -1}, {"01", 0, -1}, {nullptr, 0, -1}, {"2301", 0, 2}};
  for (const row &r : rows) {
    // The order carries over from row to row, so "unchanged" has to be measured against a copy
    // taken just before the call.
    int before[4];
    memcpy(before, g_tunnel_priority, sizeof before);
    EXPECT_EQ(r.code, qvp_tunnel_priority(r.order)) << (r.order ? r.order : "null");
    if (r.first < 0)
      EXPECT_EQ(0, memcmp(before, g_tunnel_priority, sizeof before)) << (r.order ? r.order : "null");
    else
      EXPECT_EQ(r.first, g_tunnel_priority[0]) << r.order;
  }
}

TEST(ApiDirect, PauseMarksAndInnerHelpersIgnoreKindsOutsideZeroToThree) {
  EXPECT_EQ(QVP_ERR_PARAM, qvp_pause_tunnel(nullptr, -1));
  EXPECT_EQ(QVP_ERR_PARAM, qvp_resume_tunnel(nullptr, 4));
  EXPECT_EQ(0, qvp_pause_tunnel(nullptr, TUNNEL_LAN));  // direct: never "not started"
  EXPECT_EQ(1, qvinner_tm_tunnel_paused(TUNNEL_LAN));
  EXPECT_EQ(0, qvinner_tm_tunnel_paused(TUNNEL_NPTU));
  EXPECT_EQ(0, qvp_resume_tunnel(nullptr, TUNNEL_LAN));
  EXPECT_EQ(0, qvinner_tm_tunnel_paused(TUNNEL_LAN));
  // These helpers return no error for a bad kind; the query that follows must still answer 0 for
  // kind 4.
  qvinner_tm_pause_tunnel(4);
  qvinner_tm_pause_tunnel(-1);
  EXPECT_EQ(0, qvinner_tm_tunnel_paused(4));

  // The names reach further than the kinds that can be paused: 4 and 5 have a name too, while 6
  // and -1 get the fallback text.
  const std::pair<int, const char *> names[] = {{0, "NPTU"},  {1, "RELAY"},  {2, "LAN"},           {3, "NPTT"},
                                                {4, "NPAny"}, {5, "SndBuf"}, {6, "BadTunnelType"}, {-1, "BadTunnelType"}};
  for (const auto &n : names) EXPECT_STREQ(n.second, qvinner_tunnel_string(n.first)) << n.first;

  // Static for two reasons: the lambda can reach it without a capture and so still converts to a
  // function pointer, and its address stays valid as user data while the hook remains installed
  // after the test returns.
  static int calls = 0;
  auto hook = [](int a, int b, int c, void *ud) { calls += a + b + c + (ud ? 100 : 0); };
  // Kind 4 is out of range, so the hook must not be installed. Had it run, calls would be 3.
  qvinner_set_msg_hooker(4, hook, nullptr);
  qvinner_hook_msg(4, 1, 1, 1);
  EXPECT_EQ(0, calls);
  qvinner_set_msg_hooker(3, hook, &calls);
  qvinner_hook_msg(3, 1, 2, 3);
  // The sum is 1 + 2 + 3 plus 100 for a user pointer that isn't null, so one run with all three
  // numbers and the pointer gives 106.
  EXPECT_EQ(106, calls);
}

}  // namespace
