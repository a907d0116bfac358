// Wire codecs: segment header, channel header, protected sizes, state names.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_env.h"
#include "ikcp_fmt.h"

namespace {

using kcpfake::rng;

// Pins the bytes and lengths of the segment and channel headers, the size arithmetic for protected
// payloads, and the names given to states. Fixed vectors settle the layout, while seeded round
// trips and tables cover the value range and the edges. Buffers and fields are preset to marker
// values, so a write past the expected end or a change to a field that is not on the wire shows
// up. Tests share no state, and each builds its own headers.
TEST(SegHead, KnownVectorEncodesAndDecodesExactly) {
  kcpseg_t s{};
  s.conv = 7;
  s.cmd = IKCP_CMD_PUSH;
  s.frg = 2;
  s.wnd = 128;
  s.ts = 1000;
  s.sn = 5;
  s.una = 3;
  s.len = 1376;
  const uint8_t want[24] = {0x07, 0, 0, 0, 0x51, 0x02, 0x80, 0x00, 0xE8, 0x03, 0, 0,
                            0x05, 0, 0, 0, 0x03, 0,    0,    0,    0x60, 0x05, 0, 0};
  uint8_t out[30];
  std::memset(out, 0xEE, sizeof out);
  // The returned pointer is just past the 24 header bytes, where the payload begins.
  EXPECT_EQ(encode_seg_head(out, &s), out + 24);
  EXPECT_EQ(0, std::memcmp(out, want, 24));
  EXPECT_EQ(out[24], 0xEE) << "the payload must not be touched";

  kcpseg_t d{};
  EXPECT_EQ(decode_seg_head(want, &d), want + 24);
  EXPECT_EQ(d.conv, 7u);
  EXPECT_EQ(d.cmd, IKCP_CMD_PUSH);
  EXPECT_EQ(d.frg, 2);
  EXPECT_EQ(d.wnd, 128);
  EXPECT_EQ(d.ts, 1000u);
  EXPECT_EQ(d.sn, 5u);
  EXPECT_EQ(d.una, 3u);
  EXPECT_EQ(d.len, 1376u);
}

TEST(SegHead, SeededRandomHeadersRoundTripLittleEndian) {
  uint64_t seed = kcpfake::test_seed(0x5e9);
  SCOPED_TRACE(kcpfake::seed_note(seed));
  rng r(seed);
  for (int i = 0; i < 2000; ++i) {
    kcpseg_t s{};
    s.conv = (uint32_t)r.next();
    s.cmd = (uint8_t)r.next();
    s.frg = (uint8_t)r.next();
    s.wnd = (uint16_t)r.next();
    s.ts = (uint32_t)r.next();
    s.sn = (uint32_t)r.next();
    s.una = (uint32_t)r.next();
    s.len = (uint32_t)r.next();
    uint8_t b[24];
    encode_seg_head(b, &s);
    // Little-endian by construction, independent of the host.
    ASSERT_EQ(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24, s.conv);
    // The length takes the last four header bytes. The cast on the top byte keeps its shift by 24
    // from reaching the sign bit of an int.
    ASSERT_EQ(b[20] | b[21] << 8 | b[22] << 16 | (uint32_t)b[23] << 24, s.len);
    kcpseg_t d{};
    decode_seg_head(b, &d);
    // Compares everything from conv up to resendts in one go, so the decoded fields must stay
    // together in that part of the struct. Both structs start zeroed, which keeps other bytes
    // there equal.
    ASSERT_EQ(0, std::memcmp(&d.conv, &s.conv, offsetof(kcpseg_t, resendts) - offsetof(kcpseg_t, conv)));
  }
}

// len is the whole encoded header, flag byte included.
struct mc_case {
  uint8_t flags;
  int len;
};

TEST(Mchan, WireLengthFollowsTheFlagByte) {
  // The 9-byte form is flags, chid and chseq at one byte each, 4 of address and 2 of port. Close
  // adds 4 bytes of err for 13, Open adds 1 of rule for 10.
  const mc_case cases[] = {
      {MCHAN_FLAGS(MCHAN_DIRECT, 0), 1}, {MCHAN_FLAGS(MCHAN_META, 0), 1},  {MCHAN_FLAGS(MCHAN_SVB, SVBMethodData), 9},
      {MCHAN_FLAGS(MCHAN_SVB, SVBMethodClose), 13}, {MCHAN_FLAGS(MCHAN_SVB, SVBMethodOpen), 10},
      {MCHAN_FLAGS(MCHAN_INIT, 0), 9},  {MCHAN_FLAGS(MCHAN_SVB, 3), 9},     {0x10 | 9, 1},
      {0x10 | 10, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    mchan_t mc{};
    mc.flags = c.flags;
    mc.chid = 5;
    mc.chseq = 6;
    mc.err = 0x11223344;
    mc.rule = 0x77;
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(mchan_encode_head(out, &mc), c.len);
    EXPECT_EQ(out[c.len], 0xEE);
    // The length computed from the flags alone must agree with what the encoder wrote and, below,
    // with what the decoder consumes.
    EXPECT_EQ(mchan_head_len(c.flags), c.len);
    if (c.len == 13) {
      EXPECT_EQ(0, std::memcmp(out + 9, "\x44\x33\x22\x11", 4)) << "err is little-endian and last";
    }
    if (c.len == 10) {
      EXPECT_EQ(out[9], 0x77) << "rule is last";
    }
    mchan_t back{};
    EXPECT_EQ(mchan_decode_head(out, c.len, &back), c.len);
    EXPECT_EQ(back.flags, c.flags);
  }
}

TEST(Mchan, AddressAndPortTravelInNetworkOrder) {
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  mc.chid = 1;
  mc.chseq = 2;
  // inet_pton and htons already store network order, so the header carries these bytes as they lie
  // in memory; port 8080 is 0x1F90 and goes out as 1F 90. The err field differs, being
  // little-endian.
  inet_pton(AF_INET, "192.168.1.10", &mc.host);
  mc.port = htons(8080);
  uint8_t out[16];
  ASSERT_EQ(mchan_encode_head(out, &mc), 9);
  const uint8_t want[] = {mc.flags, 1, 2, 0xC0, 0xA8, 0x01, 0x0A, 0x1F, 0x90};
  EXPECT_EQ(0, std::memcmp(out, want, 9));
}

// avail is the number of bytes offered to the decoder; a result of 255 means that they were too
// few.
struct short_case {
  int method;
  int avail;
  int result;
};

TEST(Mchan, DecodeFromTooFewBytesAndUntouchedFields) {
  // Each method is tried one byte short of its header and at its exact length.
  const short_case cases[] = {
      {SVBMethodOpen, 9, 255},  {SVBMethodOpen, 10, 10},  {SVBMethodClose, 12, 255},
      {SVBMethodClose, 13, 13}, {SVBMethodData, 8, 255}, {SVBMethodData, 9, 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method) + " avail " + std::to_string(c.avail));
    mchan_t src{};
    src.flags = MCHAN_FLAGS(MCHAN_SVB, c.method);
    src.chid = 3;
    src.host = 0x01020304;
    src.port = 0x0506;
    src.err = 99;
    src.rule = 4;
    uint8_t wire[16];
    mchan_encode_head(wire, &src);
    mchan_t dst{};
    // Preset so the checks below can tell a field left alone from one decoded as zero.
    dst.err = 0xAAAA;
    dst.rule = 0xBB;
    EXPECT_EQ(mchan_decode_head(wire, c.avail, &dst), c.result);
    // Nothing is promised here about the fields after a failed decode.
    if (c.result == 255) continue;
    EXPECT_EQ(dst.chid, 3);
    EXPECT_EQ(dst.host, src.host);
    EXPECT_EQ(dst.port, src.port);
    EXPECT_EQ(dst.err, c.method == SVBMethodClose ? 99u : 0xAAAAu);
    EXPECT_EQ(dst.rule, c.method == SVBMethodOpen ? 4 : 0xBB);
  }
  mchan_t none{};
  none.flags = 0x42;
  // With no bytes available the null pointer must not be read, and the flags set above must
  // survive.
  EXPECT_EQ(mchan_decode_head(nullptr, 0, &none), 255);
  EXPECT_EQ(none.flags, 0x42);
}

TEST(Mchan, EqualityIgnoresErrAndRule) {
  mchan_t data{};
  data.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  data.chid = 7;
  data.chseq = 1;
  data.host = 0x0A000001;
  data.port = 0x5000;
  mchan_t close = data;
  close.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodClose);
  close.err = 257;
  // The two headers differ in flags and err. This comparison ignores both, while mchan_eq tells
  // the flags apart.
  EXPECT_TRUE(chanukmapsrv_eq(&data, &close));
  EXPECT_FALSE(mchan_eq(&data, &close));
  mchan_t other = data;
  other.err = 5;
  other.rule = 9;
  EXPECT_TRUE(mchan_eq(&data, &other));
  // The sequence number counts, so a channel id used again with a new chseq is a different
  // channel.
  other.chseq = 2;
  EXPECT_FALSE(chanukmapsrv_eq(&data, &other));
  mchan_t copy{};
  mchan_assign(&copy, &close);
  // Compares the whole struct, so err and rule must be copied even though equality ignores them.
  EXPECT_EQ(0, std::memcmp(&copy, &close, sizeof copy));
  mchan_assign(nullptr, &close);  // accepted, does nothing
}

