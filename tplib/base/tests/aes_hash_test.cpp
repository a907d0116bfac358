// AES jobs in both layouts, HMAC-SHA1, CRC-32 and base64.
//
// Known-answer vectors pin the layouts to the standards; the tables then walk
// the size, padding and trailer rules; the mutation loop feeds the GCM trailer
// reader forged lengths under ASan.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>

#include "yk_aes.h"
#include "yk_hash.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes two hex digits per byte, so "4d61" gives the bytes 0x4d and 0x61. The bound i + 1 < size
// leaves out an odd last digit, and an empty string gives an empty vector.
bytes from_hex(const std::string &hex) {
  bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return b;
}

// Writes the high nibble first and in lower case. The expected digests and ciphertexts are
// compared as strings, so they have to be in lower case too.
std::string to_hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string to_hex(const bytes &b) { return to_hex(b.data(), b.size()); }

// Byte i is seed + 7 * i modulo 256. Because 7 is odd, the values repeat only after 256 bytes, so
// a block that is moved or swapped shows up in a comparison. A length of 0 gives an empty vector,
// whose data() may be null.
bytes pattern(size_t n, uint8_t seed = 1) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(seed + i * 7);
  return b;
}

const bytes k_key32 = pattern(32, 0x40);

// The job borrows the three buffers, so the vectors must outlive it and must not be resized while
// it is in use. out_len goes in as the capacity and comes back from a successful call as the
// length produced. The braces zero everything else, so the iv, aad and tag lengths start at 0
// unless the caller sets them.
yk_aes_t make_job(const bytes &in, bytes &out, const bytes &key, uint32_t mode) {
  yk_aes_t j{};
  j.in = in.data();
  j.in_len = (uint32_t)in.size();
  j.out = out.data();
  j.out_len = (uint32_t)out.size();
  j.key = key.data();
  j.key_len = (uint32_t)key.size();
  j.mode = mode;
  return j;
}

// Fills all 16 bytes of both fields whatever the lengths are, and stores the lengths unchecked.
// That lets a table pass 17 to test the refusal without this helper writing past the arrays.
void set_gcm(yk_aes_t &j, uint32_t iv_len, uint32_t aad_len, uint32_t tag_len) {
  for (uint32_t i = 0; i < 16; ++i) {
    j.iv[i] = (uint8_t)(0xA0 + i);
    j.aad[i] = (uint8_t)(0xC0 + i);
  }
  j.iv_len = iv_len;
  j.aad_len = aad_len;
  j.tag_len = tag_len;
}

// GCM message made by yk_aes_encrypt (checked against the vectors below).
bytes gcm_message(const bytes &plain, const bytes &key, uint32_t iv_len, uint32_t aad_len,
                  uint32_t tag_len) {
  // The exact layout length: the three fields and one length byte for each. 100 plain bytes with a
  // 12-byte iv, 16 of aad and a 16-byte tag make 100 + 12 + 16 + 16 + 3 = 147.
  bytes out(plain.size() + iv_len + aad_len + tag_len + 3);
  yk_aes_t j = make_job(plain, out, key, YK_AES_MODE_GCM);
  set_gcm(j, iv_len, aad_len, tag_len);
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so does not
  // compile in a function that returns bytes.
  EXPECT_EQ(0, yk_aes_encrypt(&j));
  EXPECT_EQ(out.size(), j.out_len);
  return out;
}

// Raw AES-ECB of whole blocks, with no padding added, to craft padding that
// yk_aes_encrypt would never produce.
bytes raw_ecb_encrypt(const bytes &plain, const bytes &key) {
  // The plaintext must be a multiple of 16 bytes, since the loop hands over a whole block at each
  // offset and a short last block would be read past its end.
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  EXPECT_EQ(0, mbedtls_aes_setkey_enc(&ctx, key.data(), (unsigned)key.size() * 8));
  bytes out(plain.size());
  for (size_t off = 0; off < plain.size(); off += 16)
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, plain.data() + off, out.data() + off);
  mbedtls_aes_free(&ctx);
  return out;
}

// ------------------------------------------------------------ known answers

