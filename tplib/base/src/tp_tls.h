#pragma once
// TLS client sessions of TCP handles (mbed TLS 2.28), internal to the runtime
// base. One tp_tls_t belongs to one TCP client handle and runs on the worker.
//
// mbed TLS never owns the socket: its input and output go through our own
// callbacks over sock_send / sock_recv, and closing a session frees the TLS
// state only. The handle closes its descriptor once, itself.
//
// The peer is always verified (chain and host name); the `verify` flag the
// caller passes is kept for its log lines only.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Error numbers that TLS failures hand to the log lines as the system error.
#define TP_TLS_ERR_CLOSED 104   // close notification, end of file, reset
#define TP_TLS_ERR_AGAIN 11     // mbed TLS wants to read or write
#define TP_TLS_ERR_OTHER 103    // any other failure

struct tp_tls_engine;  // mbed TLS state of one session

// The TLS record of a client handle.
typedef struct tp_tls_s {
  struct tp_tls_engine *ctx;  // null until set up on a connected socket
  uint8_t verify;             // as given; verification is always required
  char *ca;                   // file path or PEM text, or null for the platform roots
  int32_t ca_len;             // strlen(ca) + 1, 0 without ca
  char *host;                 // name to verify and to send as SNI
} tp_tls_t;

// A record holding copies of ca (null or "" selects the platform roots) and
// host. Null when memory is short.
tp_tls_t *tp_tls_new(const char *ca, uint8_t verify, const char *host);
// Closes any session, then frees the record. Null is ignored.
void tp_tls_free(tp_tls_t *tls);

// Sets a session up on the connected, non-blocking socket fd: random
// generator, CA chain, client configuration (TLS 1.2 at least, verification
// required), host name. 0, or -1 (logged) when any step fails.
int tp_tls_setup(tp_tls_t *tls, int fd);
// Sends the close notification (best effort, never waits) and frees the
// session. The socket stays open. Nothing without a session.
void tp_tls_close(tp_tls_t *tls);

// Runs the handshake until it must wait for the socket.
//   0  done and the peer verified
//   1  in progress; *want_write tells whether it waits to write
//  -1  failed (any error, a positive result, no session)
//  -2  completed but the verification result is not clean
// *ret gets mbed TLS's own result (for log lines).
int tp_tls_handshake(tp_tls_t *tls, int *want_write, int *ret);

// The results of sock_send: 0 with *sent > 0; -1 would block; -2 closed or
// failed. *err gets TP_TLS_ERR_*. A record that mbed TLS could not finish
// writing is completed by the next call, which must offer at least the same
// bytes again (a caller that keeps unsent bytes where they were does).
int tp_tls_send(tp_tls_t *tls, const void *data, int len, int *sent, int *err);
// The results of sock_recv: 0 with *got > 0; 0 with *got 0 when closed or
// failed; -1 would block.
int tp_tls_recv(tp_tls_t *tls, void *buf, int size, int *got, int *err);
// Plaintext already decrypted and waiting inside mbed TLS.
int tp_tls_bytes_avail(const tp_tls_t *tls);

// ---- platform roots and test seams ----

// The bundle of trusted roots used without a CA, parsed once per process and
// shared read-only. When it cannot be read, the folder /etc/ssl/certs is
// parsed instead. Tests point it elsewhere; a new path is parsed on the next
// use. Only while no session uses the roots.
#define TP_TLS_DEFAULT_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
void tp_tls_set_bundle_path(const char *path);
// How many times the roots were parsed since the process started.
int tp_tls_bundle_parse_count(void);

}  // extern "C"
