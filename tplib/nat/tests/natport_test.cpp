// NAT port prediction: the punching port, the rolling port, the port type and
// the symmetric prediction, with the random source and local address seams.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dict.h"
#include "nat_internal.h"
#include "nat_test_env.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("natport_test"));

std::vector<uint16_t> g_rand_seq;
size_t g_rand_pos = 0;
uint16_t g_rand_dup = 0;  // after the sequence: a port already listed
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
  uint32_t want = 10000 + (dict_hash(name, (int)strlen(name)) & 0x7FFF);
  EXPECT_EQ(natport_get_local_port(name, 0), want);
  EXPECT_EQ(natport_get_local_port(name, 0), want) << "the same peer gives the same port";
}

TEST(natport, rolling_port) {
  natport_set_rolling_port(0);
  uint32_t first = natport_get_local_port(nullptr, 0);
  EXPECT_GE(first, 40001u);
  EXPECT_LE(first, 50000u);
  EXPECT_EQ(natport_get_local_port(nullptr, 0), first + 1);
  natport_set_rolling_port(50000);
  EXPECT_EQ(natport_get_local_port(nullptr, 0), 50001u);
  EXPECT_EQ(natport_get_local_port(nullptr, 0), 40000u) << "wraps from above 50000";
  EXPECT_EQ(natport_get_local_port(nullptr, 0), 40001u);
  natport_set_rolling_port(0);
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
    g_rand_dup = (uint16_t)r.ports[0];
    natport_set_rand16(seq_rand);
    record rec(10123, r.ports);
    ASSERT_EQ(natport_guess_symmetric_port(rec.info), 0);
    std::vector<uint32_t> got = rec.ports();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], r.ports[0]) << r.what;
    EXPECT_EQ(std::vector<uint32_t>(got.begin() + 1, got.end()), r.want) << r.what;
    EXPECT_LE(g_rand_pos, 20u) << r.what;
  }
  natport_set_rand16(nullptr);
}

TEST(natport, prediction_bounds_with_random_ports) {
  for (uint32_t seed = 1; seed < 200; seed++) {
    g_rand_seq.clear();
    uint32_t x = seed * 2654435761u;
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
