#pragma once
/* Service mapping and forwarding: one service manager per session. On the
 * caller every mapping is a TCP listener on a local IPv4 address, and every
 * connection accepted on it becomes a service channel to a destination on
 * the callee's side. On the callee the first Open for a destination makes a
 * forward target, and every Open one TCP connection to that destination.
 *
 * Channel messages travel through the session's reliable transport behind a
 * channel header (kind MCHAN_SVB: Open, Data, Close). A channel is named by
 * the header's host, port (the destination, network order), chid (the slot,
 * 0..127) and chseq (the times the caller took that slot, modulo 256).
 *
 * Flow control per channel: when the local socket cannot take what the peer
 * sends, the data goes to a per-channel cache (1 MiB, growing to 2 MiB) and
 * the peer is asked (SvbChannelEvent) to stop reading its end; once the
 * cache has drained it is asked to read again. A request left unanswered is
 * sent again every second with the same epoch.
 *
 * The manager's 1 s timer "svm_timer" repeats unanswered flow-control
 * requests, closes (-257) callee channels whose destination has not
 * connected after 15 s, and ends draining sockets after 30 s. A Close from
 * the peer while a channel's cache holds data moves the socket and its cache
 * to the draining list, so the destination still receives every byte and the
 * slot is free at once.
 *
 * Half-close is not carried: a channel ends when either end closes.
 *
 * Addresses are IPv4 in network order, ports in host order, except in
 * channel headers and slots (network order). Worker thread only. */
#include <stdint.h>
#include <sys/uio.h>

#include "funnel.h"
#include "ikcp.h"
#include "ntbuf.h"
#include "tphnd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SVM_MAX_MAPPINGS 16

/* One mapping: the local listener and the remote destination. */
typedef struct server_info_s {
  uint32_t local_ip;
  int32_t local_port;
  uint32_t dst_ip;
  int32_t dst_port;
  int32_t rule;
} server_info_t;

/* (remote peer id, channel socket or null, mapping, channel header, user
 * data). */
typedef int (*svm_chan_cb)(const char *remote_peerid, void *sock, server_info_t *si, const mchan_t *mc,
                           void *user_data);
/* The same with a payload: a message without socket data (Open, Close, a
 * flow-control event). */
typedef int (*svm_action_cb)(const char *remote_peerid, void *sock, server_info_t *si, const mchan_t *mc,
                             void *user_data, const uint8_t *data, int len);

typedef struct svm_s {
  int32_t role;               /* 0 caller, 1 callee */
  const char *remote_peerid;  /* a pool reference of the manager */
  svm_action_cb action_cb;
  svm_chan_cb canread_cb;
  svm_chan_cb canwrite_cb;
  void *user_data;            /* the connect context */
  qvp_funnel_t *funnel;       /* the session's limiter, set by the creator */
  void *impl;                 /* the mapping's own state */
} svm_t;

svm_t *svm_create_new(const char *remote_peerid, int role, svm_action_cb action_cb, svm_chan_cb canread_cb,
                      svm_chan_cb canwrite_cb, void *user_data);
/* Starts a listener on local_ip:local_port for dst_ip:dst_port; *port gets
 * the port bound. */
int svmap_start(svm_t *svm, uint32_t local_ip, int local_port, uint32_t dst_ip, int dst_port, int rule, int *port);
/* Callee: accepts forwarded channels. */
int svfwd_start(svm_t *svm);
/* Deletes the mapping that matches; with no listen port and no complete
 * destination it deletes every mapping and frees the manager. */
int svm_delete_dst_addr(svm_t *svm, uint32_t dst_ip, int dst_port, uint32_t local_ip, int local_port);
/* Closes every channel. */
int svm_stop_channels(svm_t *svm);
/* Stops or resumes reading the session's channel sockets. */
int svm_pause_channels(void *coctx);
int svm_resume_channels(void *coctx);
/* The channel that waits for write space, or null. */
const mchan_t *svm_cur_chanid(void *coctx);
/* Writes delivered service data to the channel's socket: bytes taken, or
 * negative when the socket takes nothing now. */
int svm_writev(void *coctx, const mchan_t *mc, const struct iovec *iov, int iovcnt, int len);
/* Opens / closes the channel the peer named. */
int svm_open(void *coctx, const mchan_t *mc, const struct iovec *iov, int iovcnt, int len);
int svm_close(void *coctx, const mchan_t *mc, const struct iovec *iov, int iovcnt, int len);
/* Handler of command 105 (SvbChannelEvent). */
void svm_recv_meta_SvbChannelEvent(void *conn, void *msg, void *user_data, int version);
/* A copy of the manager's mappings (at most SVM_MAX_MAPPINGS, *count the
 * number the manager had); 0, or -1 with nothing kept when memory is
 * short. */
int yk_server_info_array_deep_copy(svm_t *svm, server_info_t **out, int *count);
void yk_server_info_array_free(server_info_t *array, int count);

/* ---- records of the implementation ---- */
#define SVM_MAX_CHANS 128
#define SVM_CACHE_INIT (1 << 20)
#define SVM_CACHE_PAUSE_CONNECTING (256 << 10)
#define SVM_CONNECT_MAX_MS 15000
#define SVM_DRAIN_MAX_MS 30000
#define SVM_REQ_REPEAT_MS 1000

#define QVP_ERR_SVC_CLOSED (-114)
#define QVP_ERR_SVC_BROKEN (-257)
#define QVP_ERR_SVC_NO_CHAN (-259)
#define QVP_ERR_SVC_REFUSED (-260)
#define QVP_ERR_SVC_CONNECT_CODE 2005
#define QVP_ERR_SVC_EXISTS_CODE 2023

/* One channel slot; host, port, chid and chseq are its lookup key. */
typedef struct srv_conn_s {
  uint32_t host;
  uint16_t port;
  uint8_t chid;
  uint8_t chseq;
  tphnd_t *sock;     /* the channel's local socket, null when free */
  int32_t opened;
  int32_t wfail;
  int32_t epoch;
  int32_t rstate;    /* 0 none, 2 request sent, 1 pause confirmed */
  int32_t paused;    /* the peer asked us to stop reading */
  ntbuf_t *cache;
  uint64_t req_ms;   /* when the unanswered request was sent */
  int32_t req_evtype;
  uint64_t open_ms;  /* callee: when the destination connection started */
} srv_conn_t;

/* A caller's mapping or a callee's forward target. */
typedef struct svm_srv_s {
  server_info_t info; /* first: the callbacks get &info */
  svm_t *owner;
  srv_conn_t chans[SVM_MAX_CHANS];
  uint8_t chnum;
  tphnd_t *listen;
} svm_srv_t;

typedef struct svm_drain_s svm_drain_t;

/* User data of every channel socket. */
typedef struct svm_conndata_s {
  svm_srv_t *si;
  srv_conn_t *slot;
  svm_drain_t *drain; /* set when the socket drains after a Close */
} svm_conndata_t;

/* Reads service data of the channel (declared with the transport's
 * call-outs too). */
int svm_readv(void *coctx, const mchan_t *mc, void *svc_handle, struct iovec *iov, int iovcnt);
/* The manager's record count and the record in slot i (tests, logs). */
int svm_srvinfo_num(svm_t *svm);
svm_srv_t *svm_srvinfo_at(svm_t *svm, int i);
/* Sockets still draining after a Close. */
int svm_draining_count(svm_t *svm);

#ifdef __cplusplus
}
#endif
