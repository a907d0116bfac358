// TCP hole punching in the NAT lab: real TCP simultaneous opens between two
// peers behind nftables NAT profiles, each peer a child process in its
// host's namespace with natprobe_server on the public side as its probe
// server. The signalling stand-in follows a tunnel's call order: the caller
// (A) probes and sends its candidates; the callee (B) creates its handle,
// adds them at once and answers with its own; A adds B's. One lab per case,
// 25 s each; the cases are separate tests, so ctest runs them side by side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nat_internal.h"
#include "natlab.h"
#include "natlab_gtest.h"
#include "nptt_candidates.h"
#include "tp_log.h"
#include "tp_nptt.h"
#include "tphnd.h"
#include "testbed_support.h"

namespace {

using natlab::profile;
using natlab::say;
using tolvan::testbed::mono_ms;

constexpr int kBulk = 1 << 20;  // bytes each way in the data case

// Address and port are separated by a space, not a colon, because parse() reads them back as two
// words. A family other than IPv4 or IPv6 gives "- 0", which still fills both words.
std::string addr_text(const sockaddr_storage &ss) {
  char ip[INET6_ADDRSTRLEN] = "-";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    port = ntohs(a->sin6_port);
  }
  return std::string(ip) + " " + std::to_string(port);
}

// run_case fills this struct by position, so a new field belongs at the end or both initialisers
// there must change with it.
struct peer_cfg {
  int side = 0;             // 0 caller (A), 1 callee (B)
  std::string key;          // empty: no key
  // A value of 0 or more replaces only the number in the line sent to the peer; this side's handle
  // keeps its own version.
  int announce = -1;        // punch version sent to the peer; -1: the callback's
  bool data = false;        // 1 MiB each way
  std::string decoy;        // "ip port" put ahead of the peer's candidates (A)
  std::string log_path;
};

// The handle's user data. The callbacks write it and the loops of run_peer and bulk poll it
// between tp_update calls, so it has to outlive the handle.
struct peer_state {
  tphnd_t *h = nullptr;
  int punches = 0, type = -1, version = -1;
  std::vector<session_addr_t> cands;
  int connected = 0, errors = 0;
};

// A later call overwrites the type, version and candidates of an earlier one. The counter is what
// tells pump_punch that a result has arrived.
void on_punch(tphnd_t *, natport_info_t *info, int type, int ver, void *ud) {
  auto *p = static_cast<peer_state *>(ud);
  p->punches++;
  p->type = type;
  p->version = ver;
  p->cands = nat_test::nptt_candidates(info);
}
// Events are counted, not flagged, so that the test can demand exactly one connect or exactly one
// error and notice a repeat.
void on_conn(tphnd_t *, int ev, int, void *ud) {
  auto *p = static_cast<peer_state *>(ud);
  if (ev == TPHND_EVT_CONNECTED) p->connected++;
  if (ev == TPHND_EVT_ERROR) p->errors++;
}
// Ignores its data: run_peer and bulk take what arrives by calling tphnd_recv_msg themselves.
void on_recv(tphnd_t *, const void *, int, void *) {}

// "<version> <ip> <port> <ip> <port> ..."
std::string cand_line(int version, const std::vector<session_addr_t> &c) {
  std::string s = std::to_string(version);
  for (const auto &a : c) s += std::string(" ") + a.address + " " + std::to_string(a.port);
  return s;
}
// Appends to the list without clearing it, so a caller can put entries in front by parsing them
// first, as the decoy is. An empty line returns -1 and adds nothing.
int parse_cands(const std::string &line, std::vector<session_addr_t> *out) {
  std::istringstream in(line);
  int version = -1;
  in >> version;
  std::string ip;
  unsigned port;
  // Reads whole pairs only: an address with no port after it ends the loop and is not added.
  while (in >> ip >> port) {
    session_addr_t a{};
    snprintf(a.address, sizeof a.address, "%s", ip.c_str());
    a.port = port;
    out->push_back(a);
  }
  return version;
}

// The side shifts the values by 7, so a peer that got its own bytes back would count them as bad.
// The i >> 12 term changes the sequence at every 4 KiB: byte 0 of side 0 is 0, but byte 4096 is 1,
// since 4096 * 131 is 0 modulo 256. A misplaced block therefore shows. The whole sequence repeats
// only after 4096 * 256 bytes, which is kBulk.
uint8_t pattern(int side, size_t i) { return (uint8_t)((i * 131 + (size_t)side * 7 + (i >> 12)) & 0xFF); }

