// Session records, their address lists and the handler bracket that lets a
// handler release its own session.
#include "nat_session.h"

#include <stdlib.h>
#include <string.h>

#include "tp_log.h"
#include "yk_util.h"

namespace {

// Holds the state of one connection and sits between its user and a transport module. Requests
// such as session_start and session_send go down through the module's function table; events come
// back through the session_callback functions, which update the state where needed and then run
// the user's handler. Each handler runs between enter and leave, and leave may free the session.
// Names and address lists belong to the session and go with it, after the module has closed.
const char *rname(const session_t *s) { return s->remote_name ? s->remote_name : ""; }

// Strictly shorter than SESSION_ADDR_TEXT, which leaves room for the terminator that the memcpy
// calls copy along.
bool text_fits(const char *text) { return strnlen(text, SESSION_ADDR_TEXT) < SESSION_ADDR_TEXT; }

int add_addr(list_t *list, const char *text, uint32_t port, uint32_t family) {
  if (!list || !text || !text_fits(text)) return -1;
  auto *a = static_cast<session_addr_t *>(calloc(1, sizeof(session_addr_t)));
  if (!a) return -1;
  a->family = family;
  memcpy(a->address, text, strlen(text) + 1);
  a->port = port;
  // From a successful push on the list owns the entry and releases it with free; until then it is
  // freed here.
  if (list_push_back(list, a) != 0) {
    free(a);
    return -1;
  }
  return 0;
}

uint32_t family_of(const char *text) { return strchr(text, ':') ? 10u : 2u; }

// The complete release: module close and free, names, lists, the record.
void release(session_t *s) {
  // The module closes while names and lists are still valid. session_stop calls close too, so a
  // module can see it twice for one session.
  if (s->module && s->module->close) s->module->close(s);
  if (s->module && s->module->free_) s->module->free_(s);
  free(s->local_name);
  free(s->remote_name);
  list_free(s->local_addrs);
  list_free(s->remote_addrs);
  free(s);
}

// With refcount 1 a handler runs at 101. If it calls session_free the count drops to 100 and
// nothing is freed; leave then reaches 0 and releases. Without that call leave returns to 1 and
// the session lives on. Nested handlers stack, as in 201.
void enter(session_t *s) { s->refcount += 100; }

// False when the session was released meanwhile (and is now freed).
bool leave(session_t *s) {
  s->refcount -= 100;
  if (s->refcount > 0) return true;
  TPLOG(LOGLEV_DEBUG, "session(%s) freed", rname(s));
  release(s);
  return false;
}

// The copy is made before the old text is freed, so a failed allocation keeps the old name and src
// may be the old text itself. A null src clears the name.
bool replace_text(char **dst, const char *src) {
  char *copy = nullptr;
  if (src && !(copy = yk_strdup(src))) return false;
  free(*dst);
  *dst = copy;
  return true;
}

// Changes one interest bit of the descriptor and fails while the session has no loop module or no
// descriptor yet.
int set_interest(session_t *s, uint32_t bit, int flag) {
  if (!s || !s->loop.module || s->fd < 0) return -1;
  return s->loop.module->event_update(s->loop.inst, s->fd, bit, flag ? LOOP_EV_OP_ADD : LOOP_EV_OP_DEL);
}

}  // namespace