TEST(AesVectors, Fips197BlockThenAWholePaddingBlock) {
  const bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  const bytes plain = from_hex("00112233445566778899aabbccddeeff");
  // A plaintext that already fills its block still gets a padding block, so 16 bytes become 32.
  bytes out(32);
  yk_aes_t j = make_job(plain, out, key, YK_AES_MODE_ECB);
  ASSERT_EQ(0, yk_aes_encrypt(&j));
  ASSERT_EQ(32u, j.out_len);
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", to_hex(out.data(), 16));

  // The second block is sixteen bytes of 16.
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  // mbedTLS uses a separate key schedule for decryption, so the block is opened with setkey_dec.
  // Reading it through mbedTLS shows the raw padding, which yk_aes_decrypt would strip.
  ASSERT_EQ(0, mbedtls_aes_setkey_dec(&ctx, key.data(), 128));
  uint8_t block[16];
  mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, out.data() + 16, block);
  mbedtls_aes_free(&ctx);
  EXPECT_EQ("10101010101010101010101010101010", to_hex(block, 16));

  bytes back(32);
  yk_aes_t d = make_job(out, back, key, YK_AES_MODE_ECB);
  ASSERT_EQ(0, yk_aes_decrypt(&d));
  EXPECT_EQ(16u, d.out_len);
  EXPECT_EQ(to_hex(plain), to_hex(back.data(), 16));
  EXPECT_EQ(0, back[16]) << "a terminator follows the plaintext";
}

