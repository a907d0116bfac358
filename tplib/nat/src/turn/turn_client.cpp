// TURN handle: one relay connection bound by a ConnectionBind request, then
// the peer's stream through the generic operations. Worker thread only.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "nat_internal.h"
#include "stun_codec.h"
#include "tp_log.h"
#include "tp_nat_ops.h"
#include "tp_nptu.h"
#include "tp_settings.h"
#include "tp_tcp.h"
#include "tp_turn.h"
#include "tpconn.h"

namespace {

// Runs a relay connection as a handle layered over a second, TCP or TLS handle. tp_turn_create
// opens that data handle, and data_conn_cb then drives the rest: on connect it sends the bind
// request, and readable events feed read_answer until the relay accepts or refuses. From then on
// the send and receive functions pass through to the data handle, after any bytes that arrived
// right behind the answer. Failures reach the user through conn_cb, and the user must call
// tp_turn_destroy, which releases both handles.
constexpr int k_answer_max = TURN_ANSWER_MAX;
constexpr uint16_t k_mode_caller = 160;
constexpr uint16_t k_mode_callee = 161;
constexpr uint16_t k_product_id = 8888;

// Owned by the handle's priv pointer and created zeroed. It owns the two text copies, the data
// handle and the timer; free_channel releases the texts and the struct itself, so the other two
// must be gone before it runs.
struct turn_channel_t {
  uint8_t caller;
  uint8_t tls;
  char *turn_username;  // never null; "" when none
  char *turn_password;
  uint64_t sessionid;
  turn_answer_t ans;
  tphnd_t *p_data_channel_info;
  // Once bound, buf[pos, fill) holds the peer's first bytes, read with the
  // answer (under TLS they may sit in the answer's record, where no socket
  // event would announce them); `held` reports them to the user.
  uint8_t buf[k_answer_max];
  uint32_t fill;
  uint32_t pos;
  et_t *held;
};

// Shared by the handles of the process, so the cleartext warning is logged once and not for each
// connection.
std::atomic<bool> g_cleartext_warned{false};

const char *nm(tphnd_t *h) { return h && h->name ? h->name : "."; }

turn_channel_t *chan_of(tphnd_t *h) { return static_cast<turn_channel_t *>(h->priv); }

// Null input becomes an empty string, so a null result can mean just one thing: no memory.
char *copy_text(const char *s) {
  if (!s) s = "";
  size_t n = strlen(s);
  char *p = static_cast<char *>(malloc(n + 1));
  if (p) memcpy(p, s, n + 1);
  return p;
}

void free_secret(char *s) {
  if (!s) return;
  // Writing through a volatile pointer keeps the compiler from dropping the clearing as dead
  // stores before free.
  volatile char *v = s;
  for (size_t i = 0; s[i]; ++i) v[i] = 0;
  free(s);
}

// Reports the failure; the user destroys the handle. Last action of a handler.
void fail(tphnd_t *h) {
  // The state is set before the callback so that the user sees the handle as failed. The callback
  // may destroy h, so nothing may touch it afterwards.
  h->state = TPHND_STATE_FAILED;
  h->conn_cb(h, TPHND_EVT_ERROR, TPHND_STATE_FAILED, h->user_data);
}

// Builds and sends the bind request once the data handle is connected. With a null key there is no
// MESSAGE-INTEGRITY; the user name and password go as attributes of their own.
void send_bind(tphnd_t *h, turn_channel_t *c) {
  st_msg_t m;
  memset(&m, 0, sizeof m);
  m.msg_class = STUN_CLASS_REQUEST;
  m.msg_method = STUN_METHOD_CONNECTION_BIND;
  st_generate_transcation(m.tid);
  // turn_answer_step compares this id with the one in the answer, so it must be stored before the
  // answer can arrive.
  memcpy(c->ans.tid, m.tid, STUN_TID_LEN);
  c->ans.fill = 0;
  snprintf(m.username, sizeof m.username, "%s", c->turn_username);
  snprintf(m.password, sizeof m.password, "%s", c->turn_password);
  m.sessionid = c->sessionid;
  m.passive_mode = (c->caller & 1) ? k_mode_caller : k_mode_callee;
  // Gives the text 8769, four characters, which fit the 8-byte field with their terminator.
  snprintf(reinterpret_cast<char *>(m.partnerid), sizeof m.partnerid, "%02X%02X", 0x87, 0x69);
  m.partnerid_len = 4;
  m.productid = k_product_id;
  uint8_t out[2048];
  int left = st_write_msg(out, sizeof out, &m, nullptr);
  memset(m.password, 0, sizeof m.password);
  if (left <= 0) {
    TPLOG(LOGLEV_ERROR, "STUN message write failed");
    TPLOG(LOGLEV_ERROR, "TURN name: %s tchan send connection_bind fialed, ret=%d", nm(h), left);
    memset(out, 0, sizeof out);
    fail(h);
    return;
  }
  // st_write_msg returns the space left, not the size: 1900 left of 2048 means 148 bytes to send.
  int len = static_cast<int>(sizeof out) - left;
  int ret = tphnd_send_msg(c->p_data_channel_info, out, len);
  memset(out, 0, sizeof out);
  // The request has to go out in one call; a partial send is treated as a failure and is not
  // continued later.
  if (ret != len) {
    TPLOG(LOGLEV_ERROR, "TURN name: %s tchan send connection_bind fialed, ret=%d", nm(h), ret);
    fail(h);
    return;
  }
  TPLOG(LOGLEV_INFO, "TURN name: %s tchan send connection_bind succ", nm(h));
}

// Reads up to want bytes in total into the answer's buffer. 1 when they are
// there, 0 to wait for the next event, -1 when the connection closed.
int fill_to(turn_channel_t *c, uint32_t want) {
  turn_answer_t *a = &c->ans;
  // Asking for no more than the missing bytes leaves whatever follows the answer in the stream.
  // Bytes already read stay in the buffer, so the next event carries on from fill.
  while (a->fill < want) {
    int n = tphnd_recv_msg(c->p_data_channel_info, a->buf + a->fill, static_cast<int>(want - a->fill));
    if (n == 0) return -1;
    if (n < 0) return 0;
    a->fill += static_cast<uint32_t>(n);
  }
  return 1;
}

void on_held(et_t *, int, void *user, uint32_t) {
  tphnd_t *h = static_cast<tphnd_t *>(user);
  turn_channel_t *c = chan_of(h);
  et_del(c->held);
  // Cleared before the callback, because the user may destroy the handle there and tp_turn_destroy
  // deletes a timer that is still set.
  c->held = nullptr;
  // The user may have read the bytes during the CONNECTED event already, and then there is nothing
  // to announce.
  if (c->pos < c->fill) h->conn_cb(h, TPHND_EVT_READABLE, static_cast<int>(h->state), h->user_data);
}

void on_bound(tphnd_t *h, turn_channel_t *c) {
  TPLOG(LOGLEV_INFO, "TURN name: %s recv connection_bind succ", nm(h));
  tphnd_t *d = c->p_data_channel_info;
  // What followed the answer: kept for the user, announced once the
  // CONNECTED event is over.
  c->fill = c->pos = 0;
  // A single read of at most k_answer_max bytes; a result of 0 or less leaves nothing held and
  // starts no timer.
  int n = tphnd_recv_msg(d, c->buf, k_answer_max);
  if (n > 0) {
    c->fill = static_cast<uint32_t>(n);
    // Set up before the CONNECTED callback, since h may be gone once that callback returns.
    c->held = etimer_create(g_ctx.ev, ET_ONESHOT, 1, on_held, h);
  }
  // These values are borrowed from the data handle, which keeps owning them; tp_turn_destroy
  // resets them before it destroys that handle.
  h->fd = d->fd;
  h->p_ioet = d->p_ioet;
  h->evtype = d->evtype;
  h->state = TPHND_STATE_CONNECTED;
  h->conn_cb(h, TPHND_EVT_CONNECTED, TPHND_STATE_CONNECTED, h->user_data);
}

// True when want bytes of the answer are held; otherwise the handle failed
// (closed) or waits for the next event.
bool held(tphnd_t *h, turn_channel_t *c, uint32_t want) {
  int r = fill_to(c, want);
  if (r < 0) {
    TPLOG(LOGLEV_ERROR, "name:%s relay closed before the bind answer", nm(h));
    fail(h);
  } else if (r == 0) {
    TPLOG(LOGLEV_DEBUG, "datachan.pkt recv not completed: %d", static_cast<int>(c->ans.fill));
  }
  return r > 0;
}

// One readable event before the bind: the answer off the stream, read no
// further than its end.
void read_answer(tphnd_t *h, turn_channel_t *c) {
  // Each round tries to take one message from the buffer and reads more when it is incomplete.
  // From an empty buffer, 20 bytes are read; if the header says length 44, the next 44 follow, and
  // the third step decodes all 64.
  for (;;) {
    uint32_t errcode = 0;
    uint16_t cls = 0;
    int r = turn_answer_step(&c->ans, &errcode, &cls);
    switch (r) {
      case TURN_ANS_MORE:
        // False can mean that fail has run and the user has destroyed h, so the return must not
        // touch it.
        if (!held(h, c, turn_answer_want(&c->ans))) return;
        continue;
      case TURN_ANS_DROPPED:
        // Messages that are not the awaited answer are already removed from the buffer, so the
        // loop goes on with the next one.
        continue;
      case TURN_ANS_UNEXPECTED:
        TPLOG(LOGLEV_WARN, "recv unexpected connection_bind, class=%04x", cls);
        continue;
      case TURN_ANS_BOUND:
        on_bound(h, c);
        return;
      case TURN_ANS_REFUSED:
        TPLOG(LOGLEV_ERROR, "TURN name:%s recv connection_bind fail, errcode=%u", nm(h), errcode);
        break;
      case TURN_ANS_TOO_LARGE:
        TPLOG(LOGLEV_ERROR, "name:%s bind answer too large", nm(h));
        break;
      default:
        TPLOG(LOGLEV_ERROR, "name:%s bind answer undecodable", nm(h));
        break;
    }
    fail(h);
    return;
  }
}

// Receives the data handle's events, with the relay handle as user data. Several branches end in a
// user callback that may destroy both handles, so each returns right after it.
void data_conn_cb(tphnd_t *d, int event, int state, void *user) {
  (void)d;
  tphnd_t *h = static_cast<tphnd_t *>(user);
  turn_channel_t *c = chan_of(h);
  switch (event) {
    case TPHND_EVT_CONNECTED:
      if (state == TPHND_STATE_CONNECTED) {
        TPLOG(LOGLEV_INFO, "name: %s data.chan connected", nm(h));
        send_bind(h, c);
      } else if (state == TPHND_STATE_FAILED) {
        TPLOG(LOGLEV_ERROR, "name: %s data.chan disconnect", nm(h));
        fail(h);
      }
      return;
    case TPHND_EVT_TIMEOUT:
    case TPHND_EVT_ERROR:
      TPLOG(LOGLEV_ERROR, "name:%s, fd:%d, type:%d timeout or error", nm(h),
            static_cast<int>(c->p_data_channel_info->fd), event);
      fail(h);
      return;
    case TPHND_EVT_READABLE:
      // Before the bind, readable bytes are the relay's answer and stay hidden from the user;
      // afterwards they are the peer's stream.
      if (h->state != TPHND_STATE_CONNECTED) {
        read_answer(h, c);
        return;
      }
      h->conn_cb(h, TPHND_EVT_READABLE, static_cast<int>(h->state), h->user_data);
      return;
    case TPHND_EVT_WRITABLE:
      h->conn_cb(h, TPHND_EVT_WRITABLE, static_cast<int>(h->state), h->user_data);
      return;
    default:
      return;
  }
}

// Does nothing, because received bytes are pulled with tphnd_recv_msg when a readable event comes.
void data_recv_cb(tphnd_t *, const void *, int, void *) {}

// Also takes a channel whose texts were not both allocated, as calloc left the missing ones null
// and free_secret skips them.
void free_channel(turn_channel_t *c) {
  if (!c) return;
  free_secret(c->turn_username);
  free_secret(c->turn_password);
  free(c);
}

// Gate for the send and receive functions: until the bind is accepted, user data would mix with
// the bind exchange.
bool bound(tphnd_t *h) {
  return h && h->priv && h->state == TPHND_STATE_CONNECTED && chan_of(h)->p_data_channel_info;
}

}  // namespace

