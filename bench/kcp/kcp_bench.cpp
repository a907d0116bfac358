// Transport benchmark: a caller and a callee process, each turning the
// runtime base's event loop on its own core, joined by real loopback sockets
// (a connected UDP pair or one TCP connection). The caller pushes one bulk
// service channel and pings the callee with 64-byte user messages; the
// callee checks every payload byte and echoes the pings.
//
// Modes:
//   kcp_bench row --tunnel udp|tcp --loss PCT --aes off|ecb|gcm --wnd N --secs S [--fast]
//   kcp_bench ref-tcp|ref-udp|ref-aes --secs S
// Each prints one JSON object on stdout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ct_clock.h"
#include "ev_loop.h"
#include "ikcp.h"
#include "ikcp_env.h"
#include "tp_log.h"

namespace {

double mono_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Pins the calling process to the core-th of the cores it may run on, so a
// run under taskset stays on the cores it was given.
void pin_core(int core) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int count = CPU_COUNT(&allowed);
  if (count <= 1) return;
  int want = core % count;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || want-- > 0) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    return;
  }
}

void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// splitmix64, for the loss shim.
struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

inline uint8_t pattern(uint64_t pos) { return (uint8_t)(pos * 131u + (pos >> 9)); }

struct options {
  std::string mode = "row";
  bool udp = true;
  double loss = 0;
  int aes = 0;  // 0 off, 1 ecb, 2 gcm
  int wnd = 128;
  double secs = 5;
  bool fast = false;
};

// ---- one endpoint ------------------------------------------------------------------

struct endpoint {
  int role = 0;
  int kind = TUNNEL_NPTU;
  int fd = -1;
  bool up = false;
  ev_t *ev = nullptr;
  et_t *io = nullptr;
  et_t *resume = nullptr;  // brings write interest back after a pause
  et_t *tick = nullptr;
  ikcp_t *kcp = nullptr;
  options opt;
  rng loss_rng{12345};
  // Counters.
  uint64_t wire_bytes = 0, first_sent = 0, resent = 0;
  std::vector<uint8_t> seen;  // data sequence numbers already sent once
  // Bulk source (caller) and checker (callee).
  uint64_t src_pos = 0, chk_pos = 0, bad_bytes = 0;
  bool bulk_on = false;
  // Phases, seen by the callee through meta messages.
  bool counting = false;
  uint64_t counted = 0;
  double count_t0 = 0, count_t1 = 0, last_byte_t = 0;
  uint64_t wire_at_start = 0;
  bool done = false;
  // Pings.
  std::vector<double> rtts_idle, rtts_bulk;
  uint32_t ping_id = 0;
  std::vector<std::vector<uint8_t>> echo_backlog;  // pings (caller) or echoes (callee) to send
};

endpoint g_ep;
mchan_t g_bulk_mc;

void count_wire(endpoint &e, const struct iovec *iov, int cnt, int total) {
  e.wire_bytes += (uint64_t)total;
  for (int i = 0; i < cnt; ++i) {
    if (iov[i].iov_len < 24) continue;
    const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
    uint32_t conv, sn;
    std::memcpy(&conv, p, 4);
    std::memcpy(&sn, p + 12, 4);
    if (conv != 1234 || p[4] != IKCP_CMD_PUSH) continue;
    uint32_t idx = sn >> 3;
    if (e.seen.size() <= idx) e.seen.resize(idx + 4096, 0);
    uint8_t bit = (uint8_t)(1u << (sn & 7));
    if (e.seen[idx] & bit)
      e.resent++;
    else
      e.first_sent++;
    e.seen[idx] |= bit;
    if (!e.opt.udp) break;  // later areas of a stream write may start mid-segment
  }
}

void push_bulk(endpoint &e);

void on_io(et_t *, int, void *, uint32_t event) {
  endpoint &e = g_ep;
  if (!e.up) return;
  if (event & ET_WRITE) ikcp_write_tm(e.kcp, e.kind);
  if (event & (ET_READ | ET_ERROR)) {
    for (int i = 0; i < 64 && e.up; ++i) {
      int r = ikcp_read_tm(e.kcp, e.kind, &e);
      if (r == IKCP_ERR_READ || r == IKCP_ERR_TIMEOUT) {
        if (!e.done) std::fprintf(stderr, "role %d: tunnel ended %d\n", e.role, r);
        e.up = false;
        e.done = true;
        break;
      }
      if (r <= 0) break;
    }
  }
  push_bulk(e);
}

