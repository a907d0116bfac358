/* Credentials of the control API's access check (HTTP Basic).
 *
 * The credentials file holds one line "user:password": the user is 1 to 64
 * printable ASCII characters without ":", the password everything after the
 * first ":", 1 to 256 printable ASCII characters, with one final LF or CR LF
 * removed. The file is at most 1 KiB, a regular file (not a link) owned by
 * the daemon's effective user, with no group or other permission bits.
 *
 * The Basic check takes the Authorization header's value: the scheme "Basic"
 * in any case, one or more blanks, then strict base64 (length a multiple of
 * 4, padding only at the end, unused bits zero) of at most 512 bytes, split
 * at the first ":". User and password are compared in a time that does not
 * depend on where they differ.
 */
#ifndef QVCH_HTTPSRV_AUTH_H
#define QVCH_HTTPSRV_AUTH_H

#ifdef __cplusplus
extern "C" {
#endif

#define QVCH_AUTH_USER_MAX 64
#define QVCH_AUTH_PASS_MAX 256
#define QVCH_AUTHFILE_MAX 1024
#define QVCH_BASIC_MAX 512 /* decoded bytes of the credentials */

typedef struct httpsrv_cred_s {
  int set; /* 0: no credentials, every check fails */
  int user_len;
  int pass_len;
  char user[QVCH_AUTH_USER_MAX + 1];
  char pass[QVCH_AUTH_PASS_MAX + 1];
} httpsrv_cred_t;

/* Reads the credentials file. 0, or -1 with err ("<path>: <why>"). */
int httpsrv_authfile_load(const char *path, httpsrv_cred_t *cred, char *err, int errlen);

/* 0 when the header value carries exactly the credentials, else -1 (null
 * header, unset credentials included). */
int httpsrv_basic_check(const char *authorization, const httpsrv_cred_t *cred);

/* Strict base64: the decoded length, or -1 (bad text, or above cap bytes). */
int httpsrv_base64_decode(const char *text, unsigned char *out, int cap);

/* Forgets the credentials (the memory is cleared). */
void httpsrv_cred_clear(httpsrv_cred_t *cred);

#ifdef __cplusplus
}
#endif

#endif
