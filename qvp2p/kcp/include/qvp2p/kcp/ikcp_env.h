#pragma once
/* Every call the reliable transport makes into the session core. Nothing else
 * of the session core is visible to the transport: the connect context and all
 * handles are opaque pointers here.
 *
 * The session core implements the functions and g_tunnel_priority; the
 * transport defines the two callback pointers, which the session core sets. */
#include <stdint.h>
#include <sys/uio.h>

#include "ikcp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handle of tunnel `kind` while that tunnel is connected, else null. */
void *tm_hnd(int kind, void *coctx);

/* 0 on the caller, 1 on the callee. */
int tm_role(void *coctx);

/* Writes the areas to the tunnel handle: bytes written (a datagram whole or
 * not at all), 0 when the tunnel is closed, negative when it would block or
 * failed. `total` is the sum of the area lengths. */
int tm_writev(void *coctx, int kind, void *handle, const struct iovec *iov, int iovcnt, int total);

/* Reads into the areas: one datagram on a UDP tunnel, any number of stream
 * bytes on a TCP tunnel; 0 when closed, negative when nothing is there. */
int tm_readv(void *coctx, int kind, void *handle, struct iovec *iov, int iovcnt);

/* Reads service data for the channel `mc` from its local socket into the
 * areas: bytes read, 0 when the socket closed, negative when nothing is there. */
int svm_readv(void *coctx, const mchan_t *mc, void *svc_handle, struct iovec *iov, int iovcnt);

/* Printed name of a tunnel kind ("NPTU", "RELAY", "LAN", "NPTT", "NPAny"). */
const char *qvinner_tunnel_string(int kind);

/* Tunnel kinds in the order the caller prefers them, highest first. */
extern int g_tunnel_priority[4];

/* Takes one received message (header `mc`, payload as areas of `len` bytes);
 * returns how many payload bytes the receiving side took. */
typedef int (*ikcp_p2sv_handler_t)(void *coctx, const mchan_t *mc, const struct iovec *iov, int iovcnt,
                                   int len);
extern ikcp_p2sv_handler_t g_p2sv_handler;

/* Tells the session core that send-buffer space was freed (`freed` bytes).
 * May stay null. */
typedef void (*ikcp_canwrite_t)(void *coctx, int freed);
extern ikcp_canwrite_t g_kcp_canwrite;

/* Milliseconds the session's rate limiter wants before `bytes` may pass. */
int ikcp_env_leak_estimate(void *coctx, int bytes);

/* Stops following write events of the tunnel handle; with pause_ms above 0
 * they are followed again after that many milliseconds. Returns 0 or the
 * handle layer's error code. */
int ikcp_env_writevt_unfollow(void *coctx, int kind, void *handle, int pause_ms);

/* Remote peer id of the session, for log prefixes; never null. */
const char *ikcp_env_peer_id(void *coctx);

#ifdef __cplusplus
}
#endif
