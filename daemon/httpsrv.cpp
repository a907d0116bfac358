// The local HTTP control server: connections, limits, dispatch, replies and
// the re-opening of the listener (see httpsrv.h). Worker thread only.
#include "httpsrv.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "ct_clock.h"
#include "httpsrv_json.h"
#include "httpsrv_query.h"
#include "ntbuf.h"
#include "tp_log.h"
#include "tp_tcp.h"
#include "tp_zio.h"

// Runs a small one-request-per-connection HTTP server: on_recv feeds socket bytes through consume
// to the parser, a complete request goes to dispatch, and the handler found there leaves its reply
// in the connection's out string. write_out then hands out to the handle, the write side is shut
// once the output buffer is empty, and on_sweep or a close event ends the connection. The single
// g_srv object holds the listener, the sweep timer, the connection list and the settings, so
// httpsrv_configure has to run before httpsrv_open. The socket-less functions take the same route
// through consume but copy the reply to a caller's buffer and never enter the list.
struct httpsrv_conn_s {
  uint64_t accept_ms = 0;
  httpkg_t *pkg = nullptr;
  tphnd_t *hnd = nullptr;  // null for the socket-less receive step
  std::string name;
  std::string out;         // reply bytes not yet handed to the handle
  bool replied = false;    // takes no more input
  bool counted = false;    // counts toward the connection limit
  bool shut = false;       // write side shut after the reply went out
  uint64_t shut_ms = 0;
  std::list<httpsrv_conn_t *>::iterator pos;
};

namespace {

constexpr int kMaxHeaders = 32;
constexpr int kMaxHeadBytes = 8192;
// A request whose Content-Length is above this ends in 413 as soon as the parser reports it,
// before any body is collected.
constexpr int kMaxBody = 1024;
constexpr int kSweepMs = 20;
constexpr int kLingerMs = 1000;  // after our FIN, the client's end is awaited this long

struct Server {
  std::string host;
  // The port asked for. It is kept apart from port, which httpsrv_open overwrites and
  // httpsrv_close zeroes, so that a re-open binds the configured one again.
  int conf_port = 0;
  int port = 0;
  int allow_remote = 0;
  httpsrv_cred_t cred{};
  tphnd_t *listener = nullptr;
  tphnd_t *sweeper = nullptr;
  std::list<httpsrv_conn_t *> conns;
  // Number of listed connections with counted set; connections refused with 503 are in conns but
  // not in here.
  int live = 0;
  uint64_t limit_logged_ms = 0;
  bool limit_logged = false;
  void (*reopen_failed)(int) = nullptr;
};

Server g_srv;

// A relaxed load is enough because only the number is used; no other data is published through
// this clock.
uint64_t now_ms() { return g_cur_rel_time_ms.load(std::memory_order_relaxed); }

// Leaves the head open: the caller must still append the empty line, and may add header lines
// before it. extra is either empty or whole lines ending in CR LF, since Content-Length follows it
// directly.
void append_head(httpsrv_conn_t *c, int status, const char *extra, int body_len) {
  char head[512];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %d %s\r\nServer: " HTTPSRV_SERVER "\r\nConnection: close\r\n%sContent-Length: %d\r\n",
                        status, httpsrv_reason(status), extra, body_len);
  // snprintf returns the untruncated length, so status text and extra together have to stay well
  // within the 512 bytes of head.
  c->out.append(head, static_cast<size_t>(n));
}

bool is_ipv4_literal(const char *s, size_t n) {
  char buf[INET_ADDRSTRLEN];
  if (n == 0 || n >= sizeof buf) return false;
  std::memcpy(buf, s, n);
  buf[n] = '\0';
  struct in_addr a;
  return inet_pton(AF_INET, buf, &a) == 1;
}

// True when the percent-decoded name equals want (a name may be written
// "access%5Ftoken", and its value must be hidden all the same).
bool decoded_name_is(const std::string &name, const char *want) {
  // A one-character value turns the bare name into a complete field, so the outcome depends on the
  // name and not on the real value or its length.
  std::string q = name + "=x";
  char buf[QVCH_QVAL_MAX];
  return httpsrv_parse_query_field(q.c_str(), want, buf) == 1;
}

// A message parsed as a response has a null method and therefore fails here too. The comparison is
// case-sensitive.
bool method_ok(const char *m) { return m && (std::strcmp(m, "GET") == 0 || std::strcmp(m, "POST") == 0); }

