// NAT port prediction: the punching port, the rolling port, the port type and
// the symmetric prediction, with the random source and local address seams.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "dict.h"
#include "nat_internal.h"
#include "nat_test_env.h"

namespace {

// Tests how a probe picks its local port, how the observed public ports are sorted into a NAT type
// and how further ports are predicted, first on hand-filled records and then in full probes
// against a scripted server. The record tests fix the random source and the local address, so
// exact ports can be expected. The flow tests start a probe, turn the loop until its callback has
// run, and compare the result with the requests the server logged. The rolling port, the random
// source and the address seams are global to the program, so tests that change them set them back.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("natport_test"));

std::vector<uint16_t> g_rand_seq;
size_t g_rand_pos = 0;
uint16_t g_rand_dup = 0;  // after the sequence: a port already listed
// Plays back g_rand_seq and then repeats g_rand_dup. The position goes on counting past the end,
// so a test can read from it how many numbers were drawn in total.
uint16_t seq_rand() {
  if (g_rand_pos < g_rand_seq.size()) return g_rand_seq[g_rand_pos++];
  g_rand_pos++;
  return g_rand_dup;
}

int fixed_local_ip(char *out, int size) { return snprintf(out, (size_t)size, "192.168.1.2") > 0 ? 0 : -1; }

// A probe record whose three steps saw the given public ports.
struct record {
  natport_t *np;
  natport_info_t *info;
  // Fills the map slots directly, as if the steps had been answered, so no server or loop is
  // needed. Fewer than three ports stand for a probe that did not finish.
  record(uint32_t local_port, std::vector<uint32_t> ports) {
    natport_set_local_ip(fixed_local_ip);
    np = natport_new("peerA");
    natport_info_params_t p{};
    p.name = "NPTT_peerB";
    p.srv_host = "203.0.113.10";
    p.srv_port = 3478;
    info = natport_info_new(np, &p);
    info->local_port = local_port;
    for (size_t i = 0; i < ports.size(); i++) {
      natport_map_t &m = info->maps[i];
      snprintf(m.local_ip, sizeof m.local_ip, "192.168.1.2");
      m.local_port = local_port;
      snprintf(m.nat_ip, sizeof m.nat_ip, "203.0.113.101");
      m.nat_port = ports[i];
    }
    info->count = (int)ports.size();
  }
  ~record() {
    natport_info_free(info);
    natport_free(np);
    natport_set_local_ip(nullptr);
  }
  std::vector<uint32_t> ports() const {
    std::vector<uint32_t> out;
    for (int i = 0; i < natport_info_count(info); i++) out.push_back(natport_info_map(info, i)->nat_port);
    return out;
  }
};

TEST(natport, local_port_from_the_handle_name) {
  const char *name = "NPTT_peerB";
  // The low 15 bits of the hash put the port between 10000 and 42767.
  uint32_t want = 10000 + (dict_hash(name, (int)strlen(name)) & 0x7FFF);
  EXPECT_EQ(natport_get_local_port(name, 0), want);
  EXPECT_EQ(natport_get_local_port(name, 0), want) << "the same peer gives the same port";
}

TEST(natport, rolling_port) {
  // Zero makes the next call choose a new starting port, so only its range can be checked.
  natport_set_rolling_port(0);
  uint32_t first = natport_get_local_port(nullptr, 0);
  EXPECT_GE(first, 40001u);
  EXPECT_LE(first, 50000u);
  EXPECT_EQ(natport_get_local_port(nullptr, 0), first + 1);
  natport_set_rolling_port(50000);
  EXPECT_EQ(natport_get_local_port(nullptr, 0), 50001u);
  // The limit is tested on the old value: 50000 still counts up to 50001, and the call after that
  // starts again at 40000.
  EXPECT_EQ(natport_get_local_port(nullptr, 0), 40000u) << "wraps from above 50000";
  EXPECT_EQ(natport_get_local_port(nullptr, 0), 40001u);
  natport_set_rolling_port(0);
}

// A handle whose port carried a connection is followed by one probe from a
// rolling port (the old address pair may still sit in a NAT), then by the
// name's own port again; other names keep theirs.
TEST(natport, spent_port_rolls_once) {
  natport_set_local_ip(fixed_local_ip);
  natport_set_rolling_port(45000);
  natport_t *np = natport_new("peerA");
  // Makes a record just to see which port it was given, then frees it without starting a probe. A
  // result of 0 means that no record was made.
  auto probe_port = [&](const char *name) {
    natport_info_params_t p{};
    p.name = name;
    p.srv_host = "203.0.113.10";
    p.srv_port = 3478;
    natport_info_t *info = natport_info_new(np, &p);
    uint32_t port = info ? info->local_port : 0;
    natport_info_free(info);
    return port;
  };
  const uint32_t own = natport_get_local_port("NPTT_peerB", 0);
  EXPECT_EQ(probe_port("NPTT_peerB"), own);
  natport_mark_port_spent("NPTT_peerB");
  EXPECT_EQ(probe_port("NPTT_peerC"), natport_get_local_port("NPTT_peerC", 0)) << "another name keeps its port";
  // 45001 also shows that the probes before this one drew nothing from the rolling port.
  EXPECT_EQ(probe_port("NPTT_peerB"), 45001u) << "the next probe after a connection rolls";
  EXPECT_EQ(probe_port("NPTT_peerB"), own) << "and the one after that has its own port again";
  natport_mark_port_spent(nullptr);
  natport_free(np);
  natport_set_rolling_port(0);
  natport_set_local_ip(nullptr);
}

TEST(natport, port_types) {
  struct row {
    std::vector<uint32_t> ports;
    int type;
  } rows[] = {
      {{40000, 40000, 40000}, NPTYPE_FIXED},
      {{10123, 10123, 10123}, NPTYPE_HOST},
      {{50000, 50002, 50004}, NPTYPE_SYMMETRIC},
      {{10123, 10123, 40000}, NPTYPE_SYMMETRIC},
      {{40000, 40000}, NPTYPE_UNKNOWN},
      {{}, NPTYPE_UNKNOWN},
  };
  for (const row &r : rows) {
    record rec(10123, r.ports);
    EXPECT_EQ(natport_calc_type(rec.info), r.type) << r.ports.size();
  }
  EXPECT_STREQ(natport_type_string(NPTYPE_FIXED), "fixed");
  EXPECT_STREQ(natport_type_string(NPTYPE_SYMMETRIC), "symmetric");
  EXPECT_STREQ(natport_type_string(9), "unknown");
}

TEST(natport, symmetric_prediction) {
  struct row {
    const char *what;
    std::vector<uint32_t> ports;
    std::vector<uint16_t> rand;
    std::vector<uint32_t> want;  // after mapping 0's own port
  } rows[] = {
      {"steps of 2",
       {50000, 50002, 50004},
       {3000, 100, 50005, 3000, 65535},
       {50004, 50005, 50006, 50007, 50008, 50009, 50010, 50011, 60127, 3000, 1124, 65535}},
      {"near the top",
       {65530, 65533, 65535},
       {},
       {65535, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 10122}},
      {"increment 0",
       {40000, 40000, 40001},
       {},
       {40001, 40002, 40003, 40004, 40005, 40006, 40007, 40008, 50124}},
  };
  for (const row &r : rows) {
    g_rand_seq = r.rand;
    g_rand_pos = 0;
    // Once the listed numbers run out, the source returns this same port again and again, so it
    // can add nothing and the expected lists end there.
    g_rand_dup = (uint16_t)r.ports[0];
    natport_set_rand16(seq_rand);
    record rec(10123, r.ports);
    ASSERT_EQ(natport_guess_symmetric_port(rec.info), 0);
    std::vector<uint32_t> got = rec.ports();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], r.ports[0]) << r.what;
    EXPECT_EQ(std::vector<uint32_t>(got.begin() + 1, got.end()), r.want) << r.what;
    // The number of draws is capped; without that, a source that repeats itself would keep the
    // search going forever.
    EXPECT_LE(g_rand_pos, 20u) << r.what;
  }
  natport_set_rand16(nullptr);
}

