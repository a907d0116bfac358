/*
 * Opens a TCP connection, optionally with a TLS session on top, and moves bytes over it. Name
 * resolution, connecting and waiting for data go through VLC's interruptible calls, so a stopping
 * input can break them off. open tries the resolved addresses in turn and wraps the socket;
 * write_all and fill then work on that one session, fill collecting input in the object's buffer.
 * The connect limit and the flag that switches it on are shared by all connections of the process.
 */
#include "connection.h"

#include <vur/stdout_line.h>

#include <vlc_interrupt.h>
#include <vlc_network.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {
// Set once a waited-for connect succeeds; until then wait_connect has no time limit of its own.
std::atomic<bool> g_connected_once{false};
std::atomic<int64_t> g_limit_ms{15000};

/* Waits for a non-blocking connect on fd. 0 when connected. */
int wait_connect(int fd)
{
    // Read once, so another thread's success does not put a limit on a wait already running.
    const bool limited = g_connected_once.load();
    const mtime_t start = mdate();
    for (;;) {
        int timeout = -1;
        if (limited) {
            mtime_t left = g_limit_ms.load() * 1000 - (mdate() - start);
            if (left <= 0) {
                vur::stdout_print("***** vur_tls_WaitConnect error.\n");
                errno = ETIMEDOUT;
                return -1;
            }
            // Microseconds rounded up to milliseconds: 1500 left gives 2, and 1 left gives 1
            // rather than 0, which would make poll spin.
            timeout = (int)((left + 999) / 1000);
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        int n = vlc_poll_i11e(&pfd, 1, timeout);
        if (n < 0)
            return -1; /* interrupted (the input stops) or failed */
        if (n == 0)
            continue;
        // A failed connect also wakes the poll, so only SO_ERROR tells success from failure; its
        // value is put into errno for the caller's message.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0) {
            errno = err;
            return -1;
        }
        g_connected_once.store(true);
        return 0;
    }
}

// Returns a connected non-blocking socket that the caller must close, or -1. Each address gets its
// own full wait: with the 15 s limit on, two silent addresses can take 30 s.
int connect_any(vlc_object_t *obj, const std::string &host, unsigned port)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    int val = vlc_getaddrinfo_i11e(host.c_str(), port, &hints, &res);
    if (val != 0) {
        msg_Err(obj, "cannot resolve %s port %u: %s", host.c_str(), port, gai_strerror(val));
        return -1;
    }
    int fd = -1;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        if (errno == EINPROGRESS && wait_connect(fd) == 0)
            break;
        msg_Dbg(obj, "connection to %s port %u failed: %s", host.c_str(), port,
                vlc_strerror_c(errno));
        close(fd);
        fd = -1;
        // An interrupted wait must end the whole search, not just move on to the next address.
        if (vlc_killed())
            break;
    }
    freeaddrinfo(res);
    return fd;
}
} // namespace

extern "C" void vur_http_set_connect_limit_ms(int64_t ms)
{
    g_limit_ms.store(ms);
}

extern "C" void vur_http_clear_connect_flag(void)
{
    g_connected_once.store(false);
}

vur_http_connection *vur_http_connection::open(vlc_object_t *obj, vlc_tls_creds_t *creds,
                                               const std::string &host, unsigned port)
{
    int fd = connect_any(obj, host, port);
    if (fd < 0)
        return nullptr;
    // Ownership moves up a layer at each step: until this succeeds the descriptor is closed
    // directly, afterwards closing the top layer closes those below.
    vlc_tls_t *sock = vlc_tls_SocketOpen(fd);
    if (sock == nullptr) {
        close(fd);
        return nullptr;
    }
    vlc_tls_t *tls = sock;
    if (creds != nullptr) {
        static const char *const alpn[] = {"http/1.1", nullptr};
        tls = vlc_tls_ClientSessionCreate(creds, sock, host.c_str(), "https", alpn, nullptr);
        if (tls == nullptr) {
            msg_Err(obj, "TLS session with %s failed", host.c_str());
            // A failed session creation leaves the socket layer with the caller.
            vlc_tls_Close(sock);
            return nullptr;
        }
    }
    auto *c = new (std::nothrow) vur_http_connection();
    if (c == nullptr) {
        vlc_tls_Close(tls);
        return nullptr;
    }
    c->tls_ = tls;
    c->host_ = host;
    c->port_ = port;
    c->https_ = creds != nullptr;
    return c;
}

vur_http_connection::~vur_http_connection()
{
    if (tls_ != nullptr)
        vlc_tls_Close(tls_);
}

// A partial write counts as failure; how much was sent is not reported.
bool vur_http_connection::write_all(const std::string &data)
{
    return vlc_tls_Write(tls_, data.data(), data.size()) == (ssize_t)data.size();
}

// Appends what one read yields to the buffer and returns its count, 0 at the end of the stream, or
// -1. The budget, in microseconds, belongs to the caller and shrinks across calls. Unread bytes
// may move, so pointers into the buffer do not survive a call.
ssize_t vur_http_connection::fill(mtime_t *budget, bool (*paused)(void *), void *opaque)
{
    timed_out_ = false;
    if (rpos_ == rlen_)
        rpos_ = rlen_ = 0;
    else if (rlen_ == sizeof buf_) {
        memmove(buf_, buf_ + rpos_, rlen_ - rpos_);
        rlen_ -= rpos_;
        rpos_ = 0;
    }
    struct iovec iov = {buf_ + rlen_, sizeof buf_ - rlen_};
    for (;;) {
        if (vlc_killed()) {
            errno = EINTR;
            return -1;
        }
        /* The session first: TLS may hold decrypted bytes already. */
        ssize_t n = tls_->readv(tls_, &iov, 1);
        if (n >= 0) {
            rlen_ += (size_t)n;
            return n;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        // Tested after the read, so even a spent budget still picks up data that is already there.
        if (*budget <= 0) {
            timed_out_ = true;
            return -1;
        }
        /* At most a second at a time, to see a pause. */
        const mtime_t slice = std::min<mtime_t>(*budget, CLOCK_FREQ);
        struct pollfd ufd = {vlc_tls_GetFD(tls_), POLLIN, 0};
        const mtime_t start = mdate();
        if (vlc_poll_i11e(&ufd, 1, (int)((slice + 999) / 1000)) < 0 && vlc_killed())
            return -1;
        // The time really waited is charged, not the slice: data after 0.2 s costs 0.2 s. A slice
        // that ends while paused costs nothing.
        if (paused == nullptr || !paused(opaque))
            *budget -= mdate() - start;
    }
}