int status_of_parse_error(int err) {
  switch (err) {
    case HTTPKG_ERR_HEADERS: return 431;
    case HTTPKG_ERR_BODY: return 413;
    case HTTPKG_ERR_TE: return 501;
    case HTTPKG_ERR_NOMEM: return 503;
    // Covers overlong lines, an unparsable first line and a bad Content-Length.
    default: return 400;
  }
}

// The checks run from general to specific, and the first that fails answers and returns. A handler
// therefore only sees GET or POST, an accepted Host and a query that passed httpsrv_query_check.
void dispatch(httpsrv_conn_t *c) {
  const httpkg_t *req = c->pkg;
  if (!method_ok(httpkg_method(req))) return httpsrv_reply_error(c, 405);
  const char *host = httpkg_header(req, "Host");
  const char *fetch_site = httpkg_header(req, "Sec-Fetch-Site");
  // Absent headers pass, but an Origin header is refused whatever its value, and Sec-Fetch-Site
  // must be exactly "none", so "same-origin" also gets 403.
  if ((host && httpsrv_host_ok(host, g_srv.host.c_str(), g_srv.port, g_srv.allow_remote) != 0) ||
      httpkg_header(req, "Origin") || (fetch_site && std::strcmp(fetch_site, "none") != 0)) {
    TPLOG(LOGLEV_WARN, "conn:%s refused: Host, Origin or Sec-Fetch-Site of another site", c->name.c_str());
    return httpsrv_reply_error(c, 403);
  }
  const char *uri = httpkg_uri(req);
  if (uri == nullptr) return httpsrv_reply_error(c, 400);
  // The level is tested first so that the redaction work is skipped when the line would not be
  // logged.
  if (loglev <= LOGLEV_DEBUG) {
    char shown[1024];
    httpsrv_redact_uri(uri, shown, sizeof shown);
    TPLOG(LOGLEV_DEBUG, "conn:%s req : %s", c->name.c_str(), shown);
  }
  const char *q = std::strchr(uri, '?');
  int path_len = q ? static_cast<int>(q - uri) : static_cast<int>(std::strlen(uri));
  // This answer is HTTP 200 with a JSON result of 404, unlike the plain HTTP 404 below for an
  // unknown path. For "?a=1" path_len is 0 and the request ends here.
  if (q && (path_len < 1 || path_len > HTTPSRV_MAX_PATH)) return httpsrv_req_done(c, 404, "Not Found");
  httpsrv_hnd_fn fn = httpsrv_find_handler(uri, path_len);
  if (fn == nullptr) return httpsrv_reply_error(c, 404);
  const char *query = q ? q + 1 : nullptr;
  if (httpsrv_query_check(query) != 0) return httpsrv_reply_error(c, 400);
  fn(c, req, query);
}

// Takes request bytes; true when a reply is waiting in c->out.
bool consume(httpsrv_conn_t *c, const char *data, int len) {
  if (c->replied) return false;
  // The null callback makes the parser store the body in the object, where the handler can read
  // it. After an error the reply sets replied, so the parser is not fed again.
  if (httpkg_parse(c->pkg, data, len, nullptr, nullptr) != 0) {
    httpsrv_reply_error(c, status_of_parse_error(httpkg_error(c->pkg)));
  } else if (httpkg_parse_be_done(c->pkg)) {
    dispatch(c);
    if (!c->replied) httpsrv_reply_error(c, 500);  // every path answers; never leave a client waiting
  }
  return !c->out.empty();
}

// Gives an object that is neither listed nor counted and has no handle. The caller sets hnd and
// pos when there is a socket.
httpsrv_conn_t *conn_make(const char *name) {
  auto *c = new (std::nothrow) httpsrv_conn_t;
  if (c == nullptr) return nullptr;
  c->pkg = httpkg_new();
  if (c->pkg == nullptr) {
    delete c;
    return nullptr;
  }
  httpkg_set_limits(c->pkg, kMaxHeaders, kMaxHeadBytes, kMaxBody);
  c->name = name ? name : "";
  c->accept_ms = now_ms();
  return c;
}

// ---- the handles ----

void conn_end(httpsrv_conn_t *c) {
  if (c->counted) --g_srv.live;
  g_srv.conns.erase(c->pos);
  tphnd_t *h = c->hnd;
  httpkg_del(c->pkg);
  delete c;
  if (h) {
    // The handle still carries the deleted connection as its user data; clearing that first keeps
    // a callback for this handle from receiving a dangling pointer.
    tphnd_rename(h, nullptr, nullptr);
    tphnd_destroy(h);
  }
}

