// Known answers: the transport's protected payloads against raw mbed TLS as
// the independent oracle, both ways, and a table of tampered messages.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <functional>
#include <string>

#include "ikcp_test_util.h"

namespace {

using kcptest::one_end;
using kcptest::parse_segs;
using kcptest::seg_bytes;

// Takes two digits per byte, so a trailing single digit is dropped, and std::stoi throws on text
// that isn't hex.
std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
  return v;
}

// ---- the oracle -----------------------------------------------------------------

std::vector<uint8_t> ecb_raw(const std::vector<uint8_t> &key, const std::vector<uint8_t> &blocks, bool enc) {
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  // AES needs a different key schedule for each direction, so the schedule must match the mode
  // passed to the block calls below.
  if (enc)
    mbedtls_aes_setkey_enc(&ctx, key.data(), (unsigned)key.size() * 8);
  else
    mbedtls_aes_setkey_dec(&ctx, key.data(), (unsigned)key.size() * 8);
  std::vector<uint8_t> out(blocks.size());
  // Each 16-byte block is handled on its own, with no padding added or removed: callers supply the
  // padding themselves. A trailing partial block would stay zero in the output.
  for (size_t i = 0; i + 16 <= blocks.size(); i += 16)
    mbedtls_aes_crypt_ecb(&ctx, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, blocks.data() + i, out.data() + i);
  mbedtls_aes_free(&ctx);
  return out;
}

// ciphertext ‖ tag ‖ tag_len ‖ aad ‖ aad_len ‖ iv ‖ iv_len, as the peer lays it out.
std::vector<uint8_t> gcm_raw(const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv,
                             const std::vector<uint8_t> &aad, const std::vector<uint8_t> &plain, size_t tag_len) {
  mbedtls_gcm_context ctx;
  mbedtls_gcm_init(&ctx);
  mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key.data(), (unsigned)key.size() * 8);
  // GCM ciphertext is as long as the plaintext; only the tag and the trailer add bytes.
  std::vector<uint8_t> ct(plain.size()), tag(tag_len);
  EXPECT_EQ(mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, plain.size(), iv.data(), iv.size(), aad.data(),
                                      aad.size(), plain.data(), ct.data(), tag_len, tag.data()),
            0);
  mbedtls_gcm_free(&ctx);
  std::vector<uint8_t> v = ct;
  v.insert(v.end(), tag.begin(), tag.end());
  // Each length byte follows its field, so the layout can be parsed from the end backwards. One
  // byte holds a length, which limits each of these fields to 255 bytes.
  v.push_back((uint8_t)tag_len);
  v.insert(v.end(), aad.begin(), aad.end());
  v.push_back((uint8_t)aad.size());
  v.insert(v.end(), iv.begin(), iv.end());
  v.push_back((uint8_t)iv.size());
  return v;
}

const std::vector<uint8_t> kEcbKey = hex("000102030405060708090a0b0c0d0e0f");
const std::vector<uint8_t> kEcbPlain = hex("00112233445566778899aabbccddeeff");
const std::vector<uint8_t> kGcmKey = hex("feffe9928665731c6d6a8f9467308308");
const std::vector<uint8_t> kGcmIv = hex("cafebabefacedbaddecaf888");
const std::vector<uint8_t> kGcmPlain = hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");

std::vector<uint8_t> g_iv_script;
// Repeats the script as often as needed to fill n bytes, so a 12-byte script answers a 12-byte
// request exactly. The script must be set first: an empty one would make the modulo divide by
// zero.
int scripted_rand(void *buf, int n) {
  for (int i = 0; i < n; ++i) static_cast<uint8_t *>(buf)[i] = g_iv_script[(size_t)i % g_iv_script.size()];
  return 0;
}

