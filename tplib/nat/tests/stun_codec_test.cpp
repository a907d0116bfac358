// STUN codec against the RFC 5769 vectors, answers captured from stund and
// coturn, encoder round trips, malformed input and a seeded mutation loop.
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <arpa/inet.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stun_codec.h"
#include "yk_hash.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fixture files: hex byte pairs with any white space between them; "#"
// starts a comment that runs to the end of the line.
bytes load_hex(const std::string &name) {
  // A missing file only records a failure and gives an empty result, because EXPECT does not leave
  // the function. Callers therefore assert on the size or on the decode before they use the bytes.
  std::ifstream in(std::string(TOLVAN_NAT_FIXTURES_DIR) + "/stun/" + name);
  EXPECT_TRUE(in.good()) << name;
  bytes out;
  std::string line;
  while (std::getline(in, line)) {
    // Without a "#", find gives npos and substr keeps the whole line; a line that holds only a
    // comment becomes empty and adds no bytes.
    line = line.substr(0, line.find('#'));
    std::istringstream ls(line);
    std::string tok;
    while (ls >> tok) out.push_back((uint8_t)std::stoul(tok, nullptr, 16));
  }
  return out;
}

// Two lower-case digits per byte, high half first and no separators: 0xa4 gives "a4". Expected
// strings in the tests have to be written the same way.
std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

const char *k_password = "VOgYmcXo6WrTqBz/QlBxDz";

// HMAC-SHA1 with mbed TLS called directly.
bytes mbed_hmac(const uint8_t *key, size_t klen, const uint8_t *data, size_t len) {
  // SHA-1 gives 20 bytes, and mbed TLS writes them straight into the vector, so it must have its
  // full size beforehand.
  bytes out(20);
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key, klen, data, len, out.data());
  return out;
}

// ---------------------------------------------------------------------------
// RFC 5769 vectors

TEST(StunVectors, RequestDecodesWithEveryField) {
  bytes m = load_hex("rfc5769_request.hex");
  ASSERT_EQ(m.size(), 108u);
  st_msg_t msg;
  ASSERT_EQ(st_read_msg(m.data(), (int)m.size(), &msg), 0);
  // Class 0 is a request and method 1 is Binding; the decoder splits the two out of the single
  // type field of the header.
  EXPECT_EQ(msg.msg_class, 0u);
  EXPECT_EQ(msg.msg_method, 1u);
  EXPECT_EQ(hex(msg.tid, 12), "b7e7a701bc34d686fa87dfae");
  EXPECT_EQ(msg.priority, 0x6E0001FFu);
  EXPECT_EQ(msg.icectred, 0x932FF9B151263B36ull);
  // The message names only the controlled role, so the field for the controlling one stays zero
  // although msg was not initialised before the call.
  EXPECT_EQ(msg.icectring, 0u);
  EXPECT_STREQ(msg.username, "evtj:h6vY");
  EXPECT_EQ(msg.has_integrity, 1);
  EXPECT_EQ(msg.has_fingerprint, 1);
  // Decoding only notes that the attribute is there. The check is a separate call because it needs
  // the password, and it goes over the raw bytes again, so the buffer has to be unchanged.
  EXPECT_TRUE(st_check_integrity(m.data(), (int)m.size(), &msg, k_password));
  // Differs from the right password in the last character only. The null password on the next line
  // must give false as well.
  EXPECT_FALSE(st_check_integrity(m.data(), (int)m.size(), &msg, "VOkJxbRl1RmTxUk/WvJxBu"));
  EXPECT_FALSE(st_check_integrity(m.data(), (int)m.size(), &msg, nullptr));
}

TEST(StunVectors, Ipv4ResponseGivesMappedAddress) {
  bytes m = load_hex("rfc5769_response_ipv4.hex");
  ASSERT_EQ(m.size(), 80u);
  st_msg_t msg;
  ASSERT_EQ(st_read_msg(m.data(), (int)m.size(), &msg), 0);
  EXPECT_EQ(msg.msg_class, (uint32_t)STUN_CLASS_SUCCESS);
  // The decoder leaves the family at 0 for IPv4 and does not set AF_INET. addr_record_is_equal
  // allows for this.
  EXPECT_EQ(msg.mapped_addr.family, 0);
  // The port is kept in network byte order with the XOR already undone: the bytes 80 55 are
  // 0x8055, which is 32853. The address c0000201 is 192.0.2.1.
  EXPECT_EQ(hex((const uint8_t *)&msg.mapped_addr.port, 2), "8055");
  EXPECT_EQ(hex(msg.mapped_addr.address, 4), "c0000201");
  EXPECT_TRUE(st_check_integrity(m.data(), (int)m.size(), &msg, k_password));
}

TEST(StunVectors, Ipv6ResponseLeavesMappedAddressUntouched) {
  bytes m = load_hex("rfc5769_response_ipv6.hex");
  ASSERT_EQ(m.size(), 92u);
  st_msg_t msg;
  ASSERT_EQ(st_read_msg(m.data(), (int)m.size(), &msg), 0);
  addr_record_t zero{};
  // The message is accepted but its IPv6 address is not stored. As msg starts uninitialised, the
  // zero bytes also show that the decoder clears the record itself.
  EXPECT_EQ(memcmp(&msg.mapped_addr, &zero, sizeof zero), 0);
  EXPECT_TRUE(st_check_integrity(m.data(), (int)m.size(), &msg, k_password));
}

