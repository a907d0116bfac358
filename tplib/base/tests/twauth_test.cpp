// The signalling-server nonce and proof check.
//
// Nonces are checked by decrypting them with the fixture's private key
// through mbed TLS, which is independent of the RSAEP code under test.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "logger.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "twauth.h"
#include "yk_aes.h"
#include "yk_util.h"
#include "testbed_support.h"

namespace {

using tolvan::testbed::slurp;

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Ends in a slash, so a fixture's file name is appended to it directly.
const std::string k_rsa_dir = std::string(TOLVAN_FIXTURES_DIR) + "/rsa/";

// Fits yk_rand_bytes to the callback shape mbed TLS wants. Its result is passed straight on, and
// mbed TLS takes anything but 0 as a failed draw.
int test_rng(void *, unsigned char *buf, size_t n) { return yk_rand_bytes(0, buf, (int)n); }

// A private key, or a key generated for one case.
class key_pair {
 public:
  // The context must be initialised before anything is parsed or set up in it, and the destructor
  // can then free it even when no key was ever loaded. Call one of load, generate_rsa or
  // generate_ec once per object: mbed TLS expects an empty context there.
  key_pair() { mbedtls_pk_init(&pk_); }
  ~key_pair() { mbedtls_pk_free(&pk_); }
  // The context holds a pointer to the key it owns, so a copy would free that key twice.
  key_pair(const key_pair &) = delete;
  key_pair &operator=(const key_pair &) = delete;

  bool load(const std::string &path) {
    const std::string pem = slurp(path);
    // For PEM input mbed TLS wants the length to include the terminating zero, hence the + 1 on
    // the c_str() buffer.
    return mbedtls_pk_parse_key(&pk_, (const unsigned char *)pem.c_str(), pem.size() + 1, nullptr, 0) == 0;
  }
  bool generate_rsa(unsigned bits, int exponent) {
    // Setup allocates the RSA context that mbedtls_pk_rsa returns, so it has to succeed before
    // generation runs; the && keeps that order.
    return mbedtls_pk_setup(&pk_, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
           mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk_), test_rng, nullptr, bits, exponent) == 0;
  }
  bool generate_ec() {
    return mbedtls_pk_setup(&pk_, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0 &&
           mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk_), test_rng, nullptr) == 0;
  }
  // Gives an empty string on failure. On success mbed TLS ends the PEM with a zero, so the buffer
  // converts as a C string.
  std::string public_pem() {
    unsigned char buf[4096];
    if (mbedtls_pk_write_pubkey_pem(&pk_, buf, sizeof(buf)) != 0) return "";
    return (const char *)buf;
  }
  // A failed decryption gives an empty vector, which never equals an expected plaintext starting
  // with ak and rv. The 512-byte buffer is as long as a 4096-bit modulus, so the plaintext of the
  // largest fixture fits.
  bytes decrypt(const uint8_t *in, size_t len) {
    unsigned char out[512];
    size_t olen = 0;
    if (mbedtls_pk_decrypt(&pk_, in, len, out, &olen, sizeof(out), test_rng, nullptr) != 0) return {};
    return bytes(out, out + olen);
  }
  // Only for RSA keys. The modulus comes out big-endian and exactly as long as the key, 256 bytes
  // for 2048 bits, so it can be compared byte for byte with the record's field.
  bytes modulus() {
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk_);
    bytes n(mbedtls_rsa_get_len(rsa));
    mbedtls_mpi N;
    mbedtls_mpi_init(&N);
    mbedtls_rsa_export(rsa, &N, nullptr, nullptr, nullptr, nullptr);
    mbedtls_mpi_write_binary(&N, n.data(), n.size());
    mbedtls_mpi_free(&N);
    return n;
  }

 private:
  mbedtls_pk_context pk_;
};

// Lets a unique_ptr own the C record, so it is also freed when a failed ASSERT leaves the test
// early.
struct tw_deleter {
  void operator()(twauth_t *tw) const { twauth_del(tw); }
};
using tw_ptr = std::unique_ptr<twauth_t, tw_deleter>;