// Sends and checks 1 MiB each way through the generic operations.
// Reports: data <sent> <received> <bad bytes>
void bulk(int out, peer_state &ps, int side) {
  // One buffer serves both directions. That works because each send attempt refills it from
  // pattern() at the current offset, whatever a read has left in it.
  std::vector<uint8_t> chunk(16384);
  size_t sent = 0, got = 0, bad = 0;
  const long long end = mono_ms() + 10000;
  // Both directions must finish: a side that has sent everything goes on reading. After 10 s or an
  // error the loop gives up, and the report then carries short totals, which the test compares
  // with kBulk.
  while ((sent < (size_t)kBulk || got < (size_t)kBulk) && mono_ms() < end && !ps.errors) {
    tp_update(0);
    while (sent < (size_t)kBulk) {
      size_t n = std::min(chunk.size(), (size_t)kBulk - sent);
      for (size_t i = 0; i < n; i++) chunk[i] = pattern(side, sent + i);
      // A short send is normal. If 5,000 of 16,384 bytes are taken, sent grows by 5,000 and the
      // next chunk is built from there. Zero or less ends only this round, so that reading gets
      // its turn; two peers that both sent without reading could fill the buffers and stall.
      int r = tphnd_send_msg(ps.h, chunk.data(), (int)n);
      if (r <= 0) break;
      sent += (size_t)r;
    }
    for (;;) {
      int r = tphnd_recv_msg(ps.h, chunk.data(), (int)chunk.size());
      if (r <= 0) break;
      // The expected byte depends on its offset in the stream, so one lost or extra byte puts the
      // following ones out of step and gives a large bad count, not just 1.
      for (int i = 0; i < r; i++) bad += chunk[(size_t)i] != pattern(1 - side, got + (size_t)i);
      got += (size_t)r;
    }
  }
  say(out, "data " + std::to_string(sent) + " " + std::to_string(got) + " " + std::to_string(bad));
}