extern "C" session_t *session_new(const session_params_t *p) {
  if (!p) return nullptr;
  if ((p->local_addr && !text_fits(p->local_addr)) || (p->remote_addr && !text_fits(p->remote_addr))) {
    TPLOG(LOGLEV_WARN, "session(%s) address text too long", p->remote_name ? p->remote_name : "");
    return nullptr;
  }
  auto *s = static_cast<session_t *>(calloc(1, sizeof(session_t)));
  if (!s) return nullptr;
  // 0 is a valid descriptor, so -1 stands for none.
  s->fd = -1;
  s->refcount = 1;
  bool ok = replace_text(&s->local_name, p->local_name) && replace_text(&s->remote_name, p->remote_name);
  s->local_addrs = list_new(free);
  s->remote_addrs = list_new(free);
  ok = ok && s->local_addrs && s->remote_addrs;
  // Empty text counts as no address. Local entries carry family 0, remote ones the family read
  // from the text.
  if (ok && p->local_addr && *p->local_addr) ok = add_addr(s->local_addrs, p->local_addr, p->local_port, 0) == 0;
  if (ok && p->remote_addr && *p->remote_addr)
    ok = add_addr(s->remote_addrs, p->remote_addr, p->remote_port, family_of(p->remote_addr)) == 0;
  // The module's new_ has not run yet, so its close and free_ are not called on this path;
  // list_free accepts a list that was never made.
  if (!ok) {
    free(s->local_name);
    free(s->remote_name);
    list_free(s->local_addrs);
    list_free(s->remote_addrs);
    free(s);
    return nullptr;
  }
  // All handlers start with the same user data; the setters can later give each its own.
  s->on_message = p->on_message;
  s->message_ud = p->user_data;
  s->on_connected = p->on_connected;
  s->connected_ud = p->user_data;
  s->on_disconnected = p->on_disconnected;
  s->disconnected_ud = p->user_data;
  s->on_accepted = p->on_accepted;
  s->accepted_ud = p->user_data;
  s->on_canread = p->on_canread;
  s->canread_ud = p->user_data;
  s->on_canwrite = p->on_canwrite;
  s->canwrite_ud = p->user_data;
  s->loop = p->loop;
  s->role = p->role;
  s->module = p->module;
  s->pair_module = p->pair_module;
  // Runs once handlers, loop and role are in place, so the module finds a filled session.
  if (s->module && s->module->new_) s->module->new_(s, p);
  s->punch_version = 0;
  return s;
}

extern "C" int session_free(session_t *s) {
  if (!s) return -1;
  TPLOG(LOGLEV_DEBUG, "session(%s) is trying free(%d)", rname(s), s->refcount);
  // Returns 0 both when the record is released and when only the count went down, so the caller
  // must treat s as gone either way.
  if (s->refcount-- > 1) return 0;
  TPLOG(LOGLEV_DEBUG, "session(%s) freed", rname(s));
  release(s);
  return 0;
}

extern "C" int session_start(session_t *s) {
  if (!s || !s->module) return -1;
  // Set before connect, so that a module reporting its outcome from inside connect has the last
  // word on the state.
  s->state = SESSION_STATE_CONNECTING;
  return s->module->connect ? s->module->connect(s) : -1;
}

// Ends the connection but keeps the record, which still needs session_free. A module without close
// counts as success.
extern "C" int session_stop(session_t *s) {
  if (!s || !s->module) return -1;
  TPLOG(LOGLEV_DEBUG, "session(%s) close", rname(s));
  s->state = SESSION_STATE_STOPPED;
  return s->module->close ? s->module->close(s) : 0;
}

// Like the four calls below, passes the module's result on unchanged and answers -1 when the
// module lacks the function.
extern "C" int session_send(session_t *s, const void *data, int len) {
  if (!s || !s->module || !s->module->send) return -1;
  return s->module->send(s, data, len);
}

extern "C" int session_recv(session_t *s, void *buf, int size) {
  if (!s || !s->module || !s->module->recv) return -1;
  return s->module->recv(s, buf, size);
}

extern "C" int session_writev(session_t *s, const struct iovec *iov, int count) {
  if (!s || !s->module || !s->module->writev) return -1;
  return s->module->writev(s, iov, count);
}

extern "C" int session_readv(session_t *s, struct iovec *iov, int count) {
  if (!s || !s->module || !s->module->readv) return -1;
  return s->module->readv(s, iov, count);
}

extern "C" int session_getet(session_t *s, et_t **et, int *fd) {
  if (!s || !s->module || !s->module->getet) return -1;
  return s->module->getet(s, et, fd);
}

// Returns 0 for a working session and -1 otherwise, so it must not be used as a truth value. State
// 0 means never started.
extern "C" int session_is_working(session_t *s) {
  if (!s || !s->module || s->state == 0 || (s->state & SESSION_STATE_DOWN)) return -1;
  return 0;
}

