// TCP handles: clients with optional TLS, listeners and accepted connections.
// See tp_tcp.h.
#include "tp_tcp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ntbuf.h"
#include "sock.h"
#include "tp_adns.h"
#include "tp_log.h"
#include "tp_tls.h"
#include "tpconn.h"
#include "yk_util.h"

namespace {

// role_client is zero, so a record fresh from calloc reads as a client until start_server marks it
// a listener. tp_tcp_refresh checks the role to refuse a listener.
enum : uint8_t { role_client = 0, role_listener = 1 };

// The private record of a client or listener; accepted connections have none.
struct tcp_priv_t {
  tphnd_t *query;          // pending name lookup (kind ADNS), or null
  uint8_t use_tls;
  // Set only by step_handshake and cleared by tp_tcp_refresh. With TLS, sends and reads wait for
  // this flag and not for the state, which is already CONNECTED while the handshake still runs.
  uint8_t handshake_done;
  // Owned by this record: tp_tcp_create makes it, on_write ties it to the socket once TCP is
  // connected, and tp_tcp_destroy frees it. A refresh closes the session but keeps the object for
  // the next connect.
  tp_tls_t *tls;
  // Not part of the client record proper.
  uint8_t role;
  uint8_t ipv6;            // listener family
};

const char *nm(const tphnd_t *h) { return h->name ? h->name : ""; }

tcp_priv_t *priv_of(const tphnd_t *h) { return static_cast<tcp_priv_t *>(h->priv); }

// Gives null for a plain connection and also for an accepted one, which has no record at all.
// Callers may read the private record without a test of their own only after this returned
// non-null.
tp_tls_t *tls_of(const tphnd_t *h) {
  tcp_priv_t *p = priv_of(h);
  return (p && p->use_tls) ? p->tls : nullptr;
}

// Destroying a handle changes its kind, so the kind tells whether a callback has destroyed it.
// Reading it after a callback needs tpconn_guard_enter beforehand, because the guard keeps the
// memory until tpconn_guard_leave.
bool alive(const tphnd_t *h) { return h->kind < TPCONN_TYPE_NIL; }

// Connected as the stream operations mean it: the handshake is done with TLS,
// the state is CONNECTED without.
bool stream_ready(const tphnd_t *h) {
  // The descriptor is tested first because tp_tcp_refresh closes the socket without changing the
  // state; CONNECTED alone does not prove that there is a socket.
  if (h->fd < 0) return false;
  if (tls_of(h)) return priv_of(h)->handshake_done != 0;
  return h->state == TPHND_STATE_CONNECTED;
}

// The mask 0x2F is 32+8+4+2+1, with the 16 bit missing, so the random part is 0 to 15 or 32 to 47.
// The delay is therefore 5 to 20 ms or 37 to 52 ms, which keeps many waiting handles from coming
// back in the same pass.
int retry_ms() { return 5 + (yk_rand() & 0x2F); }

// Calls conn_cb inside a handler that holds the guard; false once the
// callback destroyed the handle.
bool call_conn(tphnd_t *h, int event) {
  if (h->conn_cb) h->conn_cb(h, event, (int)h->state, h->user_data);
  return alive(h);
}

// The buffer is sized for IPv6 text, the longer of the two forms, so one type serves both
// families.
struct addr_text {
  char ip[SOCK_IPV6_STRLEN];
  int port;
};

addr_text local_of(int fd) {
  addr_text t{};
  ipaddr_t a;
  sock_sockname(fd, &a);
  sock_addr_get_ip(&a, t.ip);
  t.port = sock_addr_get_port(&a);
  return t;
}

addr_text peer_of(int fd) {
  addr_text t{};
  ipaddr_t a;
  sock_peername(fd, &a);
  sock_addr_get_ip(&a, t.ip);
  t.port = sock_addr_get_port(&a);
  return t;
}

// Used when a connection has ended or failed. The handle and its socket stay until the owner
// destroys or refreshes the handle; only the wake-ups stop, so the same condition is not reported
// on every pass.
void drop_interest(tphnd_t *h) {
  tpconn_readevt_unfollow(h, 0);
  tpconn_writevt_unfollow(h, 0);
}

// For the cases where the handle outlives its socket: a refresh, or a connect that could not be
// watched. On destruction the socket is left to tpconn_info_delete instead.
void close_socket(tphnd_t *h) {
  int fd = h->fd;
  tpconn_fd_store(h, -1);  // nothing may close the number again once reused
  if (fd >= 0) sock_close_fd(fd);
}

void destroy_query(tcp_priv_t *p) {
  if (p && p->query) {
    // Ending the query matters because on_resolved takes the TCP handle from its user data. An
    // answer arriving after the handle was released would work on freed memory.
    tphnd_destroy(p->query);
    p->query = nullptr;
  }
}

void on_io(et_t *et, int fd, void *user_data, uint32_t event);
void on_resolved(tphnd_t *query, int n, tp_adns_result_t *results, void *user_data);

int start_lookup(tphnd_t *h) {
  tp_adns_params_t q{};
  q.domain = h->remote_host;
  q.cb = on_resolved;
  q.user_data = h;
  int ret = tp_adns_query(&q);
  // The query is remembered so that destroy_query can end it before the handle goes away or a
  // second lookup starts.
  if (ret == 0) priv_of(h)->query = q.hnd;
  return ret;
}

// ---- sending ------------------------------------------------------------------

bool send_closed(const tphnd_t *h, int err) {
  // The two layers report a close differently: TLS has a code of its own, while a plain socket
  // shows it as error 0, EPIPE or ECONNRESET.
  if (tls_of(h)) return err == TP_TLS_ERR_CLOSED;
  return err == 0 || err == EPIPE || err == ECONNRESET;
}

// One send: the bytes taken, -1 would block, -2 closed or failed, -2021 when
// the stream is not ready yet.
int one_send(tphnd_t *h, const void *data, int len) {
  tp_tls_t *tls = tls_of(h);
  // The handshake is tested before the state, since a TLS stream is CONNECTED as soon as TCP is.
  // Application data sent at that point would get in the way of the handshake.
  if (tls && !priv_of(h)->handshake_done) {
    TPLOG(LOGLEV_TRACE, "name:%s, fd:%d,  tls not ready", nm(h), h->fd);
    return -TP_ERR_NOTREADY;
  }
  if (!tls && h->state != TPHND_STATE_CONNECTED) {
    TPLOG(LOGLEV_TRACE, "name:%s, fd:%d,  tcp not ready", nm(h), h->fd);
    return -TP_ERR_NOTREADY;
  }
  int sent = 0, err = 0;
  int r = tls ? tp_tls_send(tls, data, len, &sent, &err) : sock_send(h->fd, data, len, &sent, &err);
  if (r == 0) {
    TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, tcp.send_size=%d/%d succ", nm(h), h->fd, sent, len);
    return sent;
  }
  if (r == -1) {
    TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, tcp.send interrupt", nm(h), h->fd);
    // Asks for a wake-up when the socket has room again; on_write then calls flush for the bytes
    // still waiting in the buffer.
    tpconn_writevt_follow(h);
    return -1;
  }
  char eb[SOCK_STRERR_LEN];
  if (send_closed(h, err))
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, tcp.send closed by peer, syserr=%s", nm(h), h->fd, sock_strerr(err, eb));
  else
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, tcp.send err=%d, syserr=%s", nm(h), h->fd, r, sock_strerr(err, eb));
  return -2;
}

// Sends the unread bytes of the output buffer. The count sent, -1 when the
// buffer was empty, or the send's result when nothing was taken. Write
// readiness is watched exactly while bytes wait behind a real send attempt.
int flush(tphnd_t *h) {
  ntbuf_t *b = h->p_outbuf;
  uint8_t *p = nullptr;
  int n = b ? ntbuf_peek_length(b, &p, 0) : 0;
  if (n <= 0) {
    tpconn_writevt_unfollow(h, 0);
    return -1;
  }
  int r = one_send(h, p, n);
  // Returning here also leaves write interest alone. Going on would switch it on, because bytes
  // are left, and a socket that only waits for the server's handshake reply is writable all the
  // time, so the loop would wake on every pass.
  if (r == -TP_ERR_NOTREADY) return r;  // the connect or handshake decides
  // A partial send keeps the rest in order: with 1000 bytes waiting and 600 taken, 400 stay at the
  // front, write interest is on, and the next write event sends from there.
  if (r > 0) ntbuf_drop_length(b, r);
  int32_t left = 0;
  ntbuf_get_total_size(b, &left);
  if (left == 0)
    tpconn_writevt_unfollow(h, 0);
  else if (r != -2)
    tpconn_writevt_follow(h);
  return r;
}

// ---- receiving ------------------------------------------------------------------

void on_crond(et_t *et, int fd, void *user_data, uint32_t event);

// Fills the input buffer and hands it to the consumer. Runs under the guard;
// false once the handle was destroyed.
bool recv_into_buffer(tphnd_t *h) {
  ntbuf_t *b = h->p_inbuf;
  tp_tls_t *tls = tls_of(h);
  // Only TLS can need more than one round; a plain socket returns within the first. The bound
  // keeps one busy TLS stream from holding the loop thread, and the timer after the loop picks up
  // what is left.
  for (int rounds = 0; rounds < 64; ++rounds) {
    uint8_t *room = nullptr;
    int32_t free_len = 0;
    ntbuf_peek_free_length(b, &room, &free_len);
    if (free_len <= 0) {
      TPLOG(LOGLEV_WARN, "name:%s, fd:%d, no free inbuf", nm(h), h->fd);
      // The socket still has data and would wake the loop at once, so reading is paused for a
      // moment. The consumer is called even so, because only its reading makes room.
      tpconn_readevt_unfollow(h, retry_ms());
      if (h->recv_cb) h->recv_cb(h, nullptr, 0, h->user_data);
      if (!alive(h)) return false;
      // Plaintext held by mbed TLS does not wake the socket: come back for it.
      if (tls && tp_tls_bytes_avail(tls) > 0) tpconn_info_start_crond_timer(h, on_crond, retry_ms());
      return true;
    }
    int got = 0, err = 0;
    int r = tls ? tp_tls_recv(tls, room, free_len, &got, &err) : sock_recv(h->fd, room, free_len, &got, &err);
    if (r == 0 && got > 0) {
      // The bytes were received straight into the buffer's free area, so there is nothing to copy:
      // the null source only moves the end of the data forward by the count.
      ntbuf_write_length(b, nullptr, got);
    } else if (r == 0) {
      char eb[SOCK_STRERR_LEN];
      TPLOG(LOGLEV_INFO, "name:%s, fd:%d, tcp.recv_size=0, syserr=%s", nm(h), h->fd, sock_strerr(err, eb));
      // An end of file stays readable: without this the loop would call
      // back on every pass until the owner destroys the handle.
      drop_interest(h);
      // The owner learns of the end of the stream through TPHND_EVT_ERROR; there is no separate
      // close event. The handle stays allocated until the owner acts on it.
      return call_conn(h, TPHND_EVT_ERROR);
    } else {
      TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, tcp.recv would block", nm(h), h->fd);
    }
    // One TLS record can hold more than was asked for. The remainder is already decrypted inside
    // mbed TLS, so the socket may never become readable for it and it has to be asked for here.
    bool more_tls = tls && tp_tls_bytes_avail(tls) > 0;
    int32_t unread = 0;
    ntbuf_get_total_size(b, &unread);
    // With 1000 bytes free and 300 received, the loop reads again before calling the consumer.
    // With all 1000 filled, the consumer must run first, as another read would find no room.
    // Requiring got > 0 keeps a read that brought nothing from repeating.
    if (more_tls && got > 0 && free_len - got > 0) continue;  // room for what mbed TLS holds
    if (unread > 0) {
      // The null data and zero length mean that the bytes are in p_inbuf; the consumer takes as
      // many as it wants from there.
      if (h->recv_cb) h->recv_cb(h, nullptr, 0, h->user_data);
      if (!alive(h)) return false;
      ntbuf_get_total_size(b, &unread);
    }
    // What the consumer leaves, such as half a message, is offered again by the timer. Waiting for
    // the socket is not enough, as the peer may send nothing more. On that later call the read may
    // find nothing, yet unread is still above zero and the consumer runs.
    if (unread > 0) {
      int ms = retry_ms();
      TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, rcvbuf has %d bytes unprocessed, retry in %d ms", nm(h), h->fd,
            (int)unread, ms);
      tpconn_info_start_crond_timer(h, on_crond, ms);
      return true;
    }
    if (!more_tls) return true;
    // The consumer drained everything and mbed TLS still holds plaintext.
  }
  tpconn_info_start_crond_timer(h, on_crond, retry_ms());
  return true;
}