// The peer's child. Reports:
//   probe <type> <callback version> <candidates...>
//   done <connected> <errors> <ms from the start of the pairs> <version run> <v6 check>
//   local <ip> <port> / remote <ip> <port> of the selected pair
//   greet <what arrived first from the peer>
//   log <refused-and-retried pairs>
int run_peer(int out, natlab::pipe_pair *sig, const std::string &stun, peer_cfg cfg) {
  // Each step that can fail returns its own code: 10 for the start, 11 for the handle or its key,
  // 12 for the probe, 13 for the signalling and 14 for adding the candidates. run_case requires 0
  // from both peers.
  tp_init_params_t ip{};
  ip.local_name = cfg.side ? "peerB" : "peerA";
  ip.stun_server_host = stun.c_str();
  ip.stun_server_port = 3478;
  // The end of this function counts retry messages in this file, so the level has to let them
  // through; the cone-rst case depends on that count.
  tp_set_logger(LOGLEV_TRACE, 0, 0, cfg.log_path.c_str());
  if (tp_init(&ip) != 0) return 10;
  tp_update(0);
  peer_state ps;
  // Makes the handle and then sets the key, if there is one. A key that is refused counts as a
  // failed creation, so the caller returns 11 for both.
  auto create = [&]() {
    tp_nptt_params_t p{};
    p.local_name = ip.local_name;
    p.name = cfg.side ? "peerA" : "peerB";
    p.role = cfg.side;
    p.conn_cb = on_conn;
    p.recv_cb = on_recv;
    p.punch_cb = on_punch;
    p.user_data = &ps;
    if (tp_nptt_create(&p) != 0 || !p.hnd) return false;
    ps.h = p.hnd;
    return cfg.key.empty() || tp_nptt_set_punch_key(ps.h, cfg.key.data(), (int)cfg.key.size()) == 0;
  };
  // Waits up to 5 s for the punch callback, or not at all if it has already run. The probe line is
  // written even after a timeout, with -1 for type and version, so that a failing test shows how
  // far the peer came.
  auto pump_punch = [&]() {
    for (long long end = mono_ms() + 5000; !ps.punches && mono_ms() < end;) tp_update(0);
    say(out, "probe " + std::to_string(ps.type) + " " + cand_line(ps.version, ps.cands));
    return ps.punches && ps.type > 0;
  };
  std::vector<session_addr_t> remote;
  std::string line;
  long long tx = 0;
  int announced_by_peer = -1;
  // The two branches differ in order on purpose. A has its own probe result before it knows
  // anything of B, while B gets A's candidates first and adds them before its own probe has
  // finished.
  if (cfg.side == 0) {
    if (!create()) return 11;
    if (!pump_punch()) return 12;
    sig->send(0, cand_line(cfg.announce >= 0 ? cfg.announce : ps.version, ps.cands));
    if (!sig->recv(0, &line, 10000)) return 13;
    // The leading "0" only fills the version's place for the parser, and the result is dropped.
    // Parsing the decoy first puts it ahead of B's real candidates, so A has a wrong address to
    // try.
    if (!cfg.decoy.empty()) parse_cands("0 " + cfg.decoy, &remote);
    announced_by_peer = parse_cands(line, &remote);
    tx = mono_ms();
    if (tp_nptt_add_remote_addr(ps.h, remote.data(), (int)remote.size(), announced_by_peer) != 0) return 14;
  } else {
    // B makes no handle until A's line is here, so a failure on A's side appears in B as code 13
    // after 10 s.
    if (!sig->recv(1, &line, 10000)) return 13;
    if (!create()) return 11;
    announced_by_peer = parse_cands(line, &remote);
    tx = mono_ms();
    if (tp_nptt_add_remote_addr(ps.h, remote.data(), (int)remote.size(), announced_by_peer) != 0) return 14;
    if (!pump_punch()) return 12;
    tx = mono_ms();  // the callee's pairs start now (60 ms later)
    sig->send(1, cand_line(cfg.announce >= 0 ? cfg.announce : ps.version, ps.cands));
  }
  while (!ps.connected && !ps.errors && mono_ms() - tx < 18000) tp_update(0);
  // The loop above waits up to 18 s. That is longer than the 15 s random-random accepts for the
  // error event and shorter than the 25 s the child is given.
  const long long took = mono_ms() - tx;
  // The version in use is read from the session behind the handle, so this has to come before
  // tphnd_destroy. Without a session the report says -1.
  auto *s = static_cast<session_t *>(ps.h->priv);
  say(out, "done " + std::to_string(ps.connected) + " " + std::to_string(ps.errors) + " " + std::to_string(took) +
               " " + std::to_string(s ? (int)s->punch_version : -1) + " " +
               std::to_string(tp_nptt_punch_check_byipv6(ps.h)));
  if (ps.connected) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    getsockname(ps.h->fd, reinterpret_cast<sockaddr *>(&ss), &sl);
    say(out, "local " + addr_text(ss));
    // getsockname has set sl to the length it used, 16 for IPv4, so it is put back to the full
    // size before the next call.
    sl = sizeof ss;
    getpeername(ps.h->fd, reinterpret_cast<sockaddr *>(&ss), &sl);
    say(out, "remote " + addr_text(ss));
    // Greetings: the first bytes each side reads come from the other peer.
    const std::string hello = cfg.side ? "greeting-from-B" : "greeting-from-A";
    int sent = tphnd_send_msg(ps.h, hello.data(), (int)hello.size());
    std::string got;
    for (long long end = mono_ms() + 3000; got.size() < hello.size() && mono_ms() < end && !ps.errors;) {
      tp_update(0);
      char buf[64];
      // Reads no more than the rest of the greeting. TCP keeps no message borders and the peer may
      // start its bulk data right behind its greeting; with 10 of the 15 bytes read, at most 5
      // more are asked for. Both greetings have the same length, so this side's own can set the
      // limit.
      int r = tphnd_recv_msg(ps.h, buf, (int)std::min(sizeof buf, hello.size() - got.size()));
      if (r > 0) got.append(buf, (size_t)r);
    }
    // A dash stands for "nothing arrived", so that parse() still finds a word to read.
    say(out, "greet " + std::to_string(sent) + " " + (got.empty() ? "-" : got));
    if (cfg.data) bulk(out, ps, cfg.side);
    // Keep the pair up until the peer has read everything.
    for (long long end = mono_ms() + 300; mono_ms() < end;) tp_update(0);
  } else {
    // The peer may still be waiting for its own check.
    for (long long end = mono_ms() + 300; mono_ms() < end;) tp_update(0);
  }
  tphnd_destroy(ps.h);
  // The log is read last, after the handle is destroyed and the logger reset, so the count covers
  // the peer's whole run.
  tp_reset_logger();
  std::ifstream in(cfg.log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  int retried = 0;
  for (size_t p = log.find("refused, retry again"); p != std::string::npos;
       p = log.find("refused, retry again", p + 1))
    ++retried;
  say(out, "log " + std::to_string(retried));
  return 0;
}

