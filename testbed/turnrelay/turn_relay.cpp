// turn_relay: a small TURN relay for tests. It answers ConnectionBind
// requests read off TCP streams (plain, or TLS through mbed TLS's server side)
// with its own STUN framing reader, pairs two bound connections of one
// session id (passive modes 160 and 161) and then copies every byte of one to
// the other.
//
//   turn_relay --listen IP:PORT [--tls-listen IP:PORT --tls-cert FILE
//              --tls-key FILE] [--user NAME --pass TEXT] [--script SPEC]...
//              [--log FILE]
//
// Scripts: bytewise=MS, error=CODE, other-method, request-first, wrong-tid,
// oversize, trailing=N, close, silent, wait-pair. --log writes one JSON line
// per request (the password only as "match" or "differs"), per pairing and
// per close. Prints "turn_relay ready <addr>" (and "tls <addr>" with a TLS
// listener) on one line and serves until SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace {

// Settings filled once by main and parse_script before serving starts. The scripts are independent
// flags, so several can shape one answer; handle_request decides which wins when they conflict.
struct options {
  std::string listen, tls_listen, tls_cert, tls_key, user, pass, log;
  bool have_cred = false;
  // A negative bytewise_ms means off, because bytewise=0 is a valid setting that writes single
  // bytes without a pause. For error_code and trailing, zero means off.
  int bytewise_ms = -1, error_code = 0, trailing = 0;
  bool other_method = false, request_first = false, wrong_tid = false, oversize = false,
       close_after = false, silent = false, wait_pair = false;
};

// The server side of one TLS connection; the descriptor is non-blocking.
struct tls_io {
  // bio_send and bio_recv get a pointer to fd, and mbed TLS keeps internal pointers to its
  // context, so this object must stay at one address. conn therefore holds it through a
  // unique_ptr.
  mbedtls_ssl_context ssl;
  int fd = -1;
  bool ready = false;  // handshake done
  tls_io() { mbedtls_ssl_init(&ssl); }
  ~tls_io() { mbedtls_ssl_free(&ssl); }
};

// State of one accepted connection, keyed in g_conns by its descriptor. It starts unbound and
// collects STUN bytes in the field in; after a successful bind its bytes are payload and go to the
// partner or into held.
struct conn {
  int fd;
  std::string peer;
  std::unique_ptr<tls_io> tls;
  std::vector<uint8_t> in;
  bool bound = false;
  // session and mode are stored while a request is being parsed, even if that request is then
  // refused. Other connections must therefore look at bound before trusting a match on them.
  uint64_t session = 0;
  int mode = 0;
  // Descriptor of the paired connection, or -1. The link is kept on both sides, so code that
  // breaks it has to update both.
  int partner = -1;
  std::vector<uint8_t> held;            // bytes before the partner came
  std::vector<uint8_t> pending_answer;  // wait-pair
};

options g_opt;
FILE *g_log = nullptr;
// Written by the signal handler and read by the main loop, hence volatile sig_atomic_t.
volatile sig_atomic_t g_stop = 0;
// A std::map keeps its elements in place while others are added or erased. Code here relies on
// that by holding a conn reference while another connection is closed.
std::map<int, conn> g_conns;
// 4u << 20 is 4194304 bytes. on_data checks it when a bound connection without a partner receives
// more data.
constexpr size_t k_hold_max = 4u << 20;

// Reflected CRC-32 computed bit by bit without a table, used by handle_request to check the
// fingerprint attribute.
uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch. With c = 2 the step gives 1; with c = 3 it gives 1 ^ 0xEDB88320 =
    // 0xEDB88321.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

void logj(const std::string &line) {
  // Without --log, or when the log could not be opened, g_log is null and logging does nothing.
  if (!g_log) return;
  fprintf(g_log, "%s\n", line.c_str());
  // Flushed per line so that a test can read an event while the relay is still running.
  fflush(g_log);
}

std::string tls_error(int r) {
  char text[160];
  mbedtls_strerror(r, text, sizeof text);
  return text;
}