// Gives the total size to collect, not the missing part: 20 until the header is there, then 20
// plus its length, so 64 for a length of 44. The cap keeps the result within TURN_ANSWER_MAX.
extern "C" uint32_t turn_answer_want(const turn_answer_t *a) {
  if (a->fill < STUN_HEADER_LEN) return STUN_HEADER_LEN;
  st_header_t hd;
  st_read_header(a->buf, static_cast<int>(a->fill), &hd);
  uint32_t size = STUN_HEADER_LEN + hd.length;
  return size > TURN_ANSWER_MAX ? TURN_ANSWER_MAX : size;
}

// Takes at most one message from the buffer and does no reading of its own, so the caller fills
// a->buf up to turn_answer_want and calls again. errcode is set for a refusal alone; msg_class is
// set once a message has been decoded.
extern "C" int turn_answer_step(turn_answer_t *a, uint32_t *errcode, uint16_t *msg_class) {
  if (a->fill < STUN_HEADER_LEN) return TURN_ANS_MORE;
  st_header_t hd;
  st_read_header(a->buf, static_cast<int>(a->fill), &hd);
  uint32_t size = STUN_HEADER_LEN + hd.length;
  // Tested before waiting for the body, so an oversized answer is refused from its header alone.
  if (size > TURN_ANSWER_MAX) return TURN_ANS_TOO_LARGE;
  if (a->fill < size) return TURN_ANS_MORE;
  st_msg_t m;
  memset(&m, 0, sizeof m);
  // Passing size and not fill keeps bytes of a following message out of the decoding.
  int left = st_read_msg(a->buf, static_cast<int>(size), &m);
  if (left < 0) return TURN_ANS_UNDECODABLE;
  TPLOG(LOGLEV_INFO, "recv msg.class=%04x, .method=%04x, .errcode=%u, left=%d/%d", m.msg_class, m.msg_method,
        m.errcode, left, static_cast<int>(size));
  // The message is used up; bytes past it stay for the next step.
  memmove(a->buf, a->buf + size, a->fill - size);
  a->fill -= size;
  if (msg_class) *msg_class = m.msg_class;
  if (m.msg_method != STUN_METHOD_CONNECTION_BIND) return TURN_ANS_DROPPED;
  bool response = m.msg_class == STUN_CLASS_SUCCESS || m.msg_class == STUN_CLASS_ERROR;
  // A request or indication, or an answer with another transaction id, does not belong to our bind
  // and must not decide it.
  if (!response || !st_compare_transcation(m.tid, a->tid)) return TURN_ANS_UNEXPECTED;
  if (m.errcode != 0) {
    if (errcode) *errcode = m.errcode;
    return TURN_ANS_REFUSED;
  }
  return TURN_ANS_BOUND;
}

