// TLS client sessions over mbed TLS 2.28. See tp_tls.h.
#include "tp_tls.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "sock.h"
#include "tp_log.h"
#include "yk_util.h"

// Runs client TLS sessions over a socket the caller has already opened, with one engine holding
// the mbed TLS state of a connection. Setup builds an engine from either the caller's CA or a
// process-wide set of platform roots, and installs two callbacks that carry encrypted bytes to and
// from the socket. The handshake must then return 0 before payload is sent or received. Those
// calls report "try again" instead of waiting when the socket layer cannot proceed, so the caller
// drives them in a loop. The platform roots are parsed lazily under a lock and kept until the
// bundle path is set again.
struct tp_tls_engine {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt own_ca;  // the caller's CA; the platform roots are shared
  int fd = -1;
  // Payload bytes of an application record that mbed TLS has encrypted but
  // could not finish writing; the next send completes it and reports them.
  int pending = 0;

  tp_tls_engine() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&own_ca);
  }
  // The session goes first because it refers to the configuration, which in turn refers to the CA
  // chain and the random generator. The entropy source goes last because the generator draws from
  // it.
  ~tp_tls_engine() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&own_ca);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // Copying is ruled out because the session keeps raw pointers into this object: to conf, and to
  // the engine itself as callback context.
  tp_tls_engine(const tp_tls_engine &) = delete;
  tp_tls_engine &operator=(const tp_tls_engine &) = delete;
};

namespace {

// ---- platform roots ----------------------------------------------------------

struct roots_state {
  std::mutex lock;
  std::string path = TP_TLS_DEFAULT_BUNDLE;
  mbedtls_x509_crt crt;
  bool parsed = false;  // crt holds the result of the last parse
  bool usable = false;  // and it holds at least one certificate
  roots_state() { mbedtls_x509_crt_init(&crt); }
  ~roots_state() { mbedtls_x509_crt_free(&crt); }
};

roots_state &roots() {
  static roots_state s;
  return s;
}

std::atomic<int> s_parse_count{0};

// The shared roots, parsed on first use. Null when nothing could be parsed.
mbedtls_x509_crt *platform_roots() {
  roots_state &r = roots();
  // The lock is held through the whole parse, so threads that arrive together wait for one parse
  // instead of each starting their own.
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.parsed) {
    s_parse_count.fetch_add(1, std::memory_order_relaxed);
    // A positive result only counts certificates that were skipped.
    int ret = mbedtls_x509_crt_parse_file(&r.crt, r.path.c_str());
    if (ret < 0) {
      TPLOG(LOGLEV_WARN, "tls roots: bundle %s unreadable, ret=-0x%04x, trying /etc/ssl/certs", r.path.c_str(),
            (unsigned)-ret);
      // Whatever the failed attempt left in the chain is dropped, so the directory parse starts
      // from an empty one.
      mbedtls_x509_crt_free(&r.crt);
      mbedtls_x509_crt_init(&r.crt);
      ret = mbedtls_x509_crt_parse_path(&r.crt, "/etc/ssl/certs");
    }
    // Set on failure too: a failed parse is remembered, and later calls return null without
    // touching the disk until tp_tls_set_bundle_path clears the flag.
    r.parsed = true;
    // The return value alone is not enough: an empty directory gives 0 and one with three
    // unparsable files gives 3, yet neither yields a certificate. The version of the first chain
    // entry stays 0 in both cases.
    r.usable = ret >= 0 && r.crt.version != 0;
    if (!r.usable) TPLOG(LOGLEV_ERROR, "tls roots: no trusted root could be parsed, ret=%d", ret);
  }
  return r.usable ? &r.crt : nullptr;
}