void on_crond(et_t *, int, void *user_data, uint32_t) {
  auto *h = static_cast<tphnd_t *>(user_data);
  // The timer can fire after the connection has changed, so everything recv_into_buffer relies on
  // is checked again: a live handle, an input buffer and a stream that is ready.
  if (!alive(h) || !h->p_ioet || !h->p_inbuf || !stream_ready(h)) return;
  TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d,  restart read_event", nm(h), h->fd);
  tpconn_guard_enter(h);
  recv_into_buffer(h);
  tpconn_guard_leave(h);
}

// ---- connection progress ------------------------------------------------------

// Runs the handshake as far as the socket allows; under the guard.
bool step_handshake(tphnd_t *h) {
  tcp_priv_t *p = priv_of(h);
  int want_write = 0, ret = 0;
  int r = tp_tls_handshake(p->tls, &want_write, &ret);
  if (r == 0) {
    TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d,  tls_handshake completed", nm(h), h->fd);
    p->handshake_done = 1;
    // Bytes that tp_tcp_send_msg queued during the connect or the handshake leave now, since their
    // earlier flush ended as not ready. Without a buffer, write interest is dropped so that an
    // idle writable socket does not wake the loop.
    if (h->p_outbuf)
      flush(h);
    else
      tpconn_writevt_unfollow(h, 0);
    return call_conn(h, TPHND_EVT_CONNECTED);
  }
  if (r == 1) {
    TPLOG(LOGLEV_TRACE, "tls_handshake uncompleted");
    // The handshake alternates between sending and waiting. Write interest is on only while it has
    // something to send; while it waits for the peer, read events call this again through on_read.
    if (want_write)
      tpconn_writevt_follow(h);
    else
      tpconn_writevt_unfollow(h, 0);
    return true;
  }
  TPLOG(LOGLEV_WARN, "name:%s, fd:%d,  tls_handshake failed, ret=%d", nm(h), h->fd, r == -2 ? r : ret);
  drop_interest(h);
  return call_conn(h, TPHND_EVT_ERROR);
}

