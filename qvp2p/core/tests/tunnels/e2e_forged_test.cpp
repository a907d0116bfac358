// Forged data segments in live AES-GCM tunnels while curl fetches 64 MiB
// through a mapped port. Someone in the path who knows nothing but the
// session's conv (read off the wire) writes data segments with the next
// sequence numbers ahead of the genuine ones: random payloads, and payloads
// with a well-formed GCM tail (tag length 16, no aad, iv length 12) so that
// the tag check itself refuses them. The file must arrive whole, and every
// forged segment the receiver took up must show in its "dec fail" lines with
// the running count of dropped messages.
//
// One home (router and LAN bridge) holds the caller on hA and the callee with
// its HTTP server on hB; the signalling and STUN servers are on pub.
//  - LAN (TCP): in hA, nftables sends the caller's connections to hB through
//    a proxy that relays them and writes the forged segments into the
//    callee's stream; hB's own attempts to reach hA are refused, so the
//    tunnel is the proxied connection.
//  - NPTU (UDP): in the router, a packet socket watches the callee's
//    datagrams to the caller on the bridge and sends forged ones with the
//    same addresses and ports out of the caller's bridge port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "natlab_gtest.h"
#include "natlab_text.h"

namespace {

using natlab::slurp;
using natlab::wait_map;

const std::string kSig = "203.0.113.10:4430";
const std::string kToken = "tok-forged-3c9e1a7b5d2f4e6a8b0c1d3e5f7a9b2c";
const char *kGcm = "2:128:12:0:16";

constexpr int kHead = 24;         // segment header
constexpr uint32_t kMss = 1376;   // longest segment payload
constexpr uint8_t kPush = 81;     // data segment
constexpr int kBudget = 100;      // forged segments per transfer
constexpr int kWarmup = 2000;     // data segments let through before the first forgery
constexpr int kEvery = 300;       // then one forgery every this many data segments

std::string sha256(const std::string &path) {
  std::string out;
  natlab::sh("sha256sum '" + path + "' | cut -d' ' -f1", &out);
  return out;
}

uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// One forged data segment: the genuine one's conv, ts and window, the given
// sequence number, random frg and una, and a payload that is random or ends
// in a well-formed GCM tail (ciphertext, tag, 16, no aad, 0, iv, 12), with a
// service-data channel header in front half of the time.
std::vector<uint8_t> forged_segment(const uint8_t *genuine, uint32_t sn, bool gcm_tail, rng &r) {
  std::vector<uint8_t> pay;
  if (!gcm_tail) {
    pay.resize(40 + r.next() % (kMss - 40 + 1));
    for (auto &b : pay) b = (uint8_t)r.next();
  } else {
    if (r.next() & 1) {
      const uint8_t head[9] = {0x08, 1, 1, 127, 0, 0, 1, 0x1f, 0x90};  // service data, channel 1
      pay.assign(head, head + sizeof head);
    }
    size_t body = 1 + r.next() % 1200;
    for (size_t i = 0; i < body + 16; ++i) pay.push_back((uint8_t)r.next());
    pay.push_back(16);
    pay.push_back(0);
    for (int i = 0; i < 12; ++i) pay.push_back((uint8_t)r.next());
    pay.push_back(12);
  }
  std::vector<uint8_t> seg(kHead);
  std::memcpy(seg.data(), genuine, kHead);  // conv, wnd, ts
  seg[4] = kPush;
  seg[5] = (uint8_t)(r.next() % 3);
  put32(seg.data() + 12, sn);
  put32(seg.data() + 16, (uint32_t)r.next());
  put32(seg.data() + 20, (uint32_t)pay.size());
  seg.insert(seg.end(), pay.begin(), pay.end());
  return seg;
}

// A forged message with no body: the Close of a service channel (channel 1
// of 127.0.0.1:8080, error 0), nothing behind its channel header to verify.
std::vector<uint8_t> bodyless_segment(const uint8_t *genuine, uint32_t sn) {
  const uint8_t close[13] = {0x09, 1, 1, 127, 0, 0, 1, 0x1f, 0x90, 0, 0, 0, 0};
  std::vector<uint8_t> seg(kHead);
  std::memcpy(seg.data(), genuine, kHead);  // conv, wnd, ts, una
  seg[4] = kPush;
  seg[5] = 0;
  put32(seg.data() + 12, sn);
  put32(seg.data() + 20, (uint32_t)sizeof close);
  seg.insert(seg.end(), close, close + sizeof close);
  return seg;
}

// When to forge: after the warm-up, at every kEvery-th data segment, until
// the budget is spent.
struct pacer {
  int pushes = 0, injected = 0;
  bool due() {
    ++pushes;
    return injected < kBudget && pushes > kWarmup && pushes % kEvery == 0;
  }
};

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

void relay_plain(int from, int to) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n <= 0 || !write_all(to, buf.data(), (size_t)n)) break;
  }
  shutdown(to, SHUT_WR);
}