// What the test knows of one peer. Numbers start at -1, or 0 for the ports, so a report line that
// never came differs from a reported 0: random-random wants connected to be 0, and a child that
// died early leaves -1. The raw text is kept for the failure messages.
struct outcome {
  int status = -1;
  int type = -1, cb_version = -1;
  std::vector<session_addr_t> cands;
  int connected = -1, errors = -1;
  long long took = -1;
  int version = -1, v6check = -1;
  std::string local_ip, remote_ip;
  unsigned local_port = 0, remote_port = 0;
  std::string greet;
  long long sent = -1, got = -1, bad = -1;
  int retried = -1;
  std::string raw;

  bool has_port(unsigned port) const {
    for (const auto &a : cands)
      if (a.port == port) return true;
    return false;
  }
};

// Lines may come in any order and unknown tags are skipped. A missing line leaves its fields at
// their defaults, and the checks in the test find that.
outcome parse(const natlab::result &r) {
  outcome o;
  o.status = r.status;
  o.raw = r.out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string tag;
    l >> tag;
    if (tag == "probe") {
      l >> o.type;
      std::string rest;
      std::getline(l, rest);
      o.cb_version = parse_cands(rest, &o.cands);
    } else if (tag == "done") {
      l >> o.connected >> o.errors >> o.took >> o.version >> o.v6check;
    } else if (tag == "local") {
      l >> o.local_ip >> o.local_port;
    } else if (tag == "remote") {
      l >> o.remote_ip >> o.remote_port;
    } else if (tag == "greet") {
      // The length sent is read only to step over it to the greeting; the checks don't use it.
      int sent;
      l >> sent >> o.greet;
    } else if (tag == "data") {
      l >> o.sent >> o.got >> o.bad;
    } else if (tag == "log") {
      l >> o.retried;
    }
  }
  return o;
}

// A router's TCP behaviour: the lab's router profile plus a ruleset file.
enum class tcp_prof { cone_drop, cone_rst, tcp_fixed, tcp_seq2, random };