bool on_write(tphnd_t *h) {
  tcp_priv_t *p = priv_of(h);
  if (h->state == TPHND_STATE_CONNECTED) {
    // The order of the test matters: the record is null for an accepted connection, and tls_of
    // rules that case out before the record is read.
    if (tls_of(h) && !p->handshake_done) return step_handshake(h);
    if (h->p_outbuf) {
      flush(h);
      return alive(h);
    }
    // An unbuffered handle has nothing to flush, so the owner is told that it may send. This
    // happens only after it asked through tp_tcp_set_write_event.
    return call_conn(h, TPHND_EVT_WRITABLE);
  }
  if (h->state != TPHND_STATE_CONNECTING) return true;

  // The first write readiness ends the connect: refused or done.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Write readiness alone does not say whether a non-blocking connect worked: a refused one
  // becomes writable too, and SO_ERROR holds the outcome. If the query itself fails, errno stands
  // in for it and the connect counts as failed.
  if (getsockopt(h->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) {
    addr_text l = local_of(h->fd);
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, state=%d error %s:%d -> %s:%d", nm(h), h->fd, (int)h->state, l.ip, l.port,
          h->remote_host ? h->remote_host : "", h->remote_port);
    drop_interest(h);
    h->state = TPHND_STATE_FAILED;
    return call_conn(h, TPHND_EVT_ERROR);
  }
  h->state = TPHND_STATE_CONNECTED;
  char local[SOCK_ADDR_STRLEN];
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, local_addr %s -> %s:%d state=%d connected", nm(h), h->fd,
        sock_ipv4_localaddr(h->fd, local, sizeof local), h->remote_host ? h->remote_host : "", h->remote_port,
        (int)h->state);
  // A connected socket is writable nearly all the time, so leaving this on would wake the loop on
  // every pass. The handshake and flush switch it on again when they need it.
  tpconn_writevt_unfollow(h, 0);
  if (tls_of(h)) {
    if (tp_tls_setup(p->tls, h->fd) != 0) {
      drop_interest(h);
      return call_conn(h, TPHND_EVT_ERROR);
    }
    // The client speaks first in TLS. With write interest just dropped and the server waiting for
    // the first message, no event would come to start the handshake, so it starts here.
    return step_handshake(h);
  }
  if (h->p_outbuf) {
    // Sends made while connecting were only queued, without asking for write readiness. This is
    // where they go out, before the owner hears of the connection.
    flush(h);
    if (!alive(h)) return false;
  }
  return call_conn(h, TPHND_EVT_CONNECTED);
}

