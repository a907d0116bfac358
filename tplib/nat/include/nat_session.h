#pragma once
/* Session layer: one logical connection (session_t) with two address lists,
 * six handlers, a state word and a reference count, whose I/O is done by a
 * connection module chosen at creation.
 *
 * Contract:
 *   - Worker thread only. Modules register their sockets and timers through
 *     the event module pair the session copied (loop_ev.h).
 *   - Modules report through session_callback_*; each call raises the
 *     reference count by 100 around the handler, so a handler may call
 *     session_free on its own session: the release happens after it returns
 *     and is the same complete release as session_free.
 *   - State word: the low byte is the phase (idle, connecting, connected);
 *     SESSION_STATE_DOWN with a reason bit after a failure; session_stop
 *     sets SESSION_STATE_STOPPED. A down or stopped session can be started
 *     again.
 *   - Address texts are at most 45 characters; longer ones are refused. */
#include <stdint.h>
#include <sys/uio.h>

#include "ev_loop.h"
#include "loop_ev.h"
#include "nat_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SESSION_ADDR_TEXT 46 /* bytes of the address text, terminator included */

/* Phases (low byte) and reasons of the state word. */
#define SESSION_STATE_IDLE 0x0
#define SESSION_STATE_CONNECTING 0x2
#define SESSION_STATE_CONNECTED 0x8
#define SESSION_STATE_PHASE_MASK 0xFF
#define SESSION_STATE_DOWN 0x100
#define SESSION_STATE_STOPPED 0x500        /* down, stopped locally */
#define SESSION_REASON_ERROR 0x800         /* error event; failed or lost pair set */
#define SESSION_REASON_TIMEOUT 0x1000      /* idle or connect time-out of the event */
#define SESSION_REASON_SOCKET 0x2000       /* other socket error; handle's connect failed */
#define SESSION_REASON_ETIMEDOUT 0x4000    /* socket error ETIMEDOUT; no pair within 10 s */
#define SESSION_REASON_REFUSED 0x8000      /* socket error ECONNREFUSED */
#define SESSION_REASON_DISCONNECT 0x0      /* the transport handle reports a disconnect */

/* Would-block result of the modules' send and recv (-TP_ERR_SEND). */
#define SESSION_ERR_AGAIN (-2020)

/* One address: family 2 / 10 for remote entries (from the text), 0 for local
 * ones; port in host order. */
typedef struct session_addr_s {
  uint32_t family;
  uint32_t reserved1;
  uint32_t reserved2;
  char address[SESSION_ADDR_TEXT];
  uint32_t port;
} session_addr_t;

typedef struct session_s session_t;
typedef struct session_params_s session_params_t;

typedef void (*session_message_cb)(session_t *s, const void *data, int len, void *user_data);
typedef void (*session_event_cb)(session_t *s, void *user_data);

/* A connection module; a missing operation is null. */
typedef struct session_module_s {
  const char *name;
  int (*new_)(session_t *s, const session_params_t *params);
  int (*free_)(session_t *s);
  int (*connect)(session_t *s);
  int (*close)(session_t *s);
  int (*send)(session_t *s, const void *data, int len);
  int (*recv)(session_t *s, void *buf, int size);
  int (*writev)(session_t *s, const struct iovec *iov, int count);
  int (*readv)(session_t *s, struct iovec *iov, int count);
  int (*getet)(session_t *s, et_t **et, int *fd);
} session_module_t;

struct session_params_s {
  const char *local_name;
  const char *remote_name;
  const char *local_addr; /* text or null */
  uint32_t local_port;
  const char *remote_addr; /* text or null */
  uint32_t remote_port;
  int32_t role; /* 0 caller, 1 callee */
  const session_module_t *module;
  const session_module_t *pair_module;
  loop_pair_t loop;
  session_message_cb on_message;
  session_event_cb on_connected;
  session_event_cb on_disconnected;
  session_event_cb on_accepted;
  session_event_cb on_canread;
  session_event_cb on_canwrite;
  void *user_data;
};

struct session_s {
  char *local_name;
  char *remote_name;
  list_t *local_addrs;  /* session_addr_t records, owned */
  list_t *remote_addrs;
  session_addr_t local_addr6; /* family 10 when set */
  session_message_cb on_message;
  void *message_ud;
  session_event_cb on_connected;
  void *connected_ud;
  session_event_cb on_disconnected;
  void *disconnected_ud;
  session_event_cb on_accepted;
  void *accepted_ud;
  session_event_cb on_canread;
  void *canread_ud;
  session_event_cb on_canwrite;
  void *canwrite_ud;
  int32_t role;
  uint32_t punch_version;
  loop_pair_t loop;
  const session_module_t *module;
  const session_module_t *pair_module;
  int32_t fd;
  uint32_t state;
  int32_t refcount;
  void *module_data;
  void *probe;            /* used by the TCP punching handle only */
  void (*punch_cb)(void); /* likewise; that handle casts it back */
};

/* "conn.tcp.module": a plain non-blocking TCP connection. */
extern const session_module_t session_tcp_module;
/* "conn.tp.tcp.module": TCP through a runtime transport handle. */
extern const session_module_t session_tp_module;

/* Null when memory fails or an address text is longer than 45 characters. */
session_t *session_new(const session_params_t *params);
/* Drops one reference; the last one closes and frees the session. 0, -1 for
 * null. */
int session_free(session_t *s);
/* Connecting, then the module's connect and its result. */
int session_start(session_t *s);
/* SESSION_STATE_STOPPED, then the module's close. */
int session_stop(session_t *s);
int session_send(session_t *s, const void *data, int len);
int session_recv(session_t *s, void *buf, int size);
int session_writev(session_t *s, const struct iovec *iov, int count);
int session_readv(session_t *s, struct iovec *iov, int count);
int session_getet(session_t *s, et_t **et, int *fd);
/* 0 while connecting or connected, -1 otherwise. */
int session_is_working(session_t *s);

/* -1 for a missing session or text, or a text above 45 characters. */
int session_add_local_addr(session_t *s, const char *text, uint32_t port);
int session_add_remote_addr(session_t *s, const char *text, uint32_t port);
int session_add_local_addr6(session_t *s, const char *text, uint32_t port);

int session_set_message_handle(session_t *s, session_message_cb cb, void *user_data);
int session_set_connected_handle(session_t *s, session_event_cb cb, void *user_data);
int session_set_disconnected_handle(session_t *s, session_event_cb cb, void *user_data);
int session_set_accepted_handle(session_t *s, session_event_cb cb, void *user_data);
int session_set_canread_handle(session_t *s, session_event_cb cb, void *user_data);
int session_set_canwrite_handle(session_t *s, session_event_cb cb, void *user_data);
int session_set_local_name(session_t *s, const char *name);
int session_set_remote_name(session_t *s, const char *name);
/* Adds (flag non-zero) or removes read / write interest of the descriptor. */
int session_set_readable(session_t *s, int flag);
int session_set_writable(session_t *s, int flag);

/* Called by the modules. */
void session_callback_message(session_t *s, const void *data, int len);
void session_callback_connected(session_t *s);
void session_callback_canread(session_t *s);
void session_callback_canwrite(session_t *s);
void session_callback_disconnected(session_t *s, uint32_t reason);
void session_callback_accepted(session_t *s);

#ifdef __cplusplus
}
#endif
