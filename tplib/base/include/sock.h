#pragma once
/* Socket helpers: the daemon's one socket address record, the text forms of
 * addresses, non-blocking TCP and UDP sockets, and one convention for
 * would-block versus failure.
 *
 * Results are 0 for success and -1 for failure unless said otherwise. Ports
 * are in host order unless said otherwise. Where a bind address text is taken,
 * null or "" means the unspecified (any) address; any other text must be a
 * valid literal, or the call fails instead of binding to every address.
 *
 * Would-block errors: EINTR, EAGAIN/EWOULDBLOCK, EINPROGRESS and ENOBUFS (try
 * again later). Every other error of a send or receive is a failure of the
 * connection.
 *
 * Helpers that return text or a record in internal storage when the caller
 * passes no buffer use storage of the calling thread; the result stays valid
 * until the same helper is called again on that thread. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A socket address. */
typedef struct ipaddr {
  union {
    uint8_t bytes[16]; /* IPv6: all 16; IPv4: the first 4, the rest is not part of the value */
    uint32_t ipv4;     /* the IPv4 address, network order */
  } address;
  uint16_t port;   /* network order */
  uint8_t is_ipv6; /* 1 for IPv6 */
} ipaddr_t;

#ifdef __cplusplus
static_assert(offsetof(ipaddr_t, address) == 0, "ipaddr_t: address first");
static_assert(offsetof(ipaddr_t, port) == 16, "ipaddr_t: port after 16 address bytes");
static_assert(offsetof(ipaddr_t, is_ipv6) == 18, "ipaddr_t: is_ipv6 after the port");
static_assert(sizeof(ipaddr_t) == 20, "ipaddr_t: 20 bytes");
#else
_Static_assert(offsetof(ipaddr_t, address) == 0, "ipaddr_t: address first");
_Static_assert(offsetof(ipaddr_t, port) == 16, "ipaddr_t: port after 16 address bytes");
_Static_assert(offsetof(ipaddr_t, is_ipv6) == 18, "ipaddr_t: is_ipv6 after the port");
_Static_assert(sizeof(ipaddr_t) == 20, "ipaddr_t: 20 bytes");
#endif

/* A loopback datagram pair used as a pipe. Both sockets are bound to
 * 127.0.0.1 and connected to each other, so the kernel drops datagrams from
 * any other sender. */
typedef struct sock_upair {
  int rfd;         /* the reading socket */
  int wfd;         /* the writing socket */
  ipaddr_t raddr;  /* address of rfd */
  ipaddr_t waddr;  /* address of wfd */
} sock_upair_t;

/* Text sizes, terminator included. */
#define SOCK_IPV4_STRLEN 16
#define SOCK_IPV6_STRLEN 48
#define SOCK_ADDR_STRLEN 64
#define SOCK_STRERR_LEN 256

/* ---- Conversions to and from the system's socket addresses ---- */

/* Fills sa (AF_INET with the first 4 bytes, or AF_INET6 with all 16; the
 * port as stored; every other field zero). Returns the length of the system
 * record, 0 for a null argument. */
socklen_t ipaddr_to_sockaddr(const ipaddr_t *a, struct sockaddr_storage *sa);
/* Fills a from an AF_INET or AF_INET6 address. 0, or -1 for another family. */
int sockaddr_to_ipaddr(const struct sockaddr *sa, ipaddr_t *a);

/* ---- Descriptors and options ---- */

/* Shuts down both directions, then closes. 0 without effect for fd < 0. */
int sock_close_fd(int fd);
int sock_set_nonblock(int fd);
int sock_set_option(int fd, int level, int option, const void *value, socklen_t length);
int sock_set_nodelay(int fd);
int sock_set_reuse(int fd);
/* IPv4 time to live. */
int sock_set_ttl(int fd, int ttl);
int sock_errno(void);
/* "%d,%s": the error number and the system's text for it; err < 0 takes the
 * current errno. buf must hold SOCK_STRERR_LEN bytes; null uses thread
 * storage. */
char *sock_strerr(int err, char *buf);

/* ---- Binding and connecting ---- */

/* Bind to an IPv4 / IPv6 address text and port (0: chosen by the system).
 * -1 with errno EINVAL for a text that is not a literal of the family. */