// On success returns 0 with the handle in params->hnd, while the connection and the bind are still
// to be reported through conn_cb. On failure whatever was created is released again and
// params->hnd is not set.
extern "C" int tp_turn_create(tp_turn_params_t *params) {
  tp_nat_ops_register();
  if (!params) {
    TPLOG(LOGLEV_ERROR, "params is null");
    return TP_ERR_PARAM;
  }
  if (!params->turn_host) {
    TPLOG(LOGLEV_ERROR, "params->turn_host is null");
    return TP_ERR_PARAM;
  }
  if (!params->conn_cb) {
    TPLOG(LOGLEV_ERROR, "params->conn_cb is null");
    return TP_ERR_PARAM;
  }
  if (!params->recv_cb) {
    TPLOG(LOGLEV_ERROR, "params->recv_cb is null");
    return TP_ERR_PARAM;
  }
  TPLOG(LOGLEV_INFO, "create: name=%s, addr=%s:%d", params->name ? params->name : ".",
        params->turn_host, params->port);
  tphnd_t *h = tpconn_info_new(params->name, TPCONN_TYPE_TURN, params->turn_host, params->port,
                               nullptr, 0, params->idle_ms, params->recv_cb, params->conn_cb,
                               params->user_data, nullptr);
  if (!h) {
    TPLOG(LOGLEV_ERROR, "pinfo is nil");
    return TP_ERR_NOMEM;
  }
  turn_channel_t *c = static_cast<turn_channel_t *>(calloc(1, sizeof(turn_channel_t)));
  if (c) {
    c->turn_username = copy_text(params->turn_username);
    if (!c->turn_username) TPLOG(LOGLEV_ERROR, "pchan->turn_username is nil");
    c->turn_password = c->turn_username ? copy_text(params->turn_password) : nullptr;
    if (c->turn_username && !c->turn_password) TPLOG(LOGLEV_ERROR, "pchan->turn_password is nil");
    if (!c->turn_username || !c->turn_password) {
      free_channel(c);
      c = nullptr;
    }
  }
  if (!c) {
    TPLOG(LOGLEV_ERROR, "pchan is nil");
    tpconn_info_delete(h);
    return TP_ERR_NOMEM;
  }
  c->caller = params->caller & 1;
  c->tls = params->tls & 1;
  c->sessionid = params->sessionid;
  // Must be set before the data handle is created, because data_conn_cb finds the channel through
  // it.
  h->priv = c;
  // exchange returns the old value, so just the first caller sees false. It comes last in the
  // condition, so connections with TLS or without a password do not use up the warning.
  if (!c->tls && c->turn_password[0] && !g_cleartext_warned.exchange(true))
    TPLOG(LOGLEV_WARN, "TURN relay without TLS: the relay password travels in clear");

  tp_tcp_params_t tp;
  memset(&tp, 0, sizeof tp);
  tp.name = "data";
  tp.remote_host = h->remote_host;
  tp.remote_port = static_cast<uint32_t>(h->remote_port);
  tp.timeout_ms = h->timeout_ms > 0 ? static_cast<uint32_t>(h->timeout_ms) : 0;
  tp.conn_cb = data_conn_cb;
  tp.recv_cb = data_recv_cb;
  tp.user_data = h;
  // Certificate checking goes together with TLS, and the authority path is looked up just in that
  // case.
  tp.use_tls = c->tls;
  tp.verify = c->tls;
  tp.ca = c->tls ? tp_settings_get("_qvs_key_certpath_SIP", nullptr) : nullptr;
  tp.no_buffer = 1;
  int ret = tp_tcp_create(&tp);
  if (ret != 0 || !tp.hnd) {
    TPLOG(LOGLEV_ERROR, "name:%s, fd:%d, create %s channel failed, ret=%d", nm(h), -1, "data", ret);
    TPLOG(LOGLEV_ERROR, "pchan->p_data_channel_info is nil");
    // Cleared before the channel is freed, so the handle does not point at freed memory while it
    // is deleted.
    h->priv = nullptr;
    free_channel(c);
    tpconn_info_delete(h);
    return TP_ERR_NOMEM;
  }
  c->p_data_channel_info = tp.hnd;
  char dname[256];
  snprintf(dname, sizeof dname, "%s_%s", nm(h), "data");
  tphnd_rename(tp.hnd, dname, h);
  params->hnd = h;
  TPLOG(LOGLEV_INFO, "name:%s, fd:%d, create succ", nm(h), static_cast<int>(tp.hnd->fd));
  return 0;
}

