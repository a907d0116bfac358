/* Connections of the HTTP access.
 *
 * One connection is a TCP socket, wrapped in a TLS session of the engine's
 * own TLS stack for https (the host name always given, for SNI and
 * verification; verification never off), with a read buffer.
 *
 * Connecting: every address of the host (vlc_getaddrinfo_i11e) is tried in
 * turn with a non-blocking connect, waited for with vlc_poll_i11e, so an
 * interruption of the calling thread (the input being stopped) ends every
 * wait at once.
 *
 * The connection-wait limit: one process-wide flag is set when a connection
 * that had to be waited for completes without a socket error. While it is
 * set, each later wait fails after the limit (15 s, on the monotonic clock)
 * with "***** vur_tls_WaitConnect error." on standard output. Before, waits
 * have no limit: a NAS waking from sleep may take long to answer its first
 * connection.
 *
 * Reading: a read waits for bytes within a budget of waiting time (see
 * fill()); time spent while the caller says it is paused does not count.
 *
 * Threads: a connection belongs to the thread of its access; the flag is an
 * atomic.
 */
#ifndef VUR_MODULES_HTTP_CONNECTION_H
#define VUR_MODULES_HTTP_CONNECTION_H

#include <vlc_common.h>
#include <vlc_tls.h>

#include <cstddef>
#include <string>

/* Test seams: the connection-wait limit in milliseconds (default 15000), and
 * clearing the process-wide flag (as in a fresh process). */
extern "C" VLC_API void vur_http_set_connect_limit_ms(int64_t ms);
extern "C" VLC_API void vur_http_clear_connect_flag(void);

class vur_http_connection {
public:
    /* creds: NULL for plain http. Returns nullptr on failure (logged). */
    static vur_http_connection *open(vlc_object_t *obj, vlc_tls_creds_t *creds,
                                     const std::string &host, unsigned port);
    ~vur_http_connection();

    bool write_all(const std::string &data);
    /* Reads more bytes into the buffer: >0 bytes added, 0 closed by the
     * peer, -1 error, interruption, or the budget ran out (timed_out() then
     * tells). *budget is the waiting time left (microseconds), lowered by
     * the time waited; waits during which paused(opaque) is true are not
     * counted (it is asked at least once a second while waiting). */
    ssize_t fill(mtime_t *budget, bool (*paused)(void *), void *opaque);
    bool timed_out() const { return timed_out_; }

    /* Unconsumed bytes of the buffer. */
    const char *data() const { return buf_ + rpos_; }
    size_t avail() const { return rlen_ - rpos_; }
    void consume(size_t n) { rpos_ += n; }

    const std::string &host() const { return host_; }
    unsigned port() const { return port_; }
    bool https() const { return https_; }

private:
    vur_http_connection() = default;
    vlc_tls_t *tls_ = nullptr;
    std::string host_;
    unsigned port_ = 0;
    bool https_ = false;
    bool timed_out_ = false;
    char buf_[64 * 1024];
    size_t rpos_ = 0, rlen_ = 0;
};

#endif