int sock_bind_addr(int fd, const char *ip, uint16_t port);
int sock_bind_ipv6addr(int fd, const char *ip, uint16_t port);
/* Connect to an address text (IPv6 when it contains a colon). 0 also while
 * the connect is in progress. -1 with errno EINVAL for a null, empty or
 * malformed destination. */
int sock_connect(int fd, const char *ip, uint16_t port);
/* Starts a non-blocking TCP connection with TCP_NODELAY and SO_REUSEADDR,
 * bound to bind_ip:bind_port when either is given (a failed bind is ignored).
 * 0 with *fd set while connecting or connected; -1 with *fd -1 otherwise. */
int sock_tcp_connect(const char *bind_ip, uint16_t bind_port, const char *ip, uint16_t port,
                     int *fd);

/* ---- Listening and accepting (backlog 128) ---- */

int sock_tcp_listen(const char *bind_ip, uint16_t port, int *fd);
int sock_tcp_listen_ipv6(const char *bind_ip, uint16_t port, int *fd);
/* Accepts one connection, non-blocking with TCP_NODELAY. ip (when not null)
 * receives the peer's text: SOCK_IPV4_STRLEN bytes for sock_accept,
 * SOCK_IPV6_STRLEN for sock_accept6; port (when not null) the peer's port.
 * *fd is -1 on any failure. */
int sock_accept(int listen_fd, char *ip, uint16_t *port, int *fd);
int sock_accept6(int listen_fd, char *ip, uint16_t *port, int *fd);

/* ---- Stream I/O (never raises SIGPIPE) ---- */

/* 0 with *sent > 0; -1 when it would block (*err set); -2 when the
 * connection is closed or failed (*err set; a send of 0 bytes counts as
 * closed). Null out pointers are allowed. */
int sock_send(int fd, const void *data, int len, int *sent, int *err);
/* 0 with *got > 0 for data; 0 with *got 0 when the peer closed or the
 * connection failed (*err set); -1 when it would block (*err set). */
int sock_recv(int fd, void *buf, int size, int *got, int *err);
/* Bytes taken; -1 when it would block; 0 on failure. */
int sock_writev(int fd, const struct iovec *iov, int count);
/* Bytes read; 0 when the peer closed or on failure; -1 when it would block. */
int sock_readv(int fd, struct iovec *iov, int count);
/* Sum of the iov lengths (0 for a negative count, capped at INT32_MAX). */
int sock_msgv_size(const struct iovec *iov, int count);

/* ---- Datagrams ---- */

int sock_udp_create(const char *ip, uint16_t port, int *fd);
int sock_udp6_create(const char *ip, uint16_t port, int *fd);
/* Sends one datagram to `to`. A would-block failure is retried at most
 * SOCK_SENDTO_RETRIES times, 1 ms apart, so a full buffer never spins the
 * caller. 0 with *sent = len; -1 with *sent 0 and *err set when the send
 * failed or sent nothing. */
#define SOCK_SENDTO_RETRIES 3
int sock_sendto2(int fd, const void *data, int len, const ipaddr_t *to, int *sent, int *err);
/* The same to an address text and port; -1 with *err EINVAL for a null,
 * empty or malformed destination. */
int sock_sendto(int fd, const void *data, int len, const char *ip, uint16_t port, int *sent,
                int *err);
/* Receives one datagram (repeated while interrupted). 0 with *len its size
 * (0 for an empty datagram), *err 0 and the sender in *from when not null;
 * -1 with *len 0 and *err set when nothing could be read. */
int sock_recvfrom2(int fd, void *buf, int size, ipaddr_t *from, int *len, int *err);
/* The same, giving the sender as IPv4 text (SOCK_IPV4_STRLEN bytes; empty for
 * a sender that is not IPv4) and its port; meaningful only on success. */
int sock_recvfrom(int fd, void *buf, int size, char *ip, uint16_t *port, int *len, int *err);

/* Two UDP sockets on 127.0.0.1 with system-chosen ports, connected to each
 * other. addrs, when not null, receives raddr and waddr as well (2 records).
 * On failure both are closed, pair->rfd and pair->wfd are -1, result -1. */
int sock_upair_create(sock_upair_t *pair, ipaddr_t *addrs);
/* sock_sendto2 from fd to `to`; -1 (logged) on failure. */
int sock_upair_send(int fd, const void *data, int len, const ipaddr_t *to);
/* Closes both sockets and sets both descriptors to -1. Returns 0. */
int sock_upair_close(sock_upair_t *pair);

