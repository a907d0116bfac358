// Credentials file and HTTP Basic check (see httpsrv_auth.h).
#include "httpsrv_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Loads one user:password line from a file into a credential record, and later tests an
// Authorization header value against that record. Loading checks the opened file before reading it
// and raises the record's set flag last; the check refuses while that flag is 0. The check decodes
// base64 into a stack buffer, and both sides split at the first colon, so the two must keep the
// same rule.
int b64val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Bytes from 0x80 up fail whether char is signed or not: as negative values they lie below 0x20,
// as positive ones above 0x7e.
bool printable(const char *s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] < 0x20 || s[i] > 0x7e) return false;
  return true;
}

// Compares a (alen bytes) with b (blen bytes) over the whole of max bytes, so
// the time depends on neither the contents nor where they differ.
unsigned ct_differs(const char *a, int alen, const char *b, int blen, int max) {
  // The lengths count as a difference too. Missing bytes compare as 0 below, so without this "ab"
  // would equal "ab" followed by a zero byte.
  unsigned diff = static_cast<unsigned>(alen ^ blen);
  for (int i = 0; i < max; ++i) {
    unsigned char x = i < alen ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < blen ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff;
}

void set_err(char *err, int errlen, const char *path, const char *why) {
  if (err && errlen > 0) std::snprintf(err, static_cast<size_t>(errlen), "%s: %s", path, why);
}

}  // namespace

extern "C" {

int httpsrv_base64_decode(const char *text, unsigned char *out, int cap) {
  size_t len = std::strlen(text);
  // Refusing the empty text here also keeps the reads at len - 1 and len - 2 below inside the
  // string.
  if (len == 0 || len % 4 != 0) return -1;
  int pad = text[len - 1] == '=' ? (text[len - 2] == '=' ? 2 : 1) : 0;
  int n = 0;
  for (size_t i = 0; i < len; i += 4) {
    bool last = i + 4 == len;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      // "=" passes only in the padding places of the last group; anywhere else b64val gives -1, so
      // "=A==" is refused.
      if (c == '=' && last && k >= 4 - pad) {
        v[k] = 0;
        continue;
      }
      v[k] = b64val(c);
      if (v[k] < 0) return -1;
    }
    // Four 6-bit values make 24 bits, cut into bytes from the top: "TWFu" gives 19, 22, 5, 46,
    // which is 0x4d616e or "Man".
    unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    int take = last ? 3 - pad : 3;
    // "TQ==" passes because Q is 16, with its low four bits zero; "TR==" would decode to the same
    // byte and is refused.
    if (last && pad == 2 && (v[1] & 0x0f) != 0) return -1;  // unused bits must be zero
    if (last && pad == 1 && (v[2] & 0x03) != 0) return -1;
    // Tested before the group is written, so out never gets more than cap bytes; earlier groups
    // may already be there on failure.
    if (n + take > cap) return -1;
    for (int k = 0; k < take; ++k) out[n++] = static_cast<unsigned char>(bits >> (16 - 8 * k));
  }
  return n;
}