extern "C" int tp_turn_send_msg(tphnd_t *h, const void *data, int len) {
  if (!bound(h)) return -TP_ERR_SEND;
  return tphnd_send_msg(chan_of(h)->p_data_channel_info, data, len);
}

// Bytes held since the bind go first.
static int take_held(turn_channel_t *c, void *buf, int size) {
  // With 100 bytes held and room for 60, the first call copies 60 and moves pos to 60; the second
  // copies 40, reaches fill and resets both to 0.
  uint32_t n = c->fill - c->pos;
  if (size < 0) size = 0;
  if (n > static_cast<uint32_t>(size)) n = static_cast<uint32_t>(size);
  memcpy(buf, c->buf + c->pos, n);
  c->pos += n;
  if (c->pos == c->fill) c->pos = c->fill = 0;
  return static_cast<int>(n);
}

extern "C" int tp_turn_recv_msg(tphnd_t *h, void *buf, int size) {
  if (!bound(h)) return -TP_ERR_SEND;
  turn_channel_t *c = chan_of(h);
  // Held bytes are returned without topping up from the socket, so the result may be shorter than
  // size. They are older than what the socket holds, and this order keeps the stream intact.
  if (c->pos < c->fill && size > 0) return take_held(c, buf, size);
  return tphnd_recv_msg(c->p_data_channel_info, buf, size);
}

