// NAT port probe records: framing and request fields read back by a protobuf
// reader of the test's own, answers built byte by byte and fed to the
// request client's dispatcher whole, split and broken.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "nat_internal.h"
#include "nat_test_env.h"

namespace {

// Checks the wire form of port probe requests and answers against an encoder and a parser written
// here, so a mistake in the library's own codec can't cancel itself out. Requests go from a
// hand-filled record through natport_encode_request and are read back field by field. Answers are
// built as bytes, framed and fed to a client that has no connection; its callback notes the
// result, and the tests then look at the record the client filled and at the log. The log file is
// shared by the whole program, so it also holds lines from earlier tests.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new nat_test::lib_env("natport_codec_test"));

using bytes = std::vector<uint8_t>;
using nat_test::log_text;

// ---- the test's own protobuf writer and reader ----
void put_varint(bytes &b, uint64_t v) {
  // Seven bits go out per byte, lowest first, and a set top bit says that more follow: 300 becomes
  // AC 02. The OR overwrites bit 7 of v, but the shift by 7 keeps that bit for the next byte.
  while (v >= 0x80) {
    b.push_back((uint8_t)(v | 0x80));
    v >>= 7;
  }
  b.push_back((uint8_t)v);
}
// The key is the field number times 8 plus the wire type. Type 0 leaves the low bits clear, so
// field 1 has key 0x08.
void put_uint(bytes &b, int field, uint64_t v) {
  put_varint(b, (uint64_t)field << 3);
  put_varint(b, v);
}
// Zigzag form, which keeps small negative numbers short: 5 goes out as 10 and -1 as 1.
void put_sint(bytes &b, int field, int32_t v) { put_uint(b, field, (uint32_t)((v << 1) ^ (v >> 31))); }
void put_bytes(bytes &b, int field, const bytes &v) {
  put_varint(b, (uint64_t)field << 3 | 2);
  put_varint(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}
void put_str(bytes &b, int field, const std::string &s) { put_bytes(b, field, bytes(s.begin(), s.end())); }

// Zero arguments are left out of the message, and the rows for port 0 and natIP 0 depend on that.
// The NAT address has its first octet on top: 0xCB007165 is 203.0.113.101.
bytes natmap(uint32_t local_ip, uint32_t local_port, uint32_t nat_ip, uint32_t nat_port, uint32_t rtt = 0) {
  bytes m;
  if (local_ip) put_uint(m, 1, local_ip);
  if (local_port) put_uint(m, 2, local_port);
  if (nat_ip) put_uint(m, 3, nat_ip);
  if (nat_port) put_uint(m, 4, nat_port);
  if (rtt) put_uint(m, 5, rtt);
  return m;
}

struct field {
  uint64_t num = 0;
  bytes data;
};
// Field number -> values in order; varints in num, length-delimited in data.
using fields = std::multimap<int, field>;

// Leaves pos behind the last byte taken. The result is false when the input ends inside the number
// or ten bytes pass without a closing one.
bool get_varint(const bytes &b, size_t &pos, uint64_t &v) {
  v = 0;
  for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
    uint8_t c = b[pos++];
    v |= (uint64_t)(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// Equal keys keep their insertion order in a multimap, so the repeated field 3 stays in wire
// order. A wire type other than 0 and 2 ends the parse, because nothing here tells how long its
// value is.
fields parse(const bytes &b) {
  fields out;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t key = 0;
    if (!get_varint(b, pos, key)) ADD_FAILURE() << "bad key";
    field f;
    if ((key & 7) == 0) {
      get_varint(b, pos, f.num);
    } else if ((key & 7) == 2) {
      uint64_t len = 0;
      get_varint(b, pos, len);
      f.data.assign(b.begin() + (long)pos, b.begin() + (long)(pos + len));
      pos += len;
    } else {
      ADD_FAILURE() << "unexpected wire type " << (key & 7);
      break;
    }
    out.emplace((int)(key >> 3), f);
  }
  return out;
}

std::string text(const fields &f, int n) {
  auto it = f.find(n);
  return it == f.end() ? std::string() : std::string(it->second.data.begin(), it->second.data.end());
}
// An absent field reads as 0, just like a zero that was sent; a test that must tell them apart
// uses count().
uint64_t num(const fields &f, int n) {
  auto it = f.find(n);
  return it == f.end() ? 0 : it->second.num;
}

bytes frame(const bytes &body, uint32_t type = QV_NPT_PORT_RESP, uint64_t length = 0) {
  // The length is little-endian and counts the two bytes after it plus the body, but not itself. A
  // nonzero argument overrides it, and 0x100000000 is nonzero in 64 bits yet becomes 0 here, which
  // is how a record of length 0 is made.
  uint32_t len = length ? (uint32_t)length : (uint32_t)body.size() + 2;
  bytes b = {(uint8_t)len, (uint8_t)(len >> 8), (uint8_t)(len >> 16), (uint8_t)(len >> 24), 1, (uint8_t)type};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

int fixed_local_ip(char *out, int size) { return snprintf(out, (size_t)size, "192.168.1.2") > 0 ? 0 : -1; }

// A probe record and a client without a connection, its slot 44 answering
// into the record.
struct probe {
  natport_t *np = nullptr;
  natport_info_t *info = nullptr;
  npt_client_t *client = nullptr;
  std::vector<std::pair<int, int>> calls;  // (result, type)

  explicit probe(const char *srv = "203.0.113.10") {
    natport_set_local_ip(fixed_local_ip);
    np = natport_new("peerA");
    natport_info_params_t p{};
    p.name = "NPTT_peerB";
    p.version = NPT_VERSION_TEXT;
    p.srv_host = srv;
    p.srv_port = 3478;
    p.steps = 3;
    info = natport_info_new(np, &p);
    client = npt_client_new(nullptr, NPT_SLOTS);
    npt_client_set_callback(client, QV_NPT_PORT_RESP, info, 1, on_cb, this);
  }
  // The client goes first because its callback slot holds a pointer to info.
  ~probe() {
    npt_client_free(client);
    natport_info_free(info);
    natport_free(np);
    natport_set_local_ip(nullptr);
  }
  static void on_cb(int result, int type, void *, void *extra) {
    static_cast<probe *>(extra)->calls.emplace_back(result, type);
  }
  void feed(const bytes &b) { npt_client_input(client, b.data(), (int)b.size()); }
};

// Entry i carries port nat_port + i, so a test can tell from the port which entry landed in which
// slot.
bytes good_answer(int entries = 1, uint32_t nat_port = 40000) {
  bytes body;
  put_uint(body, 1, 7);
  for (int i = 0; i < entries; i++) put_bytes(body, 3, natmap(0, 0, 0xCB007165, nat_port + (uint32_t)i));
  put_str(body, 5, "203.0.113.11");
  put_uint(body, 6, 3479);
  put_str(body, 7, "t0-0badcafe");
  return body;
}

TEST(natport_codec, request_framing_and_fields) {
  probe pr;
  pr.info->seq = natport_next_sequence();
  natport_map_t &m = pr.info->maps[0];
  snprintf(m.local_ip, sizeof m.local_ip, "192.168.1.2");
  m.local_port = 10123;
  snprintf(m.nat_ip, sizeof m.nat_ip, "203.0.113.101");
  m.nat_port = 40000;
  m.rtt = 12;
  natport_map_t &cur = pr.info->maps[1];
  snprintf(cur.local_ip, sizeof cur.local_ip, "192.168.1.2");
  cur.local_port = 10123;
  snprintf(cur.nat_ip, sizeof cur.nat_ip, "0.0.0.0");
  pr.info->count = 2;
  pr.info->tag = strdup("t0-12345678");
  uint8_t buf[NPT_SEND_BUF];
  // The encoder reports where the record begins through start, so the bytes are read from there
  // and not from the head of buf.
  uint8_t *start = nullptr;
  int n = natport_encode_request(pr.info, buf, sizeof buf, &start);
  ASSERT_GT(n, 6);
  bytes rec(start, start + n);
  // The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
  // otherwise reach the sign bit of an int.
  uint32_t len = rec[0] | rec[1] << 8 | rec[2] << 16 | (uint32_t)rec[3] << 24;
  EXPECT_EQ(len, (uint32_t)n - 4);
  EXPECT_EQ(rec[4], 1);
  EXPECT_EQ(rec[5], QV_NPT_PORT_REQ);
  fields f = parse(bytes(rec.begin() + 6, rec.end()));
  EXPECT_EQ(num(f, 1), pr.info->seq);
  EXPECT_EQ(text(f, 2), "peerA");
  EXPECT_EQ(text(f, 4), "1.0.42");
  EXPECT_EQ(text(f, 5), "t0-12345678");
  ASSERT_EQ(f.count(3), 2u);
  auto it = f.find(3);
  fields m0 = parse(it->second.data);
  EXPECT_EQ(num(m0, 1), 0x0201A8C0u);
  EXPECT_EQ(num(m0, 2), 10123u);
  EXPECT_EQ(num(m0, 3), 0xCB007165u);
  EXPECT_EQ(num(m0, 4), 40000u);
  EXPECT_EQ(num(m0, 5), 12u);
  fields m1 = parse((++it)->second.data);
  EXPECT_EQ(m1.count(3), 0u) << "current entry carries natIP 0";
  EXPECT_EQ(m1.count(4), 0u) << "current entry carries natPort 0";
}

TEST(natport_codec, twenty_byte_body_is_26_bytes) {
  // Find a peer id that makes the body exactly 20 bytes.
  probe pr;
  // No map entries and a one-byte sequence number keep the rest of the body fixed, so its size
  // grows with the peer id alone.
  pr.info->count = 0;
  pr.info->seq = 1;
  for (int idlen = 0; idlen < 20; idlen++) {
    free(pr.info->peerid);
    pr.info->peerid = strdup(std::string((size_t)idlen, 'x').c_str());
    uint8_t buf[NPT_SEND_BUF];
    uint8_t *start = nullptr;
    int n = natport_encode_request(pr.info, buf, sizeof buf, &start);
    if (n != 26) continue;
    // 0x16 is 22, the 20 body bytes plus the two that follow the length, and 0x2B is type 43.
    EXPECT_EQ(bytes(start, start + 6), (bytes{0x16, 0, 0, 0, 0x01, 0x2B}));
    return;
  }
  FAIL() << "no 20-byte body";
}

TEST(natport_codec, sequence_counts_on_across_probes) {
  // The counter is shared with the other tests in the program, so the checks are relative to the
  // first value drawn.
  uint64_t a = natport_next_sequence();
  EXPECT_EQ(natport_next_sequence(), a + 1);
  EXPECT_EQ(natport_next_sequence(), a + 2);
}

TEST(natport_codec, good_answer_whole_and_in_two_blocks) {
  bytes rec = frame(good_answer());
  // Both ends are included: at cut 0 the first block is empty, and at the full size the second one
  // is. An empty block must neither call back nor disturb what is waiting.
  for (size_t cut = 0; cut <= rec.size(); cut++) {
    probe pr;
    pr.info->step = 0;
    pr.feed(bytes(rec.begin(), rec.begin() + (long)cut));
    if (cut < rec.size()) { EXPECT_TRUE(pr.calls.empty()) << "cut " << cut; }
    pr.feed(bytes(rec.begin() + (long)cut, rec.end()));
    ASSERT_EQ(pr.calls.size(), 1u) << "cut " << cut;
    EXPECT_EQ(pr.calls[0], std::make_pair(0, QV_NPT_PORT_RESP));
    EXPECT_STREQ(pr.info->maps[0].nat_ip, "203.0.113.101");
    EXPECT_EQ(pr.info->maps[0].nat_port, 40000u);
    EXPECT_STREQ(pr.info->srv_host, "203.0.113.11");
    EXPECT_EQ(pr.info->srv_port, 3479u);
    EXPECT_STREQ(pr.info->tag, "t0-0badcafe");
  }
}

TEST(natport_codec, answers) {
  struct row {
    const char *what;
    bytes rec;
    int calls;     // callbacks made
    int result;    // of the first
    const char *log;
  };
  bytes empty_ok;
  put_uint(empty_ok, 1, 3);
  bytes err5;
  put_sint(err5, 2, 5);
  // A length of 1 can't cover the two bytes that follow it, and 0xFFFFFFFE plus the four length
  // bytes would wrap to 2 in 32 bits. The garbage body is a key whose continuation bits never end.
  // An unknown type is logged without calling the slot.
  std::vector<row> rows = {
      {"errcode 0, no natmap", frame(empty_ok), 1, 0, nullptr},
      {"errcode 5", frame(err5), 1, 0, nullptr},
      {"type 43", frame(good_answer(), QV_NPT_PORT_REQ), 0, 0, "unknown message(43)"},
      {"type 64", frame(good_answer(), 64), 0, 0, "unknown message(64)"},
      {"length 0", frame({}, QV_NPT_PORT_RESP, 0x100000000ull), 1, 1, "bad record length 0"},
      {"length 1", frame({}, QV_NPT_PORT_RESP, 1), 1, 1, "bad record length 1"},
      {"length 8193", frame({}, QV_NPT_PORT_RESP, 8193), 1, 1, "bad record length 8193"},
      {"length 0x7FFFFFFF", frame({}, QV_NPT_PORT_RESP, 0x7FFFFFFF), 1, 1, "bad record length 2147483647"},
      {"length 0xFFFFFFFE", frame({}, QV_NPT_PORT_RESP, 0xFFFFFFFE), 1, 1, "bad record length 4294967294"},
      {"garbage body", frame({0xFF, 0xFF, 0xFF}), 1, 1, "decode body failed"},
  };
  for (const row &r : rows) {
    probe pr;
    bytes rec = r.rec;
    if (std::string(r.what) == "length 0") rec[0] = rec[1] = rec[2] = rec[3] = 0;
    pr.feed(rec);
    ASSERT_EQ((int)pr.calls.size(), r.calls) << r.what;
    if (r.calls) { EXPECT_EQ(pr.calls[0].first, r.result) << r.what; }
    if (r.log) { EXPECT_NE(log_text().find(r.log), std::string::npos) << r.what; }
    if (std::string(r.what) == "errcode 0, no natmap") {
      EXPECT_STREQ(pr.info->maps[0].nat_ip, "");
      EXPECT_EQ(pr.info->maps[0].nat_port, 0u);
    }
    // The callback result is 0 here because the record itself decoded well; the server's error
    // code travels separately in info->error.
    if (std::string(r.what) == "errcode 5") { EXPECT_EQ(pr.info->error, 5); }
  }
}

TEST(natport_codec, short_blocks_wait) {
  bytes rec = frame(good_answer());
  for (size_t n = 0; n <= 5; n++) {
    probe pr;
    pr.feed(bytes(rec.begin(), rec.begin() + (long)n));
    EXPECT_TRUE(pr.calls.empty()) << n;
  }
}

TEST(natport_codec, only_entries_that_fit_are_taken) {
  probe pr;
  // More entries than the record takes must not fail the step. Slot 3 holding 40003 shows that
  // entries fill the slots in order from 0.
  pr.feed(frame(good_answer(6)));
  ASSERT_EQ(pr.calls.size(), 1u);
  EXPECT_EQ(pr.calls[0].first, 0);
  EXPECT_EQ(pr.info->maps[3].nat_port, 40003u);
}

TEST(natport_codec, unsafe_answer_fields_fail_the_step) {
  struct row {
    const char *what;
    uint32_t nat_ip, nat_port;
    std::string srv_host, tag;
    uint32_t srv_port;
    const char *first_srv;
  };
  const std::string long_tag(257, 'a');
  // Each row spoils one field of an otherwise acceptable answer. The rows with port 0, natIP 0 and
  // srvPort 0 send no such field at all, so they cover missing values too.
  std::vector<row> rows = {
      {"port 70000", 0xCB007165, 70000, "203.0.113.11", "t", 3479, "203.0.113.10"},
      {"port 0", 0xCB007165, 0, "203.0.113.11", "t", 3479, "203.0.113.10"},
      {"natIP 0", 0, 40000, "203.0.113.11", "t", 3479, "203.0.113.10"},
      {"tag 257", 0xCB007165, 40000, "203.0.113.11", long_tag, 3479, "203.0.113.10"},
      {"name", 0xCB007165, 40000, "example.com", "t", 3479, "203.0.113.10"},
      {"loopback", 0xCB007165, 40000, "127.0.0.1", "t", 3479, "203.0.113.10"},
      {"unspecified", 0xCB007165, 40000, "0.0.0.0", "t", 3479, "203.0.113.10"},
      {"multicast", 0xCB007165, 40000, "224.0.0.1", "t", 3479, "203.0.113.10"},
      {"link-local", 0xCB007165, 40000, "169.254.1.1", "t", 3479, "203.0.113.10"},
      {"private after public", 0xCB007165, 40000, "10.0.0.1", "t", 3479, "203.0.113.10"},
      {"srvPort 0", 0xCB007165, 40000, "203.0.113.11", "t", 0, "203.0.113.10"},
  };
  for (const row &r : rows) {
    probe pr(r.first_srv);
    bytes body;
    put_bytes(body, 3, natmap(0, 0, r.nat_ip, r.nat_port));
    put_str(body, 5, r.srv_host);
    if (r.srv_port) put_uint(body, 6, r.srv_port);
    put_str(body, 7, r.tag);
    pr.feed(frame(body));
    ASSERT_EQ(pr.calls.size(), 1u) << r.what;
    EXPECT_EQ(pr.calls[0].first, 1) << r.what;
  }
  // A private next server is fine when the first one is private too.
  probe pr("10.0.0.9");
  bytes body;
  // 0x0A000002 is 10.0.0.2. This answer has no tag, which is accepted as well.
  put_bytes(body, 3, natmap(0, 0, 0x0A000002, 40000));
  put_str(body, 5, "10.0.0.1");
  put_uint(body, 6, 3479);
  pr.feed(frame(body));
  ASSERT_EQ(pr.calls.size(), 1u);
  EXPECT_EQ(pr.calls[0].first, 0);
}

// Seeded mutations of good answers through the dispatcher: under ASan and
// UBSan nothing may read outside the block or misbehave.
TEST(natport_codec, mutation_loop) {
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(4242);
  std::vector<bytes> seeds = {frame(good_answer()), frame(good_answer(3)), frame(good_answer(6))};
  probe pr;
  for (int i = 0; i < 200000; i++) {
    bytes b = seeds[(size_t)i % seeds.size()];
    int edits = 1 + (int)(rng() % 4);
    for (int e = 0; e < edits; e++) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = (uint8_t)rng(); break;
        case 1: b.erase(b.begin() + (long)at); break;
        default: b.insert(b.begin() + (long)at, (uint8_t)rng()); break;
      }
      // The next edit takes its position modulo the size, which must not be zero.
      if (b.empty()) b.push_back(0);
    }
    npt_client_start(pr.client, nullptr);  // fresh reassembly buffer
    npt_client_set_callback(pr.client, QV_NPT_PORT_RESP, pr.info, 1, probe::on_cb, &pr);
    pr.feed(b);
    // Mutated answers may succeed or fail, so the results are dropped unchecked; clearing also
    // keeps the list from growing over the rounds.
    pr.calls.clear();
  }
}

}  // namespace