// ---- socket callbacks: mbed TLS never sees the descriptor itself ------------

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *e = static_cast<tp_tls_engine *>(ctx);
  int sent = 0, err = 0;
  // The socket layer takes an int length. Clamping loses nothing, since mbed TLS accepts a short
  // count and calls again for the rest.
  int n = len > (size_t)INT_MAX ? INT_MAX : (int)len;
  int r = sock_send(e->fd, buf, n, &sent, &err);
  if (r == 0) return sent;
  if (r == -1) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return (err == EPIPE || err == ECONNRESET) ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *e = static_cast<tp_tls_engine *>(ctx);
  int got = 0, err = 0;
  int n = len > (size_t)INT_MAX ? INT_MAX : (int)len;
  int r = sock_recv(e->fd, buf, n, &got, &err);
  if (r == -1) return MBEDTLS_ERR_SSL_WANT_READ;
  // Received bytes are looked at before err, so data that arrived is delivered first.
  if (got > 0) return got;
  if (err == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  if (err != 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  return 0;  // end of file
}

bool is_closed(int r) {
  return r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF ||
         r == MBEDTLS_ERR_NET_CONN_RESET;
}

bool is_readable_file(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

const char *host_of(const tp_tls_t *t) { return t->host ? t->host : ""; }

}  // namespace

// Keeps its own copies of both strings. An empty ca or host counts as absent: no ca selects the
// platform roots, while no host makes tp_tls_setup fail. Returns null if memory runs out, with
// earlier copies released.
extern "C" tp_tls_t *tp_tls_new(const char *ca, uint8_t verify, const char *host) {
  auto *t = static_cast<tp_tls_t *>(calloc(1, sizeof(tp_tls_t)));
  if (!t) return nullptr;
  t->verify = verify;
  if (ca && *ca) {
    t->ca = yk_strdup(ca);
    if (!t->ca) {
      free(t);
      return nullptr;
    }
    // Counts the terminating NUL, which mbed TLS requires in the length of a PEM buffer. A text of
    // 1200 characters is stored as 1201, and the log in tp_tls_setup subtracts the 1 again.
    t->ca_len = (int32_t)strlen(ca) + 1;
  }
  if (host && *host) {
    t->host = yk_strdup(host);
    if (!t->host) {
      free(t->ca);
      free(t);
      return nullptr;
    }
  }
  return t;
}

extern "C" void tp_tls_free(tp_tls_t *t) {
  if (!t) return;
  tp_tls_close(t);
  free(t->ca);
  free(t->host);
  free(t);
}

extern "C" int tp_tls_setup(tp_tls_t *t, int fd) {
  if (!t || fd < 0) return -1;
  // A session can be set up repeatedly; the previous engine is shut down first. After a failure
  // below, ctx stays null and the other calls reject the session.
  tp_tls_close(t);
  if (!t->host) {
    // Without a name there is nothing to verify the peer against.
    TPLOG(LOGLEV_WARN, "tls setup: no host name to verify, fd:%d", fd);
    return -1;
  }
  // The unique_ptr frees a half-built engine on each early return; ownership passes to t only at
  // the end.
  std::unique_ptr<tp_tls_engine> e(new (std::nothrow) tp_tls_engine());
  if (!e) return -1;
  e->fd = fd;

  int ret = mbedtls_ctr_drbg_seed(&e->drbg, mbedtls_entropy_func, &e->entropy, nullptr, 0);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "tls setup: drbg seed failed, ret=-0x%04x", (unsigned)-ret);
    return -1;
  }

  mbedtls_x509_crt *chain = nullptr;
  if (t->ca) {
    // The same field holds a path or the certificate text itself: if it opens as a file it is a
    // path, otherwise it is parsed as text.
    bool as_file = is_readable_file(t->ca);
    ret = as_file ? mbedtls_x509_crt_parse_file(&e->own_ca, t->ca)
                  : mbedtls_x509_crt_parse(&e->own_ca, reinterpret_cast<const unsigned char *>(t->ca),
                                           (size_t)t->ca_len);
    if (ret < 0 || e->own_ca.version == 0) {
      // The CA text may be PEM: only its length goes to the log.
      TPLOG(LOGLEV_WARN, "tls setup: ca %s of %d bytes does not parse, ret=-0x%04x", as_file ? "file" : "text",
            (int)t->ca_len - 1, (unsigned)(ret < 0 ? -ret : ret));
      return -1;
    }
    chain = &e->own_ca;
  } else {
    chain = platform_roots();
    if (!chain) return -1;
  }

  ret = mbedtls_ssl_config_defaults(&e->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "tls setup: config defaults failed, ret=-0x%04x", (unsigned)-ret);
    return -1;
  }
  // The default preset still agrees to TLS 1.0 and 1.1.
  mbedtls_ssl_conf_min_version(&e->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_authmode(&e->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&e->conf, chain, nullptr);
  mbedtls_ssl_conf_rng(&e->conf, mbedtls_ctr_drbg_random, &e->drbg);

  ret = mbedtls_ssl_setup(&e->ssl, &e->conf);
  // The name is sent to the server as SNI and is also what the certificate is checked against.
  if (ret == 0) ret = mbedtls_ssl_set_hostname(&e->ssl, t->host);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "tls setup: ssl setup for %s failed, ret=-0x%04x", t->host, (unsigned)-ret);
    return -1;
  }
  mbedtls_ssl_set_bio(&e->ssl, e.get(), bio_send, bio_recv, nullptr);
  t->ctx = e.release();
  return 0;
}

// Does not close the descriptor. The closing alert still goes out through it, so call this before
// closing the socket.
extern "C" void tp_tls_close(tp_tls_t *t) {
  if (!t || !t->ctx) return;
  // Best effort: a socket that cannot take the alert now does not get it.
  (void)mbedtls_ssl_close_notify(&t->ctx->ssl);
  delete t->ctx;
  t->ctx = nullptr;
}