// iv, aad and tag are byte counts; a dat of 0 means that no plaintext fits.
struct size_case {
  const char *name;
  int iv, aad, tag;
  int mem;
  int dat;  // plaintext that fits in mem
  int enc;  // bytes to decrypt in an area of mem
};

TEST(ProtectedSizes, Table) {
  // The rows without a tag round down to 16-byte blocks and lose at least one byte to padding:
  // 1367 gives 1360, so 1359 of plaintext. Rows with a tag lose iv, aad, tag and 3 more bytes:
  // 1376 - 12 - 16 - 3 = 1345. Where that would go below zero, as with 40, the result is 0.
  const size_case cases[] = {
      {"ECB 1376", 0, 0, 0, 1376, 1375, 1376},
      {"ECB 1367", 0, 0, 0, 1367, 1359, 1360},
      {"ECB 15", 0, 0, 0, 15, 0, 0},
      {"GCM 12/0/16 1376", 12, 0, 16, 1376, 1345, 1376},
      {"GCM 12/0/16 1375", 12, 0, 16, 1375, 1344, 1375},
      {"GCM 16/16/16 1376", 16, 16, 16, 1376, 1325, 1376},
      {"GCM tiny", 16, 16, 16, 40, 0, 40},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int dat = ENCODE_DATLEN_BY_MEMLEN(c.mem, c.iv, c.aad, c.tag);
    EXPECT_EQ(dat, c.dat);
    EXPECT_EQ(ENCODE_ENCLEN_BY_MEMLEN(c.mem, c.iv, c.aad), c.enc);
    if (dat > 0) {
      // Sizing the plaintext back up may fall short of mem, as 1359 gives 1360 in an area of 1367,
      // but must never exceed it.
      EXPECT_LE(ENCODE_MEMLEN_BY_DATLEN(dat, c.iv, c.aad, c.tag), c.mem) << "protected form fits";
    }
  }
  EXPECT_EQ(ENCODE_MEMLEN_BY_DATLEN(1375, 0, 0, 0), 1376);
  EXPECT_EQ(ENCODE_MEMLEN_BY_DATLEN(1359, 0, 0, 0), 1360);
  // A full block of plaintext still gets padding, so 16 bytes need a second block while 15 fit in
  // one.
  EXPECT_EQ(ENCODE_MEMLEN_BY_DATLEN(16, 0, 0, 0), 32);
  EXPECT_EQ(ENCODE_MEMLEN_BY_DATLEN(15, 0, 0, 0), 16);
  EXPECT_EQ(ENCODE_MEMLEN_BY_DATLEN(100, 12, 0, 16), 131);
  // The second argument is the block size, here 32: 64 bytes hold 63 of plaintext, and 70 round
  // down to 64 for decryption.
  EXPECT_EQ(encode_datlen_by_memlen(64, 32), 63);
  EXPECT_EQ(encode_memlen_by_datlen(64, 32), 96);
  EXPECT_EQ(encode_enclen_by_memlen(70, 32), 64);
}