// The callee's stream towards the caller: its first frame (the LAN checking
// answer: a 4-byte length, then that many bytes) passes as it is, then the
// segments one by one, with forged segments written in front of a data
// segment when due (body-less ones when `bodyless`).
void relay_forging(int from, int to, std::atomic<int> *total, rng r, bool bodyless) {
  std::vector<uint8_t> in, out, buf(1 << 16);
  bool framed = false, lost = false;
  pacer pace;
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n <= 0) break;
    in.insert(in.end(), buf.begin(), buf.begin() + n);
    size_t p = 0;
    out.clear();
    for (;;) {
      size_t left = in.size() - p;
      if (lost) {
        out.insert(out.end(), in.begin() + (long)p, in.end());
        p = in.size();
        break;
      }
      if (!framed) {
        if (left < 4 || left < 4 + (size_t)get32(&in[p])) break;
        size_t f = 4 + get32(&in[p]);
        out.insert(out.end(), in.begin() + (long)p, in.begin() + (long)(p + f));
        p += f;
        framed = true;
        continue;
      }
      if (left < (size_t)kHead) break;
      uint32_t len = get32(&in[p + 20]);
      if (len > kMss) {
        lost = true;  // not a segment stream: pass the rest untouched
        continue;
      }
      if (left < kHead + len) break;
      if (in[p + 4] == kPush && pace.due()) {
        uint32_t sn = get32(&in[p + 12]);
        int k = 1 + pace.injected % 3;
        for (int i = 0; i < k && pace.injected < kBudget; ++i) {
          std::vector<uint8_t> f = bodyless ? bodyless_segment(&in[p], sn + (uint32_t)i)
                                            : forged_segment(&in[p], sn + (uint32_t)i, pace.injected % 2 == 1, r);
          out.insert(out.end(), f.begin(), f.end());
          ++pace.injected;
          ++*total;
        }
      }
      out.insert(out.end(), in.begin() + (long)p, in.begin() + (long)(p + kHead + len));
      p += kHead + len;
    }
    in.erase(in.begin(), in.begin() + (long)p);
    if (!out.empty() && !write_all(to, out.data(), out.size())) break;
  }
  shutdown(to, SHUT_WR);
}

constexpr int kProxyMark = 0x77;

// The proxy in hA: connections redirected to `port` are relayed to their
// original destination (marked, so they are not redirected again).
int lan_proxy(int out, int port, const std::string &stop, bool bodyless) {
  // A tunnel that ends mid-transfer (a broken stream) closes its connection
  // under a relay's write: an error there, not the end of the proxy.
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (bind(ls, (sockaddr *)&a, sizeof a) != 0 || listen(ls, 16) != 0) return 2;
  natlab::say(out, "proxy: ready");
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  std::vector<int> fds;
  int conns = 0;
  while (access(stop.c_str(), F_OK) != 0) {
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    sockaddr_in dst{};
    socklen_t dl = sizeof dst;
    int u = socket(AF_INET, SOCK_STREAM, 0);
    int mark = kProxyMark;
    if (getsockopt(c, SOL_IP, SO_ORIGINAL_DST, &dst, &dl) != 0 ||
        setsockopt(u, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 || connect(u, (sockaddr *)&dst, sizeof dst) != 0) {
      close(c);
      close(u);
      continue;
    }
    ++conns;
    fds.push_back(c);
    fds.push_back(u);
    threads.emplace_back(relay_plain, c, u);
    threads.emplace_back(relay_forging, u, c, &total, rng{0xF0263ull + (uint64_t)conns}, bodyless);
  }
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (auto &t : threads) t.join();
  for (int fd : fds) close(fd);
  natlab::say(out, "conns " + std::to_string(conns) + " injected " + std::to_string(total.load()));
  return 0;
}

uint16_t ip_checksum(const uint8_t *h, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)h[i] << 8 | h[i + 1];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return (uint16_t)~s;
}