const char k_gcm_key[] = "feffe9928665731c6d6a8f9467308308";
const char k_gcm_iv[] = "cafebabefacedbaddecaf888";
const char k_gcm_plain[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char k_gcm_cipher[] =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";

TEST(AesVectors, GcmTestCase3InTheTrailerLayout) {
  const bytes key = from_hex(k_gcm_key), iv = from_hex(k_gcm_iv), plain = from_hex(k_gcm_plain);
  // 64 ciphertext + 16 tag + 1 + 0 aad + 1 + 12 iv + 1 = 95, with no byte to spare.
  bytes out(95);
  yk_aes_t j = make_job(plain, out, key, YK_AES_MODE_GCM);
  memcpy(j.iv, iv.data(), 12);
  j.iv_len = 12;
  j.tag_len = 16;
  ASSERT_EQ(0, yk_aes_encrypt(&j));
  ASSERT_EQ(95u, j.out_len);
  // The short literals are the trailer's length bytes in hex: "10" is a 16-byte tag, "00" an
  // absent aad and "0c" a 12-byte iv. Each length stands behind its field, which lets a reader
  // start at the last byte and work towards the front.
  EXPECT_EQ(std::string(k_gcm_cipher) + "4d5c2af327cd64a62cf35abd2ba6fab4" + "10" + "00" + k_gcm_iv +
                "0c",
            to_hex(out));

  // Exactly the plaintext's size. Unlike the ECB job above, GCM decryption is given no room for a
  // terminator.
  bytes back(64);
  // The sizes and the iv are left at zero here. Decryption takes them from the trailer and reports
  // them in the job, which the checks below read back.
  yk_aes_t d = make_job(out, back, key, YK_AES_MODE_GCM);
  ASSERT_EQ(0, yk_aes_decrypt(&d));
  EXPECT_EQ(64u, d.out_len);
  EXPECT_EQ(to_hex(plain), to_hex(back));
  EXPECT_EQ(12u, d.iv_len);
  EXPECT_EQ(0u, d.aad_len);
  EXPECT_EQ(16u, d.tag_len);
  EXPECT_EQ(k_gcm_iv, to_hex(d.iv, 12));
}

TEST(AesVectors, GcmTestCase4WithSixteenBytesOfItsAad) {
  const bytes key = from_hex(k_gcm_key), iv = from_hex(k_gcm_iv);
  bytes plain = from_hex(k_gcm_plain);
  plain.resize(60);
  const bytes aad20 = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 ciphertext + 16 tag + 1 + 16 aad + 1 + 12 iv + 1 = 107.
  bytes out(107);
  yk_aes_t j = make_job(plain, out, key, YK_AES_MODE_GCM);
  memcpy(j.iv, iv.data(), 12);
  j.iv_len = 12;
  j.tag_len = 16;

  j.aad_len = 20;  // the case's own aad does not fit the 16-byte field
  EXPECT_EQ(YK_AES_ERR_PARAM, yk_aes_encrypt(&j));

  // The same job is used again after the refusal, which relies on a refused call leaving out_len
  // at the capacity of 107.
  memcpy(j.aad, aad20.data(), 16);
  j.aad_len = 16;
  ASSERT_EQ(0, yk_aes_encrypt(&j));
  ASSERT_EQ(107u, j.out_len);
  // GCM encrypts with a key stream that depends on key and iv alone, so the 60 bytes (120 hex
  // digits) equal the start of the previous test's ciphertext. The tag also covers the aad, so the
  // value here belongs to the shortened 16-byte aad.
  EXPECT_EQ(std::string(k_gcm_cipher, 120) + "83b88939c0c24e18518cdc4df2bd44ff" + "10" +
                "feedfacedeadbeeffeedfacedeadbeef" + "10" + k_gcm_iv + "0c",
            to_hex(out));

  bytes back(60);
  yk_aes_t d = make_job(out, back, key, YK_AES_MODE_GCM);
  ASSERT_EQ(0, yk_aes_decrypt(&d));
  EXPECT_EQ(to_hex(plain), to_hex(back));
  EXPECT_EQ(16u, d.aad_len);
  EXPECT_EQ("feedfacedeadbeeffeedfacedeadbeef", to_hex(d.aad, 16));
}

TEST(HashVectors, HmacSha1Rfc2202) {
  struct Case {
    bytes key;
    std::string data;
    const char *digest;
  };
  const Case cases[] = {
      {bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // Keys longer than the 64-byte block are hashed first.
      {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.digest);
    uint8_t out[HMAC_SHA1_LEN];
    // The data comes before the key in the argument list. Both are a pointer and a length, so a
    // swap could go unnoticed by the compiler.
    hmac_sha1(c.data.data(), (uint32_t)c.data.size(), c.key.data(), (uint32_t)c.key.size(), out);
    EXPECT_EQ(c.digest, to_hex(out, sizeof(out)));
  }
}

TEST(HashVectors, Crc32) {
  // The usual check value of the reflected CRC-32 used by zlib and Ethernet. It pins polynomial,
  // bit order, initial value and final inversion together.
  EXPECT_EQ(0xCBF43926u, hash_crc32("123456789", 9));
  EXPECT_EQ(0x414FA339u, hash_crc32("The quick brown fox jumps over the lazy dog", 43));
  EXPECT_EQ(0u, hash_crc32("", 0));
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char *text;
    // Capacity told to the decoder, at most 8 here because the loop below decodes into an 8-byte
    // array.
    int out_size;
    int result;
    const char *hex;  // bytes written when result >= 0
  };
  const Case cases[] = {
      {"TWFu", 8, 3, "4d616e"},
      {"TW==", 8, 1, "4d"},
      {"TWE=", 8, 2, "4d61"},
      {"T*Fu", 8, -1, ""},
      {"TWFu", 2, -1, ""},      // the group's 3 bytes do not fit
      {"TWFuTWFu", 5, -1, ""},  // the second group does not fit
      {"TWE=TWFu", 8, 5, "4d614d616e"},  // decoding goes on behind a padded group
      {"TQ==TWFu", 8, 1, "4d"},          // a "=" that begins a group ends the text
      {" T W\tF\r\nu\v\f", 8, 3, "4d616e"},
      {"-_-_", 8, 3, "fbffbf"},  // URL-safe letters
      {"+/+/", 8, 3, "fbffbf"},
      {"TWFuT", 8, 3, "4d616e"},  // a single trailing character gives no byte
      {"TWFuTQ", 8, 4, "4d616e4d"},
      {"", 8, 0, ""},
      {"=TWFu", 8, 0, ""},
      {"TWFu", 0, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[8];
    // A filler other than zero, so a byte that the decoder counts but does not write is not
    // mistaken for a decoded 0.
    memset(out, 0xEE, sizeof(out));
    const int n = hash_base64_decode(c.text, out, c.out_size);
    EXPECT_EQ(c.result, n);
    // With -1 there is no length to compare, and the cast to size_t would turn it into a huge one.
    if (n >= 0) {
      EXPECT_EQ(c.hex, to_hex(out, (size_t)n));
    }
  }
  uint8_t out[4];
  EXPECT_EQ(-1, hash_base64_decode(nullptr, out, 4));
  // An empty text needs no output, so a null buffer with capacity 0 is accepted, whereas a null
  // text is an error.
  EXPECT_EQ(0, hash_base64_decode("", nullptr, 0));
}

// ------------------------------------------------------------ layouts and errors

TEST(AesJobs, EncryptSizesAndErrorsTable) {
  struct Case {
    const char *name;
    uint32_t mode;
    uint32_t in_len;
    uint32_t key_len;
    // Signed and 64 bits wide, so that -1 can stand beside every 32-bit capacity.
    int64_t cap;  // -1: exactly the layout's length
    uint32_t iv_len, aad_len, tag_len;
    int result;
    uint32_t out_len;
  };
  const Case cases[] = {
      {"ecb 16", 1, 16, 32, -1, 0, 0, 0, 0, 32},
      {"ecb 17", 1, 17, 32, -1, 0, 0, 0, 0, 32},
      {"ecb 1", 1, 1, 16, -1, 0, 0, 0, 0, 16},
      {"ecb 31 aes-192", 1, 31, 24, -1, 0, 0, 0, 0, 32},
      {"ecb 0", 1, 0, 32, 64, 0, 0, 0, YK_AES_ERR_PARAM, 0},
      {"ecb 17 cap 31", 1, 17, 32, 31, 0, 0, 0, YK_AES_ERR_SPACE, 0},
      {"gcm 100", 2, 100, 32, -1, 12, 0, 16, 0, 131},
      {"gcm all fields", 2, 100, 16, -1, 16, 16, 16, 0, 151},
      {"gcm cap one short", 2, 100, 32, 130, 12, 0, 16, YK_AES_ERR_SPACE, 0},
      {"gcm tag 4", 2, 5, 32, -1, 12, 0, 4, 0, 24},
      {"gcm iv 17", 2, 10, 32, 80, 17, 0, 16, YK_AES_ERR_PARAM, 0},
      {"gcm aad 17", 2, 10, 32, 80, 12, 17, 16, YK_AES_ERR_PARAM, 0},
      {"gcm tag 17", 2, 10, 32, 80, 12, 0, 17, YK_AES_ERR_PARAM, 0},
      {"gcm tag 3", 2, 10, 32, 80, 12, 0, 3, MBEDTLS_ERR_GCM_BAD_INPUT, 0},
      {"gcm no iv", 2, 10, 32, 80, 0, 0, 16, MBEDTLS_ERR_GCM_BAD_INPUT, 0},
      {"mode 0", 0, 16, 32, 64, 0, 0, 0, YK_AES_ERR_MODE, 0},
      {"mode 3", 3, 16, 32, 64, 0, 0, 0, YK_AES_ERR_MODE, 0},
      {"mode 5", 5, 16, 32, 64, 0, 0, 0, YK_AES_ERR_MODE, 0},
      {"key 20", 1, 16, 20, 64, 0, 0, 0, YK_AES_ERR_KEYLEN, 0},
      {"key 0", 2, 16, 0, 64, 12, 0, 16, YK_AES_ERR_KEYLEN, 0},
      {"cap 0", 1, 16, 32, 0, 0, 0, 0, YK_AES_ERR_PARAM, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes plain = pattern(c.in_len);
    const bytes key = pattern(c.key_len, 9);
    // Expected size worked out apart from the code under test. In ECB the integer division drops
    // the partial block and one block is added: 17 / 16 * 16 + 16 = 32, and 16 also gives 32. In
    // GCM, 100 bytes with a 12-byte iv and a 16-byte tag give 100 + 12 + 0 + 16 + 3 = 131, so a
    // capacity of 130 is one short.
    const uint64_t layout = c.mode == 1 ? c.in_len / 16 * 16 + 16
                                        : (uint64_t)c.in_len + c.iv_len + c.aad_len + c.tag_len + 3;
    const size_t cap = c.cap < 0 ? layout : (size_t)c.cap;
    bytes out(cap + 8, 0xEE);  // 8 guard bytes behind the capacity
    yk_aes_t j = make_job(plain, out, key, c.mode);
    // make_job took the size of the whole vector, guard bytes included. The job must be told the
    // smaller capacity, or a write into the guard would be within its rights.
    j.out_len = (uint32_t)cap;
    // An empty vector may have a null data(), and the null check would then answer first. The key
    // row expects YK_AES_ERR_KEYLEN, which is reached only with a pointer that is not null.
    if (c.in_len == 0) j.in = out.data();  // valid pointers with zero lengths
    if (c.key_len == 0) j.key = out.data();
    set_gcm(j, c.iv_len, c.aad_len, c.tag_len);
    ASSERT_EQ(c.result, yk_aes_encrypt(&j));
    if (c.result != 0) {
      EXPECT_EQ(bytes(cap + 8, 0xEE), out) << "a refused job writes nothing";
      // A refusal also leaves the capacity in out_len, so a caller can correct the job and repeat
      // it.
      EXPECT_EQ(cap, j.out_len);
      continue;
    }
    EXPECT_EQ(c.out_len, j.out_len);
    EXPECT_EQ(bytes(8, 0xEE), bytes(out.end() - 8, out.end()));
    if (c.mode == 2) {  // byte lengths of the trailer
      // Walks the trailer from its end. In the row with all fields at 16 the message has 151
      // bytes, so the iv length is at 150, the aad length at 151 - 2 - 16 = 133 and the tag length
      // at 151 - 3 - 32 = 116.
      EXPECT_EQ(c.iv_len, out[c.out_len - 1]);
      EXPECT_EQ(c.aad_len, out[c.out_len - 2 - c.iv_len]);
      EXPECT_EQ(c.tag_len, out[c.out_len - 3 - c.iv_len - c.aad_len]);
    }
  }

  bytes in(16), out(64), key(16);
  // The job is otherwise valid, with 16 bytes in, 64 out and a 16-byte key, so the one null
  // pointer is what gets it refused.
  const struct {
    const char *name;
    bool no_in, no_out, no_key;
  } nulls[] = {{"in", true, false, false}, {"out", false, true, false}, {"key", false, false, true}};
  for (const auto &n : nulls) {
    SCOPED_TRACE(n.name);
    yk_aes_t j = make_job(in, out, key, YK_AES_MODE_ECB);
    if (n.no_in) j.in = nullptr;
    if (n.no_out) j.out = nullptr;
    if (n.no_key) j.key = nullptr;
    EXPECT_EQ(YK_AES_ERR_PARAM, yk_aes_encrypt(&j));
    EXPECT_EQ(YK_AES_ERR_PARAM, yk_aes_decrypt(&j));
  }
  EXPECT_EQ(YK_AES_ERR_PARAM, yk_aes_encrypt(nullptr));
  EXPECT_EQ(YK_AES_ERR_PARAM, yk_aes_decrypt(nullptr));
}

TEST(AesJobs, RoundTripsForEveryKeySizeInPlaceAndApart) {
  for (uint32_t mode : {YK_AES_MODE_ECB, YK_AES_MODE_GCM}) {
    for (size_t key_len : {16, 24, 32}) {
      for (size_t len : {1, 15, 16, 17, 100, 4096}) {
        for (bool in_place : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "mode " << mode << " key " << key_len << " len "
                                            << len << (in_place ? " in place" : " apart"));
          const bytes key = pattern(key_len, 3), plain = pattern(len, 5);
          bytes buf = plain;
          // 64 spare bytes cover both layouts: GCM adds 16 + 16 + 12 + 3 = 47 here and ECB at most
          // 16.
          buf.resize(len + 64);
          bytes out(len + 64);
          // Built from plain even for the in-place run, because in_len must be len and not the
          // enlarged size of buf. The input pointer is then moved to buf, so input and output
          // start at the same address.
          yk_aes_t e = make_job(plain, in_place ? buf : out, key, mode);
          if (in_place) e.in = buf.data();
          set_gcm(e, 12, 16, 16);
          ASSERT_EQ(0, yk_aes_encrypt(&e));
          // A copy, since the in-place decryption below overwrites buf.
          const bytes msg(e.out, e.out + e.out_len);

          bytes back(len + 64);
          // For the in-place run buf still holds the message from the encryption, and msg supplies
          // only its length.
          yk_aes_t d = make_job(msg, in_place ? buf : back, key, mode);
          if (in_place) d.in = buf.data();
          ASSERT_EQ(0, yk_aes_decrypt(&d));
          ASSERT_EQ(len, d.out_len);
          EXPECT_EQ(plain, bytes(d.out, d.out + len));
        }
      }
    }
  }
}

TEST(AesJobs, PartialOverlapIsRefused) {
  bytes buf(128);
  yk_aes_t j = make_job(buf, buf, k_key32, YK_AES_MODE_ECB);
  j.in_len = 32;
  // The input covers bytes 0 to 31 and the output starts at 8. 64 bytes of capacity are enough for
  // either mode (48 for ECB, 32 + 12 + 16 + 3 = 63 for GCM), so the refusal comes from the overlap
  // and not from lack of space.
  j.out = buf.data() + 8;
  j.out_len = 64;
  EXPECT_EQ(YK_AES_ERR_PARAM, yk_aes_encrypt(&j));
  j.mode = YK_AES_MODE_GCM;
  set_gcm(j, 12, 0, 16);
  EXPECT_EQ(YK_AES_ERR_PARAM, yk_aes_encrypt(&j));
}

TEST(AesJobs, EcbDecryptionChecksBlocksAndEveryPaddingByte) {
  // Last block: 12 data bytes and the given four bytes.
  auto tail = [](std::initializer_list<uint8_t> last4) {
    // Callers must pass exactly four values, as the copy starts four bytes before the end of the
    // block.
    bytes b = pattern(16, 0x30);
    std::copy(last4.begin(), last4.end(), b.end() - 4);
    return b;
  };
  bytes full_pad = pattern(16, 0x30);
  full_pad.resize(32, 16);
  struct Case {
    const char *name;
    bytes plain;  // encrypted raw, without padding added
    uint32_t cap;
    int result;
    uint32_t out_len;
  };
  // The last byte gives the padding length, valid from 1 to 16, and all the bytes it counts must
  // carry the same value. 4 4 3 4 claims four bytes but the third differs, so it is refused. The
  // 144-byte row ends in (1 + 143 * 7) mod 256 = 234, which is bad padding too, yet it expects
  // YK_AES_ERR_SPACE: the capacity is judged first.
  const Case cases[] = {
      {"pad 04 x4", tail({4, 4, 4, 4}), 16, 0, 12},
      {"pad 04 04 03 04", tail({4, 4, 3, 4}), 16, YK_AES_ERR_PARAM, 0},
      {"pad 03 04 04 04", tail({3, 4, 4, 4}), 16, YK_AES_ERR_PARAM, 0},
      {"last byte 0", tail({9, 9, 9, 0}), 16, YK_AES_ERR_PARAM, 0},
      {"last byte 17", tail({9, 9, 9, 17}), 16, YK_AES_ERR_PARAM, 0},
      {"last byte 1", tail({9, 9, 9, 1}), 16, 0, 15},
      {"whole pad block", full_pad, 32, 0, 16},
      {"144 into 128", pattern(144), 128, YK_AES_ERR_SPACE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes msg = raw_ecb_encrypt(c.plain, k_key32);
    bytes out(c.cap + 4, 0xEE);
    yk_aes_t d = make_job(msg, out, k_key32, YK_AES_MODE_ECB);
    // Hides the four extra bytes from the job, whose capacity is the row's cap.
    d.out_len = c.cap;
    ASSERT_EQ(c.result, yk_aes_decrypt(&d));
    if (c.result == 0) {
      EXPECT_EQ(c.out_len, d.out_len);
      EXPECT_EQ(bytes(c.plain.begin(), c.plain.begin() + c.out_len),
                bytes(out.begin(), out.begin() + c.out_len));
      // The buffer was filled with 0xEE, so a zero here must have been written by the call.
      EXPECT_EQ(0, out[c.out_len]);
    } else if (c.result == YK_AES_ERR_PARAM) {
      EXPECT_EQ(bytes(16, 0), bytes(out.begin(), out.begin() + 16)) << "a refused plaintext is wiped";
    }
  }

  bytes in(20), out(32);
  yk_aes_t d = make_job(in, out, k_key32, YK_AES_MODE_ECB);
  EXPECT_EQ(YK_AES_ERR_PARAM, yk_aes_decrypt(&d)) << "20 bytes are not whole blocks";
}

TEST(AesJobs, GcmDecryptionTrailerTable) {
  const bytes plain = pattern(100, 0x11);
  struct Case {
    const char *name;
    uint32_t tag_len;                  // of the message
    // xor_at is sure to change the byte it hits, while set_at plants a chosen value. In the
    // 147-byte message, offset -20 is index 127, inside the aad at 117 to 132, and -2 is the last
    // byte of the iv.
    std::vector<std::pair<int, uint8_t>> xor_at;  // offsets from the end (<0) or start (>=0)
    std::vector<std::pair<int, uint8_t>> set_at;
    // 0 leaves the size to the message, though a 4-byte tag is still refused where one of 8
    // passes. Other values state what the caller expects: a 12-byte tag meets a request for 12 but
    // not one for 16.
    uint32_t job_tag, job_iv;          // the job's sizes on entry
    // The trailer is read from the end, so it stays readable after a cut at the front. Cutting 99
    // bytes leaves one ciphertext byte and fails authentication; cutting 100 leaves none and is
    // refused for its layout.
    size_t drop_front;                 // bytes cut off the start
    int result;
  };
  // Message: 100 ciphertext ‖ tag ‖ tag_len ‖ 16 aad ‖ 16 ‖ 12 iv ‖ 12.
  const Case cases[] = {
      {"intact", 16, {}, {}, 0, 0, 0, 0},
      {"agreed sizes", 16, {}, {}, 16, 12, 0, 0},
      {"ciphertext bit", 16, {{0, 0x01}}, {}, 0, 0, 0, MBEDTLS_ERR_GCM_AUTH_FAILED},
      {"tag bit", 16, {{100, 0x80}}, {}, 0, 0, 0, MBEDTLS_ERR_GCM_AUTH_FAILED},
      {"aad bit", 16, {{-20, 0x01}}, {}, 0, 0, 0, MBEDTLS_ERR_GCM_AUTH_FAILED},
      {"iv bit", 16, {{-2, 0x01}}, {}, 0, 0, 0, MBEDTLS_ERR_GCM_AUTH_FAILED},
      {"first byte cut", 16, {}, {}, 0, 0, 1, MBEDTLS_ERR_GCM_AUTH_FAILED},
      {"iv length 200", 16, {}, {{-1, 200}}, 0, 0, 0, YK_AES_ERR_SPACE},
      {"iv length 17", 16, {}, {{-1, 17}}, 0, 0, 0, YK_AES_ERR_SPACE},
      {"iv length 0", 16, {}, {{-1, 0}}, 0, 0, 0, YK_AES_ERR_SPACE},
      {"tag 8 accepted", 8, {}, {}, 0, 0, 0, 0},
      {"tag 4", 4, {}, {}, 0, 0, 0, YK_AES_ERR_SPACE},
      {"tag 12, job asks 16", 12, {}, {}, 16, 0, 0, YK_AES_ERR_SPACE},
      {"tag 12, job asks 12", 12, {}, {}, 12, 12, 0, 0},
      {"iv 12, job asks 16", 16, {}, {}, 0, 16, 0, YK_AES_ERR_SPACE},
      {"trailer reaches the start", 16, {}, {}, 0, 0, 100, YK_AES_ERR_SPACE},
      {"all but one ciphertext byte cut", 16, {}, {}, 0, 0, 99, MBEDTLS_ERR_GCM_AUTH_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes msg = gcm_message(plain, k_key32, 12, 16, c.tag_len);
    // A negative offset is added to an unsigned size and wraps to the right index: 147 + (-20) =
    // 127. The edits come before the cut, so offsets refer to the full message.
    for (auto [at, v] : c.xor_at) msg[at < 0 ? msg.size() + at : (size_t)at] ^= v;
    for (auto [at, v] : c.set_at) msg[at < 0 ? msg.size() + at : (size_t)at] = v;
    msg.erase(msg.begin(), msg.begin() + (long)c.drop_front);
    bytes out(100, 0xEE);
    yk_aes_t d = make_job(msg, out, k_key32, YK_AES_MODE_GCM);
    d.tag_len = c.job_tag;
    d.iv_len = c.job_iv;
    ASSERT_EQ(c.result, yk_aes_decrypt(&d));
    if (c.result == 0) {
      EXPECT_EQ(100u, d.out_len);
      EXPECT_EQ(plain, out);
      EXPECT_EQ(c.tag_len, d.tag_len);
    } else {
      EXPECT_NE(plain, out) << "no plaintext of a refused message is handed out";
    }
  }

  // The output must hold the ciphertext.
  const bytes msg = gcm_message(plain, k_key32, 12, 0, 16);
  // One byte less than the 100 of ciphertext.
  bytes out(99);
  yk_aes_t d = make_job(msg, out, k_key32, YK_AES_MODE_GCM);
  EXPECT_EQ(YK_AES_ERR_SPACE, yk_aes_decrypt(&d));
  // The single byte reads as an iv length of 1, with nothing in front of it to hold that iv.
  const bytes tiny{0x01};
  yk_aes_t t = make_job(tiny, out, k_key32, YK_AES_MODE_GCM);
  EXPECT_EQ(YK_AES_ERR_SPACE, yk_aes_decrypt(&t));
}

// Trailers built by hand, lengths consistent with each other: a field above
// 16 bytes is refused by its length alone (the job's fields hold 16).
TEST(AesJobs, GcmTrailerFieldsAboveSixteenBytes) {
  struct Case {
    uint32_t tag_len, aad_len, iv_len;
    int result;
  };
  const Case cases[] = {
      {16, 16, 16, MBEDTLS_ERR_GCM_AUTH_FAILED},  // well formed, wrong tag
      {17, 16, 16, YK_AES_ERR_SPACE},
      {16, 17, 16, YK_AES_ERR_SPACE},
      {16, 16, 17, YK_AES_ERR_SPACE},
      {255, 0, 12, YK_AES_ERR_SPACE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tag_len << "/" << c.aad_len << "/" << c.iv_len);
    bytes msg = pattern(100);
    // Same order as the real trailer: tag, aad, iv, with the length behind each field. A length of
    // 0 adds just its length byte.
    for (uint32_t len : {c.tag_len, c.aad_len, c.iv_len}) {
      const bytes field = pattern(len, 0x77);
      msg.insert(msg.end(), field.begin(), field.end());
      msg.push_back((uint8_t)len);
    }
    // As large as the whole message, so YK_AES_ERR_SPACE cannot come from a short output buffer.
    // The first row passes the layout checks and fails on the tag, which shows that the hand-built
    // form itself is readable.
    bytes out(msg.size());
    yk_aes_t d = make_job(msg, out, k_key32, YK_AES_MODE_GCM);
    EXPECT_EQ(c.result, yk_aes_decrypt(&d));
  }
}

TEST(AesJobs, InPlaceGcmDecryptionKeepsAForgedInputAndHoldsAtMost4096Bytes) {
  for (size_t len : {100, 4096}) {
    SCOPED_TRACE(len);
    const bytes plain = pattern(len, 0x21);
    bytes msg = gcm_message(plain, k_key32, 12, 0, 16);
    // The ciphertext is as long as the plaintext, so index len is the first byte of the tag.
    msg[len] ^= 0x04;  // a tag bit
    const bytes sent = msg;
    yk_aes_t d = make_job(msg, msg, k_key32, YK_AES_MODE_GCM);
    EXPECT_EQ(MBEDTLS_ERR_GCM_AUTH_FAILED, yk_aes_decrypt(&d));
    EXPECT_EQ(sent, msg) << "the input is untouched";

    // The same xor restores the tag. Decryption can now succeed from this buffer only because the
    // failed attempt left it unchanged.
    msg[len] ^= 0x04;
    d = make_job(msg, msg, k_key32, YK_AES_MODE_GCM);
    ASSERT_EQ(0, yk_aes_decrypt(&d));
    EXPECT_EQ(plain, bytes(msg.begin(), msg.begin() + (long)len));
  }
  // One byte above the largest message that is decrypted in place. It is intact, so the length
  // alone causes the refusal.
  bytes msg = gcm_message(pattern(4097), k_key32, 12, 0, 16);
  const bytes sent = msg;
  yk_aes_t d = make_job(msg, msg, k_key32, YK_AES_MODE_GCM);
  EXPECT_EQ(YK_AES_ERR_SPACE, yk_aes_decrypt(&d));
  EXPECT_EQ(sent, msg);
  bytes out(4097);  // apart, any length decrypts
  d = make_job(msg, out, k_key32, YK_AES_MODE_GCM);
  EXPECT_EQ(0, yk_aes_decrypt(&d));
}

// Forged trailers and lengths: every buffer is exactly as long as its job says,
// so ASan reports any read or write outside. Only an unchanged message may
// decrypt.
TEST(AesJobs, MutatedGcmTrailersNeverReachOutsideTheBuffers) {
  // A fixed seed repeats the same run, so a reported iteration number can be found again. The
  // distribution's mapping is up to the standard library, so another toolchain may draw different
  // values.
  std::mt19937 rng(20240917);
  auto uni = [&rng](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  struct Sample {
    bytes plain, msg;
  };
  std::vector<Sample> samples;
  for (int i = 0; i < 64; ++i) {
    Sample s;
    s.plain = pattern(uni(1, 48), (uint8_t)i);
    // Tags start at 8 bytes because decryption refuses a 4-byte one, as the trailer table shows.
    // Unedited samples must be able to decrypt.
    s.msg = gcm_message(s.plain, k_key32, uni(1, 16), uni(0, 16), uni(8, 16));
    samples.push_back(s);
  }

  int decrypted = 0;
  for (int iter = 0; iter < 100000; ++iter) {
    const Sample &s = samples[uni(0, (uint32_t)samples.size() - 1)];
    bytes msg = s.msg;
    const uint32_t edits = uni(0, 3);
    for (uint32_t e = 0; e < edits; ++e) {
      // Mostly the trailer's length bytes and their neighbours.
      const uint32_t back = uni(1, std::min<uint32_t>((uint32_t)msg.size(), 52));
      // Three times in four the value is 0 to 20, close to the limit of 16 where a length turns
      // from valid to invalid. Otherwise it may be any byte.
      msg[msg.size() - back] = (uint8_t)(uni(0, 3) == 0 ? uni(0, 255) : uni(0, 20));
    }
    switch (uni(0, 3)) {
      case 0: msg.resize(uni(0, (uint32_t)msg.size())); break;
      case 1: msg.erase(msg.begin(), msg.begin() + uni(0, (uint32_t)msg.size())); break;
      case 2: msg.push_back((uint8_t)uni(0, 20)); break;
      default: break;
    }
    // Compares contents and does not count edits, because an edit may write the value already
    // there and a resize may keep the full length.
    const bool unchanged = msg == s.msg;
    const bytes sent = msg;
    const bool in_place = uni(0, 1) == 1 && !msg.empty();
    // May be smaller than the plaintext, which has up to 48 bytes. An intact message may thus be
    // refused, and the loop demands success nowhere.
    bytes out(uni(1, 64));
    yk_aes_t d = make_job(msg, in_place ? msg : out, k_key32, YK_AES_MODE_GCM);
    if (uni(0, 3) == 0) d.tag_len = uni(0, 16);
    if (uni(0, 3) == 0) d.iv_len = uni(0, 16);
    // Saved before the call, which replaces out_len with the plaintext length.
    const uint32_t cap = d.out_len;
    const int ret = yk_aes_decrypt(&d);
    if (ret == 0) {
      ASSERT_TRUE(unchanged) << "iteration " << iter;
      ASSERT_EQ(s.plain.size(), d.out_len);
      ASSERT_LE(d.out_len, cap);
      ASSERT_EQ(s.plain, bytes(d.out, d.out + d.out_len));
      ++decrypted;
    } else {
      ASSERT_LT(ret, 0);
      // Checked for in-place jobs, where the message is also the output buffer: a refusal must
      // leave it byte for byte as it was sent.
      if (in_place) {
        ASSERT_EQ(sent, msg) << "iteration " << iter;
      }
    }
  }
  // Without this, a decryptor that refused everything would pass the loop.
  EXPECT_GT(decrypted, 0) << "the loop should also meet intact messages";
}

}  // namespace
