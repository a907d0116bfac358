#pragma once
/* AES jobs in the peer protocol's two layouts.
 *
 * ECB (mode 1): the input plus 1..16 padding bytes, each holding the padding
 * count, encrypted block by block without IV. A whole extra block is added
 * when the input is a multiple of 16. Output length: in_len rounded down to a
 * multiple of 16, plus 16.
 *
 * GCM (mode 2): ciphertext ‖ tag ‖ u8 tag_len ‖ aad ‖ u8 aad_len ‖ iv ‖
 * u8 iv_len. Output length: in_len + tag_len + aad_len + iv_len + 3. The
 * receiver takes the IV and the additional data from this trailer.
 *
 * out may equal in (the normal use: the buffer has room behind the payload
 * for the padding or the trailer); other overlaps are refused. The functions
 * are reentrant: every job keeps its cipher state on the stack. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YK_AES_MODE_ECB 1
#define YK_AES_MODE_GCM 2

#define YK_AES_ERR_PARAM (-301)  /* missing pointer or length, bad ECB input or padding, GCM size above 16 */
#define YK_AES_ERR_SPACE (-302)  /* output too small; GCM trailer unreadable or not the agreed sizes */
#define YK_AES_ERR_KEYLEN (-303) /* key length not 16, 24 or 32 */
#define YK_AES_ERR_MODE (-304)   /* mode without an operation */

#define YK_AES_FIELD_MAX 16 /* bytes of iv, aad and tag */

typedef struct yk_aes_s {
  const uint8_t *in;
  uint32_t in_len;
  uint8_t *out;
  uint32_t out_len; /* capacity of out on entry, bytes produced on success */
  const uint8_t *key;
  uint32_t key_len; /* 16, 24 or 32 */
  uint8_t iv[YK_AES_FIELD_MAX];
  uint32_t iv_len;
  uint8_t aad[YK_AES_FIELD_MAX];
  uint32_t aad_len;
  uint32_t tag_len;
  uint32_t mode; /* YK_AES_MODE_ECB or YK_AES_MODE_GCM */
} yk_aes_t;

/* Encrypts job->in into job->out in the mode's layout. 0 with out_len set, a
 * YK_AES_ERR_ code, or an mbed TLS GCM error (negative, unchanged). */
int yk_aes_encrypt(yk_aes_t *job);

/* Decrypts a message of the mode's layout.
 * ECB: every padding byte must hold the padding count; on success
 *   out[out_len] is set to 0 (it lies inside the decrypted bytes).
 * GCM: the trailer's iv, aad and sizes are stored into the job. A tag shorter
 *   than 8 bytes is refused, and so is a trailer whose tag or IV length differs
 *   from a non-zero tag_len or iv_len the job holds on entry (the sizes the
 *   session agreed). A tag that does not match gives
 *   MBEDTLS_ERR_GCM_AUTH_FAILED. When out equals in, the plaintext goes through
 *   a 4096-byte scratch buffer and is copied over the input only once the tag
 *   verified, so a forged message leaves the input as it was. */
int yk_aes_decrypt(yk_aes_t *job);

#ifdef __cplusplus
}
#endif
