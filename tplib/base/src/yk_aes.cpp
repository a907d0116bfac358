// AES-ECB and AES-GCM jobs in the peer protocol's layouts (see yk_aes.h).
//
// The block cipher and GCM come from mbed TLS; this file owns the layouts, the
// argument checks and the in-place handling. Cipher contexts live on the stack
// and are freed (which wipes them) on every exit path.
#include "yk_aes.h"

#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include "mbed_scoped.h"

namespace {

constexpr uint32_t k_block = 16;
constexpr uint32_t k_field_max = YK_AES_FIELD_MAX;
// The smallest GCM tag a session can agree to; shorter tags make forgeries
// cheap, so a trailer announcing one is refused before anything is decrypted.
constexpr uint32_t k_min_tag = 8;
// Bytes of plaintext an in-place GCM decryption can hold back until its tag
// has verified.
constexpr uint32_t k_scratch = 4096;

using aes_op_t = int (*)(yk_aes_t *job);

using aes_ctx = mbed_scoped<mbedtls_aes_context, mbedtls_aes_init, mbedtls_aes_free>;
using gcm_ctx = mbed_scoped<mbedtls_gcm_context, mbedtls_gcm_init, mbedtls_gcm_free>;

// Wipes a stack buffer when it goes out of scope.
template <size_t N>
struct wiped_buf {
  uint8_t b[N];
  wiped_buf() = default;
  wiped_buf(const wiped_buf &) = delete;
  wiped_buf &operator=(const wiped_buf &) = delete;
  ~wiped_buf() { mbedtls_platform_zeroize(b, N); }
};

bool ranges_overlap(const uint8_t *a, uint64_t a_len, const uint8_t *b, uint64_t b_len) {
  const uintptr_t pa = (uintptr_t)a, pb = (uintptr_t)b;
  return pa < pb + b_len && pb < pa + a_len;
}

// The checks both directions share. Partial overlaps are refused: the block
// and GCM loops are only safe for separate buffers or out == in.
int check_job(const yk_aes_t *job) {
  if (!job || !job->in || job->in_len == 0 || !job->out || job->out_len == 0 || !job->key)
    return YK_AES_ERR_PARAM;
  if (job->key_len != 16 && job->key_len != 24 && job->key_len != 32) return YK_AES_ERR_KEYLEN;
  if (job->mode != YK_AES_MODE_ECB && job->mode != YK_AES_MODE_GCM) return YK_AES_ERR_MODE;
  return 0;
}

bool bad_overlap(const yk_aes_t *job) {
  return job->out != job->in && ranges_overlap(job->in, job->in_len, job->out, job->out_len);
}

// ---------------------------------------------------------------- ECB

int ecb_encrypt(yk_aes_t *job) {
  const uint32_t whole = job->in_len / k_block * k_block;
  const uint64_t total = (uint64_t)whole + k_block;
  if (total > job->out_len) return YK_AES_ERR_SPACE;
  if (bad_overlap(job)) return YK_AES_ERR_PARAM;

  aes_ctx ctx;
  if (mbedtls_aes_setkey_enc(ctx.get(), job->key, job->key_len * 8) != 0) return YK_AES_ERR_PARAM;
  for (uint32_t off = 0; off < whole; off += k_block) {
    if (mbedtls_aes_crypt_ecb(ctx.get(), MBEDTLS_AES_ENCRYPT, job->in + off, job->out + off) != 0)
      return YK_AES_ERR_PARAM;
  }
  // The tail and its padding are assembled aside: the plaintext tail may sit
  // exactly where the last block goes (in place).
  const uint32_t rest = job->in_len - whole;
  const uint8_t pad = (uint8_t)(k_block - rest);
  wiped_buf<k_block> last;
  memcpy(last.b, job->in + whole, rest);
  memset(last.b + rest, pad, pad);
  if (mbedtls_aes_crypt_ecb(ctx.get(), MBEDTLS_AES_ENCRYPT, last.b, job->out + whole) != 0)
    return YK_AES_ERR_PARAM;
  job->out_len = (uint32_t)total;
  return 0;
}

int ecb_decrypt(yk_aes_t *job) {
  if (job->in_len % k_block != 0) return YK_AES_ERR_PARAM;
  if (job->in_len > job->out_len) return YK_AES_ERR_SPACE;
  if (bad_overlap(job)) return YK_AES_ERR_PARAM;

  aes_ctx ctx;
  if (mbedtls_aes_setkey_dec(ctx.get(), job->key, job->key_len * 8) != 0) return YK_AES_ERR_PARAM;
  for (uint32_t off = 0; off < job->in_len; off += k_block) {
    if (mbedtls_aes_crypt_ecb(ctx.get(), MBEDTLS_AES_DECRYPT, job->in + off, job->out + off) != 0) {
      mbedtls_platform_zeroize(job->out, off);
      return YK_AES_ERR_PARAM;
    }
  }
  // Every padding byte must hold the count, not only the last one. The bytes
  // are compared without an early exit.
  const uint8_t n = job->out[job->in_len - 1];
  bool ok = n >= 1 && n <= k_block;
  if (ok) {
    uint8_t diff = 0;
    for (uint32_t i = 1; i <= n; ++i) diff |= (uint8_t)(job->out[job->in_len - i] ^ n);
    ok = diff == 0;
  }
  if (!ok) {
    // Nothing of a message that failed its check is handed out.
    mbedtls_platform_zeroize(job->out, job->in_len);
    return YK_AES_ERR_PARAM;
  }
  job->out_len = job->in_len - n;
  job->out[job->out_len] = 0;
  return 0;
}

// ---------------------------------------------------------------- GCM

int gcm_encrypt(yk_aes_t *job) {
  if (job->iv_len > k_field_max || job->aad_len > k_field_max || job->tag_len > k_field_max)
    return YK_AES_ERR_PARAM;
  const uint64_t total =
      (uint64_t)job->in_len + job->tag_len + job->aad_len + job->iv_len + 3;
  if (total > job->out_len) return YK_AES_ERR_SPACE;
  if (bad_overlap(job)) return YK_AES_ERR_PARAM;
  // mbed TLS refuses these only after it has written the ciphertext, which in
  // place would destroy the caller's plaintext: answer with its code first.
  if (job->iv_len == 0 || job->tag_len < 4) return MBEDTLS_ERR_GCM_BAD_INPUT;

  gcm_ctx ctx;
  if (mbedtls_gcm_setkey(ctx.get(), MBEDTLS_CIPHER_ID_AES, job->key, job->key_len * 8) != 0)
    return YK_AES_ERR_PARAM;
  uint8_t tag[k_field_max];
  const int ret = mbedtls_gcm_crypt_and_tag(ctx.get(), MBEDTLS_GCM_ENCRYPT, job->in_len, job->iv,
                                            job->iv_len, job->aad, job->aad_len, job->in, job->out,
                                            job->tag_len, tag);
  if (ret != 0) return ret;

  uint8_t *p = job->out + job->in_len;
  memcpy(p, tag, job->tag_len);
  p += job->tag_len;
  *p++ = (uint8_t)job->tag_len;
  memcpy(p, job->aad, job->aad_len);
  p += job->aad_len;
  *p++ = (uint8_t)job->aad_len;
  memcpy(p, job->iv, job->iv_len);
  p += job->iv_len;
  *p++ = (uint8_t)job->iv_len;
  job->out_len = (uint32_t)total;
  return 0;
}

// Where the parts of a GCM trailer lie in the input.
struct gcm_trailer {
  uint32_t clen;  // ciphertext bytes, at least 1
  uint32_t tag_off, tag_len;
  uint32_t aad_off, aad_len;
  uint32_t iv_off, iv_len;
};

// Takes one "bytes, then their length byte" field off the end of in[0, *end).
// At least one byte must remain before the field (the first ciphertext byte).
bool take_field(const uint8_t *in, uint32_t *end, uint32_t *off, uint32_t *len) {
  if (*end < 2) return false;
  const uint32_t n = in[*end - 1];
  if (n > k_field_max || (uint64_t)n + 2 > *end) return false;
  *len = n;
  *off = *end - 1 - n;
  *end = *off;
  return true;
}

bool read_trailer(const uint8_t *in, uint32_t in_len, gcm_trailer *t) {
  uint32_t end = in_len;
  if (!take_field(in, &end, &t->iv_off, &t->iv_len)) return false;
  if (!take_field(in, &end, &t->aad_off, &t->aad_len)) return false;
  if (!take_field(in, &end, &t->tag_off, &t->tag_len)) return false;
  t->clen = end;
  return end >= 1;
}

int gcm_decrypt(yk_aes_t *job) {
  gcm_trailer t{};
  if (!read_trailer(job->in, job->in_len, &t)) return YK_AES_ERR_SPACE;
  // A forger picks the trailer: hold it to the session's sizes.
  if (t.tag_len < k_min_tag) return YK_AES_ERR_SPACE;
  if (job->tag_len != 0 && t.tag_len != job->tag_len) return YK_AES_ERR_SPACE;
  if (job->iv_len != 0 && t.iv_len != job->iv_len) return YK_AES_ERR_SPACE;
  if (t.clen > job->out_len) return YK_AES_ERR_SPACE;

  const bool in_place = ranges_overlap(job->in, job->in_len, job->out, job->out_len);
  if (in_place && t.clen > k_scratch) return YK_AES_ERR_SPACE;

  // The job's own fields are filled before decrypting: the IV and aad must not
  // be read from an input that an in-place copy-back later overwrites.
  memcpy(job->iv, job->in + t.iv_off, t.iv_len);
  job->iv_len = t.iv_len;
  memcpy(job->aad, job->in + t.aad_off, t.aad_len);
  job->aad_len = t.aad_len;
  job->tag_len = t.tag_len;
  uint8_t tag[k_field_max];
  memcpy(tag, job->in + t.tag_off, t.tag_len);

  gcm_ctx ctx;
  if (mbedtls_gcm_setkey(ctx.get(), MBEDTLS_CIPHER_ID_AES, job->key, job->key_len * 8) != 0)
    return YK_AES_ERR_PARAM;
  if (!in_place) {
    // mbed TLS wipes the output itself when the tag does not match.
    const int ret = mbedtls_gcm_auth_decrypt(ctx.get(), t.clen, job->iv, job->iv_len, job->aad,
                                             job->aad_len, tag, t.tag_len, job->in, job->out);
    if (ret != 0) return ret;
  } else {
    // The plaintext replaces the input only once the tag verified, so a
    // forged or damaged message leaves the caller's buffer as it was.
    wiped_buf<k_scratch> scratch;
    const int ret = mbedtls_gcm_auth_decrypt(ctx.get(), t.clen, job->iv, job->iv_len, job->aad,
                                             job->aad_len, tag, t.tag_len, job->in, scratch.b);
    if (ret != 0) return ret;
    memcpy(job->out, scratch.b, t.clen);
  }
  job->out_len = t.clen;
  return 0;
}

// Indexed by mode; empty rows answer YK_AES_ERR_MODE.
constexpr aes_op_t aes_encrypt_hnds[4] = {nullptr, ecb_encrypt, gcm_encrypt, nullptr};
constexpr aes_op_t aes_decrypt_hnds[4] = {nullptr, ecb_decrypt, gcm_decrypt, nullptr};

int run(const aes_op_t (&table)[4], yk_aes_t *job) {
  const int ret = check_job(job);
  if (ret != 0) return ret;
  const aes_op_t op = table[job->mode & 3];
  return op ? op(job) : YK_AES_ERR_MODE;
}

}  // namespace

extern "C" int yk_aes_encrypt(yk_aes_t *job) { return run(aes_encrypt_hnds, job); }

extern "C" int yk_aes_decrypt(yk_aes_t *job) { return run(aes_decrypt_hnds, job); }
