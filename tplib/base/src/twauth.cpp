// Signalling-server authentication: the RSA-encrypted nonce and the check of
// the server's proof (see twauth.h).
//
// The PEM body is decoded line by line with our own base64 reader; mbed TLS
// then parses the DER (SubjectPublicKeyInfo or PKCS#1) and does the modular
// exponentiation. Secrets (ak, rv, the plain nonce, the padded block, the
// proof) are wiped on every exit path and never logged: lengths only.
#include "twauth.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>

#include "mbed_scoped.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "yk_aes.h"
#include "yk_hash.h"
#include "yk_util.h"

namespace {

constexpr size_t k_pem_max = 2047;   // bytes read from a PEM file
constexpr size_t k_der_max = 1024;   // DER bytes a key may take
constexpr size_t k_line_max = 127;   // characters of a PEM line
constexpr uint32_t k_min_padding = 11;  // 0x00 0x02, 8 non-zero bytes, 0x00

using mpi = mbed_scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;  // the free wipes the limbs
using pk_ctx = mbed_scoped<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

// A heap block wiped before it is freed.
class secret_block {
 public:
  explicit secret_block(size_t n) : p_((uint8_t *)malloc(n ? n : 1)), n_(n) {}
  ~secret_block() {
    if (p_) {
      mbedtls_platform_zeroize(p_, n_);
      free(p_);
    }
  }
  secret_block(const secret_block &) = delete;
  secret_block &operator=(const secret_block &) = delete;
  uint8_t *get() const { return p_; }

 private:
  uint8_t *p_;
  size_t n_;
};

// PEM text of pem: the first 2047 bytes of the file when a file of that name
// opens (into buf, k_pem_max + 1 bytes), else pem itself.
const char *read_pem_text(const char *pem, char *buf) {
  FILE *f = fopen(pem, "rb");
  if (!f) return pem;
  const size_t n = fread(buf, 1, k_pem_max, f);  // stops at end of file or error
  fclose(f);
  buf[n] = '\0';
  return buf;
}

// Decodes the PEM body into der. The header line is skipped; decoding stops at
// the footer or at a line without a line feed, which is not decoded. Returns
// the DER length, or -1 for a header without line end, a line above 127
// characters or a line that is no base64.
int pem_to_der(const char *text, uint8_t *der) {
  const char *p = text;
  if (*p == '-') {
    p = strchr(p, '\n');
    if (!p) return -1;
    ++p;
  }
  size_t dlen = 0;
  while (*p != '-') {
    const char *nl = strchr(p, '\n');
    if (!nl) break;
    size_t len = (size_t)(nl - p);
    if (len > k_line_max) return -1;
    char line[k_line_max + 1];
    memcpy(line, p, len);
    if (len > 0 && line[len - 1] == '\r') --len;
    line[len] = '\0';
    const int n = hash_base64_decode(line, der + dlen, (int)(k_der_max - dlen));
    if (n < 0) return -1;
    dlen += (size_t)n;
    p = nl + 1;
  }
  return (int)dlen;
}

// Parses the DER into key; false for anything but an RSA key of 512 to 4096
// bits.
bool der_to_key(const uint8_t *der, size_t dlen, rsa_pk_t *key) {
  pk_ctx pk;
  if (mbedtls_pk_parse_public_key(pk.get(), der, dlen) != 0) return false;
  if (mbedtls_pk_get_type(pk.get()) != MBEDTLS_PK_RSA) return false;
  const size_t bits = mbedtls_pk_get_bitlen(pk.get());
  if (bits < RSA_PK_BITS_MIN || bits > RSA_PK_BITS_MAX) return false;
  const size_t k = (bits + 7) / 8;

  mpi n, e;
  if (mbedtls_rsa_export(mbedtls_pk_rsa(*pk.get()), n.get(), nullptr, nullptr, nullptr, e.get()) != 0)
    return false;
  memset(key, 0, sizeof(*key));
  if (mbedtls_mpi_write_binary(n.get(), key->modulus, k) != 0 ||
      mbedtls_mpi_write_binary(e.get(), key->exponent, k) != 0)
    return false;
  key->bits = (uint32_t)bits;
  return true;
}

// Fills the padding string with non-zero random bytes; a zero is drawn again.
void fill_nonzero(uint8_t *ps, size_t n) {
  yk_rand_bytes(0, ps, (int)n);
  for (size_t i = 0; i < n; ++i) {
    while (ps[i] == 0) yk_rand_bytes(0, &ps[i], 1);
  }
}

}  // namespace