// A sender whose one user message is read back from its datagram.
std::vector<uint8_t> sent_payload(int mode, const std::vector<uint8_t> &key, const std::vector<uint8_t> &plain) {
  one_end e(0, 128, key.data(), (int)key.size());
  // The lengths are IV 12, AAD 0 and tag 16, which the GCM vectors below have to match.
  if (mode == 2) {
    EXPECT_EQ(ikcp_set_aes_auth(e.kcp, 2, 12, 0, 16), 0);
  }
  e.add_udp();
  e.agree(TUNNEL_NPTU);
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_DIRECT, 0);
  // The call reports the length of the plain message, not the longer protected one.
  EXPECT_EQ(ikcp_sv2p_msg(e.kcp, &mc, nullptr, plain.data(), (int)plain.size()), (int)plain.size());
  auto d = e.sent_udp();
  EXPECT_EQ(d.size(), 1u);
  // EXPECT_EQ doesn't stop the function, so this return keeps d[0] from being read when nothing
  // was sent.
  if (d.empty()) return {};
  // Cuts off only the segment header. The message head byte stays in front of the protected bytes,
  // which is why the expected values begin with 0x04.
  return std::vector<uint8_t>(d[0].begin() + IKCP_HEAD_LEN, d[0].end());
}

TEST(IkcpAesKat, EcbMatchesFips197AndRawMbedTls) {
  // A message that already fills its block still gets a whole block of padding: 16 bytes of value
  // 0x10, so 16 plain bytes become 32 encrypted ones.
  std::vector<uint8_t> pad(16, 0x10);
  std::vector<uint8_t> want = {0x04};
  auto c1 = ecb_raw(kEcbKey, kEcbPlain, true);
  auto c2 = ecb_raw(kEcbKey, pad, true);
  // Fixed answers check the oracle itself, so a mistake in ecb_raw can't pass by agreeing with the
  // transport.
  EXPECT_EQ(c1, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  EXPECT_EQ(c2, hex("954f64f2e4e86e9eee82d20216684899"));
  want.insert(want.end(), c1.begin(), c1.end());
  want.insert(want.end(), c2.begin(), c2.end());
  auto got = sent_payload(1, kEcbKey, kEcbPlain);
  EXPECT_EQ(got, want);
  // Raw mbed TLS takes the transport's bytes back to the message.
  auto back = ecb_raw(kEcbKey, std::vector<uint8_t>(got.begin() + 1, got.end()), false);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 16), kEcbPlain);
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 16, back.end()), pad);
}

TEST(IkcpAesKat, GcmMatchesTestCase3AndRawMbedTls) {
  g_iv_script = kGcmIv;
  ikcp_rand_fn saved = ikcp_aes_rand;
  // The random source is a global, replaced only while the message is sent. It is put back before
  // the first ASSERT, which could leave the test early.
  ikcp_aes_rand = scripted_rand;
  auto got = sent_payload(2, kGcmKey, kGcmPlain);
  ikcp_aes_rand = saved;
  std::vector<uint8_t> want = {0x04};
  auto body = gcm_raw(kGcmKey, kGcmIv, {}, kGcmPlain, 16);
  want.insert(want.end(), body.begin(), body.end());
  // 1 head byte + 64 ciphertext + 16 tag + 1 + 0 AAD + 1 + 12 IV + 1 = 96. It is an ASSERT because
  // the slices below index up to byte 81.
  ASSERT_EQ(got.size(), 96u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.begin() + 65),
            hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 65, got.begin() + 81), hex("4d5c2af327cd64a62cf35abd2ba6fab4"));
  // Raw mbed TLS verifies and decrypts what the transport sent.
  mbedtls_gcm_context ctx;
  mbedtls_gcm_init(&ctx);
  mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, kGcmKey.data(), 128);
  std::vector<uint8_t> plain(64);
  EXPECT_EQ(mbedtls_gcm_auth_decrypt(&ctx, 64, kGcmIv.data(), 12, nullptr, 0, got.data() + 65, 16, got.data() + 1,
                                     plain.data()),
            0);
  mbedtls_gcm_free(&ctx);
  EXPECT_EQ(plain, kGcmPlain);
}

