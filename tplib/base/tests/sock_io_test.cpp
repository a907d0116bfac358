// Socket helpers on real sockets. Runs in its own network namespace: lo with
// 127.0.0.1 and 10.200.0.1, plus a veth pair that one test creates itself.
// Nothing is sent to any address outside the namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ctype.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sock.h"
#include "tp_log.h"

namespace {

// Drives the socket helpers on live descriptors and compares return codes, output arguments, errno
// and log text with exact expectations. TCP tests mostly start from make_tcp_pair, which listens
// on port 0, reads the chosen port back and connects to it, so no fixed port is needed. The
// helpers return nonblocking sockets, so a test calls wait_for before it expects data or a
// connection. fd_guard owns descriptors, and open_fd_count taken before and after a failing call
// shows whether one was left open. Fixtures that change shared state (the sendto hook, the
// interfaces, the logger) undo it in TearDown, because later tests may depend on it.
const char *const k_v6_loopback = "0000:0000:0000:0000:0000:0000:0000:0001";

// The descriptor that opendir itself holds is counted too. This adds one to every successful
// result, so two counts can be compared, but a single count is not the exact number of open files.
int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent *e = readdir(d)) {
    // Skips "." and ".."; the other entries in this directory are descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Waits (without a time limit: the test runner's time-out catches a hang)
// until fd reports one of the events.
short wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  // A signal can interrupt poll before anything happens on fd, so EINTR starts the wait again
  // instead of being returned as "no event".
  do {
    rc = poll(&p, 1, -1);
  } while (rc < 0 && errno == EINTR);
  // poll may add POLLERR or POLLHUP although they were not requested. A nonzero result therefore
  // doesn't prove that the requested event came, and callers mask it.
  return rc > 0 ? p.revents : 0;
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int int_option(int fd, int level, int opt) {
  // If getsockopt fails, -1 stays in place, which equals none of the values the tests expect.
  // Reading SO_ERROR through this function also clears the pending error, so a second read would
  // give 0.
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

std::string ip_text(const ipaddr_t &a) {
  // Sized for the longer IPv6 text so that either family fits. The result is copied into the
  // returned string before this buffer goes away.
  char buf[SOCK_IPV6_STRLEN];
  return sock_addr_get_ip(&a, buf);
}

// Closes its descriptor at scope end. Code that closes fd earlier must set it to -1, or the
// destructor would close the same number again, which may by then belong to another socket.
struct fd_guard {
  int fd = -1;
  ~fd_guard() { sock_close_fd(fd); }
};

// A connected loopback TCP pair made through the helpers under test.
struct tcp_pair {
  fd_guard listener, client, server;
  std::string peer_ip;
  uint16_t peer_port = 0;
};

// Fills a caller's object because ASSERT macros need a void function. They leave only this
// function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void make_tcp_pair(tcp_pair &p, const char *bind_ip = nullptr) {
  ASSERT_EQ(sock_tcp_listen("127.0.0.1", 0, &p.listener.fd), 0);
  uint16_t port = sock_addr_get_port(sock_sockname(p.listener.fd, nullptr));
  ASSERT_NE(port, 0);
  // Returns 0 once the connect has started; the handshake may still be running. That is why both
  // ends are waited for below.
  ASSERT_EQ(sock_tcp_connect(bind_ip, 0, "127.0.0.1", port, &p.client.fd), 0);
  ASSERT_GE(p.client.fd, 0);
  // The listener is nonblocking, so accepting before it is readable could return -1 although the
  // client is on its way.
  ASSERT_TRUE(wait_for(p.listener.fd, POLLIN) & POLLIN);
  char ip[SOCK_IPV4_STRLEN];
  ASSERT_EQ(sock_accept(p.listener.fd, ip, &p.peer_port, &p.server.fd), 0);
  ASSERT_GE(p.server.fd, 0);
  p.peer_ip = ip;
  // The client becomes writable when its handshake is complete. Without this wait a test's first
  // send could come too early.
  ASSERT_TRUE(wait_for(p.client.fd, POLLOUT) & POLLOUT);
}

// The peer closes with SO_LINGER 0, which resets the connection; waits until
// the reset has reached fd.
void reset_by_peer(int fd, fd_guard &peer) {
  // Linger on with a time of 0 makes close drop the connection with a reset instead of the normal
  // closing sequence.
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
  close(peer.fd);  // a plain close: shutdown first would end the stream orderly
  peer.fd = -1;
  // An orderly close would give POLLIN alone. Requiring POLLERR or POLLHUP proves that the reset
  // itself arrived.
  ASSERT_TRUE(wait_for(fd, POLLIN) & (POLLERR | POLLHUP));
}

// ---- TCP connect, listen and accept ----

TEST(SockTcp, ConnectAndAcceptReportAddresses) {
  tcp_pair p;
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(p, "10.200.0.1"));
  // The client was bound to the requested source address.
  EXPECT_EQ(p.peer_ip, "10.200.0.1");
  EXPECT_EQ(p.peer_port, sock_addr_get_port(sock_sockname(p.client.fd, nullptr)));
  ipaddr_t local, peer;
  sock_sockname(p.client.fd, &local);
  sock_peername(p.server.fd, &peer);
  EXPECT_EQ(sock_ipv4addr_comp(&local, &peer), 0);

  // On Linux an accepted socket doesn't inherit O_NONBLOCK from its listener, so the server end is
  // checked separately.
  for (int fd : {p.client.fd, p.server.fd}) {
    EXPECT_TRUE(nonblocking(fd));
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  }
  EXPECT_TRUE(nonblocking(p.listener.fd));
  EXPECT_EQ(int_option(p.listener.fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(p.client.fd, SOL_SOCKET, SO_REUSEADDR), 1);

  char buf[SOCK_ADDR_STRLEN];
  // An accepted socket has the same local port as its listener, so this is the port the client
  // connected to.
  std::string want = "127.0.0.1:" + std::to_string(sock_addr_get_port(sock_sockname(p.server.fd, nullptr)));
  EXPECT_EQ(sock_ipv4_localaddr(p.server.fd, buf, sizeof(buf)), std::string(want));

  // Nothing else pending: the accept would block and hands back no socket.
  int before = open_fd_count();
  // Preset to a value that is neither -1 nor the expected result, to prove that the failing call
  // writes the output.
  int fd = 123;
  char ip[SOCK_IPV4_STRLEN];
  EXPECT_EQ(sock_accept(p.listener.fd, ip, nullptr, &fd), -1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(open_fd_count(), before);
}

TEST(SockTcp, BadClientBindTextIsIgnored) {
  tcp_pair p;
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(p, "abc"));
  EXPECT_EQ(p.peer_ip, "127.0.0.1");
}

TEST(SockTcp, Ipv6ListenConnectAccept) {
  fd_guard listener, client, server;
  ASSERT_EQ(sock_tcp_listen_ipv6("::1", 0, &listener.fd), 0);
  uint16_t port = sock_addr_get_port(sock_sockname(listener.fd, nullptr));
  ASSERT_EQ(sock_tcp_connect(nullptr, 0, "::1", port, &client.fd), 0);
  ASSERT_TRUE(wait_for(listener.fd, POLLIN) & POLLIN);
  char ip[SOCK_IPV6_STRLEN];
  uint16_t peer_port = 0;
  ASSERT_EQ(sock_accept6(listener.fd, ip, &peer_port, &server.fd), 0);
  // The helper writes all eight groups with leading zeros, so the short form "::1" would not
  // compare equal.
  EXPECT_STREQ(ip, k_v6_loopback);
  ipaddr_t local;
  sock_sockname(client.fd, &local);
  EXPECT_EQ(local.is_ipv6, 1);
  EXPECT_EQ(peer_port, sock_addr_get_port(&local));
}

TEST(SockTcp, ConnectToClosedPortStartsAndIsRefusedLater) {
  // A bound socket that does not listen: connects to its port are refused.
  fd_guard closed;
  closed.fd = socket(AF_INET, SOCK_STREAM, 0);
  // Holding the port keeps other sockets from listening on it while the test runs.
  ASSERT_EQ(sock_bind_addr(closed.fd, "127.0.0.1", 0), 0);
  uint16_t port = sock_addr_get_port(sock_sockname(closed.fd, nullptr));

  fd_guard c;
  ASSERT_EQ(sock_tcp_connect(nullptr, 0, "127.0.0.1", port, &c.fd), 0);
  ASSERT_GE(c.fd, 0);
  // The result isn't checked because a refused connect also ends the wait. The outcome is read
  // from SO_ERROR afterwards.
  wait_for(c.fd, POLLOUT);
  EXPECT_EQ(int_option(c.fd, SOL_SOCKET, SO_ERROR), ECONNREFUSED);
}

TEST(SockTcp, MalformedDestinationIsRefused) {
  fd_guard listener;
  ASSERT_EQ(sock_tcp_listen("127.0.0.1", 0, &listener.fd), 0);
  uint16_t port = sock_addr_get_port(sock_sockname(listener.fd, nullptr));
  // Covers too few parts, a part above 255, no address at all, an appended port and a leading
  // space. "1.2.3" matters because inet_aton would take it as 1.2.0.3.
  const char *bad[] = {"1.2.3", "300.1.1.1", "abc", "", nullptr, "::zz", "127.0.0.1:80", " 127.0.0.1"};
  fd_guard probe;
  // One socket serves all the bad texts and then the valid one, which shows that refused calls
  // leave it usable. It is a plain blocking socket, so the last connect finishes before it
  // returns.
  probe.fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe.fd, 0);
  for (const char *text : bad) {
    SCOPED_TRACE(text ? text : "(null)");
    int before = open_fd_count();
    int fd = 123;
    EXPECT_EQ(sock_tcp_connect(nullptr, 0, text, port, &fd), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(open_fd_count(), before);

    // Cleared first so that a value left by an earlier call can't satisfy the EINVAL check.
    errno = 0;
    EXPECT_EQ(sock_connect(probe.fd, text, port), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // Nothing reached the listener (0.0.0.0 would have connected to it).
  int fd = -1;
  EXPECT_EQ(sock_accept(listener.fd, nullptr, nullptr, &fd), -1);
  // sock_connect itself works on a valid text.
  EXPECT_EQ(sock_connect(probe.fd, "127.0.0.1", port), 0);
}

// Only null or "" means any; every other text must parse, or nothing is bound.
TEST(SockBind, InvalidBindTextsFail) {
  const char *bad4[] = {"1.2.3", "300.1.1.1", "abc", "::1", "1.2.3.4 "};
  const char *bad6[] = {"1.2.3", "300.1.1.1", "abc", "1.2.3.4", "::zz"};
  for (const char *text : bad4) {
    SCOPED_TRACE(text);
    int before = open_fd_count();
    int fd = 123;
    EXPECT_EQ(sock_tcp_listen(text, 0, &fd), -1);
    EXPECT_EQ(fd, -1);
    // Set again because the previous call has just written -1, which would hide a missing write
    // here.
    fd = 123;
    EXPECT_EQ(sock_udp_create(text, 0, &fd), -1);
    EXPECT_EQ(fd, -1);
    fd_guard s;
    s.fd = socket(AF_INET, SOCK_DGRAM, 0);
    errno = 0;
    EXPECT_EQ(sock_bind_addr(s.fd, text, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sock_addr_get_port(sock_sockname(s.fd, nullptr)), 0);  // still unbound
    // Closed by hand, since this socket was opened after the first count and the guard would close
    // it only after the second.
    sock_close_fd(s.fd);
    s.fd = -1;
    EXPECT_EQ(open_fd_count(), before);
  }
  for (const char *text : bad6) {
    SCOPED_TRACE(text);
    int before = open_fd_count();
    int fd = 123;
    EXPECT_EQ(sock_tcp_listen_ipv6(text, 0, &fd), -1);
    EXPECT_EQ(fd, -1);
    fd = 123;
    EXPECT_EQ(sock_udp6_create(text, 0, &fd), -1);
    EXPECT_EQ(fd, -1);
    fd_guard s;
    s.fd = socket(AF_INET6, SOCK_DGRAM, 0);
    EXPECT_EQ(sock_bind_ipv6addr(s.fd, text, 0), -1);
    sock_close_fd(s.fd);
    s.fd = -1;
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST(SockBind, NullOrEmptyMeansAny) {
  // The cast gives both list elements the same type; a bare nullptr beside a string literal would
  // leave the loop's element type undeducible.
  for (const char *text : {static_cast<const char *>(nullptr), ""}) {
    fd_guard t, u, t6, u6;
    ASSERT_EQ(sock_tcp_listen(text, 0, &t.fd), 0);
    ASSERT_EQ(sock_udp_create(text, 0, &u.fd), 0);
    ASSERT_EQ(sock_tcp_listen_ipv6(text, 0, &t6.fd), 0);
    ASSERT_EQ(sock_udp6_create(text, 0, &u6.fd), 0);
    for (int fd : {t.fd, u.fd}) {
      ipaddr_t a;
      sock_sockname(fd, &a);
      EXPECT_EQ(ip_text(a), "0.0.0.0");
      EXPECT_NE(sock_addr_get_port(&a), 0);
      EXPECT_TRUE(nonblocking(fd));
    }
    for (int fd : {t6.fd, u6.fd}) {
      ipaddr_t a;
      sock_sockname(fd, &a);
      EXPECT_EQ(a.is_ipv6, 1);
      EXPECT_EQ(ip_text(a), "0000:0000:0000:0000:0000:0000:0000:0000");
    }
  }
}

// ---- Stream send and receive conventions ----

TEST(SockStream, SendRecvAndOrderlyClose) {
  tcp_pair p;
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(p));
  char buf[64];
  // Starts at -7, a value the helpers are not expected to produce, so the checks below show that
  // both outputs are written even when nothing is received.
  int got = -7, err = -7;
  EXPECT_EQ(sock_recv(p.server.fd, buf, sizeof(buf), &got, &err), -1);  // nothing waiting
  EXPECT_EQ(got, 0);
  EXPECT_EQ(err, EAGAIN);

  int sent = 0;
  ASSERT_EQ(sock_send(p.client.fd, "hello", 5, &sent, &err), 0);
  EXPECT_EQ(sent, 5);
  ASSERT_TRUE(wait_for(p.server.fd, POLLIN) & POLLIN);
  ASSERT_EQ(sock_recv(p.server.fd, buf, sizeof(buf), &got, &err), 0);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(memcmp(buf, "hello", 5), 0);

  // A send of 0 bytes counts as closed.
  EXPECT_EQ(sock_send(p.client.fd, "", 0, &sent, &err), -2);
  EXPECT_EQ(sent, 0);

  sock_close_fd(p.client.fd);
  p.client.fd = -1;
  ASSERT_TRUE(wait_for(p.server.fd, POLLIN) & POLLIN);
  got = -7;
  // A closed stream returns 0 just as received data does, and only a count of 0 tells them apart.
  // -1 is what the empty but open stream gave above.
  EXPECT_EQ(sock_recv(p.server.fd, buf, sizeof(buf), &got, &err), 0);
  EXPECT_EQ(got, 0);
}

TEST(SockStream, VectorSendAndReceive) {
  tcp_pair p;
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(p));
  char a[2], b[10];
  // Two bytes fit in the first buffer, so the five bytes "abcde" must be split as "ab" and "cde".
  iovec in[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
  EXPECT_EQ(sock_readv(p.server.fd, in, 2), -1);  // nothing waiting

  char x[] = "ab", y[] = "cde";
  // The last entry has length 0 and adds nothing, so the expected total is 2 + 3 + 0 = 5.
  iovec out[3] = {{x, 2}, {y, 3}, {y, 0}};
  EXPECT_EQ(sock_writev(p.client.fd, out, 3), 5);
  ASSERT_TRUE(wait_for(p.server.fd, POLLIN) & POLLIN);
  EXPECT_EQ(sock_readv(p.server.fd, in, 2), 5);
  EXPECT_EQ(memcmp(a, "ab", 2), 0);
  EXPECT_EQ(memcmp(b, "cde", 3), 0);

  sock_close_fd(p.client.fd);
  p.client.fd = -1;
  ASSERT_TRUE(wait_for(p.server.fd, POLLIN) & POLLIN);
  // The vector calls return the byte count directly: above 0 for data, 0 for a closed connection
  // and -1 for would-block.
  EXPECT_EQ(sock_readv(p.server.fd, in, 2), 0);
}

// Each operation on a connection the peer has reset reports a failure of the
// connection, with the system error where the helper has an error output.
TEST(SockStream, ResetPeer) {
  // Wraps helpers with different signatures in one form. Where a helper has a count output, op
  // returns 99 if that count isn't 0, which matches no expected result and so fails the case.
  struct reset_case {
    const char *name;
    int (*op)(int fd, int *err);
    int want;
  };
  const reset_case cases[] = {
      {"send",
       [](int fd, int *err) {
         int sent = -7;
         int rc = sock_send(fd, "x", 1, &sent, err);
         return sent == 0 ? rc : 99;
       },
       -2},
      {"recv",
       [](int fd, int *err) {
         char buf[8];
         int got = -7;
         int rc = sock_recv(fd, buf, sizeof(buf), &got, err);
         return got == 0 ? rc : 99;
       },
       0},
      {"writev",
       [](int fd, int *err) {
         char x[] = "x";
         iovec v{x, 1};
         int rc = sock_writev(fd, &v, 1);
         *err = errno;  // no error output: the system call's errno
         return rc;
       },
       0},
      {"readv",
       [](int fd, int *err) {
         char x[4];
         iovec v{x, sizeof(x)};
         int rc = sock_readv(fd, &v, 1);
         *err = errno;
         return rc;
       },
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection: the kernel gives a pending socket error to the first call
    // that meets it and then clears it, so a second operation would not see ECONNRESET.
    tcp_pair p;
    ASSERT_NO_FATAL_FAILURE(make_tcp_pair(p));
    ASSERT_NO_FATAL_FAILURE(reset_by_peer(p.client.fd, p.server));
    int err = 0;
    EXPECT_EQ(c.op(p.client.fd, &err), c.want);
    EXPECT_EQ(err, ECONNRESET);
  }
}

TEST(SockStream, FullSendBufferWouldBlock) {
  tcp_pair p;
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(p));
  // Small buffers on both sides fill quickly, as the server never reads.
  int small = 4096;
  setsockopt(p.client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(p.server.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::vector<char> chunk(65536, 'z');
  int rc = 0, err = 0, sent = 0;
  // The limit only stops a helper that never reports a full buffer; normally the first nonzero
  // result ends the loop long before 100000 rounds.
  for (int i = 0; i < 100000 && rc == 0; ++i)
    rc = sock_send(p.client.fd, chunk.data(), static_cast<int>(chunk.size()), &sent, &err);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_EQ(sent, 0);
  char x[] = "x";
  iovec v{x, 1};
  // One byte is refused too, and as would-block (-1), not as the 0 that means a closed connection.
  EXPECT_EQ(sock_writev(p.client.fd, &v, 1), -1);
}

// ---- Datagrams ----

TEST(SockUdp, RoundTripAndEmptyDatagram) {
  fd_guard a, b;
  ASSERT_EQ(sock_udp_create("127.0.0.1", 0, &a.fd), 0);
  ASSERT_EQ(sock_udp_create("127.0.0.1", 0, &b.fd), 0);
  ipaddr_t aa, ba;
  sock_sockname(a.fd, &aa);
  sock_sockname(b.fd, &ba);

  char buf[64];
  int len = -7, err = -7;
  ipaddr_t from;
  EXPECT_EQ(sock_recvfrom2(b.fd, buf, sizeof(buf), &from, &len, &err), -1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(err, EAGAIN);

  int sent = 0;
  ASSERT_EQ(sock_sendto(a.fd, "ping", 4, "127.0.0.1", sock_addr_get_port(&ba), &sent, &err), 0);
  EXPECT_EQ(sent, 4);
  ASSERT_TRUE(wait_for(b.fd, POLLIN) & POLLIN);
  char ip[SOCK_IPV4_STRLEN];
  uint16_t port = 0;
  ASSERT_EQ(sock_recvfrom(b.fd, buf, sizeof(buf), ip, &port, &len, &err), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(err, 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(port, sock_addr_get_port(&aa));

  // An empty datagram is a datagram of length 0, not an error.
  sockaddr_storage ss;
  socklen_t sl = ipaddr_to_sockaddr(&ba, &ss);
  ASSERT_EQ(sendto(a.fd, "", 0, 0, reinterpret_cast<sockaddr *>(&ss), sl), 0);
  ASSERT_TRUE(wait_for(b.fd, POLLIN) & POLLIN);
  len = -7;
  // Filled with a pattern because the memcmp below covers the whole record. It passes only if the
  // helper also sets the bytes that an IPv4 address doesn't use.
  memset(&from, 0xab, sizeof(from));
  ASSERT_EQ(sock_recvfrom2(b.fd, buf, sizeof(buf), &from, &len, &err), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(memcmp(&from, &aa, sizeof(aa)), 0);

  // A destination text that does not parse is refused, not sent to 0.0.0.0.
  for (const char *bad : {"1.2.3", "abc", "", static_cast<const char *>(nullptr)}) {
    sent = -7;
    EXPECT_EQ(sock_sendto(a.fd, "x", 1, bad, sock_addr_get_port(&ba), &sent, &err), -1);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(err, EINVAL);
  }
  EXPECT_EQ(sock_recvfrom2(b.fd, buf, sizeof(buf), &from, &len, &err), -1);
}

TEST(SockUdp, Ipv6RoundTrip) {
  fd_guard a, b;
  ASSERT_EQ(sock_udp6_create("::1", 0, &a.fd), 0);
  ASSERT_EQ(sock_udp6_create("::1", 0, &b.fd), 0);
  ipaddr_t aa, ba;
  sock_sockname(a.fd, &aa);
  sock_sockname(b.fd, &ba);
  int sent = 0, err = 0, len = 0;
  ASSERT_EQ(sock_sendto2(a.fd, "v6", 2, &ba, &sent, &err), 0);
  ASSERT_TRUE(wait_for(b.fd, POLLIN) & POLLIN);
  char buf[8];
  ipaddr_t from;
  ASSERT_EQ(sock_recvfrom2(b.fd, buf, sizeof(buf), &from, &len, &err), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(memcmp(&from, &aa, sizeof(aa)), 0);
}

// ---- Bounded retry of a datagram send ----

struct fake_send {
  static inline int calls = 0;
  static inline int fail_times = 0;  // fail this many calls, then succeed
  static inline int error = EAGAIN;
  static ssize_t fn(int, const void *, size_t len, int, const sockaddr *, socklen_t) {
    // The counter goes up on failures and successes alike. With fail_times 2, calls 0 and 1 fail
    // and the third succeeds.
    if (calls++ < fail_times) {
      errno = error;
      return -1;
    }
    return static_cast<ssize_t>(len);
  }
};

// Every send in these tests goes to the fake. TearDown must remove it, or later datagram tests
// would send nothing.
class SockSendtoRetry : public ::testing::Test {
 protected:
  void SetUp() override { sock_set_sendto_fn(&fake_send::fn); }
  void TearDown() override { sock_set_sendto_fn(nullptr); }
};

TEST_F(SockSendtoRetry, WouldBlockIsRetriedABoundedNumberOfTimes) {
  // The bound is one first try plus SOCK_SENDTO_RETRIES. Failing exactly SOCK_SENDTO_RETRIES times
  // leaves the last permitted call to succeed, while 1000 failures outlast the retries. EPERM
  // isn't retried, so it costs a single call.
  const struct {
    const char *name;
    int error;
    int fail_times;
    int want_rc;
    int want_calls;
  } cases[] = {
      {"always EAGAIN", EAGAIN, 1000, -1, 1 + SOCK_SENDTO_RETRIES},
      {"always ENOBUFS", ENOBUFS, 1000, -1, 1 + SOCK_SENDTO_RETRIES},
      {"EAGAIN then sent", EAGAIN, SOCK_SENDTO_RETRIES, 0, 1 + SOCK_SENDTO_RETRIES},
      {"hard error", EPERM, 1000, -1, 1},
      {"at once", EAGAIN, 0, 0, 1},
  };
  ipaddr_t to;
  sock_set_addr(&to, "127.0.0.1", 9);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_send::calls = 0;
    fake_send::fail_times = c.fail_times;
    fake_send::error = c.error;
    int sent = -7, err = -7;
    // The descriptor can be -1 because the fake never uses it.
    EXPECT_EQ(sock_sendto2(-1, "abc", 3, &to, &sent, &err), c.want_rc);
    EXPECT_EQ(fake_send::calls, c.want_calls);
    EXPECT_EQ(sent, c.want_rc == 0 ? 3 : 0);
    EXPECT_EQ(err, c.want_rc == 0 ? 0 : c.error);
  }
  fake_send::calls = 0;
  fake_send::fail_times = 1000;
  fake_send::error = EAGAIN;
  // The pair's send has no error output, but it must keep to the same retry bound.
  EXPECT_EQ(sock_upair_send(-1, "abc", 3, &to), -1);
  EXPECT_EQ(fake_send::calls, 1 + SOCK_SENDTO_RETRIES);
}

// ---- Loopback pair ----

TEST(SockUpair, AddressesAndDelivery) {
  sock_upair_t pair;
  ipaddr_t addrs[2];
  ASSERT_EQ(sock_upair_create(&pair, addrs), 0);
  EXPECT_EQ(ip_text(pair.raddr), "127.0.0.1");
  EXPECT_EQ(ip_text(pair.waddr), "127.0.0.1");
  EXPECT_EQ(memcmp(&addrs[0], &pair.raddr, sizeof(ipaddr_t)), 0);
  EXPECT_EQ(memcmp(&addrs[1], &pair.waddr, sizeof(ipaddr_t)), 0);
  ipaddr_t r, w;
  // Compares the recorded addresses with what the kernel reports for the sockets, as whole records
  // and not just address and port.
  EXPECT_EQ(memcmp(sock_sockname(pair.rfd, &r), &pair.raddr, sizeof(ipaddr_t)), 0);
  EXPECT_EQ(memcmp(sock_sockname(pair.wfd, &w), &pair.waddr, sizeof(ipaddr_t)), 0);
  EXPECT_NE(sock_addr_get_port(&pair.raddr), 0);
  EXPECT_TRUE(nonblocking(pair.rfd));
  EXPECT_TRUE(nonblocking(pair.wfd));

  ASSERT_EQ(sock_upair_send(pair.wfd, "wake", 4, &pair.raddr), 0);
  ASSERT_TRUE(wait_for(pair.rfd, POLLIN) & POLLIN);
  char buf[16];
  ipaddr_t from;
  int len = 0, err = 0;
  ASSERT_EQ(sock_recvfrom2(pair.rfd, buf, sizeof(buf), &from, &len, &err), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(memcmp(&from, &pair.waddr, sizeof(ipaddr_t)), 0);

  // Another local socket sends to raddr. The kernel finds no socket for it and
  // answers with a port-unreachable error, which the (connected) stranger
  // sees; by then the datagram has been dropped, never queued on rfd.
  fd_guard stranger;
  ASSERT_EQ(sock_udp_create("127.0.0.1", 0, &stranger.fd), 0);
  // Connecting is what lets the kernel report the port-unreachable answer on this socket; an
  // unconnected UDP socket would normally not be told.
  ASSERT_EQ(sock_connect(stranger.fd, "127.0.0.1", sock_addr_get_port(&pair.raddr)), 0);
  ASSERT_EQ(send(stranger.fd, "evil", 4, 0), 4);
  // POLLERR is reported without being requested, so asking for POLLIN covers both the refusal and
  // a wrong delivery.
  pollfd pf[2] = {{stranger.fd, POLLIN, 0}, {pair.rfd, POLLIN, 0}};
  int n;
  do {
    n = poll(pf, 2, -1);  // whichever happens first: refusal or delivery
  } while (n < 0 && errno == EINTR);
  ASSERT_GT(n, 0);
  EXPECT_EQ(pf[1].revents, 0) << "rfd received a datagram from another socket";
  EXPECT_TRUE(pf[0].revents & POLLERR);
  EXPECT_EQ(int_option(stranger.fd, SOL_SOCKET, SO_ERROR), ECONNREFUSED);
  EXPECT_EQ(sock_recvfrom2(pair.rfd, buf, sizeof(buf), &from, &len, &err), -1);
  EXPECT_EQ(err, EAGAIN);

  EXPECT_EQ(sock_upair_close(&pair), 0);
  EXPECT_EQ(pair.rfd, -1);
  EXPECT_EQ(pair.wfd, -1);
  EXPECT_EQ(sock_upair_create(nullptr, nullptr), -1);
}

// ---- Addresses of sockets ----

TEST(SockNames, FailureGivesZeroRecordAndNullUsesOwnRecords) {
  ipaddr_t a;
  // With the record filled first, an all-zero result can only come from the helper clearing it on
  // failure.
  memset(&a, 0xab, sizeof(a));
  sock_sockname(-1, &a);
  ipaddr_t zero{};
  EXPECT_EQ(memcmp(&a, &zero, sizeof(a)), 0);
  memset(&a, 0xab, sizeof(a));
  sock_peername(-1, &a);
  EXPECT_EQ(memcmp(&a, &zero, sizeof(a)), 0);

  tcp_pair p;
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(p));
  ipaddr_t listen_addr;
  sock_sockname(p.listener.fd, &listen_addr);
  ipaddr_t *s = sock_sockname(p.client.fd, nullptr);
  ipaddr_t *q = sock_peername(p.client.fd, nullptr);
  EXPECT_NE(s, q);  // one record per function: both results stay readable
  // The client's peer must be the listener's address, and the client's own name must be what the
  // server sees as its peer.
  EXPECT_EQ(sock_ipv4addr_comp(q, &listen_addr), 0);
  EXPECT_EQ(sock_ipv4addr_comp(s, sock_peername(p.server.fd, &a)), 0);
}

// ---- System services ----

int count_calls(const char *, const ipaddr_t *, void *user) {
  // Never returns 0, so a single callback would show in the list function's result as well: the
  // first call gives 101.
  return ++*static_cast<int *>(user) + 100;
}

TEST(SockSystem, LoopbackOnlyNamespace) {
  int calls = 0;
  EXPECT_EQ(sock_list_ifaddr(count_calls, &calls), 0);
  EXPECT_EQ(calls, 0);

  for (int v6 : {0, 1}) {
    SCOPED_TRACE(v6);
    ipaddr_t a;
    memset(&a, 0xab, sizeof(a));
    ASSERT_EQ(sock_default_route_ip(&a, v6), &a);
    // Without a default route the record is zero except for the family flag, which still follows
    // the request.
    ipaddr_t want{};
    want.is_ipv6 = static_cast<uint8_t>(v6);
    EXPECT_EQ(memcmp(&a, &want, sizeof(a)), 0);
  }
  ipaddr_t *st = sock_default_route_ip(nullptr, 0);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(ip_text(*st), "0.0.0.0");
}

struct seen_addr {
  std::string ifname, ip;
  uint8_t is_ipv6;
  uint16_t port;
};

int collect(const char *ifname, const ipaddr_t *a, void *user) {
  auto *v = static_cast<std::vector<seen_addr> *>(user);
  v->push_back({ifname, ip_text(*a), a->is_ipv6, sock_addr_get_port(a)});
  // Gives a different result on each call, for example 10, 20, 30, so the test can tell that the
  // last one is returned.
  return static_cast<int>(v->size()) * 10;
}

class SockVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *cmds[] = {
        "ip link add tlv0 type veth peer name tlv1",
        "ip link set tlv0 up",
        "ip link set tlv1 up",
        "ip addr add 10.99.0.2/24 dev tlv0",
        "ip route add default via 10.99.0.1",
    };
    for (const char *cmd : cmds) {
      // Set before the command runs, because TearDown is called even when SetUp fails halfway and
      // must then still remove the pair.
      created_ = true;
      ASSERT_EQ(system(cmd), 0) << cmd;
    }
  }
  void TearDown() override {
    // Deleting one end removes the pair and the route through it.
    if (created_ && system("ip link del tlv0 2>/dev/null") != 0) ADD_FAILURE() << "ip link del";
  }

 private:
  bool created_ = false;
};

TEST_F(SockVeth, DefaultRouteAndInterfaceList) {
  ipaddr_t a;
  memset(&a, 0xab, sizeof(a));
  sock_default_route_ip(&a, 0);
  // The result is the local address used on that route, not the gateway 10.99.0.1.
  EXPECT_EQ(ip_text(a), "10.99.0.2");
  EXPECT_EQ(a.is_ipv6, 0);
  EXPECT_EQ(a.port, 0);
  // An IPv4 address takes the first 4 of the 16 bytes; the others must have been cleared.
  for (int i = 4; i < 16; ++i) EXPECT_EQ(a.address.bytes[i], 0);

  std::vector<seen_addr> seen;
  int rc = sock_list_ifaddr(collect, &seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(rc, static_cast<int>(seen.size()) * 10);  // the last call's result
  bool found = false;
  // The list isn't compared as a whole, since an interface that comes up may also get a link-local
  // IPv6 address.
  for (const auto &s : seen) {
    SCOPED_TRACE(s.ifname + " " + s.ip);
    EXPECT_NE(s.ifname, "lo");
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.is_ipv6, s.ip.find(':') != std::string::npos ? 1 : 0);
    if (s.ifname == "tlv0" && s.ip == "10.99.0.2") found = true;
  }
  EXPECT_TRUE(found);
}

TEST(SockSystem, ResolveLeavesOtherFieldsAlone) {
  ipaddr_t a;
  memset(&a, 0xab, sizeof(a));
  // The fill would leave the family flag at 0xab. It is set to IPv4 here because the resolver is
  // expected to leave it as it finds it.
  a.is_ipv6 = 0;
  ASSERT_EQ(sock_dns_resolve("localhost", "443", &a), 0);
  EXPECT_EQ(ip_text(a), "127.0.0.1");
  EXPECT_EQ(sock_addr_get_port(&a), 443);
  EXPECT_EQ(a.is_ipv6, 0);
  // In contrast to sock_default_route_ip, only the four address bytes and the port are written, so
  // the fill must survive in the rest.
  for (int i = 4; i < 16; ++i) EXPECT_EQ(a.address.bytes[i], 0xab) << i;

  ASSERT_EQ(sock_dns_resolve("192.0.2.9", "80", &a), 0);  // a literal, no lookup traffic
  EXPECT_EQ(ip_text(a), "192.0.2.9");
  EXPECT_EQ(sock_addr_get_port(&a), 80);

  // No IPv4 answer, or a service that does not exist: the record is untouched.
  ipaddr_t before = a;
  EXPECT_EQ(sock_dns_resolve("::1", "443", &a), -1);
  EXPECT_EQ(sock_dns_resolve("localhost", "no-such-service-name", &a), -1);
  EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
  EXPECT_EQ(sock_dns_resolve(nullptr, "80", &a), -1);
  EXPECT_EQ(sock_dns_resolve("localhost", "80", nullptr), -1);
}

// ---- Log lines ----

std::string errtext(int e) { return std::to_string(e) + "," + strerror(e); }

// Whether pat occurs in text at pos, where '#' in pat stands for one or more
// decimal digits (source line and descriptor numbers).
bool match_at(const std::string &text, size_t pos, const std::string &pat, size_t k) {
  // The whole pattern has been matched; any text after it doesn't matter.
  if (k == pat.size()) return true;
  if (pat[k] == '#') {
    size_t n = 0;
    // The cast is needed because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    while (pos + n < text.size() && isdigit(static_cast<unsigned char>(text[pos + n]))) {
      ++n;
      // Tries the rest of the pattern after each digit instead of taking the whole run. For "#1"
      // against "121", one digit fails because 2 follows, and two digits succeed.
      if (match_at(text, pos + n, pat, k + 1)) return true;
    }
    return false;
  }
  return pos < text.size() && text[pos] == pat[k] && match_at(text, pos + 1, pat, k + 1);
}

bool contains_pattern(const std::string &text, const std::string &pat) {
  for (size_t pos = 0; pos < text.size(); ++pos)
    if (match_at(text, pos, pat, 0)) return true;
  return false;
}

class SockLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sock_io_log_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Only the name is needed, as the logger opens the file by its path.
    close(fd);
    path_ = tmpl;
    // Must be read before logger_init, which is given a level of its own.
    saved_level_ = loglev;
    ASSERT_EQ(logger_init(LOGLEV_TRACE, 0, 0, path_.c_str()), 0);
  }
  void TearDown() override {
    logger_uninit();
    loglev = saved_level_;
    unlink(path_.c_str());
  }
  // Reads the file again on each call, so it relies on a log line having reached the file by the
  // time the logging call returns.
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int32_t saved_level_ = LOGLEV_INFO;
};

// Each trigger returns the pattern its new log text must contain; an empty
// pattern means nothing may be logged (would-block is never logged).
TEST_F(SockLog, FailuresAreLoggedWithTheirTexts) {
  struct log_case {
    const char *name;
    std::function<std::string()> trigger;
  };
  // Made before the loop so that setting them up can't add text to the part of the log that a case
  // examines. Each pair serves one case, since two of the triggers end their connection.
  tcp_pair reset_pair, closed_pair, idle_pair;
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(reset_pair));
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(closed_pair));
  ASSERT_NO_FATAL_FAILURE(make_tcp_pair(idle_pair));
  const log_case cases[] = {
      {"send on reset",
       [&] {
         reset_by_peer(reset_pair.client.fd, reset_pair.server);
         int sent, err;
         sock_send(reset_pair.client.fd, "x", 1, &sent, &err);
         // The first # stands for the source line. The descriptor is given exactly, so a message
         // about another socket doesn't match.
         return "sock_send:# fd=" + std::to_string(reset_pair.client.fd) +
                " closed by peer. syserr " + errtext(ECONNRESET) + "\n";
       }},
      {"recv of orderly close",
       [&] {
         sock_close_fd(closed_pair.client.fd);
         closed_pair.client.fd = -1;
         wait_for(closed_pair.server.fd, POLLIN);
         char buf[4];
         int got, err;
         sock_recv(closed_pair.server.fd, buf, sizeof(buf), &got, &err);
         return "sock_recv:# fd=" + std::to_string(closed_pair.server.fd) +
                " closed by peer. ret=0, syserr=" + errtext(0) + "\n";
       }},
      {"recv would block",
       [&] {
         char buf[4];
         int got, err;
         EXPECT_EQ(sock_recv(idle_pair.server.fd, buf, sizeof(buf), &got, &err), -1);
         return std::string();
       }},
      {"upair send",
       [] {
         sock_set_sendto_fn([](int, const void *, size_t, int, const sockaddr *, socklen_t) -> ssize_t {
           errno = EAGAIN;
           return -1;
         });
         ipaddr_t to;
         sock_upair_send(-1, "abc", 3, sock_set_addr(&to, "127.0.0.1", 9));
         // Removed inside the trigger because this fixture doesn't do it, and the hook would
         // otherwise stay for later sends.
         sock_set_sendto_fn(nullptr);
         return "sock_upair_send:# fd=-1 size/send 3/0 ret -1 syserr [" + errtext(EAGAIN) + "]\n";
       }},
      {"ipv6 listen bind",
       [] {
         int fd;
         sock_tcp_listen_ipv6("abc", 5000, &fd);
         return "sock_tcp_listen_ipv6:# bind:abc:5000 fail:" + errtext(EINVAL) + "\n";
       }},
      {"connect without a route",
       [] {
         // No route leaves the namespace: the connect fails at once.
         int fd = 0;
         // Depends on there being no default route, so the one SockVeth adds must be gone by now.
         EXPECT_EQ(sock_tcp_connect(nullptr, 0, "192.0.2.1", 80, &fd), -1);
         EXPECT_EQ(fd, -1);
         return "sock_tcp_connect:# fd:# connect: 192.0.2.1:80 fail:" +
                errtext(ENETUNREACH) + "\n";
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = contents().size();
    std::string pattern = c.trigger();
    // The file only grows during a case, so the text past the old size is exactly what the trigger
    // logged.
    std::string added = contents().substr(before);
    if (pattern.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_TRUE(contains_pattern(added, pattern)) << "want " << pattern << "got " << added;
      // One failure must give one line; a helper and its caller both reporting it would make two.
      EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    }
  }
}

}  // namespace