void on_resume(et_t *, int, void *, uint32_t) {
  if (g_ep.io) et_add(g_ep.io, ET_WRITE);
}

void send_ping(endpoint &e) {
  uint8_t b[64] = {};
  double t = mono_s();
  uint32_t id = e.ping_id++;
  std::memcpy(b, &id, 4);
  std::memcpy(b + 8, &t, 8);
  b[16] = e.bulk_on ? 1 : 0;
  // Queued ahead of the bulk data; the wait for room counts in the latency.
  e.echo_backlog.emplace_back(b, b + 64);
  push_bulk(e);
}

void send_meta(endpoint &e, const char *word) {
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_META, 0);
  for (int i = 0; i < 1000; ++i) {
    if (ikcp_sv2p_msg(e.kcp, &mc, nullptr, reinterpret_cast<const uint8_t *>(word), (int)std::strlen(word)) >= 0)
      return;
    // The window is full of bulk: let the loop drain it.
    ct_update_curtime();
    ev_wait(e.ev, g_cur_rel_time_ms.load(), 0);
  }
}

void push_bulk(endpoint &e) {
  while (!e.echo_backlog.empty()) {
    mchan_t mc{};
    mc.flags = MCHAN_FLAGS(MCHAN_DIRECT, 0);
    if (ikcp_sv2p_msg(e.kcp, &mc, nullptr, e.echo_backlog.front().data(), 64) < 0) break;
    e.echo_backlog.erase(e.echo_backlog.begin());
  }
  if (!e.bulk_on) return;
  for (int i = 0; i < 64; ++i)
    if (ikcp_sv2p_msg(e.kcp, &g_bulk_mc, &e, nullptr, 0) <= 0) break;
}

void on_tick(et_t *, int, void *, uint32_t) { push_bulk(g_ep); }

int handler(void *, const mchan_t *mc, const struct iovec *iov, int cnt, int len) {
  endpoint &e = g_ep;
  int kind = MCHAN_KIND(mc->flags);
  if (kind == MCHAN_SVB && MCHAN_METHOD(mc->flags) == SVBMethodData) {
    int left = len;
    for (int i = 0; i < cnt && left > 0; ++i) {
      const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
      size_t n = std::min<size_t>(iov[i].iov_len, (size_t)left);
      for (size_t k = 0; k < n; ++k)
        if (p[k] != pattern(e.chk_pos + k)) e.bad_bytes++;
      e.chk_pos += n;
      left -= (int)n;
    }
    if (e.counting) {
      e.counted += (uint64_t)len;
      e.last_byte_t = mono_s();
    }
    return len;
  }
  std::vector<uint8_t> b;
  for (int i = 0; i < cnt; ++i) {
    auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
    b.insert(b.end(), p, p + iov[i].iov_len);
  }
  b.resize((size_t)len);
  if (kind == MCHAN_DIRECT && len == 64) {
    if (e.role == 1) {
      e.echo_backlog.push_back(b);
    } else {
      double t;
      std::memcpy(&t, b.data() + 8, 8);
      (b[16] ? e.rtts_bulk : e.rtts_idle).push_back(mono_s() - t);
    }
  } else if (kind == MCHAN_META) {
    std::string w(b.begin(), b.end());
    if (w == "start") {
      e.counting = true;
      e.count_t0 = mono_s();
      e.wire_at_start = e.wire_bytes;
    } else if (w == "stop") {
      e.counting = false;
      e.count_t1 = mono_s();
      e.done = true;
    }
  }
  return len;
}