// The secret both directions are built on: the nonce's plaintext starts with it, and so must a
// decrypted proof. With the sizes used here it is 32 + 16 = 48 bytes.
bytes ak_rv(const twauth_t *tw) {
  bytes b(tw->ak, tw->ak + tw->ak_size);
  b.insert(b.end(), tw->rv, tw->rv + tw->rv_size);
  return b;
}

// AES-ECB(key, plain) in the padded layout.
bytes ecb(const uint8_t *key, uint32_t key_len, const bytes &plain) {
  // Padding adds 1 to 16 bytes, so whole blocks still grow by one: 48 bytes give 64, and 130 give
  // 144.
  bytes out(plain.size() / 16 * 16 + 16);
  yk_aes_t j{};
  j.in = plain.data();
  j.in_len = (uint32_t)plain.size();
  j.out = out.data();
  j.out_len = (uint32_t)out.size();
  j.key = key;
  j.key_len = key_len;
  j.mode = YK_AES_MODE_ECB;
  EXPECT_EQ(0, yk_aes_encrypt(&j));
  return out;
}

// AES-ECB of whole blocks with no padding added: a proof whose padding is
// wrong.
bytes raw_ecb(const uint8_t *key, const bytes &plain) {
  // The key must be 32 bytes, as 256 bits are set below. The plaintext must be a whole number of
  // 16-byte blocks, since the loop reads a full block at each step.
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  EXPECT_EQ(0, mbedtls_aes_setkey_enc(&ctx, key, 256));
  bytes out(plain.size());
  for (size_t off = 0; off < plain.size(); off += 16)
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, plain.data() + off, out.data() + off);
  mbedtls_aes_free(&ctx);
  return out;
}

// Splits a PEM into its body lines (header and footer dropped).
std::vector<std::string> body_lines(const std::string &pem) {
  // Empty lines are dropped too. getline removes only the line feed, so a carriage return would
  // stay in the line.
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '-') lines.push_back(l);
  return lines;
}

// Joins the base64 and cuts it again every width characters; the last line may be shorter. The eol
// applies to the body lines only, while header and footer keep a plain line feed.
std::string rewrap(const std::string &pem, size_t width, const char *eol = "\n") {
  std::string b64;
  for (const std::string &l : body_lines(pem)) b64 += l;
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += width) out += b64.substr(i, width) + eol;
  return out + "-----END PUBLIC KEY-----\n";
}

// Captures the log lines of one case in a private file.
class TwauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/twauthXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(0, logger_init(LOGLEV_TRACE, 0, 0, (dir_ + "/tp.log").c_str()));
  }
  // The logger is shut down before its directory goes. The level is global and is put back so that
  // it doesn't carry over into later tests. Passing an error_code keeps a failed removal from
  // throwing.
  void TearDown() override {
    logger_uninit();
    loglev = saved_loglev_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string log_text() const { return slurp(dir_ + "/tp.log"); }

  std::string dir_;
  // Initialised when the fixture object is built, which is before SetUp, so it holds the level
  // from before logger_init.
  int32_t saved_loglev_ = loglev;
};

// ------------------------------------------------------------ nonce