std::string read_profile(const std::string &name) {
  std::ifstream in(natlab::profiles_dir() + "/" + name + ".nft");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Works on a router that already exists with its base profile. For cone_rst it takes the input
// drop away, so that the router answers an unexpected SYN with RST where the others stay silent.
void apply_tcp_profile(natlab::lab &l, const std::string &router, tcp_prof p) {
  switch (p) {
    case tcp_prof::cone_drop: l.apply_ruleset(router, read_profile("cone-drop")); break;
    case tcp_prof::cone_rst: l.remove_input_drop(router); break;  // cone-rst.nft adds nothing
    case tcp_prof::tcp_fixed: l.apply_ruleset(router, read_profile("tcp-fixed")); break;
    case tcp_prof::tcp_seq2: l.apply_ruleset(router, read_profile("tcp-seq2")); break;
    case tcp_prof::random: break;  // the router's own profile
  }
}
// Only random starts from the symmetric router. The other behaviours are the port-restricted
// router, with a ruleset added or its input drop removed.
profile base_of(tcp_prof p) { return p == tcp_prof::random ? profile::symmetric_random : profile::port_restricted; }

// With equal keys and no announced version, both sides must end on version 2. The entries of
// kCases give the first fields by position and set the later ones through with().
struct lab_case {
  const char *name;
  tcp_prof pa, pb;
  bool same_home = false;
  bool ipv6 = false;  // hosts with IPv6, routers with v6fw
  std::string key_a = "lab-key", key_b = "lab-key";
  int announce_a = -1, announce_b = -1;
  bool data = false;
  bool decoy = false;
};

struct lab_run {
  natlab::host a, b;
  outcome oa, ob;
  std::string probe_log;
};

constexpr int kDecoyPort = 7007;

// Returns void because FAIL and ASSERT_EQ need it. They leave only this function, so the caller
// has to ask HasFatalFailure before it uses the result.
void run_case(natlab::lab &l, const lab_case &c, lab_run *r) {
  // One router serves both hosts here, so only pa counts and pb is ignored.
  if (c.same_home) {
    l.add_router("home", base_of(c.pa));
    apply_tcp_profile(l, "home", c.pa);
    r->a = l.add_host("a", "home");
    r->b = l.add_host("a2", "home");
    // Inside a home no router filters: two hosts that both answer
    // unsolicited SYNs with RST defeat the 20 ms retries, as two cone-rst
    // routers do. A2 drops them, as a desktop firewall does.
    std::string out;
    if (natlab::sh("ip netns exec " + r->b.ns + " nft -f " + natlab::profiles_dir() + "/host-drop.nft", &out) != 0)
      FAIL() << out;
  } else {
    l.add_router("a", base_of(c.pa));
    l.add_router("b", base_of(c.pb));
    r->a = l.add_host("a", "a", c.ipv6);
    r->b = l.add_host("b", "b", c.ipv6);
    apply_tcp_profile(l, "a", c.pa);
    apply_tcp_profile(l, "b", c.pb);
    if (c.ipv6) {
      l.apply_ruleset("a", read_profile("v6fw"));
      l.apply_ruleset("b", read_profile("v6fw"));
    }
  }
  const std::string log = l.path("natprobe.jsonl");
  // The server listens on three endpoints over two addresses and two ports, while the peers are
  // given only the first, address 10 with port 3478.
  std::vector<std::string> argv = {TOLVAN_NATPROBE,         "--listen", l.pub_ip(10) + ":3478", "--listen",
                                   l.pub_ip(11) + ":3479", "--listen", l.pub_ip(10) + ":3479", "--log",
                                   log};
  if (c.decoy) {
    // The address has to exist before the server starts, since the server is to listen on it.
    l.add_pub_addr(20);
    argv.push_back("--echo");
    argv.push_back(l.pub_ip(20) + ":" + std::to_string(kDecoyPort));
  }
  l.spawn("natprobe", l.pub_ns(), argv, "natprobe_server ready", 5000);
  // Made before the children start, so that both processes hold ends of the same pipes.
  natlab::pipe_pair sig;
  const std::string stun = l.pub_ip(10);
  peer_cfg ca{0, c.key_a, c.announce_a, c.data, "", l.path("a.log")};
  peer_cfg cb{1, c.key_b, c.announce_b, c.data, "", l.path("b.log")};
  if (c.decoy) ca.decoy = l.pub_ip(20) + " " + std::to_string(kDecoyPort);
  // Both children start before either is waited for. Each blocks until the other's line arrives,
  // so waiting for A first would leave it without an answer until its 10 s ran out.
  natlab::child ka = l.start(r->a.ns, 25000, [&](int out) { return run_peer(out, &sig, stun, ca); });
  natlab::child kb = l.start(r->b.ns, 25000, [&](int out) { return run_peer(out, &sig, stun, cb); });
  r->oa = parse(ka.wait());
  r->ob = parse(kb.wait());
  // The server is stopped before its log is read, so the text is complete for the decoy check.
  l.stop("natprobe");
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  r->probe_log = ss.str();
  ASSERT_EQ(r->oa.status, 0) << r->oa.raw;
  ASSERT_EQ(r->ob.status, 0) << r->ob.raw;
}

class NpttLab : public ::testing::TestWithParam<lab_case> {
 protected:
  void SetUp() override { NATLAB_REQUIRE(); }
};
// GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const lab_case &c, std::ostream *os) { *os << c.name; }

// Runs one case and makes the common checks, then those chosen by the case's name. The names here
// must match kCases exactly: after a rename on one side only, the case still runs but its own
// checks are silently skipped.
TEST_P(NpttLab, Case) {
  const lab_case &c = GetParam();
  const std::string name = c.name;
  natlab::lab l;
  // Declared after the lab and so destroyed before it, while the lab still exists to be described.
  natlab::diag_on_failure d{l};
  lab_run r;
  run_case(l, c, &r);
  if (HasFatalFailure()) return;
  const outcome &a = r.oa, &b = r.ob;
  std::cout << "[ lab ] " << name << ": A type " << a.type << ", B type " << b.type << "; A connected " << a.connected
            << " in " << a.took << " ms, B " << b.connected << " in " << b.took << " ms; refused pairs retried: A "
            << a.retried << ", B " << b.retried << "\n";
  // Neither side can predict the other's port here, so success means one error on each side and no
  // connection. The case returns early because everything below requires a connection.
  if (name == "random-random") {
    for (const outcome *o : {&a, &b}) {
      EXPECT_EQ(o->connected, 0) << o->raw;
      EXPECT_EQ(o->errors, 1) << o->raw;
    }
    // The check runs 10 s after the pairs start (the callee's 60 ms later).
    EXPECT_GE(a.took, 9900);
    EXPECT_LE(a.took, 15000);
    EXPECT_GE(b.took, 9900);
    EXPECT_LE(b.took, 15000);
    return;
  }
  ASSERT_EQ(a.connected, 1) << a.raw << "\n--- B\n" << b.raw;
  ASSERT_EQ(b.connected, 1) << b.raw << "\n--- A\n" << a.raw;
  EXPECT_EQ(a.errors, 0);
  EXPECT_EQ(a.greet, "greeting-from-B") << "A's pair leads to B";
  EXPECT_EQ(b.greet, "greeting-from-A") << "B's pair leads to A";
  // True when both sides have a key and neither announces a version of its own. The v0 and one-key
  // cases are false here and have their own version checks above the common one.
  const bool keyed = !c.key_a.empty() && !c.key_b.empty() && c.announce_a < 0 && c.announce_b < 0;
  if (name == "cone-cone") {
    EXPECT_EQ(a.type, NPTYPE_HOST);
    EXPECT_EQ(b.type, NPTYPE_HOST);
    EXPECT_EQ(a.remote_ip, r.b.wan4) << "through B's router";
    EXPECT_EQ(b.remote_ip, r.a.wan4) << "through A's router";
    for (const outcome *o : {&a, &b}) {
      EXPECT_EQ(o->sent, kBulk);
      EXPECT_EQ(o->got, kBulk);
      EXPECT_EQ(o->bad, 0) << "byte-exact";
    }
  }
  if (name == "cone-rst") {
    // B's router refuses A's early SYNs, so only A's count is checked; A's own router drops what
    // it doesn't expect.
    EXPECT_GT(a.retried, 0) << "A's refused pairs were retried";
  }
  if (name == "cone-seq2") {
    EXPECT_EQ(a.type, NPTYPE_HOST);
    EXPECT_EQ(b.type, NPTYPE_SYMMETRIC);
    // B is symmetric, so the port its next connection gets is not one its probe has used. The
    // number must be in the list B sends, and below it must also be the port A really connected
    // to.
    EXPECT_TRUE(b.has_port(50006)) << "the predicted list holds the next port\n" << b.raw;
    EXPECT_EQ(a.remote_ip, r.b.wan4);
    EXPECT_EQ(a.remote_port, 50006u) << "B's fourth connection left from a predicted port";
  }
  if (name == "fixed-cone") {
    EXPECT_EQ(a.type, NPTYPE_FIXED);
    EXPECT_TRUE(a.has_port(40000)) << a.raw;
    EXPECT_EQ(b.remote_ip, r.a.wan4);
    EXPECT_EQ(b.remote_port, 40000u);
  }
  if (name == "same-home") {
    // The LAN addresses, not the router's public one, so the pair stays inside the home.
    EXPECT_EQ(a.remote_ip, r.b.ip4);
    EXPECT_EQ(b.remote_ip, r.a.ip4);
  }
  if (name == "v0") {
    EXPECT_EQ(a.version, 0);
    EXPECT_EQ(b.version, 0);
  }
  if (name == "one-key") {
    // A has a key and reports 2, B has none and reports 1, and both run the lower, 1. In the v0
    // case the announced 0 wins in the same way.
    EXPECT_EQ(a.cb_version, 2);
    EXPECT_EQ(b.cb_version, 1);
    EXPECT_EQ(a.version, 1);
    EXPECT_EQ(b.version, 1);
  }
  if (keyed) {
    EXPECT_EQ(a.version, 2);
    EXPECT_EQ(b.version, 2);
  }
  if (name == "decoy") {
    EXPECT_EQ(a.remote_ip, r.b.wan4) << "never the decoy";
    const std::string tag = "\"echo\":\"" + l.pub_ip(20) + ":" + std::to_string(kDecoyPort) + "\"";
    size_t p = r.probe_log.find(tag);
    // Proves that A did contact the decoy. Without this the address check above would also pass if
    // the decoy had never been tried.
    ASSERT_NE(p, std::string::npos) << "A's pair reached the decoy\n" << r.probe_log;
    size_t f = r.probe_log.find("\"first24\":\"", p);
    ASSERT_NE(f, std::string::npos);
    // The tag "first24":" is 11 characters long, and 40 hex digits skip 20 bytes. The next 8
    // digits are the last 4 of the 24 bytes: 02000000 is 2 in little-endian order.
    EXPECT_EQ(r.probe_log.substr(f + 11 + 40, 8), "02000000") << "a version-2 packet";
  }
  // Both routers are random in this case, and random-random shows that IPv4 pairs fail there, so a
  // connection has to come from IPv6.
  if (name == "ipv6") {
    EXPECT_EQ(a.v6check, 0) << a.raw;
    EXPECT_EQ(b.v6check, 0) << b.raw;
    EXPECT_EQ(a.remote_ip, r.b.ip6);
  } else {
    EXPECT_EQ(a.v6check, 2003);
  }
}

// The user's command alone behind three routers: the port type it reports.
TEST(NpttLabProbe, NatProbeClassifiesTheRouters) {
  NATLAB_REQUIRE();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  struct row {
    const char *name;
    tcp_prof p;
    const char *type_line;
  };
  const row rows[] = {{"c", tcp_prof::cone_drop, "nat_probe: port type host (1)"},
                      {"f", tcp_prof::tcp_fixed, "nat_probe: port type fixed (2)"},
                      {"s", tcp_prof::tcp_seq2, "nat_probe: port type symmetric (3)"}};
  std::vector<natlab::host> hosts;
  for (const row &r : rows) {
    l.add_router(r.name, profile::port_restricted);
    apply_tcp_profile(l, r.name, r.p);
    // Hosts are stored in the order of the rows, because the loop below uses one index for both.
    hosts.push_back(l.add_host(r.name, r.name));
  }
  l.spawn("natprobe", l.pub_ns(),
          {TOLVAN_NATPROBE, "--listen", l.pub_ip(10) + ":3478", "--listen", l.pub_ip(11) + ":3479", "--listen",
           l.pub_ip(10) + ":3479"},
          "natprobe_server ready", 5000);
  for (size_t i = 0; i < hosts.size(); i++) {
    natlab::result r = l.exec(hosts[i].ns, {NAT_PROBE, "--server", l.pub_ip(10)}, 15000);
    std::cout << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(rows[i].type_line), std::string::npos) << r.out;
    // Each host is alone behind its own router, so the same private address is right for all
    // three; only the public address tells them apart.
    EXPECT_NE(r.out.find("nat_probe: local 192.168.1.2:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nat_probe: step 3 public " + hosts[i].wan4 + ":"), std::string::npos) << r.out;
  }
}