bool on_read(tphnd_t *h) {
  if (h->state != TPHND_STATE_CONNECTED) return true;  // a connect the write side already judged
  tcp_priv_t *p = priv_of(h);
  if (tls_of(h) && !p->handshake_done) return step_handshake(h);
  // Without an input buffer nothing is read here. The owner has to read the socket itself, for
  // instance with tp_tcp_recv_msg, or the unread data will cause the event again.
  if (!h->p_inbuf) return call_conn(h, TPHND_EVT_READABLE);
  return recv_into_buffer(h);
}

void on_io(et_t *, int, void *user_data, uint32_t event) {
  auto *h = static_cast<tphnd_t *>(user_data);
  if (!alive(h)) return;
  if (event == ET_TIMEOUT || event == ET_ERROR) {
    addr_text l = local_of(h->fd), r = peer_of(h->fd);
    if (event == ET_TIMEOUT)
      TPLOG(LOGLEV_WARN, "name:%s, fd:%d, state=%d timeout %s:%d -> %s:%d", nm(h), h->fd, (int)h->state, l.ip,
            l.port, r.ip, r.port);
    else
      TPLOG(LOGLEV_WARN, "name:%s, fd:%d, state=%d error %s:%d -> %s:%d", nm(h), h->fd, (int)h->state, l.ip,
            l.port, r.ip, r.port);
    // This path takes no guard because the handle is not touched after the callback, which may
    // destroy it. The handlers below do look at the handle after their callbacks and so run inside
    // the guard.
    if (h->conn_cb)
      h->conn_cb(h, event == ET_TIMEOUT ? TPHND_EVT_TIMEOUT : TPHND_EVT_ERROR, (int)h->state, h->user_data);
    return;
  }
  tpconn_guard_enter(h);
  if (event == ET_WRITE)
    on_write(h);
  else if (event == ET_READ)
    on_read(h);
  tpconn_guard_leave(h);
}