extern "C" int yk_rsa_public_encrypt(const rsa_pk_t *pk, const uint8_t *data, uint32_t len,
                                     uint8_t *out, uint32_t *out_len) {
  if (!pk || !data || !out || !out_len || len == 0) return RSA_ERR_PARAM;
  if (pk->bits == 0 || pk->bits > RSA_PK_BITS_MAX) return RSA_ERR_PARAM;
  const uint32_t k = (pk->bits + 7) / 8;
  if ((uint64_t)len + k_min_padding > k) return RSA_ERR_DATA_TOO_LONG;

  // EM = 0x00 ‖ 0x02 ‖ PS ‖ 0x00 ‖ data (RFC 8017, 7.2.1)
  struct wiped_block {
    uint8_t b[TWAUTH_NONCE_MAX];
    ~wiped_block() { mbedtls_platform_zeroize(b, sizeof(b)); }
  } em;
  const uint32_t ps_len = k - len - 3;
  em.b[0] = 0x00;
  em.b[1] = 0x02;
  fill_nonzero(em.b + 2, ps_len);
  em.b[2 + ps_len] = 0x00;
  memcpy(em.b + 3 + ps_len, data, len);

  mpi m, n, e, c;
  int ret;
  if ((ret = mbedtls_mpi_read_binary(n.get(), pk->modulus, k)) != 0 ||
      (ret = mbedtls_mpi_read_binary(e.get(), pk->exponent, k)) != 0 ||
      (ret = mbedtls_mpi_read_binary(m.get(), em.b, k)) != 0)
    return ret;
  if (mbedtls_mpi_cmp_mpi(m.get(), n.get()) >= 0) return RSA_ERR_NOT_BELOW_MODULUS;
  if ((ret = mbedtls_mpi_exp_mod(c.get(), m.get(), e.get(), n.get(), nullptr)) != 0) return ret;
  if ((ret = mbedtls_mpi_write_binary(c.get(), out, k)) != 0) return ret;
  *out_len = k;
  return 0;
}

extern "C" twauth_t *twauth_new(int ak_size, int rv_size, const char *pem) {
  if (!pem || ak_size < 0 || ak_size > TWAUTH_SECRET_MAX || rv_size < 0 ||
      rv_size > TWAUTH_SECRET_MAX)
    return nullptr;

  twauth_t *tw = (twauth_t *)calloc(1, sizeof(twauth_t));
  if (!tw) {
    TPLOG(LOGLEV_ERROR, "malloc twauth_t %d fail", (int)sizeof(twauth_t));
    return nullptr;
  }
  tw->pk = (rsa_pk_t *)calloc(1, sizeof(rsa_pk_t));
  if (!tw->pk) {
    TPLOG(LOGLEV_ERROR, "malloc rsa_pk_t %d fail", (int)sizeof(rsa_pk_t));
    free(tw);
    return nullptr;
  }

  char buf[k_pem_max + 1];
  uint8_t der[k_der_max];
  const int dlen = pem_to_der(read_pem_text(pem, buf), der);
  if (dlen < 0 || !der_to_key(der, (size_t)dlen, tw->pk)) {
    TPLOG(LOGLEV_ERROR, "parse pem fail, dsize=%d", dlen);
    twauth_del(tw);
    return nullptr;
  }

  tw->ak_size = ak_size;
  tw->rv_size = rv_size;
  yk_rand_bytes(0, tw->ak, ak_size);
  yk_rand_bytes(0, tw->rv, rv_size);
  tw->nonce_len = 0;
  tw->sign_len = 0;
  return tw;
}

extern "C" void twauth_del(twauth_t *tw) {
  if (!tw) return;
  if (tw->pk) {
    mbedtls_platform_zeroize(tw->pk, sizeof(*tw->pk));
    free(tw->pk);
  }
  mbedtls_platform_zeroize(tw, sizeof(*tw));
  free(tw);
}

