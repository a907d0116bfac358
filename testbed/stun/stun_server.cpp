// stun_server: a STUN test server for the NAT lab, written from RFC 5389 and
// RFC 3489 with its own minimal framing (it shares no code with the daemon's
// codec, so it is an independent peer for it).
//
//   stun_server --primary IP:PORT --alternate IP:PORT [--script NAME[=VALUE]]...
//               [--log FILE]
//
// It binds four UDP sockets (primary and alternate IP, each with the primary
// and the alternate port), prints "stun_server ready <primary> <alternate>"
// and serves until SIGTERM or SIGINT. A bind failure exits with 1.
//
// Every Binding request gets a success response with the request's 16 id
// bytes (cookie slot and transaction id), carrying MAPPED-ADDRESS,
// SOURCE-ADDRESS (the answering socket) and CHANGED-ADDRESS (alternate IP and
// port); under the magic cookie also XOR-MAPPED-ADDRESS, SOFTWARE
// "tolvan-stun" and FINGERPRINT. CHANGE-REQUEST 0x04 answers from the other
// IP, 0x02 from the other port.
//
// Scripts bend that behaviour for tests: silent, drop-change, drop-change-ip,
// alt-silent, alt-other-mapping, no-changed, error-on-change, ignore-change,
// wrong-id, delay=MS, dup-late=MS, junk=MS (see usage()).
//
// --log writes one line per request received:
//   <ms> <source ip:port> <destination ip:port> <cookie slot + id, hex> <flags>
// with ms counted from the start.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The handler only sets this flag, which is all that is needed: run() tests it on each pass and
// waits in poll for a second at most.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The monotonic clock keeps due times and log times right when the wall clock is changed.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The two fields differ in byte order: ip goes into a sockaddr as it is, while port needs htons
// there.
struct endpoint {
  uint32_t ip = 0;  // network order
  uint16_t port = 0;  // host order
  // Serves std::set, which needs a consistent order; the order itself carries no meaning, as ip is
  // compared in network order.
  bool operator<(const endpoint &o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
  bool operator==(const endpoint &o) const { return ip == o.ip && port == o.port; }
};

std::string text(const endpoint &e) {
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &e.ip, b, sizeof b);
  return std::string(b) + ":" + std::to_string(e.port);
}

bool parse_endpoint(const char *s, endpoint *e) {
  std::string t(s);
  size_t c = t.rfind(':');
  if (c == std::string::npos) return false;
  in_addr a;
  if (inet_pton(AF_INET, t.substr(0, c).c_str(), &a) != 1) return false;
  char *end = nullptr;
  long p = strtol(t.c_str() + c + 1, &end, 10);
  if (*end || p <= 0 || p > 65535) return false;
  e->ip = a.s_addr;
  e->port = (uint16_t)p;
  return true;
}

// With the defaults the server behaves normally. Each --script sets one field, so scripts can be
// combined.
struct options {
  endpoint primary, alternate;
  bool silent = false, drop_change = false, drop_change_ip = false, alt_silent = false,
       alt_other_mapping = false, no_changed = false, error_on_change = false, ignore_change = false,
       wrong_id = false;
  int delay_ms = 0, dup_late_ms = 0, junk_ms = 0;
  std::string log_path;
};

void usage() {
  fprintf(stderr,
          "usage: stun_server --primary IP:PORT --alternate IP:PORT [--script NAME[=VALUE]]... [--log FILE]\n"
          "scripts: silent, drop-change, drop-change-ip, alt-silent, alt-other-mapping, no-changed,\n"
          "         error-on-change, ignore-change, wrong-id, delay=MS, dup-late=MS, junk=MS\n");
}