TEST(natport, prediction_bounds_with_random_ports) {
  for (uint32_t seed = 1; seed < 200; seed++) {
    g_rand_seq.clear();
    uint32_t x = seed * 2654435761u;
    // Forty numbers are more than the 20 draws allowed below, so a prediction within its limit
    // does not reach the repeated port.
    for (int i = 0; i < 40; i++) {
      x = x * 1103515245u + 12345u;
      g_rand_seq.push_back((uint16_t)(x >> 16));
    }
    g_rand_pos = 0;
    natport_set_rand16(seq_rand);
    std::vector<uint32_t> ports = {x % 65536, (x >> 3) % 65536, (x >> 7) % 65536};
    record rec(10000 + seed, ports);
    ASSERT_EQ(natport_guess_symmetric_port(rec.info), 0);
    std::vector<uint32_t> got = rec.ports();
    EXPECT_LE(got.size(), 32u);
    EXPECT_LE(g_rand_pos, 20u);
    // Slot 0 keeps the port the first step saw, which may be below 1024 or turn up again among the
    // predictions, so the checks start at slot 1.
    std::set<uint32_t> seen(got.begin() + 1, got.end());
    EXPECT_EQ(seen.size(), got.size() - 1) << "no port twice";
    for (size_t i = 1; i < got.size(); i++) {
      EXPECT_GE(got[i], 1024u);
      EXPECT_LE(got[i], 65535u);
    }
  }
  natport_set_rand16(nullptr);
}

