// UDP hole punching in the NAT lab: pairs of peers behind NAT profiles, each
// peer a child process in its host's namespace running the runtime base with
// coturn (or stund, or no server) as its STUN server. The controlling caller
// sends its text first; the callee adds it and answers with its own, as the
// signalling of the peer-to-peer tunnel does. One lab per case, 20 s each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dict.h"
#include "nat_internal.h"
#include "natlab.h"
#include "natlab_gtest.h"
#include "nptu_agent.h"
#include "tp_log.h"
#include "tp_nptu.h"
#include "tp_zio.h"
#include "testbed_support.h"

namespace {

using natlab::profile;
using natlab::say;
using tolvan::testbed::mono_ms;

// Turns the text into one line for the pipe: "a=x\r\na=y\r\n" becomes "a=x|a=y|". unflatten
// restores it exactly as long as the text itself holds no "|".
std::string flatten(std::string s) {
  for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.replace(p, 2, "|");
  return s;
}
std::string unflatten(std::string s) {
  for (size_t p; (p = s.find('|')) != std::string::npos;) s.replace(p, 1, "\r\n");
  return s;
}

constexpr int kDatagrams = 1000;
constexpr int kSize = 1200;

// run_pair fills this by position, so the order of the fields matters.
struct peer_cfg {
  int side = 0;  // 0 caller (sends its text first), 1 callee
  int controlling = 1;
  std::string stun;  // empty: none
  bool data = false;
  std::string log_path;  // empty: no log
};

struct peer_state {
  tphnd_t *h = nullptr;
  std::string sdp;
  int connected_events = 0;
  int state = 0;
  int sent = 0;
  // Arrival count per sequence number. run_peer sizes it to kDatagrams before the handle exists,
  // because on_conn indexes it without growing it.
  std::vector<int> seen;
  int bad = 0;
};

// The body depends on the sequence number, so a payload under the wrong number is noticed. For seq
// 3, byte 10 is (93 + 70) & 0xFF = 163. The first four bytes are then overwritten with seq itself.
void fill(char *buf, int seq) {
  for (int i = 0; i < kSize; ++i) buf[i] = (char)((seq * 31 + i * 7) & 0xFF);
  memcpy(buf, &seq, sizeof(seq));
}

// A null text becomes "-", because run_peer takes an empty sdp to mean that gathering is still
// going on.
void on_gather(tphnd_t *, const char *text, void *u) { static_cast<peer_state *>(u)->sdp = text ? text : "-"; }
void on_recv(tphnd_t *, const void *, int, void *) {}
void on_conn(tphnd_t *h, int ev, int state, void *u) {
  auto *p = static_cast<peer_state *>(u);
  if (ev == TPHND_EVT_CONNECTED) {
    ++p->connected_events;
    p->state = state;
  } else if (ev == TPHND_EVT_READABLE) {
    char buf[2048], want[kSize];
    int n;
    while ((n = tphnd_recv_msg(h, buf, sizeof(buf))) > 0) {
      // A datagram of the wrong size keeps seq at -1 and so ends up in bad. The range test comes
      // before the comparison and guards the index into seen.
      int seq = -1;
      if (n == kSize) memcpy(&seq, buf, sizeof(seq));
      fill(want, seq);
      if (seq < 0 || seq >= kDatagrams || memcmp(buf, want, kSize) != 0) {
        ++p->bad;
        continue;
      }
      p->seen[(size_t)seq]++;
    }
  }
}

// Sends up to ten datagrams per tick and rearms itself for 10 ms, so 1000 datagrams need at least
// 100 ticks, about a second. This spreads the load instead of sending one burst.
void on_pace(tphnd_t *z, void *u) {
  auto *p = static_cast<peer_state *>(u);
  char buf[kSize];
  for (int i = 0; i < 10 && p->sent < kDatagrams; ++i) {
    fill(buf, p->sent);
    // sent has not advanced yet, so the next tick tries the same sequence number again and no
    // number is skipped.
    if (tphnd_send_msg(p->h, buf, kSize) != kSize) break;
    ++p->sent;
  }
  if (p->sent < kDatagrams) tp_zio_restart(z, 10);
}

// The peer's child. Reports:
//   sdp <srflx lines> <has ipv6 host line>
//   done <state> <connected events> <ms from text exchange> <selected> <mode> <ipv6 check>
//   data <sent> <distinct received> <duplicates> <bad>
int run_peer(int out, natlab::pipe_pair *sig, peer_cfg cfg) {
  tp_init_params_t ip{};
  ip.local_name = cfg.side ? "callee" : "caller";
  ip.stun_server_host = cfg.stun.empty() ? nullptr : cfg.stun.c_str();
  ip.stun_server_port = 3478;
  // Set before tp_init, so that whatever initialisation logs goes to the file too.
  if (!cfg.log_path.empty()) tp_set_logger(LOGLEV_TRACE, 0, 0, cfg.log_path.c_str());
  // Each early return has its own exit status, 10 to 15, so a failed status check in run_pair
  // tells which stage stopped.
  if (tp_init(&ip) != 0) return 10;
  tp_update(0);
  peer_state ps;
  ps.seen.assign(kDatagrams, 0);
  tp_nptu_params_t prm{};
  // run_pair and the injection test compute the peers' port from "NPTU_labpeer". Renaming this
  // without changing them would aim the spoofer at the wrong port.
  prm.name = "labpeer";
  prm.timeout_ms = 60000;
  prm.controlling = cfg.controlling;
  prm.conn_cb = on_conn;
  prm.recv_cb = on_recv;
  prm.gather_cb = on_gather;
  prm.user_data = &ps;
  const long long t0 = mono_ms();
  if (tp_nptu_create(&prm) != 0 || !prm.hnd) return 11;
  ps.h = prm.hnd;
  while (ps.sdp.empty() && mono_ms() - t0 < 5000) tp_update(0);
  if (ps.sdp.empty()) return 12;
  size_t srflx = 0;
  for (size_t p = ps.sdp.find("typ srflx"); p != std::string::npos; p = ps.sdp.find("typ srflx", p + 1)) ++srflx;
  size_t sp = ps.sdp.find(" typ srflx");
  if (sp != std::string::npos) {
    // Cuts the priority, address and port out of the first such line: rfind goes back to the "UDP
    // " in front of them, + 4 skips it, and the piece ends where " typ srflx" starts.
    size_t b = ps.sdp.rfind("UDP ", sp);
    std::istringstream line(ps.sdp.substr(b + 4, sp - b - 4));
    std::string prio, addr, port;
    line >> prio >> addr >> port;
    say(out, "srflxaddr " + addr + " " + port);
  }
  // A third number follows the two listed above: the milliseconds since creation began, which
  // parse stores as gather_ms.
  say(out, "sdp " + std::to_string(srflx) + " " + std::to_string(ps.sdp.find("UDP 2147483647") != std::string::npos) +
               " " + std::to_string(mono_ms() - t0));
  std::string remote;
  // The two branches must stay complementary. If both sides waited first, each would give up after
  // 10 s with status 13.
  if (cfg.side == 0) {
    sig->send(0, flatten(ps.sdp));
    if (!sig->recv(0, &remote, 10000)) return 13;
  } else {
    if (!sig->recv(1, &remote, 10000)) return 13;
  }
  // The clock starts once the other side's text is here, so gathering and waiting for the text do
  // not count towards the connect time.
  const long long tx = mono_ms();
  if (tp_nptu_add_remote_sdp(ps.h, unflatten(remote).c_str()) != 0) return 14;
  // The callee answers after adding the caller's text, so it already knows the caller's candidates
  // when the caller learns its own.
  if (cfg.side == 1) sig->send(1, flatten(ps.sdp));
  while (ps.connected_events == 0 && mono_ms() - tx < 17000) tp_update(0);
  // Without any CONNECTED event the loop above gives up after 17 s, and state and connected_events
  // are both reported as 0. That stays within the child's 20 s.
  const long long took = mono_ms() - tx;
  // Keep answering the peer's checks a little while.
  for (long long until = mono_ms() + 500; mono_ms() < until;) tp_update(0);
  nptu_agent_t *a = tp_nptu_agent_of(ps.h);
  // "-" stands in when no pair was selected. An empty string would shift the later fields, since
  // parse splits the line at blanks.
  std::string selected = a && a->selected_entry ? ice_addr_record_tostring(&a->selected_entry->addr) : "-";
  say(out, "done " + std::to_string(ps.state) + " " + std::to_string(ps.connected_events) + " " +
               std::to_string(took) + " " + selected + " " + std::to_string(a ? a->mode : -1) + " " +
               std::to_string(tp_nptu_punch_check_byipv6(ps.h)));
  if (cfg.data && ps.state == TPHND_STATE_CONNECTED) {
    tp_zio_params_t zp{};
    zp.name = "pace";
    zp.timeout_ms = 10;
    zp.timer_cb = on_pace;
    zp.user_data = &ps;
    if (tp_zio_create(&zp) != 0) return 15;
    // Counts sequence numbers seen at least once, so duplicates cannot make up for a lost
    // datagram.
    auto distinct = [&] {
      int d = 0;
      for (int s : ps.seen) d += s > 0;
      return d;
    };
    // Stops early once this side has sent everything and received everything, otherwise after 6 s.
    for (long long until = mono_ms() + 6000; mono_ms() < until && (ps.sent < kDatagrams || distinct() < kDatagrams);)
      tp_update(0);
    // Runs on for half a second: late duplicates are still counted, and the other side can still
    // be served if it is not done yet.
    for (long long until = mono_ms() + 500; mono_ms() < until;) tp_update(0);
    int dup = 0;
    // A number seen three times adds two, so the sum is the surplus over one delivery each.
    for (int s : ps.seen) dup += s > 1 ? s - 1 : 0;
    say(out, "data " + std::to_string(ps.sent) + " " + std::to_string(distinct()) + " " + std::to_string(dup) + " " +
                 std::to_string(ps.bad));
    // The pacing timer goes first, because on_pace sends through ps.h.
    tphnd_destroy(zp.hnd);
  }
  tphnd_destroy(ps.h);
  if (!cfg.log_path.empty()) {
    // The log is read back after both handles are destroyed, so lines written during teardown are
    // counted too.
    tp_reset_logger();
    std::ifstream in(cfg.log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    auto count = [&](const char *needle) {
      int n = 0;
      for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
      return std::to_string(n);
    };
    // The four counts are read by position in parse: unchecked, miss_integrity, switches,
    // wrong_server.
    say(out, "log " + count("drop user msg from unchecked") + " " + count("peer.msg miss integrity") + " " +
                 count("ask me switch role") + " " + count("!= stun.server:"));
  }
  return 0;
}

// -1 means that the child never reported the value. A test that expects 0 therefore fails when the
// report line did not arrive, instead of passing by accident.
struct outcome {
  int status = -1;
  int srflx = -1, has_v6 = -1;
  long long gather_ms = -1;
  int state = -1, events = -1;
  long long took = -1;
  std::string selected;
  int mode = -1, v6check = -1;
  int sent = -1, distinct = -1, dup = -1, bad = -1;
  int unchecked = -1, miss_integrity = -1, switches = -1, wrong_server = -1;
  std::string srflx_addr, srflx_port;
  std::string raw;
};

outcome parse(const natlab::result &r) {
  outcome o;
  o.status = r.status;
  o.raw = r.out;
  std::istringstream in(r.out);
  std::string line;
  // The first word picks the fields, so the lines may come in any order and a line with an unknown
  // tag is ignored.
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string tag;
    l >> tag;
    if (tag == "sdp") l >> o.srflx >> o.has_v6 >> o.gather_ms;
    else if (tag == "done") l >> o.state >> o.events >> o.took >> o.selected >> o.mode >> o.v6check;
    else if (tag == "data") l >> o.sent >> o.distinct >> o.dup >> o.bad;
    else if (tag == "log") l >> o.unchecked >> o.miss_integrity >> o.switches >> o.wrong_server;
    else if (tag == "srflxaddr") l >> o.srflx_addr >> o.srflx_port;
  }
  return o;
}

enum class server_kind { coturn, stund, none, delayed };

std::string natlab_dir() { return natlab::profiles_dir() + "/.."; }

// The tests and kMatrix fill this by position, so a new field belongs at the end. With same_home
// set, pb is not used, as both hosts sit behind one router.
struct pair_case {
  const char *name;
  profile pa, pb;
  bool same_home = false;
  bool ipv6 = false;
  int ctrl_a = 1, ctrl_b = 0;
  server_kind srv = server_kind::coturn;  // stun_server: ours with a 250 ms delay
  bool data = false;
  // Started in pub once the hosts exist: the spoofer's arguments after the
  // mode, with @AWAN@, @BWAN@ and @PORT@ replaced.
  std::vector<std::string> spoof = {};
  bool b_seq1 = false;  // B's router maps each new UDP flow to the next port
};

// Symmetric, sequential +1: UDP flows leave from 50000, 50001, 50002, ...
// one per new destination. A chain ahead of the profile's masquerade, so it
// decides the mapping.
std::string seq1_ruleset() {
  // Builds "0 : 50000, 1 : 50001, ... 63 : 50063". The counter runs modulo 64, so the 65th flow
  // would get 50000 again.
  std::string map;
  for (int i = 0; i < 64; ++i) map += (i ? ", " : "") + std::to_string(i) + " : " + std::to_string(50000 + i);
  // A nat chain sees the first packet of a flow and connection tracking repeats the mapping for
  // the rest, so the counter moves once per flow and not once per packet.
  return "table ip @TABLE@_seq1 {\n  chain postrouting {\n    type nat hook postrouting priority 50; policy accept;\n"
         "    oifname \"wan\" meta l4proto udp snat ip to @WAN@ : numgen inc mod 64 map { " + map + " }\n  }\n}\n";
}

struct pair_run {
  natlab::host a, b;
  outcome oa, ob;
};

// Returns the port if the selected address is ip, otherwise an empty string, which the tests read
// as "not on that router". It splits at the last colon. For "-" the address comparison fails
// first, so the port is not cut out.
std::string host_port(const std::string &ip, const std::string &selected) {
  return selected.substr(0, selected.rfind(':')) == ip ? selected.substr(selected.rfind(':') + 1) : "";
}

// Order matters: server, routers and hosts, spoofer, then both peers. An ASSERT in here leaves
// just this function, so a caller that goes on must check the outcome or HasFatalFailure itself.
void run_pair(natlab::lab &l, const pair_case &c, pair_run *pr) {
  if (c.srv == server_kind::coturn) l.start_coturn();
  if (c.srv == server_kind::stund) l.start_stund();
  if (c.srv == server_kind::delayed) l.start_stun_server({"delay=250"});
  if (c.same_home) {
    l.add_router("home", c.pa);
    pr->a = l.add_host("a", "home");
    pr->b = l.add_host("a2", "home");
  } else if (c.ipv6) {
    l.add_router("ra", c.pa);
    l.add_router("rb", c.pb);
    pr->a = l.add_host("a", "ra", true);
    pr->b = l.add_host("b", "rb", true);
  } else {
    std::vector<natlab::host> hs = l.add_profile_hosts({{"a", c.pa}, {"b", c.pb}});
    pr->a = hs[0];
    pr->b = hs[1];
    // b_seq1 takes effect in this branch alone; a same_home or ipv6 case would ignore it.
    if (c.b_seq1) l.apply_ruleset("b", seq1_ruleset());
  }
  const std::string stun = c.srv == server_kind::none ? "" : l.pub_ip(10);
  if (!c.spoof.empty()) {
    const char *name = "NPTU_labpeer";  // both peers' sockets take this name's port
    // Keeps the low 15 bits and adds 10000, so the port lies in 10000 to 42767. A hash of 0x12345
    // gives 0x2345 = 9029, hence port 19029.
    const std::string port = std::to_string(10000 + (dict_hash(name, (int)strlen(name)) & 0x7FFF));
    std::vector<std::string> argv = {"python3", natlab_dir() + "/spoof.py"};
    for (std::string a : c.spoof) {
      for (auto [k, v] : {std::pair<std::string, std::string>{"@AWAN@", pr->a.wan4}, {"@BWAN@", pr->b.wan4},
                          {"@PORT@", port}}) {
        // Repeats until the mark is gone, so one argument may hold several, as "@AWAN@:@PORT@"
        // does.
        for (size_t p; (p = a.find(k)) != std::string::npos;) a.replace(p, k.size(), v);
      }
      argv.push_back(a);
    }
    l.spawn("spoof", l.pub_ns(), argv, "ready", 10000);
  }
  // One pair serves both children, so it is created before they start and stays in scope until
  // both waits return.
  natlab::pipe_pair sig;
  const std::string la = l.path("a.log"), lb = l.path("b.log");
  // Both children are started before either is waited for, since each needs the other's text to go
  // on.
  natlab::child ka = l.start(pr->a.ns, 20000, [&](int out) {
    return run_peer(out, &sig, {0, c.ctrl_a, stun, c.data, la});
  });
  natlab::child kb = l.start(pr->b.ns, 20000, [&](int out) {
    return run_peer(out, &sig, {1, c.ctrl_b, stun, c.data, lb});
  });
  pr->oa = parse(ka.wait());
  pr->ob = parse(kb.wait());
  // Stopped after both peers have finished, so it covers the whole run, and ahead of the ASSERTs,
  // so a failure does not skip it.
  if (!c.spoof.empty()) l.stop("spoof");
  ASSERT_EQ(pr->oa.status, 0) << pr->oa.raw;
  ASSERT_EQ(pr->ob.status, 0) << pr->ob.raw;
  EXPECT_EQ(pr->oa.events, 1) << "CONNECTED exactly once";
  EXPECT_EQ(pr->ob.events, 1);
}

class NptuLab : public ::testing::Test {
 protected:
  void SetUp() override { NATLAB_REQUIRE(); }
};

TEST_F(NptuLab, PortRestrictedPairConnectsAndCarriesData) {
  natlab::lab l;
  natlab::diag_on_failure d{l};
  pair_run r;
  run_pair(l, {"pr-pr", profile::port_restricted, profile::port_restricted, false, false, 1, 0,
               server_kind::coturn, true}, &r);
  ASSERT_EQ(r.oa.state, TPHND_STATE_CONNECTED) << r.oa.raw;
  ASSERT_EQ(r.ob.state, TPHND_STATE_CONNECTED) << r.ob.raw;
  EXPECT_LT(r.oa.took, 2000);
  EXPECT_LT(r.ob.took, 2000);
  EXPECT_EQ(r.oa.srflx, 1);
  // A's selected address is the remote one, so it has to be B's router, and the other way round
  // for B.
  EXPECT_NE(host_port(r.b.wan4, r.oa.selected), "") << r.oa.selected << " is not B's router";
  EXPECT_NE(host_port(r.a.wan4, r.ob.selected), "") << r.ob.selected;
  EXPECT_EQ(r.oa.selected.find("192.168.1.2:"), std::string::npos);
  // The IPv6 check is non-zero for an IPv4 pair; the ipv6 row of the matrix expects 0.
  EXPECT_EQ(r.oa.v6check, 2003);
  EXPECT_EQ(r.oa.srflx_addr, r.a.wan4);
  EXPECT_EQ(r.ob.srflx_addr, r.b.wan4);
  for (outcome *o : {&r.oa, &r.ob}) {
    EXPECT_EQ(o->sent, kDatagrams);
    EXPECT_EQ(o->distinct, kDatagrams) << "every datagram arrives";
    EXPECT_EQ(o->dup, 0);
    EXPECT_EQ(o->bad, 0);
  }
}

struct matrix_row {
  pair_case c;
  bool connects;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the row.
void PrintTo(const matrix_row &r, std::ostream *os) { *os << r.c.name; }

class NptuLabMatrix : public ::testing::TestWithParam<matrix_row> {
 protected:
  void SetUp() override { NATLAB_REQUIRE(); }
};

TEST_P(NptuLabMatrix, Outcome) {
  const matrix_row &row = GetParam();
  natlab::lab l;
  natlab::diag_on_failure d{l};
  pair_run r;
  run_pair(l, row.c, &r);
  // A fatal failure inside run_pair does not end this test by itself, and the outcomes may then
  // still hold their -1 defaults.
  if (HasFatalFailure()) return;
  // A row that must not connect still needs FAILED to be announced: a silent peer would report
  // state 0 and not match.
  const int want = row.connects ? TPHND_STATE_CONNECTED : TPHND_STATE_FAILED;
  EXPECT_EQ(r.oa.state, want) << r.oa.raw;
  EXPECT_EQ(r.ob.state, want) << r.ob.raw;
  if (!row.connects) {
    // Below the 17 s at which run_peer stops waiting, so the failure has to come from the handle
    // and not from that limit.
    EXPECT_LT(r.oa.took, 16000);
    EXPECT_LT(r.ob.took, 16000);
    return;
  }
  const std::string name = row.c.name;
  if (name == "fc-symrand") {
    // A peer-reflexive candidate learnt from B's check: B's router, not B's
    // server-reflexive port.
    EXPECT_NE(host_port(r.b.wan4, r.oa.selected), "") << r.oa.selected;
  }
  if (name == "pr-symseq1" || name == "pr-symseq2") {
    // B's server saw 50000; A reached B on another of B's ports: a guessed
    // one (or one learnt from B's check).
    EXPECT_EQ(r.ob.srflx_port, "50000");
    // Without the address check, a pair selected elsewhere would give an empty port, which also
    // differs from 50000.
    const std::string port = host_port(r.b.wan4, r.oa.selected);
    EXPECT_NE(port, "") << r.oa.selected;
    EXPECT_NE(port, "50000") << r.oa.selected;
  }
  if (name == "same-home") {
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(r.oa.selected.rfind("192.168.1.", 0), 0u) << r.oa.selected;
    EXPECT_EQ(r.ob.selected.rfind("192.168.1.", 0), 0u) << r.ob.selected;
  }
  if (name == "ipv6") {
    EXPECT_EQ(r.oa.v6check, 0) << r.oa.selected;
    EXPECT_EQ(r.ob.v6check, 0) << r.ob.selected;
  }
  if (name == "both-controlling" || name == "both-controlled") {
    // Both sides start in the same role, so one must have switched: the modes end up as 1 and 0,
    // in either order.
    EXPECT_EQ(r.oa.mode + r.ob.mode, 1);
  }
  if (name == "stund") {
    EXPECT_EQ(r.oa.srflx, 1);
  }
  if (name == "no-server-same-home") {
    EXPECT_EQ(r.oa.srflx, 0);
    // With no server to ask, gathering must not sit out a server timeout.
    EXPECT_LT(r.oa.gather_ms, 1200);
  }
}

// Fields left out keep their defaults. pr-symseq1 spells out the ones before b_seq1, with {} for
// spoof, to reach it; the last value of each row is connects.
const matrix_row kMatrix[] = {
    {{"fc-symrand", profile::full_cone, profile::symmetric_random}, true},
    {{"pr-symrand", profile::port_restricted, profile::symmetric_random}, false},
    {{"pr-symseq2", profile::port_restricted, profile::symmetric_seq2}, true},
    {{"pr-symseq1", profile::port_restricted, profile::port_restricted, false, false, 1, 0, server_kind::coturn, false,
      {}, true},
     true},
    {{"symrand-symrand", profile::symmetric_random, profile::symmetric_random}, false},
    {{"same-home", profile::port_restricted, profile::port_restricted, true}, true},
    {{"ipv6", profile::port_restricted, profile::symmetric_random, false, true}, true},
    {{"both-controlling", profile::port_restricted, profile::port_restricted, false, false, 1, 1}, true},
    {{"both-controlled", profile::port_restricted, profile::port_restricted, false, false, 0, 0}, true},
    {{"no-server-same-home", profile::port_restricted, profile::port_restricted, true, false, 1, 0, server_kind::none},
     true},
    {{"no-server-pr-pr", profile::port_restricted, profile::port_restricted, false, false, 1, 0, server_kind::none},
     false},
    {{"stund", profile::port_restricted, profile::port_restricted, false, false, 1, 0, server_kind::stund}, true},
};

INSTANTIATE_TEST_SUITE_P(Pairs, NptuLabMatrix, ::testing::ValuesIn(kMatrix),
                         [](const ::testing::TestParamInfo<matrix_row> &i) {
                           std::string n = i.param.c.name;
                           // GoogleTest accepts letters, digits and underscores in these names, so
                           // "fc-symrand" becomes "fc_symrand".
                           for (char &ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// ---- Spoofing: each attempt leaves the link connected and unharmed ----

TEST_F(NptuLab, InjectedUserDataFromGuessedPortsIsDropped) {
  natlab::lab l;
  natlab::diag_on_failure d{l};
  pair_case c{"inject", profile::port_restricted, profile::port_restricted};
  c.data = true;
  // The empty fifth entry is a placeholder for the port list, set through spoof[4] below;
  // inserting an argument ahead of it would move that index.
  c.spoof = {"inject", "--src", "@BWAN@", "--ports", "", "--dst", "@AWAN@:@PORT@", "--seconds", "12"};
  const char *name = "NPTU_labpeer";
  const int p = 10000 + (int)(dict_hash(name, (int)strlen(name)) & 0x7FFF);
  std::string list;
  // Lists the eight ports after the peers' own, p + 1 to p + 8. p itself is left out, since real
  // traffic may come from it.
  for (int i = 1; i <= 8; ++i) list += (i > 1 ? "," : "") + std::to_string(p + i);
  c.spoof[4] = list;
  pair_run r;
  run_pair(l, c, &r);
  ASSERT_EQ(r.oa.state, TPHND_STATE_CONNECTED) << r.oa.raw;
  ASSERT_EQ(r.ob.state, TPHND_STATE_CONNECTED) << r.ob.raw;
  EXPECT_EQ(r.oa.bad, 0) << "no forged datagram delivered";
  EXPECT_EQ(r.oa.distinct, kDatagrams) << "all of B's datagrams arrive";
  EXPECT_GT(r.oa.unchecked, 0) << "the forged datagrams did reach A and were dropped";
}

TEST_F(NptuLab, ForgedErrorResponsesChangeNothing) {
  natlab::lab l;
  natlab::diag_on_failure d{l};
  pair_case c{"check-errors", profile::port_restricted, profile::port_restricted};
  c.spoof = {"check-errors", "--client", "@AWAN@", "--peer", "@BWAN@", "--seconds", "12"};
  pair_run r;
  run_pair(l, c, &r);
  EXPECT_EQ(r.oa.state, TPHND_STATE_CONNECTED) << r.oa.raw;
  EXPECT_EQ(r.ob.state, TPHND_STATE_CONNECTED) << r.ob.raw;
  EXPECT_GT(r.oa.miss_integrity, 0) << "the forged answers did reach A";
  // Together with mode 1 below, this shows that A kept the controlling role it started with.
  EXPECT_EQ(r.oa.switches, 0) << "no role switch";
  EXPECT_EQ(r.oa.mode, 1);
}

TEST_F(NptuLab, OffPathForgedServerAnswersAreIgnored) {
  natlab::lab l;
  natlab::diag_on_failure d{l};
  pair_case c{"server-seq", profile::port_restricted, profile::port_restricted};
  // The server's 250 ms delay leaves a window in which forged answers can arrive before the real
  // one.
  c.srv = server_kind::delayed;
  c.spoof = {"server-seq", "--server", l.pub_ip(10) + ":3478", "--dst", "@AWAN@:@PORT@", "--seconds", "1"};
  pair_run r;
  run_pair(l, c, &r);
  EXPECT_EQ(r.oa.state, TPHND_STATE_CONNECTED) << r.oa.raw;
  EXPECT_EQ(r.oa.srflx_addr, r.a.wan4) << "the text names A's router, never 198.18.0.66";
  EXPECT_EQ(r.oa.srflx, 1);
}

TEST_F(NptuLab, OnPathServerAnswerFromAWrongSourceIsDropped) {
  natlab::lab l;
  natlab::diag_on_failure d{l};
  // The second public address has to exist before run_pair starts the spoofer, which is told to
  // use it as the fake source.
  l.add_pub_addr(66);
  // A sits behind a full-cone router because that lets in packets from any source. A
  // port-restricted one would drop the wrongly addressed answer itself, and A's own check would
  // not be exercised.
  pair_case c{"server-onpath", profile::full_cone, profile::port_restricted};
  c.spoof = {"server-onpath", "--client", "@AWAN@", "--server", l.pub_ip(10) + ":3478", "--fake",
             l.pub_ip(66) + ":3478", "--seconds", "12"};
  pair_run r;
  run_pair(l, c, &r);
  EXPECT_EQ(r.oa.state, TPHND_STATE_CONNECTED) << r.oa.raw;
  EXPECT_EQ(r.oa.srflx_addr, r.a.wan4) << "the text names A's router, never 198.18.0.66";
  EXPECT_GT(r.oa.wrong_server, 0) << "the forged answer did reach A";
}

}  // namespace