// The answers of the lookup: connect to the last one whose connect starts.
void on_resolved(tphnd_t *query, int n, tp_adns_result_t *results, void *user_data) {
  auto *h = static_cast<tphnd_t *>(user_data);
  tcp_priv_t *p = priv_of(h);
  // Cleared before the query is destroyed, so that a later destroy_query does not destroy it a
  // second time.
  if (p->query == query) p->query = nullptr;
  tphnd_destroy(query);  // the results stay valid: they are the resolver's copy

  // With three answers the order is 2, 1, 0. Only a connect that fails at once moves on to the
  // next address; one refused later is reported by on_write as an error. With no answers the loop
  // is skipped and the handle fails below.
  for (int i = n - 1; i >= 0 && results; --i) {
    char ip[SOCK_IPV6_STRLEN];
    if (results[i].is_ipv6) {
      sock_nnum2ip6str(results[i].address, ip);
    } else {
      uint32_t a;
      memcpy(&a, results[i].address, 4);
      yk_ipv4n_to_str(a, ip);
    }
    int fd = -1;
    int ret = sock_tcp_connect(h->bind_host, (uint16_t)h->bind_port, ip, (uint16_t)h->remote_port, &fd);
    if (ret != 0) {
      TPLOG(LOGLEV_WARN, "remote_name:%s sock_connect: %s:%d failed, ret=%d", h->remote_host, ip, h->remote_port,
            ret);
      TPLOG(LOGLEV_WARN, "name:%s, fd:%d, connect %s:%u, failed,", nm(h), h->fd, ip, (unsigned)h->remote_port);
      continue;
    }
    TPLOG(LOGLEV_DEBUG, "remote_name:%s bind:%s:%d, connect: %s -> %s:%d succ, fd=%d", h->remote_host,
          h->bind_host ? h->bind_host : "", h->bind_port, h->remote_host, ip, h->remote_port, fd);
    h->state = TPHND_STATE_CONNECTING;
    ret = tpconn_info_start_ioevent(h, fd, on_io);
    if (ret != 0) {
      TPLOG(LOGLEV_WARN, "start ioevent:%s failed, ret=%d", nm(h), ret);
      close_socket(h);
      // Failing to watch the socket is not the address's fault, so the remaining answers are not
      // tried and the handle is reported as failed.
      break;
    }
    TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, connecting %s -> %s:%d", nm(h), h->fd, h->remote_host, ip, h->remote_port);
    return;
  }
  h->state = TPHND_STATE_FAILED;
  if (h->conn_cb) h->conn_cb(h, TPHND_EVT_ERROR, TPHND_STATE_FAILED, h->user_data);
}

void on_refresh(et_t *, int, void *user_data, uint32_t) {
  auto *h = static_cast<tphnd_t *>(user_data);
  if (!alive(h)) return;
  TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, refresh.active", nm(h), h->fd);
  // A lookup from before the refresh may still be running. Left alone, it would answer as well,
  // and two connects would compete for one handle.
  destroy_query(priv_of(h));
  // The name is looked up again for each new connect, so a changed address is picked up.
  int ret = start_lookup(h);
  if (ret == 0) return;
  TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
  h->state = TPHND_STATE_FAILED;
  if (h->conn_cb) h->conn_cb(h, TPHND_EVT_ERROR, TPHND_STATE_FAILED, h->user_data);
}

// ---- listening ------------------------------------------------------------------

void listener_error(tphnd_t *h) {
  TPLOG(LOGLEV_ERROR, "listen_fd=%d error!", h->fd);
  // An error that persists would otherwise call the owner back on every pass. The listener then
  // accepts nothing more, and the owner decides what becomes of it.
  tpconn_readevt_unfollow(h, 0);
  if (h->conn_cb) h->conn_cb(h, TPHND_EVT_ERROR, TPHND_STATE_CONNECTED, h->user_data);
}

// Takes one connection per event. Others still queued keep the listening socket readable, so the
// loop returns for them. The new handle inherits the listener's callbacks, user data and timeout,
// and having no private record it is always plain TCP.
void accept_one(tphnd_t *lh) {
  tcp_priv_t *lp = priv_of(lh);
  char ip[SOCK_IPV6_STRLEN] = "";
  uint16_t port = 0;
  int fd = -1;
  int ret = lp->ipv6 ? sock_accept6(lh->fd, ip, &port, &fd) : sock_accept(lh->fd, ip, &port, &fd);
  if (ret != 0 || fd < 0) {
    // Saved before anything else runs, because the logging calls below may overwrite errno.
    int e = errno;
    switch (e) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        return;  // nothing waits, or the waiting connection went away
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // The waiting connection keeps the socket readable: pause instead of
        // failing the same accept on every pass.
        char eb[SOCK_STRERR_LEN];
        TPLOG(LOGLEV_ERROR, "listen_fd=%d accept failed, syserr=%s", lh->fd, sock_strerr(e, eb));
        tpconn_readevt_unfollow(lh, 100);
        return;
      }
      default:
        listener_error(lh);
        return;
    }
  }

  addr_text l = local_of(fd);
  char *name = yk_fmtdup("apt_l%s:%d_r%s:%d", l.ip, l.port, ip, (int)port);
  tphnd_t *h = name ? tpconn_info_new(name, TPCONN_TYPE_TCP, ip, port, nullptr, 0, lh->timeout_ms, lh->recv_cb,
                                      lh->conn_cb, lh->user_data, nullptr)
                    : nullptr;
  free(name);
  if (!h) {
    TPLOG(LOGLEV_ERROR, "Error:p_apt_info is nil");
    sock_close_fd(fd);
    return;
  }
  // The listener's own input buffer never receives data; its presence is the sign that accepted
  // connections get both buffers.
  if (lh->p_inbuf) {
    h->p_inbuf = ntbuf_new(TP_TCP_BUF_SIZE);
    if (!h->p_inbuf) {
      TPLOG(LOGLEV_ERROR, "Error:p_apt_info->p_inbuf is nil");
      // Until tpconn_info_start_ioevent has been called the handle does not know the descriptor,
      // so each failure up to there closes it separately. After that call, deleting the handle is
      // enough and a close here would be a second one.
      sock_close_fd(fd);
      tpconn_info_delete(h);
      return;
    }
    h->p_outbuf = ntbuf_new(TP_TCP_BUF_SIZE);
    if (!h->p_outbuf) {
      TPLOG(LOGLEV_ERROR, "Error:p_apt_info->p_outbuf is nil");
      sock_close_fd(fd);
      tpconn_info_delete(h);
      return;
    }
  }
  ret = tpconn_info_start_ioevent(h, fd, on_io);  // the handle owns fd from here
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "start ioevent:%s failed, ret=%d", nm(h), ret);
    tpconn_info_delete(h);
    return;
  }
  tpconn_writevt_unfollow(h, 0);  // written to only when there is something to send
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, accept new conn:name:%s, fd:%d,  from %s:%d", nm(lh), lh->fd, nm(h), h->fd, ip,
        (int)port);
  // Set before the callback, because an owner may send from inside it and stream_ready asks for
  // this state. The callback comes last, as it may destroy the handle.
  h->state = TPHND_STATE_CONNECTED;
  if (h->conn_cb) h->conn_cb(h, TPHND_EVT_CONNECTED, TPHND_STATE_CONNECTED, h->user_data);
}