// Flags take no value and numbers need a positive one. "delay=250" gives the name "delay" and 250,
// while "silent=1", "delay" and "delay=0" are all refused.
bool parse_script(const std::string &s, options *o) {
  size_t eq = s.find('=');
  std::string name = s.substr(0, eq);
  int value = eq == std::string::npos ? -1 : atoi(s.c_str() + eq + 1);
  struct flag {
    const char *name;
    bool *field;
  } flags[] = {{"silent", &o->silent},
               {"drop-change", &o->drop_change},
               {"drop-change-ip", &o->drop_change_ip},
               {"alt-silent", &o->alt_silent},
               {"alt-other-mapping", &o->alt_other_mapping},
               {"no-changed", &o->no_changed},
               {"error-on-change", &o->error_on_change},
               {"ignore-change", &o->ignore_change},
               {"wrong-id", &o->wrong_id}};
  for (const flag &f : flags) {
    if (name == f.name && eq == std::string::npos) {
      *f.field = true;
      return true;
    }
  }
  struct num {
    const char *name;
    int *field;
  } nums[] = {{"delay", &o->delay_ms}, {"dup-late", &o->dup_late_ms}, {"junk", &o->junk_ms}};
  for (const num &n : nums) {
    if (name == n.name && value > 0) {
      *n.field = value;
      return true;
    }
  }
  return false;
}

// ---- minimal STUN framing ----

constexpr uint32_t k_magic = 0x2112A442;

// STUN fields are big-endian, so the high byte goes first.
void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
  put16(b, (uint16_t)(v >> 16));
  put16(b, (uint16_t)v);
}

// The length field counts the value without its padding: "tolvan-stun" is stored as 11 and
// followed by one zero byte. Padding by the size of the whole message works because the header is
// 20 bytes and each attribute ends on a multiple of 4.
void add_attr(std::vector<uint8_t> &b, uint16_t type, const std::vector<uint8_t> &v) {
  put16(b, type);
  put16(b, (uint16_t)v.size());
  b.insert(b.end(), v.begin(), v.end());
  while (b.size() % 4) b.push_back(0);
}

// The value is a zero byte, family 1 for IPv4, the port and the address. XOR works on host-order
// numbers before they are written: port 3478 (0x0D96) ^ 0x2112 gives 0x2C84.
std::vector<uint8_t> addr_value(const endpoint &e, bool xored) {
  std::vector<uint8_t> v = {0, 1};
  uint16_t port = e.port;
  uint32_t ip = ntohl(e.ip);
  if (xored) {
    port ^= (uint16_t)(k_magic >> 16);
    ip ^= k_magic;
  }
  put16(v, port);
  put32(v, ip);
  return v;
}

// The STUN length leaves out the 20-byte header, so b must already hold one. It has to be set
// again after attributes are added.
void set_len(std::vector<uint8_t> &b) {
  uint16_t l = (uint16_t)(b.size() - 20);
  b[2] = (uint8_t)(l >> 8);
  b[3] = (uint8_t)l;
}

// Bitwise CRC-32 in reflected form. 0u - (c & 1) is all ones when the low bit is set and 0
// otherwise, which applies the polynomial without a branch.
uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Must add the last attribute, since the CRC covers all bytes before it. The length is set before
// the CRC is taken because it is part of the covered header and has to include these 8 bytes.
void add_fingerprint(std::vector<uint8_t> &b) {
  size_t at = b.size();
  put16(b, 0x8028);
  put16(b, 4);
  put32(b, 0);
  set_len(b);
  uint32_t fp = crc32(b.data(), at) ^ 0x5354554E;
  // Overwrites the zero placeholder, which starts after the 2-byte type and the 2-byte length.
  b[at + 4] = (uint8_t)(fp >> 24);
  b[at + 5] = (uint8_t)(fp >> 16);
  b[at + 6] = (uint8_t)(fp >> 8);
  b[at + 7] = (uint8_t)fp;
}

struct request {
  uint8_t id[16];  // cookie slot and transaction id
  bool magic;
  int change;      // CHANGE-REQUEST flags
};

