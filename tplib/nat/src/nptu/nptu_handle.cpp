// The NPTU handle: the UDP agent on the worker loop, its two socket watches,
// its timer, and the NPTU row of the operation table.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "ct_clock.h"
#include "nat_internal.h"
#include "nptu_agent.h"
#include "tp_log.h"
#include "tp_nptu.h"
#include "tp_settings.h"
#include "tpconn.h"

namespace {

// Puts one UDP agent behind a tphnd_t so that generic handle operations can drive it.
// tp_nptu_create builds handle, agent, socket watches and timer; on_crond and on_conn_event then
// feed time and datagrams into the agent, whose callbacks update the handle state and notify the
// owner. The parts share this struct through h->priv, which tp_nptu_destroy clears, so a null priv
// marks a destroyed handle. Agent calls that can end in the owner's code run between
// tpconn_guard_enter and tpconn_guard_leave, and a false leave means h must not be touched again.
struct nptu_priv {
  nptu_agent_t *agent = nullptr;
  et_t *et4 = nullptr;
  et_t *et6 = nullptr;
  int sock4 = -1;
  int sock6 = -1;
  int last_fd = -1;  // the socket that signalled last
  tp_nptu_gather_cb gather_cb = nullptr;
};

uint64_t now_ms() { return g_cur_rel_time_ms; }

nptu_priv *priv_of(tphnd_t *h) { return static_cast<nptu_priv *>(h->priv); }

// The priv test matters after a callback: a handle destroyed inside it has a null priv and counts
// as gone even though its kind still matches.
bool is_nptu(const tphnd_t *h) { return h && h->kind == TPCONN_TYPE_NPTU && h->priv; }

// Success and failure both reach the owner as TPHND_EVT_CONNECTED and differ only in the state
// argument; other agent states change h->state without an event.
void on_state_changed(nptu_agent_t *, int state, void *user) {
  auto *h = static_cast<tphnd_t *>(user);
  if (state == NPTU_STATE_CONNECTED) {
    h->state = TPHND_STATE_CONNECTED;
    // Read and write interest of the generic operations act on the socket
    // of the selected pair.
    nptu_priv *p = priv_of(h);
    // The agent is still null if this runs inside nptu_create before on_gathering_done has stored
    // it; the choice then falls to the IPv4 watch.
    nptu_agent_t *a = p->agent;
    et_t *et = a && a->selected_entry && a->selected_entry->addr.family == 10 ? p->et6 : p->et4;
    // A watch that on_conn_event has dropped is null here, and the handle then keeps what it has.
    // Watch and fd change together so that they name the same socket.
    if (et && et != h->p_ioet) {
      h->p_ioet = et;
      h->fd = et == p->et6 ? p->sock6 : p->sock4;
    }
    TPLOG(LOGLEV_INFO, "name=%s, connected", h->name);
  } else if (state == NPTU_STATE_FAILED) {
    h->state = TPHND_STATE_FAILED;
    TPLOG(LOGLEV_WARN, "name=%s, connect failed", h->name);
  } else {
    if (h->state != TPHND_STATE_CONNECTING) h->state = TPHND_STATE_CONNECTING;
    return;
  }
  tpconn_notify_conn(h, TPHND_EVT_CONNECTED, (int)h->state);
}

void on_gathering_done(nptu_agent_t *agent, void *user) {
  auto *h = static_cast<tphnd_t *>(user);
  nptu_priv *p = priv_of(h);
  p->agent = agent;  // gathering may end inside the agent's creation
  char text[ICE_SDP_BUF_SIZE];
  const char *out = text;
  if (nptu_get_local_sdp(agent, text, sizeof(text)) != 0) {
    TPLOG(LOGLEV_ERROR, "name:%s, fd:%d, gather sdp failed", h->name, h->fd);
    // The owner is told of a failed gathering by a null description, not by a missing callback.
    out = nullptr;
  }
  // The callback may destroy the handle and p with it, so afterwards only the local buffer and the
  // guard are used. The text lives in this stack frame and is wiped after the call; an owner that
  // needs it later must copy it.
  tp_nptu_gather_cb cb = p->gather_cb;
  tpconn_guard_enter(h);
  cb(h, out, h->user_data);
  memset(text, 0, sizeof(text));
  tpconn_guard_leave(h);
}

void on_crond(et_t *, int, void *user, uint32_t) {
  auto *h = static_cast<tphnd_t *>(user);
  if (!is_nptu(h) || !priv_of(h)->agent) return;
  int interval = NPTU_INTERVAL_MS;
  tpconn_guard_enter(h);
  nptu_agent_dispatch(priv_of(h)->agent, now_ms(), &interval);
  // Rearming comes only after the liveness check, since a dispatch can run state callbacks in
  // which the owner destroys the handle.
  if (!tpconn_guard_leave(h) || !is_nptu(h)) return;
  // The agent chooses the next delay, but not below 50 ms: a wish for 10 becomes 50, while 200
  // stays 200.
  tpconn_info_start_crond_timer(h, on_crond, interval < 50 ? 50 : interval);
}

void on_conn_event(et_t *et, int fd, void *user, uint32_t events) {
  auto *h = static_cast<tphnd_t *>(user);
  if (!is_nptu(h)) return;
  nptu_priv *p = priv_of(h);
  h->fd = fd;
  // recv_one reads from this socket, so the owner's receive call gets the datagram that caused the
  // event.
  p->last_fd = fd;
  if (events & ET_READ) {
    // Once connected, nothing is read here: the owner is told and pulls the data with
    // tp_nptu_recv_msg. Before that, this handler must read the socket itself to feed the agent's
    // checks.
    if (h->state == TPHND_STATE_CONNECTED) {
      tpconn_notify_conn(h, TPHND_EVT_READABLE, (int)h->state);
      return;
    }
    if (!p->agent) return;
    char buf[NPTU_RECV_BUF_SIZE];
    int len = 0;
    tpconn_guard_enter(h);
    nptu_agent_input(p->agent, buf, sizeof(buf), &len, now_ms(), fd);  // user datagrams are dropped here
    tpconn_guard_leave(h);
    return;
  }
  if (events & ET_WRITE) {
    // A UDP socket is writable nearly all the time, so write interest is given up until the
    // connection stands; otherwise the loop would keep waking for nothing.
    if (h->state == TPHND_STATE_CONNECTED) tpconn_notify_conn(h, TPHND_EVT_WRITABLE, (int)h->state);
    else if (et == h->p_ioet) tpconn_writevt_unfollow(h, 0);
    else et_mod(et, ~(uint32_t)ET_WRITE);
    return;
  }
  if (events & (ET_TIMEOUT | ET_ERROR)) {
    const bool is4 = et == p->et4;
    const bool timeout = (events & ET_TIMEOUT) != 0;
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, state=%d %s", h->name, fd, (int)h->state,
          is4 ? (timeout ? "et4.timeout" : "et4.error") : (timeout ? "et6.timeout" : "et6.error"));
    // The handle must not keep a pointer to a watch about to be deleted. p_ioet stays null even if
    // the other family's watch lives on, until on_state_changed picks one.
    if (h->p_ioet == et) {
      h->p_ioet = nullptr;
      h->evtype = 0;
    }
    et_del(et);
    if (is4) p->et4 = nullptr;
    else p->et6 = nullptr;
    // Losing one of two families is not reported. If et4 times out while et6 lives, the owner
    // hears nothing; if et6 then fails, it gets TPHND_EVT_ERROR. With a single socket the first
    // loss is reported at once.
    if (!p->et4 && !p->et6) tpconn_notify_conn(h, timeout ? TPHND_EVT_TIMEOUT : TPHND_EVT_ERROR, (int)h->state);
  }
}