// The injector in the router: every kEvery-th fresh data datagram from
// `from_ip` to `to_ip` leaving towards the caller is followed by forged
// datagrams for numbers kAhead on from it: more than the sender may have in
// flight, so the genuine ones come later; less than the receiver takes in.
constexpr uint32_t kAhead = 150;
int nptu_injector(int out, const std::string &from_ip, const std::string &to_ip, const std::string &stop) {
  int fd = natlab::packet_socket();
  if (fd < 0) return 2;
  in_addr from{}, to{};
  inet_pton(AF_INET, from_ip.c_str(), &from);
  inet_pton(AF_INET, to_ip.c_str(), &to);
  natlab::say(out, "injector: ready");
  std::vector<uint8_t> buf(1 << 16);
  pacer pace;
  rng r{0x5EED0263ull};
  bool seen = false;
  uint32_t max_sn = 0;
  int sent = 0;
  while (access(stop.c_str(), F_OK) != 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_ll sll{};
    socklen_t sl = sizeof sll;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, (sockaddr *)&sll, &sl);
    if (n < 14 + 20 + 8 + kHead || sll.sll_pkttype != PACKET_OUTGOING || buf[12] != 0x08 || buf[13] != 0x00) continue;
    const uint8_t *ip = buf.data() + 14;
    size_t ihl = (size_t)(ip[0] & 15) * 4, total = (size_t)ip[2] << 8 | ip[3];
    if (ip[9] != IPPROTO_UDP || ihl != 20 || total > (size_t)n - 14 || memcmp(ip + 12, &from, 4) != 0 ||
        memcmp(ip + 16, &to, 4) != 0)
      continue;
    const uint8_t *udp = ip + ihl;
    const uint8_t *seg = udp + 8;
    size_t plen = total - ihl - 8;
    if (plen < (size_t)kHead || seg[4] != kPush || kHead + get32(seg + 20) != plen) continue;
    uint32_t sn = get32(seg + 12);
    if (seen && (int32_t)(sn - max_sn) <= 0) continue;  // a retransmission
    seen = true;
    max_sn = sn;
    if (!pace.due()) continue;
    int k = 1 + pace.injected % 3;
    for (int i = 0; i < k && pace.injected < kBudget; ++i) {
      std::vector<uint8_t> f = forged_segment(seg, sn + kAhead + (uint32_t)i, pace.injected % 2 == 1, r);
      std::vector<uint8_t> frame(buf.begin(), buf.begin() + 14 + 20 + 8);
      uint8_t *fip = frame.data() + 14;
      uint16_t tl = (uint16_t)(20 + 8 + f.size());
      fip[2] = (uint8_t)(tl >> 8);
      fip[3] = (uint8_t)tl;
      fip[4] ^= 0x5a;  // another id
      fip[10] = fip[11] = 0;
      uint16_t cs = ip_checksum(fip, 20);
      fip[10] = (uint8_t)(cs >> 8);
      fip[11] = (uint8_t)cs;
      uint8_t *fudp = fip + 20;
      uint16_t ul = (uint16_t)(8 + f.size());
      fudp[4] = (uint8_t)(ul >> 8);
      fudp[5] = (uint8_t)ul;
      fudp[6] = fudp[7] = 0;  // no UDP checksum
      frame.insert(frame.end(), f.begin(), f.end());
      sockaddr_ll dst{};
      dst.sll_family = AF_PACKET;
      dst.sll_protocol = htons(ETH_P_IP);
      dst.sll_ifindex = sll.sll_ifindex;
      dst.sll_halen = 6;
      memcpy(dst.sll_addr, frame.data(), 6);
      if (sendto(fd, frame.data(), frame.size(), 0, (sockaddr *)&dst, sizeof dst) == (ssize_t)frame.size()) ++sent;
      ++pace.injected;
    }
  }
  close(fd);
  natlab::say(out, "injected " + std::to_string(sent));
  return 0;
}

// The running counts of the "dec fail" lines of a log, in order.
std::vector<long> drop_counts(const std::string &log) {
  std::vector<long> v;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("dec fail: ");
    if (at == std::string::npos) continue;
    at = line.find(" dropped ", at);
    long n = -1;  // a line without its count
    if (at != std::string::npos && std::isdigit((unsigned char)line[at + 9])) n = std::atol(line.c_str() + at + 9);
    v.push_back(n);
  }
  return v;
}

