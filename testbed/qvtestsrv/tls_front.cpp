// Connections of the server, plain or behind mbed TLS's server side (TLS 1.2
// at least). The socket is non-blocking; reads wait in poll, so that a close
// from another thread (shutdown) or a stop ends them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "qvtestsrv.h"

namespace qvtestsrv {

namespace {

// Reads the file in one go, in binary mode so the bytes stay as they are. Only a failed open gives
// false, and out is left untouched then.
bool read_text(const std::string &path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Send callback for mbed TLS; ctx points at the fd member of tls_state. A would-block or an
// interrupted call becomes WANT_WRITE, which handshake() and write() answer by polling and calling
// again. MSG_NOSIGNAL makes a vanished peer an error return, where a SIGPIPE would end the
// process.
int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  int fd = *static_cast<int *>(ctx);
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (n >= 0) return (int)n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  int fd = *static_cast<int *>(ctx);
  ssize_t n = ::recv(fd, buf, len, 0);
  // A result of 0 passes through as the peer's end of stream, unlike WANT_READ, which means
  // nothing has arrived yet.
  if (n >= 0) return (int)n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// Waits for events on fd up to ms; false on a stop or a closed connection.
bool wait_fd(int fd, short events, int ms) {
  struct pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, ms);
  return r >= 0;
}

}  // namespace

// Parses both files once as a check and throws the parsed objects away; what is kept in out is the
// PEM text, which tls_state::setup() parses again for each connection. On false, why names the
// file at fault, and out may already be partly filled.
bool load_tls_material(const std::string &cert, const std::string &key, tls_material &out, std::string &why) {
  if (!read_text(cert, out.cert_pem)) {
    why = "cannot read " + cert;
    return false;
  }
  if (!read_text(key, out.key_pem)) {
    why = "cannot read " + key;
    return false;
  }
  mbedtls_x509_crt crt;
  mbedtls_pk_context pk;
  mbedtls_x509_crt_init(&crt);
  mbedtls_pk_init(&pk);
  // The length is size() + 1 because the PEM parser wants the terminating zero counted. Only 0
  // passes: a positive result means that some certificates in the file did not parse.
  bool ok = mbedtls_x509_crt_parse(&crt, (const unsigned char *)out.cert_pem.c_str(), out.cert_pem.size() + 1) == 0;
  if (!ok) why = "certificate does not parse: " + cert;
  if (ok && mbedtls_pk_parse_key(&pk, (const unsigned char *)out.key_pem.c_str(), out.key_pem.size() + 1, nullptr,
                                 0) != 0) {
    ok = false;
    why = "key does not parse: " + key;
  }
  mbedtls_pk_free(&pk);
  mbedtls_x509_crt_free(&crt);
  return ok;
}

// The mbed TLS objects of one connection. They point at each other: conf holds drbg, cert and key,
// while ssl holds conf and the address of fd. The object must therefore stay at one address once
// setup() has run. The descriptor belongs to conn.
struct conn::tls_state {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  int fd;
  // Every context is initialised here, so the destructor can free them all even if setup() stopped
  // halfway.
  tls_state() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
  }
  ~tls_state() {
    // Users go before what they use: ssl before conf, conf before key, cert and drbg, and drbg
    // before its entropy source.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // Sets everything up; a mbed TLS error code or 0.
  int setup(const tls_material &m) {
    int r;
    // Seeding comes first, since the generator is handed to conf below and the handshake draws its
    // random values from it.
    if ((r = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0)) != 0) return r;
    if ((r = mbedtls_x509_crt_parse(&cert, (const unsigned char *)m.cert_pem.c_str(), m.cert_pem.size() + 1)) != 0)
      return r;
    if ((r = mbedtls_pk_parse_key(&key, (const unsigned char *)m.key_pem.c_str(), m.key_pem.size() + 1, nullptr,
                                  0)) != 0)
      return r;
    if ((r = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT)) != 0)
      return r;
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    // The protocol numbers TLS 1.2 as 3.3, hence major 3 and minor 3.
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    if ((r = mbedtls_ssl_conf_own_cert(&conf, &cert, &key)) != 0) return r;
    if ((r = mbedtls_ssl_setup(&ssl, &conf)) != 0) return r;
    // The callbacks read fd through this pointer at each call, so it must hold the socket before
    // the handshake starts.
    mbedtls_ssl_set_bio(&ssl, &fd, bio_send, bio_recv, nullptr);
    return 0;
  }
};