// A Binding request, or false for anything else.
bool parse_request(const uint8_t *p, ssize_t n, request *r) {
  if (n < 20 || (p[0] & 0xC0) || ((p[0] << 8 | p[1]) != 0x0001)) return false;
  size_t len = (size_t)(p[2] << 8 | p[3]);
  // The declared length must be a multiple of 4 and fit in the datagram. Bytes beyond it are
  // ignored.
  if (len % 4 || 20 + len > (size_t)n) return false;
  memcpy(r->id, p + 4, 16);
  r->magic = (uint32_t)(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]) == k_magic;
  r->change = 0;
  size_t pos = 20;
  while (pos + 4 <= 20 + len) {
    uint16_t type = (uint16_t)(p[pos] << 8 | p[pos + 1]);
    size_t alen = (size_t)(p[pos + 2] << 8 | p[pos + 3]);
    // Keeps each value inside the declared length, so the reads below stay within the received
    // bytes.
    if (pos + 4 + alen > 20 + len) return false;
    // The flags sit in the last byte of the 4-byte value. The mask keeps 0x04 (other IP) and 0x02
    // (other port); if the attribute is repeated, the last one counts.
    if (type == 0x0003 && alen == 4) r->change = p[pos + 7] & 0x06;
    // Skips the 4-byte header and the padded value: a length of 11 moves pos by 4 + 12 = 16.
    pos += 4 + ((alen + 3) & ~(size_t)3);
  }
  return true;
}

// A reply that waits for its time. The bytes are finished when it is queued, so nothing that
// happens later changes them.
struct pending {
  int64_t due;
  int sock;
  endpoint to;
  std::vector<uint8_t> bytes;
};

// Sockets and addresses share the index pair [ip][port], which on_request() uses for both arrival
// and answer. Everything runs on one thread, so nothing is locked.
struct server {
  options o;
  int socks[2][2] = {{-1, -1}, {-1, -1}};  // [ip: 0 primary, 1 alternate][port: 0 primary, 1 alternate]
  endpoint addr[2][2];
  FILE *log = nullptr;
  int64_t start = now_ms();
  std::vector<pending> queue;
  // Endpoints that have sent a valid request, kept until exit as the targets of send_junk().
  std::set<endpoint> clients;
  std::mt19937 rng{std::random_device{}()};

