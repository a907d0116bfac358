// "conn.tcp.module": a plain non-blocking TCP connection watched through the
// event module, with a 60 s idle time-out that stays armed once connected.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "nat_session.h"
#include "sock.h"
#include "tp_errors.h"
#include "tp_log.h"

namespace {

// Carries a session over one non-blocking TCP socket. tcp_connect opens it and registers on_event
// with the session's event module; the first clean writable event becomes the connected callback,
// later ones become read or write callbacks, and errors or silence end in go_down. The shared
// state is s->fd, which drop_socket resets to -1 after unregistering and closing. Session
// callbacks come last on their path, so s is not touched after the handler returns.
constexpr int k_idle_ms = 60000;

const char *rname(const session_t *s) { return s->remote_name ? s->remote_name : ""; }

uint32_t reason_of(int err) {
  if (err == ETIMEDOUT) return SESSION_REASON_ETIMEDOUT;
  if (err == ECONNREFUSED) return SESSION_REASON_REFUSED;
  return SESSION_REASON_SOCKET;
}

// Reading SO_ERROR also clears it, so one event must call this once and keep the result. If
// getsockopt itself fails, its errno stands in for the socket error.
int pending_error(int fd) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  return soerr;
}

// Stops watching and closes the socket; a failed connection never fires
// again.
void drop_socket(session_t *s) {
  if (s->fd < 0) return;
  // Unregistering precedes closing because the system may reuse a closed descriptor number at
  // once.
  if (s->loop.module) s->loop.module->event_free(s->loop.inst, s->fd);
  sock_close_fd(s->fd);
  s->fd = -1;
}

void go_down(session_t *s, uint32_t reason) {
  // The socket is released before the callback, so a handler that reconnects starts from fd -1.
  drop_socket(s);
  session_callback_disconnected(s, reason);
}

void on_event(int fd, uint32_t events, void *ud) {
  auto *s = static_cast<session_t *>(ud);
  // One kind of event is handled per call, and reading wins: if read and write arrive together,
  // only the read branch runs.
  if (events & ET_READ) {
    int err = pending_error(fd);
    if (err == 0)
      session_callback_canread(s);
    else
      go_down(s, reason_of(err));
  } else if (events & ET_WRITE) {
    int err = pending_error(fd);
    if (err != 0) {
      // A non-blocking connect reports its end as writability, so a writable event without a
      // pending error in the connecting phase means success. In other phases it is ordinary room
      // to send.
      go_down(s, reason_of(err));
    } else if ((s->state & SESSION_STATE_PHASE_MASK) == SESSION_STATE_CONNECTING &&
               !(s->state & SESSION_STATE_DOWN)) {
      // Write interest is swapped for read interest, since an idle connected socket is writable
      // all the time and would keep the loop busy.
      s->loop.module->event_update(s->loop.inst, fd, ET_WRITE, LOOP_EV_OP_DEL);
      s->loop.module->event_update(s->loop.inst, fd, ET_READ, LOOP_EV_OP_ADD);
      session_callback_connected(s);
    } else {
      session_callback_canwrite(s);
    }
  } else if (events & ET_TIMEOUT) {
    go_down(s, SESSION_REASON_TIMEOUT);
  } else if (events & ET_ERROR) {
    int err = pending_error(fd);
    // With no pending error the general reason is used; reason_of(0) would wrongly blame the
    // socket.
    go_down(s, err ? reason_of(err) : SESSION_REASON_ERROR);
  } else {
    TPLOG(LOGLEV_DEBUG, "unknown event %d", (int)events);
  }
}

session_addr_t *first(list_t *l) {
  return static_cast<session_addr_t *>(list_front(l));
}

int tcp_connect(session_t *s) {
  session_addr_t *local = first(s->local_addrs);
  session_addr_t *remote = first(s->remote_addrs);
  const char *lip = local ? local->address : "";
  uint32_t lport = local ? local->port : 0;
  if (remote && remote->family == 10 && s->local_addr6.address[0]) {
    // The session's IPv6 local address is the local side of IPv6 pairs.
    lip = s->local_addr6.address;
    lport = s->local_addr6.port;
  }
  // An IPv4 remote can do without a local address, an IPv6 remote cannot.
  const bool valid = remote && (remote->family != 10 || lip[0] != 0);
  if (!valid || !s->loop.module) {
    TPLOG(LOGLEV_DEBUG, "connect %s:%u@%s:%u invalid", lip, lport, remote ? remote->address : "",
          remote ? remote->port : 0u);
    return -1;
  }
  // A colon tells IPv6 text from IPv4 text, so a dotted IPv4 local address is refused for an IPv6
  // remote.
  if (remote->family == 10 && strchr(lip, ':') == nullptr) {
    TPLOG(LOGLEV_DEBUG, "connect %s:%u@%s:%u invalid", lip, lport, remote->address, remote->port);
    return -1;
  }
  drop_socket(s);  // a restart after a failure
  int fd = -1;
  if (sock_tcp_connect(lip[0] ? lip : nullptr, (uint16_t)lport, remote->address, (uint16_t)remote->port, &fd) !=
      0) {
    TPLOG(LOGLEV_WARN, "connect %s:%u@%s:%u failed", lip, lport, remote->address, remote->port);
    return -1;
  }
  TPLOG(LOGLEV_DEBUG, "connect(%d) %s:%u@%s:%u", fd, lip, lport, remote->address, remote->port);
  if (s->loop.module->event_new(s->loop.inst, fd, ET_TIMEOUT | ET_WRITE, k_idle_ms, on_event, s) != 0) {
    // s->fd is not set yet, so drop_socket would not find this descriptor and it has to be closed
    // here.
    sock_close_fd(fd);
    return -1;
  }
  s->fd = fd;
  return 0;
}

int tcp_close(session_t *s) {
  drop_socket(s);
  return 0;
}

int tcp_send(session_t *s, const void *data, int len) {
  int sent = 0, err = 0;
  int r = sock_send(s->fd, data, len, &sent, &err);
  // The count may be smaller than len, so the caller must handle the rest. Results other than 0
  // and -1 are reported as 0 bytes, not as a failure.
  if (r == 0) return sent;
  if (r == -1) return -TP_ERR_SEND;
  return 0;
}

int tcp_recv(session_t *s, void *buf, int size) {
  int got = 0, err = 0;
  int r = sock_recv(s->fd, buf, size, &got, &err);
  if (r == -1) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_DEBUG, "%s sock_recv failed, syserr=%s", rname(s), sock_strerr(err, eb));
    return -TP_ERR_SEND;
  }
  if (got == 0) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_DEBUG, "%s tcp.recv_size=0, syserr=%s", rname(s), sock_strerr(err, eb));
  }
  return got;
}

int tcp_writev(session_t *s, const struct iovec *iov, int count) { return sock_writev(s->fd, iov, count); }
int tcp_readv(session_t *s, struct iovec *iov, int count) { return sock_readv(s->fd, iov, count); }
int tcp_nothing(session_t *) { return 0; }
int tcp_new(session_t *, const session_params_t *) { return 0; }

}  // namespace

const session_module_t session_tcp_module = {
    "conn.tcp.module", tcp_new, tcp_nothing, tcp_connect, tcp_close, tcp_send, tcp_recv, tcp_writev, tcp_readv,
    nullptr,
};