namespace {
// Gives the code as negative hex followed by the library's text; a result of -0x7780, for example,
// starts with "-0x7780".
std::string tls_error(int r) {
  char text[160];
  mbedtls_strerror(r, text, sizeof text);
  char num[16];
  std::snprintf(num, sizeof num, "-0x%04X", (unsigned)-r);
  return std::string(num) + " " + text;
}
}  // namespace

// Takes over fd, which the destructor closes. A null tls makes a plain connection. A failed TLS
// setup does not throw: the connection is marked closed, and handshake() then reports "closed".
conn::conn(int id_, int fd, std::string role_, const tls_material *tls) : id(id_), role(std::move(role_)), fd_(fd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (tls) {
    tls_ = std::make_unique<tls_state>();
    tls_->fd = fd_;
    int r = tls_->setup(*tls);
    if (r != 0) {
      std::fprintf(stderr, "qvtestsrv: TLS setup failed: %s\n", tls_error(r).c_str());
      close();
    }
  }
}

conn::~conn() {
  close();
  ::close(fd_);
}

// Repeats the handshake step until it finishes, fails or passes ten seconds. A plain connection
// succeeds at once. The lock covers one step at a time and is free during the wait.
bool conn::handshake(const std::atomic<bool> &stop, std::string &why) {
  if (!tls_) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (closed_.load() || stop.load()) {
      why = "closed";
      return false;
    }
    int r;
    {
      std::lock_guard<std::mutex> g(wmu_);
      r = mbedtls_ssl_handshake(&tls_->ssl);
    }
    if (r == 0) return true;
    if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
      why = tls_error(r);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why = "handshake timeout";
      return false;
    }
    // Waits for the direction the library asked for, in slices of 100 ms, so that a stop is
    // noticed soon.
    wait_fd(fd_, r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, 100);
  }
}

// Returns the number of bytes, 0 at the peer's end of stream, or -1 on a stop, a close or an
// error. It tries to read before it polls, because mbed TLS may already hold decrypted bytes that
// poll cannot see on the socket.
int conn::read(uint8_t *buf, size_t size, const std::atomic<bool> &stop) {
  for (;;) {
    if (closed_.load() || stop.load()) return -1;
    int n;
    if (tls_) {
      // An mbed TLS context must not be used by two threads at once, so TLS reads share the mutex
      // with write(). Plain reads need no lock.
      std::lock_guard<std::mutex> g(wmu_);
      n = mbedtls_ssl_read(&tls_->ssl, buf, size);
      if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
      // Library codes and errno are folded into one "try again" value, which leads to the wait
      // below.
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) n = -EAGAIN;
      else if (n < 0) return -1;
    } else {
      ssize_t r = ::recv(fd_, buf, size, 0);
      if (r >= 0) return (int)r;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      n = -EAGAIN;
    }
    if (n >= 0) return n;
    // The guard has gone out of scope here, so another thread can write while this one waits for
    // input.
    wait_fd(fd_, POLLIN, 200);
  }
}

// Sends all n bytes or returns false, possibly after a part has gone out. The lock is held
// throughout, so messages from different threads do not mix. The ten seconds start once the lock
// is held and are checked only when the socket would block.
bool conn::write(const uint8_t *p, size_t n) {
  std::lock_guard<std::mutex> g(wmu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t off = 0;
  while (off < n) {
    if (closed_.load()) return false;
    int w;
    if (tls_) {
      // After WANT_WRITE, mbed TLS expects the same pointer and length again; that holds because
      // off moves only after a successful write.
      w = mbedtls_ssl_write(&tls_->ssl, p + off, n - off);
      if (w == MBEDTLS_ERR_SSL_WANT_READ || w == MBEDTLS_ERR_SSL_WANT_WRITE) w = -EAGAIN;
      else if (w < 0) return false;
    } else {
      ssize_t r = ::send(fd_, p + off, n - off, MSG_NOSIGNAL);
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      w = r < 0 ? -EAGAIN : (int)r;
    }
    if (w >= 0) {
      off += (size_t)w;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    wait_fd(fd_, POLLOUT, 100);
  }
  return true;
}

// Only the first caller gets true and shuts the socket down. It takes no lock, so it can break off
// a write() that is waiting. Keeping the descriptor open until the destructor stops its number
// from being reused while a thread still polls it.
bool conn::close() {
  if (closed_.exchange(true)) return false;
  // Wakes the reading thread; the descriptor itself is closed with the record.
  ::shutdown(fd_, SHUT_RDWR);
  return true;
}

}  // namespace qvtestsrv
