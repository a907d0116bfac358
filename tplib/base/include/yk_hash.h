#pragma once
/* HMAC-SHA1, CRC-32 and base64 decoding. All functions are reentrant. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HMAC_SHA1_LEN 20

/* HMAC-SHA1 (RFC 2104) of data under key into the 20 bytes at out. A key
 * longer than the 64-byte block is hashed first. */
void hmac_sha1(const void *data, uint32_t data_len, const void *key, uint32_t key_len,
               uint8_t *out);

/* CRC-32 of IEEE 802.3: reflected polynomial 0xEDB88320, initial value
 * 0xFFFFFFFF, final complement. 0 for no bytes. */
uint32_t hash_crc32(const void *data, uint32_t len);

/* Decodes base64 text into out; returns the number of bytes written, or -1.
 * Both alphabets are taken ("+" or "-" is 62, "/" or "_" is 63); white space
 * is skipped; a "=" ends the current group and decoding goes on behind it,
 * while a "=" that begins a group ends the text. A group of a single character
 * gives no byte. Any other character, or a group whose bytes do not fit in the
 * remaining room, fails the whole call. */
int hash_base64_decode(const char *text, uint8_t *out, int out_size);

#ifdef __cplusplus
}
#endif