// Edits a copy of the case and returns it, so an entry can set one late field without spelling out
// those before it. The lambdas must capture nothing, or they would not convert to a plain function
// pointer.
lab_case with(lab_case c, void (*f)(lab_case &)) {
  f(c);
  return c;
}

const lab_case kCases[] = {
    with({"cone-cone", tcp_prof::cone_drop, tcp_prof::cone_drop}, [](lab_case &c) { c.data = true; }),
    {"cone-rst", tcp_prof::cone_drop, tcp_prof::cone_rst},
    {"cone-seq2", tcp_prof::cone_drop, tcp_prof::tcp_seq2},
    {"fixed-cone", tcp_prof::tcp_fixed, tcp_prof::cone_drop},
    {"random-random", tcp_prof::random, tcp_prof::random},
    with({"same-home", tcp_prof::cone_drop, tcp_prof::cone_drop}, [](lab_case &c) { c.same_home = true; }),
    with({"v0", tcp_prof::cone_drop, tcp_prof::cone_drop},
         [](lab_case &c) {
           c.key_a = c.key_b = "";
           c.announce_a = c.announce_b = 0;
         }),
    with({"one-key", tcp_prof::cone_drop, tcp_prof::cone_drop}, [](lab_case &c) { c.key_b = ""; }),
    with({"decoy", tcp_prof::cone_drop, tcp_prof::cone_drop}, [](lab_case &c) { c.decoy = true; }),
    with({"ipv6", tcp_prof::random, tcp_prof::random}, [](lab_case &c) { c.ipv6 = true; }),
};

INSTANTIATE_TEST_SUITE_P(Pairs, NpttLab, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<lab_case> &i) {
                           std::string n = i.param.name;
                           // GoogleTest allows only letters, digits and underscores in a
                           // parameter's name, so "cone-rst" runs as cone_rst. The names must
                           // still differ after this change.
                           for (char &ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