int urgent(ikcp_t *kcp, kcpseg_t *seg, void *) {
  if (seg->cmd == IKCP_CMD_DETECT_REQ && seg->len >= 2)
    ikcp_send_detect_pkg(kcp, seg->data[0], IKCP_CMD_DETECT_RESP, seg->data[1]);
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p / 100.0 * (double)(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void turn(endpoint &e, double until, bool (*stop)(endpoint &)) {
  while (mono_s() < until && !(stop && stop(e))) {
    ct_update_curtime();
    ev_wait(e.ev, g_cur_rel_time_ms.load(), 0);
  }
}

bool agreed(endpoint &e) {
  // tmok: messages are taken.
  mchan_t mc{};
  mc.flags = MCHAN_FLAGS(MCHAN_META, 0);
  return ikcp_sv2p_msg(e.kcp, &mc, nullptr, reinterpret_cast<const uint8_t *>("hello"), 5) >= 0;
}
bool is_done(endpoint &e) { return e.done; }

void run_end(int role, int fd, const options &opt, int out_fd) {
  pin_core(role);
  loglev = LOGLEV_OFF;
  endpoint &e = g_ep;
  e.role = role;
  e.opt = opt;
  e.kind = opt.udp ? TUNNEL_NPTU : TUNNEL_LAN;
  e.fd = fd;
  e.loss_rng.s = 0xB0B0 + (uint64_t)role;
  nonblock(fd);
  ct_update_curtime();
  e.ev = ev_new(64, g_cur_rel_time_ms.load());
  static const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16};
  e.kcp = ikcp_create(1234, opt.wnd, &e, opt.aes ? key : nullptr, opt.aes ? 16 : 0, 16);
  if (opt.aes == 2) ikcp_set_aes_auth(e.kcp, 2, 12, 0, 16);
  if (opt.fast) {
    e.kcp->nodelay = 1;
    e.kcp->fastresend = 2;
    e.kcp->rx_minrto = 10;
  }
  ikcp_set_urgent(e.kcp, urgent);
  g_p2sv_handler = handler;
  g_kcp_canwrite = [](void *, int) { push_bulk(g_ep); };
  g_bulk_mc.flags = MCHAN_FLAGS(MCHAN_SVB, SVBMethodData);
  g_bulk_mc.chid = 1;
  g_bulk_mc.chseq = 1;
  e.io = et_new(e.ev, fd, ET_READ | ET_WRITE, -1, on_io, &e);
  e.resume = etimer_create(e.ev, ET_ONESHOT, -1, on_resume, &e);
  e.tick = etimer_create(e.ev, 0, 1, on_tick, &e);
  e.up = true;
  ikcp_tunnel_connected(e.kcp, e.kind);
  double t0 = mono_s();
  double deadline = t0 + opt.secs + 20;
  char line[512];
  if (role == 0) {
    turn(e, t0 + 5, agreed);
    // Idle round trips for the window bound.
    for (int i = 0; i < 20; ++i) {
      send_ping(e);
      turn(e, mono_s() + 0.01, nullptr);
    }
    turn(e, mono_s() + 0.05, nullptr);
    send_meta(e, "start");
    uint64_t wire0 = e.wire_bytes, first0 = e.first_sent, re0 = e.resent;
    e.bulk_on = true;
    double bulk_end = mono_s() + opt.secs;
    double next_ping = mono_s();
    while (mono_s() < bulk_end && e.up) {
      if (mono_s() >= next_ping) {
        send_ping(e);
        next_ping += 0.01;
      }
      push_bulk(e);
      ct_update_curtime();
      ev_wait(e.ev, g_cur_rel_time_ms.load(), 0);
    }
    e.bulk_on = false;
    send_meta(e, "stop");
    turn(e, mono_s() + 0.3, nullptr);
    std::snprintf(line, sizeof line,
                  "{\"wire\":%llu,\"first\":%llu,\"resent\":%llu,\"rtt_idle\":%.6f,\"p50\":%.6f,\"p95\":%.6f,"
                  "\"p99\":%.6f,\"max\":%.6f,\"pings\":%zu}\n",
                  (unsigned long long)(e.wire_bytes - wire0), (unsigned long long)(e.first_sent - first0),
                  (unsigned long long)(e.resent - re0), median(e.rtts_idle), pct(e.rtts_bulk, 50),
                  pct(e.rtts_bulk, 95), pct(e.rtts_bulk, 99), pct(e.rtts_bulk, 100), e.rtts_bulk.size());
  } else {
    turn(e, deadline, is_done);
    turn(e, mono_s() + 0.3, nullptr);
    // Without "stop" (stuck behind retransmissions until the deadline) the
    // figure runs to the last verified byte.
    double end = e.count_t1 > e.count_t0 ? e.count_t1 : e.last_byte_t;
    double secs = end > e.count_t0 ? end - e.count_t0 : 0;
    std::snprintf(line, sizeof line, "{\"bytes\":%llu,\"secs\":%.6f,\"bad\":%llu,\"wire\":%llu,\"stopped\":%d}\n",
                  (unsigned long long)e.counted, secs, (unsigned long long)e.bad_bytes,
                  (unsigned long long)(e.wire_bytes - e.wire_at_start), e.count_t1 > 0 ? 1 : 0);
  }
  if (write(out_fd, line, std::strlen(line)) < 0) _exit(3);
  _exit(0);
}

// ---- the pair of sockets ------------------------------------------------------------

bool socket_pair(bool udp, int fds[2]) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (udp) {
    sockaddr_in addr[2];
    for (int i = 0; i < 2; ++i) {
      fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
      int buf = 4 << 20;
      setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
      if (bind(fds[i], (sockaddr *)&a, sizeof a) != 0) return false;
      len = sizeof addr[i];
      getsockname(fds[i], (sockaddr *)&addr[i], &len);
    }
    return connect(fds[0], (sockaddr *)&addr[1], sizeof addr[1]) == 0 &&
           connect(fds[1], (sockaddr *)&addr[0], sizeof addr[0]) == 0;
  }
  int l = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 1) != 0) return false;
  getsockname(l, (sockaddr *)&a, &len);
  fds[0] = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fds[0], (sockaddr *)&a, sizeof a) != 0) return false;
  fds[1] = accept(l, nullptr, nullptr);
  close(l);
  int one = 1;
  for (int i = 0; i < 2; ++i) setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fds[1] >= 0;
}

