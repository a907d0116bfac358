// The wake-up pipe: a loopback UDP pair into the worker's loop.
//
// One mutex per pipe record keeps a send from another thread apart from a
// renewal or close of the pair on the worker. The record also counts the
// datagrams that were sent and not yet read ("unread"). That count
//  - bounds the datagrams in flight, because a loopback socket drops what no
//    longer fits in its receive buffer while the send still reports success,
//    and each dropped datagram would be a poster waiting for ever;
//  - lets a renewal know how many datagrams the old socket still owes: the
//    kernel may finish delivering a datagram after its send returned, so the
//    old socket is read until it has given them all (or a short wait ends).
#include "tp_pipe.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "sock.h"
#include "tp_log.h"
#include "tpconn.h"

namespace {

// How long a renewal or drain waits for datagrams that were sent but have not
// reached the old socket yet.
constexpr int k_owed_wait_ms = 200;

struct pipe_rec {
  sock_upair_t pair{-1, -1, {}, {}};  // first: the record is the pair
  std::mutex mu;
  std::condition_variable room;  // a sender waits here while the pipe is full
  int32_t unread = 0;            // sent on the current pair, not read yet
  bool closed = false;           // tp_pipe_close: every send fails
  pthread_t owner{};             // the worker, which must never wait for room
};

struct datagram {
  uint8_t data[TP_PIPE_MSG_MAX];
  int len;
};

pipe_rec *rec_of(tphnd_t *h) {
  if (!h || h->kind != TPCONN_TYPE_PIPE || !h->priv) return nullptr;
  return static_cast<pipe_rec *>(h->priv);
}

const char *nm(const tphnd_t *h) { return h->name ? h->name : ""; }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A bigger receive buffer than the loopback default (212,992 bytes hold only
// about 256 small datagrams). The kernel may cap it; the in-flight bound is
// what guarantees no loss.
void widen_rcvbuf(int fd) {
  int size = TP_PIPE_RCVBUF;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// One datagram read is one fewer owed; a sender waiting for room may go on.
void count_read(pipe_rec *r) {
  if (r->unread > 0) --r->unread;
  r->room.notify_one();
}

// Reads the pair's socket until it is empty and no datagram is owed any more
// (or the wait for owed ones ran out), keeping those of the writing socket.
// Called with r->mu held, so no send runs meanwhile.
void drain_locked(tphnd_t *h, pipe_rec *r, std::vector<datagram> &kept) {
  int fd = r->pair.rfd;
  if (fd < 0) {
    r->unread = 0;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_owed_wait_ms);
  for (;;) {
    datagram d{};
    ipaddr_t from{};
    int err = 0;
    if (sock_recvfrom2(fd, d.data, TP_PIPE_MSG_MAX, &from, &d.len, &err) == 0) {
      if (sock_ipv4addr_comp(&from, &r->pair.waddr) != 0) {
        TPLOG(LOGLEV_WARN, "name:%s, fd:%d, recvfrom2 addr is unknown", nm(h), fd);
        continue;
      }
      if (r->unread > 0) --r->unread;
      kept.push_back(d);
      continue;
    }
    if (!would_block(err)) break;  // a broken socket owes nothing more
    if (r->unread <= 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p{fd, POLLIN, 0};
    (void)poll(&p, 1, (int)left.count());
  }
  if (r->unread > 0)
    TPLOG(LOGLEV_ERROR, "name:%s, fd:%d, %d datagrams never arrived", nm(h), fd, (int)r->unread);
  r->unread = 0;
  r->room.notify_all();
}

// Hands the kept datagrams to the receive callback after the lock is gone:
// a posted call may post again or renew the pipe. Returns false when a
// callback destroyed the handle (its memory may be gone).
bool deliver(tphnd_t *h, const std::vector<datagram> &kept) {
  if (kept.empty()) return true;
  tpconn_guard_enter(h);
  for (const datagram &d : kept) {
    if (h->kind != TPCONN_TYPE_PIPE || !h->recv_cb) break;
    h->recv_cb(h, d.data, d.len, h->user_data);
  }
  return tpconn_guard_leave(h) != 0;
}

void on_pipe_event(et_t *et, int fd, void *user_data, uint32_t events);

// Replaces the pair under the lock. The new pair is made before the old one
// is closed, so its ports and descriptors always differ from the old ones.
int renew_locked(tphnd_t *h, pipe_rec *r, std::vector<datagram> &kept) {
  tpconn_info_stop_ioevent(h);
  tpconn_fd_store(h, -1);
  drain_locked(h, r, kept);
  TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, close old upair: rfd=%d, wfd=%d", nm(h), -1, r->pair.rfd, r->pair.wfd);
  sock_upair_t fresh;
  int ret = sock_upair_create(&fresh, nullptr);
  sock_upair_close(&r->pair);
  if (ret != 0) ret = sock_upair_create(&fresh, nullptr);  // the old descriptors may have been the last
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    return -1;
  }
  widen_rcvbuf(fresh.rfd);
  r->pair = fresh;
  TPLOG(LOGLEV_DEBUG, "name:%s, fd:%d, create new upair: rfd=%d, wfd=%d", nm(h), -1, fresh.rfd, fresh.wfd);
  int w = tpconn_info_start_ioevent(h, fresh.rfd, on_pipe_event);
  if (w != 0) {
    TPLOG(LOGLEV_WARN, "start ioevent:%s failed, ret=%d", nm(h), w);
    return w;
  }
  return 0;
}

int renew(tphnd_t *h, pipe_rec *r) {
  std::vector<datagram> kept;
  int ret;
  {
    std::lock_guard<std::mutex> g(r->mu);
    ret = renew_locked(h, r, kept);
  }
  deliver(h, kept);
  return ret;
}

void on_pipe_event(et_t *, int fd, void *user_data, uint32_t events) {
  auto *h = static_cast<tphnd_t *>(user_data);
  pipe_rec *r = rec_of(h);
  if (!r) return;
  if (events & ET_READ) {
    datagram d{};
    ipaddr_t from{};
    int err = 0;
    if (sock_recvfrom2(r->pair.rfd, d.data, TP_PIPE_MSG_MAX, &from, &d.len, &err) == 0) {
      TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, sock_recvfrom2 succ, buf[%d]", nm(h), fd, d.len);
      if (sock_ipv4addr_comp(&from, &r->pair.waddr) != 0) {
        TPLOG(LOGLEV_WARN, "name:%s, fd:%d, recvfrom2 addr is unknown", nm(h), fd);
        return;
      }
      {
        std::lock_guard<std::mutex> g(r->mu);
        count_read(r);
      }
      if (!h->recv_cb) return;
      // Guarded: calls the callback makes on the handle after destroying it
      // must find it invalid, not freed.
      tpconn_guard_enter(h);
      h->recv_cb(h, d.data, d.len, h->user_data);
      tpconn_guard_leave(h);
      return;
    }
    // A readiness that finds nothing (another reader was first, or a signal)
    // is no fault of the pair.
    if (would_block(err)) {
      TPLOG(LOGLEV_TRACE, "name:%s, fd:%d, nothing to read, syserr=%d", nm(h), fd, err);
      return;
    }
    char eb[SOCK_STRERR_LEN];
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, sock_recvfrom2 failed, syserr=%s", nm(h), fd, sock_strerr(err, eb));
    renew(h, r);
  } else if (events & ET_ERROR) {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, error, fd maybe recycled", nm(h), fd);
    renew(h, r);
  } else {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, event:%d unknown", nm(h), fd, (int)events);
  }
}

}  // namespace

extern "C" int tp_pipe_create(tp_pipe_params_t *params) {
  if (!params) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  params->hnd = nullptr;
  if (!params->recv_msg_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->recv_msg_cb is null");
    return TP_ERR_PARAM;
  }
  auto *r = new (std::nothrow) pipe_rec;
  if (!r) {
    TPLOG(LOGLEV_DEBUG, "Error:prmt is nil");
    return TP_ERR_NOMEM;
  }
  r->owner = pthread_self();
  tphnd_t *h = tpconn_info_new(params->name, TPCONN_TYPE_PIPE, nullptr, 0, nullptr, 0, -1,
                               params->recv_msg_cb, nullptr, params->user_data, r);
  if (!h) {
    TPLOG(LOGLEV_ERROR, "Error:pinfo is nil");
    delete r;
    return TP_ERR_NOMEM;
  }
  int ret = sock_upair_create(&r->pair, nullptr);
  if (ret != 0) {
    TPLOG(LOGLEV_DEBUG, "Error: ret = %d", ret);
    ret = -1;
  } else {
    widen_rcvbuf(r->pair.rfd);
    ret = tpconn_info_start_ioevent(h, r->pair.rfd, on_pipe_event);
    if (ret != 0) TPLOG(LOGLEV_WARN, "start ioevent:%s failed, ret=%d", nm(h), ret);
  }
  if (ret != 0) {
    tpconn_fd_store(h, -1);  // the pair's close below is the only one
    sock_upair_close(&r->pair);
    tpconn_info_delete(h);
    delete r;
    return ret;
  }
  params->hnd = h;
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, create succ, r=%d %u:%u, w=%d %u:%u", nm(h), h->fd, r->pair.rfd,
        (unsigned)ntohl(r->pair.raddr.address.ipv4), (unsigned)sock_addr_get_port(&r->pair.raddr), r->pair.wfd,
        (unsigned)ntohl(r->pair.waddr.address.ipv4), (unsigned)sock_addr_get_port(&r->pair.waddr));
  return 0;
}

extern "C" int tp_pipe_notify(tphnd_t *h, const void *data, int len) {
  pipe_rec *r = rec_of(h);
  if (!r) return -1;
  std::unique_lock<std::mutex> lk(r->mu);
  bool on_worker = pthread_equal(r->owner, pthread_self()) != 0;
  if (!on_worker) r->room.wait(lk, [r] { return r->closed || r->unread < TP_PIPE_INFLIGHT_MAX; });
  if (r->closed || r->pair.wfd < 0 || r->unread >= TP_PIPE_INFLIGHT_MAX) {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, send msg failed, rfd=%d, wfd=%d, ret=%d", nm(h), tpconn_fd_load(h),
          r->pair.rfd, r->pair.wfd, -1);
    return -1;
  }
  int ret = sock_upair_send(r->pair.wfd, data, len, &r->pair.raddr);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, send msg failed, rfd=%d, wfd=%d, ret=%d", nm(h), tpconn_fd_load(h),
          r->pair.rfd, r->pair.wfd, ret);
    return -1;
  }
  ++r->unread;
  return len;
}