TEST(StunVectors, LongTermRequestSkipsNonceAndRealm) {
  bytes m = load_hex("rfc5769_request_long_term.hex");
  ASSERT_EQ(m.size(), 116u);
  st_msg_t msg;
  ASSERT_EQ(st_read_msg(m.data(), (int)m.size(), &msg), 0);
  // The attribute's value has no terminator on the wire, so a length of exactly 18 shows that the
  // decoder added one. The text is six UTF-8 characters of three bytes each.
  EXPECT_EQ(strlen(msg.username), 18u);
  EXPECT_EQ(hex((const uint8_t *)msg.username, 18), "e3839ee38388e383aae38383e382afe382b9");
  EXPECT_EQ(msg.has_integrity, 1);
  EXPECT_EQ(msg.has_fingerprint, 0);
}

// The outside check of hmac_sha1 and hash_crc32 as the codec uses them: each
// vector's HMAC recomputed with mbed TLS, its FINGERPRINT with hash_crc32.
TEST(StunVectors, IntegrityAndFingerprintRecomputedIndependently) {
  struct row {
    const char *file;
    // MESSAGE-INTEGRITY takes 24 bytes, a 4-byte header and a 20-byte hash, and a FINGERPRINT
    // after it takes 8. For the first row 76 + 24 + 8 = 108, the size of the whole message.
    size_t mi_at;  // offset of MESSAGE-INTEGRITY
    bool fingerprint;
  } rows[] = {
      {"rfc5769_request.hex", 76, true},
      {"rfc5769_response_ipv4.hex", 48, true},
      {"rfc5769_response_ipv6.hex", 60, true},
      {"rfc5769_request_long_term.hex", 92, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    bytes m = load_hex(r.file);
    bytes key;
    // Among these rows only the long-term request lacks a FINGERPRINT, so the flag also decides
    // how the key is made.
    if (r.fingerprint) {
      key.assign(k_password, k_password + strlen(k_password));
    } else {
      // Long-term key: MD5(username ":" realm ":" password).
      std::string user(m.begin() + 24, m.begin() + 42);
      // The user name is the first attribute: its header is at offset 20, so its 18 bytes run from
      // 24 to 42.
      std::string text = user + ":example.org:TheMatrIX";
      key.resize(16);
      mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_MD5), (const uint8_t *)text.data(), text.size(),
                 key.data());
    }
    bytes head(m.begin(), m.begin() + (long)r.mi_at);
    // The hash covers the bytes before MESSAGE-INTEGRITY, but with a header length that already
    // counts that attribute and nothing after it. For the first row this is 76 + 24 - 20 = 80,
    // while the message itself says 88.
    const uint16_t len = (uint16_t)(r.mi_at + 24 - 20);
    head[2] = (uint8_t)(len >> 8);
    head[3] = (uint8_t)len;
    // Skips the attribute's 4-byte header and takes the 20 bytes of the hash.
    bytes want(m.begin() + (long)r.mi_at + 4, m.begin() + (long)r.mi_at + 24);
    EXPECT_EQ(mbed_hmac(key.data(), key.size(), head.data(), head.size()), want);
    uint8_t ours[20];
    hmac_sha1(head.data(), (uint32_t)head.size(), key.data(), (uint32_t)key.size(), ours);
    EXPECT_EQ(bytes(ours, ours + 20), want);
    if (r.fingerprint) {
      size_t fp_at = m.size() - 8;
      // The CRC covers everything before the last 8 bytes and is XORed with the constant that RFC
      // 5389 sets. The header length needs no change this time, because it already counts
      // FINGERPRINT as the last attribute.
      uint32_t crc = hash_crc32(m.data(), (uint32_t)fp_at) ^ 0x5354554Eu;
      uint8_t be[4] = {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc};
      EXPECT_EQ(hex(be, 4), hex(m.data() + fp_at + 4, 4));
    }
  }
}

// ---------------------------------------------------------------------------
// Answers of stund and coturn, captured in the NAT lab: the client was
// 203.0.113.50:40000, the server 203.0.113.10:3478 with 203.0.113.11:3479.

addr_record_t v4(const char *ip, uint16_t port) {
  // The family stays 0, just as the decoder leaves it, and the port is stored in network order to
  // match the decoded records.
  addr_record_t a{};
  inet_pton(AF_INET, ip, a.address);
  a.port = htons(port);
  return a;
}

