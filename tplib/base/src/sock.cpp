// Socket helpers. Every socket made here is non-blocking and close-on-exec;
// nothing blocks except the name lookup of sock_dns_resolve and the bounded
// datagram retry of sock_sendto2.
#include "sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "tp_log.h"

namespace {

// Owns one descriptor; closes it (shutdown first) unless released.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  // Takes ownership of fd. The result of socket or accept4 can be wrapped unchecked: a failed
  // call's -1 makes an empty owner, which tests false and closes nothing.
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  // A copy would close the same number twice, and by the second close that number may belong to
  // another socket.
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held so far before adopting the new one, so fd must not be the number
  // already held.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      int saved = errno;  // callers report the errno of the failing step
      sock_close_fd(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Length asked for the queue of connections not yet accepted; the kernel may cap it lower.
constexpr int k_backlog = 128;

// Errors after which the descriptor is still usable and the same call may succeed later. The
// stream calls turn them into -1, and sock_sendto2 retries on them.
bool is_would_block(int err) noexcept {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS ||
         err == ENOBUFS;
}

bool text_empty(const char *s) noexcept { return s == nullptr || s[0] == '\0'; }

bool has_colon(const char *s) noexcept { return s != nullptr && strchr(s, ':') != nullptr; }

// Parses an address literal of one family into a (cleared first). A null or
// empty text gives the unspecified address and counts as parsed; a malformed
// text leaves the unspecified address and returns false.
bool parse_addr(ipaddr_t *a, const char *ip, bool ipv6, uint16_t port) noexcept {
  memset(a, 0, sizeof(*a));
  a->is_ipv6 = ipv6 ? 1 : 0;
  // The record keeps the port in network order, so ipaddr_to_sockaddr can copy it unchanged and
  // readers convert it with ntohs.
  a->port = htons(port);
  if (text_empty(ip)) return true;
  if (inet_pton(ipv6 ? AF_INET6 : AF_INET, ip, a->address.bytes) == 1) return true;
  memset(a->address.bytes, 0, sizeof(a->address.bytes));
  return false;
}

// A destination must be a real literal: an empty or malformed text would
// become the unspecified address, which Linux connects to the local host.
bool parse_destination(ipaddr_t *a, const char *ip, uint16_t port) noexcept {
  if (text_empty(ip)) return false;
  return parse_addr(a, ip, has_colon(ip), port);
}

int store_fd(int *out, int fd) noexcept {
  if (out) *out = fd;
  return fd >= 0 ? 0 : -1;
}

// A null or empty ip binds to every local address and port 0 lets the system choose one. A
// malformed ip is refused with EINVAL, because parse_addr has then left the unspecified address
// and the bind would open the socket on all interfaces.
int bind_family(int fd, const char *ip, uint16_t port, bool ipv6) noexcept {
  ipaddr_t a;
  if (!parse_addr(&a, ip, ipv6, port)) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_storage ss;
  socklen_t len = ipaddr_to_sockaddr(&a, &ss);
  return bind(fd, reinterpret_cast<sockaddr *>(&ss), len);
}

// -1 on failure, -2 when the bind failed (errno kept for the caller's log).
int tcp_listen(const char *bind_ip, uint16_t port, int *out, bool ipv6) noexcept {
  // Set first, so that no failure path leaves an old number in the caller's variable.
  if (out) *out = -1;
  // Both flags are set by the socket call itself: a fork and exec on another thread cannot slip in
  // between and inherit the descriptor.
  unique_fd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  // Has to come before the bind to have an effect on it. It lets a restarted listener take its
  // port while old connections are still in TIME_WAIT.
  sock_set_reuse(fd.get());
  if (bind_family(fd.get(), bind_ip, port, ipv6) != 0) return -2;
  if (listen(fd.get(), k_backlog) != 0) return -1;
  // Ownership passes to the caller only here; each earlier return lets unique_fd close the socket.
  return store_fd(out, fd.release());
}

// Unlike tcp_listen it does not set address reuse, so binding a port that another socket already
// holds on the same address fails.
int udp_create(const char *ip, uint16_t port, int *out, bool ipv6) noexcept {
  if (out) *out = -1;
  unique_fd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (bind_family(fd.get(), ip, port, ipv6) != 0) return -1;
  return store_fd(out, fd.release());
}

// ip_size is the room of the caller's text buffer: a peer whose text does
// not fit (an IPv6 peer of sock_accept) fails the accept.
int accept_one(int listen_fd, char *ip, size_t ip_size, uint16_t *port, int *out) noexcept {
  if (out) *out = -1;
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
  // are asked for again.
  unique_fd fd(accept4(listen_fd, reinterpret_cast<sockaddr *>(&ss), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) return -1;
  if (sock_set_nonblock(fd.get()) != 0) return -1;
  if (sock_set_nodelay(fd.get()) != 0) return -1;
  ipaddr_t a;
  if (sockaddr_to_ipaddr(reinterpret_cast<sockaddr *>(&ss), &a) != 0) return -1;
  if (ip) {
    char text[SOCK_IPV6_STRLEN];
    sock_addr_get_ip(&a, text);
    // The comparison is >= so that the terminator fits as well. An IPv6 text has 39 characters
    // here: eight groups of four digits and seven colons.
    if (strlen(text) >= ip_size) {
      errno = EAFNOSUPPORT;
      return -1;
    }
    // ip and port are written after the last check, so a failed accept leaves both as they were.
    memcpy(ip, text, strlen(text) + 1);
  }
  if (port) *port = sock_addr_get_port(&a);
  return store_fd(out, fd.release());
}

// Null means the real sendto. The release store in sock_set_sendto_fn pairs with the acquire load
// below, so data prepared before a replacement is installed is visible to it.
std::atomic<sock_sendto_fn> g_sendto_fn{nullptr};

ssize_t call_sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to,
                    socklen_t tolen) noexcept {
  sock_sendto_fn fn = g_sendto_fn.load(std::memory_order_acquire);
  if (fn) return fn(fd, buf, len, flags, to, tolen);
  return sendto(fd, buf, len, flags, to, tolen);
}

void sleep_one_ms() noexcept {
  timespec ts{0, 1000 * 1000};
  // nanosleep writes the remaining time back into ts, so an interrupted sleep continues instead of
  // starting again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void set_out(int *p, int v) noexcept {
  if (p) *p = v;
}

// One route-selection target per family: public DNS resolvers. A UDP connect
// only picks the route and the source address; no packet is sent.
constexpr const char *k_route_probe_v4 = "8.8.8.8";
constexpr const char *k_route_probe_v6 = "2001:4860:4860::8888";
constexpr uint16_t k_route_probe_port = 53;

}  // namespace

extern "C" {

// Returns the length that bind, connect and sendto need for the family, or 0 for a null argument.
// Address and port are already in network order and are copied as they are.
socklen_t ipaddr_to_sockaddr(const ipaddr_t *a, struct sockaddr_storage *sa) {
  if (!a || !sa) return 0;
  // Clears the fields the record does not supply, among them the IPv6 flow label and scope id.
  memset(sa, 0, sizeof(*sa));
  if (a->is_ipv6) {
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = a->port;
    memcpy(&s6->sin6_addr, a->address.bytes, 16);
    return sizeof(sockaddr_in6);
  }
  auto *s4 = reinterpret_cast<sockaddr_in *>(sa);
  s4->sin_family = AF_INET;
  s4->sin_port = a->port;
  memcpy(&s4->sin_addr, a->address.bytes, 4);
  return sizeof(sockaddr_in);
}

// Inverse of ipaddr_to_sockaddr. For any other family it returns -1 and leaves the record
// untouched; sa must really have the size its family implies.
int sockaddr_to_ipaddr(const struct sockaddr *sa, ipaddr_t *a) {
  if (!sa || !a) return -1;
  if (sa->sa_family == AF_INET) {
    sockaddr_in s4;
    // Copied into a typed local because sa may point into a buffer of another type or alignment.
    memcpy(&s4, sa, sizeof(s4));
    memset(a, 0, sizeof(*a));
    memcpy(a->address.bytes, &s4.sin_addr, 4);
    a->port = s4.sin_port;
    return 0;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 s6;
    memcpy(&s6, sa, sizeof(s6));
    memset(a, 0, sizeof(*a));
    memcpy(a->address.bytes, &s6.sin6_addr, 16);
    a->port = s6.sin6_port;
    a->is_ipv6 = 1;
    return 0;
  }
  return -1;
}

// ---- Descriptors and options ----

int sock_close_fd(int fd) {
  if (fd < 0) return 0;
  // Ends the connection even if a duplicate of the descriptor, for example in a forked child, is
  // still open. The result is ignored because an unconnected socket refuses the call.
  shutdown(fd, SHUT_RDWR);
  return close(fd);
}

int sock_set_nonblock(int fd) {
  // The present flags are read first because F_SETFL replaces the whole set and would otherwise
  // clear the others.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  if (flags & O_NONBLOCK) return 0;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int sock_set_option(int fd, int level, int option, const void *value, socklen_t length) {
  return setsockopt(fd, level, option, value, length);
}

int sock_set_nodelay(int fd) {
  int on = 1;
  return sock_set_option(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int sock_set_reuse(int fd) {
  int on = 1;
  return sock_set_option(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

int sock_set_ttl(int fd, int ttl) {
  return sock_set_option(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
}

int sock_errno(void) { return errno; }

// A negative err means the current errno. The text has the form "111,Connection refused". A
// caller's buf must hold SOCK_STRERR_LEN bytes; with a null buf the result lives in a per-thread
// buffer that the next such call on the thread overwrites.
char *sock_strerr(int err, char *buf) {
  thread_local char tl_buf[SOCK_STRERR_LEN];
  if (err < 0) err = errno;
  char *out = buf ? buf : tl_buf;
  char text[SOCK_STRERR_LEN];
  // GNU strerror_r: the result may point at a static text instead of ours.
  const char *msg = strerror_r(err, text, sizeof(text));
  snprintf(out, SOCK_STRERR_LEN, "%d,%s", err, msg ? msg : "");
  return out;
}

// ---- Binding and connecting ----

int sock_bind_addr(int fd, const char *ip, uint16_t port) {
  return bind_family(fd, ip, port, false);
}

int sock_bind_ipv6addr(int fd, const char *ip, uint16_t port) {
  return bind_family(fd, ip, port, true);
}

// Returns 0 for a finished connect and also for one still in progress. On a non-blocking socket
// the outcome comes later, as writability together with SO_ERROR.
int sock_connect(int fd, const char *ip, uint16_t port) {
  ipaddr_t a;
  if (!parse_destination(&a, ip, port)) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_storage ss;
  socklen_t len = ipaddr_to_sockaddr(&a, &ss);
  if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) return 0;
  return (errno == EINPROGRESS || errno == EAGAIN) ? 0 : -1;
}

int sock_tcp_connect(const char *bind_ip, uint16_t bind_port, const char *ip, uint16_t port,
                     int *out) {
  if (out) *out = -1;
  ipaddr_t dst;
  if (!parse_destination(&dst, ip, port)) {
    errno = EINVAL;
    return -1;
  }
  // The destination decides the family for the source bind too: an IPv4 bind_ip with an IPv6
  // destination does not parse, and the connect goes on without it.
  const bool ipv6 = dst.is_ipv6 != 0;
  unique_fd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (sock_set_nonblock(fd.get()) != 0) return -1;
  if (sock_set_nodelay(fd.get()) != 0) return -1;
  if (sock_set_reuse(fd.get()) != 0) return -1;
  // The client bind is best effort: a bad or busy source address leaves the
  // system's choice in place.
  if (!text_empty(bind_ip) || bind_port != 0) bind_family(fd.get(), bind_ip, bind_port, ipv6);

  sockaddr_storage ss;
  socklen_t len = ipaddr_to_sockaddr(&dst, &ss);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN) {
    char eb[SOCK_STRERR_LEN];
    // The -1 makes sock_strerr read errno, so no call that could change errno may come between the
    // failed connect and this line.
    TPLOG(3, "fd:%d connect: %s:%d fail:%s", fd.get(), ip, port, sock_strerr(-1, eb));
    return -1;
  }
  return store_fd(out, fd.release());
}

// ---- Listening and accepting ----

int sock_tcp_listen(const char *bind_ip, uint16_t port, int *fd) {
  return tcp_listen(bind_ip, port, fd, false) == 0 ? 0 : -1;
}

int sock_tcp_listen_ipv6(const char *bind_ip, uint16_t port, int *fd) {
  // tcp_listen reports a failed bind as -2, with errno still that of the bind because unique_fd
  // restores it after closing. Callers of this function see only 0 or -1.
  int rc = tcp_listen(bind_ip, port, fd, true);
  if (rc == -2) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(3, "bind:%s:%d fail:%s", bind_ip ? bind_ip : "", port, sock_strerr(-1, eb));
  }
  return rc == 0 ? 0 : -1;
}

int sock_accept(int listen_fd, char *ip, uint16_t *port, int *fd) {
  // The room passed is for IPv4 text, so an IPv6 peer is refused and its connection closed;
  // sock_accept6 takes both families.
  return accept_one(listen_fd, ip, SOCK_IPV4_STRLEN, port, fd);
}

int sock_accept6(int listen_fd, char *ip, uint16_t *port, int *fd) {
  return accept_one(listen_fd, ip, SOCK_IPV6_STRLEN, port, fd);
}

// ---- Stream I/O ----

int sock_send(int fd, const void *data, int len, int *sent, int *err) {
  // The result is 0 when bytes were sent, -1 when the caller should wait for writability, and -2
  // when the connection is of no more use. sent may be less than len, and the caller keeps the
  // rest.
  set_out(sent, 0);
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
  // default end the process.
  ssize_t n = send(fd, data, len > 0 ? static_cast<size_t>(len) : 0, MSG_NOSIGNAL);
  if (n > 0) {
    set_out(sent, static_cast<int>(n));
    set_out(err, 0);
    return 0;
  }
  // errno is saved before the logging below can change it.
  int e = n < 0 ? errno : 0;
  set_out(err, e);
  if (n < 0 && is_would_block(e)) return -1;
  char eb[SOCK_STRERR_LEN];
  TPLOG(2, "fd=%d closed by peer. syserr %s", fd, sock_strerr(e, eb));
  return -2;
}

int sock_recv(int fd, void *buf, int size, int *got, int *err) {
  // A return of 0 covers two cases that got tells apart: above 0 it is data, and 0 means the
  // stream has ended, with err 0 for an orderly close by the peer or the error number for a
  // failure. Only -1 means that nothing has arrived yet.
  set_out(got, 0);
  ssize_t n = recv(fd, buf, size > 0 ? static_cast<size_t>(size) : 0, 0);
  if (n > 0) {
    set_out(got, static_cast<int>(n));
    set_out(err, 0);
    return 0;
  }
  int e = n < 0 ? errno : 0;
  set_out(err, e);
  if (n < 0 && is_would_block(e)) return -1;
  char eb[SOCK_STRERR_LEN];
  TPLOG(1, "fd=%d closed by peer. ret=%d, syserr=%s", fd, static_cast<int>(n),
        sock_strerr(e, eb));
  return 0;
}

// Returns the bytes sent, which may be fewer than the blocks hold, -1 when the call would block,
// and 0 for a null or empty list or a lasting error.
int sock_writev(int fd, const struct iovec *iov, int count) {
  if (!iov || count <= 0) return 0;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec *>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  // sendmsg is used because writev has no flags argument and could not suppress SIGPIPE.
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n > 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  if (n < 0 && is_would_block(errno)) return -1;
  return 0;
}

// Same codes as sock_writev; here 0 stands both for the end of the stream and for a lasting error.
int sock_readv(int fd, struct iovec *iov, int count) {
  if (!iov || count <= 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = recvmsg(fd, &msg, 0);
  if (n > 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  if (n < 0 && is_would_block(errno)) return -1;
  return 0;
}

int sock_msgv_size(const struct iovec *iov, int count) {
  if (!iov || count <= 0) return 0;
  // Summed in 64 bits and capped: two blocks of 1,500,000,000 bytes make 3,000,000,000, which
  // would not fit an int, so INT32_MAX is returned.
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    total += iov[i].iov_len;
    if (total >= static_cast<uint64_t>(INT32_MAX)) return INT32_MAX;
  }
  return static_cast<int>(total);
}

// ---- Datagrams ----

int sock_udp_create(const char *ip, uint16_t port, int *fd) {
  return udp_create(ip, port, fd, false);
}

int sock_udp6_create(const char *ip, uint16_t port, int *fd) {
  return udp_create(ip, port, fd, true);
}

int sock_sendto2(int fd, const void *data, int len, const ipaddr_t *to, int *sent, int *err) {
  set_out(sent, 0);
  if (!to || len < 0 || (!data && len > 0)) {
    set_out(err, EINVAL);
    return -1;
  }
  sockaddr_storage ss;
  socklen_t sl = ipaddr_to_sockaddr(to, &ss);
  ssize_t n = -1;
  int e = 0;
  // The first call is attempt 0, so a limit of 3 would mean four calls with three sleeps between
  // them. An error that waiting cannot cure ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    n = call_sendto(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&ss), sl);
    if (n >= 0) break;
    e = errno;
    if (!is_would_block(e) || attempt >= SOCK_SENDTO_RETRIES) break;
    sleep_one_ms();
  }
  if (n > 0) {
    set_out(sent, static_cast<int>(n));
    set_out(err, 0);
    return 0;
  }
  set_out(err, n < 0 ? e : 0);
  return -1;
}

// Takes address literals only: a host name is refused with EINVAL and not looked up.
int sock_sendto(int fd, const void *data, int len, const char *ip, uint16_t port, int *sent,
                int *err) {
  ipaddr_t to;
  if (!parse_destination(&to, ip, port)) {
    set_out(sent, 0);
    set_out(err, EINVAL);
    return -1;
  }
  return sock_sendto2(fd, data, len, &to, sent, err);
}

int sock_recvfrom2(int fd, void *buf, int size, ipaddr_t *from, int *len, int *err) {
  set_out(len, 0);
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t sl = sizeof(ss);
  ssize_t n;
  // Only an interrupted call is repeated. An empty queue comes back as -1 with EAGAIN in err.
  do {
    // A datagram longer than size is cut to fit, and its remainder is lost.
    n = recvfrom(fd, buf, size > 0 ? static_cast<size_t>(size) : 0, 0,
                 reinterpret_cast<sockaddr *>(&ss), &sl);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    set_out(err, errno);
    return -1;
  }
  if (from && sockaddr_to_ipaddr(reinterpret_cast<sockaddr *>(&ss), from) != 0)
    memset(from, 0, sizeof(*from));
  // An empty datagram is valid and gives 0 with len 0, so callers must judge by the return value
  // and not by len.
  set_out(len, static_cast<int>(n));
  set_out(err, 0);
  return 0;
}

// The text is always IPv4-sized, so ip needs SOCK_IPV4_STRLEN bytes.
int sock_recvfrom(int fd, void *buf, int size, char *ip, uint16_t *port, int *len, int *err) {
  ipaddr_t from;
  int rc = sock_recvfrom2(fd, buf, size, &from, len, err);
  if (rc != 0) return rc;
  if (ip) {
    if (!from.is_ipv6) {
      sock_addr_get_ip(&from, ip);
    } else if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(from.address.bytes))) {
      snprintf(ip, SOCK_IPV4_STRLEN, "%u.%u.%u.%u", from.address.bytes[12],
               from.address.bytes[13], from.address.bytes[14], from.address.bytes[15]);
    } else {
      // Any other IPv6 sender has no IPv4 form: the text is empty, while the port is still filled
      // in.
      ip[0] = '\0';
    }
  }
  if (port) *port = sock_addr_get_port(&from);
  return 0;
}

int sock_upair_create(sock_upair_t *pair, ipaddr_t *addrs) {
  if (!pair) return -1;
  // Set before the first failure can happen, so that sock_upair_close on a pair that was never
  // completed closes nothing.
  pair->rfd = -1;
  pair->wfd = -1;
  unique_fd r, w;
  ipaddr_t ra, wa;
  {
    int fd = -1;
    // Port 0 lets the kernel choose; getsockname below finds out which port it was, and each end
    // needs the other's to connect.
    if (sock_udp_create("127.0.0.1", 0, &fd) != 0) return -1;
    r.reset(fd);
    if (sock_udp_create("127.0.0.1", 0, &fd) != 0) return -1;
    w.reset(fd);
  }
  sockaddr_storage ss;
  socklen_t sl = sizeof(ss);
  if (getsockname(r.get(), reinterpret_cast<sockaddr *>(&ss), &sl) != 0 ||
      sockaddr_to_ipaddr(reinterpret_cast<sockaddr *>(&ss), &ra) != 0)
    return -1;
  // getsockname has overwritten the length with the size of the first address, so the full room is
  // set again.
  sl = sizeof(ss);
  if (getsockname(w.get(), reinterpret_cast<sockaddr *>(&ss), &sl) != 0 ||
      sockaddr_to_ipaddr(reinterpret_cast<sockaddr *>(&ss), &wa) != 0)
    return -1;
  // Connected to each other: the kernel then delivers to rfd only what wfd
  // sent, so no other local process can inject messages into the pipe.
  sl = ipaddr_to_sockaddr(&wa, &ss);
  if (connect(r.get(), reinterpret_cast<sockaddr *>(&ss), sl) != 0) return -1;
  sl = ipaddr_to_sockaddr(&ra, &ss);
  if (connect(w.get(), reinterpret_cast<sockaddr *>(&ss), sl) != 0) return -1;

  pair->raddr = ra;
  pair->waddr = wa;
  // addrs, when given, must have room for two records: the reading end first, then the writing
  // end.
  if (addrs) {
    addrs[0] = ra;
    addrs[1] = wa;
  }
  pair->rfd = r.release();
  pair->wfd = w.release();
  return 0;
}

int sock_upair_send(int fd, const void *data, int len, const ipaddr_t *to) {
  int sent = 0;
  int err = 0;
  // sock_sendto2 already waits out a full buffer for a bounded time. After a -1 the message has
  // not been queued, and the caller has to deal with that.
  int rc = sock_sendto2(fd, data, len, to, &sent, &err);
  if (rc != 0) {
    char eb[SOCK_STRERR_LEN];
    TPLOG(3, "fd=%d size/send %d/%d ret %d syserr [%s]", fd, len, sent, rc, sock_strerr(err, eb));
    return -1;
  }
  return 0;
}

int sock_upair_close(sock_upair_t *pair) {
  if (!pair) return 0;
  sock_close_fd(pair->rfd);
  sock_close_fd(pair->wfd);
  // With both numbers at -1 a second close does nothing and cannot hit a descriptor that has since
  // been reused.
  pair->rfd = -1;
  pair->wfd = -1;
  return 0;
}

// ---- Addresses ----

ipaddr_t *sock_set_addr(ipaddr_t *a, const char *ip, uint16_t port) {
  thread_local ipaddr_t tl_rec;
  // With a null a the result is a per-thread record, valid until the next such call of this
  // function on the thread.
  ipaddr_t *out = a ? a : &tl_rec;
  // The parse result is dropped: a malformed text yields the unspecified address with the port
  // set, and the caller is not told.
  parse_addr(out, ip, has_colon(ip), port);
  return out;
}

ipaddr_t *sock_set_addr4(ipaddr_t *a, const char *ip, uint16_t port) {
  thread_local ipaddr_t tl_rec;
  ipaddr_t *out = a ? a : &tl_rec;
  // The family is fixed, so an IPv6 text such as ::1 does not parse here and gives 0.0.0.0.
  parse_addr(out, ip, false, port);
  return out;
}

ipaddr_t *sock_set_addr6(ipaddr_t *a, const char *ip, uint16_t port) {
  thread_local ipaddr_t tl_rec;
  ipaddr_t *out = a ? a : &tl_rec;
  parse_addr(out, ip, true, port);
  return out;
}

uint16_t sock_addr_get_port(const ipaddr_t *a) { return a ? ntohs(a->port) : 0; }

char *sock_addr_get_ip(const ipaddr_t *a, char *buf) {
  thread_local char tl_buf[SOCK_IPV6_STRLEN];
  if (!a) return nullptr;
  char *out = buf ? buf : tl_buf;
  // For an IPv6 record a caller's buf must hold SOCK_IPV6_STRLEN bytes; SOCK_IPV4_STRLEN is enough
  // only when the record is known to be IPv4.
  if (a->is_ipv6) return sock_nnum2ip6str(a->address.bytes, out);
  const uint8_t *b = a->address.bytes;
  snprintf(out, SOCK_IPV4_STRLEN, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

char *sock_addr_to_string(const ipaddr_t *a, char *buf, int size) {
  thread_local char tl_buf[SOCK_ADDR_STRLEN];
  char *out = buf;
  size_t room = size > 0 ? static_cast<size_t>(size) : 0;
  // A missing or very small buffer is replaced by the per-thread one, so callers must use the
  // returned pointer and not assume the text is in buf.
  if (!buf || size < 9) {
    out = tl_buf;
    room = sizeof(tl_buf);
  }
  if (!a) {
    out[0] = '\0';
    return out;
  }
  char ip[SOCK_IPV6_STRLEN];
  // An IPv6 address gets no brackets, so the port is what follows the last colon. Text beyond room
  // is cut.
  snprintf(out, room, "%s:%u", sock_addr_get_ip(a, ip), static_cast<unsigned>(ntohs(a->port)));
  return out;
}

// Writes the full form without shortening zeros: ::1 becomes
// 0000:0000:0000:0000:0000:0000:0000:0001. Texts compared with this one must be in the same form.
char *sock_nnum2ip6str(const uint8_t *addr16, char *buf) {
  if (!addr16 || !buf) return buf;
  const uint8_t *b = addr16;
  snprintf(buf, SOCK_IPV6_STRLEN,
           "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  return buf;
}

uint16_t sock_hport2nport(uint16_t port) {
  // Swaps the two bytes whatever the machine's byte order: 80 is 0x0050 and becomes 0x5000, or
  // 20480. A second swap restores the value.
  return static_cast<uint16_t>((port >> 8) | (port << 8));
}

// The size of the result tells what differed: 10 for the address, 1 for the port alone. A null
// record sorts before a real one. is_ipv6 is not looked at, so both records must be IPv4.
int sock_ipv4addr_comp(const ipaddr_t *a, const ipaddr_t *b) {
  if (a == b) return 0;
  if (!a) return -10;
  if (!b) return 10;
  uint32_t aa = ntohl(a->address.ipv4);
  uint32_t ba = ntohl(b->address.ipv4);
  if (aa != ba) return aa < ba ? -10 : 10;
  uint16_t ap = ntohs(a->port);
  uint16_t bp = ntohs(b->port);
  if (ap != bp) return ap < bp ? -1 : 1;
  return 0;
}

bool sock_addr_is_local(const ipaddr_t *a) {
  if (!a) return false;
  const uint8_t *b = a->address.bytes;
  if (a->is_ipv6) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (memcmp(b, loopback, 16) == 0) return true;
    // The link-local block fe80::/10 fixes only the top two bits of the second byte, which
    // therefore runs from 0x80 to 0xbf.
    if (b[0] == 0xfe && b[1] >= 0x80 && b[1] <= 0xbf) return true;
    return b[0] == 0xff;
  }
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
  if (b[0] == 127) return true;
  return b[0] == 169 && b[1] == 254;
}

// Fills out with the address that get (getsockname or getpeername) gives
// for fd, or zeroes it when there is none.
static ipaddr_t *sock_name_into(int fd, ipaddr_t *out, int (*get)(int, sockaddr *, socklen_t *)) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t sl = sizeof(ss);
  if (get(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0 ||
      sockaddr_to_ipaddr(reinterpret_cast<sockaddr *>(&ss), out) != 0)
    memset(out, 0, sizeof(*out));
  return out;
}

ipaddr_t *sock_sockname(int fd, ipaddr_t *a) {
  thread_local ipaddr_t tl_rec;
  return sock_name_into(fd, a ? a : &tl_rec, getsockname);
}

ipaddr_t *sock_peername(int fd, ipaddr_t *a) {
  thread_local ipaddr_t tl_rec;
  return sock_name_into(fd, a ? a : &tl_rec, getpeername);
}

char *sock_ipv4_localaddr(int fd, char *buf, int size) {
  ipaddr_t a;
  return sock_addr_to_string(sock_sockname(fd, &a), buf, size);
}

// Returns 1 or -1, never 0, so the result must not be tested as a plain truth value. addr is
// written only on success.
int sock_valid_ip4str(const char *text, struct in_addr *addr) {
  in_addr tmp;
  if (!text || inet_pton(AF_INET, text, &tmp) != 1) return -1;
  if (addr) *addr = tmp;
  return 1;
}

int sock_valid_ip6str(const char *text, struct in6_addr *addr) {
  in6_addr tmp;
  if (!text || inet_pton(AF_INET6, text, &tmp) != 1) return -1;
  if (addr) *addr = tmp;
  return 1;
}

// ---- System services ----

int sock_list_ifaddr(sock_ifaddr_cb cb, void *user) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    TPLOG(4, "getifaddrs failed");
    return -1;
  }
  int ret = 0;
  for (ifaddrs *it = list; it; it = it->ifa_next) {
    // An interface can be listed without an address, and then this pointer is null.
    if (!it->ifa_addr) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    int fam = it->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    ipaddr_t a;
    if (sockaddr_to_ipaddr(it->ifa_addr, &a) != 0) continue;
    a.port = 0;
    // The callback cannot stop the walk, and the result of its last call becomes the return value.
    // The name and the record are valid only during the call, so it must copy what it wants to
    // keep.
    if (cb) ret = cb(it->ifa_name, &a, user);
  }
  freeifaddrs(list);
  return ret;
}

ipaddr_t *sock_default_route_ip(ipaddr_t *a, int ipv6) {
  thread_local ipaddr_t tl_rec;
  ipaddr_t *out = a ? a : &tl_rec;
  // Prepared first as the unspecified address of the asked family, which is what each early return
  // below then delivers.
  memset(out, 0, sizeof(*out));
  out->is_ipv6 = ipv6 ? 1 : 0;

  unique_fd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return out;
  ipaddr_t probe;
  parse_addr(&probe, ipv6 ? k_route_probe_v6 : k_route_probe_v4, ipv6 != 0, k_route_probe_port);
  sockaddr_storage ss;
  socklen_t sl = ipaddr_to_sockaddr(&probe, &ss);
  // Fails when the system has no route for this family.
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&ss), sl) != 0) return out;

  ipaddr_t local;
  // sl held the destination's length; getsockname needs the full room of ss.
  sl = sizeof(ss);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &sl) != 0 ||
      sockaddr_to_ipaddr(reinterpret_cast<sockaddr *>(&ss), &local) != 0 ||
      (local.is_ipv6 != 0) != (ipv6 != 0))
    return out;
  // The address only: the port belonged to the probe socket.
  memcpy(out->address.bytes, local.address.bytes, sizeof(out->address.bytes));
  return out;
}

// Blocks for as long as the resolver takes. Only IPv4 results are considered and the first is
// used. It writes the four address bytes and the port and leaves the rest of the record, is_ipv6
// included, as the caller set it.
int sock_dns_resolve(const char *host, const char *service, ipaddr_t *a) {
  if (!host || !a) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0) return -1;
  int rc = -1;
  for (addrinfo *it = res; it; it = it->ai_next) {
    if (it->ai_family != AF_INET || !it->ai_addr) continue;
    sockaddr_in s4;
    memcpy(&s4, it->ai_addr, sizeof(s4));
    memcpy(a->address.bytes, &s4.sin_addr, 4);
    a->port = s4.sin_port;
    rc = 0;
    break;
  }
  freeaddrinfo(res);
  return rc;
}

// ---- Test seam ----

void sock_set_sendto_fn(sock_sendto_fn fn) { g_sendto_fn.store(fn, std::memory_order_release); }

}  // extern "C"