// ---- receiving ------------------------------------------------------------------

struct delivered {
  mchan_t mc;
  std::vector<uint8_t> bytes;
};
std::vector<delivered> g_got;
// Joins the scattered areas into one buffer, then sets its size to len, so the areas' spare room
// isn't compared. Returning len reports the whole message as taken.
int record(void *, const mchan_t *mc, const struct iovec *iov, int cnt, int len) {
  delivered d{*mc, {}};
  for (int i = 0; i < cnt; ++i) {
    auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
    d.bytes.insert(d.bytes.end(), p, p + iov[i].iov_len);
  }
  d.bytes.resize((size_t)len);
  g_got.push_back(d);
  return len;
}

// Handler and g_got are globals, so only one receiver may be alive at a time; the tests give each
// its own scope. Construction empties g_got, so its size counts this receiver's deliveries alone.
struct receiver : one_end {
  // Number of the next pushed segment. A test sets it back to send another segment under a number
  // already used.
  uint32_t sn = 0;
  receiver(int mode, const std::vector<uint8_t> &key) : one_end(1, 128, key.data(), (int)key.size()) {
    if (mode == 2) {
      EXPECT_EQ(ikcp_set_aes_auth(kcp, 2, 12, 0, 16), 0);
    }
    add_udp();
    agree(TUNNEL_NPTU);
    g_got.clear();
    g_p2sv_handler = record;
  }
  ~receiver() { g_p2sv_handler = nullptr; }
  // The head goes in unencrypted ahead of the protected bytes. Feeding and reading happen in the
  // same call, so the caller can check g_got and the counters right after it.
  void push(const std::vector<uint8_t> &head, const std::vector<uint8_t> &protected_body) {
    std::vector<uint8_t> p = head;
    p.insert(p.end(), protected_body.begin(), protected_body.end());
    feed_udp(seg_bytes(peer_seg(IKCP_CMD_PUSH, sn++, 0, 128, (uint32_t)kcpfake::fclock::now()), p));
    read_udp();
  }
};

std::vector<uint8_t> svb_head() {
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  mc.chid = 5;
  mc.chseq = 1;
  uint8_t b[16];
  int n = mchan_encode_head(b, &mc);
  return std::vector<uint8_t>(b, b + n);
}

TEST(IkcpAesKat, ReceiverTurnsOracleVectorsIntoPlaintext) {
  {
    receiver r(1, kEcbKey);
    std::vector<uint8_t> blocks = kEcbPlain;
    blocks.insert(blocks.end(), 16, 0x10);
    r.push({0x04}, ecb_raw(kEcbKey, blocks, true));
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].bytes, kEcbPlain);
  }
  {
    receiver r(2, kGcmKey);
    r.push({0x04}, gcm_raw(kGcmKey, kGcmIv, {}, kGcmPlain, 16));
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].bytes, kGcmPlain);
  }
}

struct tamper_case {
  const char *what;
  int mode;
  // A function rather than bytes, because each case is built anew for the service pass and the
  // user pass.
  std::function<std::vector<uint8_t>()> body;
};

std::vector<uint8_t> flip(std::vector<uint8_t> v, size_t at) {
  v[at] ^= 0x01;
  return v;
}

// Encrypts the given last block as it is, so decryption yields exactly the chosen bad padding
// behind one ordinary block.
std::vector<uint8_t> ecb_with_last_block(const std::vector<uint8_t> &last) {
  std::vector<uint8_t> blocks(16, 0x61);
  blocks.insert(blocks.end(), last.begin(), last.end());
  return ecb_raw(kEcbKey, blocks, true);
}

