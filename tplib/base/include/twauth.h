#pragma once
/* Proof that the signalling server holds the private key of a configured RSA
 * public key.
 *
 * For each registration the client makes a twauth_t from the public key, which
 * draws a random AES key (ak) and a random value (rv). The nonce sent with the
 * registration is the RSA (PKCS#1 v1.5) encryption of ak ‖ rv ‖ extra bytes;
 * the server answers with AES-ECB(ak, ak ‖ rv ‖ ...), which only the holder of
 * the private key can produce.
 *
 * Used on the worker thread; a twauth_t belongs to one caller at a time. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TWAUTH_SECRET_MAX 32 /* bytes of ak and of rv */
#define TWAUTH_NONCE_MAX 512 /* bytes of a 4096-bit modulus */
#define TWAUTH_SIGN_MAX 128  /* bytes of the decrypted proof */
#define RSA_PK_BITS_MIN 512
#define RSA_PK_BITS_MAX 4096

/* Results of yk_rsa_public_encrypt. */
#define RSA_ERR_NOT_BELOW_MODULUS 4097 /* the padded block is not below the modulus */
#define RSA_ERR_DATA_TOO_LONG 4098     /* fewer than 11 bytes of padding room */
#define RSA_ERR_PARAM 4099             /* missing argument or zero length */

/* An RSA public key. k = (bits + 7) / 8 bytes of each array are used, both
 * big-endian, the exponent right-aligned within those k bytes. */
typedef struct rsa_pk_s {
  uint32_t bits;
  uint8_t modulus[TWAUTH_NONCE_MAX];
  uint8_t exponent[TWAUTH_NONCE_MAX];
} rsa_pk_t;

typedef struct twauth_s {
  uint8_t ak[TWAUTH_SECRET_MAX];
  int32_t ak_size;
  uint8_t rv[TWAUTH_SECRET_MAX];
  int32_t rv_size;
  rsa_pk_t *pk; /* owned */
  uint8_t nonce[TWAUTH_NONCE_MAX];
  int32_t nonce_len; /* the modulus size once a nonce was made, else 0 */
  uint8_t sign[TWAUTH_SIGN_MAX];
  int32_t sign_len; /* the decrypted proof */
} twauth_t;

/* pem is the path of a PEM file, or the PEM text itself when no file of that
 * name opens. The key must be an RSA key of 512 to 4096 bits, as
 * SubjectPublicKeyInfo ("PUBLIC KEY") or PKCS#1 ("RSA PUBLIC KEY"). ak and rv
 * (at most 32 bytes each) come from the cryptographic generator. Null when pem
 * is null, a size is out of range, memory is short or the key does not parse. */
twauth_t *twauth_new(int ak_size, int rv_size, const char *pem);

/* Wipes and frees the record and its key; nothing for null. */
void twauth_del(twauth_t *tw);

/* Makes the nonce from ak ‖ rv ‖ extra. 0 (also for a null tw); TP_ERR_CRYPTO
 * with nonce_len 0 when the encryption fails; TP_ERR_NOMEM; TP_ERR_PARAM for
 * a null extra with a positive length or a negative length. */
int twauth_generate_nonce(twauth_t *tw, const uint8_t *extra, int extra_len);

/* Decrypts the server's proof (AES-ECB under ak) into sign. 0 (also for a
 * null tw); -1 for a null sig; -2 for a zero sig_len or ak_size;
 * TP_ERR_CRYPTO when the decryption fails. */
int twauth_calc_sign(twauth_t *tw, const uint8_t *sig, uint32_t sig_len);

/* 0 when tw is null (no key configured) or the proof begins with ak ‖ rv;
 * TP_ERR_CRYPTO when tw holds no nonce (its encryption failed or was never
 * run) or the proof does not decrypt; TP_ERR_SIGN for other content; -1 and
 * -2 as twauth_calc_sign. */
int twauth_check_sign_with_ak_rv(twauth_t *tw, const uint8_t *sig, uint32_t sig_len);

/* RSAES-PKCS1-v1_5 encryption (RFC 8017) of len bytes into k bytes at out,
 * k stored in *out_len. 0, RSA_ERR_PARAM, RSA_ERR_DATA_TOO_LONG,
 * RSA_ERR_NOT_BELOW_MODULUS, or a negative mbed TLS big-number error. */
int yk_rsa_public_encrypt(const rsa_pk_t *pk, const uint8_t *data, uint32_t len, uint8_t *out,
                          uint32_t *out_len);

#ifdef __cplusplus
}
#endif