// Shuts the write side once the reply has left the output buffer; the
// client's end (or the linger time) then ends the connection.
void shut_when_sent(httpsrv_conn_t *c) {
  if (c->shut || c->hnd == nullptr) return;
  int32_t left = 0;
  if (c->hnd->p_outbuf) ntbuf_get_total_size(c->hnd->p_outbuf, &left);
  // With bytes still buffered nothing changes, and on_sweep tries again on a later tick. Shutting
  // now could cut the reply short.
  if (left > 0) return;
  shutdown(c->hnd->fd, SHUT_WR);
  c->shut = true;
  c->shut_ms = now_ms();
}

// Hands the waiting reply to the handle, which writes what the socket takes
// at once and keeps the rest in its output buffer.
void write_out(httpsrv_conn_t *c) {
  if (c->out.empty() || c->hnd == nullptr) return;
  int ret = tphnd_send_msg(c->hnd, c->out.data(), static_cast<int>(c->out.size()));
  if (ret < 0) TPLOG(LOGLEV_WARN, "conn:%s no free buf, ret=%d", c->name.c_str(), ret);
  c->out.clear();
  shut_when_sent(c);
}

void on_recv(tphnd_t *h, const void *, int, void *user_data) {
  auto *c = static_cast<httpsrv_conn_t *>(user_data);
  // Loops because one peek may return only part of what has been received. Each piece is dropped
  // only after consume has read it, since p points into the handle's buffer.
  for (;;) {
    uint8_t *p = nullptr;
    int32_t len = 0;
    if (tphnd_buff_peek_length(h, &p, &len) != 0 || len <= 0) break;
    if (c) consume(c, reinterpret_cast<const char *>(p), len);
    tphnd_buff_drop_length(h, len);  // after a reply, what arrives is dropped
  }
  // Writing waits until the input is drained, and does nothing when no reply is pending.
  if (c) write_out(c);
}

void log_limit() {
  uint64_t now = now_ms();
  // At most one line per second: after a line at 5000 ms, one at 5999 is suppressed and one at
  // 6000 is printed. The flag lets the very first line through even when the clock is still below
  // 1000.
  if (g_srv.limit_logged && now - g_srv.limit_logged_ms < 1000) return;
  g_srv.limit_logged = true;
  g_srv.limit_logged_ms = now;
  TPLOG(LOGLEV_WARN, "conn limit %d reached", HTTPSRV_MAX_CONNS);
}

// Serves both the listener and the accepted connections, told apart by the handle. For a
// connection, user_data is null until the connected event has attached an object to it.
void on_conn(tphnd_t *h, int event, int state, void *user_data) {
  if (h == g_srv.listener) {
    if (event == TPHND_EVT_CONNECTED) return;
    TPLOG(LOGLEV_WARN, "name=%s, srv.hnd err, will reopen srv_hnd", tphnd_get_name(h));
    g_srv.listener = nullptr;
    tphnd_destroy(h);  // first, so that the port is free again
    int ret = httpsrv_open();
    if (ret != 0 && g_srv.reopen_failed) g_srv.reopen_failed(ret);
    return;
  }
  auto *c = static_cast<httpsrv_conn_t *>(user_data);
  if (event == TPHND_EVT_CONNECTED) {
    // A repeated connected event must not create a second object for the same handle.
    if (state != TPHND_STATE_CONNECTED || c != nullptr) return;
    c = conn_make(tphnd_get_name(h));
    if (c == nullptr) {
      tphnd_destroy(h);
      return;
    }
    c->hnd = h;
    c->pos = g_srv.conns.insert(g_srv.conns.end(), c);
    tphnd_rename(h, nullptr, c);
    // A connection above the limit is still listed, so that the sweeper can finish sending its 503
    // and close it. counted stays false, so conn_end does not lower live for it.
    if (g_srv.live >= HTTPSRV_MAX_CONNS) {
      log_limit();
      httpsrv_reply_error(c, 503);
      write_out(c);
    } else {
      c->counted = true;
      ++g_srv.live;
    }
    return;
  }
  if (c)
    conn_end(c);
  else
    tphnd_destroy(h);
}