extern "C" int twauth_generate_nonce(twauth_t *tw, const uint8_t *extra, int extra_len) {
  if (!tw) return 0;
  tw->nonce_len = 0;
  if (extra_len < 0 || (extra_len > 0 && !extra)) return TP_ERR_PARAM;

  const size_t len = (size_t)tw->ak_size + (size_t)tw->rv_size + (size_t)extra_len;
  secret_block plain(len);
  if (!plain.get()) return TP_ERR_NOMEM;
  memcpy(plain.get(), tw->ak, (size_t)tw->ak_size);
  memcpy(plain.get() + tw->ak_size, tw->rv, (size_t)tw->rv_size);
  if (extra_len > 0) memcpy(plain.get() + tw->ak_size + tw->rv_size, extra, (size_t)extra_len);

  uint32_t olen = 0;
  const uint32_t k = tw->pk ? (tw->pk->bits + 7) / 8 : 0;
  const int ret = yk_rsa_public_encrypt(tw->pk, plain.get(), (uint32_t)len, tw->nonce, &olen);
  if (ret != 0 || olen != k) {
    mbedtls_platform_zeroize(tw->nonce, sizeof(tw->nonce));
    TPLOG(LOGLEV_ERROR, "rsa.enc failed, .len=%u, .ret=%d", (unsigned)len, ret);
    return TP_ERR_CRYPTO;
  }
  tw->nonce_len = (int32_t)olen;
  TPLOG(LOGLEV_DEBUG, "src[%d], gen nonce[%d]", (int)len, tw->nonce_len);
  return 0;
}

extern "C" int twauth_calc_sign(twauth_t *tw, const uint8_t *sig, uint32_t sig_len) {
  if (!tw) return 0;
  if (!sig) return -1;
  if (sig_len == 0 || tw->ak_size == 0) return -2;

  tw->sign_len = 0;
  yk_aes_t job{};
  job.in = sig;
  job.in_len = sig_len;
  job.out = tw->sign;
  job.out_len = sizeof(tw->sign);
  job.key = tw->ak;
  job.key_len = (uint32_t)tw->ak_size;
  job.mode = YK_AES_MODE_ECB;
  const int ret = yk_aes_decrypt(&job);
  if (ret != 0) {
    mbedtls_platform_zeroize(tw->sign, sizeof(tw->sign));
    TPLOG(LOGLEV_ERROR, "aes.dec failed, .ilen=%u, .olen=%u, .aksize=%u, .ret=%d", sig_len,
          (unsigned)sizeof(tw->sign), (unsigned)tw->ak_size, ret);
    return TP_ERR_CRYPTO;
  }
  tw->sign_len = (int32_t)job.out_len;
  TPLOG(LOGLEV_DEBUG, "recv.nonce[%u], aksize[%d], rvsize[%d], dec.sign[%d]", sig_len, tw->ak_size,
        tw->rv_size, tw->sign_len);
  return 0;
}

extern "C" int twauth_check_sign_with_ak_rv(twauth_t *tw, const uint8_t *sig, uint32_t sig_len) {
  if (!tw) return 0;
  if (tw->nonce_len == 0) {
    // A configured key whose nonce could not be made must not turn the check
    // off: the server was never challenged, so nothing it sends can pass.
    TPLOG(LOGLEV_ERROR, "no nonce was made, proof refused, .ilen=%u", sig_len);
    return TP_ERR_CRYPTO;
  }
  const int ret = twauth_calc_sign(tw, sig, sig_len);
  if (ret != 0) return ret;

  const int32_t want = tw->ak_size + tw->rv_size;
  if (tw->sign_len < want) return TP_ERR_SIGN;
  // Compared without an early exit, so the time taken tells nothing about
  // where the proof went wrong.
  uint8_t diff = 0;
  for (int32_t i = 0; i < tw->ak_size; ++i) diff |= (uint8_t)(tw->sign[i] ^ tw->ak[i]);
  for (int32_t i = 0; i < tw->rv_size; ++i)
    diff |= (uint8_t)(tw->sign[tw->ak_size + i] ^ tw->rv[i]);
  return diff == 0 ? 0 : TP_ERR_SIGN;
}