void on_listen(et_t *, int, void *user_data, uint32_t event) {
  auto *h = static_cast<tphnd_t *>(user_data);
  if (!alive(h)) return;
  if (event == ET_READ)
    accept_one(h);
  else
    listener_error(h);
}

int start_server(tp_tcp_params_t *params, bool ipv6) {
  if (!params) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  if (!params->conn_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->conn_cb is null");
    return TP_ERR_PARAM;
  }
  if (!params->recv_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->recv_cb is null");
    return TP_ERR_PARAM;
  }
  int fd = -1;
  int ret = ipv6 ? sock_tcp_listen_ipv6(params->bind_host, (uint16_t)params->bind_port, &fd)
                 : sock_tcp_listen(params->bind_host, (uint16_t)params->bind_port, &fd);
  if (ret != 0 || fd < 0) {
    TPLOG(LOGLEV_ERROR, "tcp listen %s:%d failed, ret=%d", params->bind_host ? params->bind_host : "",
          (int)params->bind_port, ret);
    return TP_ERR_LISTEN;
  }
  // Port 0 lets the system choose a free port. The chosen one is written back into the caller's
  // parameters, which is how the caller learns where the listener is.
  if (params->bind_port == 0) {
    ipaddr_t a;
    sock_sockname(fd, &a);
    params->bind_port = sock_addr_get_port(&a);
  }
  auto *p = static_cast<tcp_priv_t *>(calloc(1, sizeof(tcp_priv_t)));
  tphnd_t *h = p ? tpconn_info_new(params->name, TPCONN_TYPE_TCP, nullptr, 0, params->bind_host,
                                   (int32_t)params->bind_port, 0, params->recv_cb, params->conn_cb,
                                   params->user_data, p)
                 : nullptr;
  if (!h) {
    TPLOG(LOGLEV_ERROR, "Error:pinfo is nil");
    // Either allocation may have failed. If the record was made but the handle was not, nothing
    // else owns the record, so it is freed here.
    free(p);
    sock_close_fd(fd);
    return TP_ERR_NOMEM;
  }
  p->role = role_listener;
  p->ipv6 = ipv6 ? 1 : 0;
  ret = tpconn_info_start_ioevent(h, fd, on_listen);  // the handle owns fd from here
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "start ioevent:%s failed, ret=%d", nm(h), ret);
    tp_tcp_destroy(h);
    return TP_ERR_NOMEM;
  }
  tpconn_writevt_unfollow(h, 0);  // a listener waits for connections only
  // The listener was created and watched with a timeout of 0. The caller's value is stored only
  // now, and accept_one hands it to each new connection.
  h->timeout_ms = (int32_t)params->timeout_ms;  // for its accepted connections
  if (!params->no_buffer) {
    // Its only meaning: accepted connections get buffers.
    h->p_inbuf = ntbuf_new(4);
    if (!h->p_inbuf) {
      TPLOG(LOGLEV_ERROR, "Error:pinfo->p_inbuf is nil");
      tp_tcp_destroy(h);
      return TP_ERR_NOMEM;
    }
  }
  h->state = TPHND_STATE_CONNECTED;
  // Filled in only on success; on a failure the caller has to go by the return value, as hnd is
  // left as it was.
  params->hnd = h;
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, create succ, bind:%s:%d", nm(h), h->fd,
        params->bind_host ? params->bind_host : "", (int)params->bind_port);
  return 0;
}

}  // namespace

// ---- creation -------------------------------------------------------------------