TEST(Names, SegmentAndSwitchStates) {
  // Includes values just outside both ends, which must give the fallback name.
  const std::vector<std::pair<int, std::string>> seg = {{0, "segidle"}, {1, "sndque"}, {2, "sndbuf"},
                                                        {3, "rcvque"},  {4, "rcvbuf"}, {5, "segack"},
                                                        {6, "badState"}, {-1, "badState"}};
  for (const auto &[v, name] : seg) EXPECT_EQ(segstate_desc(v), name) << v;
  const std::vector<std::pair<int, std::string>> tm = {
      {0, "tminit"}, {1, "tmok"}, {2, "tmwaitreq"}, {3, "tmwaitrsp"}, {4, "badtstat"}, {255, "badtstat"}};
  for (const auto &[v, name] : tm) EXPECT_EQ(tmstat_string(v), name) << v;
  EXPECT_STREQ(svb_method_str(SVBMethodClose), "SVBMethodClose");
  EXPECT_STREQ(svb_method_str(3), "");
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_DIRECT, 0);
  EXPECT_STREQ(mchan_string(&mc), "Direct");
  mc.flags = MCHAN_FLAGS(MCHAN_META, 0);
  EXPECT_STREQ(mchan_string(&mc), "Meta");
  mc.flags = MCHAN_FLAGS(MCHAN_INIT, 0);
  mc.chid = 4;
  mc.chseq = 9;
  // The trailing space is part of the expected text.
  EXPECT_STREQ(mchan_string(&mc), "Init chaid 4:9 ");
  EXPECT_STREQ(segment_desc(nullptr), "nil");
  EXPECT_STREQ(segment_abbr(nullptr), "null");
}

}  // namespace