// Sends all n bytes or returns false on a hard error. It waits inside the call when the socket is
// full, so the caller needs no output queue and the main loop stands still meanwhile.
bool write_all(conn &c, const uint8_t *p, size_t n) {
  if (c.tls) {
    // One record per call as long as n fits in one.
    while (n > 0) {
      // mbed TLS requires a write that returned WANT_READ or WANT_WRITE to be repeated with the
      // same arguments, so p and n change only after a positive result.
      int w = mbedtls_ssl_write(&c.tls->ssl, p, n);
      if (w == MBEDTLS_ERR_SSL_WANT_READ || w == MBEDTLS_ERR_SSL_WANT_WRITE) {
        // Even a write can need incoming data first, so the event to wait for follows the returned
        // code. The one-second limit only bounds a single wait; the loop then tries again.
        pollfd pf{c.fd, static_cast<short>(w == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&pf, 1, 1000);
        continue;
      }
      if (w < 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int fd = c.fd;
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, 1000);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// A message of type with tid and attributes (already padded), its length set.
std::vector<uint8_t> message(uint16_t type, const uint8_t *tid, const std::vector<uint8_t> &attrs,
                             int announce = -1) {
  std::vector<uint8_t> m;
  put16(m, type);
  // The length field counts the attributes without the 20-byte header. A non-negative announce
  // replaces the real size, which lets a caller state a length of its own.
  put16(m, static_cast<uint16_t>(announce >= 0 ? announce : static_cast<int>(attrs.size())));
  // The fixed STUN magic cookie 0x2112A442 in network byte order; the 12-byte transaction id
  // follows it.
  m.push_back(0x21); m.push_back(0x12); m.push_back(0xA4); m.push_back(0x42);
  m.insert(m.end(), tid, tid + 12);
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

std::vector<uint8_t> error_attr(int code) {
  std::vector<uint8_t> a;
  const char *reason = "refused";
  size_t rl = strlen(reason);
  put16(a, 0x0009);
  // The length leaves out the padding added at the end. Here it is 4 + 7 = 11, so with the 4-byte
  // attribute header there are 15 bytes, padded to 16.
  put16(a, static_cast<uint16_t>(4 + rl));
  a.push_back(0); a.push_back(0);
  // The code travels as hundreds and remainder: 401 becomes the bytes 4 and 1.
  a.push_back(static_cast<uint8_t>(code / 100));
  a.push_back(static_cast<uint8_t>(code % 100));
  a.insert(a.end(), reason, reason + rl);
  while (a.size() % 4) a.push_back(0);
  return a;
}

// Closes a connection and then its partner. The entry is erased before the recursive call, so when
// the partner's own link leads back to fd the lookup fails and the recursion ends. Any conn
// reference to either side is invalid afterwards.
void close_conn(int fd, const char *why) {
  auto it = g_conns.find(fd);
  if (it == g_conns.end()) return;
  logj("{\"event\":\"close\",\"source\":\"" + it->second.peer + "\",\"why\":\"" + why + "\"}");
  // Copied out now because the erase below destroys the conn.
  int partner = it->second.partner;
  // close_notify needs a finished handshake and a live context, so it is sent before the erase
  // frees the context and before the descriptor is closed.
  if (it->second.tls && it->second.tls->ready) mbedtls_ssl_close_notify(&it->second.tls->ssl);
  g_conns.erase(it);
  close(fd);
  if (partner >= 0) close_conn(partner, "partner closed");
}

void send_answer(conn &c, const std::vector<uint8_t> &ans) {
  if (g_opt.bytewise_ms >= 0) {
    for (uint8_t b : ans) {
      // Each byte is a separate write, and on a TLS connection a separate record, so the client
      // has to reassemble the answer.
      write_all(c, &b, 1);
      // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns. The
      // sleep holds up the whole single-threaded relay.
      struct timespec ts{g_opt.bytewise_ms / 1000, (g_opt.bytewise_ms % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
    return;
  }
  write_all(c, ans.data(), ans.size());
}

// Looks for a bound, unpaired connection with the same session and the opposite mode, and links
// the two. If there is none, c stays bound and waits for a later connection to find it.
void try_pair(conn &c) {
  for (auto &[fd, o] : g_conns) {
    if (fd == c.fd || !o.bound || o.session != c.session || o.partner >= 0) continue;
    if (!((o.mode == 160 && c.mode == 161) || (o.mode == 161 && c.mode == 160))) continue;
    o.partner = c.fd;
    c.partner = fd;
    logj("{\"event\":\"pair\",\"session\":" + std::to_string(c.session) + "}");
    // Delayed answers go out to both sides before any held payload, so that a client reads its
    // bind answer ahead of relayed bytes.
    for (conn *x : {&o, &c}) {
      if (!x->pending_answer.empty()) {
        send_answer(*x, x->pending_answer);
        x->pending_answer.clear();
      }
    }
    // Bytes that arrived before the pairing are delivered now, ahead of anything on_data forwards
    // later, which keeps the stream in order.
    for (conn *x : {&o, &c}) {
      conn &to = g_conns[x->partner];
      if (!x->held.empty()) write_all(to, x->held.data(), x->held.size());
      x->held.clear();
    }
    return;
  }
}

// One complete request off c's stream. False when c was closed.
bool handle_request(conn &c, const uint8_t *m, size_t n) {
  uint16_t type = static_cast<uint16_t>(m[0] << 8 | m[1]);
  const uint8_t *tid = m + 8;
  std::string line = "{\"event\":\"request\",\"source\":\"" + c.peer + "\",\"tls\":" + (c.tls ? "1" : "0") + ",\"type\":" +
                     std::to_string(type) + ",\"tid\":\"" + hex(tid, 12) + "\",\"attrs\":[";
  std::string user, passw;
  bool have_pass = false, fp_ok = false, first = true;
  // Attributes start right after the 20-byte header.
  size_t pos = 20;
  while (pos + 4 <= n) {
    uint16_t at = static_cast<uint16_t>(m[pos] << 8 | m[pos + 1]);
    uint16_t al = static_cast<uint16_t>(m[pos + 2] << 8 | m[pos + 3]);
    // An attribute that claims more than the message holds ends the parse; what was read before it
    // still counts.
    if (pos + 4 + al > n) break;
    const uint8_t *v = m + pos + 4;
    std::string val;
    if (at == 0x0007) {
      have_pass = true;
      passw.assign(reinterpret_cast<const char *>(v), al);
      // Without --user or --pass this is "differs" for every password, since there is nothing to
      // compare with.
      val = (g_opt.have_cred && passw == g_opt.pass) ? "match" : "differs";
    } else {
      val = hex(v, al);
    }
    if (at == 0x0006) user.assign(reinterpret_cast<const char *>(v), al);
    if (at == 0x8028 && al == 4) {
      uint32_t want = (static_cast<uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3]);
      // The checksum covers the message from its header up to this attribute, so pos is exactly
      // the number of bytes to hash.
      fp_ok = (crc32(m, pos) ^ 0x5354554Eu) == want;
    }
    line += std::string(first ? "" : ",") + "{\"type\":" + std::to_string(at) +
            ",\"len\":" + std::to_string(al) + ",\"value\":\"" + val + "\"}";
    first = false;
    if (at == 0x0050 && al == 8) {
      uint64_t s = 0;
      // Builds the 64-bit id from big-endian bytes, the first byte ending up highest.
      for (int i = 0; i < 8; ++i) s = s << 8 | v[i];
      c.session = s;
    }
    if (at == 0x0060 && al == 2) c.mode = v[0] << 8 | v[1];
    // Values are padded to a multiple of four, but al does not count the padding. With al = 5 the
    // value takes 8 bytes and pos moves by 12.
    pos += 4 + ((al + 3u) & ~3u);
  }
  line += std::string("],\"fingerprint\":\"") + (fp_ok ? "ok" : "bad") + "\"}";
  logj(line);
  (void)have_pass;
  // Other message types are logged but get no answer. Returning true keeps the connection open and
  // lets on_data go on with the next message.
  if (type != 0x000B) return true;
  if (g_opt.close_after) {
    // c is destroyed by this call; the false result tells on_data not to touch it again.
    close_conn(c.fd, "script close");
    return false;
  }
  if (g_opt.silent) return true;

  // Scripted extra messages, the real answer and trailing bytes are gathered in one buffer, so
  // they normally leave in one write and the client has to separate them.
  std::vector<uint8_t> out;
  static const uint8_t other_tid[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  if (g_opt.other_method) {
    auto x = message(0x0101, tid, {});
    out.insert(out.end(), x.begin(), x.end());
  }
  if (g_opt.request_first) {
    auto x = message(0x000B, tid, {});
    out.insert(out.end(), x.begin(), x.end());
  }
  if (g_opt.wrong_tid) {
    auto x = message(0x010B, other_tid, {});
    out.insert(out.end(), x.begin(), x.end());
  }
  // A missing user or password attribute leaves its string empty, and that empty string is what
  // gets compared.
  bool cred_bad = g_opt.have_cred && (user != g_opt.user || passw != g_opt.pass);
  std::vector<uint8_t> ans;
  // The order sets the priority: oversize beats a credential failure, which beats a scripted error
  // code. The oversize answer is 20 + 496 = 516 bytes long.
  if (g_opt.oversize) {
    ans = message(0x010B, tid, std::vector<uint8_t>(496, 0), 496);
  } else if (cred_bad) {
    ans = message(0x011B, tid, error_attr(401));
  } else if (g_opt.error_code) {
    ans = message(0x011B, tid, error_attr(g_opt.error_code));
  } else {
    ans = message(0x010B, tid, {});
  }
  out.insert(out.end(), ans.begin(), ans.end());
  // The filler runs through a to z and starts over, so trailing=28 ends in "zab".
  for (int i = 0; i < g_opt.trailing; ++i) out.push_back(static_cast<uint8_t>('a' + i % 26));
  // Only a plain success binds the connection. After any other answer it stays unbound and may
  // send another request.
  bool ok_answer = !cred_bad && !g_opt.error_code && !g_opt.oversize;
  if (ok_answer) {
    // A second connection with the same id and mode replaces the first.
    for (auto &[fd, o] : g_conns) {
      if (fd != c.fd && o.bound && o.session == c.session && o.mode == c.mode) {
        int old = fd;
        // The old connection's partner is detached first, so that close_conn does not take it down
        // too. It is then free for try_pair to link with c.
        if (o.partner >= 0) g_conns[o.partner].partner = -1;
        o.partner = -1;
        close_conn(old, "replaced");
        // The loop must end here, because close_conn erased the element it stands on.
        break;
      }
    }
    // Set before try_pair and before control returns to on_data, which then treats the remaining
    // bytes as payload.
    c.bound = true;
  }
  if (ok_answer && g_opt.wait_pair) {
    c.pending_answer = out;
  } else {
    // Sent before try_pair, so the answer precedes any bytes the partner has waiting.
    send_answer(c, out);
  }
  if (ok_answer) try_pair(c);
  return true;
}

// Bytes read off c's stream: requests until bound, then the partner's.
void on_data(conn &c, const uint8_t *buf, size_t n) {
  if (c.bound) {
    if (c.partner >= 0) {
      write_all(g_conns[c.partner], buf, n);
    } else if (c.held.size() + n <= k_hold_max) {
      c.held.insert(c.held.end(), buf, buf + n);
    }
    return;
  }
  c.in.insert(c.in.end(), buf, buf + n);
  // One read can carry part of a request or several requests. The loop takes complete ones and
  // leaves a partial one in c.in for the next read.
  while (!c.bound && c.in.size() >= 20) {
    // Header size plus the big-endian length field: bytes 00 08 give 20 + 8 = 28.
    size_t len = 20u + (static_cast<size_t>(c.in[2]) << 8 | c.in[3]);
    if (c.in.size() < len) return;
    // The message is copied and removed from c.in first, because handle_request may destroy c and
    // its buffers.
    std::vector<uint8_t> msg(c.in.begin(), c.in.begin() + static_cast<long>(len));
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(len));
    if (!handle_request(c, msg.data(), msg.size())) return;
  }
  // Bytes that came in the same read behind the bind request are already payload. They follow
  // whatever try_pair has just flushed.
  if (c.bound && !c.in.empty()) {
    std::vector<uint8_t> rest;
    rest.swap(c.in);
    if (c.partner >= 0)
      write_all(g_conns[c.partner], rest.data(), rest.size());
    else
      c.held.insert(c.held.end(), rest.begin(), rest.end());
  }
}

// One read of a plain connection; a TLS connection is read until mbed TLS
// holds nothing more (its buffered records raise no poll event).
void on_readable(int fd) {
  uint8_t buf[65536];
  for (;;) {
    // Looked up again on every pass, since on_data can close this connection. A descriptor closed
    // earlier in the same poll round also ends here.
    auto it = g_conns.find(fd);
    if (it == g_conns.end()) return;
    conn &c = it->second;
    ssize_t n;
    if (c.tls) {
      if (!c.tls->ready) {
        int r = mbedtls_ssl_handshake(&c.tls->ssl);
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return;
        if (r != 0) {
          close_conn(fd, ("tls handshake: " + tls_error(r)).c_str());
          return;
        }
        c.tls->ready = true;
        // Application data may have arrived together with the last handshake message, so reading
        // starts at once instead of waiting for poll.
        continue;
      }
      int r = mbedtls_ssl_read(&c.tls->ssl, buf, sizeof buf);
      if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return;
      // A TLS close_notify is mapped to 0 to look like the end of a plain stream. Other negative
      // codes take the same closing path below.
      n = r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : r;
    } else {
      n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    }
    if (n <= 0) {
      close_conn(fd, "peer closed");
      return;
    }
    on_data(c, buf, static_cast<size_t>(n));
    // poll reports a plain socket again while bytes remain, so one read per round is enough and
    // other connections get their turn.
    if (!c.tls) return;
  }
}

bool parse_addr(const std::string &s, sockaddr_in *sa) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  // Port 0 is allowed: the kernel then picks one and listen_on reports it.
  sa->sin_port = htons(static_cast<uint16_t>(atoi(s.c_str() + colon + 1)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &sa->sin_addr) == 1;
}

bool parse_script(const std::string &s) {
  auto val = [&](const char *k) { return atoi(s.c_str() + strlen(k)); };
  // rfind with position 0 tests for a prefix. atoi turns text that is not a number into 0.
  if (s.rfind("bytewise=", 0) == 0) g_opt.bytewise_ms = val("bytewise=");
  else if (s.rfind("error=", 0) == 0) g_opt.error_code = val("error=");
  else if (s.rfind("trailing=", 0) == 0) g_opt.trailing = val("trailing=");
  else if (s == "other-method") g_opt.other_method = true;
  else if (s == "request-first") g_opt.request_first = true;
  else if (s == "wrong-tid") g_opt.wrong_tid = true;
  else if (s == "oversize") g_opt.oversize = true;
  else if (s == "close") g_opt.close_after = true;
  else if (s == "silent") g_opt.silent = true;
  else if (s == "wait-pair") g_opt.wait_pair = true;
  else return false;
  return true;
}

void on_term(int) { g_stop = 1; }

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  ssize_t n = send(*static_cast<int *>(ctx), buf, len, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  // Temporary failures must become WANT_WRITE, since mbed TLS treats other negative results as
  // fatal for the connection.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  ssize_t n = recv(*static_cast<int *>(ctx), buf, len, 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// The TLS listener's configuration: certificate, key, TLS 1.2 at least.
struct tls_server {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  tls_server() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
  }
  ~tls_server() {
    // Freed before the key, certificate and generator it refers to.
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // Empty on success, else what failed.
  std::string setup(const std::string &cert_file, const std::string &key_file) {
    int r;
    if ((r = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0)) != 0) return tls_error(r);
    // A positive result means that some certificates in the file did not parse; that is refused as
    // well.
    if ((r = mbedtls_x509_crt_parse_file(&cert, cert_file.c_str())) != 0) return cert_file + ": " + tls_error(r);
    if ((r = mbedtls_pk_parse_keyfile(&key, key_file.c_str(), nullptr)) != 0) return key_file + ": " + tls_error(r);
    if ((r = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT)) != 0)
      return tls_error(r);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    if ((r = mbedtls_ssl_conf_own_cert(&conf, &cert, &key)) != 0) return tls_error(r);
    return "";
  }
};

// A listening socket on IP:PORT; -1 after printing why.
int listen_on(const std::string &addr, const char *opt, std::string *bound) {
  sockaddr_in sa;
  if (!parse_addr(addr, &sa)) {
    fprintf(stderr, "turn_relay: %s IP:PORT required\n", opt);
    return -1;
  }
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 16) != 0) {
    perror("turn_relay: listen");
    close(ls);
    return -1;
  }
  socklen_t sl = sizeof sa;
  // Reads back the real address, which matters when port 0 was asked for.
  getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &sl);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  *bound = std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
  return ls;
}

void accept_on(int ls, tls_server *tls) {
  sockaddr_in from;
  socklen_t fl = sizeof from;
  int fd = accept4(ls, reinterpret_cast<sockaddr *>(&from), &fl, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  // Turns off Nagle's algorithm so that small writes, such as bytewise answers, are not held back
  // to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  conn c;
  c.fd = fd;
  char fip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, fip, sizeof fip);
  c.peer = std::string(fip) + ":" + std::to_string(ntohs(from.sin_port));
  // The conn is moved into the map before TLS is set up, and from here on only the stored element
  // is used.
  conn &in = g_conns.emplace(fd, std::move(c)).first->second;
  if (!tls) return;
  // The handshake and reads run inside the single poll loop, so a slow TLS client must yield
  // WANT_READ instead of blocking it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  in.tls = std::make_unique<tls_io>();
  in.tls->fd = fd;
  if (mbedtls_ssl_setup(&in.tls->ssl, &tls->conf) != 0) {
    close_conn(fd, "tls setup failed");
    return;
  }
  mbedtls_ssl_set_bio(&in.tls->ssl, &in.tls->fd, bio_send, bio_recv, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and advances i, so the main loop does not read the value as another
    // option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "turn_relay: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") g_opt.listen = next();
    else if (a == "--tls-listen") g_opt.tls_listen = next();
    else if (a == "--tls-cert") g_opt.tls_cert = next();
    else if (a == "--tls-key") g_opt.tls_key = next();
    else if (a == "--user") { g_opt.user = next(); g_opt.have_cred = true; }
    else if (a == "--pass") { g_opt.pass = next(); g_opt.have_cred = true; }
    else if (a == "--log") g_opt.log = next();
    else if (a == "--script") {
      std::string s = next();
      if (!parse_script(s)) {
        fprintf(stderr, "turn_relay: unknown script %s\n", s.c_str());
        return 2;
      }
    } else {
      fprintf(stderr, "turn_relay: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!g_opt.log.empty()) g_log = fopen(g_opt.log.c_str(), "a");
  signal(SIGTERM, on_term);
  // send already uses MSG_NOSIGNAL; this covers writes elsewhere, such as to a closed stdout pipe.
  signal(SIGPIPE, SIG_IGN);
  std::string plain_addr, tls_addr;
  int ls = listen_on(g_opt.listen, "--listen", &plain_addr);
  if (ls < 0) return 2;
  int tls_ls = -1;
  tls_server tls;
  if (!g_opt.tls_listen.empty()) {
    if (g_opt.tls_cert.empty() || g_opt.tls_key.empty()) {
      fprintf(stderr, "turn_relay: --tls-listen needs --tls-cert and --tls-key\n");
      return 2;
    }
    std::string why = tls.setup(g_opt.tls_cert, g_opt.tls_key);
    if (!why.empty()) {
      fprintf(stderr, "turn_relay: TLS set-up failed: %s\n", why.c_str());
      return 1;
    }
    tls_ls = listen_on(g_opt.tls_listen, "--tls-listen", &tls_addr);
    if (tls_ls < 0) return 2;
  }
  printf("turn_relay ready %s%s%s\n", plain_addr.c_str(), tls_ls >= 0 ? " tls " : "", tls_addr.c_str());
  // stdout is fully buffered when it is a pipe, so without the flush a waiting test would not see
  // the ready line.
  fflush(stdout);
  while (!g_stop) {
    // Slots 0 and 1 belong to the listeners, so connections start at index 2. poll skips a
    // negative descriptor, which makes an unused tls_ls harmless.
    std::vector<pollfd> pf{{ls, POLLIN, 0}, {tls_ls, POLLIN, 0}};
    for (auto &[fd, c] : g_conns) pf.push_back({fd, POLLIN, 0});
    // The 200 ms limit means g_stop is noticed even when the signal arrives just before poll
    // starts waiting.
    if (poll(pf.data(), pf.size(), 200) < 0) continue;
    // Accepting comes before reading. A descriptor number freed by the reads below thus cannot be
    // reused until the next round, and a stale entry in pf cannot hit a new connection.
    if (pf[0].revents & POLLIN) accept_on(ls, nullptr);
    if (pf[1].revents & POLLIN) accept_on(tls_ls, &tls);
    for (size_t i = 2; i < pf.size(); ++i)
      if (pf[i].revents & (POLLIN | POLLHUP | POLLERR)) on_readable(pf[i].fd);
  }
  while (!g_conns.empty()) close_conn(g_conns.begin()->first, "shutdown");
  close(ls);
  if (tls_ls >= 0) close(tls_ls);
  return 0;
}