// Ends incomplete requests after 10 s and closes answered connections once
// their reply has gone out.
void on_sweep(tphnd_t *timer, void *) {
  uint64_t now = now_ms();
  for (auto it = g_srv.conns.begin(); it != g_srv.conns.end();) {
    // The iterator moves on before the connection is handled, because conn_end erases the current
    // list element.
    httpsrv_conn_t *c = *it++;
    if (!c->replied) {
      if (now - c->accept_ms >= HTTPSRV_REQUEST_MS) {
        TPLOG(LOGLEV_INFO, "conn:%s no complete request in %d ms, closed", c->name.c_str(), HTTPSRV_REQUEST_MS);
        conn_end(c);
      }
      continue;
    }
    if (!c->shut) {
      // The linger time starts at this point, so a connection shut at 5000 ms is ended by the
      // first sweep at or after 6000, unless the client closes earlier.
      shut_when_sent(c);
    } else if (now - c->shut_ms >= kLingerMs) {
      conn_end(c);
    }
  }
  // The timer is armed again by hand after each pass; without this call the sweep would not be
  // rescheduled here.
  tphnd_refresh(timer, kSweepMs);
}

}  // namespace

extern "C" {

const char *httpsrv_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Only stores settings; a listener that is already open keeps its address. The credentials are
// copied, and a null cred clears the earlier ones.
void httpsrv_configure(const char *listen_host, int listen_port, int allow_remote, const httpsrv_cred_t *cred) {
  g_srv.host = listen_host ? listen_host : "127.0.0.1";
  g_srv.conf_port = listen_port;
  g_srv.port = listen_port;  // the bound port once the listener opens
  g_srv.allow_remote = allow_remote;
  if (cred)
    g_srv.cred = *cred;
  else
    httpsrv_cred_clear(&g_srv.cred);
}

void httpsrv_set_reopen_failed(void (*fn)(int ret)) { g_srv.reopen_failed = fn; }

int httpsrv_open(void) {
  // The sweeper outlives the listener: a re-open after a listener error, or a retry after a failed
  // start, finds it running and does not create a second one.
  if (g_srv.sweeper == nullptr) {
    tp_zio_params_t z{};
    z.name = "httpsrv_sweep";
    z.timeout_ms = kSweepMs;
    z.timer_cb = on_sweep;
    int ret = tp_zio_create(&z);
    if (ret != 0) return ret;
    g_srv.sweeper = z.hnd;
  }
  tp_tcp_params_t p{};
  p.name = "qvch_httpsrv";
  p.bind_host = g_srv.host.c_str();
  p.bind_port = static_cast<uint32_t>(g_srv.conf_port);
  p.timeout_ms = HTTPSRV_IDLE_MS;
  p.conn_cb = on_conn;
  p.recv_cb = on_recv;
  int ret = tp_tcp_start_server(&p);
  if (ret != 0) return ret;
  g_srv.listener = p.hnd;
  // bind_port is read back after the start, and httpsrv_host_ok compares the Host port with this
  // value.
  g_srv.port = static_cast<int>(p.bind_port);
  return 0;
}

int httpsrv_port(void) { return g_srv.port; }

// Connections go first, through conn_end, which needs the list intact. The configuration stays, so
// httpsrv_open can follow.
void httpsrv_close(void) {
  while (!g_srv.conns.empty()) conn_end(g_srv.conns.front());
  if (g_srv.listener) tphnd_destroy(g_srv.listener);
  g_srv.listener = nullptr;
  if (g_srv.sweeper) tphnd_destroy(g_srv.sweeper);
  g_srv.sweeper = nullptr;
  g_srv.live = 0;
  g_srv.port = 0;
}

httpsrv_conn_t *httpsrv_conn_new(const char *name) { return conn_make(name); }

// For objects from httpsrv_conn_new only: it does not take the connection out of g_srv.conns or
// destroy a handle.
void httpsrv_conn_del(httpsrv_conn_t *conn) {
  if (conn == nullptr) return;
  httpkg_del(conn->pkg);
  delete conn;
}

// Returns the number of reply bytes copied, or 0 while the request is incomplete or after it has
// been answered. A reply longer than cap is cut and the rest discarded.
int httpsrv_feed(httpsrv_conn_t *conn, const char *data, int len, char *out, int cap) {
  if (!consume(conn, data, len)) return 0;
  int n = static_cast<int>(conn->out.size());
  if (n > cap) n = cap;
  std::memcpy(out, conn->out.data(), static_cast<size_t>(n));
  conn->out.clear();
  return n;
}

const char *httpsrv_conn_name(const httpsrv_conn_t *conn) { return conn->name.c_str(); }

// The first reply wins: once replied is set, this function and httpsrv_reply do nothing, so a
// handler cannot put two responses on one connection.
void httpsrv_reply_error(httpsrv_conn_t *conn, int status) {
  if (conn->replied) return;
  conn->replied = true;
  append_head(conn, status, status == 401 ? "WWW-Authenticate: Basic realm=\"" HTTPSRV_REALM "\"\r\n" : "", 0);
  conn->out.append("\r\n");
  TPLOG(LOGLEV_INFO, "conn:%s resp: %d %s", conn->name.c_str(), status, httpsrv_reason(status));
}

// A negative len reports a body that did not fit its buffer and becomes a 500. body must also be
// NUL-terminated, as the debug line prints it as a string.
void httpsrv_reply(httpsrv_conn_t *conn, const char *body, int len) {
  if (conn->replied) return;
  if (len < 0) {
    TPLOG(LOGLEV_ERROR, "conn:%s reply body does not fit", conn->name.c_str());
    return httpsrv_reply_error(conn, 500);
  }
  conn->replied = true;
  append_head(conn, 200, "", len);
  conn->out.append("Content-Type: text/html; charset=utf-8\r\n\r\n");
  conn->out.append(body, static_cast<size_t>(len));
  TPLOG(LOGLEV_DEBUG, "conn:%s resp: msg[%d]=%s", conn->name.c_str(), len, body);
}

// The HTTP status is 200 whatever code is; code travels only in the JSON "result" field.
void httpsrv_req_done(httpsrv_conn_t *conn, int code, const char *msg) {
  char body[QVCH_JSON_MAX];
  int n = httpsrv_reply_json_fmt(body, HSJ_INT, "result", code, HSJ_STR, "msg", msg, HSJ_END);
  httpsrv_reply(conn, body, n);
}

// On -1 the 401 has already been queued, so the calling handler should just return.
int httpsrv_hnd_basic_auth(httpsrv_conn_t *conn, const httpkg_t *req, const char *remote_peerid) {
  if (httpsrv_basic_check(httpkg_header(req, "Authorization"), &g_srv.cred) == 0) return 0;
  TPLOG(LOGLEV_WARN, "conn:%s access refused%s%s", conn->name.c_str(), remote_peerid ? ", remote_peerid=" : "",
        remote_peerid ? remote_peerid : "");
  httpsrv_reply_error(conn, 401);
  return -1;
}

int httpsrv_host_ok(const char *host, const char *listen_host, int port, int allow_remote) {
  const char *colon = std::strrchr(host, ':');
  size_t hlen = colon ? static_cast<size_t>(colon - host) : std::strlen(host);
  if (colon) {
    int32_t p = 0;
    const char *digits = colon + 1;
    // At most five digits keeps the number within int range for atoi. An empty port, as in
    // "localhost:", is refused, while a Host without a colon is accepted whatever the port.
    bool ok = *digits != '\0' && std::strlen(digits) <= 5 && std::strspn(digits, "0123456789") == std::strlen(digits);
    if (ok) p = std::atoi(digits);
    if (!ok || p != port) return -1;
  }
  // Comparing lengths first demands the whole name: for "localhost:8080" hlen is 9, which matches
  // "localhost", while "localhost.example" has 17 and does not.
  auto is = [&](const char *name) { return std::strlen(name) == hlen && strncasecmp(host, name, hlen) == 0; };
  if (is("127.0.0.1") || is("localhost")) return 0;
  if (listen_host && is(listen_host)) return 0;
  if (allow_remote && is_ipv4_literal(host, hlen)) return 0;
  return -1;
}

void httpsrv_redact_uri(const char *uri, char *out, int cap) {
  std::string s;
  const char *q = std::strchr(uri, '?');
  if (q == nullptr) {
    s = uri;
  } else {
    s.assign(uri, static_cast<size_t>(q - uri) + 1);
    const char *p = q + 1;
    for (;;) {
      const char *amp = std::strchr(p, '&');
      std::string part = amp ? std::string(p, static_cast<size_t>(amp - p)) : std::string(p);
      size_t eq = part.find('=');
      // The name stays as the client wrote it and only the value is replaced:
      // "/a?x=1&access%5Ftoken=abc&y=2" becomes "/a?x=1&access%5Ftoken=***&y=2". A field without
      // "=" has no value to hide.
      if (eq != std::string::npos && decoded_name_is(part.substr(0, eq), "access_token"))
        part = part.substr(0, eq) + "=***";
      s += part;
      if (!amp) break;
      s += '&';
      p = amp + 1;
    }
  }
  if (cap <= 0) return;
  // Text that does not fit is cut to cap - 1 bytes, after redaction, so the output is
  // NUL-terminated for any positive cap.
  size_t n = s.size() < static_cast<size_t>(cap) ? s.size() : static_cast<size_t>(cap) - 1;
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

}  // extern "C"