int httpsrv_authfile_load(const char *path, httpsrv_cred_t *cred, char *err, int errlen) {
  std::memset(cred, 0, sizeof *cred);
  // O_NOFOLLOW makes a link in the last path component fail with ELOOP, and O_NONBLOCK keeps a
  // FIFO from blocking the open before its type is known.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    set_err(err, errlen, path, errno == ELOOP ? "a symbolic link, must be a regular file" : std::strerror(errno));
    return -1;
  }
  struct stat st;
  char buf[QVCH_AUTHFILE_MAX + 2];
  char why[96];
  ssize_t n = -1;
  // The checks use the descriptor, not the path, so they apply to the very file that is read even
  // if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    set_err(err, errlen, path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    set_err(err, errlen, path, "not a regular file");
  } else if (st.st_uid != geteuid()) {
    std::snprintf(why, sizeof why, "owned by uid %u, must be owned by uid %u", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(geteuid()));
    set_err(err, errlen, path, why);
  } else if ((st.st_mode & 077) != 0) {
    std::snprintf(why, sizeof why, "mode %04o, must not be readable by group or others",
                  static_cast<unsigned>(st.st_mode & 07777));
    set_err(err, errlen, path, why);
  } else if (st.st_size > QVCH_AUTHFILE_MAX) {
    set_err(err, errlen, path, "larger than 1 KiB");
  } else {
    // One byte more than the limit is requested, so a file that grew after fstat shows up as 1025
    // bytes and is refused.
    n = read(fd, buf, QVCH_AUTHFILE_MAX + 1);
    if (n < 0) set_err(err, errlen, path, std::strerror(errno));
    if (n > QVCH_AUTHFILE_MAX) {
      set_err(err, errlen, path, "larger than 1 KiB");
      n = -1;
    }
  }
  close(fd);
  if (n < 0) return -1;
  int len = static_cast<int>(n);
  // LF goes first, then CR: "u:p" with CR LF shrinks from 5 bytes to 3. A second line end stays
  // and fails the printable test.
  if (len > 0 && buf[len - 1] == '\n') --len;
  if (len > 0 && buf[len - 1] == '\r') --len;
  const char *colon = static_cast<const char *>(std::memchr(buf, ':', static_cast<size_t>(len)));
  // Only the first colon splits: "bob:a:b" gives a user of 3 characters and the password "a:b".
  int ulen = colon ? static_cast<int>(colon - buf) : 0;
  int plen = colon ? len - ulen - 1 : 0;
  bool ok = colon && ulen >= 1 && ulen <= QVCH_AUTH_USER_MAX && plen >= 1 && plen <= QVCH_AUTH_PASS_MAX &&
            printable(buf, len);
  if (!ok) {
    set_err(err, errlen, path,
            "must hold one line user:password (user 1 to 64, password 1 to 256 printable ASCII characters)");
    std::memset(buf, 0, sizeof buf);
    return -1;
  }
  std::memcpy(cred->user, buf, static_cast<size_t>(ulen));
  std::memcpy(cred->pass, colon + 1, static_cast<size_t>(plen));
  cred->user_len = ulen;
  cred->pass_len = plen;
  cred->set = 1;
  std::memset(buf, 0, sizeof buf);
  return 0;
}

int httpsrv_basic_check(const char *authorization, const httpsrv_cred_t *cred) {
  if (authorization == nullptr || cred == nullptr || !cred->set) return -1;
  if (strncasecmp(authorization, "Basic", 5) != 0) return -1;
  const char *p = authorization + 5;
  // Without a blank after the scheme, "Basicx" would be taken for it.
  if (*p != ' ' && *p != '\t') return -1;
  while (*p == ' ' || *p == '\t') ++p;
  unsigned char dec[QVCH_BASIC_MAX + 1];
  int n = httpsrv_base64_decode(p, dec, QVCH_BASIC_MAX);
  if (n < 0) return -1;
  const char *d = reinterpret_cast<const char *>(dec);
  const char *colon = static_cast<const char *>(std::memchr(d, ':', static_cast<size_t>(n)));
  int ret = -1;
  if (colon) {
    int ulen = static_cast<int>(colon - d);
    unsigned diff = ct_differs(d, ulen, cred->user, cred->user_len, QVCH_BASIC_MAX);
    // The password is compared even when the user already differs, so the work does not tell which
    // of them was wrong.
    diff |= ct_differs(colon + 1, n - ulen - 1, cred->pass, cred->pass_len, QVCH_BASIC_MAX);
    ret = diff == 0 ? 0 : -1;
  }
  std::memset(dec, 0, sizeof dec);
  return ret;
}

void httpsrv_cred_clear(httpsrv_cred_t *cred) {
  // Writing through volatile keeps the compiler from dropping the stores as dead.
  volatile char *p = reinterpret_cast<volatile char *>(cred);
  for (size_t i = 0; i < sizeof *cred; ++i) p[i] = 0;
}

}  // extern "C"
