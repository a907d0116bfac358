// STUN codec throughput on the RFC 5769 sample request (108 bytes), each
// figure beside the raw cost of what the codec must compute anyway: mbed TLS
// HMAC-SHA1 plus CRC-32 over the same bytes, measured in the same run.
//
//   stun_codec_bench [--smoke]
#include <mbedtls/md.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>

#include "stun_codec.h"
#include "yk_hash.h"

namespace {

const uint8_t k_request[108] = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
const char *k_password = "VOkJxbRl1RmTxUk/WvJxBt";

template <typename Fn>
double per_second(long n, Fn &&fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) fn();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s > 0 ? (double)n / s : 0;
}

volatile int g_sink;

}  // namespace

int main(int argc, char **argv) {
  const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  const long n = smoke ? 2000 : 1000000;
  const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);

  // Reference: the HMAC over the bytes before MESSAGE-INTEGRITY and the CRC
  // over the bytes before FINGERPRINT, nothing else.
  double ref = per_second(n, [&] {
    uint8_t mac[20];
    mbedtls_md_hmac(sha1, (const uint8_t *)k_password, strlen(k_password), k_request, 76, mac);
    g_sink = mac[0] + (int)hash_crc32(k_request, 100);
  });
  double decode = per_second(n, [&] {
    st_msg_t m;
    g_sink = st_read_msg(k_request, sizeof k_request, &m);
  });
  double decode_check = per_second(n, [&] {
    st_msg_t m;
    g_sink = st_read_msg(k_request, sizeof k_request, &m) + st_check_integrity(k_request, sizeof k_request, &m, k_password);
  });
  st_msg_t req{};
  st_read_msg(k_request, sizeof k_request, &req);
  double encode = per_second(n, [&] {
    uint8_t buf[256];
    g_sink = st_write_msg(buf, sizeof buf, &req, k_password);
  });

  printf("stun codec, RFC 5769 request (108 bytes), %ld runs each\n", n);
  printf("  %-36s %12.0f msg/s\n", "reference: HMAC-SHA1 + CRC-32", ref);
  printf("  %-36s %12.0f msg/s   %5.2fx reference\n", "decode", decode, ref > 0 ? decode / ref : 0);
  printf("  %-36s %12.0f msg/s   %5.2fx reference\n", "decode + st_check_integrity", decode_check,
         ref > 0 ? decode_check / ref : 0);
  printf("  %-36s %12.0f msg/s   %5.2fx reference\n", "encode request with key", encode, ref > 0 ? encode / ref : 0);
  return 0;
}
