#pragma once
/* The yk_ utility set: heap copies, bounded copies and comparisons, trimming,
 * IPv4 text conversion and the two random generators. Every heap result is
 * allocated with malloc and freed by the caller with free. */
#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

char *yk_strndup(const char *src, int n);
char *yk_strdup(const char *src);
void *yk_memdup(const void *src, int n);
char *yk_fmtdup(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Copies src with its terminator; 0, -1 for a null argument. Unbounded: only
 * with a destination sized by sizeof of a known source. */
int yk_strcpy(char *dst, const char *src);
/* No terminator when n characters were copied. */
char *yk_strncpy(char *dst, const char *src, int n);
int yk_strncmp(const char *a, const char *b, int n);
int yk_strncasecmp(const char *a, const char *b, int n);
int yk_strs_are_same(const char *a, const char *b);
int yk_strstrip(char *buf, int *len, const char *chars);

int yk_valid_ipv4str(const char *text);
int yk_ipv4n_to_str(uint32_t addr, char *buf);
/* Stores the network-order address only when yk_valid_ipv4str accepts the
 * text: 0 when stored, -1 otherwise (output untouched). */
int yk_str_to_ipv4n(const char *text, uint32_t *addr);

/* Seeded LCG, for values that need no secrecy. */
void yk_srand(uint32_t seed);
int yk_rand(void);
/* n characters of [0-9A-Za-z] from the cryptographic generator (unbiased);
 * the seed has no effect and the LCG is not touched; no terminator. 0, -1 for
 * a null buffer with n > 0. Aborts the process when the source fails. */
int yk_rand_string(uint32_t seed, char *buf, int n);
/* n bytes from the cryptographic generator (getrandom); the seed has no
 * effect. Aborts the process when the source fails for good (never a
 * fallback). 0, -1 for a null buffer with n > 0. */
int yk_rand_bytes(uint32_t seed, void *buf, int n);

#ifdef __cplusplus
}
#endif
