// HMAC-SHA1 (through mbed TLS), CRC-32 and base64 decoding.
//
// base64 is our own: PEM bodies and peers use either alphabet, skip line
// breaks, and may carry text behind a padded group, which mbed TLS's strict
// decoder refuses.
#include "yk_hash.h"

#include <string.h>

#include <array>

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include "tp_log.h"

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> k_crc_table = make_crc_table();
static_assert(k_crc_table[1] == 0x77073096u && k_crc_table[255] == 0x2D02EF8Du);

// Value of a base64 character in either alphabet, -1 for any other.
constexpr int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

constexpr bool b64_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" void hmac_sha1(const void *data, uint32_t data_len, const void *key, uint32_t key_len,
                          uint8_t *out) {
  if (!out) return;
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  // mbed TLS wants readable pointers even for empty inputs.
  static const uint8_t k_empty[1] = {0};
  const uint8_t *d = data ? (const uint8_t *)data : k_empty;
  const uint8_t *k = key ? (const uint8_t *)key : k_empty;
  if (!data) data_len = 0;
  if (!key) key_len = 0;
  const int ret = info ? mbedtls_md_hmac(info, k, key_len, d, data_len, out) : -1;
  if (ret != 0) {
    // Only an allocation can fail here. A zero digest matches no peer's, so
    // the message is refused rather than trusted.
    memset(out, 0, HMAC_SHA1_LEN);
    TPLOG(LOGLEV_ERROR, "hmac-sha1 failed, ret=%d", ret);
  }
}

extern "C" uint32_t hash_crc32(const void *data, uint32_t len) {
  if (!data) return 0;
  const uint8_t *p = (const uint8_t *)data;
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < len; ++i) c = k_crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

extern "C" int hash_base64_decode(const char *text, uint8_t *out, int out_size) {
  if (!text || out_size < 0 || (!out && out_size > 0)) return -1;
  const char *p = text;
  int written = 0;
  for (;;) {
    int v[4];
    int n = 0;
    bool end = false;
    while (n < 4) {
      const char c = *p;
      if (c == '\0') {
        end = true;
        break;
      }
      ++p;
      if (b64_space(c)) continue;
      if (c == '=') {
        if (n == 0) end = true;  // a "=" that begins a group ends the text
        break;                   // otherwise it ends the group early
      }
      const int val = b64_value(c);
      if (val < 0) return -1;
      v[n++] = val;
    }
    const int bytes = n > 1 ? n - 1 : 0;
    if (bytes > out_size - written) return -1;
    if (n >= 2) out[written++] = (uint8_t)(v[0] << 2 | v[1] >> 4);
    if (n >= 3) out[written++] = (uint8_t)(v[1] << 4 | v[2] >> 2);
    if (n >= 4) out[written++] = (uint8_t)(v[2] << 6 | v[3]);
    if (end) return written;
  }
}
