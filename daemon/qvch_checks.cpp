// Start-up checks of the daemon: listen address, certificate and key files,
// log path (see qvch.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvch.h"

namespace {

// Checks the listen address and the files named in config.ini before the library is given any of
// them. Each check returns 0, or -1 with a one-line reason passed through say, which cuts it to
// errlen and drops it when there is no buffer. Certificate and key files are first tested by
// readable and then parsed as a trial, with the parsed result thrown away.
void say(char *err, int errlen, const std::string &text) {
  if (err && errlen > 0) std::snprintf(err, static_cast<size_t>(errlen), "%s", text.c_str());
}

// A file that can be opened for reading, or the reason it cannot.
bool readable(const char *path, std::string *why) {
  // O_NONBLOCK lets the open of a FIFO return at once; fstat then judges the file that was really
  // opened, not whatever the path names by then.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool reg = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!reg) *why = "not a regular file";
  return reg;
}

}  // namespace

extern "C" {

int qvch_check_listen(const char *host, int allow_remote, char *err, int errlen) {
  struct in_addr a;
  // inet_pton takes four decimal parts only, so a name such as "localhost" is refused.
  if (host == nullptr || *host == '\0' || inet_pton(AF_INET, host, &a) != 1) {
    say(err, errlen, std::string("[local] listen ") + (host ? host : "") + ": not a dotted IPv4 address");
    return -1;
  }
  if (!allow_remote && (ntohl(a.s_addr) >> 24) != 127) {
    say(err, errlen,
        std::string("[local] listen ") + host +
            ": not a loopback address (set [local] allow_remote = 1 to allow it)");
    return -1;
  }
  return 0;
}

int qvch_check_cert(const char *key, const char *path, char *err, int errlen) {
  std::string why;
  if (!readable(path, &why)) {
    say(err, errlen, std::string(key) + " " + path + ": " + why);
    return -1;
  }
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  int ret = mbedtls_x509_crt_parse_file(&crt, path);
  // A positive result counts the certificates in a bundle that failed to parse, so one good
  // certificate is enough. This is read before the free, which wipes crt.
  bool ok = ret >= 0 && crt.raw.len > 0;
  mbedtls_x509_crt_free(&crt);
  if (!ok) {
    say(err, errlen, std::string(key) + " " + path + ": no certificate in it");
    return -1;
  }
  return 0;
}

int qvch_check_pubkey(const char *key, const char *path, char *err, int errlen) {
  std::string why;
  if (!readable(path, &why)) {
    say(err, errlen, std::string(key) + " " + path + ": " + why);
    return -1;
  }
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  int ret = mbedtls_pk_parse_public_keyfile(&pk, path);
  mbedtls_pk_free(&pk);
  if (ret != 0) {
    say(err, errlen, std::string(key) + " " + path + ": not a public key file");
    return -1;
  }
  return 0;
}

int qvch_check_log_path(const char *path, char *err, int errlen) {
  struct stat st;
  // lstat looks at the link itself; stat would follow it and the test for a symbolic link could
  // never match.
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return 0;  // the logger creates it
    say(err, errlen, std::string("[log] path ") + path + ": " + std::strerror(errno));
    return -1;
  }
  const char *why = nullptr;
  if (S_ISLNK(st.st_mode))
    why = "a symbolic link, must be a regular file";
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_uid != geteuid())
    why = "owned by another user";
  if (why) {
    say(err, errlen, std::string("[log] path ") + path + ": " + why);
    return -1;
  }
  return 0;
}

char *qvch_resolve_path(const char *base_dir, const char *path) {
  // With base_dir "/etc/qv", "ca.pem" gives "/etc/qv/ca.pem"; a null base_dir leaves path as it
  // is. The result is null when memory runs out.
  std::string s = path[0] == '/' || base_dir == nullptr ? std::string(path) : std::string(base_dir) + "/" + path;
  return strdup(s.c_str());
}

}  // extern "C"
