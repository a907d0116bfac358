// The test TLS server. See tls_server.h.
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace tls_test {

namespace {

// Runs a loopback TLS server with one thread that accepts and one thread per connection. Each
// connection thread sets up its own TLS state, does the handshake, optionally writes one fixed
// record, then reads until the peer ends, an error occurs or the server stops. The threads share
// the options, which they only read, the atomic counters and the stop flag. That flag reaches the
// I/O callbacks through conn_io, so a thread waiting for a silent peer leaves its handshake or
// read, and the destructor can join it.
struct conn_io {
  int fd;
  const std::atomic<bool> *stop;
};

// Blocking I/O in short slices, so that a stop is noticed.
int io_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *c = static_cast<conn_io *>(ctx);
  for (;;) {
    // A stop is returned as a hard error, not as WANT_WRITE: serve() retries on WANT_WRITE and
    // would never leave its loop.
    if (c->stop->load()) return MBEDTLS_ERR_NET_SEND_FAILED;
    ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return MBEDTLS_ERR_NET_SEND_FAILED;
    struct pollfd p{c->fd, POLLOUT, 0};
    poll(&p, 1, 20);
  }
}

// Returns 0 when the peer closed, which ends the read loop in serve(). A poll that timed out or
// was interrupted goes back to the stop check, so an idle peer delays a stop by about 20 ms.
int io_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *c = static_cast<conn_io *>(ctx);
  for (;;) {
    if (c->stop->load()) return MBEDTLS_ERR_NET_RECV_FAILED;
    struct pollfd p{c->fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(c->fd, buf, len, 0);
    if (n >= 0) return (int)n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return MBEDTLS_ERR_NET_CONN_RESET;
  }
}

// The TLS state of one connection; everything is its own, so connection
// threads share nothing inside mbed TLS.
struct session {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  // Initialises every context before anything can fail, so the destructor can free them all
  // whichever setup step serve() stopped at.
  session() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
  }
  // Users are freed before what they point to: ssl refers to conf, and conf refers to the key, the
  // certificate and the generator.
  ~session() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  session(const session &) = delete;
  session &operator=(const session &) = delete;
};

}  // namespace

server::server(options opt) : opt_(std::move(opt)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(listen_fd_, 128);
  // The bind asked for port 0, so the system chose one; it must be read back before port() means
  // anything.
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: once the acceptor is joined no new worker can appear, so the swapped list is
// complete. The listening descriptor is closed last because the acceptor polls it.
server::~server() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> w;
  {
    std::lock_guard<std::mutex> g(lock_);
    w.swap(workers_);
  }
  for (auto &t : w) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void server::accept_loop() {
  while (!stop_.load()) {
    struct pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the worker starts, so finished() never exceeds accepted().
    accepted_.fetch_add(1);
    std::lock_guard<std::mutex> g(lock_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void server::serve(int fd) {
  conn_io io{fd, &stop_};
  {
    session s;
    bool ok = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, nullptr, 0) == 0 &&
              mbedtls_x509_crt_parse_file(&s.cert, opt_.cert.c_str()) == 0 &&
              mbedtls_pk_parse_keyfile(&s.key, opt_.key.c_str(), nullptr) == 0 &&
              mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
      mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
      if (opt_.tls10_only) {
        mbedtls_ssl_conf_min_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
        mbedtls_ssl_conf_max_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
      }
      ok = mbedtls_ssl_conf_own_cert(&s.conf, &s.cert, &s.key) == 0 && mbedtls_ssl_setup(&s.ssl, &s.conf) == 0;
    }
    if (ok) {
      mbedtls_ssl_set_bio(&s.ssl, &io, io_send, io_recv, nullptr);
      int r;
      while ((r = mbedtls_ssl_handshake(&s.ssl)) == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
      }
      ok = r == 0;
    }
    (ok ? handshakes_done_ : handshakes_failed_).fetch_add(1);

    if (ok && opt_.mode == behaviour::one_record_then_silence) {
      std::vector<unsigned char> rec(k_record_bytes);
      // The pattern wraps at 256: bytes 0, 1 and 37 are 3, 10 and 6 (262 - 256).
      for (int i = 0; i < k_record_bytes; ++i) rec[(size_t)i] = (unsigned char)(i * 7 + 3);
      ok = mbedtls_ssl_write(&s.ssl, rec.data(), rec.size()) == (int)rec.size();
    }
    unsigned char buf[16384];
    while (ok && !stop_.load()) {
      int n = mbedtls_ssl_read(&s.ssl, buf, sizeof buf);
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (n <= 0) break;
      bytes_read_.fetch_add((uint64_t)n);
      if (opt_.mode != behaviour::echo) continue;
      for (int off = 0; off < n;) {
        int w = mbedtls_ssl_write(&s.ssl, buf + off, (size_t)(n - off));
        if (w == MBEDTLS_ERR_SSL_WANT_READ || w == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (w <= 0) {
          // The break leaves only the write loop; clearing ok is what ends the read loop around
          // it.
          ok = false;
          break;
        }
        off += w;
      }
    }
  }
  close(fd);
  // Counted after the close, so a test that sees the new count knows the descriptor is gone.
  finished_.fetch_add(1);
}

}  // namespace tls_test