std::string read_all(int fd) {
  std::string s;
  char b[512];
  for (;;) {
    ssize_t r = read(fd, b, sizeof b);
    if (r <= 0) break;
    s.append(b, (size_t)r);
  }
  return s;
}

double json_num(const std::string &j, const char *key) {
  std::string k = std::string("\"") + key + "\":";
  size_t p = j.find(k);
  return p == std::string::npos ? 0 : std::atof(j.c_str() + p + k.size());
}

int run_row(const options &opt) {
  int fds[2];
  if (!socket_pair(opt.udp, fds)) {
    std::perror("sockets");
    return 2;
  }
  int out[2][2];
  pid_t pid[2];
  for (int role = 0; role < 2; ++role) {
    if (pipe(out[role]) != 0) return 2;
    pid[role] = fork();
    if (pid[role] == 0) {
      close(out[role][0]);
      close(fds[1 - role]);
      alarm((unsigned)(opt.secs + 40));
      run_end(role, fds[role], opt, out[role][1]);
    }
    close(out[role][1]);
  }
  close(fds[0]);
  close(fds[1]);
  std::string res[2];
  for (int role = 0; role < 2; ++role) res[role] = read_all(out[role][0]);
  int ok = 1;
  for (int role = 0; role < 2; ++role) {
    int st = 0;
    waitpid(pid[role], &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = 0;
  }
  double bytes = json_num(res[1], "bytes"), secs = json_num(res[1], "secs");
  double bad = json_num(res[1], "bad");
  double wire = json_num(res[0], "wire") + json_num(res[1], "wire");
  double first = json_num(res[0], "first"), resent = json_num(res[0], "resent");
  double rtt = json_num(res[0], "rtt_idle");
  double goodput = secs > 0 ? bytes / secs / 1e6 : 0;
  double bound = rtt > 0 ? opt.wnd * 1376.0 / rtt / 1e6 : 0;
  std::printf(
      "{\"tunnel\":\"%s\",\"loss\":%g,\"aes\":\"%s\",\"wnd\":%d,\"fast\":%d,\"ok\":%d,\"verified_bytes\":%.0f,"
      "\"bad_bytes\":%.0f,\"goodput_MBps\":%.2f,\"p50_ms\":%.2f,\"p95_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f,"
      "\"wire_per_payload\":%.4f,\"retrans_ratio\":%.4f,\"idle_rtt_ms\":%.3f,\"window_bound_MBps\":%.1f}\n",
      opt.udp ? "udp" : "tcp", opt.loss, opt.aes == 0 ? "off" : opt.aes == 1 ? "ecb" : "gcm", opt.wnd, opt.fast ? 1 : 0,
      ok && bytes > 0 && bad == 0, bytes, bad, goodput, json_num(res[0], "p50") * 1e3, json_num(res[0], "p95") * 1e3,
      json_num(res[0], "p99") * 1e3, json_num(res[0], "max") * 1e3, bytes > 0 ? wire / bytes : 0,
      first > 0 ? resent / first : 0, rtt * 1e3, bound);
  return ok && bytes > 0 && bad == 0 ? 0 : 1;
}

// ---- references ---------------------------------------------------------------------

int ref_stream(const options &opt) {
  int fds[2];
  if (!socket_pair(opt.udp, fds)) return 2;
  int p[2];
  if (pipe(p) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    pin_core(1);
    close(fds[0]);
    close(p[0]);
    std::vector<uint8_t> buf(16384);
    struct iovec iov = {buf.data(), buf.size()};
    uint64_t got = 0;
    double t0 = 0, t1 = 0;
    // A busy machine may keep the sender off its core for a while: wait long
    // for the first byte. After it, a second of silence ends a UDP run whose
    // end marks were dropped.
    struct timeval tv = {30, 0};
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      ssize_t r = readv(fds[1], &iov, 1);
      if (r <= 0) break;
      if (got == 0) {
        t0 = mono_s();
        tv = {1, 0};
        setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      }
      got += (uint64_t)r;
      t1 = mono_s();
      if (opt.udp && r == 1 && buf[0] == 0xff) break;
    }
    char line[128];
    std::snprintf(line, sizeof line, "{\"bytes\":%llu,\"secs\":%.6f}", (unsigned long long)got, t1 - t0);
    if (write(p[1], line, std::strlen(line)) < 0) _exit(3);
    _exit(0);
  }
  pin_core(0);
  close(fds[1]);
  close(p[1]);
  std::vector<uint8_t> buf(opt.udp ? 1400 : 16384, 0x5a);
  struct iovec iov = {buf.data(), buf.size()};
  double end = mono_s() + opt.secs;
  uint64_t sent = 0;
  while (mono_s() < end) {
    ssize_t r = writev(fds[0], &iov, 1);
    if (r > 0) sent += (uint64_t)r;
  }
  if (opt.udp) {
    uint8_t fin = 0xff;
    for (int i = 0; i < 5; ++i) send(fds[0], &fin, 1, 0);
  }
  close(fds[0]);
  std::string res = read_all(p[0]);
  waitpid(pid, nullptr, 0);
  double bytes = json_num(res, "bytes"), secs = json_num(res, "secs");
  std::printf("{\"ref\":\"%s\",\"MBps\":%.1f,\"sent_MBps\":%.1f}\n", opt.udp ? "raw_udp_1400" : "raw_tcp_16k",
              secs > 0 ? bytes / secs / 1e6 : 0, sent / opt.secs / 1e6);
  if (bytes > 0) return 0;
  std::fprintf(stderr, "kcp_bench %s: the receiver got no byte\n", opt.udp ? "ref-udp" : "ref-tcp");
  return 1;
}

