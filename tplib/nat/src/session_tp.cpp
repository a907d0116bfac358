// "conn.tp.tcp.module": TCP through a runtime transport handle (buffered,
// resolved by the runtime), used by the NAT port probe connections.
#include <string.h>

#include <vector>

#include "nat_session.h"
#include "tp_errors.h"
#include "tp_log.h"
#include "tp_tcp.h"
#include "tphnd.h"

namespace {

// Runs a session on a transport handle kept in s->module_data. tp_connect creates the handle,
// on_conn turns its events into session callbacks, and on_recv moves buffered bytes into session
// messages. forget is the one place that gives the handle up, and it runs before a disconnect is
// reported, so the handler finds a session without a handle and can connect again.
constexpr uint32_t k_idle_ms = 300000;

tphnd_t *hnd_of(session_t *s) { return static_cast<tphnd_t *>(s->module_data); }

void forget(session_t *s) {
  if (!s->module_data) return;
  tphnd_t *h = hnd_of(s);
  // The pointer is cleared before the destroy, so a nested forget during it finds nothing and
  // cannot destroy the handle twice.
  s->module_data = nullptr;
  s->fd = -1;
  tphnd_destroy(h);
}

void on_conn(tphnd_t *h, int event, int state, void *ud) {
  auto *s = static_cast<session_t *>(ud);
  // The name is used only ahead of forget(s), which destroys the handle it was read from.
  const char *name = tphnd_get_name(h);
  // This event carries the outcome in state: CONNECTED is success, INIT a disconnect and FAILED a
  // failed attempt. Other states are passed over.
  if (event == TPHND_EVT_CONNECTED) {
    TPLOG(LOGLEV_DEBUG, "session:%s connect state = %d", name, state);
    if (state == TPHND_STATE_CONNECTED) {
      TPLOG(LOGLEV_INFO, "session:%s connected success", name);
      // A copy for the session's use; the handle keeps ownership, which is why forget resets it
      // without closing.
      s->fd = h->fd;
      session_callback_connected(s);
    } else if (state == TPHND_STATE_INIT) {
      TPLOG(LOGLEV_INFO, "session:%s disconnected", name);
      forget(s);
      session_callback_disconnected(s, SESSION_REASON_DISCONNECT);
    } else if (state == TPHND_STATE_FAILED) {
      TPLOG(LOGLEV_INFO, "session:%s connected failed", name);
      forget(s);
      session_callback_disconnected(s, SESSION_REASON_SOCKET);
    }
  } else if (event == TPHND_EVT_TIMEOUT) {
    TPLOG(LOGLEV_INFO, "session:%s connect timeout", name);
    forget(s);
    session_callback_disconnected(s, SESSION_REASON_TIMEOUT);
  } else if (event == TPHND_EVT_ERROR) {
    // The runtime's TCP handle reports a failed connect as an error in state
    // FAILED and a closed or broken connection as an error in state
    // CONNECTED.
    uint32_t reason = SESSION_REASON_ERROR;
    if (state == TPHND_STATE_FAILED) {
      TPLOG(LOGLEV_INFO, "session:%s connected failed", name);
      reason = SESSION_REASON_SOCKET;
    } else if (state == TPHND_STATE_CONNECTED) {
      TPLOG(LOGLEV_INFO, "session:%s disconnected", name);
      reason = SESSION_REASON_DISCONNECT;
    } else {
      TPLOG(LOGLEV_INFO, "session:%s connect error", name);
    }
    forget(s);
    session_callback_disconnected(s, reason);
  }
}

void on_recv(tphnd_t *h, const void *, int, void *ud) {
  auto *s = static_cast<session_t *>(ud);
  uint8_t *p = nullptr;
  int32_t len = 0;
  // The data arguments of the callback are ignored and the buffer is read instead. Peeking removes
  // nothing, hence the separate drop below.
  int ret = tphnd_buff_peek_length(h, &p, &len);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "tphnd_buff_peek_length failure, ret = %d", ret);
    return;
  }
  TPLOG(LOGLEV_DEBUG, "received size(%d) from %s:%u", (int)len, h->remote_host ? h->remote_host : "",
        (unsigned)h->remote_port);
  // The block is taken out of the buffer before the handler runs: the
  // handler may stop or free the session, which destroys the handle.
  std::vector<uint8_t> block(p, p + len);
  ret = tphnd_buff_drop_length(h, len);
  if (ret != 0) TPLOG(LOGLEV_WARN, "tphnd_buff_drop_length failure, ret = %d", ret);
  session_callback_message(s, block.data(), (int)block.size());
}

int tp_connect(session_t *s) {
  auto *local = static_cast<session_addr_t *>(list_front(s->local_addrs));
  auto *remote = static_cast<session_addr_t *>(list_front(s->remote_addrs));
  if (!remote) {
    TPLOG(LOGLEV_WARN, "tphnd_create failure, ret = %d", TP_ERR_PARAM);
    return TP_ERR_PARAM;
  }
  // Destroys the handle of an earlier attempt, so a reconnect never leaves two handles with
  // callbacks into the same session. It also leaves module_data null if the creation below fails.
  forget(s);
  tp_tcp_params_t p{};
  p.name = s->remote_name;
  p.remote_host = remote->address;
  p.remote_port = remote->port;
  // An empty local address is passed as null, while its port is still handed on.
  p.bind_host = local && local->address[0] ? local->address : nullptr;
  p.bind_port = local ? local->port : 0;
  p.timeout_ms = k_idle_ms;
  p.conn_cb = on_conn;
  p.recv_cb = on_recv;
  p.user_data = s;
  int ret = tp_tcp_create(&p);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "tphnd_create failure, ret = %d", ret);
    return ret;
  }
  s->module_data = p.hnd;
  return 0;
}

int tp_close(session_t *s) {
  forget(s);
  return 0;
}

int tp_send(session_t *s, const void *data, int len) {
  tphnd_t *h = hnd_of(s);
  int ret = h ? tphnd_send_msg(h, data, len) : -TP_ERR_NOTREADY;
  // Success is 0 here, not the byte count that tcp_send in session_tcp.cpp returns. Without a
  // handle the result is -TP_ERR_NOTREADY.
  if (ret > 0) return 0;
  TPLOG(LOGLEV_WARN, "failed to send(%d) to %s, ret = %d", len, h ? tphnd_get_name(h) : "", ret);
  return ret;
}

int tp_nothing(session_t *) { return 0; }
int tp_new(session_t *, const session_params_t *) { return 0; }

}  // namespace

// The receive entries are null because incoming data is pushed through session_callback_message
// and there is nothing to pull.
const session_module_t session_tp_module = {
    "conn.tp.tcp.module", tp_new, tp_nothing, tp_connect, tp_close, tp_send, nullptr, nullptr, nullptr, nullptr,
};