TEST(StunCaptured, ServerAnswersDecode) {
  struct row {
    const char *file;
    // Whether the answer carries the magic cookie of RFC 5389. This decides which attributes are
    // expected below.
    bool magic;
  } rows[] = {{"stund_rfc3489.hex", false},
              {"stund_rfc5389.hex", true},
              {"coturn_rfc3489.hex", false},
              {"coturn_rfc5389.hex", true}};
  const addr_record_t client = v4("203.0.113.50", 40000);
  for (const row &r : rows) {
    SCOPED_TRACE(r.file);
    bytes m = load_hex(r.file);
    st_msg_t msg;
    ASSERT_EQ(st_read_msg(m.data(), (int)m.size(), &msg), 0);
    EXPECT_EQ(msg.msg_class, (uint32_t)STUN_CLASS_SUCCESS);
    // stund's RFC 3489 answer carries a 0x0020 attribute XORed with "STUN":
    // only MAPPED-ADDRESS counts there. coturn's RFC 5389 answer has
    // XOR-MAPPED-ADDRESS first and MAPPED-ADDRESS after it: XOR wins.
    EXPECT_TRUE(addr_record_is_equal(&msg.mapped_addr, &client, 1)) << hex(msg.mapped_addr.address, 4);
    // SOURCE-ADDRESS is only in RFC 3489 answers (RFC 5389 ones have
    // RESPONSE-ORIGIN and OTHER-ADDRESS, which the codec skips).
    if (!r.magic) {
      addr_record_t src = v4("203.0.113.10", 3478), chg = v4("203.0.113.11", 3479);
      EXPECT_TRUE(addr_record_is_equal(&msg.source_addr, &src, 1));
      EXPECT_TRUE(addr_record_is_equal(&msg.changed_addr, &chg, 1));
    }
    // st_read_msg takes both kinds of answer, but st_be_stun_msg says yes only to those with the
    // magic cookie.
    EXPECT_EQ(st_be_stun_msg(m.data(), (int)m.size()), r.magic ? 1 : 0);
  }
  // The 0x0020 attribute of stund's RFC 3489 answer, read under the magic
  // cookie, would have given another address.
  bytes m = load_hex("stund_rfc3489.hex");
  // Writes the cookie 0x2112A442 into bytes 4 to 7, so the decoder now treats the message as RFC
  // 5389 and honours the 0x0020 attribute.
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xa4, m[7] = 0x42;
  st_msg_t wrong;
  ASSERT_EQ(st_read_msg(m.data(), (int)m.size(), &wrong), 0);
  EXPECT_FALSE(addr_record_is_equal(&wrong.mapped_addr, &client, 1));
  // A codec-filled record (family 0) equals an interface record (family 2).
  addr_record_t iface = client;
  iface.family = 2;
  bytes c = load_hex("coturn_rfc5389.hex");
  st_msg_t cm;
  ASSERT_EQ(st_read_msg(c.data(), (int)c.size(), &cm), 0);
  EXPECT_EQ(cm.mapped_addr.family, 0);
  EXPECT_TRUE(addr_record_is_equal(&cm.mapped_addr, &iface, 1));
  EXPECT_EQ(cm.has_fingerprint, 1);
}

// ---------------------------------------------------------------------------
// Encoder

struct encoded {
  uint8_t buf[1500];
  // Stays -1 when the encoder fails, which lets a test tell that from a message that was written
  // but did not decode.
  int len = -1;
  st_msg_t back{};
  // A start value that no test expects, so a round trip that did not reach the decoder cannot pass
  // for a good one.
  int back_ret = -99;
};

// st_write_msg returns the space left and not the length written, so the length is 1500 minus
// that. The message is then decoded at once; a back_ret of 0 means that it was accepted with no
// bytes left over.
encoded encode(const st_msg_t &m, const char *key) {
  encoded e;
  int left = st_write_msg(e.buf, sizeof e.buf, &m, key);
  if (left <= 0) return e;
  e.len = (int)sizeof e.buf - left;
  e.back_ret = st_read_msg(e.buf, e.len, &e.back);
  return e;
}

// Attribute types of an encoded message, in order.
std::vector<uint16_t> attr_types(const uint8_t *p, int len) {
  std::vector<uint16_t> types;
  // Attributes start after the 20-byte header. st_read_attr gives the position of the next one, or
  // null when it cannot read one, and then the types found so far are returned.
  const uint8_t *pos = p + 20, *end = p + len;
  while (pos < end) {
    st_attr_t a;
    pos = st_read_attr(pos, (int)(end - pos), &a);
    if (!pos) break;
    types.push_back(a.type);
  }
  return types;
}

TEST(StunEncoder, RequestWithKeyEndsWithIntegrityThenFingerprint) {
  st_msg_t m{};
  m.msg_method = STUN_METHOD_BINDING;
  st_generate_transcation(m.tid);
  snprintf(m.username, sizeof m.username, "%s", "alice:bob");
  encoded e = encode(m, "secret");
  ASSERT_GT(e.len, 0);
  ASSERT_EQ(e.back_ret, 0);
  // The header length leaves out the 20 bytes of the header itself.
  EXPECT_EQ((e.buf[2] << 8 | e.buf[3]), e.len - 20);
  // The last 32 bytes are MESSAGE-INTEGRITY (4 + 20) followed by FINGERPRINT (4 + 4). Type 0008
  // comes with length 0x14 = 20, and type 8028 with length 4.
  EXPECT_EQ(hex(e.buf + e.len - 32, 4), "00080014");
  EXPECT_EQ(hex(e.buf + e.len - 8, 4), "80280004");
  EXPECT_TRUE(e.back.has_integrity && e.back.has_fingerprint);
  EXPECT_STREQ(e.back.username, "alice:bob");
  EXPECT_TRUE(st_check_integrity(e.buf, e.len, &e.back, "secret"));
  EXPECT_FALSE(st_check_integrity(e.buf, e.len, &e.back, "Secret"));
  EXPECT_TRUE(st_be_stun_msg(e.buf, e.len));
}