// Returns 0 when done, 1 to call again once the socket is ready, -1 on failure and -2 if the
// handshake finished with verification flags set. With 1, want_write tells whether to wait for
// writability or readability. The raw mbed TLS code goes to ret.
extern "C" int tp_tls_handshake(tp_tls_t *t, int *want_write, int *ret) {
  if (want_write) *want_write = 0;
  if (ret) *ret = 0;
  if (!t || !t->ctx) return -1;
  int r = mbedtls_ssl_handshake(&t->ctx->ssl);
  if (ret) *ret = r;
  if (r == 0) {
    uint32_t flags = mbedtls_ssl_get_verify_result(&t->ctx->ssl);
    if (flags != 0) {
      TPLOG(LOGLEV_WARN, "tls handshake with %s: verification flags 0x%x", host_of(t), (unsigned)flags);
      return -2;
    }
    return 0;
  }
  if (r == MBEDTLS_ERR_SSL_WANT_READ) return 1;
  if (r == MBEDTLS_ERR_SSL_WANT_WRITE) {
    if (want_write) *want_write = 1;
    return 1;
  }
  if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
    TPLOG(LOGLEV_WARN, "tls handshake with %s: verification flags 0x%x", host_of(t),
          (unsigned)mbedtls_ssl_get_verify_result(&t->ctx->ssl));
  return -1;
}

// Returns 0 with the accepted count in sent, which may be less than len, -1 to try again, or -2 on
// failure. After -1, repeat the call with the same bytes, because a record may already be
// encrypted from them.
extern "C" int tp_tls_send(tp_tls_t *t, const void *data, int len, int *sent, int *err) {
  if (sent) *sent = 0;
  if (err) *err = 0;
  if (!t || !t->ctx || !data || len <= 0) {
    if (err) *err = TP_TLS_ERR_OTHER;
    return -2;
  }
  tp_tls_engine *e = t->ctx;
  int n = len;
  // mbed TLS completes a pending record and then reports the length it is
  // given: give it exactly the record's length.
  if (e->pending > 0 && n > e->pending) n = e->pending;
  int r = mbedtls_ssl_write(&e->ssl, static_cast<const unsigned char *>(data), (size_t)n);
  if (r > 0) {
    e->pending = 0;
    if (sent) *sent = r;
    return 0;
  }
  if (r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ) {
    // Unflushed output means a record was built from this data. With a 16384-byte record limit and
    // n = 20000, pending becomes 16384; the retry is cut to that and reports 16384, leaving 3616
    // for the next call.
    if (e->pending == 0 && e->ssl.out_left != 0) {
      int maxp = mbedtls_ssl_get_max_out_record_payload(&e->ssl);
      e->pending = (maxp > 0 && n > maxp) ? maxp : n;
    }
    if (err) *err = TP_TLS_ERR_AGAIN;
    return -1;
  }
  if (err) *err = is_closed(r) ? TP_TLS_ERR_CLOSED : TP_TLS_ERR_OTHER;
  return -2;
}

// Only "try again" returns -1. A closed or failed connection returns 0 with got at 0 and the
// reason in err, so a caller must check err as well as the result.
extern "C" int tp_tls_recv(tp_tls_t *t, void *buf, int size, int *got, int *err) {
  if (got) *got = 0;
  if (err) *err = 0;
  if (!t || !t->ctx || !buf || size <= 0) {
    if (err) *err = TP_TLS_ERR_OTHER;
    return 0;
  }
  int r = mbedtls_ssl_read(&t->ctx->ssl, static_cast<unsigned char *>(buf), (size_t)size);
  if (r > 0) {
    if (got) *got = r;
    return 0;
  }
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
    if (err) *err = TP_TLS_ERR_AGAIN;
    return -1;
  }
  if (err) *err = is_closed(r) ? TP_TLS_ERR_CLOSED : TP_TLS_ERR_OTHER;
  return 0;
}

// Counts payload already decrypted but not yet read. Polling the socket does not reveal these
// bytes, so check here before waiting.
extern "C" int tp_tls_bytes_avail(const tp_tls_t *t) {
  if (!t || !t->ctx) return 0;
  return (int)mbedtls_ssl_get_bytes_avail(&t->ctx->ssl);
}

extern "C" void tp_tls_set_bundle_path(const char *path) {
  roots_state &r = roots();
  std::lock_guard<std::mutex> g(r.lock);
  r.path = (path && *path) ? path : TP_TLS_DEFAULT_BUNDLE;
  mbedtls_x509_crt_free(&r.crt);
  mbedtls_x509_crt_init(&r.crt);
  // Only marks the roots as stale; the new path is first read when a later setup without its own
  // CA asks for them.
  r.parsed = false;
  r.usable = false;
}

// Counts parse attempts, failed ones included; falling back to the directory does not add a
// second.
extern "C" int tp_tls_bundle_parse_count(void) { return s_parse_count.load(std::memory_order_relaxed); }