int said(const std::string &out, const std::string &what) {
  size_t at = out.find(what + " ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + what.size() + 1);
}

struct home {
  natlab::lab l;
  natlab::host a, b;
  std::string file;
  home() {
    l.start_stun_server();
    l.add_router("home", natlab::profile::port_restricted);
    a = l.add_host("hA", "home");
    b = l.add_host("hB", "home");
    l.spawn("qvtestsrv", l.pub_ns(), {TOLVAN_QVTESTSRV, "--sig", kSig, "--events", l.path("events.log")},
            "qvtestsrv: ready", 10000);
    file = natlab::serve_random_file(l, b.ns, 64L << 20);
  }
  std::string caller_log() const { return l.path("caller.log"); }
  // Callee and caller with every kind but `kind` paused; the mapped HTTP port.
  int start_pair(int kind) {
    std::string pause;
    for (int k = 0; k < 4; ++k)
      if (k != kind) pause += (pause.empty() ? "" : ",") + std::to_string(k);
    l.spawn("callee", b.ns,
            {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--callee", "--id", "nas", "--forward",
             "127.0.0.1:8080", "--pause", pause, "--token", kToken, "--seconds", "200", "--log",
             l.path("callee.log"), "--log-level", "3"},
            "qvp_host: start 0", 10000);
    l.spawn("caller", a.ns,
            {TOLVAN_QVP_HOST, "--sip", kSig, "--stun", "203.0.113.10", "--id", "desk", "--pause", pause, "--token",
             kToken, "--aes", kGcm, "--map", "nas:127.0.0.1:8080", "--seconds", "200", "--log", caller_log(),
             "--log-level", "3", "--log-size", "1073741824"},
            "qvp_host: start 0", 10000);
    return wait_map(l.get_server("caller").log_path, "127.0.0.1:8080", 30000);
  }
  // curl fetches the file through the mapped port; its sha256 ("" on failure).
  std::string fetch(int http, std::string *why) {
    std::string got = l.path("got.bin");
    natlab::result r =
        l.exec(a.ns, {"curl", "-s", "-S", "-o", got, "http://127.0.0.1:" + std::to_string(http) + "/big.bin"}, 150000);
    *why = r.out;
    std::string sum = r.status == 0 ? sha256(got) : "";
    unlink(got.c_str());
    return sum;
  }
};

// The count in every "dec fail" line is the one before plus one.
void expect_running_counts(const std::vector<long> &counts) {
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], (long)i + 1) << "dec fail line " << i;
}

// hA's connections to hB go through the forging proxy; hB's own attempts to
// reach hA are refused.
natlab::child start_lan_proxy(home &h, int port, const std::string &stop, bool bodyless) {
  natlab::child proxy = h.l.start(h.a.ns, 240000, [&h, port, stop, bodyless](int out) {
    return lan_proxy(out, port, stop, bodyless);
  });
  const std::string rules =
      "nft add table ip fproxy; "
      "nft add chain ip fproxy out '{ type nat hook output priority -100; }'; "
      "nft add rule ip fproxy out ip daddr " + h.b.ip4 + " meta l4proto tcp meta mark != " +
      std::to_string(kProxyMark) + " redirect to :" + std::to_string(port) + "; "
      "nft add chain ip fproxy in '{ type filter hook input priority 0; }'; "
      "nft add rule ip fproxy in ip saddr " + h.b.ip4 + " tcp flags \\& \\(syn \\| ack\\) == syn reject with tcp reset";
  EXPECT_EQ(0, natlab::sh("ip netns exec " + h.a.ns + " sh -c \"" + rules + "\""));
  return proxy;
}

TEST(E2eForged, LanTunnelGcmDropsEveryForgedSegmentAndTheFileArrivesWhole) {
  NATLAB_REQUIRE();
  home h;
  natlab::diag_on_failure diag{h.l};
  const int port = 17263;
  const std::string stop = h.l.path("stop_proxy");
  natlab::child proxy = start_lan_proxy(h, port, stop, false);
  ASSERT_FALSE(::testing::Test::HasFailure());
  int http = h.start_pair(2);
  ASSERT_GT(http, 0) << slurp(h.l.get_server("caller").log_path);
  ASSERT_NE(std::string::npos, slurp(h.l.get_server("caller").log_path).find("qvp_host: connected nas by 2"));
  std::string why;
  std::string sum = h.fetch(http, &why);
  natlab::sh("touch '" + stop + "'");
  natlab::result pr = proxy.wait();
  ASSERT_EQ(0, pr.status) << pr.out;
  EXPECT_EQ(sha256(h.file), sum) << why;
  int injected = said(pr.out, "injected");
  EXPECT_GE(said(pr.out, "conns"), 1) << pr.out;
  EXPECT_GT(injected, 20) << pr.out;
  // Over TCP every forged segment reaches the receiver as a new one: each is
  // one dropped message.
  std::vector<long> counts = drop_counts(slurp(h.caller_log()));
  EXPECT_EQ((size_t)injected, counts.size()) << pr.out;
  expect_running_counts(counts);
  std::printf("LAN: %d forged, %zu dec fail lines\n", injected, counts.size());
}