  bool bind_all() {
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        endpoint e{i ? o.alternate.ip : o.primary.ip, j ? o.alternate.port : o.primary.port};
        addr[i][j] = e;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = e.ip;
        sa.sin_port = htons(e.port);
        if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
          fprintf(stderr, "stun_server: cannot bind %s: %s\n", text(e).c_str(), strerror(errno));
          return false;
        }
        socks[i][j] = fd;
      }
    }
    return true;
  }

  // The result of sendto is ignored; to the client, a failed send looks like a lost datagram.
  void send_now(int sock, const endpoint &to, const std::vector<uint8_t> &b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = to.ip;
    sa.sin_port = htons(to.port);
    sendto(sock, b.data(), b.size(), 0, (sockaddr *)&sa, sizeof sa);
  }

  // A reply that is already due goes out at once, without the queue, so with no delay the answer
  // leaves while the request is being handled.
  void send_later(int64_t due, int sock, const endpoint &to, std::vector<uint8_t> b) {
    if (due <= now_ms())
      send_now(sock, to, b);
    else
      queue.push_back({due, sock, to, std::move(b)});
  }

  // from_ip and from_port must name the socket that will send the reply, because SOURCE-ADDRESS is
  // taken from them.
  std::vector<uint8_t> success(const request &r, const endpoint &client, int from_ip, int from_port) {
    std::vector<uint8_t> b;
    put16(b, 0x0101);
    put16(b, 0);
    b.insert(b.end(), r.id, r.id + 16);
    // The cookie in b[4..7] stays intact, so the reply still looks like valid STUN but matches no
    // request.
    if (o.wrong_id) b[8] ^= 0xFF;  // the first byte of the transaction id
    endpoint mapped = client;
    // Makes the client see a NAT that maps by destination: port 40000 is reported as 40001 when
    // the alternate IP answers.
    if (o.alt_other_mapping && from_ip == 1) mapped.port = (uint16_t)(mapped.port + 1);
    add_attr(b, 0x0001, addr_value(mapped, false));
    add_attr(b, 0x0004, addr_value(addr[from_ip][from_port], false));
    if (!o.no_changed) add_attr(b, 0x0005, addr_value(addr[1][1], false));
    if (r.magic) {
      add_attr(b, 0x0020, addr_value(mapped, true));
      const char *sw = "tolvan-stun";
      add_attr(b, 0x8022, std::vector<uint8_t>(sw, sw + strlen(sw)));
      add_fingerprint(b);
    }
    // Needed for replies without a fingerprint. After add_fingerprint() it writes the same length
    // again, so the CRC still holds.
    set_len(b);
    return b;
  }

  // Builds the refusal of CHANGE-REQUEST. An error code is stored as hundreds and remainder, so 4
  // and 20 mean 420; the second attribute lists type 0x0003 as the one not understood.
  std::vector<uint8_t> error_420(const request &r) {
    std::vector<uint8_t> b;
    put16(b, 0x0111);
    put16(b, 0);
    b.insert(b.end(), r.id, r.id + 16);
    const char *reason = "Unknown Attribute";
    std::vector<uint8_t> v = {0, 0, 4, 20};
    v.insert(v.end(), reason, reason + strlen(reason));
    add_attr(b, 0x0009, v);
    add_attr(b, 0x000A, {0x00, 0x03});
    if (r.magic) add_fingerprint(b);
    set_len(b);
    return b;
  }

  // Records and logs the request before any script can drop it, so a test can see in the log what
  // a silent server received. Anything parse_request() refuses leaves no trace and gets no answer.
  void on_request(int ip_i, int port_i, const uint8_t *p, ssize_t n, const endpoint &client) {
    request r;
    if (!parse_request(p, n, &r)) return;
    clients.insert(client);
    if (log) {
      char id[33];
      // Each call writes two digits and a zero, which the next call overwrites; the last zero
      // lands in id[32].
      for (int i = 0; i < 16; ++i) snprintf(id + 2 * i, 3, "%02x", r.id[i]);
      fprintf(log, "%lld %s %s %s %d\n", (long long)(now_ms() - start), text(client).c_str(),
              text(addr[ip_i][port_i]).c_str(), id, r.change);
      // Flushed per line so that a test can read the log while the server runs.
      fflush(log);
    }
    if (o.silent) return;
    if (o.alt_silent && ip_i == 1) return;
    // With no-changed the server announces no alternate address, so requests to answer from one
    // get no reply either.
    if (r.change && (o.drop_change || o.no_changed)) return;
    if ((r.change & 0x04) && o.drop_change_ip) return;
    const int64_t due = now_ms() + o.delay_ms;
    if (r.change && o.error_on_change) {
      send_later(due, socks[ip_i][port_i], client, error_420(r));
      return;
    }
    int from_ip = ip_i, from_port = port_i;
    if (!o.ignore_change) {
      // The change is relative to the socket the request reached: flags 0x06 arriving at [1][0]
      // are answered from [0][1].
      if (r.change & 0x04) from_ip ^= 1;
      if (r.change & 0x02) from_port ^= 1;
    }
    // The check above covers requests sent to the alternate IP; this one covers requests to the
    // primary that ask for an answer from the alternate.
    if (o.alt_silent && from_ip == 1) return;
    std::vector<uint8_t> b = success(r, client, from_ip, from_port);
    int sock = socks[from_ip][from_port];
    // With delay=100 and dup-late=300 the reply goes out after 100 ms and its copy after 400 ms.
    // The copy is queued first because the next line moves b away.
    if (o.dup_late_ms > 0 && r.change == 0) send_later(due + o.dup_late_ms, sock, client, b);
    send_later(due, sock, client, std::move(b));
  }

  void send_junk() {
    for (const endpoint &c : clients) {
      std::vector<uint8_t> b(40);
      for (auto &x : b) x = (uint8_t)rng();
      b[0] |= 0xC0;  // never a STUN message
      send_now(socks[0][0], c, b);
    }
  }

  // One loop sends due replies, sends junk and then waits for requests. Returns 0 after a signal
  // and 1 when poll fails.
  int run() {
    int64_t next_junk = o.junk_ms > 0 ? now_ms() + o.junk_ms : INT64_MAX;
    while (!g_stop) {
      int64_t now = now_ms();
      // Replies can be queued with different delays, so sorting by due time lets the loop below
      // stop at the first one that is not yet due.
      std::sort(queue.begin(), queue.end(), [](const pending &a, const pending &b) { return a.due < b.due; });
      while (!queue.empty() && queue.front().due <= now) {
        send_now(queue.front().sock, queue.front().to, queue.front().bytes);
        queue.erase(queue.begin());
      }
      if (now >= next_junk) {
        send_junk();
        next_junk = now + o.junk_ms;
      }
      int64_t wake = std::min(next_junk, queue.empty() ? INT64_MAX : queue.front().due);
      // Sleeps until the next event: at 5000 with a reply due at 5040, the timeout is 40. It is
      // kept within 0..1000, since poll takes a negative value as no limit and the cap bounds how
      // late a stop is noticed.
      int timeout = wake == INT64_MAX ? 1000 : (int)std::max<int64_t>(0, std::min<int64_t>(wake - now, 1000));
      pollfd pf[4];
      // k maps to [k / 2][k % 2], so 2 is the alternate IP with the primary port; on_request()
      // below gets the same pair.
      for (int k = 0; k < 4; ++k) pf[k] = {socks[k / 2][k % 2], POLLIN, 0};
      int r = poll(pf, 4, timeout);
      if (r < 0 && errno != EINTR) return 1;
      // Takes at most one datagram per socket and pass. Others stay readable, so the next poll
      // returns at once, and due replies are sent in between.
      for (int k = 0; r > 0 && k < 4; ++k) {
        if (!(pf[k].revents & POLLIN)) continue;
        uint8_t buf[2048];
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        ssize_t n = recvfrom(pf[k].fd, buf, sizeof buf, 0, (sockaddr *)&sa, &sl);
        if (n <= 0) continue;
        endpoint client{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
        on_request(k / 2, k % 2, buf, n, client);
      }
    }
    return 0;
  }
};

}  // namespace