// One user datagram into buf: its length; -1 none; -2 the handle went away.
int recv_one(tphnd_t *h, void *buf, int size) {
  nptu_priv *p = priv_of(h);
  if (!p->agent) return -1;
  // The socket that signalled last comes first, then IPv4, then IPv6: with last_fd -1, sock4 -1
  // and sock6 9, the read uses 9.
  int fd = p->last_fd >= 0 ? p->last_fd : (p->sock4 >= 0 ? p->sock4 : p->sock6);
  int len = 0;
  tpconn_guard_enter(h);
  int r = nptu_agent_input(p->agent, buf, size, &len, now_ms(), fd);
  if (!tpconn_guard_leave(h) || !is_nptu(h)) return -2;
  return r == 1 ? len : -1;
}

// 0 for an NPTU handle; TP_ERR_PARAM (logged) for null or another kind.
int check_session(const tphnd_t *h) {
  if (!h) {
    TPLOG(LOGLEV_WARN, "phnd:%p, invalid session", (const void *)h);
    return TP_ERR_PARAM;
  }
  if (h->kind != TPCONN_TYPE_NPTU || !h->priv) {
    TPLOG(LOGLEV_WARN, "phnd:%p, invalid session type:%d", (const void *)h, (int)h->kind);
    return TP_ERR_PARAM;
  }
  return 0;
}