// The caller's log lines about receive faults, for a failure message.
std::string receive_faults(const std::string &log) {
  static const char *const kWords[] = {"badPacket", "badConv", "exceed sn", "held by", "closed", "broken",
                                       "body-less", "dec fail", "dropped held"};
  std::string out;
  int n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line) && n < 40;) {
    for (const char *w : kWords) {
      if (line.find(w) == std::string::npos) continue;
      out += line.substr(0, 400) + "\n";
      ++n;
      break;
    }
  }
  return out;
}

// Forged service-channel Closes, which have no body to verify, at the numbers
// of the genuine data segments behind them and the next ones. A forgery still
// held gives way to the genuine segment; one already delivered breaks the
// stream and the session must fail. So the fetch either brings the file whole
// or fails; it never ends with other bytes.
TEST(E2eForged, LanTunnelGcmBodylessForgeriesNeverEndInAWrongFile) {
  NATLAB_REQUIRE();
  home h;
  natlab::diag_on_failure diag{h.l};
  const int port = 17264;
  const std::string stop = h.l.path("stop_proxy");
  natlab::child proxy = start_lan_proxy(h, port, stop, true);
  ASSERT_FALSE(::testing::Test::HasFailure());
  int http = h.start_pair(2);
  ASSERT_GT(http, 0) << slurp(h.l.get_server("caller").log_path);
  std::string why;
  std::string sum = h.fetch(http, &why);
  natlab::sh("touch '" + stop + "'");
  natlab::result pr = proxy.wait();
  ASSERT_EQ(0, pr.status) << pr.out;
  int injected = said(pr.out, "injected");
  EXPECT_GT(injected, 0) << pr.out;
  std::string log = slurp(h.caller_log());
  bool broken = log.find("stream broken") != std::string::npos;
  size_t replaced = 0;
  for (size_t at = log.find(" replaced dropped "); at != std::string::npos; at = log.find(" replaced dropped ", at + 1))
    ++replaced;
  if (sum.empty()) {
    EXPECT_TRUE(broken) << "the fetch failed for another reason: " << why << "\n" << receive_faults(log);
  } else {
    EXPECT_EQ(sha256(h.file), sum) << "a fetch that ends must bring the file whole";
    EXPECT_FALSE(broken);
    // Over TCP every forgery reaches the receiver as a new segment: each one
    // is dropped, on arrival, at its turn or when its genuine segment came.
    std::vector<long> counts = drop_counts(log);
    EXPECT_EQ((size_t)injected, counts.size()) << pr.out;
    expect_running_counts(counts);
  }
  std::printf("LAN body-less: %d forged, %zu caught, %s\n", injected, replaced,
              sum.empty() ? (broken ? "fetch failed, session broken" : "fetch failed") : "file whole");
}

TEST(E2eForged, NptuTunnelGcmDropsForgedSegmentsAndTheFileArrivesWhole) {
  NATLAB_REQUIRE();
  home h;
  natlab::diag_on_failure diag{h.l};
  const std::string stop = h.l.path("stop_injector");
  const std::string from = h.b.ip4, to = h.a.ip4;
  natlab::child inj = h.l.start(h.l.get_router("home").ns, 240000,
                                [&](int out) { return nptu_injector(out, from, to, stop); });
  int http = h.start_pair(0);
  ASSERT_GT(http, 0) << slurp(h.l.get_server("caller").log_path);
  ASSERT_NE(std::string::npos, slurp(h.l.get_server("caller").log_path).find("qvp_host: connected nas by 0"));
  std::string why;
  std::string sum = h.fetch(http, &why);
  natlab::sh("touch '" + stop + "'");
  natlab::result ir = inj.wait();
  ASSERT_EQ(0, ir.status) << ir.out;
  EXPECT_EQ(sha256(h.file), sum) << why;
  int injected = said(ir.out, "injected");
  EXPECT_GT(injected, 20) << ir.out;
  // A forged datagram that arrives after the genuine one of its number is a
  // plain repeat; the others are dropped messages.
  std::vector<long> counts = drop_counts(slurp(h.caller_log()));
  EXPECT_GE(counts.size(), 1u) << ir.out;
  EXPECT_LE(counts.size(), (size_t)injected);
  expect_running_counts(counts);
  std::printf("NPTU: %d forged, %zu dec fail lines\n", injected, counts.size());
}

}  // namespace
