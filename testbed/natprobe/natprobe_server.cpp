// natprobe_server: the NAT port probe server of the tests. Each connection
// sends one type-43 record (qvNatPortReq) and gets one type-44 record
// (qvNatPortResp) naming the public address and port it came from and the
// next listener. It has its own protobuf reader and writer, so it checks the
// daemon's schema and codec independently. Scripts make it misbehave; --echo
// listeners are decoys that echo everything back.
//
// natprobe_server --listen IP:PORT [--listen IP:PORT]... [--echo IP:PORT]...
//                 [--script SPEC]... [--log FILE]
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Set by the handler and read once per round of main's loop. A signal makes poll return early with
// EINTR; one that lands just before poll is noticed when its timeout, at most 200 ms, runs out.
volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// Monotonic, so a change of the wall clock cannot shift out_at deadlines. The values only make
// sense relative to each other.
uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

struct endpoint {
  std::string host;
  uint16_t port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};

// Splits at the last colon, so the colons of an IPv6 host stay in the host: "[::1]:7000" gives
// host "::1" and port 7000. Port 0 and anything above 65535 are refused. e.host is already
// overwritten when the port check fails.
bool parse_endpoint(const std::string &s, endpoint &e) {
  size_t c = s.rfind(':');
  if (c == std::string::npos) return false;
  e.host = s.substr(0, c);
  if (!e.host.empty() && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  long p = strtol(s.c_str() + c + 1, nullptr, 10);
  if (p <= 0 || p > 65535) return false;
  e.port = (uint16_t)p;
  return true;
}

// ---- protobuf wire ----
void put_varint(bytes &b, uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC
  // 02. The cast drops the bits above the low byte, which the shift then brings down.
  while (v >= 0x80) {
    b.push_back((uint8_t)(v | 0x80));
    v >>= 7;
  }
  b.push_back((uint8_t)v);
}
void put_uint(bytes &b, int f, uint64_t v) {
  // A zero is left out, as proto3 does for plain scalar fields, and the reader gets it back from
  // its default. A field that must appear even when zero cannot go through here.
  if (!v) return;
  put_varint(b, (uint64_t)f << 3);
  put_varint(b, v);
}
void put_len(bytes &b, int f, const bytes &v) {
  // The key is the field number shifted by three with the wire type in the low bits: field 3 as
  // length-delimited gives 0x1A. Strings and nested messages share this form.
  put_varint(b, (uint64_t)f << 3 | 2);
  put_varint(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}
void put_str(bytes &b, int f, const std::string &s) {
  if (!s.empty()) put_len(b, f, bytes(s.begin(), s.end()));
}

// Reads one varint at pos and moves pos past it. Fails when the input ends inside the number or
// when a tenth byte still has its continuation bit set. pos has moved on failure too, so the
// caller has to give up then.
bool get_varint(const uint8_t *p, size_t n, size_t &pos, uint64_t &v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= n) return false;
    uint8_t c = p[pos++];
    v |= (uint64_t)(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

struct nmap {
  uint64_t local_ip = 0, local_port = 0, nat_ip = 0, nat_port = 0, rtt = 0;
};
struct request {
  uint64_t seq = 0;
  std::string peerid, version, tag;
  std::vector<nmap> maps;
};

// Calls fn(field, wire type, varint, data, len) for each field; false on
// malformed input.
template <class F>
bool walk(const uint8_t *p, size_t n, F fn) {
  size_t pos = 0;
  while (pos < n) {
    uint64_t key = 0, v = 0;
    if (!get_varint(p, n, pos, key)) return false;
    int wt = (int)(key & 7);
    if (wt == 0) {
      if (!get_varint(p, n, pos, v)) return false;
      fn((int)(key >> 3), wt, v, nullptr, 0);
    } else if (wt == 2) {
      // Comparing v with what is left, rather than pos + v with n, keeps a huge length from
      // wrapping around. pos never exceeds n here, so the subtraction cannot wrap either.
      if (!get_varint(p, n, pos, v) || v > n - pos) return false;
      fn((int)(key >> 3), wt, 0, p + pos, (size_t)v);
      pos += (size_t)v;
    } else if (wt == 5) {
      // Fixed-width fields are stepped over without calling fn; the schema used here has none, but
      // an unknown one must not end the parse.
      if (n - pos < 4) return false;
      pos += 4;
    } else if (wt == 1) {
      if (n - pos < 8) return false;
      pos += 8;
    } else {
      // Wire types 3 and 4 (groups) and the undefined 6 and 7 have no length that could be
      // skipped, so the whole message is rejected.
      return false;
    }
  }
  return true;
}

// Unknown fields, and known ones with another wire type, are ignored. For a repeated scalar the
// last value wins, while each field 3 appends a map entry. On failure r keeps what was read so
// far, and answer still logs it.
bool parse_request(const uint8_t *p, size_t n, request &r) {
  bool ok = true;
  bool top = walk(p, n, [&](int f, int wt, uint64_t v, const uint8_t *d, size_t len) {
    if (f == 1 && wt == 0) r.seq = v;
    if (f == 2 && wt == 2) r.peerid.assign((const char *)d, len);
    if (f == 4 && wt == 2) r.version.assign((const char *)d, len);
    if (f == 5 && wt == 2) r.tag.assign((const char *)d, len);
    if (f == 3 && wt == 2) {
      nmap m;
      // fn cannot stop the outer walk, so a malformed entry is remembered in ok and turns the
      // final result false.
      ok = ok && walk(d, len, [&](int g, int wt2, uint64_t x, const uint8_t *, size_t) {
             if (wt2 != 0) return;
             if (g == 1) m.local_ip = x;
             if (g == 2) m.local_port = x;
             if (g == 3) m.nat_ip = x;
             if (g == 4) m.nat_port = x;
             if (g == 5) m.rtt = x;
           });
      r.maps.push_back(m);
    }
  });
  return top && ok;
}

// Writes the same field numbers that parse_request reads. An entry of zeros encodes to no bytes at
// all, and put_len still emits it as an entry of length 0.
bytes encode_map(const nmap &m) {
  bytes b;
  put_uint(b, 1, m.local_ip);
  put_uint(b, 2, m.local_port);
  put_uint(b, 3, m.nat_ip);
  put_uint(b, 4, m.nat_port);
  put_uint(b, 5, m.rtt);
  return b;
}

// ---- scripts ----
struct script {
  std::string kind;
  long value = 0;
  std::string text;
  int step = -1;  // -1: every step
  long uses = -1; // -1: unlimited
};
std::vector<script> g_scripts;

// The form is KIND[=TEXT][@STEP[xUSES]], taken apart from the right. "errcode=5@1x2" gives uses 2,
// then step 1, then kind "errcode" with value 5. False when the kind is not in the list.
bool parse_script(const std::string &spec, script &s) {
  std::string rest = spec;
  size_t x = rest.rfind('x');
  size_t at = rest.find('@');
  // An x counts as the use separator only behind an @, since kinds such as "next" contain one
  // themselves.
  if (at != std::string::npos && x != std::string::npos && x > at) {
    s.uses = strtol(rest.c_str() + x + 1, nullptr, 10);
    rest = rest.substr(0, x);
  }
  if (at != std::string::npos) {
    s.step = (int)strtol(rest.c_str() + at + 1, nullptr, 10);
    rest = rest.substr(0, at);
  }
  size_t eq = rest.find('=');
  s.kind = rest.substr(0, eq);
  if (eq != std::string::npos) {
    s.text = rest.substr(eq + 1);
    s.value = strtol(s.text.c_str(), nullptr, 10);
  }
  static const char *kinds[] = {"errcode", "close", "silent", "split", "ports", "port",
                                "next",    "entries", "taglen", "badlen", "type"};
  for (const char *k : kinds)
    if (s.kind == k) return true;
  return false;
}

// The first script of kind that applies to step (used up when limited).
script *take(const char *kind, int step, bool consume = true) {
  // Scripts are tried in command-line order, and a used-up one is passed over so that a later one
  // of the same kind can take its place. Step -1 matches only scripts not bound to a step. The
  // pointer goes into g_scripts, which must not grow while it is in use.
  for (script &s : g_scripts) {
    if (s.kind != kind || (s.step >= 0 && s.step != step) || s.uses == 0) continue;
    if (consume && s.uses > 0) s.uses--;
    return &s;
  }
  return nullptr;
}

// ---- server ----
struct listener {
  int fd;
  endpoint ep;
  bool echo;
  size_t index;  // among the --listen ones
};

// State of one accepted connection. lst indexes g_listen. in collects bytes until a whole record
// is there, and out holds what is still to be sent. Once answered is set, further input is read
// and thrown away, so a connection gets at most one answer.
struct conn {
  int fd;
  size_t lst;
  std::string src;
  uint16_t src_port;
  uint32_t src_ip = 0;  // numeric value, IPv4 only
  bytes in;
  bytes out;
  uint64_t out_at = 0;  // not before this time
  bool answered = false;
  bool close_after = false;
  bool logged_echo = false;
  uint64_t split_ms = 0;  // answer written as 3 bytes, the rest this much later
  bool split_done = false;
};

std::vector<listener> g_listen;
std::vector<endpoint> g_probe_eps;
FILE *g_log = nullptr;
std::mt19937 g_rng{std::random_device{}()};
// Shared by all connections, because a client carries the tag from one listener to the next.
// Entries stay for the life of the process.
std::map<std::string, std::string> g_tags;  // tag handed out -> peer id

// Flushed line by line, so that a test can poll the file while the server runs. Without --log this
// does nothing.
void log_line(const std::string &s) {
  if (!g_log) return;
  fprintf(g_log, "%s\n", s.c_str());
  fflush(g_log);
}

std::string json_str(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if ((unsigned char)c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o + "\"";
}

// A colon in the host selects IPv6. Hosts must be numeric, as inet_pton resolves no names. Returns
// the listening descriptor, which the caller closes, or -1 with nothing left open.
int open_listener(const endpoint &ep) {
  bool v6 = ep.host.find(':') != std::string::npos;
  // Non-blocking, so that accept4 cannot stall the single loop when a connection goes away between
  // poll and accept.
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t sl;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ep.port);
    if (inet_pton(AF_INET6, ep.host.c_str(), &a->sin6_addr) != 1) return close(fd), -1;
    sl = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(ep.port);
    if (inet_pton(AF_INET, ep.host.c_str(), &a->sin_addr) != 1) return close(fd), -1;
    sl = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// One whole request: answer it (or not, as the scripts say). False when the
// connection is to be closed at once.
bool answer(conn &c, uint32_t length, int version, int type, const uint8_t *body, size_t blen) {
  request r;
  bool ok = type == 43 && parse_request(body, blen, r);
  // The client sends the entries gathered so far, and the last one is the one this answer fills
  // in: one entry is step 0, three are step 2. No entries also count as step 0.
  int step = r.maps.empty() ? 0 : (int)r.maps.size() - 1;
  std::string what;
  bool keep = true;
  // From the second step on the tag must be one handed out earlier. A miss is only noted in the
  // log; the request is still answered.
  if (ok && step > 0) {
    auto it = g_tags.find(r.tag);
    if (it == g_tags.end()) what = "tag-mismatch;";
  }
  if (!ok) {
    what += "undecodable";
    keep = false;
  } else if (take("close", step)) {
    // Order matters: a request that cannot be decoded uses up no script, and "close" goes before
    // "silent". Silent keeps the connection open without an answer, so the client runs into its
    // own timeout.
    what += "closed";
    keep = false;
  } else if (take("silent", step)) {
    what += "silent";
  } else {
    bytes rb;
    put_uint(rb, 1, r.seq);
    long err = 0;
    if (script *s = take("errcode", step)) err = s->value;
    // Field 2 is a zigzag number, which keeps small negatives short: 5 is sent as 10 and -1 as 1.
    if (err) put_varint(rb, 2 << 3), put_varint(rb, (uint64_t)((err << 1) ^ (err >> 63)));
    int entries = (int)r.maps.size();
    if (script *s = take("entries", step)) entries = (int)s->value;
    // The entries script changes only how many entries are echoed. With one in the request and
    // entries=3, two empty ones follow; a count of step or less leaves out the entry with the
    // observed address.
    for (int i = 0; i < entries; i++) {
      nmap m = i < (int)r.maps.size() ? r.maps[(size_t)i] : nmap{};
      if (i == step) {
        m.nat_ip = c.src_ip;
        m.nat_port = c.src_port;
        // A list with one port per step: "7000,7001" reports 7001 at step 1, and steps beyond the
        // list keep the real port. It is only peeked at, since it serves all steps. A "port"
        // script comes later and so overrides it.
        if (script *s = take("ports", -1, false)) {
          std::vector<long> ps;
          for (size_t pos = 0; pos < s->text.size();) {
            ps.push_back(strtol(s->text.c_str() + pos, nullptr, 10));
            size_t comma = s->text.find(',', pos);
            if (comma == std::string::npos) break;
            pos = comma + 1;
          }
          if ((size_t)step < ps.size()) m.nat_port = (uint64_t)ps[(size_t)step];
        }
        if (script *s = take("port", step)) m.nat_port = (uint64_t)s->value;
      }
      put_len(rb, 3, encode_map(m));
    }
    // Round robin over the --listen endpoints: with three of them, index 2 points back to 0, and a
    // single one names itself. nxt is a copy, so a "next" script does not alter the table.
    endpoint nxt = g_probe_eps[(g_listen[c.lst].index + 1) % g_probe_eps.size()];
    if (script *s = take("next", step)) parse_endpoint(s->text, nxt);
    put_str(rb, 5, nxt.host);
    put_uint(rb, 6, nxt.port);
    std::string tag;
    if (script *s = take("taglen", -1, false)) {
      tag.assign((size_t)s->value, 'a');
    } else {
      char t[32];
      snprintf(t, sizeof t, "t%d-%08x", step, (unsigned)g_rng());
      tag = t;
    }
    g_tags[tag] = r.peerid;
    put_str(rb, 7, tag);
    // The length counts the version and type bytes and the body, but not its own four bytes: a
    // body of 30 gives 32, and 36 bytes go out. It is written little-endian. "badlen" changes only
    // the number claimed, not the bytes sent.
    uint32_t len = (uint32_t)rb.size() + 2;
    if (take("badlen", step)) len = 0xFFFFFFFE;
    int rtype = 44;
    if (script *s = take("type", step)) rtype = (int)s->value;
    bytes rec = {(uint8_t)len, (uint8_t)(len >> 8), (uint8_t)(len >> 16), (uint8_t)(len >> 24), 1, (uint8_t)rtype};
    rec.insert(rec.end(), rb.begin(), rb.end());
    c.out = rec;
    // Only sets the delay; the main loop does the cutting when it sends.
    if (script *s = take("split", -1, false)) c.split_ms = (uint64_t)s->value;
    what += "answered errcode=" + std::to_string(err) + " next=" + nxt.text() + " tag=" + tag;
  }
  std::string maps = "[";
  for (size_t i = 0; i < r.maps.size(); i++) {
    const nmap &m = r.maps[i];
    maps += (i ? "," : "") + std::string("{\"localIP\":") + std::to_string(m.local_ip) +
            ",\"localPort\":" + std::to_string(m.local_port) + ",\"natIP\":" + std::to_string(m.nat_ip) +
            ",\"natPort\":" + std::to_string(m.nat_port) + ",\"rtt\":" + std::to_string(m.rtt) + "}";
  }
  maps += "]";
  // One line for each complete record, including those refused, closed or left silent, so a test
  // sees what arrived whatever the script did.
  log_line("{\"ms\":" + std::to_string(now_ms()) + ",\"listener\":" + json_str(g_listen[c.lst].ep.text()) +
           ",\"src\":" + json_str(c.src) + ",\"srcPort\":" + std::to_string(c.src_port) +
           ",\"length\":" + std::to_string(length) + ",\"recVersion\":" + std::to_string(version) +
           ",\"type\":" + std::to_string(type) + ",\"sequenceID\":" + std::to_string(r.seq) +
           ",\"peerid\":" + json_str(r.peerid) + ",\"version\":" + json_str(r.version) +
           ",\"tag\":" + json_str(r.tag) + ",\"step\":" + std::to_string(step) + ",\"natmap\":" + maps +
           ",\"answer\":" + json_str(what) + "}");
  return keep;
}

void close_rst(int fd) {
  // Lingering for zero seconds makes close send a reset and discard unsent data instead of the
  // normal shutdown.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::pair<endpoint, bool>> eps;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--listen" || a == "--echo") && i + 1 < argc) {
      endpoint e;
      if (!parse_endpoint(argv[++i], e)) {
        fprintf(stderr, "natprobe_server: bad address %s\n", argv[i]);
        return 2;
      }
      eps.emplace_back(e, a == "--echo");
    } else if (a == "--script" && i + 1 < argc) {
      script s;
      if (!parse_script(argv[++i], s)) {
        fprintf(stderr, "natprobe_server: bad script %s\n", argv[i]);
        return 2;
      }
      g_scripts.push_back(s);
    } else if (a == "--log" && i + 1 < argc) {
      g_log = fopen(argv[++i], "a");
      if (!g_log) {
        fprintf(stderr, "natprobe_server: cannot open %s\n", argv[i]);
        return 2;
      }
    } else {
      fprintf(stderr,
              "usage: natprobe_server --listen IP:PORT [--listen IP:PORT]... [--echo IP:PORT]... "
              "[--script SPEC]... [--log FILE]\n");
      return 2;
    }
  }
  std::string ready = "natprobe_server ready";
  for (auto &[ep, echo] : eps) {
    int fd = open_listener(ep);
    if (fd < 0) {
      fprintf(stderr, "natprobe_server: cannot listen on %s: %s\n", ep.text().c_str(), strerror(errno));
      return 1;
    }
    // index takes the size before the push below, so it equals the slot this endpoint is about to
    // get. The two lines must keep this order.
    g_listen.push_back({fd, ep, echo, echo ? 0 : g_probe_eps.size()});
    if (!echo) g_probe_eps.push_back(ep);
    ready += " " + ep.text();
  }
  if (g_probe_eps.empty() && g_listen.empty()) {
    fprintf(stderr, "natprobe_server: nothing to listen on\n");
    return 2;
  }
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  signal(SIGPIPE, SIG_IGN);
  // Printed only after every listener is open, and flushed because stdout may be a pipe: whoever
  // starts the server can wait for this line and then connect.
  printf("%s\n", ready.c_str());
  fflush(stdout);

  std::vector<std::unique_ptr<conn>> conns;
  while (!g_stop) {
    // Rebuilt each round: listeners first, then connections in the order of conns. The loops below
    // rely on that layout to match results to their owners.
    std::vector<pollfd> pf;
    for (auto &l : g_listen) pf.push_back({l.fd, POLLIN, 0});
    uint64_t now = now_ms();
    int wait = 200;
    for (auto &c : conns) {
      short ev = POLLIN;
      if (!c->out.empty()) {
        // POLLOUT is asked for only once the output is due; earlier, a writable socket would wake
        // poll at once, over and over. Until then the timeout is shortened: output due in 50 ms
        // makes wait 50.
        if (c->out_at <= now)
          ev |= POLLOUT;
        else
          wait = std::min(wait, (int)(c->out_at - now));
      }
      pf.push_back({c->fd, ev, 0});
    }
    // After EINTR the round simply goes on: revents were set to 0 above, so nothing looks ready.
    if (poll(pf.data(), pf.size(), wait) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < g_listen.size(); i++) {
      if (!(pf[i].revents & POLLIN)) continue;
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      int fd = accept4(g_listen[i].fd, reinterpret_cast<sockaddr *>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto c = std::make_unique<conn>();
      c->fd = fd;
      c->lst = i;
      char buf[INET6_ADDRSTRLEN] = "";
      if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        c->src_port = ntohs(a->sin_port);
        c->src_ip = ntohl(a->sin_addr.s_addr);
      } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        c->src_port = ntohs(a->sin6_port);
      }
      c->src = buf;
      conns.push_back(std::move(c));
    }
    now = now_ms();
    // pf holds the connections polled this round, in order; the ones accepted
    // above come after them and wait for the next round.
    for (size_t k = 0, pi = g_listen.size(); k < conns.size() && pi < pf.size(); pi++) {
      conn &c = *conns[k];
      bool drop = false;
      // Hangups and errors are read as well: recv then returns 0 or an error, and that is what
      // drops the connection.
      if (pf[pi].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[16384];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          // nothing after all
        } else if (n <= 0) {
          drop = true;
        } else if (g_listen[c.lst].echo) {
          // The first 24 bytes are logged once, however many reads they take; after that in stops
          // growing and the data is only echoed.
          if (!c.logged_echo) {
            c.in.insert(c.in.end(), buf, buf + n);
            if (c.in.size() >= 24) {
              log_line("{\"ms\":" + std::to_string(now) + ",\"echo\":" + json_str(g_listen[c.lst].ep.text()) +
                       ",\"src\":" + json_str(c.src) + ",\"srcPort\":" + std::to_string(c.src_port) +
                       ",\"first24\":\"" + hex(c.in.data(), 24) + "\"}");
              c.logged_echo = true;
            }
          }
          c.out.insert(c.out.end(), buf, buf + n);
        } else if (!c.answered) {
          c.in.insert(c.in.end(), buf, buf + n);
          if (c.in.size() >= 6) {
            // Six bytes are the length, version and type. The cast on the top byte keeps a value
            // of 0x80 or more from turning negative and spreading into the upper half of len.
            uint64_t len = c.in[0] | c.in[1] << 8 | c.in[2] << 16 | (uint64_t)c.in[3] << 24;
            // 2 is a record with an empty body; 8188 plus the length field makes 8192 bytes.
            // Checking before waiting for the rest means an absurd length is refused at once.
            if (len < 2 || len > 8188) {
              log_line("{\"ms\":" + std::to_string(now) + ",\"src\":" + json_str(c.src) +
                       ",\"length\":" + std::to_string(len) + ",\"answer\":\"bad length\"}");
              drop = true;
            } else if (c.in.size() >= len + 4) {
              c.answered = true;
              if (!answer(c, (uint32_t)len, c.in[4], c.in[5], c.in.data() + 6, (size_t)len - 2)) drop = true;
            }
          }
        }
      }
      if (!drop && (pf[pi].revents & POLLOUT) && !c.out.empty()) {
        // A split answer first offers 3 bytes, less than the length field, so the client has to
        // cope with a partial header. When they are out, out_at holds the rest back for split_ms.
        size_t want = c.split_ms && !c.split_done ? std::min<size_t>(3, c.out.size()) : c.out.size();
        ssize_t n = send(c.fd, c.out.data(), want, MSG_NOSIGNAL);
        if (n > 0) c.out.erase(c.out.begin(), c.out.begin() + n);
        if (c.split_ms && !c.split_done && n == (ssize_t)want) {
          c.split_done = true;
          c.out_at = now + c.split_ms;
        }
      }
      if (drop) {
        close_rst(c.fd);
        // k stays put, because the next connection has moved into this slot, while pi still
        // advances. With A, B and C polled and A dropped, k = 0 now means B, and pi points to B's
        // entry.
        conns.erase(conns.begin() + (long)k);
      } else {
        k++;
      }
    }
  }
  for (auto &c : conns) close(c->fd);
  for (auto &l : g_listen) close(l.fd);
  if (g_log) fclose(g_log);
  return 0;
}