TEST(natport, info_readers) {
  EXPECT_EQ(natport_info_count(nullptr), 0);
  EXPECT_EQ(natport_info_map(nullptr, 0), nullptr);
  record rec(10123, {40000, 40000, 40000});
  EXPECT_EQ(natport_info_count(rec.info), 3);
  EXPECT_EQ(natport_info_map(rec.info, 3), nullptr);
  EXPECT_EQ(natport_info_map(rec.info, -1), nullptr);
  EXPECT_STREQ(rec.info->local_ip, "192.168.1.2") << "copied into the record";
}

}  // namespace

// ---- probes against natprobe_server in the test's namespace ----
#include "natprobe_fixture.h"
#include "tphnd.h"

namespace {

using nat_test::json_field;
using nat_test::probe_server;

int ns_local_ip(char *out, int size) { return snprintf(out, (size_t)size, "198.51.100.2") > 0 ? 0 : -1; }
// Reports that there is no IPv6 address.
int no_ip6(char *, int) { return -1; }

struct flow : ::testing::Test {
  static void SetUpTestSuite() {
    nat_test::add_lo_addr("198.51.100.2/32");
    nat_test::add_lo_addr("203.0.113.10/32");
    nat_test::add_lo_addr("203.0.113.11/32");
    nat_test::add_lo_addr("203.0.113.12/32");
  }
  natport_t *np = nullptr;
  natport_info_t *info = nullptr;
  int calls = 0;
  int result = -99;
  int type = -1;
  std::vector<uint32_t> ports;

  void SetUp() override {
    natport_set_local_ip(ns_local_ip);
    natport_set_local_ip6(no_ip6);
    np = natport_new("peerA");
  }
  void TearDown() override {
    natport_free(np);
    natport_set_local_ip(nullptr);
    natport_set_local_ip6(nullptr);
  }
  // Copies out what the tests check, because the record can't be read after this call. Raising
  // calls is what ends wait_done.
  static void on_port(natport_info_t *i, int res, void *ud) {
    auto *f = static_cast<flow *>(ud);
    f->calls++;
    f->result = res;
    f->type = f->np->type;
    f->ports.clear();
    for (int k = 0; k < natport_info_count(i); k++) f->ports.push_back(natport_info_map(i, k)->nat_port);
    f->info = nullptr;  // released by the prober after this call
  }
  int start(const char *name = "NPTT_peerB") {
    natport_info_params_t p{};
    p.name = name;
    p.version = NPT_VERSION_TEXT;
    p.srv_host = "203.0.113.10";
    p.srv_port = 3478;
    p.cb = on_port;
    p.user_data = this;
    p.steps = 3;
    info = natport_info_new(np, &p);
    if (!info) return -1;
    int ret = natport_start_if_non_npt1(info);
    // The record is still the caller's when the start fails, so it is freed here; after a
    // successful start the prober releases it.
    if (ret != 0) {
      natport_info_free(info);
      info = nullptr;
    }
    return ret;
  }
  // Turns the loop until the port callback came or ms of real time passed.
  bool wait_done(int ms = 20000) {
    // The limit runs on the steady clock and not on the fake one, so moving g_offset_ms forward
    // can't shorten it. On a timeout the result is false.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (calls == 0 && std::chrono::steady_clock::now() < end) tp_update(0);
    return calls > 0;
  }
};

const std::vector<std::string> k_three = {"--listen", "203.0.113.10:3478", "--listen", "203.0.113.11:3479",
                                          "--listen", "203.0.113.12:3479"};

// Keeps the three listeners and adds one --script option for each entry.
std::vector<std::string> with(std::vector<std::string> scripts) {
  std::vector<std::string> a = k_three;
  for (auto &s : scripts) {
    a.push_back("--script");
    a.push_back(s);
  }
  return a;
}

// Keeps the probe requests, which are type 43, and drops whatever else the server logged.
std::vector<std::string> requests(const probe_server &srv) {
  std::vector<std::string> out;
  for (auto &l : srv.lines())
    if (json_field(l, "type") == "43") out.push_back(l);
  return out;
}

TEST_F(flow, three_steps_to_three_listeners) {
  probe_server srv(k_three);
  ASSERT_TRUE(srv.ok());
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result, 0);
  // No NAT sits between the probe and the server, so the server sees the local port itself and the
  // type comes out as HOST.
  EXPECT_EQ(type, NPTYPE_HOST);
  auto req = requests(srv);
  ASSERT_EQ(req.size(), 3u);
  const char *listeners[] = {"203.0.113.10:3478", "203.0.113.11:3479", "203.0.113.12:3479"};
  std::string local_port = json_field(req[0], "srcPort");
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(json_field(req[i], "listener"), listeners[i]);
    EXPECT_EQ(json_field(req[i], "srcPort"), local_port) << "every step from the punching port";
    EXPECT_EQ(json_field(req[i], "peerid"), "peerA");
    EXPECT_EQ(json_field(req[i], "version"), "1.0.42");
    EXPECT_EQ(json_field(req[i], "answer").find("tag-mismatch"), std::string::npos) << req[i];
  }
  EXPECT_EQ(json_field(req[0], "tag"), "");
  // Each request returns the tag from the answer before it: the first has none, the second carries
  // the tag of step 0 and the third that of step 1.
  EXPECT_EQ(json_field(req[1], "tag").rfind("t0-", 0), 0u);
  EXPECT_EQ(json_field(req[2], "tag").rfind("t1-", 0), 0u);
  ASSERT_EQ(ports.size(), 2u) << "local mapping and the public candidate";
  EXPECT_EQ(std::to_string(ports[1]), local_port);
}