TEST_F(TwauthTest, NonceDecryptsToAkRvAndTokenForEveryKey) {
  struct Case {
    const char *pub;
    const char *priv;
    bool as_text;
    int token_len;
    uint32_t bits;
  };
  // The PKCS#1 rows use the same private key as the other 2048-bit rows, so both public files must
  // yield the same modulus.
  const Case cases[] = {
      {"rsa2048_pub.pem", "rsa2048_key.pem", false, 40, 2048},
      {"rsa2048_pub.pem", "rsa2048_key.pem", true, 40, 2048},
      {"rsa1024_pub.pem", "rsa1024_key.pem", false, 40, 1024},
      {"rsa4096_pub.pem", "rsa4096_key.pem", true, 40, 4096},
      {"rsa512_pub.pem", "rsa512_key.pem", false, 5, 512},  // 53 bytes: the most 512 bits carry
      {"rsa2048_pkcs1_pub.pem", "rsa2048_key.pem", false, 40, 2048},
      {"rsa2048_pkcs1_pub.pem", "rsa2048_key.pem", true, 40, 2048},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pub << (c.as_text ? " as text" : " as path"));
    key_pair priv;
    ASSERT_TRUE(priv.load(k_rsa_dir + c.priv));
    const std::string path = k_rsa_dir + c.pub;
    const std::string text = slurp(path);
    tw_ptr tw(twauth_new(32, 16, c.as_text ? text.c_str() : path.c_str()));
    ASSERT_NE(nullptr, tw);
    const uint32_t k = c.bits / 8;
    EXPECT_EQ(c.bits, tw->pk->bits);
    EXPECT_EQ(priv.modulus(), bytes(tw->pk->modulus, tw->pk->modulus + k));
    // Modulus and exponent are both big-endian fields of k bytes. For 2048 bits k is 256, and
    // bytes 253 and 255 are set, giving 01 00 01 at the end.
    bytes e(k, 0);
    e[k - 3] = 0x01, e[k - 1] = 0x01;  // 65537, right-aligned
    EXPECT_EQ(e, bytes(tw->pk->exponent, tw->pk->exponent + k));
    // A zero length marks a record that has no nonce yet.
    EXPECT_EQ(0, tw->nonce_len);

    const std::string token(c.token_len, 'T');
    ASSERT_EQ(0, twauth_generate_nonce(tw.get(), (const uint8_t *)token.data(), c.token_len));
    // An RSA ciphertext is as long as the modulus, whatever the token's length.
    ASSERT_EQ((int32_t)k, tw->nonce_len);
    bytes want = ak_rv(tw.get());
    want.insert(want.end(), token.begin(), token.end());
    EXPECT_EQ(want, priv.decrypt(tw->nonce, (size_t)tw->nonce_len));
  }
}

// The exponent is read from the key, whatever its length.
TEST_F(TwauthTest, KeyWithExponentThreeIsUsedAsItIs) {
  key_pair priv;
  ASSERT_TRUE(priv.generate_rsa(1024, 3));
  // 1024 bits make 128-byte fields, so the exponent is 127 zero bytes and then 3. The null token
  // of length 0 is accepted, and the nonce then carries ak and rv alone.
  const std::string pem = priv.public_pem();
  tw_ptr tw(twauth_new(32, 16, pem.c_str()));
  ASSERT_NE(nullptr, tw);
  EXPECT_EQ(1024u, tw->pk->bits);
  EXPECT_EQ(bytes(127, 0), bytes(tw->pk->exponent, tw->pk->exponent + 127));
  EXPECT_EQ(3, tw->pk->exponent[127]);
  ASSERT_EQ(0, twauth_generate_nonce(tw.get(), nullptr, 0));
  EXPECT_EQ(ak_rv(tw.get()), priv.decrypt(tw->nonce, 128));
}

TEST_F(TwauthTest, TwoNoncesOfTheSameInputDiffer) {
  tw_ptr tw(twauth_new(32, 16, (k_rsa_dir + "rsa1024_pub.pem").c_str()));
  ASSERT_NE(nullptr, tw);
  ASSERT_EQ(0, twauth_generate_nonce(tw.get(), (const uint8_t *)"token", 5));
  // Copied out because the second call writes its nonce to the same record. ak and rv stay the
  // same between calls, so the difference has to come from the random padding.
  const bytes first(tw->nonce, tw->nonce + tw->nonce_len);
  ASSERT_EQ(0, twauth_generate_nonce(tw.get(), (const uint8_t *)"token", 5));
  EXPECT_NE(first, bytes(tw->nonce, tw->nonce + tw->nonce_len));
}

