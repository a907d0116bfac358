#pragma once
/* What the session core calls in the service mapping: one service manager per
 * session, on the caller the owner of the listening mappings, on the callee
 * the owner of the forwarded channels. Its three callbacks lead back into the
 * session core, which hands the channels' data to the reliable transport
 * under the session's rate limiter.
 *
 * Addresses are IPv4 in network order, ports in host order. Codes are 0 or
 * the internal TP_ERR_ codes. Worker thread only. */
#include <stdint.h>
#include <sys/uio.h>

#include "funnel.h"
#include "ikcp.h"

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
 * number the manager had); 0 or TP_ERR_NOMEM. */
int yk_server_info_array_deep_copy(svm_t *svm, server_info_t **out, int *count);
void yk_server_info_array_free(server_info_t *array, int count);

#ifdef __cplusplus
}
#endif