/* ---- Addresses ---- */

/* Fills a from an address text (IPv6 when it contains a colon) and a port;
 * the unspecified address when the text is null, empty or not a literal.
 * With a null a, a record of the calling thread is filled and returned.
 * sock_set_addr4 / sock_set_addr6 do the same for one family. */
ipaddr_t *sock_set_addr(ipaddr_t *a, const char *ip, uint16_t port);
ipaddr_t *sock_set_addr4(ipaddr_t *a, const char *ip, uint16_t port);
ipaddr_t *sock_set_addr6(ipaddr_t *a, const char *ip, uint16_t port);
/* The port in host order, 0 for null. */
uint16_t sock_addr_get_port(const ipaddr_t *a);
/* "%u.%u.%u.%u", or eight groups of four lower-case hex digits for IPv6.
 * buf must hold SOCK_IPV4_STRLEN / SOCK_IPV6_STRLEN bytes; null uses thread
 * storage. Null for a null record. */
char *sock_addr_get_ip(const ipaddr_t *a, char *buf);
/* "%s:%u" (no brackets for IPv6). Thread storage of SOCK_ADDR_STRLEN bytes
 * when buf is null or size < 9. An empty text for a null record. */
char *sock_addr_to_string(const ipaddr_t *a, char *buf, int size);
/* The eight-group text of 16 address bytes; buf holds SOCK_IPV6_STRLEN. */
char *sock_nnum2ip6str(const uint8_t *addr16, char *buf);
/* Swaps the two bytes (host to network order and back). */
uint16_t sock_hport2nport(uint16_t port);
/* 0 when address and port are equal; -10/10 when the IPv4 addresses differ;
 * -1/1 when only the ports differ. */
int sock_ipv4addr_comp(const ipaddr_t *a, const ipaddr_t *b);
/* True for addresses never offered to peers: IPv4 0.0.0.0, 127/8,
 * 169.254/16; IPv6 ::1, fe80::/10, ff00::/8 (not ::). False for null. */
bool sock_addr_is_local(const ipaddr_t *a);
/* Local / peer address of fd; the unspecified IPv4 address with port 0 when
 * the system refuses. Null a uses a record of the calling thread (one per
 * function). */
ipaddr_t *sock_sockname(int fd, ipaddr_t *a);
ipaddr_t *sock_peername(int fd, ipaddr_t *a);
/* sock_addr_to_string of fd's local address (for log lines). */
char *sock_ipv4_localaddr(int fd, char *buf, int size);
/* 1 when text is a valid literal (stored in addr when not null), else -1. */
int sock_valid_ip4str(const char *text, struct in_addr *addr);
int sock_valid_ip6str(const char *text, struct in6_addr *addr);

/* ---- System services ---- */

typedef int (*sock_ifaddr_cb)(const char *ifname, const ipaddr_t *addr, void *user);
/* Calls cb once for every IPv4 and IPv6 address of every interface that is up
 * and not a loopback, in the system's order (port 0). Returns the result of
 * the last call (0 when none); -1 (logged) when the list cannot be read. */
int sock_list_ifaddr(sock_ifaddr_cb cb, void *user);
/* The local address the system would use to reach the internet, found by
 * connecting a UDP socket (nothing is sent) to a public resolver address on
 * port 53. The record is cleared first; the unspecified address when that
 * fails; is_ipv6 follows the argument. Null a uses thread storage. */
ipaddr_t *sock_default_route_ip(ipaddr_t *a, int ipv6);
/* Blocking system lookup of host and service, IPv4 UDP only, configured
 * families only. Stores the first answer's IPv4 address (first 4 address
 * bytes) and port in a and leaves the rest of the record as it was.
 * -1 when the lookup fails or gives no IPv4 address. */
int sock_dns_resolve(const char *host, const char *service, ipaddr_t *a);

/* ---- Test seam ---- */

/* Replaces the sendto(2) call of sock_sendto2; null restores it. */
typedef ssize_t (*sock_sendto_fn)(int fd, const void *buf, size_t len, int flags,
                                  const struct sockaddr *to, socklen_t tolen);
void sock_set_sendto_fn(sock_sendto_fn fn);

#ifdef __cplusplus
}
#endif