int ref_aes(const options &opt) {
  pin_core(0);
  uint8_t key[16] = {1, 2, 3};
  uint8_t iv[12] = {4, 5, 6};
  std::vector<uint8_t> in(1376, 0x11), out(1376), tag(16);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  double t0 = mono_s(), end = t0 + opt.secs / 2;
  uint64_t n = 0;
  while (mono_s() < end) {
    for (int i = 0; i < 64; ++i) {
      iv[0] = (uint8_t)n;
      mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, in.size(), iv, 12, nullptr, 0, in.data(), out.data(), 16,
                                tag.data());
      ++n;
    }
  }
  double gcm_mbps = (double)n * 1376 / (mono_s() - t0) / 1e6;
  mbedtls_gcm_free(&gcm);
  mbedtls_aes_context ecb;
  mbedtls_aes_init(&ecb);
  mbedtls_aes_setkey_enc(&ecb, key, 128);
  t0 = mono_s();
  end = t0 + opt.secs / 2;
  n = 0;
  while (mono_s() < end) {
    for (int i = 0; i < 64; ++i) {
      for (size_t b = 0; b + 16 <= in.size(); b += 16) mbedtls_aes_crypt_ecb(&ecb, MBEDTLS_AES_ENCRYPT, &in[b], &out[b]);
      ++n;
    }
  }
  double ecb_mbps = (double)n * 1376 / (mono_s() - t0) / 1e6;
  mbedtls_aes_free(&ecb);
  std::printf("{\"ref\":\"aes_1376\",\"gcm128_MBps\":%.1f,\"ecb128_MBps\":%.1f}\n", gcm_mbps, ecb_mbps);
  return 0;
}

}  // namespace