extern "C" int session_add_local_addr(session_t *s, const char *text, uint32_t port) {
  return s ? add_addr(s->local_addrs, text, port, 0) : -1;
}

extern "C" int session_add_remote_addr(session_t *s, const char *text, uint32_t port) {
  // text is tested here because family_of reads it before add_addr could refuse a null.
  return s && text ? add_addr(s->remote_addrs, text, port, family_of(text)) : -1;
}

// There is one slot for this address, so a second call replaces the first, unlike the lists above.
extern "C" int session_add_local_addr6(session_t *s, const char *text, uint32_t port) {
  if (!s || !text || !text_fits(text)) return -1;
  memset(&s->local_addr6, 0, sizeof s->local_addr6);
  s->local_addr6.family = 10;
  memcpy(s->local_addr6.address, text, strlen(text) + 1);
  s->local_addr6.port = port;
  return 0;
}

// Handler and user data change together, and decltype gives each setter the type of its own field.
// A null handler switches that event off.
#define SESSION_SETTER(field)                                                             \
  extern "C" int session_set_##field##_handle(session_t *s, decltype(s->on_##field) cb,   \
                                              void *user_data) {                          \
    if (!s) return -1;                                                                    \
    s->on_##field = cb;                                                                   \
    s->field##_ud = user_data;                                                            \
    return 0;                                                                             \
  }
SESSION_SETTER(message)
SESSION_SETTER(connected)
SESSION_SETTER(disconnected)
SESSION_SETTER(accepted)
SESSION_SETTER(canread)
SESSION_SETTER(canwrite)
#undef SESSION_SETTER

extern "C" int session_set_local_name(session_t *s, const char *name) {
  return s && replace_text(&s->local_name, name) ? 0 : -1;
}

extern "C" int session_set_remote_name(session_t *s, const char *name) {
  return s && replace_text(&s->remote_name, name) ? 0 : -1;
}

extern "C" int session_set_readable(session_t *s, int flag) { return set_interest(s, ET_READ, flag); }
extern "C" int session_set_writable(session_t *s, int flag) { return set_interest(s, ET_WRITE, flag); }

// leave may free s, so this function and its siblings do not touch s after it, and a caller must
// allow for the same.
extern "C" void session_callback_message(session_t *s, const void *data, int len) {
  if (!s) return;
  enter(s);
  if (s->on_message) s->on_message(s, data, len, s->message_ud);
  leave(s);
}

extern "C" void session_callback_connected(session_t *s) {
  if (!s) return;
  s->state = SESSION_STATE_CONNECTED;
  TPLOG(LOGLEV_INFO, "session(%s) fd:%d connected", rname(s), s->fd);
  enter(s);
  if (s->on_connected) s->on_connected(s, s->connected_ud);
  leave(s);
}

extern "C" void session_callback_canread(session_t *s) {
  if (!s) return;
  enter(s);
  if (s->on_canread) s->on_canread(s, s->canread_ud);
  leave(s);
}

extern "C" void session_callback_canwrite(session_t *s) {
  if (!s) return;
  enter(s);
  if (s->on_canwrite) s->on_canwrite(s, s->canwrite_ud);
  leave(s);
}

extern "C" void session_callback_disconnected(session_t *s, uint32_t reason) {
  if (!s) return;
  // The down bit is added to whatever reason came in, so session_is_working fails even for reason
  // 0. It is set first, so the handler sees the new state.
  s->state = reason | SESSION_STATE_DOWN;
  TPLOG(LOGLEV_INFO, "session(%s) fd:%d disconnected, state=0x%x", rname(s), s->fd, s->state);
  enter(s);
  if (s->on_disconnected) s->on_disconnected(s, s->disconnected_ud);
  leave(s);
}

extern "C" void session_callback_accepted(session_t *s) {
  if (!s) return;
  enter(s);
  if (s->on_accepted) s->on_accepted(s, s->accepted_ud);
  leave(s);
}