extern "C" int tp_tcp_create(tp_tcp_params_t *params) {
  if (!params) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  if (!params->remote_host) {
    TPLOG(LOGLEV_WARN, "Warn:params->remote_host is null");
    return TP_ERR_PARAM;
  }
  if (!params->conn_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->conn_cb is null");
    return TP_ERR_PARAM;
  }
  if (!params->recv_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->recv_cb is null");
    return TP_ERR_PARAM;
  }
  tphnd_t *h = tpconn_info_new(params->name, TPCONN_TYPE_TCP, params->remote_host, (int32_t)params->remote_port,
                               params->bind_host, (int32_t)params->bind_port, (int32_t)params->timeout_ms,
                               params->recv_cb, params->conn_cb, params->user_data, nullptr);
  if (!h) {
    TPLOG(LOGLEV_DEBUG, "Error:pinfo is nil");
    return TP_ERR_NOMEM;
  }
  auto *p = static_cast<tcp_priv_t *>(calloc(1, sizeof(tcp_priv_t)));
  if (!p) {
    TPLOG(LOGLEV_DEBUG, "Error:prmt is nil");
    tpconn_info_delete(h);
    return TP_ERR_NOMEM;
  }
  p->role = role_client;
  h->priv = p;
  if (params->use_tls) {
    p->use_tls = 1;
    // Made at creation, so that a bad TLS setup fails here and not in the middle of a connect.
    // There is no socket yet: on_write attaches it after TCP has connected.
    p->tls = tp_tls_new(params->ca, params->verify, params->remote_host);
    if (!p->tls) {
      TPLOG(LOGLEV_DEBUG, "Error:prmt->tlsctx is nil");
      tp_tcp_destroy(h);
      return TP_ERR_NOMEM;
    }
  }
  if (!h->remote_host) {  // "" names no host to connect to
    TPLOG(LOGLEV_WARN, "Warn:params->remote_host is null");
    tp_tcp_destroy(h);
    return TP_ERR_PARAM;
  }
  // From here a query refers to the handle, so the failures below must go through tp_tcp_destroy,
  // which ends it; deleting the handle alone would leave the query with a stale pointer.
  int ret = start_lookup(h);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    tp_tcp_destroy(h);
    return ret;
  }
  if (!params->no_buffer) {
    h->p_inbuf = ntbuf_new(TP_TCP_BUF_SIZE);
    if (!h->p_inbuf) {
      TPLOG(LOGLEV_ERROR, "Error:pinfo->p_inbuf is nil");
      tp_tcp_destroy(h);
      return TP_ERR_NOMEM;
    }
    h->p_outbuf = ntbuf_new(TP_TCP_BUF_SIZE);
    if (!h->p_outbuf) {
      TPLOG(LOGLEV_ERROR, "Error:pinfo->p_outbuf is nil");
      tp_tcp_destroy(h);
      return TP_ERR_NOMEM;
    }
  }
  // Returning 0 means that the lookup has started, not that a connection exists. The outcome
  // reaches conn_cb as TPHND_EVT_CONNECTED or TPHND_EVT_ERROR.
  params->hnd = h;
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, create succ, addr=%s:%d, bind:%s:%d", nm(h), h->fd, h->remote_host,
        h->remote_port, h->bind_host ? h->bind_host : "", h->bind_port);
  return 0;
}

extern "C" int tp_tcp_start_server(tp_tcp_params_t *params) { return start_server(params, false); }

extern "C" int tp_tcp_start_server_ipv6(tp_tcp_params_t *params) { return start_server(params, true); }

extern "C" int tp_tcp_set_write_event(tphnd_t *h, int on) {
  if (!h) {
    TPLOG(LOGLEV_WARN, "phnd:%p, invalid session", (void *)h);
    return TP_ERR_PARAM;
  }
  if (h->kind > TPCONN_TYPE_NIL) {
    TPLOG(LOGLEV_WARN, "phnd:%p, invalid session type:%d", (void *)h, (int)h->kind);
    return TP_ERR_PARAM;
  }
  return on ? tpconn_writevt_follow(h) : tpconn_writevt_unfollow(h, 0);
}

// ---- the operation row ------------------------------------------------------------

extern "C" int tp_tcp_send_msg(tphnd_t *h, const void *data, int len) {
  if (!h || !data || len <= 0) return -TP_ERR_PARAM;
  if (h->p_outbuf) {
    ntbuf_t *b = h->p_outbuf;
    // The buffer reclaims sent space only once it empties; a sender that
    // keeps it busy would hit the 2 MiB bound with far less unsent. Move the
    // unsent bytes to the front first, so the bound counts unsent bytes.
    if (b->roff > 0 && (int64_t)b->roff + b->len + len > b->capacity) {
      memmove(b->data, b->data + b->roff, (size_t)b->len);
      b->roff = 0;
    }
    if (ntbuf_write_length(b, data, len) != 0) {
      TPLOG(LOGLEV_WARN, "name:%s, fd:%d, p_outbuf is full, need:%d", nm(h), h->fd, len);
      return -TP_ERR_SEND;
    }
    // The whole length is reported even if the socket took only part or is not connected yet,
    // because the rest is queued and leaves later. The caller must not send it again. Only a
    // closed or failed stream gives 0.
    return flush(h) == -2 ? 0 : len;
  }
  if (!stream_ready(h)) return -TP_ERR_SEND;
  tp_tls_t *tls = tls_of(h);
  int sent = 0, err = 0;
  int r = tls ? tp_tls_send(tls, data, len, &sent, &err) : sock_send(h->fd, data, len, &sent, &err);
  if (r == 0) return sent;
  // Unlike the buffered path, this does not ask for write readiness. The owner keeps its data,
  // calls tp_tcp_set_write_event and tries again on TPHND_EVT_WRITABLE.
  if (r == -1) return -1;
  if (send_closed(h, err)) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, tcp.send closed by peer, syserr=%s", nm(h), h->fd, sock_strerr(err, eb));
    return 0;
  }
  return -2;
}