// ---- the session core's side, over real sockets ------------------------------------

extern "C" {
int g_tunnel_priority[4] = {TUNNEL_LAN, TUNNEL_NPTT, TUNNEL_NPTU, TUNNEL_RELAY};

void *tm_hnd(int kind, void *coctx) {
  auto *e = static_cast<endpoint *>(coctx);
  return e && e->up && kind == e->kind ? e : nullptr;
}
int tm_role(void *coctx) { return coctx ? static_cast<endpoint *>(coctx)->role : 0; }

int tm_writev(void *coctx, int kind, void *handle, const struct iovec *iov, int iovcnt, int total) {
  (void)kind;
  auto *e = static_cast<endpoint *>(coctx);
  if (!handle || !e->up) return 0;
  if (e->opt.udp && e->opt.loss > 0 && (double)(e->loss_rng.next() >> 11) * (1.0 / 9007199254740992.0) * 100.0 < e->opt.loss) {
    count_wire(*e, iov, iovcnt, total);
    return total;  // lost on the way
  }
  ssize_t r = writev(e->fd, iov, iovcnt);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR ? -1 : 0;
  count_wire(*e, iov, iovcnt, (int)r);
  return (int)r;
}

int tm_readv(void *coctx, int kind, void *handle, struct iovec *iov, int iovcnt) {
  (void)kind;
  auto *e = static_cast<endpoint *>(coctx);
  if (!handle) return 0;
  ssize_t r = readv(e->fd, iov, iovcnt);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : 0;
  return (int)r;
}

int svm_readv(void *coctx, const mchan_t *mc, void *svc_handle, struct iovec *iov, int iovcnt) {
  (void)coctx;
  (void)mc;
  auto *e = static_cast<endpoint *>(svc_handle);
  int total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    uint8_t *p = static_cast<uint8_t *>(iov[i].iov_base);
    for (size_t k = 0; k < iov[i].iov_len; ++k) p[k] = pattern(e->src_pos + k);
    e->src_pos += iov[i].iov_len;
    total += (int)iov[i].iov_len;
  }
  return total;
}

const char *qvinner_tunnel_string(int kind) {
  static const char *const names[] = {"NPTU", "RELAY", "LAN", "NPTT", "NPAny"};
  return kind >= 0 && kind <= 4 ? names[kind] : "?";
}

int ikcp_env_leak_estimate(void *, int) { return 0; }

int ikcp_env_writevt_unfollow(void *coctx, int kind, void *handle, int pause_ms) {
  (void)kind;
  (void)handle;
  auto *e = static_cast<endpoint *>(coctx);
  if (!e->io) return 0;
  et_mod(e->io, ~(uint32_t)ET_WRITE);
  if (pause_ms > 0) et_start(e->resume, pause_ms);
  return 0;
}

const char *ikcp_env_peer_id(void *) { return "bench"; }
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  options opt;
  if (argc > 1) opt.mode = argv[1];
  for (int i = 2; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--fast") == 0); ++i) {
    std::string a = argv[i];
    if (a == "--fast") {
      opt.fast = true;
      continue;
    }
    std::string v = argv[++i];
    if (a == "--tunnel") opt.udp = v == "udp";
    else if (a == "--loss") opt.loss = std::atof(v.c_str());
    else if (a == "--aes") opt.aes = v == "ecb" ? 1 : v == "gcm" ? 2 : 0;
    else if (a == "--wnd") opt.wnd = std::atoi(v.c_str());
    else if (a == "--secs") opt.secs = std::atof(v.c_str());
  }
  if (opt.mode == "row") return run_row(opt);
  if (opt.mode == "ref-tcp") {
    opt.udp = false;
    return ref_stream(opt);
  }
  if (opt.mode == "ref-udp") {
    opt.udp = true;
    return ref_stream(opt);
  }
  if (opt.mode == "ref-aes") return ref_aes(opt);
  std::fprintf(stderr, "usage: %s row|ref-tcp|ref-udp|ref-aes [options]\n", argv[0]);
  return 2;
}
