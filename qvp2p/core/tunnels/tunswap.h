#pragma once
/* Session parameters of one tunnel attempt: what the call-setup messages carry
 * from the caller to the callee and back. The tunnel manager fills it; the
 * signalling builders copy from it. Both peer ids are given in the same order
 * in both roles: caller first, callee second. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tunswap_s {
  char *caller;
  char *callee;
  char *access_token;
  uint8_t *aeskey;
  uint32_t aeskey_len;
  uint32_t kcp_conv;
  uint32_t kcp_wnd;
  uint32_t conv_eigen;
  uint32_t tmver;
  int32_t role; /* 0 caller, 1 callee */
  uint32_t aes_mode; /* 0 none, 1 ECB, 2 GCM */
  uint32_t iv_size;
  uint32_t aad_size;
  uint32_t tag_size;
} tunswap_t;

#ifdef __cplusplus
}
#endif