bool connected(const tphnd_t *h) { return is_nptu(h) && h->state == TPHND_STATE_CONNECTED; }

}  // namespace

extern "C" {

int tp_nptu_create(tp_nptu_params_t *params) {
  if (!params) {
    TPLOG(LOGLEV_WARN, "Warn:params is null");
    return TP_ERR_PARAM;
  }
  // Cleared before any check, so each early return leaves hnd null, including the return of 0
  // after gather_cb destroyed the handle. Callers must test hnd as well as the result.
  params->hnd = nullptr;
  if (!params->gather_cb) {
    TPLOG(LOGLEV_WARN, "Warn:params->gather_cb is null");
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
  tp_nat_ops_register();
  auto *p = new (std::nothrow) nptu_priv();
  if (!p) {
    TPLOG(LOGLEV_ERROR, "Error:prmt is nil");
    return TP_ERR_NOMEM;
  }
  p->gather_cb = params->gather_cb;
  tphnd_t *h = tpconn_info_new(params->name, TPCONN_TYPE_NPTU, nullptr, 0, params->local_ip, params->local_port,
                               params->timeout_ms, params->recv_cb, params->conn_cb, params->user_data, p);
  if (!h) {
    TPLOG(LOGLEV_ERROR, "Error:pinfo is nil");
    // Until tpconn_info_new succeeds p belongs to this function; afterwards tp_nptu_destroy frees
    // it through h->priv.
    delete p;
    return TP_ERR_NOMEM;
  }
  h->state = TPHND_STATE_CONNECTING;
  nptu_config_t c{};
  c.remote_agent_name = h->name;
  c.stun_server_host = tp_settings_get("__stun_srv_ip__", nullptr);
  if (!c.stun_server_host) c.stun_server_host = tp_settings_get("__stun_srv_host__", nullptr);
  c.stun_server_port = (uint16_t)tp_settings_get_int32("__stun_srv_port__", 3478);
  c.local_ip = params->local_ip;
  // Only the agent gets the substitute port; the handle was created with the caller's value, even
  // when that is 0.
  c.local_port = params->local_port ? params->local_port : 31470;
  c.state_cb = on_state_changed;
  c.gather_done_cb = on_gathering_done;
  c.user_data = h;
  // Gathering may finish inside nptu_create and run gather_cb, so the handle can be gone when the
  // call returns.
  tpconn_guard_enter(h);
  nptu_agent_t *agent = nptu_create(&c, params->controlling & 1, now_ms());
  if (!tpconn_guard_leave(h) || !is_nptu(h)) return 0;  // gather_cb destroyed the handle
  p->agent = agent;
  int ret = TP_ERR_NOMEM;
  if (!agent) {
    TPLOG(LOGLEV_ERROR, "Error:prmt->agent is nil");
  } else {
    p->sock4 = nptu_agent_get_sock4(agent);
    p->sock6 = nptu_agent_get_sock6(agent);
    // Without a positive timeout the watches never report ET_TIMEOUT, and silence alone does not
    // end them.
    const uint32_t flags = ET_READ | (params->timeout_ms > 0 ? ET_TIMEOUT : 0u);
    if (p->sock4 >= 0) p->et4 = et_new(g_ctx.ev, p->sock4, flags, params->timeout_ms, on_conn_event, h);
    if (p->sock6 >= 0) p->et6 = et_new(g_ctx.ev, p->sock6, flags, params->timeout_ms, on_conn_event, h);
    // One working family is enough. With both, the handle starts on IPv4 until a selected pair
    // decides.
    if (p->et4 || p->et6) {
      h->fd = p->et4 ? p->sock4 : p->sock6;
      h->p_ioet = p->et4 ? p->et4 : p->et6;
      h->evtype = (int32_t)flags;
      ret = tpconn_info_start_crond_timer(h, on_crond, 0);
    }
  }
  if (ret != 0) {
    // Undoes whatever was built so far, as the destroy function accepts a missing agent and
    // missing watches.
    tp_nptu_destroy(h);
    return ret;
  }
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, create succ", h->name, h->fd);
  params->hnd = h;
  return 0;
}

int tp_nptu_add_remote_sdp(tphnd_t *h, const char *remote_sdp) {
  if (!remote_sdp) {
    TPLOG(LOGLEV_WARN, "Warn:remote_sdp is null");
    return TP_ERR_PARAM;
  }
  if (int bad = check_session(h)) return bad;
  nptu_priv *p = priv_of(h);
  if (!p->agent) return TP_ERR_PARAM;
  // nptu_set_remote_sdp takes no time argument, unlike the dispatch and input calls, so the
  // agent's clock is set by hand first.
  p->agent->now = now_ms();
  tpconn_guard_enter(h);
  int r = nptu_set_remote_sdp(p->agent, remote_sdp);
  if (!tpconn_guard_leave(h)) return 0;
  if (r != 0) {
    TPLOG(LOGLEV_WARN, "name:%s, fd:%d, add sdp fail, ret=%d", h->name, h->fd, r);
    return TP_ERR_SDP;
  }
  return 0;
}

int tp_nptu_punch_check_byipv6(tphnd_t *h) {
  if (int bad = check_session(h)) return bad;
  nptu_agent_t *a = priv_of(h)->agent;
  // Zero means the selected pair is IPv6; an IPv4 pair, no pair yet and no agent all give
  // TP_ERR_NOMEM.
  return a && a->selected_entry && a->selected_entry->addr.family == 10 ? 0 : TP_ERR_NOMEM;
}

int tp_nptu_send_msg(tphnd_t *h, const void *data, int len) {
  if (!connected(h)) return -TP_ERR_SEND;
  nptu_priv *p = priv_of(h);
  if (!p->agent) return 0;
  int r = nptu_agent_send_user_msg(p->agent, data, len);
  if (r == 0) return len;
  // These two results become 0, nothing sent but the session still usable, as opposed to the
  // negative value for a real failure.
  if (r == -2 || r == -3) return 0;
  return -TP_ERR_SEND;
}

int tp_nptu_recv_msg(tphnd_t *h, void *buf, int size) {
  if (!connected(h)) return -TP_ERR_SEND;
  int r = recv_one(h, buf, size);
  return r >= 0 ? r : -TP_ERR_SEND;
}

int tp_nptu_send_msgv(tphnd_t *h, const struct iovec *iov, int count) {
  if (!connected(h)) {
    if (h) TPLOG(LOGLEV_WARN, "name:%s, fd:%d, conn not ready", h->name, h->fd);
    return -TP_ERR_SEND;
  }
  int sum = 0;
  // Each entry goes out as its own datagram, and the first that is not taken ends the loop. With
  // three entries of 100 bytes and the second refused, the result is 100; if the first is refused
  // it is -1.
  for (int i = 0; iov && i < count; ++i) {
    int r = tp_nptu_send_msg(h, iov[i].iov_base, (int)iov[i].iov_len);
    if (r <= 0) break;
    sum += r;
  }
  return sum > 0 ? sum : -1;
}

int tp_nptu_recv_msgv(tphnd_t *h, struct iovec *iov, int count) {
  if (!connected(h)) return -TP_ERR_SEND;
  int sum = 0;
  for (int i = 0; iov && i < count; ++i) {
    int r = recv_one(h, iov[i].iov_base, (int)iov[i].iov_len);
    // Also stops on -2, where the handle is gone and another recv_one would touch freed memory.
    if (r <= 0) break;
    sum += r;
  }
  return sum > 0 ? sum : -1;
}

int tp_nptu_destroy(tphnd_t *h) {
  if (!h) return 0;
  auto *p = static_cast<nptu_priv *>(h->priv);
  if (p) {
    if (p->agent) nptu_destroy(p->agent);  // closes both sockets
    p->agent = nullptr;
    if (p->et4) et_del(p->et4);
    if (p->et6) et_del(p->et6);
    delete p;
  }
  // Cleared ahead of tpconn_info_delete so that code further up the stack, still inside a guard,
  // sees through is_nptu that the handle is finished.
  h->priv = nullptr;
  h->fd = -1;
  h->p_ioet = nullptr;  // both watches were deleted above
  h->evtype = 0;
  tpconn_info_delete(h);
  return 0;
}

}  // extern "C"

extern "C" struct nptu_agent_s *tp_nptu_agent_of(tphnd_t *h) { return is_nptu(h) ? priv_of(h)->agent : nullptr; }