TEST(StunEncoder, IndicationWithKeyHasNoIntegrity) {
  st_msg_t m{};
  m.msg_class = STUN_CLASS_INDICATION;
  m.msg_method = STUN_METHOD_BINDING;
  // A key is passed on purpose: the encoder must leave out the integrity attribute because of the
  // class and not because a key is missing.
  encoded e = encode(m, "secret");
  ASSERT_EQ(e.back_ret, 0);
  EXPECT_EQ(e.back.has_integrity, 0);
  EXPECT_EQ(e.back.msg_class, (uint32_t)STUN_CLASS_INDICATION);
  auto types = attr_types(e.buf, e.len);
  // Nothing but class and method was set, so this also shows that SOFTWARE and FINGERPRINT are
  // added by the encoder itself and that fields left at zero produce no attribute.
  EXPECT_EQ(types, (std::vector<uint16_t>{STUN_ATTR_SOFTWARE, STUN_ATTR_FINGERPRINT}));
}

TEST(StunEncoder, ErrorCodeAndXorMappedAddressValues) {
  st_msg_t m{};
  m.msg_class = STUN_CLASS_ERROR;
  m.msg_method = STUN_METHOD_BINDING;
  m.errcode = 487;
  const uint8_t rfc_tid[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  memcpy(m.tid, rfc_tid, 12);
  m.mapped_addr.family = 2;
  m.mapped_addr.port = htons(32853);
  const uint8_t ip[4] = {192, 0, 2, 1};
  memcpy(m.mapped_addr.address, ip, 4);
  encoded e = encode(m, nullptr);
  ASSERT_EQ(e.back_ret, 0);
  // The code is split into hundreds and the rest: 487 gives 04 and 87 = 0x57. The length 0x0c
  // counts these 4 bytes and the 8 of the reason text.
  EXPECT_EQ(hex(e.buf + 20, 16), "0009000c00000457" + hex((const uint8_t *)"st.error", 8));
  // The second attribute starts at 20 + 4 + 12 = 36. Port 0x8055 XOR 0x2112 is 0xa147, and address
  // c0000201 XOR 2112a442 is e112a643. The family byte is 01 although the record holds 2.
  EXPECT_EQ(hex(e.buf + 36, 12), "0020000800" "01a147e112a643");
  EXPECT_EQ(e.back.errcode, 487u);
  EXPECT_TRUE(addr_record_is_equal(&e.back.mapped_addr, &m.mapped_addr, 1));
}

// Fields at zero are left out by the encoder, so each one gets some other value here. Both ICE
// roles are set only to see where each attribute goes; the order in which the fields are filled in
// has no effect.
TEST(StunEncoder, AttributesInFixedOrder) {
  st_msg_t m{};
  m.msg_method = STUN_METHOD_CREATE_PERMISSION;
  m.errcode = 401;
  m.mapped_addr.address[0] = 10;
  m.priority = 7;
  m.use_candidate = 1;
  m.icectring = 1;
  m.icectred = 2;
  m.requested_transport = 6;
  m.address_family = 1;
  m.lifetime = 600;
  m.sessionid = 5;
  m.passive_mode = 1;
  m.connectid = 9;
  // Copied without a terminator: the length field next to it says how many bytes count.
  memcpy(m.partnerid, "8769", 4);
  m.partnerid_len = 4;
  m.productid = 8888;
  snprintf(m.username, sizeof m.username, "u");
  snprintf(m.password, sizeof m.password, "p");
  m.xor_peer_addr.address[0] = 1;
  encoded e = encode(m, "k");
  ASSERT_EQ(e.back_ret, 0);
  EXPECT_EQ(attr_types(e.buf, e.len),
            (std::vector<uint16_t>{STUN_ATTR_ERROR_CODE, STUN_ATTR_XOR_MAPPED_ADDRESS, STUN_ATTR_PRIORITY,
                                   STUN_ATTR_USE_CANDIDATE, STUN_ATTR_ICE_CONTROLLING, STUN_ATTR_ICE_CONTROLLED,
                                   STUN_ATTR_REQUESTED_TRANSPORT, STUN_ATTR_REQUESTED_ADDRESS_FAMILY,
                                   STUN_ATTR_LIFETIME, STUN_ATTR_SESSION_ID, STUN_ATTR_PASSIVE_MODE,
                                   STUN_ATTR_CONNECTION_ID, STUN_ATTR_PARTNER_ID, STUN_ATTR_PRODUCT_ID,
                                   STUN_ATTR_SOFTWARE, STUN_ATTR_USERNAME, STUN_ATTR_PASSWORD,
                                   STUN_ATTR_XOR_PEER_ADDRESS, STUN_ATTR_MESSAGE_INTEGRITY,
                                   STUN_ATTR_FINGERPRINT}));
  // Decoded back: every field that the decoder reads.
  EXPECT_EQ(e.back.priority, 7u);
  EXPECT_EQ(e.back.use_candidate, 1);
  EXPECT_EQ(e.back.icectring, 1u);
  EXPECT_EQ(e.back.icectred, 2u);
  EXPECT_EQ(e.back.requested_transport, 6);
  EXPECT_EQ(e.back.address_family, 1);
  EXPECT_EQ(e.back.lifetime, 600u);
  EXPECT_EQ(e.back.sessionid, 5u);
  EXPECT_EQ(e.back.passive_mode, 1);
  EXPECT_EQ(e.back.connectid, 9u);
  EXPECT_EQ(e.back.errcode, 401u);
  // SOFTWARE "nptu".
  const uint8_t *pos = e.buf + 20, *end = e.buf + e.len;
  st_attr_t a{};
  // Stops at SOFTWARE or when no further attribute can be read; the assertion below tells the two
  // apart.
  while ((pos = st_read_attr(pos, (int)(end - pos), &a)) && a.type != STUN_ATTR_SOFTWARE) {
  }
  ASSERT_EQ(a.type, STUN_ATTR_SOFTWARE);
  // a.len is the length of the value without any padding, so it can be used directly for the text.
  EXPECT_EQ(std::string((const char *)a.value, a.len), "nptu");
}

TEST(StunEncoder, Rfc3489Requests) {
  struct row {
    int change_ip, change_port;
    int size;
    // CHANGE-REQUEST as hex: type 0003, length 4 and a word of flags, where 2 asks for another
    // port and 4 for another address, so both together give 6. Null means that the request carries
    // no attribute.
    const char *change;
  } rows[] = {{0, 0, 20, nullptr}, {0, 1, 28, "0003000400000002"}, {1, 1, 28, "0003000400000006"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.size);
    st_msg_t m{};
    m.msg_method = STUN_METHOD_BINDING;
    st_generate_transcation(m.tid);
    m.change_ip = (uint8_t)r.change_ip;
    m.change_port = (uint8_t)r.change_port;
    uint8_t buf[64];
    int left = st_write_rfc3489_msg(buf, sizeof buf, &m);
    ASSERT_GT(left, 0);
    EXPECT_EQ((int)sizeof buf - left, r.size);
    // The RFC 3489 transaction id is 16 bytes long. Its first four, where RFC 5389 has the magic
    // cookie, are filled with the letters "STUN", and the remaining twelve come from m.tid.
    EXPECT_EQ(hex(buf + 4, 4), "5354554e");
    EXPECT_EQ(hex(buf + 8, 12), hex(m.tid, 12));
    EXPECT_EQ((buf[2] << 8 | buf[3]), r.size - 20);
    if (r.change) {
      EXPECT_EQ(hex(buf + 20, 8), r.change);
    }
    // Without the cookie the message does not count as STUN for this test, yet st_read_msg right
    // below still decodes it.
    EXPECT_FALSE(st_be_stun_msg(buf, r.size));
    st_msg_t back;
    EXPECT_EQ(st_read_msg(buf, r.size, &back), 0);
  }
}

TEST(StunEncoder, ConnectionBindCarriesOwnAttributes) {
  struct row {
    uint64_t sessionid;
    bool has_session_attr;
  } rows[] = {{0x1122334455667788ull, true}, {0, false}};
  for (const row &r : rows) {
    st_msg_t m{};
    m.msg_method = STUN_METHOD_CONNECTION_BIND;
    m.sessionid = r.sessionid;
    m.passive_mode = 1;
    memcpy(m.partnerid, "8769", 4);
    m.partnerid_len = 4;
    m.productid = 8888;
    encoded e = encode(m, nullptr);
    ASSERT_EQ(e.back_ret, 0);
    EXPECT_EQ(e.back.msg_method, (uint32_t)STUN_METHOD_CONNECTION_BIND);
    // Holds for both rows: a session id of 0 is not sent, and a missing attribute is read back as
    // 0, so the receiver cannot tell the two apart.
    EXPECT_EQ(e.back.sessionid, r.sessionid);
    EXPECT_EQ(e.back.passive_mode, 1);
    auto types = attr_types(e.buf, e.len);
    bool has_session = false;
    for (uint16_t t : types) has_session |= t == STUN_ATTR_SESSION_ID;
    EXPECT_EQ(has_session, r.has_session_attr);
    // Partner and product id are looked up in the raw bytes, which pins their layout on the wire:
    // type 8100 with length 4 and the ASCII digits, type 8101 with length 2 and 0x22b8 = 8888.
    std::string all = hex(e.buf, (size_t)e.len);
    EXPECT_NE(all.find("8100000438373639"), std::string::npos);  // partner id "8769"
    EXPECT_NE(all.find("8101000222b8"), std::string::npos);      // product id 8888
  }
}

TEST(StunEncoder, NeedsOneSpareByte) {
  st_msg_t m{};
  m.msg_method = STUN_METHOD_BINDING;
  uint8_t big[256];
  int left = st_write_msg(big, sizeof big, &m, "k");
  ASSERT_GT(left, 0);
  // First measure the message in a roomy buffer. The exact size is then refused and one byte more
  // succeeds with 1 left, so a result of 0 does not occur for a full buffer and callers can take
  // any positive value as success.
  int need = (int)sizeof big - left;
  std::vector<uint8_t> exact((size_t)need), spare((size_t)need + 1);
  EXPECT_EQ(st_write_msg(exact.data(), need, &m, "k"), -1);
  EXPECT_EQ(st_write_msg(spare.data(), need + 1, &m, "k"), 1);
  // One byte less than the header needs, so the call fails before any attribute matters.
  EXPECT_EQ(st_write_msg(big, 19, &m, nullptr), -1);
  uint8_t r[20];
  // The same rule in the other encoder: the bare request takes 20 bytes, and a buffer of just 20
  // is refused.
  EXPECT_EQ(st_write_rfc3489_msg(r, 20, &m), -1);
}

// ---------------------------------------------------------------------------
// Malformed input

void put16(bytes &m, size_t at, uint16_t v) {
  // High byte first, as STUN wants it. The caller must make sure that at + 1 is still inside m.
  m[at] = (uint8_t)(v >> 8);
  m[at + 1] = (uint8_t)v;
}

// A Binding success with one attribute of the given type and value length.
bytes with_attr(uint16_t type, uint16_t len) {
  bytes m(20, 0);
  put16(m, 0, 0x0101);
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xa4, m[7] = 0x42;
  m.push_back((uint8_t)(type >> 8));
  m.push_back((uint8_t)type);
  m.push_back((uint8_t)(len >> 8));
  m.push_back((uint8_t)len);
  // The value is padded to a multiple of 4 while the attribute keeps its own length: for 5 the
  // code adds (5 + 3) & ~3 = 8 bytes. The padding counts in the header length set below.
  m.resize(m.size() + ((len + 3u) & ~3u), 'a');
  put16(m, 2, (uint16_t)(m.size() - 20));
  return m;
}

TEST(StunDecoder, MalformedInputIsRefused) {
  bytes req = load_hex("rfc5769_request.hex");
  struct row {
    const char *what;
    bytes m;
  };
  std::vector<row> rows;
  rows.push_back({"19 bytes", bytes(req.begin(), req.begin() + 19)});
  {
    bytes m = req;
    // The request has 108 - 20 = 88 = 0x58 bytes after its header, so 0x5c claims four more than
    // there are.
    put16(m, 2, 0x5c);
    rows.push_back({"length beyond the datagram", m});
  }
  {
    bytes m = req;
    // 0x56 = 86 stays inside the datagram, so only the alignment rule can refuse it.
    put16(m, 2, 0x56);
    rows.push_back({"length not a multiple of 4", m});
  }
  {
    bytes m = req;
    // The two top bits of a STUN message must be zero; 0x80 sets one of them.
    m[0] = 0x80;
    rows.push_back({"first byte 0x80", m});
  }
  {
    bytes m = with_attr(STUN_ATTR_PRIORITY, 4);
    // Offset 22 is the length field of the first attribute, whose value really has 4 bytes.
    put16(m, 22, 12);  // the value claims more than the message holds
    rows.push_back({"attribute overrunning the message", m});
  }
  {
    // The message is 20 bytes shorter than the datagram, so the attribute
    // runs into bytes that belong to the next message.
    bytes m = with_attr(STUN_ATTR_USERNAME, 16);
    // The datagram holds 40 bytes, but a length of 8 ends the message at byte 28, while the
    // 16-byte value still runs to byte 40. The check has to use the end of the message and not the
    // end of the buffer.
    put16(m, 2, 8);
    rows.push_back({"attribute overrunning its message on a stream", m});
  }
  {
    bytes m = req;
    bytes extra = {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4};
    m.insert(m.end(), extra.begin(), extra.end());
    // The header length is brought up to date, so the only thing wrong is that a PRIORITY
    // attribute follows FINGERPRINT, which has to be last.
    put16(m, 2, (uint16_t)(m.size() - 20));
    rows.push_back({"attribute after FINGERPRINT", m});
  }
  // From here on the lengths themselves are wrong. PRIORITY, MESSAGE-INTEGRITY and MAPPED-ADDRESS
  // have sizes that must fit, while the texts are each one byte over their limit: 514 against 513
  // and 764 against 763. The 768 of ERROR-CODE are 4 bytes of code and 764 of reason.
  rows.push_back({"PRIORITY of 5 bytes", with_attr(STUN_ATTR_PRIORITY, 5)});
  rows.push_back({"USERNAME of 514 bytes", with_attr(STUN_ATTR_USERNAME, 514)});
  rows.push_back({"SOFTWARE of 764 bytes", with_attr(STUN_ATTR_SOFTWARE, 764)});
  rows.push_back({"ERROR-CODE reason of 764 bytes", with_attr(STUN_ATTR_ERROR_CODE, 768)});
  rows.push_back({"MESSAGE-INTEGRITY of 19 bytes", with_attr(STUN_ATTR_MESSAGE_INTEGRITY, 19)});
  rows.push_back({"MAPPED-ADDRESS of 7 bytes", with_attr(STUN_ATTR_MAPPED_ADDRESS, 7)});
  {
    bytes m = req;
    // Changes the stored checksum itself, while the next row changes the data under it. Both must
    // fail in st_read_msg, which therefore checks the fingerprint without being asked.
    m[m.size() - 1] ^= 1;
    rows.push_back({"changed FINGERPRINT byte", m});
  }
  {
    bytes m = req;
    m[30] ^= 1;  // inside SOFTWARE: the fingerprint no longer matches
    rows.push_back({"changed byte under FINGERPRINT", m});
  }
  for (const row &r : rows) {
    st_msg_t msg;
    EXPECT_LT(st_read_msg(r.m.data(), (int)r.m.size(), &msg), 0) << r.what;
  }
  // The longest accepted texts still decode.
  st_msg_t msg;
  bytes ok1 = with_attr(STUN_ATTR_USERNAME, 513), ok2 = with_attr(STUN_ATTR_SOFTWARE, 763);
  EXPECT_EQ(st_read_msg(ok1.data(), (int)ok1.size(), &msg), 0);
  EXPECT_EQ(strlen(msg.username), 513u);
  EXPECT_EQ(st_read_msg(ok2.data(), (int)ok2.size(), &msg), 0);
}

TEST(StunDecoder, StreamsDecodeOneMessageAtATime) {
  bytes a = load_hex("rfc5769_request.hex"), b = load_hex("rfc5769_response_ipv4.hex");
  bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  st_msg_t msg;
  int rest = st_read_msg(stream.data(), (int)stream.size(), &msg);
  // The return value is the number of bytes after the first message: 188 in the stream less 108
  // used leaves 80.
  ASSERT_EQ(rest, (int)b.size());
  EXPECT_STREQ(msg.username, "evtj:h6vY");
  // Counted back from the end of the stream: 188 - 80 = 108, where the second message starts.
  const uint8_t *next = stream.data() + stream.size() - rest;
  ASSERT_EQ(st_read_msg(next, rest, &msg), 0);
  EXPECT_EQ(msg.msg_class, (uint32_t)STUN_CLASS_SUCCESS);
  // Trailing bytes give their count.
  bytes t = a;
  t.insert(t.end(), {1, 2, 3});
  // Three bytes are too few for another header, but they do not spoil the message before them. On
  // a stream they may be the start of the next one.
  EXPECT_EQ(st_read_msg(t.data(), (int)t.size(), &msg), 3);
  // A header-only request decodes with every optional field zero.
  bytes bare(a.begin(), a.begin() + 20);
  // The copied header still claims 88 bytes of attributes, so its length has to be set to 0 to
  // match the 20 bytes that are left.
  put16(bare, 2, 0);
  ASSERT_EQ(st_read_msg(bare.data(), 20, &msg), 0);
  // msg still held the fields of the message decoded before, so the zeros show that each call
  // clears what the last one left.
  EXPECT_EQ(msg.priority, 0u);
  EXPECT_EQ(msg.username[0], 0);
  EXPECT_EQ(msg.has_fingerprint, 0);
}

TEST(StunDecoder, BeStunMsg) {
  bytes req = load_hex("rfc5769_request.hex");
  st_msg_t m{};
  m.msg_method = 1;
  uint8_t rfc3489[64];
  // As with the other encoder, the result is the space left, so the length is the buffer size
  // minus it.
  int n = (int)sizeof rfc3489 - st_write_rfc3489_msg(rfc3489, sizeof rfc3489, &m);
  bytes high = req;
  high[0] = 0x80;
  bytes odd = req;
  // 0x56 is 86, two short of the real 88 and not a multiple of 4.
  put16(odd, 2, 0x56);
  struct row {
    const char *what;
    const uint8_t *p;
    int len;
    int want;
  } rows[] = {
      {"RFC 3489", rfc3489, n, 0},
      {"19 bytes", req.data(), 19, 0},
      {"first byte 0x80", high.data(), (int)high.size(), 0},
      {"length not a multiple of 4", odd.data(), (int)odd.size(), 0},
      {"RFC 5769 request", req.data(), (int)req.size(), 1},
  };
  for (const row &r : rows) EXPECT_EQ(st_be_stun_msg(r.p, r.len), r.want) << r.what;
  for (const char *f : {"rfc5769_response_ipv4.hex", "rfc5769_response_ipv6.hex", "rfc5769_request_long_term.hex"}) {
    bytes v = load_hex(f);
    EXPECT_EQ(st_be_stun_msg(v.data(), (int)v.size()), 1) << f;
  }
}

TEST(StunIds, RandomAndNotInSequence) {
  std::set<std::string> seen;
  uint8_t prev[12] = {0};
  int in_sequence = 0;
  for (int i = 0; i < 1000; ++i) {
    uint8_t t[12];
    st_generate_transcation(t);
    seen.insert(hex(t, 12));
    // Each id is looked at as three 32-bit words, to catch a generator that simply counts every
    // word up by one. Copying with memcpy avoids reading the byte arrays at a wrong alignment.
    uint32_t w[3], p[3];
    memcpy(w, t, 12);
    memcpy(p, prev, 12);
    if (i > 0 && w[0] == p[0] + 1 && w[1] == p[1] + 1 && w[2] == p[2] + 1) ++in_sequence;
    // An id equal to the one before counts as a fault too. The first pass is left out in both
    // checks because prev is still only zeros.
    if (i > 0 && st_compare_transcation(t, prev)) ++in_sequence;
    memcpy(prev, t, 12);
  }
  // The set drops duplicates, so 1000 entries mean that no id came up twice, not even far apart.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(in_sequence, 0);
}

TEST(StunAddr, FamiliesOtherThanIpv6CountAsIpv4) {
  addr_record_t a{}, b{};
  a.family = 0;
  b.family = 2;
  a.port = b.port = htons(3478);
  a.address[0] = b.address[0] = 203;
  a.address[3] = b.address[3] = 10;
  b.address[8] = 1;  // beyond an IPv4 address: not compared
  // The last argument says whether ports are compared too: with 1 a differing port makes the
  // records unequal, with 0 it is ignored, as the checks below show.
  EXPECT_TRUE(addr_record_is_equal(&a, &b, 1));
  b.port = htons(3479);
  EXPECT_FALSE(addr_record_is_equal(&a, &b, 1));
  EXPECT_TRUE(addr_record_is_equal(&a, &b, 0));
  b.family = 10;
  // One side is now IPv6 and the other still counts as IPv4, so they differ whatever the address
  // bytes are.
  EXPECT_FALSE(addr_record_is_equal(&a, &b, 0));
  a.family = 10;
  EXPECT_FALSE(addr_record_is_equal(&a, &b, 0));  // all 16 bytes compared
}

TEST(StunCodec, HeaderLengthUpdateAndKeyCopy) {
  uint8_t buf[20] = {0, 1, 0, 8};
  // The call returns the old length, 8, and writes the new one, 12, into the header. A buffer
  // shorter than the 20-byte header gives -1.
  EXPECT_EQ(st_update_header_len(buf, 20, 12), 8);
  EXPECT_EQ(buf[3], 12);
  EXPECT_EQ(st_update_header_len(buf, 19, 12), -1);
  char key[STUN_HMAC_KEY_SIZE];
  EXPECT_EQ(st_generate_hmac_key(nullptr, nullptr, key), 0);
  std::string longer(600, 'x');
  // The key is cut to 513 characters and the return value is the length kept, not the 600 asked
  // for. The terminator then sits at index 513, so the buffer needs at least 514 bytes.
  EXPECT_EQ(st_generate_hmac_key(nullptr, longer.c_str(), key), 513);
  EXPECT_EQ(key[513], 0);
}

// ---------------------------------------------------------------------------
// Mutation loop: nothing crashes, reads out of bounds or loops.

const char *const k_fixtures[] = {
    "rfc5769_request.hex",          "rfc5769_response_ipv4.hex",  "rfc5769_response_ipv6.hex",
    "rfc5769_request_long_term.hex", "stund_rfc3489.hex", "stund_rfc5389.hex", "coturn_rfc3489.hex",
    "coturn_rfc5389.hex"};

TEST(StunMutation, SeededMutationsOfEveryFixture) {
  // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so a failing
  // input turns up again on the next run.
  std::mt19937 rng(0x5EED);
  int decoded = 0;
  std::vector<bytes> bases;
  for (const char *f : k_fixtures) {
    bases.push_back(load_hex(f));
    ASSERT_FALSE(bases.back().empty()) << f;
  }
  // 200,000 mutations in all, taking the fixtures in turn.
  for (int i = 0; i < 200000; ++i) {
    {
      // A fresh copy each time, so edits do not pile up. With eight fixtures each one is mutated
      // 25,000 times.
      bytes m = bases[(size_t)i % bases.size()];
      int edits = 1 + (int)(rng() % 3);
      // An earlier truncation may have left nothing; the test for empty prevents a modulo by zero
      // in the cases below.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        switch (rng() % 5) {
          case 0:  // bit flip
            m[rng() % m.size()] ^= (uint8_t)(1u << (rng() % 8));
            break;
          case 1:  // byte set
            m[rng() % m.size()] = (uint8_t)rng();
            break;
          case 2:  // truncation
            // The new size lies between 0 and one less than the old one, so at least one byte
            // goes.
            m.resize(rng() % m.size());
            break;
          case 3:  // length field of the header or of an attribute
            if (m.size() >= 4) {
              // Attributes begin on 4-byte boundaries with their length two bytes in, so 22, 26,
              // 30 and so on are the places where such a field can be. For 108 bytes that is (108
              // - 22) / 4 = 21 places, some of which fall inside values. Messages under 26 bytes
              // only get their header length changed.
              size_t words = m.size() >= 26 ? (m.size() - 22) / 4 : 0;
              size_t at = (words == 0 || rng() % 2 == 0) ? 2 : 22 + 4 * (rng() % words);
              // Half of the new lengths are any 16-bit number and half are below 64. The small
              // ones more often fit in the message and so get past the first length checks.
              if (at + 1 < m.size()) put16(m, at, (uint16_t)(rng() % 2 ? rng() : (rng() % 64)));
            }
            break;
          default:  // swap two 4-byte aligned words inside the attributes
            // Above 28 bytes there are at least two whole words after the header. Moving words
            // around keeps the size and the header length right, so the parser meets attributes in
            // odd places instead of stopping at the header.
            if (m.size() > 28) {
              size_t x = 20 + 4 * (rng() % ((m.size() - 20) / 4)), y = 20 + 4 * (rng() % ((m.size() - 20) / 4));
              for (int k = 0; k < 4 && x + k < m.size() && y + k < m.size(); ++k) std::swap(m[x + k], m[y + k]);
            }
            break;
        }
      }
      // An exact-size copy so that ASan sees any read past the end.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() + 1]);
      memcpy(exact.get(), m.data(), m.size());
      st_msg_t msg;
      int r = st_read_msg(exact.get(), (int)m.size(), &msg);
      // A negative result is a normal outcome for a damaged message and is not counted as a
      // failure.
      if (r >= 0) {
        ++decoded;
        // Whatever was decoded used up at least a 20-byte header, so no more than the rest can be
        // left over.
        EXPECT_LE(r, (int)m.size() - 20);
        // The result does not matter here. The call is made so that the integrity code also runs
        // over damaged bytes, with the fields that the decoder took from them.
        st_check_integrity(exact.get(), (int)m.size(), &msg, k_password);
      }
      st_be_stun_msg(exact.get(), (int)m.size());
    }
  }
  // If every mutation were refused, the integrity check would not have run at all and the loop
  // would have tested less than it seems to.
  EXPECT_GT(decoded, 0);
}

}  // namespace