TEST_F(flow, server_errors_are_retried_three_times) {
  for (int fails : {4, 3}) {
    // Both rounds share one fixture object, and wait_done would return at once on the count left
    // by the first round.
    calls = 0;
    probe_server srv(with({"errcode=5@1x" + std::to_string(fails)}));
    ASSERT_TRUE(srv.ok());
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(wait_done());
    auto req = requests(srv);
    int step1 = 0;
    for (auto &l : req) step1 += json_field(l, "step") == "1";
    if (fails == 4) {
      // Step 1 is sent once and retried three times, so four errors use up the attempts and the
      // server's code 5 becomes the result. With three errors the last retry succeeds.
      EXPECT_EQ(result, 5);
      EXPECT_EQ(step1, 4);
    } else {
      EXPECT_EQ(result, 0);
    }
    for (auto &l : req) EXPECT_EQ(json_field(l, "srcPort"), json_field(req[0], "srcPort")) << "same local port";
  }
}

TEST_F(flow, lost_connection_restarts_on_the_next_rolling_port) {
  probe_server srv(with({"close@1x1"}));
  ASSERT_TRUE(srv.ok());
  natport_set_rolling_port(45000);
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result, 0);
  auto req = requests(srv);
  // Steps 0 and 1 run first, the connection is closed during step 1, and then steps 0 to 2 run
  // again, which makes five requests.
  ASSERT_GE(req.size(), 5u);
  EXPECT_EQ(json_field(req[2], "step"), "0") << "restart from step 0";
  EXPECT_EQ(json_field(req[2], "srcPort"), "45001");
  natport_set_rolling_port(0);
}

TEST_F(flow, split_answers_are_reassembled) {
  probe_server srv(with({"split=50"}));
  ASSERT_TRUE(srv.ok());
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result, 0);
  // No step was sent twice, so the split answers did not pass for lost ones.
  EXPECT_EQ(requests(srv).size(), 3u);
}

TEST_F(flow, loopback_next_server_is_refused) {
  probe_server srv(with({"next=127.0.0.1:3479@0"}));
  ASSERT_TRUE(srv.ok());
  // A listener stands at the very address the answer names, so a connection there would succeed
  // and be logged instead of failing unseen.
  probe_server trap({"--listen", "127.0.0.1:3479"});
  ASSERT_TRUE(trap.ok());
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_done());
  EXPECT_NE(result, 0);
  EXPECT_TRUE(trap.lines().empty()) << "no connection to the named address";
}

TEST_F(flow, restarted_step_that_cannot_start_reports_failure) {
  // The answer names no next server: the next step cannot even start.
  probe_server srv(with({"next=:1@0"}));
  ASSERT_TRUE(srv.ok());
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_done());
  // The failure is reported through the callback, and just once, although the step that failed
  // never sent anything.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(result, 0);
}

TEST_F(flow, public_address_shortcut) {
  // The last known public address equals the local one, so there is no NAT to measure and the
  // probe ends with the local mapping alone.
  strcpy(np->last_ip, "198.51.100.2");
  probe_server srv(k_three);
  ASSERT_TRUE(srv.ok());
  ASSERT_EQ(start(), 0);
  tp_update(0);  // one loop pass
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_TRUE(srv.lines().empty()) << "no connection";
}

}  // namespace