TEST_F(TwauthTest, TooLongForTheKeyGivesCryptoErrorAndNoNonce) {
  tw_ptr tw(twauth_new(32, 16, (k_rsa_dir + "rsa512_pub.pem").c_str()));
  ASSERT_NE(nullptr, tw);
  // 32 + 16 + 5 = 53 bytes just fit a 512-bit key, as the padding takes at least 11 of its 64. The
  // 10-byte token below makes 58, the length seen in the log line.
  ASSERT_EQ(0, twauth_generate_nonce(tw.get(), (const uint8_t *)"12345", 5));
  ASSERT_EQ(64, tw->nonce_len);

  // A failed attempt also drops the nonce made before.
  EXPECT_EQ(TP_ERR_CRYPTO, twauth_generate_nonce(tw.get(), (const uint8_t *)"0123456789", 10));
  EXPECT_EQ(0, tw->nonce_len);
  EXPECT_NE(std::string::npos, log_text().find("rsa.enc failed, .len=58, .ret=4098\n"));

  // A null record counts as no key configured and succeeds, while a null token with a length, or a
  // negative length, is a parameter error.
  EXPECT_EQ(0, twauth_generate_nonce(nullptr, nullptr, 0));
  EXPECT_EQ(TP_ERR_PARAM, twauth_generate_nonce(tw.get(), nullptr, 3));
  EXPECT_EQ(TP_ERR_PARAM, twauth_generate_nonce(tw.get(), (const uint8_t *)"x", -1));
}