extern "C" int tp_turn_send_msgv(tphnd_t *h, const struct iovec *iov, int count) {
  if (!bound(h)) return -TP_ERR_SEND;
  return tphnd_send_msgv(chan_of(h)->p_data_channel_info, iov, count, 0);
}

extern "C" int tp_turn_recv_msgv(tphnd_t *h, struct iovec *iov, int count) {
  if (!bound(h)) return -TP_ERR_SEND;
  turn_channel_t *c = chan_of(h);
  if (c->pos < c->fill && iov) {
    int total = 0;
    for (int i = 0; i < count && c->pos < c->fill; ++i)
      total += take_held(c, iov[i].iov_base, static_cast<int>(iov[i].iov_len));
    // With 100 bytes held and two buffers of 60, this returns 60 + 40 = 100. When the buffers have
    // no room, total stays 0 and the call goes on to the data handle.
    if (total > 0) return total;
  }
  return tphnd_recv_msgv(c->p_data_channel_info, iov, count);
}

// Accepts null and a handle in any state, including one that failed before the bind.
extern "C" int tp_turn_destroy(tphnd_t *h) {
  if (!h) return 0;
  h->fd = -1;
  h->p_ioet = nullptr;
  h->evtype = 0;
  turn_channel_t *c = chan_of(h);
  h->priv = nullptr;
  if (c) {
    // on_held reads the channel through h, so the timer has to go before either of them is freed.
    if (c->held) et_del(c->held);
    c->held = nullptr;
    if (c->p_data_channel_info) tp_tcp_destroy(c->p_data_channel_info);
    c->p_data_channel_info = nullptr;
    free_channel(c);
  }
  tpconn_info_delete(h);
  return 0;
}
