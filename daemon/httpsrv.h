/* The local HTTP control server of the daemon.
 *
 * Runs on the library's worker thread: the listener and every connection are
 * transport handles of its event loop, and every handler calls the exported
 * API at once. One request per connection:
 *   - a request is read with the limits 32 headers, 8192 head bytes and a body
 *     of 1 KiB (ignored); parse errors give the bare 400, 413, 431, 501 or 503;
 *   - only "GET" and "POST" reach dispatch (else the bare 405); a Host that
 *     names another host or port, an Origin header, or Sec-Fetch-Site other
 *     than "none" give the bare 403; then the path (the JSON 404 for a path of
 *     0 or above 127 characters before "?", the bare 404 for an unknown one);
 *     a query that does not decode gives the bare 400;
 *   - after any reply the connection takes no more input, and it is closed
 *     once the reply is written;
 *   - a request not complete 10 s after the accept ends its connection
 *     without a reply; connections idle for 30 s end too;
 *   - at most 32 connections at once; a further one gets the bare 503.
 * Every reply carries "Server: qvch.httpsrv/2.0.1" and "Connection: close".
 * The access_token value and the Authorization header never reach the log.
 */
#ifndef QVCH_HTTPSRV_H
#define QVCH_HTTPSRV_H

#include <stdint.h>

#include "httpkg.h"
#include "httpsrv_auth.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPSRV_SERVER "qvch.httpsrv/2.0.1"
#define HTTPSRV_MAX_CONNS 32
#define HTTPSRV_IDLE_MS 30000
#define HTTPSRV_REQUEST_MS 10000
#define HTTPSRV_MAX_PATH 127
#define HTTPSRV_REALM "qvp2p"

typedef struct httpsrv_conn_s httpsrv_conn_t;

/* The server's settings; set before the server opens (main thread, before the
 * worker serves), read on the worker afterwards. cred may be null (every
 * access check fails). */
void httpsrv_configure(const char *listen_host, int listen_port, int allow_remote, const httpsrv_cred_t *cred);

/* On the worker: opens the listener. 0, or the transport's error code
 * (TP_ERR_LISTEN when the address cannot be bound). */
int httpsrv_open(void);
/* The port the listener is bound to (0 before it opens). */
int httpsrv_port(void);
/* On the worker: closes the listener and every connection. */
void httpsrv_close(void);
/* Called when a re-opening of the listener fails; the daemon exits with
 * status 5 there. Null: the server stays closed. */
void httpsrv_set_reopen_failed(void (*fn)(int ret));

/* ---- the receive step without a socket (tests and the fuzzer) ---- */
httpsrv_conn_t *httpsrv_conn_new(const char *name);
void httpsrv_conn_del(httpsrv_conn_t *conn);
/* Feeds request bytes. Writes the reply, if this piece completed one, into
 * out (cap bytes; 2048 always suffice) and returns its length, else 0. After
 * a reply the connection takes nothing more (0). */
int httpsrv_feed(httpsrv_conn_t *conn, const char *data, int len, char *out, int cap);

/* ---- for the handlers ---- */
/* Bare error reply: no body. 401 also carries the Basic challenge. */
void httpsrv_reply_error(httpsrv_conn_t *conn, int status);
/* JSON reply with status 200; a body that did not fit (len < 0) gives the
 * bare 500. */
void httpsrv_reply(httpsrv_conn_t *conn, const char *body, int len);
/* {"result":code,"msg":msg} */
void httpsrv_req_done(httpsrv_conn_t *conn, int code, const char *msg);
/* 0 when the request carries the configured credentials; otherwise the 401
 * reply is sent and -1 returned. remote_peerid (may be null) is for the log. */
int httpsrv_hnd_basic_auth(httpsrv_conn_t *conn, const httpkg_t *req, const char *remote_peerid);
const char *httpsrv_conn_name(const httpsrv_conn_t *conn);

/* A handler: the request and its query (null without "?"), already checked
 * to decode. */
typedef void (*httpsrv_hnd_fn)(httpsrv_conn_t *conn, const httpkg_t *req, const char *query);
/* The handler of the path (len characters), or null (httpsrv_handlers.cpp). */
httpsrv_hnd_fn httpsrv_find_handler(const char *path, int len);

/* ---- checks, exposed for tests ---- */
/* 0 when a Host header value names this server: host 127.0.0.1, localhost or
 * listen_host (any IPv4 literal with allow_remote), and a port, when given,
 * equal to port. */
int httpsrv_host_ok(const char *host, const char *listen_host, int port, int allow_remote);
/* Copies uri into out (cap bytes) with the value of access_token replaced by
 * "***". */
void httpsrv_redact_uri(const char *uri, char *out, int cap);
/* The reason text of a status ("" for an unknown one). */
const char *httpsrv_reason(int status);

#ifdef __cplusplus
}
#endif

#endif