TEST_F(TwauthTest, KeyTextsThatGiveNoRecord) {
  const std::string pem = slurp(k_rsa_dir + "rsa2048_pub.pem");
  const std::vector<std::string> lines = body_lines(pem);
  std::string no_header, no_lf_last;
  for (const std::string &l : lines) no_header += l + "\n";
  no_lf_last = "-----BEGIN PUBLIC KEY-----\n" + no_header;
  no_lf_last.pop_back();  // no footer, and no line feed after the last line
  key_pair ec;
  ASSERT_TRUE(ec.generate_ec());
  // Blanks are skipped by the decoder, so only the length limit refuses these.
  auto first_line_padded_to = [&](size_t width) {
    std::string t = pem;
    // The end of the first body line, found as the second line feed in the text. The blanks go in
    // just before it: a 64-character line gets 63 of them to reach 127. The width must not be
    // below the line's present length, or the unsigned subtraction wraps.
    const size_t eol = t.find('\n', t.find('\n') + 1);
    return t.insert(eol, width - (eol - t.find('\n') - 1), ' ');
  };

  struct Case {
    const char *name;
    std::string text;
    bool parses;
  };
  // The rows pin down the reader's rules. The header and footer are optional, but each body line
  // needs its line feed, so without it the last piece of the key is missing. A line may hold 127
  // characters but not 128, blanks included. The EC key is well-formed PEM and is refused for its
  // type.
  const Case cases[] = {
      {"path form", k_rsa_dir + "rsa2048_pub.pem", true},
      {"missing path is text", k_rsa_dir + "no_such_key.pem", false},
      {"empty", "", false},
      {"no header line", no_header, true},
      {"last line with LF, no footer", no_lf_last + "\n", true},
      {"last line without LF is lost", no_lf_last, false},
      {"CRLF lines", rewrap(pem, 64, "\r\n"), true},
      {"124-character lines", rewrap(pem, 124), true},
      {"128-character line", rewrap(pem, 128), false},
      {"127 characters with blanks", first_line_padded_to(127), true},
      {"128 characters with blanks", first_line_padded_to(128), false},
      {"header without line end", "-----BEGIN PUBLIC KEY-----", false},
      {"not base64", "-----BEGIN PUBLIC KEY-----\nMII*\n-----END PUBLIC KEY-----\n", false},
      {"EC key", ec.public_pem(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tw_ptr tw(twauth_new(32, 16, c.text.c_str()));
    EXPECT_EQ(c.parses, tw != nullptr);
    if (tw) {
      EXPECT_EQ(2048u, tw->pk->bits);
    }
  }
  // Looks at the log of the whole table, so it shows that at least one case logged this, not which
  // one.
  EXPECT_NE(std::string::npos, log_text().find("parse pem fail, dsize="));

  const std::string path = k_rsa_dir + "rsa2048_pub.pem";
  // A null key and sizes of 33 or -1 give no record even though the path is good. Deleting null
  // must simply return.
  EXPECT_EQ(nullptr, twauth_new(32, 16, nullptr));
  EXPECT_EQ(nullptr, twauth_new(33, 16, path.c_str()));
  EXPECT_EQ(nullptr, twauth_new(32, 33, path.c_str()));
  EXPECT_EQ(nullptr, twauth_new(-1, 16, path.c_str()));
  twauth_del(nullptr);
}

// ------------------------------------------------------------ proof

TEST_F(TwauthTest, ProofTable) {
  tw_ptr tw(twauth_new(32, 16, (k_rsa_dir + "rsa2048_pub.pem").c_str()));
  ASSERT_NE(nullptr, tw);
  // Needed before any proof is checked: without a nonce even a correct proof is refused.
  ASSERT_EQ(0, twauth_generate_nonce(tw.get(), (const uint8_t *)"token", 5));
  const bytes secret = ak_rv(tw.get());
  // Takes its bytes by value, so secret itself stays unchanged for the later rows.
  auto with = [&](bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  bytes swapped(tw->rv, tw->rv + 16);
  swapped.insert(swapped.end(), tw->ak, tw->ak + 32);
  bytes last_rv_byte = secret;
  // One flipped bit in the very last byte is only noticed if all 48 bytes are compared.
  last_rv_byte.back() ^= 1;

  struct Case {
    const char *name;
    bytes proof;
    int result;
  };
  // TP_ERR_CRYPTO means the proof did not decrypt, TP_ERR_SIGN that it did but does not start with
  // ak and rv. 17 bytes are no whole number of blocks, a last byte of 0 is no valid padding
  // length, and 130 bytes exceed the 128-byte output. Bytes after ak and rv are ignored, as the
  // first row shows, but a text that stops after ak is refused.
  const Case cases[] = {
      {"ak rv and more", ecb(tw->ak, 32, with(secret, {'s', 'e', 'r', 'v', 'e', 'r'})), 0},
      {"exactly ak rv", ecb(tw->ak, 32, secret), 0},
      {"17 bytes", bytes(17, 0x42), TP_ERR_CRYPTO},
      {"ak rv, last byte 0", raw_ecb(tw->ak, with(secret, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
       TP_ERR_CRYPTO},
      {"decrypts beyond 128 bytes", ecb(tw->ak, 32, with(bytes(130, 1), {})), TP_ERR_CRYPTO},
      {"rv altered", ecb(tw->ak, 32, last_rv_byte), TP_ERR_SIGN},
      {"rv then ak", ecb(tw->ak, 32, swapped), TP_ERR_SIGN},
      {"ak only", ecb(tw->ak, 32, bytes(tw->ak, tw->ak + 32)), TP_ERR_SIGN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, twauth_check_sign_with_ak_rv(tw.get(), c.proof.data(), (uint32_t)c.proof.size()));
  }
  EXPECT_NE(std::string::npos,
            log_text().find("aes.dec failed, .ilen=17, .olen=128, .aksize=32, .ret=-301\n"));

  const bytes good = ecb(tw->ak, 32, secret);
  // Missing input has its own results, -1 for a null proof and -2 for a zero length.
  EXPECT_EQ(-1, twauth_check_sign_with_ak_rv(tw.get(), nullptr, 32));
  EXPECT_EQ(-2, twauth_check_sign_with_ak_rv(tw.get(), good.data(), 0));
  EXPECT_EQ(0, twauth_check_sign_with_ak_rv(nullptr, good.data(), (uint32_t)good.size()))
      << "no key configured: nothing to check";
  EXPECT_EQ(0, twauth_calc_sign(tw.get(), good.data(), (uint32_t)good.size()));
  // The 64 bytes of ciphertext lose a full block of padding, leaving the 48 bytes of ak and rv.
  EXPECT_EQ(48, tw->sign_len);
}

// A key is configured but no nonce went out (never made, or its encryption
// failed): no proof can be accepted.
TEST_F(TwauthTest, ProofWithoutNonceIsRefused) {
  tw_ptr tw(twauth_new(32, 16, (k_rsa_dir + "rsa512_pub.pem").c_str()));
  ASSERT_NE(nullptr, tw);
  // ak and rv exist from creation on, so this proof is correct and only the missing nonce can be
  // the reason for refusing it.
  const bytes good = ecb(tw->ak, 32, ak_rv(tw.get()));
  EXPECT_EQ(TP_ERR_CRYPTO, twauth_check_sign_with_ak_rv(tw.get(), good.data(), (uint32_t)good.size()));

  EXPECT_EQ(TP_ERR_CRYPTO, twauth_generate_nonce(tw.get(), (const uint8_t *)"0123456789", 10));
  EXPECT_EQ(TP_ERR_CRYPTO, twauth_check_sign_with_ak_rv(tw.get(), good.data(), (uint32_t)good.size()));
  EXPECT_NE(std::string::npos, log_text().find("no nonce was made, proof refused, .ilen=64\n"));

  // With no token the 48 bytes fit the key. The proof made at the start is now accepted, which
  // also shows that making a nonce leaves ak and rv as they were.
  ASSERT_EQ(0, twauth_generate_nonce(tw.get(), nullptr, 0));
  EXPECT_EQ(0, twauth_check_sign_with_ak_rv(tw.get(), good.data(), (uint32_t)good.size()));
}

// ------------------------------------------------------------ RSA step

TEST(RsaPublicEncrypt, ArgumentAndSizeLimits) {
  // A hand-made key: only the arithmetic is exercised, nothing is decrypted. The top modulus byte
  // 0xC3 lies above the 0 that every padded block starts with, so the block is below the modulus.
  // The exponent is 65537, right-aligned in 64 bytes.
  rsa_pk_t pk{};
  pk.bits = 512;
  pk.modulus[0] = 0xC3;
  pk.modulus[63] = 0x01;
  pk.exponent[61] = 0x01, pk.exponent[63] = 0x01;
  uint8_t data[64] = {1}, out[512];
  uint32_t olen = 0;
  EXPECT_EQ(RSA_ERR_PARAM, yk_rsa_public_encrypt(nullptr, data, 10, out, &olen));
  EXPECT_EQ(RSA_ERR_PARAM, yk_rsa_public_encrypt(&pk, nullptr, 10, out, &olen));
  EXPECT_EQ(RSA_ERR_PARAM, yk_rsa_public_encrypt(&pk, data, 10, nullptr, &olen));
  EXPECT_EQ(RSA_ERR_PARAM, yk_rsa_public_encrypt(&pk, data, 0, out, &olen));
  // The limit from both sides: 64 - 11 = 53 bytes are accepted, 54 are not. The output length is
  // that of the modulus, not of the data.
  EXPECT_EQ(RSA_ERR_DATA_TOO_LONG, yk_rsa_public_encrypt(&pk, data, 54, out, &olen));
  EXPECT_EQ(0, yk_rsa_public_encrypt(&pk, data, 53, out, &olen));
  EXPECT_EQ(64u, olen);

  // A modulus below every padded block (its top byte is 0).
  pk.modulus[0] = 0x00;
  // The padded block starts 00 02 and the modulus now 00 01, so the second byte decides. The bit
  // count stays 512, which keeps the length check from catching this first.
  pk.modulus[1] = 0x01;
  EXPECT_EQ(RSA_ERR_NOT_BELOW_MODULUS, yk_rsa_public_encrypt(&pk, data, 10, out, &olen));
}

}  // namespace