extern "C" int tp_pipe_renew(tphnd_t *h) {
  pipe_rec *r = rec_of(h);
  if (!r) return TP_ERR_PARAM;
  return renew(h, r);
}

extern "C" int tp_pipe_close(tphnd_t *h) {
  pipe_rec *r = rec_of(h);
  if (!r) return TP_ERR_PARAM;
  std::lock_guard<std::mutex> g(r->mu);
  r->closed = true;
  r->room.notify_all();
  return 0;
}

extern "C" int tp_pipe_drain(tphnd_t *h) {
  pipe_rec *r = rec_of(h);
  if (!r) return TP_ERR_PARAM;
  std::vector<datagram> kept;
  {
    std::lock_guard<std::mutex> g(r->mu);
    drain_locked(h, r, kept);
  }
  deliver(h, kept);
  return 0;
}

extern "C" int tp_pipe_destroy(tphnd_t *h) {
  pipe_rec *r = rec_of(h);
  if (!r) return TP_ERR_PARAM;
  {
    std::lock_guard<std::mutex> g(r->mu);
    r->closed = true;
    r->room.notify_all();
    tpconn_info_stop_ioevent(h);
    tpconn_fd_store(h, -1);  // rfd is the pair's: closed once, here
    sock_upair_close(&r->pair);
  }
  tpconn_info_delete(h);
  delete r;
  return 0;
}