extern "C" int tp_tcp_recv_msg(tphnd_t *h, void *buf, int size) {
  if (!h || !buf || size <= 0) return -TP_ERR_PARAM;
  if (!stream_ready(h)) return -TP_ERR_SEND;
  tp_tls_t *tls = tls_of(h);
  int got = 0, err = 0;
  int r = tls ? tp_tls_recv(tls, buf, size, &got, &err) : sock_recv(h->fd, buf, size, &got, &err);
  // Zero is kept for the end of the stream, so a positive result is the only one that brings data.
  // Nothing to read at the moment gives a negative result.
  if (r == 0 && got > 0) return got;
  if (r == 0) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, tcp.recv_size=0, syserr=%s", nm(h), h->fd, sock_strerr(err, eb));
    return 0;
  }
  return -TP_ERR_SEND;
}

extern "C" int tp_tcp_send_msgv(tphnd_t *h, const struct iovec *iov, int count) {
  if (!h || !iov || count <= 0) return -TP_ERR_PARAM;
  if (!stream_ready(h)) return -TP_ERR_SEND;
  tp_tls_t *tls = tls_of(h);
  if (!tls) return sock_writev(h->fd, iov, count);
  int total = 0;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len == 0) continue;
    int len = iov[i].iov_len > (size_t)INT32_MAX ? INT32_MAX : (int)iov[i].iov_len;
    int sent = 0, err = 0;
    int r = tp_tls_send(tls, iov[i].iov_base, len, &sent, &err);
    // A close or failure gives 0 even if earlier areas were taken, since the stream is finished
    // and the partial count no longer helps the caller.
    if (r == -2) return 0;
    if (r == -1) break;
    total += sent;
    if (sent < len) break;
  }
  // With areas of 100 and 200 bytes where the second send takes 50, the result is 150 and the
  // caller goes on from there. Nothing taken gives -1, the same as a send that would block.
  return total > 0 ? total : -1;
}

extern "C" int tp_tcp_recv_msgv(tphnd_t *h, struct iovec *iov, int count) {
  if (!h || !iov || count <= 0) return -TP_ERR_PARAM;
  if (!stream_ready(h)) return -TP_ERR_SEND;
  tp_tls_t *tls = tls_of(h);
  if (!tls) return sock_readv(h->fd, iov, count);
  int total = 0;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len == 0) continue;
    int len = iov[i].iov_len > (size_t)INT32_MAX ? INT32_MAX : (int)iov[i].iov_len;
    int got = 0, err = 0;
    int r = tp_tls_recv(tls, iov[i].iov_base, len, &got, &err);
    if (r == -1) break;
    if (got == 0) return total;  // closed or failed: what was read so far
    total += got;
    // A short read means that nothing more is ready, so the next area is left untouched. Filling
    // it would also leave a gap in the middle of the caller's data.
    if (got < len) break;
  }
  return total > 0 ? total : -1;
}

extern "C" int tp_tcp_refresh(tphnd_t *h, int ms) {
  if (!h) return TP_ERR_PARAM;
  tcp_priv_t *p = priv_of(h);
  if (!p || p->role != role_client) {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, only a client connects again", nm(h), h->fd);
    return TP_ERR_PARAM;
  }
  // Events and the retry timer stop first, so that neither acts on the old connection. The TLS
  // session is closed while its socket is still open, and only then is the descriptor given up.
  tpconn_info_stop_ioevent(h);
  tpconn_info_stop_crond_timer(h);
  if (p->tls) tp_tls_close(p->tls);
  p->handshake_done = 0;
  close_socket(h);
  int ret = tpconn_info_start_refresh_timer(h, on_refresh, ms);
  TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, refresh.ret=%d", nm(h), h->fd, ret);
  return ret;
}

extern "C" int tp_tcp_destroy(tphnd_t *h) {
  // After a destroy inside a callback the guard still holds the memory, so a repeated call finds
  // another kind and does nothing.
  if (!h || h->kind != TPCONN_TYPE_TCP) return 0;
  tcp_priv_t *p = priv_of(h);
  if (p) {
    tp_tls_free(p->tls);  // sends the close notification; the socket stays ours
    destroy_query(p);
    free(p);
    // Cleared because the handle may outlive this call under a guard; code that still looks at it
    // then finds no record instead of a freed one.
    h->priv = nullptr;
  }
  tpconn_info_delete(h);  // the one close of the socket
  return 0;
}