// Exits with 2 for bad arguments, 1 when a bind, the log or poll fails, and 0 after a stop signal.
int main(int argc, char **argv) {
  server s;
  bool have_p = false, have_a = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Null for the last argument, so an option without its value ends in the usage branch.
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--primary" && v) {
      have_p = parse_endpoint(v, &s.o.primary);
      ++i;
    } else if (a == "--alternate" && v) {
      have_a = parse_endpoint(v, &s.o.alternate);
      ++i;
    } else if (a == "--script" && v) {
      if (!parse_script(v, &s.o)) {
        fprintf(stderr, "stun_server: unknown script %s\n", v);
        usage();
        return 2;
      }
      ++i;
    } else if (a == "--log" && v) {
      s.o.log_path = v;
      ++i;
    } else {
      usage();
      return 2;
    }
  }
  // A malformed endpoint is also caught here, through its false have_ flag. IPs and ports must
  // both differ, or two of the four sockets would have the same address and the second bind would
  // fail.
  if (!have_p || !have_a || s.o.primary.ip == s.o.alternate.ip || s.o.primary.port == s.o.alternate.port) {
    fprintf(stderr, "stun_server: --primary and --alternate need two different IPs and ports\n");
    usage();
    return 2;
  }
  // The handlers are in place before the ready line is printed, so a caller that stops the server
  // right after reading it still gets an orderly exit.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (!s.bind_all()) return 1;
  if (!s.o.log_path.empty()) {
    s.log = fopen(s.o.log_path.c_str(), "w");
    if (!s.log) {
      fprintf(stderr, "stun_server: cannot open log %s: %s\n", s.o.log_path.c_str(), strerror(errno));
      return 1;
    }
  }
  printf("stun_server ready %s %s\n", text(s.o.primary).c_str(), text(s.o.alternate).c_str());
  // Output to a pipe is buffered, so without the flush a caller waiting for this line would not
  // see it while the server runs.
  fflush(stdout);
  int rc = s.run();
  if (s.log) fclose(s.log);
  return rc;
}