TEST(IkcpAesKat, TamperedMessagesTakeNoPlaceAndTheGenuineOneFillsIt) {
  std::vector<uint8_t> p40(40, 0x5c);
  auto good = [&] { return gcm_raw(kGcmKey, kGcmIv, {}, p40, 16); };
  std::vector<uint8_t> pad0(16, 0x41), pad17(16, 0x41), uneven(16, 0x41);
  pad0[15] = 0;
  pad17[15] = 17;
  // The block ends in 4, 3, 4, 4: the last byte claims four padding bytes, but one of them
  // disagrees.
  for (int i = 12; i < 16; ++i) uneven[i] = 4;
  uneven[13] = 3;
  // The body is 40 ciphertext bytes, then the tag, so offset 3 hits ciphertext and 40 + 5 the
  // sixth tag byte. The three length cases are correctly authenticated under the right key and
  // differ from the configured 12, 0 and 16 only in one length. The short tail keeps 20 ciphertext
  // bytes and loses every length byte.
  const tamper_case cases[] = {
      {"ciphertext bit", 2, [&] { return flip(good(), 3); }},
      {"tag bit", 2, [&] { return flip(good(), 40 + 5); }},
      {"tag length 12", 2, [&] { return gcm_raw(kGcmKey, kGcmIv, {}, p40, 12); }},
      {"iv length 16", 2, [&] { return gcm_raw(kGcmKey, hex("cafebabefacedbaddecaf88800112233"), {}, p40, 16); }},
      {"aad length 4", 2, [&] { return gcm_raw(kGcmKey, kGcmIv, hex("01020304"), p40, 16); }},
      {"tail cut short", 2,
       [&] {
         auto g = good();
         return std::vector<uint8_t>(g.begin(), g.begin() + 20);
       }},
      {"ecb pad 0", 1, [&] { return ecb_with_last_block(pad0); }},
      {"ecb pad 17", 1, [&] { return ecb_with_last_block(pad17); }},
      {"ecb pad unequal", 1, [&] { return ecb_with_last_block(uneven); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto &key = c.mode == 1 ? kEcbKey : kGcmKey;
    auto next_good = [&](int kind) {
      std::vector<uint8_t> blocks = {0x10, 0x20, 0x30};
      if (c.mode == 1) {
        std::vector<uint8_t> b = blocks;
        // Three message bytes need 13 bytes of value 13 to fill the 16-byte block.
        b.insert(b.end(), 13, 13);
        return ecb_raw(kEcbKey, b, true);
      }
      (void)kind;
      return gcm_raw(kGcmKey, kGcmIv, {}, blocks, 16);
    };
    // Service data and a user message alike: the tampered message takes no
    // place and is not acknowledged; the genuine one with its number fills
    // it, and the stream goes on.
    for (bool service : {true, false}) {
      SCOPED_TRACE(service ? "service data" : "user message");
      // A new receiver for each pass starts the drop counter and the sequence numbers from zero.
      receiver r(c.mode, key);
      std::vector<uint8_t> head = service ? svb_head() : std::vector<uint8_t>{0x04};
      r.push(head, c.body());
      EXPECT_TRUE(g_got.empty());
      EXPECT_EQ(r.kb()->dec_drops, 1u);
      EXPECT_EQ(r.kb()->rcv_qnxt, 0u);
      EXPECT_EQ(r.kb()->aqlen, 0) << "a tampered number is never acknowledged";
      // The tampered push used number 0, so going back makes the genuine message arrive under that
      // same number.
      r.sn = 0;
      r.push(head, next_good(0));
      // This one carries number 1 and is a user message in both passes; its delivery shows that
      // the stream moved past the refilled place.
      r.push({0x04}, next_good(0));
      ASSERT_EQ(g_got.size(), 2u);
      EXPECT_EQ(MCHAN_METHOD(g_got[0].mc.flags), service ? SVBMethodData : 0);
      EXPECT_EQ(g_got[0].bytes, (std::vector<uint8_t>{0x10, 0x20, 0x30}));
      EXPECT_EQ(g_got[1].bytes, (std::vector<uint8_t>{0x10, 0x20, 0x30}));
      // Still 1: neither genuine message was counted as a drop.
      EXPECT_EQ(r.kb()->dec_drops, 1u);
    }
  }
}

}  // namespace
